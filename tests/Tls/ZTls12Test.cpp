/*
 * Checks a TLS 1.2 client's key derivation, message writers and parsers without a connection.
 * Derived bytes are compared with those of the openssl program, which gets its commands in one
 * batch and must answer in the same order. Refusal checks fill the output with 0xEE first, so a
 * stray write shows. Writers are tried at exactly the room they ask for and at one byte less;
 * parsers get bodies built from Cat, U16 and U24, whole, cut short or with a wrong field.
 */
#include "ZClasses/Tls/ZTls12.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "TlsTestUtil.h"

using namespace zulvar;
using namespace tlstest;

namespace {

Bytes U16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes U24(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// openssl's TLS1-PRF takes the label as the front of the seed.
std::string OpensslPrf(int bits, const Bytes& secret, const std::string& label, const Bytes& seed,
                       int length) {
  Bytes labelSeed = Cat({Bytes(label.begin(), label.end()), seed});
  // Each command ends in "; " so many can go to one shell, which reports the status of the last
  // alone; the test's check of the line count guards the rest.
  return "openssl kdf -keylen " + std::to_string(length) + " -kdfopt digest:SHA" +
         std::to_string(bits) + " -kdfopt hexsecret:" + Hex(secret) + " -kdfopt hexseed:" +
         Hex(labelSeed) + " TLS1-PRF; ";
}

std::vector<std::string> OpensslLines(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(ztest::RunCommand(cmd, &out), 0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::string hex;
    for (char c : line)
      if (c != ':') hex += char(std::tolower(c));
    lines.push_back(hex);
  }
  return lines;
}

}  // namespace

// The PRF and its three users on random inputs against openssl's TLS1-PRF.
TEST(ZTls12, PrfAndDerivationsAgainstOpenssl) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  std::mt19937 rng(4612);
  struct Case {
    int bits;
    Bytes secret, seed;
    std::string label;
    int length;
  };
  std::vector<Case> cases;
  std::string cmd;
  for (int i = 0; i < 12; i++) {
    Case c;
    c.bits = i % 2 ? 384 : 256;
    c.secret = Seeded(uint32_t(200 + i), 1 + rng() % (i == 4 ? 300 : 80));
    for (int j = 0, n = 1 + int(rng() % 30); j < n; j++) c.label += char('a' + rng() % 26);
    // Round 6 reaches for long seeds: at most 479 bytes, which with a label of up to 30 makes 509,
    // under the 512 that PrfRefusalsWriteNothing shows to be the limit.
    c.seed = Seeded(uint32_t(300 + i), rng() % (i == 6 ? 480 : 100));
    c.length = 1 + int(rng() % (i == 8 ? 1000 : 150));
    cmd += OpensslPrf(c.bits, c.secret, c.label, c.seed, c.length);
    cases.push_back(c);
  }
  // Master secret, key expansion and Finished for both PRF kinds.
  Bytes pms = Seeded(400, 32), cr = Seeded(401, 32), sr = Seeded(402, 32), hash = Seeded(403, 48);
  // The later steps start from this seeded master secret and not from the derived one, so a wrong
  // master secret fails its own check alone.
  Bytes ms = Seeded(404, 48);
  for (int bits : {256, 384}) {
    cmd += OpensslPrf(bits, pms, "master secret", Cat({cr, sr}), 48);
    // The randoms swap places here: server first, where the master secret takes the client's
    // first. 40 is two 16-byte keys and two 4-byte IVs, 72 the same with 32-byte keys.
    cmd += OpensslPrf(bits, ms, "key expansion", Cat({sr, cr}), bits == 256 ? 40 : 72);
    cmd += OpensslPrf(bits, ms, "client finished", Bytes(hash.begin(), hash.begin() + bits / 8), 12);
  }
  std::vector<std::string> want = OpensslLines(cmd);
  // 12 random cases plus three derivations for each of two PRF kinds make 18 lines. ASSERT stops
  // here on a mismatch, as want[at++] below could run past the end.
  ASSERT_EQ(want.size(), cases.size() + 6);
  size_t at = 0;
  for (const Case& c : cases) {
    Bytes out(size_t(c.length));
    (c.bits == 256 ? Tls12PrfSha256 : Tls12PrfSha384)(c.secret.data(), int(c.secret.size()),
                                                      c.label.c_str(), c.seed.data(),
                                                      int(c.seed.size()), out.data(), c.length);
    EXPECT_EQ(Hex(out), want[at++]) << c.bits << " " << c.length;
  }
  for (int bits : {256, 384}) {
    int kind = bits == 384 ? kTls12PrfSha384 : kTls12PrfSha256;
    Bytes master(48);
    Tls12MasterSecret(kind, pms.data(), 32, cr.data(), sr.data(), master.data());
    EXPECT_EQ(Hex(master), want[at++]) << bits;
    int keyLength = bits == 256 ? 16 : 32;
    Bytes ck(static_cast<size_t>(keyLength)), sk(static_cast<size_t>(keyLength)), civ(4), siv(4);
    Tls12KeyExpansion(kind, keyLength, ms.data(), cr.data(), sr.data(), ck.data(), sk.data(),
                      civ.data(), siv.data());
    EXPECT_EQ(Hex(Cat({ck, sk, civ, siv})), want[at++]) << bits;
    Bytes vd(12);
    Tls12FinishedVerifyData(kind, ms.data(), "client finished", hash.data(), bits / 8, vd.data());
    EXPECT_EQ(Hex(vd), want[at++]) << bits;
  }
}

TEST(ZTls12, PrfRefusalsWriteNothing) {
  Bytes secret = Seeded(1, 48), seed13 = Seeded(2, 13), out(64, 0xEE);
  // With the 13-byte seed, 500 makes 513 and is refused, 499 makes 512 and is accepted; 513 is too
  // long with no seed at all.
  std::string l500(500, 'x'), l499(499, 'x'), l513(513, 'x');
  Tls12PrfSha256(secret.data(), 48, l500.c_str(), seed13.data(), 13, out.data(), 64);
  EXPECT_EQ(out, Bytes(64, 0xEE)) << "label + seed 513";
  Tls12PrfSha384(secret.data(), 48, l513.c_str(), nullptr, 0, out.data(), 64);
  EXPECT_EQ(out, Bytes(64, 0xEE)) << "label 513";
  Tls12PrfSha256(secret.data(), 48, nullptr, seed13.data(), 13, out.data(), 64);
  Tls12PrfSha256(secret.data(), -1, "x", seed13.data(), 13, out.data(), 64);
  Tls12PrfSha256(nullptr, 5, "x", seed13.data(), 13, out.data(), 64);
  Tls12PrfSha256(secret.data(), 48, "x", nullptr, 13, out.data(), 64);
  EXPECT_EQ(out, Bytes(64, 0xEE));
  Tls12PrfSha256(secret.data(), 48, l499.c_str(), seed13.data(), 13, out.data(), 64);
  EXPECT_NE(out, Bytes(64, 0xEE)) << "label + seed of exactly 512";

  Bytes keys(80, 0xEE);
  // The outputs lie side by side and would fill 24 + 24 + 4 + 4 = 56 of the 80 bytes; a key length
  // of 24 has to leave all of them as they were.
  Tls12KeyExpansion(kTls12PrfSha256, 24, secret.data(), seed13.data(), seed13.data(), keys.data(),
                    keys.data() + 24, keys.data() + 48, keys.data() + 52);
  EXPECT_EQ(keys, Bytes(80, 0xEE));
  // A null pre-master of length 0 is the empty secret.
  Bytes cr = Seeded(3, 32), sr = Seeded(4, 32), master(48, 0xEE);
  Tls12MasterSecret(kTls12PrfSha256, nullptr, 0, cr.data(), sr.data(), master.data());
  Bytes expect(48);
  Tls12PrfSha256(nullptr, 0, "master secret", Cat({cr, sr}).data(), 64, expect.data(), 48);
  EXPECT_EQ(master, expect);
}

TEST(ZTls12, Writers) {
  Bytes random = Seeded(5, 32), out(400, 0xEE);
  EXPECT_EQ(BuildTls12ClientHello(random.data(), nullptr, 0, out.data(), 101), -1);
  // The writer asks for 9 bytes more than the 93 it writes, the size of a server_name extension
  // around its name (2 + 2 + 2 + 1 + 2). With the 14-byte name below, 93 + 9 + 14 = 116 is both
  // the room and the size.
  ASSERT_EQ(BuildTls12ClientHello(random.data(), nullptr, 0, out.data(), 102), 93);
  EXPECT_EQ(Hex(out.data(), 4), "01000059");
  // Offset 39 follows header 4, version 2, random 32 and the empty session id's length byte. Then
  // come 8 bytes of suites and one compression method, null.
  EXPECT_EQ(Hex(out.data() + 39, 12), "0008c02bc02fc02cc030" "0100");
  EXPECT_EQ(Hex(out.data() + 51, 2), "0028");
  EXPECT_EQ(BuildTls12ClientHello(random.data(), "www.example.nl", 14, out.data(), 115), -1);
  ASSERT_EQ(BuildTls12ClientHello(random.data(), "www.example.nl", 14, out.data(), 116), 116);
  // Extensions grow from 0x28 = 40 to 0x3f = 63 bytes, by 9 + 14. The nested lengths are 19 = 14 +
  // 5, 17 = 14 + 3 and the name's own 14.
  EXPECT_EQ(Hex(out.data() + 51, 11), "003f" "00000013001100000e");
  std::string name256(256, 'a');
  // 93 + 9 + 256 = 358 bytes would fit in 400, so the refusal is about the name's length.
  EXPECT_EQ(BuildTls12ClientHello(random.data(), name256.c_str(), 256, out.data(), 400), -1);
  // The fallback's hello lists TLS_FALLBACK_SCSV after the four suites.
  EXPECT_EQ(BuildTls12ClientHello(random.data(), nullptr, 0, out.data(), 103, true), -1);
  ASSERT_EQ(BuildTls12ClientHello(random.data(), nullptr, 0, out.data(), 104, true), 95);
  EXPECT_EQ(Hex(out.data() + 39, 12), "000ac02bc02fc02cc0305600");

  Bytes point = Seeded(6, 65);
  EXPECT_EQ(BuildTls12ClientKeyExchange(point.data(), 65, out.data(), 69), -1);
  ASSERT_EQ(BuildTls12ClientKeyExchange(point.data(), 65, out.data(), 70), 70);
  EXPECT_EQ(Hex(out.data(), 5), "1000004241");
  // 256 does not fit the one-byte length, and point holds only 65 bytes, so the refusal has to
  // come before any copying.
  EXPECT_EQ(BuildTls12ClientKeyExchange(point.data(), 256, out.data(), 400), -1);
  EXPECT_EQ(BuildTls12ClientKeyExchange(point.data(), 0, out.data(), 400), -1);

  Bytes vd = Seeded(7, 12);
  EXPECT_EQ(BuildTls12Finished(vd.data(), out.data(), 15), -1);
  ASSERT_EQ(BuildTls12Finished(vd.data(), out.data(), 16), 16);
  EXPECT_EQ(Hex(out.data(), 16), "1400000c" + Hex(vd));
}

TEST(ZTls12, SuiteParams) {
  struct Row {
    uint16_t suite;
    bool known;
    int key;
    bool sha384, ecdsa;
  } rows[] = {{0xC02B, true, 16, false, true},  {0xC02F, true, 16, false, false},
              {0xC02C, true, 32, true, true},   {0xC030, true, 32, true, false},
              {0x1301, false, 0, false, false}, {0xC02D, false, 0, false, false}};
  for (const Row& r : rows) {
    int key = 0;
    bool sha384 = false, ecdsa = false;
    EXPECT_EQ(Tls12SuiteParams(r.suite, &key, &sha384, &ecdsa), r.known) << r.suite;
    if (!r.known) continue;
    EXPECT_EQ(key, r.key);
    EXPECT_EQ(sha384, r.sha384);
    EXPECT_EQ(ecdsa, r.ecdsa);
    EXPECT_TRUE(Tls12SuiteParams(r.suite, nullptr, nullptr, nullptr));
  }
}

TEST(ZTls12, Readers) {
  Bytes random = Seeded(8, 32);
  // A 4-byte session id stands in front of the suite, so a parser that assumed an empty one would
  // read the wrong suite.
  auto hello = [&](uint32_t version, uint8_t compression, const Bytes& tail) {
    return Cat({U16(version), random, {4, 1, 2, 3, 4}, U16(0xC02F), {compression}, tail});
  };
  // The smallest body is 2 + 32 + 1 + 2 + 1 = 38 bytes, and the extension block may be absent
  // altogether. The block of 5 holds one extension with 1 byte of data; in the overrun row it
  // claims 2.
  struct Sh {
    const char* what;
    Bytes body;
    bool ok;
  } sh[] = {
      {"no extensions", hello(0x0303, 0, Bytes()), true},
      {"empty session id, 38 bytes", Cat({U16(0x0303), random, {0}, U16(0xC02F), {0}}), true},
      {"37 bytes", Cat({U16(0x0303), random, {0}, U16(0xC02F)}), false},
      {"session id overruns", Cat({U16(0x0303), random, {9}, U16(0xC02F), {0}}), false},
      {"with extensions", hello(0x0303, 0, Cat({U16(5), {0xff, 1, 0, 1, 0}})), true},
      {"a byte after the extensions", hello(0x0303, 0, Cat({U16(5), {0xff, 1, 0, 1, 0}, {0}})), false},
      {"extension overruns its block", hello(0x0303, 0, Cat({U16(5), {0xff, 1, 0, 2, 0}})), false},
      {"one stray byte instead of extensions", hello(0x0303, 0, {0}), false},
      {"version 0x0301", hello(0x0301, 0, U16(0)), false},
      {"compression 1", hello(0x0303, 1, U16(0)), false},
  };
  for (const Sh& s : sh) {
    uint8_t r[32];
    uint16_t suite = 0;
    EXPECT_EQ(ParseTls12ServerHello(s.body.data(), int(s.body.size()), r, &suite), s.ok) << s.what;
    if (s.ok) {
      EXPECT_EQ(suite, 0xC02F);
      EXPECT_EQ(Bytes(r, r + 32), random);
    }
  }

  Bytes leaf = Seeded(9, 40), other = Seeded(10, 10);
  Bytes cert = Cat({U24(40 + 10 + 6), U24(40), leaf, U24(10), other});
  ZTlsSpan span;
  ASSERT_TRUE(ParseTls12Certificate(cert.data(), int(cert.size()), &span));
  EXPECT_EQ(Bytes(span.data, span.data + span.length), leaf);
  Bytes overrun = Cat({U24(10), U24(40), leaf});
  EXPECT_FALSE(ParseTls12Certificate(overrun.data(), int(overrun.size()), &span)) << "leaf past the list";
  Bytes emptyList = Cat({U24(0), {0, 0, 0}});
  EXPECT_FALSE(ParseTls12Certificate(emptyList.data(), int(emptyList.size()), &span));
  // The leaf ends at byte 46, yet cuts of 46 to 48 bytes are refused too, as the list is not
  // whole.
  for (size_t n = 0; n < 49; n++) EXPECT_FALSE(ParseTls12Certificate(cert.data(), int(n), &span)) << n;

  Bytes point = Seeded(11, 65), sig = Seeded(12, 71);
  // Curve type 3 is a named curve and 23 is P-256; the point and the signature each follow their
  // own length.
  Bytes ske = Cat({{3}, U16(23), {65}, point, U16(0x0403), U16(71), sig});
  uint16_t group = 0, scheme = 0;
  ZTlsSpan pt, signature, params;
  ASSERT_TRUE(ParseTls12ServerKeyExchange(ske.data(), int(ske.size()), &group, &pt, &scheme,
                                          &signature, &params));
  EXPECT_EQ(group, 23);
  EXPECT_EQ(scheme, 0x0403);
  EXPECT_EQ(Bytes(pt.data, pt.data + pt.length), point);
  EXPECT_EQ(Bytes(signature.data, signature.data + signature.length), sig);
  // The span points into the body itself, so ske has to outlive it. It covers the fields in front
  // of the scheme, 1 + 2 + 1 + 65 = 69 bytes.
  EXPECT_EQ(params.data, ske.data());
  EXPECT_EQ(params.length, 69);
  Bytes explicitCurve = ske;
  explicitCurve[0] = 1;
  EXPECT_FALSE(ParseTls12ServerKeyExchange(explicitCurve.data(), int(explicitCurve.size()), &group,
                                           &pt, &scheme, &signature, &params));
  for (size_t n = 0; n < ske.size(); n++)
    EXPECT_FALSE(ParseTls12ServerKeyExchange(ske.data(), int(n), &group, &pt, &scheme, &signature, &params)) << n;

  Bytes names = Cat({U16(3), {1, 2, 3}, U16(1), {4}});
  // In the last row a block of 4 holds a 3-byte entry and one stray byte, too short for another
  // length.
  struct Cr {
    const char* what;
    Bytes body;
    bool ok;
    // Not the number of authorities: the row without any has 1. In both good rows it equals the
    // number of certificate types and of schemes alike.
    int count;
  } cr[] = {
      {"good", Cat({{2, 1, 64}, U16(4), {4, 3, 8, 4}, U16(uint32_t(names.size())), names}), true, 2},
      {"no authorities", Cat({{1, 1}, U16(2), {4, 1}, U16(0)}), true, 1},
      {"no types", Cat({{0}, U16(2), {4, 1}, U16(0)}), false, 0},
      {"odd scheme list", Cat({{1, 1}, U16(3), {4, 1, 5}, U16(0)}), false, 0},
      {"empty scheme list", Cat({{1, 1}, U16(0), U16(0)}), false, 0},
      {"authority of length 0", Cat({{1, 1}, U16(2), {4, 1}, U16(2), U16(0)}), false, 0},
      {"authority overruns", Cat({{1, 1}, U16(2), {4, 1}, U16(3), U16(2), {9}}), false, 0},
      {"authorities length short", Cat({{1, 1}, U16(2), {4, 1}, U16(4), U16(1), {9}, {0}}), false, 0},
  };
  for (const Cr& c : cr) {
    ZTlsSpan types, schemes;
    int count = 0;
    EXPECT_EQ(ParseTls12CertificateRequest(c.body.data(), int(c.body.size()), &types, &schemes, &count), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(count, c.count) << c.what;
    }
  }
}
