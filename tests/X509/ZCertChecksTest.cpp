// Validity and extension checks on hand-made certificates: the time rule,
// what an issuer and a server certificate may carry, unknown critical
// extensions and the extended-key-usage lookup.
#include "ZClasses/X509/ZCertChecks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "X509TestUtil.h"

using namespace zulvar;
using namespace xtest;

namespace {

const Bytes kBc{0x55, 0x1D, 0x13};
const Bytes kKu{0x55, 0x1D, 0x0F};
const Bytes kEku{0x55, 0x1D, 0x25};
const Bytes kNc{0x55, 0x1D, 0x1E};
const Bytes kUnknown{0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x01};
const Bytes kNoCheck{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05};

// The template keeps its default issuer, Test CA, and subject, leaf, so the result is not
// self-issued, which the last leaf row relies on. An empty list still emits the [3] element unless
// extensionsElement is false; the tables test both forms.
Bytes CertWith(const std::vector<Bytes>& extensions, bool extensionsElement = true) {
  CertTemplate s;
  s.extensions = extensions;
  s.extensionsElement = extensionsElement;
  return MakeCert(s, P256Key(1));
}

// The default -1 sets no path limit: the cA TRUE row passes with it at depth 5.
Bytes CaExt(int pathLen = -1) { return Ext(kBc, true, BasicConstraints(true, pathLen)); }

// Takes raw SEQUENCE contents, so a row can spell out encodings that a bool and an int cannot
// express, such as a TRUE of 01 instead of FF.
Bytes RawBc(const Bytes& seqContents) { return Ext(kBc, true, Tlv(0x30, seqContents)); }

}  // namespace

// Both ends of the period are inclusive: now equal to notBefore or notAfter passes, and one second
// outside fails. Two-digit years below 50 are 20xx and the rest 19xx, so 500101000000Z ended in
// 1950 and is refused in 2025. The template picks the tag by length, GeneralizedTime for 15
// characters and UTCTime otherwise.
TEST(CertChecks, ValidityTimes) {
  const struct {
    const char* name;
    std::string notBefore, notAfter, now;
    bool ok;
  } cases[] = {
      {"inside", "200101000000Z", "300101000000Z", "20250101000000", true},
      {"notBefore equal to now", "250101000000Z", "300101000000Z", "20250101000000", true},
      {"one second before notBefore", "250101000000Z", "300101000000Z", "20241231235959", false},
      {"notAfter equal to now", "200101000000Z", "250101000000Z", "20250101000000", true},
      {"one second after notAfter", "200101000000Z", "250101000000Z", "20250101000001", false},
      {"UTCTime 49 is 2049", "200101000000Z", "491231235959Z", "20491231235959", true},
      {"UTCTime 50 is 1950", "200101000000Z", "500101000000Z", "20250101000000", false},
      {"GeneralizedTime", "20200101000000Z", "99991231235959Z", "25000101000000", true},
      {"UTCTime without Z", "200101000000", "300101000000", "20250101000000", true},
      {"UTCTime without seconds", "2001010000Z", "300101000000Z", "20250101000000", false},
      {"offset", "200101000000+0100", "300101000000Z", "20250101000000", false},
      {"fractional seconds", "20200101000000.5Z", "20300101000000Z", "20250101000000", false},
      {"letters", "20010100000aZ", "300101000000Z", "20250101000000", false},
  };
  for (const auto& c : cases) {
    CertTemplate s;
    s.notBefore = c.notBefore;
    s.notAfter = c.notAfter;
    const Bytes cert = MakeCert(s, P256Key(1));
    EXPECT_EQ(CertCheckValidity(cert.data(), int32_t(cert.size()), reinterpret_cast<const uint8_t*>(c.now.data())),
              c.ok)
        << c.name;
  }
  // Receives 14 digits without a terminating zero, so the string below needs an explicit length.
  uint8_t out[14];
  EXPECT_TRUE(NormalizeCertTime(reinterpret_cast<const uint8_t*>("491231235959Z"), 13, false, out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 14), "20491231235959");
  // The given length counts in full: a second Z after a valid time is refused, not ignored.
  EXPECT_FALSE(NormalizeCertTime(reinterpret_cast<const uint8_t*>("491231235959ZZ"), 14, false, out));
  // The flag, not the length, selects the form. With false the text is read as UTCTime, so 15
  // characters fail here although they pass in the GeneralizedTime row.
  EXPECT_FALSE(NormalizeCertTime(reinterpret_cast<const uint8_t*>("20491231235959Z"), 15, false, out));
}

// KeyUsage contents are a count of unused bits, then the bits from the top: 01 06 sets bits 5 and
// 6, keyCertSign and cRLSign, and 07 80 sets bit 0, digitalSignature. An absent keyUsage or
// extKeyUsage limits nothing, but a present one must allow the use.
TEST(CertChecks, IssuerTable) {
  const struct {
    const char* name;
    Bytes cert;
    // Intermediates between this issuer and the leaf, compared with pathLen: 0 passes at depth 0
    // and fails at 1. The five-byte pathLen 01 00 00 00 00 is 2^32, which must count as a large
    // limit and not wrap to 0, so its row passes at depth 1000.
    int32_t depth;
    bool ok;
  } cases[] = {
      {"cA TRUE", CertWith({CaExt()}), 5, true},
      {"no extensions", CertWith({}, false), 0, false},
      {"empty extension list", CertWith({}), 0, false},
      {"no basicConstraints", CertWith({Ext(kKu, true, KeyUsageValue({0x01, 0x06}))}), 0, false},
      {"cA FALSE", CertWith({Ext(kBc, true, BasicConstraints(false))}), 0, false},
      {"cA encoded 01 01 01", CertWith({RawBc({0x01, 0x01, 0x01})}), 0, false},
      {"pathLen 0 signing the leaf", CertWith({CaExt(0)}), 0, true},
      {"pathLen 0 above an intermediate", CertWith({CaExt(0)}), 1, false},
      {"pathLen 1 above an intermediate", CertWith({CaExt(1)}), 1, true},
      {"pathLen non-minimal 02 02 00 05", CertWith({RawBc({0x01, 0x01, 0xFF, 0x02, 0x02, 0x00, 0x05})}), 0, false},
      {"pathLen negative 02 01 FF", CertWith({RawBc({0x01, 0x01, 0xFF, 0x02, 0x01, 0xFF})}), 0, false},
      {"pathLen of five bytes is large", CertWith({RawBc({0x01, 0x01, 0xFF, 0x02, 0x05, 0x01, 0, 0, 0, 0})}), 1000,
       true},
      {"something after pathLen", CertWith({RawBc({0x01, 0x01, 0xFF, 0x02, 0x01, 0x01, 0x05, 0x00})}), 0, false},
      {"two basicConstraints", CertWith({CaExt(), CaExt()}), 0, false},
      {"keyUsage digitalSignature only", CertWith({CaExt(), Ext(kKu, true, KeyUsageValue({0x07, 0x80}))}), 0, false},
      {"keyUsage keyCertSign and cRLSign", CertWith({CaExt(), Ext(kKu, true, KeyUsageValue({0x01, 0x06}))}), 0, true},
      {"two keyUsage", CertWith({CaExt(), Ext(kKu, true, KeyUsageValue({0x01, 0x06})),
                                 Ext(kKu, true, KeyUsageValue({0x01, 0x06}))}), 0, false},
      {"extKeyUsage clientAuth only", CertWith({CaExt(), Ext(kEku, false, ExtKeyUsageValue({0x02}))}), 0, false},
      {"extKeyUsage serverAuth", CertWith({CaExt(), Ext(kEku, false, ExtKeyUsageValue({0x02, 0x01}))}), 0, true},
      {"extKeyUsage anyExtendedKeyUsage", CertWith({CaExt(), Ext(kEku, false, ExtKeyUsageValue({}, true))}), 0, true},
      {"extKeyUsage empty", CertWith({CaExt(), Ext(kEku, false, Seq({}))}), 0, false},
      {"extKeyUsage with a non-OID", CertWith({CaExt(), Ext(kEku, false, Seq({Oid({0x55, 0x1D, 0x25, 0x00}),
                                                                                  {0x05, 0x00}}))}), 0, false},
      {"unknown critical extension", CertWith({CaExt(), Ext(kUnknown, true, {0x05, 0x00})}), 0, false},
      {"unknown extension not critical", CertWith({CaExt(), Ext(kUnknown, false, {0x05, 0x00})}), 0, true},
      // An issuer may carry nameConstraints, critical or not: the chain
      // applies them (ZCertNameConstraintsTest), so the issuer rules pass.
      {"nameConstraints critical", CertWith({CaExt(), Ext(kNc, true, Seq({}))}), 0, true},
      {"nameConstraints not critical", CertWith({CaExt(), Ext(kNc, false, Seq({}))}), 0, true},
  };
  for (const auto& c : cases) {
    // The last argument is the purpose byte for serverAuth. A CA limited to 02 (clientAuth) fails,
    // while one listing 02 and 01, or any purpose, passes.
    EXPECT_EQ(CertCheckIssuer(c.cert.data(), int32_t(c.cert.size()), c.depth, 0x01), c.ok) << c.name;
  }
}

TEST(CertChecks, LeafTable) {
  // A lone self-issued certificate carrying cA TRUE, correctly self-signed.
  const TestKey self = P256Key(8);
  // One template gives both certificates, so they differ only in the signing key. A check that
  // compared names without verifying the signature would accept signedByOther too.
  CertTemplate s;
  s.issuer = s.subject = Name("self");
  s.spki = P256Spki(self);
  s.extensions = {CaExt()};
  const Bytes selfSigned = MakeCert(s, self);
  const Bytes signedByOther = MakeCert(s, P256Key(9));
  const struct {
    const char* name;
    Bytes cert;
    // Length of the whole chain. A leaf with cA TRUE passes only when it stands alone and verifies
    // under its own key, so selfSigned passes with 1 and fails with 2.
    int32_t count;
    bool ok;
  } cases[] = {
      {"no extensions", CertWith({}, false), 2, true},
      {"empty list", CertWith({}), 2, true},
      {"critical unknown extension", CertWith({Ext(kUnknown, true, {0x05, 0x00})}), 2, false},
      {"the same not critical", CertWith({Ext(kUnknown, false, {0x05, 0x00})}), 2, true},
      {"critical nameConstraints", CertWith({Ext(kNc, true, Seq({}))}), 2, false},
      {"ocsp-nocheck critical (unknown to the chain checks)", CertWith({Ext(kNoCheck, true, {0x05, 0x00})}), 2, false},
      {"keyUsage keyCertSign only", CertWith({Ext(kKu, true, KeyUsageValue({0x02, 0x04}))}), 2, false},
      {"keyUsage keyEncipherment", CertWith({Ext(kKu, true, KeyUsageValue({0x05, 0x20}))}), 2, true},
      {"keyUsage keyAgreement", CertWith({Ext(kKu, true, KeyUsageValue({0x03, 0x08}))}), 2, true},
      {"two keyUsage", CertWith({Ext(kKu, true, KeyUsageValue({0x07, 0x80})), Ext(kKu, true, KeyUsageValue({0x07, 0x80}))}),
       2, false},
      {"extKeyUsage clientAuth", CertWith({Ext(kEku, false, ExtKeyUsageValue({0x02}))}), 2, false},
      {"extKeyUsage serverAuth", CertWith({Ext(kEku, false, ExtKeyUsageValue({0x02, 0x01}))}), 2, true},
      // anyExtendedKeyUsage alone does not make a server certificate (openssl
      // refuses it for sslserver; the issuer row above accepts it in a CA).
      {"extKeyUsage anyExtendedKeyUsage only", CertWith({Ext(kEku, false, ExtKeyUsageValue({}, true))}), 2, false},
      {"cA FALSE", CertWith({Ext(kBc, true, BasicConstraints(false))}), 2, true},
      {"cA 01 01 00", CertWith({RawBc({0x01, 0x01, 0x00})}), 2, true},
      {"cA 01 01 01", CertWith({RawBc({0x01, 0x01, 0x01})}), 1, false},
      {"critical flag 01 01 01", CertWith({Seq({Oid(kKu), {0x01, 0x01, 0x01}, Tlv(0x04, KeyUsageValue({0x07, 0x80}))})}),
       2, false},
      {"critical flag 01 01 00", CertWith({Seq({Oid(kKu), {0x01, 0x01, 0x00}, Tlv(0x04, KeyUsageValue({0x07, 0x80}))})}),
       2, true},
      {"cA TRUE in a chain of two", selfSigned, 2, false},
      {"cA TRUE alone, self-signed", selfSigned, 1, true},
      {"cA TRUE alone, signed by another key", signedByOther, 1, false},
      {"cA TRUE alone, not self-issued", CertWith({CaExt()}), 1, false},
  };
  for (const auto& c : cases) {
    // No host or time is passed, so name matching and validity lie outside this check.
    EXPECT_EQ(CertCheckLeaf(c.cert.data(), int32_t(c.cert.size()), c.count), c.ok) << c.name;
  }
  // This function knows more extensions than CertCheckLeaf accepts: a critical ocsp-nocheck or
  // nameConstraints is refused in the leaf table, yet neither counts as unknown here. A false
  // result therefore does not mean that the leaf check passes.
  const Bytes critical = CertWith({Ext(kNoCheck, true, {0x05, 0x00})});
  EXPECT_FALSE(CertHasUnknownCriticalExtension(critical.data(), int32_t(critical.size())));
  const Bytes constrained = CertWith({Ext(kNc, true, Seq({}))});
  EXPECT_FALSE(CertHasUnknownCriticalExtension(constrained.data(), int32_t(constrained.size())));
  const Bytes unknown = CertWith({Ext(kUnknown, true, {0x05, 0x00})});
  EXPECT_TRUE(CertHasUnknownCriticalExtension(unknown.data(), int32_t(unknown.size())));
  const Bytes none = CertWith({}, false);
  EXPECT_FALSE(CertHasUnknownCriticalExtension(none.data(), int32_t(none.size())));
}

TEST(CertChecks, ExtKeyUsageLookup) {
  const Bytes ocspSigning{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};
  const Bytes both = CertWith({Ext(kEku, false, ExtKeyUsageValue({0x01, 0x09}))});
  const Bytes serverOnly = CertWith({Ext(kEku, true, ExtKeyUsageValue({0x01}))});
  const Bytes none = CertWith({}, false);
  // Only the first extKeyUsage decides.
  const Bytes secondHasIt = CertWith({Ext(kEku, false, ExtKeyUsageValue({0x01})), Ext(kEku, false, ExtKeyUsageValue({0x09}))});
  EXPECT_TRUE(CertHasExtKeyUsage(both.data(), int32_t(both.size()), ocspSigning.data(), 8));
  EXPECT_FALSE(CertHasExtKeyUsage(serverOnly.data(), int32_t(serverOnly.size()), ocspSigning.data(), 8));
  // A missing extKeyUsage gives false here, although the leaf check accepts a certificate without
  // one.
  EXPECT_FALSE(CertHasExtKeyUsage(none.data(), int32_t(none.size()), ocspSigning.data(), 8));
  EXPECT_FALSE(CertHasExtKeyUsage(secondHasIt.data(), int32_t(secondHasIt.size()), ocspSigning.data(), 8));
  // Seven bytes are only a prefix of the listed identifier. The match must cover its whole length,
  // or other purposes under the same arc would be found.
  EXPECT_FALSE(CertHasExtKeyUsage(both.data(), int32_t(both.size()), ocspSigning.data(), 7));
}
