// The SHA-512 compression with the message schedule on AVX2: four 64-bit
// schedule words per 256-bit register, the round constants added in the same
// pass, and the 80 rounds in general registers reading the sums from the
// stack. The schedule is most of the scalar code's work besides the rounds,
// and four words at a time take it off the rounds' critical path.

#include <immintrin.h>

#include "ZClasses/Crypto/ZSha512.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

extern const uint64_t kSha512K[80];

namespace {

// The small sigmas on four lanes; AVX2 has no 64-bit rotate, so each rotate
// is two shifts.
__attribute__((target("avx2"))) inline __m256i SmallSigma0(__m256i x) {
  __m256i r1 = _mm256_or_si256(_mm256_srli_epi64(x, 1), _mm256_slli_epi64(x, 63));
  __m256i r8 = _mm256_or_si256(_mm256_srli_epi64(x, 8), _mm256_slli_epi64(x, 56));
  return _mm256_xor_si256(_mm256_xor_si256(r1, r8), _mm256_srli_epi64(x, 7));
}

__attribute__((target("avx2"))) inline __m256i SmallSigma1(__m256i x) {
  __m256i r19 = _mm256_or_si256(_mm256_srli_epi64(x, 19), _mm256_slli_epi64(x, 45));
  __m256i r61 = _mm256_or_si256(_mm256_srli_epi64(x, 61), _mm256_slli_epi64(x, 3));
  return _mm256_xor_si256(_mm256_xor_si256(r19, r61), _mm256_srli_epi64(x, 6));
}

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

}  // namespace

__attribute__((target("avx2"))) void Sha512BlockAvx2(const uint8_t* block, uint64_t* state) {
  if (!block || !state) return;
  // Reverses the bytes of each 64-bit lane: big-endian bytes <-> host words.
  const __m256i kSwap64 = _mm256_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL,
                                            0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
  alignas(32) uint64_t wk[80];
  __m256i x[4];
  for (int i = 0; i < 4; i++) {
    x[i] = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * i)), kSwap64);
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * i),
                       _mm256_add_epi64(x[i], _mm256_loadu_si256(
                                                  reinterpret_cast<const __m256i*>(kSha512K + 4 * i))));
  }
  const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int g = 4; g < 20; g++) {
    // x[g & 3] holds W[i-16..i-13]; the others W[i-12..i-1] in order.
    __m256i w16 = x[g & 3], w12 = x[(g + 1) & 3], w8 = x[(g + 2) & 3], w4 = x[(g + 3) & 3];
    __m256i w15 = _mm256_alignr_epi8(_mm256_permute2x128_si256(w16, w12, 0x21), w16, 8);
    __m256i w7 = _mm256_alignr_epi8(_mm256_permute2x128_si256(w8, w4, 0x21), w8, 8);
    __m256i n = _mm256_add_epi64(_mm256_add_epi64(w16, w7), SmallSigma0(w15));
    // W[i] and W[i+1] take sigma1 of W[i-2], W[i-1]; W[i+2], W[i+3] then take
    // sigma1 of the two just made.
    __m256i lo = SmallSigma1(_mm256_permute4x64_epi64(w4, 0xEE));
    n = _mm256_add_epi64(n, _mm256_blend_epi32(lo, zero, 0xF0));
    __m256i hi = SmallSigma1(_mm256_permute4x64_epi64(n, 0x44));
    n = _mm256_add_epi64(n, _mm256_blend_epi32(zero, hi, 0xF0));
    x[g & 3] = n;
    _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 4 * g),
                       _mm256_add_epi64(n, _mm256_loadu_si256(
                                               reinterpret_cast<const __m256i*>(kSha512K + 4 * g))));
  }

  uint64_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5],
           g = state[6], h = state[7];
#pragma GCC unroll 80
  for (int i = 0; i < 80; i++) {
    // Everything but the big sigma of e is summed first, so the new e waits
    // on one addition after that sigma rather than two.
    uint64_t t = h + wk[i] + (g ^ (e & (f ^ g)));
    uint64_t s1 = Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41);
    uint64_t t2 = (Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39)) + ((a & b) | (c & (a | b)));
    uint64_t dt = d + t;
    h = g;
    g = f;
    f = e;
    e = dt + s1;
    d = c;
    c = b;
    b = a;
    a = (t + t2) + s1;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  SecureZero(wk, sizeof wk);
}

}  // namespace zulvar
