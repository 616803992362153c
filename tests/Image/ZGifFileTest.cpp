// GIF: fixtures from gifbuild descriptions, ImageMagick and hand-built files
// against Pillow's indices (checked against gifbuild -d), seeded random
// Pillow files, Serialize read back by Pillow, the parse errors, and the
// graphic control and palette rules on small hand-built files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Image/GifTiffFixtures.h"
#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZGifFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

// Checks ZGifFile in two ways. Files made by outside tools go through CheckFixture, which compares
// frame 0 with reference indices and pixels and returns the Serialize output;
// CheckSerializedWithPillow then has Pillow compare those rewritten files with the originals.
// Small files come from the Gif builder, whose calls append blocks in file order and whose Done
// adds the trailer to a copy, so a test can cut or patch exact bytes before loading. The
// hand-built tests need no outside program.
bool HavePillow() {
  std::string out;
  return ztest::RunPythonCode("import PIL, numpy", &out) == 0;
}

// This has to be a macro: GTEST_SKIP and FAIL return from the function they stand in, so inside a
// helper they would leave only the helper and the test would run on. Without Pillow the test
// skips, or fails where PeerProgramRequired says the tools must be there.
#define REQUIRE_GIF_TOOLS()                                                             \
  do {                                                                                  \
    ZTEST_REQUIRE_PROGRAM("gifbuild");                                                  \
    ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");                                          \
    if (!HavePillow()) {                                                                \
      if (ztest::PeerProgramRequired()) FAIL() << "python3-pil or numpy missing in CI"; \
      GTEST_SKIP() << "python3-pil is not installed";                                   \
    }                                                                                   \
  } while (0)

// Checks one fixture's frame 0 and returns its Serialize output.
Bytes CheckFixture(const Fixture& f) {
  SCOPED_TRACE(f.name);
  ZGifFile gif;
  Bytes file = ReadBytes(f.file);
  // ASSERT macros need a function returning void, so this one, which returns Bytes, uses EXPECT
  // and carries on after a failed load.
  EXPECT_TRUE(gif.LoadBuffer(ToArray(file))) << gif.ErrorMessage().Data();
  uint16_t w = 0, h = 0;
  EXPECT_TRUE(gif.GetFrameRect(0, nullptr, nullptr, &w, &h));
  EXPECT_EQ(w, f.width);
  EXPECT_EQ(h, f.height);
  // The .idx file beside the fixture holds one palette index per pixel. Comparing indices apart
  // from colours tells an LZW or interlace fault from a palette fault.
  EXPECT_EQ(ToVec(gif.DecodeFrameIndices(0)), ReadBytes(f.file + ".idx"));
  Bytes rgba = ToVec(gif.DecodeFrame(0));
  EXPECT_EQ(rgba.size(), size_t(f.width) * f.height * 4);
  EXPECT_EQ(FirstDifference(rgba, f.expected, f.width), "");
  Bytes out = ToVec(gif.Serialize());
  // Our own reading of the rewritten file decodes the same.
  ZGifFile again;
  EXPECT_TRUE(again.LoadBuffer(ToArray(out)));
  EXPECT_EQ(ToVec(again.DecodeFrame(0)), rgba);
  return out;
}

// Pillow reads each rewritten file with the original's indices, and every
// sub-block chain is 255-byte blocks with a shorter last one.
void CheckSerializedWithPillow(const std::vector<Fixture>& list, const std::vector<Bytes>& written) {
  // Builds the body of a Python list of (original, rewritten) tuples for the script's loop.
  // written[i] must belong to list[i], so callers fill it in list order.
  std::string pairs;
  for (size_t i = 0; i < list.size(); i++) {
    std::string path = list[i].file + ".ser.gif";
    WriteBytes(path, written[i]);
    pairs += "('" + list[i].file + "','" + path + "'),";
  }
  // chains starts after the 13 fixed bytes and the global table: size bits 1 give 3 << 2 = 12
  // bytes, so position 25. An extension's first sub-block is 2 bytes on; an image's is 11 bytes on
  // (introducer, 9 descriptor bytes, code size) plus any local table. The last size is exempt from
  // the 255 rule, and the walk ends at the trailer 0x3B.
  std::string code = R"(
import numpy as np
from PIL import Image
def chains(d):
    pos = 13 + ((3 << ((d[10] & 7) + 1)) if d[10] & 0x80 else 0)
    while d[pos] != 0x3B:
        if d[pos] == 0x21: pos += 2
        else:
            p = d[pos + 9]; pos += 11 + ((3 << ((p & 7) + 1)) if p & 0x80 else 0)
        sizes = []
        while d[pos]: sizes.append(d[pos]); pos += 1 + d[pos]
        pos += 1
        assert all(s == 255 for s in sizes[:-1]), sizes
for a, b in [)" + pairs + R"(]:
    assert (np.array(Image.open(a)) == np.array(Image.open(b))).all(), b
    chains(open(b, 'rb').read())
print('ok')
)";
  std::string out;
  EXPECT_EQ(ztest::RunPythonCode(code, &out), 0) << out;
}

TEST(GifFileTest, FixturesMatchPillowAndGifbuild) {
  REQUIRE_GIF_TOOLS();
  std::vector<Fixture> list = GifTiffFixtures("gif", 7);
  // Stops on a wrong count, since the loops below would pass on an empty list without checking
  // anything.
  ASSERT_EQ(list.size(), 8u);
  std::vector<Bytes> written;
  for (const Fixture& f : list) written.push_back(CheckFixture(f));
  CheckSerializedWithPillow(list, written);
}

TEST(GifFileTest, RandomPillowFiles) {
  REQUIRE_GIF_TOOLS();
  for (int seed : {1, 2}) {
    std::vector<Fixture> list = GifTiffFixtures("random-gif", seed);
    ASSERT_EQ(list.size(), 12u);
    std::vector<Bytes> written;
    for (const Fixture& f : list) written.push_back(CheckFixture(f));
    // Seed 2 skips only the Pillow comparison; CheckFixture has already read its rewritten files
    // back with ZGifFile.
    if (seed == 1) CheckSerializedWithPillow(list, written);
  }
}

// ---- hand-built files

// LZW data for indices with minimum code size 2, a clear code before every
// index so that every code stays 3 bits wide.
Bytes Lzw2(const Bytes& indices, bool end = true) {
  Bytes out;
  uint32_t bits = 0;
  int n = 0;
  // Packs 3-bit codes lowest bit first, as GIF does, and flushes whole bytes. For indices {0, 1}
  // the codes 4, 0, 4, 1, 5 make 15 bits, 0x5304, stored as 0x04 0x53; the second byte comes from
  // the padded flush at the end.
  auto put = [&](int code) {
    bits |= uint32_t(code) << n;
    n += 3;
    for (; n >= 8; n -= 8, bits >>= 8) out.push_back(uint8_t(bits));
  };
  for (uint8_t i : indices) {
    put(4);
    put(i);
  }
  if (end) put(5);
  if (n > 0) out.push_back(uint8_t(bits));
  return out;
}

Bytes SubBlocks(const Bytes& data) {
  Bytes out;
  // Each piece carries its length in one byte, so 600 bytes become blocks of 255, 255 and 90
  // before the 0 terminator. Empty data gives the terminator alone.
  for (size_t i = 0; i < data.size(); i += 255) {
    size_t n = std::min<size_t>(255, data.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), data.begin() + i, data.begin() + i + n);
  }
  out.push_back(0);
  return out;
}

struct Gif {
  Bytes b;
  explicit Gif(int w, int h, const char* sig = "GIF89a", int gctEntries = 4) {
    b.assign(sig, sig + 6);
    Le16(b, w);
    Le16(b, h);
    // Finds the smallest table of 2 << exp entries that holds gctEntries, as the format allows
    // only powers of two. The default 4 gives exp 1, packed byte 0x81 and 12 table bytes, so
    // blocks start at offset 25. With 0 entries there is neither flag nor table.
    int exp = 0;
    while ((2 << exp) < gctEntries) exp++;
    b.push_back(uint8_t(gctEntries ? 0x80 | exp : 0));
    b.push_back(0);
    b.push_back(0);
    // Entry i is (10i + 1, 10i + 2, 10i + 3), so an expected 11, 12, 13 means index 1.
    for (int i = 0; gctEntries && i < (2 << exp); i++) b.insert(b.end(), {uint8_t(i * 10 + 1), uint8_t(i * 10 + 2), uint8_t(i * 10 + 3)});
  }
  Gif& Gce(bool transparent, uint8_t index) {
    // Bit 0 of the flags byte marks transparency. The delay is 10 hundredths of a second, low byte
    // first, which GetGraphicControl reports as 100 ms.
    b.insert(b.end(), {0x21, 0xF9, 4, uint8_t(transparent ? 1 : 0), 10, 0, index, 0});
    return *this;
  }
  // The caller must keep packed and lct in step, as nothing here checks them: 0x80 announces 2
  // entries, so lct needs 6 bytes. The code size is fixed at 2, so indices must stay within 0..3.
  Gif& Image(int w, int h, const Bytes& indices, uint8_t packed = 0, const Bytes& lct = {}) {
    b.push_back(0x2C);
    Le16(b, 0);
    Le16(b, 0);
    Le16(b, w);
    Le16(b, h);
    b.push_back(packed);
    b.insert(b.end(), lct.begin(), lct.end());
    b.push_back(2);
    Bytes s = SubBlocks(Lzw2(indices));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes Done() {
    Bytes r = b;
    r.push_back(0x3B);
    return r;
  }
};

TEST(GifFileTest, ParseErrors) {
  Bytes good = Gif(2, 1).Image(2, 1, {0, 1}).Done();
  Bytes ext87 = Gif(2, 1, "GIF87a").Gce(false, 0).Image(2, 1, {0, 1}).Done();
  Bytes truncatedSub = Gif(2, 1).Done();
  truncatedSub.pop_back();
  // The sub-block announces 9 bytes and only 2 follow. In noTerminator below, the 2 announced
  // bytes are there, but the file ends where the 0 should come.
  truncatedSub.insert(truncatedSub.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 9, 1, 2});
  Bytes noTerminator = Gif(2, 1).Done();
  noTerminator.pop_back();
  noTerminator.insert(noTerminator.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 2, 1, 2});
  Bytes zeroWidth = good;
  zeroWidth[6] = zeroWidth[7] = 0;
  // Keeps 3 of the 12 global table bytes, which begin at offset 13.
  Bytes gctCut(good.begin(), good.begin() + 16);
  Bytes lctCut = Gif(2, 1).Done();
  lctCut.pop_back();
  // Packed byte 0x81 promises 4 local entries, 12 bytes, and 3 follow.
  lctCut.insert(lctCut.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0x81, 1, 2, 3});
  Bytes noCodeSize = Gif(2, 1).Done();
  noCodeSize.pop_back();
  noCodeSize.insert(noCodeSize.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0});
  Bytes descCut = Gif(2, 1).Done();
  descCut.pop_back();
  descCut.insert(descCut.end(), {0x2C, 0, 0, 0});
  Bytes extLabel = Gif(2, 1).Done();
  extLabel.back() = 0x21;
  Bytes extCut = Gif(2, 1).Done();
  extCut.pop_back();
  extCut.insert(extCut.end(), {0x21, 0xFE, 5, 'a'});
  Bytes unknown = Gif(2, 1).Done();
  unknown.back() = 0x2A;
  Bytes noTrailer = Gif(2, 1).Image(2, 1, {0, 1}).Done();
  noTrailer.pop_back();

  // The 12-byte and 13-byte rows fix the header boundary: 13 bytes without a global table pass the
  // size check and fail only for want of a trailer.
  struct Case {
    const char* name;
    Bytes data;
    int code;
    const char* message;
  } cases[] = {
      {"empty", {}, 4, "not a GIF (signature mismatch)"},
      {"foreign signature", {'G', 'I', 'F', '8', '8', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, 4, "not a GIF (signature mismatch)"},
      {"12 bytes", Bytes(good.begin(), good.begin() + 12), 3, "GIF too small for header"},
      {"13 bytes", Bytes(Gif(1, 1, "GIF89a", 0).b), 5, "GIF missing trailer (0x3B)"},
      {"zero width", zeroWidth, 5, "LSD width/height cannot be 0"},
      {"global table cut", gctCut, 3, "GCT truncated"},
      {"GIF87a with an extension", ext87, 6, "Extension block not allowed in GIF87a"},
      {"descriptor cut", descCut, 5, "image desc truncated"},
      {"local table cut", lctCut, 5, "LCT truncated"},
      {"no code size", noCodeSize, 5, "minCodeSize missing"},
      {"sub-block past the end", truncatedSub, 5, "image sub-block truncated"},
      {"no terminator", noTerminator, 5, "image sub-block missing terminator"},
      {"no extension label", extLabel, 5, "ext label missing"},
      {"extension cut", extCut, 5, "ext sub-block truncated"},
      {"unknown introducer", unknown, 5, "unknown block introducer"},
      {"no trailer", noTrailer, 5, "GIF missing trailer (0x3B)"},
  };
  for (const Case& c : cases) {
    ZGifFile g;
    // A good file is loaded first, so the checks below also prove that a failed Parse drops the
    // earlier blocks.
    ASSERT_TRUE(g.LoadBuffer(ToArray(good)));
    EXPECT_FALSE(g.Parse(c.data.empty() ? nullptr : c.data.data(), int(c.data.size()))) << c.name;
    EXPECT_EQ(g.ErrorCode(), c.code) << c.name;
    EXPECT_STREQ(g.ErrorMessage().Data(), c.message) << c.name;
    EXPECT_FALSE(g.IsLoaded());
    EXPECT_EQ(g.BlockCount(), 0);
    EXPECT_EQ(g.Serialize().Size(), 0);
  }
  // The GIF87a file with the GIF89a signature parses.
  ext87[4] = '9';
  ZGifFile g;
  EXPECT_TRUE(g.LoadBuffer(ToArray(ext87)));
  EXPECT_TRUE(g.Probe(ext87.data(), int(ext87.size())));
  EXPECT_FALSE(g.Probe(ext87.data(), 12));
}

TEST(GifFileTest, GraphicControlAppliesOnlyToTheNextImage) {
  // GCE (transparent 1), frame 0, frame 1: frame 1 is opaque.
  Bytes b = Gif(2, 1).Gce(true, 1).Image(2, 1, {0, 1}).Image(2, 1, {0, 1}).Done();
  ZGifFile g;
  ASSERT_TRUE(g.LoadBuffer(ToArray(b)));
  GifGraphicControl gc{};
  ASSERT_TRUE(g.GetGraphicControl(0, &gc));
  EXPECT_EQ(gc.transparent, 1);
  EXPECT_EQ(gc.transparentIndex, 1);
  EXPECT_EQ(gc.delayMs, 100);
  EXPECT_FALSE(g.GetGraphicControl(1, &gc));
  // A transparent pixel keeps its palette colour; only its alpha becomes 0.
  EXPECT_EQ(ToVec(g.DecodeFrame(0)), (Bytes{1, 2, 3, 255, 11, 12, 13, 0}));
  EXPECT_EQ(ToVec(g.DecodeFrame(1)), (Bytes{1, 2, 3, 255, 11, 12, 13, 255}));
  EXPECT_EQ(g.DecodeFrame(2).Size(), 0);
  EXPECT_EQ(g.DecodeFrame(-1).Size(), 0);
  // A GCE between the images, with the flag off, gives no transparency; a
  // comment between it and the frame does not hide it.
  Bytes c = Gif(2, 1).Image(2, 1, {0, 1}).Gce(false, 0).Done();
  // The trailer has to go before more blocks are appended, or parsing would end at it.
  c.pop_back();
  c.insert(c.end(), {0x21, 0xFE, 1, 'x', 0});
  Gif tail(2, 1);
  // Drops the builder's header and table, so that only the image block is spliced into the other
  // file.
  tail.b.clear();
  tail.Image(2, 1, {0, 0});
  c.insert(c.end(), tail.b.begin(), tail.b.end());
  c.push_back(0x3B);
  ASSERT_TRUE(g.LoadBuffer(ToArray(c)));
  ASSERT_TRUE(g.GetGraphicControl(1, &gc));
  EXPECT_EQ(gc.transparent, 0);
  EXPECT_EQ(ToVec(g.DecodeFrame(1)), (Bytes{1, 2, 3, 255, 1, 2, 3, 255}));
}

TEST(GifFileTest, PaletteAndIndexRules) {
  ZGifFile g;
  // A local table of 2 entries: index 3 lies past it and is opaque black.
  Bytes lct = {100, 101, 102, 200, 201, 202};
  ASSERT_TRUE(g.LoadBuffer(ToArray(Gif(4, 1).Image(3, 1, {1, 3, 0}, 0x80, lct).Done())));
  EXPECT_EQ(ToVec(g.DecodeFrame(0)), (Bytes{200, 201, 202, 255, 0, 0, 0, 255, 100, 101, 102, 255}));
  // No palette at all: nothing decodes.
  ASSERT_TRUE(g.LoadBuffer(ToArray(Gif(2, 1, "GIF89a", 0).Image(2, 1, {0, 1}).Done())));
  EXPECT_EQ(g.DecodeFrame(0).Size(), 0);
  // The indices need no palette, so they remain available where DecodeFrame gives nothing.
  EXPECT_EQ(g.DecodeFrameIndices(0).Size(), 2);
  // Fewer indices than pixels: empty; the frame may be larger than the
  // screen, and the output has the frame's size.
  ASSERT_TRUE(g.LoadBuffer(ToArray(Gif(1, 1).Image(3, 1, {0, 1}).Done())));
  EXPECT_EQ(g.DecodeFrame(0).Size(), 0);
  ASSERT_TRUE(g.LoadBuffer(ToArray(Gif(1, 1).Image(3, 1, {0, 1, 2}).Done())));
  EXPECT_EQ(g.DecodeFrame(0).Size(), 12);
  // More than pixels + 4096 indices: the LZW limit, not a truncation.
  ASSERT_TRUE(g.LoadBuffer(ToArray(Gif(1, 1).Image(1, 1, Bytes(4098, 0)).Done())));
  // One pixel plus 4096 allows 4097 indices: 4098 is one too many, while 4097 below just fits and
  // the surplus is dropped.
  EXPECT_EQ(g.DecodeFrame(0).Size(), 0);
  ASSERT_TRUE(g.LoadBuffer(ToArray(Gif(1, 1).Image(1, 1, Bytes(4097, 2)).Done())));
  EXPECT_EQ(ToVec(g.DecodeFrame(0)), (Bytes{21, 22, 23, 255}));
  // A minimum code size outside 2..8 decodes to nothing.
  Bytes bad = Gif(1, 1).Image(1, 1, {0}).Done();
  // 13 header bytes, 12 table bytes and 10 bytes from the introducer to the packed byte put the
  // minimum code size at offset 35. The file still loads; only decoding refuses it.
  bad[13 + 12 + 10] = 9;
  ASSERT_TRUE(g.LoadBuffer(ToArray(bad)));
  EXPECT_EQ(g.DecodeFrame(0).Size(), 0);
}

TEST(GifFileTest, DescribeAndBlocks) {
  Bytes b = Gif(5, 3).Gce(true, 2).Image(2, 1, {0, 1}).Done();
  ZGifFile g;
  ASSERT_TRUE(g.LoadBuffer(ToArray(b)));
  EXPECT_STREQ(g.FormatName(), "GIF");
  EXPECT_STREQ(g.MimeType(), "image/gif");
  EXPECT_EQ(g.BlockCount(), 3);
  EXPECT_EQ(g.Block(0).introducer, 0x21);
  EXPECT_EQ(g.Block(0).label, 0xF9);
  // A block's data leaves out the introducer, the sub-block lengths and the terminator: 9
  // descriptor bytes, the code size and 2 LZW bytes make 12.
  EXPECT_EQ(g.Block(1).data.Size(), 9 + 1 + int(Lzw2({0, 1}).size()));
  EXPECT_EQ(g.Block(2).introducer, 0x3B);
  ZTagMap* map = g.Describe();
  ASSERT_NE(map, nullptr);
  // Holds a reference while the map is read; the Release after the last lookup balances it.
  map->AddRef();
  EXPECT_EQ(map->Get(8).value, 3u);
  EXPECT_EQ(map->BytesOf(7).Size(), 12);
  EXPECT_EQ(map->BytesOf(101).Size(), g.Block(1).data.Size());
  EXPECT_EQ(map->Get(100002).value, 0x3Bu);
  map->Release();
  // Serialize of this file (all chains already short) gives it back.
  EXPECT_EQ(ToVec(g.Serialize()), b);
}

}  // namespace
