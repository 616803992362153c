// GHASH. The carry-less path reverses the bits of every byte, so that a block
// read as a little-endian 128-bit number holds the coefficient of x^i in bit
// i; products are then ordinary carry-less products reduced modulo
// x^128 + x^7 + x^2 + x + 1 (x^128 = 0x87), and reversed back at the end.

#include "ZClasses/Crypto/ZGhash.h"

#include <cstring>

#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Crypto/ZGhashClmul.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

constexpr int kBlock = 16;

// Y = (Y ^ X1) H^8 ^ X2 H^7 ^ ... ^ X8 H over whole 128-byte runs, then
// (Y ^ X1) H^4 ^ ... ^ X4 H over a 64-byte run, with one reduction per run:
// the multiplications of a run are independent, so they overlap. Returns the
// bytes consumed.
ZULVAR_CLMUL int64_t GhashMulRunsClmul(uint8_t* Yio, const uint8_t (*powers)[16],
                                       const uint8_t* data, int64_t length) {
  __m128i y = LoadRev(Yio);
  __m128i h[8];  // h[k] = H^(8 - k)
  for (int k = 0; k < 8; k++) h[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers[k]));
  int64_t done = 0;
  while (length - done >= 128) {
    const uint8_t* p = data + done;
    __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
    MulAcc(_mm_xor_si128(y, LoadRev(p)), h[0], lo, hi, mid);
#pragma GCC unroll 7
    for (int k = 1; k < 8; k++) MulAcc(LoadRev(p + 16 * k), h[k], lo, hi, mid);
    y = Reduce(lo, hi, mid);
    done += 128;
  }
  if (length - done >= 64) {
    const uint8_t* p = data + done;
    __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
    MulAcc(_mm_xor_si128(y, LoadRev(p)), h[4], lo, hi, mid);
    MulAcc(LoadRev(p + 16), h[5], lo, hi, mid);
    MulAcc(LoadRev(p + 32), h[6], lo, hi, mid);
    MulAcc(LoadRev(p + 48), h[7], lo, hi, mid);
    y = Reduce(lo, hi, mid);
    done += 64;
  }
  StoreRev(Yio, y);
  return done;
}

}  // namespace

ZULVAR_CLMUL void GhashPowers(const uint8_t* H, uint8_t (*powers)[16]) {
  if (!powers) return;
  if (!H) {
    SecureZero(powers, 8 * 16);
    return;
  }
  __m128i h1 = LoadRev(H), hk = h1;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(powers[7]), h1);
  for (int k = 6; k >= 0; k--) {
    hk = MulReduced(hk, h1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(powers[k]), hk);
  }
}

ZULVAR_CLMUL void GhashMulClmul(const uint8_t* X, const ZGhashState* st, uint8_t* out) {
  if (!out) return;
  if (!X || !st) {
    std::memset(out, 0, kBlock);
    return;
  }
  StoreRev(out, MulReduced(LoadRev(X), LoadRev(st->H)));
}

// SP 800-38D Algorithm 1, with masks instead of branches on the bits.
void GhashMulPortable(const uint8_t* X, const uint8_t* H, uint8_t* out) {
  if (!out) return;
  if (!X || !H) {
    std::memset(out, 0, kBlock);
    return;
  }
  uint64_t zh = 0, zl = 0;
  uint64_t vh = 0, vl = 0;
  for (int i = 0; i < 8; i++) vh = vh << 8 | H[i];
  for (int i = 8; i < 16; i++) vl = vl << 8 | H[i];
  for (int i = 0; i < 128; i++) {
    uint64_t bit = (X[i >> 3] >> (7 - (i & 7))) & 1;
    uint64_t m = 0 - bit;
    zh ^= vh & m;
    zl ^= vl & m;
    uint64_t lsb = vl & 1;
    vl = (vl >> 1) | (vh << 63);
    vh = (vh >> 1) ^ (0xE100000000000000ull & (0 - lsb));
  }
  for (int i = 7; i >= 0; i--, zh >>= 8) out[i] = uint8_t(zh);
  for (int i = 15; i >= 8; i--, zl >>= 8) out[i] = uint8_t(zl);
  vh = vl = 0;
  __asm__ __volatile__("" : : "r"(&vh), "r"(&vl) : "memory");
}

void GhashMul(const uint8_t* X, const ZGhashState* st, uint8_t* out) {
  if (!out) return;
  if (!X || !st) {
    std::memset(out, 0, kBlock);
    return;
  }
  if (CpuHasPclmul())
    GhashMulClmul(X, st, out);
  else
    GhashMulPortable(X, st->H, out);
}

void GhashInit(ZGhashState* st, const uint8_t* H) {
  std::memcpy(st->H, H, kBlock);
  std::memset(st->Y, 0, kBlock);
  st->clmul = CpuHasPclmul() ? 1 : 0;
  if (st->clmul)
    GhashPowers(H, st->powers);
  else
    std::memset(st->powers, 0, sizeof st->powers);
}

void GhashUpdate(ZGhashState* st, const uint8_t* data, int64_t length) {
  if (!st || !data || length <= 0) return;
  int64_t at = 0;
  if (st->clmul) at = GhashMulRunsClmul(st->Y, st->powers, data, length);
  uint8_t x[kBlock];
  while (at < length) {
    int64_t n = length - at < kBlock ? length - at : kBlock;
    std::memcpy(x, st->Y, kBlock);
    for (int64_t i = 0; i < n; i++) x[i] ^= data[at + i];  // a short block is zero-padded
    GhashMul(x, st, st->Y);
    at += n;
  }
  SecureZero(x, sizeof x);
}

}  // namespace zulvar
