// Varints and the Snappy and LZ4 block codecs: the published byte examples,
// cross-decoding with the reference libraries, and refusal of bad blocks.
#include <gtest/gtest.h>
#include <lz4.h>
#include <snappy-c.h>

#include <random>
#include <string>
#include <vector>

#include "ZClasses/Compress/ZLz4.h"
#include "ZClasses/Compress/ZSnappy.h"
#include "ZClasses/Core/ZVarint.h"

using namespace zulvar;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks each codec against fixed bytes, against damaged input and, for the block codecs, against
// the reference library in both directions over a shared corpus. The decompressors report success
// through a separate ok byte, and a refused block also yields an empty array, so the refusal tests
// preset ok to 1 and check both. This helper copies results into vectors so they compare by
// content.
Bytes ToVec(const ZByteArray& a) { return Bytes(a.Data(), a.Data() + a.Size()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Repeat(const std::string& s, int n) {
  Bytes out;
  for (int i = 0; i < n; i++) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Inputs of every shape the compressors meet: empty, tiny, text, runs,
// random bytes, and mixtures near the 64 KiB distance limit.
std::vector<Bytes> Corpus() {
  // The fixed seed gives the same corpus on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<Bytes> c;
  // The lengths surround the points where matching starts: in the examples below Snappy stores 15
  // bytes as one literal but finds a copy in 16, and LZ4 keeps 12 as literals.
  for (int n : {0, 1, 4, 12, 13, 15, 16, 17, 100, 4096, 70000}) {
    Bytes random(n);
    for (auto& b : random) b = (uint8_t)rng();
    c.push_back(random);
  }
  c.push_back(Repeat("a", 64));
  c.push_back(Repeat("ab", 100));
  c.push_back(Repeat("the quick brown fox jumps over the lazy dog ", 500));
  Bytes mixed;
  // In every 97 positions the first 50 follow a short cycle and the other 47 are random, so
  // matches and literals keep alternating.
  for (int i = 0; i < 200000; i++) mixed.push_back(i % 97 < 50 ? (uint8_t)(i % 13) : (uint8_t)rng());
  c.push_back(mixed);
  Bytes far(140000);
  for (size_t i = 0; i < far.size(); i++) far[i] = (uint8_t)rng();
  // The distance is 70000. Cut to 16 bits it would become 4464 and copy the wrong bytes.
  for (size_t i = 0; i < 3000; i++) far[70000 + i] = far[i];  // a repeat beyond 65535 back
  c.push_back(far);
  return c;
}

}  // namespace

TEST(LsmVarint, WrittenForms) {
  struct Case {
    uint64_t v;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {300, {0xAC, 0x02}},
      {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  // Each byte carries seven bits, lowest first, and its top bit says more follow: 300 is 0x2C with
  // that bit set, then 2. All 64 bits need nine full bytes and one bit in a tenth.
  for (const Case& c : cases) {
    uint8_t buf[10];
    int32_t n = WriteVarint(c.v, buf, 10);
    EXPECT_EQ(Bytes(buf, buf + n), c.bytes) << c.v;
    // Starts at a value no case expects, so a read that stores nothing is noticed.
    uint64_t v = 1;
    int32_t used = 0;
    ASSERT_TRUE(ReadVarint(buf, n, &v, &used, 10));
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(used, n);
  }
  uint8_t one[1];
  // 300 needs two bytes; too little room returns 0 rather than a partial number.
  EXPECT_EQ(WriteVarint(300, one, 1), 0);
  EXPECT_EQ(WriteVarint(1, nullptr, 4), 0);
  uint8_t buf[10];
  // Zigzag puts the sign in the lowest bit, so -1 becomes 1 and 2 becomes 4. INT64_MIN becomes all
  // ones and fills ten bytes.
  EXPECT_EQ(WriteZigZagVarint(-1, buf, 10), 1);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(WriteZigZagVarint(2, buf, 10), 1);
  EXPECT_EQ(buf[0], 0x04);
  int32_t n = WriteZigZagVarint(INT64_MIN, buf, 10);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(buf[9], 0x01);
}

TEST(LsmVarint, ReadRefusals) {
  // The tenth byte has room for bit 63 only; 0x02 there would be bit 64.
  const uint8_t overflow[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  EXPECT_FALSE(ReadVarint(overflow, 10, nullptr, nullptr, 10));
  const uint8_t six[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_TRUE(ReadVarint(six, 6, nullptr, nullptr, 10));
  // The last argument caps the bytes read, so a valid six-byte number fails under a cap of 5. Null
  // outputs are accepted, as the success above shows.
  EXPECT_FALSE(ReadVarint(six, 6, nullptr, nullptr, 5));
  const uint8_t cont[] = {0x80};
  EXPECT_FALSE(ReadVarint(cont, 1, nullptr, nullptr, 10));
  EXPECT_FALSE(ReadVarint(nullptr, 1, nullptr, nullptr, 10));
  EXPECT_FALSE(ReadVarint(cont, 0, nullptr, nullptr, 10));
  EXPECT_FALSE(ReadVarint(cont, 1, nullptr, nullptr, 0));
}

TEST(LsmSnappy, ExampleBytes) {
  EXPECT_EQ(ToVec(SnappyCompress("", 0)), Bytes{0x00});
  Bytes fifteen = Repeat("x", 15);
  fifteen[3] = 'y';
  // 0x0F is the length, and 0x38 is a literal tag holding 15 - 1 shifted left by two.
  EXPECT_EQ(ToVec(SnappyCompress(fifteen.data(), 15)), Cat({{0x0F, 0x38}, fifteen}));
  Bytes sixteen = Repeat("q", 16);
  // One literal q, then 0x3A copies 15 bytes from offset 1. The copy overlaps its own output,
  // which is how a run is built from one byte.
  EXPECT_EQ(ToVec(SnappyCompress(sixteen.data(), 16)), (Bytes{0x10, 0x00, 'q', 0x3A, 0x01, 0x00}));
  Bytes ab = Repeat("ab", 100);
  // 200 is the varint C8 01. After the two literals come three copies of 64 from offset 2, and
  // 0x09 copies the last 6: 2 + 192 + 6.
  EXPECT_EQ(ToVec(SnappyCompress(ab.data(), (uint32_t)ab.size())),
            (Bytes{0xC8, 0x01, 0x04, 'a', 'b', 0xFE, 0x02, 0x00, 0xFE, 0x02, 0x00, 0xFE, 0x02, 0x00, 0x09, 0x02}));
}

TEST(LsmSnappy, EmptyBlockAndTrailingBytes) {
  // Neither 0 nor 1, so the check proves that the call wrote the flag.
  uint8_t ok = 9;
  const uint8_t empty[] = {0x00};
  EXPECT_EQ(SnappyDecompress(empty, 1, &ok, 0).Size(), 0);
  EXPECT_EQ(ok, 1);
  const uint8_t trailing[] = {0x00, 0x00};
  SnappyDecompress(trailing, 2, &ok, 0);
  EXPECT_EQ(ok, 0);
}

TEST(LsmSnappy, RefusesBadBlocks) {
  // Several cases vary one valid block: a literal a, then tag 0x01 copying 4 bytes, 5 in all.
  // Offset 2 reaches before the single byte written, and a stated length of 6 or 4 disagrees with
  // the output.
  struct Case {
    const char* what;
    Bytes block;
  } cases[] = {
      {"expansion above 22", {0xE8, 0x07, 0x00, 'a'}},         // 1000 bytes from 2
      {"copy offset 0", {0x05, 0x00, 'a', 0x01, 0x00}},
      {"copy before start", {0x05, 0x00, 'a', 0x01, 0x02}},
      {"short output", {0x06, 0x00, 'a', 0x01, 0x01}},
      {"long output", {0x04, 0x00, 'a', 0x01, 0x01}},
      {"literal past input", {0x05, 0x10, 'a'}},
      {"missing offset byte", {0x05, 0x00, 'a', 0x01}},
      {"length prefix of 6 bytes", {0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 'a'}},
      {"literal length bytes missing", {0x05, 0xF0}},
  };
  for (const Case& c : cases) {
    uint8_t ok = 1;
    ZByteArray out = SnappyDecompress(c.block.data(), (uint32_t)c.block.size(), &ok, 0);
    EXPECT_EQ(ok, 0) << c.what;
    EXPECT_EQ(out.Size(), 0) << c.what;
  }
  // A limit below the stated length is refused before decoding.
  Bytes good = ToVec(SnappyCompress("hello world!", 12));
  uint8_t ok = 0;
  EXPECT_EQ(SnappyDecompress(good.data(), (uint32_t)good.size(), &ok, 11).Size(), 0);
  EXPECT_EQ(ok, 0);
  // A limit equal to the stated length is allowed.
  EXPECT_EQ(SnappyDecompress(good.data(), (uint32_t)good.size(), &ok, 12).Size(), 12);
  EXPECT_EQ(ok, 1);
}

TEST(LsmSnappy, CrossDecodesWithLibsnappy) {
  for (const Bytes& in : Corpus()) {
    Bytes ours = ToVec(SnappyCompress(in.data(), (uint32_t)in.size()));
    ASSERT_FALSE(ours.empty());
    size_t n = 0;
    ASSERT_EQ(snappy_uncompressed_length((const char*)ours.data(), ours.size(), &n), SNAPPY_OK);
    // The spare byte keeps the buffer pointer usable when the input is empty.
    Bytes back(n + 1);
    ASSERT_EQ(snappy_uncompress((const char*)ours.data(), ours.size(), (char*)back.data(), &n), SNAPPY_OK);
    back.resize(n);
    EXPECT_EQ(back, in) << in.size();

    size_t theirsLen = snappy_max_compressed_length(in.size());
    Bytes theirs(theirsLen);
    // theirsLen goes in as the buffer's capacity and comes back as the bytes written, so only that
    // many are decoded below.
    ASSERT_EQ(snappy_compress((const char*)in.data(), in.size(), (char*)theirs.data(), &theirsLen), SNAPPY_OK);
    uint8_t ok = 0;
    ZByteArray mine = SnappyDecompress(theirs.data(), (uint32_t)theirsLen, &ok, 0);
    EXPECT_EQ(ok, 1) << in.size();
    EXPECT_EQ(ToVec(mine), in);
    ZByteArray round = SnappyDecompress(ours.data(), (uint32_t)ours.size(), &ok, 0);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(ToVec(round), in);
  }
}

TEST(LsmLz4, ExampleBytes) {
  EXPECT_EQ(ToVec(LZ4Compress("", 0)), Bytes{0x00});
  Bytes twelve = Repeat("z", 12);
  EXPECT_EQ(ToVec(LZ4Compress(twelve.data(), 12)), Cat({{0xC0}, twelve}));
  Bytes run = Repeat("r", 64);
  Bytes packed = ToVec(LZ4Compress(run.data(), 64));
  // 0x1F means one literal and a match length that continues in 0x27: 15 + 39 + 4 is 58 bytes from
  // offset 1. The block ends with five plain literals, as the format demands: 1 + 58 + 5 is 64.
  EXPECT_EQ(packed, (Bytes{0x1F, 'r', 0x01, 0x00, 0x27, 0x50, 'r', 'r', 'r', 'r', 'r'}));
  uint8_t ok = 0;
  EXPECT_EQ(ToVec(LZ4Decompress(packed.data(), (uint32_t)packed.size(), 64, &ok, 0)), run);
  EXPECT_EQ(ok, 1);
  // The block does not state its decoded size, so the caller's figure must be exact, not just
  // large enough.
  for (uint32_t wrong : {63u, 65u}) {
    LZ4Decompress(packed.data(), (uint32_t)packed.size(), wrong, &ok, 0);
    EXPECT_EQ(ok, 0) << wrong;
  }
}

TEST(LsmLz4, RefusesBadBlocks) {
  // The first two blocks would give 5 bytes, one literal and a match of 4, if the offset were 1.
  // In the match past output, 15 + 64 + 4 asks for 83 bytes where 20 are expected.
  struct Case {
    const char* what;
    Bytes block;
    uint32_t expected;
  } cases[] = {
      {"offset 0", {0x10, 'a', 0x00, 0x00}, 5},
      {"offset before start", {0x10, 'a', 0x02, 0x00}, 5},
      {"stray offset byte", {0x10, 'a', 0x01}, 5},
      {"literals past input", {0x50, 'a', 'b'}, 5},
      {"literal length runs out", {0xF0, 0xFF}, 300},
      {"match past output", {0x1F, 'a', 0x01, 0x00, 0x40}, 20},
      {"single zero byte for data", {0x00}, 1},
      {"empty input", {}, 1},
  };
  for (const Case& c : cases) {
    uint8_t ok = 1;
    ZByteArray out = LZ4Decompress(c.block.data(), (uint32_t)c.block.size(), c.expected, &ok, 0);
    EXPECT_EQ(ok, 0) << c.what;
    EXPECT_EQ(out.Size(), 0) << c.what;
  }
  uint8_t ok = 0;
  const uint8_t zero[] = {0x00};
  // The same zero byte refused above for one expected byte is the valid form of no data.
  LZ4Decompress(zero, 1, 0, &ok, 0);
  EXPECT_EQ(ok, 1);
  const uint8_t lit[] = {0x30, 'a', 'b', 'c'};
  LZ4Decompress(lit, 4, 3, &ok, 2);  // limit below the expected size
  EXPECT_EQ(ok, 0);
  // A negative limit is refused, not taken as unlimited.
  LZ4Decompress(lit, 4, 3, &ok, -1);
  EXPECT_EQ(ok, 0);
}

TEST(LsmLz4, CrossDecodesWithLiblz4) {
  for (const Bytes& in : Corpus()) {
    Bytes ours = ToVec(LZ4Compress(in.data(), (uint32_t)in.size()));
    ASSERT_FALSE(ours.empty());
    Bytes back(in.size() + 1);
    // The capacity passed is the exact input size, without the spare byte, so extra output would
    // fail here.
    int n = LZ4_decompress_safe((const char*)ours.data(), (char*)back.data(), (int)ours.size(), (int)in.size());
    ASSERT_EQ(n, (int)in.size());
    back.resize(n);
    EXPECT_EQ(back, in);

    Bytes theirs(LZ4_compressBound((int)in.size()) + 1);
    int m = LZ4_compress_default((const char*)in.data(), (char*)theirs.data(), (int)in.size(), (int)theirs.size());
    ASSERT_GT(m, 0);
    uint8_t ok = 0;
    ZByteArray mine = LZ4Decompress(theirs.data(), (uint32_t)m, (uint32_t)in.size(), &ok, 0);
    EXPECT_EQ(ok, 1) << in.size();
    EXPECT_EQ(ToVec(mine), in);
    ZByteArray round = LZ4Decompress(ours.data(), (uint32_t)ours.size(), (uint32_t)in.size(), &ok, 0x4000000);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(ToVec(round), in);
  }
}
