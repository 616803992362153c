// VP8 key frames: our planes against dwebp -yuv for the vendored lossy files
// and for frames cwebp makes at test time (each encoder feature in turn:
// sub-block modes, segments, skip flags, partitions, and the loop filter's
// type, strength and sharpness), RGBA against dwebp -nofancy -pam, the
// published md5 sums of the filter-free files, a seeded random differential,
// refusals, cut frames and byte mutations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZVp8KeyFrame.h"
#include "ZClasses/Image/ZWebpFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

std::string WebpDir() { return VectorsDir("webp", "test.webp"); }

uint32_t GetLe32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// The data of the first "VP8 " chunk of a WebP file (empty when none).
Bytes Vp8Chunk(const Bytes& webp) {
  size_t at = 12;
  while (at + 8 <= webp.size()) {
    const uint32_t n = GetLe32(webp, at + 4);
    if (memcmp(webp.data() + at, "VP8 ", 4) == 0 && at + 8 + n <= webp.size()) {
      return Bytes(webp.begin() + at + 8, webp.begin() + at + 8 + n);
    }
    at += 8 + n + (n & 1);
  }
  return {};
}

// A simple-format WebP file around a raw VP8 frame. Without the pad byte
// after an odd frame: libwebp reads the last partition to the end of the
// file, so a pad byte would give it one zero byte more than the frame holds.
Bytes WrapVp8(const Bytes& frame, bool pad = true) {
  const size_t padBytes = pad ? (frame.size() & 1) : 0;
  Bytes b = {'R', 'I', 'F', 'F'};
  Le32(b, uint32_t(4 + 8 + frame.size() + padBytes));
  b.insert(b.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', ' '});
  Le32(b, uint32_t(frame.size()));
  b.insert(b.end(), frame.begin(), frame.end());
  if (padBytes) b.push_back(0);
  return b;
}

// dwebp's planes: Y, then U, then V (empty when dwebp refuses).
Bytes DwebpYuv(const std::string& webp, const std::string& extra = "") {
  const std::string out = NewWorkFile(".yuv");
  if (ztest::RunCommand("dwebp -quiet -yuv " + extra + " " + ztest::ShellQuote(webp) + " -o " + ztest::ShellQuote(out) +
                        " 2>/dev/null") != 0) {
    return {};
  }
  return ReadBytes(out);
}

// dwebp's RGBA with point-sampled chroma.
Bytes DwebpRgba(const std::string& webp) {
  const std::string out = NewWorkFile(".pam");
  if (ztest::RunCommand("dwebp -quiet -nofancy -pam " + ztest::ShellQuote(webp) + " -o " + ztest::ShellQuote(out)) != 0) {
    return {};
  }
  Bytes pam = ReadBytes(out);
  const std::string text(pam.begin(), pam.end());
  const size_t end = text.find("ENDHDR\n");
  if (end == std::string::npos) return {};
  return Bytes(pam.begin() + end + 7, pam.end());
}

Bytes OurYuv(const Bytes& frame, bool* ok = nullptr) {
  Vp8Planes p;
  const bool decoded = Vp8DecodeKeyFramePlanes(frame.data(), int64_t(frame.size()), p);
  if (ok) *ok = decoded;
  if (!decoded) return {};
  Bytes out = ToVec(p.y);
  const Bytes u = ToVec(p.u), v = ToVec(p.v);
  out.insert(out.end(), u.begin(), u.end());
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// A photo-like RGB picture: gradients, a few hard edges and seeded noise.
Bytes PhotoPpm(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes b(head.begin(), head.end());
  const int cx = int(rng() % uint32_t(w)), cy = int(rng() % uint32_t(h));
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const int d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      const bool disc = d < (w * w + h * h) / 16;
      const int n = int(rng() % 24);
      b.push_back(uint8_t(disc ? 220 - n : (x * 255 / w + n) & 255));
      b.push_back(uint8_t(((y * 200 / h) + ((x / 7 + y / 5) % 2) * 40 + n) & 255));
      b.push_back(uint8_t(disc ? 30 + n : ((x ^ y) * 3 + n) & 255));
    }
  }
  return b;
}

// cwebp's output for options on a picture; the file's path, empty on failure.
std::string Cwebp(const Bytes& ppm, const std::string& options, const std::string& name) {
  const std::string src = WorkDir() + "/" + name + ".ppm", out = WorkDir() + "/" + name + ".webp";
  WriteBytes(src, ppm);
  if (ztest::RunCommand("cwebp -quiet " + options + " " + src + " -o " + out) != 0) return {};
  return out;
}

// The whole file through the WebP container.
Bytes WebpFileRgba(const Bytes& webp, int32_t* w, int32_t* h) {
  ZWebpFile f;
  if (!f.Parse(webp.data(), int(webp.size()))) return {};
  ZByteArray out;
  if (!f.DecodeRgba(out, *w, *h)) return {};
  return ToVec(out);
}

// Compares a file's planes and RGBA with dwebp's; the RGBA also through the
// WebP container.
void ExpectMatchesDwebp(const std::string& path, bool rgba = true) {
  const Bytes frame = Vp8Chunk(ReadBytes(path));
  ASSERT_FALSE(frame.empty()) << path;
  bool ok = false;
  const Bytes ours = OurYuv(frame, &ok);
  ASSERT_TRUE(ok) << path;
  const Bytes theirs = DwebpYuv(path);
  ASSERT_EQ(ours.size(), theirs.size()) << path;
  EXPECT_TRUE(ours == theirs) << path << ": planes differ";
  if (!rgba) return;
  ZByteArray out;
  int32_t w = 0, h = 0;
  ASSERT_TRUE(Vp8DecodeKeyFrame(frame.data(), int64_t(frame.size()), out, w, h)) << path;
  const Bytes pam = DwebpRgba(path);
  EXPECT_EQ(size_t(w) * size_t(h) * 4, pam.size()) << path;
  EXPECT_TRUE(ToVec(out) == pam) << path << ": RGBA differs";
  int32_t fw = 0, fh = 0;
  EXPECT_TRUE(WebpFileRgba(ReadBytes(path), &fw, &fh) == pam) << path << ": RGBA through ZWebpFile differs";
  EXPECT_EQ(fw, w);
  EXPECT_EQ(fh, h);
}

const char* const kVendored[] = {
    "vp80-00-comprehensive-001", "vp80-00-comprehensive-002", "vp80-00-comprehensive-003",
    "vp80-00-comprehensive-004", "vp80-00-comprehensive-005", "vp80-00-comprehensive-006",
    "vp80-00-comprehensive-007", "vp80-00-comprehensive-008", "vp80-00-comprehensive-009",
    "vp80-00-comprehensive-010", "vp80-00-comprehensive-011", "vp80-00-comprehensive-012",
    "vp80-00-comprehensive-013", "vp80-00-comprehensive-014", "vp80-00-comprehensive-015",
    "vp80-00-comprehensive-016", "vp80-00-comprehensive-017", "vp80-01-intra-1400",
    "vp80-01-intra-1411",        "vp80-01-intra-1416",        "vp80-01-intra-1417",
    "vp80-03-segmentation-1401", "vp80-03-segmentation-1403", "vp80-03-segmentation-1413",
    "vp80-03-segmentation-1425", "vp80-03-segmentation-1441", "vp80-04-partitions-1404",
    "vp80-04-partitions-1405",   "vp80-04-partitions-1406",   "vp80-05-sharpness-1430",
    "test",                      "small_1x1",                 "small_13x1",
    "small_1x13",                "small_31x13",               "segment01",
    "segment02",                 "segment03",                 "lossy_q0_f100",
    "bug3",                      "very_short"};

// What we refuse and libwebp decodes: colour space 1 (the first boolean of
// the first partition), or a partition starting with 0xFF (the first one,
// or a token partition under any of the four partition counts).
bool RefusedByUsOnly(const Bytes& frame) {
  const size_t firstSize = (frame[0] | (frame[1] << 8) | (frame[2] << 16)) >> 5;
  if (frame.size() <= 10 || 10 + firstSize > frame.size()) return false;
  Vp8BoolDecoder d;
  Vp8BoolInit(d, frame.data() + 10, int32_t(firstSize));
  if (Vp8ReadBool(d, 128) || frame[10] == 0xFF) return true;
  for (size_t n : {1, 2, 4, 8}) {
    const size_t sizes = 10 + firstSize;
    size_t start = sizes + 3 * (n - 1);
    for (size_t i = 0; i < n && start < frame.size(); i++) {
      if (frame[start] == 0xFF) return true;
      if (i + 1 < n) start += frame[sizes + 3 * i] | (frame[sizes + 3 * i + 1] << 8) | (frame[sizes + 3 * i + 2] << 16);
    }
  }
  return false;
}

}  // namespace

TEST(Vp8KeyFrame, VendoredFilesMatchDwebpPlanesAndRgba) {
  ZTEST_REQUIRE_PROGRAM("dwebp");
  for (const char* name : kVendored) {
    const std::string path = WebpDir() + "/" + name + ".webp";
    if (!ztest::FileExists(path)) {
      ADD_FAILURE() << "missing vendored " << path;
      continue;
    }
    ExpectMatchesDwebp(path);
  }
}

// The filter-free files hold without dwebp too: our planes written as dwebp's
// PGM (Y rows padded to an even width, then each U row beside its V row)
// have the published md5 sums.
TEST(Vp8KeyFrame, FilterFreeFilesMatchPublishedMd5) {
  ZTEST_REQUIRE_PROGRAM("md5sum");
  const std::string sums(ztest::ReadFile(WebpDir() + "/libwebp_tests.md5"));
  for (const char* name :
       {"vp80-00-comprehensive-001", "vp80-00-comprehensive-004", "vp80-00-comprehensive-005",
        "vp80-00-comprehensive-008", "vp80-00-comprehensive-010", "vp80-00-comprehensive-011",
        "vp80-00-comprehensive-013", "vp80-00-comprehensive-014", "vp80-01-intra-1400", "vp80-01-intra-1416",
        "vp80-01-intra-1417", "vp80-03-segmentation-1401", "vp80-03-segmentation-1403", "test"}) {
    const Bytes frame = Vp8Chunk(ReadBytes(WebpDir() + "/" + name + ".webp"));
    Vp8Planes p;
    ASSERT_TRUE(Vp8DecodeKeyFramePlanes(frame.data(), int64_t(frame.size()), p)) << name;
    const int w = p.width, h = p.height, cw = (w + 1) / 2, ch = (h + 1) / 2, stride = (w + 1) & ~1;
    const std::string head = "P5\n" + std::to_string(stride) + " " + std::to_string(h + ch) + "\n255\n";
    Bytes pgm(head.begin(), head.end());
    for (int y = 0; y < h; y++) {
      pgm.insert(pgm.end(), p.y.Data() + y * w, p.y.Data() + (y + 1) * w);
      if (w & 1) pgm.push_back(0);
    }
    for (int y = 0; y < ch; y++) {
      pgm.insert(pgm.end(), p.u.Data() + y * cw, p.u.Data() + (y + 1) * cw);
      pgm.insert(pgm.end(), p.v.Data() + y * cw, p.v.Data() + (y + 1) * cw);
    }
    const std::string file = WorkDir() + "/" + name + ".pgm";
    WriteBytes(file, pgm);
    std::string out;
    ASSERT_EQ(ztest::RunCommand("md5sum " + file, &out), 0);
    const std::string md5 = out.substr(0, 32);
    EXPECT_NE(sums.find(md5 + "  " + name + ".webp.pgm"), std::string::npos) << name << " " << md5;
  }
}

// Each cwebp setting exercises one part: the defaults (sub-block modes, four
// segments, skip flags, the normal filter at strength 60), extreme
// qualities, one segment with no filter, the fastest and slowest methods, a
// first partition near its size limit, the smallest pictures, and the loop
// filter: strengths, sharpness (which narrows the interior limit), per-segment
// levels (-sns spreads them), the simple filter (-nostrong), and many
// skipped macroblocks whose inner edges stay unfiltered (-q 5 -f 100).
// (cwebp writes one token partition and no filter deltas; the vendored files
// cover 2, 4 and 8 partitions, deltas and the simple filter with segments.)
TEST(Vp8KeyFrame, CwebpSettingsMatchDwebp) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("dwebp");
  const struct {
    const char* options;
    int w, h;
  } cases[] = {
      {"-q 75", 128, 96},  {"-q 5", 77, 53},  {"-q 100", 64, 48},  {"-segments 1 -sns 0 -f 0", 50, 70},
      {"-m 0", 97, 33},    {"-m 6", 90, 66},  {"-partition_limit 100 -q 90", 31, 17},
      {"-q 75", 1, 1},     {"-q 60", 17, 1},  {"-q 60", 1, 17},
      {"-f 15", 72, 40},   {"-f 100 -sharpness 7", 66, 51},  {"-f 60 -sharpness 3 -segments 4 -sns 80", 96, 64},
      {"-f 40 -sharpness 5 -segments 2 -sns 100", 70, 35},   {"-nostrong -f 70", 81, 47},
      {"-nostrong -f 100 -sharpness 1 -segments 3", 64, 64}, {"-q 5 -f 100", 96, 80},
      {"-q 95 -f 30 -sharpness 6", 33, 65},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = Cwebp(PhotoPpm(c.w, c.h, 7 + i), c.options, "settings" + std::to_string(i));
    i++;
    ASSERT_FALSE(path.empty()) << c.options;
    ExpectMatchesDwebp(path);
  }
}

// The high-edge-variance threshold steps up at filter levels 15 and 40.
// cwebp picks levels from the quality and the picture, so candidates are
// encoded until webpinfo shows a macroblock level (frame or segment) of
// exactly 15 and of exactly 40; each such file must match dwebp.
TEST(Vp8KeyFrame, FilterLevelsAtTheVarianceThresholdSteps) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("dwebp");
  ZTEST_REQUIRE_PROGRAM("webpinfo");
  const Bytes photo = PhotoPpm(96, 64, 5);
  bool found15 = false, found40 = false;
  int i = 0;
  // One segment first: then every macroblock has the level.
  for (const char* segments : {"-segments 1 -sns 0", "-segments 4"}) {
    for (int q : {9, 10, 12, 13, 17, 22, 24, 30, 36, 38, 50}) {
      for (int f : {50, 65, 80, 90, 95, 100}) {
        if (found15 && found40) break;
        const std::string options = "-q " + std::to_string(q) + " -f " + std::to_string(f) + " " + segments;
        const std::string path = Cwebp(photo, options, "hev" + std::to_string(i++));
        ASSERT_FALSE(path.empty()) << options;
        std::string info;
        ASSERT_EQ(ztest::RunCommand("webpinfo -bitstream_info " + path, &info), 0);
        // "Level: N" and, with segments, "Filter strength: a b c d".
        const auto levels = [&info](int want) {
          for (const char* key : {"Level:", "Filter strength:"}) {
            size_t at = info.find(key);
            if (at == std::string::npos) continue;
            std::istringstream in(info.substr(at + strlen(key), info.find('\n', at) - at - strlen(key)));
            for (int v; in >> v;) {
              if (v == want) return true;
            }
          }
          return false;
        };
        const bool has15 = !found15 && levels(15), has40 = !found40 && levels(40);
        if (!has15 && !has40) continue;
        found15 = found15 || has15;
        found40 = found40 || has40;
        SCOPED_TRACE(options);
        ExpectMatchesDwebp(path);
      }
    }
  }
  EXPECT_TRUE(found15);
  EXPECT_TRUE(found40);
}

// Seeded random pictures, sizes, qualities and settings, planes compared.
TEST(Vp8KeyFrame, RandomDifferentialAgainstDwebp) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("dwebp");
  std::mt19937 rng(61);
  const char* const extras[] = {"", "-sns 100", "-segments 2", "-f 0 -sharp_yuv", "-m 2", "-pass 3"};
  for (int i = 0; i < 16; i++) {
    const int w = 1 + int(rng() % 120), h = 1 + int(rng() % 90);
    const std::string options =
        "-q " + std::to_string(rng() % 101) + " " + extras[rng() % (sizeof(extras) / sizeof(extras[0]))];
    const std::string path = Cwebp(PhotoPpm(w, h, rng()), options, "random" + std::to_string(i));
    ASSERT_FALSE(path.empty()) << options;
    SCOPED_TRACE(options + " " + std::to_string(w) + "x" + std::to_string(h));
    ExpectMatchesDwebp(path, i % 4 == 0);
  }
}

TEST(Vp8KeyFrame, RefusedFrames) {
  const Bytes good = Vp8Chunk(ReadBytes(WebpDir() + "/test.webp"));
  ASSERT_FALSE(good.empty());
  const struct {
    const char* name;
    size_t at;
    uint8_t orMask, andMask, value;  // byte = (byte & andMask) | orMask, or value when andMask is 0
  } cases[] = {
      {"inter frame", 0, 1, 0xFF, 0},
      {"wrong start code", 3, 0, 0, 0x9C},
      {"zero first partition", 0, 0, 0x1F, 0},
      {"zero width", 6, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    if (c.andMask == 0) {
      b[c.at] = c.value;
    } else {
      b[c.at] = uint8_t((b[c.at] & c.andMask) | c.orMask);
    }
    if (std::string(c.name) == "zero first partition") b[1] = b[2] = 0;
    if (std::string(c.name) == "zero width") b[7] &= 0xC0;
    ZByteArray out;
    int32_t w = -1, h = -1;
    EXPECT_FALSE(Vp8DecodeKeyFrame(b.data(), int64_t(b.size()), out, w, h)) << c.name;
    EXPECT_EQ(w, -1) << c.name;
    EXPECT_EQ(out.Size(), 0) << c.name;
  }
  // Colour space 1: the first boolean of the first partition, 1 for a first
  // byte from 0x80. A first byte 0xFF is corrupt: no encoder writes it.
  Bytes cs = good;
  cs[10] = 0xFE;
  ZByteArray out;
  int32_t w = 0, h = 0;
  EXPECT_FALSE(Vp8DecodeKeyFrame(cs.data(), int64_t(cs.size()), out, w, h));
  const uint32_t firstSize = (good[0] | (good[1] << 8) | (good[2] << 16)) >> 5;
  for (size_t at : {size_t(10), size_t(10 + firstSize)}) {
    Bytes ff = good;
    ff[at] = 0xFF;
    EXPECT_FALSE(Vp8DecodeKeyFrame(ff.data(), int64_t(ff.size()), out, w, h)) << at;
  }
  // Too short, a first partition past the end, null data.
  EXPECT_FALSE(Vp8DecodeKeyFrame(good.data(), 10, out, w, h));
  Bytes longFirst = good;
  longFirst[0] = 0xF0;
  longFirst[1] = longFirst[2] = 0xFF;
  EXPECT_FALSE(Vp8DecodeKeyFrame(longFirst.data(), int64_t(longFirst.size()), out, w, h));
  EXPECT_FALSE(Vp8DecodeKeyFrame(nullptr, 100, out, w, h));
}

// A frame cut short is refused as cut, exactly where dwebp refuses it: a
// partition (or the table of partition sizes) past the end, an empty last
// partition, or a partition read beyond its last bit before the last
// macroblock that needs it. Every cut of a small frame is tried, with one
// and with four token partitions.
TEST(Vp8KeyFrame, CutFramesRefusedWhereDwebpRefuses) {
  ZTEST_REQUIRE_PROGRAM("dwebp");
  const std::string one = WebpDir() + "/small_13x1.webp", four = WebpDir() + "/very_short.webp";
  int refused = 0, decoded = 0;
  for (const std::string& path : {one, four}) {
    const Bytes good = Vp8Chunk(ReadBytes(path));
    ASSERT_FALSE(good.empty()) << path;
    for (size_t cut = 1; cut <= good.size(); cut++) {
      const Bytes b(good.begin(), good.begin() + cut);
      const std::string file = WorkDir() + "/cut.webp";
      WriteBytes(file, WrapVp8(b, false));
      const Bytes theirs = DwebpYuv(file);
      Vp8Planes planes;
      bool truncated = false;
      const bool ok = Vp8DecodeKeyFramePlanes(b.data(), int64_t(b.size()), planes, &truncated);
      EXPECT_EQ(ok, !theirs.empty()) << path << " cut to " << cut << " of " << good.size();
      EXPECT_EQ(truncated, !ok) << path << " cut to " << cut;
      if (ok && !theirs.empty()) {
        EXPECT_TRUE(OurYuv(b) == theirs) << path << " cut to " << cut;
      }
      (ok ? decoded : refused)++;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(decoded, 0);
  // The partition-size table of a four-partition frame past the end, and
  // sizes that leave the last partition nothing.
  const Bytes multi = Vp8Chunk(ReadBytes(four));
  const uint32_t firstSize = (multi[0] | (multi[1] << 8) | (multi[2] << 16)) >> 5;
  Bytes sizesCut(multi.begin(), multi.begin() + 10 + firstSize + 4);
  Bytes lastEmpty = multi;
  lastEmpty[10 + firstSize + 6] = lastEmpty[10 + firstSize + 7] = 0xFF;  // partition 2 takes all
  for (const Bytes& b : {sizesCut, lastEmpty}) {
    ZByteArray out;
    int32_t w = 0, h = 0;
    bool truncated = false;
    EXPECT_FALSE(Vp8DecodeKeyFrame(b.data(), int64_t(b.size()), out, w, h, &truncated));
    EXPECT_TRUE(truncated);
  }
}

// Byte flips in real frames: never a crash, and wherever dwebp still decodes
// the mutated file, the same planes.
TEST(Vp8KeyFrame, MutatedFramesAgreeWithDwebpOrFailCleanly) {
  ZTEST_REQUIRE_PROGRAM("dwebp");
  std::mt19937 rng(6100);
  int compared = 0;
  for (const char* name : {"test", "vp80-01-intra-1411", "segment02", "vp80-04-partitions-1405"}) {
    const Bytes good = Vp8Chunk(ReadBytes(WebpDir() + "/" + name + ".webp"));
    for (int i = 0; i < 12; i++) {
      Bytes b = good;
      const int flips = 1 + int(rng() % 4);
      for (int f = 0; f < flips; f++) {
        // Mostly the headers and the first partition, where a flip changes
        // the most; sizes bytes 6..9 left alone so the picture stays small.
        size_t at = 10 + rng() % (b.size() - 10);
        if (rng() % 2) at = 10 + rng() % std::min<size_t>(200, b.size() - 10);
        b[at] ^= uint8_t(1 + rng() % 255);
      }
      bool ok = false;
      const Bytes ours = OurYuv(b, &ok);
      const std::string path = WorkDir() + "/mut-" + name + "-" + std::to_string(i) + ".webp";
      WriteBytes(path, WrapVp8(b));
      const Bytes theirs = DwebpYuv(path, "-noasm");
      if (theirs.empty()) continue;  // dwebp refuses more (truncation, partitions it cannot finish)
      // We refuse more too: colour space 1 and partitions starting with 0xFF.
      if (!ok) {
        EXPECT_TRUE(RefusedByUsOnly(b)) << path;
        continue;
      }
      size_t firstDiff = 0;
      while (firstDiff < ours.size() && firstDiff < theirs.size() && ours[firstDiff] == theirs[firstDiff]) firstDiff++;
      EXPECT_TRUE(ours == theirs) << path << " first difference at byte " << firstDiff << " of " << theirs.size();
      compared++;
    }
  }
  EXPECT_GT(compared, 0);
}

TEST(Vp8KeyFrame, PredictionAtFrameEdges) {
  // A 32x32 plane whose first macroblock holds known pixels.
  std::vector<uint8_t> plane(32 * 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) plane[y * 32 + x] = uint8_t(10 + x + 3 * y);
  uint8_t out[256];
  // Top-left: DC is 128, V 127, H 129.
  Vp8PredictBlock(plane.data(), 32, 0, 0, 16, 0, out);
  EXPECT_EQ(out[0], 128);
  Vp8PredictBlock(plane.data(), 32, 0, 0, 16, 1, out);
  EXPECT_EQ(out[255], 127);
  Vp8PredictBlock(plane.data(), 32, 0, 0, 16, 2, out);
  EXPECT_EQ(out[255], 129);
  // TM on the top row gives the left pixel (corner 127 = above 127).
  Vp8PredictBlock(plane.data(), 32, 16, 0, 16, 3, out);
  for (int r = 0; r < 16; r++) EXPECT_EQ(out[r * 16 + 5], plane[r * 32 + 15]) << r;
  // TM on the left column below the top gives the pixel above (corner 129).
  Vp8PredictBlock(plane.data(), 32, 0, 16, 16, 3, out);
  for (int c = 0; c < 16; c++) EXPECT_EQ(out[7 * 16 + c], plane[15 * 32 + c]) << c;
  // B_LD in the right column of the rightmost macroblock, second row: the
  // above-right pixels repeat pixel 15 of the row above the macroblock.
  Vp8PredictBlock(plane.data(), 32, 28, 20, 4, 4, out);
  EXPECT_EQ(out[15], plane[15 * 32 + 31]);
}

TEST(Vp8KeyFrame, InverseTransforms) {
  // A lone DC spreads evenly: (dc + 4) >> 3 for the DCT, (dc + 3) >> 3 for
  // the WHT; the 20091 and 35468 steps show on a single AC coefficient.
  int16_t in[16] = {0}, wht[16];
  int32_t out[16];
  in[0] = 100;
  Vp8InverseDct(in, out);
  for (int32_t v : out) EXPECT_EQ(v, 13);
  Vp8InverseWht(in, wht);
  for (int16_t v : wht) EXPECT_EQ(v, 12);
  int16_t ac[16] = {0};
  ac[1] = 1000;
  Vp8InverseDct(ac, out);
  // Row pass: d = 1000 + (1000 * 20091 >> 16) = 1306, c = 1000 * 35468 >> 16 = 541.
  EXPECT_EQ(out[0], (1306 + 4) >> 3);
  EXPECT_EQ(out[1], (541 + 4) >> 3);
  EXPECT_EQ(out[2], (-541 + 4) >> 3);
  EXPECT_EQ(out[3], (-1306 + 4) >> 3);
  EXPECT_EQ(out[12], out[0]);
}

TEST(Vp8KeyFrame, BoolDecoderReadsZerosPastTheEnd) {
  // A one-byte partition followed by bytes of the next one reads exactly as
  // that byte followed by zeros, and never moves past its end.
  const uint8_t next[4] = {0xA7, 0xFF, 0xFF, 0xFF};
  const uint8_t zeros[4] = {0xA7, 0, 0, 0};
  Vp8BoolDecoder a, b;
  Vp8BoolInit(a, next, 1);
  Vp8BoolInit(b, zeros, 4);
  for (int i = 0; i < 40; i++) {
    const int p = 1 + (i * 37) % 255;
    EXPECT_EQ(Vp8ReadBool(a, p), Vp8ReadBool(b, p)) << i;
  }
  EXPECT_EQ(a.position, 1);
  Vp8BoolDecoder empty;
  Vp8BoolInit(empty, nullptr, 0);
  EXPECT_EQ(Vp8ReadLiteral(empty, 24), 0u);
}
