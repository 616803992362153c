/*
 * Computes SHA-512 and SHA-384 digests, in one call or through a context, with one compression and
 * two sets of initial words. Whole runs of 128-byte blocks go to a block function chosen from the
 * processor's features, which updates eight 64-bit chaining words. Unlike a byte-based state,
 * these are host-order words, so a caller that wants the standard digest bytes converts them with
 * Sha512WordsToBytes. A context needs an Init call first, then its Updates, then one Final.
 */
#include "ZClasses/Crypto/ZSha512.h"

#include <cstring>

#include "ZClasses/Crypto/ZConstantTime.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Crypto/ZMdBlocks.h"
#include "ZClasses/Crypto/ZSha512Constants.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr int kBlock = 128;
constexpr int kLengthOffset = 112;  // the 128-bit length field: 8 zero bytes, then the bit count

const uint64_t kIv512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                            0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                            0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
// SHA-384 runs the same rounds from different initial words, so its digest is not simply a
// shortened SHA-512 digest of the same message.
const uint64_t kIv384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                            0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                            0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

// The one-shot core: digestWords words of the compression from iv.
void OneShot(const void* data, int length, uint64_t* out, const uint64_t* iv, int digestWords) {
  // out is not tested for null here, so callers must do that first. The size is in bytes: 6 words
  // make 48, 8 words make 64.
  if (!mdblocks::CheckInput(data, &length, out, size_t(digestWords) * 8)) return;
  uint64_t state[8];
  std::memcpy(state, iv, sizeof state);
  Sha512BlocksFn blocks = Sha512BlocksForCpu();
  // The bit count goes to bytes 120..127, the low half of the 128-bit length field; an int length
  // times 8 never needs the high half.
  mdblocks::MessageRuns<kBlock, kLengthOffset>(
      static_cast<const uint8_t*>(data), length,
      [&](const uint8_t* b, size_t count) { blocks(b, count, state); },
      [&](uint8_t* b) { StoreBe64(b + kLengthOffset + 8, uint64_t(length) * 8); });
  // The compression always yields eight words; SHA-384 keeps the first six.
  std::memcpy(out, state, size_t(digestWords) * 8);
  SecureZero(state, sizeof state);
}

}  // namespace

// Both vector versions are used only when BMI2 and AVX2 are present, so a processor mask with
// AVX-512VL but no BMI2 still gets the portable code.
Sha512BlocksFn Sha512BlocksForCpu() {
  if (!CpuHasBmi2() || !CpuHasAvx2()) return Sha512BlocksPortable;
  return CpuHasAvx512Vl() ? Sha512BlocksAvx512 : Sha512BlocksAvx2;
}

void Sha512Blocks(const uint8_t* blocks, size_t count, uint64_t* state) {
  Sha512BlocksForCpu()(blocks, count, state);
}

void Sha512Block(const uint8_t* block, uint64_t* state) { Sha512Blocks(block, 1, state); }

static void OneBlockPortable(const uint8_t* block, uint64_t* state) {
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
  // Adds the working variables to the previous chaining value, which is what links this block to
  // the ones before it.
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

void Sha512BlocksPortable(const uint8_t* blocks, size_t count, uint64_t* state) {
  if (!blocks || !state) return;
  for (size_t k = 0; k < count; k++) OneBlockPortable(blocks + k * kBlock, state);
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
  // Records the digest length only: Sha512Final still leaves eight words in ctx->state, of which
  // the first six are the SHA-384 digest.
  ctx->digestWords = words;
}

void Sha384Init(ZSha512Context* ctx) { InitWith(ctx, kIv384, 6); }
void Sha512Init(ZSha512Context* ctx) { InitWith(ctx, kIv512, 8); }

void Sha512Update(ZSha512Context* ctx, const void* data, int length) {
  if (!ctx || !data || length <= 0) return;
  // Kept in bits, unlike the byte count of the SHA-256 context, so Sha512Final stores it without
  // multiplying.
  ctx->bitCount += uint64_t(length) * 8;
  Sha512BlocksFn blocks = Sha512BlocksForCpu();
  mdblocks::AbsorbRuns<kBlock>(
      ctx->block, &ctx->fill, static_cast<const uint8_t*>(data), length,
      [&](const uint8_t* b, size_t count) { blocks(b, count, ctx->state); });
}

void Sha512Final(ZSha512Context* ctx) {
  if (!ctx) return;
  // Guards the 128-byte buffer against an out-of-range index by treating a bad fill as empty.
  int fill = (ctx->fill < 0 || ctx->fill >= kBlock) ? 0 : ctx->fill;
  // A fill of 111 leaves just enough room for the 0x80 marker before the length field at 112; from
  // 112 on, the padding takes a second block.
  mdblocks::Finish<kBlock, kLengthOffset>(
      ctx->block, fill, [&](const uint8_t* b) { Sha512Block(b, ctx->state); },
      [&](uint8_t* b) { StoreBe64(b + kLengthOffset + 8, ctx->bitCount); });
  SecureZero(ctx->block, sizeof ctx->block);
  ctx->fill = 0;
}

// n counts words, so out needs 8 * n bytes: 48 for SHA-384 with n = 6. An n of 0 or less writes
// nothing.
void Sha512WordsToBytes(const uint64_t* words, int n, uint8_t* out) {
  if (!words || !out) return;
  for (int i = 0; i < n; i++) StoreBe64(out + 8 * i, words[i]);
}

}  // namespace zulvar
