// Bad input for GIF and TIFF: every truncation and 1,000 seeded random byte
// changes of a few real files give a clean failure or a whole decode, never a
// crash or a partial image; and a table of hostile TIFF structures (offsets
// past the end, counts of 0xFFFFFFFF, 65,536 strips naming one byte range,
// looping chains, huge tiles) parse or fail quickly without large
// allocations. Run under the sanitizers too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Image/GifTiffFixtures.h"
#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZGifFile.h"
#include "ZClasses/Image/ZTiffFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

// Applies per fixture file and comes on top of the truncations, so a file of N bytes is parsed N +
// 1000 times.
constexpr int kChanges = 1000;

// The programs are looked up first and Python starts only when all three exist. The text Python
// prints is collected in `out` and dropped; only the exit status counts.
bool HaveTools() {
  std::string out;
  return ztest::HaveProgram("gifbuild") && ztest::HaveProgram("tiffcp") &&
         ztest::HaveProgram("/usr/bin/convert") && ztest::RunPythonCode("import tifffile, numpy, PIL", &out) == 0;
}

// A macro rather than a function, because FAIL and GTEST_SKIP return from the function they are
// written in, which has to be the test body. When the peer programs are required, FAIL returns
// first and the skip is never reached.
#define REQUIRE_TOOLS()                                                              \
  do {                                                                               \
    if (!HaveTools()) {                                                              \
      if (ztest::PeerProgramRequired()) FAIL() << "GIF/TIFF fixture tools missing"; \
      GTEST_SKIP() << "GIF/TIFF fixture tools are not installed";                    \
    }                                                                                \
  } while (0)

// The result points into `list`, so the list must outlive it and stay unchanged. An unknown name
// is recorded as a failure here; callers then only need to skip the null.
const Fixture* Find(const std::vector<Fixture>& list, const std::string& name) {
  for (const Fixture& f : list) {
    if (f.name == name) return &f;
  }
  ADD_FAILURE() << "no fixture " << name;
  return nullptr;
}

TEST(GifTiffMutationTest, Gif) {
  REQUIRE_TOOLS();
  std::vector<Fixture> list = GifTiffFixtures("gif", 5);
  uint32_t seed = 71;
  // These names must match the manifest's name column exactly, including spaces and commas. Each
  // file found takes the next seed, so the files do not share one sequence of changes.
  for (const char* name : {"gifbuild interlaced, transparent 2", "ImageMagick 16 colours", "uneven sub-blocks"}) {
    const Fixture* f = Find(list, name);
    if (f == nullptr) continue;
    int decoded = 0;
    // Without the bit-flip argument, each changed copy has one to four bytes replaced, and a
    // replacement may happen to equal the old byte. The first input visited is the empty
    // truncation.
    ForEachMutation(ReadBytes(f->file), seed++, kChanges, [&](const Bytes& m) {
      ZGifFile g;
      // An empty vector may return any pointer from data(), so the empty input is passed
      // explicitly as null with size 0.
      if (!g.Parse(m.empty() ? nullptr : m.data(), int(m.size()))) {
        // A refused parse has to leave an error code and an object with no blocks and nothing to
        // serialize.
        EXPECT_NE(g.ErrorCode(), 0);
        EXPECT_FALSE(g.IsLoaded());
        EXPECT_EQ(g.BlockCount(), 0);
        EXPECT_EQ(g.Serialize().Size(), 0);
        return;
      }
      uint16_t w = 0, h = 0;
      // The expected size comes from the rectangle of frame 0 as the mutated file states it, not
      // from the fixture's width and height. The product is taken in 64 bits because 65535 x 65535
      // x 4 does not fit in an int.
      if (g.GetFrameRect(0, nullptr, nullptr, &w, &h)) {
        ZByteArray rgba = g.DecodeFrame(0);
        EXPECT_TRUE(rgba.Size() == 0 || rgba.Size() == int64_t(w) * h * 4);
        decoded += rgba.Size() > 0;
      }
      ZTagMap* map = g.Describe();
      if (map != nullptr) map->Release();
      // The output need not equal the mutated input, but whatever the class accepted it must write
      // in a form that it accepts again.
      ZByteArray out = g.Serialize();
      ZGifFile again;
      EXPECT_TRUE(again.Parse(out.Data(), out.Size()));
    });
    // Guards against a vacuous pass: if no mutated copy decoded to pixels, the size check above
    // would have held only for empty results.
    EXPECT_GT(decoded, 0) << name;
  }
}

TEST(GifTiffMutationTest, Tiff) {
  REQUIRE_TOOLS();
  std::vector<Fixture> list = GifTiffFixtures("tiff", 5);
  uint32_t seed = 91;
  for (const char* name : {"rgb8 -B lzw:2", "rgb16 -L zip:2", "grey8 -B packbits tiles", "bilevel -L lzw",
                           "rgba8 -L lzw:2 16x16 tiles"}) {
    const Fixture* f = Find(list, name);
    if (f == nullptr) continue;
    int decoded = 0;
    // The closing `true` of this call selects bit flips, so each changed copy differs from the
    // valid file in exactly one bit.
    ForEachMutation(ReadBytes(f->file), seed++, kChanges, [&](const Bytes& m) {
      ZTiffFile t;
      if (!t.Parse(m.empty() ? nullptr : m.data(), int(m.size()))) {
        EXPECT_NE(t.ErrorCode(), 0);
        EXPECT_FALSE(t.IsLoaded());
        EXPECT_EQ(t.Serialize().Size(), 0);
        EXPECT_EQ(t.DecodeRgba().Size(), 0);
        return;
      }
      ZByteArray rgba = t.DecodeRgba();
      EXPECT_TRUE(rgba.Size() == 0 || rgba.Size() == int64_t(t.GetWidth()) * t.GetHeight() * 4);
      decoded += rgba.Size() > 0;
      ZTagMap* map = t.Describe();
      if (map != nullptr) map->Release();
      // Stricter than the GIF test: an accepted file must serialize to as many bytes as were
      // parsed, damaged parts included.
      EXPECT_EQ(t.Serialize().Size(), int(m.size()));
    }, true);
    EXPECT_GT(decoded, 0) << name;
  }
}

// ---- hostile structures, built directly

void Le16At(Bytes& b, uint32_t v) { Le16(b, v); }

// One 12-byte directory entry. `value` holds either the value itself or the file offset of the
// data; a small 16-bit value written as 32 bits little-endian has its low half first, where a
// SHORT is read.
struct Entry {
  uint16_t tag, type;
  uint32_t count, value;
};

// "II", the IFD at 8 with these entries and next offset, then `tail`.
Bytes File(const std::vector<Entry>& entries, uint32_t next, const Bytes& tail) {
  // Byte order, the number 42, and 8 as the offset of the first IFD, which starts right after
  // these eight bytes.
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  Le16At(b, uint32_t(entries.size()));
  for (const Entry& e : entries) {
    Le16(b, e.tag);
    Le16(b, e.type);
    Le32(b, e.count);
    Le32(b, e.value);
  }
  Le32(b, next);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Offset of the first tail byte in a file made by File: header, entry count, entries, next offset.
// For 8 entries that is 8 + 2 + 96 + 4 = 110. The argument must equal the number of entries really
// passed, or offsets into the tail are wrong.
uint32_t TailAt(size_t entries) { return uint32_t(8 + 2 + 12 * entries + 4); }

TEST(GifTiffMutationTest, HostileTiffStructures) {
  // 65,536 strips of 16 KiB, all naming the same bytes: 1 GiB of strips in a
  // file of about 530 KiB, held as ranges, not copies.
  const uint32_t n = 65536, stripBytes = 16384;
  // The tail is the offset array, the count array, then the pixels: 110, 110 + 262144 = 262254,
  // and 524398.
  const uint32_t offsetsAt = TailAt(8), countsAt = offsetsAt + 4 * n, pixelsAt = countsAt + 4 * n;
  Bytes tail;
  for (uint32_t i = 0; i < n; i++) Le32(tail, pixelsAt);
  for (uint32_t i = 0; i < n; i++) Le32(tail, stripBytes);
  // A strip is 128 rows of 128 one-byte pixels, and each row is filled with its own row number, 0
  // to 127.
  for (uint32_t i = 0; i < stripBytes; i++) tail.push_back(uint8_t(i / 128));
  std::vector<Entry> shared = {{256, 4, 1, 128}, {257, 4, 1, 4096}, {258, 3, 1, 8},          {262, 3, 1, 1},
                               {273, 4, n, offsetsAt}, {277, 3, 1, 1}, {279, 4, n, countsAt}, {278, 4, 1, 128}};
  Bytes big = File(shared, 0, tail);
  ZTiffFile t;
  ASSERT_TRUE(t.LoadBuffer(ToArray(big))) << t.ErrorMessage().Data();
  // The 4096 rows need only 32 strips of 128 rows, yet all 65,536 listed strips must be counted.
  EXPECT_EQ(t.StripCount(), int(n));
  ZByteArray rgba = t.DecodeRgba();
  ASSERT_EQ(rgba.Size(), 128 * 4096 * 4);
  // Row 200 is row 72 of the second strip, so its grey value is 72.
  EXPECT_EQ(rgba.Data()[(128 * 200 + 5) * 4], 200 % 128);
  // One byte more in the sum is past 1 GiB.
  Bytes over = big;
  PutLe32(over, countsAt, stripBytes + 1);
  // The same object still holds the good file, so this also covers a refused load after a
  // successful one.
  EXPECT_FALSE(t.LoadBuffer(ToArray(over)));
  EXPECT_EQ(t.ErrorCode(), 5);

  // Start of the tail in the cases with six entries, 8 + 2 + 72 + 4 = 86.
  const uint32_t at = TailAt(6);
  // `parses` is what LoadBuffer must return. Damage that only matters for pixels may still parse,
  // such as a tile of 65535 x 65535 for a 100 x 100 image; a strip range outside the file may not.
  // In the self-referring case the next offset 8 is where File puts its only IFD, so the chain
  // would never end.
  struct Case {
    const char* name;
    Bytes file;
    bool parses;
  } cases[] = {
      {"strip offset past the end",
       File({{256, 3, 1, 1}, {257, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, 0xFFFFFFF0}, {277, 3, 1, 1}, {279, 4, 1, 1}}, 0,
            {}),
       false},
      {"strip count 0xFFFFFFFF",
       File({{256, 3, 1, 1}, {257, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 0xFFFFFFFF, at}, {277, 3, 1, 1},
             {279, 4, 0xFFFFFFFF, at}}, 0, Bytes(64, 0)),
       true},
      {"byte count 0xFFFFFFFF",
       File({{256, 3, 1, 1}, {257, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, at}, {277, 3, 1, 1}, {279, 4, 1, 0xFFFFFFFF}},
            0, Bytes(4, 0)),
       false},
      {"entry data past the end",
       File({{256, 3, 1, 1}, {257, 3, 1, 1}, {258, 3, 3, 0xFFFFFF00}, {262, 3, 1, 1}, {277, 3, 1, 1}, {305, 2, 100, at}},
            0, Bytes(4, 0)),
       true},
      {"next IFD is itself", File({{256, 3, 1, 1}}, 8, {}), false},
      {"next IFD past the end", File({{256, 3, 1, 1}}, 0xFFFFFFFF, {}), true},
      {"entry count 0xFFFF", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, false},
      {"huge tiles",
       File({{256, 3, 1, 100}, {257, 3, 1, 100}, {262, 3, 1, 1}, {322, 3, 1, 65535}, {323, 3, 1, 65535},
             {324, 4, 1, at}, {325, 4, 1, 4}}, 0, Bytes(4, 0)),
       true},
      {"LZW strip larger than the image",
       File({{256, 3, 1, 1}, {257, 3, 1, 1}, {259, 3, 1, 5}, {262, 3, 1, 1}, {273, 4, 1, at}, {279, 4, 1, 5}}, 0,
            Bytes{0x80, 0x10, 0x60, 0x50, 0x10}),  // clear, A, AA, end: 3 bytes for 1 pixel
       true},
  };
  for (const Case& c : cases) {
    ZTiffFile f;
    EXPECT_EQ(f.LoadBuffer(ToArray(c.file)), c.parses) << c.name << ": " << f.ErrorMessage().Data();
    // Holds for every row, parsed or refused: none of these files may yield pixels.
    EXPECT_EQ(f.DecodeRgba().Size(), 0) << c.name;
  }
}

}  // namespace
