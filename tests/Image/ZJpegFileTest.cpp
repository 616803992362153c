// JPEG: every file cjpeg, Pillow and ImageMagick write (and the IJG test
// files) decodes to exactly what `djpeg -dct int -nosmooth` gives; the
// parser's rules and the decoder's behaviour on damaged scans, on hand-made
// variants of real files; the process-wide tables under eight threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Image/ZJpegFile.h"
#include "ZClasses/Image/ZJpegHuffman.h"
#include "ZClasses/Image/ZJpegIdct.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

constexpr int kSrcW = 221, kSrcH = 139;  // odd: the edge MCUs are partial

std::string JpegDir() { return VectorsDir("jpeg", "testorig.jpg"); }

// A picture with gradients, noise and hard edges, as a binary PPM.
std::string SourcePpm(int w, int h, const std::string& name) { return NoisePpm(w, h, name, 58); }

Bytes DjpegBytes(const Bytes& jpg, const std::string& name) {
  const std::string path = WorkDir() + "/" + name + ".jpg";
  WriteBytes(path, jpg);
  return Djpeg(path);
}

Bytes Cjpeg(const std::string& options, const std::string& source, const std::string& name) {
  const std::string out = WorkDir() + "/" + name + ".jpg";
  if (ztest::RunCommand("cjpeg " + options + " -outfile " + out + " " + source) != 0) return {};
  return ReadBytes(out);
}

int Find(const std::vector<Bytes>& parts, uint8_t marker) {
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i][1] == marker) return int(i);
  }
  return -1;
}

Bytes Grey(int w, int h) {
  Bytes b;
  for (int i = 0; i < w * h; i++) b.insert(b.end(), {128, 128, 128, 255});
  return b;
}

// Whether the rectangle [x0, x1) x [y0, y1) of two RGBA images is equal.
bool SameRect(const Bytes& a, const Bytes& b, int w, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; y++) {
    if (memcmp(&a[size_t(y * w + x0) * 4], &b[size_t(y * w + x0) * 4], size_t(x1 - x0) * 4) != 0) return false;
  }
  return true;
}

TEST(JpegFileTest, CjpegFilesDecodeExactlyAsDjpeg) {
  ZTEST_REQUIRE_PROGRAM("cjpeg");
  ZTEST_REQUIRE_PROGRAM("djpeg");
  const std::string src = SourcePpm(kSrcW, kSrcH, "src");
  const char* options[] = {"-sample 1x1", "-sample 2x1", "-sample 1x2", "-sample 2x2", "-sample 4x1",
                           "-sample 1x1,2x2,1x1", "-restart 1", "-restart 3B", "-quality 5", "-quality 100",
                           "-optimize", "-grayscale", "-grayscale -sample 2x2",
                           "-grayscale -sample 2x1 -restart 2B", "-rgb"};
  int n = 0;
  for (const char* o : options) {
    const std::string name = "cj" + std::to_string(n++);
    Bytes jpg = Cjpeg(std::string("-baseline ") + o, src, name);
    ASSERT_FALSE(jpg.empty()) << o;
    ZJpegFile f;
    ASSERT_TRUE(f.Parse(jpg.data(), int(jpg.size()))) << o << ": " << f.ErrorMessage().Data();
    EXPECT_EQ(f.Width(), kSrcW);
    EXPECT_EQ(f.Height(), kSrcH);
    EXPECT_EQ(f.SofMarker(), 0xC0);
    EXPECT_EQ(ToVec(f.Serialize()), jpg) << o;
    ZByteArray rgba;
    ASSERT_TRUE(f.DecodeRgba(rgba)) << o;
    EXPECT_EQ(FirstDifference(ToVec(rgba), Djpeg(WorkDir() + "/" + name + ".jpg"), kSrcW), "") << o;
  }
}

// Seeded random sizes (down to 1 x 1), sampling factors, qualities and
// restart intervals through cjpeg; every decode equals djpeg's.
TEST(JpegFileTest, RandomCjpegFilesDecodeExactlyAsDjpeg) {
  ZTEST_REQUIRE_PROGRAM("cjpeg");
  ZTEST_REQUIRE_PROGRAM("djpeg");
  uint32_t seed = 2026;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int i = 0; i < 24; i++) {
    const int w = 1 + int(next(i < 4 ? 9 : 90)), h = 1 + int(next(i < 4 ? 9 : 70));
    const std::string src = SourcePpm(w, h, "rnd" + std::to_string(i));
    // Luma factors 1..4; chroma factors dividing them (libjpeg upsamples by
    // whole ratios only); at most 10 blocks per MCU.
    auto divisor = [&](int f) {
      int d;
      do d = 1 + int(next(uint32_t(f)));
      while (f % d != 0);
      return d;
    };
    int yh, yv, b[4];
    do {
      yh = 1 + int(next(4));
      yv = 1 + int(next(4));
      for (int k = 0; k < 4; k += 2) {
        b[k] = divisor(yh);
        b[k + 1] = divisor(yv);
      }
    } while (yh * yv + b[0] * b[1] + b[2] * b[3] > 10);
    auto pair = [](int x, int y) { return std::to_string(x) + "x" + std::to_string(y); };
    std::string o = "-baseline -quality " + std::to_string(1 + next(100));
    if (next(5) == 0) {
      o += " -grayscale -sample " + pair(yh, yv);
    } else {
      o += " -sample " + pair(yh, yv) + "," + pair(b[0], b[1]) + "," + pair(b[2], b[3]);
    }
    if (next(2) == 0) o += " -restart " + std::to_string(1 + next(5)) + "B";
    if (next(3) == 0) o += " -optimize";
    const std::string name = "rnd" + std::to_string(i);
    Bytes jpg = Cjpeg(o, src, name);
    ASSERT_FALSE(jpg.empty()) << o;
    bool ok = false;
    Bytes got = JpegDecode(jpg, &ok);
    ASSERT_TRUE(ok) << o;
    EXPECT_EQ(FirstDifference(got, Djpeg(WorkDir() + "/" + name + ".jpg"), w), "") << w << "x" << h << " " << o;
  }
}

TEST(JpegFileTest, CmykAndYcckFilesDecodeExactlyAsDjpeg) {
  ZTEST_REQUIRE_PROGRAM("djpeg");
  const std::string src = SourcePpm(kSrcW, kSrcH, "src");
  const std::string pil = WorkDir() + "/pillow_cmyk.jpg", im = WorkDir() + "/magick_cmyk.jpg";
  std::string out;
  ASSERT_EQ(ztest::RunPythonCode("from PIL import Image\nImage.open('" + src + "').convert('CMYK').save('" + pil +
                                     "', quality=85)\n",
                                 &out),
            0)
      << out;
  // Another convert may come first on PATH.
  ASSERT_EQ(ztest::RunCommand("/usr/bin/convert " + src + " -colorspace CMYK " + im), 0);
  for (const std::string& path : {pil, im}) {
    Bytes jpg = ReadBytes(path);
    ZJpegFile f;
    ASSERT_TRUE(f.Parse(jpg.data(), int(jpg.size()))) << path;
    EXPECT_EQ(f.NumComponents(), 4) << path;
    EXPECT_EQ(FirstDifference(JpegDecode(jpg), Djpeg(path), kSrcW), "") << path;
  }
}

TEST(JpegFileTest, IjgTestFiles) {
  ZTEST_REQUIRE_PROGRAM("djpeg");
  const std::string dir = JpegDir() + "/";
  for (const char* name : {"testorig.jpg", "testimgint.jpg"}) {
    Bytes jpg = ReadBytes(dir + name);
    ASSERT_FALSE(jpg.empty()) << name;
    ZJpegFile f;
    ASSERT_TRUE(f.Parse(jpg.data(), int(jpg.size()))) << name;
    EXPECT_EQ(FirstDifference(JpegDecode(jpg), DjpegBytes(jpg, name), f.Width()), "") << name;
  }
  // Arithmetic coding (SOF9, a plain segment) and 12-bit samples parse only.
  struct {
    const char* name;
    uint8_t sof;
    uint8_t precision;
  } parseOnly[] = {{"testimgari.jpg", 0, 0}, {"monkey12.jpg", 0xC1, 12}};
  for (const auto& c : parseOnly) {
    Bytes jpg = ReadBytes(dir + c.name);
    ZJpegFile f;
    ASSERT_TRUE(f.Parse(jpg.data(), int(jpg.size()))) << c.name << ": " << f.ErrorMessage().Data();
    EXPECT_EQ(f.SofMarker(), c.sof) << c.name;
    EXPECT_EQ(f.Precision(), c.precision) << c.name;
    ZByteArray rgba;
    EXPECT_FALSE(f.DecodeRgba(rgba)) << c.name;
    EXPECT_EQ(rgba.Size(), 0);
  }
}

// Hand-made variants of small cjpeg files, one table.
TEST(JpegFileTest, HandMadeFiles) {
  ZTEST_REQUIRE_PROGRAM("cjpeg");
  ZTEST_REQUIRE_PROGRAM("djpeg");
  const int w = 53, h = 37;  // 4 x 3 MCUs of 16 x 16
  const std::string src = SourcePpm(w, h, "small");
  const Bytes base = Cjpeg("-baseline -sample 2x2", src, "hm_base");
  const Bytes optimized = Cjpeg("-baseline -sample 2x2 -optimize", src, "hm_opt");
  const Bytes restarts = Cjpeg("-baseline -sample 2x2 -restart 1B", src, "hm_rst");
  ASSERT_FALSE(base.empty() || optimized.empty() || restarts.empty());
  const Bytes baseRgba = Djpeg(WorkDir() + "/hm_base.jpg");
  const std::vector<Bytes> parts = JpegSplit(base);
  const int sof = Find(parts, 0xC0), sos = Find(parts, 0xDA);
  ASSERT_GT(sof, 0);
  ASSERT_GT(sos, sof);
  const size_t sosHeader = 2 + (size_t(parts[sos][2]) << 8 | parts[sos][3]);

  // The 16 x 8 grey picture of 129 | 127 with a DC quantiser of 8: DC
  // coefficients of +1 and -1, then that quantiser replaced by 40000 in a
  // 16-bit table (-25536 as a signed value).
  const std::string q = WorkDir() + "/q.txt", half = WorkDir() + "/half.pgm";
  std::string qt = "8";
  for (int i = 1; i < 64; i++) qt += " 1";
  ztest::WriteFile(q, qt + "\n");
  std::string pgm = "P5\n16 8\n255\n";
  for (int y = 0; y < 8; y++) pgm += std::string(8, char(129)) + std::string(8, char(127));
  ztest::WriteFile(half, pgm);
  Bytes quant = Cjpeg("-grayscale -quality 50 -qtables " + q, half, "hm_q");
  std::vector<Bytes> qparts = JpegSplit(quant);
  const int dqt = Find(qparts, 0xDB);
  ASSERT_GE(dqt, 0);
  ASSERT_EQ(qparts[dqt].size(), 69u);
  Bytes wide = {0xFF, 0xDB, 0, 131, 0x10};
  for (int i = 0; i < 64; i++) {
    const int v = i == 0 ? 40000 : qparts[dqt][5 + i];
    wide.push_back(uint8_t(v >> 8));
    wide.push_back(uint8_t(v));
  }
  qparts[dqt] = wide;
  const Bytes quant40000 = JpegJoin(qparts);

  struct Case {
    const char* name;
    std::function<Bytes()> make;
    int code;          // parse error code, 0 for success
    const char* message;
    // For a parsed file: the expected decode (null: DecodeRgba false), or a
    // check of the decoded image.
    std::function<Bytes()> expected;
    std::function<void(const Bytes&)> check;
  };
  const std::vector<Case> cases = {
      {"SOI and EOI only", [] { return Bytes{0xFF, 0xD8, 0xFF, 0xD9}; }, 0, "", nullptr, nullptr},
      {"fill bytes before every marker",
       [&] {
         Bytes b = {0xFF, 0xD8};
         for (const Bytes& p : parts) {
           b.insert(b.end(), {0xFF, 0xFF, 0xFF});
           b.insert(b.end(), p.begin(), p.end());
         }
         b.insert(b.end(), {0xFF, 0xFF, 0xD9});
         return b;
       },
       0, "", [&] { return baseRgba; }, nullptr},
      {"fill at the end before any scan",
       [&] {
         Bytes b = {0xFF, 0xD8};
         b.insert(b.end(), parts[0].begin(), parts[0].end());
         b.insert(b.end(), {0xFF, 0xFF});
         return b;
       },
       kImageMalformed, "marker truncated", nullptr, nullptr},
      {"duplicate SOI",
       [&] {
         Bytes b = base;
         b.insert(b.begin() + 2, {0xFF, 0xD8});
         return b;
       },
       kImageMalformed, "duplicate SOI in stream", nullptr, nullptr},
      {"duplicate SOF",
       [&] {
         std::vector<Bytes> p = parts;
         p.insert(p.begin() + sof, parts[sof]);
         return JpegJoin(p);
       },
       kImageMalformed, "duplicate SOF in stream", nullptr, nullptr},
      {"SOF3 after SOF0 is a plain segment",
       [&] {
         std::vector<Bytes> p = parts;
         Bytes sof3 = parts[sof];
         sof3[1] = 0xC3;
         p.insert(p.begin() + sof + 1, sof3);
         return JpegJoin(p);
       },
       0, "", [&] { return baseRgba; }, nullptr},
      {"cut inside the scan: lower rows grey",
       [&] {
         Bytes b = JpegJoin(parts, false);
         b.resize(b.size() - parts[sos].size() / 2 + sosHeader / 2);
         return b;
       },
       0, "",
       nullptr,
       [&](const Bytes& got) {
         EXPECT_TRUE(SameRect(got, baseRgba, w, 0, 0, w, 16));
         EXPECT_TRUE(SameRect(got, Grey(w, h), w, 0, 32, w, h));
       }},
      {"empty scan: all grey",
       [&] {
         std::vector<Bytes> p = parts;
         p[sos].resize(sosHeader);
         return JpegJoin(p);
       },
       0, "", [&] { return Grey(w, h); }, nullptr},
      {"more restart intervals than markers",
       [&] {
         std::vector<Bytes> p = parts;
         p.insert(p.begin() + sos, Bytes{0xFF, 0xDD, 0, 4, 0, 2});  // two MCUs per interval, no RST
         return JpegJoin(p);
       },
       0, "", nullptr,
       [&](const Bytes& got) {
         EXPECT_TRUE(SameRect(got, baseRgba, w, 0, 0, 32, 16));
         EXPECT_TRUE(SameRect(got, Grey(w, h), w, 32, 0, w, 16));
         EXPECT_TRUE(SameRect(got, Grey(w, h), w, 0, 16, w, h));
       }},
      {"RST markers out of sequence",
       [&] {
         Bytes b = restarts;
         size_t scan = 2;
         while (scan + 1 < b.size() && !(b[scan] == 0xFF && b[scan + 1] == 0xDA)) scan++;
         int k = 0;
         for (size_t i = scan + 2; i + 1 < b.size(); i++) {
           if (b[i] == 0xFF && b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7) b[i + 1] = uint8_t(0xD7 - (k++ * 3) % 8);
         }
         return b;
       },
       0, "", [&] { return Djpeg(WorkDir() + "/hm_rst.jpg"); }, nullptr},
      {"a second DHT after the scan wins",
       [&] {
         // The scan of the optimised file with the standard tables before
         // it and its own tables after it.
         std::vector<Bytes> p, after;
         for (const Bytes& s : JpegSplit(optimized)) {
           if (s[1] == 0xC4) {
             after.push_back(s);
           } else {
             p.push_back(s);
           }
         }
         const int at = Find(p, 0xDA);
         for (const Bytes& s : parts) {
           if (s[1] == 0xC4) p.insert(p.begin() + at, s);
         }
         p.insert(p.end(), after.begin(), after.end());
         return JpegJoin(p);
       },
       0, "", [&] { return Djpeg(WorkDir() + "/hm_opt.jpg"); }, nullptr},
      {"quantiser 40000 is -25536", [&] { return quant40000; }, 0, "",
       [&] { return DjpegBytes(quant40000, "hm_q40000"); },
       [&](const Bytes& got) {
         // +1 x -25536 and -1 x -25536, far outside the range table's
         // clamping span: the index wraps, as in libjpeg.
         EXPECT_EQ(got[0], 8);
         EXPECT_EQ(got[15 * 4], 248);
       }},
      {"one component scanned in a three-component file",
       [&] {
         std::vector<Bytes> p = parts;
         Bytes head = {0xFF, 0xDA, 0, 8, 1, parts[sos][5], parts[sos][6], 0, 63, 0};
         head.insert(head.end(), parts[sos].begin() + long(sosHeader), parts[sos].end());
         p[sos] = head;
         return JpegJoin(p);
       },
       0, "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.make();
    ZJpegFile f;
    const bool parsed = f.Parse(file.data(), int(file.size()));
    EXPECT_EQ(f.ErrorCode(), c.code);
    EXPECT_STREQ(f.ErrorMessage().Data(), c.message);
    if (!parsed || c.code != 0) {
      EXPECT_FALSE(parsed);
      EXPECT_FALSE(f.IsLoaded());
      continue;
    }
    ZByteArray rgba;
    const bool decoded = f.DecodeRgba(rgba);
    if (!c.expected && !c.check) {
      EXPECT_FALSE(decoded);
      continue;
    }
    ASSERT_TRUE(decoded);
    if (c.expected) {
      EXPECT_EQ(FirstDifference(ToVec(rgba), c.expected(), f.Width()), "");
    }
    if (c.check) {
      c.check(ToVec(rgba));
    }
  }
}

TEST(JpegFileTest, SerializeSegmentLimitAndMissingEoi) {
  Bytes file = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF};
  for (int i = 0; i < 65533; i++) file.push_back(uint8_t(i * 7));
  ZJpegFile f;
  ASSERT_TRUE(f.Parse(file.data(), int(file.size()))) << f.ErrorMessage().Data();
  ASSERT_EQ(f.SegmentCount(), 1);
  Bytes withEoi = file;
  withEoi.insert(withEoi.end(), {0xFF, 0xD9});
  EXPECT_EQ(ToVec(f.Serialize()), withEoi);
  JpegSegment* app1 = f.FindSegment(0xE1);
  ASSERT_NE(app1, nullptr);
  ASSERT_TRUE(app1->data.Resize(65534));
  EXPECT_EQ(f.Serialize().Size(), 0);
}

TEST(JpegFileTest, UnstuffRecordsIntervalsByPositionOnly) {
  // 11 FF00 22 | RST5 | 33 | RST1 | 44 FF FF(fill) D9 55: the second marker
  // number is out of sequence; EOI ends the scan.
  const uint8_t scan[] = {0x11, 0xFF, 0x00, 0x22, 0xFF, 0xD5, 0x33, 0xFF, 0xD1, 0x44, 0xFF, 0xFF, 0xD9, 0x55};
  ZByteArray out, offsets;
  ASSERT_EQ(JpegUnstuffScan(scan, int(sizeof(scan)), &out, &offsets), 3);
  EXPECT_EQ(ToVec(out), (Bytes{0x11, 0xFF, 0x22, 0x33, 0x44}));
  const int32_t* o = reinterpret_cast<const int32_t*>(offsets.Data());
  EXPECT_EQ(std::vector<int32_t>(o, o + 4), (std::vector<int32_t>{0, 3, 4, 5}));
}

// A stream of random symbols under a table with codes of 2 to 16 bits (the
// counts of the standard luminance AC table), coded with canonical codes
// computed here, decodes back symbol for symbol; the last ones sit in the
// final 16 bits, where the lookahead is not used.
TEST(JpegFileTest, HuffmanDecodeAndBitReader) {
  const uint8_t counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  uint8_t symbols[162];
  for (int i = 0; i < 162; i++) symbols[i] = uint8_t(255 - i);
  JpegHuffmanTable table;
  ASSERT_TRUE(JpegHuffmanBuild(&table, 0, counts, 16, symbols, 162));
  std::vector<std::pair<uint32_t, int>> codes;  // code, length per symbol index
  uint32_t code = 0;
  for (int length = 1; length <= 16; length++, code <<= 1) {
    for (int i = 0; i < counts[length - 1]; i++) codes.push_back({code++, length});
  }
  std::vector<int> sent;
  std::vector<bool> bits;
  uint32_t seed = 5;
  for (int i = 0; i < 500; i++) {
    seed = seed * 1664525u + 1013904223u;
    const int s = int((seed >> 8) % 162);
    sent.push_back(s);
    for (int b = codes[size_t(s)].second - 1; b >= 0; b--) bits.push_back((codes[size_t(s)].first >> b) & 1);
  }
  Bytes packed((bits.size() + 7) / 8, 0xFF);  // padded with 1 bits, as in JPEG
  for (size_t i = 0; i < bits.size(); i++) {
    if (!bits[i]) packed[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  }
  JpegBitReader reader;
  reader.Init(ToArray(packed));
  reader.SetLimit(uint32_t(bits.size()));
  for (int s : sent) {
    uint8_t got = 0;
    ASSERT_TRUE(JpegHuffmanDecode(table, &reader, &got));
    ASSERT_EQ(got, symbols[s]);
  }
  uint8_t extra = 0;
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(JpegHuffmanDecode(table, &reader, &extra));

  // Over-subscribed counts (three 1-bit codes) and too few symbols.
  const uint8_t bad[16] = {3};
  EXPECT_FALSE(JpegHuffmanBuild(&table, 0, bad, 16, symbols, 3));
  EXPECT_FALSE(table.valid);
  EXPECT_FALSE(JpegHuffmanBuild(&table, 0, counts, 16, symbols, 161));

  // Reads across bytes, peeks, skips and the limit.
  reader.Init(ToArray(Bytes{0xA5, 0x3C, 0xF0}));
  BitAccumulator acc;
  EXPECT_EQ(reader.Remaining(), 24u);
  ASSERT_TRUE(reader.ReadBits(3, &acc));
  EXPECT_EQ(acc.value, 0x5u);
  ASSERT_TRUE(reader.PeekBits(10, &acc));
  EXPECT_EQ(acc.value, 0xA7u);  // 00101 | 00111
  ASSERT_TRUE(reader.ReadBits(13, &acc));
  EXPECT_EQ(acc.value, 0x53Cu);
  reader.SetLimit(20);
  EXPECT_FALSE(reader.ReadBits(5, &acc));
  EXPECT_EQ(reader.Remaining(), 4u);
  EXPECT_FALSE(reader.Skip(6));
  EXPECT_TRUE(reader.AtEnd());
  uint8_t bit = 0;
  EXPECT_FALSE(reader.ReadBit(&bit));
  reader.SetLimit(1000);
  EXPECT_EQ(reader.Remaining(), 4u);  // the limit is clamped to the data
  EXPECT_FALSE(reader.ReadBits(33, &acc));
  EXPECT_EQ(JpegExtend(0, 1), -1);
  EXPECT_EQ(JpegExtend(1, 1), 1);
  EXPECT_EQ(JpegExtend(3, 3), -4);
  EXPECT_EQ(JpegExtend(0x7FFF, 15), 0x7FFF);
}

// Eight threads decode at once while the range and colour tables are still
// to be built; every result equals the single-threaded one.
TEST(JpegConcurrencyTest, EightThreadsBuildTheTablesOnce) {
  Bytes jpg = ReadBytes(JpegDir() + "/testorig.jpg");
  ASSERT_FALSE(jpg.empty());
  const Bytes expected = JpegDecode(jpg);
  ASSERT_FALSE(expected.empty());
  JpegReleaseTables();
  std::atomic<int> waiting{8};
  std::vector<Bytes> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      results[size_t(t)] = JpegDecode(jpg);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Bytes& r : results) EXPECT_EQ(r, expected);
}

}  // namespace

// The entry points the decoders share, called as a caller outside them
// would: the in-place IDCT agrees with the byte form the decoders use, and
// gives 128 + DC / 8 for a DC-only block; the packed colour conversion
// agrees with the per-pixel form and keeps greys grey.
TEST(JpegFileTest, IdctAndColourEntryPoints) {
  const uint8_t* range = JpegRangeLimitTable();
  ASSERT_NE(range, nullptr);
  int16_t dcOnly[64] = {80};
  JpegIdct(dcOnly);
  for (int i = 0; i < 64; i++) EXPECT_EQ(dcOnly[i], 138) << i;
  int16_t block[64];
  uint32_t s = 77;
  for (int16_t& c : block) {
    s = s * 1103515245u + 12345u;
    c = int16_t(int32_t(s >> 16) % 401 - 200);
  }
  uint8_t bytes[64];
  JpegIdct(block, bytes, 8, range);
  JpegIdct(block);
  for (int i = 0; i < 64; i++) EXPECT_EQ(block[i], bytes[i]) << i;

  const JpegYccTables* t = JpegYccTablesGet();
  ASSERT_NE(t, nullptr);
  for (const int y : {0, 1, 128, 254, 255}) {
    EXPECT_EQ(JpegYccToRgb(y, 128, 128), uint32_t(y) * 0x010101u) << y;
    EXPECT_EQ(JpegYccToRgb(y + 256, 128 - 256, 128 + 512), uint32_t(y) * 0x010101u) << y;  // low 8 bits count
  }
  for (const auto& ycc : {std::array<int, 3>{76, 85, 255}, {29, 255, 107}, {150, 44, 21}, {255, 0, 255}}) {
    uint8_t rgb[3];
    JpegYccToRgb(*t, range + kJpegRangeSampleView, ycc[0], ycc[1], ycc[2], rgb);
    EXPECT_EQ(JpegYccToRgb(ycc[0], ycc[1], ycc[2]), uint32_t(rgb[0]) | rgb[1] << 8 | rgb[2] << 16);
  }
}
