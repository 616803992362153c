// Certificate accessors on hand-made certificates: the skeleton rules that
// every accessor shares, the key readers, ParseCertPublicKey and the
// keyUsage check.
#include "ZClasses/X509/ZCertParse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "X509TestUtil.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/X509/ZCertChecks.h"
#include "ZClasses/X509/ZCertHostMatch.h"
#include "ZClasses/X509/ZCertSignature.h"

using namespace zulvar;
using namespace xtest;

namespace {

// Puts well-formed and deliberately damaged certificates to the accessors and compares what they
// return. AccessorsAccepting runs one certificate through all the readers and checks and counts
// the acceptances, so a rule they share shows up as a single number. The later tests look closer:
// fields with and without a version, the subject key formats, agreement of the two signature
// algorithms, and keyUsage. Records handed to ParseCertPublicKey are zeroed first.
const Bytes kOidKu{0x55, 0x1D, 0x0F};
const Bytes kOidSan{0x55, 0x1D, 0x11};

// How many of the accessors accept the certificate.
int AccessorsAccepting(const Bytes& c) {
  const uint8_t* p = nullptr;
  const uint8_t* q = nullptr;
  int32_t n = 0, m = 0;
  // Shared by two readers: the P-256 reader stores its point here, and the RSA reader is told it
  // may use 132 bytes for a modulus.
  uint8_t key[132];
  uint8_t e[8];
  int accepted = 0;
  const auto* d = c.data();
  const int32_t l = int32_t(c.size());
  accepted += CertGetTbs(d, l, &p, &n);
  accepted += CertGetTbsField(d, l, 0, &p, &n, nullptr);
  accepted += CertGetSerial(d, l, &p, &n);
  accepted += CertGetIssuer(d, l, &p, &n);
  accepted += CertGetSubject(d, l, &p, &n);
  accepted += CertGetSpki(d, l, &p, &n);
  accepted += CertGetPublicKeyBits(d, l, &p, &n);
  accepted += CertGetSignature(d, l, &p, &n, &q, &m);
  accepted += CertGetP256Key(d, l, key);
  accepted += CertGetRsaKey(d, l, key, 132, &n, e, 8, &m) ? 1 : 0;
  ZCertPublicKey rec;
  memset(&rec, 0, sizeof rec);
  accepted += ParseCertPublicKey(d, l, &rec);
  // The last argument is the answer for a certificate without keyUsage, so a leaf lacking the
  // extension still counts as accepting.
  accepted += CertCheckKeyUsage(d, l, 0x80, true);
  // Fourteen digits, year first: 1 January 2030, 00:00:00.
  uint8_t now[] = "20300101000000";
  accepted += CertCheckValidity(d, l, now);
  accepted += CertCheckLeaf(d, l, 1);
  accepted += CertMatchesHost(d, l, reinterpret_cast<const uint8_t*>("leaf.test"), 9);
  // Counted the other way round, because true means refusal here. For a broken certificate the
  // function has to report an unknown critical extension, or the total could not drop to 0.
  accepted += !CertHasUnknownCriticalExtension(d, l);
  return accepted;
}

Bytes LeafCert(const std::vector<Bytes>& extensions = {}) {
  CertTemplate s;
  s.extensions = extensions;
  // Added after the caller's extensions, since AccessorsAccepting asks for the host leaf.test and
  // would otherwise count one less.
  s.extensions.push_back(Ext(kOidSan, false, SanValue({Dns("leaf.test")})));
  return MakeCert(s, P256Key(1));
}

// The RSA SubjectPublicKeyInfo of a modulus and exponent (as INTEGER contents).
Bytes RsaSpki(const Bytes& modulusContents, const Bytes& exponentContents, bool withNull = true) {
  std::vector<Bytes> alg{Oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01})};
  // RSA keys carry explicit NULL parameters (05 00). Leaving them out gives the row that must be
  // refused.
  if (withNull) alg.push_back({0x05, 0x00});
  // The first 00 is the BIT STRING's count of unused bits. The INTEGER contents are written as
  // given, with no sign byte added, so a caller chooses whether the modulus starts with a zero.
  return Seq({Seq(alg), Tlv(0x03, Cat({Bytes(1, 0x00), Seq({Tlv(0x02, modulusContents), Tlv(0x02, exponentContents)})}))});
}

}  // namespace

TEST(CertParse, EveryAccessorRefusesABrokenSkeleton) {
  const Bytes good = LeafCert();
  // There are 16 accessors in the count, and the key is P-256, so only the RSA reader turns this
  // certificate down.
  EXPECT_EQ(AccessorsAccepting(good), 15);  // all but the RSA reader

  Bytes trailing = good;
  trailing.push_back(0x00);
  // One byte after the outer SEQUENCE is enough for every accessor to refuse, CertGetTbs included.
  EXPECT_EQ(AccessorsAccepting(trailing), 0);

  // A multi-byte tag inside the TBSCertificate (the serial number's tag).
  Bytes badTag = good;
  // INTEGER 5, the serial number as encoded. The assertion after the search matters because the
  // iterator is written through next.
  const Bytes serial{0x02, 0x01, 0x05};
  auto at = std::search(badTag.begin(), badTag.end(), serial.begin(), serial.end());
  ASSERT_NE(at, badTag.end());
  // Only CertGetTbs, which does not look inside the TBSCertificate, accepts.
  *at = 0x1F;
  // The low five bits of 0x1F are all set, which in DER means that the tag number continues in
  // further bytes.
  EXPECT_EQ(AccessorsAccepting(badTag), 1);
  *at = 0xBF;
  // 0xBF sets the same five bits with another class and the constructed flag, so the refusal has
  // to rest on those bits and not on a single tag value.
  EXPECT_EQ(AccessorsAccepting(badTag), 1);
  // Length byte 0x80 announces an indefinite length closed by 00 00, which BER allows and DER does
  // not.
  EXPECT_EQ(AccessorsAccepting(Bytes{0x30, 0x80, 0x00, 0x00}), 0);
}

TEST(CertParse, VersionOneCertificateYieldsTheSameFields) {
  CertTemplate s;
  // Extensions are left out of both certificates, so the version element is the only intended
  // difference between them.
  s.extensionsElement = false;
  const Bytes v3 = MakeCert(s, P256Key(1));
  s.withVersion = false;
  const Bytes v1 = MakeCert(s, P256Key(1));
  // Indexes count from the serial number, after any version: serial, signature algorithm, issuer,
  // validity, subject, key. If the version took an index, v3 would be one field ahead of v1.
  for (int32_t index = 0; index < 6; ++index) {
    const uint8_t *a, *b;
    int32_t na, nb;
    ASSERT_TRUE(CertGetTbsField(v3.data(), int32_t(v3.size()), index, &a, &na, nullptr));
    ASSERT_TRUE(CertGetTbsField(v1.data(), int32_t(v1.size()), index, &b, &nb, nullptr));
    EXPECT_EQ(Bytes(a, a + na), Bytes(b, b + nb)) << index;
  }
  const uint8_t* p;
  int32_t n;
  // Nothing follows the key in this certificate, so index 6 must fail and not run on past the
  // TBSCertificate.
  EXPECT_FALSE(CertGetTbsField(v1.data(), int32_t(v1.size()), 6, &p, &n, nullptr));
  ZCertPublicKey rec;
  memset(&rec, 0, sizeof rec);
  ASSERT_TRUE(ParseCertPublicKey(v1.data(), int32_t(v1.size()), &rec));
  EXPECT_EQ(rec.kind, ZCertKeyP256);
  // The template's own subject key is P256Key(0x42). The stored key is the 64 bytes of X and Y,
  // without the leading 04.
  EXPECT_EQ(Bytes(rec.p256Key, rec.p256Key + 64), P256Key(0x42).point);
  // The subject hash covers the Name element with its tag and length.
  const Bytes subject = Name("leaf");
  uint8_t h[32];
  Sha256(subject.data(), int(subject.size()), h);
  EXPECT_EQ(rec.hasSubjectHash, 1);
  EXPECT_EQ(Bytes(rec.subjectHash, rec.subjectHash + 32), Bytes(h, h + 32));
}

TEST(CertParse, KeyReaderTable) {
  const TestKey k = P256Key(3);
  Bytes compressed = P256Spki(k);
  // The point is the last 65 bytes: 04, then 32 bytes each of X and Y. Only the form byte changes,
  // so the lengths around it stay consistent.
  compressed[compressed.size() - 65] = 0x02;  // the 04 of the point
  Bytes modulus(256, 0xC3);
  // 0xC3 has its top bit set, so a positive INTEGER needs this zero in front. The contents grow to
  // 257 bytes, yet the length reported must still be 256.
  const Bytes modulusLeadingZero = Cat({Bytes(1, 0x00), modulus});
  const Bytes modulus601 = Cat({Bytes(1, 0x00), Bytes(601, 0xC3)});
  const Bytes edKey(32, 0x5A);
  const Bytes edBits = Cat({Bytes(1, 0x00), edKey});
  const Bytes ed = Seq({Seq({Oid({0x2B, 0x65, 0x70})}), Tlv(0x03, edBits)});
  // The parameter rules are opposite: Ed25519 must have none, while RSA must have a NULL.
  const Bytes edWithNull = Seq({Seq({Oid({0x2B, 0x65, 0x70}), {0x05, 0x00}}), Tlv(0x03, edBits)});
  const struct {
    const char* name;
    Bytes spki;
    bool parses;
    int32_t kind;
  } cases[] = {
      {"P-256", P256Spki(k), true, ZCertKeyP256},
      {"compressed P-256 point", compressed, false, -1},
      {"Ed25519", ed, true, ZCertKeyEd25519},
      {"Ed25519 with NULL parameters", edWithNull, false, -1},
      {"RSA-2048", RsaSpki(modulus, {0x01, 0x00, 0x01}), true, ZCertKeyRsa},
      {"RSA modulus with its leading zero", RsaSpki(modulusLeadingZero, {0x03}), true, ZCertKeyRsa},
      {"RSA modulus of 601 bytes", RsaSpki(modulus601, {0x03}), false, -1},
      {"RSA exponent of 9 bytes", RsaSpki(modulus, Bytes(9, 1)), false, -1},
      {"RSA without NULL parameters", RsaSpki(modulus, {0x03}, false), false, -1},
  };
  for (const auto& c : cases) {
    CertTemplate s;
    s.spki = c.spki;
    const Bytes cert = MakeCert(s, k);
    ZCertPublicKey rec;
    memset(&rec, 0, sizeof rec);
    EXPECT_EQ(ParseCertPublicKey(cert.data(), int32_t(cert.size()), &rec), c.parses) << c.name;
    // Refused rows stop here, so their kind of -1 is never compared.
    if (!c.parses) continue;
    EXPECT_EQ(rec.kind, c.kind) << c.name;
    if (c.kind == ZCertKeyRsa) {
      EXPECT_EQ(rec.rsaModulusLength, 256) << c.name;
      // Shows that a leading zero was dropped and not stored as the first byte of the modulus.
      EXPECT_EQ(rec.rsaModulus[0], 0xC3) << c.name;
    }
    if (c.kind == ZCertKeyEd25519) {
      EXPECT_EQ(Bytes(rec.ed25519Key, rec.ed25519Key + 32), edKey);
    }
  }
  // An empty subject: no hash, still a key.
  CertTemplate s;
  s.subject = Name("");
  const Bytes cert = MakeCert(s, k);
  ZCertPublicKey rec;
  memset(&rec, 0, sizeof rec);
  // Set beforehand so that the 0 expected below proves the parser clears the flag and does not
  // merely leave it alone.
  rec.hasSubjectHash = 1;
  ASSERT_TRUE(ParseCertPublicKey(cert.data(), int32_t(cert.size()), &rec));
  EXPECT_EQ(rec.hasSubjectHash, 0);
}

TEST(CertParse, SignatureAlgorithmMustMatchTheSignedOne) {
  const TestKey k = P256Key(4);
  CertTemplate s;
  const Bytes good = MakeCert(s, k);
  const uint8_t *oid, *sig;
  int32_t oidLength, sigLength;
  ASSERT_TRUE(CertGetSignature(good.data(), int32_t(good.size()), &oid, &oidLength, &sig, &sigLength));
  // The OID comes back as bare contents, without tag and length: 2A 86 48 CE 3D 04 03 02,
  // ecdsa-with-SHA256.
  EXPECT_EQ(oidLength, 8);
  // Outer algorithm with NULL parameters the inner one lacks.
  const Bytes tbs = Tbs(s);
  const Bytes outerAlg = Seq({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}), {0x05, 0x00}});
  const Bytes mismatched = Seq({tbs, outerAlg, Tlv(0x03, {0x00, 0x30, 0x00})});
  EXPECT_FALSE(CertGetSignature(mismatched.data(), int32_t(mismatched.size()), &oid, &oidLength, &sig, &sigLength));
  // A signature BIT STRING with unused bits.
  const Bytes unused = Seq({tbs, Seq({Oid({0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02})}), Tlv(0x03, {0x01, 0x30})});
  EXPECT_FALSE(CertGetSignature(unused.data(), int32_t(unused.size()), &oid, &oidLength, &sig, &sigLength));
  ZCertPublicKey key;
  memset(&key, 0, sizeof key);
  key.kind = ZCertKeyP256;
  // Kind and point are all that is filled in; a P-256 check needs nothing else from the record.
  memcpy(key.p256Key, k.point.data(), 64);
  EXPECT_TRUE(VerifyCertSignature(good.data(), int32_t(good.size()), &key));
  Bytes flipped = good;
  flipped[20] ^= 1;  // inside the TBSCertificate
  EXPECT_FALSE(VerifyCertSignature(flipped.data(), int32_t(flipped.size()), &key));
}

TEST(CertParse, KeyUsageTable) {
  const Bytes kuOid = kOidKu;
  const struct {
    const char* name;
    // In a keyUsage value the first byte counts unused bits. 07 80 leaves one bit,
    // digitalSignature; 05 A0 leaves three, 101, adding keyEncipherment. 07 81 sets a bit that the
    // count calls unused.
    std::vector<Bytes> extensions;
    bool extensionsElement;
    // The answer when keyUsage is absent. Each row whose keyUsage is present but refused passes
    // true here, so a false result cannot be the default showing through.
    bool absentResult;
    bool expected;
  } cases[] = {
      {"no extensions, default true", {}, false, true, true},
      {"no extensions, default false", {}, false, false, false},
      {"empty list gives the default", {}, true, false, false},
      {"no keyUsage", {Ext(kOidSan, false, SanValue({Dns("a.test")}))}, true, false, false},
      {"digitalSignature", {Ext(kuOid, true, KeyUsageValue({0x07, 0x80}))}, true, false, true},
      {"digitalSignature and keyEncipherment", {Ext(kuOid, true, KeyUsageValue({0x05, 0xA0}))}, true, false, true},
      {"a bit set among the unused ones", {Ext(kuOid, true, KeyUsageValue({0x07, 0x81}))}, true, true, false},
      {"digitalSignature absent", {Ext(kuOid, true, KeyUsageValue({0x07, 0x20}))}, true, true, false},
      {"unused-bits count 8", {Ext(kuOid, true, KeyUsageValue({0x08, 0x80}))}, true, true, false},
      {"two key-usage bytes", {Ext(kuOid, false, KeyUsageValue({0x07, 0x80, 0x80}))}, true, true, true},
      {"four content bytes", {Ext(kuOid, false, KeyUsageValue({0x00, 0x80, 0x00, 0x00}))}, true, true, false},
      {"two keyUsage extensions",
       {Ext(kuOid, true, KeyUsageValue({0x07, 0x80})), Ext(kuOid, true, KeyUsageValue({0x07, 0x80}))}, true, true,
       false},
      {"critical flag 01 01 00 accepted", {Seq({Oid(kuOid), {0x01, 0x01, 0x00}, Tlv(0x04, KeyUsageValue({0x07, 0x80}))})},
       true, false, true},
      {"critical flag 01 01 01 refused", {Seq({Oid(kuOid), {0x01, 0x01, 0x01}, Tlv(0x04, KeyUsageValue({0x07, 0x80}))})},
       true, true, false},
  };
  for (const auto& c : cases) {
    CertTemplate s;
    s.extensions = c.extensions;
    s.extensionsElement = c.extensionsElement;
    const Bytes cert = MakeCert(s, P256Key(1));
    // The mask 0x80 asks for digitalSignature, the top bit of the first keyUsage byte; a second
    // byte may follow without changing the answer.
    EXPECT_EQ(CertCheckKeyUsage(cert.data(), int32_t(cert.size()), 0x80, c.absentResult), c.expected) << c.name;
  }
}
