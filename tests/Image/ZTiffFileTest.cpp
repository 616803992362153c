// TIFF: tiffcp variants (byte order, compression, predictor, tiles, strip
// size) of five kinds of source against libtiff + tifffile, the vendored
// libtiff images, and a table of hand-built structures for the parse and
// decode rules and the structure readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Image/GifTiffFixtures.h"
#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZTiffFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

// Checks the TIFF reader from two sides: whole files compared with reference pixels, and small
// files built byte by byte for single rules. For the second kind, Basic makes a tag list, With
// overrides entries, Tiff lays out header, pixels and IFD, and Decode returns RGBA or nothing. The
// layout is fixed, with pixels at offset 8 and the IFD after them, so tests can name strip offsets
// outright and patch the header or a next-IFD field afterwards. The last tests call the free
// parsing functions directly, below the file class.
TEST(TiffFileTest, TiffcpVariantsAndVendoredFiles) {
  ZTEST_REQUIRE_PROGRAM("tiffcp");
  ZTEST_REQUIRE_PROGRAM("/usr/bin/convert");
  std::string out;
  if (ztest::RunPythonCode("import tifffile, numpy, PIL", &out) != 0) {
    if (ztest::PeerProgramRequired()) FAIL() << "python3-tifffile missing in CI";
    GTEST_SKIP() << "python3-tifffile is not installed";
  }
  std::vector<Fixture> list = GifTiffFixtures("tiff", 3);
  // Guards against a loop that passes because few or no fixtures were made; 80 is also the 4
  // refusals plus the 76 decodes required below.
  ASSERT_GE(list.size(), 80u);
  int decoded = 0, refused = 0;
  for (const Fixture& f : list) {
    SCOPED_TRACE(f.name);
    Bytes file = ReadBytes(f.file);
    ZTiffFile t;
    ASSERT_TRUE(t.LoadBuffer(ToArray(file))) << t.ErrorMessage().Data();
    // Loading must keep the file byte for byte, including files whose pixels are refused further
    // down.
    EXPECT_EQ(ToVec(t.Serialize()), file);
    Bytes rgba = ToVec(t.DecodeRgba());
    // An empty expectation marks a file that must load but not decode, so the refusal has to come
    // from DecodeRgba and not from LoadBuffer.
    if (f.expected.empty()) {
      EXPECT_TRUE(rgba.empty());
      refused++;
      continue;
    }
    EXPECT_EQ(rgba.size(), size_t(f.width) * f.height * 4);
    EXPECT_EQ(FirstDifference(rgba, f.expected, f.width), "");
    decoded++;
  }
  EXPECT_EQ(refused, 4);  // planar-separate, palette, JPEG tiles, old-style LZW
  EXPECT_GE(decoded, 76);
}

// ---- hand-built files

struct Tag {
  uint16_t tag;
  uint16_t type;  // 3 SHORT or 4 LONG (or anything, for raw tests)
  std::vector<uint32_t> values;
  // A non-zero count is written as given even if it disagrees with values, which lets a test
  // declare far more data than the file holds.
  uint32_t count = 0;  // 0: values.size()
};

void Put16(Bytes& b, uint32_t v, bool big) {
  if (big) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  } else {
    Le16(b, v);
  }
}
void Put32(Bytes& b, uint32_t v, bool big) {
  if (big) {
    Be32(b, v);
  } else {
    Le32(b, v);
  }
}

// Appends an IFD (and after it the data of long values) and returns its
// offset.
uint32_t AppendIfd(Bytes& file, bool big, const std::vector<Tag>& tags, uint32_t next) {
  // Taken before anything is written, because offsets in a TIFF count from the start of the file.
  const uint32_t at = uint32_t(file.size());
  Bytes extra;
  // Long values start behind the 2-byte entry count, 12 bytes per entry and the 4-byte next
  // offset. With 7 tags at offset 10 that is 10 + 2 + 84 + 4 = 100.
  const uint32_t dataAt = at + 2 + 12 * uint32_t(tags.size()) + 4;
  Put16(file, uint32_t(tags.size()), big);
  for (const Tag& t : tags) {
    Put16(file, t.tag, big);
    Put16(file, t.type, big);
    Put32(file, t.count ? t.count : uint32_t(t.values.size()), big);
    Bytes v;
    for (uint32_t x : t.values) {
      // Types other than 3 and 1 are written as 32-bit words, so ASCII text has to be passed
      // packed four characters to a word, and its byte order follows big.
      if (t.type == 3) Put16(v, x, big);
      else if (t.type == 1) v.push_back(uint8_t(x));
      else Put32(v, x, big);
    }
    // Values of up to 4 bytes live in the entry itself, left-aligned and zero-filled: a big-endian
    // SHORT 300 becomes 01 2C 00 00. Two SHORTs still fit, three do not.
    if (v.size() <= 4) {
      v.resize(4, 0);
      file.insert(file.end(), v.begin(), v.end());
    } else {
      Put32(file, dataAt + uint32_t(extra.size()), big);
      extra.insert(extra.end(), v.begin(), v.end());
    }
  }
  Put32(file, next, big);
  // Must directly follow the next offset, or the offsets computed from dataAt would point at the
  // wrong bytes.
  file.insert(file.end(), extra.begin(), extra.end());
  return at;
}

// Header, the pixel bytes at offset 8, then the IFD.
Bytes Tiff(bool big, const Bytes& pixels, std::vector<Tag> tags) {
  Bytes f = big ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  // Placeholder for the first IFD offset, which is known only once the pixels are in place; it is
  // overwritten at bytes 4 to 7 below.
  Put32(f, 0, big);
  f.insert(f.end(), pixels.begin(), pixels.end());
  // TIFF wants an IFD on an even offset: 3 pixel bytes end at 11, so the IFD goes to 12.
  if (f.size() % 2) f.push_back(0);
  uint32_t at = AppendIfd(f, big, tags, 0);
  Bytes h;
  Put32(h, at, big);
  std::copy(h.begin(), h.end(), f.begin() + 4);
  return f;
}

// Describes one uncompressed strip at offset 8, where Tiff puts the pixels. The result has seven
// tags, a number IfdChain relies on to find the next-IFD field.
std::vector<Tag> Basic(uint32_t w, uint32_t h, uint32_t spp, uint32_t bits, uint32_t photometric, uint32_t bytes) {
  std::vector<Tag> t = {{256, 4, {w}}, {257, 4, {h}}, {262, 3, {photometric}}, {273, 4, {8}}, {277, 3, {spp}},
                        {279, 4, {bytes}}};
  std::vector<uint32_t> b(spp, bits);
  // Index 2 lies between tags 257 and 262, which keeps the list in ascending order.
  t.insert(t.begin() + 2, Tag{258, 3, b});
  return t;
}

// Works on its own copy: a tag with the same number is replaced, a new one is appended.
std::vector<Tag> With(std::vector<Tag> tags, std::initializer_list<Tag> more) {
  for (const Tag& m : more) {
    bool replaced = false;
    for (Tag& t : tags) {
      if (t.tag == m.tag) {
        t = m;
        replaced = true;
      }
    }
    if (!replaced) tags.push_back(m);
  }
  // TIFF requires entries in ascending tag order, and appended tags may break it.
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
  return tags;
}

// A failed load and a refused decode both give an empty result, so a case that wants nothing does
// not tell which of them happened.
Bytes Decode(const Bytes& file) {
  ZTiffFile t;
  if (!t.LoadBuffer(ToArray(file))) return {};
  return ToVec(t.DecodeRgba());
}

TEST(TiffFileTest, DecodeRules) {
  const Bytes rgb2 = {10, 20, 30, 1, 1, 1};
  // Some results worked out: the 16-bit predictor adds 0x01FF + 0x0001 = 0x0200, whose high byte
  // is 2, while adding byte by byte would leave 1. In the 1-bit case 0xA0 starts with bits 1, 0,
  // 1, which WhiteIsZero turns into black, white, black. PackBits FE is -2, meaning 1 + 2 = 3
  // copies of the next byte.
  struct Case {
    const char* name;
    Bytes file;
    Bytes want;
  } cases[] = {
      {"predictor 2 on 8-bit RGB", Tiff(false, rgb2, With(Basic(2, 1, 3, 8, 2, 6), {{317, 3, {2}}})),
       {10, 20, 30, 255, 11, 21, 31, 255}},
      {"no Compression tag is none", Tiff(true, rgb2, Basic(2, 1, 3, 8, 2, 6)), {10, 20, 30, 255, 1, 1, 1, 255}},
      {"WhiteIsZero 8-bit grey", Tiff(false, {0, 255, 10}, Basic(3, 1, 1, 8, 0, 3)),
       {255, 255, 255, 255, 0, 0, 0, 255, 245, 245, 245, 255}},
      {"grey + alpha", Tiff(false, {7, 9}, Basic(1, 1, 2, 8, 1, 2)), {7, 7, 7, 9}},
      {"16-bit RGB little-endian takes the second byte", Tiff(false, {1, 2, 3, 4, 5, 6}, Basic(1, 1, 3, 16, 2, 6)),
       {2, 4, 6, 255}},
      {"16-bit RGB big-endian takes the first byte", Tiff(true, {1, 2, 3, 4, 5, 6}, Basic(1, 1, 3, 16, 2, 6)),
       {1, 3, 5, 255}},
      {"16-bit predictor in the file's byte order", Tiff(true, {0x01, 0xFF, 0x00, 0x01},
                                                          With(Basic(2, 1, 1, 16, 1, 4), {{317, 3, {2}}})),
       {1, 1, 1, 255, 2, 2, 2, 255}},
      {"1-bit WhiteIsZero", Tiff(false, {0xA0}, Basic(3, 1, 1, 1, 0, 1)),
       {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
      {"PackBits FE 41 makes three bytes", Tiff(false, {0xFE, 0x41}, With(Basic(3, 1, 1, 8, 1, 2), {{259, 3, {32773}}})),
       {0x41, 0x41, 0x41, 255, 0x41, 0x41, 0x41, 255, 0x41, 0x41, 0x41, 255}},
      {"PackBits 128 is skipped", Tiff(false, {0x80, 0x01, 5, 6}, With(Basic(2, 1, 1, 8, 1, 4), {{259, 3, {32773}}})),
       {5, 5, 5, 255, 6, 6, 6, 255}},
      {"PackBits of only 128 decodes to nothing", Tiff(false, {0x80}, With(Basic(2, 1, 1, 8, 1, 1), {{259, 3, {32773}}})),
       {}},
      {"a short last strip leaves zeros", Tiff(false, {9}, Basic(2, 1, 1, 8, 1, 1)), {9, 9, 9, 255, 0, 0, 0, 255}},
      {"ImageWidth 65536", Tiff(false, {1, 2}, Basic(65536, 1, 1, 8, 1, 2)), {}},
      {"palette photometric", Tiff(false, {1, 2}, Basic(2, 1, 1, 8, 3, 2)), {}},
      {"planar separate", Tiff(false, rgb2, With(Basic(2, 1, 3, 8, 2, 6), {{284, 3, {2}}})), {}},
      {"predictor 3", Tiff(false, rgb2, With(Basic(2, 1, 3, 8, 2, 6), {{317, 3, {3}}})), {}},
      {"JPEG compression", Tiff(false, rgb2, With(Basic(2, 1, 3, 8, 2, 6), {{259, 3, {7}}})), {}},
      {"no strip tags", Tiff(false, rgb2, {{256, 4, {2}}, {257, 4, {1}}, {277, 3, {3}}}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.file), c.want) << c.name;
}

TEST(TiffFileTest, ThreeByThreeInTwoByTwoTiles) {
  // Tiles in order: (0,0) (1,0) (0,1) (1,1), 4 bytes each; the right and
  // bottom tiles give 1 column and 1 row.
  Bytes tiles = {1, 2, 4, 5, 3, 99, 6, 99, 7, 8, 99, 99, 9, 99, 99, 99};
  // Each 2x2 tile of 8-bit grey takes 4 bytes, hence offsets 8, 12, 16 and 20.
  std::vector<Tag> tags = {{256, 3, {3}},         {257, 3, {3}},  {258, 3, {8}},  {262, 3, {1}},
                           {322, 3, {2}},         {323, 3, {2}},  {324, 4, {8, 12, 16, 20}},
                           {325, 4, {4, 4, 4, 4}}};
  ZTiffFile t;
  ASSERT_TRUE(t.LoadBuffer(ToArray(Tiff(false, tiles, tags))));
  EXPECT_TRUE(t.IsTiled());
  EXPECT_EQ(t.StripCount(), 4);
  Bytes got = ToVec(t.DecodeRgba());
  ASSERT_EQ(got.size(), 36u);
  // The real pixels are numbered 1 to 9 in row order and the tile padding is 99, so a misplaced
  // tile or copied padding shows up in the red byte.
  for (int i = 0; i < 9; i++) EXPECT_EQ(got[i * 4], i + 1) << i;
  // Three tiles are too few.
  tags[6].values.pop_back();
  // Offsets and counts shrink together, so the two arrays still agree and the load succeeds; it is
  // the decode that needs all four tiles.
  tags[7].values.pop_back();
  ASSERT_TRUE(t.LoadBuffer(ToArray(Tiff(false, tiles, tags))));
  EXPECT_EQ(t.DecodeRgba().Size(), 0);
}

TEST(TiffFileTest, ParseRules) {
  const bool kLe = false;
  std::vector<Tag> many;
  // One entry more than the limit of 200; the last entry is dropped at the end of the test to
  // check the limit itself.
  for (int i = 0; i < 201; i++) many.push_back({uint16_t(1000 + i), 3, {1}});
  // The header points to offset 8, where the entry count is 0.
  Bytes zero = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes threeTwo = Tiff(kLe, {1, 2, 3}, {{256, 3, {3}}, {257, 3, {1}}, {273, 4, {8, 9, 10}}, {279, 4, {1, 1}}});
  // The strip claims bytes 8 to 107, but the file is 66 bytes long: 12 up to the IFD and 54 for
  // its four entries.
  Bytes pastEnd = Tiff(kLe, {1, 2, 3}, {{256, 3, {3}}, {257, 3, {1}}, {273, 4, {8}}, {279, 4, {100}}});
  struct Case {
    const char* name;
    Bytes data;
    int code;
    const char* message;
  } cases[] = {
      {"too small", {'I', 'I', 42, 0}, 4, "not TIFF (too small or NULL)"},
      {"magic", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0}, 4, "not TIFF (magic mismatch)"},
      {"first IFD before 8", {'I', 'I', 42, 0, 4, 0, 0, 0, 0, 0}, 5, "TIFF header parse failed"},
      {"201 entries", Tiff(kLe, {}, many), 6, "TIFF IFD entry count > kMaxEntries (200)"},
      {"0 entries", zero, 5, "TIFF IFD parse failed"},
      {"3 strip offsets, 2 counts", threeTwo, 5, "strip/tile offsets invalid or truncated"},
      {"strip past the end (a cut file)", pastEnd, 3, "TIFF strip/tile data truncated"},
  };
  for (const Case& c : cases) {
    ZTiffFile t;
    EXPECT_FALSE(t.Parse(c.data.data(), int(c.data.size()))) << c.name;
    EXPECT_EQ(t.ErrorCode(), c.code) << c.name;
    EXPECT_STREQ(t.ErrorMessage().Data(), c.message) << c.name;
    EXPECT_FALSE(t.IsLoaded());
    // A refused file must leave no entries behind from the part already read.
    EXPECT_EQ(t.EntryCount(), 0);
  }
  many.pop_back();
  ZTiffFile t;
  EXPECT_TRUE(t.LoadBuffer(ToArray(Tiff(kLe, {}, many))));
  EXPECT_EQ(t.EntryCount(), 200);
}

TEST(TiffFileTest, IfdChain) {
  for (bool big : {false, true}) {
    // IFD0 -> IFD1 -> IFD0: a loop.
    Bytes f = Tiff(big, {5}, Basic(1, 1, 1, 8, 1, 1));
    const uint32_t ifd0 = TiffReadU32(f.data() + 4, big);
    // Position of IFD0's next field, after the 2-byte count and Basic's 7 entries. Here IFD0 is at
    // 10, so the field is at 96.
    const size_t nextAt = ifd0 + 2 + 12 * 7;
    // IFD1 already points back to IFD0; patching IFD0's next field below closes the loop.
    const uint32_t ifd1 = AppendIfd(f, big, {{256, 3, {1}}}, ifd0);
    Bytes p;
    Put32(p, ifd1, big);
    std::copy(p.begin(), p.end(), f.begin() + long(nextAt));
    ZTiffFile t;
    EXPECT_FALSE(t.LoadBuffer(ToArray(f)));
    EXPECT_STREQ(t.ErrorMessage().Data(), "additional IFD chain parse failed");
    // IFD1 -> a 300-entry IFD: the chain ends there, the parse succeeds.
    std::vector<Tag> many;
    for (int i = 0; i < 300; i++) many.push_back({uint16_t(1000 + i), 3, {1}});
    Bytes g = Tiff(big, {5}, Basic(1, 1, 1, 8, 1, 1));
    // The chain is built from its end, since each IFD needs the offset of the one after it.
    const uint32_t second = AppendIfd(g, big, many, 0);
    const uint32_t first = AppendIfd(g, big, {{256, 3, {1}}}, second);
    p.clear();
    Put32(p, first, big);
    // nextAt was computed for f but holds for g too, because both start with the same Tiff output.
    std::copy(p.begin(), p.end(), g.begin() + long(nextAt));
    ASSERT_TRUE(t.LoadBuffer(ToArray(g))) << t.ErrorMessage().Data();
    EXPECT_EQ(t.ExtraIfdCount(), 1);
    EXPECT_EQ(t.ExtraIfdEntryCount(0), 1);
    EXPECT_EQ(ToVec(t.DecodeRgba()), (Bytes{5, 5, 5, 255}));
    // A next offset past the end also just ends the chain.
    p.clear();
    Put32(p, 0x7FFFFFF0, big);
    std::copy(p.begin(), p.end(), g.begin() + long(nextAt));
    ASSERT_TRUE(t.LoadBuffer(ToArray(g)));
    // The same object held one extra IFD after the previous load, so this also shows that a new
    // load drops the old chain.
    EXPECT_EQ(t.ExtraIfdCount(), 0);
  }
}

TEST(TiffFileTest, StructureReaders) {
  // A big-endian SHORT sits in the upper half of the value field.
  Bytes f = Tiff(true, {1}, {{256, 3, {300}}, {257, 1, {7}}, {258, 3, {8, 8, 8}}, {259, 4, {5}},
                             {270, 2, {0x41424344, 0x45464748}, 8}, {273, 4, {8}}, {279, 4, {1}},
                             {290, 4, {1, 2}, 0x40000001}});
  TiffHeader h{};
  ASSERT_TRUE(TiffHasSignature(f.data(), int(f.size())));
  ASSERT_TRUE(TiffParseHeader(f.data(), int(f.size()), &h));
  EXPECT_EQ(h.bigEndian, 1);
  TiffEntry e[16];
  // Starts non-zero so that the 0 expected below proves the function wrote it.
  uint32_t next = 1;
  ASSERT_EQ(TiffReadIfd(f.data(), int(f.size()), int(h.firstIfd), true, e, 16, &next), 8);
  EXPECT_EQ(next, 0u);
  // Room for 7 of 8 entries is an error, not a shortened list.
  EXPECT_EQ(TiffReadIfd(f.data(), int(f.size()), int(h.firstIfd), true, e, 7, nullptr), -1);
  // From the last byte the 2-byte entry count does not fit; that gives 0, unlike the -1 for too
  // little room.
  EXPECT_EQ(TiffReadIfd(f.data(), int(f.size()), int(f.size()) - 1, true, e, 16, nullptr), 0);
  TiffEntry w{};
  ASSERT_TRUE(TiffFindEntry(e, 8, 256, &w));
  // The raw field is 01 2C 00 00 read as one 32-bit number; TiffEntryValue then brings it down to
  // 300 according to the type.
  EXPECT_EQ(w.value, 300u << 16);
  uint32_t v = 0;
  ASSERT_TRUE(TiffEntryValue(w, true, &v));
  EXPECT_EQ(v, 300u);
  ASSERT_TRUE(TiffFindEntry(e, 8, 257, &w));
  ASSERT_TRUE(TiffEntryValue(w, true, &v));
  EXPECT_EQ(v, 7u);
  ASSERT_TRUE(TiffFindEntry(e, 8, 258, &w));
  EXPECT_FALSE(TiffEntryValue(w, true, &v));  // count 3
  EXPECT_FALSE(TiffFindEntry(e, 8, 999, nullptr));
  EXPECT_FALSE(TiffFindEntry(nullptr, 8, 256, nullptr));
  EXPECT_EQ(TiffReadU32(f.data() + 4, true), h.firstIfd);
  // The file class: GetBitsPerSample from the array, and an entry whose data
  // would lie past the end is emptied, not fatal.
  ZTiffFile t;
  ASSERT_TRUE(t.LoadBuffer(ToArray(f)));
  EXPECT_EQ(t.GetWidth(), 300u);
  // Three values are stored outside the entry, which TiffEntryValue refuses above, so the class
  // has to follow the offset.
  EXPECT_EQ(t.GetBitsPerSample(), 8u);
  EXPECT_EQ(t.GetCompression(), 5u);
  EXPECT_EQ(t.Entry(7).tag, 290);
  // 0x40000001 LONGs need 0x100000004 bytes, which wraps to 4 in 32 bits and would then pass for a
  // value stored in the entry.
  EXPECT_EQ(t.Entry(7).count, 0u);
  EXPECT_EQ(t.Entry(4).count, 8u);
  EXPECT_EQ(t.EntryData(4).size, 8u);
  ZTagMap* map = t.Describe();
  ASSERT_NE(map, nullptr);
  // Balanced by the Release at the end. An ASSERT between the two would return early and skip it.
  map->AddRef();
  EXPECT_EQ(map->Get(1).value, 300u);
  EXPECT_EQ(map->Get(4).value, 8u);
  EXPECT_EQ(map->Get(5).value, 1u);
  EXPECT_EQ(map->Get(7).value, 8u);
  EXPECT_EQ(map->BytesOf(8).Size(), int(f.size()));
  map->Release();
}

TEST(TiffFileTest, UndoPredictor) {
  // Bounds: rows that do not fit the buffer change nothing.
  Bytes b = {1, 1, 1, 1};
  // Three rows of 2 bytes need 6 bytes, but the buffer has 4.
  EXPECT_FALSE(TiffUndoPredictor(b.data(), 4, 2, 3, 2, 1, 8, false));
  EXPECT_EQ(b, (Bytes{1, 1, 1, 1}));
  // Three 8-bit samples do not fit a 2-byte row, even though the buffer could hold them.
  EXPECT_FALSE(TiffUndoPredictor(b.data(), 4, 3, 1, 2, 1, 8, false));
  ASSERT_TRUE(TiffUndoPredictor(b.data(), 4, 2, 2, 2, 1, 8, false));
  // The sum restarts on each row: the second row begins at 1 again rather than going on from 2.
  EXPECT_EQ(b, (Bytes{1, 2, 1, 2}));
  // 16-bit little-endian carries from the low byte.
  Bytes c = {0xFF, 0x00, 0x01, 0x00};
  ASSERT_TRUE(TiffUndoPredictor(c.data(), 4, 2, 1, 4, 1, 16, false));
  // 0x00FF + 0x0001 = 0x0100, stored low byte first as 00 01.
  EXPECT_EQ(c, (Bytes{0xFF, 0x00, 0x00, 0x01}));
}

}  // namespace
