/*
 * Checks the MD5, SHA-1 and SHA-2 digests against published vectors, against Python's hashlib and
 * against each other: one-shot against streaming, and one processor path against another. Two
 * helpers turn a kind name and a message into a hex string, one for each interface, and the
 * vector-file checker runs its records through them. The tests differ mainly in where the messages
 * come from and which path is forced. Paths are chosen through a feature override that outlives a
 * single call, so the test that sets masks by hand finishes by setting it back to 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "CryptoTestUtil.h"
#include "ZClasses/Crypto/ZMd5.h"
#include "ZClasses/Crypto/ZSha1.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Crypto/ZSha512.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;

namespace {

// The digest of each kind as standard bytes, through the one-shot API.
std::string DigestHex(const std::string& kind, const uint8_t* p, int n) {
  // Both buffers are sized for the longest digest, SHA-512: 64 bytes, or eight 64-bit words.
  uint8_t out[64];
  uint64_t w[8];
  // The comma operator completes the digest call before Hex reads out, and the hex string is what
  // gets returned.
  if (kind == "md5") return Md5(p, n, out), Hex(out, 16);
  if (kind == "sha1") return Sha1(p, n, out), Hex(out, 20);
  if (kind == "sha256") return Sha256(p, n, out), Hex(out, 32);
  // The word functions leave host-order integers, so they must be turned into digest bytes before
  // printing. SHA-384 keeps six words, and 6 * 8 gives the 48 bytes.
  if (kind == "sha384") return Sha384Words(p, n, w), Sha512WordsToBytes(w, 6, out), Hex(out, 48);
  // Every kind string not matched above is hashed as SHA-512.
  Sha512Words(p, n, w);
  Sha512WordsToBytes(w, 8, out);
  return Hex(out, 64);
}

// The same through the streaming API, the message cut at the given points.
std::string StreamHex(const std::string& kind, const uint8_t* p, int n, std::vector<int> cuts) {
  // With n as the last cut, the final piece reaches the end of the message. Cuts must ascend and
  // stay within n, since each piece length is the difference of two neighbours: n = 300 with cuts
  // 100 and 150 gives pieces of 100, 50 and 150 bytes.
  cuts.push_back(n);
  uint8_t out[64];
  if (kind == "sha256") {
    ZSha256Context c;
    Sha256Init(&c);
    int at = 0;
    for (int cut : cuts) Sha256Update(&c, p + at, cut - at), at = cut;
    Sha256Final(&c);
    // After Final the SHA-256 state already holds the digest bytes in order, unlike the SHA-512
    // words further down.
    return Hex(c.state, 32);
  }
  ZSha512Context c;
  // SHA-384 and SHA-512 share the context, Update and Final. Only Init differs, and digestWords in
  // the context then tells how much of the state is digest.
  if (kind == "sha384") Sha384Init(&c); else Sha512Init(&c);
  int at = 0;
  for (int cut : cuts) Sha512Update(&c, p + at, cut - at), at = cut;
  Sha512Final(&c);
  Sha512WordsToBytes(c.state, c.digestWords, out);
  return Hex(out, size_t(c.digestWords) * 8);
}

// The kind is one of the names DigestHex compares with, and the path is relative to the vector
// directory.
struct VectorFile {
  const char* kind;
  const char* path;
};

// Every record of one vector file through the one-shot API and, for the SHA-2
// kinds, the streaming API with the message cut in three.
void CheckVectorFile(const VectorFile& f) {
  auto recs = ctest::ReadVectorFile(ctest::VectorDir() + "/" + f.path);
  // Without a minimum count, a file that yields no records would pass because the loop never runs.
  // A failed ASSERT leaves only this helper; the calling test goes on to its next file.
  ASSERT_GT(recs.size(), 5u) << f.path;
  int checked = 0;
  for (const auto& r : recs) {
    if (!r.Has("Len") || !r.Has("MD")) continue;
    Bytes msg = ctest::Unhex(r.Get("Msg"));
    // Len counts bits, so 24 means 3 bytes. The resize matters for the empty message, which the
    // NIST files write as Len = 0 with Msg = 00: it drops that placeholder byte.
    msg.resize(size_t(std::stoi(r.Get("Len")) / 8));
    ASSERT_EQ(DigestHex(f.kind, msg.data(), int(msg.size())), r.Get("MD"))
        << f.path << " Len=" << r.Get("Len");
    // Selects the kinds StreamHex can handle: names that begin with "sha", except "sha1". The
    // shortest message let through has n = 3, whose cuts 1 and 1 give pieces of 1, 0 and 2 bytes,
    // so an empty Update is exercised too.
    if (std::string(f.kind).rfind("sha", 0) == 0 && std::string(f.kind) != "sha1" &&
        msg.size() > 2) {
      int n = int(msg.size());
      ASSERT_EQ(StreamHex(f.kind, msg.data(), n, {n / 3, n / 2}), r.Get("MD")) << f.path;
    }
    checked++;
  }
  // Counts the records really hashed, where the check at the top counted those read, including any
  // skipped for lack of Len or MD.
  EXPECT_GT(checked, 5) << f.path;
}

const VectorFile kSha512Files[] = {
    {"sha384", "hashes/SHA2/SHA384ShortMsg.rsp"},
    {"sha384", "hashes/SHA2/SHA384LongMsg.rsp"},
    {"sha512", "hashes/SHA2/SHA512ShortMsg.rsp"},
    {"sha512", "hashes/SHA2/SHA512LongMsg.rsp"},
};

}  // namespace

TEST(ZDigest, PublishedVectorsOnBothPaths) {
  const VectorFile files[] = {
      {"md5", "hashes/MD5/rfc-1321.txt"},
      {"sha1", "hashes/SHA1/SHA1ShortMsg.rsp"},
      {"sha1", "hashes/SHA1/SHA1LongMsg.rsp"},
      {"sha256", "hashes/SHA2/SHA256ShortMsg.rsp"},
      {"sha256", "hashes/SHA2/SHA256LongMsg.rsp"},
  };
  ctest::ForBothPaths([&](const char* path) {
    // The same vectors run more than once, so the path name has to appear in a failure message.
    SCOPED_TRACE(path);
    for (const auto& f : files) CheckVectorFile(f);
    for (const auto& f : kSha512Files) CheckVectorFile(f);
  });
}

// Each SHA-512 path this processor has, forced through the feature mask, runs
// every SHA-384 and SHA-512 vector; the vector paths work on pairs of blocks,
// so the messages of one to nine blocks and the streamed runs cover both a
// pair and an odd block left alone.
TEST(ZDigest, Sha512VectorsOnEveryPath) {
  // The mask is cleared before the flags are read, so real describes the processor itself and not
  // what an earlier override left visible.
  CpuSetFeatureOverride(0);
  CpuFeatureFlags real = CpuFeatures();
  // A row pairs the features to switch off with the block function the dispatcher must then
  // return; present tells whether this processor can run that function at all.
  struct Path {
    const char* name;
    uint32_t disabled;
    Sha512BlocksFn expect;
    bool present;
  };
  // Each mask removes a single feature. Hiding BMI2 or AVX2 alone must already lead to the
  // portable function, even on a processor that has AVX-512.
  const Path paths[] = {
      {"AVX-512", 0, Sha512BlocksAvx512, real.avx512f && real.avx512vl && real.avx2 && real.bmi2},
      {"AVX2", kCpuAvx512VL, Sha512BlocksAvx2, real.avx2 && real.bmi2},
      {"portable, no BMI2", kCpuBmi2, Sha512BlocksPortable, true},
      {"portable, no AVX2", kCpuAvx2, Sha512BlocksPortable, true},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    if (!p.present) continue;
    CpuSetFeatureOverride(p.disabled);
    // Proves that the mask took effect. All paths give the same digests, so the vectors alone
    // could not show that a different function had run.
    ASSERT_EQ(Sha512BlocksForCpu(), p.expect);
    for (const auto& f : kSha512Files) CheckVectorFile(f);
  }
  CpuSetFeatureOverride(0);
}

// The SHA-256 Monte Carlo test chains 100 000 digests through the block
// function, so any path fault shows up.
TEST(ZDigest, Sha256MonteCarloOnBothPaths) {
  auto recs = ctest::ReadVectorFile(ctest::VectorDir() + "/hashes/SHA2/SHA256Monte.rsp");
  Bytes seed;
  std::vector<std::string> expect;
  for (const auto& r : recs) {
    // The two fields are tested separately, so it does not matter whether the seed shares a record
    // with a digest.
    if (r.Has("Seed")) seed = ctest::Unhex(r.Get("Seed"));
    if (r.Has("MD")) expect.push_back(r.Get("MD"));
  }
  ASSERT_EQ(expect.size(), 100u);
  ctest::ForBothPaths([&](const char* path) {
    SCOPED_TRACE(path);
    Bytes md = seed;
    for (int j = 0; j < 10; j++) {  // the first 10 checkpoints keep the test fast
      // Each checkpoint restarts the window with three copies of the previous result.
      Bytes m0 = md, m1 = md, m2 = md;
      // Counting from 3 to 1002 gives 1000 digests for each checkpoint, the first three places
      // being taken by the copies. Each message is the last three digests joined, 96 bytes, which
      // with padding fills two blocks.
      for (int i = 3; i < 1003; i++) {
        Bytes msg;
        msg.insert(msg.end(), m0.begin(), m0.end());
        msg.insert(msg.end(), m1.begin(), m1.end());
        msg.insert(msg.end(), m2.begin(), m2.end());
        Bytes mi(32);
        Sha256(msg.data(), int(msg.size()), mi.data());
        // The window shifts oldest first; in another order m1 would be overwritten before m0 had
        // taken it.
        m0 = m1, m1 = m2, m2 = mi;
      }
      md = m2;
      ASSERT_EQ(Hex(md), expect[j]) << "checkpoint " << j;
    }
  });
}

TEST(ZDigest, ShaNiAndPortableBlockAgree) {
  // Calling the SHA-NI function on a processor without those instructions would end the whole test
  // run with an illegal instruction.
  if (!ctest::ProcessorHasSha()) GTEST_SKIP() << "no SHA extensions";
  for (uint32_t seed = 0; seed < 200; seed++) {
    // Block seeds run from 0 to 199 and state seeds from 1000 to 1199, so no seed serves both.
    Bytes block = ctest::SeededBytes(seed, 64), st = ctest::SeededBytes(seed + 1000, 32);
    Bytes a = st, b = st;
    // Both functions update the state in place, so each gets its own copy of the same start.
    Sha256BlockPortable(block.data(), a.data());
    Sha256BlockShaNi(block.data(), b.data());
    ASSERT_EQ(Hex(a), Hex(b)) << seed;
  }
}

TEST(ZDigest, StreamingEqualsOneShotForEverySplit) {
  Bytes msg = ctest::SeededBytes(99, 300);
  for (const char* kind : {"sha256", "sha384", "sha512"}) {
    // The lengths sit around the padding limits. SHA-256 adds one byte and an 8-byte length, so 55
    // bytes fill a block exactly (55 + 1 + 8 = 64) and 56 need a second. With a 16-byte length and
    // 128-byte blocks the same step lies between 111 and 112.
    for (int n : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 300}) {
      std::string whole = DigestHex(kind, msg.data(), n);
      for (int cut = 0; cut <= n; cut++) {
        ASSERT_EQ(StreamHex(kind, msg.data(), n, {cut}), whole) << kind << " n=" << n << " cut=" << cut;
      }
    }
    // Many small pieces of varied sizes.
    std::vector<int> cuts;
    // The cuts start 0, 1, 5, 12, 22: the step grows by three up to 37, then drops back to 3. The
    // leading 0 makes the first piece empty.
    for (int at = 0, step = 1; at < 300; at += step, step = step % 37 + 3) cuts.push_back(at);
    ASSERT_EQ(StreamHex(kind, msg.data(), 300, cuts), DigestHex(kind, msg.data(), 300)) << kind;
  }
}

// Seeded random messages around every padding boundary against hashlib.
TEST(ZDigest, MatchesHashlib) {
  std::string out = ctest::RunPython(
      "import hashlib, random\n"
      "r = random.Random(42)\n"
      "for n in list(range(0, 260)) + [1000, 4096, 65537]:\n"
      "    d = bytes(r.getrandbits(8) for _ in range(n))\n"
      "    print(d.hex() or '-', *(hashlib.new(k, d).hexdigest() for k in\n"
      "          ('md5', 'sha1', 'sha256', 'sha384', 'sha512')))\n");
  std::istringstream in(out);
  std::string hex, md5, sha1, sha256, sha384, sha512;
  int lines = 0;
  ctest::ForBothPaths([&](const char* path) {
    SCOPED_TRACE(path);
    // A fresh stream for each run, because the previous one has been read to its end.
    std::istringstream in(out);
    lines = 0;
    while (in >> hex >> md5 >> sha1 >> sha256 >> sha384 >> sha512) {
      // Python prints a dash for the empty message, since reading by whitespace would skip an
      // empty field and shift all the others by one.
      Bytes d = ctest::Unhex(hex == "-" ? "" : hex);
      int n = int(d.size());
      ASSERT_EQ(DigestHex("md5", d.data(), n), md5) << n;
      ASSERT_EQ(DigestHex("sha1", d.data(), n), sha1) << n;
      ASSERT_EQ(DigestHex("sha256", d.data(), n), sha256) << n;
      ASSERT_EQ(DigestHex("sha384", d.data(), n), sha384) << n;
      ASSERT_EQ(DigestHex("sha512", d.data(), n), sha512) << n;
      lines++;
    }
    // 260 lengths from 0 to 259 and three long ones. A Python failure shows up here too, with the
    // start of its output as the message.
    EXPECT_EQ(lines, 263) << out.substr(0, 200);
  });
}

TEST(ZDigest, NullAndNegativeArguments) {
  const std::string emptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  uint8_t out[64];
  memset(out, 0xAA, sizeof out);
  // Null data with a positive length gives an all-zero digest, which keeps it distinct from the
  // empty message. A zero or negative length does count as the empty message, as the SHA-256 calls
  // below show.
  Md5(nullptr, 5, out);
  EXPECT_EQ(Hex(out, 16), std::string(32, '0'));
  EXPECT_EQ(out[16], 0xAA);  // nothing beyond the digest
  Sha256(nullptr, 0, out);
  EXPECT_EQ(Hex(out, 32), emptySha256);
  Sha256("abc", -3, out);
  EXPECT_EQ(Hex(out, 32), emptySha256);
  memset(out, 0xAA, sizeof out);
  Sha1(nullptr, 1, out);
  EXPECT_EQ(Hex(out, 20), std::string(40, '0'));
  uint64_t w[8];
  memset(w, 0xAA, sizeof w);
  Sha384Words(nullptr, 9, w);
  for (int i = 0; i < 6; i++) EXPECT_EQ(w[i], 0u);
  // SHA-384 may write only six words, so a caller's six-word array is enough; the seventh keeps
  // its fill.
  EXPECT_EQ(w[6], 0xAAAAAAAAAAAAAAAAull);
  Sha512WordsFromIv("abc", 3, w, nullptr);  // nothing
  EXPECT_EQ(w[6], 0xAAAAAAAAAAAAAAAAull);
  Sha256("abc", 3, nullptr);  // must not crash
  Sha256Init(nullptr);
  Sha256Update(nullptr, "a", 1);
  Sha256Final(nullptr);
  Sha512Final(nullptr);
}

TEST(ZDigest, Sha384WordsAreHostOrder) {
  uint64_t w[6];
  Sha384Words("abc", 3, w);
  EXPECT_EQ(w[0], 0xcb00753f45a35e8bull);  // FIPS 180-4 example, first 8 digest bytes
  uint8_t bytes[48];
  Sha512WordsToBytes(w, 6, bytes);
  EXPECT_EQ(Hex(bytes, 48),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
  // On a little-endian host the first byte in memory is the word's low byte.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(w)[0], 0x8b);
  uint64_t v[8];
  // Handing these words in as the starting state must give the same result as Sha512Words.
  const uint64_t iv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                          0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                          0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  uint64_t x[8];
  Sha512Words("abc", 3, x);
  Sha512WordsFromIv("abc", 3, v, iv);
  EXPECT_EQ(memcmp(v, x, sizeof v), 0);
}

TEST(ZDigest, CorruptFillCountAndFinalState) {
  Bytes msg = ctest::SeededBytes(5, 70);
  std::string expect = DigestHex("sha256", msg.data(), 70);
  // A valid fill lies between 0 and 63, because a full block is processed and not kept. The values
  // probe both sides of that range, with 64 as the first one too large.
  for (int bad : {-1, 64, 1000, -100000}) {
    ZSha256Context c;
    Sha256Init(&c);
    c.fill = bad;  // treated as empty, never an index
    Sha256Update(&c, msg.data(), 70);
    Sha256Final(&c);
    EXPECT_EQ(Hex(c.state, 32), expect) << bad;
    EXPECT_EQ(c.fill, 0);
    // Final must also wipe the buffer. The 70-byte message leaves 6 bytes waiting after its first
    // block, and these must not remain in the context.
    EXPECT_TRUE(std::all_of(c.block, c.block + 64, [](uint8_t b) { return b == 0; }));
  }
  std::string expect512 = DigestHex("sha512", msg.data(), 70);
  // The same rule with 128-byte blocks. Here all 70 bytes stay in the buffer until Final.
  for (int bad : {-1, 128, 5000}) {
    ZSha512Context c;
    Sha512Init(&c);
    c.fill = bad;
    Sha512Update(&c, msg.data(), 70);
    Sha512Final(&c);
    uint8_t out[64];
    Sha512WordsToBytes(c.state, 8, out);
    EXPECT_EQ(Hex(out, 64), expect512) << bad;
    EXPECT_EQ(c.fill, 0);
    EXPECT_TRUE(std::all_of(c.block, c.block + 128, [](uint8_t b) { return b == 0; }));
  }
  // A corrupt fill count at Final counts as 0 as well.
  ZSha256Context c;
  Sha256Init(&c);
  c.fill = 99;
  // No Update comes first, so Final has to check the fill count on its own.
  Sha256Final(&c);
  EXPECT_EQ(Hex(c.state, 32), DigestHex("sha256", nullptr, 0));
}
