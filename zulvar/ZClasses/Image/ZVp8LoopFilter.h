// The VP8 loop filter (RFC 6386 section 15): the deblocking pass over the
// edges of macroblocks and of their 4x4 sub-blocks that is part of decoding
// a frame, not an optional post-process. It runs in place on the
// reconstructed planes, one macroblock row at a time, in raster order.
#pragma once

#include <cstdint>

namespace zulvar {

// What the filter does to one macroblock, from its filter level.
struct Vp8FilterStrength {
  uint8_t level = 0;         // 0: the macroblock is not filtered at all
  uint8_t interiorLimit = 0; // largest step allowed between pixels on one side
  uint8_t hevThreshold = 0;  // a step above it marks high edge variance
  uint8_t inner = 0;         // the sub-block edges are filtered too
};

// The strength of a macroblock whose filter level (after its segment and the
// mode and reference deltas, clamped to 0..63) is level, under the frame's
// sharpness 0..7; inner says whether its sub-block edges are filtered.
Vp8FilterStrength Vp8MakeFilterStrength(int level, int sharpness, bool inner);

// One decoded plane set with whole macroblocks: Y is yStride wide, U and V
// uvStride wide.
struct Vp8FilterPlanes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int yStride;
  int uvStride;
};

// Filters the macroblocks of row mbY (strengths[mbX] for each of the mbCols
// columns) with the normal filter (luma and chroma) or the simple one (luma
// only). Touches the row's pixels and the bottom three pixel rows of the
// macroblock row above; reads nothing below the row.
void Vp8FilterRow(const Vp8FilterPlanes& planes, int mbY, int mbCols, const Vp8FilterStrength* strengths,
                  bool simple);

}  // namespace zulvar
