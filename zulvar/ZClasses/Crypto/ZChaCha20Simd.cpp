// The ChaCha20 bulk blocks: one block per 32-bit lane, so the 16 state words
// become 16 vectors and the rounds run on 4 (AVX, 128-bit) or 8 (AVX2,
// 256-bit) blocks at once. Rotations by 16 and 8 are byte shuffles, those by
// 12 and 7 shift pairs. Afterwards the lanes are transposed back into
// consecutive 64-byte blocks. Every vector holding keystream is cleared
// before return by overwriting the locals that spill.

// GCC 12 warns about the undefined pass-through operands inside its own
// AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "ZClasses/Crypto/ZChaCha20.h"

namespace zulvar {

namespace {

#define ZULVAR_AVX __attribute__((target("avx")))
#define ZULVAR_AVX2 __attribute__((target("avx2")))
#define ZULVAR_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))

ZULVAR_AVX inline __m128i Rot16x4(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
ZULVAR_AVX inline __m128i Rot8x4(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}
template <int N>
ZULVAR_AVX inline __m128i RotX4(__m128i v) {
  return _mm_or_si128(_mm_slli_epi32(v, N), _mm_srli_epi32(v, 32 - N));
}

ZULVAR_AVX inline void Quarter4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b); d = Rot16x4(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = RotX4<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(a, b); d = Rot8x4(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = RotX4<7>(_mm_xor_si128(b, c));
}

ZULVAR_AVX2 inline __m256i Rot16x8(__m256i v) {
  const __m256i k = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12,
                                    15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  return _mm256_shuffle_epi8(v, k);
}
ZULVAR_AVX2 inline __m256i Rot8x8(__m256i v) {
  const __m256i k = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13,
                                    12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);
  return _mm256_shuffle_epi8(v, k);
}
template <int N>
ZULVAR_AVX2 inline __m256i RotX8(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi32(v, N), _mm256_srli_epi32(v, 32 - N));
}

ZULVAR_AVX2 inline void Quarter8(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = _mm256_add_epi32(a, b); d = Rot16x8(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d); b = RotX8<12>(_mm256_xor_si256(b, c));
  a = _mm256_add_epi32(a, b); d = Rot8x8(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d); b = RotX8<7>(_mm256_xor_si256(b, c));
}

// AVX-512: native rotations, and 32 registers hold the whole state.
ZULVAR_AVX512 inline void Quarter16(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = _mm512_add_epi32(a, b); d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
  c = _mm512_add_epi32(c, d); b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
  a = _mm512_add_epi32(a, b); d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
  c = _mm512_add_epi32(c, d); b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

}  // namespace

ZULVAR_AVX void ChaCha20Blocks4(const uint32_t* state, uint32_t counter, const uint8_t* in,
                                uint8_t* out) {
  __m128i x[16], orig[16];
  for (int i = 0; i < 16; i++) orig[i] = _mm_set1_epi32(int(state[i]));
  orig[12] = _mm_add_epi32(_mm_set1_epi32(int(counter)), _mm_set_epi32(3, 2, 1, 0));
  for (int i = 0; i < 16; i++) x[i] = orig[i];
  for (int r = 0; r < 10; r++) {
    Quarter4(x[0], x[4], x[8], x[12]);
    Quarter4(x[1], x[5], x[9], x[13]);
    Quarter4(x[2], x[6], x[10], x[14]);
    Quarter4(x[3], x[7], x[11], x[15]);
    Quarter4(x[0], x[5], x[10], x[15]);
    Quarter4(x[1], x[6], x[11], x[12]);
    Quarter4(x[2], x[7], x[8], x[13]);
    Quarter4(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i++) x[i] = _mm_add_epi32(x[i], orig[i]);
  // Each group of four word vectors transposes into words 4g..4g+3 of the
  // four blocks.
  for (int g = 0; g < 4; g++) {
    __m128i a = x[4 * g], b = x[4 * g + 1], c = x[4 * g + 2], d = x[4 * g + 3];
    __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpackhi_epi32(a, b);
    __m128i t2 = _mm_unpacklo_epi32(c, d), t3 = _mm_unpackhi_epi32(c, d);
    __m128i blk[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                      _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3)};
    for (int b4 = 0; b4 < 4; b4++) {
      int off = 64 * b4 + 16 * g;
      __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + off));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + off), _mm_xor_si128(m, blk[b4]));
    }
  }
  for (int i = 0; i < 16; i++) x[i] = _mm_setzero_si128();
  __asm__ volatile("" : : "m"(x) : "memory");
}

ZULVAR_AVX2 void ChaCha20Blocks8(const uint32_t* state, uint32_t counter, const uint8_t* in,
                                 uint8_t* out) {
  __m256i x[16], orig[16];
  for (int i = 0; i < 16; i++) orig[i] = _mm256_set1_epi32(int(state[i]));
  orig[12] = _mm256_add_epi32(_mm256_set1_epi32(int(counter)), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  for (int i = 0; i < 16; i++) x[i] = orig[i];
  for (int r = 0; r < 10; r++) {
    Quarter8(x[0], x[4], x[8], x[12]);
    Quarter8(x[1], x[5], x[9], x[13]);
    Quarter8(x[2], x[6], x[10], x[14]);
    Quarter8(x[3], x[7], x[11], x[15]);
    Quarter8(x[0], x[5], x[10], x[15]);
    Quarter8(x[1], x[6], x[11], x[12]);
    Quarter8(x[2], x[7], x[8], x[13]);
    Quarter8(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], orig[i]);
  // Two halves of a block: words 0-7 and 8-15. Within each 128-bit lane a
  // 4x4 transpose gives words 4q..4q+3 of blocks j (low lane) and j + 4
  // (high lane); pairing the lanes of the q = 0 and q = 1 results gives
  // 32 consecutive keystream bytes.
  for (int half = 0; half < 2; half++) {
    __m256i u[2][4];
    for (int q = 0; q < 2; q++) {
      const __m256i* a = x + 8 * half + 4 * q;
      __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]), t1 = _mm256_unpackhi_epi32(a[0], a[1]);
      __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]), t3 = _mm256_unpackhi_epi32(a[2], a[3]);
      u[q][0] = _mm256_unpacklo_epi64(t0, t2);
      u[q][1] = _mm256_unpackhi_epi64(t0, t2);
      u[q][2] = _mm256_unpacklo_epi64(t1, t3);
      u[q][3] = _mm256_unpackhi_epi64(t1, t3);
    }
    for (int j = 0; j < 4; j++) {
      __m256i lo = _mm256_permute2x128_si256(u[0][j], u[1][j], 0x20);  // block j
      __m256i hi = _mm256_permute2x128_si256(u[0][j], u[1][j], 0x31);  // block j + 4
      int offLo = 64 * j + 32 * half, offHi = 64 * (j + 4) + 32 * half;
      __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + offLo));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + offLo), _mm256_xor_si256(m, lo));
      m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + offHi));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + offHi), _mm256_xor_si256(m, hi));
    }
  }
  for (int i = 0; i < 16; i++) x[i] = _mm256_setzero_si256();
  __asm__ volatile("" : : "m"(x) : "memory");
  _mm256_zeroupper();
}

ZULVAR_AVX512 void ChaCha20Blocks16(const uint32_t* state, uint32_t counter, const uint8_t* in,
                                    uint8_t* out) {
  __m512i x[16], orig[16];
  for (int i = 0; i < 16; i++) orig[i] = _mm512_set1_epi32(int(state[i]));
  orig[12] = _mm512_add_epi32(_mm512_set1_epi32(int(counter)),
                              _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  for (int i = 0; i < 16; i++) x[i] = orig[i];
  // Unrolled: otherwise the register allocator adds a move per vector at
  // the loop's back edge.
#pragma GCC unroll 10
  for (int r = 0; r < 10; r++) {
    Quarter16(x[0], x[4], x[8], x[12]);
    Quarter16(x[1], x[5], x[9], x[13]);
    Quarter16(x[2], x[6], x[10], x[14]);
    Quarter16(x[3], x[7], x[11], x[15]);
    Quarter16(x[0], x[5], x[10], x[15]);
    Quarter16(x[1], x[6], x[11], x[12]);
    Quarter16(x[2], x[7], x[8], x[13]);
    Quarter16(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; i++) x[i] = _mm512_add_epi32(x[i], orig[i]);
  // Within each 128-bit lane L a 4x4 transpose of words 4g..4g+3 gives
  // u[g][j] = those words of block 4L + j; a 4x4 transpose of the lanes of
  // u[0..3][j] then gathers each block's 64 bytes.
  __m512i u[4][4];
  for (int g = 0; g < 4; g++) {
    const __m512i* a = x + 4 * g;
    __m512i t0 = _mm512_unpacklo_epi32(a[0], a[1]), t1 = _mm512_unpackhi_epi32(a[0], a[1]);
    __m512i t2 = _mm512_unpacklo_epi32(a[2], a[3]), t3 = _mm512_unpackhi_epi32(a[2], a[3]);
    u[g][0] = _mm512_unpacklo_epi64(t0, t2);
    u[g][1] = _mm512_unpackhi_epi64(t0, t2);
    u[g][2] = _mm512_unpacklo_epi64(t1, t3);
    u[g][3] = _mm512_unpackhi_epi64(t1, t3);
  }
  for (int j = 0; j < 4; j++) {
    __m512i a = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0x44), b = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0xEE);
    __m512i c = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0x44), d = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0xEE);
    __m512i blk[4] = {_mm512_shuffle_i32x4(a, c, 0x88), _mm512_shuffle_i32x4(a, c, 0xDD),
                      _mm512_shuffle_i32x4(b, d, 0x88), _mm512_shuffle_i32x4(b, d, 0xDD)};
    for (int L = 0; L < 4; L++) {
      int off = 64 * (4 * L + j);
      __m512i m = _mm512_loadu_si512(in + off);
      _mm512_storeu_si512(out + off, _mm512_xor_si512(m, blk[L]));
    }
  }
  for (int i = 0; i < 16; i++) x[i] = _mm512_setzero_si512();
  for (int g = 0; g < 4; g++)
    for (int j = 0; j < 4; j++) u[g][j] = _mm512_setzero_si512();
  __asm__ volatile("" : : "m"(x), "m"(u) : "memory");
  _mm256_zeroupper();
}

}  // namespace zulvar
