// Zstandard: frames from the zstd tool at every level and with every frame
// option decode to their originals; hand-made frames check the framing rules,
// repeat offsets, caps and refusals; XXH64 agrees with xxhsum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Compress/CompressTestUtil.h"
#include "ZClasses/Compress/ZXxh64.h"
#include "ZClasses/Compress/ZZstd.h"
#include "ZClasses/Compress/ZZstdEntropy.h"
#include "ZClasses/Core/ZCpuFeatures.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace ctest;

namespace {

Bytes Zstd(const Bytes& in, int64_t cap = 0) { return ToVec(ZstdDecompress(ToArray(in), cap)); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kMagic = {0x28, 0xB5, 0x2F, 0xFD};

// A frame with the given header bytes (descriptor first) and blocks.
Bytes Frame(const Bytes& header, std::initializer_list<Bytes> blocks, const Bytes& tail = {}) {
  Bytes f = Cat({kMagic, header});
  for (const Bytes& b : blocks) f.insert(f.end(), b.begin(), b.end());
  f.insert(f.end(), tail.begin(), tail.end());
  return f;
}

// Block header: last flag, type, size; then the content.
Bytes Block(bool last, int type, uint32_t size, const Bytes& content) {
  uint32_t h = (size << 3) | (uint32_t(type) << 1) | (last ? 1 : 0);
  return Cat({{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)}, content});
}
Bytes RawBlock(bool last, const std::string& s) { return Block(last, 0, uint32_t(s.size()), ToBytes(s)); }

Bytes Skippable(uint8_t nibble, const Bytes& content) {
  uint32_t n = uint32_t(content.size());
  return Cat({{uint8_t(0x50 | nibble), 0x2A, 0x4D, 0x18, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16),
               uint8_t(n >> 24)},
              content});
}

// A compressed block holding raw literals and one sequence with RLE tables
// for all three codes: literal-length code llCode (0 extra bits when below
// 16), offset code ofCode with extra bits ofBits, match-length code mlCode.
Bytes SequenceBlock(bool last, const std::string& literals, uint8_t llCode, uint8_t ofCode,
                    uint32_t ofBits, uint8_t mlCode) {
  Bytes c = {uint8_t(literals.size() << 3)};  // raw literals, 5-bit size
  c.insert(c.end(), literals.begin(), literals.end());
  c.insert(c.end(), {1, 0x54, llCode, ofCode, mlCode});
  // The backward stream: ofCode bits of offset extra bits under a marker.
  uint32_t v = (1u << ofCode) | ofBits;
  while (v != 0) {
    c.push_back(uint8_t(v));
    v >>= 8;
  }
  return Block(last, 2, uint32_t(c.size()), c);
}

TEST(ZstdTest, ToolLevelsAndOptions) {
  if (!HaveTool("zstd")) GTEST_SKIP() << "zstd missing";
  std::string dir = WorkDir() + "/samples";
  std::vector<std::string> opts;
  for (int level = 1; level <= 19; level++) opts.push_back("-" + std::to_string(level));
  opts.push_back("--ultra -22");
  opts.push_back("--long=27 -3");
  opts.push_back("-3 --no-check");
  opts.push_back("-3 --check");
  opts.push_back("-3 --no-content-size");
  opts.push_back("--fast=5");
  opts.push_back("-6 -B4096");  // many small blocks (repeat tables)
  // Compress everything first, four tool runs at a time.
  struct Job {
    std::string name, opt, out;
  };
  std::vector<Job> jobs;
  std::string cmds;
  for (const std::string& name : WriteSampleFiles()) {
    std::string path = dir + "/" + name;
    for (size_t i = 0; i < opts.size(); i++) {
      const std::string& o = opts[i];
      // The largest sample only where its size matters: long distances.
      if (name == "big" && o != "-1" && o != "--long=27 -3" && o != "-3 --no-content-size") continue;
      Job j{name, o, WorkDir() + "/zst_" + name + "_" + std::to_string(i)};
      cmds += "zstd -q -f " + o + " " + ztest::ShellQuote(path) + " -o " + ztest::ShellQuote(j.out) + "\n";
      jobs.push_back(j);
    }
    // Through a pipe the tool does not know the size: no content size field.
    Job j{name, "piped", WorkDir() + "/zst_" + name + "_piped"};
    cmds += "zstd -q -c -3 < " + ztest::ShellQuote(path) + " > " + ztest::ShellQuote(j.out) + "\n";
    jobs.push_back(j);
  }
  ztest::WriteFile(WorkDir() + "/zstd_jobs", cmds);
  ASSERT_EQ(ztest::RunCommand("xargs -P 4 -d '\\n' -n 1 sh -c < " + WorkDir() + "/zstd_jobs"), 0);
  // Every frame through the BMI2 path (where the processor has it) and the
  // portable one.
  for (uint32_t disabled : {0u, uint32_t{zulvar::kCpuBmi2}}) {
    zulvar::CpuSetFeatureOverride(disabled);
    for (const Job& j : jobs) {
      Bytes original = ToBytes(ztest::ReadFile(dir + "/" + j.name));
      EXPECT_EQ(Zstd(ToBytes(ztest::ReadFile(j.out))), original) << j.name << " " << j.opt << " " << disabled;
    }
  }
  zulvar::CpuSetFeatureOverride(0);
}

TEST(ZstdTest, ConcatenatedAndSkippableFrames) {
  if (!HaveTool("zstd")) GTEST_SKIP() << "zstd missing";
  std::string dir = WorkDir() + "/samples";
  WriteSampleFiles();
  Bytes text = ToBytes(ztest::ReadFile(dir + "/text"));
  Bytes code = ToBytes(ztest::ReadFile(dir + "/code"));
  Bytes zt, zc;
  ASSERT_TRUE(CommandBytes("zstd -q -c -5 " + dir + "/text", &zt));
  ASSERT_TRUE(CommandBytes("zstd -q -c -5 " + dir + "/code", &zc));
  Bytes skip = Skippable(0, ToBytes("user data"));
  Bytes skipF = Skippable(0xF, {});
  Bytes joined = Cat({text, code});
  EXPECT_EQ(Zstd(Cat({zt, zc})), joined);
  EXPECT_EQ(Zstd(Cat({skip, zt, skipF, zc, skip})), joined);
  EXPECT_EQ(Zstd(Cat({skip, zt})), text);
  EXPECT_TRUE(Zstd(Cat({skip, skipF})).empty());  // only skippable frames
  for (int stray = 1; stray <= 3; stray++) {
    Bytes b = Cat({zt, zc});
    b.insert(b.end(), size_t(stray), 0);
    EXPECT_TRUE(Zstd(b).empty()) << stray << " stray bytes";
  }
  EXPECT_TRUE(Zstd(Cat({zt, {1, 2, 3, 4, 5}})).empty());  // not a frame
  Bytes cut = skip;
  cut[4] = 200;  // skippable size beyond the input
  EXPECT_TRUE(Zstd(Cat({zt, cut})).empty());
  // Caps over the whole joined output.
  int64_t total = int64_t(joined.size());
  EXPECT_EQ(Zstd(Cat({zt, zc}), total), joined);
  EXPECT_TRUE(Zstd(Cat({zt, zc}), total - 1).empty());
  EXPECT_TRUE(Zstd(Cat({zt, zc}), -1).empty());
}

TEST(ZstdTest, DictionaryFramesAreRefused) {
  std::vector<Record> r = RunGenerator(R"PY(
import zstandard
f = open(sys.argv[1], "wb")
rr = random.Random(3)
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()
docs = [(" ".join(rr.choice(words) for _ in range(30)) + " %d" % i).encode() for i in range(2000)]
d = zstandard.train_dictionary(2048, docs)
c = zstandard.ZstdCompressor(dict_data=d, level=3)
put(f, "dict", docs[0], c.compress(docs[0]))
put(f, "plain", docs[0], zstandard.ZstdCompressor(level=3).compress(docs[0]))
)PY");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(Zstd(r[0].compressed).empty());
  EXPECT_EQ(Zstd(r[1].compressed), r[1].original);
  // A hand-made frame naming dictionary 7, and the same frame with ID 0.
  EXPECT_TRUE(Zstd(Frame({0x21, 0x07, 3}, {RawBlock(true, "abc")})).empty());
  EXPECT_EQ(Zstd(Frame({0x21, 0x00, 3}, {RawBlock(true, "abc")})), ToBytes("abc"));
}

TEST(ZstdTest, HandMadeFrames) {
  struct Case {
    const char* what;
    Bytes input;
    std::string expect;  // "" = refused (or empty)
  };
  Bytes abcd = Frame({0x20, 4}, {RawBlock(true, "abcd")});
  Bytes big256(256, 'r');
  const Case cases[] = {
      {"three bytes", {0x28, 0xB5, 0x2F}, ""},
      {"bad magic", {0x28, 0xB5, 0x2F, 0xFE, 0x20, 0, 1, 0, 0}, ""},
      {"raw block, single segment", abcd, "abcd"},
      {"window descriptor 175", Frame({0x00, 175}, {RawBlock(true, "w")}), "w"},
      {"window descriptor 176", Frame({0x00, 176}, {RawBlock(true, "w")}), ""},
      {"reserved descriptor bit", Frame({0x28, 4}, {RawBlock(true, "abcd")}), ""},
      {"unused descriptor bit ignored", Frame({0x30, 4}, {RawBlock(true, "abcd")}), "abcd"},
      {"reserved block type", Frame({0x00, 0}, {Block(true, 3, 0, {})}), ""},
      {"RLE block", Frame({0x00, 0}, {Block(true, 1, 5, {'z'})}), "zzzzz"},
      {"empty RLE and raw blocks",
       Frame({0x00, 0}, {Block(false, 1, 0, {'z'}), RawBlock(false, ""), RawBlock(true, "x")}), "x"},
      {"2-byte content size 0 means 256",
       Frame({0x40, 0x00, 0, 0}, {Block(true, 1, 256, {'r'})}), std::string(256, 'r')},
      {"content size too small", Frame({0x20, 3}, {RawBlock(true, "abcd")}), ""},
      {"content size too large", Frame({0x20, 5}, {RawBlock(true, "abcd")}), ""},
      {"content size passed before the last block",
       Frame({0x20, 2}, {RawBlock(false, "abc"), RawBlock(true, "")}), ""},
      {"raw block longer than the input", Frame({0x00, 0}, {Block(true, 0, 9, {'a'})}), ""},
      {"missing block", Frame({0x00, 0}, {}), ""},
      {"match within the frame",
       Frame({0x20, 8}, {SequenceBlock(true, "abcd", 4, 2, 3, 1)}), "abcdabcd"},
      {"match reaching into the previous frame",
       Cat({abcd, Frame({0x20, 4}, {SequenceBlock(true, "", 0, 2, 3, 1)})}), ""},
      {"overlapping match repeats",
       Frame({0x20, 10}, {SequenceBlock(true, "ab", 2, 2, 1, 5)}), "ababababab"},
      {"zero sequences, trailing block bytes ignored",
       Frame({0x00, 0}, {Block(true, 2, 7, {0x18, 'x', 'y', 'z', 0x00, 0xAB, 0xCD})}), "xyz"},
      {"reserved modes bits",
       Frame({0x00, 0}, {Block(true, 2, 6, {0x08, 'x', 0x01, 0x55, 0, 0})}), ""},
      {"repeat mode with no table yet",
       Frame({0x00, 0}, {Block(true, 2, 5, {0x08, 'x', 0x01, 0xFC, 0x01})}), ""},
  };
  for (const Case& c : cases) {
    Bytes got = Zstd(c.input);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.expect) << c.what;
  }
}

// A block's content is at most 128 KiB: one sequence of a literal and a
// match of code 52 (65539 plus 16 extra bits) reaching exactly that is
// decoded, one byte more is refused.
TEST(ZstdTest, BlockContentLimit) {
  for (uint32_t extra : {65532u, 65533u}) {
    Bytes c = {uint8_t(1 << 3), 'a', 1, 0x54, 1, 0, 52};
    uint32_t v = (1u << 16) | extra;  // marker, no offset bits, match-length bits
    while (v != 0) {
      c.push_back(uint8_t(v));
      v >>= 8;
    }
    Bytes got = Zstd(Frame({0x00, 0x38}, {Block(true, 2, uint32_t(c.size()), c)}));
    if (extra == 65532u) {
      EXPECT_EQ(got.size(), 131072u);
      EXPECT_EQ(std::count(got.begin(), got.end(), 'a'), 131072);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(ZstdTest, RepeatOffsets) {
  // First sequence: literals "abcdefgh", new offset 4 (value 7), length 4;
  // the repeat offsets become {4, 1, 4}.
  Bytes f = Frame({0x00, 0}, {SequenceBlock(false, "abcdefgh", 8, 2, 3, 1),
                              SequenceBlock(true, "", 0, 1, 1, 1)});
  // Block 2: offset code 1 with bit 1: value 3; literal length 0 -> repeat1 - 1 = 3.
  EXPECT_EQ(Zstd(f), ToBytes("abcdefghefghfghf"));
  // Offset value 1 with literals: the last offset (4).
  Bytes g = Frame({0x00, 0}, {SequenceBlock(false, "abcdefgh", 8, 2, 3, 1),
                              SequenceBlock(true, "X", 1, 0, 0, 1)});
  EXPECT_EQ(Zstd(g), ToBytes("abcdefghefghXfghX"));
  // Offset value 2 with literals: the second repeat offset (initially 1 -> after
  // one new offset {4, 1, 4}): copies the last byte.
  Bytes h = Frame({0x00, 0}, {SequenceBlock(false, "abcdefgh", 8, 2, 3, 1),
                              SequenceBlock(true, "X", 1, 1, 0, 1)});
  EXPECT_EQ(Zstd(h), ToBytes("abcdefghefghXXXXX"));
}

TEST(ZstdTest, WrongChecksumAndCaps) {
  if (!HaveTool("zstd")) GTEST_SKIP() << "zstd missing";
  std::string path = WorkDir() + "/samples/mix";
  WriteSampleFiles();
  Bytes original = ToBytes(ztest::ReadFile(path));
  Bytes z;
  ASSERT_TRUE(CommandBytes("zstd -q -c -3 --check " + path, &z));
  ASSERT_EQ(Zstd(z), original);
  Bytes bad = z;
  bad[bad.size() - 4] ^= 1;
  EXPECT_TRUE(Zstd(bad).empty());
  int64_t n = int64_t(original.size());
  EXPECT_EQ(Zstd(z, n), original);
  EXPECT_TRUE(Zstd(z, n - 1).empty());
  EXPECT_EQ(Zstd(z, 0), original);
  EXPECT_TRUE(Zstd(z, -5).empty());
  EXPECT_TRUE(ToVec(ZstdDecodeFrames(nullptr, 10, 0)).empty());
  // Every truncation of the frame is refused.
  for (size_t cut = 0; cut < z.size(); cut += 1 + cut / 7) {
    EXPECT_TRUE(Zstd(Bytes(z.begin(), z.begin() + cut)).empty()) << cut;
  }
}

TEST(ZstdTest, Xxh64AgainstXxhsum) {
  if (!HaveTool("xxhsum")) GTEST_SKIP() << "xxhsum missing";
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (size_t n : {0, 1, 3, 4, 7, 8, 31, 32, 33, 63, 64, 100, 1000}) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 131 + 7);
    inputs.push_back({"len" + std::to_string(n), b});
  }
  for (auto& in : inputs) {
    std::string path = WorkDir() + "/xxh_" + in.first;
    ztest::WriteFile(path, std::string(in.second.begin(), in.second.end()));
    std::string outText;
    ASSERT_EQ(ztest::RunCommand("xxhsum -H1 " + path, &outText), 0);
    char want[17] = {0};
    snprintf(want, sizeof(want), "%016llx",
             (unsigned long long)Xxh64(in.second.data(), in.second.size(), 0));
    EXPECT_EQ(outText.substr(0, 16), want) << in.first;
  }
  // The published value of the empty input.
  EXPECT_EQ(Xxh64(nullptr, 0, 0), 0xEF46DB3751D8E999ull);
  // Fed in pieces of every split the hash is the one-shot one.
  Bytes big(200);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 37 + 1);
  for (size_t total : {0, 5, 31, 32, 33, 64, 100, 200}) {
    for (size_t piece : {1, 3, 31, 32, 33, 70}) {
      zulvar::Xxh64State st;
      zulvar::Xxh64Init(&st, 7);
      for (size_t at = 0; at < total; at += piece) {
        zulvar::Xxh64Update(&st, big.data() + at, std::min(piece, total - at));
      }
      EXPECT_EQ(zulvar::Xxh64Digest(&st), Xxh64(big.data(), total, 7)) << total << " " << piece;
    }
  }
}

TEST(ZstdEntropyTest, FseDescriptions) {
  // Accuracy log 5, probabilities 16 and 16: "fills the table".
  ZstdFseTable t = {};
  int16_t full[2] = {16, 16};
  EXPECT_TRUE(ZstdBuildFseTable(&t, full, 2, 5));
  int16_t under[2] = {16, 15};
  EXPECT_FALSE(ZstdBuildFseTable(&t, under, 2, 5));
  EXPECT_FALSE(t.valid);
  int16_t over[2] = {16, 17};
  EXPECT_FALSE(ZstdBuildFseTable(&t, over, 2, 5));
  int16_t less[3] = {-1, 15, 16};
  EXPECT_TRUE(ZstdBuildFseTable(&t, less, 3, 5));
  EXPECT_EQ(t.symbol[31], 0);  // "less than one" takes the top state
  ZstdResetFseTable(&t);
  // RLE table: one symbol, no bits.
  ZstdBuildRleTable(&t, 9);
  EXPECT_TRUE(t.valid);
  EXPECT_EQ(t.symbol[0], 9);
  EXPECT_EQ(t.bitCount[0], 0);
  ZstdResetFseTable(&t);
  // Repeat mode without a table fails; predefined builds.
  ZstdBitReader r;
  ZstdInitReader(&r, nullptr, 0);
  EXPECT_FALSE(ZstdSetupSequenceTable(&t, &r, kZstdOffsets, 3));
  EXPECT_TRUE(ZstdSetupSequenceTable(&t, &r, kZstdOffsets, 0));
  EXPECT_TRUE(ZstdSetupSequenceTable(&t, &r, kZstdOffsets, 3));
  ZstdResetFseTable(&t);
}

TEST(ZstdEntropyTest, HuffmanWeights) {
  ZstdHuffmanTable t = {};
  // Weights 1,1 -> total 2, largest 2, rest 2 -> implied weight 2: lengths 2,2,1.
  uint8_t w1[2] = {1, 1};
  EXPECT_TRUE(ZstdWeightsToTable(&t, w1, 2));
  EXPECT_EQ(t.largestBits, 2);
  // Rest not a power of two: weights 2,1,1 -> total 4, largest 3, rest 4: fine;
  // weights 3,1 -> total 5, largest 3, rest 3: refused.
  uint8_t w2[2] = {3, 1};
  EXPECT_FALSE(ZstdWeightsToTable(&t, w2, 2));
  uint8_t w3[1] = {12};
  EXPECT_FALSE(ZstdWeightsToTable(&t, w3, 1));
  // Total 2^11 gives a largest bit count of 12: refused.
  uint8_t w4[2] = {11, 11};
  EXPECT_FALSE(ZstdWeightsToTable(&t, w4, 2));
  // Direct (4-bit) description: header 128 + n - 1.
  Bytes desc = {0x81, 0x11};  // two weights 1, 1
  ZstdBitReader r;
  ZstdInitReader(&r, desc.data(), int64_t(desc.size()));
  EXPECT_TRUE(ZstdReadHuffmanTree(&t, &r));
  Bytes shortDesc = {0x83, 0x11};  // four weights need two bytes
  ZstdInitReader(&r, shortDesc.data(), int64_t(shortDesc.size()));
  EXPECT_FALSE(ZstdReadHuffmanTree(&t, &r));
  // FSE-compressed weights: accuracy log 7 accepted, 8 refused (the 4-bit
  // field holds log - 5). Description: log 7 then probabilities 127 and 1
  // give two symbols... build the header only and check the log rule.
  ZstdFseTable f = {};
  Bytes log8 = {0x03, 0, 0, 0};
  ZstdInitReader(&r, log8.data(), 4);
  EXPECT_FALSE(ZstdReadFseTable(&f, &r, 7));
  ZstdResetHuffmanTable(&t);
}

}  // namespace
