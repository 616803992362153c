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
#define ZULVAR_IFMA __attribute__((target("avx2,avx512f,avx512vl,avx512ifma")))
using u128 = unsigned __int128;
constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t(1) << 42) - 1;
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

// Radix 2^44 for the 52-bit multiply-add (IFMA): three limbs of 44, 44 and
// 42 bits. The value of five partly carried 26-bit limbs as three such
// limbs (the top one may run a little over 42 bits).
void To44(const uint32_t* l26, uint64_t* l44) {
  u128 v = u128(l26[0]) + (u128(l26[1]) << 26) + (u128(l26[2]) << 52) + (u128(l26[3]) << 78);
  uint64_t lo = uint64_t(v);
  u128 hi = (v >> 64) + (u128(l26[4]) << 40);  // l26[4] sits at bit 104 = 64 + 40
  l44[0] = lo & kMask44;
  l44[1] = ((lo >> 44) | (uint64_t(hi) << 20)) & kMask44;
  l44[2] = uint64_t(hi >> 24);
}

// o = a * b (mod 2^130 - 5) in 44-bit limbs, one carry pass (limbs below
// 2^45 in, below 2^45 out).
void Mul44(uint64_t* o, const uint64_t* a, const uint64_t* b) {
  const uint64_t b1s = 20 * b[1], b2s = 20 * b[2];
  u128 d0 = u128(a[0]) * b[0] + u128(a[1]) * b2s + u128(a[2]) * b1s;
  u128 d1 = u128(a[0]) * b[1] + u128(a[1]) * b[0] + u128(a[2]) * b2s;
  u128 d2 = u128(a[0]) * b[2] + u128(a[1]) * b[1] + u128(a[2]) * b[0];
  d1 += d0 >> 44;
  d2 += d1 >> 44;
  u128 t = u128(uint64_t(d0) & kMask44) + (d2 >> 42) * 5;
  o[0] = uint64_t(t) & kMask44;
  o[1] = (uint64_t(d1) & kMask44) + uint64_t(t >> 44);
  o[2] = uint64_t(d2) & kMask42;
}

// x = x * f (mod 2^130 - 5) lane by lane with s = 20 f (2^132 = 20): the
// low and high 52-bit halves of the nine limb products are summed apart;
// a high half is worth 2^52 = 2^8 limbs up, and the top one 2^140 = 5 2^10
// at the bottom. One carry pass follows.
ZULVAR_IFMA inline void MulLanes44(__m512i* x, const __m512i* f, const __m512i* s) {
  const __m512i z = _mm512_setzero_si512();
  __m512i l0 = _mm512_madd52lo_epu64(z, x[0], f[0]);
  l0 = _mm512_madd52lo_epu64(l0, x[1], s[2]);
  l0 = _mm512_madd52lo_epu64(l0, x[2], s[1]);
  __m512i h0 = _mm512_madd52hi_epu64(z, x[0], f[0]);
  h0 = _mm512_madd52hi_epu64(h0, x[1], s[2]);
  h0 = _mm512_madd52hi_epu64(h0, x[2], s[1]);
  __m512i l1 = _mm512_madd52lo_epu64(z, x[0], f[1]);
  l1 = _mm512_madd52lo_epu64(l1, x[1], f[0]);
  l1 = _mm512_madd52lo_epu64(l1, x[2], s[2]);
  __m512i h1 = _mm512_madd52hi_epu64(z, x[0], f[1]);
  h1 = _mm512_madd52hi_epu64(h1, x[1], f[0]);
  h1 = _mm512_madd52hi_epu64(h1, x[2], s[2]);
  __m512i l2 = _mm512_madd52lo_epu64(z, x[0], f[2]);
  l2 = _mm512_madd52lo_epu64(l2, x[1], f[1]);
  l2 = _mm512_madd52lo_epu64(l2, x[2], f[0]);
  __m512i h2 = _mm512_madd52hi_epu64(z, x[0], f[2]);
  h2 = _mm512_madd52hi_epu64(h2, x[1], f[1]);
  h2 = _mm512_madd52hi_epu64(h2, x[2], f[0]);
  const __m512i m44 = _mm512_set1_epi64(kMask44), m42 = _mm512_set1_epi64(kMask42);
  __m512i d0 = _mm512_add_epi64(l0, _mm512_add_epi64(_mm512_slli_epi64(h2, 12), _mm512_slli_epi64(h2, 10)));
  __m512i d1 = _mm512_add_epi64(l1, _mm512_slli_epi64(h0, 8));
  __m512i d2 = _mm512_add_epi64(l2, _mm512_slli_epi64(h1, 8));
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
  d0 = _mm512_and_si512(d0, m44);
  d2 = _mm512_add_epi64(d2, _mm512_srli_epi64(d1, 44));
  d1 = _mm512_and_si512(d1, m44);
  __m512i c = _mm512_srli_epi64(d2, 42);
  d2 = _mm512_and_si512(d2, m42);
  d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
  d0 = _mm512_and_si512(d0, m44);
  x[0] = d0;
  x[1] = d1;
  x[2] = d2;
}

// Eight blocks (128 bytes) as 44-bit limb vectors with the 2^128 bit, in
// the lane order of LoadGroup8.
ZULVAR_IFMA inline void LoadGroup44(const uint8_t* m, __m512i* limbs) {
  const __m512i m44 = _mm512_set1_epi64(kMask44);
  __m512i b03 = _mm512_loadu_si512(m);
  __m512i b47 = _mm512_loadu_si512(m + 64);
  __m512i lo = _mm512_unpacklo_epi64(b03, b47);
  __m512i hi = _mm512_unpackhi_epi64(b03, b47);
  limbs[0] = _mm512_and_si512(lo, m44);
  limbs[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44);
  limbs[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(int64_t(1) << 40));
}

// Per-lane factors (f, 20 f) from eight powers given by index per lane.
ZULVAR_IFMA inline void LaneFactors44(const uint64_t (*p44)[3], const int* order, __m512i* f, __m512i* s) {
  for (int j = 0; j < 3; j++) {
    f[j] = _mm512_set_epi64(p44[order[7]][j], p44[order[6]][j], p44[order[5]][j], p44[order[4]][j],
                            p44[order[3]][j], p44[order[2]][j], p44[order[1]][j], p44[order[0]][j]);
    s[j] = _mm512_add_epi64(_mm512_slli_epi64(f[j], 4), _mm512_slli_epi64(f[j], 2));  // 20 f
  }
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

ZULVAR_IFMA int Poly1305BlocksIfma(uint32_t* h, const ZPoly1305* st, const uint8_t* m, int length) {
  if (length < kGroup8Bytes) return 0;
  const int total = length & ~(kGroup8Bytes - 1);
  const int groups = total / kGroup8Bytes;
  uint64_t p44[17][3], h44[3];  // p44[k] = r^k
  To44(st->r, p44[1]);
  for (int k = 2; k <= 16; k++) Mul44(p44[k], p44[k - 1], p44[1]);
  To44(h, h44);

  // As in Poly1305BlocksAvx512: two sets of lanes take alternate groups,
  // each multiplied by r^16 per step.
  __m512i r16[3], r16s[3], accA[3], accB[3], blk[3], f[3], fs[3];
  const int all16[8] = {16, 16, 16, 16, 16, 16, 16, 16};
  LaneFactors44(p44, all16, r16, r16s);
  int next;
  __m512i* first = groups % 2 ? accB : accA;
  LoadGroup44(m, first);
  for (int j = 0; j < 3; j++) first[j] = _mm512_add_epi64(first[j], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, h44[j]));
  if (groups % 2) {
    for (int j = 0; j < 3; j++) accA[j] = _mm512_setzero_si512();
    next = 1;
  } else {
    LoadGroup44(m + kGroup8Bytes, accB);
    next = 2;
  }
  for (; next < groups; next += 2) {
    MulLanes44(accA, r16, r16s);
    MulLanes44(accB, r16, r16s);
    LoadGroup44(m + next * kGroup8Bytes, blk);
    for (int j = 0; j < 3; j++) accA[j] = _mm512_add_epi64(accA[j], blk[j]);
    LoadGroup44(m + (next + 1) * kGroup8Bytes, blk);
    for (int j = 0; j < 3; j++) accB[j] = _mm512_add_epi64(accB[j], blk[j]);
  }
  // Lane 2L holds block L, lane 2L + 1 block L + 4; block k of set b takes
  // r^(8 - k), of set a r^(16 - k).
  const int orderA[8] = {16, 12, 15, 11, 14, 10, 13, 9};
  const int orderB[8] = {8, 4, 7, 3, 6, 2, 5, 1};
  LaneFactors44(p44, orderA, f, fs);
  MulLanes44(accA, f, fs);
  LaneFactors44(p44, orderB, f, fs);
  MulLanes44(accB, f, fs);
  uint64_t d[3];
  for (int j = 0; j < 3; j++) {
    __m512i sum = _mm512_add_epi64(accA[j], accB[j]);
    __m256i half = _mm256_add_epi64(_mm512_castsi512_si256(sum), _mm512_extracti64x4_epi64(sum, 1));
    __m128i q = _mm_add_epi64(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    d[j] = uint64_t(_mm_cvtsi128_si64(q)) + uint64_t(_mm_extract_epi64(q, 1));
  }
  // Back to 26-bit column sums (sums, not ors: bits over a limb's width
  // carry on in Poly1305CarrySums).
  d[1] += d[0] >> 44;
  d[0] &= kMask44;
  d[2] += d[1] >> 44;
  d[1] &= kMask44;
  uint64_t d5[5] = {d[0] & kMask26, (d[0] >> 26) + ((d[1] & 0xFF) << 18), (d[1] >> 8) & kMask26,
                    (d[1] >> 34) + ((d[2] & 0xFFFF) << 10), d[2] >> 16};
  Poly1305CarrySums(d5, h);

  SecureZero(p44, sizeof p44);
  SecureZero(h44, sizeof h44);
  SecureZero(d, sizeof d);
  SecureZero(d5, sizeof d5);
  for (int j = 0; j < 3; j++)
    r16[j] = r16s[j] = accA[j] = accB[j] = blk[j] = f[j] = fs[j] = _mm512_setzero_si512();
  __asm__ volatile("" : : "m"(r16), "m"(r16s), "m"(accA), "m"(accB), "m"(blk), "m"(f), "m"(fs) : "memory");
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
