// Readers of one font face's tables: character maps (cmap formats 4, 6, 12),
// horizontal metrics (hhea, hmtx), units per em (head), glyph locations
// (loca, glyf) and outlines as point lists, composites included.
//
// Every reader checks its reads against the lengths recorded in the face and
// answers "nothing" (0, -1, null or zero outputs) on missing or malformed
// data; none produces an error text and only FontGlyphPoints allocates.
#pragma once

#include <cstdint>

#include "ZulvarUI/Glyph/ZFontFace.h"

namespace zulvar {

// Outlines: nesting depth of composites, total points of one glyph, and the
// component records one top-level glyph may visit (a composite whose
// components add no points is otherwise bounded only by the depth).
constexpr int kGlyphMaxDepth = 5;
constexpr int kGlyphMaxPoints = 65536;
constexpr int kGlyphMaxComponentVisits = 65536;

// The glyph of a code point in the face's chosen subtable; 0 when unmapped,
// for a null face, a negative code point, no subtable, or a result at or above
// numGlyphs when numGlyphs is positive.
int FontCmapLookup(const ZFontFace* face, int codepoint);

// A format-4 subtable of `length` bytes (the subtable's own non-zero length
// field wins when smaller). Code points above 0xFFFF give 0.
int CmapFormat4Lookup(const uint8_t* subtable, int length, int codepoint);

// Advance width and left side bearing (font units, signed) of the code
// point's glyph (glyph 0 when unmapped). Both outputs (each may be null) are
// 0 first and stay 0 when the tables cannot answer.
void FontHorizontalMetrics(const ZFontFace* face, int codepoint, int* advance, int* leftSideBearing);
// The same for a glyph id.
void FontGlyphHorizontalMetrics(const ZFontFace* face, int glyph, int* advance, int* leftSideBearing);

// unitsPerEm of the head table; 0 without one.
int FontUnitsPerEm(const ZFontFace* face);

// Offset of the glyph's data in the font data, or -1 (glyph out of range,
// tables missing, an empty glyph, data past the glyf table). *length (may be
// null) is 0 first, then the data's length.
int FontGlyfLocation(const ZFontFace* face, int glyph, int* length);

// The glyph's outline: every contour starts with a kGlyphMove at its first
// on-curve point and is closed by repeating that point; two control points in
// a row get their midpoint (truncated toward zero) between them as an
// on-curve point. Composites place their components' points by offset or by
// their 2 x 2 transform (rounded halves away from zero). Returns the number
// of points in *out, allocated with ZAlloc (the caller frees it with ZFree);
// 0 with *out null when there are none or the glyph is malformed. depth is 0
// for a top-level call.
int FontGlyphPoints(const ZFontFace* face, int glyph, GlyphPoint** out, int depth);

}  // namespace zulvar
