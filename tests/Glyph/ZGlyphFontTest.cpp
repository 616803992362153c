// The glyph cache and atlas, through what they record: rectangles, UVs,
// generation, table capacity, last errors and the atlas planes. The fonts
// are the synthetic ones of color_oracle.py (squares of 500 units, a bar
// 2049 units wide, an empty .notdef; a colour font with sbix and COLR),
// DejaVu Sans and Noto Color Emoji.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "ColorTestFonts.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZFontTables.h"
#include "ZulvarUI/Glyph/ZGlyphFont.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"
#include "ZulvarUI/Glyph/ZTextMeasurer.h"

using namespace zulvar;

namespace {

// The rectangle is half-open, so x1 - x0 is the width in pixels. As a vector, all four edges
// compare and print in one expectation.
std::vector<int> Rect(const ZGlyphInfo& g) { return {g.x0, g.y0, g.x1, g.y1}; }

// The key is a code point, optionally with kGlyphColorFlag or kGlyphTextFlag or'ed in. A failure
// is recorded with the key and the font's last error, but the test goes on with whatever g holds,
// because a fatal ASSERT cannot be used in a function that returns a value.
ZGlyphInfo Get(ZGlyphFont& font, uint32_t key) {
  ZGlyphInfo g{};
  EXPECT_TRUE(ZGlyphFont::GetGlyph(&font, key, &g)) << std::hex << key << ": " << font.LastError().Data();
  return g;
}

// The text font has 1000 units per em, so its 500-unit squares at 20 pixels per em measure 500 x
// 0.02 = 10 pixels.
float TextScale(float pixelsPerEm) { return pixelsPerEm / 1000.0f; }

// Checks the load limit of the table and that the entries survive the move to the larger one.
TEST(GlyphCache, TableDoublesAtTheTwelfthGlyph) {
  REQUIRE_SYNTHETIC_FONTS();
  ZGlyphFont font;
  ASSERT_TRUE(font.Init(glyphtest::Synthetic().text.face, 10, 1));
  EXPECT_EQ(font.tableCapacity, 16);
  std::vector<ZGlyphInfo> first;
  for (int i = 0; i < 12; ++i) {
    first.push_back(Get(font, 'A' + i));
    // (11 + 1) x 4 = 48 is not below 16 x 3: the 12th glyph doubles.
    EXPECT_EQ(font.tableCapacity, i < 11 ? 16 : 32) << i;
    EXPECT_EQ(font.entryCount, i + 1);
  }
  // The second pass asks for the same keys after the doubling. Equal rectangles and an unchanged
  // generation show that the entries were carried over and not drawn again.
  int generation = font.generation;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Rect(Get(font, 'A' + i)), Rect(first[i])) << i;
  EXPECT_EQ(font.generation, generation);  // cached: nothing placed again
}

// Four 100-pixel squares fill a 256-pixel atlas as two shelves of two. A third on a shelf would
// start at 202 and end at 302, past the right edge.
TEST(GlyphCache, AtlasGrowsWhenAShelfPassesTheBottomAndUVsHalve) {
  REQUIRE_SYNTHETIC_FONTS();
  ZGlyphFont font;
  ASSERT_TRUE(font.Init(glyphtest::Synthetic().text.face, 200, 1));  // squares of 100 pixels
  std::vector<ZGlyphInfo> before;
  for (char c : std::string("ABCD")) before.push_back(Get(font, static_cast<uint32_t>(c)));
  // The later rectangles all assume this size, so a different side stops the test here.
  const int side = before[0].x1 - before[0].x0;
  ASSERT_EQ(side, 100);
  // Two per shelf with the 1-pixel gap.
  EXPECT_EQ(Rect(before[1]), std::vector<int>({101, 0, 201, 100}));
  EXPECT_EQ(Rect(before[2]), std::vector<int>({0, 101, 100, 201}));
  EXPECT_EQ(Rect(before[3]), std::vector<int>({101, 101, 201, 201}));
  EXPECT_EQ(font.atlasWidth, 256);
  EXPECT_FLOAT_EQ(before[3].u1, 201.0f / 256);
  int generation = font.generation;
  // Cleared by hand so that the check after the fifth glyph shows that growing and placing set it
  // again.
  font.dirty = 0;

  ZGlyphInfo e = Get(font, 'E');  // its shelf at y 202 would end at 302
  EXPECT_EQ(font.atlasWidth, 512);
  EXPECT_EQ(font.atlasHeight, 512);
  EXPECT_EQ(Rect(e), std::vector<int>({0, 202, 100, 302}));
  EXPECT_EQ(font.generation, generation + 2);  // growth, then placement
  EXPECT_TRUE(font.dirty);
  // Growth leaves pixel rectangles alone but must rewrite the UVs of the cached entries: u1 of B
  // goes from 201/256 to 201/512. Without that, cached glyphs would sample the wrong part of the
  // larger atlas.
  for (size_t i = 0; i < before.size(); ++i) {
    ZGlyphInfo g = Get(font, static_cast<uint32_t>('A' + i));
    EXPECT_EQ(Rect(g), Rect(before[i]));
    EXPECT_FLOAT_EQ(g.u0, before[i].u0 / 2);
    EXPECT_FLOAT_EQ(g.v0, before[i].v0 / 2);
    EXPECT_FLOAT_EQ(g.u1, before[i].u1 / 2);
    EXPECT_FLOAT_EQ(g.v1, before[i].v1 / 2);
    // The pixels moved with the rows.
    EXPECT_EQ(font.coverage[(g.y0 + 50) * font.atlasWidth + g.x0 + 50], 255);
  }
  // Column 300 lies right of the old 256-pixel width and of every square, so the added area has to
  // start as zeros.
  EXPECT_EQ(font.coverage[300 * 512 + 300], 0);
}

// At 1000 pixels per em the bar is 2049 pixels wide, one more than the largest atlas side of 2048.
// Clearing could not make room for it, so the request fails and the cached glyphs have to stay.
TEST(GlyphCache, TooWideOutlineIsAtlasFullWithoutClearing) {
  REQUIRE_SYNTHETIC_FONTS();
  ZGlyphFont font;
  ASSERT_TRUE(font.Init(glyphtest::Synthetic().text.face, 1000, 1));  // W: 2049 x 10 pixels
  ZGlyphInfo a = Get(font, 'A');
  int generation = font.generation, count = font.entryCount;
  ZGlyphInfo w{};
  EXPECT_FALSE(ZGlyphFont::GetGlyph(&font, 'W', &w));
  EXPECT_STREQ(font.LastError().Data(), "atlas full");
  EXPECT_EQ(font.generation, generation);
  EXPECT_EQ(font.entryCount, count);
  // A comes back in the same place, and the generation check after it shows that it was served
  // from the cache and not redrawn.
  EXPECT_EQ(Rect(Get(font, 'A')), Rect(a));
  EXPECT_EQ(font.generation, generation);
}

// Unlike the bar that is too wide, each square here fits an empty atlas of 2048, so clearing does
// help and the request succeeds.
TEST(GlyphCache, AFullLargestAtlasClearsEverything) {
  REQUIRE_SYNTHETIC_FONTS();
  ZGlyphFont font;
  ASSERT_TRUE(font.Init(glyphtest::Synthetic().text.face, 2000, 1));  // squares of 1000 pixels
  // A grows the atlas to 1024; B takes a new shelf (chosen before growing)
  // and grows it to 2048; C fits beside B.
  std::vector<ZGlyphInfo> placed;
  // A ends at x 1000 and B would end at 2001, past the width of 1024 at that moment. B therefore
  // goes to a new shelf at y 1001 even though the atlas then grows to a width that would have held
  // it beside A.
  for (char c : std::string("ABC")) placed.push_back(Get(font, static_cast<uint32_t>(c)));
  EXPECT_EQ(Rect(placed[0]), std::vector<int>({0, 0, 1000, 1000}));
  EXPECT_EQ(Rect(placed[1]), std::vector<int>({0, 1001, 1000, 2001}));
  EXPECT_EQ(Rect(placed[2]), std::vector<int>({1001, 1001, 2001, 2001}));
  EXPECT_EQ(font.atlasWidth, 2048);
  EXPECT_EQ(font.atlasHeight, 2048);
  int generation = font.generation;
  // The next shelf would start at 2002: nothing is left but to start over.
  ZGlyphInfo d = Get(font, 'D');
  // Beside C the square would start at x 2002, and a new shelf at y 2002 would end at 3002. Both
  // pass 2048, so D gets the first place of the emptied atlas.
  EXPECT_EQ(Rect(d), std::vector<int>({0, 0, 1000, 1000}));
  EXPECT_EQ(font.entryCount, 1);
  EXPECT_EQ(font.generation, generation + 2);  // clear, then placement
  // This pixel was inside C, which covered 1001 to 2001 both ways, so zero shows that the old
  // pixels were wiped along with the entries.
  EXPECT_EQ(font.coverage[1500 * 2048 + 1500], 0);
  EXPECT_EQ(font.atlasWidth, 2048);
  EXPECT_EQ(Rect(Get(font, 'A')), std::vector<int>({1001, 0, 2001, 1000}));  // drawn anew
}

// Here the table runs out before the atlas does. The glyphs without bitmaps use up slots but no
// atlas space, which keeps the two limits apart.
TEST(GlyphCache, AFullTableOf8192SlotsClearsEverything) {
  REQUIRE_SYNTHETIC_FONTS();
  ZGlyphFont font;
  ASSERT_TRUE(font.Init(glyphtest::Synthetic().text.face, 20, 1));
  ZGlyphInfo a = Get(font, 'A');
  // A pixel two in from the corner of the 10-pixel square, remembered so that the wipe can be seen
  // later.
  const size_t aPixel = static_cast<size_t>(a.y0 + 2) * static_cast<size_t>(font.atlasWidth) + a.x0 + 2;
  ASSERT_EQ(font.coverage[aPixel], 255);
  // Unmapped code points take the empty .notdef: entries without bitmaps.
  uint32_t cp = 0x10000;
  // The letter A already counts as one entry, so the loop adds 8190 more and stops at 8191 of 8192
  // slots. The assertions inside also end the loop if a lookup fails and leaves g zeroed, since
  // the advance would then be 0 and not 12.
  while (font.entryCount < kGlyphTableMaxCapacity - 1) {
    ZGlyphInfo g = Get(font, cp++);
    ASSERT_EQ(Rect(g), std::vector<int>({0, 0, 0, 0}));
    ASSERT_FLOAT_EQ(g.advance, 600 * TextScale(20));
  }
  EXPECT_EQ(font.tableCapacity, kGlyphTableMaxCapacity);
  EXPECT_EQ(font.atlasWidth, 256);  // the table filled, the atlas did not
  EXPECT_EQ(Rect(Get(font, 'A')), Rect(a));
  int generation = font.generation;

  // The generation rises by one for the clear only, because this glyph has no bitmap to place. The
  // same clear in the atlas test counts two, since D is placed as well.
  Get(font, cp++);  // the 8192nd entry would leave no empty slot
  EXPECT_EQ(font.entryCount, 1);
  EXPECT_EQ(font.generation, generation + 1);
  EXPECT_EQ(font.coverage[aPixel], 0);
  // Clearing drops the entries but keeps the table at its full size.
  EXPECT_EQ(font.tableCapacity, kGlyphTableMaxCapacity);
  ZGlyphInfo again = Get(font, 'A');  // drawn anew
  EXPECT_EQ(Rect(again), std::vector<int>({0, 0, a.x1 - a.x0, a.y1 - a.y0}));
  EXPECT_EQ(font.generation, generation + 2);
}

// Twenty requests are more than the twelve that would double the table, so an unchanged capacity
// of 16 confirms that none of them took a slot.
TEST(GlyphCache, KeyZeroIsDrawnEachTimeAndNeverCounted) {
  REQUIRE_SYNTHETIC_FONTS();
  ZGlyphFont font;
  ASSERT_TRUE(font.Init(glyphtest::Synthetic().text.face, 20, 1));
  for (int i = 0; i < 20; ++i) EXPECT_FLOAT_EQ(Get(font, 0).advance, 600 * TextScale(20));
  EXPECT_EQ(font.entryCount, 0);
  EXPECT_EQ(font.tableCapacity, 16);
  // U+0000 asked with a selector has a key of its own and is cached.
  Get(font, kGlyphColorFlag);
  EXPECT_EQ(font.entryCount, 1);
}

// The 81 ranges against Unicode 15.0's emoji-data.txt (unicode-data),
// code point by code point.
TEST(GlyphCodepoints, EmojiPresentationAsUnicodeData) {
  const char* path = "/usr/share/unicode/emoji/emoji-data.txt";
  std::string data = ztest::ReadFile(path);
  GLYPH_REQUIRE(!data.empty(), std::string(path) + " (unicode-data) is missing");
  // The ranges are those of 15.0; a later release adds emoji.
  if (data.find("Emoji Version 15.0 ") == std::string::npos) GTEST_SKIP() << "emoji-data.txt is not Unicode 15.0";
  // One flag for each code point up to U+10FFFF, so that gaps between the ranges are compared as
  // well as the ranges themselves.
  std::vector<bool> want(0x110000, false);
  std::istringstream lines(data);
  std::string line;
  int ranges = 0;
  while (std::getline(lines, line)) {
    size_t semi = line.find(';');
    if (line.empty() || line[0] == '#' || semi == std::string::npos) continue;
    // The property name counts only before the '#', because the text after it is a comment. A line
    // that names the property nowhere, or only in its comment, is passed over.
    if (line.find("Emoji_Presentation", semi) == std::string::npos ||
        line.find("Emoji_Presentation", semi) > line.find('#', semi)) {
      continue;
    }
    std::string range = line.substr(0, line.find_first_of(" ;"));
    // A line holds either one code point or a pair such as 231A..231B. Without dots, substr(0,
    // npos) takes the whole text and last equals first.
    size_t dots = range.find("..");
    uint32_t first = static_cast<uint32_t>(std::stoul(range.substr(0, dots), nullptr, 16));
    uint32_t last = dots == std::string::npos ? first : static_cast<uint32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
    for (uint32_t cp = first; cp <= last; ++cp) want[cp] = true;
    ++ranges;
  }
  ASSERT_GT(ranges, 81);  // the file lists finer ranges than the merged 81
  // ASSERT stops at the first difference, which keeps a shifted range from printing thousands of
  // failures.
  for (uint32_t cp = 0; cp < want.size(); ++cp) ASSERT_EQ(IsEmojiPresentation(cp), want[cp]) << std::hex << cp;
}

// Face choice with the text font as primary and the colour font as
// fallback (optionally DejaVu Sans after it).
TEST(GlyphCache, FaceChoiceByPresentation) {
  // Each case asks a new font for one key and tells the chosen face by its advance. At 40 pixels
  // per em the text square gives 20, the sbix glyph 28 and the COLR glyph 32.
  REQUIRE_SYNTHETIC_FONTS();
  const auto& f = glyphtest::Synthetic();
  const glyphtest::LoadedFont* dejavu = glyphtest::DejaVu();
  GLYPH_REQUIRE(dejavu, "DejaVuSans.ttf (fonts-dejavu-core) is missing");
  const float ppem = 40;
  // Both synthetic fonts have 1000 units per em, so the two scales are equal. DejaVu Sans has its
  // own units per em and needs a scale of its own.
  const float textScale = TextScale(ppem), colorScale = ppem / 1000.0f;
  const float dejavuScale = ppem / static_cast<float>(FontUnitsPerEm(&dejavu->face));
  int dejavuEacute = 0;
  FontHorizontalMetrics(&dejavu->face, 0xE9, &dejavuEacute, nullptr);
  struct Case {
    const char* name;
    uint32_t key;
    bool withDejaVu;
    bool isColor;
    float advance;
    bool hasBitmap;
  };
  // U+200B and U+E0041 yield no advance when no face maps them, while U+4E2D takes the primary's
  // .notdef with its 600 units. The E case is mapped by the colour font but drawn as plain
  // coverage, so isColor stays 0.
  const Case cases[] = {
      {"A: the primary", 0x41, false, false, 500 * textScale, true},
      {"A + U+FE0F: colour fallbacks first (sbix)", 0x41 | kGlyphColorFlag, false, true, 700 * colorScale, true},
      {"U+231A: an emoji range (COLR)", 0x231A, false, true, 800 * colorScale, true},
      {"U+231A + U+FE0E: the primary", 0x231A | kGlyphTextFlag, false, false, 500 * textScale, true},
      {"U+231A + U+FE0F", 0x231A | kGlyphColorFlag, false, true, 800 * colorScale, true},
      {"E + U+FE0F: COLR in the text colour only", 0x45 | kGlyphColorFlag, false, false, 500 * colorScale, true},
      {"U+200B nowhere: empty", 0x200B, false, false, 0, false},
      {"U+E0041 nowhere: empty", 0xE0041, false, false, 0, false},
      {"U+00E9: any fallback", 0xE9, true, false, dejavuEacute * dejavuScale, true},
      {"U+00E9 + U+FE0F: no colour face has it", 0xE9 | kGlyphColorFlag, true, false,
       dejavuEacute * dejavuScale, true},
      {"U+4E2D nowhere: the primary's empty .notdef", 0x4E2D, true, false, 600 * textScale, false},
  };
  // A new font for each case makes an entry count of 1 and a null RGBA plane valid starting
  // points.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZGlyphFont font;
    ASSERT_TRUE(font.Init(f.text.face, ppem, 1));
    ASSERT_TRUE(font.AddFallback(f.color.face));
    if (c.withDejaVu) {
      ASSERT_TRUE(font.AddFallback(dejavu->face));
    }
    int generation = font.generation;
    ZGlyphInfo g = Get(font, c.key);
    EXPECT_EQ(g.isColor, c.isColor ? 1 : 0);
    EXPECT_FLOAT_EQ(g.advance, c.advance);
    EXPECT_EQ(g.x1 > g.x0, c.hasBitmap);
    // A 20-pixel square fits the first atlas without growth, so a bitmap raises the generation by
    // exactly one and an empty glyph leaves it unchanged.
    EXPECT_EQ(font.generation, generation + (c.hasBitmap ? 1 : 0));
    EXPECT_EQ(font.entryCount, 1);
    // The RGBA plane appears only once a colour glyph has been drawn, so a font that drew only
    // plain glyphs has none.
    EXPECT_EQ(font.rgba != nullptr, c.isColor);
  }
}

TEST(GlyphCache, SbixPlacementAndShift) {
  REQUIRE_SYNTHETIC_FONTS();
  const auto& f = glyphtest::Synthetic();
  // 40 pixels per em picks the 8 x 8 green strike at origin (2, -3), t = 1.
  struct Case {
    // Pixels per em are fontSize x rasterScale, 40 in each case, so the same strike is used
    // throughout. The bearing and offset are reported in font-size units, that is, pixels divided
    // by rasterScale.
    float fontSize, rasterScale, sbixShift;
    float bearingX, offsetY;
  };
  // Worked through: -(-3 - 0 + 8) = -5, and with a shift of 2, -(-3 - 2 + 8) = -3. At a raster
  // scale of 2 the pixel values 2 and -5 become 1 and -2.5.
  const Case cases[] = {
      {40, 1, 0, 2, -5},      // offsetY = -round(-3 - 0 + 8)
      {40, 1, 2, 2, -3},      // the shift is subtracted before the sign flip
      {20, 2, 0, 1, -2.5f},  // the same pixels reported in half units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fontSize << " " << c.rasterScale << " " << c.sbixShift);
    ZGlyphFont font;
    ASSERT_TRUE(font.Init(f.text.face, c.fontSize, c.rasterScale));
    ASSERT_TRUE(font.AddFallback(f.color.face, c.sbixShift));
    ZGlyphInfo g = Get(font, 0x41 | kGlyphColorFlag);
    EXPECT_EQ(Rect(g), std::vector<int>({0, 0, 8, 8}));
    EXPECT_EQ(g.isColor, 1);
    EXPECT_FLOAT_EQ(g.bearingX, c.bearingX);
    EXPECT_FLOAT_EQ(g.offsetY, c.offsetY);
    ASSERT_NE(font.rgba, nullptr);
    // Pixel (3, 3) lies inside the 8 x 8 strike placed at the atlas origin. The RGBA plane has
    // four bytes per pixel, the coverage plane one, and an opaque colour pixel has full coverage
    // too.
    const uint8_t* p = font.rgba + (3 * font.atlasWidth + 3) * 4;
    EXPECT_EQ(std::vector<int>(p, p + 4), std::vector<int>({0, 255, 0, 255}));
    EXPECT_EQ(font.coverage[3 * font.atlasWidth + 3], 255);
  }
}

TEST(GlyphAtlas, GrowthRefusals) {
  struct Case {
    int newWidth, newHeight;
    bool ok;
  };
  // Starting from 128 x 128, a new size is accepted if at least one side grows, neither shrinks
  // and neither passes 2048. The same size, a narrower or lower one and a width of 4096 are
  // refused.
  const Case cases[] = {{128, 256, true}, {256, 128, true}, {128, 128, false}, {64, 256, false},
                        {128, 64, false},  {2048, 2048, true}, {4096, 128, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.newWidth << "x" << c.newHeight);
    int32_t w = 128, h = 128, generation = 7;
    uint8_t* coverage = static_cast<uint8_t*>(ZCalloc(w * h, 1));
    // The last pixel of the old atlas. After a growth to 256 wide it must be found at 127 x 256 +
    // 127, which holds only if the rows were moved one by one to the new stride.
    coverage[127 * 128 + 127] = 9;
    uint8_t* rgba = nullptr;
    // A successful growth discards this buffer and sets the pointer to null. After a refusal the
    // test still owns it and frees it at the end.
    uint8_t* derived = static_cast<uint8_t*>(ZAlloc(16));
    // Slot 0 keeps key 0 and slot 1 holds an entry whose UVs match its rectangle in a 128-pixel
    // atlas: 64/128 = 0.5 and 32/128 = 0.25.
    ZGlyphEntry table[2] = {};
    table[1].key = 'x';
    table[1].info = ZGlyphInfo{64, 32, 128, 128, 0.5f, 0.25f, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(GrowGlyphAtlas(c.newWidth, c.newHeight, &w, &h, &coverage, &rgba, &derived, table, 2, &generation),
              c.ok);
    EXPECT_EQ(w, c.ok ? c.newWidth : 128);
    EXPECT_EQ(h, c.ok ? c.newHeight : 128);
    EXPECT_EQ(generation, c.ok ? 8 : 7);
    EXPECT_EQ(derived == nullptr, c.ok);
    EXPECT_EQ(coverage[127 * w + 127], 9);
    // The expected value follows from the size in force, so one check serves both outcomes: 64/256
    // = 0.25 after growing to 256 wide, and still 0.5 after a refusal.
    EXPECT_FLOAT_EQ(table[1].info.u0, 64.0f / static_cast<float>(w));
    EXPECT_FLOAT_EQ(table[1].info.v1, 128.0f / static_cast<float>(h));
    ZFree(coverage);
    ZFree(derived);
  }
}

TEST(GlyphMeasure, ItemsSelectorsCapacityAndFallbackAdvances) {
  REQUIRE_SYNTHETIC_FONTS();
  const auto& f = glyphtest::Synthetic();
  ZGlyphFont font;
  ASSERT_TRUE(font.Init(f.text.face, 40, 1));
  ASSERT_TRUE(font.AddFallback(f.color.face));
  // The measurer takes the address of a font pointer, which is why a null address and a null font
  // are separate cases further down.
  ZGlyphFont* fontPointer = &font;
  ZGlyphTextMeasurer& measurer = ZGlyphTextMeasurer::Instance();
  ZTextMeasureItem items[8];
  // The items start as non-zero bytes, so the zeros expected in the reserved field must have been
  // written by the measurer.
  std::memset(items, 0xAB, sizeof(items));

  // "A" + U+FE0F: the letter in colour, then the selector as its own item.
  ASSERT_EQ(measurer.MeasureText(&fontPointer, ZString("A\xEF\xB8\x8F"), items, 8), 2);
  EXPECT_EQ(items[0].codepoint, 0x41u);
  EXPECT_EQ(items[0].codepointAgain, 0x41u);
  EXPECT_FLOAT_EQ(items[0].advance, 700 * 0.04f);
  EXPECT_EQ(std::vector<uint8_t>(items[0].reserved, items[0].reserved + 8), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(items[1].codepoint, 0xFE0Fu);
  // The selector changes the face used for the letter before it and adds no width of its own.
  EXPECT_FLOAT_EQ(items[1].advance, 0);
  ZGlyphInfo g;
  ASSERT_TRUE(ZGlyphFont::GetGlyph(&font, 0x41 | kGlyphColorFlag, &g));
  EXPECT_EQ(g.isColor, 1);

  // U+231A + U+FE0E: the text square.
  ASSERT_EQ(measurer.MeasureText(&fontPointer, ZString("\xE2\x8C\x9A\xEF\xB8\x8E"), items, 8), 2);
  EXPECT_FLOAT_EQ(items[0].advance, 500 * 0.04f);

  // With room for three items, the text is cut after C and the return value counts the items
  // written, not the characters of the text.
  EXPECT_EQ(measurer.MeasureText(&fontPointer, ZString("ABCDE"), items, 3), 3);
  EXPECT_EQ(items[2].codepoint, 0x43u);
  EXPECT_EQ(measurer.MeasureText(&fontPointer, ZString(""), items, 3), 0);
  EXPECT_EQ(measurer.MeasureText(&fontPointer, ZString("A"), items, 0), 0);
  EXPECT_EQ(measurer.MeasureText(&fontPointer, ZString("A"), nullptr, 3), 0);
  EXPECT_EQ(measurer.MeasureText(nullptr, ZString("A"), items, 3), 0);

  // No usable glyph: half an em for ASCII, a full em beyond; nothing without
  // a font.
  font.ready = 0;
  // With the font marked not ready, both characters still get an item: 40 / 2 = 20 for the ASCII
  // letter and the full 40 for U+4E2D.
  ASSERT_EQ(measurer.MeasureText(&fontPointer, ZString("a\xE4\xB8\xAD"), items, 8), 2);
  EXPECT_FLOAT_EQ(items[0].advance, 20);
  EXPECT_FLOAT_EQ(items[1].advance, 40);
  ZGlyphFont* none = nullptr;
  // A valid address holding a null font still yields an item, with advance 0, whereas the null
  // address above yields no items at all.
  ASSERT_EQ(measurer.MeasureText(&none, ZString("a"), items, 8), 1);
  EXPECT_FLOAT_EQ(items[0].advance, 0);
  // The interface itself measures nothing.
  ZTextMeasurer plain;
  EXPECT_EQ(plain.MeasureText(&fontPointer, ZString("a"), items, 8), 0);
  EXPECT_TRUE(plain.PrepareText(ZString("a")));
}

// DejaVu Sans with Noto Color Emoji as fallback measuring "Aé😀中".
TEST(GlyphEndToEnd, DejaVuWithNotoColorEmoji) {
  const glyphtest::LoadedFont* dejavu = glyphtest::DejaVu();
  const glyphtest::LoadedFont* noto = glyphtest::Noto();
  GLYPH_REQUIRE(dejavu, "DejaVuSans.ttf (fonts-dejavu-core) is missing");
  GLYPH_REQUIRE(noto, "NotoColorEmoji.ttf (fonts-noto-color-emoji) is missing");
  // Glyphs are drawn at 16 x 2 = 32 pixels per em, while advances and offsets are reported at font
  // size 16.
  const float fontSize = 16, rasterScale = 2;
  ZGlyphFont font;
  ASSERT_TRUE(font.Init(dejavu->face, fontSize, rasterScale));
  ASSERT_TRUE(font.AddFallback(noto->face));
  ZGlyphFont* handle = &font;
  ZTextMeasureItem items[8];
  ASSERT_EQ(ZGlyphTextMeasurer::Instance().MeasureText(&handle, ZString("A\xC3\xA9\xF0\x9F\x98\x80\xE4\xB8\xAD"),
                                                        items, 8),
            4);
  const uint32_t cps[] = {0x41, 0xE9, 0x1F600, 0x4E2D};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(items[i].codepoint, cps[i]);
    // Only the emoji comes from the fallback. DejaVu Sans does not map U+4E2D, and
    // FontHorizontalMetrics then gives glyph 0's advance, the same .notdef the cache draws.
    const ZFontFace& face = i == 2 ? noto->face : dejavu->face;
    int advance = 0;
    FontHorizontalMetrics(&face, static_cast<int>(cps[i]), &advance, nullptr);
    float scale = fontSize * rasterScale / static_cast<float>(FontUnitsPerEm(&face));
    EXPECT_FLOAT_EQ(items[i].advance, static_cast<float>(advance) * scale / rasterScale) << i;
  }
  // A fallback is scaled by its own units per em, 32 / 2048 here. That is a power of two and exact
  // in a float, so plain equality works.
  EXPECT_EQ(font.fallbacks[0].scale, fontSize * rasterScale / 2048);

  // 中: nobody maps it, so the primary's .notdef box is drawn.
  ZGlyphInfo han = Get(font, 0x4E2D);
  int w, h;
  // Glyph 0 is rasterized directly at the font's scale to get the expected box size. The returned
  // buffer belongs to the caller and goes back through ZFree.
  uint8_t* notdef = RasterizeGlyph(&dejavu->face, font.scale, font.scale, 0, &w, &h, nullptr, nullptr);
  ASSERT_NE(notdef, nullptr);
  EXPECT_EQ(han.x1 - han.x0, w);
  EXPECT_EQ(han.y1 - han.y0, h);
  EXPECT_EQ(han.isColor, 0);
  ZFree(notdef);

  // 😀: the 109-ppem PNG decoded and resampled to 32 pixels per em.
  ZGlyphInfo emoji = Get(font, 0x1F600);
  EXPECT_EQ(emoji.isColor, 1);
  const int ew = emoji.x1 - emoji.x0, eh = emoji.y1 - emoji.y0;
  // The factor is about 0.2936, so the 136 x 128 image becomes 40 x 38 pixels. The top at 101
  // rounds to 30 pixels, which gives an offset of -30 / 2 = -15.
  const float t = 32.0f / 109;
  EXPECT_EQ(ew, static_cast<int>(std::round(136 * t)));
  EXPECT_EQ(eh, static_cast<int>(std::round(128 * t)));
  EXPECT_FLOAT_EQ(emoji.bearingX, 0);
  EXPECT_FLOAT_EQ(emoji.offsetY, -std::round(101 * t) / rasterScale);
  std::string out;
  GLYPH_REQUIRE(glyphtest::ColorOracle({"emoji", glyphtest::kNotoColorEmoji, "0x1F600", std::to_string(ew),
                                        std::to_string(eh)},
                                       &out),
                "pypng or fontTools failed: " + out);
  // The first line of the oracle's output is the expected image as hex, four bytes per pixel
  // without row padding.
  std::string want = glyphtest::Unhex(out.substr(0, out.find('\n')));
  // The comparison reads ew x eh x 4 bytes from this string, 6080 for 40 x 38, so a wrong length
  // has to stop the test first.
  ASSERT_EQ(want.size(), static_cast<size_t>(ew * eh * 4));
  ASSERT_NE(font.rgba, nullptr);
  int differing = 0;
  for (int y = 0; y < eh; ++y) {
    for (int x = 0; x < ew; ++x) {
      // The atlas steps by its full width from row to row, while the oracle's image steps by ew,
      // so each side needs its own index.
      size_t at = static_cast<size_t>(emoji.y0 + y) * static_cast<size_t>(font.atlasWidth) + emoji.x0 + x;
      const uint8_t* p = font.rgba + at * 4;
      const uint8_t* q = reinterpret_cast<const uint8_t*>(want.data()) + (static_cast<size_t>(y) * ew + x) * 4;
      differing += std::memcmp(p, q, 4) != 0;
      // For a colour glyph the coverage plane holds the alpha of the same pixel.
      EXPECT_EQ(font.coverage[at], q[3]);
    }
  }
  // Colour differences are counted and reported once, and a single unequal byte in a pixel is
  // enough to count it.
  EXPECT_EQ(differing, 0);
}

}  // namespace
