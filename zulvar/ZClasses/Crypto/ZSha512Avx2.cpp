// The SHA-512 compression on AVX2 with BMI2 (see ZSha512Pairs.h). AVX2 has no
// 64-bit rotate, so each rotate of the small sigmas is two shifts and an or.

#define ZSHA512_ISA "avx2,bmi,bmi2"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zulvar {
namespace {

__attribute__((target(ZSHA512_ISA), always_inline)) inline __m256i Rotr4(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}

__attribute__((target(ZSHA512_ISA), always_inline)) inline __m256i SmallSigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(Rotr4(x, 1), Rotr4(x, 8)), _mm256_srli_epi64(x, 7));
}

__attribute__((target(ZSHA512_ISA), always_inline)) inline __m256i SmallSigma1(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(Rotr4(x, 19), Rotr4(x, 61)), _mm256_srli_epi64(x, 6));
}

}  // namespace
}  // namespace zulvar

#include "ZClasses/Crypto/ZSha512Pairs.h"
#include "ZClasses/Crypto/ZSha512.h"

namespace zulvar {

__attribute__((target(ZSHA512_ISA))) void Sha512BlocksAvx2(const uint8_t* blocks, size_t count,
                                                           uint64_t* state) {
  if (!blocks || !state) return;
  Sha512Pairs(blocks, count, state);
}

}  // namespace zulvar
