// Shared helpers of the image tests: fixtures written by the real tools
// (tests/Image/image_fixtures.py), byte conversions, and a small builder for
// hand-made headers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ZClasses/Core/ZByteArray.h"

namespace itest {

using Bytes = std::vector<uint8_t>;

inline Bytes ToVec(const zulvar::ZByteArray& a) { return Bytes(a.Data(), a.Data() + a.Size()); }
inline zulvar::ZByteArray ToArray(const Bytes& b) {
  return zulvar::ZByteArray(b.data(), static_cast<int>(b.size()));
}

// The vectors' images/SUB folder (ztest::VectorsFolder: the test fails
// naming the folder when it does not hold PROBE).
std::string VectorsDir(const std::string& sub, const std::string& probe);

// PngSuite: VectorsDir("pngsuite", ...).
std::string PngSuiteDir();

// A folder for this test program run, removed at exit.
const std::string& WorkDir();
// A new file name in WorkDir() ending in SUFFIX, never handed out before in
// this run: where an oracle writes its output, never beside its input.
std::string NewWorkFile(const std::string& suffix);

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& data);

// One fixture of a manifest: the file and the RGBA8 it must decode to (empty
// when it must not decode).
struct Fixture {
  std::string name;
  std::string file;
  Bytes expected;
  int width = 0;
  int height = 0;
};

// Runs image_fixtures.py KIND into a fresh folder; an empty list (with a test
// failure) when the script failed. Callers check the tools first.
std::vector<Fixture> MakeFixtures(const std::string& kind, int seed);

// The fixtures a script listed in DIR/list.txt (name, file, expected RGBA8 or
// "-", width, height; tab-separated).
std::vector<Fixture> ReadManifest(const std::string& dir);

// A W x H binary PPM of gradients, seeded noise and hard edges, written once
// as WorkDir()/NAME.ppm; its path.
std::string NoisePpm(int w, int h, const std::string& name, uint32_t seed);

// RGBA8 of a binary PGM or PPM (what djpeg -pnm writes); W and H when given.
Bytes PnmRgba(const Bytes& pnm, int* w = nullptr, int* h = nullptr);

// What libjpeg-turbo's C code path (`djpeg -dct int -nosmooth`) decodes JPG
// to, as RGBA8; empty when djpeg failed. Its SIMD code saturates where the C
// code (and ours) wraps, which shows only with out-of-range coefficients.
Bytes Djpeg(const std::string& jpg);

// JPG decoded to RGBA8 by ZJpegFile; empty when it does not parse. OK, when
// given, says whether it parsed and decoded.
Bytes JpegDecode(const Bytes& jpg, bool* ok = nullptr);

// A JPEG file as marker segments, read independently of the parser under
// test: each piece is a marker with its length and data, and for SOS its scan
// bytes. JpegJoin puts SOI before them and, with eoi, EOI after.
std::vector<Bytes> JpegSplit(const Bytes& jpg);
Bytes JpegJoin(const std::vector<Bytes>& parts, bool eoi = true);

// Loads FILE into a fresh F (the load must succeed) and decodes it to RGBA8.
template <typename F>
Bytes LoadAndDecode(const Bytes& file) {
  F f;
  EXPECT_TRUE(f.LoadBuffer(ToArray(file))) << f.ErrorMessage().Data();
  return ToVec(f.DecodeRgba());
}

// One row of a parse-error table: how to spoil a valid file, and the code and
// message the parser must give.
struct ParseErrorCase {
  const char* what;
  std::function<void(Bytes&)> mutate;
  int code;
  const char* message;
};

// Parses each spoiled copy of VALID with F (first loaded with VALID when
// loadValidFirst, so that a failed parse must drop it) and checks the refusal,
// its code and message, that nothing stays loaded, then `extra(f, what)`.
template <typename F, typename Extra>
void ExpectParseErrors(const Bytes& valid, const std::vector<ParseErrorCase>& cases, bool loadValidFirst,
                       Extra&& extra) {
  for (const ParseErrorCase& c : cases) {
    Bytes b = valid;
    c.mutate(b);
    F f;
    if (loadValidFirst) {
      ASSERT_TRUE(f.LoadBuffer(ToArray(valid)));
    }
    EXPECT_FALSE(f.Parse(b.empty() ? nullptr : b.data(), int(b.size()))) << c.what;
    EXPECT_EQ(f.ErrorCode(), c.code) << c.what;
    EXPECT_STREQ(f.ErrorMessage().Data(), c.message) << c.what;
    EXPECT_FALSE(f.IsLoaded()) << c.what;
    extra(f, c.what);
  }
}

// Little- and big-endian appends for hand-built files.
inline void Le16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Be32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
inline void PutLe16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// The first differing pixel as text, "" when equal.
std::string FirstDifference(const Bytes& got, const Bytes& want, int width);

// Seeded mutations for the bad-input tests: every truncation of the input,
// then `changes` copies with one to four random bytes replaced (or, with
// bitFlips, one random bit flipped). The callback sees each mutated input.
template <typename F>
void ForEachMutation(const Bytes& valid, uint32_t seed, int changes, F&& visit, bool bitFlips = false) {
  for (size_t n = 0; n < valid.size(); n++) visit(Bytes(valid.begin(), valid.begin() + n));
  uint32_t s = seed;
  auto next = [&s]() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  for (int i = 0; i < changes; i++) {
    Bytes m = valid;
    if (bitFlips) {
      m[next() % m.size()] ^= uint8_t(1u << (next() % 8));
    } else {
      int count = 1 + int(next() % 4);
      for (int k = 0; k < count; k++) m[next() % m.size()] = uint8_t(next());
    }
    visit(m);
  }
}

// Every file MakeFixtures(KIND, SEED) writes loads into F and decodes to
// its expected RGBA8; failures name the fixture and the seed.
template <typename F>
void ExpectFixturesDecode(const std::string& kind, int seed) {
  for (const Fixture& x : MakeFixtures(kind, seed)) {
    F f;
    ASSERT_TRUE(f.LoadFile(x.file.c_str())) << x.name << " seed " << seed;
    EXPECT_EQ(FirstDifference(ToVec(f.DecodeRgba()), x.expected, x.width), "") << x.name << " seed " << seed;
  }
}

}  // namespace itest
