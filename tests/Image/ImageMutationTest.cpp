// Bad input: every truncation of small valid files and 1,000 seeded random
// byte changes per format (bit flips with CRCs recomputed for PNG) give a clean failure with a code or a whole decode,
// never a crash or a partial image. Run under the sanitizers too.
#include <gtest/gtest.h>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/Image/ZBmpFile.h"
#include "ZClasses/Image/ZJpegFile.h"
#include "ZClasses/Image/ZPngFile.h"
#include "ZClasses/Image/ZQoiFile.h"
#include "ZClasses/Image/ZTgaFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

constexpr int kFlips = 1000;
// Mutated headers may claim up to the decoders' 64-megapixel limit; decoding
// those is the fuzz targets' work, here it would only cost time.
constexpr int64_t kMaxDecodedHere = 1 << 20;

// A parse either fails with a code and leaves nothing, or succeeds; a decode
// is then empty or exactly width x height x 4 bytes.
template <typename File, typename Decode>
void CheckAll(const Bytes& valid, uint32_t seed, Decode decode) {
  File f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(valid))) << f.ErrorMessage().Data();
  int parsed = 0;
  ForEachMutation(valid, seed, kFlips, [&](const Bytes& m) {
    File g;
    bool ok = g.Parse(m.empty() ? nullptr : m.data(), int(m.size()));
    if (!ok) {
      EXPECT_NE(g.ErrorCode(), 0);
      EXPECT_FALSE(g.IsLoaded());
      EXPECT_EQ(g.Serialize().Size(), 0);
      EXPECT_EQ(decode(g, nullptr, true), 0);
      return;
    }
    parsed++;
    int64_t expected = 0;
    decode(g, &expected, false);
    if (expected / 4 > kMaxDecodedHere) return;
    int64_t got = decode(g, &expected, true);
    EXPECT_TRUE(got == 0 || got == expected) << got << " vs " << expected;
    ZTagMap* map = g.Describe();
    if (map != nullptr) map->Release();
    g.Serialize();
  });
  EXPECT_GT(parsed, 0);
}

Bytes SmallBmp(uint16_t bpp, uint32_t compression) {
  Bytes b = {'B', 'M'};
  Bytes palette;
  if (bpp <= 8) {
    for (int i = 0; i < (1 << bpp) && i < 4; i++) palette.insert(palette.end(), {uint8_t(i * 60), 7, 9, 0});
  }
  Bytes masks;
  if (compression == 3) {
    Le32(masks, 0x0F00);
    Le32(masks, 0x00F0);
    Le32(masks, 0x000F);
  }
  int w = 3, h = 2;
  int stride = (w * bpp + 31) / 32 * 4;
  Le32(b, 0);
  Le32(b, 0);
  Le32(b, 0);
  Le32(b, 40);
  Le32(b, w);
  Le32(b, uint32_t(h));
  Le16(b, 1);
  Le16(b, bpp);
  Le32(b, compression);
  Le32(b, 0);
  Le32(b, 0);
  Le32(b, 0);
  Le32(b, uint32_t(palette.size() / 4));
  Le32(b, 0);
  b.insert(b.end(), masks.begin(), masks.end());
  b.insert(b.end(), palette.begin(), palette.end());
  for (int i = 0; i < stride * h; i++) b.push_back(uint8_t(i * 37 + 1));
  return b;
}

TEST(ImageMutationTest, Bmp) {
  auto decode = [](ZBmpFile& f, int64_t* expected, bool run) {
    if (expected != nullptr) *expected = int64_t(f.Width()) * (f.Height() < 0 ? -int64_t(f.Height()) : f.Height()) * 4;
    return run ? int64_t(f.DecodeRgba().Size()) : 0;
  };
  uint32_t seed = 1;
  for (auto [bpp, comp] : {std::pair<uint16_t, uint32_t>{1, 0}, {4, 0}, {8, 0}, {16, 3}, {24, 0}, {32, 0}}) {
    CheckAll<ZBmpFile>(SmallBmp(bpp, comp), seed++, decode);
  }
}

TEST(ImageMutationTest, Tga) {
  auto decode = [](ZTgaFile& f, int64_t* expected, bool run) {
    if (expected != nullptr) *expected = int64_t(f.Header().width) * f.Header().height * 4;
    return run ? int64_t(f.DecodeRgba().Size()) : 0;
  };
  Bytes rle = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 0, 24, 0x20,
               0x82, 1, 2, 3, 0x02, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x81, 13, 14, 15};
  Bytes mapped = {0, 1, 1, 0, 0, 3, 0, 32, 0, 0, 0, 0, 2, 0, 2, 0, 8, 0,
                  1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 1, 2, 3};
  CheckAll<ZTgaFile>(rle, 11, decode);
  CheckAll<ZTgaFile>(mapped, 12, decode);
}

TEST(ImageMutationTest, Qoi) {
  auto decode = [](ZQoiFile& f, int64_t* expected, bool run) {
    if (expected != nullptr) *expected = int64_t(f.Width()) * f.Height() * 4;
    return run ? int64_t(f.Pixels().Size()) : 0;
  };
  Bytes px;
  for (int i = 0; i < 5 * 4; i++) {
    px.insert(px.end(), {uint8_t(i * 13), uint8_t(i < 10 ? 5 : i), uint8_t(200 - i), uint8_t(i % 7 ? 255 : i)});
  }
  ZByteArray q = QoiEncode(px.data(), 5, 4, 4, 0);
  CheckAll<ZQoiFile>(ToVec(q), 21, decode);
}

// Recomputes the CRC of every whole chunk, so that changed bytes reach the
// header, palette, transparency and zlib checks instead of stopping at the
// CRC.
void FixCrcs(Bytes& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
    if (length > png.size() - at - 12) break;
    uint32_t crc = Crc32(png.data() + at + 4, int(length + 4), 0);
    for (int i = 0; i < 4; i++) png[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

TEST(ImageMutationTest, Png) {
  const std::string suite = PngSuiteDir() + "/";
  uint32_t seed = 31;
  for (const char* name : {"basn3p02.png", "tbrn2c08.png", "basi4a08.png", "s06i3p02.png"}) {
    Bytes valid = ReadBytes(suite + name);
    ASSERT_FALSE(valid.empty()) << suite + name;
    int decoded = 0;
    ForEachMutation(valid, seed++, kFlips, [&](const Bytes& original) {
      Bytes m = original;
      if (m.size() == valid.size()) FixCrcs(m);  // the changed bytes, not the truncations
      ZPngFile f;
      if (!f.Parse(m.empty() ? nullptr : m.data(), int(m.size()))) {
        EXPECT_NE(f.ErrorCode(), 0);
        EXPECT_FALSE(f.IsLoaded());
        EXPECT_EQ(f.Serialize().Size(), 0);
        return;
      }
      ZByteArray rgba;
      if (int64_t(f.Width()) * f.Height() > kMaxDecodedHere) return;
      if (f.DecodeRgba(rgba)) {
        EXPECT_EQ(rgba.Size(), int64_t(f.Width()) * f.Height() * 4);
        decoded++;
      } else {
        EXPECT_EQ(rgba.Size(), 0);
        EXPECT_TRUE(f.IsLoaded());
        EXPECT_EQ(f.ImageData().Size(), 0);
      }
      f.GetPixel(0, 0);
      ZTagMap* map = f.Describe();
      if (map != nullptr) map->Release();
    }, true);
    EXPECT_GT(decoded, 0) << name;
  }
}

// Small files of the fuzz corpus (cjpeg, Pillow and ImageMagick output):
// truncations and changed bytes in the headers, the tables and the scan.
TEST(ImageMutationTest, Jpeg) {
  auto decode = [](ZJpegFile& f, int64_t* expected, bool run) {
    if (expected != nullptr) *expected = int64_t(f.Width()) * f.Height() * 4;
    if (!run) return int64_t{0};
    ZByteArray rgba;
    const bool ok = f.DecodeRgba(rgba);
    EXPECT_EQ(ok, rgba.Size() > 0);
    return int64_t(rgba.Size());
  };
  const std::string corpus = ztest::SourceDir() + "/tests/fuzz/corpus/fuzz_image_jpeg/";
  uint32_t seed = 41;
  for (const char* name : {"ycc420.jpg", "grey22_restart.jpg", "ycc41_restart.jpg", "ycck.jpg"}) {
    Bytes valid = ReadBytes(corpus + name);
    ASSERT_FALSE(valid.empty()) << corpus + name;
    CheckAll<ZJpegFile>(valid, seed++, decode);
  }
}

}  // namespace
