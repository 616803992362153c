// The SHA-512 compression with the AVX-512 forms on 256-bit registers (VL)
// and BMI2 (see ZSha512Pairs.h): the small sigmas are two rotates, a shift and
// one three-way xor, about half the vector work of the AVX2 file, and the
// extra registers keep the schedule out of memory.

#define ZSHA512_ISA "avx2,bmi,bmi2,avx512f,avx512vl"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zulvar {
namespace {

constexpr int kXor3 = 0x96;  // three-way logic table of a ^ b ^ c

__attribute__((target(ZSHA512_ISA), always_inline)) inline __m256i SmallSigma0(__m256i x) {
  return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 1), _mm256_ror_epi64(x, 8),
                                   _mm256_srli_epi64(x, 7), kXor3);
}

__attribute__((target(ZSHA512_ISA), always_inline)) inline __m256i SmallSigma1(__m256i x) {
  return _mm256_ternarylogic_epi64(_mm256_ror_epi64(x, 19), _mm256_ror_epi64(x, 61),
                                   _mm256_srli_epi64(x, 6), kXor3);
}

}  // namespace
}  // namespace zulvar

#include "ZClasses/Crypto/ZSha512Pairs.h"
#include "ZClasses/Crypto/ZSha512.h"

namespace zulvar {

__attribute__((target(ZSHA512_ISA))) void Sha512BlocksAvx512(const uint8_t* blocks, size_t count,
                                                             uint64_t* state) {
  if (!blocks || !state) return;
  Sha512Pairs(blocks, count, state);
}

}  // namespace zulvar
