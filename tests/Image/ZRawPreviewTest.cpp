// Embedded JPEG previews of TIFF-based raw files: synthetic files written by
// raw_fixtures.py at test time; the chosen stream equals what exiftool
// extracts, and a table of variants (equal lengths, a stream past the end,
// looping chains, 4 strips, 300 entries, 100 SubIFDs, no FF D8) picks the
// expected stream or none. Then every truncation and 1,000 changed bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZJpegFile.h"
#include "ZClasses/Image/ZRawPreview.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

struct RawFixtures {
  std::string dir;
  Bytes thumb, preview;
  std::vector<std::pair<std::string, std::string>> cases;  // name, expected stream
};

// A binary PPM of w x h with gradients and noise.
std::string Ppm(int w, int h, uint32_t seed) {
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      seed = seed * 1664525u + 1013904223u;
      ppm.push_back(char(x * 255 / w + int(seed >> 29)));
      ppm.push_back(char(y * 255 / h));
      ppm.push_back(char((x ^ y) & 255));
    }
  }
  return ppm;
}

const RawFixtures& Fixtures() {
  static RawFixtures f = [] {
    RawFixtures r;
    r.dir = WorkDir() + "/raw";
    ztest::RunCommand("mkdir -p " + r.dir);
    ztest::WriteFile(r.dir + "/thumb.ppm", Ppm(160, 120, 1));
    ztest::WriteFile(r.dir + "/preview.ppm", Ppm(640, 480, 2));
    if (ztest::RunCommand("cjpeg -quality 60 -outfile " + r.dir + "/thumb.jpg " + r.dir + "/thumb.ppm") != 0 ||
        ztest::RunCommand("cjpeg -quality 85 -outfile " + r.dir + "/preview.jpg " + r.dir + "/preview.ppm") != 0) {
      return r;
    }
    r.thumb = ReadBytes(r.dir + "/thumb.jpg");
    r.preview = ReadBytes(r.dir + "/preview.jpg");
    std::string out;
    if (ztest::RunPython(ztest::TestScript("Image/raw_fixtures.py"),
                         {r.dir, r.dir + "/thumb.jpg", r.dir + "/preview.jpg"}, &out) != 0) {
      return r;
    }
    std::ifstream list(r.dir + "/list.txt");
    std::string name, expected;
    while (list >> name >> expected) r.cases.emplace_back(name, expected);
    return r;
  }();
  return f;
}

#define REQUIRE_RAW_TOOLS()           \
  ZTEST_REQUIRE_PROGRAM("cjpeg");     \
  ZTEST_REQUIRE_PROGRAM("exiftool");  \
  ASSERT_FALSE(Fixtures().cases.empty()) << "raw_fixtures.py failed"

Bytes Extract(const Bytes& file, bool* ok) {
  ZByteArray out;
  *ok = ExtractLargestEmbeddedJpeg(file.empty() ? nullptr : file.data(), int(file.size()), &out);
  return ToVec(out);
}

Bytes Exiftool(const std::string& tag, const std::string& file) {
  const std::string out = file + "." + tag;
  if (ztest::RunCommand("exiftool -b -" + tag + " " + file + " > " + out) != 0) return {};
  return ReadBytes(out);
}

TEST(RawPreviewTest, LargestPreviewEqualsExiftoolsPreviewImage) {
  REQUIRE_RAW_TOOLS();
  const RawFixtures& f = Fixtures();
  for (const char* name : {"base", "big_endian"}) {
    SCOPED_TRACE(name);
    const std::string path = f.dir + "/" + name + ".dng";
    bool ok = false;
    const Bytes got = Extract(ReadBytes(path), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, f.preview);
    EXPECT_EQ(got, Exiftool("PreviewImage", path));
    EXPECT_EQ(f.thumb, Exiftool("ThumbnailImage", path));
    ZJpegFile jpeg;
    ASSERT_TRUE(jpeg.Parse(got.data(), int(got.size())));
    EXPECT_EQ(jpeg.Width(), 640);
    EXPECT_EQ(jpeg.DecodeRgbaBytes().Size(), 640 * 480 * 4);
  }
}

TEST(RawPreviewTest, Variants) {
  REQUIRE_RAW_TOOLS();
  const RawFixtures& f = Fixtures();
  EXPECT_GE(f.cases.size(), 11u);
  for (const auto& [name, expected] : f.cases) {
    SCOPED_TRACE(name);
    const Bytes file = ReadBytes(f.dir + "/" + name + ".dng");
    ASSERT_FALSE(file.empty());
    bool ok = false;
    const Bytes got = Extract(file, &ok);
    EXPECT_EQ(ok, expected != "none");
    if (expected == "none") {
      EXPECT_TRUE(got.empty());
    } else {
      // equal_lengths stores the preview's bytes in the thumbnail's place
      const Bytes& want = expected == "preview" || name == "equal_lengths" ? f.preview : f.thumb;
      EXPECT_EQ(got, want);
    }
  }
}

// The earlier of two equal candidates is the one taken: the two copies are
// told apart by a byte changed after their common start.
TEST(RawPreviewTest, EqualLengthsKeepTheFirst) {
  REQUIRE_RAW_TOOLS();
  const RawFixtures& f = Fixtures();
  Bytes file = ReadBytes(f.dir + "/equal_lengths.dng");
  ASSERT_FALSE(file.empty());
  // The thumbnail slot holds the first copy at offset 8; mark its last byte.
  const size_t last = 8 + f.preview.size() - 1;
  file[last] ^= 0x5A;
  bool ok = false;
  const Bytes got = Extract(file, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(got.size(), f.preview.size());
  EXPECT_EQ(got.back(), uint8_t(f.preview.back() ^ 0x5A));
}

TEST(RawPreviewTest, ExifIfdSetReadsIfd0AndItsPointers) {
  // II, IFD0 at 8 with 2 entries: ExifIFD -> 38, GPS -> 56; each of those one
  // entry.
  Bytes t = {'I', 'I', 42, 0};
  Le32(t, 8);
  Le16(t, 2);
  Le16(t, 34665), Le16(t, 4), Le32(t, 1), Le32(t, 38);
  Le16(t, 34853), Le16(t, 4), Le32(t, 1), Le32(t, 56);
  Le32(t, 0);
  ASSERT_EQ(t.size(), 38u);
  Le16(t, 1), Le16(t, 36864), Le16(t, 7), Le32(t, 4), Le32(t, 0x31323230), Le32(t, 0);
  ASSERT_EQ(t.size(), 56u);
  Le16(t, 1), Le16(t, 0), Le16(t, 1), Le32(t, 4), Le32(t, 0x00000302), Le32(t, 0);
  ExifIfdSet* set = new ExifIfdSet();
  ASSERT_TRUE(set->Parse(t.data(), int(t.size())));
  EXPECT_EQ(set->parsed, 1);
  EXPECT_EQ(set->ifd0Count, 2);
  EXPECT_EQ(set->exifCount, 1);
  EXPECT_EQ(set->gpsCount, 1);
  EXPECT_EQ(set->exif[0].tag, 36864);
  EXPECT_EQ(set->data.Size(), int(t.size()));
  bool ok = true;
  EXPECT_TRUE(Extract(t, &ok).empty());
  EXPECT_FALSE(ok);
  // A broken EXIF pointer leaves the set parsed, with no EXIF entries.
  PutLe32(t, 18, 0xFFFFFF00);
  ASSERT_TRUE(set->Parse(t.data(), int(t.size())));
  EXPECT_EQ(set->exifCount, 0);
  EXPECT_EQ(set->gpsCount, 1);
  set->Clear();
  EXPECT_EQ(set->parsed, 0);
  EXPECT_EQ(set->ifd0Count, 0);
  EXPECT_EQ(set->data.Size(), 0);
  EXPECT_FALSE(set->Parse(t.data(), 7));
  delete set;
}

// Every truncation and 1,000 changed bytes of the base file: false, or a
// stream starting with FF D8 that lies inside the input.
TEST(RawPreviewTest, MutatedFilesGiveACleanAnswer) {
  REQUIRE_RAW_TOOLS();
  const Bytes valid = ReadBytes(Fixtures().dir + "/base.dng");
  ASSERT_FALSE(valid.empty());
  int found = 0;
  ForEachMutation(valid, 59, 1000, [&](const Bytes& m) {
    bool ok = false;
    const Bytes got = Extract(m, &ok);
    if (!ok) {
      EXPECT_TRUE(got.empty());
      return;
    }
    found++;
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(got[1], 0xD8);
    EXPECT_LE(got.size(), m.size());
  });
  EXPECT_GT(found, 0);
}

}  // namespace
