// The glyph outline rasteriser: a glyf outline scaled and flipped into pixel
// space, quadratics flattened into line edges, edges scan-converted with 4 x 4
// samples per pixel under the non-zero winding rule, and the covered-sample
// count (0..16) mapped through kCoverageTable to a coverage byte.
//
// Pixel space: x to the right, y downwards, the bitmap's top-left corner at
// (0, 0). Sub-scanline j samples y = j / 4 + 1/8; sub-column v covers
// [v / 4, (v + 1) / 4). Edges are half-open in y: an edge takes the samples
// with min(y0, y1) <= y < max(y0, y1).
#pragma once

#include <cstdint>

#include "ZulvarUI/Glyph/ZFontFace.h"

namespace zulvar {

struct GlyphEdge {
  float x0, y0, x1, y1;
};

constexpr int kGlyphMaxEdges = 65536;
constexpr int kGlyphFirstEdges = 256;
constexpr int kGlyphMaxBitmap = 4096;         // pixels per side
constexpr float kGlyphMaxCoordinate = 32768;  // box limit either side of the origin
constexpr int kGlyphMaxCurveDepth = 10;
constexpr double kGlyphFlatness = 0.25;  // squared distance test of the control point

// Coverage byte for 0..16 covered samples (gamma-shaped: 8 of 16 give 155).
extern const uint8_t kCoverageTable[17];

// RasterizeGlyph of the code point's glyph (glyph 0 when unmapped).
uint8_t* RasterizeCodepoint(const ZFontFace* face, float scaleX, float scaleY, int codepoint, int* width,
                            int* height, int* left, int* top);

// A width x height coverage bitmap (row-major, top row first, allocated with
// ZAlloc) of the glyph at scaleX, scaleY pixels per font unit, or null: bad
// scales, no or degenerate glyph data, a box past 4096 pixels or beyond
// +-32768, an outline without points or edges, a failed allocation. The
// outputs (each may be null) are 0 first, then the size and the offset of the
// bitmap's top-left corner from the glyph origin (top downwards positive, so
// a glyph above the baseline has a negative top).
uint8_t* RasterizeGlyph(const ZFontFace* face, float scaleX, float scaleY, int glyph, int* width, int* height,
                        int* left, int* top);

// The pixel box RasterizeGlyph would give the glyph (the same checks on the
// scales, the glyf header and the limits) without reading its outline: true
// with the bitmap's size and top-left offset, false when RasterizeGlyph
// would refuse the box. A glyph that passes may still give no bitmap (no
// points or edges, a failed allocation).
bool GlyphBitmapBox(const ZFontFace* face, float scaleX, float scaleY, int glyph, int* width, int* height,
                    int* left, int* top);

// Edges of an outline, each point mapped to (x * scaleX + offsetX,
// offsetY - y * scaleY). Null (and *edgeCount 0) when no edge was added; the
// caller frees the array with ZFree.
GlyphEdge* FlattenOutline(const GlyphPoint* points, int count, float scaleX, float scaleY, float offsetX,
                          float offsetY, int* edgeCount);

// Appends an edge unless kGlyphMaxEdges exist or a coordinate is not finite;
// the array grows to 256, then doubles; a failed growth drops the edge.
void AddEdge(GlyphEdge** edges, int* count, int* capacity, float x0, float y0, float x1, float y1);

// Flattens the quadratic (x0, y0) (controlX, controlY) (x2, y2) into edges,
// splitting at the midpoint until the control point lies within half a pixel
// of the chord or kGlyphMaxCurveDepth levels are reached.
void FlattenQuadratic(GlyphEdge** edges, int* count, int* capacity, float x0, float y0, float controlX,
                      float controlY, float x2, float y2, int depth);

// Adds the coverage of the edges to a zero-filled width x height bitmap. When
// the working memory cannot be allocated the bitmap stays as it was.
void RasterizeEdges(uint8_t* bitmap, int width, int height, const GlyphEdge* edges, int count);

}  // namespace zulvar
