// Colour glyph images: a PNG inside a font decoded into RGBA8 and resampled
// to the size the glyph is drawn at.
#pragma once

#include <cstdint>

namespace zulvar {

// The largest decoded colour image accepted (pixels per side), and the
// largest resampled one (the atlas's side).
constexpr int kColorGlyphMaxSource = 4096;
constexpr int kColorGlyphMaxTarget = 2048;

// Decodes an image file held in memory (a PNG in practice: only formats
// recognised by their signature decode) and resamples it by scale. Returns a
// width x height RGBA8 buffer allocated with ZAlloc (the caller frees it
// with ZFree), or null: undecodable bytes, a decoded side outside 1..4096, a
// scale that is not positive, or a scaled side above 2048. Each target side
// is the source side x scale rounded to nearest (halves away from zero), at
// least 1. The outputs (each may be null) are 0 first.
uint8_t* DecodeColorGlyphImage(const uint8_t* bytes, int size, float scale, int* width, int* height);

// Area-weighted resampling of src (srcWidth x srcHeight RGBA8) into dst
// (dstWidth x dstHeight RGBA8). Each target pixel covers the source area
// [k sw/dw, (k+1) sw/dw) x [i sh/dh, (i+1) sh/dh); every source pixel it
// overlaps weighs in with its alpha x the overlap area, so transparent
// pixels lend no colour. Red, green and blue are the weighted averages and
// alpha is the weight sum over the covered area, each rounded (+0.5,
// truncated; alpha above 254.5 is 255); a target pixel without weight is
// 0, 0, 0, 0. Nothing happens for a null buffer or a size below 1.
void ResampleRgba(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight);

}  // namespace zulvar
