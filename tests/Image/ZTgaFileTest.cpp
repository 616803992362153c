// TGA: ImageMagick's and Pillow's files of types 1, 2, 3, 9, 10 and 11 (with
// and without the 2.0 footer, in all four row and column orders, 16-bit grey
// with alpha, 16-bit colour maps and pixels) against Pillow, random Pillow
// files, hand-built pixels and colour maps, cut files, and the parse errors.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZTgaFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

Bytes Header(uint8_t imageType, uint16_t w, uint16_t h, uint8_t depth, uint8_t descriptor = 0,
             uint8_t mapType = 0, uint16_t mapLength = 0, uint8_t entrySize = 0,
             uint16_t firstEntry = 0) {
  Bytes b = {0, mapType, imageType};
  Le16(b, firstEntry);
  Le16(b, mapLength);
  b.push_back(entrySize);
  Le16(b, 0);
  Le16(b, 0);
  Le16(b, w);
  Le16(b, h);
  b.push_back(depth);
  b.push_back(descriptor);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Decode(const Bytes& file) { return LoadAndDecode<ZTgaFile>(file); }

TEST(TgaFileTest, ToolFilesDecodeToPillowsPixels) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  std::vector<Fixture> list = MakeFixtures("tga", 3);
  ASSERT_EQ(list.size(), 10u);
  std::set<int> types;
  for (const Fixture& x : list) {
    ZTgaFile f;
    ASSERT_TRUE(f.LoadFile(x.file.c_str())) << x.name << ": " << f.ErrorMessage().Data();
    types.insert(f.Header().imageType);
    EXPECT_EQ(FirstDifference(ToVec(f.DecodeRgba()), x.expected, x.width), "") << x.name;
    // Pillow writes the 2.0 footer, ImageMagick does not.
    EXPECT_EQ(f.HasFooter(), x.name.rfind("pil", 0) == 0) << x.name;
    if (x.name == "piltop") {
      EXPECT_EQ(f.Header().topDown, 1);
    }
    // Serialize gives the input back byte for byte.
    EXPECT_EQ(ToVec(f.Serialize()), ReadBytes(x.file)) << x.name;
  }
  EXPECT_EQ(types, std::set<int>({1, 2, 3, 9, 10, 11}));
}

// Rows top to bottom or bottom to top, columns left to right or right to
// left, plain and run-length encoded; grey with alpha; 16-bit colour maps
// and pixels (Pillow's 5-bit values, widened with rounding).
TEST(TgaFileTest, OrdersAndSixteenBitFormsMatchPillow) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/python3");
  ExpectFixturesDecode<ZTgaFile>("tga-forms", 5);
}

TEST(TgaFileTest, PillowFilesInRandomSizesAndModesMatchPillow) {
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  ExpectFixturesDecode<ZTgaFile>("random-tga", 20261218);
}

TEST(TgaFileTest, HandBuiltPixels) {
  // 16-bit 5-5-5 scaled as (x * 255 + 15) / 31; bit 15 ignored.
  EXPECT_EQ(Decode(Cat(Header(2, 3, 1, 16, 0x20), {0xFF, 0x7F, 0x00, 0x00, 0x10, 0x42})),
            Bytes({255, 255, 255, 255, 0, 0, 0, 255, 132, 132, 132, 255}));
  // 15-bit depth reads the same two bytes.
  EXPECT_EQ(Decode(Cat(Header(2, 1, 1, 15), {0x1F, 0x80})), Bytes({0, 0, 255, 255}));
  // 32-bit keeps its alpha, also 0; 24-bit gets 255.
  EXPECT_EQ(Decode(Cat(Header(2, 1, 1, 32), {1, 2, 3, 0})), Bytes({3, 2, 1, 0}));
  EXPECT_EQ(Decode(Cat(Header(2, 1, 1, 24), {1, 2, 3})), Bytes({3, 2, 1, 255}));
  // Bottom-up puts the first stored row at the bottom; bit 4 mirrors the
  // columns of an odd width too (the middle stays).
  Bytes rows = {1, 0, 0, 2, 0, 0, 5, 0, 0, 3, 0, 0, 4, 0, 0, 6, 0, 0};
  EXPECT_EQ(Decode(Cat(Header(2, 3, 2, 24, 0x10), rows)),
            Bytes({0, 0, 6, 255, 0, 0, 4, 255, 0, 0, 3, 255, 0, 0, 5, 255, 0, 0, 2, 255, 0, 0, 1, 255}));
  EXPECT_EQ(Decode(Cat(Header(2, 3, 2, 24, 0x20), rows)),
            Bytes({0, 0, 1, 255, 0, 0, 2, 255, 0, 0, 5, 255, 0, 0, 3, 255, 0, 0, 4, 255, 0, 0, 6, 255}));
  // A 16-bit colour map holds 5-5-5 words like 16-bit pixels (bit 15 is not
  // alpha); 16-bit grey is grey then alpha.
  EXPECT_EQ(Decode(Cat(Header(1, 2, 1, 8, 0x20, 1, 2, 16), {0x00, 0xFC, 0x1F, 0x00, 0, 1})),
            Bytes({255, 0, 0, 255, 0, 0, 255, 255}));
  EXPECT_EQ(Decode(Cat(Header(3, 2, 1, 16, 0x20), {10, 20, 30, 0})), Bytes({10, 10, 10, 20, 30, 30, 30, 0}));
  // A 32-bit colour map with first entry 5: index 5 maps, 4 and 7 do not.
  EXPECT_EQ(Decode(Cat(Header(1, 3, 1, 8, 0x20, 1, 2, 32, 5),
                       {10, 20, 30, 40, 11, 21, 31, 41, 5, 4, 7})),
            Bytes({30, 20, 10, 40, 0, 0, 0, 255, 0, 0, 0, 255}));
  // A repeat packet longer than the image stops at its end.
  EXPECT_EQ(Decode(Cat(Header(11, 2, 1, 8, 0x20), {0xFF, 7})), Bytes({7, 7, 7, 255, 7, 7, 7, 255}));
}

// Pixel data that ends before the last pixel is refused with code 3, not
// decoded with blank pixels: plain data by Parse (the header and the file's
// length tell it before any pixel buffer exists, also for a header alone
// announcing 65535 x 65535), run-length data by Parse when fewer bytes
// remain than one packet per 128 pixels needs, else by DecodeRgba when the
// packets run out.
TEST(TgaFileTest, CutPixelDataIsTruncated) {
  const struct {
    const char* what;
    Bytes file;
    bool parses;
  } cases[] = {
      {"plain, one byte short", Cat(Header(3, 2, 1, 8, 0x20), {9}), false},
      {"header alone, 65535 x 65535 x 32 bits", Header(2, 65535, 65535, 32), false},
      {"RLE, header alone", Header(10, 65535, 65535, 24), false},
      {"RLE, packets end early", Cat(Header(10, 3, 1, 32, 0x20), {0x81, 1, 2, 3, 4, 0x00, 9}), true},
      {"RLE, literal run past the end", Cat(Header(10, 2, 1, 24, 0x20), {0x01, 1, 2, 3, 4, 5}), true},
  };
  for (const auto& c : cases) {
    ZTgaFile f;
    EXPECT_EQ(f.LoadBuffer(ToArray(c.file)), c.parses) << c.what;
    if (c.parses) {
      EXPECT_EQ(f.DecodeRgba().Size(), 0) << c.what;
    }
    EXPECT_EQ(f.ErrorCode(), kImageTruncated) << c.what;
    EXPECT_STREQ(f.ErrorMessage().Data(), "TGA pixel data truncated") << c.what;
  }
}

TEST(TgaFileTest, ParseErrors) {
  Bytes valid = Cat(Header(2, 1, 1, 24), {1, 2, 3});
  const std::vector<ParseErrorCase> cases = {
      {"empty", [](Bytes& b) { b.clear(); }, 3, "TGA needs ≥ 18-byte header"},
      {"17 bytes", [](Bytes& b) { b.resize(17); }, 3, "TGA needs ≥ 18-byte header"},
      // One code for every header fault; the message names the field.
      {"image type 8", [](Bytes& b) { b[2] = 8; }, 5, "TGA image type 8 (only 0 to 3 and 9 to 11)"},
      {"depth 12", [](Bytes& b) { b[16] = 12; }, 5, "TGA pixel depth 12 (only 8, 15, 16, 24 or 32)"},
      {"colour-map type 2", [](Bytes& b) { b[1] = 2; }, 5, "TGA colour-map type 2 (only 0 or 1)"},
      {"width 0", [](Bytes& b) { b[12] = 0; }, 5, "TGA image of zero width or height"},
      {"mapped without map", [](Bytes& b) { b[2] = 1; }, 5, "TGA colour-mapped image type 1 without a colour map"},
      {"entry size 8", [](Bytes& b) { b[1] = 1; b[5] = 1; b[7] = 8; }, 5,
       "TGA colour-map entry size 8 (only 15, 16, 24 or 32)"},
      {"map cut short", [](Bytes& b) { b[1] = 1; b[5] = 2; b[7] = 24; }, 3, "TGA truncated before pixel data"},
      {"id cut short", [](Bytes& b) { b[0] = 4; }, 3, "TGA truncated before pixel data"},
  };
  ExpectParseErrors<ZTgaFile>(valid, cases, true, [](ZTgaFile& f, const char* what) {
    EXPECT_EQ(f.Serialize().Size(), 0) << what;
    EXPECT_EQ(f.Header().width, 0) << what;
  });
  ZTgaFile f;
  EXPECT_FALSE(f.Parse(valid.data(), 0x40000001));
  EXPECT_EQ(f.ErrorCode(), 6);
  EXPECT_STREQ(f.ErrorMessage().Data(), "TGA file exceeds 1GB limit");
  // Image type 0 needs no dimensions and decodes to nothing.
  Bytes none = Header(0, 0, 0, 8);
  ASSERT_TRUE(f.LoadBuffer(ToArray(none)));
  EXPECT_EQ(f.DecodeRgba().Size(), 0);
}

TEST(TgaFileTest, FooterProbeAndDescribe) {
  Bytes body = Cat(Header(2, 1, 1, 24), {1, 2, 3});
  Bytes footer(8, 0);
  const char sig[] = "TRUEVISION-XFILE.";
  footer.insert(footer.end(), sig, sig + 18);  // with its NUL
  Bytes withFooter = Cat(body, footer);
  EXPECT_TRUE(TgaHasFooter(withFooter.data(), int(withFooter.size())));
  EXPECT_FALSE(TgaHasFooter(body.data(), int(body.size())));
  EXPECT_FALSE(TgaHasFooter(withFooter.data() + withFooter.size() - 18, 18));  // needs more than 25 bytes
  EXPECT_TRUE(TgaProbe(body.data(), int(body.size())));
  EXPECT_FALSE(TgaProbe(body.data(), 17));
  ZTgaFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(withFooter)));
  EXPECT_TRUE(f.HasFooter());
  EXPECT_EQ(ToVec(f.Serialize()), withFooter);
  ZTagMap* m = f.Describe();
  ASSERT_NE(m, nullptr);
  m->AddRef();
  EXPECT_EQ(m->Get(1).value, 1u);
  EXPECT_EQ(m->Get(3).value, 24u);
  EXPECT_EQ(m->Get(4).value, 2u);
  EXPECT_EQ(m->Get(6).value, 0u);
  EXPECT_EQ(ToVec(m->BytesOf(7)), withFooter);
  m->Release();
  EXPECT_STREQ(f.FormatName(), "TGA");
  EXPECT_STREQ(f.MimeType(), "image/x-tga");
}

}  // namespace
