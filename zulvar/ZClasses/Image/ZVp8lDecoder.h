// The WebP lossless ("VP8L") decoder: header, transforms (predictor,
// cross-colour, subtract green, colour indexing), colour cache, meta prefix
// codes with prefix-code groups, and LZ77 backward references.
//
// Pixels are uint32 ARGB while decoding (alpha in bits 24-31, red 16-23,
// green 8-15, blue 0-7) and RGBA8 in the result. The only shared state is the
// distance map, built once per process.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Image/ZBitReader.h"
#include "ZClasses/Image/ZVp8lHuffman.h"
#include "ZClasses/Image/ZVp8lTransform.h"

namespace zulvar {

constexpr int kVp8lSignature = 0x2F;
constexpr int64_t kVp8lMaxPixels = 0x4000000;  // x 4 bytes = 1 GiB
constexpr int kVp8lDistanceMapSize = 120;

// Prefix-code memory still allowed for one decode; every code read takes its
// share, and a decode that would go below 0 fails.
struct Vp8lBudget {
  int64_t left;
};

// Decodes a whole "VP8L" chunk into width x height x 4 bytes of RGBA8. On
// failure `out` is unchanged (emptied only when the final copy fails) and
// *why, when given, receives a static text naming what was refused.
bool Vp8lDecode(const uint8_t* data, int64_t size, ZByteArray& out, int32_t& width, int32_t& height,
                const char** why = nullptr);

// The alpha plane of an "ALPH" chunk compressed as a lossless image stream
// (transforms and an entropy-coded image, no header) of width x height: the
// green channel of each pixel, written to the width x height bytes at alpha.
// *why as for Vp8lDecode.
bool Vp8lDecodeAlpha(const uint8_t* data, int64_t size, int32_t width, int32_t height, uint8_t* alpha,
                     const char** why = nullptr);

// One entropy-coded image of width x height: a new[] ARGB array the caller
// delete[]s, or null. Only a main image may carry meta prefix codes.
uint32_t* Vp8lDecodeImageStream(ZBitReader* reader, int32_t width, int32_t height, bool main,
                                Vp8lBudget* budget);

// Fills `map` with the 120 entries dy << 4 | (8 - dx), ordered by distance.
void Vp8lBuildDistanceMap(uint8_t map[kVp8lDistanceMapSize]);
// The process-wide map, built at first use.
const uint8_t* Vp8lDistanceMap();

}  // namespace zulvar
