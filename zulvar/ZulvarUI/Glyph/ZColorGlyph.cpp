// The colour glyph table readers of PNG images: sbix, and CBLC with CBDT.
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

#include "ZulvarUI/Glyph/ZColorGlyph.h"

#include "ZulvarUI/Glyph/ZFontBytes.h"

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

}  // namespace zulvar
