// One TrueType/OpenType font face held in memory, as the glyph readers see it,
// and the loader that fills it from a font file.
//
// The readers (ZFontTables.h) use only the offsets, lengths and formats
// recorded here; the loader checked every recorded table against the file
// once, and every reader still checks its own reads against these lengths.
// An offset is a byte offset into `data`; 0 means the table is absent.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZFontFace {
  const uint8_t* data = nullptr;  // the whole font file; not owned
  // cmap results and metrics are checked against it only when positive;
  // outlines always require glyph < numGlyphs.
  int32_t numGlyphs = 0;
  int32_t indexToLocFormat = 0;  // 0 short (16-bit, halved) offsets, 1 long offsets
  int32_t locaOffset = 0, locaLength = 0;
  int32_t headOffset = 0;
  int32_t glyfOffset = 0, glyfLength = 0;
  int32_t hheaOffset = 0, hheaLength = 0;
  int32_t hmtxOffset = 0, hmtxLength = 0;
  int32_t sbixOffset = 0, sbixLength = 0;
  int32_t colrOffset = 0;
  int32_t cpalOffset = 0;
  int32_t cblcOffset = 0, cblcLength = 0;
  int32_t cbdtOffset = 0, cbdtLength = 0;
  // The chosen character-map subtable; formats 4, 6 and 12 are understood.
  int32_t cmapSubtableOffset = 0, cmapSubtableLength = 0, cmapFormat = 0;

  // Loader fields beyond the engine's list: the file's size and the lengths
  // of tables recorded above by offset only. FontUnitsPerEm checks
  // headLength, so a face built by hand sets it too.
  int32_t fileLength = 0;
  int32_t headLength = 0;
  int32_t colrLength = 0, cpalLength = 0;
  int32_t cmapOffset = 0, cmapLength = 0;  // the whole cmap table
  int32_t maxpOffset = 0, maxpLength = 0;
};

// A point of an outline in font units (y upwards).
struct GlyphPoint {
  int16_t x;
  int16_t y;
  uint8_t kind;  // kGlyphMove, kGlyphOnCurve or kGlyphControl
};

constexpr uint8_t kGlyphMove = 0;     // starts a contour
constexpr uint8_t kGlyphOnCurve = 1;  // a line to this point
constexpr uint8_t kGlyphControl = 2;  // quadratic control; the curve ends at the next point

// Fills *face from a font file in memory (a bare font, or the first font of a
// collection). The bytes stay the caller's and must outlive the face. Every
// table record is checked against the file; head (at least 54 bytes) and
// maxp (at least 6) are required. The character map is chosen by
// FontChooseCmapSubtable. False with *error (a fixed English text, when
// error is given) and a cleared face when the file cannot be used.
bool LoadFontFace(const uint8_t* data, int length, ZFontFace* face, const char** error = nullptr);

// Picks the face's character map among the cmap records: a (3,10) or (0,4)
// format-12 subtable first, then a (3,1) or (0,3) format-4 one, then any
// format-6 one. False (and no subtable) when none is usable.
bool FontChooseCmapSubtable(ZFontFace* face);

// Makes the cmap subtable of the record (platformID, encodingID) the face's
// character map. False, with the face unchanged, when there is no such record
// or its subtable is outside the cmap table or of another format than 4, 6
// or 12.
bool FontUseCmapSubtable(ZFontFace* face, int platformID, int encodingID);

}  // namespace zulvar
