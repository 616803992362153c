// Curve25519 arithmetic, Ed25519 and X25519.
#include "ZClasses/Crypto/PublicKey/ZCurve25519.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CryptoTestUtil.h"
#include "ZClasses/Crypto/PublicKey/ZEd25519.h"
#include "ZClasses/Crypto/PublicKey/ZShaDigest.h"
#include "ZClasses/Crypto/PublicKey/ZX25519.h"

using namespace zulvar;
using ctest::Bytes;
using ctest::Hex;
using ctest::Unhex;

namespace {

// Little-endian, like the other encodings here: the low byte is 0xed = 256 - 19, and the top byte
// 0x7f leaves bit 255 clear.
const char* kPHex = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";  // p
const char* kLHex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";  // L
// The encoding of the point (0, 1): y = 1 with the sign bit of x clear.
const char* kNeutral = "0100000000000000000000000000000000000000000000000000000000000000";

// Pack reduces mod p, so two elements with different limbs but the same residue give the same
// text. Comparing limbs directly would not allow for that.
std::string PackHex(const Fe25519& f) {
  uint8_t out[32];
  Fe25519Pack(out, &f);
  return Hex(out, 32);
}

std::string EncodeHex(const Ed25519Point& p) {
  uint8_t out[32];
  Ed25519PointEncode(out, &p);
  return Hex(out, 32);
}

// The private key handed to Ed25519Sign is 64 bytes, the seed followed by the public key. Taking
// the halves separately lets a test pair a seed with a foreign public key. The 0xEE fill keeps an
// unwritten signature from looking like the all-zero refusal.
Bytes Sign(const Bytes& seed, const Bytes& pub, const Bytes& msg) {
  Bytes key = seed;
  key.insert(key.end(), pub.begin(), pub.end());
  Bytes sig(64, 0xEE);
  Ed25519Sign(key.data(), msg.data(), int(msg.size()), sig.data());
  return sig;
}

// Only the message length is passed on, so callers must make sure that pub holds 32 bytes and sig
// 64.
bool Verify(const Bytes& pub, const Bytes& msg, const Bytes& sig) {
  return Ed25519Verify(pub.data(), msg.data(), int(msg.size()), sig.data());
}

std::string X25519Hex(const Bytes& k, const Bytes& u) {
  uint8_t out[32];
  X25519ScalarMult(k.data(), u.data(), out);
  return Hex(out, 32);
}

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t x) { return x == 0; });
}

}  // namespace

TEST(ZCurve25519, PackReducesAndUnpackDropsBit255) {
  Fe25519 f;
  Fe25519Unpack(&f, Unhex(kPHex).data());
  EXPECT_EQ(PackHex(f), std::string(64, '0'));  // p packs to zero
  // The limb is changed directly, which gives a value above p that Unpack was never asked to
  // produce.
  f.v[0] += 5;
  EXPECT_EQ(PackHex(f), "05" + std::string(62, '0'));  // p + 5 -> 5
  // 2^255 - 1 (the largest unpackable value) is p + 18.
  Fe25519Unpack(&f, Bytes(32, 0xFF).data());
  EXPECT_EQ(PackHex(f), "12" + std::string(62, '0'));
  // Differences below zero: 0 - 1 is p - 1; 0 - 2^51 is p - 2^51.
  Fe25519 zero = {{0}}, one = {{1}}, neg;
  Fe25519Sub(&neg, &zero, &one);
  // The low byte of p drops by one, from 0xed to 0xec.
  EXPECT_EQ(PackHex(neg), "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Fe25519 limb1 = {{0, 1}};
  Fe25519Sub(&neg, &zero, &limb1);
  // Bit 51 is bit 3 of byte 6, as 51 = 6 * 8 + 3, so that byte goes from 0xff to 0xf7.
  EXPECT_EQ(PackHex(neg), "edfffffffffff7ffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // Bit 255 is not part of the value.
  Bytes a = ctest::SeededBytes(1, 32), b = a;
  a[31] &= 0x7F;
  b[31] |= 0x80;
  Fe25519 fa, fb;
  Fe25519Unpack(&fa, a.data());
  Fe25519Unpack(&fb, b.data());
  EXPECT_EQ(PackHex(fa), PackHex(fb));
  // The carry out of the top limb folds back as 19, once: 2^255 = 19 mod p.
  Fe25519 top = {{0}};
  top.v[4] = uint64_t(1) << 51;  // 2^255
  Fe25519Carry(&top);
  // The limbs are read directly because Pack reduces by itself and would print 0x13 even if Carry
  // had done nothing.
  EXPECT_EQ(top.v[0], 19u);
  EXPECT_EQ(top.v[4], 0u);
  EXPECT_EQ(PackHex(top), "13" + std::string(62, '0'));
}

// Products, inverses and the square-root exponent against Python integers.
TEST(ZCurve25519, FieldOperationsMatchPython) {
  std::ostringstream py;
  // H prints a residue as 32 little-endian bytes in hex, the same form as PackHex, so the two
  // sides can be compared as text.
  py << "p = 2**255 - 19\nL = lambda h: int.from_bytes(bytes.fromhex(h), 'little') % p\n"
        "H = lambda v: (v % p).to_bytes(32, 'little').hex()\n";
  std::vector<std::string> ours;
  // Each pass adds one line to ours and one print to the script. Both must keep the same order and
  // the same five columns.
  for (uint32_t seed = 0; seed < 20; seed++) {
    Bytes a = ctest::SeededBytes(seed * 2 + 10, 32), b = ctest::SeededBytes(seed * 2 + 11, 32);
    if (seed == 0) a.assign(32, 0xFF);  // non-canonical inputs work as residues
    Fe25519 fa, fb, prod, inv, pw, sum, diff;
    Fe25519Unpack(&fa, a.data());
    Fe25519Unpack(&fb, b.data());
    Fe25519Mul(&prod, &fa, &fb);
    Fe25519Invert(&inv, &fa);
    // The exponent 2^252 - 3 is (p - 5) / 8, the power used when taking square roots mod p.
    Fe25519Pow2523(&pw, &fb);
    Fe25519Add(&sum, &fa, &fb);
    Fe25519Sub(&diff, &fa, &fb);
    // Squaring in place also checks that Mul copes with an output that is both of its inputs.
    Fe25519Mul(&diff, &diff, &diff);
    ours.push_back(PackHex(prod) + " " + PackHex(inv) + " " + PackHex(pw) + " " + PackHex(sum) +
                   " " + PackHex(diff));
    // The mask drops bit 255, as Unpack does. Without it Python would work on a different number
    // whenever the top bit of the seeded bytes is set.
    py << "a = int.from_bytes(bytes.fromhex('" << Hex(a)
       << "'), 'little') & (2**255 - 1); b = int.from_bytes(bytes.fromhex('" << Hex(b)
       << "'), 'little') & (2**255 - 1)\n"
       << "print(H(a * b), H(pow(a, p - 2, p)), H(pow(b, 2**252 - 3, p)), H(a + b), "
          "H((a - b) ** 2))\n";
  }
  ctest::ExpectPythonLines(py.str(), ours);
  Fe25519 zero = {{0}}, inv;
  // Zero has no inverse. Raising to p - 2 turns it into 0, and callers get that value rather than
  // an error.
  Fe25519Invert(&inv, &zero);
  EXPECT_EQ(PackHex(inv), std::string(64, '0'));
}

// The 51-bit limbs at their carry edges: values at and near p and 2p,
// all-ones limbs, limbs as large as sums of sums leave them, against Python.
TEST(ZCurve25519, LimbCarryEdgesMatchPython) {
  const uint64_t m51 = (uint64_t(1) << 51) - 1;
  // Limbs are written out by hand because unpacking 32 bytes cannot yield such wide ones. In the
  // largest subtrahend each limb is one below the matching limb of 4p: 4 * (2^51 - 19) - 1 = 2^53
  // - 77, and 4 * (2^51 - 1) - 1 = 2^53 - 5.
  const std::vector<Fe25519> edges = {
      {{m51, m51, m51, m51, m51}},                          // 2^255 - 1 = p + 18
      {{m51 - 18, m51, m51, m51, m51}},                     // p
      {{m51 - 19, m51, m51, m51, m51}},                     // p - 1
      {{2 * (m51 - 18), 2 * m51, 2 * m51, 2 * m51, 2 * m51}},  // 2p
      {{2 * (m51 - 18) + 1, 2 * m51, 2 * m51, 2 * m51, 2 * m51}},  // 2p + 1
      {{(m51 << 1) | 1, (m51 << 1) | 1, (m51 << 1) | 1, (m51 << 1) | 1, (m51 << 1) | 1}},  // all ones, 52 bits
      {{(uint64_t(1) << 53) - 77, (uint64_t(1) << 53) - 5, (uint64_t(1) << 53) - 5, (uint64_t(1) << 53) - 5,
        (uint64_t(1) << 53) - 5}},                          // the largest subtrahend
      {{m51 + 1, 0, 0, 0, 0}},                              // 2^51 unnormalised
      {{0, 0, 0, 0, m51 + 1}},                              // 2^255
      {{0, 0, 0, 0, 0}},
      {{1, 0, 0, 0, 0}},
  };
  std::ostringstream py;
  // V rebuilds the integer from its limbs, with limb i weighing 2^(51 * i). Python integers have
  // no size limit, so limbs wider than 51 bits simply overlap and add up without any carrying.
  py << "p = 2**255 - 19\nH = lambda v: (v % p).to_bytes(32, 'little').hex()\n"
        "V = lambda *l: sum(x << (51 * i) for i, x in enumerate(l))\n";
  std::vector<std::string> ours;
  // All 11 * 11 = 121 ordered pairs are run, so each value appears on both sides of the
  // subtraction.
  for (size_t i = 0; i < edges.size(); i++) {
    for (size_t j = 0; j < edges.size(); j++) {
      const Fe25519 &a = edges[i], &b = edges[j];
      Fe25519 prod, sq, diff, sum, small, carried = a;
      Fe25519Mul(&prod, &a, &b);
      Fe25519Mul(&sq, &a, &a);
      Fe25519Sub(&diff, &a, &b);
      Fe25519Add(&sum, &a, &b);
      // The sum goes to Mul just as Add leaves it, with no Carry call in between, which is how
      // chained formulas use it.
      Fe25519Mul(&sum, &sum, &sum);
      Fe25519Mul121665(&small, &a);
      Fe25519Carry(&carried);
      // The first and last columns have the same expected value, because Carry may rearrange limbs
      // but must not change the number they stand for.
      ours.push_back(PackHex(a) + " " + PackHex(prod) + " " + PackHex(sq) + " " + PackHex(diff) + " " +
                     PackHex(sum) + " " + PackHex(small) + " " + PackHex(carried));
      auto limbs = [](const Fe25519& f) {
        std::ostringstream o;
        o << "V(" << f.v[0] << ", " << f.v[1] << ", " << f.v[2] << ", " << f.v[3] << ", " << f.v[4] << ")";
        return o.str();
      };
      py << "a = " << limbs(a) << "; b = " << limbs(b) << "\n"
         << "print(H(a), H(a * b), H(a * a), H(a - b), H((a + b) ** 2), H(121665 * a), H(a))\n";
    }
  }
  ctest::ExpectPythonLines(py.str(), ours);
}

// Ed25519PointDecodeNeg returns 0 and the negated point, or -1 when it refuses. The low 255 bits
// of the input are y, and bit 255 is the sign of x.
TEST(ZCurve25519, DecodingEdges) {
  Ed25519Point p;
  // y = p - 1 (the point of order 2, x = 0) with the sign bit clear decodes.
  Bytes y = Unhex(kPHex);
  y[0] -= 1;
  EXPECT_EQ(Ed25519PointDecodeNeg(&p, y.data()), 0);
  EXPECT_EQ(EncodeHex(p), Hex(y));  // -(0, -1) = (0, -1)
  // y = p .. 2^255 - 1 are not canonical, with either sign bit.
  for (int add = 0; add < 19; add++) {
    Bytes e = Unhex(kPHex);
    e[0] = uint8_t(e[0] + add);
    EXPECT_EQ(Ed25519PointDecodeNeg(&p, e.data()), -1) << add;
    e[31] |= 0x80;
    EXPECT_EQ(Ed25519PointDecodeNeg(&p, e.data()), -1) << add;
  }
  // y = 1: the neutral point (its own negation); with the sign bit, x = 0 is refused.
  Bytes one = Unhex(kNeutral);
  EXPECT_EQ(Ed25519PointDecodeNeg(&p, one.data()), 0);
  EXPECT_EQ(EncodeHex(p), kNeutral);
  one[31] |= 0x80;
  EXPECT_EQ(Ed25519PointDecodeNeg(&p, one.data()), -1);
  // y = 2 has no x on the curve.
  Bytes two(32, 0);
  two[0] = 2;
  EXPECT_EQ(Ed25519PointDecodeNeg(&p, two.data()), -1);
  // A real key decodes to its negation: encoding flips the sign bit.
  Bytes pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  ASSERT_EQ(Ed25519PointDecodeNeg(&p, pub.data()), 0);
  Bytes neg = pub;
  // Negation keeps y and replaces x by p - x. As p is odd this flips the parity of x, so the
  // encodings differ in bit 255 alone.
  neg[31] ^= 0x80;
  EXPECT_EQ(EncodeHex(p), Hex(neg));
}

TEST(ZCurve25519, ScalarsAndMultiplication) {
  Ed25519Point p;
  Bytes zero(32, 0);
  // Multiples 0 and L of the base point both give the neutral point, since L is its order.
  // Multiple 1 gives the base point itself, whose y is 4/5 mod p.
  Ed25519ScalarMultBase(&p, zero.data());
  EXPECT_EQ(EncodeHex(p), kNeutral);
  Ed25519ScalarMultBase(&p, Unhex(kLHex).data());
  EXPECT_EQ(EncodeHex(p), kNeutral);
  Bytes oneS(32, 0);
  oneS[0] = 1;
  Ed25519ScalarMultBase(&p, oneS.data());
  EXPECT_EQ(EncodeHex(p), "5866666666666666666666666666666666666666666666666666666666666666");

  // Reduction works in place on 64 bytes: the result lands in the first 32 and the rest is
  // cleared, which the 64 trailing zero digits check. The input here is 2^512 - 1, the largest
  // possible.
  Bytes buf(64, 0xFF);
  Ed25519ScalarReduce(buf.data());
  EXPECT_EQ(Hex(buf), "000f9c44e31106a447938568a71b0ed065bef517d273ecce3d9a307c1b419903" +
                          std::string(64, '0'));
  buf = Unhex(kLHex);
  // The reducer reads 64 bytes, so a 32-byte scalar has to be padded with zeros first.
  buf.resize(64, 0);
  Ed25519ScalarReduce(buf.data());
  EXPECT_EQ(Hex(buf), std::string(128, '0'));
  // L - 1 stays; L + 1 becomes 1; 2^256 - 1 against Python below.
  buf = Unhex(kLHex);
  buf[0] -= 1;
  Bytes lm1 = buf;
  buf.resize(64, 0);
  Ed25519ScalarReduce(buf.data());
  EXPECT_EQ(Hex(Bytes(buf.begin(), buf.begin() + 32)), Hex(lm1));

  std::ostringstream py;
  py << "L = 2**252 + 27742317777372353535851937790883648493\n";
  std::vector<std::string> ours;
  for (uint32_t s = 0; s < 20; s++) {
    Bytes x = ctest::SeededBytes(s + 50, 64);
    // One input stays below 2^256, so reduction is also tried with an empty upper half.
    if (s == 0) std::fill(x.begin() + 32, x.end(), 0);
    Bytes r = x;
    Ed25519ScalarReduce(r.data());
    ours.push_back(Hex(Bytes(r.begin(), r.begin() + 32)));
    py << "print((int.from_bytes(bytes.fromhex('" << Hex(x)
       << "'), 'little') % L).to_bytes(32, 'little').hex())\n";
  }
  ctest::ExpectPythonLines(py.str(), ours);
}

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc) (TEST 1024 is the last
// line of sign.input below).
TEST(ZEd25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    std::string msg;
    const char* sig;
  };
  uint8_t abc[64];
  // The fourth message is the 64-byte digest itself, so this must run before the table is built
  // from abc.
  Sha512Digest("abc", 3, abc);
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", Hex(abc, 64),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6"
       "6431e0303dca179c138ac17ad9bef1177331a704"},
  };
  // Ed25519 signing is deterministic: the same seed and message give the same signature, so it can
  // be compared byte for byte as well as verified.
  for (const auto& c : cases) {
    Bytes seed = Unhex(c.seed), pub = Unhex(c.pub), msg = Unhex(c.msg);
    uint8_t derived[32];
    Ed25519PublicKeyFromSeed(seed.data(), derived);
    EXPECT_EQ(Hex(derived, 32), c.pub);
    EXPECT_EQ(Hex(Sign(seed, pub, msg)), c.sig);
    EXPECT_TRUE(Verify(pub, msg, Unhex(c.sig)));
  }
  // The empty message with a null pointer.
  Bytes key = Unhex(std::string(cases[0].seed) + cases[0].pub), sig(64);
  // A null message is accepted when its length is 0. With a nonzero length it is refused, as
  // RefusalsAndTampering checks.
  Ed25519Sign(key.data(), nullptr, 0, sig.data());
  EXPECT_EQ(Hex(sig), cases[0].sig);
  EXPECT_TRUE(Ed25519Verify(Unhex(cases[0].pub).data(), nullptr, 0, sig.data()));
}

// python3-cryptography-vectors' sign.input (1024 keys, messages 0..1023
// bytes): every signature reproduced and verified.
TEST(ZEd25519, SignInputFile) {
  std::ifstream in(ctest::VectorDir() + "/asymmetric/Ed25519/sign.input");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // Fields are separated by colons. An empty message leaves an empty field between two colons,
    // which getline still returns, so the later fields keep their positions.
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    ASSERT_GE(f.size(), 4u);
    Bytes sk = Unhex(f[0]), pub = Unhex(f[1]), msg = Unhex(f[2]), sm = Unhex(f[3]);
    // The fourth field starts with the 64-byte signature; what follows it is not used. Likewise
    // only the first 32 bytes of the first field are the seed.
    Bytes sig(sm.begin(), sm.begin() + 64);
    Bytes seed(sk.begin(), sk.begin() + 32);
    ASSERT_EQ(Hex(Sign(seed, pub, msg)), Hex(sig)) << "line " << n + 1;
    ASSERT_TRUE(Verify(pub, msg, sig)) << "line " << n + 1;
    n++;
  }
  // The count also catches a file that is absent or cut short, as the loop would then end early
  // without any failure.
  EXPECT_EQ(n, 1024);
}

TEST(ZEd25519, Wycheproof) {
  // The strings are Python expressions evaluated for a test t in its group g. Their order fixes
  // the column numbers used below.
  auto rows = ctest::WycheproofRows(
      "ed25519_test.json", {"t['tcId']", "t['result']", "g['publicKey']['pk']", "t['msg']",
                            "t['sig']"});
  ASSERT_GT(rows.size(), 140u);
  for (const auto& r : rows) {
    Bytes pub = Unhex(r[2]), msg = Unhex(r[3]), sig = Unhex(r[4]);
    ASSERT_NE(r[1], "acceptable");
    // The sizes are tested first because Verify passes no lengths for the key and signature, and a
    // short one would be read past its end. A wrong size counts as a refusal.
    bool ok = pub.size() == 32 && sig.size() == 64 && Verify(pub, msg, sig);
    EXPECT_EQ(ok, r[1] == "valid") << "tcId " << r[0];
  }
}

TEST(ZEd25519, RefusalsAndTampering) {
  Bytes seed = ctest::SeededBytes(3, 32), msg = ctest::SeededBytes(4, 100);
  uint8_t pubRaw[32];
  Ed25519PublicKeyFromSeed(seed.data(), pubRaw);
  Bytes pub(pubRaw, pubRaw + 32);
  Bytes sig = Sign(seed, pub, msg);
  ASSERT_TRUE(Verify(pub, msg, sig));

  // Every bit of R, S, key and message matters (a sample of each).
  for (int bit = 0; bit < 512; bit += 37) {
    Bytes s = sig;
    s[size_t(bit / 8)] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(Verify(pub, msg, s)) << "signature bit " << bit;
  }
  // A changed key may fail to decode or may decode to another point. Both must end in false.
  for (int bit = 0; bit < 256; bit += 29) {
    Bytes k = pub;
    k[size_t(bit / 8)] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(Verify(k, msg, sig)) << "key bit " << bit;
  }
  for (int bit = 0; bit < 800; bit += 97) {
    Bytes m = msg;
    m[size_t(bit / 8)] ^= uint8_t(1 << (bit % 8));
    EXPECT_FALSE(Verify(pub, m, sig)) << "message bit " << bit;
  }
  // S + L would verify modulo L but is out of range; S = L likewise.
  std::ostringstream py;
  py << "L = 2**252 + 27742317777372353535851937790883648493\n"
     << "s = int.from_bytes(bytes.fromhex('" << Hex(Bytes(sig.begin() + 32, sig.end()))
     << "'), 'little')\nprint((s + L).to_bytes(32, 'little').hex())\n";
  // The script prints 64 hex digits and a newline, and substr drops the newline. S + L is below
  // 2^254, so it still fits in 32 bytes.
  std::string plusL = ctest::RunPython(py.str()).substr(0, 64);
  Bytes big = sig;
  Bytes add = Unhex(plusL);
  ASSERT_EQ(add.size(), 32u);
  std::copy(add.begin(), add.end(), big.begin() + 32);
  // L times the base point is neutral, so S + L satisfies the same equation as S. Refusing it
  // takes an explicit range check, without which one message would have several valid signatures.
  EXPECT_FALSE(Verify(pub, msg, big));
  Bytes sEqL = sig;
  Bytes l = Unhex(kLHex);
  std::copy(l.begin(), l.end(), sEqL.begin() + 32);
  EXPECT_FALSE(Verify(pub, msg, sEqL));
  // Keys with y >= p, or y = 1 with the sign bit, are refused.
  Bytes badKey = Unhex(kPHex);
  EXPECT_FALSE(Verify(badKey, msg, sig));
  Bytes negZero = Unhex(kNeutral);
  negZero[31] |= 0x80;
  EXPECT_FALSE(Verify(negZero, msg, sig));

  // Argument checks: zero signature from Sign, false from Verify.
  Bytes key = seed;
  key.insert(key.end(), pub.begin(), pub.end());
  Bytes out(64, 0xEE);
  // This length plus 64 is 2^31, one more than an int can hold. The buffer has just 100 bytes, so
  // the refusal has to come before the message is read.
  Ed25519Sign(key.data(), msg.data(), 0x7FFFFFC0, out.data());
  EXPECT_TRUE(AllZero(out.data(), 64));
  // Refilled before each call, so zeros left by the previous refusal cannot pass for this one.
  out.assign(64, 0xEE);
  Ed25519Sign(key.data(), nullptr, 5, out.data());
  EXPECT_TRUE(AllZero(out.data(), 64));
  out.assign(64, 0xEE);
  Ed25519Sign(nullptr, msg.data(), 5, out.data());
  EXPECT_TRUE(AllZero(out.data(), 64));
  Ed25519Sign(key.data(), msg.data(), 5, nullptr);  // no crash
  EXPECT_FALSE(Ed25519Verify(pub.data(), msg.data(), -1, sig.data()));
  EXPECT_FALSE(Ed25519Verify(pub.data(), nullptr, 5, sig.data()));
  EXPECT_FALSE(Ed25519Verify(pub.data(), msg.data(), 0x7FFFFFC0, sig.data()));
  EXPECT_FALSE(Ed25519Verify(nullptr, msg.data(), 100, sig.data()));
  EXPECT_FALSE(Ed25519Verify(pub.data(), msg.data(), 100, nullptr));
  // A key whose halves do not belong together signs what does not verify.
  Bytes other = Sign(ctest::SeededBytes(5, 32), pub, msg);
  EXPECT_FALSE(Verify(pub, msg, other));
}

// Seeds, messages and signatures against Python's cryptography.
TEST(ZEd25519, MatchesPythonCryptography) {
  std::ostringstream py;
  py << "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "def f(seed, m):\n"
        "  k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed))\n"
        "  print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex(),"
        " k.sign(bytes.fromhex(m)).hex())\n";
  std::vector<std::string> ours;
  for (uint32_t i = 0; i < 16; i++) {
    // Lengths run from 0 to 15 * 37 = 555 bytes, which covers the empty message and messages over
    // several 128-byte SHA-512 blocks.
    Bytes seed = ctest::SeededBytes(1000 + i, 32), msg = ctest::SeededBytes(2000 + i, i * 37);
    uint8_t pub[32];
    Ed25519PublicKeyFromSeed(seed.data(), pub);
    ours.push_back(Hex(pub, 32) + " " + Hex(Sign(seed, Bytes(pub, pub + 32), msg)));
    py << "f('" << Hex(seed) << "', '" << Hex(msg) << "')\n";
  }
  ctest::ExpectPythonLines(py.str(), ours);
}

TEST(ZShaDigest, StandardBytes) {
  uint8_t d[64];
  Sha512Digest(nullptr, 0, d);
  EXPECT_EQ(Hex(d, 64),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff83"
            "18d2877eec2f63b931bd47417a81a538327af927da3e");
  // d still holds the previous digest, so zeros here show that a null input with a nonzero length
  // clears the output.
  Sha512Digest(nullptr, 5, d);
  EXPECT_TRUE(AllZero(d, 64));
  Sha384Digest("abc", 3, d);
  // SHA-384 yields 48 bytes, so the last 16 of d are left out of the comparison.
  EXPECT_EQ(Hex(d, 48),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358ba"
            "eca134c825a7");
}

// RFC 7748 section 5.2: the two vectors and the iterated function after 1
// and 1,000 steps (the million behind ZULVAR_LONG_TESTS=1).
TEST(ZX25519, Rfc7748Vectors) {
  auto recs = ctest::ReadVectorFile(ctest::VectorDir() + "/asymmetric/X25519/rfc7748.txt");
  ASSERT_GE(recs.size(), 2u);
  // The expected value passes through Unhex and Hex so that the letter case used in the file does
  // not matter.
  for (const auto& r : recs)
    EXPECT_EQ(X25519Hex(Unhex(r.Get("INPUT_SCALAR")), Unhex(r.Get("INPUT_U"))),
              Hex(Unhex(r.Get("OUTPUT_U"))));

  Bytes k(32, 0), u(32, 0);
  // Scalar and coordinate both start as 9. Each step computes X25519(k, u), which becomes the next
  // k while the old k becomes the next u.
  k[0] = u[0] = 9;
  const char* afterOne = "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079";
  const char* afterThousand = "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51";
  const char* afterMillion = "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424";
  const char* longRun = std::getenv("ZULVAR_LONG_TESTS");
  // Unset, or starting with anything but '1', the variable leaves the run at 1,000 steps.
  int last = longRun && *longRun == '1' ? 1000000 : 1000;
  for (int i = 1; i <= last; i++) {
    uint8_t out[32];
    X25519ScalarMult(k.data(), u.data(), out);
    // u must take the old k before k is overwritten. The result waits in out, because both inputs
    // are still needed during the call.
    u = k;
    k.assign(out, out + 32);
    if (i == 1) {
      EXPECT_EQ(Hex(k), afterOne);
    } else if (i == 1000) {
      EXPECT_EQ(Hex(k), afterThousand);
    } else if (i == 1000000) {
      EXPECT_EQ(Hex(k), afterMillion);
    }
  }
}

TEST(ZX25519, KeyAgreementAndEdges) {
  // RFC 7748 section 6.1.
  Bytes a = Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes b = Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t pa[32], pb[32], s1[32], s2[32];
  X25519PublicKey(a.data(), pa);
  X25519PublicKey(b.data(), pb);
  EXPECT_EQ(Hex(pa, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(pb, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  ASSERT_TRUE(X25519SharedSecret(a.data(), pb, s1));
  ASSERT_TRUE(X25519SharedSecret(b.data(), pa, s2));
  EXPECT_EQ(Hex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(Hex(s2, 32), Hex(s1, 32));

  // Clamping happens on a copy: bits 0-2 and 255 cleared, 254 set.
  Bytes c = a;
  // These flips touch just the bits that clamping fixes. Byte 0 goes from 0x77 to 0x70 and byte 31
  // from 0x2a to 0xea; after clamping both keys have 0x70 and 0x6a there, so the secret is the
  // same.
  c[0] ^= 0x07;
  c[31] ^= 0xC0;
  EXPECT_EQ(X25519Hex(c, Bytes(pb, pb + 32)), Hex(s1, 32));
  // The caller's key still has its unclamped bits after the call.
  EXPECT_EQ(c[0], uint8_t(a[0] ^ 0x07));
  // Bit 255 of the peer value is ignored.
  Bytes peer(pb, pb + 32);
  peer[31] |= 0x80;
  EXPECT_EQ(X25519Hex(a, peer), Hex(s1, 32));
  // Small-order peers 0 and 1 give the all-zero secret: false.
  for (int v : {0, 1}) {
    Bytes small(32, 0);
    small[0] = uint8_t(v);
    uint8_t out[32];
    std::memset(out, 0xEE, 32);
    EXPECT_FALSE(X25519SharedSecret(a.data(), small.data(), out));
    EXPECT_TRUE(AllZero(out, 32));
  }
  uint8_t out[32];
  std::memset(out, 0xEE, 32);
  // A null peer clears the output as well as returning false, so a caller that ignores the result
  // is not left with old bytes.
  EXPECT_FALSE(X25519SharedSecret(a.data(), nullptr, out));
  EXPECT_TRUE(AllZero(out, 32));
  EXPECT_FALSE(X25519SharedSecret(a.data(), pb, nullptr));
  std::memset(out, 0xEE, 32);
  X25519PublicKey(nullptr, out);
  EXPECT_TRUE(AllZero(out, 32));
  X25519PublicKey(a.data(), nullptr);  // no crash
}

// Wycheproof: every case, acceptable ones included, gives the published
// shared value; exactly the zero results are refused.
TEST(ZX25519, Wycheproof) {
  // The flags are joined into one column, with 'none' standing in when a test has no flags.
  auto rows = ctest::WycheproofRows(
      "x25519_test.json", {"t['tcId']", "t['result']", "t['private']", "t['public']",
                           "t['shared']", "','.join(t['flags']) or 'none'"});
  ASSERT_GT(rows.size(), 500u);
  int zero = 0;
  for (const auto& r : rows) {
    Bytes priv = Unhex(r[2]), pub = Unhex(r[3]);
    ASSERT_EQ(priv.size(), 32u);
    ASSERT_EQ(pub.size(), 32u);
    uint8_t out[32];
    bool ok = X25519SharedSecret(priv.data(), pub.data(), out);
    // The output is compared for refused cases too, since a refusal must still leave the expected
    // all-zero value.
    EXPECT_EQ(Hex(out, 32), r[4]) << "tcId " << r[0];
    bool isZero = r[4] == std::string(64, '0');
    EXPECT_EQ(ok, !isZero) << "tcId " << r[0];
    EXPECT_NE(r[1], "invalid") << "tcId " << r[0];
    if (isZero) {
      zero++;
      EXPECT_NE(r[5].find("ZeroSharedSecret"), std::string::npos) << "tcId " << r[0];
    }
  }
  // Makes sure the zero-secret branch ran at least once; otherwise its checks could pass without
  // being tried.
  EXPECT_GT(zero, 0);
}

TEST(ZX25519, MatchesPythonCryptography) {
  std::ostringstream py;
  py << "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, "
        "X25519PublicKey\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "def f(a, b):\n"
        "  k = X25519PrivateKey.from_private_bytes(bytes.fromhex(a))\n"
        "  q = X25519PrivateKey.from_private_bytes(bytes.fromhex(b)).public_key()\n"
        "  print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex(),"
        " k.exchange(q).hex())\n";
  std::vector<std::string> ours;
  for (uint32_t i = 0; i < 16; i++) {
    Bytes a = ctest::SeededBytes(3000 + i, 32), b = ctest::SeededBytes(4000 + i, 32);
    uint8_t pa[32], pb[32], sh[32];
    X25519PublicKey(a.data(), pa);
    X25519PublicKey(b.data(), pb);
    // Python derives the second public key on its own, while this side uses pb. A wrong pb would
    // therefore show up as a different secret.
    EXPECT_TRUE(X25519SharedSecret(a.data(), pb, sh));
    ours.push_back(Hex(pa, 32) + " " + Hex(sh, 32));
    py << "f('" << Hex(a) << "', '" << Hex(b) << "')\n";
  }
  ctest::ExpectPythonLines(py.str(), ours);
}

// The table-driven base multiplication and the variable-time double
// multiplication against the plain ladder, for scalars of every size (the
// base multiplication takes any 256-bit scalar; the double one below 2^253).
TEST(ZCurve25519, TableAndDoubleMultiplicationMatchTheLadder) {
  Ed25519Point base, a;
  Bytes oneS(32, 0);
  oneS[0] = 1;
  // The ladder takes its point as an argument, so the base point is first obtained as 1 times
  // itself.
  Ed25519ScalarMultBase(&base, oneS.data());
  for (uint32_t seed = 0; seed < 24; seed++) {
    Bytes s = ctest::SeededBytes(seed + 300, 32), t = ctest::SeededBytes(seed + 400, 32);
    // Two edge scalars: 2^256 - 1, the largest that fits, and L, whose multiple is the neutral
    // point.
    if (seed == 1) s.assign(32, 0xFF);
    if (seed == 2) s = Unhex(kLHex);
    // q is a fresh copy for each seed, so base stays intact whatever the ladder does with its
    // argument. aCopy serves the same purpose for a.
    Ed25519Point viaTable, viaLadder, q = base;
    Ed25519ScalarMultBase(&viaTable, s.data());
    Ed25519ScalarMult(&viaLadder, &q, s.data());
    // Comparing encodings checks the point itself, however each route leaves its internal
    // coordinates.
    EXPECT_EQ(EncodeHex(viaTable), EncodeHex(viaLadder)) << seed;
    // [s]A + [t]B with A = [seed + 5]B
    s[31] &= 0x1F;
    t[31] &= 0x1F;
    // With both scalars zero the sum has no terms, and the result must be the neutral point.
    if (seed == 3) s.assign(32, 0), t.assign(32, 0);
    Bytes k(32, 0);
    k[0] = uint8_t(seed + 5);
    Ed25519ScalarMultBase(&a, k.data());
    Ed25519Point both, sa, tb, aCopy = a;
    Ed25519DoubleScalarMultVartime(&both, s.data(), &a, t.data());
    Ed25519ScalarMult(&sa, &aCopy, s.data());
    Ed25519ScalarMultBase(&tb, t.data());
    // The addition is done in place: sa becomes [s]A + [t]B, the value the combined routine must
    // match.
    Ed25519PointAdd(&sa, &tb);
    EXPECT_EQ(EncodeHex(both), EncodeHex(sa)) << seed;
  }
}

// Public keys come from the Edwards table; they must equal the ladder's
// X25519(k, 9) for every key, clamping bits included.
TEST(ZX25519, PublicKeyThroughTheTableMatchesTheLadder) {
  // The base point's u coordinate, 9, in little-endian form; the other 31 bytes are zero.
  const uint8_t nine[32] = {9};
  for (uint32_t seed = 0; seed < 40; seed++) {
    Bytes k = ctest::SeededBytes(seed + 900, 32);
    // The extreme keys show clamping on both routes: all zeros becomes 2^254, and all ones becomes
    // 2^255 - 8.
    if (seed == 0) k.assign(32, 0);
    if (seed == 1) k.assign(32, 0xFF);
    uint8_t viaTable[32], viaLadder[32];
    X25519PublicKey(k.data(), viaTable);
    X25519ScalarMult(k.data(), nine, viaLadder);
    EXPECT_EQ(Hex(viaTable, 32), Hex(viaLadder, 32)) << seed;
  }
  uint8_t out[32];
  memset(out, 0xAA, sizeof out);
  X25519PublicKey(nullptr, out);
  EXPECT_TRUE(AllZero(out, 32));
}
