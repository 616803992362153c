// The outline rasteriser. Scan conversion walks the sub-scanlines top to
// bottom with an active-edge list (edges sorted by their top y join it when
// the sub-scanline reaches them and leave it past their bottom), so the work
// follows the crossings rather than edges x sub-scanlines. Each sub-scanline's
// crossings are sorted by x with a stable merge sort: a hostile outline may
// put up to 65,536 crossings on one sub-scanline, where an insertion sort
// would be quadratic. Crossings at equal x bound empty spans, so their order
// never changes the result.

#include "ZulvarUI/Glyph/ZGlyphRaster.h"

#include <cmath>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontBytes.h"
#include "ZulvarUI/Glyph/ZFontTables.h"

namespace zulvar {

// Turns a glyph's outline into a coverage bitmap in three stages that share no state beyond the
// arrays they pass on. RasterizeCodepoint resolves the glyph and calls RasterizeGlyph, which takes
// the pixel box from GlyphBitmapBox first, then has FlattenOutline turn the points into line edges
// through AddEdge and FlattenQuadratic. RasterizeEdges then counts covered samples per pixel and
// maps the counts to bytes. The box comes first because its corner is the offset that moves the
// outline into the bitmap.
const uint8_t kCoverageTable[17] = {0,   35,  58,  77,  95,  111, 127, 141, 155,
                                    169, 182, 195, 208, 220, 232, 243, 255};

namespace {

// These three depend on each other: kSubStep is 1 / kSamples and kSubOffset half of that, so
// samples lie mid-way down each sub-scanline. kCoverageTable needs kSamples x kSamples + 1
// entries.
constexpr int kSamples = 4;  // per pixel, in x and in y
constexpr float kSubStep = 0.25f;
constexpr float kSubOffset = 0.125f;
constexpr int kInsertionSortMax = 16;

// An edge ready for scan conversion: top and bottom end points (y downwards)
// and its winding.
struct PreparedEdge {
  float xTop, yTop, xBottom, yBottom;
  int winding;
};

struct Crossing {
  float x;
  int winding;
};

bool Finite4(float a, float b, float c, float d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// Stable sort of n items by key(item), ascending. scratch holds n items.
template <typename T, typename Key>
void StableSort(T* items, T* scratch, int n, Key key) {
  // The strict comparison in the insertion sort leaves equal keys in their order, matching the
  // merge below.
  if (n <= kInsertionSortMax) {
    for (int i = 1; i < n; ++i) {
      T v = items[i];
      int k = i;
      while (k > 0 && key(items[k - 1]) > key(v)) {
        items[k] = items[k - 1];
        --k;
      }
      items[k] = v;
    }
    return;
  }
  // Sorted runs double in width each pass while the two buffers swap roles. An odd number of
  // passes ends in scratch, hence the final copy: 17 items take widths 1, 2, 4, 8, 16, which is
  // five passes. The copy is bytewise, so T must be trivially copyable.
  T* from = items;
  T* to = scratch;
  for (int width = 1; width < n; width *= 2) {
    for (int lo = 0; lo < n; lo += 2 * width) {
      int mid = lo + width < n ? lo + width : n;
      int hi = lo + 2 * width < n ? lo + 2 * width : n;
      int a = lo, b = mid, o = lo;
      // Ties take the left run first: that keeps the sort stable.
      while (a < mid && b < hi) to[o++] = key(from[b]) < key(from[a]) ? from[b++] : from[a++];
      while (a < mid) to[o++] = from[a++];
      while (b < hi) to[o++] = from[b++];
    }
    T* t = from;
    from = to;
    to = t;
  }
  if (from != items) std::memcpy(items, from, sizeof(T) * static_cast<size_t>(n));
}

// Adds 1 to the counter of each pixel for every sub-column in [a, b).
void AddSpan(uint16_t* row, int a, int b) {
  if (a >= b) return;
  int pa = a / kSamples, pb = b / kSamples;
  if (pa == pb) {
    row[pa] = static_cast<uint16_t>(row[pa] + (b - a));
    return;
  }
  row[pa] = static_cast<uint16_t>(row[pa] + (kSamples - a % kSamples));
  for (int p = pa + 1; p < pb; ++p) row[p] = static_cast<uint16_t>(row[p] + kSamples);
  // When b is 4 x width, pb is one past the row's last pixel; the remainder is 0 then, and this
  // test prevents the write.
  if (b % kSamples) row[pb] = static_cast<uint16_t>(row[pb] + b % kSamples);
}

// Clamps before the cast, since converting a float outside int's range is undefined. Parts of an
// outline left or right of the bitmap collapse into empty spans. Truncation maps x = 1.3 to
// sub-column 5, and spans sharing an end share the same column number, so they never overlap.
int SubColumn(float x, float limit) {
  float v = kSamples * (x > 0 ? x : 0);
  if (v > limit) v = limit;
  return static_cast<int>(v);
}

}  // namespace

void AddEdge(GlyphEdge** edges, int* count, int* capacity, float x0, float y0, float x1, float y1) {
  if (*count >= kGlyphMaxEdges || !Finite4(x0, y0, x1, y1)) return;
  if (*count == *capacity) {
    // Capacities run 256, 512 and so on up to exactly 65,536. The caller's pointer and capacity
    // change only once the larger array exists.
    int grown = *capacity == 0 ? kGlyphFirstEdges : 2 * *capacity;
    if (grown > kGlyphMaxEdges) grown = kGlyphMaxEdges;
    GlyphEdge* bigger =
        static_cast<GlyphEdge*>(ZRealloc(*edges, sizeof(GlyphEdge) * static_cast<size_t>(grown)));
    if (!bigger) return;
    *edges = bigger;
    *capacity = grown;
  }
  (*edges)[(*count)++] = GlyphEdge{x0, y0, x1, y1};
}

void FlattenQuadratic(GlyphEdge** edges, int* count, int* capacity, float x0, float y0, float controlX,
                      float controlY, float x2, float y2, int depth) {
  // Each turn recurses into the first half and continues with the second, so edges are added in
  // order from start to end. The depth limit of 10 bounds one curve to 1,024 edges. Finiteness is
  // tested again each turn because the midpoint sums below can overflow a float.
  while (*count < kGlyphMaxEdges && Finite4(x0, y0, controlX, controlY) && std::isfinite(x2) &&
         std::isfinite(y2)) {
    // Twice the control point's distance from the chord's midpoint.
    double dx = 2.0 * controlX - x0 - x2;
    double dy = 2.0 * controlY - y0 - y2;
    double d = dx * dx + dy * dy;
    // d is four times the squared distance, so splitting stops below a quarter pixel, where the
    // curve's middle is within an eighth of a pixel of the chord's. Each split divides d by 16:
    // (0, 0) (4, 4) (8, 0) gives 64, 4, 0.25, then 1/64. As 0.25 still splits, the result is 8
    // edges at depth 3.
    if (!(d >= kGlyphFlatness) || depth >= kGlyphMaxCurveDepth) {
      AddEdge(edges, count, capacity, x0, y0, x2, y2);
      return;
    }
    float m01x = (x0 + controlX) / 2, m01y = (y0 + controlY) / 2;
    float m12x = (controlX + x2) / 2, m12y = (controlY + y2) / 2;
    float midX = (m01x + m12x) / 2, midY = (m01y + m12y) / 2;
    FlattenQuadratic(edges, count, capacity, x0, y0, m01x, m01y, midX, midY, depth + 1);
    x0 = midX;
    y0 = midY;
    controlX = m12x;
    controlY = m12y;
    ++depth;
  }
}

GlyphEdge* FlattenOutline(const GlyphPoint* points, int count, float scaleX, float scaleY, float offsetX,
                          float offsetY, int* edgeCount) {
  GlyphEdge* edges = nullptr;
  int n = 0, capacity = 0;
  bool open = false;
  float startX = 0, startY = 0, curX = 0, curY = 0;
  for (int i = 0; i < count; ++i) {
    float x = points[i].x * scaleX + offsetX;
    float y = offsetY - points[i].y * scaleY;
    // A point before any move starts the first contour, as a move would.
    if (points[i].kind == kGlyphMove || !open) {
      // Each contour is closed back to its start, here and after the loop. Without the closing
      // edge the windings on a sub-scanline would not return to 0.
      if (open) AddEdge(&edges, &n, &capacity, curX, curY, startX, startY);
      startX = curX = x;
      startY = curY = y;
      open = true;
      continue;
    }
    if (points[i].kind == kGlyphOnCurve) {
      AddEdge(&edges, &n, &capacity, curX, curY, x, y);
      curX = x;
      curY = y;
    } else if (points[i].kind == kGlyphControl && i + 1 < count) {
      // The point after a control is taken as the curve's end whatever its kind, and skipped by
      // the extra increment. A control in last place has no end point and adds nothing.
      float nx = points[i + 1].x * scaleX + offsetX;
      float ny = offsetY - points[i + 1].y * scaleY;
      FlattenQuadratic(&edges, &n, &capacity, curX, curY, x, y, nx, ny, 0);
      curX = nx;
      curY = ny;
      ++i;
    }
  }
  if (open) AddEdge(&edges, &n, &capacity, curX, curY, startX, startY);
  *edgeCount = n;
  if (n == 0) {
    ZFree(edges);
    return nullptr;
  }
  return edges;
}

void RasterizeEdges(uint8_t* bitmap, int width, int height, const GlyphEdge* edges, int count) {
  if (!bitmap || width <= 0 || height <= 0 || !edges || count <= 0) return;
  size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // An active edge gives one crossing per sub-scanline, so found never exceeds count and this room
  // suffices.
  size_t crossingRoom = 2 * static_cast<size_t>(count) + 8;
  PreparedEdge* prepared =
      static_cast<PreparedEdge*>(ZAlloc(sizeof(PreparedEdge) * static_cast<size_t>(count)));
  PreparedEdge* sortScratch =
      static_cast<PreparedEdge*>(ZAlloc(sizeof(PreparedEdge) * static_cast<size_t>(count)));
  int* active = static_cast<int*>(ZAlloc(sizeof(int) * static_cast<size_t>(count)));
  Crossing* crossings = static_cast<Crossing*>(ZAlloc(sizeof(Crossing) * crossingRoom));
  Crossing* crossingScratch = static_cast<Crossing*>(ZAlloc(sizeof(Crossing) * crossingRoom));
  uint16_t* counters = static_cast<uint16_t*>(ZAlloc(sizeof(uint16_t) * pixels));
  if (prepared && sortScratch && active && crossings && crossingScratch && counters) {
    std::memset(counters, 0, sizeof(uint16_t) * pixels);
    // Horizontal edges never cross a sub-scanline; they are left out here.
    int n = 0;
    for (int i = 0; i < count; ++i) {
      const GlyphEdge& e = edges[i];
      // Dropping edges with equal y also keeps the slope division below from dividing by zero, and
      // dropping non-finite ones keeps the sort keys comparable.
      if (!Finite4(e.x0, e.y0, e.x1, e.y1) || e.y0 == e.y1) continue;
      // Ends are swapped so that yTop < yBottom always holds; the winding keeps the original
      // direction, 1 for downwards and -1 for upwards.
      if (e.y0 < e.y1) {
        prepared[n++] = PreparedEdge{e.x0, e.y0, e.x1, e.y1, 1};
      } else {
        prepared[n++] = PreparedEdge{e.x1, e.y1, e.x0, e.y0, -1};
      }
    }
    StableSort(prepared, sortScratch, n, [](const PreparedEdge& e) { return e.yTop; });
    float limit = static_cast<float>(kSamples) * static_cast<float>(width);
    int next = 0, activeCount = 0;
    int subScanlines = kSamples * height;
    // Sub-scanline 5 samples y = 1.375 and counts into pixel row 1. As y only rises, next never
    // has to go back, and an edge lying wholly between two samples joins and leaves in the same
    // turn.
    for (int j = 0; j < subScanlines; ++j) {
      float y = static_cast<float>(j) * kSubStep + kSubOffset;
      while (next < n && prepared[next].yTop <= y) active[activeCount++] = next++;
      int found = 0;
      for (int k = 0; k < activeCount;) {
        const PreparedEdge& e = prepared[active[k]];
        // The bottom end is excluded while the top is included, so two edges meeting at a sampled
        // y give one crossing when the outline continues downwards. k stays put after a removal
        // because the slot now holds another edge.
        if (y >= e.yBottom) {
          active[k] = active[--activeCount];  // order is free: ties cannot matter
          continue;
        }
        float x = e.xTop + (y - e.yTop) / (e.yBottom - e.yTop) * (e.xBottom - e.xTop);
        crossings[found++] = Crossing{x, e.winding};
        ++k;
      }
      if (found < 2) continue;
      StableSort(crossings, crossingScratch, found, [](const Crossing& c) { return c.x; });
      uint16_t* row = counters + static_cast<size_t>(j / kSamples) * static_cast<size_t>(width);
      int sum = 0;
      float previous = 0;
      // sum is the winding to the left of crossing k. Crossings at 1, 2, 3, 4 with windings 1, 1,
      // -1, -1 give sums 1, 2, 1, 0, filling 1 to 4 as three touching spans. Overlapping contours
      // thus count once, and a pixel gains at most 4 per sub-scanline.
      for (int k = 0; k < found; ++k) {
        if (sum != 0) AddSpan(row, SubColumn(previous, limit), SubColumn(crossings[k].x, limit));
        sum += crossings[k].winding;
        previous = crossings[k].x;
      }
    }
    // Every byte is assigned, so earlier bitmap contents are replaced. A pixel with 4 covered
    // samples becomes 95.
    for (size_t p = 0; p < pixels; ++p) bitmap[p] = kCoverageTable[counters[p] < 16 ? counters[p] : 16];
  }
  ZFree(prepared);
  ZFree(sortScratch);
  ZFree(active);
  ZFree(crossings);
  ZFree(crossingScratch);
  ZFree(counters);
}

bool GlyphBitmapBox(const ZFontFace* face, float scaleX, float scaleY, int glyph, int* width, int* height,
                    int* left, int* top) {
  if (!face || !std::isfinite(scaleX) || !std::isfinite(scaleY) || !(scaleX > 0) || !(scaleY > 0)) {
    return false;
  }
  int length = 0;
  int at = FontGlyfLocation(face, glyph, &length);
  // The glyph header is 10 bytes: the contour count, then the four box values read below at
  // offsets 2 to 8.
  if (at < 0 || length < 10) return false;
  const uint8_t* g = face->data + at;
  int xMin = FontS16(g + 2), yMin = FontS16(g + 4), xMax = FontS16(g + 6), yMax = FontS16(g + 8);
  if (xMin >= xMax || yMin >= yMax) return false;
  // The flip to downward y makes yMax the top. With yMin = -2, yMax = 10 and a scale of 0.75, t is
  // -7.5 and b is 1.5, so the box starts at -8 and is 10 pixels high.
  float l = static_cast<float>(xMin) * scaleX, t = -scaleY * static_cast<float>(yMax);
  float r = static_cast<float>(xMax) * scaleX, b = -scaleY * static_cast<float>(yMin);
  // These limits come before the casts so that the rounded values fit an int.
  if (!Finite4(l, t, r, b) || l < -kGlyphMaxCoordinate || t < -kGlyphMaxCoordinate ||
      r > kGlyphMaxCoordinate || b > kGlyphMaxCoordinate || r - l > kGlyphMaxBitmap ||
      b - t > kGlyphMaxBitmap) {
    return false;
  }
  int boxLeft = static_cast<int>(std::floor(l)), boxTop = static_cast<int>(std::floor(t));
  int w = static_cast<int>(std::ceil(r)) - boxLeft, h = static_cast<int>(std::ceil(b)) - boxTop;
  // Checked again because rounding outwards can add a pixel: 0.5 to 4096.5 is 4096 wide but covers
  // 4097 pixels.
  if (w < 1 || w > kGlyphMaxBitmap || h < 1 || h > kGlyphMaxBitmap) return false;
  *width = w;
  *height = h;
  *left = boxLeft;
  *top = boxTop;
  return true;
}

uint8_t* RasterizeGlyph(const ZFontFace* face, float scaleX, float scaleY, int glyph, int* width, int* height,
                        int* left, int* top) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (left) *left = 0;
  if (top) *top = 0;
  int w, h, boxLeft, boxTop;
  if (!GlyphBitmapBox(face, scaleX, scaleY, glyph, &w, &h, &boxLeft, &boxTop)) return nullptr;

  GlyphPoint* points = nullptr;
  int n = FontGlyphPoints(face, glyph, &points, 0);
  if (n <= 0) return nullptr;
  int edgeCount = 0;
  // Negating the box corner puts it at pixel (0, 0).
  GlyphEdge* edges = FlattenOutline(points, n, scaleX, scaleY, static_cast<float>(-boxLeft),
                                    static_cast<float>(-boxTop), &edgeCount);
  ZFree(points);
  if (!edges) return nullptr;
  // The box limit keeps w x h at or below 16,777,216, within int. The zero fill matters because
  // RasterizeEdges may return without writing, which leaves a blank bitmap.
  uint8_t* bitmap = static_cast<uint8_t*>(ZCalloc(w * h, 1));
  if (bitmap) RasterizeEdges(bitmap, w, h, edges, edgeCount);
  ZFree(edges);
  if (!bitmap) return nullptr;
  // The outputs are set only here, so each earlier return leaves them at 0.
  if (width) *width = w;
  if (height) *height = h;
  if (left) *left = boxLeft;
  if (top) *top = boxTop;
  return bitmap;
}

uint8_t* RasterizeCodepoint(const ZFontFace* face, float scaleX, float scaleY, int codepoint, int* width,
                            int* height, int* left, int* top) {
  // A null face skips the lookup and is then refused by GlyphBitmapBox, with the outputs set to 0.
  return RasterizeGlyph(face, scaleX, scaleY, face ? FontCmapLookup(face, codepoint) : 0, width, height, left,
                        top);
}

}  // namespace zulvar
