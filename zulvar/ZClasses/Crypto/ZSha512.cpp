#include "ZClasses/Crypto/ZSha512.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Crypto/ZMdBlocks.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr int kBlock = 128;
constexpr int kLengthOffset = 112;  // the 128-bit length field: 8 zero bytes, then the bit count

}  // namespace

// Round constants, shared with the AVX2 path.
extern const uint64_t kSha512K[80];
const uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

namespace {

const uint64_t kIv512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                            0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                            0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
const uint64_t kIv384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                            0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                            0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

// The one-shot core: digestWords words of the compression from iv.
void OneShot(const void* data, int length, uint64_t* out, const uint64_t* iv, int digestWords) {
  if (!mdblocks::CheckInput(data, &length, out, size_t(digestWords) * 8)) return;
  uint64_t state[8];
  std::memcpy(state, iv, sizeof state);
  Sha512BlockFn block = Sha512BlockForCpu();
  mdblocks::Message<kBlock, kLengthOffset>(
      static_cast<const uint8_t*>(data), length, [&](const uint8_t* b) { block(b, state); },
      [&](uint8_t* b) { StoreBe64(b + kLengthOffset + 8, uint64_t(length) * 8); });
  std::memcpy(out, state, size_t(digestWords) * 8);
  SecureZero(state, sizeof state);
}

}  // namespace

Sha512BlockFn Sha512BlockForCpu() { return CpuHasAvx2() ? Sha512BlockAvx2 : Sha512BlockPortable; }

void Sha512Block(const uint8_t* block, uint64_t* state) { Sha512BlockForCpu()(block, state); }

void Sha512BlockPortable(const uint8_t* block, uint64_t* state) {
  if (!block || !state) return;
  uint64_t W[80];
  for (int i = 0; i < 16; i++) W[i] = LoadBe64(block + 8 * i);
  for (int i = 16; i < 80; i++) {
    uint64_t s0 = Rotr64(W[i - 15], 1) ^ Rotr64(W[i - 15], 8) ^ (W[i - 15] >> 7);
    uint64_t s1 = Rotr64(W[i - 2], 19) ^ Rotr64(W[i - 2], 61) ^ (W[i - 2] >> 6);
    W[i] = W[i - 16] + s0 + W[i - 7] + s1;
  }
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5],
           g = state[6], h = state[7];
  for (int i = 0; i < 80; i++) {
    uint64_t S1 = Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41);
    uint64_t ch = (e & f) ^ (~e & g);
    uint64_t t1 = h + S1 + ch + kSha512K[i] + W[i];
    uint64_t S0 = Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39);
    uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + S0 + maj;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  SecureZero(W, sizeof W);
}

void Sha384Words(const void* data, int length, uint64_t* out6) {
  if (out6) OneShot(data, length, out6, kIv384, 6);
}

void Sha512Words(const void* data, int length, uint64_t* out8) {
  if (out8) OneShot(data, length, out8, kIv512, 8);
}

void Sha512WordsFromIv(const void* data, int length, uint64_t* out8, const uint64_t* iv8) {
  if (out8 && iv8) OneShot(data, length, out8, iv8, 8);
}

static void InitWith(ZSha512Context* ctx, const uint64_t* iv, int words) {
  if (!ctx) return;
  std::memcpy(ctx->state, iv, sizeof ctx->state);
  ctx->bitCount = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->fill = 0;
  ctx->digestWords = words;
}

void Sha384Init(ZSha512Context* ctx) { InitWith(ctx, kIv384, 6); }
void Sha512Init(ZSha512Context* ctx) { InitWith(ctx, kIv512, 8); }

void Sha512Update(ZSha512Context* ctx, const void* data, int length) {
  if (!ctx || !data || length <= 0) return;
  ctx->bitCount += uint64_t(length) * 8;
  Sha512BlockFn block = Sha512BlockForCpu();
  mdblocks::Absorb<kBlock>(ctx->block, &ctx->fill, static_cast<const uint8_t*>(data), length,
                           [&](const uint8_t* b) { block(b, ctx->state); });
}

void Sha512Final(ZSha512Context* ctx) {
  if (!ctx) return;
  int fill = (ctx->fill < 0 || ctx->fill >= kBlock) ? 0 : ctx->fill;
  mdblocks::Finish<kBlock, kLengthOffset>(
      ctx->block, fill, [&](const uint8_t* b) { Sha512Block(b, ctx->state); },
      [&](uint8_t* b) { StoreBe64(b + kLengthOffset + 8, ctx->bitCount); });
  SecureZero(ctx->block, sizeof ctx->block);
  ctx->fill = 0;
}

void Sha512WordsToBytes(const uint64_t* words, int n, uint8_t* out) {
  if (!words || !out) return;
  for (int i = 0; i < n; i++) StoreBe64(out + 8 * i, words[i]);
}

}  // namespace zulvar
