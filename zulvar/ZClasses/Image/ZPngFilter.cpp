// PNG row unfiltering, scalar and with SSE2 (part of every x86-64 processor).

#include "ZClasses/Image/ZPngFilter.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zulvar {

namespace {

// Turns filtered PNG rows back into pixel bytes. PngUnfilterRows checks the sizes, then hands each
// row to PngUnfilterRowVector with the row it has just finished as prev, so rows must be done from
// top to bottom. With SSE2 the vector form handles Up and, for whole 3- and 4-byte pixels, Sub,
// Average and Paeth. Other cases, among them rows with no row above, fall through to
// PngUnfilterRowScalar, which also does all the work when SSE2 is absent.
constexpr int64_t kMaxBytes = 1 << 30;

inline int Abs(int v) { return v < 0 ? -v : v; }

#if defined(__SSE2__)
// memcpy because p may have any alignment: a pixel can start at any byte of a row.
inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
// Reads exactly three bytes, since a 4-byte load at the last pixel would run past the row. The
// fourth lane is zero.
inline __m128i Load3(const uint8_t* p) {
  int32_t v = p[0] | p[1] << 8 | p[2] << 16;
  return _mm_cvtsi32_si128(v);
}
inline void Store4(uint8_t* p, __m128i v) {
  int32_t x = _mm_cvtsi128_si32(v);
  memcpy(p, &x, 4);
}
// Writes three bytes only, so the last pixel of a row leaves the byte after it untouched.
inline void Store3(uint8_t* p, __m128i v) {
  int32_t x = _mm_cvtsi128_si32(v);
  p[0] = static_cast<uint8_t>(x);
  p[1] = static_cast<uint8_t>(x >> 8);
  p[2] = static_cast<uint8_t>(x >> 16);
}
inline __m128i LoadPixel(const uint8_t* p, int unit) { return unit == 4 ? Load4(p) : Load3(p); }
inline void StorePixel(uint8_t* p, __m128i v, int unit) {
  if (unit == 4) {
    Store4(p, v);
  } else {
    Store3(p, v);
  }
}

// Up needs only the row above, so bytes are independent and any pixel size works. With n = 100 the
// loops take 64, then 32, then 4 bytes. The byte additions wrap modulo 256 as the filter rule
// requires.
void UpVector(const uint8_t* raw, const uint8_t* prev, uint8_t* out, int n) {
  int i = 0;
  for (; i + 64 <= n; i += 64) {
    for (int k = 0; k < 64; k += 16) {
      __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i + k));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + k), _mm_add_epi8(r, b));
    }
  }
  for (; i + 16 <= n; i += 16) {
    __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(r, b));
  }
  for (; i < n; i++) out[i] = static_cast<uint8_t>(raw[i] + prev[i]);
}

void SubVector(const uint8_t* raw, uint8_t* out, int n, int unit) {
  // Holds the finished pixel to the left, zero for the first one. Each pixel depends on it, so the
  // loop can only advance one pixel at a time.
  __m128i a = _mm_setzero_si128();
  for (int i = 0; i < n; i += unit) {
    a = _mm_add_epi8(LoadPixel(raw + i, unit), a);
    StorePixel(out + i, a, unit);
  }
}

void AverageVector(const uint8_t* raw, const uint8_t* prev, uint8_t* out, int n, int unit) {
  // Worked case: for a = 3 and b = 4 the rounded average is 4 and the odd-sum bit is 1, which
  // leaves 3, the same as (3 + 4) / 2 in the scalar form.
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (int i = 0; i < n; i += unit) {
    __m128i b = LoadPixel(prev + i, unit);
    // _mm_avg_epu8 rounds up; subtract the carry of odd sums to get the floor.
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(LoadPixel(raw + i, unit), avg);
    StorePixel(out + i, a, unit);
  }
}

void PaethVector(const uint8_t* raw, const uint8_t* prev, uint8_t* out, int n, int unit) {
  const __m128i zero = _mm_setzero_si128();
  // Bytes are widened because the differences span -255 to 255 and their sum -510 to 510, which
  // 8-bit lanes cannot hold.
  __m128i a = zero, c = zero;  // 16-bit lanes
  for (int i = 0; i < n; i += unit) {
    __m128i b = _mm_unpacklo_epi8(LoadPixel(prev + i, unit), zero);
    __m128i x = _mm_unpacklo_epi8(LoadPixel(raw + i, unit), zero);
    // pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|.
    __m128i bc = _mm_sub_epi16(b, c);
    __m128i ac = _mm_sub_epi16(a, c);
    __m128i sum = _mm_add_epi16(bc, ac);
    __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
    __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    // Ties favour a, then b, then c.
    __m128i useA = _mm_cmpeq_epi16(smallest, pa);
    __m128i useB = _mm_andnot_si128(useA, _mm_cmpeq_epi16(smallest, pb));
    __m128i useC = _mm_andnot_si128(_mm_or_si128(useA, useB), _mm_set1_epi16(-1));
    __m128i pred = _mm_or_si128(_mm_or_si128(_mm_and_si128(useA, a), _mm_and_si128(useB, b)),
                                _mm_and_si128(useC, c));
    // Reduce modulo 256 before packing, because _mm_packus_epi16 saturates: a sum of 300 must
    // become 44, not 255.
    __m128i result = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xFF));
    StorePixel(out + i, _mm_packus_epi16(result, zero), unit);
    // The finished pixel is the next one's left neighbour, and the byte above becomes its
    // upper-left, which saves a second load from prev.
    a = result;
    c = b;
  }
}
#endif

}  // namespace

// For left 11, up 8 and upperLeft 10, p is 9 and the distances are 2, 1 and 1; the tie between up
// and upperLeft goes to up, so the result is 8. The order of the tests is part of the format.
uint8_t PaethPredictor(uint8_t left, uint8_t up, uint8_t upperLeft) {
  const int p = left + up - upperLeft;
  const int pa = Abs(p - left), pb = Abs(p - up), pc = Abs(p - upperLeft);
  if (pa <= pb && pa <= pc) return left;
  if (pb <= pc) return up;
  return upperLeft;
}

bool PngUnfilterRowScalar(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out,
                          int rowBytes, int unit) {
  const int n = rowBytes;
  switch (type) {
    case kPngFilterNone:
      memcpy(out, raw, static_cast<size_t>(n));
      return true;
    case kPngFilterSub:
      for (int i = 0; i < n; i++) {
        // The left neighbour comes from out, not raw: the filter refers to bytes already restored,
        // so the loop must run left to right.
        out[i] = static_cast<uint8_t>(raw[i] + (i >= unit ? out[i - unit] : 0));
      }
      return true;
    case kPngFilterUp:
      for (int i = 0; i < n; i++) out[i] = static_cast<uint8_t>(raw[i] + (prev ? prev[i] : 0));
      return true;
    case kPngFilterAverage:
      for (int i = 0; i < n; i++) {
        const int a = i >= unit ? out[i - unit] : 0;
        const int b = prev ? prev[i] : 0;
        // The sum is taken as int, so a = 200 and b = 100 average to 150; only the final result
        // wraps to a byte.
        out[i] = static_cast<uint8_t>(raw[i] + (a + b) / 2);
      }
      return true;
    case kPngFilterPaeth:
      for (int i = 0; i < n; i++) {
        const uint8_t a = i >= unit ? out[i - unit] : 0;
        const uint8_t b = prev ? prev[i] : 0;
        const uint8_t c = (prev && i >= unit) ? prev[i - unit] : 0;
        out[i] = static_cast<uint8_t>(raw[i] + PaethPredictor(a, b, c));
      }
      return true;
    default:
      return false;
  }
}

void PngPaethRow(const uint8_t* raw, const uint8_t* prev, uint8_t* out, int rowBytes, int unit) {
#if defined(__SSE2__)
  PaethVector(raw, prev, out, rowBytes, unit);
#else
  PngUnfilterRowScalar(kPngFilterPaeth, raw, prev, out, rowBytes, unit);
#endif
}

bool PngUnfilterRowVector(uint8_t type, const uint8_t* raw, const uint8_t* prev, uint8_t* out,
                          int rowBytes, int unit) {
#if defined(__SSE2__)
  // The first row has no row above: Up, Average and Paeth see zeros there,
  // which the scalar rules handle without a zero row.
  const bool pixels = (unit == 3 || unit == 4) && rowBytes % unit == 0;
  // A break here means the vector form does not apply, and the row goes to the scalar call below.
  // None and unknown types take that path too, so the scalar switch alone rejects a bad type.
  switch (type) {
    case kPngFilterUp:
      if (prev == nullptr) break;
      UpVector(raw, prev, out, rowBytes);
      return true;
    case kPngFilterSub:
      if (!pixels) break;
      SubVector(raw, out, rowBytes, unit);
      return true;
    case kPngFilterAverage:
      if (!pixels || prev == nullptr) break;
      AverageVector(raw, prev, out, rowBytes, unit);
      return true;
    case kPngFilterPaeth:
      if (!pixels || prev == nullptr) break;
      PngPaethRow(raw, prev, out, rowBytes, unit);
      return true;
    default:
      break;
  }
#endif
  return PngUnfilterRowScalar(type, raw, prev, out, rowBytes, unit);
}

bool PngUnfilterRows(const uint8_t* filtered, int length, int rowBytes, int rows, int unit,
                     uint8_t* out) {
  if (filtered == nullptr || out == nullptr || rowBytes <= 0 || rows <= 0 || unit <= 0 ||
      length <= 0) {
    return false;
  }
  // 1LL makes the sum 64-bit, so a rowBytes of INT_MAX cannot overflow before the limit is
  // checked.
  const int64_t stored = static_cast<int64_t>(rows) * (rowBytes + 1LL);
  if (stored > kMaxBytes || static_cast<int64_t>(rows) * rowBytes > kMaxBytes) return false;
  if (length != stored) return false;
  const uint8_t* prev = nullptr;
  for (int r = 0; r < rows; r++) {
    const uint8_t* in = filtered + static_cast<int64_t>(r) * (rowBytes + 1);
    uint8_t* dst = out + static_cast<int64_t>(r) * rowBytes;
    if (!PngUnfilterRowVector(in[0], in + 1, prev, dst, rowBytes, unit)) return false;
    // The next row is predicted from restored bytes, so prev points into out and not into
    // filtered.
    prev = dst;
  }
  return true;
}

}  // namespace zulvar
