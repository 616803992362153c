/*
 * Checks HMAC over SHA-256, SHA-384 and SHA-512 against the RFC 4231 vectors and Python's hmac
 * module, both in one call and streamed. Two helpers take the width in bits and choose the
 * functions, so the tests can loop over 256, 384 and 512. The remaining tests fix the edge rules:
 * how null and empty inputs count, that the output may overwrite the message, and what null
 * contexts and Clear leave behind.
 */
#include "ZClasses/Crypto/ZHmac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "CryptoTestUtil.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;

namespace {

int MacLen(int bits) { return bits / 8; }

std::string OneShot(int bits, const Bytes& key, const Bytes& msg) {
  uint8_t out[64];
  // Empty vectors are passed as null on purpose, so the one-shot functions meet null with length
  // 0. Streamed passes data() unchanged.
  const uint8_t* k = key.empty() ? nullptr : key.data();
  const uint8_t* m = msg.empty() ? nullptr : msg.data();
  if (bits == 256) HmacSha256(k, int(key.size()), m, int(msg.size()), out);
  if (bits == 384) HmacSha384(k, int(key.size()), m, int(msg.size()), out);
  if (bits == 512) HmacSha512(k, int(key.size()), m, int(msg.size()), out);
  return Hex(out, size_t(MacLen(bits)));
}

// Streaming form with the message cut at the given points.
std::string Streamed(int bits, const Bytes& key, const Bytes& msg, std::vector<size_t> cuts) {
  // The message size closes the last piece; the other cuts must ascend and not exceed it.
  cuts.push_back(msg.size());
  uint8_t out[64];
  size_t at = 0;
  if (bits == 256) {
    ZHmacSha256Context c;
    HmacSha256Init(&c, key.data(), int(key.size()));
    for (size_t cut : cuts) HmacSha256Update(&c, msg.data() + at, int(cut - at)), at = cut;
    HmacSha256Final(&c, out);
  } else {
    // SHA-384 and SHA-512 share this context and its Update, but Init and Final must both match
    // the width.
    ZHmacSha512Context c;
    if (bits == 384) HmacSha384Init(&c, key.data(), int(key.size()));
    else HmacSha512Init(&c, key.data(), int(key.size()));
    for (size_t cut : cuts) HmacSha512Update(&c, msg.data() + at, int(cut - at)), at = cut;
    if (bits == 384) HmacSha384Final(&c, out); else HmacSha512Final(&c, out);
  }
  return Hex(out, size_t(MacLen(bits)));
}

}  // namespace

TEST(ZHmac, Rfc4231VectorsOneShotStreamingAndEverySplit) {
  for (int bits : {256, 384, 512}) {
    auto recs = ctest::ReadVectorFile(ctest::VectorDir() + "/HMAC/rfc-4231-sha" +
                                      std::to_string(bits) + ".txt");
    int checked = 0;
    ctest::ForBothPaths([&](const char* path) {
      for (const auto& r : recs) {
        if (!r.Has("Key") || !r.Has("MD")) continue;
        Bytes key = ctest::Unhex(r.Get("Key")), msg = ctest::Unhex(r.Get("Msg"));
        std::string md = r.Get("MD");
        ASSERT_EQ(OneShot(bits, key, msg), md) << bits << " " << path;
        // The upper bound is included, so both an empty first piece and an empty last piece occur.
        for (size_t cut = 0; cut <= msg.size(); cut++)
          ASSERT_EQ(Streamed(bits, key, msg, {cut}), md) << bits << " cut " << cut;
        checked++;
      }
    });
    EXPECT_GE(checked, 12) << bits;  // six vectors on two paths
  }
}

TEST(ZHmac, KeyBlockBoundariesAndEmptyInputs) {
  // The key lengths surround the block sizes, 64 bytes for SHA-256 and 128 for the other two. HMAC
  // pads a key up to the block size with zeros but hashes a longer one first, so 64 and 65, or 128
  // and 129, take different branches.
  std::string out = ctest::RunPython(
      "import hmac, hashlib\n"
      "for bits in (256, 384, 512):\n"
      "    for kl in (0, 1, 32, 63, 64, 65, 127, 128, 129, 200):\n"
      "        k = bytes((i * 7 + kl) & 255 for i in range(kl))\n"
      "        for m in (b'', b'abc', bytes(range(200))):\n"
      "            print(bits, kl, len(m), hmac.new(k, m, 'sha%d' % bits).hexdigest())\n");
  std::istringstream in(out);
  int bits, kl, ml, lines = 0;
  std::string md;
  while (in >> bits >> kl >> ml >> md) {
    Bytes k(size_t(kl), 0);
    // Must stay the same formula as in the script, which prints only the lengths. A 65-byte key
    // starts 65, 72, 79.
    for (int i = 0; i < kl; i++) k[size_t(i)] = uint8_t((i * 7 + kl) & 255);
    Bytes m;
    if (ml == 3) m = {'a', 'b', 'c'};
    if (ml == 200) for (int i = 0; i < 200; i++) m.push_back(uint8_t(i));
    ASSERT_EQ(OneShot(bits, k, m), md) << bits << " key " << kl << " msg " << ml;
    ASSERT_EQ(Streamed(bits, k, m, {m.size() / 2}), md);
    lines++;
  }
  // Three widths, ten key lengths and three messages make 90 lines.
  EXPECT_EQ(lines, 90) << out.substr(0, 200);

  // A null key equals the empty key; null data equals the empty message.
  uint8_t a[64], b[64];
  HmacSha256(nullptr, 0, "x", 1, a);
  HmacSha256("k", 0, "x", 1, b);
  EXPECT_EQ(Hex(a, 32), Hex(b, 32));
  HmacSha256("k", -5, "x", 1, b);
  EXPECT_EQ(Hex(a, 32), Hex(b, 32));
  HmacSha512("k", 1, nullptr, 10, a);
  HmacSha512("k", 1, "", 0, b);
  EXPECT_EQ(Hex(a, 64), Hex(b, 64));
  // Rules out that both calls merely returned a zeroed output, which would also compare equal.
  EXPECT_NE(Hex(a, 64), std::string(128, '0'));
}

TEST(ZHmac, OutMayAliasData) {
  uint8_t buf[64];
  for (int i = 0; i < 64; i++) buf[i] = uint8_t(i);
  uint8_t expect[64];
  // The expected value is computed into a separate buffer first, because the call in place
  // destroys its own message.
  HmacSha256("key", 3, buf, 32, expect);
  HmacSha256("key", 3, buf, 32, buf);
  EXPECT_EQ(Hex(buf, 32), Hex(expect, 32));
  // The first 32 bytes now hold the MAC, so the message is rebuilt before the SHA-512 round.
  for (int i = 0; i < 64; i++) buf[i] = uint8_t(i);
  HmacSha512("key", 3, buf, 64, expect);
  HmacSha512("key", 3, buf, 64, buf);
  EXPECT_EQ(Hex(buf, 64), Hex(expect, 64));
}

TEST(ZHmac, NullContextsAndClear) {
  uint8_t out[64];
  memset(out, 0xAA, sizeof out);
  // Without a context, Final still clears the MAC, so the caller never reads stale bytes. For
  // SHA-384 it clears 48 bytes and leaves the next one alone.
  HmacSha256Final(nullptr, out);
  EXPECT_EQ(Hex(out, 32), std::string(64, '0'));
  memset(out, 0xAA, sizeof out);
  HmacSha384Final(nullptr, out);
  EXPECT_EQ(Hex(out, 48), std::string(96, '0'));
  EXPECT_EQ(out[48], 0xAA);
  HmacSha256Init(nullptr, "k", 1);
  HmacSha256Update(nullptr, "k", 1);
  HmacSha256("k", 1, "d", 1, nullptr);

  ZHmacSha256Context c;
  HmacSha256Init(&c, "secret", 6);
  EXPECT_EQ(c.bitCount, 512);  // the inner pad block
  EXPECT_EQ(c.kind, kHmacKindSha256);
  HmacSha256Clear(&c);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&c);
  // Looks at the raw bytes of the whole object, so key-dependent state left in any field would be
  // found.
  EXPECT_TRUE(std::all_of(p, p + sizeof c, [](uint8_t x) { return x == 0; }));
  ZHmacSha512Context d;
  HmacSha384Init(&d, "secret", 6);
  // One 128-byte inner pad block is 1024 bits, already absorbed by Init.
  EXPECT_EQ(d.bitCount, 1024u);
  EXPECT_EQ(d.kind, kHmacKindSha384);
  HmacSha512Clear(&d);
  p = reinterpret_cast<const uint8_t*>(&d);
  EXPECT_TRUE(std::all_of(p, p + sizeof d, [](uint8_t x) { return x == 0; }));
}
