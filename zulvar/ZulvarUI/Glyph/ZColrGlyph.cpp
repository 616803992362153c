// The COLR v0 layer reader, the CPAL colour reader and the composition of
// a COLR glyph from its rasterised layers.
//
// COLR v0: numBaseGlyphRecords (uint16) at 2, baseGlyphRecordsOffset
// (uint32) at 4, layerRecordsOffset (uint32) at 8, numLayerRecords (uint16)
// at 12; base records of 6 bytes (glyphID, firstLayerIndex, numLayers),
// sorted by glyphID; layer records of 4 bytes (glyphID, paletteIndex).
//
// CPAL: numPaletteEntries (uint16) at 2, numColorRecords (uint16) at 6,
// offsetFirstColorRecord (uint32) at 8, colorRecordIndices[0] (uint16) at
// 12; colour records of 4 bytes: blue, green, red, alpha.

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZColorGlyph.h"
#include "ZulvarUI/Glyph/ZFontBytes.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

namespace zulvar {

namespace {

constexpr int kColrHeader = 14;
constexpr int kColrBaseRecord = 6;
constexpr int kColrLayerRecord = 4;
constexpr int kCpalHeader = 14;
constexpr int kCpalRecord = 4;

}  // namespace

int FontColrLayers(const ZFontFace* face, int glyph, uint32_t* layerGlyphs, uint32_t* paletteIndices,
                   int capacity) {
  if (!face || !face->data || face->colrOffset <= 0 || face->colrLength < kColrHeader || glyph < 0) return 0;
  const uint8_t* colr = face->data + face->colrOffset;
  const int64_t length = face->colrLength;
  int numBase = FontU16(colr + 2);
  int64_t baseAt = FontU32(colr + 4), layerAt = FontU32(colr + 8);
  int numLayerRecords = FontU16(colr + 12);
  if (baseAt > length || (length - baseAt) / kColrBaseRecord < numBase) return 0;

  int lo = 0, hi = numBase - 1;
  const uint8_t* base = nullptr;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    const uint8_t* r = colr + baseAt + kColrBaseRecord * mid;
    int id = FontU16(r);
    if (id == glyph) {
      base = r;
      break;
    }
    if (id < glyph) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (!base) return 0;
  int first = FontU16(base + 2), n = FontU16(base + 4);
  if (first + n > numLayerRecords) return 0;
  // The layer records must lie inside the table too.
  if (layerAt > length || (length - layerAt) / kColrLayerRecord < first + n) return 0;
  if (layerGlyphs && paletteIndices) {
    for (int i = 0; i < n && i < capacity; ++i) {
      const uint8_t* r = colr + layerAt + kColrLayerRecord * static_cast<int64_t>(first + i);
      layerGlyphs[i] = static_cast<uint32_t>(FontU16(r));
      paletteIndices[i] = static_cast<uint32_t>(FontU16(r + 2));
    }
  }
  return n;
}

bool FontCpalColor(const ZFontFace* face, int paletteIndex, uint8_t out[4]) {
  if (!face || !face->data || face->cpalOffset <= 0 || face->cpalLength < kCpalHeader || paletteIndex < 0 ||
      !out) {
    return false;
  }
  const uint8_t* cpal = face->data + face->cpalOffset;
  if (paletteIndex >= FontU16(cpal + 2)) return false;
  int record = paletteIndex + FontU16(cpal + 12);  // palette 0 starts at colorRecordIndices[0]
  if (record >= FontU16(cpal + 6)) return false;
  int64_t at = static_cast<int64_t>(FontU32(cpal + 8)) + kCpalRecord * static_cast<int64_t>(record);
  if (at + kCpalRecord > face->cpalLength) return false;
  std::memcpy(out, cpal + at, kCpalRecord);
  return true;
}

namespace {

// A pixel box: left and top edges, right and bottom past the last pixel.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty = true;

  void Add(int l, int t, int w, int h) {
    if (empty || l < left) left = l;
    if (empty || t < top) top = t;
    if (empty || l + w > right) right = l + w;
    if (empty || t + h > bottom) bottom = t + h;
    empty = false;
  }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// Composes one layer's coverage in its colour (red, green, blue 0..255,
// alpha 0..255) over the premultiplied float accumulator: the colour
// channels accumulate in 0..255, the alpha in 0..1.
void ComposeLayer(float* accumulator, const Box& box, const uint8_t* coverage, int w, int h, int l, int t,
                  const uint8_t bgra[4]) {
  const float red = bgra[2], green = bgra[1], blue = bgra[0], alpha = bgra[3];
  for (int y = 0; y < h; ++y) {
    float* row = accumulator + (static_cast<size_t>(t - box.top + y) * static_cast<size_t>(box.Width()) +
                                static_cast<size_t>(l - box.left)) * 4;
    const uint8_t* src = coverage + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int x = 0; x < w; ++x) {
      float cover = static_cast<float>(src[x]) / 255.0f * alpha / 255.0f;
      if (!(cover > 0)) continue;
      float* p = row + 4 * x;
      float keep = 1.0f - cover;
      p[0] = red * cover + keep * p[0];
      p[1] = green * cover + keep * p[1];
      p[2] = blue * cover + keep * p[2];
      p[3] = cover + keep * p[3];
    }
  }
}

// The used part of the accumulator as RGBA8, divided back from
// premultiplied; null when the allocation fails.
uint8_t* Unpremultiply(const float* accumulator, const Box& box, const Box& used) {
  int w = used.Width(), h = used.Height();
  uint8_t* image = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(w) * static_cast<size_t>(h) * 4));
  if (!image) return nullptr;
  for (int y = 0; y < h; ++y) {
    const float* src = accumulator + (static_cast<size_t>(used.top - box.top + y) * static_cast<size_t>(box.Width()) +
                                      static_cast<size_t>(used.left - box.left)) * 4;
    uint8_t* dst = image + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    for (int x = 0; x < w; ++x, src += 4, dst += 4) {
      float a = src[3];
      if (!(a > 0)) {
        dst[0] = dst[1] = dst[2] = dst[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        float v = src[c] / a;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        dst[c] = static_cast<uint8_t>(v + 0.5f);
      }
      float v = a * 255.0f;
      v = v < 0 ? 0 : (v > 255 ? 255 : v);
      dst[3] = static_cast<uint8_t>(v + 0.5f);
    }
  }
  return image;
}

// Rasterises and composes the layers one at a time. The box every layer
// bitmap will lie in comes first, from the glyf headers alone (each layer's
// own box is exactly what RasterizeGlyph will produce), and is refused above
// 4096 pixels a side before anything is rasterised: memory stays one
// accumulator and one layer bitmap whatever the layer count. The image is the
// union of the layers that really gave a bitmap, cut from the accumulator.
uint8_t* ComposeLayers(const ZFontFace* face, float scale, const uint32_t* layerGlyphs, const uint32_t* palette,
                       int n, Box* used) {
  Box box;
  for (int i = 0; i < n; ++i) {
    int w, h, l, t;
    if (GlyphBitmapBox(face, scale, scale, static_cast<int>(layerGlyphs[i]), &w, &h, &l, &t)) box.Add(l, t, w, h);
  }
  if (box.empty || box.Width() < 1 || box.Width() > kGlyphMaxBitmap || box.Height() < 1 ||
      box.Height() > kGlyphMaxBitmap) {
    return nullptr;
  }
  float* accumulator = static_cast<float*>(ZCalloc(box.Width() * box.Height(), 4 * sizeof(float)));
  if (!accumulator) return nullptr;
  for (int i = 0; i < n; ++i) {
    int w, h, l, t;
    uint8_t* coverage = RasterizeGlyph(face, scale, scale, static_cast<int>(layerGlyphs[i]), &w, &h, &l, &t);
    if (!coverage) continue;
    used->Add(l, t, w, h);
    // The text colour composes as opaque black; a palette entry that cannot
    // be read leaves the layer out (it still counts for the box).
    uint8_t bgra[4] = {0, 0, 0, 255};
    if (palette[i] == kColrTextColor || FontCpalColor(face, static_cast<int>(palette[i]), bgra)) {
      ComposeLayer(accumulator, box, coverage, w, h, l, t, bgra);
    }
    ZFree(coverage);
  }
  uint8_t* image = used->empty ? nullptr : Unpremultiply(accumulator, box, *used);
  ZFree(accumulator);
  return image;
}

}  // namespace

uint8_t* RenderColrGlyph(const ZFontFace* face, int glyph, float scale, int* width, int* height, int* left,
                         int* top, bool* textColorOnly) {
  *width = *height = *left = *top = 0;
  *textColorOnly = false;
  int n = FontColrLayers(face, glyph, nullptr, nullptr, 0);
  if (n <= 0) return nullptr;
  uint32_t* layerGlyphs = static_cast<uint32_t*>(ZAlloc(sizeof(uint32_t) * static_cast<size_t>(n)));
  uint32_t* palette = static_cast<uint32_t*>(ZAlloc(sizeof(uint32_t) * static_cast<size_t>(n)));
  uint8_t* image = nullptr;
  if (layerGlyphs && palette) {
    FontColrLayers(face, glyph, layerGlyphs, palette, n);
    bool textOnly = true;
    for (int i = 0; i < n; ++i) textOnly = textOnly && palette[i] == kColrTextColor;
    *textColorOnly = textOnly;
    Box used;
    image = ComposeLayers(face, scale, layerGlyphs, palette, n, &used);
    if (image) {
      *width = used.Width();
      *height = used.Height();
      *left = used.left;
      *top = used.top;
    }
  }
  ZFree(layerGlyphs);
  ZFree(palette);
  return image;
}

}  // namespace zulvar
