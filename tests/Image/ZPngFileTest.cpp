// PNG: all of PngSuite against the pypng oracle (and its x-files with their
// codes), random pypng and Pillow files, byte-exact Serialize, pngcheck's
// chunk lists, a table of hand-built files, the decompression bomb, and the
// vector row filters against the scalar rules.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "Image/ImageTestUtil.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/Image/ZPngFile.h"
#include "ZClasses/Image/ZPngFilter.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace itest;

namespace {

// Set once during static initialisation, before main runs, and read by the suite test and the
// pngcheck test.
const std::string kSuite = PngSuiteDir();

// Runs the Python oracle into a directory of its own and reads back the manifest it leaves there.
// The static counter keeps two calls in one process from sharing a directory. args must not be
// empty, because args[0] picks the mode.
std::vector<Fixture> Oracle(const std::vector<std::string>& args) {
  static int serial = 0;
  std::string dir = WorkDir() + "/png_" + std::to_string(serial++);
  std::vector<std::string> all = args;
  // The output directory follows the mode's fixed arguments: {"suite", path} becomes suite, path,
  // dir, while {"random", seed} becomes random, dir, seed.
  all.insert(all.begin() + (args[0] == "suite" ? 2 : 1), dir);
  std::string out;
  int rc = ztest::RunPython(ztest::TestScript("Image/png_oracle.py"), all, &out);
  if (rc != 0) {
    // ADD_FAILURE marks the test failed without leaving it, so the caller goes on with an empty
    // list. A caller that only loops over the result would then check nothing, which is why both
    // callers also test a count.
    ADD_FAILURE() << "png_oracle.py failed: " << out;
    return {};
  }
  return ReadManifest(dir);
}

// Tries the import in a real interpreter; a non-zero exit status means the module cannot be
// loaded. The interpreter's output is dropped.
bool HavePypng() {
  std::string out;
  return ztest::RunPythonCode("import png", &out) == 0;
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in:
// inside a helper they would leave only the helper and the test would run on. The do/while (0)
// makes it a single statement that takes a semicolon.
#define REQUIRE_PYPNG()                                                         \
  do {                                                                          \
    if (!HavePypng()) {                                                         \
      if (ztest::PeerProgramRequired()) FAIL() << "python3-png is missing in CI"; \
      GTEST_SKIP() << "python3-png is not installed";                           \
    }                                                                           \
  } while (0)

TEST(PngFileTest, PngSuiteDecodesToTheOracleAndXFilesFailWithTheirCodes) {
  REQUIRE_PYPNG();
  // Stops early with the path in the message when the suite is not where kSuite points, before the
  // oracle is started.
  ASSERT_TRUE(ztest::FileExists(kSuite + "/basn0g01.png")) << kSuite;
  // The refused files and their codes (from the suite's README).
  const std::map<std::string, int> refused = {
      {"xs1n0g01", 4}, {"xs2n0g01", 4}, {"xs4n0g01", 4}, {"xs7n0g01", 4}, {"xcrn0g04", 4},
      {"xlfn0g04", 4}, {"xhdn0g08", 5}, {"xcsn0g01", 5}, {"xdtn0g01", 5}, {"xc1n0g08", 6},
      {"xc9n2c08", 6}, {"xd0n2c08", 6}, {"xd3n2c08", 6}, {"xd9n2c08", 6}};
  // Both kinds are counted so that the totals after the loop can show that every expected file was
  // really visited.
  int valid = 0, failed = 0;
  for (const Fixture& x : Oracle({"suite", kSuite})) {
    ZPngFile f;
    bool ok = f.LoadFile(x.file.c_str());
    auto r = refused.find(x.name);
    // A file in the map must fail in LoadFile itself, with the listed code. It has no pixels to
    // compare, so the loop moves on.
    if (r != refused.end()) {
      EXPECT_FALSE(ok) << x.name;
      EXPECT_EQ(f.ErrorCode(), r->second) << x.name << ": " << f.ErrorMessage().Data();
      failed++;
      continue;
    }
    ASSERT_TRUE(ok) << x.name << ": " << f.ErrorMessage().Data();
    // An empty expectation means there are no reference pixels. It is caught here so that the
    // message blames the oracle and not the decoder.
    ASSERT_FALSE(x.expected.empty()) << x.name << ": the oracle refused it";
    ZByteArray rgba;
    ASSERT_TRUE(f.DecodeRgba(rgba)) << x.name << ": " << f.ErrorMessage().Data();
    EXPECT_EQ(FirstDifference(ToVec(rgba), x.expected, x.width), "") << x.name;
    // The suite's files end at IEND: Serialize gives them back byte for byte.
    EXPECT_EQ(ToVec(f.Serialize()), ReadBytes(x.file)) << x.name;
    valid++;
  }
  // An empty or shortened manifest would let the loop pass without testing much; the fixed totals
  // prevent that. 14 is the size of the refused map, so each of its names has to turn up.
  EXPECT_EQ(valid, 161);
  EXPECT_EQ(failed, 14);
}

TEST(PngFileTest, RandomPypngAndPillowFilesMatchTheOracle) {
  REQUIRE_PYPNG();
  // Fixed, so that each run asks for the same files. It is printed with a failure so that the
  // oracle can be run again by hand with the same argument.
  const int seed = 20261219;
  std::vector<Fixture> list = Oracle({"random", std::to_string(seed)});
  ASSERT_EQ(list.size(), 60u);
  for (const Fixture& x : list) {
    ZPngFile f;
    ASSERT_TRUE(f.LoadFile(x.file.c_str())) << x.name << " seed " << seed;
    EXPECT_EQ(FirstDifference(ToVec(f.DecodeRgbaBytes()), x.expected, x.width), "")
        << x.name << " seed " << seed;
  }
}

TEST(PngFileTest, DescribeListsTheChunksPngcheckSees) {
  ZTEST_REQUIRE_PROGRAM("pngcheck");
  for (const char* name : {"basn3p08", "ccwn2c08", "cten0g04", "oi4n2c16", "ps1n0g08"}) {
    std::string path = kSuite + "/" + name + ".png";
    std::string out;
    ztest::RunCommand("pngcheck -v " + ztest::ShellQuote(path), &out);
    // Lines such as "  chunk IHDR at offset 0x0000c, length 13".
    std::vector<std::string> theirs;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      size_t at = line.find("chunk ");
      // Both substrings are needed, since other lines of the output may contain the word "chunk".
      // In the sample line "chunk " starts at 2, so the four characters at 2 + 6 = 8 are "IHDR".
      if (at != std::string::npos && line.find(" at offset ") != std::string::npos) {
        theirs.push_back(line.substr(at + 6, 4));
      }
    }
    ZPngFile f;
    ASSERT_TRUE(f.LoadFile(path.c_str())) << name;
    ZTagMap* m = f.Describe();
    ASSERT_NE(m, nullptr);
    // Takes a reference for the reads below and gives it back with Release at the end. The checks
    // in between are EXPECTs, which do not return, so the Release is reached even when one of them
    // fails.
    m->AddRef();
    std::vector<std::string> ours;
    // Key 8 holds the number of chunks and key 200 + i the type of chunk i. The whole list is
    // compared at once, so order and repeated types count too.
    for (uint32_t i = 0; i < m->Get(8).value; i++) ours.push_back(m->StringOf(200 + i).Data());
    EXPECT_EQ(ours, theirs) << name;
    // Key 9 carries the data of chunk 0, which is IHDR in any file that parses, and key 1 the
    // width taken from it.
    EXPECT_EQ(ToVec(m->BytesOf(9)), ToVec(f.Chunk(0).data)) << name;
    EXPECT_EQ(m->Get(1).value, uint32_t(f.Width())) << name;
    m->Release();
  }
}

// Hand-built files: zlib streams of stored blocks, chunks with real CRCs.
Bytes Zlib(const Bytes& raw) {
  // The two header bytes announce deflate with a 32K window. Read as one big-endian number they
  // must be a multiple of 31: 0x7801 = 30721 = 31 x 991.
  Bytes z = {0x78, 0x01};
  size_t pos = 0;
  // The body runs at least once, so empty input still gives one final block of length 0 and the
  // stream stays valid.
  do {
    // A stored block has a 16-bit length field, so longer data is split: 70000 bytes become blocks
    // of 65535 and 4465.
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    // Bit 0 marks the last block and the two type bits above it are 0 for "stored". The rest of
    // the byte is padding, because the length of a stored block starts on a byte boundary.
    z.push_back(last ? 1 : 0);
    Le16(z, uint32_t(n));
    // The length is followed by its one's complement, which inflaters compare with it. Both are
    // little-endian, unlike the Adler-32 at the end, which is big-endian and covers the raw bytes.
    Le16(z, uint32_t(~n & 0xFFFF));
    z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
    pos += n;
  } while (pos < raw.size());
  Be32(z, Adler32(raw.data(), int(raw.size()), 1));
  return z;
}

// Appends one complete chunk: length, type, data, CRC. type must point to at least four
// characters. An empty chunk takes 12 bytes.
void Chunk(Bytes& png, const char* type, const Bytes& data) {
  Be32(png, uint32_t(data.size()));
  // Noted after the length has been written, because the CRC covers the type and the data but not
  // the length field.
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  Be32(png, Crc32(png.data() + start, int(png.size() - start), 0));
}

// Builds the 13 bytes of IHDR. The cases below change single bytes by index: 3 is the low byte of
// the width, 10 the compression method, 11 the filter method and 12 the interlace method.
Bytes Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color, uint8_t interlace = 0) {
  Bytes d;
  Be32(d, w);
  Be32(d, h);
  d.insert(d.end(), {depth, color, 0, 0, interlace});
  return d;
}

// A PNG described by its parts, none of which is checked. A test spoils one part and then calls
// Build, which works out lengths and CRCs afterwards, so the file fails for the spoiled value and
// not for a stale checksum.
struct Png {
  Bytes ihdr;
  std::vector<std::pair<std::string, Bytes>> before;  // chunks between IHDR and IDAT
  Bytes rows;                                         // the inflated stream
  bool iend = true;
  Bytes idat = {};  // the IDAT data as is, instead of Zlib(rows)
  Bytes Build() const {
    Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Chunk(p, "IHDR", ihdr);
    for (const auto& c : before) Chunk(p, c.first.c_str(), c.second);
    // An empty idat stands for "compress rows", so a file with an empty IDAT chunk cannot be made
    // this way.
    Chunk(p, "IDAT", idat.empty() ? Zlib(rows) : idat);
    if (iend) Chunk(p, "IEND", {});
    return p;
  }
};

// 2 x 2 8-bit grey, filter None.
Png Grey2x2() { return Png{Ihdr(2, 2, 8, 0), {}, {0, 10, 20, 0, 30, 40}}; }

// What one run left behind, copied out of the ZPngFile so that it can be compared after that
// object is gone.
struct Outcome {
  bool parsed;
  bool decoded;
  int code;
  std::string message;
  Bytes rgba;
};

// Parses and, only if that worked, decodes. After a failed parse the code and message are
// therefore those of the parse, and rgba stays empty.
Outcome RunPng(const Bytes& file) {
  ZPngFile f;
  Outcome o;
  o.parsed = f.Parse(file.empty() ? nullptr : file.data(), int(file.size()));
  ZByteArray rgba;
  o.decoded = o.parsed && f.DecodeRgba(rgba);
  o.code = f.ErrorCode();
  o.message = f.ErrorMessage().Data();
  o.rgba = ToVec(rgba);
  // Checked here so that it holds for each case in the table that parses but does not decode.
  if (o.parsed && !o.decoded) {
    EXPECT_TRUE(f.IsLoaded());  // a failed decode keeps the parsed file
    EXPECT_EQ(f.ImageData().Size(), 0);
  }
  return o;
}

// Each case names the stage that fails: parsed false means Parse refused the file, parsed true
// with decoded false means the pixel data was refused. Code, message and pixels are compared in
// every case, so a success must also leave code 0 and an empty message.
TEST(PngFileTest, HandBuiltFiles) {
  struct Case {
    const char* what;
    std::function<Bytes()> file;
    bool parsed, decoded;
    int code;
    const char* message;
    Bytes rgba;
  };
  // Four grey samples v in row order, each widened to v, v, v, 255.
  const Bytes grey = {10, 10, 10, 255, 20, 20, 20, 255, 30, 30, 30, 255, 40, 40, 40, 255};
  Case cases[] = {
      {"plain", [] { return Grey2x2().Build(); }, true, true, 0, "", grey},
      {"no IEND", [] { Png p = Grey2x2(); p.iend = false; return p.Build(); }, true, true, 0, "", grey},
      {"bytes after IEND", [] { Bytes b = Grey2x2().Build(); b.insert(b.end(), {1, 2, 3}); return b; },
       true, true, 0, "", grey},
      {"flipped bit in an ancillary CRC", [] {
         // The signature (8) and IHDR (25) end at 33, and the tEXt chunk with 3 data bytes takes
         // 12 + 3, so its last CRC byte is at 33 + 15 - 1 = 47. The parse fails although no pixel
         // depends on this chunk.
         Png p = Grey2x2();
         p.before.push_back({"tEXt", {'a', 0, 'b'}});
         Bytes b = p.Build();
         b[33 + 12 + 3 - 1] ^= 0x10;  // last CRC byte of tEXt
         return b;
       }, false, false, 5, "chunk CRC32 mismatch", {}},
      {"PLTE in a grey image", [] { Png p = Grey2x2(); p.before.push_back({"PLTE", {1, 2, 3}}); return p.Build(); },
       false, false, 6, "PLTE not allowed for grayscale (colorType 0/4)", {}},
      {"300-byte tRNS on an indexed image", [] {
         // The two pixels use indexes 0 and 255. Palette entry i is grey i and its alpha is i + 1
         // cut to 8 bits, so entry 0 gets alpha 1 and entry 255 gets 256, which wraps to 0. The 44
         // bytes past entry 255 have no colour to apply to.
         Png p{Ihdr(2, 1, 8, 3), {}, {0, 0, 255}};
         Bytes pal(256 * 3);
         for (int i = 0; i < 768; i++) pal[i] = uint8_t(i / 3);
         Bytes trns(300);
         for (int i = 0; i < 300; i++) trns[i] = uint8_t(i + 1);
         p.before = {{"PLTE", pal}, {"tRNS", trns}};
         return p.Build();
       }, true, true, 0, "", {0, 0, 0, 1, 255, 255, 255, 0}},
      {"4-byte tRNS on truecolour is ignored", [] {
         // A truecolour tRNS holds three 16-bit samples, 6 bytes. With 4 it names no complete
         // colour, so the pixel stays opaque.
         Png p{Ihdr(1, 1, 8, 2), {{"tRNS", {0, 1, 0, 2}}}, {0, 1, 2, 3}};
         return p.Build();
       }, true, true, 0, "", {1, 2, 3, 255}},
      {"16-bit grey tRNS compares all 16 bits", [] {
         // The samples 0x1234 and 0x1235 both become 0x12 in the output, yet only the first equals
         // the transparent value. Comparing after the reduction to 8 bits would make both
         // transparent.
         Png p{Ihdr(2, 1, 16, 0), {{"tRNS", {0x12, 0x34}}}, {0, 0x12, 0x34, 0x12, 0x35}};
         return p.Build();
       }, true, true, 0, "", {0x12, 0x12, 0x12, 0, 0x12, 0x12, 0x12, 255}},
      {"indexed without PLTE", [] { return Png{Ihdr(2, 1, 8, 3), {}, {0, 0, 1}}.Build(); },
       true, true, 0, "", {0, 0, 0, 0, 0, 0, 0, 0}},
      {"filter byte 5", [] { Png p = Grey2x2(); p.rows[3] = 5; return p.Build(); },
       true, false, 5, "row unfilter failed (length mismatch / bad filter type)", {}},
      {"one extra inflated byte", [] { Png p = Grey2x2(); p.rows.push_back(0); return p.Build(); },
       true, false, 5, "row unfilter failed (length mismatch / bad filter type)", {}},
      {"one extra inflated byte, Adam7", [] {
         // 2 x 2 Adam7: pass 1 holds (0,0), pass 6 (1,0), pass 7 row 1.
         Png p{Ihdr(2, 2, 8, 0, 1), {}, {0, 10, 0, 20, 0, 30, 40, 99}};
         // The passes use 2 + 2 + 3 = 7 bytes and 99 is left over. This is accepted, whereas the
         // case above refuses an extra byte in a file that is not interlaced.
         return p.Build();
       }, true, true, 0, "", grey},
      {"1 x 1 Adam7 uses only the first pass", [] { return Png{Ihdr(1, 1, 8, 0, 1), {}, {0, 77}}.Build(); },
       true, true, 0, "", {77, 77, 77, 255}},
      {"Adam7 data short", [] { return Png{Ihdr(2, 2, 8, 0, 1), {}, {0, 10, 0, 20, 0, 30}}.Build(); },
       true, false, 5, "Adam7: IDAT 数据不够这一遍用", {}},
      {"Adam7 bad filter", [] { return Png{Ihdr(2, 2, 8, 0, 1), {}, {0, 10, 7, 20, 0, 30, 40}}.Build(); },
       true, false, 5, "Adam7: 子图 unfilter 失败", {}},
      {"reserved block type", [] {
         // The zlib header is valid (0x789C = 31 x 996), so the failure comes from the block: 0x07
         // sets the final bit and both type bits, and type 3 is reserved.
         Png p = Grey2x2();
         p.idat = {0x78, 0x9C, 0x07, 0, 0, 0, 0};
         return p.Build();
       }, true, false, 6, "IDAT inflate failed (bad zlib header / Adler-32 mismatch / reserved BTYPE)", {}},
      {"19 bytes", [] { Bytes b = Grey2x2().Build(); b.resize(19); return b; }, false, false, 3,
       "PNG too small for sig + IEND", {}},
      {"7 bytes", [] { Bytes b = Grey2x2().Build(); b.resize(7); return b; }, false, false, 4,
       "not a PNG (signature mismatch)", {}},
      {"empty", [] { return Bytes(); }, false, false, 4, "not a PNG (signature mismatch)", {}},
      {"chunk header cut", [] { Png p = Grey2x2(); p.iend = false; Bytes b = p.Build(); b.insert(b.end(), {0, 0, 0}); return b; },
       false, false, 5, "chunk header truncated", {}},
      {"chunk data cut", [] { Bytes b = Grey2x2().Build(); b.resize(b.size() - 1); return b; }, false, false, 5,
       "chunk data truncated", {}},
      {"chunk length 2^31", [] { Bytes b = Grey2x2().Build(); b[8] = 0x80; return b; }, false, false, 6,
       "chunk length > 2^31 (spec violation)", {}},
      {"IDAT first", [] {
         // Put together by hand, because Png::Build puts IHDR first in every file.
         Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
         Chunk(p, "IDAT", Zlib({0, 1}));
         Chunk(p, "IHDR", Ihdr(1, 1, 8, 0));
         return p;
       }, false, false, 5, "first chunk must be IHDR", {}},
      {"IHDR only", [] {
         // A lone IHDR is reported with the same message as a wrong first chunk, although its type
         // is right.
         Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
         Chunk(p, "IHDR", Ihdr(1, 1, 8, 0));
         return p;
       }, false, false, 5, "first chunk must be IHDR", {}},
      {"no IDAT", [] {
         // The IEND after IHDR makes the difference from the case above: the parser now gets as
         // far as looking for pixel data.
         Bytes p = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
         Chunk(p, "IHDR", Ihdr(1, 1, 8, 0));
         Chunk(p, "IEND", {});
         return p;
       }, false, false, 5, "no IDAT chunk (PNG spec requires pixel data)", {}},
      {"IHDR 12 bytes", [] { Png p = Grey2x2(); p.ihdr.pop_back(); return p.Build(); }, false, false, 5,
       "IHDR must be 13 bytes", {}},
      {"width 0", [] { Png p = Grey2x2(); p.ihdr[3] = 0; return p.Build(); }, false, false, 5,
       "IHDR width/height cannot be 0", {}},
      {"height 2^30 + 1", [] { Png p = Grey2x2(); p.ihdr = Ihdr(1, 0x40000001, 8, 0); return p.Build(); },
       false, false, 6, "width/height > 2^30", {}},
      {"colour type 3 at 16 bits", [] { Png p = Grey2x2(); p.ihdr = Ihdr(2, 2, 16, 3); return p.Build(); },
       false, false, 6, "invalid ColorType × BitDepth combination (PNG spec Table 11.1)", {}},
      {"compression 1", [] { Png p = Grey2x2(); p.ihdr[10] = 1; return p.Build(); }, false, false, 6,
       "compressionMethod must be 0 (PNG spec)", {}},
      {"filter method 1", [] { Png p = Grey2x2(); p.ihdr[11] = 1; return p.Build(); }, false, false, 6,
       "filterMethod must be 0 (PNG spec)", {}},
      {"interlace 2", [] { Png p = Grey2x2(); p.ihdr[12] = 2; return p.Build(); }, false, false, 6,
       "interlaceMethod must be 0 or 1", {}},
      {"PLTE of 4 bytes", [] { Png p{Ihdr(2, 1, 8, 3), {{"PLTE", {1, 2, 3, 4}}}, {0, 0, 0}}; return p.Build(); },
       false, false, 6, "PLTE size invalid (1..256 RGB triplets)", {}},
      {"PLTE of 257 entries", [] { Png p{Ihdr(2, 1, 8, 2), {{"PLTE", Bytes(771)}}, {0, 0, 0, 0, 0, 0, 0}}; return p.Build(); },
       false, false, 6, "PLTE size invalid (1..256 RGB triplets)", {}},
      {"PLTE past 2^depth", [] { Png p{Ihdr(2, 1, 1, 3), {{"PLTE", Bytes(9)}}, {0, 0}}; return p.Build(); },
       false, false, 6, "PLTE has more entries than bitDepth allows", {}},
  };
  for (const Case& c : cases) {
    Outcome o = RunPng(c.file());
    EXPECT_EQ(o.parsed, c.parsed) << c.what << ": " << o.message;
    EXPECT_EQ(o.decoded, c.decoded) << c.what << ": " << o.message;
    EXPECT_EQ(o.code, c.code) << c.what;
    // std::string against const char* compares the text, so rewording a message in the parser
    // means changing this table too.
    EXPECT_EQ(o.message, c.message) << c.what;
    EXPECT_EQ(o.rgba, c.rgba) << c.what;
  }
}

// Checks both sides of the limit with one file that grows by a single chunk. It has no IEND, which
// the parser accepts.
TEST(PngFileTest, AtMost65536Chunks) {
  // IHDR, IDAT, then empty tEXt chunks up to the limit and one more.
  Bytes base = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Chunk(base, "IHDR", Ihdr(1, 1, 8, 0));
  Chunk(base, "IDAT", Zlib({0, 5}));
  Bytes empty;
  Chunk(empty, "tEXt", {});
  Bytes full = base;
  // Starts at 2 because base already holds IHDR and IDAT, so the total is exactly kMaxChunks. The
  // empty chunk was built once and is copied, which saves working out its CRC each time.
  for (int i = 2; i < ZPngFile::kMaxChunks; i++) full.insert(full.end(), empty.begin(), empty.end());
  ZPngFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(full))) << f.ErrorMessage().Data();
  EXPECT_EQ(f.ChunkCount(), 65536);
  full.insert(full.end(), empty.begin(), empty.end());
  EXPECT_FALSE(f.LoadBuffer(ToArray(full)));
  EXPECT_EQ(f.ErrorCode(), 6);
  EXPECT_STREQ(f.ErrorMessage().Data(), "too many chunks (> 65536)");
}

TEST(PngFileTest, SerializeDropsBytesAfterIendAndKeepsStoredCrcs) {
  Bytes file = Grey2x2().Build();
  Bytes longer = file;
  longer.insert(longer.end(), {'j', 'u', 'n', 'k'});
  ZPngFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(longer)));
  EXPECT_EQ(ToVec(f.Serialize()), file);
  // IHDR, IDAT and IEND; the junk after IEND is not counted as a chunk.
  EXPECT_EQ(f.ChunkCount(), 3);
  EXPECT_EQ(ZPngFile().Serialize().Size(), 0);
  EXPECT_TRUE(f.Probe(file.data(), int(file.size())));
  // The first 44 bytes of this 74-byte file have a good signature and are still refused by Probe,
  // while PngHasSignature below asks for just the eight signature bytes.
  EXPECT_FALSE(f.Probe(file.data(), 44));
  EXPECT_TRUE(PngHasSignature(file.data(), 8));
  EXPECT_FALSE(PngHasSignature(file.data(), 7));
}

// Takes one object through its states in order: not loaded, loaded, decoded, failed, decoded
// again. Each step relies on what the one before it left.
TEST(PngFileTest, DecodeStateIsKeptAndRetried) {
  ZPngFile f;
  // Before a parse every decode step reports code 1.
  ZByteArray out;
  EXPECT_FALSE(f.DecodeRgba(out));
  EXPECT_EQ(f.ErrorCode(), 1);
  EXPECT_STREQ(f.ErrorMessage().Data(), "ZPngFile not loaded");
  EXPECT_FALSE(f.Unfilter(ZByteArray()));
  EXPECT_EQ(f.ErrorCode(), 1);
  EXPECT_EQ(f.GetPixel(0, 0), 0u);

  ASSERT_TRUE(f.LoadBuffer(ToArray(Grey2x2().Build())));
  EXPECT_EQ(f.GetPixel(0, 0), 0u);  // nothing decoded yet
  ASSERT_TRUE(f.DecodeRgba(out));
  // The address of the buffer is kept so that the second decode can be shown to use the same
  // storage.
  const uint8_t* kept = f.ImageData().Data();
  ASSERT_TRUE(f.DecodeRgba(out));
  EXPECT_EQ(f.ImageData().Data(), kept);  // imageData reused, not inflated again
  // The last sample is 40 = 0x28 and alpha sits in the top byte. Column 2 lies outside the
  // two-pixel row and gives 0, the same answer as before decoding.
  EXPECT_EQ(f.GetPixel(1, 1), 0xFF282828u);
  EXPECT_EQ(f.GetPixel(2, 0), 0u);

  // A direct Unfilter with bad data fails and empties imageData; a later
  // decode inflates again.
  EXPECT_FALSE(f.Unfilter(ToArray({9, 9})));
  EXPECT_EQ(f.ImageData().Size(), 0);
  EXPECT_TRUE(f.IsLoaded());
  // Works because the parsed chunks outlive the failed Unfilter, whose two bytes fell short of the
  // 2 x (1 + 2) = 6 this image needs.
  ASSERT_TRUE(f.DecodeRgba(out));
  EXPECT_EQ(out.Size(), 16);
}

// Describe stores the data of chunk i under 100 + i and its type under 200 + i, so the two ranges
// overlap from chunk 100 on. This pins down which value is found there; a reader of the map cannot
// rely on the types of the first chunks in a long file.
TEST(PngFileTest, DescribeKeysCollidePastOneHundredChunks) {
  Png p = Grey2x2();
  // With IHDR, IDAT and IEND this makes 151 chunks: IHDR is 0, these are 1 to 148, IDAT is 149 and
  // IEND is 150.
  for (int i = 0; i < 148; i++) p.before.push_back({"tEXt", {uint8_t('a' + i % 26), 0, uint8_t(i)}});
  ZPngFile f;
  ASSERT_TRUE(f.LoadBuffer(ToArray(p.Build())));
  ASSERT_EQ(f.ChunkCount(), 151);
  ZTagMap* m = f.Describe();
  ASSERT_NE(m, nullptr);
  m->AddRef();
  EXPECT_EQ(m->Get(8).value, 151u);
  // The data keys end at 100 + 150 = 250 here, so the type of chunk 99, under 299, is out of their
  // reach.
  EXPECT_EQ(m->StringOf(200 + 99).Data(), std::string("tEXt"));
  // Chunk 100's data (key 200) replaced chunk 0's type.
  EXPECT_EQ(ToVec(m->BytesOf(200)), ToVec(f.Chunk(100).data));
  // Chunk 150 (IEND) wrote its data at 250 and its type at 350.
  EXPECT_EQ(m->StringOf(350).Data(), std::string("IEND"));
  // Key 250 is also the place for chunk 50's type. Having the same tag as key 100, which holds
  // chunk 0's data, shows that the data won here too.
  EXPECT_EQ(m->Get(250).tag, m->Get(100).tag);
  m->Release();
}

// Processor seconds the process has used.
double CpuSeconds(const rusage& u) {
  // User and system time are added, so work done by the kernel for the process, such as supplying
  // memory pages, counts as well.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Decodes the bomb and exits 0 when it failed with code 6 in under a second
// of processor time without the peak memory growing by 64 MB. Processor
// time, not the clock: a loaded machine stretches the clock time of a few
// milliseconds of work, but inflating the whole gigabyte takes seconds of
// processor time anywhere.
void BombChild(const Bytes& bomb) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  ZPngFile f;
  // The chunks are well formed, so parsing has to succeed and the refusal has to come from
  // decoding; good below asks for exactly that.
  bool parsed = f.LoadBuffer(ToArray(bomb));
  ZByteArray rgba;
  bool decoded = f.DecodeRgba(rgba);
  getrusage(RUSAGE_SELF, &after);
  double seconds = CpuSeconds(after) - CpuSeconds(before);
  // ru_maxrss is the highest resident size so far, in kilobytes on Linux. It does not fall when
  // memory is freed, so even a large buffer that was released again would show up.
  long grownMb = (after.ru_maxrss - before.ru_maxrss) / 1024;
  bool good = parsed && !decoded && f.ErrorCode() == 6 && seconds < 1.0 && grownMb < 64;
  if (!good) {
    fprintf(stderr, "parsed %d decoded %d code %d (%s) %.3f s, peak grew %ld MB\n", parsed, decoded,
            f.ErrorCode(), f.ErrorMessage().Data(), seconds, grownMb);
  }
  // Ends the child at once, without exit handlers or static destructors, and hands the verdict to
  // EXPECT_EXIT as the status.
  _exit(good ? 0 : 1);
}

TEST(PngFileTest, DecompressionBombFailsFastWithoutALargeAllocation) {
  // 1 x 1 grey; one IDAT of 2^30 zero bytes compressed by zlib (about 1 MB).
  std::string dir = WorkDir() + "/bomb";
  std::string out;
  // Feeds the compressor 1024 pieces of 1 MB, so the script does not hold the gigabyte either. The
  // header asks for a single pixel, which needs 2 inflated bytes: a filter byte and a sample.
  std::string code =
      "import zlib, struct, os\n"
      "os.makedirs('" + dir + "', exist_ok=True)\n"
      "c = zlib.compressobj(9); z = b'\\0' * (1 << 20)\n"
      "d = b''.join([c.compress(z) for _ in range(1024)] + [c.flush()])\n"
      "def ch(t, b): return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b))\n"
      "png = b'\\x89PNG\\r\\n\\x1a\\n' + ch(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 0, 0, 0, 0)) + "
      "ch(b'IDAT', d) + ch(b'IEND', b'')\n"
      "open('" + dir + "/bomb.png', 'wb').write(png)\n";
  ASSERT_EQ(ztest::RunPythonCode(code, &out), 0) << out;
  Bytes bomb = ReadBytes(dir + "/bomb.png");
  // Deflate shrinks by a factor of at most about 1032, which puts 2^30 bytes a little above one
  // million. The two bounds confirm that the script produced the intended file.
  ASSERT_GT(bomb.size(), 1000000u);
  ASSERT_LT(bomb.size(), 1100000u);

  // In a child, so its peak memory is its own.
  EXPECT_EXIT(BombChild(bomb), ::testing::ExitedWithCode(0), "");
}

// Runs both forms on the same random rows for each pixel size and filter type. The fixed generator
// seed makes a failure repeatable.
TEST(PngFilterTest, VectorFormsGiveTheScalarBytes) {
  std::mt19937 rng(56);
  for (int unit = 1; unit <= 8; unit++) {
    for (int type = 0; type <= 4; type++) {
      // The lengths cover a single pixel, where there is no left neighbour, short and long rows,
      // and rows that need not end on a whole pixel or a full vector, which exercises the code for
      // the remaining bytes.
      for (int len : {unit, unit * 5, unit * 37, unit * 37 + 1, 1000 + unit}) {
        Bytes raw(len), prev(len), a(len), b(len);
        for (auto& v : raw) v = uint8_t(rng());
        for (auto& v : prev) v = uint8_t(rng());
        for (bool first : {false, true}) {
          // A null previous row stands for the first row of an image, where the bytes above count
          // as zero.
          const uint8_t* up = first ? nullptr : prev.data();
          ASSERT_TRUE(PngUnfilterRowScalar(uint8_t(type), raw.data(), up, a.data(), len, unit));
          ASSERT_TRUE(PngUnfilterRowVector(uint8_t(type), raw.data(), up, b.data(), len, unit));
          EXPECT_EQ(a, b) << "unit " << unit << " type " << type << " length " << len << " first " << first;
        }
      }
    }
  }
  // PaethPredictor's ties favour left, then up.
  EXPECT_EQ(PaethPredictor(10, 10, 10), 10);
  // The estimate is left + up - upper left = 1 + 200 - 1 = 200, which is up itself. The next line
  // mirrors this for left.
  EXPECT_EQ(PaethPredictor(1, 200, 1), 200);
  EXPECT_EQ(PaethPredictor(200, 1, 1), 200);
  // The estimate is 50 + 60 - 255 = -145, at distances 195, 205 and 400, so left wins. It has to
  // be kept in a signed type wider than a byte.
  EXPECT_EQ(PaethPredictor(50, 60, 255), 50);
  uint8_t dummy[4] = {0, 0, 0, 0};
  EXPECT_FALSE(PngUnfilterRowScalar(5, dummy, nullptr, dummy, 1, 1));
  // Two rows of one byte, each with its filter byte: 2 x (1 + 1) = 4. Source and destination are
  // the same array here.
  EXPECT_TRUE(PngUnfilterRows(dummy, 4, 1, 2, 1, dummy));
  EXPECT_FALSE(PngUnfilterRows(dummy, 3, 1, 2, 1, dummy));  // length must be rows x (rowBytes + 1)
}

}  // namespace
