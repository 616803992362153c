// The SHA-256 compression on the processor's SHA extensions. SHA256RNDS2
// works on the state split into two lanes, ABEF and CDGH, and runs two rounds
// per instruction; SHA256MSG1 and SHA256MSG2 extend the message schedule four
// words at a time.

#include <immintrin.h>

#include "ZClasses/Crypto/ZSha256.h"

namespace zulvar {

extern const uint32_t kSha256K[64];

__attribute__((target("sha,sse4.1,ssse3"))) void Sha256BlockShaNi(const uint8_t* block,
                                                                   uint8_t* state) {
  if (!block || !state) return;
  // Reverses the bytes of each 32-bit lane: big-endian bytes <-> host words.
  const __m128i kSwap32 = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  __m128i tmp = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), kSwap32);
  __m128i st1 =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 16)), kSwap32);
  tmp = _mm_shuffle_epi32(tmp, 0xB1);              // CDAB
  st1 = _mm_shuffle_epi32(st1, 0x1B);              // EFGH
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);      // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);           // CDGH
  const __m128i save0 = st0, save1 = st1;

  __m128i w[4];
#pragma GCC unroll 16
  for (int g = 0; g < 16; g++) {
    if (g < 4)
      w[g] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), kSwap32);
    __m128i msg =
        _mm_add_epi32(w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * g)));
    st1 = _mm_sha256rnds2_epu32(st1, st0, msg);
    if (g >= 3 && g <= 14) {
      // Schedule words for group g + 1 from groups g - 3 .. g.
      __m128i t = _mm_alignr_epi8(w[g & 3], w[(g + 3) & 3], 4);
      w[(g + 1) & 3] = _mm_add_epi32(w[(g + 1) & 3], t);
      w[(g + 1) & 3] = _mm_sha256msg2_epu32(w[(g + 1) & 3], w[g & 3]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    st0 = _mm_sha256rnds2_epu32(st0, st1, msg);
    if (g >= 1 && g <= 12) w[(g + 3) & 3] = _mm_sha256msg1_epu32(w[(g + 3) & 3], w[g & 3]);
  }

  st0 = _mm_add_epi32(st0, save0);
  st1 = _mm_add_epi32(st1, save1);
  tmp = _mm_shuffle_epi32(st0, 0x1B);              // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);              // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);           // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);              // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi8(st0, kSwap32));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 16), _mm_shuffle_epi8(st1, kSwap32));
}

}  // namespace zulvar
