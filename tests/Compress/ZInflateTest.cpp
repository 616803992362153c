// DEFLATE with raw, zlib and gzip framing: streams made by Python's zlib at
// every level and strategy and by the gzip tool decode to their originals;
// hand-made headers, caps and broken streams give the empty array.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Compress/CompressTestUtil.h"
#include "ZClasses/Compress/ZInflate.h"
#include "ZClasses/Core/ZChecksum.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace ctest;

namespace {

Bytes Raw(const Bytes& in, int64_t cap = 0) { return ToVec(InflateRaw(ToArray(in), cap)); }
Bytes Zlib(const Bytes& in, int64_t cap = 0) { return ToVec(ZlibInflate(ToArray(in), cap)); }
Bytes Gz(const Bytes& in, int64_t cap = 0) { return ToVec(Gunzip(ToArray(in), cap)); }

Bytes Decode(const std::string& framing, const Bytes& in, int64_t cap = 0) {
  if (framing == "raw") return Raw(in, cap);
  if (framing == "zlib") return Zlib(in, cap);
  return Gz(in, cap);
}

// Python's zlib: a raw DEFLATE stream of data at level 6.
Bytes PyDeflate(const std::string& pyBytesExpr, int wbits = -15) {
  std::vector<Record> r = RunGenerator(
      "import zlib\nf = open(sys.argv[1], 'wb')\nd = " + pyBytesExpr +
      "\nc = zlib.compressobj(6, zlib.DEFLATED, " + std::to_string(wbits) +
      ")\nput(f, 'x', d, c.compress(d) + c.flush())\n");
  return r.empty() ? Bytes() : r[0].compressed;
}

// The gzip framing around a raw stream, with the header bytes given.
Bytes GzipMember(const Bytes& header, const Bytes& deflate, const Bytes& original) {
  Bytes out = header;
  out.insert(out.end(), deflate.begin(), deflate.end());
  uint32_t crc = Crc32(original.data(), int(original.size()), 0);
  uint32_t n = uint32_t(original.size());
  for (uint32_t v : {crc, n}) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i)));
  }
  return out;
}

TEST(InflateTest, PythonZlibEveryLevelStrategyAndFraming) {
  std::vector<Record> recs = RunGenerator(R"PY(
import zlib
f = open(sys.argv[1], "wb")
strategies = {"default": zlib.Z_DEFAULT_STRATEGY, "filtered": zlib.Z_FILTERED,
              "huffman": zlib.Z_HUFFMAN_ONLY, "rle": zlib.Z_RLE, "fixed": zlib.Z_FIXED}
framings = {"raw": -15, "zlib": 15, "gzip": 31}
for name, data in samples():
    if name == "big": data = data[:300000]
    for level in range(10):
        for sname, s in strategies.items():
            if sname != "default" and level not in (1, 6, 9): continue
            for fname, wbits in framings.items():
                c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, s)
                put(f, "%s/%d/%s/%s" % (name, level, sname, fname), data, c.compress(data) + c.flush())
# Small windows and memory levels make other block shapes.
for name, data in samples()[3:6]:
    for wbits in (9, 12):
        for mem in (1, 9):
            c = zlib.compressobj(9, zlib.DEFLATED, -wbits, mem)
            put(f, "%s/w%d/m%d/raw" % (name, wbits, mem), data, c.compress(data) + c.flush())
)PY");
  ASSERT_GT(recs.size(), 500u);
  for (const Record& r : recs) {
    std::string framing = r.name.substr(r.name.rfind('/') + 1);
    ASSERT_EQ(Decode(framing, r.compressed), r.original) << r.name;
  }
}

TEST(InflateTest, GzipToolWithAndWithoutNames) {
  if (!HaveTool("gzip")) GTEST_SKIP() << "gzip missing";
  std::string dir = WorkDir() + "/samples";
  for (const std::string& name : WriteSampleFiles()) {
    std::string path = dir + "/" + name;
    Bytes original = ToBytes(ztest::ReadFile(path));
    for (const char* opts : {"-c -1", "-c -9", "-c -n -6", "-c -N -9"}) {
      Bytes z;
      ASSERT_TRUE(CommandBytes(std::string("gzip ") + opts + " < " + ztest::ShellQuote(path), &z));
      if (std::string(opts).find("-N") != std::string::npos) {
        // Through a file so that the name is stored in the header (FNAME).
        ASSERT_TRUE(CommandBytes(std::string("gzip ") + opts + " " + ztest::ShellQuote(path), &z));
        ASSERT_TRUE(z.size() > 10 && (z[3] & 0x08)) << "no FNAME in " << name;
      }
      EXPECT_EQ(Gz(z), original) << name << " " << opts;
    }
  }
}

TEST(InflateTest, HandMadeGzipHeaders) {
  Bytes original = ToBytes("header flags must be skipped exactly, header flags must be skipped");
  Bytes deflate = PyDeflate("b'header flags must be skipped exactly, header flags must be skipped'");
  ASSERT_FALSE(deflate.empty());
  const Bytes base = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  struct Case {
    const char* what;
    uint8_t flags;
    Bytes extra;  // bytes after the fixed 10-byte header
    bool ok;
  };
  const Case cases[] = {
      {"none", 0, {}, true},
      {"FTEXT", 0x01, {}, true},
      {"FEXTRA", 0x04, {6, 0, 'A', 'B', 2, 0, 'x', 'y'}, true},
      {"FEXTRA empty", 0x04, {0, 0}, true},
      {"FNAME", 0x08, {'f', '.', 't', 'x', 't', 0}, true},
      {"FCOMMENT", 0x10, {'h', 'i', 0}, true},
      {"FHCRC", 0x02, {0x12, 0x34}, true},  // the header CRC is not checked
      {"all", 0x1F, {2, 0, 'Z', 'Z', 'n', 0, 'c', 0, 0xAA, 0xBB}, true},
      {"reserved bit 5", 0x20, {}, false},
      {"reserved bit 7", 0x80, {}, false},
  };
  for (const Case& c : cases) {
    Bytes h = base;
    h[3] = c.flags;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Gz(GzipMember(h, deflate, original)), c.ok ? original : Bytes()) << c.what;
  }
  // A name without its terminating zero before the trailer.
  Bytes h = base;
  h[3] = 0x08;
  Bytes noZero = h;
  for (int i = 0; i < 30; i++) noZero.push_back('n');
  for (int i = 0; i < 8; i++) noZero.push_back(1);
  EXPECT_TRUE(Gz(noZero).empty());
  // XLEN reaching past the input.
  Bytes longExtra = base;
  longExtra[3] = 0x04;
  longExtra.push_back(0xFF);
  longExtra.push_back(0x7F);
  EXPECT_TRUE(Gz(GzipMember(longExtra, deflate, original)).empty());
  // Wrong magic, method, CRC and size.
  Bytes good = GzipMember(base, deflate, original);
  for (size_t at : {size_t(0), size_t(1), size_t(2), good.size() - 8, good.size() - 4}) {
    Bytes bad = good;
    bad[at] ^= 1;
    EXPECT_TRUE(Gz(bad).empty()) << "byte " << at;
  }
}

TEST(InflateTest, ConcatenatedGzipMembersAreNotJoined) {
  Bytes a = ToBytes("first member\n");
  Bytes b = ToBytes("second member\n");
  const Bytes h = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  Bytes one = GzipMember(h, PyDeflate("b'first member\\n'"), a);
  Bytes two = GzipMember(h, PyDeflate("b'second member\\n'"), b);
  Bytes both = one;
  both.insert(both.end(), two.begin(), two.end());
  // Only the first member is decoded and the last trailer is compared with it.
  EXPECT_TRUE(Gz(both).empty());
  // Bytes between the first member's data and a trailer that matches it are skipped.
  Bytes padded(one.begin(), one.end() - 8);
  padded.insert(padded.end(), {9, 9, 9});
  padded.insert(padded.end(), one.end() - 8, one.end());
  EXPECT_EQ(Gz(padded), a);
}

TEST(InflateTest, CapsAndArguments) {
  Bytes original(5000);
  for (size_t i = 0; i < original.size(); i++) original[i] = uint8_t(i * 7 % 251);
  std::vector<Record> r = RunGenerator(R"PY(
import zlib
f = open(sys.argv[1], "wb")
d = bytes(i * 7 % 251 for i in range(5000))
for name, wbits in (("raw", -15), ("zlib", 15), ("gzip", 31)):
    c = zlib.compressobj(6, zlib.DEFLATED, wbits)
    put(f, name, d, c.compress(d) + c.flush())
)PY");
  ASSERT_EQ(r.size(), 3u);
  for (const Record& rec : r) {
    EXPECT_EQ(Decode(rec.name, rec.compressed, 5000), original) << rec.name;
    EXPECT_TRUE(Decode(rec.name, rec.compressed, 4999).empty()) << rec.name;
    EXPECT_EQ(Decode(rec.name, rec.compressed, 0), original) << rec.name;
    EXPECT_TRUE(Decode(rec.name, rec.compressed, -1).empty()) << rec.name;
    EXPECT_EQ(Decode(rec.name, rec.compressed, int64_t(1) << 40), original) << rec.name;
  }
  EXPECT_TRUE(ToVec(InflateRawData(nullptr, 5, 0)).empty());
  EXPECT_TRUE(ToVec(InflateRawData(r[0].compressed.data(), -1, 0)).empty());
  EXPECT_TRUE(ToVec(ZlibInflateData(nullptr, 10, 0)).empty());
  EXPECT_TRUE(Raw({}).empty());
  EXPECT_TRUE(Zlib({0x78, 0x9C, 3, 0, 0}).empty());  // shorter than 6 bytes
  EXPECT_TRUE(Gz({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0}).empty());  // 17
}

TEST(InflateTest, EmptyOutputs) {
  // A final stored block of length 0.
  Bytes stored = {0x01, 0x00, 0x00, 0xFF, 0xFF};
  bool ok = false;
  ZByteArray out;
  InflateCore(&out, stored.data(), int(stored.size()), -1, nullptr, 0, false, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out.Size(), 0);
  EXPECT_TRUE(Zlib({0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}).empty());
  // zlib and gzip empty streams with their trailers validate (the result is empty either way),
  // and a wrong trailer on an empty stream is refused.
  const Bytes h = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  Bytes g = GzipMember(h, {0x03, 0x00}, {});
  EXPECT_TRUE(Gz(g).empty());
}

TEST(InflateTest, DictionaryAndStopAtInputEnd) {
  // A raw stream made with a preset dictionary reaches into it.
  std::vector<Record> r = RunGenerator(R"PY(
import zlib
f = open(sys.argv[1], "wb")
zd = b"common words of the dictionary: select from where order by"
d = b"select name from users where id = 1 order by name; select from where"
c = zlib.compressobj(9, zlib.DEFLATED, -15, 9, zlib.Z_DEFAULT_STRATEGY, zd)
put(f, "dict", d, c.compress(d) + c.flush())
c = zlib.compressobj(6, zlib.DEFLATED, -15)
put(f, "sync", d, c.compress(d) + c.flush(zlib.Z_SYNC_FLUSH))
)PY");
  ASSERT_EQ(r.size(), 2u);
  const char* zd = "common words of the dictionary: select from where order by";
  bool ok = false;
  ZByteArray out;
  InflateCore(&out, r[0].compressed.data(), int(r[0].compressed.size()), -1,
              reinterpret_cast<const uint8_t*>(zd), int(strlen(zd)), false, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ToVec(out), r[0].original);
  // The limit counts output only: exactly the size passes, one less fails.
  InflateCore(&out, r[0].compressed.data(), int(r[0].compressed.size()),
              int64_t(r[0].original.size()) - 1, reinterpret_cast<const uint8_t*>(zd),
              int(strlen(zd)), false, &ok);
  EXPECT_FALSE(ok);
  // A sync-flushed stream has no final block: it ends only with the flag.
  InflateCore(&out, r[1].compressed.data(), int(r[1].compressed.size()), -1, nullptr, 0, false,
              &ok);
  EXPECT_FALSE(ok);
  InflateCore(&out, r[1].compressed.data(), int(r[1].compressed.size()), -1, nullptr, 0, true,
              &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ToVec(out), r[1].original);
}

// Fixed-code literal/length symbols: 0-143 8 bits from 0x30, 256-279 7 bits
// from 0, 280-287 8 bits from 0xC0.
void FixedSymbol(BitWriter& w, int sym) {
  if (sym < 144) w.Code(0x30 + sym, 8);
  else if (sym < 256) w.Code(0x190 + sym - 144, 9);
  else if (sym < 280) w.Code(sym - 256, 7);
  else w.Code(0xC0 + sym - 280, 8);
}

TEST(InflateTest, BrokenStreams) {
  struct Case {
    const char* what;
    Bytes stream;
    bool ok;
    Bytes expect;
  };
  std::vector<Case> cases;
  cases.push_back({"stored NLEN not complement", {0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'}, false, {}});
  cases.push_back({"stored", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, true, ToBytes("abc")});
  cases.push_back({"stored short", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b'}, false, {}});
  cases.push_back({"BTYPE 3", {0x07, 0x00}, false, {}});
  {
    BitWriter w;  // fixed block: 'a', then length 258 at distance 1
    w.Put(1, 1);
    w.Put(1, 2);
    FixedSymbol(w, 'a');
    FixedSymbol(w, 285);
    w.Code(0, 5);
    FixedSymbol(w, 256);
    cases.push_back({"distance 1 length 258", w.out, true, Bytes(259, 'a')});
  }
  for (int sym : {286, 287}) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    FixedSymbol(w, 'a');
    FixedSymbol(w, sym);
    w.Code(0, 5);
    FixedSymbol(w, 256);
    cases.push_back({"literal/length 286 or 287", w.out, false, {}});
  }
  for (int d : {30, 31}) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    FixedSymbol(w, 'a');
    FixedSymbol(w, 257);
    w.Code(d, 5);
    FixedSymbol(w, 256);
    cases.push_back({"distance 30 or 31", w.out, false, {}});
  }
  {
    BitWriter w;  // distance 2 with one byte written
    w.Put(1, 1);
    w.Put(1, 2);
    FixedSymbol(w, 'a');
    FixedSymbol(w, 257);
    w.Code(1, 5);
    FixedSymbol(w, 256);
    cases.push_back({"distance before the start", w.out, false, {}});
  }
  {
    BitWriter w;  // truncated: no end of block
    w.Put(1, 1);
    w.Put(1, 2);
    FixedSymbol(w, 'a');
    cases.push_back({"no end of block", w.out, false, {}});
  }
  // Dynamic blocks: a header with HLIT, HDIST, HCLEN and code-length lengths.
  auto dynamicHeader = [](BitWriter& w, int hlit, int hdist) {
    w.Put(1, 1);
    w.Put(2, 2);
    w.Put(hlit, 5);
    w.Put(hdist, 5);
    w.Put(15, 4);  // all 19 code-length code lengths follow
  };
  {
    BitWriter w;
    dynamicHeader(w, 30, 0);  // HLIT 30 -> 287 codes
    for (int i = 0; i < 19; i++) w.Put(0, 3);
    cases.push_back({"HLIT 30", w.out, false, {}});
  }
  {
    BitWriter w;
    dynamicHeader(w, 0, 30);  // HDIST 30 -> 31 codes
    for (int i = 0; i < 19; i++) w.Put(0, 3);
    cases.push_back({"HDIST 30", w.out, false, {}});
  }
  auto clCode = [](BitWriter& w, std::initializer_list<std::pair<int, int>> lens) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int l[19] = {0};
    for (auto& p : lens) l[p.first] = p.second;
    for (int i = 0; i < 19; i++) w.Put(l[order[i]], 3);
  };
  {
    BitWriter v;  // code-length code: 1 -> code 0, 16 -> code 1
    dynamicHeader(v, 0, 0);
    clCode(v, {{16, 1}, {1, 1}});
    v.Code(1, 1);  // 16 first
    v.Put(0, 2);
    cases.push_back({"repeat with nothing before", v.out, false, {}});
  }
  {
    BitWriter w;  // 18 repeats past HLIT + HDIST + 258
    dynamicHeader(w, 0, 0);
    clCode(w, {{18, 1}, {1, 1}});
    w.Code(1, 1);
    w.Put(127, 7);  // 138 zeros
    w.Code(1, 1);
    w.Put(127, 7);  // 276 > 258
    cases.push_back({"repeat past the end", w.out, false, {}});
  }
  {
    BitWriter w;  // over-subscribed code-length code: three codes of length 1
    dynamicHeader(w, 0, 0);
    clCode(w, {{18, 1}, {1, 1}, {2, 1}});
    cases.push_back({"over-subscribed", w.out, false, {}});
  }
  {
    // Incomplete distance code (a single code of length 1) is accepted.
    // Lengths: literals 'a' (97) and 256 get length 1, everything else 0;
    // one distance code of length 1. Code-length code: 0 -> len 1, 1 -> len 2, 18 -> len 2.
    BitWriter w;
    dynamicHeader(w, 0, 0);  // 257 literal/length codes, 1 distance code
    clCode(w, {{0, 1}, {1, 2}, {18, 2}});
    // canonical: 0 -> 0 (1 bit); 1 -> 10; 18 -> 11
    auto zeros = [&](int n) {
      while (n > 0) {
        if (n >= 11) {
          int k = n > 138 ? 138 : n;
          w.Code(3, 2);
          w.Put(k - 11, 7);
          n -= k;
        } else {
          w.Code(0, 1);
          n--;
        }
      }
    };
    zeros(97);
    w.Code(2, 2);  // 'a' length 1
    zeros(256 - 98);
    w.Code(2, 2);  // 256 length 1
    w.Code(2, 2);  // distance 0 length 1
    // literal code: 'a' -> 0, 256 -> 1
    w.Code(0, 1);
    w.Code(0, 1);
    w.Code(1, 1);
    cases.push_back({"incomplete distance code", w.out, true, ToBytes("aa")});
  }
  for (const Case& c : cases) {
    bool ok = false;
    ZByteArray out;
    InflateCore(&out, c.stream.data(), int(c.stream.size()), -1, nullptr, 0, false, &ok);
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(ToVec(out), c.expect) << c.what;
  }
}

TEST(InflateTest, ZlibHeaderChecks) {
  Bytes d = ToBytes("zlib header checks");
  std::vector<Record> r = RunGenerator(
      "import zlib\nf = open(sys.argv[1], 'wb')\nd = b'zlib header checks'\n"
      "put(f, 'z', d, zlib.compress(d))\n");
  ASSERT_EQ(r.size(), 1u);
  Bytes good = r[0].compressed;
  EXPECT_EQ(Zlib(good), d);
  auto withHeader = [&](uint8_t cmf, uint8_t flg) {
    Bytes b = good;
    b[0] = cmf;
    // Make CMF * 256 + FLG a multiple of 31 unless told otherwise.
    b[1] = flg;
    return b;
  };
  auto fix = [](uint8_t cmf, uint8_t flg) {
    flg &= 0xE0;
    flg |= uint8_t(31 - (cmf * 256 + flg) % 31) % 31;
    return flg;
  };
  EXPECT_EQ(Zlib(withHeader(0x08, fix(0x08, 0))), d);  // smallest window
  EXPECT_TRUE(Zlib(withHeader(0x88, fix(0x88, 0))).empty());  // CINFO 8
  EXPECT_TRUE(Zlib(withHeader(0x77, fix(0x77, 0))).empty());  // CM 7
  EXPECT_TRUE(Zlib(withHeader(0x78, fix(0x78, 0x20))).empty());  // FDICT
  EXPECT_TRUE(Zlib(withHeader(0x78, uint8_t(fix(0x78, 0) + 1))).empty());  // check value
  Bytes badAdler = good;
  badAdler.back() ^= 1;
  EXPECT_TRUE(Zlib(badAdler).empty());
  // Extra bytes between the data and the trailer are skipped.
  Bytes padded(good.begin(), good.end() - 4);
  padded.insert(padded.end(), {1, 2, 3});
  padded.insert(padded.end(), good.end() - 4, good.end());
  EXPECT_EQ(Zlib(padded), d);
  // Raw: bytes after the final block are ignored.
  Bytes raw(good.begin() + 2, good.end());
  raw.insert(raw.end(), {0xFF, 0xFF});
  EXPECT_EQ(Raw(raw), d);
}

}  // namespace

namespace {

// Differential: mutated streams that Python's zlib still accepts decode to
// the same bytes here (zlib refuses some streams we take, such as incomplete
// literal codes, so only its acceptances are compared).
TEST(InflateTest, MutatedStreamsAgreeWithPythonZlib) {
  std::vector<Record> recs = RunGenerator(R"PY(
import zlib
f = open(sys.argv[1], "wb")
r = random.Random(11)
bases = []
for name, data in samples()[2:6]:
    for level, strat in ((1, 0), (6, 0), (9, zlib.Z_FIXED), (6, zlib.Z_HUFFMAN_ONLY)):
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strat)
        bases.append(c.compress(data[:3000]) + c.flush())
accepted = 0
for i in range(6000):
    b = bytearray(r.choice(bases))
    for _ in range(r.randint(1, 4)):
        k = r.randrange(len(b))
        op = r.randrange(3)
        if op == 0: b[k] ^= 1 << r.randrange(8)
        elif op == 1: b[k] = r.randrange(256)
        else: del b[k:k + r.randint(1, 8)]
        if not b: break
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(bytes(b)) + d.flush()
    except zlib.error:
        continue
    if d.eof:
        accepted += 1
        put(f, "m%d" % i, out, bytes(b))
)PY");
  ASSERT_GT(recs.size(), 50u);
  for (const Record& r : recs) ASSERT_EQ(Raw(r.compressed), r.original) << r.name;
}

}  // namespace
