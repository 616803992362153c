/*
 * Computes SHA-256 digests, either in one call or piece by piece through a context. Both ways
 * start from the same initial words, hand 64-byte blocks to a compression function and finish with
 * the padding and the bit count. A context must go through Sha256Init before data is added, and
 * again before reuse after Sha256Final, which leaves the digest in the chaining state. That state
 * is kept as big-endian bytes, so it needs no conversion when read as a digest.
 */
#include "ZClasses/Crypto/ZSha256.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Crypto/ZMdBlocks.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr int kBlock = 64;
constexpr int kDigest = 32;
constexpr int kLengthOffset = 56;  // where the 64-bit bit count starts

const uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

// Round constants, shared with the SHA-extensions path.
extern const uint32_t kSha256K[64];
// The extern declaration above gives this array external linkage; without it a const at namespace
// scope would be private to this file and the SHA-extensions code could not link to it.
const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

void Sha256BlockPortable(const uint8_t* block, uint8_t* state) {
  if (!block || !state) return;
  uint32_t W[64];
  for (int i = 0; i < 16; i++) W[i] = LoadBe32(block + 4 * i);
  // W[16] is the first derived word, built from W[0], W[1], W[9] and W[14]; the sums wrap modulo
  // 2^32, as the algorithm requires.
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = Rotr32(W[i - 15], 7) ^ Rotr32(W[i - 15], 18) ^ (W[i - 15] >> 3);
    uint32_t s1 = Rotr32(W[i - 2], 17) ^ Rotr32(W[i - 2], 19) ^ (W[i - 2] >> 10);
    W[i] = W[i - 16] + s0 + W[i - 7] + s1;
  }
  uint32_t h[8];
  for (int i = 0; i < 8; i++) h[i] = LoadBe32(state + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; i++) {
    uint32_t S1 = Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = hh + S1 + ch + kSha256K[i] + W[i];
    uint32_t S0 = Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = S0 + maj;
    hh = g;
    g = f;
    f = e;
    // Needs the old d, so it must run before d is overwritten.
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  StoreBe32(state, h[0] + a);
  StoreBe32(state + 4, h[1] + b);
  StoreBe32(state + 8, h[2] + c);
  StoreBe32(state + 12, h[3] + d);
  StoreBe32(state + 16, h[4] + e);
  StoreBe32(state + 20, h[5] + f);
  StoreBe32(state + 24, h[6] + g);
  StoreBe32(state + 28, h[7] + hh);
  SecureZero(W, sizeof W);
}

void Sha256Block(const uint8_t* block, uint8_t* state) {
  if (CpuHasSha())
    Sha256BlockShaNi(block, state);
  else
    Sha256BlockPortable(block, state);
}

void Sha256WriteLength(uint8_t* block, uint64_t bitCount) {
  if (block) StoreBe64(block + kLengthOffset, bitCount);
}

void Sha256(const void* data, int length, uint8_t* out) {
  if (!out || !mdblocks::CheckInput(data, &length, out, kDigest)) return;
  uint8_t state[kDigest];
  for (int i = 0; i < 8; i++) StoreBe32(state + 4 * i, kIv[i]);
  mdblocks::Message<kBlock, kLengthOffset>(
      static_cast<const uint8_t*>(data), length, [&](const uint8_t* b) { Sha256Block(b, state); },
      [&](uint8_t* b) { Sha256WriteLength(b, uint64_t(length) * 8); });
  std::memcpy(out, state, kDigest);
  SecureZero(state, sizeof state);
}

void Sha256Init(ZSha256Context* ctx) {
  if (!ctx) return;
  for (int i = 0; i < 8; i++) StoreBe32(ctx->state + 4 * i, kIv[i]);
  ctx->digestWords = 8;
  ctx->byteCount = 0;
  ctx->blockFn = Sha256Block;
  ctx->lengthFn = Sha256WriteLength;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->fill = 0;
}

void Sha256Update(ZSha256Context* ctx, const void* data, int length) {
  if (!ctx || !data || length <= 0) return;
  // Counts bytes across calls; Sha256Final turns the total into bits, so the way a message is
  // split does not change its digest.
  ctx->byteCount += length;
  // A context with a null blockFn falls back to the default compression.
  Sha256BlockFn block = ctx->blockFn ? ctx->blockFn : Sha256Block;
  mdblocks::Absorb<kBlock>(ctx->block, &ctx->fill, static_cast<const uint8_t*>(data), length,
                           [&](const uint8_t* b) { block(b, ctx->state); });
}

void Sha256Final(ZSha256Context* ctx) {
  if (!ctx) return;
  // A fill outside 0..63 would index past the block buffer, so it is treated as an empty buffer.
  int fill = (ctx->fill < 0 || ctx->fill >= kBlock) ? 0 : ctx->fill;
  Sha256BlockFn block = ctx->blockFn ? ctx->blockFn : Sha256Block;
  Sha256LengthFn writeLength = ctx->lengthFn ? ctx->lengthFn : Sha256WriteLength;
  // With a fill of 55 the 0x80 marker takes byte 55 and the bit count still fits at 56; with a
  // fill of 56 it does not, and a second block is compressed.
  mdblocks::Finish<kBlock, kLengthOffset>(
      ctx->block, fill, [&](const uint8_t* b) { block(b, ctx->state); },
      [&](uint8_t* b) { writeLength(b, uint64_t(ctx->byteCount) * 8); });
  // Wipes the buffered message bytes only: ctx->state must survive, as it now holds the digest.
  SecureZero(ctx->block, sizeof ctx->block);
  ctx->fill = 0;
}

}  // namespace zulvar
