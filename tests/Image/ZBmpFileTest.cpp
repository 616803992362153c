// BMP: ImageMagick's files of every depth and subtype against Pillow or the
// mask formulas, Pillow's files in random sizes and modes, hand-built files
// for what no tool writes, every parse check, and Serialize round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZBmpFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

// A hand-built BMP: 40-byte header, the given fields, palette and rows.
struct BmpSpec {
  int32_t width = 1;
  int32_t height = 1;
  uint16_t bpp = 24;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  Bytes palette;  // raw 4-byte entries
  Bytes rows;
  uint32_t dataOffset = 0xFFFFFFFF;  // default: right after the palette
};

Bytes Build(const BmpSpec& s) {
  Bytes b = {'B', 'M'};
  uint32_t offset = s.dataOffset != 0xFFFFFFFF ? s.dataOffset : uint32_t(54 + s.palette.size());
  Le32(b, uint32_t(54 + s.palette.size() + s.rows.size()));
  Le32(b, 0);
  Le32(b, offset);
  Le32(b, 40);
  Le32(b, uint32_t(s.width));
  Le32(b, uint32_t(s.height));
  Le16(b, 1);
  Le16(b, s.bpp);
  Le32(b, s.compression);
  Le32(b, 0);
  Le32(b, 0);
  Le32(b, 0);
  Le32(b, s.colorsUsed);
  Le32(b, 0);
  b.insert(b.end(), s.palette.begin(), s.palette.end());
  b.insert(b.end(), s.rows.begin(), s.rows.end());
  return b;
}

Bytes Decode(const Bytes& file) { return LoadAndDecode<ZBmpFile>(file); }

TEST(BmpFileTest, ImageMagickFilesDecodeToTheOracle) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  std::vector<Fixture> list = MakeFixtures("bmp", 7);
  ASSERT_EQ(list.size(), 10u);
  for (const Fixture& x : list) {
    ZBmpFile f;
    ASSERT_TRUE(f.LoadFile(x.file.c_str())) << x.name << ": " << f.ErrorMessage().Data();
    Bytes got = ToVec(f.DecodeRgba());
    // RLE8 parses but decodes to nothing.
    EXPECT_EQ(FirstDifference(got, x.expected, x.width), "") << x.name;
    if (x.name == "rle8") {
      EXPECT_EQ(f.Compression(), 1u);
    }
    if (x.name == "argb8888") {
      EXPECT_EQ(f.Bpp(), 32);
      EXPECT_EQ(f.AlphaMask(), 0xFF000000u);
    }
  }
}

TEST(BmpFileTest, PillowFilesInRandomSizesAndModesMatchPillow) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  ExpectFixturesDecode<ZBmpFile>("random-bmp", 20261217);
}

TEST(BmpFileTest, SerializeThenParseKeepsThePixels) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  for (const Fixture& x : MakeFixtures("bmp", 8)) {
    ZBmpFile f, g;
    ASSERT_TRUE(f.LoadFile(x.file.c_str())) << x.name;
    ZByteArray out = f.Serialize();
    ASSERT_TRUE(g.LoadBuffer(out)) << x.name << ": " << g.ErrorMessage().Data();
    EXPECT_EQ(ToVec(g.DecodeRgba()), ToVec(f.DecodeRgba())) << x.name;
    Bytes b = ToVec(out);
    if (f.Compression() == 3 && f.AlphaMask() != 0) {
      // The 108-byte header with the four masks and the sRGB colour space.
      EXPECT_EQ(g.InfoSize(), 108u) << x.name;
      uint32_t masks[4];
      memcpy(masks, b.data() + 54, 16);
      EXPECT_EQ(masks[3], f.AlphaMask()) << x.name;
      EXPECT_EQ(std::string(b.begin() + 70, b.begin() + 74), "BGRs") << x.name;
    } else {
      EXPECT_EQ(g.InfoSize(), 40u) << x.name;
    }
  }
}

TEST(BmpFileTest, ScaleChannelBitsReplicatesBits) {
  struct Case {
    uint32_t value;
    int bits;
    uint8_t want;
  } cases[] = {
      {0, 0, 0},      {5, 0, 0},       {1, 1, 255},     {0, 1, 0},       {1, 2, 85},
      {2, 2, 170},    {3, 2, 255},     {5, 3, 0xB6},    {7, 3, 255},     {1, 3, 0x24},
      {0xA, 4, 0xAA}, {0x1F, 5, 255},  {0x10, 5, 0x84}, {0x21, 6, 0x86}, {0x40, 7, 0x81},
      {0xAB, 8, 0xAB}, {0x3FF, 10, 0xFF}, {0x200, 10, 0x80}, {0xFFFF, 16, 0xFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleChannelBits(c.value, c.bits), c.want) << c.value << " / " << c.bits;
  }
}

// A valid 2 x 2 8-bit file with a 2-entry palette: the base of the mutations.
Bytes Valid8() {
  BmpSpec s;
  s.width = 2;
  s.height = 2;
  s.bpp = 8;
  s.colorsUsed = 2;
  s.palette = {1, 2, 3, 0, 4, 5, 6, 0};
  s.rows = {0, 1, 0, 0, 1, 0, 0, 0};
  return Build(s);
}

TEST(BmpFileTest, EveryParseCheckGivesItsCodeAndMessage) {
  const std::vector<ParseErrorCase> cases = {
      {"empty", [](Bytes& b) { b.clear(); }, 4, "null or empty buffer"},
      {"no magic", [](Bytes& b) { b[0] = 'X'; }, 4, "not a BMP (missing 'BM' magic)"},
      {"one byte", [](Bytes& b) { b.resize(1); }, 4, "not a BMP (missing 'BM' magic)"},
      {"53 bytes", [](Bytes& b) { b.resize(53); }, 3, "BMP too small for headers"},
      {"info 39", [](Bytes& b) { PutLe32(b, 14, 39); }, 6, "BITMAPINFOHEADER too small (need >= 40)"},
      {"info 4097", [](Bytes& b) { PutLe32(b, 14, 4097); }, 6, "BITMAPINFOHEADER too large (> 4096 byte)"},
      {"info past end", [](Bytes& b) { PutLe32(b, 14, 200); }, 3, "info header truncated"},
      {"offset 2 GiB", [](Bytes& b) { PutLe32(b, 10, 0x80000000u); }, 6, "dataOffset > 2GB"},
      {"offset in headers", [](Bytes& b) { PutLe32(b, 10, 53); }, 6, "dataOffset overlaps headers"},
      {"width 0", [](Bytes& b) { PutLe32(b, 18, 0); }, 6, "width invalid (must be 1..2^30)"},
      {"width negative", [](Bytes& b) { PutLe32(b, 18, 0xFFFFFFFF); }, 6, "width invalid (must be 1..2^30)"},
      {"width 2^30 + 1", [](Bytes& b) { PutLe32(b, 18, 0x40000001); }, 6, "width invalid (must be 1..2^30)"},
      {"height 0", [](Bytes& b) { PutLe32(b, 22, 0); }, 6, "height invalid (0 / INT_MIN / > 2^30)"},
      {"height INT_MIN", [](Bytes& b) { PutLe32(b, 22, 0x80000000u); }, 6, "height invalid (0 / INT_MIN / > 2^30)"},
      {"height 2^30 + 1", [](Bytes& b) { PutLe32(b, 22, 0x40000001); }, 6, "height invalid (0 / INT_MIN / > 2^30)"},
      {"planes 2", [](Bytes& b) { PutLe16(b, 26, 2); }, 6, "planes must be 1 (BMP spec)"},
      {"bpp 2", [](Bytes& b) { PutLe16(b, 28, 2); }, 6, "bpp must be 1/4/8/16/24/32"},
      {"compression 6", [](Bytes& b) { PutLe32(b, 30, 6); }, 6, "compression must be 0..5"},
      {"bitfields at 8 bpp", [](Bytes& b) { PutLe32(b, 30, 3); }, 6, "BITFIELDS requires bpp=16 or 32"},
      {"rle8 at 4 bpp", [](Bytes& b) { PutLe16(b, 28, 4); PutLe32(b, 30, 1); }, 6, "RLE8 requires bpp=8"},
      {"rle4 at 8 bpp", [](Bytes& b) { PutLe32(b, 30, 2); }, 6, "RLE4 requires bpp=4"},
      {"masks cut off", [](Bytes& b) { PutLe16(b, 28, 16); PutLe32(b, 30, 3); b.resize(60); }, 3, "BITFIELDS masks truncated"},
      {"offset in masks", [](Bytes& b) { PutLe16(b, 28, 16); PutLe32(b, 30, 3); PutLe32(b, 10, 54); }, 6, "dataOffset overlaps BITFIELDS masks"},
      {"colorsUsed 65537", [](Bytes& b) { PutLe32(b, 46, 65537); }, 6, "colorsUsed too large (> 65536)"},
      {"palette past end", [](Bytes& b) { PutLe32(b, 46, 256); }, 3, "palette truncated"},
      {"stride overflow", [](Bytes& b) { PutLe32(b, 18, 0x40000000); PutLe16(b, 28, 32); }, 6, "rowStride compute failed (width × bpp overflow)"},
      {"pixels 2 GiB", [](Bytes& b) { PutLe32(b, 18, 0x10000000); PutLe16(b, 28, 32); PutLe32(b, 22, 4); }, 6, "pixel size > 2GB"},
      {"top-down 2^30 rows", [](Bytes& b) { PutLe32(b, 22, 0xC0000000u); }, 6, "pixel size > 2GB"},
      {"no pixel byte", [](Bytes& b) { b.resize(54 + 8); }, 3, "pixel data missing"},
  };
  ExpectParseErrors<ZBmpFile>(Valid8(), cases, false,
                              [](ZBmpFile& f, const char* what) { EXPECT_EQ(f.Width(), 0) << what; });
  // The size limit is checked before any byte is read.
  Bytes b = Valid8();
  ZBmpFile f;
  EXPECT_FALSE(f.Parse(b.data(), 0x40000001));
  EXPECT_EQ(f.ErrorCode(), 6);
  EXPECT_STREQ(f.ErrorMessage().Data(), "BMP exceeds 1GB limit");
}

TEST(BmpFileTest, HandBuiltPixels) {
  // Plain 16-bit 5-5-5: x * 255 / 31 truncated, top bit ignored.
  BmpSpec s16;
  s16.width = 3;
  s16.bpp = 16;
  s16.rows = {0xFF, 0x7F, 0x00, 0x80, 0x10, 0x42, 0, 0};  // 0x7FFF, 0x8000, 0x4210
  EXPECT_EQ(Decode(Build(s16)), Bytes({255, 255, 255, 255, 0, 0, 0, 255, 131, 131, 131, 255}));

  // 32-bit without BITFIELDS: the fourth byte is not alpha.
  BmpSpec s32;
  s32.bpp = 32;
  s32.rows = {10, 20, 30, 0};
  EXPECT_EQ(Decode(Build(s32)), Bytes({30, 20, 10, 255}));

  // Bottom-up rows come out last row first; a negative height keeps file order.
  BmpSpec s2;
  s2.width = 2;
  s2.height = 2;
  s2.rows = {1, 1, 1, 2, 2, 2, 0, 0, 3, 3, 3, 4, 4, 4, 0, 0};
  EXPECT_EQ(Decode(Build(s2)), Bytes({3, 3, 3, 255, 4, 4, 4, 255, 1, 1, 1, 255, 2, 2, 2, 255}));
  s2.height = -2;
  EXPECT_EQ(Decode(Build(s2)), Bytes({1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}));

  // Short rows: 2 of the 4 stored bytes. A cut file is refused, not decoded
  // with blank pixels.
  BmpSpec shortRow;
  shortRow.rows = {9, 9};
  {
    ZBmpFile cut;
    EXPECT_FALSE(cut.LoadBuffer(ToArray(Build(shortRow))));
    EXPECT_EQ(cut.ErrorCode(), kImageTruncated);
    EXPECT_STREQ(cut.ErrorMessage().Data(), "BMP pixel data truncated");
  }

  // A 4-bit index past colorsUsed is transparent black.
  BmpSpec s4;
  s4.width = 2;
  s4.bpp = 4;
  s4.colorsUsed = 2;
  s4.palette = {1, 2, 3, 0, 4, 5, 6, 0};
  s4.rows = {0x15, 0, 0, 0};
  EXPECT_EQ(Decode(Build(s4)), Bytes({6, 5, 4, 255, 0, 0, 0, 0}));

  // GetPixel reads stored rows and refuses what is outside.
  ZBmpFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(Build(s2))));
  EXPECT_EQ(f.GetPixel(1, 1), 0xFF040404u);
  EXPECT_EQ(f.GetPixel(2, 0), 0u);
  EXPECT_EQ(f.GetPixel(0, 2), 0u);
}

TEST(BmpFileTest, HugeHeaderOnATinyFileIsNotDecoded) {
  // 23,000 x 23,000 at 24 bits on a few bytes of rows: the rows are not in
  // the file, so it is refused as cut before any pixel buffer exists.
  BmpSpec s;
  s.width = 23000;
  s.height = 23000;
  s.rows = {1, 2, 3, 4, 5, 6};
  ZBmpFile f;
  EXPECT_FALSE(f.LoadBuffer(ToArray(Build(s))));
  EXPECT_EQ(f.ErrorCode(), kImageTruncated);
  // RLE8 rows are kept as far as they go (they do not decode).
  s.width = 8192;
  s.height = 8193;
  s.bpp = 8;
  s.compression = 1;
  s.colorsUsed = 2;
  s.palette = {1, 2, 3, 0, 4, 5, 6, 0};
  ASSERT_TRUE(f.LoadBuffer(ToArray(Build(s)))) << f.ErrorMessage().Data();
  EXPECT_EQ(f.DecodeRgba().Size(), 0);
}

TEST(BmpFileTest, DescribeAndProbe) {
  Bytes b = Valid8();
  ZBmpFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(b)));
  ZTagMap* m = f.Describe();
  ASSERT_NE(m, nullptr);
  m->AddRef();
  EXPECT_EQ(m->Get(7).value, 2u);
  EXPECT_EQ(m->Get(10).value, 8u);
  EXPECT_EQ(ToVec(m->BytesOf(17)), Bytes({1, 2, 3, 0, 4, 5, 6, 0}));
  EXPECT_EQ(m->BytesOf(18).Size(), 8);
  EXPECT_EQ(m->KeyCount(), 22);
  m->Release();
  EXPECT_TRUE(f.Probe(b.data(), int(b.size())));
  EXPECT_FALSE(f.Probe(b.data(), 53));
  PutLe32(b, 14, 39);
  EXPECT_FALSE(f.Probe(b.data(), int(b.size())));
  EXPECT_STREQ(f.FormatName(), "BMP");
  EXPECT_STREQ(f.MimeType(), "image/bmp");
}

}  // namespace
