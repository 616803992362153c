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

// The last round of eight counter blocks b with the round key last, XORed into
// eight blocks of in and stored at out. All eight inputs are read before any
// output is written (in may be out).
ZULVAR_AESNI inline void AesNiLastXor8(const __m128i* b, __m128i last, const uint8_t* in,
                                       uint8_t* out) {
  const __m128i* src = reinterpret_cast<const __m128i*>(in);
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  __m128i i[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) i[k] = _mm_loadu_si128(src + k);
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) _mm_storeu_si128(dst + k, _mm_xor_si128(i[k], _mm_aesenclast_si128(b[k], last)));
}

}  // namespace zulvar
