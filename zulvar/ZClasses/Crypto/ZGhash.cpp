// GHASH. The carry-less path reverses the bits of every byte, so that a block
// read as a little-endian 128-bit number holds the coefficient of x^i in bit
// i; products are then ordinary carry-less products reduced modulo
// x^128 + x^7 + x^2 + x + 1 (x^128 = 0x87), and reversed back at the end.

#include "ZClasses/Crypto/ZGhash.h"

#include <immintrin.h>

#include <cstring>

#include "ZClasses/Crypto/ZCryptoCpu.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

#define ZULVAR_CLMUL __attribute__((target("pclmul,sse4.1,ssse3")))

namespace {

constexpr int kBlock = 16;

ZULVAR_CLMUL inline __m128i ReverseBitsInBytes(__m128i x) {
  const __m128i nib = _mm_set1_epi8(0x0F);
  // rev4(i) and rev4(i) << 4 for each nibble value i.
  const __m128i revHigh = _mm_setr_epi8(0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10,
                                        0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0);
  const __m128i revLow = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5,
                                       0xD, 0x3, 0xB, 0x7, 0xF);
  __m128i lo = _mm_and_si128(x, nib);
  __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nib);
  return _mm_or_si128(_mm_shuffle_epi8(revHigh, lo), _mm_shuffle_epi8(revLow, hi));
}

// Accumulates a * b as Karatsuba parts (low, high, middle) without reducing.
ZULVAR_CLMUL inline void MulAcc(__m128i a, __m128i b, __m128i& lo, __m128i& hi, __m128i& mid) {
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  __m128i as = _mm_xor_si128(a, _mm_srli_si128(a, 8));
  __m128i bs = _mm_xor_si128(b, _mm_srli_si128(b, 8));
  mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(as, bs, 0x00));
}

// Turns accumulated Karatsuba parts into the reduced 128-bit product.
ZULVAR_CLMUL inline __m128i Reduce(__m128i lo, __m128i hi, __m128i mid) {
  mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  const __m128i poly = _mm_set_epi64x(0, 0x87);
  // x^192.. folds into x^64..x^134; the part above x^127 lands in hi's low half.
  __m128i a = _mm_clmulepi64_si128(hi, poly, 0x01);
  lo = _mm_xor_si128(lo, _mm_slli_si128(a, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(a, 8));
  // x^128..x^191 folds into x^0..x^70.
  return _mm_xor_si128(lo, _mm_clmulepi64_si128(hi, poly, 0x00));
}

ZULVAR_CLMUL inline __m128i MulReduced(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
  MulAcc(a, b, lo, hi, mid);
  return Reduce(lo, hi, mid);
}

ZULVAR_CLMUL inline __m128i LoadRev(const uint8_t* p) {
  return ReverseBitsInBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
ZULVAR_CLMUL inline void StoreRev(uint8_t* p, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), ReverseBitsInBytes(x));
}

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
