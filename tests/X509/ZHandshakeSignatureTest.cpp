// The server's signature checks: the TLS 1.3 CertificateVerify content, the
// RFC 8448 trace's CertificateVerify, signatures made by python3-cryptography
// for every curve and RSA-PSS hash, and TLS 1.2 ServerKeyExchange signatures
// by certificate keys under every scheme.
#include "ZClasses/X509/ZHandshakeSignature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "X509TestUtil.h"
#include "ZClasses/Crypto/PublicKey/ZEcdsaDer.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/X509/ZCertParse.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace xtest;

namespace {

// Splits each line the script prints into words and drops blank lines. A failed script is reported
// with EXPECT, since ASSERT cannot be used in a function that returns a value; the caller then
// gets whatever was printed and its row counts fail too.
std::vector<std::vector<std::string>> OracleRows() {
  std::string out;
  EXPECT_EQ(ztest::RunPython(ztest::TestScript("X509/handshake_sig_oracle.py"), {}, &out), 0) << out.substr(0, 300);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::vector<std::string> row;
    std::string x;
    while (w >> x) row.push_back(x);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// Picks the verifier for a row. For the curves the kind alone decides and hash and e are ignored;
// any other kind is taken as RSA, and any hash but sha256 and sha384 as SHA-512. t is the
// transcript hash, not the transcript.
bool Cv(const std::string& kind, const std::string& hash, const Bytes& key, const Bytes& e, const Bytes& t,
        const Bytes& s) {
  // The verifiers take the signature length before the transcript hash length; both are int32_t,
  // so swapping them would compile.
  const int32_t tl = int32_t(t.size()), sl = int32_t(s.size());
  if (kind == "p256") return VerifyServerCvEcdsaP256(key.data(), t.data(), s.data(), sl, tl);
  if (kind == "p384") return VerifyServerCvEcdsaP384(key.data(), t.data(), s.data(), sl, tl);
  if (kind == "p521") return VerifyServerCvEcdsaP521(key.data(), t.data(), s.data(), sl, tl);
  const int32_t kl = int32_t(key.size()), el = int32_t(e.size());
  if (hash == "sha256") return VerifyServerCvRsaPssSha256(key.data(), kl, e.data(), el, t.data(), s.data(), sl, tl);
  if (hash == "sha384") return VerifyServerCvRsaPssSha384(key.data(), kl, e.data(), el, t.data(), s.data(), sl, tl);
  return VerifyServerCvRsaPssSha512(key.data(), kl, e.data(), el, t.data(), s.data(), sl, tl);
}

// The minimal INTEGER contents of an unsigned big-endian value.
Bytes Minimal(Bytes v) {
  while (v.size() > 1 && v[0] == 0x00) v.erase(v.begin());
  // In DER a set top bit means a negative number, so one zero goes back in front: 00 00 80 is
  // stripped to 80 and becomes 00 80, while 00 5A stays 5A. v must not be empty, as v[0] is read.
  if (v[0] >= 0x80) v.insert(v.begin(), 0x00);
  return v;
}

// DER of r and s given as contents (so a test may write them badly).
Bytes SigDer(const Bytes& r, const Bytes& s) { return Seq({Tlv(0x02, r), Tlv(0x02, s)}); }

}  // namespace

TEST(HandshakeSignature, CertificateVerifyContent) {
  Bytes hash(32);
  for (int i = 0; i < 32; ++i) hash[size_t(i)] = uint8_t(i);
  uint8_t out[200];
  // 64 spaces, the 33-character context string, one zero byte and the 32-byte hash make 130.
  ASSERT_EQ(BuildServerCertVerifyContent(hash.data(), 32, out, sizeof out), 130);
  EXPECT_EQ(Bytes(out, out + 64), Bytes(64, 0x20));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 64), 33), "TLS 1.3, server CertificateVerify");
  // Offset 97 is 64 + 33, the separator between the context string and the hash.
  EXPECT_EQ(out[97], 0x00);
  EXPECT_EQ(Bytes(out + 98, out + 130), hash);
  // One byte short of the 130 needed.
  EXPECT_EQ(BuildServerCertVerifyContent(hash.data(), 32, out, 129), -1);
  EXPECT_EQ(BuildServerCertVerifyContent(hash.data(), 0, out, sizeof out), -1);
  // A 65-byte hash would give 64 + 33 + 1 + 65 = 163 bytes, which fits in out, so it is the hash
  // length that is refused. It has to be refused before any copying, since the buffer holds 32
  // bytes.
  EXPECT_EQ(BuildServerCertVerifyContent(hash.data(), 65, out, sizeof out), -1);
  EXPECT_EQ(BuildServerCertVerifyContent(nullptr, 32, out, sizeof out), -1);
}

TEST(HandshakeSignature, Rfc8448CertificateVerify) {
  std::string out;
  const std::string file = VectorsDir() + "/rfc8448/rfc8448.json";
  // Prints one hex message per line in the order they were sent. That order matters: the first
  // four are joined into the transcript below.
  ASSERT_EQ(ztest::RunPythonCode("import json\nv=json.load(open(" + ztest::ShellQuote(file) + "))['values']\n"
                                 "for k in ['client_hello','server_hello','encrypted_extensions','certificate',"
                                 "'certificate_verify']:\n  print(v['s3.'+k])\n",
                                 &out),
            0)
      << out;
  std::istringstream lines(out);
  std::vector<Bytes> m;
  std::string line;
  while (std::getline(lines, line)) m.push_back(Unhex(line));
  ASSERT_EQ(m.size(), 5u);
  // Certificate: header 4, context length 1 (0), list length 3, entry length 3, DER.
  const Bytes& certMsg = m[3];
  // The 24-bit entry length stands at offset 4 + 1 + 3 = 8, so the DER starts at 11.
  const size_t certLength = size_t(certMsg[8]) << 16 | size_t(certMsg[9]) << 8 | certMsg[10];
  const Bytes der(certMsg.begin() + 11, certMsg.begin() + 11 + long(certLength));
  ZCertPublicKey key;
  memset(&key, 0, sizeof key);
  ASSERT_TRUE(ParseCertPublicKey(der.data(), int32_t(der.size()), &key));
  ASSERT_EQ(key.kind, ZCertKeyRsa);
  Bytes transcript;
  // The signature covers the messages from ClientHello through Certificate, each with its 4-byte
  // header. CertificateVerify cannot cover itself, so m[4] stays out.
  for (int i = 0; i < 4; ++i) transcript.insert(transcript.end(), m[size_t(i)].begin(), m[size_t(i)].end());
  uint8_t hash[32];
  Sha256(transcript.data(), int(transcript.size()), hash);
  // CertificateVerify: header 4, scheme 2 (0x0804), length 2, signature.
  const Bytes& cv = m[4];
  // 0x0804 is rsa_pss_rsae_sha256; the verifier called below is right for that scheme and no
  // other.
  ASSERT_EQ(cv[4], 0x08);
  ASSERT_EQ(cv[5], 0x04);
  Bytes sig(cv.begin() + 8, cv.end());
  EXPECT_TRUE(VerifyServerCvRsaPssSha256(key.rsaModulus, key.rsaModulusLength, key.rsaExponent,
                                         key.rsaExponentLength, hash, sig.data(), int32_t(sig.size()), 32));
  // One flipped bit in the middle of the signature, with key and hash untouched.
  sig[40] ^= 0x10;
  EXPECT_FALSE(VerifyServerCvRsaPssSha256(key.rsaModulus, key.rsaModulusLength, key.rsaExponent,
                                          key.rsaExponentLength, hash, sig.data(), int32_t(sig.size()), 32));
}

TEST(HandshakeSignature, PythonSignaturesForEveryCurveAndHash) {
  const auto rows = OracleRows();
  int cv = 0, ske = 0;
  for (const auto& r : rows) {
    if (r[0] == "cv") {
      ++cv;
      // A cv row holds the key kind, hash, salt length, key, exponent, transcript hash and
      // signature. "-" stands for no exponent, because an empty field would vanish when the line
      // is split.
      const Bytes key = Unhex(r[4]), e = r[5] == "-" ? Bytes() : Unhex(r[5]), t = Unhex(r[6]), s = Unhex(r[7]);
      const bool rsa = r[1].rfind("rsa", 0) == 0;
      // RSA-PSS salt must equal the hash length; salt 0 fails.
      const bool expected = !rsa || std::stoi(r[3]) == int(t.size());
      EXPECT_EQ(Cv(r[1], r[2], key, e, t, s), expected) << r[1] << " " << r[2] << " salt " << r[3];
      // Changing the hash proves something just for rows that verify unchanged.
      if (expected) {
        Bytes flipped = t;
        flipped[0] ^= 1;
        EXPECT_FALSE(Cv(r[1], r[2], key, e, flipped, s)) << r[1] << " " << r[2] << " other transcript";
      }
      if (r[1] == "p256") {
        // Negative and non-minimal INTEGERs in the signature fail.
        uint8_t rs[64];
        // Gives r and s as two fixed 32-byte halves, from which the signature can be rebuilt with
        // one INTEGER spoiled at a time.
        ASSERT_TRUE(EcdsaSigFromDer256(s.data(), int(s.size()), rs));
        const Bytes rr = Minimal(Bytes(rs, rs + 32)), ss = Minimal(Bytes(rs + 32, rs + 64));
        // The control for the two cases below: the rebuilt signature verifies, so their refusal
        // comes from the spoiled INTEGER and not from the rebuilding.
        EXPECT_TRUE(Cv(r[1], r[2], key, e, t, SigDer(rr, ss))) << "the minimal form";
        EXPECT_FALSE(Cv(r[1], r[2], key, e, t, SigDer(Cat({Bytes(1, 0x00), rr}), ss))) << "non-minimal r";
        Bytes negative = rr;
        // If r needed a guard zero, dropping it is enough: 00 9A ... becomes 9A ... . Otherwise
        // the top bit is set by hand, 5A ... to DA ..., which also changes the digits, but either
        // way the INTEGER reads as negative.
        if (negative[0] == 0x00) {
          negative.erase(negative.begin());  // the high bit now reads as a sign
        } else {
          negative[0] |= 0x80;
        }
        EXPECT_FALSE(Cv(r[1], r[2], key, e, t, SigDer(negative, ss))) << "negative r";
      }
    } else if (r[0] == "ske") {
      ++ske;
      // An ske row holds the scheme in hex, the certificate, the signed data and the signature.
      const uint16_t scheme = uint16_t(std::stoi(r[1], nullptr, 16));
      const Bytes cert = Unhex(r[2]), data = Unhex(r[3]), sig = Unhex(r[4]);
      // Certificate and signature stay fixed; each check changes the scheme or the data, so a
      // refusal has one cause.
      const auto check = [&](uint16_t sc, const Bytes& d) {
        return VerifyServerKeyExchangeSignature(sc, cert.data(), int32_t(cert.size()), d.data(), int32_t(d.size()),
                                                sig.data(), int32_t(sig.size()));
      };
      EXPECT_TRUE(check(scheme, data)) << r[1];
      Bytes other = data;
      other[3] ^= 1;
      EXPECT_FALSE(check(scheme, other)) << r[1] << " other data";
      // Neither scheme fits any row: one needs another kind of key, the other is SHA-1, and both
      // must be refused although certificate, data and signature belong together.
      EXPECT_FALSE(check(kSchemeEd25519, data)) << r[1] << " as ed25519";
      EXPECT_FALSE(check(0x0201, data)) << r[1] << " as rsa_pkcs1_sha1";
      // In the TLS numbering the ECDSA schemes end in 03, as 0403, 0503 and 0603. The RSA ones end
      // in 01 (PKCS#1) or are 0804 to 0806 (PSS).
      if ((scheme & 0xFF) == 0x03) {
        EXPECT_FALSE(check(kSchemeRsaPkcs1Sha256, data)) << r[1] << " PKCS#1 scheme with an ECDSA key";
        EXPECT_FALSE(check(kSchemeRsaPssRsaeSha256, data)) << r[1] << " PSS scheme with an ECDSA key";
      } else {
        EXPECT_FALSE(check(kSchemeEcdsaP256Sha256, data)) << r[1] << " ECDSA scheme with an RSA key";
      }
    }
  }
  // Exact counts, because with an oracle that printed nothing the loop above would check nothing
  // and still pass.
  EXPECT_EQ(cv, 18);
  EXPECT_EQ(ske, 9);
}

TEST(HandshakeSignature, ServerKeyExchangeFromRealHandshakes) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  const std::string& P = TestPki();
  ASSERT_FALSE(P.empty());
  const std::string all =
      "ECDSA+SHA256:ECDSA+SHA384:RSA+SHA256:RSA+SHA384:RSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
      "rsa_pss_rsae_sha512:ECDSA+SHA512";
  // The leaf, the client's signature algorithms and the server options together steer openssl to
  // one scheme per row. The P-384 rows do it by having the client offer a single algorithm, the
  // RSA rows by limiting the server.
  const struct {
    const char* leaf;
    const char* cipher;
    std::string clientSigalgs;
    const char* serverOptions;
    uint16_t scheme;
  } rows[] = {
      {"leaf-p256", "ECDHE-ECDSA-AES128-GCM-SHA256", all, "", kSchemeEcdsaP256Sha256},
      {"leaf-p384", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDSA+SHA384", "-groups P-384", kSchemeEcdsaP384Sha384},
      // A P-384 key signing with SHA-256: the digest is zero-extended to 48 bytes.
      {"leaf-p384", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDSA+SHA256", "-groups P-384", kSchemeEcdsaP256Sha256},
      {"leaf-rsa2048", "ECDHE-RSA-AES128-GCM-SHA256", all, "-sigalgs RSA+SHA256", kSchemeRsaPkcs1Sha256},
      {"leaf-rsa2048", "ECDHE-RSA-AES256-GCM-SHA384", all, "-sigalgs RSA+SHA512", kSchemeRsaPkcs1Sha512},
      {"leaf-rsa2048", "ECDHE-RSA-AES128-GCM-SHA256", all, "-sigalgs rsa_pss_rsae_sha256", kSchemeRsaPssRsaeSha256},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.leaf) + " " + r.cipher + " " + r.serverOptions);
    const std::string cert = P + "/" + r.leaf + ".pem", key = P + "/" + r.leaf + ".key";
    std::string out;
    // serverOptions goes in unquoted on purpose: "-groups P-384" has to split into two words and
    // "" has to vanish. The other arguments that could hold special characters are quoted.
    ASSERT_EQ(Sh("bash " + ztest::ShellQuote(ztest::TestScript("X509/ske_capture.sh")) + " " + ztest::ShellQuote(cert) +
                     " " + ztest::ShellQuote(key) + " " + r.cipher + " " + ztest::ShellQuote(r.clientSigalgs) + " " +
                     r.serverOptions + " 2>&1",
                 &out),
              0)
        << out;
    std::istringstream w(out);
    std::string scheme, data, sig;
    // Takes the first three words of the output, into which stderr is merged, so the script must
    // print nothing ahead of them.
    w >> scheme >> data >> sig;
    // Makes sure the handshake really used the scheme of the row; otherwise the checks below would
    // test something else under its name.
    ASSERT_EQ(std::stoi(scheme, nullptr, 16), r.scheme) << out;
    const Bytes leaf = PemFileToDer(cert), d = Unhex(data), s = Unhex(sig);
    auto check = [&](uint16_t sc, const Bytes& signedData) {
      return VerifyServerKeyExchangeSignature(sc, leaf.data(), int32_t(leaf.size()), signedData.data(),
                                              int32_t(signedData.size()), s.data(), int32_t(s.size()));
    };
    EXPECT_TRUE(check(r.scheme, d));
    Bytes flipped = d;
    // The signed data starts with the two 32-byte randoms. From 64 on come the curve type (1), the
    // curve (2) and the point length (1), so the point starts at 68 and byte 70 lies within it.
    flipped[70] ^= 1;  // inside the ECDH parameters
    EXPECT_FALSE(check(r.scheme, flipped));
    EXPECT_FALSE(check(kSchemeEd25519, d));
    if ((r.scheme & 0xFF) == 0x03) {
      EXPECT_FALSE(check(kSchemeRsaPkcs1Sha256, d)) << "0x0401 with an ECDSA leaf";
    }
  }
}

// Whether the leaf's key may make the handshake signature: keyUsage, when
// present, must hold digitalSignature for every scheme the client accepts
// (keyEncipherment alone is RSA key transport, which is never done); a scheme
// outside the accepted set is refused. Hand-made P-256 leaves; the RSA size
// rule is exercised over TLS by the s_server tests.
TEST(HandshakeSignature, LeafKeyUseForTheHandshake) {
  const Bytes kKu{0x55, 0x1D, 0x0F};
  // The leaf is signed by a key that the check is never given: CertAllowsHandshakeSignature sees
  // the leaf alone and does not judge its issuer.
  auto leaf = [&](const std::vector<Bytes>& extensions) {
    CertTemplate t;
    t.spki = P256Spki(P256Key(11));
    t.extensions = extensions;
    return MakeCert(t, P256Key(12));
  };
  // The first KeyUsageValue byte counts the unused bits, the second holds the bits from the top:
  // 80 is digitalSignature, A0 adds keyEncipherment, 20 is keyEncipherment alone and 08 is
  // keyAgreement. Two extensions are refused even though both allow signing. The PSS row passes
  // with a P-256 leaf, so this check does not match key type to scheme;
  // VerifyServerKeyExchangeSignature does that.
  const struct {
    const char* name;
    Bytes cert;
    uint16_t scheme;
    ZCertFailure want;
  } cases[] = {
      {"no keyUsage", leaf({}), kSchemeEcdsaP256Sha256, kCertOk},
      {"digitalSignature", leaf({Ext(kKu, true, KeyUsageValue({0x07, 0x80}))}), kSchemeEcdsaP256Sha256, kCertOk},
      {"digitalSignature and keyEncipherment", leaf({Ext(kKu, true, KeyUsageValue({0x05, 0xA0}))}),
       kSchemeRsaPssRsaeSha256, kCertOk},
      {"keyEncipherment only", leaf({Ext(kKu, true, KeyUsageValue({0x05, 0x20}))}), kSchemeEcdsaP256Sha256,
       kCertFailHandshakeKeyUsage},
      {"keyAgreement only", leaf({Ext(kKu, true, KeyUsageValue({0x03, 0x08}))}), kSchemeEd25519,
       kCertFailHandshakeKeyUsage},
      {"TLS 1.2 RSA PKCS#1 signs too", leaf({Ext(kKu, true, KeyUsageValue({0x05, 0x20}))}), kSchemeRsaPkcs1Sha256,
       kCertFailHandshakeKeyUsage},
      {"two keyUsage extensions", leaf({Ext(kKu, true, KeyUsageValue({0x07, 0x80})), Ext(kKu, true, KeyUsageValue({0x07, 0x80}))}),
       kSchemeEcdsaP256Sha256, kCertFailHandshakeKeyUsage},
      {"rsa_pkcs1_sha1 is no accepted scheme", leaf({}), 0x0201, kCertFailHandshakeKeyUsage},
  };
  for (const auto& c : cases) {
    // The result and the reason must agree: kCertOk after an acceptance, the specific failure
    // after a refusal.
    ZCertFailure why = kCertOk;
    EXPECT_EQ(CertAllowsHandshakeSignature(c.cert.data(), int32_t(c.cert.size()), c.scheme, &why), c.want == kCertOk)
        << c.name;
    EXPECT_EQ(why, c.want) << c.name << ": " << CertFailureText(why);
  }
}
