// P-256, P-384 and P-521 ECDSA and ECDH, the DER signature codec and the
// RFC 6979 nonces.
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "CryptoTestUtil.h"
#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"
#include "ZClasses/Crypto/PublicKey/ZRfc6979.h"
#include "ZClasses/Crypto/PublicKey/ZShaDigest.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;
using ctest::Unhex;

namespace {

// The group orders of P-256 and P-384 as big-endian hex. The nonce test hands them over as q, and
// the range tests use the P-256 one as the first scalar that is too large.
const char* kN256 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char* kN384 =
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";
// The P-256 base point G. The public key of scalar 1 must be exactly these two coordinates, and
// they also serve as a valid peer point for ECDH.
const char* kGx256 = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const char* kGy256 = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// Right-aligns a big-endian hex value into width bytes (dropping extra
// leading zero bytes, as Wycheproof keys carry them).
Bytes Fit(const std::string& hex, size_t width) {
  // An odd number of digits gets a leading 0 so that the digits pair up into bytes: "abc" is read
  // as 0a bc.
  Bytes b = Unhex(hex.size() % 2 ? "0" + hex : hex);
  while (b.size() > width && b[0] == 0) b.erase(b.begin());
  // A value that is too wide even without its leading zeros comes back empty instead of truncated,
  // so a caller can notice it by the size.
  if (b.size() > width) return Bytes();
  // The missing bytes go in front, which keeps the big-endian value: "07" at width 32 becomes 31
  // zero bytes and then 07.
  b.insert(b.begin(), width - b.size(), 0);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The digest fitted to the curve's width: cut to the leftmost bytes or
// padded with zero bytes in front.
Bytes FitDigest(Bytes d, size_t width) {
  // A 64-byte SHA-512 digest keeps its first 32 bytes at width 32. At width 66 nothing is cut, and
  // the next line puts two zero bytes in front.
  if (d.size() > width) d.resize(width);
  d.insert(d.begin(), width - d.size(), 0);
  return d;
}

// The buffer gets its size from the hash name before the call, because the digest functions are
// only given a raw output pointer.
Bytes Digest(const std::string& sha, const Bytes& msg) {
  Bytes d(sha == "SHA-256" ? 32 : sha == "SHA-384" ? 48 : 64);
  if (sha == "SHA-256") Sha256Digest(msg.data(), int(msg.size()), d.data());
  if (sha == "SHA-384") Sha384Digest(msg.data(), int(msg.size()), d.data());
  if (sha == "SHA-512") Sha512Digest(msg.data(), int(msg.size()), d.data());
  return d;
}

// Picks the curve by its byte width; a width other than 32 or 48 goes to P-521. The verifiers get
// bare pointers without lengths, so key and sig must hold 2 * width bytes and hash must hold width
// bytes.
bool Verify(int width, const Bytes& key, const Bytes& hash, const Bytes& sig) {
  if (width == 32) return P256Verify(key.data(), hash.data(), sig.data());
  if (width == 48) return P384Verify(key.data(), hash.data(), sig.data());
  return P521Verify(key.data(), hash.data(), sig.data());
}

// Used after refused calls to show that the output was cleared. An empty array counts as all zero
// too, so the caller has to pass the real buffer.
bool AllZero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace

// Checks each stage on its own: first the nonce, then the public key, then the signature made from
// both. A wrong k thus points at the nonce generator, while a right k with a wrong signature
// points at the curve arithmetic.
TEST(ZRfc6979, AppendixNoncesAndSignaturesByteExact) {
  struct Case {
    int width;
    const char* x;
    const char* pub;
    const char* msg;
    const char* k;
    const char* r;
    const char* s;
  };
  const char* x256 = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
  const char* u256 =
      "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
  const char* x384 = "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5";
  const char* u384 =
      "ec3a4e415b4e19a4568618029f427fa5da9a8bc4ae92e02e06aae5286b300c64def8f0ea9055866064a254515480bc13"
      "8015d9b72d7d57244ea8ef9ac0c621896708a59367f9dfb9f54ca84b3f1c9db1288b231c3ae0d4fe7344fd2533264720";
  const Case cases[] = {
      {32, x256, u256, "sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {32, x256, u256, "test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
      {48, x384, u384, "sample",
       "94ed910d1a099dad3254e9242ae85abde4ba15168eaf0ca87a555fd56d10fbca2907e3e83ba95368623b8c4686915cf9",
       "94edbb92a5ecb8aad4736e56c691916b3f88140666ce9fa73d64c4ea95ad133c81a648152e44acf96e36dd1e80fabe46",
       "99ef4aeb15f178cea1fe40db2603138f130e740a19624526203b6351d0a3a94fa329c145786e679e7b82c71a38628ac8"},
      {48, x384, u384, "test",
       "015ee46a5bf88773ed9123a5ab0807962d193719503c527b031b4c2d225092ada71f4a459bc0da98adb95837db8312ea",
       "8203b63d3c853e8d77227fb377bcf7b7b772e97892a80f36ab775d509d7a5feb0542a7f0812998da8f1dd3ca3cf023db",
       "ddd0760448d42d8a43af45af836fce4de8be06b485e9b61b827c2f13173923e06a739f040649a667bf3b828246baa5a5"},
  };
  for (const auto& c : cases) {
    size_t w = size_t(c.width);
    Bytes x = Unhex(c.x), msg(c.msg, c.msg + strlen(c.msg));
    Bytes h = Digest(w == 32 ? "SHA-256" : "SHA-384", msg);
    Bytes q = Unhex(w == 32 ? kN256 : kN384), k(w);
    // The first argument goes with the digest: 0 for the SHA-256 rows and 1 for the SHA-384 rows.
    // Order, private key and hash all have the curve's width here.
    ASSERT_TRUE(Rfc6979Nonce(w == 32 ? 0 : 1, q.data(), int(w), x.data(), int(w), h.data(), int(w), k.data()));
    EXPECT_EQ(Hex(k), c.k);
    Bytes pub(2 * w), sig(2 * w), sig2(2 * w);
    ASSERT_TRUE(w == 32 ? P256PublicKey(x.data(), pub.data()) : P384PublicKey(x.data(), pub.data()));
    EXPECT_EQ(Hex(pub), c.pub);
    ASSERT_TRUE(w == 32 ? P256Sign(x.data(), h.data(), sig.data()) : P384Sign(x.data(), h.data(), sig.data()));
    EXPECT_EQ(Hex(sig), std::string(c.r) + c.s) << c.msg;
    // Signing takes no random input, so a second call with the same key and hash must give the
    // same bytes.
    ASSERT_TRUE(w == 32 ? P256Sign(x.data(), h.data(), sig2.data()) : P384Sign(x.data(), h.data(), sig2.data()));
    EXPECT_EQ(sig, sig2);
    EXPECT_TRUE(Verify(c.width, pub, h, sig));
  }
}

TEST(ZRfc6979, DrbgAndWordOperationEdges) {
  // The output has 73 bytes so that even the refused length of 73 below would stay inside the
  // buffer. The 0xEE fill shows whether a call wrote anything.
  Bytes q = Unhex(kN256), x(32, 1), h(32, 2), out(73, 0xEE);
  EXPECT_FALSE(Rfc6979Nonce(0, q.data(), 0, x.data(), 32, h.data(), 32, out.data()));
  EXPECT_FALSE(Rfc6979Nonce(0, q.data(), 73, x.data(), 32, h.data(), 32, out.data()));
  // A bad order length is refused before the output is touched, unlike the failures below, which
  // clear it.
  EXPECT_EQ(out[0], 0xEE);
  Bytes zeroQ(32, 0);
  // No candidate can lie between 1 and q - 1 when q is zero, so the call has to give up with false
  // instead of drawing nonces forever.
  EXPECT_FALSE(Rfc6979Nonce(0, zeroQ.data(), 32, x.data(), 32, h.data(), 32, out.data()));
  EXPECT_TRUE(AllZero(Bytes(out.begin(), out.begin() + 32)));
  // Filled again so that the zeros checked next must come from this call and not from the one
  // before. The hash selector 3 is not accepted.
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_FALSE(Rfc6979Nonce(3, q.data(), 32, x.data(), 32, h.data(), 32, out.data()));
  EXPECT_TRUE(AllZero(Bytes(out.begin(), out.begin() + 32)));
  // A longer x contributes its last qLen bytes.
  Bytes k1(32), k2(32), xl = Cat(Bytes(5, 9), x);
  ASSERT_TRUE(Rfc6979Nonce(0, q.data(), 32, x.data(), 32, h.data(), 32, k1.data()));
  // xl is five bytes of 9 followed by x, 37 bytes in all. Getting the same nonce shows that the
  // five leading bytes have no influence.
  ASSERT_TRUE(Rfc6979Nonce(0, q.data(), 32, xl.data(), 37, h.data(), 32, k2.data()));
  EXPECT_EQ(k1, k2);
  ZHmacDrbg d;
  HmacDrbgInstantiate(&d, 0, x.data(), 32);
  // A request for zero bytes succeeds without producing output.
  EXPECT_TRUE(HmacDrbgGenerate(&d, nullptr, 0, out.data(), 0));
  // The length is 2^24 + 1. The buffer holds only 73 bytes, so the refusal has to come before any
  // byte is written.
  EXPECT_FALSE(HmacDrbgGenerate(&d, nullptr, 0, out.data(), 16777217));
  HmacDrbgWipe(&d);
  // Masked word operations.
  uint32_t table[16 * 3], got[3];
  // Sixteen entries of three words, all nonzero and all different, so a lookup that mixes entries
  // or misses one cannot pass by chance. The last word is 47 * 7 + 1 = 330.
  for (uint32_t i = 0; i < 48; i++) table[i] = i * 7 + 1;
  ConstantTimeLookup16(table, 3, 0, got);
  EXPECT_EQ(got[0], 1u);
  ConstantTimeLookup16(table, 3, 15, got);
  EXPECT_EQ(got[2], table[47]);
  // Index 16 matches none of the entries 0 to 15, so the masked result stays zero; the lookup
  // reports no error.
  ConstantTimeLookup16(table, 3, 16, got);
  EXPECT_EQ(got[0] | got[1] | got[2], 0u);
  uint32_t a[2] = {1, 2}, b[2] = {3, 4}, o[2];
  // The selector 0x100 picks b although it is not zero, while 1 picks a. Callers must therefore
  // pass a clean 0 or 1 and not just some nonzero value.
  ConstantTimeCopyWords(0x100, o, a, b, 2);
  EXPECT_EQ(o[0], 3u);
  ConstantTimeCopyWords(1, o, a, b, 2);
  EXPECT_EQ(o[1], 2u);
}

TEST(ZEcdsaDer, StrictDecodingAndMinimalEncoding) {
  struct Case {
    const char* der;
    bool ok;
  };
  // The first row is the smallest signature, r = s = 1: tag 30, length 06, then 02 01 01 twice.
  // The rows after it mostly change one property of that encoding.
  const Case cases[] = {
      {"3006020101020101", true},
      {"30050201010201", false},            // below the length minimum
      {"308106020101020101", false},        // long form below 128
      {"30820006020101020101", false},      // 0x82 form
      {"300602010102010100", false},        // trailing byte
      {"3007020101020101", false},          // sequence length one too large
      {"30070202007f020101", false},        // redundant zero
      {"3006020180020101", false},          // negative
      {"300702020080020101", true},         // 0x80 with its zero
      {"3006020100020101", true},           // r = 0 is left to the verifier
      {"3006020201020101", false},          // r runs into s
  };
  for (const auto& c : cases) {
    // Both outputs start as 0xEE, so the zeros expected after a refusal must have been written by
    // the decoder.
    Bytes der = Unhex(c.der), r(32, 0xEE), s(32, 0xEE);
    EXPECT_EQ(EcdsaSigFromDer(der.data(), int(der.size()), r.data(), s.data(), 32), c.ok) << c.der;
    // Both halves are cleared even when r was read before the error showed. In the last row r
    // takes the bytes 01 02, and the next byte is 01 where the tag 02 of s should be.
    if (!c.ok) {
      EXPECT_TRUE(AllZero(r) && AllZero(s)) << c.der;
    }
  }
  // A 33-byte r with its zero fits width 32; without it, it does not.
  Bytes r33 = Cat(Unhex("00"), Bytes(32, 0x90));
  // The sequence length 0x26 is 38: two header bytes and 33 content bytes for r, plus three bytes
  // for s.
  Bytes der = Cat(Cat(Unhex("3026022100"), Bytes(32, 0x90)), Unhex("020101"));
  Bytes rs(64);
  EXPECT_TRUE(EcdsaSigFromDer256(der.data(), int(der.size()), rs.data()));
  EXPECT_EQ(Hex(rs.data(), 32), Hex(Bytes(32, 0x90)));
  // The first content byte is 01 and not a sign zero, so r has 33 significant bytes and cannot fit
  // 32.
  Bytes der2 = Cat(Cat(Unhex("3026022101"), Bytes(32, 0x10)), Unhex("020101"));
  EXPECT_FALSE(EcdsaSigFromDer256(der2.data(), int(der2.size()), rs.data()));
  // Encoding: zero, top bit set, maximal sizes and the long form.
  Bytes out(200);
  Bytes zr(64, 0);
  // r is 0 and s is 1. A zero integer still needs one content byte, so r is written as 02 01 00.
  zr[63] = 1;
  EXPECT_EQ(Hex(out.data(), size_t(EcdsaSigToDer256(zr.data(), out.data()))), "3006020100020101");
  Bytes top(64, 0xFF);
  // The top bit is set in both halves, so each gets a zero in front: 32 + 1 bytes plus a 2-byte
  // header is 35, twice that is 70, and the sequence header makes 72.
  EXPECT_EQ(EcdsaSigToDer256(top.data(), out.data()), 72);
  Bytes top48(96, 0xFF);
  // The same sum at width 48: 48 + 1 + 2 is 51, twice that is 102, plus 2 gives 104.
  EXPECT_EQ(EcdsaSigToDer(top48.data(), top48.data() + 48, 48, out.data()), 104);
  Bytes top66(132, 0xFF);
  int n = EcdsaSigToDer(top66.data(), top66.data() + 66, 66, out.data());
  // Each integer takes 66 + 1 + 2 = 69 bytes, so the body is 138. That is above 127, so the
  // sequence header needs three bytes instead of two and the total is 141.
  EXPECT_EQ(n, 141);
  EXPECT_EQ(out[1], 0x81);
  Bytes r66(66), s66(66);
  // Decoding takes n and not the size of the buffer, since bytes after the sequence are refused as
  // trailing data.
  EXPECT_TRUE(EcdsaSigFromDer(out.data(), n, r66.data(), s66.data(), 66));
  EXPECT_EQ(r66, Bytes(66, 0xFF));
}

TEST(ZNistCurves, CavpKeyPairAndSigVer) {
  std::string dir = ctest::VectorDir() + "/asymmetric/ECDSA/FIPS_186-3/";
  // The bracketed headers set the current curve, and d and Qx are kept until Qy arrives, which
  // prints the row. Values under other curves are skipped because cur no longer matches.
  auto keys = ctest::WordRows(ctest::RunPython(
      "import re\ncur = None\n"
      "for line in open('" + dir + "KeyPair.rsp'):\n"
      "  m = re.match(r'\\[(P-\\d+)\\]', line)\n"
      "  if m: cur = m.group(1)\n"
      "  k, _, v = line.strip().partition(' = ')\n"
      "  if cur in ('P-256', 'P-384') and k == 'd': d = v\n"
      "  if cur in ('P-256', 'P-384') and k == 'Qx': qx = v\n"
      "  if cur in ('P-256', 'P-384') and k == 'Qy': print(cur, d, qx, v)\n"));
  // The exact count keeps the test from passing on an empty or half-parsed file, where the loop
  // below would check too little.
  ASSERT_EQ(keys.size(), 20u);
  for (const auto& k : keys) {
    size_t w = k[0] == "P-256" ? 32 : 48;
    Bytes d = Fit(k[1], w), pub(2 * w);
    ASSERT_TRUE(w == 32 ? P256PublicKey(d.data(), pub.data()) : P384PublicKey(d.data(), pub.data()));
    EXPECT_EQ(pub, Cat(Fit(k[2], w), Fit(k[3], w)));
  }
  // A header sets curve and hash together, and sections with another curve or hash are skipped.
  // Result closes a record, so the row is printed there, with the digest already cut or padded to
  // the curve's width and only the first letter of the verdict.
  auto sigs = ctest::WordRows(ctest::RunPython(
      "import re, hashlib\ncur = None\n"
      "W = {'P-256': 32, 'P-384': 48, 'P-521': 66}\n"
      "H = {'SHA-256': hashlib.sha256, 'SHA-384': hashlib.sha384, 'SHA-512': hashlib.sha512}\n"
      "r = {}\n"
      "for line in open('" + dir + "SigVer.rsp'):\n"
      "  m = re.match(r'\\[(P-\\d+),(SHA-\\d+)\\]', line)\n"
      "  if line.startswith('['): cur = m.groups() if m else None\n"
      "  k, _, v = line.strip().partition(' = ')\n"
      "  if not cur or cur[0] not in W or cur[1] not in H or not k: continue\n"
      "  r[k] = v\n"
      "  if k == 'Result':\n"
      "    w = W[cur[0]]; d = H[cur[1]](bytes.fromhex(r['Msg'])).digest()[:w]\n"
      "    d = bytes(w - len(d)) + d\n"
      "    print(w, d.hex(), r['Qx'], r['Qy'], r['R'], r['S'], v[0])\n"));
  ASSERT_GT(sigs.size(), 100u);
  for (const auto& s : sigs) {
    size_t w = size_t(std::stoi(s[0]));
    Bytes key = Cat(Fit(s[2], w), Fit(s[3], w)), sig = Cat(Fit(s[4], w), Fit(s[5], w));
    // Both directions count: rows marked P must verify, and rows with another letter must be
    // refused.
    EXPECT_EQ(Verify(int(w), key, Unhex(s[1]), sig), s[6] == "P") << w << " " << s[4];
  }
}

TEST(ZNistCurves, WycheproofEcdsa) {
  struct File {
    const char* name;
    size_t width;
  };
  for (File f : {File{"ecdsa_secp256r1_sha256_test.json", 32}, File{"ecdsa_secp256r1_sha512_test.json", 32},
                 File{"ecdsa_secp384r1_sha256_test.json", 48}, File{"ecdsa_secp384r1_sha384_test.json", 48},
                 File{"ecdsa_secp521r1_sha512_test.json", 66}}) {
    // The strings are Python expressions over a test group g and a test t, and the columns come
    // back in this order as r[0] to r[6].
    auto rows = ctest::WycheproofRows(f.name, {"g['publicKey']['wx']", "g['publicKey']['wy']", "g['sha']",
                                               "t['msg']", "t['sig']", "t['result']", "t['tcId']"});
    ASSERT_FALSE(rows.empty()) << f.name;
    for (const auto& r : rows) {
      Bytes key = Cat(Fit(r[0], f.width), Fit(r[1], f.width));
      // The hash may be wider or narrower than the curve: SHA-512 is cut to 32 bytes for P-256,
      // and SHA-256 gets 16 zero bytes in front for P-384.
      Bytes hash = FitDigest(Digest(r[2], Unhex(r[3])), f.width);
      Bytes der = Unhex(r[4]), rb(f.width), sb(f.width);
      // The order of the conditions matters. Fit returns an empty array for a coordinate that is
      // too wide, and Verify reads the key through a bare pointer, so the size is checked first; a
      // signature that does not decode never reaches the curve code.
      bool ok = key.size() == 2 * f.width &&
                EcdsaSigFromDer(der.data(), int(der.size()), rb.data(), sb.data(), int(f.width)) &&
                Verify(int(f.width), key, hash, Cat(rb, sb));
      // Only the result "valid" expects success; a row with any other result has to fail in one of
      // the three steps.
      EXPECT_EQ(ok, r[5] == "valid") << f.name << " tcId " << r[6] << " " << r[5];
    }
  }
}

TEST(ZNistCurves, WycheproofEcdh) {
  struct File {
    const char* name;
    size_t width;
  };
  for (File f : {File{"ecdh_secp256r1_ecpoint_test.json", 32}, File{"ecdh_secp384r1_ecpoint_test.json", 48}}) {
    auto rows = ctest::WycheproofRows(f.name, {"t['public']", "t['private']", "t['shared']", "t['result']",
                                               "t['tcId']", "t['flags']"});
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) {
      // A private key too wide for the curve comes out of Fit empty, and the size check below then
      // refuses it.
      Bytes pub = Unhex(r[0]), d = Fit(r[1], f.width), out(f.width, 0xEE);
      bool ok = false;
      // The 0x04 byte is the caller's to strip; other encodings are refused
      // before the curve code.
      if (pub.size() == 2 * f.width + 1 && pub[0] == 4 && d.size() == f.width) {
        // The pointer skips the format byte, so the curve code sees the bare x and y of 2 * width
        // bytes.
        ok = f.width == 32 ? P256Ecdh(d.data(), pub.data() + 1, out.data())
                           : P384Ecdh(d.data(), pub.data() + 1, out.data());
      }
      // The acceptable case is a compressed point, which this interface
      // does not take: pinned as refused.
      EXPECT_EQ(ok, r[3] == "valid") << f.name << " tcId " << r[4] << " " << r[5];
      // The secret is compared only after success, since a refused call has no secret to show.
      if (ok) {
        EXPECT_EQ(Hex(out), r[2]);
      }
    }
  }
}

// Runs Python twice. The first script makes keys and signatures, which are verified here; the loop
// then collects a second script that verifies our signatures and prints ECDH secrets, and its
// output is compared at the end.
TEST(ZNistCurves, PythonSignsWeVerifyAndTheReverse) {
  std::string head =
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature, encode_dss_signature\n"
      "C = {32: (ec.SECP256R1(), hashes.SHA256()), 48: (ec.SECP384R1(), hashes.SHA384()), 66: (ec.SECP521R1(), hashes.SHA512())}\n";
  // Four keys for each of the three curves. The '%0*x' formats pad each number to the full width,
  // so the hex can be turned into fixed-size arrays without Fit.
  auto rows = ctest::WordRows(ctest::RunPython(
      head + "import hashlib\n"
             "for w in (32, 48, 66):\n"
             "  for i in range(4):\n"
             "    k = ec.generate_private_key(C[w][0]); n = k.private_numbers()\n"
             "    msg = bytes([i, w]) * 9\n"
             "    r, s = decode_dss_signature(k.sign(msg, ec.ECDSA(C[w][1])))\n"
             "    print(w, '%0*x' % (2 * w, n.private_value), '%0*x%0*x' % (2*w, n.public_numbers.x, 2*w, n.public_numbers.y), msg.hex(), '%0*x%0*x' % (2*w, r, 2*w, s))\n"));
  ASSERT_EQ(rows.size(), 12u);
  std::string check;
  for (const auto& r : rows) {
    size_t w = size_t(std::stoi(r[0]));
    Bytes d = Unhex(r[1]), key = Unhex(r[2]), msg = Unhex(r[3]), sig = Unhex(r[4]);
    Bytes hash = FitDigest(Digest(w == 32 ? "SHA-256" : w == 48 ? "SHA-384" : "SHA-512", msg), w);
    EXPECT_TRUE(Verify(int(w), key, hash, sig)) << w;
    // P-521 rows are only verified; no key, signature or secret is made for them here. The loop
    // that reads Python's output has to skip the same rows to stay in step.
    if (w == 66) continue;
    Bytes ours(2 * w), pub(2 * w), secret(w), peerSecret(w);
    ASSERT_TRUE(w == 32 ? P256PublicKey(d.data(), pub.data()) : P384PublicKey(d.data(), pub.data()));
    EXPECT_EQ(pub, key);
    ASSERT_TRUE(w == 32 ? P256Sign(d.data(), hash.data(), ours.data()) : P384Sign(d.data(), hash.data(), ours.data()));
    check += "k = ec.derive_private_key(0x" + r[1] + ", C[" + r[0] + "][0])\n";
    // The verify call raises in Python when the signature is wrong. It stands before the print of
    // the same key, so a bad signature leaves that key's line missing from the output.
    check += "k.public_key().verify(encode_dss_signature(int('" + Hex(ours.data(), w) + "', 16), int('" +
             Hex(ours.data() + w, w) + "', 16)), bytes.fromhex('" + r[3] + "'), ec.ECDSA(C[" + r[0] + "][1]))\n";
    // ECDH with our own key against Python's.
    check += "print(k.exchange(ec.ECDH(), ec.derive_private_key(7, C[" + r[0] + "][0]).public_key()).hex())\n";
    // The same private key 7 that the script derives for its peer. Here d is multiplied with 7G
    // from our own code, so both sides must reach the same x coordinate.
    Bytes seven(w, 0), g7(2 * w);
    seven[w - 1] = 7;
    ASSERT_TRUE(w == 32 ? P256PublicKey(seven.data(), g7.data()) : P384PublicKey(seven.data(), g7.data()));
    ASSERT_TRUE(w == 32 ? P256Ecdh(d.data(), g7.data(), secret.data()) : P384Ecdh(d.data(), g7.data(), secret.data()));
    // Our secret travels inside the script as a Python comment. It does not affect the run, and
    // the loop below finds it there again.
    check += "# " + Hex(secret) + "\n";
  }
  std::string out = ctest::RunPython(head + check);
  std::istringstream py(out);
  std::string line;
  for (const auto& r : rows) {
    if (r[0] == "66") continue;
    ASSERT_TRUE(std::getline(py, line)) << out;
    // The line must match a whole comment, from "# " to the line break, so a partial secret is not
    // enough.
    EXPECT_EQ(check.find("# " + line + "\n") != std::string::npos, true) << line;
  }
}

TEST(ZNistCurves, ScalarRangeAndPeerPointEdges) {
  Bytes one(32, 0), out(64, 0xEE), n = Unhex(kN256);
  one[31] = 1;
  // Scalar 1 is the smallest one allowed, and its public key is the base point itself.
  ASSERT_TRUE(P256PublicKey(one.data(), out.data()));
  EXPECT_EQ(Hex(out), std::string(kGx256) + kGy256);
  Bytes nm1 = n;
  // The last byte of n is 0x51, so taking 1 from it needs no borrow. The result is the largest
  // allowed scalar.
  nm1[31] -= 1;
  ASSERT_TRUE(P256PublicKey(nm1.data(), out.data()));
  // (n - 1)G is -G, which has the x of G and p - y as its y. Python does that subtraction, and its
  // print adds the line break appended below.
  auto py = ctest::RunPython("p = 2**256 - 2**224 + 2**192 + 2**96 - 1\nprint('%064x' % (p - 0x" +
                             std::string(kGy256) + "))\n");
  EXPECT_EQ(Hex(out.data() + 32, 32) + "\n", py);
  Bytes h(32, 5), secret(32, 0xEE);
  // Valid scalars run from 1 to n - 1. These are zero, the first value above the range and the
  // largest 32-byte value, and each one has to fail in all three operations with a cleared output.
  for (const Bytes& bad : {Bytes(32, 0), n, Bytes(32, 0xFF)}) {
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_FALSE(P256PublicKey(bad.data(), out.data()));
    EXPECT_TRUE(AllZero(out));
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_FALSE(P256Sign(bad.data(), h.data(), out.data()));
    EXPECT_TRUE(AllZero(out));
    // The peer is a valid point, so the refusal below can only come from the scalar.
    Bytes g = Cat(Unhex(kGx256), Unhex(kGy256));
    std::fill(secret.begin(), secret.end(), 0xEE);
    EXPECT_FALSE(P256Ecdh(bad.data(), g.data(), secret.data()));
    EXPECT_TRUE(AllZero(secret));
  }
  // Peer points: (0, 0), off the curve, a coordinate equal to p.
  Bytes p = Unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  Bytes offCurve = Cat(Unhex(kGx256), Unhex(kGx256));
  for (const Bytes& peer : {Bytes(64, 0), offCurve, Cat(p, Unhex(kGy256))}) {
    std::fill(secret.begin(), secret.end(), 0xEE);
    // Scalar 1 is valid, so the peer must be the reason for the refusal. Without a check of the
    // point, 1 times the peer would hand its own x back as the secret.
    EXPECT_FALSE(P256Ecdh(one.data(), peer.data(), secret.data()));
    EXPECT_TRUE(AllZero(secret));
  }
  // Null output: false, nothing written; null input: zeroed output.
  EXPECT_FALSE(P256PublicKey(one.data(), nullptr));
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_FALSE(P256Sign(nullptr, h.data(), out.data()));
  EXPECT_TRUE(AllZero(out));
  // (r, n - s) verifies too; r or s equal to 0 or n fails; a hash >= n acts
  // as hash - n.
  Bytes pub(64), sig(64);
  ASSERT_TRUE(P256PublicKey(nm1.data(), pub.data()));
  ASSERT_TRUE(P256Sign(nm1.data(), h.data(), sig.data()));
  EXPECT_TRUE(P256Verify(pub.data(), h.data(), sig.data()));
  auto neg = ctest::RunPython("print('%064x' % (0x" + std::string(kN256) + " - 0x" + Hex(sig.data() + 32, 32) + "))\n");
  // Only 64 digits are taken, which drops the line break that Python's print adds.
  Bytes flipped = Cat(Bytes(sig.begin(), sig.begin() + 32), Unhex(neg.substr(0, 64)));
  // Negating s negates the point the verifier computes. A point and its negative share the same x,
  // and r is compared with x only.
  EXPECT_TRUE(P256Verify(pub.data(), h.data(), flipped.data()));
  // In this order: r = 0, r = n and s = n, each with the other half left as signed.
  for (const Bytes& bad : {Cat(Bytes(32, 0), Bytes(sig.begin() + 32, sig.end())), Cat(n, Bytes(sig.begin() + 32, sig.end())),
                           Cat(Bytes(sig.begin(), sig.begin() + 32), n)})
    EXPECT_FALSE(P256Verify(pub.data(), h.data(), bad.data()));
  Bytes small(32, 0), big = n;
  small[31] = 3;
  big[31] += 3;  // n + 3, no carry: n ends in 0x51
  ASSERT_TRUE(P256Sign(nm1.data(), small.data(), sig.data()));
  EXPECT_TRUE(P256Verify(pub.data(), big.data(), sig.data()));
}

TEST(ZNistCurves, CavpEcdhSharedValues) {
  // Static-unified ZZ-only validity vectors: the row passes when our ECDH of
  // the IUT key with the CAVS point gives Z and the IUT key gives its stated
  // public point.
  for (const char* file : {"KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax",
                           "KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_resp.fax"}) {
    // Characters 1 and 2 of a section header name the parameter set: EC is run with 32 bytes and
    // ED with 48, and the other sections are skipped. The row is printed at Result, once all the
    // values before it have been collected.
    auto rows = ctest::WordRows(ctest::RunPython(
        "cur = None\nr = {}\n"
        "for line in open('" + ctest::VectorDir() + "/asymmetric/ECDH/" + file + "'):\n"
        "  line = line.strip()\n"
        "  if line.startswith('[E') and ' - ' in line: cur = line[1:3]\n"
        "  k, _, v = line.partition(' = ')\n"
        "  if cur not in ('EC', 'ED') or not v: continue\n"
        "  r[k] = v\n"
        "  if k == 'Result':\n"
        "    print(32 if cur == 'EC' else 48, r['dsIUT'], r['QsIUTx'], r['QsIUTy'], r['QsCAVSx'], r['QsCAVSy'], r['Z'], v[0])\n"));
    ASSERT_EQ(rows.size(), 60u) << file;
    for (const auto& r : rows) {
      size_t w = size_t(std::stoi(r[0]));
      Bytes d = Fit(r[1], w), peer = Cat(Fit(r[4], w), Fit(r[5], w)), z(w), pub(2 * w);
      bool ok = w == 32 ? P256Ecdh(d.data(), peer.data(), z.data()) : P384Ecdh(d.data(), peer.data(), z.data());
      // ok carries over from step to step, so a failed exchange skips the later checks and their
      // outputs are not looked at.
      ok = ok && (w == 32 ? P256PublicKey(d.data(), pub.data()) : P384PublicKey(d.data(), pub.data()));
      ok = ok && z == Fit(r[6], w) && pub == Cat(Fit(r[2], w), Fit(r[3], w));
      // A row marked as failing may be wrong in the peer point, in Z or in the stated public key.
      // It is enough that one of the checks turns ok false.
      EXPECT_EQ(ok, r[7] == "P") << file << " " << r[1];
    }
  }
}

// Scalars whose signed digits carry all the way (all 8s, all 0xF nibbles,
// all 5-bit digits 16 or 15, n - 1) or whose 64-bit limbs sit at their
// edges, through the fixed-base table (public keys), the windowed
// multiplication (ECDH) and signing, against Python's keys and secrets.
TEST(ZNistCurves, EdgeScalarsMatchPython) {
  // The generator has a fixed seed, so the random scalars are the same on every run and a failure
  // can be repeated. Each curve has one peer key for all its scalars.
  auto rows = ctest::WordRows(ctest::RunPython(
      "import random\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "C = {32: ec.SECP256R1(), 48: ec.SECP384R1()}\n"
      "N = {32: 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551,\n"
      "     48: 0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973}\n"
      "r = random.Random(45)\n"
      "for w in (32, 48):\n"
      "  n, b = N[w], 8 * w\n"
      "  ds = [1, 2, 3, n - 1, n - 2, n - 3, 2**(b - 1) - 1, 2**(b - 2), int('8' * (2 * w - 1), 16),\n"
      "        int('7' * 2 * w, 16), int('f0' * w, 16) % n, int('0f' * w, 16), 2**(b - 64) - 1, n - 2**64,\n"
      "        2**64 - 1, 2**128 + 2**64 - 1, sum(16 << (5 * i) for i in range((b - 1) // 5)),\n"
      "        sum(15 << (5 * i) for i in range((b - 1) // 5))] + [r.randrange(1, n) for _ in range(4)]\n"
      "  peer = ec.derive_private_key(r.randrange(1, n), C[w])\n"
      "  pn = peer.public_key().public_numbers()\n"
      "  for d in ds:\n"
      "    k = ec.derive_private_key(d, C[w]); p = k.public_key().public_numbers()\n"
      "    print(w, '%0*x' % (2 * w, d), '%0*x%0*x' % (2 * w, p.x, 2 * w, p.y),\n"
      "          '%0*x%0*x' % (2 * w, pn.x, 2 * w, pn.y), k.exchange(ec.ECDH(), peer.public_key()).hex())\n"));
  // 18 fixed scalars and 4 random ones make 22 for each curve, and 44 for both.
  ASSERT_EQ(rows.size(), 44u);
  for (const auto& r : rows) {
    size_t w = size_t(std::stoi(r[0]));
    Bytes d = Unhex(r[1]), peer = Unhex(r[3]);
    Bytes pub(2 * w), secret(w), sig(2 * w), hash(w, 0x5A);
    bool p256 = w == 32;
    ASSERT_TRUE(p256 ? P256PublicKey(d.data(), pub.data()) : P384PublicKey(d.data(), pub.data())) << r[1];
    EXPECT_EQ(Hex(pub), r[2]) << r[1];
    ASSERT_TRUE(p256 ? P256Ecdh(d.data(), peer.data(), secret.data()) : P384Ecdh(d.data(), peer.data(), secret.data()));
    EXPECT_EQ(Hex(secret), r[4]) << r[1];
    ASSERT_TRUE(p256 ? P256Sign(d.data(), hash.data(), sig.data()) : P384Sign(d.data(), hash.data(), sig.data()));
    // The signature is not compared with Python's; it is verified with the public key that was
    // matched against Python's just above.
    EXPECT_TRUE(Verify(int(w), pub, hash, sig)) << r[1];
  }
}

// Signatures built so that the verifier's double multiplication meets its
// exceptional sums: with the key G, hash r and s = r give u1 = u2 = 1, so G
// is added to G (a doubling inside the addition) and the result 2G must
// verify; s = n - r with hash n - r gives u1 = 1, u2 = n - 1, so G meets -G
// and the sum is the point at infinity, which must not verify.
TEST(ZNistCurves, VerifierExceptionalSums) {
  // r is the x coordinate of 2G modulo n, so a verifier that doubles G correctly lands exactly on
  // r.
  auto rows = ctest::WordRows(ctest::RunPython(
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "for w, c, n in ((32, ec.SECP256R1(), 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551),\n"
      "                (48, ec.SECP384R1(), 0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973)):\n"
      "  g = ec.derive_private_key(1, c).public_key().public_numbers()\n"
      "  r = ec.derive_private_key(2, c).public_key().public_numbers().x % n\n"
      "  print(w, '%0*x%0*x' % (2 * w, g.x, 2 * w, g.y), '%0*x' % (2 * w, r), '%0*x' % (2 * w, n - r))\n"));
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    int w = std::stoi(r[0]);
    Bytes key = Unhex(r[1]), rr = Unhex(r[2]), nr = Unhex(r[3]);
    // The hash, r and s are all the same number, so both quotients hash / s and r / s are 1.
    EXPECT_TRUE(Verify(w, key, rr, Cat(rr, rr))) << w;
    // Here r / s is r / (n - r), which is -1 modulo n. The sum has no x coordinate to compare with
    // r, so the verifier must detect infinity and refuse.
    EXPECT_FALSE(Verify(w, key, nr, Cat(rr, nr))) << w;
  }
}
