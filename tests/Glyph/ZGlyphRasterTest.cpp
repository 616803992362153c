// The rasteriser: exact coverage of small edge sets, curve flattening, the
// glyph box and its limits, and DejaVu Sans against FreeType (box equal,
// coverage close: 4 x 4 samples through kCoverageTable against exact area).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "GlyphTestFonts.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontTables.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

using namespace zulvar;

namespace {

using Edges = std::vector<GlyphEdge>;

// A rectangle's four edges; reversed runs the other way round.
Edges Rect(float x0, float y0, float x1, float y1, bool reversed = false) {
  // The two vertical edges run in opposite directions, one down the right side and one up the
  // left, so between them the winding is non-zero. The horizontal pair closes the contour and adds
  // no coverage.
  Edges e = {{x0, y0, x1, y0}, {x1, y0, x1, y1}, {x1, y1, x0, y1}, {x0, y1, x0, y0}};
  if (reversed) {
    // Swapping the ends turns the direction around but keeps the geometry, so a reversed rectangle
    // inside a normal one cancels its winding and cuts a hole.
    for (GlyphEdge& g : e) g = GlyphEdge{g.x1, g.y1, g.x0, g.y0};
  }
  return e;
}

Edges Join(std::initializer_list<Edges> parts) {
  Edges all;
  // Contours are appended with nothing merged, so overlaps and holes are left for the rasteriser
  // to resolve by winding.
  for (const Edges& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<int> Raster(int width, int height, const Edges& edges) {
  // The bitmap starts at zero because RasterizeEdges does not clear it. Rows follow one another
  // without padding, so index 4 of a 3 x 3 result is the centre pixel.
  std::vector<uint8_t> bitmap(static_cast<size_t>(width * height), 0);
  RasterizeEdges(bitmap.data(), width, height, edges.data(), static_cast<int>(edges.size()));
  return std::vector<int>(bitmap.begin(), bitmap.end());
}

TEST(GlyphRaster, CoverageOfEdgeSets) {
  Edges tenSquares;  // 20 crossings on every sub-scanline, given right to left
  std::vector<int> alternate;
  // Square k covers x from 2k to 2k + 1 and adds two vertical edges. Going from k = 9 down to 0
  // means the crossings arrive out of order, and the result is right only if they are sorted by x.
  for (int k = 9; k >= 0; --k) {
    Edges r = Rect(2.0f * k, 0, 2.0f * k + 1, 1);
    tenSquares.insert(tenSquares.end(), r.begin(), r.end());
  }
  for (int k = 0; k < 10; ++k) alternate.insert(alternate.end(), {255, 0});
  // The expected values come from 16 samples a pixel, mapped through a table that is not linear: 4
  // samples give 95 and 8 give 155. Sample rows sit at 0.125, 0.375, 0.625 and 0.875, and an edge
  // owns the rows from its top up to, but not including, its bottom. So a span of 0 to 0.125
  // yields 0, while 0.875 to 1 yields 95.
  struct Case {
    const char* what;
    int width, height;
    Edges edges;
    std::vector<int> expected;
  } cases[] = {
      {"a square covering pixel (0, 0)", 2, 2, Rect(0, 0, 1, 1), {255, 0, 0, 0}},
      {"8 of 16 samples", 1, 1, Rect(0, 0, 0.5f, 1), {155}},
      {"one sample column of four", 1, 1, Rect(0, 0, 0.25f, 1), {95}},
      {"one sub-scanline of four", 1, 1, Rect(0, 0, 1, 0.25f), {95}},
      {"same-direction overlap counts once",
       3,
       1,
       Join({Rect(0, 0, 2, 1), Rect(1, 0, 3, 1)}),
       {255, 255, 255}},
      {"a reversed hole stays empty",
       3,
       3,
       Join({Rect(0, 0, 3, 3), Rect(1, 1, 2, 2, true)}),
       {255, 255, 255, 255, 0, 255, 255, 255, 255}},
      {"a same-direction inner contour stays filled",
       3,
       3,
       Join({Rect(0, 0, 3, 3), Rect(1, 1, 2, 2)}),
       {255, 255, 255, 255, 255, 255, 255, 255, 255}},
      {"horizontal edges add nothing", 2, 1, {{0, 0.5f, 2, 0.5f}, {2, 0.5f, 0, 0.5f}}, {0, 0}},
      {"an edge ending on a sample takes it only from above", 1, 1, Rect(0, 0, 1, 0.125f), {0}},
      {"an edge starting on a sample takes it", 1, 1, Rect(0, 0.875f, 1, 1), {95}},
      {"left of the bitmap is clipped", 2, 1, Rect(-1, 0, 1, 1), {255, 0}},
      {"right of the bitmap is clipped", 2, 1, Rect(1, 0, 5, 1), {0, 255}},
      {"twenty crossings per sub-scanline", 20, 1, tenSquares, alternate},
  };
  for (const Case& c : cases) EXPECT_EQ(Raster(c.width, c.height, c.edges), c.expected) << c.what;
  // Nothing to do: the bitmap stays as it was.
  uint8_t untouched = 7;
  // A null edge pointer is accepted with a count of zero. The 7 would turn to 0 if the call
  // cleared its target first.
  RasterizeEdges(&untouched, 1, 1, nullptr, 0);
  EXPECT_EQ(untouched, 7);
}

TEST(GlyphRaster, QuadraticsAndOutlines) {
  // The last number is the expected edge count. A nearly flat curve becomes its chord, ten levels
  // of halving cap the count at 2^10 = 1024, and a control point that is not finite adds no edge.
  struct Case {
    const char* what;
    float x0, y0, cx, cy, x2, y2;
    int edges;
  } cases[] = {
      {"control point on the chord", 0, 0, 1, 1, 2, 2, 1},
      {"control point within half a pixel", 0, 0, 5, 0.2f, 10, 0, 1},
      {"control point far out: ten levels at most", 0, 0, 1e6f, 1e6f, 2, 0, 1024},
      {"not finite", 0, 0, INFINITY, 1, 2, 0, 0},
  };
  for (const Case& c : cases) {
    // The array starts out null with no capacity. FlattenQuadratic allocates and grows it through
    // these variables, and the caller releases it with ZFree.
    GlyphEdge* edges = nullptr;
    int count = 0, capacity = 0;
    FlattenQuadratic(&edges, &count, &capacity, c.x0, c.y0, c.cx, c.cy, c.x2, c.y2, 0);
    EXPECT_EQ(count, c.edges) << c.what;
    if (count > 0) {
      // The comparison is exact: the curve's own end points must come through the subdivision
      // unrounded, or neighbouring segments of a contour would not meet.
      EXPECT_EQ(edges[0].x0, c.x0) << c.what;
      EXPECT_EQ(edges[count - 1].x1, c.x2) << c.what;
    }
    ZFree(edges);
  }
  // A curve that bends by a pixel splits, and its pieces join up.
  GlyphEdge* edges = nullptr;
  int count = 0, capacity = 0;
  // At its middle this curve reaches y = 0.5 * 16 = 8 above a chord at y = 0, far too much for one
  // or two edges.
  FlattenQuadratic(&edges, &count, &capacity, 0, 0, 8, 16, 16, 0, 0);
  ASSERT_GT(count, 2);
  for (int i = 1; i < count; ++i) EXPECT_EQ(edges[i].x0, edges[i - 1].x1);
  ZFree(edges);

  // Two contours: the move closes the first; a trailing control point is
  // ignored; y flips (scale 2, offset (1, 10)).
  GlyphPoint points[] = {{0, 0, kGlyphMove}, {2, 0, kGlyphOnCurve}, {2, 2, kGlyphOnCurve},
                         {5, 5, kGlyphMove}, {6, 5, kGlyphOnCurve}, {9, 9, kGlyphControl}};
  int n = 0;
  GlyphEdge* e = FlattenOutline(points, 6, 2, 2, 1, 10, &n);
  // The first contour gives two drawn edges and a closing one, the second gives one and a closing
  // one, so 3 + 2 = 5. Points map to x * 2 + 1 and 10 - y * 2, so (2, 2) lands on (5, 6).
  ASSERT_EQ(n, 5);
  EXPECT_EQ((std::vector<float>{e[0].x0, e[0].y0, e[0].x1, e[0].y1}), (std::vector<float>{1, 10, 5, 10}));
  EXPECT_EQ((std::vector<float>{e[2].x0, e[2].y0, e[2].x1, e[2].y1}), (std::vector<float>{5, 6, 1, 10}));
  EXPECT_EQ((std::vector<float>{e[4].x0, e[4].y0, e[4].x1, e[4].y1}), (std::vector<float>{13, 0, 11, 0}));
  ZFree(e);
  // Without a move the first point starts the contour.
  GlyphPoint noMove[] = {{0, 0, kGlyphOnCurve}, {2, 0, kGlyphOnCurve}, {2, 2, kGlyphOnCurve}};
  // Three edges include the closing one from (2, 2) back to (0, 0); losing the first point would
  // leave fewer.
  e = FlattenOutline(noMove, 3, 1, 1, 0, 0, &n);
  EXPECT_EQ(n, 3);
  ZFree(e);
  // The count still holds 3 from the call above, so the zero checked next must have been written
  // by this call.
  EXPECT_EQ(FlattenOutline(points, 0, 1, 1, 0, 0, &n), nullptr);
  EXPECT_EQ(n, 0);
  // The table index is the number of covered samples out of 16.
  EXPECT_EQ(kCoverageTable[8], 155);
  EXPECT_EQ(kCoverageTable[16], 255);
}

TEST(GlyphRaster, GlyphBoxesAndLimits) {
  ztest::TempDir dir("glyph");
  std::string path = dir.File("synth.ttf"), names;
  // The oracle writes the font to path and prints pairs of glyph name and glyph index, which are
  // read into id below.
  GLYPH_REQUIRE(glyphtest::Oracle("synth", path, &names), "fontTools font builder failed: " + names);
  glyphtest::LoadedFont font;
  ASSERT_TRUE(font.Load(ztest::ReadFile(path)));
  std::map<std::string, int> id;
  std::istringstream in(names);
  std::string name;
  int g;
  while (in >> name >> g) id[name] = g;
  // The box is the scaled outline with y flipped, rounded outwards to whole pixels. For sq at 0.5,
  // x runs from -1.5 to 1.5 and becomes -2 to 2, and y runs from -2.5 to 0.5 and becomes -3 to 1.
  // That gives 4 x 4 with left -2 and top -3.
  struct Case {
    const char* glyph;
    float scaleX, scaleY;
    bool bitmap;
    int width, height, left, top;
  } cases[] = {
      // sq spans (-3,-1) to (3,5): above the baseline, so top is negative.
      {"sq", 1, 1, true, 6, 6, -3, -5},      {"sq", 0.5f, 0.5f, true, 4, 4, -2, -3},
      {"sq", 2, 1, true, 12, 6, -6, -5},     {"wide4096", 1, 1, true, 4096, 10, 0, -10},
      {"wide4097", 1, 1, false, 0, 0, 0, 0}, {"sq", 10000, 1, false, 0, 0, 0, 0},  // past +-32768
      {"sq", 0, 1, false, 0, 0, 0, 0},       {"sq", -1, 1, false, 0, 0, 0, 0},
      {"sq", NAN, 1, false, 0, 0, 0, 0},     {"sq", 1, INFINITY, false, 0, 0, 0, 0},
      {"d6", 1, 1, false, 0, 0, 0, 0},  // a box but no points
  };
  for (const Case& c : cases) {
    // Starting from -1 proves that a refused glyph still has its four outputs set to zero.
    int w = -1, h = -1, l = -1, t = -1;
    uint8_t* bitmap = RasterizeGlyph(&font.face, c.scaleX, c.scaleY, id[c.glyph], &w, &h, &l, &t);
    EXPECT_EQ(bitmap != nullptr, c.bitmap) << c.glyph << " at " << c.scaleX;
    EXPECT_EQ((std::vector<int>{w, h, l, t}), (std::vector<int>{c.width, c.height, c.left, c.top}))
        << c.glyph << " at " << c.scaleX;
    ZFree(bitmap);
  }
  // The square fills its box exactly at scale 1.
  int w, h;
  // The left and top outputs may be null when the caller does not need them.
  uint8_t* bitmap = RasterizeCodepoint(&font.face, 1, 1, 'A', &w, &h, nullptr, nullptr);  // 'A' is sq
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(std::vector<int>(bitmap, bitmap + w * h), std::vector<int>(36, 255));
  ZFree(bitmap);
  // Even without a font the width is written: it was 6 from the square and must now be 0.
  EXPECT_EQ(RasterizeGlyph(nullptr, 1, 1, 1, &w, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(w, 0);
}

// Per glyph and size: FreeType's box and coverage.
TEST(GlyphRaster, DejaVuAgainstFreeType) {
  std::string data = ztest::ReadFile(glyphtest::kDejaVuSans);
  GLYPH_REQUIRE(!data.empty(), "DejaVuSans.ttf (fonts-dejavu-core) is missing");
  std::string out;
  GLYPH_REQUIRE(glyphtest::Oracle("freetype", glyphtest::kDejaVuSans, &out),
                "FreeType oracle failed: " + out);
  glyphtest::LoadedFont font;
  ASSERT_TRUE(font.Load(data));
  // Bounds tighten as the size grows, because the two rasterisers differ mainly at partly covered
  // outline pixels, whose share of the glyph shrinks.
  struct Size {
    int ppem;
    double bound;
    double sum = 0;
    long inked = 0;
    int glyphs = 0;
  } sizes[] = {{16, 25}, {32, 16}, {64, 10}};
  std::istringstream in(out);
  int cp, ppem, left, top, width, height;
  std::string hex;
  // A record ends with the pixels as one hex word, two digits a pixel, row by row.
  while (in >> cp >> ppem >> left >> top >> width >> height >> hex) {
    Size* size = nullptr;
    for (Size& s : sizes) {
      if (s.ppem == ppem) size = &s;
    }
    // A size outside the table would leave the pointer null, and it is dereferenced below.
    ASSERT_NE(size, nullptr);
    // Font units become pixels at 2048 units per em, so 16 ppem gives 0.0078125.
    float scale = static_cast<float>(ppem) / 2048.0f;
    int w, h, l, t;
    uint8_t* ours = RasterizeCodepoint(&font.face, scale, scale, cp, &w, &h, &l, &t);
    ASSERT_NE(ours, nullptr) << "U+" << std::hex << cp;
    EXPECT_EQ((std::vector<int>{l, t, w, h}), (std::vector<int>{left, top, width, height}))
        << "U+" << std::hex << cp << std::dec << " at " << ppem;
    // Pixels can be paired by index only if both boxes have the same size. A mismatch has already
    // failed above, and that glyph stays out of the totals.
    if (w == width && h == height) {
      double sum = 0;
      long inked = 0;
      for (int i = 0; i < w * h; ++i) {
        int theirs = static_cast<int>(std::strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16));
        // Pixels blank in both are left out, since empty background would pull the mean down and
        // hide real differences.
        if (theirs == 0 && ours[i] == 0) continue;
        sum += std::abs(theirs - ours[i]);
        ++inked;
      }
      if (inked > 0) {
        // One glyph may stray further than the average for its size: at 16 ppem the limit is 2.5 *
        // 25 = 62.5.
        EXPECT_LE(sum / inked, 2.5 * size->bound) << "U+" << std::hex << cp << std::dec << " at " << ppem;
      }
      size->sum += sum;
      size->inked += inked;
      ++size->glyphs;
    }
    ZFree(ours);
  }
  for (const Size& s : sizes) {
    // Without this floor, empty or truncated oracle output would pass with hardly anything
    // compared.
    EXPECT_GE(s.glyphs, 80) << s.ppem;
    double mean = s.inked ? s.sum / s.inked : 0;
    EXPECT_LE(mean, s.bound) << s.ppem;
    std::printf("ppem %d: %d glyphs, mean absolute difference %.1f over inked pixels\n", s.ppem, s.glyphs,
                mean);
  }
}

}  // namespace
