// Signature checks by certificate keys: Wycheproof's ECDSA and RSA PKCS#1
// vectors through the OID-driven entry points (the ECDSA files with a digest
// wider or narrower than the curve show the digest fitting), and the
// pairings of signature algorithm and key kind on hand-made certificates.
#include "ZClasses/X509/ZCertSignature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "X509TestUtil.h"
#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"
#include "ZClasses/Crypto/PublicKey/ZNistCurves.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace xtest;

namespace {

// Checks that signatures verify under the right certificate key and are refused under wrong
// pairings. The first test turns Wycheproof files into text rows with a Python script, builds a
// key record from each sampled row through KeyFrom and verifies by algorithm OID. The second signs
// hand-made certificates with P-384 and P-256 keys, verifies them whole, then tries mismatched
// algorithms, keys and signature sizes. The last compares the digest helpers, on which the other
// two rely, with published values. The OID arrays hold only the content bytes, without DER tag and
// length.
const uint8_t kEcdsaSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const uint8_t kEcdsaSha384[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
const uint8_t kEcdsaSha512[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};
const uint8_t kRsaSha256[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const uint8_t kRsaSha384[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
const uint8_t kRsaSha512[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};

struct WycheFile {
  const char* file;
  int32_t kind;
  const uint8_t* oid;
  int32_t oidLength;
  int stride;  // the first valid rows and every stride-th row: the primitives have full runs of their own
};

// Only the fields of the given kind are filled; the rest stay zero. EC keys must arrive as both
// coordinates at full width with no prefix byte, 64, 96 or 132 bytes, because the copy takes that
// many whatever the size of key. The exponent is used for RSA alone.
ZCertPublicKey KeyFrom(int32_t kind, const Bytes& key, const Bytes& exponent) {
  ZCertPublicKey k;
  memset(&k, 0, sizeof k);
  k.kind = kind;
  switch (kind) {
    case ZCertKeyP256: memcpy(k.p256Key, key.data(), 64); break;
    case ZCertKeyP384: memcpy(k.p384Key, key.data(), 96); break;
    case ZCertKeyP521: memcpy(k.p521Key, key.data(), 132); break;
    case ZCertKeyRsa: {
      // A modulus written as a DER integer gets a leading zero when its top bit is set, so 2048
      // bits may arrive as 257 bytes. Dropping zeros gives the true length of 256; the loop keeps
      // the last byte even if it is zero.
      size_t skip = 0;
      while (skip + 1 < key.size() && key[skip] == 0) ++skip;
      k.rsaModulusLength = int32_t(key.size() - skip);
      memcpy(k.rsaModulus, key.data() + skip, key.size() - skip);
      k.rsaExponentLength = int32_t(exponent.size());
      memcpy(k.rsaExponent, exponent.data(), exponent.size());
      break;
    }
  }
  return k;
}

}  // namespace

TEST(CertSignature, WycheproofThroughVerifySignatureByOid) {
  const WycheFile files[] = {
      {"ecdsa_secp256r1_sha256_test.json", ZCertKeyP256, kEcdsaSha256, 8, 1},
      {"ecdsa_secp256r1_sha512_test.json", ZCertKeyP256, kEcdsaSha512, 8, 2},  // digest cut to 32 bytes
      {"ecdsa_secp384r1_sha256_test.json", ZCertKeyP384, kEcdsaSha256, 8, 3},  // digest zero-extended to 48
      {"ecdsa_secp384r1_sha384_test.json", ZCertKeyP384, kEcdsaSha384, 8, 6},
      {"ecdsa_secp521r1_sha512_test.json", ZCertKeyP521, kEcdsaSha512, 8, 8},  // right-aligned in 66
      {"rsa_signature_2048_sha256_test.json", ZCertKeyRsa, kRsaSha256, 9, 3},
      {"rsa_signature_3072_sha384_test.json", ZCertKeyRsa, kRsaSha384, 9, 6},
      {"rsa_signature_4096_sha512_test.json", ZCertKeyRsa, kRsaSha512, 9, 8},
  };
  for (const auto& f : files) {
    const std::string path = VectorsDir() + "/wycheproof/" + f.file;
    ASSERT_TRUE(ztest::FileExists(path)) << path;
    std::string out;
    ASSERT_EQ(ztest::RunPython(ztest::TestScript("X509/wycheproof_rows.py"), {path}, &out), 0) << out.substr(0, 300);
    std::istringstream lines(out);
    std::string line;
    int rows = 0, valid = 0, validTaken = 0;
    for (int index = 0; std::getline(lines, line); ++index) {
      std::istringstream w(line);
      std::string key, exp, msg, sig, result;
      w >> key >> exp >> msg >> sig >> result;
      // With a stride of 8, rows 0, 8, 16 and so on are taken, and in between also valid rows
      // until 16 of them have been used. Valid rows reached by the stride count towards the 16.
      const bool sampledValid = result == "valid" && validTaken < 16;
      if (index % f.stride != 0 && !sampledValid) continue;
      validTaken += result == "valid";
      // The script writes "-" for an empty field, since reading by blanks would otherwise shift
      // the following fields by one.
      const ZCertPublicKey k = KeyFrom(f.kind, Unhex(key), Unhex(exp == "-" ? "" : exp));
      Bytes m = Unhex(msg == "-" ? "" : msg), s = Unhex(sig == "-" ? "" : sig);
      // The entry point takes no empty data; an empty message is checked
      // through the digest path directly.
      bool ok;
      if (m.empty() && f.kind != ZCertKeyRsa) {
        uint8_t d[64];
        int32_t n = 32;
        // The last byte of the 8-byte ECDSA OID selects the hash: 02 gives 32 bytes, 03 gives 48,
        // 04 gives 64. RSA never gets here, so index 7 is the final byte.
        if (f.oid[7] == 0x02) Sha256(nullptr, 0, d);
        if (f.oid[7] == 0x03) Sha384Once(nullptr, 0, d), n = 48;
        if (f.oid[7] == 0x04) Sha512Once(nullptr, 0, d), n = 64;
        ok = !s.empty() && EcdsaVerifyDigest(&k, d, n, s.data(), int32_t(s.size()));
      } else if (m.empty() || s.empty()) {
        ok = false;
        if (result == "valid") continue;  // the entry point refuses empty data by contract
      } else {
        ok = VerifySignatureByOid(&k, f.oid, f.oidLength, m.data(), int32_t(m.size()), s.data(), int32_t(s.size()));
      }
      ++rows;
      valid += ok;
      // Wycheproof also has the result "acceptable", where either answer is allowed. Such rows are
      // run and counted but not judged.
      if (result == "valid") {
        EXPECT_TRUE(ok) << f.file << " " << line.substr(0, 200);
      } else if (result == "invalid") {
        EXPECT_FALSE(ok) << f.file << " " << line.substr(0, 200);
      }
    }
    // Guards against a silent pass: if the script printed little or nothing, the loop would find
    // no fault. The check on valid below likewise demands at least one accepted signature.
    EXPECT_GT(rows, 30) << f.file;

    EXPECT_GT(valid, 0) << f.file;
  }
}

TEST(CertSignature, AlgorithmAndKeyKindPairings) {
  // An issuer key of each EC kind signs a certificate with a chosen
  // algorithm; the verification must fit the digest to the curve.
  const Bytes d48(48, 0x23);
  uint8_t p384[96];
  ASSERT_TRUE(P384PublicKey(d48.data(), p384));
  const TestKey p256 = P256Key(5);
  CertTemplate tmpl;
  // The algorithm identifier holds the OID alone, because ECDSA with SHA-2 has no parameters.
  auto sigAlg = [](const uint8_t* oid, int n) { return Seq({Oid(Bytes(oid, oid + n))}); };
  // rs holds r and then s, each width bytes long. The DER form needs at most 104 bytes at width
  // 48, well within the buffer.
  auto assemble = [&](const Bytes& tbs, const uint8_t* oid, int n, const uint8_t* rs, int width) {
    uint8_t der[200];
    const int len = EcdsaSigToDer(rs, rs + width, width, der);
    // A BIT STRING starts with the number of unused bits, here the zero byte in front of the DER
    // signature.
    Bytes bits(size_t(len) + 1, 0);
    memcpy(bits.data() + 1, der, size_t(len));
    return Seq({tbs, sigAlg(oid, n), Tlv(0x03, bits)});
  };
  // TBS whose inner signature field names the algorithm.
  auto tbsFor = [&](const uint8_t* oid, int n) {
    Bytes tbs = Tbs(tmpl);
    // Tbs must contain exactly this encoding, which is swapped for the wanted one so that the
    // inner algorithm agrees with the outer, as RFC 5280 requires.
    const Bytes inner = Seq({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02})});
    const Bytes wanted = sigAlg(oid, n);
    auto at = std::search(tbs.begin(), tbs.end(), inner.begin(), inner.end());
    tbs.erase(at, at + inner.size());
    tbs.insert(at, wanted.begin(), wanted.end());
    // Strips the old SEQUENCE header and wraps the content again, so the length is computed
    // afresh. The header is 2 bytes for a short length, 3 after 0x81 and 4 after 0x82.
    return Seq({Bytes(tbs.begin() + 2 + (tbs[1] == 0x81 ? 1 : tbs[1] == 0x82 ? 2 : 0), tbs.end())});
  };
  ZCertPublicKey k384;
  memset(&k384, 0, sizeof k384);
  k384.kind = ZCertKeyP384;
  memcpy(k384.p384Key, p384, 96);
  ZCertPublicKey k256;
  memset(&k256, 0, sizeof k256);
  k256.kind = ZCertKeyP256;
  memcpy(k256.p256Key, p256.point.data(), 64);

  // P-384 with ecdsa-with-SHA256: the digest zero-extended to 48 bytes.
  const Bytes tbsA = tbsFor(kEcdsaSha256, 8);
  uint8_t h[64] = {}, fitted[48] = {}, rs[96];
  Sha256(tbsA.data(), int(tbsA.size()), h);
  // 48 minus 32 leaves 16 leading zeros. The signature covers this padded value, so it verifies
  // only if the checking side pads on the left as well.
  memcpy(fitted + 16, h, 32);
  ASSERT_TRUE(P384Sign(d48.data(), fitted, rs));
  const Bytes certA = assemble(tbsA, kEcdsaSha256, 8, rs, 48);
  EXPECT_TRUE(VerifyCertSignature(certA.data(), int32_t(certA.size()), &k384));
  EXPECT_FALSE(VerifyCertSignature(certA.data(), int32_t(certA.size()), &k256));

  // P-256 with ecdsa-with-SHA512: the first 32 digest bytes.
  const Bytes tbsB = tbsFor(kEcdsaSha512, 8);
  Sha512Once(tbsB.data(), int32_t(tbsB.size()), h);
  // h holds 64 digest bytes, and signing uses the first 32. The signature fills only the first 64
  // bytes of rs, which is why assemble gets width 32.
  ASSERT_TRUE(P256Sign(p256.d.data(), h, rs));
  const Bytes certB = assemble(tbsB, kEcdsaSha512, 8, rs, 32);
  EXPECT_TRUE(VerifyCertSignature(certB.data(), int32_t(certB.size()), &k256));

  // Pairings that must fail whatever the bytes.
  ZCertPublicKey rsa;
  memset(&rsa, 0, sizeof rsa);
  rsa.kind = ZCertKeyRsa;
  rsa.rsaModulusLength = 1;
  rsa.rsaModulus[0] = 0xC5;
  rsa.rsaExponentLength = 1;
  rsa.rsaExponent[0] = 3;
  ZCertPublicKey ed;
  memset(&ed, 0, sizeof ed);
  ed.kind = ZCertKeyEd25519;
  const uint8_t kEd[] = {0x2B, 0x65, 0x70};
  const uint8_t kPss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
  const uint8_t kSha1Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
  // One byte shorter than the SHA-2 OIDs above, so the length has to be compared before an eighth
  // byte is looked at.
  const uint8_t kEcdsaSha1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x01};
  // The sizes 63 and 65 lie on either side of the 64 bytes an Ed25519 signature must have.
  const Bytes sig64(64, 1), sig63(63, 1), sig65(65, 1), data{1, 2, 3};
  const struct {
    const char* name;
    const ZCertPublicKey* key;
    const uint8_t* oid;
    int n;
    const Bytes* sig;
  } bad[] = {
      {"RSA OID, EC key", &k256, kRsaSha256, 9, &sig64},
      {"ECDSA OID, RSA key", &rsa, kEcdsaSha256, 8, &sig64},
      {"ECDSA OID, Ed25519 key", &ed, kEcdsaSha256, 8, &sig64},
      {"Ed25519 OID, RSA key", &rsa, kEd, 3, &sig64},
      {"Ed25519 signature of 63 bytes", &ed, kEd, 3, &sig63},
      {"Ed25519 signature of 65 bytes", &ed, kEd, 3, &sig65},
      {"RSASSA-PSS", &rsa, kPss, 9, &sig64},
      {"sha1WithRSAEncryption", &rsa, kSha1Rsa, 9, &sig64},
      {"ecdsa-with-SHA1 (7 bytes)", &k256, kEcdsaSha1, 7, &sig64},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(VerifySignatureByOid(b.key, b.oid, b.n, data.data(), 3, b.sig->data(), int32_t(b.sig->size())))
        << b.name;
  }
}

TEST(CertSignature, OneShotDigestsAreStandard) {
  // FIPS 180-2 "abc" examples.
  uint8_t d[64];
  // SHA-384 fills 48 of the 64 bytes, so only those are compared.
  Sha384Once("abc", 3, d);
  EXPECT_EQ(Hex(Bytes(d, d + 48)),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  Sha512Once("abc", 3, d);
  EXPECT_EQ(Hex(Bytes(d, d + 64)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
}
