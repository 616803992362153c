// AES on the processor's AES instructions. The key schedule is the one of
// FIPS 197, computed with the key-generation assist instruction; round keys
// hold the bytes in memory order, as the cipher instructions expect.

#include "ZClasses/Crypto/ZAesNi.h"

#include "ZClasses/Crypto/ZAes.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// Folds the previous four words of the schedule: w0, w0^w1, w0^w1^w2, ...
ZULVAR_AESNI inline __m128i Fold(__m128i k) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

// SubWord(RotWord(w)) ^ rcon of one word, through the assist instruction.
template <int kRcon>
ZULVAR_AESNI inline uint32_t SubRotWord(uint32_t w) {
  __m128i x = _mm_cvtsi32_si128(int(w));
  x = _mm_shuffle_epi32(x, 0x00);  // the word in every lane
  return uint32_t(_mm_extract_epi32(_mm_aeskeygenassist_si128(x, kRcon), 1));
}

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

#define ZULVAR_EXPAND128(i, rcon) \
  rk[i] = _mm_xor_si128(Fold(rk[i - 1]), \
                        _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xFF))

ZULVAR_AESNI void Aes128ExpandKeyAesNi(const uint8_t* key, __m128i* rk) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  ZULVAR_EXPAND128(1, 0x01);
  ZULVAR_EXPAND128(2, 0x02);
  ZULVAR_EXPAND128(3, 0x04);
  ZULVAR_EXPAND128(4, 0x08);
  ZULVAR_EXPAND128(5, 0x10);
  ZULVAR_EXPAND128(6, 0x20);
  ZULVAR_EXPAND128(7, 0x40);
  ZULVAR_EXPAND128(8, 0x80);
  ZULVAR_EXPAND128(9, 0x1B);
  ZULVAR_EXPAND128(10, 0x36);
}

// 256-bit keys alternate a RotWord+SubWord+rcon step (lane 3 of the assist,
// from the odd key) and a SubWord-only step (lane 2, from the even key).
#define ZULVAR_EXPAND256(i, rcon)                                                              \
  rk[i] = _mm_xor_si128(Fold(rk[i - 2]),                                                       \
                        _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xFF)); \
  if (i + 1 < 15)                                                                              \
  rk[i + 1] = _mm_xor_si128(Fold(rk[i - 1]),                                                   \
                            _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i], 0), 0xAA))

ZULVAR_AESNI void Aes256ExpandKeyAesNi(const uint8_t* key, __m128i* rk) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  ZULVAR_EXPAND256(2, 0x01);
  ZULVAR_EXPAND256(4, 0x02);
  ZULVAR_EXPAND256(6, 0x04);
  ZULVAR_EXPAND256(8, 0x08);
  ZULVAR_EXPAND256(10, 0x10);
  ZULVAR_EXPAND256(12, 0x20);
  ZULVAR_EXPAND256(14, 0x40);
}

// 192-bit keys: six words per step do not line up with 128-bit round keys, so
// the schedule is built word by word (memory byte order) and then loaded.
ZULVAR_AESNI void Aes192ExpandKeyAesNi(const uint8_t* key, __m128i* rk) {
  uint32_t w[52];
  for (int i = 0; i < 6; i++) w[i] = Load32(key + 4 * i);
  for (int i = 6; i < 52; i++) {
    uint32_t t = w[i - 1];
    if (i % 6 == 0) {
      switch (i / 6) {
        case 1: t = SubRotWord<0x01>(t); break;
        case 2: t = SubRotWord<0x02>(t); break;
        case 3: t = SubRotWord<0x04>(t); break;
        case 4: t = SubRotWord<0x08>(t); break;
        case 5: t = SubRotWord<0x10>(t); break;
        case 6: t = SubRotWord<0x20>(t); break;
        case 7: t = SubRotWord<0x40>(t); break;
        default: t = SubRotWord<0x80>(t); break;
      }
    }
    w[i] = w[i - 6] ^ t;
  }
  for (int r = 0; r < 13; r++) rk[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * r));
  SecureZero(w, sizeof w);
}

ZULVAR_AESNI void Aes128EncryptBlockAesNi(const uint8_t* in, uint8_t* out, const uint8_t* key) {
  __m128i rk[11];
  Aes128ExpandKeyAesNi(key, rk);
  __m128i b = AesNiEncrypt(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), rk, 10);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
  SecureZero(rk, sizeof rk);
}

ZULVAR_AESNI void Aes192EncryptBlockAesNi(const uint8_t* in, uint8_t* out, const uint8_t* key) {
  __m128i rk[13];
  Aes192ExpandKeyAesNi(key, rk);
  __m128i b = AesNiEncrypt(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), rk, 12);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
  SecureZero(rk, sizeof rk);
}

ZULVAR_AESNI void Aes256EncryptBlockAesNi(const uint8_t* in, uint8_t* out, const uint8_t* key) {
  __m128i rk[15];
  Aes256ExpandKeyAesNi(key, rk);
  __m128i b = AesNiEncrypt(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), rk, 14);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
  SecureZero(rk, sizeof rk);
}

}  // namespace zulvar
