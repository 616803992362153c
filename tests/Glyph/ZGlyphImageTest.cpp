// Colour glyph images: the resampler against the NumPy model in
// color_oracle.py on random images, and the decoder's size rules on PNGs
// made here.
#include <gtest/gtest.h>

#include <sstream>

#include "ColorTestFonts.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Image/ZImageCodec.h"
#include "ZulvarUI/Glyph/ZGlyphImage.h"

using namespace zulvar;

namespace {

TEST(GlyphResample, MatchesTheModelExactly) {
  struct Case {
    int seed, sw, sh, dw, dh;
  };
  const Case cases[] = {
      {1, 16, 16, 8, 8},    // halving
      {2, 37, 23, 16, 11},  // down by non-integer ratios
      {3, 5, 4, 13, 9},     // up
      {4, 7, 7, 7, 7},      // same size
      {5, 40, 30, 3, 50},   // down in x, up in y
      {6, 1, 1, 3, 2},      // one pixel spread out
      {7, 136, 128, 33, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    std::string out;
    GLYPH_REQUIRE(glyphtest::ColorOracle({"resample", std::to_string(c.seed), std::to_string(c.sw),
                                          std::to_string(c.sh), std::to_string(c.dw), std::to_string(c.dh)},
                                         &out),
                  "the NumPy model failed (python3-numpy?): " + out);
    std::istringstream in(out);
    std::string tag, srcHex, dstHex;
    in >> tag >> srcHex >> tag >> dstHex;
    std::string src = glyphtest::Unhex(srcHex), want = glyphtest::Unhex(dstHex);
    ASSERT_EQ(src.size(), static_cast<size_t>(c.sw * c.sh * 4));
    std::string got(static_cast<size_t>(c.dw * c.dh * 4), '\x55');
    ResampleRgba(reinterpret_cast<const uint8_t*>(src.data()), c.sw, c.sh, reinterpret_cast<uint8_t*>(&got[0]),
                 c.dw, c.dh);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(want[i]))
          << "pixel " << i / 4 % c.dw << "," << i / 4 / c.dw << " channel " << i % 4;
    }
  }
}

TEST(GlyphResample, TransparentPixelsLendNoColour) {
  // Opaque red beside transparent green: the average stays pure red at half
  // alpha; a fully transparent area is all zero.
  const uint8_t src[] = {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0};
  uint8_t dst[8] = {};
  ResampleRgba(src, 4, 1, dst, 2, 1);
  EXPECT_EQ(std::vector<int>(dst, dst + 8), std::vector<int>({255, 0, 0, 128, 0, 0, 0, 0}));
}

// A PNG of one colour, made by the oracle's writer through python.
std::string SolidPng(int w, int h) {
  std::string out;
  std::string code = "import sys; sys.path.insert(0, '" + ztest::SourceDir() +
                     "/tests/Glyph'); import color_oracle; "
                     "print(color_oracle.png_bytes(" +
                     std::to_string(w) + ", " + std::to_string(h) + ", (10, 20, 30, 255)).hex())";
  if (ztest::RunPythonCode(code, &out) != 0) return "";
  return glyphtest::Unhex(out.substr(0, out.find('\n')));
}

TEST(GlyphDecodeColor, SizesScalesAndRefusals) {
  std::string png = SolidPng(10, 6);
  GLYPH_REQUIRE(!png.empty(), "python3 could not write a PNG");
  std::string huge = SolidPng(4097, 1);
  std::string big = SolidPng(2048, 1);
  struct Case {
    const std::string* png;
    float scale;
    int w, h;  // 0: refused
  };
  const Case cases[] = {
      {&png, 1, 10, 6},         {&png, 0.25f, 3, 2},  // 2.5 and 1.5 round away from zero
      {&png, 0.01f, 1, 1},      {&png, 204.8f, 2048, 1229},
      {&png, 205, 0, 0},        {&png, 0, 0, 0},
      {&png, -1, 0, 0},         {&huge, 0.1f, 0, 0},  // more than 4096 decoded pixels
      {&big, 1, 2048, 1},       {&big, 1.001f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.png->size() << " bytes at " << c.scale);
    int w = -1, h = -1;
    uint8_t* out = DecodeColorGlyphImage(reinterpret_cast<const uint8_t*>(c.png->data()),
                                         static_cast<int>(c.png->size()), c.scale, &w, &h);
    EXPECT_EQ(out != nullptr, c.w != 0);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    if (out) {
      EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>({10, 20, 30, 255}));
    }
    ZFree(out);
  }
  // Not an image, or bytes without a signature.
  int w, h;
  // Only signatures decide: a one-pixel QOI file decodes, a one-pixel TGA
  // file (which the decode front takes only by its extension) does not.
  const std::string qoi = std::string("qoif\0\0\0\x01\0\0\0\x01\x04\0\xFF\x0A\x14\x1E\xFF", 19) +
                          std::string(7, '\0') + "\x01";
  uint8_t* fromQoi = DecodeColorGlyphImage(reinterpret_cast<const uint8_t*>(qoi.data()),
                                           static_cast<int>(qoi.size()), 2, &w, &h);
  ASSERT_NE(fromQoi, nullptr);
  EXPECT_EQ(std::vector<int>({w, h, fromQoi[0], fromQoi[1], fromQoi[2], fromQoi[3]}),
            std::vector<int>({2, 2, 10, 20, 30, 255}));
  ZFree(fromQoi);
  const std::string tga = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x01\0\x01\0\x20\x28", 18) +
                          std::string("\x1E\x14\x0A\xFF", 4);
  ZByteArray rgba;
  ASSERT_TRUE(ZImageCodec::Decode(reinterpret_cast<const uint8_t*>(tga.data()), static_cast<int>(tga.size()),
                                  ZString(".tga"), &w, &h, &rgba));
  EXPECT_EQ(DecodeColorGlyphImage(reinterpret_cast<const uint8_t*>(tga.data()), static_cast<int>(tga.size()), 1,
                                  &w, &h),
            nullptr);
  EXPECT_EQ(DecodeColorGlyphImage(reinterpret_cast<const uint8_t*>("GIF"), 3, 1, &w, &h), nullptr);
  EXPECT_EQ(DecodeColorGlyphImage(reinterpret_cast<const uint8_t*>(png.data()) + 1,
                                  static_cast<int>(png.size()) - 1, 1, &w, &h),
            nullptr);
  EXPECT_EQ(DecodeColorGlyphImage(nullptr, 10, 1, &w, &h), nullptr);
}

}  // namespace
