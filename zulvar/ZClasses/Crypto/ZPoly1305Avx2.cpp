// Poly1305 four blocks per step on AVX2. With the powers r, r^2, r^3, r^4,
// one group of blocks m0..m3 updates the accumulator as
//   h = (h + m0) r^4 + m1 r^3 + m2 r^2 + m3 r   (mod 2^130 - 5).
// Over many groups the same value comes out of four lane accumulators
// A0 = h + m0, A1 = m1, A2 = m2, A3 = m3 of the first group, each multiplied
// by r^4 and given its block of every later group, and finally
//   h = A0 r^4 + A1 r^3 + A2 r^2 + A3 r.
// Lane k of each vector holds one accumulator's 26-bit limbs; the 25 limb
// products are 32x32 -> 64-bit lane multiplications, carried in the lanes
// with the x5 wrap, so no group waits for the one before to be summed.

// GCC 12 warns about the undefined pass-through operands inside its own
// AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstring>

#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZPoly1305.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr uint32_t kMask26 = kPoly1305LimbMask;
constexpr int kGroupBytes = 64;

#define ZULVAR_AVX2 __attribute__((target("avx2")))
#define ZULVAR_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))
constexpr int kGroup8Bytes = 128;

// d = x * f (mod 2^130 - 5) lane by lane, with f5 = 5 f for the wrapped
// terms, then one carry pass per lane.
ZULVAR_AVX2 inline void MulLanes(__m256i* x, const __m256i* f, const __m256i* f5) {
  const __m256i mask = _mm256_set1_epi64x(kMask26);
  __m256i d[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; k++) {
    __m256i acc = _mm256_mul_epu32(x[0], f[k]);
#pragma GCC unroll 4
    for (int i = 1; i < 5; i++)
      acc = _mm256_add_epi64(acc, _mm256_mul_epu32(x[i], k - i >= 0 ? f[k - i] : f5[k - i + 5]));
    d[k] = acc;
  }
  __m256i c;
#pragma GCC unroll 4
  for (int k = 0; k < 4; k++) {
    c = _mm256_srli_epi64(d[k], 26);
    d[k] = _mm256_and_si256(d[k], mask);
    d[k + 1] = _mm256_add_epi64(d[k + 1], c);
  }
  c = _mm256_srli_epi64(d[4], 26);
  d[4] = _mm256_and_si256(d[4], mask);
  d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
  c = _mm256_srli_epi64(d[0], 26);
  d[0] = _mm256_and_si256(d[0], mask);
  d[1] = _mm256_add_epi64(d[1], c);
#pragma GCC unroll 5
  for (int k = 0; k < 5; k++) x[k] = d[k];
}

// The four blocks of m (64 bytes) as limb vectors, block k in lane k, each
// with the 2^128 bit.
ZULVAR_AVX2 inline void LoadGroup(const uint8_t* m, __m256i* limbs) {
  const __m256i mask = _mm256_set1_epi64x(kMask26);
  __m256i b01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
  __m256i b23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
  // unpack gives (b0, b2, b1, b3) per half; the permute restores the order.
  __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(b01, b23), 0xD8);
  __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(b01, b23), 0xD8);
  limbs[0] = _mm256_and_si256(lo, mask);
  limbs[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
  limbs[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                              mask);
  limbs[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
  limbs[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(kPoly1305HiBit));
}

ZULVAR_AVX2 inline uint64_t LaneSum(__m256i v) {
  __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
}

// The same on eight lanes of 512-bit vectors.
ZULVAR_AVX512 inline void MulLanes8(__m512i* x, const __m512i* f, const __m512i* f5) {
  const __m512i mask = _mm512_set1_epi64(kMask26);
  __m512i d[5];
#pragma GCC unroll 5
  for (int k = 0; k < 5; k++) {
    __m512i acc = _mm512_mul_epu32(x[0], f[k]);
#pragma GCC unroll 4
    for (int i = 1; i < 5; i++)
      acc = _mm512_add_epi64(acc, _mm512_mul_epu32(x[i], k - i >= 0 ? f[k - i] : f5[k - i + 5]));
    d[k] = acc;
  }
  __m512i c;
#pragma GCC unroll 4
  for (int k = 0; k < 4; k++) {
    c = _mm512_srli_epi64(d[k], 26);
    d[k] = _mm512_and_si512(d[k], mask);
    d[k + 1] = _mm512_add_epi64(d[k + 1], c);
  }
  c = _mm512_srli_epi64(d[4], 26);
  d[4] = _mm512_and_si512(d[4], mask);
  d[0] = _mm512_add_epi64(d[0], _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
  c = _mm512_srli_epi64(d[0], 26);
  d[0] = _mm512_and_si512(d[0], mask);
  d[1] = _mm512_add_epi64(d[1], c);
#pragma GCC unroll 5
  for (int k = 0; k < 5; k++) x[k] = d[k];
}

// Eight blocks (128 bytes) as limb vectors with the 2^128 bit. The 64-bit
// lane 2L holds block L and lane 2L + 1 block L + 4 (the order the unpacks
// give); the final powers follow the same order.
ZULVAR_AVX512 inline void LoadGroup8(const uint8_t* m, __m512i* limbs) {
  const __m512i mask = _mm512_set1_epi64(kMask26);
  __m512i b03 = _mm512_loadu_si512(m);
  __m512i b47 = _mm512_loadu_si512(m + 64);
  __m512i lo = _mm512_unpacklo_epi64(b03, b47);
  __m512i hi = _mm512_unpackhi_epi64(b03, b47);
  limbs[0] = _mm512_and_si512(lo, mask);
  limbs[1] = _mm512_and_si512(_mm512_srli_epi64(lo, 26), mask);
  limbs[2] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), mask);
  limbs[3] = _mm512_and_si512(_mm512_srli_epi64(hi, 14), mask);
  limbs[4] = _mm512_or_si512(_mm512_srli_epi64(hi, 40), _mm512_set1_epi64(kPoly1305HiBit));
}

}  // namespace

ZULVAR_AVX512 int Poly1305BlocksAvx512(uint32_t* h, const ZPoly1305* st, const uint8_t* m, int length) {
  if (length < kGroup8Bytes) return 0;
  const int total = length & ~(kGroup8Bytes - 1);
  const int groups = total / kGroup8Bytes;
  uint32_t pw[17][5];  // pw[k] = r^k
  std::memcpy(pw[1], st->r, sizeof pw[1]);
  for (int k = 2; k <= 16; k++) Poly1305MulMod(pw[k], pw[k - 1], st->r);

  // Two sets of eight lanes take alternate groups, each multiplied by r^16
  // per step, so two multiplications are in flight; the last group belongs
  // to set b, the one before to set a, and so on back to group 0 (which
  // also carries h).
  __m512i r16[5], r16x5[5], accA[5], accB[5], blk[5], f[5], f5[5];
  for (int j = 0; j < 5; j++) {
    r16[j] = _mm512_set1_epi64(pw[16][j]);
    r16x5[j] = _mm512_add_epi64(_mm512_slli_epi64(r16[j], 2), r16[j]);
  }
  int next;
  __m512i* first = groups % 2 ? accB : accA;
  LoadGroup8(m, first);
  for (int j = 0; j < 5; j++) first[j] = _mm512_add_epi64(first[j], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h[j]));
  if (groups % 2) {
    for (int j = 0; j < 5; j++) accA[j] = _mm512_setzero_si512();
    next = 1;
  } else {
    LoadGroup8(m + kGroup8Bytes, accB);
    next = 2;
  }
  for (; next < groups; next += 2) {
    MulLanes8(accA, r16, r16x5);
    MulLanes8(accB, r16, r16x5);
    LoadGroup8(m + next * kGroup8Bytes, blk);
    for (int j = 0; j < 5; j++) accA[j] = _mm512_add_epi64(accA[j], blk[j]);
    LoadGroup8(m + (next + 1) * kGroup8Bytes, blk);
    for (int j = 0; j < 5; j++) accB[j] = _mm512_add_epi64(accB[j], blk[j]);
  }
  // Block k of a group of set b ends up multiplied by r^(8 - k), of set a by
  // r^(16 - k); lane 2L holds block L, lane 2L + 1 block L + 4.
  for (int j = 0; j < 5; j++) {
    f[j] = _mm512_set_epi64(pw[9][j], pw[13][j], pw[10][j], pw[14][j], pw[11][j], pw[15][j], pw[12][j], pw[16][j]);
    f5[j] = _mm512_add_epi64(_mm512_slli_epi64(f[j], 2), f[j]);
  }
  MulLanes8(accA, f, f5);
  for (int j = 0; j < 5; j++) {
    f[j] = _mm512_set_epi64(pw[1][j], pw[5][j], pw[2][j], pw[6][j], pw[3][j], pw[7][j], pw[4][j], pw[8][j]);
    f5[j] = _mm512_add_epi64(_mm512_slli_epi64(f[j], 2), f[j]);
  }
  MulLanes8(accB, f, f5);
  uint64_t d[5];
  for (int j = 0; j < 5; j++) {
    __m512i sum = _mm512_add_epi64(accA[j], accB[j]);
    __m256i half = _mm256_add_epi64(_mm512_castsi512_si256(sum), _mm512_extracti64x4_epi64(sum, 1));
    __m128i q = _mm_add_epi64(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    d[j] = uint64_t(_mm_cvtsi128_si64(q)) + uint64_t(_mm_extract_epi64(q, 1));
  }
  Poly1305CarrySums(d, h);

  SecureZero(pw, sizeof pw);
  for (int j = 0; j < 5; j++)
    r16[j] = r16x5[j] = accA[j] = accB[j] = blk[j] = f[j] = f5[j] = _mm512_setzero_si512();
  __asm__ volatile("" : : "m"(r16), "m"(r16x5), "m"(accA), "m"(accB), "m"(blk), "m"(f), "m"(f5) : "memory");
  _mm256_zeroupper();
  return total;
}

ZULVAR_AVX2 int Poly1305BlocksAvx2(uint32_t* h, const ZPoly1305* st, const uint8_t* m,
                                   int length) {
  if (length < kGroupBytes) return 0;
  const int total = length & ~(kGroupBytes - 1);
  uint32_t pw[4][5];  // r^4, r^3, r^2, r: the final factor of lane 0..3
  std::memcpy(pw[3], st->r, sizeof pw[3]);
  Poly1305MulMod(pw[2], st->r, st->r);
  Poly1305MulMod(pw[1], pw[2], st->r);
  Poly1305MulMod(pw[0], pw[2], pw[2]);

  __m256i r4[5], r4x5[5], acc[5], blk[5];
  for (int j = 0; j < 5; j++) {
    r4[j] = _mm256_set1_epi64x(pw[0][j]);
    r4x5[j] = _mm256_add_epi64(_mm256_slli_epi64(r4[j], 2), r4[j]);
  }
  LoadGroup(m, acc);
  acc[0] = _mm256_add_epi64(acc[0], _mm256_set_epi64x(0, 0, 0, h[0]));
  acc[1] = _mm256_add_epi64(acc[1], _mm256_set_epi64x(0, 0, 0, h[1]));
  acc[2] = _mm256_add_epi64(acc[2], _mm256_set_epi64x(0, 0, 0, h[2]));
  acc[3] = _mm256_add_epi64(acc[3], _mm256_set_epi64x(0, 0, 0, h[3]));
  acc[4] = _mm256_add_epi64(acc[4], _mm256_set_epi64x(0, 0, 0, h[4]));
  for (int done = kGroupBytes; done < total; done += kGroupBytes) {
    MulLanes(acc, r4, r4x5);
    LoadGroup(m + done, blk);
    for (int j = 0; j < 5; j++) acc[j] = _mm256_add_epi64(acc[j], blk[j]);
  }
  // Lane k times its own power, then the lanes summed and carried.
  __m256i f[5], f5[5];
  for (int j = 0; j < 5; j++) {
    f[j] = _mm256_set_epi64x(pw[3][j], pw[2][j], pw[1][j], pw[0][j]);
    f5[j] = _mm256_add_epi64(_mm256_slli_epi64(f[j], 2), f[j]);
  }
  MulLanes(acc, f, f5);
  uint64_t d[5];
  for (int j = 0; j < 5; j++) d[j] = LaneSum(acc[j]);
  Poly1305CarrySums(d, h);

  SecureZero(pw, sizeof pw);
  for (int j = 0; j < 5; j++)
    r4[j] = r4x5[j] = acc[j] = blk[j] = f[j] = f5[j] = _mm256_setzero_si256();
  __asm__ volatile("" : : "m"(r4), "m"(r4x5), "m"(acc), "m"(blk), "m"(f), "m"(f5) : "memory");
  _mm256_zeroupper();
  return total;
}

}  // namespace zulvar
