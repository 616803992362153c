// Big integers, the RSA primitive, PKCS#1 v1.5 and PSS signatures.
#include "ZClasses/Crypto/PublicKey/ZRsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "CryptoTestUtil.h"
#include "support/ZTestSupport.h"
#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Crypto/ZSha1.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;
using ctest::Unhex;

namespace {

// A key whose two values are released when the test's key goes out of scope.
struct Key {
  // Only n and exponent are filled here; the factor fields that the CRT test sets stay as ZRsaKey
  // constructs them.
  ZRsaKey k;
  Key(const Bytes& n, const Bytes& e) {
    BigIntFromBytes(&k.n, n.data(), int(n.size()));
    // The one exponent slot serves both directions: tests pass e to build a public key and d to
    // build a private one over the same n.
    BigIntFromBytes(&k.exponent, e.data(), int(e.size()));
  }
  // Takes whole bytes, two hex digits each, so values printed by Python's %x must go through Even
  // first.
  Key(const std::string& n, const std::string& e) : Key(Unhex(n), Unhex(e)) {}
  ~Key() {
    BigIntFree(&k.n);
    BigIntFree(&k.exponent);
  }
  // Length in bytes, which is also the length of a signature under this key; a 2049-bit modulus
  // gives 257.
  int Size() const { return BigIntLength(&k.n); }
};

// Python's %x prints no leading zero, so 65537 arrives as the five digits 10001 and becomes 010001
// before it can be read as bytes.
std::string Even(std::string h) { return h.size() % 2 ? "0" + h : h; }

// Computes b^e mod m from hex text and returns it the way Python's %x would print it, so rows
// compare as strings. Leading zeros are stripped down to one digit, which turns a zero result from
// 00 into 0.
std::string ModExpHex(const std::string& b, const std::string& e, const std::string& m) {
  Bytes bb = Unhex(Even(b)), eb = Unhex(Even(e)), mb = Unhex(Even(m));
  ZBigInt B, E, M, out;
  BigIntFromBytes(&B, bb.data(), int(bb.size()));
  BigIntFromBytes(&E, eb.data(), int(eb.size()));
  BigIntFromBytes(&M, mb.data(), int(mb.size()));
  BigIntModExp(&B, &E, &M, &out);
  // An output that was never filled becomes a word no hex row can equal, so a refused
  // exponentiation shows up as a mismatch. The text is copied out of mag before the integers are
  // freed below.
  std::string r = BigIntIsEmpty(&out) ? "empty" : Hex(out.mag, size_t(BigIntLength(&out)));
  BigIntFree(&B);
  BigIntFree(&E);
  BigIntFree(&M);
  BigIntFree(&out);
  while (r.size() > 1 && r[0] == '0') r.erase(0, 1);
  return r;
}

// Hash callback for the generic PSS functions. A request for fewer than 20 bytes gets the leading
// part of the digest; a longer one leaves the bytes after the twentieth untouched.
void PssSha1(const void* data, int length, uint8_t* out, int outLength) {
  uint8_t d[20];
  Sha1(data, length, d);
  memcpy(out, d, size_t(outLength < 20 ? outLength : 20));
}

}  // namespace

TEST(ZBigInt, ModExpMatchesPythonPowOnOddAndEvenModuli) {
  std::string out = ctest::RunPython(
      "import random\nr = random.Random(28)\n"
      "for bits in [8, 31, 32, 33, 64, 127, 256, 521, 1024, 2048]:\n"
      "  for odd in [True, False]:\n"
      "    if not odd and bits > 600: continue\n"
      "    m = r.getrandbits(bits) | (1 << (bits - 1))\n"
      "    m = m | 1 if odd else m & ~1\n"
      "    b = r.getrandbits(bits + 40)\n"
      "    e = r.getrandbits(min(bits, 300)) | 1\n"
      "    print('%x %x %x %x' % (b, e, m, pow(b, e, m)))\n"
      "    print('%x %x %x %x' % (b % m, 0, m, pow(b, 0, m)))\n"
      "# carry edges of the 64-bit limbs: all-ones moduli, bases next to them,\n"
      "# short (public) and long (secret) exponents\n"
      "for bits in [64, 128, 1024, 2048]:\n"
      "  for m in [2**bits - 1, 2**(bits - 1) + 1, 2**bits - 2**(bits // 2) - 1]:\n"
      "    for b in [m - 1, m - 2, 2**(bits - 1), 2**64 - 1]:\n"
      "      for e in [65537, 3, 2**bits - 1, r.getrandbits(bits) | 2**(bits - 1)]:\n"
      "        print('%x %x %x %x' % (b, e, m, pow(b, e, m)))\n"
      "print('5 3 1 0')\n");
  auto rows = ctest::WordRows(out);
  // A complete run gives 229 rows: 18 size and parity pairs with two rows each, 4 * 3 * 4 * 4 =
  // 192 edge rows, and the modulus 1 row. The lower bound catches a script that stopped early,
  // which would otherwise leave little or nothing to compare.
  ASSERT_GT(rows.size(), 30u) << out;
  // Both product paths: MULX and the portable one.
  for (uint32_t off : {0u, uint32_t(kCpuBmi2)}) {
    // The argument names the features to switch off, so 0 leaves the processor's own set and the
    // second pass runs without BMI2.
    CpuSetFeatureOverride(off);
    for (const auto& r : rows) EXPECT_EQ(ModExpHex(r[0], r[1], r[2]), r[3]) << r[0] << "^" << r[1] << " mod " << r[2];
  }
  // The override outlasts the loop, so it is cleared for the tests that run after this one.
  CpuSetFeatureOverride(0);
}

// The 32-bit Montgomery entry points (BytesToLimbs, MontMul, LimbsToBigInt)
// put together as the modular exponentiation's steps describe: into the
// Montgomery form with R^2, one square and one product per exponent bit, out
// with a product by one. Python's pow is the oracle; the moduli include
// all-ones limbs and a top limb of 1, where the last subtraction decides.
TEST(ZBigInt, ThirtyTwoBitMontgomeryStepsMatchPythonPow) {
  const std::string out = ctest::RunPython(
      "import random\nr = random.Random(82)\n"
      "ms = [2**64 - 1, 2**96 + 1, 2**1024 - 2**512 - 1, 0xfffffffb]\n"
      "ms += [r.getrandbits(b) | (1 << (b - 1)) | 1 for b in (33, 255, 2048)]\n"
      "for m in ms:\n"
      "  for b, e in ((m - 1, 65537), (r.getrandbits(m.bit_length() + 20), r.getrandbits(200) | 1), (2, m - 2)):\n"
      "    print('%x %x %x %x' % (b, e, m, pow(b, e, m)))\n");
  const auto rows = ctest::WordRows(out);
  // Seven moduli with three base and exponent pairs each.
  ASSERT_EQ(rows.size(), 21u) << out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row[2]);
    const Bytes b = Unhex(Even(row[0])), e = Unhex(Even(row[1])), m = Unhex(Even(row[2]));
    // Bytes rounded up to whole 32-bit limbs: 2^96 + 1 has 13 bytes and needs 4 limbs, and the
    // 33-bit modulus has 5 bytes and needs 2, both with a top limb of 1.
    const int L = int((m.size() + 3) / 4);
    // All operands have the modulus's limb count. t is scratch shared by the calls, two limbs
    // longer to hold the carries of the running sum.
    std::vector<uint32_t> n(L), base(L), rr(L), baseR(L), acc(L), sq(L), prod(L), one(L), t(L + 2);
    BytesToLimbs(m.data(), int(m.size()), n.data(), L);
    // n' = -n^-1 mod 2^32 (Newton), and R^2 mod n through the big integers.
    uint32_t inv = 1;
    // For odd n[0] the start value 1 is a correct inverse modulo 2, and each step doubles the
    // number of correct low bits: 1, 2, 4, 8, 16, 32. Five steps are therefore enough for a 32-bit
    // limb, and an even modulus would have no inverse at all.
    for (int i = 0; i < 5; i++) inv *= 2 - n[0] * inv;
    // The negated inverse is what lets a multiple of n be added to clear the lowest limb, so that
    // the sum can be shifted down exactly.
    const uint32_t n0inv = 0u - inv;
    // R is 2^(32L), so R^2 is 2^(64L): a one byte followed by 8L zero bytes. For L = 2 that is 17
    // bytes holding 2^128.
    Bytes r2(size_t(8 * L) + 1, 0);
    r2[0] = 1;
    ZBigInt R2, M, q;
    ASSERT_TRUE(BigIntFromBytes(&R2, r2.data(), int(r2.size())));
    ASSERT_TRUE(BigIntFromBytes(&M, m.data(), int(m.size())));
    // The division leaves the remainder in its first argument, so R2 now holds R^2 mod n; the
    // quotient in q is not needed.
    BigIntDivMod(&R2, &M, &q);
    BytesToLimbs(R2.mag, BigIntLength(&R2), rr.data(), L);
    // The base reduced first (bytes beyond 4L would be dropped otherwise).
    ZBigInt B;
    ASSERT_TRUE(BigIntFromBytes(&B, b.data(), int(b.size())));
    BigIntDivMod(&B, &M, &q);
    BytesToLimbs(B.mag, BigIntLength(&B), base.data(), L);
    one[0] = 1;
    // MontMul(a, b) yields a * b / R mod n, so multiplying by R^2 leaves base * R, the Montgomery
    // form.
    MontMul(base.data(), rr.data(), n.data(), L, n0inv, baseR.data(), t.data());
    // The same conversion applied to 1 gives R mod n, the neutral element the accumulator must
    // start from.
    MontMul(one.data(), rr.data(), n.data(), L, n0inv, acc.data(), t.data());
    // Exponent bits are taken from the most significant down. Leading zero bits do no harm,
    // because squaring the Montgomery one gives it back.
    for (uint8_t byte : e) {
      for (int bit = 7; bit >= 0; bit--) {
        // Square and product go to buffers of their own, so acc stays intact as an input until the
        // choice below.
        MontMul(acc.data(), acc.data(), n.data(), L, n0inv, sq.data(), t.data());
        MontMul(sq.data(), baseR.data(), n.data(), L, n0inv, prod.data(), t.data());
        // Both results are computed for each bit and one is kept. For exponent 5, binary 101, acc
        // goes from 1 to b, then b^2, then b^4 * b = b^5.
        acc = (byte >> bit) & 1 ? prod : sq;
      }
    }
    // Multiplying by the plain 1, not its Montgomery form, divides by R once more and brings the
    // result back to ordinary form.
    MontMul(acc.data(), one.data(), n.data(), L, n0inv, prod.data(), t.data());
    ZBigInt result;
    ASSERT_TRUE(LimbsToBigInt(prod.data(), L, &result));
    std::string got = Hex(result.mag, size_t(BigIntLength(&result)));
    while (got.size() > 1 && got[0] == '0') got.erase(0, 1);
    EXPECT_EQ(got, row[3]);
    for (ZBigInt* v : {&R2, &M, &q, &B, &result}) BigIntFree(v);
  }
  // BytesToLimbs keeps the low 4L bytes, least significant limb first.
  const Bytes wide = Unhex("aabbccdd0102030405060708");
  // Nonzero start values make sure both limbs are really written. The twelve input bytes exceed
  // the eight that fit, so aabbccdd must vanish.
  uint32_t limbs[2] = {9, 9};
  BytesToLimbs(wide.data(), int(wide.size()), limbs, 2);
  EXPECT_EQ(limbs[0], 0x05060708u);
  EXPECT_EQ(limbs[1], 0x01020304u);
}

TEST(ZBigInt, DivisionMultiplicationAndExport) {
  Bytes xb = Unhex("0102030405060708090a0b0c0d0e0f"), db = Unhex("00000fff");
  ZBigInt x, d, q;
  ASSERT_TRUE(BigIntFromBytes(&x, xb.data(), int(xb.size())));
  ASSERT_TRUE(BigIntFromBytes(&d, db.data(), int(db.size())));
  // Leading zero bytes are dropped on import: 00000fff is stored as 0fff.
  EXPECT_EQ(BigIntLength(&d), 2);
  // Afterwards x holds the remainder and q the quotient. The comparison below removes one hex zero
  // where the top byte is under 16, since Python prints none.
  BigIntDivMod(&x, &d, &q);
  // Checked against Python's divmod.
  EXPECT_EQ(ctest::RunPython("print('%x %x' % divmod(0x0102030405060708090a0b0c0d0e0f, 0xfff))\n"),
            Hex(q.mag, size_t(BigIntLength(&q))).erase(0, q.mag[0] < 16 ? 1 : 0) + " " +
                Hex(x.mag, size_t(BigIntLength(&x))).erase(0, x.mag[0] < 16 ? 1 : 0) + "\n");
  // Division by zero keeps x and sets the quotient to zero; q may be x itself.
  uint8_t zero = 0, seven = 7, big[3] = {1, 0, 0};
  ZBigInt z, y;
  BigIntFromBytes(&z, &zero, 1);
  BigIntFromBytes(&y, big, 3);
  BigIntDivMod(&y, &z, &q);
  EXPECT_EQ(BigIntLength(&y), 3);
  EXPECT_EQ(q.mag[0], 0);
  BigIntFromBytes(&z, &seven, 1);
  // With y as both dividend and quotient, the quotient is what remains in it; the remainder 2 is
  // lost.
  BigIntDivMod(&y, &z, &y);  // 65536 / 7 = 9362 = 0x2492
  EXPECT_EQ(Hex(y.mag, size_t(BigIntLength(&y))), "2492");
  // The product has no leading zero byte; an empty operand gives zero.
  ZBigInt empty;
  // 9362 * 7 = 65534, which is fffe and fits two bytes.
  BigIntMul(&y, &z);
  EXPECT_EQ(Hex(y.mag, size_t(BigIntLength(&y))), "fffe");
  BigIntMul(&y, &empty);
  EXPECT_EQ(BigIntLength(&y), 1);
  EXPECT_EQ(y.mag[0], 0);
  // Export pads in front and releases; width 0 keeps the value.
  uint8_t out[4] = {9, 9, 9, 9};
  BigIntToBytes(&z, out, 0);
  EXPECT_FALSE(BigIntIsEmpty(&z));
  BigIntToBytes(&z, out, 4);
  EXPECT_EQ(Hex(out, 4), "00000007");
  EXPECT_TRUE(BigIntIsEmpty(&z));
  // Bad counts keep the old value; all zero bytes make a one-byte zero.
  uint8_t zeros[5] = {};
  EXPECT_FALSE(BigIntFromBytes(&y, zeros, 0));
  EXPECT_TRUE(BigIntFromBytes(&y, zeros, 5));
  EXPECT_EQ(BigIntLength(&y), 1);
  // An integer that was never filled compares equal to a stored zero.
  EXPECT_EQ(BigIntCompare(&y, &empty), 0);
  for (ZBigInt* v : {&x, &d, &q, &z, &y}) BigIntFree(v);
}

TEST(ZRsa, NistSigVer15AndPss) {
  struct File {
    const char* path;
    bool pss;
  };
  for (File f : {File{"/asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", false},
                 File{"/asymmetric/RSA/FIPS_186-2/SigVerPSS_186-3.rsp", true}}) {
    auto recs = ctest::ReadVectorFile(ctest::VectorDir() + f.path);
    ASSERT_FALSE(recs.empty()) << f.path;
    std::string n;
    int checked = 0;
    for (const auto& r : recs) {
      // The modulus stands once ahead of the records that use it, so it is carried forward until
      // the next one appears.
      if (r.Has("n")) n = r.Get("n");
      if (!r.Has("S")) continue;
      std::string alg = r.Get("SHAAlg");
      // Zero marks a hash with no verifier in this test; those records are skipped below and do
      // not count as checked.
      int bits = alg == "SHA256" ? 256 : alg == "SHA384" ? 384 : alg == "SHA512" ? 512 : 0;
      if (!bits) continue;
      Key key(n, r.Get("e"));
      Bytes msg = Unhex(r.Get("Msg")), sig = Unhex(r.Get("S"));
      int sLen = int(r.Get("SaltVal").size() / 2);
      // A salt of 00 is the file's way of writing no salt. Taken by its length it would count as
      // one byte, and the PSS check would look for the wrong layout.
      if (r.Get("SaltVal") == "00") sLen = 0;
      bool ok;
      if (!f.pss) {
        ok = bits == 256   ? RsaPkcs1Verify256(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()))
             : bits == 384 ? RsaPkcs1Verify384(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()))
                           : RsaPkcs1Verify512(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()));
      } else {
        ok = bits == 256 ? RsaPssVerify256(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()), sLen)
             : bits == 384
                 ? RsaPssVerify384(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()), sLen)
                 : RsaPssVerify512(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()), sLen);
      }
      // The expected result is a pass only if the field starts with P, so wrongly accepted
      // signatures fail the test as well as wrongly refused ones.
      EXPECT_EQ(ok, r.Get("Result").rfind("P", 0) == 0) << f.path << " " << r.Get("Msg").substr(0, 16);
      checked++;
    }
    // Guards against a reader or filter change that skips nearly all records and would let the
    // test pass without testing.
    EXPECT_GT(checked, 100) << f.path;
  }
}

// PSS is random only through its salt, so supplying the published salt makes the signature
// reproducible byte for byte. The script cuts the text into one section per key; the header for
// the exponent occurs twice in it, so the search for d starts after the public exponent's heading.
TEST(ZRsa, Rfc8017PssExamplesThroughTheSaltedSigner) {
  // pss-vect.txt: hex bytes in blocks under "# " headers; SHA-1 throughout.
  std::string out = ctest::RunPython(
      "import re\nt = open('" + ctest::VectorDir() +
      "/asymmetric/RSA/pkcs-1v2-1d2-vec/pss-vect.txt').read()\n"
      "for ex in t.split('# Example')[1:]:\n"
      "  def blk(name, s):\n"
      "    i = s.index('# ' + name)\n"
      "    body = s[i:].split('\\n', 1)[1]\n"
      "    return ''.join(re.match(r'([0-9a-f \\n]*)', body).group(1).split())\n"
      "  n = blk('Modulus:', ex); e = blk('Exponent:', ex)\n"
      "  priv = ex[ex.index('# Public exponent:'):]; d = blk('Exponent:', priv)\n"
      "  for part in ex.split('# PSS Example')[1:]:\n"
      "    print(n, e, d, blk('Message to be signed:', part), blk('Salt:', part), blk('Signature:', part))\n");
  auto rows = ctest::WordRows(out);
  ASSERT_EQ(rows.size(), 60u) << out.substr(0, 400);
  for (const auto& r : rows) {
    Key priv(r[0], r[2]), pub(r[0], r[1]);
    Bytes msg = Unhex(r[3]), salt = Unhex(r[4]);
    Bytes sig(size_t(priv.Size()));
    ASSERT_TRUE(RsaPssSignSalted(PssSha1, 20, &priv.k, msg.data(), int(msg.size()), salt.data(),
                                 int(salt.size()), sig.data()));
    EXPECT_EQ(Hex(sig), r[5]);
    EXPECT_TRUE(RsaPssVerify(PssSha1, 20, &pub.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()), 20));
    // One changed bit in the signature must be enough for a refusal, which shows that the
    // acceptance above depends on the content.
    sig.back() ^= 1;
    EXPECT_FALSE(RsaPssVerify(PssSha1, 20, &pub.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()), 20));
  }
}

TEST(ZRsa, WycheproofPkcs1AndPss) {
  struct File {
    const char* name;
    int bits;
    bool pss;
  };
  for (File f : {File{"rsa_signature_2048_sha256_test.json", 256, false},
                 File{"rsa_signature_3072_sha384_test.json", 384, false},
                 File{"rsa_signature_4096_sha512_test.json", 512, false},
                 File{"rsa_pss_2048_sha256_mgf1_32_test.json", 256, true},
                 File{"rsa_pss_2048_sha384_mgf1_48_test.json", 384, true},
                 File{"rsa_pss_4096_sha512_mgf1_64_test.json", 512, true}}) {
    auto rows = ctest::WycheproofRows(
        f.name, {"g['publicKey']['modulus']", "g['publicKey']['publicExponent']", "g.get('sLen', 0)",
                 "g.get('mgfSha', g['sha'])", "t['msg']", "t['sig']", "t['result']", "t['tcId']"});
    ASSERT_FALSE(rows.empty()) << f.name;
    // Both product paths: MULX and the portable one.
    for (size_t i = 0; i < 2 * rows.size(); i++) {
      // The index runs over the rows twice, first with all processor features and then without
      // BMI2. With 100 rows, i = 130 is row 30 on the second pass.
      const auto& r = rows[i % rows.size()];
      CpuSetFeatureOverride(i < rows.size() ? 0u : uint32_t(kCpuBmi2));
      Key key(r[0], r[1]);
      Bytes msg = Unhex(r[4]), sig = Unhex(r[5]);
      int sLen = std::stoi(r[2]);
      bool ok;
      if (f.pss) {
        ok = f.bits == 256 ? RsaPssVerify256(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()), sLen)
             : f.bits == 384
                 ? RsaPssVerify384(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()), sLen)
                 : RsaPssVerify512(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()), sLen);
      } else {
        ok = f.bits == 256 ? RsaPkcs1Verify256(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()))
             : f.bits == 384 ? RsaPkcs1Verify384(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()))
                             : RsaPkcs1Verify512(&key.k, msg.data(), int(msg.size()), sig.data(), int(sig.size()));
      }
      // Acceptable cases are pinned as refused: encoding and comparing
      // accepts exactly the canonical block.
      bool want = r[6] == "valid";
      EXPECT_EQ(ok, want) << f.name << " tcId " << r[7] << " " << r[6];
    }
    CpuSetFeatureOverride(0);
  }
}

// OpenSSL makes the key, Python signs with it for the verifiers here, and the signatures made here
// are collected and handed back to Python. Agreement in both directions rules out a signer and
// verifier that share the same mistake.
TEST(ZRsa, OddSizedModulusAgainstPythonBothWays) {
  // A 2049-bit key: PSS puts one zero byte in front of the encoded message.
  // (OpenSSL makes a two-prime 2049-bit request 2048 bits; three primes keep
  // the odd size, and signing here does not use the primes.)
  std::string dir = ztest::MakeTempDir("rsa2049");
  std::string pem = dir + "/k.pem";
  ASSERT_EQ(ztest::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2049 -pkeyopt rsa_keygen_primes:3 -out " +
                              ztest::ShellQuote(pem) + " 2>&1"),
            0);
  std::string head =
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import padding\n"
      "k = serialization.load_pem_private_key(open('" + pem + "','rb').read(), None)\n"
      "pn = k.private_numbers(); n = pn.public_numbers.n\n"
      "H = {256: hashes.SHA256(), 384: hashes.SHA384(), 512: hashes.SHA512()}\n"
      "def pss(b): return padding.PSS(mgf=padding.MGF1(H[b]), salt_length=b // 8)\n";
  auto keyRows = ctest::WordRows(ctest::RunPython(
      head + "print('%x %x %x' % (n, pn.public_numbers.e, pn.d))\n"
             "for b in (256, 384, 512):\n"
             "  print(k.sign(b'abc', padding.PKCS1v15(), H[b]).hex(), k.sign(b'abc', pss(b), H[b]).hex())\n"));
  // One row with n, e and d, then one row per hash with its PKCS#1 v1.5 and PSS signatures.
  ASSERT_EQ(keyRows.size(), 4u);
  Key pub(Even(keyRows[0][0]), Even(keyRows[0][1])), priv(Even(keyRows[0][0]), Even(keyRows[0][2]));
  ASSERT_EQ(RsaModulusBits(&pub.k), 2049);
  // 2049 bits are 256 full bytes and one bit, so the modulus takes 257 bytes and its top byte is
  // 1.
  ASSERT_EQ(pub.Size(), 257);
  const char* msg = "abc";
  std::string check;
  int bits[3] = {256, 384, 512};
  for (int i = 0; i < 3; i++) {
    Bytes p1 = Unhex(keyRows[1 + i][0]), ps = Unhex(keyRows[1 + i][1]);
    // The pointers pick the functions for this round's hash, so the three sizes run through the
    // same checks.
    bool (*v15)(const ZRsaKey*, const void*, int, const uint8_t*, int) =
        i == 0 ? RsaPkcs1Verify256 : i == 1 ? RsaPkcs1Verify384 : RsaPkcs1Verify512;
    bool (*vps)(const ZRsaKey*, const void*, int, const uint8_t*, int, int) =
        i == 0 ? RsaPssVerify256 : i == 1 ? RsaPssVerify384 : RsaPssVerify512;
    bool (*s15)(const ZRsaKey*, const void*, int, uint8_t*) =
        i == 0 ? RsaPkcs1Sign256 : i == 1 ? RsaPkcs1Sign384 : RsaPkcs1Sign512;
    bool (*sps)(const ZRsaKey*, const void*, int, uint8_t*, int) =
        i == 0 ? RsaPssSign256 : i == 1 ? RsaPssSign384 : RsaPssSign512;
    EXPECT_TRUE(v15(&pub.k, msg, 3, p1.data(), int(p1.size()))) << bits[i];
    EXPECT_TRUE(vps(&pub.k, msg, 3, ps.data(), int(ps.size()), bits[i] / 8)) << bits[i];
    // One byte short, even with the value unchanged, is refused.
    EXPECT_FALSE(v15(&pub.k, msg, 3, p1.data() + 1, int(p1.size()) - 1));
    Bytes a(257), b(257), b2(257);
    ASSERT_TRUE(s15(&priv.k, msg, 3, a.data()));
    ASSERT_TRUE(sps(&priv.k, msg, 3, b.data(), bits[i] / 8));
    ASSERT_TRUE(sps(&priv.k, msg, 3, b2.data(), bits[i] / 8));
    EXPECT_NE(b, b2);  // a fresh salt each time
    EXPECT_EQ(a, p1);  // PKCS#1 v1.5 is deterministic
    // Each check becomes a line of Python, run together after the loop. A bad signature makes
    // verify raise, so the final ok is printed only if all six are accepted.
    check += "k.public_key().verify(bytes.fromhex('" + Hex(a) + "'), b'abc', padding.PKCS1v15(), H[" +
             std::to_string(bits[i]) + "])\n";
    check += "k.public_key().verify(bytes.fromhex('" + Hex(b) + "'), b'abc', pss(" + std::to_string(bits[i]) +
             "), H[" + std::to_string(bits[i]) + "])\n";
  }
  EXPECT_EQ(ctest::RunPython(head + check + "print('ok')\n"), "ok\n");
  // A signature block whose leading byte is not zero is refused: sign a
  // value whose top byte is set by hand: s = m^d for m = 2^2048 < n.
  Bytes m(257, 0);
  m[0] = 1;
  Bytes s(257);
  // Applying d directly skips the encoding step, so the verifier's public operation recovers a
  // block that starts with 1.
  ASSERT_TRUE(RsaPrimitive(&priv.k, m.data(), 257, s.data()));
  EXPECT_FALSE(RsaPssVerify256(&pub.k, msg, 3, s.data(), 257, 32));
  ztest::RemoveTree(dir);
}

TEST(ZRsa, RefusedKeysAndSizes) {
  Bytes sig(64, 1), out(128, 0xEE);
  // Even modulus, modulus 1.
  Key even(std::string(126, 'c') + "c2", "010001"), one("01", "03");
  EXPECT_FALSE(RsaPrimitive(&even.k, sig.data(), 1, out.data()));
  EXPECT_FALSE(RsaPrimitive(&one.k, sig.data(), 1, out.data()));
  // A 512-bit key cannot hold an SHA-512 PKCS#1 block (needs 94 bytes):
  // signing fails with a zeroed output.
  std::string n512 = "c0";
  // One byte c0, 62 bytes e1 and a final e9 make 64 bytes: the top bit is set, so the size is
  // exactly 512 bits, and the last byte keeps the modulus odd.
  for (int i = 0; i < 62; i++) n512 += "e1";
  n512 += "e9";
  Key small(n512, "03");
  ASSERT_EQ(small.Size(), 64);
  // The 94 bytes are a 64-byte digest, its 19-byte algorithm prefix and at least 11 bytes of
  // padding, against the 64 this key offers.
  EXPECT_FALSE(RsaPkcs1Sign512(&small.k, "x", 1, out.data()));
  EXPECT_EQ(Hex(out.data(), 64), std::string(128, '0'));
  // A value at or above n is refused.
  Bytes n = Unhex(n512);
  EXPECT_FALSE(RsaPrimitive(&small.k, n.data(), 64, out.data()));
  // Salt 65 refused; SHA-512 with salt 64 needs emLen >= 130.
  EXPECT_FALSE(RsaPssSign256(&small.k, "x", 1, out.data(), 65));
  // Earlier failures may have left zeros in the buffer; refilling it lets the check below show
  // that this call cleared it.
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_FALSE(RsaPssSign512(&small.k, "x", 1, out.data(), 64));
  EXPECT_EQ(Hex(out.data(), 64), std::string(128, '0'));
  // Salt 0 is deterministic.
  Bytes a(64), b(64);
  // A null message is valid when its length is 0.
  ASSERT_TRUE(RsaPssSign256(&small.k, nullptr, 0, a.data(), 0));
  ASSERT_TRUE(RsaPssSign256(&small.k, nullptr, 0, b.data(), 0));
  EXPECT_EQ(a, b);
}

// The private operation through the factors (blinded, checked against e)
// against the plain exponentiation with d and against python's signatures,
// at 2048 and 4096 bits; inputs near n and near zero included.
TEST(ZRsa, CrtAgreesWithPlainAndPython) {
  auto rows = ctest::WordRows(ctest::RunPython(
      "import random\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.asymmetric import rsa, padding\n"
      "r = random.Random(45)\n"
      "for bits in (2048, 4096):\n"
      "  k = rsa.generate_private_key(65537, bits); pn = k.private_numbers(); n = pn.public_numbers.n\n"
      "  msg = r.randbytes(r.randrange(0, 200))\n"
      "  xs = [r.randrange(n), n - 1, 1, 0, n - 2**64]\n"
      "  print('%x %x %x %x %x %x %x %x' % (n, pn.public_numbers.e, pn.d, pn.p, pn.q, pn.dmp1, pn.dmq1, pn.iqmp),\n"
      "        msg.hex() or '-', k.sign(msg, padding.PKCS1v15(), hashes.SHA256()).hex(),\n"
      "        ' '.join('%x %x' % (x, pow(x, pn.d, n)) for x in xs))\n"));
  ASSERT_EQ(rows.size(), 2u);
  // Four passes over two rows: each key size runs once with all processor features and once
  // without BMI2.
  for (size_t i = 0; i < 4; i++) {
    const auto& r = rows[i / 2];
    CpuSetFeatureOverride(i % 2 ? uint32_t(kCpuBmi2) : 0u);
    // Eight key numbers, the message, the signature, and five pairs of input and expected result.
    ASSERT_EQ(r.size(), 20u);
    // The lambda returns nothing because ASSERT_TRUE leaves its function with a plain return.
    auto fill = [](ZBigInt* v, const std::string& h) {
      Bytes b = Unhex(Even(h));
      ASSERT_TRUE(BigIntFromBytes(v, b.data(), int(b.size())));
    };
    // Three views of one key: crt has the factors, with d in exponent and the public value in e
    // for the final check; plain has only n and d; pub has n and e.
    ZRsaKey crt, plain, pub;
    fill(&crt.n, r[0]), fill(&crt.exponent, r[2]), fill(&crt.e, r[1]), fill(&crt.p, r[3]), fill(&crt.q, r[4]);
    fill(&crt.dp, r[5]), fill(&crt.dq, r[6]), fill(&crt.qinv, r[7]);
    fill(&plain.n, r[0]), fill(&plain.exponent, r[2]);
    fill(&pub.n, r[0]), fill(&pub.exponent, r[1]);
    int k = BigIntLength(&crt.n);
    // A dash stands for the empty message, which would otherwise leave its column out and shift
    // the rest.
    Bytes msg = r[8] == "-" ? Bytes() : Unhex(r[8]), want = Unhex(r[9]);
    Bytes a(static_cast<size_t>(k)), b(static_cast<size_t>(k));
    ASSERT_TRUE(RsaPkcs1Sign256(&crt, msg.data(), int(msg.size()), a.data()));
    ASSERT_TRUE(RsaPkcs1Sign256(&plain, msg.data(), int(msg.size()), b.data()));
    EXPECT_EQ(Hex(a), Hex(want)) << k;
    EXPECT_EQ(a, b);
    EXPECT_TRUE(RsaPkcs1Verify256(&pub, msg.data(), int(msg.size()), a.data(), k));
    for (size_t i = 10; i + 1 < r.size(); i += 2) {
      Bytes x(static_cast<size_t>(k)), y(static_cast<size_t>(k)), z(static_cast<size_t>(k));
      Bytes xv = Unhex(Even(r[i]));
      // Values are big-endian in a field of k bytes, so short ones are aligned to the right: 1
      // becomes k - 1 zero bytes and a final 01.
      memcpy(x.data() + k - xv.size(), xv.data(), xv.size());
      Bytes yv = Unhex(Even(r[i + 1]));
      memcpy(z.data() + k - yv.size(), yv.data(), yv.size());
      ASSERT_EQ(RsaPrimitiveCrt(&crt, x.data(), k, y.data()), 1) << r[i];
      EXPECT_EQ(y, z) << r[i];
    }
    // A fault in one half (a wrong dp) never leaves: the check refuses it and
    // the signer gives zeros. Factors that do not multiply to n are not used.
    Bytes dp = Unhex(Even(r[5]));
    // Changes dp by 2, so the half computed modulo p comes out wrong while the other stays right.
    dp.back() ^= 2;
    ASSERT_TRUE(BigIntFromBytes(&crt.dp, dp.data(), int(dp.size())));
    EXPECT_FALSE(RsaPkcs1Sign256(&crt, msg.data(), int(msg.size()), a.data()));
    // A result correct modulo only one prime would reveal a factor of n through a gcd, so zeros
    // must replace it.
    EXPECT_EQ(a, Bytes(size_t(k), 0));
    // Restored before the next case, so that q alone is wrong there.
    fill(&crt.dp, r[5]);
    Bytes q = Unhex(Even(r[4]));
    q.back() ^= 6;
    ASSERT_TRUE(BigIntFromBytes(&crt.q, q.data(), int(q.size())));
    // -1 says the factors were not used, as opposed to 1 for a finished operation. The signer
    // below then still produces the correct signature, since n and d are intact.
    EXPECT_EQ(RsaPrimitiveCrt(&crt, want.data(), k, b.data()), -1);
    ASSERT_TRUE(RsaPkcs1Sign256(&crt, msg.data(), int(msg.size()), a.data()));
    EXPECT_EQ(a, want);
    RsaKeyFree(&crt);
    RsaKeyFree(&plain);
    RsaKeyFree(&pub);
  }
  CpuSetFeatureOverride(0);
}
