// The carry-less GHASH helpers (internal), shared by the GHASH code and the
// counter-mode pass that hashes as it encrypts. Blocks are held with the bits
// of every byte reversed (see ZGhash.cpp).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace zulvar {

#define ZULVAR_CLMUL __attribute__((target("pclmul,sse4.1,ssse3")))

ZULVAR_CLMUL inline __m128i ReverseBitsInBytes(__m128i x) {
  const __m128i nib = _mm_set1_epi8(0x0F);
  // rev4(i) and rev4(i) << 4 for each nibble value i.
  const __m128i revHigh = _mm_setr_epi8(0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10,
                                        0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0);
  const __m128i revLow = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5,
                                       0xD, 0x3, 0xB, 0x7, 0xF);
  __m128i lo = _mm_and_si128(x, nib);
  __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nib);
  return _mm_or_si128(_mm_shuffle_epi8(revHigh, lo), _mm_shuffle_epi8(revLow, hi));
}

// Accumulates a * b as Karatsuba parts (low, high, middle) without reducing.
ZULVAR_CLMUL inline void MulAcc(__m128i a, __m128i b, __m128i& lo, __m128i& hi, __m128i& mid) {
  lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
  hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
  __m128i as = _mm_xor_si128(a, _mm_srli_si128(a, 8));
  __m128i bs = _mm_xor_si128(b, _mm_srli_si128(b, 8));
  mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(as, bs, 0x00));
}

// Turns accumulated Karatsuba parts into the reduced 128-bit product.
ZULVAR_CLMUL inline __m128i Reduce(__m128i lo, __m128i hi, __m128i mid) {
  mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  const __m128i poly = _mm_set_epi64x(0, 0x87);
  // x^192.. folds into x^64..x^134; the part above x^127 lands in hi's low half.
  __m128i a = _mm_clmulepi64_si128(hi, poly, 0x01);
  lo = _mm_xor_si128(lo, _mm_slli_si128(a, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(a, 8));
  // x^128..x^191 folds into x^0..x^70.
  return _mm_xor_si128(lo, _mm_clmulepi64_si128(hi, poly, 0x00));
}

ZULVAR_CLMUL inline __m128i MulReduced(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), hi = lo, mid = lo;
  MulAcc(a, b, lo, hi, mid);
  return Reduce(lo, hi, mid);
}

ZULVAR_CLMUL inline __m128i LoadRev(const uint8_t* p) {
  return ReverseBitsInBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
ZULVAR_CLMUL inline void StoreRev(uint8_t* p, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), ReverseBitsInBytes(x));
}

}  // namespace zulvar
