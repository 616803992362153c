// WebP: the vendored libwebp test files and files written by cwebp decode to
// exactly what dwebp gives; the container rules on hand-made files; the
// lossless decoder's edge cases on streams written bit by bit; and bad input
// (truncations and changed bytes) fails cleanly.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Crypto/ZMd5.h"
#include "ZClasses/Image/ZBitReader.h"
#include "ZClasses/Image/ZVp8lDecoder.h"
#include "ZClasses/Image/ZVp8lHuffman.h"
#include "ZClasses/Image/ZWebpFile.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

std::string WebpDir() { return VectorsDir("webp", "grid.pam"); }

std::string PamHeader(int w, int h) {
  return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
}

// The RGBA payload of a PAM that dwebp wrote (empty when it is not one).
Bytes PamRgba(const Bytes& pam, int* w, int* h) {
  std::string text(pam.begin(), pam.end());
  size_t end = text.find("ENDHDR\n");
  if (end == std::string::npos || sscanf(text.c_str(), "P7\nWIDTH %d\nHEIGHT %d", w, h) != 2) return {};
  return Bytes(pam.begin() + long(end + 7), pam.end());
}

struct Decoded {
  bool ok = false;
  Bytes rgba;
  int w = 0, h = 0;
};

Decoded DecodeFile(const Bytes& file) {
  Decoded d;
  ZWebpFile f;
  if (!f.Parse(file.data(), int(file.size()))) return d;
  ZByteArray out;
  int32_t w = 0, h = 0;
  d.ok = f.DecodeRgba(out, w, h);
  if (d.ok) d.rgba = ToVec(out);
  d.w = w;
  d.h = h;
  return d;
}

// dwebp's RGBA for a file on disk (with options such as -nofancy).
Bytes Dwebp(const std::string& webp, int* w, int* h, const std::string& options = "") {
  const std::string pam = NewWorkFile(".pam");
  if (ztest::RunCommand("dwebp -quiet " + options + " " + ztest::ShellQuote(webp) + " -pam -o " +
                        ztest::ShellQuote(pam) + " 2>/dev/null") != 0) {
    return {};
  }
  return PamRgba(ReadBytes(pam), w, h);
}

// Decodes `webp` and compares with dwebp; a failure names the file.
void ExpectSameAsDwebp(const std::string& webp, const std::string& options = "") {
  int w = 0, h = 0;
  Bytes want = Dwebp(webp, &w, &h, options);
  ASSERT_FALSE(want.empty()) << webp;
  Decoded got = DecodeFile(ReadBytes(webp));
  ASSERT_TRUE(got.ok) << webp;
  EXPECT_EQ(got.w, w) << webp;
  EXPECT_EQ(got.h, h) << webp;
  EXPECT_EQ(FirstDifference(got.rgba, want, w), "") << webp;
}

// Writes RGBA8 as a PAM, which cwebp reads.
std::string WritePam(const std::string& name, const Bytes& rgba, int w, int h) {
  std::string path = WorkDir() + "/" + name + ".pam";
  std::string data = PamHeader(w, h);
  data.append(rgba.begin(), rgba.end());
  ztest::WriteFile(path, data);
  return path;
}

std::string Cwebp(const std::string& pam, const std::string& options, const std::string& name) {
  std::string out = WorkDir() + "/" + name + ".webp";
  int rc = ztest::RunCommand("cwebp -quiet " + options + " " + ztest::ShellQuote(pam) + " -o " + ztest::ShellQuote(out));
  EXPECT_EQ(rc, 0) << "cwebp " << options << " " << name;
  return out;
}

uint32_t Next(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// A photo-like picture: gradients, noise, hard edges and varied alpha.
Bytes Photo(int w, int h, uint32_t seed, bool alpha) {
  Bytes px;
  uint32_t s = seed;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const int noise = int(Next(s) % 12);
      const bool edge = ((x / 7) + (y / 5)) % 4 == 0;
      px.push_back(uint8_t(edge ? 240 : (x * 255 / w + noise)));
      px.push_back(uint8_t((y * 255 / h) ^ (edge ? 0x30 : 0)));
      px.push_back(uint8_t((x + y) * 3 + noise * 5));
      px.push_back(alpha ? uint8_t((x * 9 + y * 5) % 256 < 40 ? 0 : 255 - (x + y) % 200) : 255);
    }
  }
  return px;
}

Bytes Palette(int w, int h, int colours, uint32_t seed) {
  uint32_t s = seed;
  std::vector<uint32_t> pal;
  for (int i = 0; i < colours; i++) pal.push_back(Next(s) | (i % 3 == 0 ? 0x80000000u : 0));
  Bytes px;
  for (int i = 0; i < w * h; i++) {
    uint32_t c = pal[(i / 3 + Next(s) % 2) % colours];
    px.insert(px.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
  }
  return px;
}

std::string Md5Hex(const std::string& data) {
  uint8_t d[16];
  Md5(data.data(), int(data.size()), d);
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// ---- streams written bit by bit ----

struct BitWriter {
  Bytes bytes;
  int used = 0;  // bits used in the last byte
  void Put(uint32_t value, int n) {
    for (int i = 0; i < n; i++) {
      if (used == 0) bytes.push_back(0);
      bytes.back() |= uint8_t(((value >> i) & 1) << used);
      used = (used + 1) & 7;
    }
  }
  // A prefix code's bits, first code bit first.
  void PutCode(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; i--) Put((code >> i) & 1, 1);
  }
  void Header(int w, int h, int version = 0) {
    Put(0x2F, 8);
    Put(uint32_t(w - 1), 14);
    Put(uint32_t(h - 1), 14);
    Put(0, 1);
    Put(uint32_t(version), 3);
  }
  // A simple code of one symbol (reads no bits per pixel).
  void Single(int symbol) {
    Put(1, 1);
    Put(0, 1);
    Put(symbol > 1 ? 1 : 0, 1);
    Put(uint32_t(symbol), symbol > 1 ? 8 : 1);
  }
  // A normal code from its lengths, through a code-length code that gives
  // each length 0-15 a 4-bit code (the code is the length itself).
  void Normal(const std::vector<int>& lengths) {
    Put(0, 1);
    Put(15, 4);  // 19 code-length-code lengths follow
    static const int order[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int sym : order) Put(sym < 16 ? 4 : 0, 3);
    Put(0, 1);  // no symbol budget: every length is written
    for (int len : lengths) PutCode(uint32_t(len), 4);
  }
};

// The lengths of an alphabet with the listed symbols at the given lengths.
std::vector<int> Lengths(int alphabet, std::initializer_list<std::pair<int, int>> set) {
  std::vector<int> l(size_t(alphabet), 0);
  for (auto [sym, len] : set) l[size_t(sym)] = len;
  return l;
}

bool DecodeStream(const Bytes& s, Bytes* rgba = nullptr, int* w = nullptr, int* h = nullptr) {
  ZByteArray out;
  int32_t ow = 0, oh = 0;
  bool ok = Vp8lDecode(s.data(), int64_t(s.size()), out, ow, oh);
  if (ok && rgba != nullptr) *rgba = ToVec(out);
  if (w != nullptr) *w = ow;
  if (h != nullptr) *h = oh;
  return ok;
}

// A w x h image of one ARGB colour from five one-symbol codes: no pixel bits.
Bytes OneColour(int w, int h, uint32_t argb) {
  BitWriter b;
  b.Header(w, h);
  b.Put(0, 1);  // no transform
  b.Put(0, 1);  // no colour cache
  b.Put(0, 1);  // no meta codes
  b.Single(int((argb >> 8) & 0xFF));
  b.Single(int((argb >> 16) & 0xFF));
  b.Single(int(argb & 0xFF));
  b.Single(int(argb >> 24));
  b.Single(0);
  return b.bytes;
}

// Wraps a "VP8L" chunk's data into a simple file.
Bytes WrapVp8l(const Bytes& data) {
  Bytes f = {'R', 'I', 'F', 'F'};
  Le32(f, uint32_t(4 + 8 + data.size() + (data.size() & 1)));
  f.insert(f.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  Le32(f, uint32_t(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  if (data.size() & 1) f.push_back(0);
  return f;
}

// ---- vendored files ----

TEST(WebpVendored, LosslessVectorsDecodeToTheirPictures) {
  const std::string dir = WebpDir() + "/";
  for (int set = 1; set <= 2; set++) {
    int w = 0, h = 0;
    Bytes want = PamRgba(ReadBytes(dir + (set == 1 ? "grid.pam" : "peak.pam")), &w, &h);
    ASSERT_FALSE(want.empty());
    for (int n = 0; n < 16; n++) {
      std::string name = "lossless_vec_" + std::to_string(set) + "_" + std::to_string(n) + ".webp";
      Decoded d = DecodeFile(ReadBytes(dir + name));
      ASSERT_TRUE(d.ok) << name;
      EXPECT_EQ(d.w, w) << name;
      EXPECT_EQ(d.h, h) << name;
      EXPECT_EQ(FirstDifference(d.rgba, want, w), "") << name;
    }
  }
}

// Our RGBA as a PAM has the md5 that libwebp's test list gives for the file.
TEST(WebpVendored, PamMd5MatchesLibwebpList) {
  const std::string dir = WebpDir() + "/";
  std::string list = ztest::ReadFile(dir + "libwebp_tests.md5");
  ASSERT_FALSE(list.empty());
  for (const char* name : {"lossless1.webp", "lossless2.webp", "lossless3.webp", "lossless4.webp",
                           "color_cache_bits_11.webp", "dual_transform.webp", "one_color_no_palette.webp",
                           "near_lossless_75.webp", "bad_palette_index.webp"}) {
    std::string key = std::string("  ") + name + ".pam\n";
    size_t at = list.find(key);
    ASSERT_NE(at, std::string::npos) << name;
    ASSERT_GE(at, 32u);
    std::string want = list.substr(at - 32, 32);
    Decoded d = DecodeFile(ReadBytes(dir + name));
    ASSERT_TRUE(d.ok) << name;
    std::string pam = PamHeader(d.w, d.h) + std::string(d.rgba.begin(), d.rgba.end());
    EXPECT_EQ(Md5Hex(pam), want) << name;
  }
}

// An index past the palette gives transparent black, as libwebp decodes it.
TEST(WebpVendored, PaletteIndexPastTheEndIsTransparentBlack) {
  Decoded d = DecodeFile(ReadBytes(WebpDir() + "/bad_palette_index.webp"));
  ASSERT_TRUE(d.ok);
  int transparent = 0, opaqueBlack = 0;
  for (size_t i = 0; i < d.rgba.size(); i += 4) {
    uint32_t v = uint32_t(d.rgba[i]) | d.rgba[i + 1] << 8 | d.rgba[i + 2] << 16 | uint32_t(d.rgba[i + 3]) << 24;
    transparent += v == 0;
    opaqueBlack += v == 0xFF000000u;
  }
  EXPECT_EQ(transparent, 4096);
  EXPECT_EQ(opaqueBlack, 0);
}

// ---- files written by cwebp at test time ----

TEST(WebpCwebp, EffortLevelsPalettesAndOddSizes) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("dwebp");
  std::string photo = WritePam("photo", Photo(97, 61, 5, true), 97, 61);
  for (int z : {0, 3, 6, 9}) ExpectSameAsDwebp(Cwebp(photo, "-lossless -exact -z " + std::to_string(z), "photo_z" + std::to_string(z)));
  // 2, 5 and 17 colours: 8, 2 and 1 pixels per byte.
  for (int colours : {2, 5, 17}) {
    std::string name = "pal" + std::to_string(colours);
    ExpectSameAsDwebp(Cwebp(WritePam(name, Palette(37, 11, colours, uint32_t(colours)), 37, 11), "-lossless -exact", name));
  }
  for (auto [w, h] : {std::pair<int, int>{1, 1}, {13, 1}, {1, 13}}) {
    std::string name = "odd" + std::to_string(w) + "x" + std::to_string(h);
    ExpectSameAsDwebp(Cwebp(WritePam(name, Photo(w, h, 9, true), w, h), "-lossless -exact", name));
  }
}

// Random pictures and cwebp options, every decode equal to dwebp's.
TEST(WebpCwebp, SeededRandomDifferential) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("dwebp");
  uint32_t s = 20260601;
  for (int i = 0; i < 16; i++) {
    const int w = 1 + int(Next(s) % 90), h = 1 + int(Next(s) % 70);
    const int kind = int(Next(s) % 3);
    Bytes px = kind == 0 ? Photo(w, h, Next(s), Next(s) % 2 == 0) : Palette(w, h, 1 + int(Next(s) % 300), Next(s));
    if (kind == 2) {  // long runs: backward references and the colour cache
      for (size_t k = 0; k + 4 <= px.size(); k += 4) {
        if (Next(s) % 4 != 0 && k >= 4) memcpy(&px[k], &px[k - 4], 4);
      }
    }
    std::string options = "-lossless -z " + std::to_string(Next(s) % 10);
    if (Next(s) % 2) options += " -exact";
    if (Next(s) % 3 == 0) options += " -near_lossless " + std::to_string(Next(s) % 100);
    std::string name = "rnd" + std::to_string(i);
    SCOPED_TRACE(name + " " + std::to_string(w) + "x" + std::to_string(h) + " " + options);
    ExpectSameAsDwebp(Cwebp(WritePam(name, px, w, h), options, name));
  }
}

// Pillow's lossless encoder with random quality (effort), method and the
// exact flag, on random pictures with runs and varied alpha.
TEST(WebpCwebp, SeededRandomPillowDifferential) {
  ZTEST_REQUIRE_PROGRAM("dwebp");
  const std::string dir = WorkDir() + "/pillow";
  const char* code = R"(
import random, sys
from PIL import Image
out, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
for i in range(8):
    w, h = rng.randrange(1, 80), rng.randrange(1, 60)
    colours = [tuple(rng.randrange(256) for _ in range(4)) for _ in range(rng.choice([2, 7, 40, 1000]))]
    px, cur = [], colours[0]
    for _ in range(w * h):
        if rng.random() < 0.4:
            cur = rng.choice(colours)
        px.append(cur)
    im = Image.new('RGBA', (w, h))
    im.putdata(px)
    im.save('%s/p%d.webp' % (out, i), lossless=True, quality=rng.randrange(101), method=rng.randrange(7),
            exact=rng.random() < 0.5)
)";
  ztest::RunCommand("mkdir -p " + ztest::ShellQuote(dir));
  std::string script = dir + "/make.py";
  ztest::WriteFile(script, code);
  std::string out;
  ASSERT_EQ(ztest::RunPython(script, {dir, "6060"}, &out), 0) << out;
  for (int i = 0; i < 8; i++) ExpectSameAsDwebp(dir + "/p" + std::to_string(i) + ".webp");
}

TEST(WebpCwebp, AnimationFirstFrameOnTheCanvas) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("webpmux");
  Bytes a = Photo(9, 5, 3, true), b = Photo(13, 7, 4, false);
  std::string fa = Cwebp(WritePam("fa", a, 9, 5), "-lossless -exact", "fa");
  std::string fb = Cwebp(WritePam("fb", b, 13, 7), "-lossless -exact", "fb");
  std::string anim = WorkDir() + "/anim.webp";
  ASSERT_EQ(ztest::RunCommand("webpmux -frame " + fa + " +100+2+4 -frame " + fb +
                              " +100+0+0 -loop 0 -bgcolor 255,10,20,30 -o " + anim + " >/dev/null 2>&1"), 0);
  Decoded d = DecodeFile(ReadBytes(anim));
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.w, 13);
  ASSERT_EQ(d.h, 9);
  for (int y = 0; y < 9; y++) {
    for (int x = 0; x < 13; x++) {
      const uint8_t* p = &d.rgba[size_t(y * 13 + x) * 4];
      const bool inside = x >= 2 && x < 11 && y >= 4 && y < 9;
      Bytes want = inside ? Bytes(&a[size_t((y - 4) * 9 + x - 2) * 4], &a[size_t((y - 4) * 9 + x - 2) * 4] + 4)
                          : Bytes{10, 20, 30, 255};
      ASSERT_EQ(Bytes(p, p + 4), want) << x << "," << y;
    }
  }
  // A lossy first frame with alpha ("ALPH" and "VP8 " in the frame): the
  // pixels dwebp gives the frame's own file, at the frame's place.
  std::string fl = Cwebp(WritePam("fl", a, 9, 5), "-q 80", "fl");
  std::string lossy = WorkDir() + "/anim_lossy.webp";
  ASSERT_EQ(ztest::RunCommand("webpmux -frame " + fl + " +100+2+2 -frame " + fb + " +100+0+0 -bgcolor 255,1,2,3 -o " +
                              lossy + " >/dev/null 2>&1"), 0);
  int fw = 0, fh = 0;
  const Bytes frame = Dwebp(fl, &fw, &fh, "-nofancy");
  ASSERT_EQ(frame.size(), size_t(9 * 5 * 4));
  Decoded l = DecodeFile(ReadBytes(lossy));
  ASSERT_TRUE(l.ok);
  ASSERT_EQ(l.w, 13);
  ASSERT_EQ(l.h, 7);
  for (int y = 0; y < 7; y++) {
    for (int x = 0; x < 13; x++) {
      const uint8_t* p = &l.rgba[size_t(y * 13 + x) * 4];
      const bool inside = x >= 2 && x < 11 && y >= 2 && y < 7;
      const uint8_t* q = inside ? &frame[size_t((y - 2) * 9 + x - 2) * 4] : nullptr;
      ASSERT_EQ(Bytes(p, p + 4), inside ? Bytes(q, q + 4) : Bytes({1, 2, 3, 255})) << x << "," << y;
    }
  }
}

// ---- lossy with alpha ----

// The chunks of a RIFF file with chunk `fourcc` given new data (the RIFF
// size fixed); the file unchanged when it has no such chunk.
Bytes ReplaceChunk(const Bytes& file, const char* fourcc, const Bytes& data) {
  Bytes out(file.begin(), file.begin() + 12);
  size_t at = 12;
  while (at + 8 <= file.size()) {
    const uint32_t n = file[at + 4] | (file[at + 5] << 8) | (file[at + 6] << 16) | (uint32_t(file[at + 7]) << 24);
    const size_t next = std::min(file.size(), at + 8 + n + (n & 1));
    if (memcmp(file.data() + at, fourcc, 4) == 0) {
      out.insert(out.end(), file.begin() + long(at), file.begin() + long(at) + 4);
      Le32(out, uint32_t(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      if (data.size() & 1) out.push_back(0);
    } else {
      out.insert(out.end(), file.begin() + long(at), file.begin() + long(next));
    }
    at = next;
  }
  PutLe32(out, 4, uint32_t(out.size() - 8));
  return out;
}

// Lossy files with an "ALPH" chunk equal dwebp -nofancy, alpha included.
// cwebp writes both compressions, the horizontal filter, the reduced levels
// of -alpha_q and -exact pictures; the vertical and gradient filters, which
// cwebp seldom picks, come from raw chunks of seeded values put in front of
// a cwebp picture (dwebp's answer for those bytes is the oracle).
TEST(WebpAlpha, LossyWithAlphaMatchesDwebp) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("dwebp");
  const int w = 37, h = 23;
  const std::string pam = WritePam("alpha_src", Photo(w, h, 71, true), w, h);
  for (const char* options : {"-q 80", "-alpha_filter none", "-alpha_filter fast", "-alpha_filter best",
                              "-alpha_method 0", "-alpha_q 50", "-alpha_q 10 -alpha_filter best", "-exact -q 70",
                              "-exact -alpha_method 0 -alpha_filter fast"}) {
    SCOPED_TRACE(options);
    ExpectSameAsDwebp(Cwebp(pam, options, "alpha"), "-nofancy");
  }
  for (const char* name : {"lossy_alpha4.webp", "alpha_filter_1.webp", "alpha_no_compression.webp"}) {
    ExpectSameAsDwebp(WebpDir() + "/" + name, "-nofancy");
  }
  const Bytes base = ReadBytes(Cwebp(pam, "-q 60", "alpha_base"));
  uint32_t seed = 9;
  for (int filter = 0; filter < 4; filter++) {
    for (int levels = 0; levels < 2; levels++) {
      Bytes chunk = {uint8_t(levels << 4 | filter << 2)};
      for (int i = 0; i < w * h; i++) chunk.push_back(uint8_t(Next(seed)));
      const std::string path = WorkDir() + "/alpha_raw" + std::to_string(filter) + std::to_string(levels) + ".webp";
      WriteBytes(path, ReplaceChunk(base, "ALPH", chunk));
      SCOPED_TRACE(path);
      ExpectSameAsDwebp(path, "-nofancy");
    }
  }
}

// Header values the format does not define, and alpha data that ends too
// early, make the picture fail as dwebp fails it; a cut raw plane reports
// code 3 (truncated).
TEST(WebpAlpha, RefusedChunks) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  ZTEST_REQUIRE_PROGRAM("dwebp");
  const int w = 19, h = 11;
  const std::string pam = WritePam("alpha_bad_src", Photo(w, h, 5, true), w, h);
  const Bytes lossless = ReadBytes(Cwebp(pam, "-q 70 -alpha_method 1", "alpha_bad"));
  Bytes raw = {0};
  raw.resize(1 + size_t(w * h), 200);
  const struct {
    const char* what;
    Bytes chunk;
    int code;
    const char* message;
  } cases[] = {
      {"reserved bits set", {uint8_t(0x40)}, kImageMalformed, "WebP ALPH reserved header bits are not 0"},
      {"compression 2", {uint8_t(0x02)}, kImageLimit, "WebP ALPH compression method 2 or 3 (unsupported)"},
      {"pre-processing 2", {uint8_t(0x20)}, kImageLimit, "WebP ALPH pre-processing 2 or 3 (unsupported)"},
      {"raw plane one byte short", Bytes(raw.begin(), raw.end() - 1), kImageTruncated, "WebP image data truncated"},
      {"empty chunk", {}, kImageTruncated, "WebP image data truncated"},
  };
  for (const auto& c : cases) {
    Bytes chunk = c.chunk;
    if (chunk.size() == 1) chunk.insert(chunk.end(), raw.begin() + 1, raw.end());
    const Bytes file = ReplaceChunk(lossless, "ALPH", chunk);
    const std::string path = WorkDir() + "/alpha_bad.webp";
    WriteBytes(path, file);
    int dw = 0, dh = 0;
    EXPECT_TRUE(Dwebp(path, &dw, &dh, "-nofancy").empty()) << c.what << ": dwebp decodes it";
    ZWebpFile f;
    ASSERT_TRUE(f.Parse(file.data(), int(file.size()))) << c.what;
    ZByteArray out;
    int32_t ow = 0, oh = 0;
    EXPECT_FALSE(f.DecodeRgba(out, ow, oh)) << c.what;
    EXPECT_EQ(f.ErrorCode(), c.code) << c.what;
    EXPECT_STREQ(f.ErrorMessage().Data(), c.message) << c.what;
  }
  // A compressed plane cut anywhere fails too.
  RiffChunk a;
  ASSERT_TRUE(RiffFindChunk(lossless.data(), int64_t(lossless.size()), "ALPH", &a));
  ASSERT_EQ(lossless[a.dataOffset] & 3, 1);
  for (uint32_t n = 1; n < a.size; n += 1 + a.size / 16) {
    const Bytes cut(lossless.begin() + a.dataOffset, lossless.begin() + a.dataOffset + n);
    Bytes plane(size_t(w * h));
    EXPECT_FALSE(WebpDecodeAlpha(cut.data(), int64_t(cut.size()), w, h, plane.data())) << n;
  }
}

// ---- container ----

Bytes SimpleFile() { return WrapVp8l(OneColour(3, 2, 0x80112233u)); }

Bytes WithVp8xFirst(uint32_t vp8xSize) {
  Bytes f = SimpleFile();
  Bytes x = {'V', 'P', '8', 'X'};
  Le32(x, vp8xSize);
  for (uint32_t i = 0; i < vp8xSize; i++) x.push_back(i == 4 ? 2 : (i == 7 ? 1 : 0));  // canvas 3 x 2
  if (vp8xSize & 1) x.push_back(0);
  f.insert(f.begin() + 12, x.begin(), x.end());
  PutLe32(f, 4, uint32_t(f.size() - 8));
  return f;
}

TEST(WebpContainer, HandMadeFiles) {
  struct Case {
    const char* name;
    Bytes file;
    int code;        // Parse's error, 0 = parses
    bool decodes;
  };
  std::vector<Case> cases;
  cases.push_back({"simple", SimpleFile(), 0, true});
  {
    Bytes f = SimpleFile();
    memcpy(f.data(), "RIFX", 4);
    uint32_t v = uint32_t(f.size() - 8);
    for (int i = 0; i < 4; i++) f[4 + i] = uint8_t(v >> (24 - 8 * i));
    cases.push_back({"RIFX: big-endian RIFF size, little-endian chunks", f, 0, true});
  }
  {
    Bytes f = SimpleFile();
    PutLe32(f, 4, uint32_t(f.size() - 8 + 2));
    cases.push_back({"RIFF size 2 past the end", f, 0, true});
    PutLe32(f, 4, uint32_t(f.size() - 8 + 3));
    cases.push_back({"RIFF size 3 past the end (a cut file)", f, 3, false});
  }
  cases.push_back({"9-byte VP8X before a good image", WithVp8xFirst(9), 5, false});
  cases.push_back({"10-byte VP8X before a good image", WithVp8xFirst(10), 0, true});
  {
    // An odd chunk that ends the buffer has no pad byte.
    Bytes data = OneColour(3, 2, 0xFF00FF00u);
    if (data.size() % 2 == 0) data.push_back(0);
    Bytes f = WrapVp8l(data);
    f.pop_back();
    PutLe32(f, 4, uint32_t(f.size() - 8));
    cases.push_back({"odd chunk ending the buffer", f, 0, true});
  }
  {
    Bytes f = SimpleFile();
    memcpy(f.data() + 8, "WEBQ", 4);
    cases.push_back({"not WEBP", f, 4, false});
    cases.push_back({"too short", Bytes(f.begin(), f.begin() + 11), 4, false});
  }
  {
    Bytes f = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'};
    cases.push_back({"no image chunk", f, 5, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZWebpFile f;
    bool parsed = f.Parse(c.file.data(), int(c.file.size()));
    EXPECT_EQ(parsed, c.code == 0);
    EXPECT_EQ(f.ErrorCode(), c.code);
    if (!parsed) {
      EXPECT_FALSE(f.IsLoaded());
      EXPECT_EQ(f.Serialize().Size(), 0);
      continue;
    }
    EXPECT_EQ(ToVec(f.Serialize()), c.file);
    ZByteArray out;
    int32_t w = 0, h = 0;
    EXPECT_EQ(f.DecodeRgba(out, w, h), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(w, 3);
      EXPECT_EQ(h, 2);
      EXPECT_EQ(out.Size(), 3 * 2 * 4);
    }
  }
}

TEST(WebpContainer, ParseMessagesAndLimits) {
  Bytes f = SimpleFile();
  ZWebpFile w;
  // More than 0x40000000 bytes is refused before anything is read.
  EXPECT_FALSE(w.Parse(f.data(), 0x40000001));
  EXPECT_EQ(w.ErrorCode(), 4);
  EXPECT_STREQ(w.ErrorMessage().Data(), "not WebP (invalid buffer size or NULL)");
  EXPECT_FALSE(w.Parse(nullptr, 100));
  EXPECT_EQ(w.ErrorCode(), 4);
  EXPECT_FALSE(WebpHasSignature(f.data(), 0x40000001));
  Bytes bad = f;
  bad[0] = 'X';
  EXPECT_FALSE(w.Parse(bad.data(), int(bad.size())));
  EXPECT_STREQ(w.ErrorMessage().Data(), "not WebP (RIFF + WEBP magic mismatch)");
  EXPECT_FALSE(w.Probe(bad.data(), int(bad.size())));
  EXPECT_TRUE(w.Probe(f.data(), int(f.size())));

  // Parsing from the object's own bytes works (they stay alive during Parse).
  ASSERT_TRUE(w.Parse(f.data(), int(f.size())));
  ASSERT_TRUE(w.Parse(w.FileBytes().Data(), w.FileBytes().Size()));
  EXPECT_EQ(w.Kind(), kWebpLossless);
  EXPECT_EQ(w.Width(), 3);
  EXPECT_EQ(w.Height(), 2);
  ZTagMap* map = w.Describe();
  ASSERT_NE(map, nullptr);
  map->Release();
  EXPECT_STREQ(w.FormatName(), "WebP");
  EXPECT_STREQ(w.MimeType(), "image/webp");
  w.Clear();
  ZByteArray out;
  int32_t ow = 0, oh = 0;
  EXPECT_FALSE(w.DecodeRgba(out, ow, oh));
}

// A "VP8X" with alpha before "ALPH" and "VP8 ": the summary comes from VP8X,
// the decode goes to the lossy decoder (which refuses this frame: its first
// partition size is 0).
TEST(WebpContainer, ExtendedHeaderSummary) {
  Bytes f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
             0x10, 0, 0, 0, 99, 0, 0, 49, 0, 0};
  f.insert(f.end(), {'A', 'L', 'P', 'H', 1, 0, 0, 0, 0, 0});
  f.insert(f.end(), {'V', 'P', '8', ' ', 12, 0, 0, 0, 0x10, 0, 0, 0x9D, 0x01, 0x2A, 100, 0, 50, 0xC0, 0, 0});
  PutLe32(f, 4, uint32_t(f.size() - 8));
  WebpHeaderInfo info;
  ASSERT_TRUE(WebpReadHeaderInfo(f.data(), int64_t(f.size()), &info));
  EXPECT_EQ(info.kind, kWebpExtended);
  EXPECT_EQ(info.width, 100);
  EXPECT_EQ(info.height, 50);
  EXPECT_EQ(info.hasAlpha, 1);
  RiffChunk c;
  ASSERT_TRUE(RiffFindChunk(f.data(), int64_t(f.size()), "VP8 ", &c));
  EXPECT_EQ(c.size, 12u);
  EXPECT_EQ(c.dataOffset, 12 + 18 + 10 + 8);
  ZWebpFile w;
  ASSERT_TRUE(w.Parse(f.data(), int(f.size())));
  ZByteArray out;
  int32_t ow = 0, oh = 0;
  EXPECT_FALSE(w.DecodeRgba(out, ow, oh));
}

// ---- the lossless decoder ----

TEST(Vp8lDecoder, HeaderRules) {
  Bytes rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(DecodeStream(OneColour(5, 3, 0x80FF2010u), &rgba, &w, &h));
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 3);
  for (size_t i = 0; i < rgba.size(); i += 4) ASSERT_EQ(Bytes(&rgba[i], &rgba[i] + 4), (Bytes{0xFF, 0x20, 0x10, 0x80}));
  {
    BitWriter b;
    b.Header(5, 3, 1);
    Bytes s = OneColour(5, 3, 0);
    s[4] = b.bytes[4];
    EXPECT_FALSE(DecodeStream(s)) << "version 1";
  }
  Bytes s = OneColour(5, 3, 0);
  s[0] = 0x2E;
  EXPECT_FALSE(DecodeStream(s)) << "signature";
  EXPECT_FALSE(DecodeStream(Bytes(s.begin(), s.begin() + 4)));
  // The alpha hint changes nothing.
  s = OneColour(5, 3, 0x11223344u);
  Bytes hinted = s;
  hinted[4] |= 0x10;
  Bytes a, b;
  ASSERT_TRUE(DecodeStream(s, &a));
  ASSERT_TRUE(DecodeStream(hinted, &b));
  EXPECT_EQ(a, b);
}

// 8192 x 8192 is the largest accepted size; one literal and 16,384 copies of
// 4,096 pixels fill it.
TEST(Vp8lDecoder, SizeLimit) {
  for (int h : {8192, 8193}) {
    BitWriter b;
    b.Header(8192, h);
    b.Put(0, 3);  // no transform, cache or meta codes
    // Green: literal 7 (length 1) and length prefix 23 (length 1).
    b.Normal(Lengths(280, {{7, 1}, {256 + 23, 1}}));
    b.Single(1);
    b.Single(2);
    b.Single(255);
    b.Single(1);  // distance prefix 1: distance code 2, the left neighbour
    // Canonical: symbol 7 is code 0, symbol 279 code 1.
    b.PutCode(0, 1);
    const int64_t total = int64_t(8192) * h;
    int64_t done = 1;
    while (done < total) {
      b.PutCode(1, 1);
      b.Put(4095, 10);  // length prefix 23: 3072 + 1023 + 1 = 4096
      done += 4096;
    }
    Bytes rgba;
    int w = 0, hh = 0;
    bool ok = DecodeStream(b.bytes, &rgba, &w, &hh);
    EXPECT_EQ(ok, h == 8192) << h;
    if (ok) {
      EXPECT_EQ(int64_t(rgba.size()), total * 4);
      EXPECT_EQ(Bytes(rgba.end() - 4, rgba.end()), (Bytes{1, 7, 2, 255}));
    }
  }
}

// The format document's table of (dx, dy) per distance code 1-120.
TEST(Vp8lDecoder, DistanceMapIsTheFormatTable) {
  static const int kTable[120][2] = {
      {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1}, {2, 2},  {-2, 2},
      {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3}, {3, 2},  {-3, 2}, {0, 4},  {4, 0},
      {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3}, {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5},  {3, 4},
      {-3, 4}, {4, 3},  {-4, 3}, {5, 0},  {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2},  {-5, 2},
      {4, 4},  {-4, 4}, {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1},  {-6, 1},
      {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6}, {6, 3},  {-6, 3},
      {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1}, {4, 6},  {-4, 6}, {6, 4},  {-6, 4},
      {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7}, {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5},  {-6, 5},
      {8, 0},  {4, 7},  {-4, 7}, {7, 4},  {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7},  {-5, 7},
      {7, 5},  {-7, 5}, {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6},  {8, 7}};
  uint8_t built[kVp8lDistanceMapSize];
  Vp8lBuildDistanceMap(built);
  // Built at first use by whichever of several threads comes first.
  const uint8_t* shared[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) threads.emplace_back([&shared, t] { shared[t] = Vp8lDistanceMap(); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 120; i++) {
    const int dx = 8 - (built[i] & 15), dy = built[i] >> 4;
    EXPECT_EQ(dx, kTable[i][0]) << i;
    EXPECT_EQ(dy, kTable[i][1]) << i;
    for (const uint8_t* s : shared) ASSERT_EQ(s[i], built[i]);
  }
}

// One image stream per case: literals and copies through hand-written codes.
TEST(Vp8lDecoder, StreamsWrittenBitByBit) {
  struct Case {
    const char* name;
    Bytes stream;
    bool ok;
    Bytes firstPixels;  // RGBA of the leading pixels when ok
  };
  std::vector<Case> cases;
  // Green: literals 10 and 20 (length 2), length prefix 1 (length 2), cache
  // index 0 (length 2, when a cache is there); distance prefix as given.
  auto build = [](int w, int h, int cacheBits, int distanceSymbol, std::vector<std::pair<int, int>> ops,
                  std::vector<int> greenLengths = {}) {
    BitWriter b;
    b.Header(w, h);
    b.Put(0, 1);
    if (cacheBits >= 0) {
      b.Put(1, 1);
      b.Put(uint32_t(cacheBits), 4);
    } else {
      b.Put(0, 1);
    }
    b.Put(0, 1);
    const int alphabet = 280 + (cacheBits > 0 && cacheBits <= 11 ? 1 << cacheBits : 0);
    std::vector<int> g = greenLengths.empty() ? Lengths(alphabet, {{10, 2}, {20, 2}, {256 + 1, 2}}) : greenLengths;
    if (greenLengths.empty() && alphabet > 280) g[280] = 2;
    b.Normal(g);
    b.Single(1);
    b.Single(2);
    b.Single(255);
    b.Single(distanceSymbol);
    // Canonical codes of four length-2 symbols: 00, 01, 10, 11 in symbol order.
    for (auto [op, extra] : ops) {
      b.PutCode(uint32_t(op), 2);
      (void)extra;
    }
    return b.bytes;
  };
  // ops: 0 literal 10, 1 literal 20, 2 copy of 2 pixels, 3 cache index 0.
  cases.push_back({"literals", build(2, 2, -1, 0, {{0, 0}, {1, 0}, {0, 0}, {1, 0}}), true, {1, 10, 2, 255, 1, 20, 2, 255}});
  // Distance code 2 is the left neighbour (dx 1, dy 0).
  cases.push_back({"copy from the left", build(4, 1, -1, 1, {{1, 0}, {2, 0}, {0, 0}}), true,
                   {1, 20, 2, 255, 1, 20, 2, 255, 1, 20, 2, 255, 1, 10, 2, 255}});
  // Distance code 1 is the pixel above (dx 0, dy 1): at pixel 2 of a 2-wide image.
  cases.push_back({"copy from above", build(2, 2, -1, 0, {{0, 0}, {1, 0}, {2, 0}}), true,
                   {1, 10, 2, 255, 1, 20, 2, 255, 1, 10, 2, 255, 1, 20, 2, 255}});
  // A copy running past the end completes the image.
  cases.push_back({"copy past the end", build(3, 1, -1, 1, {{0, 0}, {1, 0}, {2, 0}}), true,
                   {1, 10, 2, 255, 1, 20, 2, 255, 1, 20, 2, 255}});
  // Distance farther back than the pixels decoded so far.
  cases.push_back({"distance before the start", build(4, 1, -1, 0, {{0, 0}, {2, 0}}), false, {}});
  // A narrow image: distance code 4 (dx -1, dy 1) on width 1 gives 0, taken as 1.
  cases.push_back({"map result below 1", build(1, 4, -1, 3, {{1, 0}, {2, 0}, {0, 0}}), true,
                   {1, 20, 2, 255, 1, 20, 2, 255, 1, 20, 2, 255, 1, 10, 2, 255}});
  // Colour cache of 2 entries: literal 20 hashes to some slot; reading index 0
  // returns whatever is there (0 when that slot was never written).
  cases.push_back({"cache bits 0", build(2, 1, 0, 0, {{0, 0}, {1, 0}}), false, {}});
  cases.push_back({"cache bits 12", build(2, 1, 12, 0, {{0, 0}, {1, 0}}), false, {}});
  cases.push_back({"cache bits 11", build(2, 1, 11, 0, {{0, 0}, {1, 0}}), true, {1, 10, 2, 255, 1, 20, 2, 255}});
  // Over-subscribed: three codes of length 1. Incomplete: 1 + 2 of 4 codes.
  cases.push_back({"over-subscribed", build(2, 1, -1, 0, {{0, 0}}, Lengths(280, {{10, 1}, {20, 1}, {30, 1}})), false, {}});
  {
    BitWriter b;
    b.Header(3, 1);
    b.Put(0, 3);
    b.Normal(Lengths(280, {{10, 1}, {20, 2}}));  // codes 0 and 10; 11 unused
    b.Single(1);
    b.Single(2);
    b.Single(255);
    b.Single(0);
    b.PutCode(0, 1);
    b.PutCode(2, 2);
    b.PutCode(0, 1);
    cases.push_back({"incomplete code accepted", b.bytes, true, {1, 10, 2, 255, 1, 20, 2, 255, 1, 10, 2, 255}});
    BitWriter u;
    u.Header(3, 1);
    u.Put(0, 3);
    u.Normal(Lengths(280, {{10, 1}, {20, 2}}));
    u.Single(1);
    u.Single(2);
    u.Single(255);
    u.Single(0);
    u.PutCode(3, 2);  // the unused code
    u.Put(0, 8);
    cases.push_back({"unused code of an incomplete code", u.bytes, false, {}});
  }
  {
    // Subtract green twice.
    BitWriter b;
    b.Header(2, 1);
    b.Put(1, 1);
    b.Put(2, 2);
    b.Put(1, 1);
    b.Put(2, 2);
    b.Put(0, 1);
    cases.push_back({"repeated transform", b.bytes, false, {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rgba;
    bool ok = DecodeStream(c.stream, &rgba);
    EXPECT_EQ(ok, c.ok);
    if (ok && c.ok) {
      ASSERT_GE(rgba.size(), c.firstPixels.size());
      EXPECT_EQ(Bytes(rgba.begin(), rgba.begin() + long(c.firstPixels.size())), c.firstPixels);
    }
  }
}

TEST(Vp8lDecoder, PredictorModes) {
  const uint32_t L = 0x10203040u, T = 0x0A141E28u, TL = 0x0C161F2Bu, TR = 0xFFEEDDCCu;
  EXPECT_EQ(Vp8lPredict(0, L, T, TL, TR), 0xFF000000u);
  EXPECT_EQ(Vp8lPredict(1, L, T, TL, TR), L);
  EXPECT_EQ(Vp8lPredict(2, L, T, TL, TR), T);
  EXPECT_EQ(Vp8lPredict(3, L, T, TL, TR), TR);
  EXPECT_EQ(Vp8lPredict(4, L, T, TL, TR), TL);
  EXPECT_EQ(Vp8lPredict(7, 0x00000003u, 0x00000000u, 0, 0), 0x00000001u);  // (3 + 0) >> 1
  EXPECT_EQ(Vp8lPredict(14, L, T, TL, TR), 0xFF000000u);
  EXPECT_EQ(Vp8lPredict(15, L, T, TL, TR), 0xFF000000u);
  // Select: T when |L - TL| summed is at most |T - TL| summed.
  EXPECT_EQ(Vp8lPredict(11, 0x00000010u, 0x00000020u, 0x00000010u, 0), 0x00000020u);
  EXPECT_EQ(Vp8lPredict(11, 0x00000030u, 0x00000020u, 0x00000020u, 0), 0x00000030u);
  // Clamp(L + T - TL) per channel.
  EXPECT_EQ(Vp8lPredict(12, 0x00FF0010u, 0x00100005u, 0x00000020u, 0), 0x00FF0000u);
  // Mode 13: a = avg(L, T) = 10, TL = 13: 10 + (-3) / 2 = 9 (toward zero, not 8).
  EXPECT_EQ(Vp8lPredict(13, 10, 10, 13, 0), 9u);
  EXPECT_EQ(Vp8lPredict(13, 10, 10, 7, 0), 11u);
  EXPECT_EQ(Vp8lPredict(13, 0xF0, 0xF0, 0x10, 0), 0xFFu);  // clamped
}

TEST(Vp8lDecoder, BitReader) {
  const uint8_t data[3] = {0xB4, 0x5A, 0xFF};
  ZBitReader r;
  r.Init(data, 3, false);
  EXPECT_EQ(r.Read(3), 0x4u);
  EXPECT_EQ(r.Peek(9), 0xB4u >> 3 | (0x5Au & 0xF) << 5);
  EXPECT_EQ(r.Read(9), 0xB4u >> 3 | (0x5Au & 0xF) << 5);
  EXPECT_FALSE(r.Overrun());
  EXPECT_EQ(r.Read(12), 0xFF5u);
  EXPECT_FALSE(r.Overrun());
  EXPECT_EQ(r.Read(1), 0u);
  EXPECT_TRUE(r.Overrun());
  r.Init(data, 3, true);
  EXPECT_EQ(r.Read(4), 0xBu);
  EXPECT_EQ(r.Read(12), 0x45Au);
  EXPECT_EQ(r.Read(0), 0u);
  r.Skip(9);
  EXPECT_TRUE(r.Overrun());
  r.Init(nullptr, 5, false);
  EXPECT_EQ(r.Read(8), 0u);
  EXPECT_TRUE(r.Overrun());
  // The 64-bit refill path and 32-bit reads.
  uint8_t many[20];
  for (int i = 0; i < 20; i++) many[i] = uint8_t(i * 17 + 3);
  r.Init(many, 20, false);
  uint64_t expect = 0;
  memcpy(&expect, many, 8);
  EXPECT_EQ(r.Read(5), uint32_t(expect & 31));
  EXPECT_EQ(r.Read(32), uint32_t(expect >> 5));
  EXPECT_EQ(r.Read(27), uint32_t(expect >> 37));
  EXPECT_EQ(r.Read(32), uint32_t(many[8] | many[9] << 8 | many[10] << 16 | uint32_t(many[11]) << 24));
}

// ---- bad input ----

// Truncations and changed bytes of small lossless files: a clean failure with
// a code, or a whole decode.
TEST(WebpMutation, LosslessFiles) {
  ZTEST_REQUIRE_PROGRAM("cwebp");
  std::vector<Bytes> files;
  files.push_back(ReadBytes(Cwebp(WritePam("mut_photo", Photo(19, 13, 77, true), 19, 13), "-lossless -exact -z 6", "mut_photo")));
  files.push_back(ReadBytes(Cwebp(WritePam("mut_pal", Palette(23, 9, 5, 3), 23, 9), "-lossless -z 9", "mut_pal")));
  files.push_back(ReadBytes(WebpDir() + "/lossless_vec_1_13.webp"));
  uint32_t seed = 61;
  for (const Bytes& valid : files) {
    ASSERT_GT(valid.size(), 20u);
    int decoded = 0;
    ForEachMutation(valid, seed++, 1000, [&](const Bytes& m) {
      ZWebpFile f;
      if (!f.Parse(m.empty() ? nullptr : m.data(), int(m.size()))) {
        EXPECT_NE(f.ErrorCode(), 0);
        EXPECT_FALSE(f.IsLoaded());
        return;
      }
      ZByteArray out;
      int32_t w = 0, h = 0;
      if (f.DecodeRgba(out, w, h)) {
        EXPECT_EQ(int64_t(out.Size()), int64_t(w) * h * 4);
        decoded++;
      } else {
        EXPECT_EQ(out.Size(), 0);
      }
      ZTagMap* map = f.Describe();
      if (map != nullptr) map->Release();
    });
    EXPECT_GT(decoded, 0);
  }
}

// A few bytes naming 65,281 prefix-code groups (a one-value meta image of
// 2048 x 2048) are refused before any group is allocated: the codes of that
// many groups cannot fit in the bits that are left.
TEST(WebpMutation, GroupCountBoundedByInput) {
  BitWriter b;
  b.Header(8192, 8192);
  b.Put(0, 2);  // no transform, no cache
  b.Put(1, 1);  // meta codes
  b.Put(0, 3);  // 4 x 4 blocks: a 2048 x 2048 meta image
  b.Put(0, 1);  // meta image: no cache
  b.Single(0);
  b.Single(0xFF);  // red = 255: group number 0xFF00 | green
  b.Single(0);
  b.Single(0);
  b.Single(0);
  EXPECT_FALSE(DecodeStream(b.bytes));
}

// Prefix-code memory is charged to the decode's budget: the same stream
// fails when the budget cannot hold its five code records.
TEST(WebpMutation, PrefixCodeBudget) {
  Bytes s = OneColour(4, 4, 0xFF102030u);
  for (int64_t left : {int64_t{0}, int64_t{1} << 20}) {
    ZBitReader r;
    r.Init(s.data(), int32_t(s.size()), false);
    r.Read(32);
    r.Read(9);  // the rest of the header and the "no transform" bit
    Vp8lBudget budget{left};
    uint32_t* pixels = Vp8lDecodeImageStream(&r, 4, 4, true, &budget);
    EXPECT_EQ(pixels != nullptr, left > 0) << left;
    if (pixels != nullptr) {
      EXPECT_EQ(pixels[15], 0xFF102030u);
    }
    delete[] pixels;
  }
}

}  // namespace
