// Fuzz target for the colour glyph tables: the input is a font file. The
// sbix and CBLC/CBDT readers, the COLR layer and CPAL colour readers, and
// COLR composition run for glyphs 0-31 at two sizes without reading outside
// the input, and every result keeps its promises (a PNG inside its table, a
// composed image within 4096 pixels a side).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZColorGlyph.h"
#include "ZulvarUI/Glyph/ZFontTables.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

using namespace zulvar;

namespace {

constexpr int kGlyphs = 32;
constexpr int kPpem[2] = {12, 40};
// The most pixels per font unit, so a tiny unitsPerEm cannot blow every
// layer up to the 4096-pixel limit; and the layer count composed per glyph,
// so 65,535 layers per glyph cannot turn one input into minutes.
constexpr float kMaxScale = 0.05f;
constexpr int kMaxComposedLayers = 512;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Inside(const uint8_t* p, int length, const uint8_t* table, int tableLength) {
  return p >= table && length >= 0 && length <= tableLength && p - table <= tableLength - length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  ZFontFace face;
  if (!LoadFontFace(data, static_cast<int>(size), &face)) return 0;
  int upem = FontUnitsPerEm(&face);
  float units = upem > 0 ? static_cast<float>(upem) : 1000.0f;
  for (int g = 0; g < kGlyphs; ++g) {
    for (int ppem : kPpem) {
      int length = -1, strike = 0, x = 0, y = 0, w = 0, h = 0;
      const uint8_t* png = FontSbixBitmap(&face, g, static_cast<float>(ppem), &length, &strike, &x, &y);
      if (png) {
        Check(strike > 0 && Inside(png, length, data + face.sbixOffset, face.sbixLength));
      }
      png = FontCbdtBitmap(&face, g, ppem, &length, &strike, &w, &h, &x, &y);
      if (png) {
        Check(strike > 0 && length > 0 && Inside(png, length, data + face.cbdtOffset, face.cbdtLength));
        Check(x >= -128 && x <= 127 && y >= -128 && y <= 127);
      }
      float scale = static_cast<float>(ppem) / units;
      if (scale > kMaxScale) scale = kMaxScale;
      int layers = FontColrLayers(&face, g, nullptr, nullptr, 0);
      Check(layers >= 0 && layers <= 0xFFFF);
      if (layers > 0) {
        uint32_t ids[4], palette[4];
        Check(FontColrLayers(&face, g, ids, palette, 4) == layers);
        for (int i = 0; i < layers && i < 4; ++i) {
          uint8_t bgra[4];
          FontCpalColor(&face, static_cast<int>(palette[i]), bgra);
        }
      }
      if (layers > kMaxComposedLayers) continue;
      int left = 0, top = 0;
      bool textOnly = false;
      uint8_t* image = RenderColrGlyph(&face, g, scale, &w, &h, &left, &top, &textOnly);
      if (image) {
        Check(w >= 1 && w <= kGlyphMaxBitmap && h >= 1 && h <= kGlyphMaxBitmap);
        volatile uint8_t last = image[static_cast<size_t>(w) * static_cast<size_t>(h) * 4 - 1];
        (void)last;
      } else {
        Check(w == 0 && h == 0);
      }
      ZFree(image);
    }
  }
  static const int kPaletteIndices[] = {0, 1, 255, 0xFFFE, 0xFFFF, -1};
  uint8_t bgra[4];
  for (int i : kPaletteIndices) FontCpalColor(&face, i, bgra);
  return 0;
}
