// The font face loader: the table directory and the choice of character map.
//
// File layout (big-endian): a collection starts with "ttcf", a version
// (uint32), numFonts (uint32) and one uint32 offset per font; a bare font
// starts with its table directory: sfntVersion (uint32), numTables (uint16)
// at 4, three search fields, then numTables records of 16 bytes at 12: tag,
// checksum, offset, length (uint32 each). Offsets count from the file start,
// also inside a collection.

#include "ZulvarUI/Glyph/ZFontFace.h"

#include "ZulvarUI/Glyph/ZFontBytes.h"

namespace zulvar {

namespace {

constexpr uint32_t kTagCollection = 0x74746366;  // "ttcf"
constexpr int kDirectoryHeader = 12;
constexpr int kTableRecord = 16;
constexpr int kCollectionHeader = 16;  // tag, version, numFonts, first offset
constexpr int kMinHead = 54;           // through glyphDataFormat
constexpr int kMinMaxp = 6;            // version and numGlyphs
constexpr int kHeadIndexToLocFormat = 50;
constexpr int kMaxpNumGlyphs = 4;

// cmap: version (uint16), numTables (uint16) at 2, then records of 8 bytes at
// 4: platformID, encodingID (uint16 each), subtable offset (uint32) from the
// cmap table's start.
constexpr int kCmapHeader = 4;
constexpr int kCmapRecord = 8;

constexpr uint32_t Tag(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3]));
}

// The tables the face records, by tag.
struct TableSlot {
  uint32_t tag;
  int32_t ZFontFace::*offset;
  int32_t ZFontFace::*length;
};
constexpr TableSlot kTableSlots[] = {
    {Tag("head"), &ZFontFace::headOffset, &ZFontFace::headLength},
    {Tag("hhea"), &ZFontFace::hheaOffset, &ZFontFace::hheaLength},
    {Tag("hmtx"), &ZFontFace::hmtxOffset, &ZFontFace::hmtxLength},
    {Tag("loca"), &ZFontFace::locaOffset, &ZFontFace::locaLength},
    {Tag("glyf"), &ZFontFace::glyfOffset, &ZFontFace::glyfLength},
    {Tag("maxp"), &ZFontFace::maxpOffset, &ZFontFace::maxpLength},
    {Tag("cmap"), &ZFontFace::cmapOffset, &ZFontFace::cmapLength},
    {Tag("sbix"), &ZFontFace::sbixOffset, &ZFontFace::sbixLength},
    {Tag("COLR"), &ZFontFace::colrOffset, &ZFontFace::colrLength},
    {Tag("CPAL"), &ZFontFace::cpalOffset, &ZFontFace::cpalLength},
    {Tag("CBLC"), &ZFontFace::cblcOffset, &ZFontFace::cblcLength},
    {Tag("CBDT"), &ZFontFace::cbdtOffset, &ZFontFace::cbdtLength},
};

bool Fail(ZFontFace* face, const char** error, const char* text) {
  *face = ZFontFace();
  if (error) *error = text;
  return false;
}

// The subtable of one cmap record, with the length the lookups may read.
// Format 4's own 16-bit length overflows in large subtables, so it gets the
// rest of the cmap table (its lookup clips to a smaller non-zero length
// field itself); formats 6 and 12 get their length field clipped to the table.
bool SubtableAt(const ZFontFace& face, int record, int* offset, int* length, int* format) {
  const uint8_t* cmap = face.data + face.cmapOffset;
  uint32_t at = FontU32(cmap + kCmapHeader + kCmapRecord * record + 4);
  if (at >= static_cast<uint32_t>(face.cmapLength) || face.cmapLength - at < 4) return false;
  const uint8_t* sub = cmap + at;
  int rest = face.cmapLength - static_cast<int>(at);
  int f = FontU16(sub);
  int len;
  if (f == 4) {
    len = rest;
  } else if (f == 6) {
    len = FontU16(sub + 2);
  } else if (f == 12) {
    if (rest < 8) return false;
    uint32_t l = FontU32(sub + 4);
    len = l > static_cast<uint32_t>(rest) ? rest : static_cast<int>(l);
  } else {
    return false;
  }
  if (len > rest) len = rest;
  *offset = face.cmapOffset + static_cast<int>(at);
  *length = len;
  *format = f;
  return true;
}

int CmapRecordCount(const ZFontFace& face) {
  if (face.cmapOffset == 0 || face.cmapLength < kCmapHeader) return 0;
  int n = FontU16(face.data + face.cmapOffset + 2);
  int fit = (face.cmapLength - kCmapHeader) / kCmapRecord;
  return n < fit ? n : fit;
}

}  // namespace

bool FontUseCmapSubtable(ZFontFace* face, int platformID, int encodingID) {
  int n = CmapRecordCount(*face);
  for (int i = 0; i < n; ++i) {
    const uint8_t* rec = face->data + face->cmapOffset + kCmapHeader + kCmapRecord * i;
    if (FontU16(rec) != platformID || FontU16(rec + 2) != encodingID) continue;
    int offset, length, format;
    if (!SubtableAt(*face, i, &offset, &length, &format)) continue;
    face->cmapSubtableOffset = offset;
    face->cmapSubtableLength = length;
    face->cmapFormat = format;
    return true;
  }
  return false;
}

bool FontChooseCmapSubtable(ZFontFace* face) {
  face->cmapSubtableOffset = face->cmapSubtableLength = face->cmapFormat = 0;
  int n = CmapRecordCount(*face);
  // Pass 0: full Unicode (format 12), pass 1: the BMP (format 4), pass 2: any
  // format-6 subtable.
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < n; ++i) {
      const uint8_t* rec = face->data + face->cmapOffset + kCmapHeader + kCmapRecord * i;
      int platform = FontU16(rec), encoding = FontU16(rec + 2);
      int offset, length, format;
      if (!SubtableAt(*face, i, &offset, &length, &format)) continue;
      bool take;
      if (pass == 0) {
        take = format == 12 && ((platform == 3 && encoding == 10) || (platform == 0 && encoding == 4));
      } else if (pass == 1) {
        take = format == 4 && ((platform == 3 && encoding == 1) || (platform == 0 && encoding == 3));
      } else {
        take = format == 6;
      }
      if (!take) continue;
      face->cmapSubtableOffset = offset;
      face->cmapSubtableLength = length;
      face->cmapFormat = format;
      return true;
    }
  }
  return false;
}

bool LoadFontFace(const uint8_t* data, int length, ZFontFace* face, const char** error) {
  *face = ZFontFace();
  if (!data || length < kDirectoryHeader) return Fail(face, error, "not a font file (too short)");
  int dir = 0;
  if (FontU32(data) == kTagCollection) {
    if (length < kCollectionHeader || FontU32(data + 8) == 0) {
      return Fail(face, error, "font collection without fonts");
    }
    uint32_t first = FontU32(data + 12);
    if (first > static_cast<uint32_t>(length - kDirectoryHeader)) {
      return Fail(face, error, "font collection offset outside the file");
    }
    dir = static_cast<int>(first);
  }
  int numTables = FontU16(data + dir + 4);
  if (numTables > (length - dir - kDirectoryHeader) / kTableRecord) {
    return Fail(face, error, "table directory outside the file");
  }
  face->data = data;
  face->fileLength = length;
  for (int i = 0; i < numTables; ++i) {
    const uint8_t* rec = data + dir + kDirectoryHeader + kTableRecord * i;
    uint32_t tag = FontU32(rec);
    uint32_t offset = FontU32(rec + 8), size = FontU32(rec + 12);
    if (offset == 0 || offset > static_cast<uint32_t>(length) ||
        size > static_cast<uint32_t>(length) - offset) {
      return Fail(face, error, "a table lies outside the file");
    }
    for (const TableSlot& slot : kTableSlots) {
      if (slot.tag == tag) {
        face->*slot.offset = static_cast<int32_t>(offset);
        face->*slot.length = static_cast<int32_t>(size);
      }
    }
  }
  if (face->headOffset == 0 || face->headLength < kMinHead) {
    return Fail(face, error, "no usable head table");
  }
  if (face->maxpOffset == 0 || face->maxpLength < kMinMaxp) return Fail(face, error, "no usable maxp table");
  face->numGlyphs = FontU16(data + face->maxpOffset + kMaxpNumGlyphs);
  face->indexToLocFormat = FontS16(data + face->headOffset + kHeadIndexToLocFormat);
  FontChooseCmapSubtable(face);
  if (error) *error = nullptr;
  return true;
}

}  // namespace zulvar
