// Brotli: streams from the brotli tool at every quality and several windows,
// and from python3-brotli in text mode, decode to their originals;
// hand-made streams check the stream rules, dictionary references, caps and
// refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Compress/CompressTestUtil.h"
#include "ZClasses/Compress/ZBrotli.h"
#include "ZClasses/Compress/ZBrotliData.h"
#include "ZClasses/Compress/ZBrotliEntropy.h"
#include "ZClasses/Core/ZAlloc.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace ctest;

namespace {

Bytes Br(const Bytes& in, int64_t cap = 0) { return ToVec(BrotliDecode(ToArray(in), cap)); }
std::string BrS(const Bytes& in, int64_t cap = 0) {
  Bytes b = Br(in, cap);
  return std::string(b.begin(), b.end());
}

TEST(BrotliTest, ToolQualitiesAndWindows) {
  if (!HaveTool("brotli")) GTEST_SKIP() << "brotli missing";
  std::string dir = WorkDir() + "/samples";
  std::vector<std::string> opts;
  for (int q = 0; q <= 11; q++) opts.push_back("-q " + std::to_string(q));
  for (int w : {10, 16, 18, 22, 24}) {
    opts.push_back("-q 5 -w " + std::to_string(w));
    opts.push_back("-q 11 -w " + std::to_string(w));
  }
  struct Job {
    std::string name, opt, out;
  };
  std::vector<Job> jobs;
  std::string cmds;
  for (const std::string& name : WriteSampleFiles()) {
    for (size_t i = 0; i < opts.size(); i++) {
      const std::string& o = opts[i];
      if (name == "big" && o != "-q 1" && o != "-q 5 -w 24" && o != "-q 9") continue;
      Job j{name, o, WorkDir() + "/br_" + name + "_" + std::to_string(i)};
      cmds += "brotli -f -c " + o + " " + ztest::ShellQuote(dir + "/" + name) + " > " +
              ztest::ShellQuote(j.out) + "\n";
      jobs.push_back(j);
    }
  }
  ztest::WriteFile(WorkDir() + "/brotli_jobs", cmds);
  ASSERT_EQ(ztest::RunCommand("xargs -P 4 -d '\\n' -n 1 sh -c < " + WorkDir() + "/brotli_jobs"), 0);
  ASSERT_GT(jobs.size(), 150u);
  for (const Job& j : jobs) {
    Bytes original = ToBytes(ztest::ReadFile(dir + "/" + j.name));
    EXPECT_EQ(Br(ToBytes(ztest::ReadFile(j.out))), original) << j.name << " " << j.opt;
  }
}

TEST(BrotliTest, PythonTextModeUsesDictionaryAndTransforms) {
  std::vector<Record> recs = RunGenerator(R"PY(
import brotli
f = open(sys.argv[1], "wb")
r = random.Random(5)
# English words in every case, with the punctuation the word transforms add.
words = ("time down life left back code data show only site city open just like free "
         "work text year over body love form book play live line help home side more "
         "the of and to in is that for with from this have people information "
         "government development international university management").split()
forms = [lambda w: w, lambda w: w.capitalize(), lambda w: w.upper(),
         lambda w: " " + w + " ", lambda w: w + ". ", lambda w: w + "ing ", lambda w: "\"" + w + "\"",
         lambda w: w + "=\"", lambda w: w + "ed ", lambda w: "(" + w + ")", lambda w: w + "ly "]
text = "".join(r.choice(forms)(r.choice(words)) + " " for _ in range(6000)).encode()
utf8 = ("Überprüfung größe ÉCOLE été façade naïve " * 200).encode()
for q in range(12):
    for name, data in (("text", text), ("utf8", utf8), ("short", b"The life of the people.")):
        put(f, "%s/q%d" % (name, q), data, brotli.compress(data, mode=brotli.MODE_TEXT, quality=q))
for name, data in samples():
    put(f, name + "/generic", data, brotli.compress(data, mode=brotli.MODE_GENERIC, quality=7, lgwin=20))
    put(f, name + "/font", data, brotli.compress(data, mode=brotli.MODE_FONT, quality=4))
)PY");
  ASSERT_GT(recs.size(), 50u);
  for (const Record& r : recs) EXPECT_EQ(Br(r.compressed), r.original) << r.name;
}

TEST(BrotliTest, WindowBitsAndEmptyStreams) {
  EXPECT_TRUE(Br({0x06}).empty());             // WBITS 16, ISLAST, ISLASTEMPTY
  EXPECT_TRUE(Br({}).empty());
  EXPECT_TRUE(ToVec(BrotliDecodeStream(nullptr, 3, 0)).empty());
  // Every window code, each followed by an uncompressed meta-block "hi" and
  // an empty last one.
  struct Wbits {
    uint32_t bits;
    int n;
    bool ok;
  };
  std::vector<Wbits> codes = {{0, 1, true}};  // 16
  for (uint32_t n = 1; n < 8; n++) codes.push_back({1 | (n << 1), 4, true});  // 18..24
  codes.push_back({1, 7, true});                                          // 17
  codes.push_back({1 | (1u << 4), 7, false});                              // large window
  for (uint32_t m = 2; m < 8; m++) codes.push_back({1 | (m << 4), 7, true});  // 10..15
  for (const Wbits& w : codes) {
    BitWriter b;
    b.Put(w.bits, w.n);
    b.Put(0, 1);      // ISLAST 0
    b.Put(0, 2);      // 4 nibbles
    b.Put(2 - 1, 16);  // MLEN 2
    b.Put(1, 1);      // uncompressed
    b.Align();
    b.out.push_back('h');
    b.out.push_back('i');
    b.Put(3, 2);  // ISLAST, ISLASTEMPTY
    Bytes s = b.out;
    s.insert(s.end(), {0xDE, 0xAD});  // bytes after the last meta-block are ignored
    EXPECT_EQ(BrS(s), w.ok ? "hi" : "") << "wbits code " << w.bits;
  }
  // An uncompressed meta-block longer than the input.
  BitWriter b;
  b.Put(0, 1);
  b.Put(0, 1);
  b.Put(0, 2);
  b.Put(9, 16);
  b.Put(1, 1);
  b.Align();
  b.out.insert(b.out.end(), {'s', 'h', 'o', 'r', 't'});
  EXPECT_TRUE(Br(b.out).empty());
  // A metadata block is skipped.
  BitWriter m;
  m.Put(0, 1);
  m.Put(0, 1);  // not last
  m.Put(3, 2);  // metadata
  m.Put(0, 1);  // reserved
  m.Put(1, 2);  // one length byte
  m.Put(2, 8);  // 3 bytes
  m.Align();
  m.out.insert(m.out.end(), {'x', 'y', 'z'});
  m.Put(0, 1);
  m.Put(0, 2);
  m.Put(0, 16);  // MLEN 1
  m.Put(1, 1);
  m.Align();
  m.out.push_back('!');
  m.Put(3, 2);
  EXPECT_EQ(BrS(m.out), "!");
}

// A compressed meta-block with one block type everywhere, one literal tree
// (a simple code over up to four literals), one command symbol and one
// distance symbol; the caller then writes the commands' extra bits.
struct MetaBlockWriter {
  BitWriter w;
  void Header(uint32_t mlen, bool last) {
    w.Put(last ? 1 : 0, 1);
    if (last) w.Put(0, 1);  // not empty
    w.Put(0, 2);
    w.Put(mlen - 1, 16);
    if (!last) w.Put(0, 1);  // compressed
    w.Put(0, 1);            // literal block types: 1
    w.Put(0, 1);            // command block types: 1
    w.Put(0, 1);            // distance block types: 1
    w.Put(0, 2);            // NPOSTFIX
    w.Put(0, 4);            // NDIRECT
    w.Put(0, 2);            // context mode LSB6
    w.Put(0, 1);            // literal context map: one tree
    w.Put(0, 1);            // distance context map: one tree
  }
  void SimpleCode(std::vector<uint32_t> symbols, int alphabetBits) {
    w.Put(1, 2);
    w.Put(symbols.size() - 1, 2);
    for (uint32_t s : symbols) w.Put(s, alphabetBits);
    if (symbols.size() == 4) w.Put(0, 1);  // lengths 2, 2, 2, 2
  }
};

// (symbol, extra) of a distance with NPOSTFIX 0 and NDIRECT 0.
std::pair<uint32_t, uint32_t> DistanceSymbol(uint32_t distance) {
  for (uint32_t d = 0; d < 48; d++) {
    uint32_t bits = 1 + (d >> 1);
    uint32_t offset = ((2 + (d & 1)) << bits) - 4;
    if (distance >= offset + 1 && distance <= offset + (1u << bits)) return {16 + d, distance - offset - 1};
  }
  return {0, 0};
}

// One dictionary reference: insert 0, copy `length` (copy code length - 2 for
// 4..9), explicit distance.
Bytes DictionaryStream(int length, uint32_t distance, uint32_t mlen = 4) {
  MetaBlockWriter m;
  m.w.Put(0, 1);  // WBITS 16
  m.Header(mlen, true);
  m.SimpleCode({'a'}, 8);
  m.SimpleCode({128u + uint32_t(length - 2)}, 10);  // cell 2: insert 0, copy code length-2
  auto ds = DistanceSymbol(distance);
  m.SimpleCode({ds.first}, 6);
  uint32_t bits = 1 + ((ds.first - 16) >> 1);
  m.w.Put(ds.second, int(bits));
  return m.w.out;
}

TEST(BrotliTest, HandMadeCommands) {
  // Literals a, b, c, d on codes 00, 01, 10, 11 (first bit written first).
  auto lits = [](BitWriter& w, const std::string& s) {
    for (char c : s) w.Code(uint32_t(c - 'a'), 2);
  };
  {
    // Insert 4, copy 4 with the implicit last distance (4 at the start).
    MetaBlockWriter m;
    m.w.Put(0, 1);
    m.Header(8, true);
    m.SimpleCode({'a', 'b', 'c', 'd'}, 8);
    m.SimpleCode({(4u << 3) | 2u}, 10);  // cell 0: insert code 4, copy code 2
    m.SimpleCode({0}, 6);
    lits(m.w, "abcd");
    EXPECT_EQ(BrS(m.w.out), "abcdabcd");
  }
  {
    // An insert longer than the meta-block ends it after its last byte.
    MetaBlockWriter m;
    m.w.Put(0, 1);
    m.Header(2, true);
    m.SimpleCode({'a', 'b', 'c', 'd'}, 8);
    m.SimpleCode({(4u << 3) | 2u}, 10);
    m.SimpleCode({0}, 6);
    lits(m.w, "ab");
    EXPECT_EQ(BrS(m.w.out), "ab");
  }
  {
    // A copy longer than what remains fails.
    MetaBlockWriter m;
    m.w.Put(0, 1);
    m.Header(6, true);
    m.SimpleCode({'a', 'b', 'c', 'd'}, 8);
    m.SimpleCode({(4u << 3) | 2u}, 10);
    m.SimpleCode({0}, 6);
    lits(m.w, "abcd");
    EXPECT_EQ(BrS(m.w.out), "");
  }
  {
    // Distance code 0 at the start is the distance 4; with nothing output it
    // reaches into the dictionary: word 3 of length 4.
    MetaBlockWriter m;
    m.w.Put(0, 1);
    m.Header(4, true);
    m.SimpleCode({'a'}, 8);
    m.SimpleCode({2}, 10);  // cell 0: insert 0, copy 4, implicit distance
    m.SimpleCode({0}, 6);
    EXPECT_EQ(BrS(m.w.out), std::string(reinterpret_cast<const char*>(kBrotliDictionary) + 12, 4));
  }
  {
    // The overlapping copy repeats: insert "ab" then copy 6 at distance 2.
    MetaBlockWriter m;
    m.w.Put(0, 1);
    m.Header(8, true);
    m.SimpleCode({'a', 'b', 'c', 'd'}, 8);
    m.SimpleCode({128u | (2u << 3) | 4u}, 10);  // cell 2: insert 2, copy 6
    auto ds = DistanceSymbol(2);
    m.SimpleCode({ds.first}, 6);
    lits(m.w, "ab");
    m.w.Put(ds.second, int(1 + ((ds.first - 16) >> 1)));
    EXPECT_EQ(BrS(m.w.out), "abababab");
  }
  {
    // Short distance code 8 is the last distance - 3: 4 - 3 = 1 the first
    // time, then 1 - 3, below 1: refused.
    MetaBlockWriter m;
    m.w.Put(0, 1);
    m.Header(8, true);
    m.SimpleCode({'a', 'b', 'c', 'd'}, 8);
    m.SimpleCode({128u | (1u << 3) | 0u}, 10);  // insert 1, copy 2
    m.SimpleCode({8}, 6);                        // last - 3 = 1, then 1 - 3 < 1
    lits(m.w, "a");
    lits(m.w, "b");
    EXPECT_EQ(BrS(m.w.out), "");
  }
}

TEST(BrotliTest, DictionaryReferences) {
  // Transform 0 (identity) of word 0 of length 4; transform 121 is refused.
  EXPECT_EQ(BrS(DictionaryStream(4, 1)), std::string(reinterpret_cast<const char*>(kBrotliDictionary), 4));
  // Word 5 of length 5 under transform 1 (a space after it): 6 bytes.
  EXPECT_EQ(BrS(DictionaryStream(5, 1024u * 1 + 5 + 1, 6)),
            std::string(reinterpret_cast<const char*>(kBrotliDictionary) + kBrotliDictionaryOffsets[5] + 25, 5) + " ");
  // A word longer than the meta-block's rest is refused.
  EXPECT_TRUE(Br(DictionaryStream(5, 1024u * 1 + 5 + 1, 5)).empty());
  EXPECT_TRUE(Br(DictionaryStream(4, 121 * 1024 + 1)).empty());
  // A transform that leaves nothing (omit the first 9 bytes of a 4-byte word,
  // no prefix, no suffix) is refused.
  int emptyTransforms = 0;
  for (int t = 0; t < kBrotliTransformCount; t++) {
    const uint8_t* tr = kBrotliTransforms + 3 * t;
    bool empty = kBrotliAffixes[kBrotliAffixOffsets[tr[0]]] == 0 &&
                 kBrotliAffixes[kBrotliAffixOffsets[tr[2]]] == 0 &&
                 ((tr[1] >= 4 && tr[1] <= 9) || tr[1] >= 15);
    if (!empty) continue;
    ++emptyTransforms;
    EXPECT_TRUE(Br(DictionaryStream(4, uint32_t(t) * 1024 + 1)).empty()) << "transform " << t;
  }
  EXPECT_GT(emptyTransforms, 0);
  // Lengths without words (NDBITS 0) or outside 4..24 are refused: length 3.
  EXPECT_TRUE(Br(DictionaryStream(3, 1)).empty());
}

TEST(BrotliTest, Caps) {
  std::vector<Record> r = RunGenerator(R"PY(
import brotli
f = open(sys.argv[1], "wb")
d = b"".join(b"line %d of the capped stream\n" % i for i in range(500))
put(f, "c", d, brotli.compress(d, quality=9))
)PY");
  ASSERT_EQ(r.size(), 1u);
  int64_t n = int64_t(r[0].original.size());
  EXPECT_EQ(Br(r[0].compressed, n), r[0].original);
  EXPECT_TRUE(Br(r[0].compressed, n - 1).empty());
  EXPECT_EQ(Br(r[0].compressed, 0), r[0].original);
  EXPECT_TRUE(Br(r[0].compressed, -1).empty());
  // Every truncation is refused.
  for (size_t cut = 1; cut < r[0].compressed.size(); cut += 1 + cut / 9) {
    EXPECT_TRUE(Br(Bytes(r[0].compressed.begin(), r[0].compressed.begin() + cut)).empty()) << cut;
  }
}

TEST(BrotliEntropyTest, PrefixCodesAndContextMaps) {
  auto read = [](const Bytes& b, int alphabet) {
    BrotliBitReader r;
    BrotliInitReader(&r, b.data(), int32_t(b.size()));
    BrotliPrefixCode c = {};
    bool ok = BrotliReadPrefixCode(&r, alphabet, alphabet, &c);
    BrotliFreeCode(&c);
    return ok;
  };
  {
    BitWriter w;  // simple code, two symbols 3 and 3: refused
    w.Put(1, 2);
    w.Put(1, 2);
    w.Put(3, 8);
    w.Put(3, 8);
    EXPECT_FALSE(read(w.out, 256));
  }
  {
    BitWriter w;  // a symbol outside the alphabet (26 symbols, 5 bits: 30)
    w.Put(1, 2);
    w.Put(0, 2);
    w.Put(30, 5);
    EXPECT_FALSE(read(w.out, 26));
  }
  {
    BitWriter w;  // simple code, two distinct symbols
    w.Put(1, 2);
    w.Put(1, 2);
    w.Put(7, 8);
    w.Put(3, 8);
    EXPECT_TRUE(read(w.out, 256));
  }
  // Complex code whose code-length code is under-subscribed: lengths 1 (for
  // symbol 1) and 2 (for symbol 2), then zeros: space 32 - 16 - 8 = 8.
  {
    BitWriter w;
    w.Put(0, 2);     // HSKIP 0
    w.Put(0xE, 4);   // length 1: "0111" -> bits 1,1,1,0 -> value 1
    w.Put(0x3, 3);   // length 2 for symbol 2? value 2 = "011" -> bits 1,1,0
    for (int i = 0; i < 16; i++) w.Put(0, 2);
    EXPECT_FALSE(read(w.out, 256));
  }
  // The largest block count: symbol 25 with all 24 extra bits set.
  {
    BitWriter w;
    w.Put(0xFFFFFF, 24);
    BrotliBitReader r;
    BrotliInitReader(&r, w.out.data(), int32_t(w.out.size()));
    BrotliPrefixCode c = {};
    uint16_t sym = 25;
    ASSERT_TRUE(BrotliBuildSimpleCode(&c, &sym, 1, 0));
    EXPECT_EQ(BrotliReadBlockCount(&r, &c), 16625u + (1u << 24) - 1);
    BrotliFreeCode(&c);
  }
  // Context maps: move-to-front of 1, 1 gives 1, 0; all zeros stay zeros; a
  // zero run past the end fails.
  auto map = [](const Bytes& b, int size, std::vector<uint8_t>* out) {
    BrotliBitReader r;
    BrotliInitReader(&r, b.data(), int32_t(b.size()));
    int trees = 0;
    uint8_t* m = nullptr;
    bool ok = BrotliReadContextMap(&r, size, &trees, &m);
    if (ok) out->assign(m, m + size);
    ZFree(m);
    return ok;
  };
  {
    BitWriter w;
    w.Put(1, 1);  // trees - 1 = 1 (VarLenUint8: 1, then 3 bits 0)
    w.Put(0, 3);
    w.Put(0, 1);  // no RLE
    w.Put(1, 2);  // simple code over 2 symbols: 0 and 1
    w.Put(1, 2);
    w.Put(0, 1);
    w.Put(1, 1);
    w.Code(1, 1);  // 1
    w.Code(1, 1);  // 1
    w.Put(1, 1);   // inverse move-to-front
    std::vector<uint8_t> m;
    ASSERT_TRUE(map(w.out, 2, &m));
    EXPECT_EQ(m, (std::vector<uint8_t>{1, 0}));
  }
  {
    BitWriter w;
    w.Put(1, 1);
    w.Put(0, 3);
    w.Put(1, 1);  // RLE, RLEMAX 1
    w.Put(0, 4);
    w.Put(1, 2);  // simple code over 3 symbols (alphabet 3: 2 bits): 0, 1, 2
    w.Put(2, 2);
    w.Put(1, 2);  // symbol 1 (run) first: length 1, code 0
    w.Put(0, 2);
    w.Put(2, 2);
    w.Code(0, 1);  // run of 2 + 1 extra bit
    w.Put(1, 1);   // 3 zeros into a map of 2
    std::vector<uint8_t> m;
    EXPECT_FALSE(map(w.out, 2, &m));
  }
}

// libbrotli's exported tables (test-only link): the committed data must be
// theirs byte for byte.
struct LibDictionary {
  uint8_t sizeBitsByLength[32];
  uint32_t offsetsByLength[32];
  size_t dataSize;
  const uint8_t* data;
};
struct LibTransforms {
  uint16_t prefixSuffixSize;
  const uint8_t* prefixSuffix;
  const uint16_t* prefixSuffixMap;
  uint32_t numTransforms;
  const uint8_t* triplets;
  const uint8_t* params;
  int16_t cutOff[10];
};

}  // namespace

extern "C" {
const LibDictionary* BrotliGetDictionary();
const LibTransforms* BrotliGetTransforms();
int BrotliTransformDictionaryWord(uint8_t* dst, const uint8_t* word, int len,
                                  const LibTransforms* transforms, int transform_idx);
extern const uint8_t _kBrotliContextLookupTable[2048];
}

namespace {

TEST(BrotliDataTest, MatchesLibbrotliByteForByte) {
  const LibDictionary* d = BrotliGetDictionary();
  ASSERT_EQ(d->dataSize, size_t(kBrotliDictionarySize));
  EXPECT_EQ(memcmp(d->data, kBrotliDictionary, kBrotliDictionarySize), 0);
  for (int len = 0; len <= 24; len++) {
    EXPECT_EQ(d->sizeBitsByLength[len], kBrotliDictionaryWordBits[len]) << len;
    if (d->sizeBitsByLength[len] != 0) {
      EXPECT_EQ(d->offsetsByLength[len], kBrotliDictionaryOffsets[len]) << len;
    }
  }
  EXPECT_EQ(memcmp(_kBrotliContextLookupTable, kBrotliContextLookup, 2048), 0);
  const LibTransforms* t = BrotliGetTransforms();
  ASSERT_EQ(t->numTransforms, uint32_t(kBrotliTransformCount));
  // Every transform of a set of words (ASCII, two- and three-byte UTF-8,
  // short words) must come out the same.
  const char* words[] = {"time", "people", "développement", "größe", "x", "ab", "\xe4\xb8\xad\xe6\x96\x87",
                         "informationally", "ALREADY up"};
  for (const char* word : words) {
    int len = int(strlen(word));
    for (int i = 0; i < kBrotliTransformCount; i++) {
      uint8_t a[128], b[128];
      int na = BrotliTransformWord(a, reinterpret_cast<const uint8_t*>(word), len, i);
      int nb = BrotliTransformDictionaryWord(b, reinterpret_cast<const uint8_t*>(word), len, t, i);
      ASSERT_EQ(na, nb) << word << " transform " << i;
      EXPECT_EQ(memcmp(a, b, size_t(na)), 0) << word << " transform " << i;
    }
  }
}

}  // namespace
