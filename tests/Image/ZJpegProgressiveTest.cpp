// Progressive JPEG: files cjpeg and jpegtran write decode to exactly what
// `djpeg -dct int -nosmooth` gives, and jpegtran's progressive rewrites of a
// baseline file (which keep its coefficients) to exactly the baseline
// decode; partial files, table segments met between scans, and the scan
// header checks on hand-edited variants of real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZJpegFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

constexpr int kSrcW = 221, kSrcH = 139;  // odd: the edge MCUs are partial

std::string JpegDir() { return VectorsDir("jpeg", "test.scan"); }

// Gradients, noise and hard edges, as a binary PPM.
std::string SourcePpm() { return NoisePpm(kSrcW, kSrcH, "progressive_source", 59); }

std::string MakeJpeg(const std::string& tool, const std::string& options, const std::string& source,
                const std::string& name) {
  const std::string out = WorkDir() + "/" + name + ".jpg";
  if (ztest::RunCommand(tool + " " + options + " -outfile " + out + " " + source) != 0) return "";
  return out;
}

// Indexes of the SOS pieces.
std::vector<size_t> Scans(const std::vector<Bytes>& parts) {
  std::vector<size_t> out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i][1] == 0xDA) out.push_back(i);
  }
  return out;
}

// An SOS piece's header (its length counts itself) without the scan bytes.
Bytes SosHeader(const Bytes& sos) { return Bytes(sos.begin(), sos.begin() + 2 + (sos[2] << 8 | sos[3])); }

#define REQUIRE_JPEG_TOOLS()             \
  ZTEST_REQUIRE_PROGRAM("cjpeg");        \
  ZTEST_REQUIRE_PROGRAM("djpeg");        \
  ZTEST_REQUIRE_PROGRAM("jpegtran")

TEST(JpegProgressiveTest, FilesDecodeExactlyAsDjpeg) {
  REQUIRE_JPEG_TOOLS();
  const std::string src = SourcePpm();
  const std::string scans = JpegDir() + "/test.scan";
  struct Case {
    const char* name;
    const char* tool;
    std::string options;
  };
  const std::vector<Case> cases = {
      {"p420", "cjpeg", "-progressive"},
      {"p444", "cjpeg", "-progressive -sample 1x1"},
      {"p_mixed", "cjpeg", "-progressive -sample 2x1,1x2,1x1"},
      {"p_grey", "cjpeg", "-progressive -grayscale"},
      {"p_grey22", "cjpeg", "-progressive -grayscale -sample 2x2"},
      {"p_rgb", "cjpeg", "-progressive -rgb"},  // Adobe transform 0: no colour conversion
      {"p_restart_row", "cjpeg", "-progressive -restart 1"},
      {"p_restart_3b", "cjpeg", "-progressive -restart 3B -sample 2x2"},
      {"p_scans", "cjpeg", "-scans " + scans},
      {"p_q100", "cjpeg", "-progressive -quality 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = MakeJpeg(c.tool, c.options, src, c.name);
    ASSERT_FALSE(file.empty());
    const Bytes want = Djpeg(file);
    ASSERT_EQ(want.size(), size_t(kSrcW) * kSrcH * 4);
    bool ok = false;
    const Bytes got = JpegDecode(ReadBytes(file), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(FirstDifference(got, want, kSrcW), "");
  }
}

// jpegtran keeps the coefficients: its progressive rewrites of a baseline
// file decode to exactly the baseline file's own decode.
TEST(JpegProgressiveTest, JpegtranRewritesDecodeAsTheirBaselineSource) {
  REQUIRE_JPEG_TOOLS();
  const std::string src = SourcePpm();
  const std::string scans = JpegDir() + "/test.scan";
  for (const char* sample : {"2x2", "1x1", "grey"}) {
    SCOPED_TRACE(sample);
    const std::string base = MakeJpeg("cjpeg", std::string(sample) == "grey" ? "-grayscale" : std::string("-sample ") + sample,
                                 src, std::string("base_") + sample);
    ASSERT_FALSE(base.empty());
    bool ok = false;
    const Bytes want = JpegDecode(ReadBytes(base), &ok);
    ASSERT_TRUE(ok);
    for (const std::string& options : {std::string("-progressive"), std::string("-progressive -restart 1"),
                                       std::string("-progressive -restart 1B"), "-scans " + scans}) {
      SCOPED_TRACE(options);
      if (std::string(sample) == "grey" && options.find("-scans") == 0) continue;  // the script names 3 components
      const std::string file = MakeJpeg("jpegtran", options, base, std::string("tran_") + sample);
      ASSERT_FALSE(file.empty());
      const Bytes got = JpegDecode(ReadBytes(file), &ok);
      EXPECT_TRUE(ok);
      EXPECT_EQ(FirstDifference(got, want, kSrcW), "");
    }
  }
}

// A DRI between scans applies to the scans after it only: scans of a file
// without restart markers, then a DRI, then the remaining scans of the same
// image encoded with an interval of one MCU.
TEST(JpegProgressiveTest, RestartIntervalTakesEffectWhereItStands) {
  REQUIRE_JPEG_TOOLS();
  const std::string base = MakeJpeg("cjpeg", "-sample 1x1", SourcePpm(), "dri_base");
  const std::string plain = MakeJpeg("jpegtran", "-progressive", base, "dri_plain");
  const std::string restart = MakeJpeg("jpegtran", "-progressive -restart 1B", base, "dri_restart");
  ASSERT_FALSE(plain.empty() || restart.empty());
  const std::vector<Bytes> a = JpegSplit(ReadBytes(plain)), b = JpegSplit(ReadBytes(restart));
  const std::vector<size_t> sa = Scans(a), sb = Scans(b);
  ASSERT_EQ(sa.size(), sb.size());
  ASSERT_GE(sa.size(), 4u);
  std::vector<Bytes> mixed(a.begin(), a.begin() + long(sa[2]) + 1);
  mixed.push_back({0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01});
  mixed.insert(mixed.end(), b.begin() + long(sb[2]) + 1, b.end());
  bool ok = false;
  const Bytes want = JpegDecode(ReadBytes(base), &ok);
  ASSERT_TRUE(ok);
  const Bytes file = JpegJoin(mixed);
  const Bytes got = JpegDecode(file, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(FirstDifference(got, want, kSrcW), "");
  WriteBytes(WorkDir() + "/dri_mixed.jpg", file);
  EXPECT_EQ(FirstDifference(got, Djpeg(WorkDir() + "/dri_mixed.jpg"), kSrcW), "");
}

TEST(JpegProgressiveTest, PartialFiles) {
  REQUIRE_JPEG_TOOLS();
  for (const char* options : {"-progressive -grayscale", "-progressive"}) {
    SCOPED_TRACE(options);
    const std::string file = MakeJpeg("cjpeg", options, SourcePpm(), "partial");
    std::vector<Bytes> parts = JpegSplit(ReadBytes(file));
    const std::vector<size_t> scans = Scans(parts);
    // Cut after the first (DC) scan: each 8 x 8 block is flat.
    std::vector<Bytes> cut(parts.begin(), parts.begin() + long(scans[0]) + 1);
    bool ok = false;
    const Bytes got = JpegDecode(JpegJoin(cut), &ok);
    ASSERT_TRUE(ok);
    int nonFlat = 0;
    for (int y = 0; y < kSrcH; y++) {
      for (int x = 0; x < kSrcW; x++) {
        const size_t corner = (size_t(y / 8 * 8) * kSrcW + size_t(x / 8 * 8)) * 4;
        if (memcmp(&got[(size_t(y) * kSrcW + size_t(x)) * 4], &got[corner], 4) != 0) nonFlat++;
      }
    }
    EXPECT_EQ(nonFlat, 0);
    EXPECT_NE(got, JpegDecode(JpegJoin(parts)));
    // Only scans without data: grey, and still a decode.
    for (size_t i : scans) parts[i] = SosHeader(parts[i]);
    const Bytes grey = JpegDecode(JpegJoin(parts), &ok);
    EXPECT_TRUE(ok);
    Bytes want;
    for (int i = 0; i < kSrcW * kSrcH; i++) want.insert(want.end(), {128, 128, 128, 255});
    EXPECT_EQ(FirstDifference(grey, want, kSrcW), "");
  }
}

// Hand-edited scan headers and frames of real files: each must fail the
// decode (while the file still parses), and the edit's neighbour decodes.
TEST(JpegProgressiveTest, ScanHeaderChecksFailTheDecode) {
  REQUIRE_JPEG_TOOLS();
  const std::string colourFile = MakeJpeg("cjpeg", "-progressive", SourcePpm(), "errors_colour");
  const std::string greyFile = MakeJpeg("cjpeg", "-progressive -grayscale", SourcePpm(), "errors_grey");
  const std::vector<Bytes> colour = JpegSplit(ReadBytes(colourFile)), grey = JpegSplit(ReadBytes(greyFile));
  // The SOS parameter byte at offset i of the data (after marker and length).
  auto param = [](Bytes& sos, size_t i) -> uint8_t& { return sos[4 + i]; };
  auto findScan = [](const std::vector<Bytes>& parts, auto pred) {
    for (size_t i : Scans(parts)) {
      const Bytes& s = parts[i];
      const int ns = s[4];
      if (pred(ns, s[4 + 2 * ns + 1], s[4 + 2 * ns + 2], s[4 + 2 * ns + 3] >> 4)) return i;
    }
    return size_t(0);
  };
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"unchanged", grey, true});
  {  // an AC scan naming two components
    std::vector<Bytes> p = colour;
    const size_t i = findScan(p, [](int ns, int ss, int, int) { return ns == 1 && ss > 0; });
    ASSERT_NE(i, 0u);
    Bytes& s = p[i];
    const Bytes tail(s.begin() + 4 + 3, s.end());  // Ss, Se, Ah/Al and the scan
    Bytes sos = {0xFF, 0xDA, 0x00, 0x0A, 2, 1, 0x00, 2, 0x11};
    sos.insert(sos.end(), tail.begin(), tail.end());
    s = sos;
    cases.push_back({"AC scan with Ns = 2", p, false});
  }
  {  // a DC scan with Se = 5
    std::vector<Bytes> p = grey;
    const size_t i = findScan(p, [](int, int ss, int, int) { return ss == 0; });
    param(p[i], 2 * p[i][4] + 2) = 5;
    cases.push_back({"Ss = 0 with Se = 5", p, false});
  }
  for (uint8_t ahal : {uint8_t(0xE0), uint8_t(0x0E), uint8_t(0xDD)}) {
    std::vector<Bytes> p = grey;
    const size_t i = Scans(p).back();
    param(p[i], 2 * p[i][4] + 3) = ahal;
    cases.push_back({ahal == 0xDD ? "Ah = Al = 13 (allowed)" : "Ah or Al of 14", p, ahal == 0xDD});
  }
  {  // a DC refinement naming an undefined DC table: it reads no symbol
    std::vector<Bytes> p = grey;
    const size_t i = findScan(p, [](int, int ss, int, int ah) { return ss == 0 && ah > 0; });
    ASSERT_NE(i, 0u);
    param(p[i], 2) = 0x30;
    cases.push_back({"DC refinement with an undefined table", p, false});
  }
  {  // a selector that names no frame component
    std::vector<Bytes> p = grey;
    param(p[Scans(p)[0]], 1) = 9;
    cases.push_back({"unknown component selector", p, false});
  }
  {  // 512 scans decode, 513 do not
    std::vector<Bytes> p = grey;
    const Bytes empty = SosHeader(p[Scans(p).back()]);
    while (Scans(p).size() < 512) p.push_back(empty);
    cases.push_back({"512 scans", p, true});
    p.push_back(empty);
    cases.push_back({"513 scans", p, false});
  }
  {  // a 4-component SOF2
    std::vector<Bytes> p = grey;
    for (Bytes& s : p) {
      if (s[1] != 0xC2) continue;
      s = {0xFF, 0xC2, 0x00, 0x14, 8, s[5], s[6], s[7], s[8], 4, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0};
    }
    cases.push_back({"4 components", p, false});
  }
  const Bytes want = JpegDecode(JpegJoin(grey));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = JpegJoin(c.parts);
    ZJpegFile f;
    ASSERT_TRUE(f.Parse(file.data(), int(file.size())));
    ZByteArray out;
    EXPECT_EQ(f.DecodeRgba(out), c.ok);
    EXPECT_EQ(out.Size(), c.ok ? kSrcW * kSrcH * 4 : 0);
    if (c.ok && std::string(c.name) != "Ah = Al = 13 (allowed)") {
      EXPECT_EQ(FirstDifference(ToVec(out), want, kSrcW), "");
    }
    EXPECT_EQ(f.ErrorCode(), 0);  // a decode failure sets no error
  }
}

// A DC predictor that grows past 16 bits (every difference +2047, then
// x 2^5) wraps in 16 bits like djpeg's, without overflowing.
TEST(JpegProgressiveTest, GrowingDcPredictorWraps) {
  REQUIRE_JPEG_TOOLS();
  // 1 component, 256 x 256, Al = 5; DC table with one symbol (category 11)
  // coded as "0"; scan bits: "0" + 11 ones per block.
  Bytes f = {0xFF, 0xD8};
  f.insert(f.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  for (int i = 0; i < 64; i++) f.push_back(1);
  f.insert(f.end(), {0xFF, 0xC2, 0x00, 0x0B, 8, 0x01, 0x00, 0x01, 0x00, 1, 1, 0x11, 0});
  f.insert(f.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 1});
  for (int i = 0; i < 15; i++) f.push_back(0);
  f.push_back(11);
  f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 0, 0x05});
  std::vector<int> bits;
  for (int b = 0; b < 1024; b++) {
    bits.push_back(0);
    for (int i = 0; i < 11; i++) bits.push_back(1);
  }
  while (bits.size() % 8 != 0) bits.push_back(1);
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t v = 0;
    for (int j = 0; j < 8; j++) v = uint8_t(v << 1 | bits[i + size_t(j)]);
    f.push_back(v);
    if (v == 0xFF) f.push_back(0);
  }
  // Then one AC scan that ends all 1024 blocks with one EOB run (symbol
  // 0xA0 coded as "0", ten zero bits), so that djpeg knows every coefficient
  // and does not smooth the blocks.
  f.insert(f.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 1});
  for (int i = 0; i < 15; i++) f.push_back(0);
  f.push_back(0xA0);
  f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 63, 0x00, 0x00, 0x1F});
  f.insert(f.end(), {0xFF, 0xD9});
  WriteBytes(WorkDir() + "/dc_growth.jpg", f);
  bool ok = false;
  const Bytes got = JpegDecode(f, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(FirstDifference(got, Djpeg(WorkDir() + "/dc_growth.jpg"), 256), "");
  int changes = 0;
  for (size_t i = 32; i < got.size(); i += 32) changes += got[i] != got[i - 32];
  EXPECT_GT(changes, 500);
}

// An EOB run never carries over into the next restart interval: the first
// interval's run of 3 covers its one block only; the second block's own
// coefficient (200 at zigzag 1) is decoded.
TEST(JpegProgressiveTest, EobRunEndsAtRestart) {
  ZTEST_REQUIRE_PROGRAM("djpeg");
  Bytes f = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  for (int i = 0; i < 64; i++) f.push_back(1);
  f.insert(f.end(), {0xFF, 0xC2, 0x00, 0x0B, 8, 0x00, 0x08, 0x00, 0x10, 1, 1, 0x11, 0});
  // DC: category 0 = "0". AC: EOB run r=1 = "0", (0, 8) = "10", EOB = "110".
  f.insert(f.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00});
  f.insert(f.end(), {0xFF, 0xC4, 0x00, 0x16, 0x10, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x08, 0x00});
  f.insert(f.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01});
  f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 0, 0x00, 0x7F, 0xFF, 0xD0, 0x7F});
  // Interval 0: "0" + "1" (run 2^1 - 1 + 1 = 2 more). Interval 1: "10",
  // 11001000, "110".
  f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 1, 63, 0x00, 0x7F, 0xFF, 0xD0, 0xB2, 0x37});
  f.insert(f.end(), {0xFF, 0xD9});
  WriteBytes(WorkDir() + "/eob_restart.jpg", f);
  bool ok = false;
  const Bytes got = JpegDecode(f, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(FirstDifference(got, Djpeg(WorkDir() + "/eob_restart.jpg"), 16), "");
  EXPECT_EQ(got[0], got[7 * 4]);     // block 0: flat
  EXPECT_NE(got[8 * 4], got[15 * 4]);  // block 1: a horizontal wave
}

}  // namespace
