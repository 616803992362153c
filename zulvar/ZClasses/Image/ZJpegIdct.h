// The sample side of the JPEG decoders: the integer inverse DCT, the
// range-limit table behind its level shift and clamping, and the YCbCr to
// RGB conversion with its tables.
//
// The two tables are process-wide and built on first use by whichever thread
// needs them; each has a ready flag and a lock of its own, and an exit hook
// frees both.
#pragma once

#include <cstdint>

namespace zulvar {

constexpr int kJpegRangeTableSize = 1408;
// The sample view (index -256..639 clamped to 0..255) starts here.
constexpr int kJpegRangeSampleView = 256;
// The IDCT view (index x & 1023 gives x + 128 clamped, for x in -512..511).
constexpr int kJpegRangeIdctView = 384;

// The 1408-byte table, built on first use; null when it cannot be allocated
// (tried again on the next call).
const uint8_t* JpegRangeLimitTable();

struct JpegYccTables {
  int32_t crToR[256];
  int32_t cbToB[256];
  int32_t crToG[256];
  int32_t cbToG[256];
};
// Built on first use; null when it cannot be allocated.
const JpegYccTables* JpegYccTablesGet();

// Frees both tables and clears their ready flags (the exit hook; tests also
// call it to make the next decode a first use again).
void JpegReleaseTables();

// In place: 64 dequantised coefficients in natural order become 64 samples
// 0..255 (level shift included). Without the range table the block is left
// untransformed.
void JpegIdct(int16_t block[64]);
// The one transform, as the decoders call it: the samples written as bytes,
// 8 rows of 8 at `stride` bytes apart. `range` is JpegRangeLimitTable().
void JpegIdct(const int16_t block[64], uint8_t* out, int stride, const uint8_t* range);

// R | G << 8 | B << 16 of one YCbCr sample; 0 without the tables.
uint32_t JpegYccToRgb(int y, int cb, int cr);
// The one conversion, as the decoders call it per pixel with the tables in
// hand: y, cb and cr are 0..255, `samples` is JpegRangeLimitTable() +
// kJpegRangeSampleView; R, G and B go to rgb[0..2].
inline void JpegYccToRgb(const JpegYccTables& t, const uint8_t* samples, int y, int cb, int cr, uint8_t* rgb) {
  rgb[0] = samples[y + t.crToR[cr]];
  rgb[1] = samples[y + ((t.cbToG[cb] + t.crToG[cr]) >> 16)];
  rgb[2] = samples[y + t.cbToB[cb]];
}

}  // namespace zulvar
