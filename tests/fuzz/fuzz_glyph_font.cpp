// Fuzz target for the glyph engine's font readers: the input is a font file.
// The loader, a few character-map lookups, metrics, and the outline points
// and coverage bitmaps of the first 64 glyphs at two scales run without
// reading outside the input, and every result keeps its promises (points
// only with a positive count, a bitmap only with its box inside the limits).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontTables.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

using namespace zulvar;

namespace {

constexpr int kGlyphs = 64;
// Pixels per em of the two renderings, and the most pixels per font unit:
// a tiny unitsPerEm must not blow every glyph up to the 4096-pixel limit.
constexpr float kSmall = 12, kLarge = 40, kMaxScale = 0.05f;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 24)) return 0;
  ZFontFace face;
  if (!LoadFontFace(data, static_cast<int>(size), &face)) return 0;
  static const int kCodepoints[] = {0, 0x20, 0x41, 0x416, 0x2603, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF, -1};
  for (int cp : kCodepoints) {
    int glyph = FontCmapLookup(&face, cp);
    Check(glyph >= 0 && (face.numGlyphs <= 0 || glyph < face.numGlyphs));
    int advance, lsb;
    FontHorizontalMetrics(&face, cp, &advance, &lsb);
  }
  int upem = FontUnitsPerEm(&face);
  float units = upem > 0 ? static_cast<float>(upem) : 1000.0f;
  float scales[2] = {kSmall / units, kLarge / units};
  for (float& s : scales) {
    if (s > kMaxScale) s = kMaxScale;
  }
  for (int g = 0; g < kGlyphs && g < face.numGlyphs; ++g) {
    GlyphPoint* points = nullptr;
    int n = FontGlyphPoints(&face, g, &points, 0);
    Check(n >= 0 && n <= kGlyphMaxPoints && (n > 0) == (points != nullptr));
    for (int i = 0; i < n; ++i) Check(points[i].kind <= kGlyphControl);
    ZFree(points);
    for (float s : scales) {
      int w, h, l, t;
      uint8_t* bitmap = RasterizeGlyph(&face, s, s, g, &w, &h, &l, &t);
      if (bitmap) {
        Check(w >= 1 && w <= kGlyphMaxBitmap && h >= 1 && h <= kGlyphMaxBitmap);
        volatile uint8_t last = bitmap[w * h - 1];
        (void)last;
      } else {
        Check(w == 0 && h == 0 && l == 0 && t == 0);
      }
      ZFree(bitmap);
    }
  }
  return 0;
}
