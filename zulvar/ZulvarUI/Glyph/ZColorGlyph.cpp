// The colour glyph table readers.
//
// sbix: version (uint16), flags (uint16), numStrikes (uint32) at 4, strike
// offsets (uint32) at 8 + 4 i from the table start. A strike: ppem (uint16)
// at 0, ppi (uint16) at 2, then numGlyphs + 1 glyph data offsets (uint32) at
// 4 + 4 g from the strike start. A glyph record spans [offset g, offset g+1):
// originOffsetX (int16), originOffsetY (int16), graphicType (4 bytes), data.
//
// CBLC: version (uint32), numSizes (uint32) at 4, BitmapSize records of 48
// bytes at 8: indexSubTableArrayOffset (uint32) at 0, numberOfIndexSubTables
// (uint32) at 8, startGlyphIndex, endGlyphIndex (uint16) at 40 and 42,
// ppemX, ppemY, bitDepth (uint8) at 44, 45, 46. IndexSubTableArray entries
// of 8 bytes: firstGlyphIndex, lastGlyphIndex (uint16),
// additionalOffsetToIndexSubtable (uint32, from the array). An index subtable
// starts with indexFormat (uint16), imageFormat (uint16), imageDataOffset
// (uint32, into CBDT), followed by its format's fields (see the readers).
//
// CBDT image formats: 17 = smallGlyphMetrics (height, width, bearingX,
// bearingY, advance: 5 bytes), 18 = bigGlyphMetrics (8 bytes, the same first
// four), 19 = no metrics (they come from index formats 2 and 5); each then a
// uint32 data length and the PNG.
//
// COLR v0: numBaseGlyphRecords (uint16) at 2, baseGlyphRecordsOffset
// (uint32) at 4, layerRecordsOffset (uint32) at 8, numLayerRecords (uint16)
// at 12; base records of 6 bytes (glyphID, firstLayerIndex, numLayers),
// sorted by glyphID; layer records of 4 bytes (glyphID, paletteIndex).
//
// CPAL: numPaletteEntries (uint16) at 2, numColorRecords (uint16) at 6,
// offsetFirstColorRecord (uint32) at 8, colorRecordIndices[0] (uint16) at
// 12; colour records of 4 bytes: blue, green, red, alpha.

#include "ZulvarUI/Glyph/ZColorGlyph.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontBytes.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

namespace zulvar {

namespace {

constexpr uint32_t kGraphicPng = 0x706E6720;   // "png "
constexpr uint32_t kGraphicDupe = 0x64757065;  // "dupe"
constexpr int kSbixHeader = 8;
constexpr int kSbixRecordHeader = 8;  // origin x, origin y, graphic type

constexpr int kCblcHeader = 8;
constexpr int kBitmapSize = 48;
constexpr int kIndexArrayEntry = 8;
constexpr int kIndexSubHeader = 8;
constexpr int kColorBitDepth = 32;
constexpr int64_t kMaxImageOffset = 0x7FFFFFFF;

constexpr int kColrHeader = 14;
constexpr int kColrBaseRecord = 6;
constexpr int kColrLayerRecord = 4;
constexpr int kCpalHeader = 14;
constexpr int kCpalRecord = 4;

// The strike choice shared by sbix and CBLC: the smallest ppem at least the
// wanted one, else the largest; strict comparisons keep the first of equals.
template <typename Wanted>
struct StrikeChoice {
  Wanted wanted;
  int index = -1;
  int ppem = 0;
  bool largeEnough = false;

  void Offer(int i, int candidate) {
    bool enough = candidate >= wanted;
    if (enough) {
      if (!largeEnough || candidate < ppem) Take(i, candidate, true);
    } else if (index < 0 || (!largeEnough && candidate > ppem)) {
      Take(i, candidate, false);
    }
  }
  void Take(int i, int candidate, bool enough) {
    index = i;
    ppem = candidate;
    largeEnough = enough;
  }
};

}  // namespace

const uint8_t* FontSbixBitmap(const ZFontFace* face, int glyph, float wantedPpem, int* pngLength,
                              int* strikePpem, int* originX, int* originY) {
  if (!face || !face->data || face->sbixOffset <= 0 || face->sbixLength < kSbixHeader || glyph < 0) {
    return nullptr;
  }
  const uint8_t* sbix = face->data + face->sbixOffset;
  const int64_t length = face->sbixLength;
  uint32_t numStrikes = FontU32(sbix + 4);
  if (numStrikes == 0 || (length - kSbixHeader) / 4 < numStrikes) return nullptr;

  StrikeChoice<float> choice{wantedPpem};
  int64_t strikeAt = 0;
  for (uint32_t i = 0; i < numStrikes; ++i) {
    uint32_t at = FontU32(sbix + kSbixHeader + 4 * static_cast<int64_t>(i));
    if (at > length - 4) continue;
    int ppem = FontU16(sbix + at);
    if (ppem == 0) continue;
    int before = choice.index;
    choice.Offer(static_cast<int>(i), ppem);
    if (choice.index != before) strikeAt = at;
  }
  if (choice.index < 0) return nullptr;

  // The record of the glyph; a "dupe" names another glyph of the same strike
  // and is followed once, so a chain of dupes cannot loop.
  int g = glyph;
  for (int hop = 0; hop < 2; ++hop) {
    if (g >= face->numGlyphs) return nullptr;
    int64_t pair = strikeAt + 4 + 4 * static_cast<int64_t>(g);
    if (pair + 8 > length) return nullptr;
    uint32_t start = FontU32(sbix + pair), next = FontU32(sbix + pair + 4);
    if (start >= next || next - start < kSbixRecordHeader || strikeAt + next > length) return nullptr;
    const uint8_t* record = sbix + strikeAt + start;
    uint32_t type = FontU32(record + 4);
    int dataLength = static_cast<int>(next - start - kSbixRecordHeader);
    if (type == kGraphicPng) {
      *pngLength = dataLength;
      *strikePpem = choice.ppem;
      *originX = FontS16(record);
      *originY = FontS16(record + 2);
      return record + kSbixRecordHeader;
    }
    if (type != kGraphicDupe || dataLength < 2) return nullptr;
    g = FontU16(record + kSbixRecordHeader);
  }
  return nullptr;
}

const uint8_t* FontCbdtBitmap(const ZFontFace* face, int glyph, int wantedPpem, int* pngLength, int* strikePpem,
                              int* width, int* height, int* bearingX, int* bearingY) {
  if (!face || !face->data || face->cblcOffset <= 0 || face->cbdtOffset <= 0 || glyph < 0) return nullptr;
  const uint8_t* cblc = face->data + face->cblcOffset;
  const int64_t cblcLength = face->cblcLength;
  if (cblcLength < kCblcHeader) return nullptr;
  uint32_t numSizes = FontU32(cblc + 4);
  if (numSizes > (cblcLength - kCblcHeader) / kBitmapSize) return nullptr;

  StrikeChoice<int> choice{wantedPpem};
  for (uint32_t i = 0; i < numSizes; ++i) {
    const uint8_t* size = cblc + kCblcHeader + kBitmapSize * static_cast<int64_t>(i);
    int ppemY = size[45];
    if (glyph < FontU16(size + 40) || glyph > FontU16(size + 42) || size[46] != kColorBitDepth || ppemY == 0) {
      continue;
    }
    choice.Offer(static_cast<int>(i), ppemY);
  }
  if (choice.index < 0) return nullptr;
  const uint8_t* size = cblc + kCblcHeader + kBitmapSize * static_cast<int64_t>(choice.index);

  // The first IndexSubTableArray entry covering the glyph names its subtable.
  int64_t arrayAt = FontU32(size);
  uint32_t entries = FontU32(size + 8);
  if (arrayAt > cblcLength || (cblcLength - arrayAt) / kIndexArrayEntry < entries) return nullptr;
  int64_t subAt = -1;
  int index = 0;
  for (uint32_t j = 0; j < entries; ++j) {
    const uint8_t* e = cblc + arrayAt + kIndexArrayEntry * static_cast<int64_t>(j);
    int first = FontU16(e), last = FontU16(e + 2);
    if (first <= glyph && glyph <= last) {
      subAt = arrayAt + FontU32(e + 4);
      index = glyph - first;
      break;
    }
  }
  if (subAt < 0 || subAt > cblcLength - kIndexSubHeader) return nullptr;
  const uint8_t* sub = cblc + subAt;
  const int64_t remaining = cblcLength - subAt;
  int indexFormat = FontU16(sub), imageFormat = FontU16(sub + 2);
  int64_t imageDataOffset = FontU32(sub + 4);

  // Offset and size of the glyph's image inside the subtable's image data;
  // metrics are set only by the formats that carry them (2 and 5).
  int64_t offset = 0, imageSize = 0;
  const uint8_t* subMetrics = nullptr;
  switch (indexFormat) {
    case 1: {  // uint32 offsets, one per glyph plus one
      if (remaining < 4 * static_cast<int64_t>(index) + 16) return nullptr;
      offset = FontU32(sub + 8 + 4 * index);
      int64_t next = FontU32(sub + 12 + 4 * index);
      if (next <= offset) return nullptr;
      imageSize = next - offset;
      break;
    }
    case 3: {  // uint16 offsets, one per glyph plus one
      if (remaining < 2 * static_cast<int64_t>(index) + 12) return nullptr;
      offset = FontU16(sub + 8 + 2 * index);
      int64_t next = FontU16(sub + 10 + 2 * index);
      if (next <= offset) return nullptr;
      imageSize = next - offset;
      break;
    }
    case 2:    // a constant image size and shared big metrics
    case 5: {  // the same over a sparse sorted list of glyph ids
      if (remaining < (indexFormat == 2 ? 20 : 24)) return nullptr;
      imageSize = FontU32(sub + 8);
      if (imageSize == 0) return nullptr;
      subMetrics = sub + 12;
      int64_t position = index;
      if (indexFormat == 5) {
        uint32_t numGlyphs = FontU32(sub + 20);
        if ((remaining - 24) / 2 < numGlyphs) return nullptr;
        position = -1;
        for (uint32_t k = 0; k < numGlyphs; ++k) {
          if (FontU16(sub + 24 + 2 * static_cast<int64_t>(k)) == glyph) {
            position = k;
            break;
          }
        }
        if (position < 0) return nullptr;
      }
      if (position * imageSize > kMaxImageOffset) return nullptr;
      offset = position * imageSize;
      break;
    }
    case 4: {  // (glyph id, uint16 offset) pairs plus one closing pair
      if (remaining < 12) return nullptr;
      uint32_t numGlyphs = FontU32(sub + 8);
      if (numGlyphs >= (remaining - 12) / 4) return nullptr;
      int64_t found = -1;
      for (uint32_t k = 0; k < numGlyphs; ++k) {
        if (FontU16(sub + 12 + 4 * static_cast<int64_t>(k)) == glyph) {
          found = k;
          break;
        }
      }
      if (found < 0) return nullptr;
      offset = FontU16(sub + 12 + 4 * found + 2);
      int64_t next = FontU16(sub + 12 + 4 * (found + 1) + 2);
      if (next <= offset) return nullptr;
      imageSize = next - offset;
      break;
    }
    default:
      return nullptr;
  }

  int64_t imageAt = imageDataOffset + offset;
  if (imageAt > face->cbdtLength || imageSize > face->cbdtLength - imageAt) return nullptr;
  const uint8_t* image = face->data + face->cbdtOffset + imageAt;
  const uint8_t* metrics;
  int header;
  if (imageFormat == 17) {
    metrics = image;
    header = 9;
  } else if (imageFormat == 18) {
    metrics = image;
    header = 12;
  } else if (imageFormat == 19 && subMetrics) {
    metrics = subMetrics;
    header = 4;
  } else {
    return nullptr;
  }
  if (imageSize < header) return nullptr;
  uint32_t dataLength = FontU32(image + header - 4);
  if (dataLength == 0 || (dataLength & 0x80000000u) || dataLength > imageSize - header) return nullptr;
  *pngLength = static_cast<int>(dataLength);
  *strikePpem = choice.ppem;
  *width = metrics[1];
  *height = metrics[0];
  *bearingX = static_cast<int8_t>(metrics[2]);
  *bearingY = static_cast<int8_t>(metrics[3]);
  return image + header;
}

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
