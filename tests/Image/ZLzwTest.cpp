// LZW: hand-made code streams for both variants (bit order, clear and end
// codes, the code being defined, the full table, input ending mid-code, the
// output limit, TIFF's early change) and the shared string writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZGifFile.h"
#include "ZClasses/Image/ZLzw.h"
#include "ZClasses/Image/ZTiffFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

struct Code {
  int code;
  int width;
};

// Packs codes LSB first (GIF) or MSB first (TIFF); the last byte is padded
// with zero bits.
Bytes Pack(const std::vector<Code>& codes, bool msb) {
  Bytes out;
  uint64_t bits = 0;
  int n = 0;
  for (const Code& c : codes) {
    if (msb) {
      bits = (bits << c.width) | uint64_t(c.code);
      n += c.width;
      while (n >= 8) out.push_back(uint8_t(bits >> (n -= 8)));
    } else {
      bits |= uint64_t(c.code) << n;
      n += c.width;
      for (; n >= 8; n -= 8, bits >>= 8) out.push_back(uint8_t(bits));
    }
  }
  if (n > 0) out.push_back(uint8_t(msb ? bits << (8 - n) : bits));
  return out;
}

struct Case {
  const char* name;
  std::vector<Code> codes;
  int64_t limit;
  bool ok;
  Bytes want;
  int dropBytes = 0;  // bytes cut from the end of the packed stream
};

// GIF with minimum code size 2: roots 0-3, clear 4, end 5, first free 6,
// width 3 growing to 4 when the next free code reaches 8.
TEST(LzwTest, GifStreams) {
  const std::vector<Case> cases = {
      {"no leading clear", {{1, 3}, {2, 3}, {6, 3}, {5, 3}}, 0, true, {1, 2, 1, 2}},
      {"root then the code being defined", {{4, 3}, {1, 3}, {6, 3}, {5, 3}}, 0, true, {1, 1, 1}},
      {"code above the next free code", {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {9, 4}}, 0, false, {}},
      {"being defined without a previous code", {{4, 3}, {6, 3}}, 0, false, {}},
      {"width grows at 8", {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {7, 4}, {5, 4}}, 0, true, {1, 2, 3, 2, 3}},
      {"clear resets the width", {{1, 3}, {2, 3}, {3, 3}, {4, 4}, {3, 3}, {6, 3}, {5, 3}}, 0, true,
       {1, 2, 3, 3, 3, 3}},
      // 24 bits: the data ends exactly after the last code.
      {"no end code", {{1, 3}, {4, 3}, {1, 3}, {4, 3}, {2, 3}, {4, 3}, {3, 3}, {4, 3}}, 0, true, {1, 1, 2, 3}},
      // 16 of 27 bits kept: five codes and one bit of the sixth.
      {"input ends mid-code", {{4, 3}, {1, 3}, {4, 3}, {2, 3}, {4, 3}, {3, 3}, {4, 3}, {1, 3}, {5, 3}}, 0, true,
       {1, 2}, 2},
      {"output exactly at the limit", {{4, 3}, {1, 3}, {2, 3}, {5, 3}}, 2, true, {1, 2}},
      {"output one byte over the limit", {{4, 3}, {1, 3}, {2, 3}, {6, 3}, {5, 3}}, 3, false, {}},
  };
  for (const Case& c : cases) {
    Bytes in = Pack(c.codes, false);
    in.resize(in.size() - c.dropBytes);
    ZByteArray out;
    bool ok = LzwDecodeGif(out, in.data(), int(in.size()), 2, c.limit);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(ToVec(out), c.want) << c.name;
  }
}

// TIFF: roots 0-255, clear 256, end 257, first free 258, width 9.
TEST(LzwTest, TiffStreams) {
  const std::vector<Case> cases = {
      {"no leading clear", {{65, 9}, {66, 9}, {258, 9}, {257, 9}}, 0, true, {65, 66, 65, 66}},
      {"root then the code being defined", {{256, 9}, {7, 9}, {258, 9}, {257, 9}}, 0, true, {7, 7, 7}},
      {"code above the next free code", {{256, 9}, {1, 9}, {2, 9}, {3, 9}, {261, 9}}, 0, false, {}},
      {"input ends mid-code", {{256, 9}, {1, 9}, {2, 9}, {3, 9}, {4, 9}, {257, 9}}, 0, true, {1, 2, 3}, 2},
      {"output one byte over the limit", {{256, 9}, {1, 9}, {2, 9}, {258, 9}, {257, 9}}, 3, false, {}},
      {"clear mid-stream", {{256, 9}, {1, 9}, {2, 9}, {256, 9}, {3, 9}, {258, 9}, {257, 9}}, 0, true,
       {1, 2, 3, 3, 3}},
  };
  for (const Case& c : cases) {
    Bytes in = Pack(c.codes, true);
    in.resize(in.size() - c.dropBytes);
    ZByteArray out;
    bool ok = LzwDecodeTiff(out, in.data(), int(in.size()), c.limit);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(ToVec(out), c.want) << c.name;
  }
}

// A stream of root codes after a clear: the next free code after k codes is
// first + k - 1. The width used for each code follows the variant's growth
// rule, written out here from its statement, not from the decoder.
std::vector<Code> Roots(int count, int clear, int firstWidth, bool early, Bytes* want) {
  std::vector<Code> codes = {{clear, firstWidth}};
  int width = firstWidth, nextFree = clear + 2;
  for (int k = 0; k < count; k++) {
    int root = (k * 7 + 3) % clear;
    codes.push_back({root, width});
    want->push_back(uint8_t(root));
    if (k > 0 && nextFree < 4096) nextFree++;
    if (width < 12 && nextFree == (1 << width) - (early ? 1 : 0)) width++;
  }
  return codes;
}

TEST(LzwTest, TiffEarlyChange) {
  // After 254 root codes the next free code is 511: the 255th code is read
  // with 10 bits. Read with 9 bits it would be a different code.
  Bytes want;
  std::vector<Code> codes = Roots(255, 256, 9, true, &want);
  EXPECT_EQ(codes.back().width, 10);
  EXPECT_EQ(codes[codes.size() - 2].width, 9);
  codes.push_back({257, 10});
  Bytes in = Pack(codes, true);
  ZByteArray out;
  ASSERT_TRUE(LzwDecodeTiff(out, in.data(), int(in.size()), 0));
  EXPECT_EQ(ToVec(out), want);
}

TEST(LzwTest, FullTableStaysAt12BitsUntilClear) {
  for (bool tiff : {false, true}) {
    SCOPED_TRACE(tiff ? "TIFF" : "GIF");
    const int clear = 256;
    // 3838 codes fill the table (258 + 3838 - 1 = 4095 entries) and 20 more
    // run with a full table.
    Bytes want;
    std::vector<Code> codes = Roots(3838 + 20, clear, 9, tiff, &want);
    EXPECT_EQ(codes.back().width, 12);
    // Entry 4095 is the 3838th root followed by the first byte of the 3839th.
    codes.push_back({4095, 12});
    want.push_back(want[3837]);
    want.push_back(want[3838]);
    // A clear code, still 12 bits wide, then 9-bit codes again.
    codes.push_back({clear, 12});
    codes.push_back({9, 9});
    codes.push_back({258, 9});
    for (int i = 0; i < 3; i++) want.push_back(9);
    codes.push_back({clear + 1, 9});
    Bytes in = Pack(codes, tiff);
    ZByteArray out;
    bool ok = tiff ? LzwDecodeTiff(out, in.data(), int(in.size()), 0)
                   : LzwDecodeGif(out, in.data(), int(in.size()), 8, 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ToVec(out), want);
  }
}

TEST(LzwTest, BadArguments) {
  const uint8_t data[] = {0x80, 0x00};
  ZByteArray out;
  EXPECT_FALSE(LzwDecodeGif(out, nullptr, 2, 2, 0));
  EXPECT_FALSE(LzwDecodeGif(out, data, 0, 2, 0));
  EXPECT_FALSE(LzwDecodeGif(out, data, 2, 1, 0));
  EXPECT_FALSE(LzwDecodeGif(out, data, 2, 9, 0));
  EXPECT_FALSE(LzwDecodeGif(out, data, 2, 2, -1));
  EXPECT_FALSE(LzwDecodeTiff(out, data, 2, -1));
  // The pre-1991 LSB-first TIFF variant opens with 00 01 (a clear code
  // written backwards) and is refused rather than misread.
  const uint8_t old[] = {0x00, 0x01, 0x04, 0x08};
  EXPECT_FALSE(LzwDecodeTiff(out, old, 4, 0));
  EXPECT_EQ(out.Size(), 0);
}

TEST(LzwTest, EmitCodeWalksTheTable) {
  static LzwCodeTable t;
  ASSERT_TRUE(t.Reset(256, 10, 0));
  // 300 = "abc" built by hand through prefixes only (length unknown).
  t.prefixes[299] = 'a';
  t.suffixes[299] = 'b';
  t.prefixes[300] = 299;
  t.suffixes[300] = 'c';
  ASSERT_TRUE(LzwEmitCode(t, 300));
  ASSERT_TRUE(LzwEmitCode(t, 'z'));
  EXPECT_EQ(t.outputLength, 4);
  EXPECT_EQ(Bytes(t.output.Data(), t.output.Data() + 4), (Bytes{'a', 'b', 'c', 'z'}));
  EXPECT_FALSE(LzwEmitCode(t, 4096));
  // A loop in the prefixes never ends at a root.
  t.prefixes[400] = 401;
  t.prefixes[401] = 400;
  EXPECT_FALSE(LzwEmitCode(t, 400));
  // Output past the limit.
  ASSERT_TRUE(t.Reset(256, 10, 2));
  t.prefixes[300] = 'a';
  t.suffixes[300] = 'b';
  ASSERT_TRUE(LzwEmitCode(t, 1));
  EXPECT_FALSE(LzwEmitCode(t, 300));
  EXPECT_EQ(t.outputLength, 1);
}

}  // namespace

// Streams that real encoders write, long enough that the code table fills:
// giflib's GIF of 4 colours (minimum code size 2, so codes from 3 bits) and
// Pillow's LZW TIFF of 256 grey levels (codes from 9 bits, early change)
// each grow through every width up to 12 bits. The pixels must equal what
// Pillow decodes.
TEST(LzwTest, RealStreamsGrowThroughEveryWidth) {
  ZTEST_REQUIRE_PROGRAM("gifbuild");
  ZTEST_REQUIRE_PYTHON_MODULES("PIL");
  ztest::TempDir dir("lzwgrowth");
  const std::string code =
      "import random, subprocess, sys\n"
      "from PIL import Image\n"
      "random.seed(11)\n"
      "d = sys.argv[1]\n"
      "w, h = 160, 120\n"
      "rows = [''.join(str(random.randrange(4)) for _ in range(w)) for _ in range(h)]\n"
      "text = ['screen width %d' % w, 'screen height %d' % h, 'screen colors 4', 'screen background 0',\n"
      "        'pixel aspect byte 0', 'screen map', '\\trgb 000 000 000 is 0', '\\trgb 255 000 000 is 1',\n"
      "        '\\trgb 000 255 000 is 2', '\\trgb 000 000 255 is 3', 'end', 'image # 1', 'image left 0',\n"
      "        'image top 0', 'image bits %d by %d' % (w, h)] + rows\n"
      "open(d + '/g.txt', 'w').write('\\n'.join(text) + '\\n')\n"
      "open(d + '/g.gif', 'wb').write(subprocess.run(['gifbuild', d + '/g.txt'], check=True,\n"
      "                                              stdout=subprocess.PIPE).stdout)\n"
      "gif = open(d + '/g.gif', 'rb').read()\n"
      "assert gif[13 + 12 + 10] == 2, 'minimum code size'  # header, map, image descriptor\n"
      "open(d + '/g.rgba', 'wb').write(Image.open(d + '/g.gif').convert('RGBA').tobytes())\n"
      "t = Image.new('L', (96, 80))\n"
      "t.putdata([random.randrange(256) for _ in range(96 * 80)])\n"
      "t.save(d + '/t.tif', compression='tiff_lzw')\n"
      "open(d + '/t.rgba', 'wb').write(Image.open(d + '/t.tif').convert('RGBA').tobytes())\n";
  std::string out;
  ASSERT_EQ(ztest::RunPython("-c", {code, dir.path()}, &out), 0) << out;
  ZGifFile gif;
  ASSERT_TRUE(gif.LoadFile(dir.File("g.gif").c_str())) << gif.ErrorMessage().Data();
  EXPECT_TRUE(ToVec(gif.DecodeFrame(0)) == ReadBytes(dir.File("g.rgba")));
  ZTiffFile tiff;
  ASSERT_TRUE(tiff.LoadFile(dir.File("t.tif").c_str())) << tiff.ErrorMessage().Data();
  EXPECT_EQ(tiff.GetCompression(), 5u);  // LZW
  EXPECT_TRUE(ToVec(tiff.DecodeRgba()) == ReadBytes(dir.File("t.rgba")));
}

// Solid images decode to far more than 8 bytes per byte of LZW data, the
// output's first size, so the output grows while decoding: a 1500 x 1500
// GIF and a 2000 x 2000 LZW TIFF, both from Pillow, each decoded to what
// Pillow decodes.
TEST(LzwTest, SolidImagesGrowTheOutput) {
  ZTEST_REQUIRE_PYTHON_MODULES("PIL");
  ztest::TempDir dir("lzwsolid");
  const std::string code =
      "import sys\n"
      "from PIL import Image\n"
      "d = sys.argv[1]\n"
      "g = Image.new('P', (1500, 1500), 5)\n"
      "g.putpalette([v for i in range(256) for v in (i, 255 - i, i // 2)])\n"
      "g.save(d + '/s.gif')\n"
      "Image.new('RGB', (2000, 2000), (200, 30, 90)).save(d + '/s.tif', compression='tiff_lzw')\n"
      "t = Image.open(d + '/s.tif')\n"
      "assert t.tag_v2[259] == 5, 'LZW'\n"
      "print(max(t.tag_v2[279]), t.tag_v2[278] * 2000 * 3)\n"
      "for n in ('s.gif', 's.tif'):\n"
      "    open(d + '/' + n + '.rgba', 'wb').write(Image.open(d + '/' + n).convert('RGBA').tobytes())\n";
  std::string out;
  ASSERT_EQ(ztest::RunPython("-c", {code, dir.path()}, &out), 0) << out;
  // The data is small enough for the decoder to have to grow its output:
  // the whole GIF file against its pixels, the largest TIFF strip against
  // the bytes of a strip.
  long long stripData = 0, stripBytes = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lld %lld", &stripData, &stripBytes), 2) << out;
  EXPECT_LT(8 * stripData, stripBytes);
  EXPECT_LT(8 * static_cast<long long>(ReadBytes(dir.File("s.gif")).size()), 1500LL * 1500);

  ZGifFile gif;
  ASSERT_TRUE(gif.LoadFile(dir.File("s.gif").c_str())) << gif.ErrorMessage().Data();
  EXPECT_TRUE(ToVec(gif.DecodeFrame(0)) == ReadBytes(dir.File("s.gif.rgba")));
  ZTiffFile tiff;
  ASSERT_TRUE(tiff.LoadFile(dir.File("s.tif").c_str())) << tiff.ErrorMessage().Data();
  EXPECT_EQ(tiff.GetCompression(), 5u);
  EXPECT_TRUE(ToVec(tiff.DecodeRgba()) == ReadBytes(dir.File("s.tif.rgba")));
}
