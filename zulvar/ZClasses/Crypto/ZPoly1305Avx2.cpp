// Poly1305 four blocks per step on AVX2. With the powers r, r^2, r^3, r^4,
// one group of blocks m0..m3 updates the accumulator as
//   h = (h + m0) r^4 + m1 r^3 + m2 r^2 + m3 r   (mod 2^130 - 5),
// which is the same value four single-block steps give. Lane k of each
// vector holds the 26-bit limbs of one of the four terms; the 25 limb
// products run as 32x32 -> 64-bit lane multiplications, the lanes are summed
// and carried as in the one-block path.

#include <immintrin.h>

#include <cstring>

#include "ZClasses/Crypto/ZCryptoBytes.h"
#include "ZClasses/Crypto/ZPoly1305.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

using namespace cryptobytes;

namespace {

constexpr uint32_t kMask26 = 0x3FFFFFF;
constexpr int kGroupBytes = 64;

__attribute__((target("avx2"))) inline uint64_t LaneSum(__m256i v) {
  __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return uint64_t(_mm_cvtsi128_si64(s)) + uint64_t(_mm_extract_epi64(s, 1));
}

}  // namespace

__attribute__((target("avx2"))) int Poly1305BlocksAvx2(uint32_t* h, const ZPoly1305* st,
                                                       const uint8_t* m, int length) {
  if (length < kGroupBytes) return 0;
  const int total = length & ~(kGroupBytes - 1);
  uint32_t pw[4][5];  // r^4, r^3, r^2, r: the factor of lane 0..3
  std::memcpy(pw[3], st->r, sizeof pw[3]);
  Poly1305MulMod(pw[2], st->r, st->r);
  Poly1305MulMod(pw[1], pw[2], st->r);
  Poly1305MulMod(pw[0], pw[2], pw[2]);

  __m256i r[5], s[5];  // s = 5 r for the wrapped terms
  for (int j = 0; j < 5; j++) {
    r[j] = _mm256_set_epi64x(pw[3][j], pw[2][j], pw[1][j], pw[0][j]);
    s[j] = _mm256_add_epi64(_mm256_slli_epi64(r[j], 2), r[j]);
  }
  uint32_t a[5][4];
  for (int done = 0; done < total; done += kGroupBytes, m += kGroupBytes) {
    for (int k = 0; k < 4; k++) {
      const uint8_t* b = m + 16 * k;
      a[0][k] = LoadLe32(b) & kMask26;
      a[1][k] = (LoadLe32(b + 3) >> 2) & kMask26;
      a[2][k] = (LoadLe32(b + 6) >> 4) & kMask26;
      a[3][k] = (LoadLe32(b + 9) >> 6) & kMask26;
      a[4][k] = (LoadLe32(b + 12) >> 8) | kPoly1305HiBit;
    }
    for (int j = 0; j < 5; j++) a[j][0] += h[j];
    __m256i x[5];
    for (int j = 0; j < 5; j++) x[j] = _mm256_set_epi64x(a[j][3], a[j][2], a[j][1], a[j][0]);
    // d_k = sum over i + j = k of x_i r_j, plus 5 x_i r_j over i + j = k + 5.
    __m256i d[5];
    for (int k = 0; k < 5; k++) {
      __m256i acc = _mm256_setzero_si256();
      for (int i = 0; i < 5; i++) {
        int j = k - i;
        acc = _mm256_add_epi64(acc, _mm256_mul_epu32(x[i], j >= 0 ? r[j] : s[j + 5]));
      }
      d[k] = acc;
    }
    uint64_t d0 = LaneSum(d[0]), d1 = LaneSum(d[1]), d2 = LaneSum(d[2]), d3 = LaneSum(d[3]),
             d4 = LaneSum(d[4]), c;
    c = d0 >> 26; h[0] = uint32_t(d0) & kMask26; d1 += c;
    c = d1 >> 26; h[1] = uint32_t(d1) & kMask26; d2 += c;
    c = d2 >> 26; h[2] = uint32_t(d2) & kMask26; d3 += c;
    c = d3 >> 26; h[3] = uint32_t(d3) & kMask26; d4 += c;
    c = d4 >> 26; h[4] = uint32_t(d4) & kMask26;
    c = h[0] + c * 5;  // 64-bit: the top carry can pass 2^32 / 5 for unclamped factors
    h[0] = uint32_t(c) & kMask26; h[1] += uint32_t(c >> 26);
  }
  SecureZero(pw, sizeof pw);
  SecureZero(a, sizeof a);
  for (int j = 0; j < 5; j++) r[j] = s[j] = _mm256_setzero_si256();
  __asm__ volatile("" : : "m"(r), "m"(s) : "memory");
  _mm256_zeroupper();
  return total;
}

}  // namespace zulvar
