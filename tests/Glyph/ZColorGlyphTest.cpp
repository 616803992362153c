// The colour glyph tables: sbix and COLR/CPAL on a font written by fontTools,
// CBLC/CBDT on Noto Color Emoji against fontTools' reading of it, and
// tables built here for the index and image formats Noto does not use and
// for malformed records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

#include "ColorTestFonts.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZulvarUI/Glyph/ZColorGlyph.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"

using namespace zulvar;
using glyphtest::Bytes;

namespace {

// Copies the bitmap into a string so cases can compare by value, with "" standing for a null
// return. *ppem is zeroed first and so is defined either way; the origins are written only when a
// bitmap was found, so a caller's starting values survive a miss.
std::string Sbix(const ZFontFace& face, int glyph, float wanted, int* ppem, int* originX = nullptr,
                 int* originY = nullptr) {
  int length = -1, x = 0, y = 0;
  *ppem = 0;
  const uint8_t* png = FontSbixBitmap(&face, glyph, wanted, &length, ppem, &x, &y);
  if (!png) return "";
  if (originX) *originX = x;
  if (originY) *originY = y;
  return std::string(reinterpret_cast<const char*>(png), static_cast<size_t>(length));
}

// Each case goes through the Sbix helper at a wanted size, and the strike that answers must bring
// its own ppem, PNG and origin together. A mix-up between strikes therefore shows even when the
// bitmap itself is right.
TEST(ColorSbix, StrikeChoiceAndDupes) {
  REQUIRE_SYNTHETIC_FONTS();
  const auto& f = glyphtest::Synthetic();
  const ZFontFace& face = f.color.face;
  int img = f.colorGlyph.at("img"), dupe1 = f.colorGlyph.at("dupe1"), dupe2 = f.colorGlyph.at("dupe2");
  struct Case {
    int glyph;
    float wanted;
    int ppem;  // 0: nothing
  };
  // The strikes are 20, 40 and 64. The smallest one not below the wanted size wins, else the
  // largest: 32 gives 40, exactly 40 stays at 40, 40.5 moves up to 64, and 96 falls back to 64.
  // dupe1 returns the same PNG as img at the same strike, while dupe2 returns nothing. The last
  // rows cover ids just outside the range, -1 and numGlyphs.
  const Case cases[] = {
      {img, 32, 40},    {img, 96, 64},   {img, 20, 20},   {img, 1, 20},      {img, 40, 40},
      {img, 40.5f, 64}, {dupe1, 32, 40}, {dupe1, 96, 64}, {dupe2, 32, 0},    {0, 32, 0},
      {-1, 32, 0},      {face.numGlyphs, 32, 0},
  };
  // The origin offsets the oracle gave each strike.
  const std::map<int, std::pair<int, int>> origins = {{20, {1, -1}}, {40, {2, -3}}, {64, {3, -5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "glyph " << c.glyph << " wanted " << c.wanted);
    // 99 is no strike's origin, so an offset that is never written fails the comparisons below.
    int ppem, x = 99, y = 99;
    std::string png = Sbix(face, c.glyph, c.wanted, &ppem, &x, &y);
    // Rows that expect nothing must leave here, because ppem 0 is not a key of sbixPng or origins
    // and at() would throw.
    if (c.ppem == 0) {
      EXPECT_EQ(png, "");
      continue;
    }
    EXPECT_EQ(ppem, c.ppem);
    EXPECT_EQ(png, f.sbixPng.at(c.ppem));
    EXPECT_EQ(x, origins.at(c.ppem).first);
    EXPECT_EQ(y, origins.at(c.ppem).second);
  }
}

// One strike of ppem 30 over 8 glyphs whose records are given raw.
std::string SbixTable(const std::vector<std::string>& records, uint32_t numStrikes = 1, int ppem = 30,
                      int recordsShift = 0) {
  Bytes strike;
  strike.U16(ppem).U16(72);
  // Offsets count from the start of the strike: 4 bytes of ppem and resolution, then nine 4-byte
  // offsets, one per glyph and one that ends the last record. The first record is therefore at
  // byte 40.
  uint32_t at = 4 + 4 * 9;
  for (int g = 0; g < 8; ++g) {
    strike.U32(at);
    // Glyphs beyond the given records repeat the current offset, which makes their records zero
    // bytes long, the table's way of saying there is no bitmap.
    if (g < static_cast<int>(records.size())) at += static_cast<uint32_t>(records[g].size());
  }
  // This offset ends the record of glyph 7. A shift of 1 makes that record claim one byte more
  // than the table holds.
  strike.U32(at + static_cast<uint32_t>(recordsShift));
  for (const std::string& r : records) strike.Raw(r);
  Bytes table;
  // The header is 12 bytes with its single strike offset, hence the 12. Just one offset is written
  // whatever numStrikes says, so a larger number makes the header claim offsets that are not
  // there.
  table.U16(1).U16(1).U32(numStrikes).U32(12).Raw(strike.s);
  return table.s;
}

// A record is an 8-byte header, two zero origin offsets and a four-character type, followed by the
// data. Exactly four characters are read from type, so it must not be shorter.
std::string Record(const char* type, const std::string& data) {
  return Bytes().U16(0).U16(0).Raw(std::string(type, 4)).Raw(data).s;
}

TEST(ColorSbix, MalformedRecordsGiveNothing) {
  // 11 bytes: the 8-byte header and three of data. Cutting it to 7 in the cases below ends it
  // inside the type tag.
  std::string png = Record("png ", "abc");
  std::string none;
  struct Case {
    const char* name;
    std::vector<std::string> records;
    int glyph;
    uint32_t numStrikes;
    int ppem;
    int recordsShift;  // added to the offset that ends the last glyph's record
    std::string want;  // "" for nothing
  };
  // Dupe ids holding a zero byte need an explicit length, or the literal would end at the zero.
  // The id 0x0100 is 256, far past the 8 glyphs. With 1000 strikes the offsets alone would need
  // 4000 bytes in a table of 63. In the shifted case the extra byte exists in the file as
  // alignment padding, so only a check against the table's own length of 63 notices it.
  const Case cases[] = {
      {"a good record", {none, png}, 1, 1, 30, 0, "abc"},
      {"a record of 7 bytes", {none, png.substr(0, 7)}, 1, 1, 30, 0, ""},
      {"a record of exactly the header", {none, Record("png ", "")}, 1, 1, 30, 0, ""},
      {"a dupe without its glyph id", {none, Record("dupe", "\x01")}, 1, 1, 30, 0, ""},
      {"a dupe of a record of 7 bytes", {none, png.substr(0, 7), Record("dupe", std::string("\0\x01", 2))}, 2, 1,
       30, 0, ""},
      {"another graphic type", {none, Record("jpg ", "abc")}, 1, 1, 30, 0, ""},
      {"a dupe past the glyph count", {none, Record("dupe", std::string("\x01\x00", 2))}, 1, 1, 30, 0, ""},
      {"more strikes than offsets", {none, png}, 1, 1000, 30, 0, ""},
      {"a strike of ppem 0", {none, png}, 1, 1, 0, 0, ""},
      {"the last record as it should end", {none, none, none, none, none, none, none, png}, 7, 1, 30, 0, "abc"},
      {"the last record running past the table", {none, none, none, none, none, none, none, png}, 7, 1, 30, 1, ""},
      {"a glyph without a record", {none, png}, 0, 1, 30, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glyphtest::LoadedFont font;
    // Loading has to succeed even with a malformed sbix table, so that the refusal checked below
    // comes from the bitmap lookup and not from the loader.
    ASSERT_TRUE(font.Load(glyphtest::BuildFont(
        {{"head", glyphtest::Head(1000, 0)}, {"maxp", glyphtest::Maxp(8)},
         {"sbix", SbixTable(c.records, c.numStrikes, c.ppem, c.recordsShift)}})));
    int ppem;
    EXPECT_EQ(Sbix(font.face, c.glyph, 20, &ppem), c.want);
  }
}

// COLR at scales where the layer boxes fall on whole pixels: composition
// checked pixel by pixel against the layers' own coverage.
struct Layer {
  // One byte per pixel, row by row with no padding, so pixel x,y is at y * w + x.
  std::vector<uint8_t> coverage;
  int w = 0, h = 0, left = 0, top = 0;
};

// Draws one glyph by itself at the same scale in both directions, as the reference for the
// composed images. The buffer is copied and released here; when the rasterizer returns null,
// coverage stays empty.
Layer Rasterize(const ZFontFace& face, int glyph, float scale) {
  Layer l;
  uint8_t* b = RasterizeGlyph(&face, scale, scale, glyph, &l.w, &l.h, &l.left, &l.top);
  if (b) l.coverage.assign(b, b + l.w * l.h);
  ZFree(b);
  return l;
}

// A composed glyph copied out of the renderer's buffer. ok tells a refused glyph from a drawn one.
// Pixels are four bytes, red, green, blue, alpha, and At takes positions relative to the image's
// own left and top without checking them, so callers must stay within w and h.
struct Image {
  std::vector<uint8_t> rgba;
  int w = 0, h = 0, left = 0, top = 0;
  bool textOnly = false;
  bool ok = false;
  const uint8_t* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * w + x) * 4]; }
};

// Runs the renderer and takes its buffer over into an Image, freeing the original. On a refusal
// rgba stays empty and ok false, so tests check ok before they call At.
Image Colr(const ZFontFace& face, int glyph, float scale) {
  Image im;
  uint8_t* p = RenderColrGlyph(&face, glyph, scale, &im.w, &im.h, &im.left, &im.top, &im.textOnly);
  im.ok = p != nullptr;
  if (p) im.rgba.assign(p, p + static_cast<size_t>(im.w) * im.h * 4);
  ZFree(p);
  return im;
}

TEST(ColorColr, LayersComposeOverEachOtherInOrder) {
  REQUIRE_SYNTHETIC_FONTS();
  const auto& f = glyphtest::Synthetic();
  const ZFontFace& face = f.color.face;
  const float scale = 0.037f;  // edges off the pixel grid: partial coverage too
  Layer sq = Rasterize(face, f.colorGlyph.at("sq"), scale);
  // An empty reference would let the pixel loops below pass without comparing anything.
  ASSERT_GT(sq.w, 0);

  // One red layer: the alpha is the coverage and the colour pure red.
  Image red = Colr(face, f.colorGlyph.at("red"), scale);
  ASSERT_TRUE(red.ok);
  EXPECT_FALSE(red.textOnly);
  // Equal boxes are what allow the same x,y to address both the image and the reference coverage
  // in the loop.
  ASSERT_EQ(std::vector<int>({red.w, red.h, red.left, red.top}), std::vector<int>({sq.w, sq.h, sq.left, sq.top}));
  int full = 0;
  for (int y = 0; y < sq.h; ++y) {
    for (int x = 0; x < sq.w; ++x) {
      const uint8_t* p = red.At(x, y);
      uint8_t c = sq.coverage[y * sq.w + x];
      ASSERT_EQ(p[3], c) << x << "," << y;
      // Colour is not multiplied by alpha: a pixel with coverage 100 must read 255, 0, 0, 100.
      // Where nothing is covered the colour bytes must be zero as well.
      if (c == 0) {
        EXPECT_EQ(p[0] + p[1] + p[2], 0);
      } else {
        EXPECT_EQ(std::vector<int>({p[0], p[1], p[2]}), std::vector<int>({255, 0, 0}));
      }
      full += c == 255;
    }
  }
  // Makes sure there are plenty of fully covered pixels, since the blending check below skips all
  // others.
  EXPECT_GT(full, 200);

  // Blue at alpha 128 over red: where both cover fully, red x 127/255 and
  // blue x 128/255, opaque. The order is the layer order.
  Image mix = Colr(face, f.colorGlyph.at("mix"), scale);
  ASSERT_TRUE(mix.ok);
  for (int y = 0; y < sq.h; ++y) {
    for (int x = 0; x < sq.w; ++x) {
      if (sq.coverage[y * sq.w + x] != 255) continue;
      const uint8_t* p = mix.At(x, y);
      // Red starts at 255 and keeps 255 x 127/255 = 127, and blue adds 255 x 128/255 = 128. Drawn
      // in the opposite order, the opaque red would hide the blue and leave 255, 0, 0.
      ASSERT_EQ(std::vector<int>({p[0], p[1], p[2], p[3]}), std::vector<int>({127, 0, 128, 255}));
    }
  }
}

TEST(ColorColr, TextColourOnlyUnionBoxAndLimits) {
  REQUIRE_SYNTHETIC_FONTS();
  const auto& f = glyphtest::Synthetic();
  const ZFontFace& face = f.color.face;
  const float scale = 0.04f;
  // Two text-colour layers: the union of their boxes, drawn black.
  Layer sq = Rasterize(face, f.colorGlyph.at("sq"), scale);
  Layer bar = Rasterize(face, f.colorGlyph.at("barL"), scale);
  Image text = Colr(face, f.colorGlyph.at("textonly"), scale);
  ASSERT_TRUE(text.ok);
  EXPECT_TRUE(text.textOnly);
  // The image must start at the smaller left and top of the two layers and reach the larger right
  // and bottom, so the size is the far edge minus the near one.
  int left = std::min(sq.left, bar.left), top = std::min(sq.top, bar.top);
  EXPECT_EQ(text.left, left);
  EXPECT_EQ(text.top, top);
  EXPECT_EQ(text.w, std::max(sq.left + sq.w, bar.left + bar.w) - left);
  EXPECT_EQ(text.h, std::max(sq.top + sq.h, bar.top + bar.h) - top);
  for (size_t i = 0; i < text.rgba.size(); i += 4) EXPECT_EQ(text.rgba[i] + text.rgba[i + 1] + text.rgba[i + 2], 0);
  // Moves the bar's corner from glyph coordinates into the image by subtracting the union's
  // origin. Full alpha there shows that the layer was placed at its own offset and not at the
  // image's corner.
  EXPECT_EQ(text.At(bar.left - left, bar.top - top)[3], 255);

  // Two bars 1000 units apart, each well inside the limit: a union of 4000
  // pixels is drawn, one of 4600 is refused.
  Image wide = Colr(face, f.colorGlyph.at("wide"), 4.0f);
  ASSERT_TRUE(wide.ok);
  // At scale 4 the union measures 4000 by 400, so it spans 1000 by 100 font units; at 4.6 the same
  // width becomes 4600. The size limit therefore has to be applied to the union, as neither bar
  // reaches it alone.
  EXPECT_EQ(wide.w, 4000);
  EXPECT_EQ(wide.h, 400);
  EXPECT_FALSE(Colr(face, f.colorGlyph.at("wide"), 4.6f).ok);
  // No COLR record, or a glyph out of range.
  EXPECT_FALSE(Colr(face, f.colorGlyph.at("img"), scale).ok);
  EXPECT_FALSE(Colr(face, -1, scale).ok);
  // Null arrays go with a capacity of 0, which asks for the count alone.
  EXPECT_EQ(FontColrLayers(&face, f.colorGlyph.at("img"), nullptr, nullptr, 0), 0);
}

// COLR and CPAL tables built here, for the records fontTools always writes
// correctly.
std::string ColrTable(const std::vector<std::array<int, 3>>& bases, const std::vector<std::pair<int, int>>& layers,
                      int claimedLayers, int baseAt = 14) {
  Bytes b;
  // The layers follow the 6-byte base records directly: five bases after the 14-byte header put
  // them at byte 44. claimedLayers is written as given and may differ from the number of layers
  // present, which lets a case make the header lie.
  uint32_t layerAt = static_cast<uint32_t>(baseAt + 6 * bases.size());
  b.U16(0).U16(static_cast<int>(bases.size())).U32(static_cast<uint32_t>(baseAt)).U32(layerAt).U16(claimedLayers);
  for (const auto& r : bases) b.U16(r[0]).U16(r[1]).U16(r[2]);
  for (const auto& l : layers) b.U16(l.first).U16(l.second);
  return b.s;
}

// Base records are listed by ascending glyph id, as the format requires for searching. Each case
// builds a font around its table and asks for one glyph, including ids that fall between records
// or after the last.
TEST(ColorColr, BaseRecordSearchAndBounds) {
  // Five base records (glyph, first layer, count): the search must find each.
  std::vector<std::array<int, 3>> bases = {{2, 0, 1}, {4, 1, 2}, {7, 3, 1}, {9, 4, 1}, {12, 5, 1}};
  // Pairs of layer glyph and palette index. The glyph ids rise from 20, so the first id returned
  // reveals which layer record was read; 0xFFFF is the format's index for the text colour.
  std::vector<std::pair<int, int>> layers = {{20, 0}, {21, 1}, {22, 2}, {23, 3}, {24, 4}, {25, 0xFFFF}};
  struct Case {
    const char* name;
    std::string colr;
    int glyph;
    int count;
    int firstLayerGlyph;
  };
  // Glyph 12 uses layer 5, which needs six layers, so a claim of 5 refuses it. Glyph 4 needs
  // layers 1 and 2 while the shortened table holds just layer 0. Cutting at 30 bytes ends the
  // table before the last base record, which occupies bytes 38 to 43.
  const Case cases[] = {
      {"first", ColrTable(bases, layers, 6), 2, 1, 20},
      {"two layers", ColrTable(bases, layers, 6), 4, 2, 21},
      {"middle", ColrTable(bases, layers, 6), 7, 1, 23},
      {"last", ColrTable(bases, layers, 6), 12, 1, 25},
      {"absent between", ColrTable(bases, layers, 6), 8, 0, 0},
      {"absent past the end", ColrTable(bases, layers, 6), 13, 0, 0},
      {"layers past numLayerRecords", ColrTable(bases, layers, 5), 12, 0, 0},
      {"layer records past the table", ColrTable(bases, {{20, 0}}, 6), 4, 0, 0},
      {"base records past the table", ColrTable(bases, layers, 6).substr(0, 30), 12, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glyphtest::LoadedFont font;
    ASSERT_TRUE(font.Load(glyphtest::BuildFont(
        {{"head", glyphtest::Head(1000, 0)}, {"maxp", glyphtest::Maxp(30)}, {"COLR", c.colr}})));
    uint32_t ids[4] = {}, palette[4] = {};
    // The result is the full number of layers even when the arrays are smaller: glyph 4 returns 2
    // although the capacity of 1 lets only one entry be written.
    EXPECT_EQ(FontColrLayers(&font.face, c.glyph, ids, palette, 1), c.count);
    if (c.count) {
      EXPECT_EQ(ids[0], static_cast<uint32_t>(c.firstLayerGlyph));
      EXPECT_EQ(ids[1], 0u);  // capacity 1: nothing past it
    }
  }
}

TEST(ColorCpal, PaletteZeroStartsAtItsFirstRecordIndex) {
  // Two entries per palette; palette 0 starts at record 2. Records are
  // stored blue, green, red, alpha.
  auto cpal = [](int numRecords, int recordsPresent) {
    Bytes b;
    // Two entries, two palettes and the claimed record count; the records begin at 16, after 12
    // bytes of header and the two first-record indices, 2 and 0.
    b.U16(0).U16(2).U16(2).U16(numRecords).U32(16).U16(2).U16(0);
    // Record i holds i, 10 + i, 20 + i and 30 + i, so a wrong record or swapped channels give
    // different numbers.
    for (int i = 0; i < recordsPresent; ++i) b.U8(i).U8(10 + i).U8(20 + i).U8(30 + i);
    return b.s;
  };
  struct Case {
    const char* name;
    std::string table;
    int index;
    int blue;  // -1: false
  };
  // Entry 1 of palette 0 is record 2 + 1 = 3. It is refused when the header claims 3 records,
  // though a fourth is present, and also when 4 are claimed but the table ends after three, at
  // byte 28, just where record 3 would start.
  const Case cases[] = {
      {"entry 0", cpal(4, 4), 0, 2},
      {"entry 1", cpal(4, 4), 1, 3},
      {"past the entries", cpal(4, 4), 2, -1},
      {"negative", cpal(4, 4), -1, -1},
      {"past numColorRecords", cpal(3, 4), 1, -1},
      {"record past the table", cpal(4, 3), 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glyphtest::LoadedFont font;
    ASSERT_TRUE(font.Load(glyphtest::BuildFont(
        {{"head", glyphtest::Head(1000, 0)}, {"maxp", glyphtest::Maxp(30)}, {"CPAL", c.table}})));
    uint8_t out[4] = {};
    EXPECT_EQ(FontCpalColor(&font.face, c.index, out), c.blue >= 0);
    if (c.blue >= 0) {
      // The bytes come out in stored order, blue first, so a caller that wants RGBA has to swap
      // them.
      EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>({c.blue, 10 + c.blue, 20 + c.blue, 30 + c.blue}));
    }
  }
  EXPECT_FALSE(FontCpalColor(nullptr, 0, nullptr));
}

// CBDT on Noto Color Emoji: one strike of 109 ppem, index format 1, image
// format 17.
TEST(ColorCbdt, NotoColorEmojiAsFontTools) {
  const glyphtest::LoadedFont* noto = glyphtest::Noto();
  GLYPH_REQUIRE(noto, "NotoColorEmoji.ttf (fonts-noto-color-emoji) is missing");
  std::vector<std::string> args = {"cbdt", glyphtest::kNotoColorEmoji};
  const int cps[] = {0x1F600, 0x1F60D, 0x2764, 0x1F44D, 0x1F389, 0x1F680, 0x1F30D, 0x1F4A9, 0x1F914, 0x1F525,
                     0x2705,  0x231A,  0x1F1E6, 0x1F3F4, 0x1FAF8, 0x1F9FF, 0x1F004, 0x26BD, 0x1F34E, 0x0023};
  for (int cp : cps) args.push_back(std::to_string(cp));
  std::string out;
  GLYPH_REQUIRE(glyphtest::ColorOracle(args, &out), "fontTools oracle failed: " + out);
  std::istringstream in(out);
  int rows = 0;
  int cp, gid, w, h, bx, by, advance;
  std::string hex;
  // Reading stops at the first row that does not parse, so short or damaged oracle output ends the
  // loop without an error; the row count after it catches that.
  while (in >> cp >> gid >> w >> h >> bx >> by >> advance >> hex) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << cp);
    ++rows;
    // Sizes below, at and above the single strike must all return its bitmap unscaled.
    for (int wanted : {16, 109, 300}) {
      int length = 0, ppem = 0, width = 0, height = 0, bearingX = 99, bearingY = 99;
      const uint8_t* png =
          FontCbdtBitmap(&noto->face, gid, wanted, &length, &ppem, &width, &height, &bearingX, &bearingY);
      ASSERT_NE(png, nullptr);
      EXPECT_EQ(ppem, 109);
      EXPECT_EQ(std::vector<int>({width, height, bearingX, bearingY}), std::vector<int>({w, h, bx, by}));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(png), static_cast<size_t>(length)),
                glyphtest::Unhex(hex));
    }
    // Fixed numbers for one emoji check the oracle's row itself, beyond its agreement with the
    // reader. The hex has two digits per byte, hence the division.
    if (cp == 0x1F600) {
      EXPECT_EQ(w, 136);
      EXPECT_EQ(h, 128);
      EXPECT_EQ(hex.size() / 2, 3296u);
    }
  }
  EXPECT_EQ(rows, 20);
  int length, ppem, width, height, bx2, by2;
  // Glyph 0 has no bitmap here, and numGlyphs is the first id past the valid ones.
  EXPECT_EQ(FontCbdtBitmap(&noto->face, 0, 109, &length, &ppem, &width, &height, &bx2, &by2), nullptr);
  EXPECT_EQ(FontCbdtBitmap(&noto->face, noto->face.numGlyphs, 109, &length, &ppem, &width, &height, &bx2, &by2),
            nullptr);
}

// CBLC/CBDT built here: every index format, image formats 18 and 19, the
// strike choice with a bitDepth 8 strike, and bad data lengths.
struct CbdtImage {
  // Written into the table by index formats 4 and 5 only. In formats 1 to 3 the glyph follows from
  // the position, so images must be listed without gaps starting at the subtable's first glyph.
  int glyph;
  std::string bytes;  // the image as stored (metrics, length, PNG)
};
struct CbdtSub {
  int first, last, indexFormat, imageFormat;
  std::vector<CbdtImage> images;
  int imageSize = 0;  // formats 2 and 5: every image padded to it
};
// One CBLC size record with its subtables. start and end are the glyph range the record declares,
// stored separately from the ranges in subs, so the two have to be kept in step by hand.
struct CbdtStrike {
  int ppemY, bitDepth, start, end;
  std::vector<CbdtSub> subs;
};

// Image format 17: five bytes of metrics, the data length, then the PNG. A length of 0 means the
// real size, so a stored length of zero is possible only with an empty png. Negative bearings work
// because U8 keeps the low byte, -3 becoming 0xFD.
std::string SmallImage(int h, int w, int bx, int by, const std::string& png, uint32_t length = 0) {
  return Bytes().U8(h).U8(w).U8(bx).U8(by).U8(w).U32(length ? length : static_cast<uint32_t>(png.size())).Raw(png).s;
}
// Image format 18: the same layout with eight bytes of metrics, which add the vertical bearings
// and advance.
std::string BigImage(int h, int w, int bx, int by, const std::string& png) {
  return Bytes().U8(h).U8(w).U8(bx).U8(by).U8(w).U8(0).U8(0).U8(h).U32(static_cast<uint32_t>(png.size())).Raw(png).s;
}
// Image format 19 carries no metrics of its own, so they must come from the index subtable;
// kSubMetrics supplies them for index formats 2 and 5.
std::string BareImage(const std::string& png) { return Bytes().U32(static_cast<uint32_t>(png.size())).Raw(png).s; }
// bigGlyphMetrics of index formats 2 and 5 (height 9, width 11, bearings -2, 7).
const std::string kSubMetrics = Bytes().U8(9).U8(11).U8(0xFE).U8(7).U8(11).U8(0).U8(0).U8(9).s;

// Writes both tables in one pass, because the index in CBLC needs the position of each image in
// CBDT. Size records and index arrays grow in separate buffers and are joined at the end, so
// offsets are computed from the known size of what will precede them.
void BuildCbdt(const std::vector<CbdtStrike>& strikes, std::string* cblcOut, std::string* cbdtOut) {
  Bytes cbdt;
  cbdt.U32(0x00030000);
  Bytes records, arrays;
  // 8 bytes of header and 48 per size record: 16 for the four fields, 24 of zeroed line metrics
  // and 8 for the range, sizes, depth and flags.
  uint32_t arraysAt = static_cast<uint32_t>(8 + 48 * strikes.size());
  for (const CbdtStrike& s : strikes) {
    uint32_t arrayAt = arraysAt + static_cast<uint32_t>(arrays.s.size());
    records.U32(arrayAt).U32(0).U32(static_cast<uint32_t>(s.subs.size())).U32(0);
    for (int i = 0; i < 24; ++i) records.U8(0);
    records.U16(s.start).U16(s.end).U8(s.ppemY).U8(s.ppemY).U8(s.bitDepth).U8(1);
    Bytes entries, bodies;
    // Subtable offsets count from the start of this strike's array, so the 8-byte entries that
    // come first are included.
    uint32_t bodiesAt = static_cast<uint32_t>(8 * s.subs.size());
    for (const CbdtSub& sub : s.subs) {
      entries.U16(sub.first).U16(sub.last).U32(bodiesAt + static_cast<uint32_t>(bodies.s.size()));
      // Taken before the images are appended, and counted from the start of CBDT including its
      // 4-byte version; the very first image is at 4.
      uint32_t dataAt = static_cast<uint32_t>(cbdt.s.size());
      bodies.U16(sub.indexFormat).U16(sub.imageFormat).U32(dataAt);
      std::vector<uint32_t> offsets;
      uint32_t at = 0;
      for (const CbdtImage& im : sub.images) {
        std::string bytes = im.bytes;
        // Only the stored image is padded; its length field keeps the PNG size. "P4" takes 4 + 2 =
        // 6 bytes and grows to 12 while still declaring 2. A larger image would be cut, so
        // imageSize must cover the longest.
        if (sub.imageSize) bytes.resize(static_cast<size_t>(sub.imageSize), '\0');
        offsets.push_back(at);
        at += static_cast<uint32_t>(bytes.size());
        cbdt.Raw(bytes);
      }
      // One offset more than there are images, so that the last image has an end as well. An index
      // format without a case below gets its 8-byte header and nothing else.
      offsets.push_back(at);
      switch (sub.indexFormat) {
        case 1:
          for (uint32_t o : offsets) bodies.U32(o);
          break;
        case 3:
          for (uint32_t o : offsets) bodies.U16(static_cast<int>(o));
          // An odd number of 16-bit values would leave the next subtable off its 4-byte alignment.
          if (offsets.size() % 2) bodies.U16(0);
          break;
        case 2:
          bodies.U32(static_cast<uint32_t>(sub.imageSize)).Raw(kSubMetrics);
          break;
        case 4:
          bodies.U32(static_cast<uint32_t>(sub.images.size()));
          for (size_t i = 0; i < offsets.size(); ++i) {
            // The pair after the last image has glyph 0 and exists for its offset, which ends the
            // image before it.
            bodies.U16(i < sub.images.size() ? sub.images[i].glyph : 0).U16(static_cast<int>(offsets[i]));
          }
          break;
        case 5:
          // No offsets are stored: an image's place is its position in the glyph list times the
          // image size. With glyphs 13 and 15 and size 10, glyph 15 is at 10.
          bodies.U32(static_cast<uint32_t>(sub.imageSize)).Raw(kSubMetrics).U32(
              static_cast<uint32_t>(sub.images.size()));
          for (const CbdtImage& im : sub.images) bodies.U16(im.glyph);
          if (sub.images.size() % 2) bodies.U16(0);
          break;
      }
    }
    arrays.Raw(entries.s).Raw(bodies.s);
  }
  *cblcOut = Bytes().U32(0x00030000).U32(static_cast<uint32_t>(strikes.size())).Raw(records.s).Raw(arrays.s).s;
  *cbdtOut = cbdt.s;
}

TEST(ColorCbdt, IndexAndImageFormatsBuiltHere) {
  // Most strikes share ppem 30 but cover separate glyph ranges, so the lookup has to pick by glyph
  // as well as by size. Glyph 18 alone is in several strikes, which isolates the choice by size
  // and bit depth.
  const std::vector<CbdtStrike> strikes = {
      {30, 32, 1, 3, {{1, 3, 1, 17, {{1, SmallImage(5, 6, 1, 4, "P1")}, {2, SmallImage(7, 8, -3, 9, "PNG2")},
                                      {3, SmallImage(1, 1, 0, 0, "P3")}}}}},
      {30, 32, 4, 6, {{4, 6, 2, 19, {{4, BareImage("P4")}, {5, BareImage("P5x")}, {6, BareImage("P6")}}, 12}}},
      {30, 32, 7, 9, {{7, 9, 3, 18, {{7, BigImage(2, 3, 4, 5, "P7")}, {8, BigImage(6, 7, -8, -9, "P8")},
                                      {9, BigImage(1, 1, 1, 1, "P9")}}}}},
      {30, 32, 10, 12, {{10, 12, 4, 17, {{10, SmallImage(3, 3, 0, 3, "P10")}, {12, SmallImage(4, 4, 1, 4, "P12")}}}}},
      {30, 32, 13, 16, {{13, 16, 5, 19, {{13, BareImage("P13")}, {15, BareImage("P15")}}, 10}}},
      {30, 32, 17, 17, {{17, 17, 3, 19, {{17, BareImage("P17")}}}}},
      // Glyph 18 in three strikes, listed out of order; the 20-ppem one has
      // bitDepth 8.
      {64, 32, 18, 18, {{18, 18, 1, 17, {{18, SmallImage(1, 1, 0, 0, "S64")}}}}},
      {20, 8, 18, 18, {{18, 18, 1, 17, {{18, SmallImage(1, 1, 0, 0, "S20")}}}}},
      {40, 32, 18, 18, {{18, 18, 1, 17, {{18, SmallImage(1, 1, 0, 0, "S40")}}}}},
      // Data lengths: top bit set, zero, longer than the image.
      {30, 32, 19, 21, {{19, 21, 1, 17, {{19, SmallImage(1, 1, 0, 0, "P19", 0x80000003u)},
                                         {20, SmallImage(1, 1, 0, 0, "", 0)},
                                         {21, SmallImage(1, 1, 0, 0, "P21", 4)}}}}},
      // An index format this engine does not know.
      {30, 32, 22, 22, {{22, 22, 6, 17, {{22, SmallImage(1, 1, 0, 0, "P22")}}}}},
  };
  std::string cblc, cbdt;
  BuildCbdt(strikes, &cblc, &cbdt);
  glyphtest::LoadedFont font;
  ASSERT_TRUE(font.Load(glyphtest::BuildFont(
      {{"head", glyphtest::Head(1000, 0)}, {"maxp", glyphtest::Maxp(30)}, {"CBLC", cblc}, {"CBDT", cbdt}})));
  struct Case {
    int glyph, wanted;
    std::string png;  // "" for nothing
    int ppem, w, h, bx, by;
  };
  // Glyph 18 at 20 skips the 8-bit strike of that size and gets 40; 41 and 100 both get 64. Glyphs
  // 11, 14 and 16 lie inside a range but not in its glyph list. Glyph 17 has an image without
  // metrics under an index format that supplies none. 19 to 21 declare unusable lengths, such as 4
  // for the three bytes of P21, and no strike covers 23.
  const Case cases[] = {
      {1, 30, "P1", 30, 6, 5, 1, 4},       {2, 30, "PNG2", 30, 8, 7, -3, 9},  {3, 30, "P3", 30, 1, 1, 0, 0},
      {4, 30, "P4", 30, 11, 9, -2, 7},     {5, 30, "P5x", 30, 11, 9, -2, 7},  {6, 30, "P6", 30, 11, 9, -2, 7},
      {7, 30, "P7", 30, 3, 2, 4, 5},       {8, 30, "P8", 30, 7, 6, -8, -9},   {10, 30, "P10", 30, 3, 3, 0, 3},
      {11, 30, "", 0, 0, 0, 0, 0},         {12, 30, "P12", 30, 4, 4, 1, 4},   {13, 30, "P13", 30, 11, 9, -2, 7},
      {14, 30, "", 0, 0, 0, 0, 0},         {15, 30, "P15", 30, 11, 9, -2, 7}, {16, 30, "", 0, 0, 0, 0, 0},
      {17, 30, "", 0, 0, 0, 0, 0},         {18, 20, "S40", 40, 1, 1, 0, 0},   {18, 32, "S40", 40, 1, 1, 0, 0},
      {18, 41, "S64", 64, 1, 1, 0, 0},     {18, 100, "S64", 64, 1, 1, 0, 0},  {19, 30, "", 0, 0, 0, 0, 0},
      {20, 30, "", 0, 0, 0, 0, 0},         {21, 30, "", 0, 0, 0, 0, 0},       {22, 30, "", 0, 0, 0, 0, 0},
      {23, 30, "", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "glyph " << c.glyph << " wanted " << c.wanted);
    int length = 0, ppem = 0, w = 0, h = 0, bx = 0, by = 0;
    const uint8_t* png = FontCbdtBitmap(&font.face, c.glyph, c.wanted, &length, &ppem, &w, &h, &bx, &by);
    if (c.png.empty()) {
      EXPECT_EQ(png, nullptr);
      continue;
    }
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png), static_cast<size_t>(length)), c.png);
    EXPECT_EQ(std::vector<int>({ppem, w, h, bx, by}), std::vector<int>({c.ppem, c.w, c.h, c.bx, c.by}));
  }
  // Cut short anywhere, the tables give nothing or a PNG inside the data.
  for (size_t cut = 0; cut < cblc.size(); cut += 7) {
    glyphtest::LoadedFont cutFont;
    // Both tables are shortened, CBDT by the remainder so that its cut stays within its own size.
    // The font still has to load, which leaves the damage to the bitmap lookup.
    ASSERT_TRUE(cutFont.Load(glyphtest::BuildFont({{"head", glyphtest::Head(1000, 0)},
                                                   {"maxp", glyphtest::Maxp(30)},
                                                   {"CBLC", cblc.substr(0, cut)},
                                                   {"CBDT", cbdt.substr(0, cut % cbdt.size())}})));
    // Runs through all the glyphs built above and the ids on either side, 0 and 23.
    for (int g = 0; g < 24; ++g) {
      int length = 0, ppem, w, h, bx, by;
      const uint8_t* png = FontCbdtBitmap(&cutFont.face, g, 30, &length, &ppem, &w, &h, &bx, &by);
      if (png) {
        // The bound is the CBDT table and not the file, so a PNG reaching into neighbouring bytes
        // would fail even though they are readable.
        const uint8_t* start = cutFont.face.data + cutFont.face.cbdtOffset;
        EXPECT_TRUE(png >= start && png + length <= start + cutFont.face.cbdtLength);
      }
    }
  }
}

}  // namespace
