// Character maps, metrics, locations and outlines against fontTools on
// DejaVu Sans (formats 4, 6 and 12; 6,253 glyphs, 2,607 composites), built
// subtables for the format edge cases, synthetic composites written by
// fontTools, and hostile fonts built here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "GlyphTestFonts.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontTables.h"

using namespace zulvar;
using glyphtest::Bytes;

namespace {

bool LoadDejaVu(glyphtest::LoadedFont* font) {
  std::string data = ztest::ReadFile(glyphtest::kDejaVuSans);
  return !data.empty() && font->Load(data);
}

std::vector<GlyphPoint> PointsOf(const ZFontFace& face, int glyph) {
  GlyphPoint* p = nullptr;
  int n = FontGlyphPoints(&face, glyph, &p, 0);
  std::vector<GlyphPoint> v(p, p + n);
  ZFree(p);
  if (n == 0) {
    EXPECT_EQ(p, nullptr);
  }
  return v;
}

std::string Text(const std::vector<GlyphPoint>& pts) {
  std::string s;
  for (const GlyphPoint& p : pts) {
    s += std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.kind) + " ";
  }
  return s;
}

TEST(GlyphCmap, EverySubtableOfDejaVuMapsAsFontTools) {
  glyphtest::LoadedFont font;
  GLYPH_REQUIRE(LoadDejaVu(&font), "DejaVuSans.ttf (fonts-dejavu-core) is missing");
  std::string out;
  GLYPH_REQUIRE(glyphtest::Oracle("cmap", glyphtest::kDejaVuSans, &out), "fontTools oracle failed: " + out);
  // The loader prefers the full-repertoire format-12 subtable.
  EXPECT_EQ(font.face.cmapFormat, 12);

  std::istringstream in(out);
  std::string word;
  std::set<int> formats;
  std::mt19937 random(63);
  while (in >> word) {
    ASSERT_EQ(word, "T");
    int platform, encoding, format, count;
    in >> platform >> encoding >> format >> count;
    SCOPED_TRACE("subtable (" + std::to_string(platform) + "," + std::to_string(encoding) + ") format " +
                 std::to_string(format));
    ZFontFace face = font.face;
    ASSERT_TRUE(FontUseCmapSubtable(&face, platform, encoding));
    ASSERT_EQ(face.cmapFormat, format);
    formats.insert(format);
    std::set<int> mapped;
    int wrong = 0;
    for (int i = 0; i < count; ++i) {
      int cp, glyph;
      in >> cp >> glyph;
      mapped.insert(cp);
      if (FontCmapLookup(&face, cp) != glyph && ++wrong <= 5) {
        ADD_FAILURE() << "U+" << std::hex << cp << std::dec << " gives " << FontCmapLookup(&face, cp)
                      << ", fontTools " << glyph;
      }
    }
    EXPECT_EQ(wrong, 0);
    // Unmapped code points: half anywhere in Unicode, half near the mapped ones.
    for (int n = 0; n < 1000;) {
      int cp = static_cast<int>(n % 2 ? random() % 0x110000 : random() % 0x2800);
      if (mapped.count(cp)) continue;
      ++n;
      EXPECT_EQ(FontCmapLookup(&face, cp), 0) << "U+" << std::hex << cp;
    }
  }
  EXPECT_EQ(formats, (std::set<int>{4, 6, 12}));
  EXPECT_EQ(FontCmapLookup(&font.face, -1), 0);
  EXPECT_EQ(FontCmapLookup(nullptr, 0x41), 0);
}

// A format-4 subtable: segments {start, end, idDelta, idRangeOffset}, then
// the glyph id array. lengthField < 0 writes the true length.
struct Segment {
  int start, end, delta, rangeOffset;
};
std::string Format4(const std::vector<Segment>& segs, const std::vector<int>& glyphIds, int lengthField = -1,
                    int segCountX2 = -1) {
  int n = static_cast<int>(segs.size());
  int length = 16 + 8 * n + 2 * static_cast<int>(glyphIds.size());
  Bytes b;
  b.U16(4).U16(lengthField < 0 ? length : lengthField).U16(0).U16(segCountX2 < 0 ? 2 * n : segCountX2);
  b.U16(0).U16(0).U16(0);
  for (const Segment& s : segs) b.U16(s.end);
  b.U16(0);
  for (const Segment& s : segs) b.U16(s.start);
  for (const Segment& s : segs) b.U16(s.delta);
  for (const Segment& s : segs) b.U16(s.rangeOffset);
  for (int g : glyphIds) b.U16(g);
  return b.s;
}

// A face whose chosen subtable is the given bytes (placed after 4 bytes of
// padding: offset 0 means "absent").
struct SubtableFace {
  std::string data;
  ZFontFace face;
  SubtableFace(const std::string& subtable, int format, int numGlyphs = 0) {
    data = std::string(4, '\0') + subtable;
    face.data = reinterpret_cast<const uint8_t*>(data.data());
    face.cmapSubtableOffset = 4;
    face.cmapSubtableLength = static_cast<int>(subtable.size());
    face.cmapFormat = format;
    face.numGlyphs = numGlyphs;
  }
};

struct SubtableArgs {
  std::string subtable;
  int format;
  int numGlyphs = 0;
};
int LookupIn(const SubtableArgs& a, int codepoint) {
  SubtableFace f(a.subtable, a.format, a.numGlyphs);
  return FontCmapLookup(&f.face, codepoint);
}

TEST(GlyphCmap, BuiltSubtableEdgeCases) {
  // 'A'..'C' by idDelta (wrapping: 0x41 - 60 = 5), 'a'..'c' through the glyph
  // id array (idRangeOffset counts from its own position: 4 bytes to the
  // array's start from the second of two remaining offsets), the 0xFFFF end.
  std::vector<Segment> segs = {{0x41, 0x43, 0x10000 - 60, 0}, {0x61, 0x63, 2, 4}, {0xFFFF, 0xFFFF, 1, 0}};
  std::vector<int> ids = {20, 0, 22};
  std::string good = Format4(segs, ids);
  std::string badRange = Format4({{0x61, 0x63, 2, 200}, {0xFFFF, 0xFFFF, 1, 0}}, {});
  struct Case {
    const char* what;
    std::string subtable;
    int length;
    int codepoint;
    int glyph;
  } cases[] = {
      {"delta", good, -1, 0x41, 5},
      {"delta, last in segment", good, -1, 0x43, 7},
      {"between segments", good, -1, 0x50, 0},
      {"glyph id array plus delta", good, -1, 0x61, 22},
      {"glyph id array zero", good, -1, 0x62, 0},
      {"glyph id array last", good, -1, 0x63, 24},
      {"0xFFFF segment", good, -1, 0xFFFF, 0},
      {"0x10000 is never in format 4", good, -1, 0x10000, 0},
      {"length field 0 uses the given length", Format4(segs, ids, 0), -1, 0x63, 24},
      {"smaller length field cuts the glyph id array", Format4(segs, ids, 16 + 24 + 4), -1, 0x63, 0},
      {"length field too small for the segments", Format4(segs, ids, 20), -1, 0x41, 0},
      {"odd segCountX2", Format4(segs, ids, -1, 5), -1, 0x41, 0},
      {"segCountX2 0", Format4(segs, ids, -1, 0), -1, 0x41, 0},
      {"idRangeOffset past the end", badRange, -1, 0x61, 0},
      {"given length too short", good, 15, 0x41, 0},
      {"given length cuts the arrays", good, 30, 0x41, 0},
  };
  for (const Case& c : cases) {
    int length = c.length < 0 ? static_cast<int>(c.subtable.size()) : c.length;
    EXPECT_EQ(CmapFormat4Lookup(reinterpret_cast<const uint8_t*>(c.subtable.data()), length, c.codepoint),
              c.glyph)
        << c.what;
    if (c.length < 0) {
      SubtableFace f(c.subtable, 4);
      EXPECT_EQ(FontCmapLookup(&f.face, c.codepoint), c.glyph) << c.what;
    }
  }
  // numGlyphs bounds results only when positive.
  EXPECT_EQ(LookupIn({good, 4, 23}, 0x63), 0);
  EXPECT_EQ(LookupIn({good, 4, 25}, 0x63), 24);

  // Format 12: groups {start, end, startGlyphID}; numGroups says 3 but only 2
  // fit, so the third is never read.
  Bytes f12;
  f12.U16(12).U16(0).U32(16 + 24).U32(0).U32(3);
  f12.U32(0x10000).U32(0x10005).U32(100);
  f12.U32(0x20000).U32(0x20001).U32(0x80000000u);
  struct Case12 {
    int codepoint, glyph, numGlyphs;
  } cases12[] = {{0x10000, 100, 0}, {0x10005, 105, 0}, {0x10006, 0, 0},   {0xFFFF, 0, 0},
                 {0x20000, 0, 0},   {0x20001, 0, 0},   {0x10003, 0, 103}, {0x10002, 102, 103}};
  for (const Case12& c : cases12) {
    EXPECT_EQ(LookupIn({f12.s, 12, c.numGlyphs}, c.codepoint), c.glyph) << std::hex << c.codepoint;
  }
  Bytes top;  // startGlyphID + offset past 0x7FFFFFFF
  top.U16(12).U16(0).U32(28).U32(0).U32(1).U32(0x100).U32(0x200).U32(0x7FFFFFF0);
  EXPECT_EQ(LookupIn({top.s, 12}, 0x10F), 0x7FFFFFFF);
  EXPECT_EQ(LookupIn({top.s, 12}, 0x110), 0);

  // Format 6: firstCode 0x20, entryCount 5, but only 3 entries in the subtable.
  Bytes f6;
  f6.U16(6).U16(16).U16(0).U16(0x20).U16(5).U16(7).U16(8).U16(9);
  struct Case6 {
    int codepoint, glyph;
  } cases6[] = {{0x1F, 0}, {0x20, 7}, {0x22, 9}, {0x23, 0}, {0x25, 0}, {0x10000 + 0x20, 0}};
  for (const Case6& c : cases6) {
    EXPECT_EQ(LookupIn({f6.s, 6}, c.codepoint), c.glyph) << std::hex << c.codepoint;
  }
  EXPECT_EQ(LookupIn({f6.s.substr(0, 9), 6}, 0x20), 0);
  EXPECT_EQ(LookupIn({f6.s, 5}, 0x20), 0);  // unknown format
}

TEST(GlyphMetrics, EveryDejaVuGlyphAsFontToolsHmtx) {
  glyphtest::LoadedFont font;
  GLYPH_REQUIRE(LoadDejaVu(&font), "DejaVuSans.ttf (fonts-dejavu-core) is missing");
  std::string out;
  GLYPH_REQUIRE(glyphtest::Oracle("hmtx", glyphtest::kDejaVuSans, &out), "fontTools oracle failed: " + out);
  const ZFontFace& face = font.face;
  // Some glyphs lie past numberOfHMetrics: they take the last advance and
  // their own left side bearing.
  int metrics = (face.data[face.hheaOffset + 34] << 8) | face.data[face.hheaOffset + 35];
  ASSERT_LT(metrics, face.numGlyphs);
  std::istringstream in(out);
  std::string word;
  int glyphs = 0, wrong = 0;
  while (in >> word) {
    if (word == "upem") {
      int upem;
      in >> upem;
      EXPECT_EQ(FontUnitsPerEm(&face), upem);
      EXPECT_EQ(upem, 2048);
      continue;
    }
    int glyph = std::stoi(word), advance, lsb;
    in >> advance >> lsb;
    int a = -1, l = -1;
    FontGlyphHorizontalMetrics(&face, glyph, &a, &l);
    if ((a != advance || l != lsb) && ++wrong <= 5)
      ADD_FAILURE() << "glyph " << glyph << ": " << a << " " << l;
    ++glyphs;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(glyphs, face.numGlyphs);

  int a, l, ga, gl;
  FontHorizontalMetrics(&face, 'A', &a, &l);
  FontGlyphHorizontalMetrics(&face, FontCmapLookup(&face, 'A'), &ga, &gl);
  EXPECT_EQ(a, ga);
  EXPECT_EQ(l, gl);
  FontHorizontalMetrics(&face, 0x10FFFF, &a, &l);  // unmapped: glyph 0's
  FontGlyphHorizontalMetrics(&face, 0, &ga, &gl);
  EXPECT_EQ(a, ga);
  FontGlyphHorizontalMetrics(&face, face.numGlyphs, &a, &l);
  EXPECT_EQ(a, 0);
  FontHorizontalMetrics(&face, 'A', nullptr, nullptr);
  EXPECT_EQ(FontUnitsPerEm(nullptr), 0);
}

TEST(GlyphOutline, EveryDejaVuGlyphAsTheRuleOverFontTools) {
  glyphtest::LoadedFont font;
  GLYPH_REQUIRE(LoadDejaVu(&font), "DejaVuSans.ttf (fonts-dejavu-core) is missing");
  std::string out;
  GLYPH_REQUIRE(glyphtest::Oracle("points", glyphtest::kDejaVuSans, &out), "fontTools oracle failed: " + out);
  const ZFontFace& face = font.face;
  std::istringstream in(out);
  int glyphs = 0, composites = 0, empty = 0, wrong = 0;
  int glyph, n;
  while (in >> glyph >> n) {
    std::vector<GlyphPoint> expected(n);
    for (GlyphPoint& p : expected) {
      int x, y, k;
      in >> x >> y >> k;
      p = GlyphPoint{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint8_t>(k)};
    }
    std::vector<GlyphPoint> got = PointsOf(face, glyph);
    if (Text(got) != Text(expected) && ++wrong <= 3) {
      ADD_FAILURE() << "glyph " << glyph << "\n ours:   " << Text(got) << "\n oracle: " << Text(expected);
    }
    int length = 0;
    int at = FontGlyfLocation(&face, glyph, &length);
    if (at < 0) {
      ++empty;
      EXPECT_EQ(length, 0);
    } else if (static_cast<int8_t>(face.data[at]) < 0) {
      ++composites;
    }
    ++glyphs;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(glyphs, 6253);
  EXPECT_EQ(composites, 2607);
  EXPECT_GT(empty, 0);
  // The space has no outline.
  int space = FontCmapLookup(&face, ' ');
  EXPECT_EQ(FontGlyfLocation(&face, space, nullptr), -1);
  EXPECT_EQ(FontGlyfLocation(&face, face.numGlyphs, nullptr), -1);
  EXPECT_EQ(FontGlyfLocation(&face, -1, nullptr), -1);
}

TEST(GlyphOutline, SyntheticCompositesAndContours) {
  ztest::TempDir dir("glyph");
  std::string path = dir.File("synth.ttf"), names;
  GLYPH_REQUIRE(glyphtest::Oracle("synth", path, &names), "fontTools font builder failed: " + names);
  glyphtest::LoadedFont font;
  ASSERT_TRUE(font.Load(ztest::ReadFile(path)));
  std::map<std::string, int> id;
  std::istringstream in(names);
  std::string name;
  int g;
  while (in >> name >> g) id[name] = g;
  // sq: (-3,-1) (3,-1) (3,5) (-3,5), all on-curve.
  struct Case {
    const char* glyph;
    const char* points;
  } cases[] = {
      {"sq", "-3 -1 0 3 -1 1 3 5 1 -3 5 1 -3 -1 1 "},
      // Four control points: move to the first, control and midpoint in turn,
      // the first point again as a control and the midpoint that closes.
      {"offc", "0 0 0 10 0 2 10 5 1 10 10 2 5 10 1 0 10 2 0 5 1 0 0 2 5 0 1 "},
      // A 0x2000 (0.5) scale rounds halves away from zero: -1.5 -> -2, 2.5 -> 3.
      {"half", "-2 -1 0 2 -1 1 2 3 1 -2 3 1 -2 -1 1 "},
      // x' = x + 0.25 y + 10, y' = 0.5 x + y.
      {"matrix", "7 -3 0 13 1 1 14 7 1 8 4 1 7 -3 1 "},
      // SCALED_COMPONENT_OFFSET: the offset (5, 3) is scaled too.
      {"scaledoff", "1 1 0 4 1 1 4 4 1 1 4 1 1 1 1 "},
      {"plainoff", "4 3 0 7 3 1 7 6 1 4 6 1 4 3 1 "},
      // The component naming its own glyph is skipped; the other is kept.
      {"self", "-2 1 0 4 1 1 4 7 1 -2 7 1 -2 1 1 "},
      // d5 reaches sq at depth 5; d6 would need depth 6 and yields nothing.
      {"d5", "2 -1 0 8 -1 1 8 5 1 2 5 1 2 -1 1 "},
      {"d6", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(id.count(c.glyph)) << c.glyph;
    EXPECT_EQ(Text(PointsOf(font.face, id[c.glyph])), c.points) << c.glyph;
  }
  GlyphPoint* p = reinterpret_cast<GlyphPoint*>(1);
  EXPECT_EQ(FontGlyphPoints(&font.face, id["sq"], &p, 6), 0);
  EXPECT_EQ(p, nullptr);
}

// glyf data of a composite: records {glyph, flags} with byte offsets (1, 0).
std::string Composite(const std::vector<int>& components) {
  Bytes b;
  b.U16(0xFFFF).U16(0).U16(0).U16(10).U16(10);
  for (size_t i = 0; i < components.size(); ++i) {
    b.U16(i + 1 < components.size() ? 0x0020 : 0).U16(components[i]).U8(1).U8(0);
  }
  return b.s;
}

// A font of the given glyf entries (long loca).
std::string FontOf(const std::vector<std::string>& glyphs) {
  Bytes loca;
  std::string glyf;
  for (const std::string& g : glyphs) {
    loca.U32(static_cast<uint32_t>(glyf.size()));
    glyf += g;
  }
  loca.U32(static_cast<uint32_t>(glyf.size()));
  return glyphtest::BuildFont({{"head", glyphtest::Head(1000, 1)},
                               {"maxp", glyphtest::Maxp(static_cast<int>(glyphs.size()))},
                               {"loca", loca.s},
                               {"glyf", glyf}});
}

std::string SimpleSquare() {
  // One contour, 4 on-curve points (0,0) (4,0) (4,4) (0,4) as word deltas.
  Bytes b;
  b.U16(1).U16(0).U16(0).U16(4).U16(4).U16(3).U16(0);
  b.U8(1).U8(1).U8(1).U8(1);
  b.U16(0).U16(4).U16(0).U16(0xFFFC);
  b.U16(0).U16(0).U16(4).U16(0);
  return b.s;
}

TEST(GlyphOutline, ComponentVisitsAreCappedPerTopLevelGlyph) {
  // Five levels of 10,000-component composites ending in an empty glyph:
  // 10^20 component calls without the cap, all adding no points.
  std::vector<std::string> glyphs = {"", "", SimpleSquare()};
  for (int level = 0; level < 5; ++level) {
    glyphs.push_back(
        Composite(std::vector<int>(10000, level == 0 ? 1 : static_cast<int>(glyphs.size()) - 1)));
  }
  // Within the cap: 10,000 empty components, then the square.
  std::vector<int> within(10000, 1);
  within.push_back(2);
  glyphs.push_back(Composite(within));
  glyphtest::LoadedFont font;
  ASSERT_TRUE(font.Load(FontOf(glyphs)));
  EXPECT_EQ(PointsOf(font.face, 7).size(), 0u);
  EXPECT_EQ(PointsOf(font.face, 3).size(), 0u);
  EXPECT_EQ(Text(PointsOf(font.face, 8)), "1 0 0 5 0 1 5 4 1 1 4 1 1 0 1 ");
}

TEST(GlyphOutline, MalformedSimpleGlyphsYieldNothing) {
  std::string square = SimpleSquare();
  Bytes badEnd;  // two contours, the second ending below the first
  badEnd.U16(2).U16(0).U16(0).U16(4).U16(4).U16(3).U16(1).U16(0).U8(1).U8(1).U8(1).U8(1).U16(0).U16(0);
  Bytes repeat;  // flags repeated past the point count are dropped, not read as coordinates
  repeat.U16(1).U16(0).U16(0).U16(4).U16(4).U16(1).U16(0).U8(0x01 | 0x08 | 0x02 | 0x04 | 0x10 | 0x20).U8(200);
  repeat.U8(3).U8(3).U8(4).U8(4);
  struct Case {
    const char* what;
    std::string glyph;
    const char* points;
  } cases[] = {
      {"square", square, "0 0 0 4 0 1 4 4 1 0 4 1 0 0 1 "},
      {"truncated coordinates", square.substr(0, square.size() - 1), ""},
      {"instructions past the data", square.substr(0, 12) + std::string("\xFF\xFF", 2) + square.substr(14),
       ""},
      {"contour ends out of order", badEnd.s, ""},
      {"repeat count past the points", repeat.s, "3 4 0 6 8 1 3 4 1 "},
      {"shorter than the header", square.substr(0, 9), ""},
  };
  for (const Case& c : cases) {
    glyphtest::LoadedFont font;
    ASSERT_TRUE(font.Load(FontOf({"", c.glyph})));
    EXPECT_EQ(Text(PointsOf(font.face, 1)), c.points) << c.what;
  }
}

}  // namespace
