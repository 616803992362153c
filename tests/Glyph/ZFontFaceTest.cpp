// The face loader: the table directory checked against the file, the choice
// of character map, and files it refuses.
#include <gtest/gtest.h>

#include "GlyphTestFonts.h"
#include "ZulvarUI/Glyph/ZFontTables.h"

using namespace zulvar;
using glyphtest::Bytes;

namespace {

// A cmap table of the given records {platform, encoding, format}, each with a
// minimal subtable of its format.
std::string Cmap(const std::vector<std::vector<int>>& records) {
  Bytes head, body;
  head.U16(0).U16(static_cast<int>(records.size()));
  // Subtable offsets count from the start of the cmap table: 4 bytes of header and 8 per record
  // come first, so with two records the first subtable is at 20.
  int base = 4 + 8 * static_cast<int>(records.size());
  for (const std::vector<int>& r : records) {
    head.U16(r[0]).U16(r[1]).U32(static_cast<uint32_t>(base + body.s.size()));
    if (r[2] == 4) {
      body.U16(4).U16(32).U16(0).U16(4).U16(0).U16(0).U16(0);  // 'A' -> 1, then the 0xFFFF end
      // Two segments, 0x41 alone and the closing 0xFFFF. The delta is added modulo 65536: 0x41 +
      // 0xFFC0 = 0x10001, which leaves glyph 1. These 18 bytes and the 14 before them make the
      // declared length of 32.
      body.U16(0x41).U16(0xFFFF).U16(0).U16(0x41).U16(0xFFFF).U16(0x10000 - 0x40).U16(1).U16(0).U16(0);
    } else if (r[2] == 12) {
      // One group of 12 bytes after a 16-byte header, hence 28; it maps 0x41 to glyph 1, as
      // formats 4 and 6 do here.
      body.U16(12).U16(0).U32(28).U32(0).U32(1).U32(0x41).U32(0x41).U32(1);
    } else if (r[2] == 6) {
      body.U16(6).U16(12).U16(0).U16(0x41).U16(1).U16(1);
    } else {
      body.U16(r[2]).U16(0).U16(0).U16(0);
    }
  }
  return head.s + body.s;
}

// Two glyphs are enough, since the subtables map to glyph 1. BuildFont takes a sorted map, so the
// file order is cmap, head, maxp, which the byte patches in the refusal test depend on.
std::string FontWithCmap(const std::string& cmap) {
  return glyphtest::BuildFont(
      {{"head", glyphtest::Head(1000, 0)}, {"maxp", glyphtest::Maxp(2)}, {"cmap", cmap}});
}

TEST(GlyphFace, LoadsDejaVu) {
  std::string data = ztest::ReadFile(glyphtest::kDejaVuSans);
  GLYPH_REQUIRE(!data.empty(), "DejaVuSans.ttf (fonts-dejavu-core) is missing");
  glyphtest::LoadedFont font;
  ASSERT_TRUE(font.Load(data));
  EXPECT_EQ(font.face.numGlyphs, 6253);
  EXPECT_EQ(font.face.indexToLocFormat, 1);
  EXPECT_EQ(font.face.cmapFormat, 12);
  EXPECT_GT(font.face.glyfLength, 0);
  // An offset of 0 means the font has no such table.
  EXPECT_EQ(font.face.sbixOffset, 0);
  EXPECT_EQ(font.face.colrOffset, 0);
}

// The choice depends on the record and its format together, not on the order of the records:
// format 12 under a full-repertoire record, then format 4, then format 6. A font with no usable
// map still loads, with cmapFormat 0.
TEST(GlyphFace, ChoosesTheCharacterMap) {
  struct Case {
    const char* what;
    std::vector<std::vector<int>> records;
    int format;  // 0: none chosen
  } cases[] = {
      {"format 12 before format 4", {{3, 1, 4}, {3, 10, 12}}, 12},
      {"Unicode full repertoire (0,4)", {{0, 3, 4}, {0, 4, 12}}, 12},
      {"format 4 before format 6", {{1, 0, 6}, {3, 1, 4}}, 4},
      {"Unicode BMP (0,3)", {{1, 0, 6}, {0, 3, 4}}, 4},
      {"format 6 last", {{1, 0, 6}}, 6},
      {"format 12 under the BMP record is not taken first", {{3, 1, 12}, {0, 3, 4}}, 4},
      {"other formats are not understood", {{3, 1, 2}, {3, 10, 13}}, 0},
      {"no records", {}, 0},
  };
  for (const Case& c : cases) {
    glyphtest::LoadedFont font;
    ASSERT_TRUE(font.Load(FontWithCmap(Cmap(c.records)))) << c.what;
    EXPECT_EQ(font.face.cmapFormat, c.format) << c.what;
    if (c.format) {
      EXPECT_EQ(FontCmapLookup(&font.face, 0x41), 1) << c.what;
    }
  }
  // A record's subtable offset outside the cmap table is passed over.
  std::string cmap = Cmap({{3, 10, 12}, {3, 1, 4}});
  // The top byte of the first record's offset, after the 4-byte header and the two ids. The offset
  // 20 becomes 0x7F000014, so the loader has to go on to the format 4 record.
  cmap[4 + 4] = 0x7F;
  glyphtest::LoadedFont font;
  ASSERT_TRUE(font.Load(FontWithCmap(cmap)));
  EXPECT_EQ(font.face.cmapFormat, 4);
  EXPECT_FALSE(FontUseCmapSubtable(&font.face, 3, 10));
  EXPECT_TRUE(FontUseCmapSubtable(&font.face, 3, 1));
  EXPECT_FALSE(FontUseCmapSubtable(&font.face, 9, 9));
}

TEST(GlyphFace, RefusesUnusableFiles) {
  std::string good = FontWithCmap(Cmap({{3, 1, 4}}));
  std::string pastEnd = good;
  // Past the 12-byte header and the first 16-byte record, 12 bytes into the second, which is head.
  // Its length of 54 becomes 0x7F000036.
  pastEnd[12 + 16 * 1 + 12] = 0x7F;  // the second table's length
  std::string manyTables = good;
  // The high byte of the table count: 3 becomes 0x1003, or 4099 tables, whose directory would need
  // 65596 bytes.
  manyTables[4] = 0x10;
  // A collection header of 16 bytes with one font, whose offset of 16 points right behind it,
  // where the font is appended.
  std::string collection = Bytes().U32(0x74746366).U32(0x00010000).U32(1).U32(16).s;
  std::string collectionOutside = Bytes().U32(0x74746366).U32(0x00010000).U32(1).U32(0x7FFFFFF0).s;
  struct Case {
    const char* what;
    std::string file;
    const char* error;  // null: loads
  } cases[] = {
      {"a font", good, nullptr},
      {"shorter than a directory", good.substr(0, 11), "not a font file (too short)"},
      {"directory past the end", manyTables, "table directory outside the file"},
      {"table past the end", pastEnd, "a table lies outside the file"},
      {"truncated file", good.substr(0, good.size() - 8), "a table lies outside the file"},
      {"no head", glyphtest::BuildFont({{"maxp", glyphtest::Maxp(2)}}), "no usable head table"},
      {"short head", glyphtest::BuildFont({{"head", std::string(53, '\0')}, {"maxp", glyphtest::Maxp(2)}}),
       "no usable head table"},
      {"no maxp", glyphtest::BuildFont({{"head", glyphtest::Head(1000, 0)}}), "no usable maxp table"},
      {"a collection's first font", collection + good, nullptr},
      {"a collection's font outside the file", collectionOutside + good,
       "font collection offset outside the file"},
  };
  for (const Case& c : cases) {
    std::string file = c.file;
    if (file.compare(0, 4, "ttcf") == 0 && c.error == nullptr) {
      // Offsets in a collection count from the file's start.
      for (int i = 0; i < 4; ++i) {
        int rec = 16 + 12 + 16 * i + 8;
        // Byte 16 + 5 is the low byte of the embedded font's table count, so the loop ends after
        // its three records.
        if (static_cast<size_t>(rec + 4) > file.size() || i >= file[16 + 5]) break;
        // The casts keep bytes above 0x7F from being sign-extended into the others. The added 16
        // is the length of the collection header now in front of the font.
        uint32_t o = (static_cast<uint8_t>(file[rec]) << 24 | static_cast<uint8_t>(file[rec + 1]) << 16 |
                      static_cast<uint8_t>(file[rec + 2]) << 8 | static_cast<uint8_t>(file[rec + 3])) +
                     16;
        file[rec] = static_cast<char>(o >> 24);
        file[rec + 1] = static_cast<char>(o >> 16);
        file[rec + 2] = static_cast<char>(o >> 8);
        file[rec + 3] = static_cast<char>(o);
      }
    }
    ZFontFace face;
    // A refusal that left the message unwritten would fail the comparison below with this text.
    const char* error = "unset";
    bool ok = LoadFontFace(reinterpret_cast<const uint8_t*>(file.data()), static_cast<int>(file.size()),
                           &face, &error);
    EXPECT_EQ(ok, c.error == nullptr) << c.what;
    if (c.error) {
      EXPECT_STREQ(error, c.error) << c.what;
      // A refused file must leave the face without data, so that it cannot pass for a loaded one.
      EXPECT_EQ(face.data, nullptr) << c.what;
    } else {
      EXPECT_EQ(face.numGlyphs, 2) << c.what;
      EXPECT_EQ(FontUnitsPerEm(&face), 1000) << c.what;
    }
  }
  ZFontFace face;
  // Null data is refused even with a positive size, and the error argument may be left out.
  EXPECT_FALSE(LoadFontFace(nullptr, 100, &face));
}

}  // namespace
