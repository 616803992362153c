// AES-NI key expansion and block encryption (internal to the AES and
// counter-mode code). Round keys are __m128i values that the caller keeps in
// a local array and zeroes before returning.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace zulvar {

#define ZULVAR_AESNI __attribute__((target("aes,sse4.1,ssse3")))

ZULVAR_AESNI void Aes128ExpandKeyAesNi(const uint8_t* key, __m128i* rk /* 11 */);
ZULVAR_AESNI void Aes192ExpandKeyAesNi(const uint8_t* key, __m128i* rk /* 13 */);
ZULVAR_AESNI void Aes256ExpandKeyAesNi(const uint8_t* key, __m128i* rk /* 15 */);

// One block through nr rounds of an expanded key.
ZULVAR_AESNI inline __m128i AesNiEncrypt(__m128i b, const __m128i* rk, int nr) {
  b = _mm_xor_si128(b, rk[0]);
  for (int r = 1; r < nr; r++) b = _mm_aesenc_si128(b, rk[r]);
  return _mm_aesenclast_si128(b, rk[nr]);
}

}  // namespace zulvar
