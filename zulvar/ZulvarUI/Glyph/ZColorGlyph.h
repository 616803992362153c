// Readers of the colour glyph tables: PNG images in sbix, PNG images in CBDT
// located through CBLC, and layered outlines from COLR (version 0) coloured
// from palette 0 of CPAL, composed into one RGBA8 image.
//
// The PNG readers return a pointer into the font data and decode nothing;
// the caller decodes (DecodeColorGlyphImage). Every read is checked against
// the table lengths recorded in the face, COLR and CPAL included; missing
// tables, offsets outside them and unknown formats give null, 0 or false,
// never an error text.
#pragma once

#include <cstdint>

#include "ZulvarUI/Glyph/ZFontFace.h"

namespace zulvar {

// The palette index that stands for the text colour.
constexpr uint32_t kColrTextColor = 0xFFFF;

// The glyph's PNG in the sbix strike chosen for wantedPpem (the smallest
// ppem at least the wanted one, else the largest; the first of equals),
// following one "dupe" record. Null when the glyph has none there; the
// outputs are written only on success: the PNG's length, the strike's ppem,
// and the record's origin offsets (font units of the strike, y upwards).
const uint8_t* FontSbixBitmap(const ZFontFace* face, int glyph, float wantedPpem, int* pngLength,
                              int* strikePpem, int* originX, int* originY);

// The glyph's PNG in the CBLC/CBDT strike chosen for wantedPpem among the
// strikes of bitDepth 32 that cover the glyph (chosen by ppemY as above).
// Index formats 1 to 5, image formats 17, 18 and 19. Outputs, written only on
// success: the PNG's length, the strike's ppemY, the bitmap metrics (width,
// height, and the signed bearings in pixels of the strike, y upwards).
const uint8_t* FontCbdtBitmap(const ZFontFace* face, int glyph, int wantedPpem, int* pngLength, int* strikePpem,
                              int* width, int* height, int* bearingX, int* bearingY);

// The glyph's COLR layer count (0 without layers or when its records lie
// outside the table). With non-null arrays the first min(count, capacity)
// layers' glyph ids and palette indices are written.
int FontColrLayers(const ZFontFace* face, int glyph, uint32_t* layerGlyphs, uint32_t* paletteIndices,
                   int capacity);

// The colour record of palette 0's entry paletteIndex, bytes in table order:
// blue, green, red, alpha.
bool FontCpalColor(const ZFontFace* face, int paletteIndex, uint8_t out[4]);

// The glyph's COLR layers rasterised at scale pixels per font unit and
// composed with the "over" operator (premultiplied, in float) into a
// width x height RGBA8 image allocated with ZAlloc, or null. left and top
// place the image's top-left corner relative to the glyph origin (y
// downwards); *textColorOnly says that every layer uses the text colour,
// which is composed as opaque black. Null when the glyph has no layers, no
// layer gives a bitmap, or the layers' union box is wider or taller than
// 4096 pixels; that box is checked before any layer is rasterised, and the
// layers are rasterised and composed one at a time.
uint8_t* RenderColrGlyph(const ZFontFace* face, int glyph, float scale, int* width, int* height, int* left,
                         int* top, bool* textColorOnly);

}  // namespace zulvar
