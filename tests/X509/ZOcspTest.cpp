// OCSP response verification: responses made by `openssl ocsp` against the
// test PKI (statuses checked against openssl's own reading), hand-made
// variants for the rules openssl cannot be asked to break, and
// python3-cryptography-vectors' unusable responses.
#include "ZClasses/X509/ZOcsp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "X509TestUtil.h"
#include "ZClasses/Crypto/ZSha1.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/X509/ZCertParse.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace xtest;

namespace {

// Also used for times, which OcspVerifyResponse takes without a length, so such a string must hold
// all 14 digits.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Shortens the pointer and length pairs. issuer is the certificate that issued the leaf, not
// necessarily the one that signed the response.
bool Verify(const Bytes& response, const Bytes& leaf, const Bytes& issuer, const std::string& time, int32_t* status) {
  return OcspVerifyResponse(response.data(), int32_t(response.size()), leaf.data(), int32_t(leaf.size()),
                            issuer.data(), int32_t(issuer.size()), U(time), status);
}

// A file that cannot be read comes back as no bytes; tests check for that before using a response.
Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadFileOrEmpty(path);
  return Bytes(s.begin(), s.end());
}

// thisUpdate and nextUpdate ("-" when absent) of a response, read by
// python3-cryptography, as 14 digits each.
std::vector<std::string> ResponseTimes(const std::string& path) {
  std::string out;
  // The exit code is not looked at: if python fails nothing is printed and both strings stay
  // empty, which the size checks on the good response's times catch.
  ztest::RunPythonCode(
      "from cryptography.x509 import ocsp\n"
      "r=ocsp.load_der_ocsp_response(open(" + ztest::ShellQuote(path) + ",'rb').read())\n"
      "n=r.next_update\n"
      "print(r.this_update.strftime('%Y%m%d%H%M%S'), n.strftime('%Y%m%d%H%M%S') if n else '-')\n",
      &out);
  std::istringstream w(out);
  std::string a, b;
  w >> a >> b;
  return {a, b};
}

// One second later or earlier in the 14-digit form (through python's dates).
std::string Shift(const std::string& t, int seconds) {
  std::string out;
  // Leaves the carry over days, months and years to python: 20250131235959 plus one second is
  // 20250201000000.
  ztest::RunPythonCode("import datetime\n"
                       "d=datetime.datetime.strptime('" + t + "','%Y%m%d%H%M%S')+datetime.timedelta(seconds=" +
                           std::to_string(seconds) + ")\nprint(d.strftime('%Y%m%d%H%M%S'))\n",
                       &out);
  // Cuts off the newline that print adds.
  return out.substr(0, 14);
}

}  // namespace

TEST(Ocsp, OpensslResponsesAgainstOpensslsReading) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  const std::string& P = TestPki();
  ASSERT_FALSE(P.empty());
  // Requests, responses and the extra RSA signer are made here, apart from the PKI files that
  // TestPki provides.
  const std::string W = ztest::MakeTempDir("x509ocsp");
  // Runs a command inside W, which is why the file names below are bare. A failure is reported but
  // does not stop the test; the missing output then shows up as an empty response.
  auto sh = [&](const std::string& cmd) {
    std::string out;
    const int rc = Sh("cd " + ztest::ShellQuote(W) + " && " + cmd + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  };
  const std::string p = ztest::ShellQuote(P);
  // Requests with SHA-1 and SHA-256 CertIDs, and responses openssl makes for them.
  sh("openssl ocsp -issuer " + p + "/int.pem -cert " + p + "/leaf-p256.pem -reqout sha1.req -no_nonce");
  sh("openssl ocsp -issuer " + p + "/int.pem -sha256 -cert " + p + "/leaf-p256.pem -reqout sha256.req -no_nonce");
  // The status of each certificate comes from index.txt, and -ndays 7 sets nextUpdate a week after
  // thisUpdate.
  const std::string respond = "openssl ocsp -index " + p + "/index.txt -CA " + p + "/int.pem -ndays 7 ";
  // A responder certificate separate from the issuer, with its own key. openssl puts it into the
  // response unless told not to, and we need it there to check the signature.
  const std::string delegated = "-rsigner " + p + "/ocsp.pem -rkey " + p + "/ocsp.key ";
  sh(respond + delegated + "-reqin sha256.req -respout sha256.der");
  // From here on one thing is changed at a time: the digest of the response signature, the
  // included signer certificate, then the signature itself. The SHA-1 in the request concerns the
  // CertID, not the signature.
  sh(respond + delegated + "-reqin sha1.req -respout rmd384.der -rmd sha384");
  sh(respond + delegated + "-reqin sha1.req -respout nocerts.der -resp_no_certs");
  sh(respond + delegated + "-reqin sha1.req -respout badsig.der -badsig");
  // An RSA delegated signer that signs with RSASSA-PSS.
  sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key");
  sh("openssl req -new -key rsa.key -subj /CN=RsaOcsp -out rsa.csr");
  // Issued by the same intermediate as the leaf, as a delegated responder must be. The serial is
  // given explicitly, so openssl needs no serial file beside the CA.
  sh("openssl x509 -req -in rsa.csr -CA " + p + "/int.pem -CAkey " + p + "/int.key -set_serial 4242 -days 30 -extfile " +
     p + "/ext.cnf -extensions v3_ocsp -out rsa.pem");
  // This response and the next have the same signer and request and differ in the padding alone,
  // so the refusal of pss.der below can be put down to PSS.
  sh(respond + "-rsigner rsa.pem -rkey rsa.key -reqin sha1.req -respout pss.der -rsigopt rsa_padding_mode:pss");
  sh(respond + "-rsigner rsa.pem -rkey rsa.key -reqin sha1.req -respout rsa.der");

  const Bytes issuer = PemFileToDer(P + "/int.pem");
  const std::string now = NowText();
  // A status of -1 means that Verify returns false and also writes -1. In three of the refused
  // rows, nocerts.der, pss.der and the response about another certificate, the signature itself is
  // sound; something else about the response rules it out.
  const struct {
    std::string file;  // response
    const char* leaf;
    const char* signer;  // -VAfile for openssl
    int32_t status;      // ours: -1 refused
    bool opensslAgrees;  // openssl verifies it and names the same status
  } rows[] = {
      {P + "/ocsp-good.der", "leaf-p256", "ocsp", kOcspStatusGood, true},
      {P + "/ocsp-revoked.der", "leaf-revoked", "ocsp", kOcspStatusRevoked, true},
      {P + "/ocsp-unknown.der", "leaf-unknown", "ocsp", kOcspStatusUnknown, true},
      {P + "/ocsp-good-issuer-signed.der", "leaf-p256", "int", kOcspStatusGood, true},
      {P + "/ocsp-good-nonextupdate.der", "leaf-p256", "ocsp", kOcspStatusGood, true},
      {P + "/ocsp-good.der", "leaf-revoked", "ocsp", -1, false},  // about another certificate
      {W + "/sha256.der", "leaf-p256", "ocsp", kOcspStatusGood, true},
      {W + "/rmd384.der", "leaf-p256", "ocsp", kOcspStatusGood, true},
      {W + "/rsa.der", "leaf-p256", "rsa", kOcspStatusGood, true},
      {W + "/nocerts.der", "leaf-p256", "ocsp", -1, false},  // openssl is handed the signer; we are not
      {W + "/badsig.der", "leaf-p256", "ocsp", -1, false},
      {W + "/pss.der", "leaf-p256", "rsa", -1, false},  // RSASSA-PSS unsupported (openssl verifies it)
  };
  // Indexed by status, so the order must follow the values of kOcspStatusGood, kOcspStatusRevoked
  // and kOcspStatusUnknown. Rows with -1 never get here, as opensslAgrees is false in them.
  const char* names[] = {"good", "revoked", "unknown"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file + " for " + r.leaf);
    const Bytes response = ReadBytes(r.file);
    ASSERT_FALSE(response.empty());
    const Bytes leaf = PemFileToDer(P + "/" + r.leaf + ".pem");
    // 99 is no status, so a refusal that left it untouched would be noticed.
    int32_t status = 99;
    EXPECT_EQ(Verify(response, leaf, issuer, now, &status), r.status >= 0);
    EXPECT_EQ(status, r.status);
    if (r.opensslAgrees) {
      // The RSA signer was made in W; the others belong to the PKI in P.
      const std::string signer = std::string(r.signer) == "rsa" ? W + "/rsa.pem" : P + "/" + r.signer + ".pem";
      std::string out;
      // openssl looks the leaf up by a CertID of the same digest.
      const std::string idDigest = r.file == W + "/sha256.der" ? " -sha256" : "";
      // The exit code is dropped and the printed text is judged instead. -VAfile names the
      // responder certificate to openssl, a help that our verifier does not get.
      Sh("openssl ocsp -respin " + ztest::ShellQuote(r.file) + " -issuer " + p + "/int.pem" + idDigest + " -cert " + p + "/" + r.leaf +
             ".pem -VAfile " + ztest::ShellQuote(signer) + " -resp_text 2>&1",
         &out);
      EXPECT_NE(out.find("Response verify OK"), std::string::npos) << out;
      EXPECT_NE(out.find(std::string(r.leaf) + ".pem: " + names[r.status]), std::string::npos) << out;
    }
  }

  // The time window, around the good response's own times.
  const Bytes good = ReadBytes(P + "/ocsp-good.der");
  const Bytes leaf = PemFileToDer(P + "/leaf-p256.pem");
  const auto times = ResponseTimes(P + "/ocsp-good.der");
  ASSERT_EQ(times[0].size(), 14u);
  ASSERT_EQ(times[1].size(), 14u);
  int32_t status;
  // The four checks pin both ends of the window as inclusive: the time may equal thisUpdate or
  // nextUpdate, and one second outside either is refused.
  EXPECT_FALSE(Verify(good, leaf, issuer, Shift(times[0], -1), &status)) << "thisUpdate one second after the time";
  EXPECT_TRUE(Verify(good, leaf, issuer, times[0], &status));
  EXPECT_TRUE(Verify(good, leaf, issuer, times[1], &status)) << "nextUpdate equal to the time";
  EXPECT_FALSE(Verify(good, leaf, issuer, Shift(times[1], 1), &status));
  // Without nextUpdate a response never expires (a month on: while its
  // delegated signer is still valid).
  const Bytes forever = ReadBytes(P + "/ocsp-good-nonextupdate.der");
  // 30 * 86400 seconds is 30 days after thisUpdate.
  const std::string monthOn = Shift(ResponseTimes(P + "/ocsp-good-nonextupdate.der")[0], 30 * 86400);
  EXPECT_TRUE(Verify(forever, leaf, issuer, monthOn, &status));
  // The counterpart at the same instant: a response that does have a nextUpdate has run out by
  // then, so the acceptance above rests on the missing field.
  EXPECT_FALSE(Verify(good, leaf, issuer, monthOn, &status));
  ztest::RemoveTree(W);
}

TEST(Ocsp, CryptographyVectorsThatCarryNoUsableAnswer) {
  const std::string dir = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/ocsp/";
  // One file stands for the whole package; the four used below are each checked again when read.
  if (!ztest::FileExists(dir + "resp-unauthorized.der")) {
    if (ztest::PeerProgramRequired()) FAIL() << "python3-cryptography-vectors is missing in CI";
    GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  }
  // No issuer of ours fits these responses; a leaf and issuer from the test
  // builder make the call complete, and the structure decides first.
  CertTemplate s;
  const Bytes leaf = MakeCert(s, P256Key(1));
  const Bytes issuer = leaf;
  for (const char* f : {"resp-unauthorized.der", "resp-unknown-response-status.der",
                        "resp-successful-no-response-bytes.der", "resp-response-type-unknown-oid.der"}) {
    const Bytes r = ReadBytes(dir + f);
    ASSERT_FALSE(r.empty()) << f;
    // Neither -1 nor an expected status, so the check below proves that -1 was written on the
    // early way out.
    int32_t status = 5;
    EXPECT_FALSE(Verify(r, leaf, issuer, "20250101000000", &status)) << f;
    EXPECT_EQ(status, -1) << f;
  }
}

namespace {

// OBJECT IDENTIFIER contents without tag and length, the form OcspCertIdHash takes. The nonce and
// basic-response identifiers differ in their last byte, 02 against 01.
const Bytes kOidSha1{0x2B, 0x0E, 0x03, 0x02, 0x1A};
const Bytes kOidSha256{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes kOidMd5{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};
const Bytes kOidNonce{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02};
const Bytes kOidBasic{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
const Bytes kEcdsaSha256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};

// 0x18 is GeneralizedTime. The text goes in as it is, so the caller supplies the Z and may write a
// malformed time.
Bytes GenTime(const std::string& t) { return Tlv(0x18, B(t)); }

// Hashes with SHA-256 for any identifier but SHA-1. A CertID labelled MD5 thus carries SHA-256
// values, and what its row tests is the refusal of the identifier.
Bytes Digest(const Bytes& oid, const Bytes& data) {
  uint8_t out[32];
  if (oid == kOidSha1) {
    Sha1(data.data(), int(data.size()), out);
    return Bytes(out, out + 20);
  }
  Sha256(data.data(), int(data.size()), out);
  return Bytes(out, out + 32);
}

// Copies one field of the to-be-signed part as a whole element. Indexes count from the serial
// number as 0, so 2 is the issuer and 4 the subject.
Bytes Field(const Bytes& cert, int index) {
  const uint8_t* p;
  int32_t n;
  EXPECT_TRUE(CertGetTbsField(cert.data(), int32_t(cert.size()), index, &p, &n, nullptr));
  return Bytes(p, p + n);
}

// Just the key bits, without the algorithm around them. Both the issuerKeyHash of a CertID and a
// byKey responder are hashes of these; hashing the whole SubjectPublicKeyInfo gives another value.
Bytes KeyBits(const Bytes& cert) {
  const uint8_t* p;
  int32_t n;
  EXPECT_TRUE(CertGetPublicKeyBits(cert.data(), int32_t(cert.size()), &p, &n));
  return Bytes(p, p + n);
}

// The cast of the hand-made tests: the CA that issued the leaf, an unrelated CA, a key for
// delegated responders, and the leaf with serial 5. Rows pick certificates and signing keys from
// it independently, so that one of them can be made wrong.
struct Pki {
  TestKey caKey = P256Key(1), otherCaKey = P256Key(2), signerKey = P256Key(3), leafKey = P256Key(4);
  Bytes ca, otherCa, leaf;
  Pki() {
    CertTemplate s;
    s.issuer = s.subject = Name("OCSP CA");
    s.spki = P256Spki(caKey);
    s.extensions = {Ext({0x55, 0x1D, 0x13}, true, BasicConstraints(true))};
    ca = MakeCert(s, caKey);
    // The template is reused, so the second CA keeps the basicConstraints extension and differs in
    // name and key.
    s.issuer = s.subject = Name("Other CA");
    s.spki = P256Spki(otherCaKey);
    otherCa = MakeCert(s, otherCaKey);
    CertTemplate l;
    l.issuer = Name("OCSP CA");
    l.spki = P256Spki(leafKey);
    leaf = MakeCert(l, caKey);  // serial 5
  }
  // A delegated responder certificate.
  Bytes Signer(const TestKey& issuerKey, const Bytes& issuerName, bool ocspSigning = true, const Bytes& ku = {0x07, 0x80},
               const std::string& notAfter = "20491231235959Z") const {
    // Issuer name and signing key come in separately, so a certificate can claim "OCSP CA" while
    // another CA's key signed it. The defaults make an acceptable responder; each argument lets a
    // row break one rule.
    CertTemplate s;
    s.issuer = issuerName;
    s.subject = Name("Responder");
    s.spki = P256Spki(signerKey);
    s.notAfter = notAfter;
    s.extensions = {Ext({0x55, 0x1D, 0x0F}, true, KeyUsageValue(ku))};
    if (ocspSigning) s.extensions.push_back(Ext({0x55, 0x1D, 0x25}, false, ExtKeyUsageValue({0x09})));
    return MakeCert(s, issuerKey);
  }
};

// One SingleResponse to be encoded. The defaults match the leaf and hold at the time used in
// HandMadeVariants, 20250102000000, so a row changes just the field it is about.
struct SingleSpec {
  Bytes hashOid = kOidSha1;
  Bytes serial{0x05};
  Bytes status{0x80, 0x00};  // good
  std::string thisUpdate = "20250101000000Z";
  std::string nextUpdate = "20250108000000Z";  // "" for none
  std::vector<Bytes> extensions;
  bool extensionsElement = false;
};

Bytes Single(const Pki& pki, const SingleSpec& s) {
  // The CertID names the leaf indirectly: a hash of its issuer's name, taken from the leaf itself,
  // a hash of the CA's key bits, and the serial. All three have to match, and both hashes use the
  // algorithm named in front.
  const Bytes certId = Seq({Seq({Oid(s.hashOid), {0x05, 0x00}}), Tlv(0x04, Digest(s.hashOid, Field(pki.leaf, 2))),
                            Tlv(0x04, Digest(s.hashOid, KeyBits(pki.ca))), Tlv(0x02, s.serial)});
  std::vector<Bytes> parts{certId, s.status, GenTime(s.thisUpdate)};
  // The optional fields follow in fixed order, each under its own context tag: A0 for nextUpdate
  // and A1 for the extensions. An empty nextUpdate leaves the element out altogether.
  if (!s.nextUpdate.empty()) parts.push_back(Tlv(0xA0, GenTime(s.nextUpdate)));
  if (!s.extensions.empty() || s.extensionsElement) parts.push_back(Tlv(0xA1, Seq(s.extensions)));
  return Seq(parts);
}

// A whole response to be encoded. The defaults give a successful basic response; the responder
// identifier and the singles have to be filled in.
struct ResponseSpec {
  Bytes responderId;  // whole A1/A2 element
  std::vector<Bytes> singles;
  std::vector<Bytes> extensions;
  Bytes producedAt = GenTime("20250101000000Z");
  std::vector<Bytes> certs;
  bool certsElement = false;
  uint8_t responseStatus = 0;
  Bytes type = kOidBasic;
};

Bytes Response(const ResponseSpec& r, const TestKey& signer) {
  // The version is left out because it has its default value. The order of the rest is fixed, with
  // the extensions last under A1.
  std::vector<Bytes> data{r.responderId, r.producedAt, Seq(r.singles)};
  if (!r.extensions.empty()) data.push_back(Tlv(0xA1, Seq(r.extensions)));
  const Bytes tbs = Seq(data);
  // Signed like a certificate: reuse the P-256 signer and take its pieces.
  const Bytes signedCert = SignP256(tbs, signer);
  // SignP256 yields a SEQUENCE of signed data, algorithm and signature. The walk picks out the
  // last two as whole elements, b and c. They point into signedCert, so it has to live until they
  // are copied into basic.
  ZDerCursor outer(signedCert.data(), int32_t(signedCert.size()));
  ZDerElement whole, a, b, c;
  outer.Next(&whole);
  ZDerCursor in(whole);
  in.Next(&a);
  in.Next(&b);
  in.Next(&c);
  std::vector<Bytes> basic{tbs, Bytes(b.start, b.start + b.totalLength), Bytes(c.start, c.start + c.totalLength)};
  // Certificates go outside the signed data: anyone can change this list without spoiling the
  // signature, so a responder found in it has to be judged on its own.
  if (!r.certs.empty() || r.certsElement) basic.push_back(Tlv(0xA0, Seq(r.certs)));
  // The inner response is attached whatever the status says, so the tryLater row is refused for
  // its status and not for missing contents.
  return Seq({Tlv(0x0A, {r.responseStatus}), Tlv(0xA0, Seq({Oid(r.type), Tlv(0x04, Seq(basic))}))});
}

// Tag A1 wraps the subject name of the responder, index 4 of its certificate.
Bytes ByName(const Bytes& cert) { return Tlv(0xA1, Field(cert, 4)); }
// Tag A2 wraps an OCTET STRING with the SHA-1 of the key bits. It is SHA-1 whichever hash the
// CertIDs use.
Bytes ByKey(const Bytes& cert) {
  const Bytes bits = KeyBits(cert);
  uint8_t h[20];
  Sha1(bits.data(), int(bits.size()), h);
  return Tlv(0xA2, Tlv(0x04, Bytes(h, h + 20)));
}

}  // namespace

TEST(Ocsp, HandMadeVariants) {
  const Pki pki;
  const Bytes signer = pki.Signer(pki.caKey, Name("OCSP CA"));
  const std::string now = "20250102000000";
  const Bytes good = Single(pki, {});
  SingleSpec revokedSpec;
  // Revoked is the context tag A1 around the time of revocation, while good is the empty 80 00.
  revokedSpec.status = Tlv(0xA1, GenTime("20240101000000Z"));
  const Bytes revoked = Single(pki, revokedSpec);
  SingleSpec otherSerial;
  otherSerial.serial = {0x06};
  SingleSpec leadingZero;
  // 00 00 05 is no minimal INTEGER but has the value of the leaf's serial 05, and the match goes
  // by value.
  leadingZero.serial = {0x00, 0x00, 0x05};
  SingleSpec sha256;
  sha256.hashOid = kOidSha256;
  SingleSpec md5;
  md5.hashOid = kOidMd5;
  SingleSpec unknownTag;
  unknownTag.status = {0x83, 0x00};
  SingleSpec early;
  // now plus one second. endsNow and ended below sit at now and one second before it, so the edges
  // of the window are hit exactly.
  early.thisUpdate = "20250102000001Z";
  SingleSpec endsNow;
  endsNow.nextUpdate = "20250102000000Z";
  SingleSpec ended;
  ended.nextUpdate = "20250101235959Z";
  SingleSpec noNext;
  noNext.nextUpdate = "";
  // Twenty-five years before now, to show that without a nextUpdate age alone does not rule a
  // response out.
  noNext.thisUpdate = "20000101000000Z";
  SingleSpec fraction;
  fraction.thisUpdate = "20250101000000.5Z";
  const Bytes nonce = Seq({Oid(kOidNonce), Tlv(0x04, Tlv(0x04, Bytes(16, 7)))});
  // The same extension with the BOOLEAN 01 01 FF, critical, added. Together with nonce it shows
  // that the flag decides, not the identifier.
  const Bytes nonceCritical = Seq({Oid(kOidNonce), {0x01, 0x01, 0xFF}, Tlv(0x04, Tlv(0x04, Bytes(16, 7)))});
  SingleSpec singleNonce;
  singleNonce.extensions = {nonce};
  SingleSpec singleCritical;
  singleCritical.extensions = {nonceCritical};

  // Byname by the issuer itself unless a row says otherwise.
  auto issuerSigned = [&](const std::vector<Bytes>& singles) {
    ResponseSpec r;
    r.responderId = ByName(pki.ca);
    r.singles = singles;
    return r;
  };
  // Names the given certificate as responder and carries it along. Whether it may answer for the
  // CA is left to the verifier, so rows can pass in unfit ones.
  auto delegated = [&](const Bytes& cert) {
    ResponseSpec r;
    r.responderId = ByName(cert);
    r.singles = {good};
    r.certs = {cert};
    return r;
  };
  ResponseSpec withNonce = issuerSigned({good});
  withNonce.extensions = {nonce};
  ResponseSpec withCritical = issuerSigned({good});
  withCritical.extensions = {nonceCritical};
  ResponseSpec byKey = issuerSigned({good});
  byKey.responderId = ByKey(pki.ca);
  ResponseSpec byKeyWholeSpki = issuerSigned({good});
  {
    // Hashes the element with its algorithm part. The length and form of the identifier are right
    // and the value alone is wrong.
    const uint8_t* spki;
    int32_t n;
    ASSERT_TRUE(CertGetSpki(pki.ca.data(), int32_t(pki.ca.size()), &spki, &n));
    uint8_t h[20];
    Sha1(spki, n, h);
    byKeyWholeSpki.responderId = Tlv(0xA2, Tlv(0x04, Bytes(h, h + 20)));
  }
  ResponseSpec tryLater = issuerSigned({good});
  tryLater.responseStatus = 3;
  ResponseSpec otherType = issuerSigned({good});
  // Differs from the basic response type in the last byte, 09 for 01.
  otherType.type = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x09};
  ResponseSpec noSingles = issuerSigned({});
  ResponseSpec delegatedNoCerts = delegated(signer);
  delegatedNoCerts.certs.clear();
  ResponseSpec malformedCertsList = delegated(signer);
  // 31 00 is an empty SET where a certificate belongs. The good signer comes after it, so the row
  // would pass if the search skipped entries it cannot read.
  malformedCertsList.certs = {Bytes{0x31, 0x00}, signer};

  // key is the private key that really signs, chosen apart from the responder named in spec. It
  // points into pki, which outlives the table.
  const struct {
    const char* name;
    ResponseSpec spec;
    const TestKey* key;
    int32_t status;
  } rows[] = {
      {"issuer by name, good", issuerSigned({good}), &pki.caKey, kOcspStatusGood},
      {"issuer by name, revoked", issuerSigned({revoked}), &pki.caKey, kOcspStatusRevoked},
      {"issuer by key", byKey, &pki.caKey, kOcspStatusGood},
      {"byKey over the whole SubjectPublicKeyInfo", byKeyWholeSpki, &pki.caKey, -1},
      {"signed by another key", issuerSigned({good}), &pki.otherCaKey, -1},
      {"nonce not critical", withNonce, &pki.caKey, kOcspStatusGood},
      {"nonce critical in responseExtensions", withCritical, &pki.caKey, -1},
      {"nonce not critical in singleExtensions", issuerSigned({Single(pki, singleNonce)}), &pki.caKey,
       kOcspStatusGood},
      {"nonce critical in singleExtensions", issuerSigned({Single(pki, singleCritical)}), &pki.caKey, -1},
      {"second SingleResponse is the leaf's", issuerSigned({Single(pki, otherSerial), revoked}), &pki.caKey,
       kOcspStatusRevoked},
      {"the first matching one decides", issuerSigned({revoked, good}), &pki.caKey, kOcspStatusRevoked},
      {"only another certificate", issuerSigned({Single(pki, otherSerial)}), &pki.caKey, -1},
      {"no SingleResponse", noSingles, &pki.caKey, -1},
      {"serial with extra leading zeros", issuerSigned({Single(pki, leadingZero)}), &pki.caKey, kOcspStatusGood},
      {"CertID with SHA-256", issuerSigned({Single(pki, sha256)}), &pki.caKey, kOcspStatusGood},
      {"CertID with MD5 never matches", issuerSigned({Single(pki, md5)}), &pki.caKey, -1},
      {"unknown certStatus tag 0x83", issuerSigned({Single(pki, unknownTag)}), &pki.caKey, -1},
      {"thisUpdate one second after the time", issuerSigned({Single(pki, early)}), &pki.caKey, -1},
      {"nextUpdate equal to the time", issuerSigned({Single(pki, endsNow)}), &pki.caKey, kOcspStatusGood},
      {"nextUpdate one second before", issuerSigned({Single(pki, ended)}), &pki.caKey, -1},
      {"no nextUpdate, old", issuerSigned({Single(pki, noNext)}), &pki.caKey, kOcspStatusGood},
      {"fractional seconds", issuerSigned({Single(pki, fraction)}), &pki.caKey, -1},
      {"responseStatus tryLater", tryLater, &pki.caKey, -1},
      {"another response type", otherType, &pki.caKey, -1},
      {"delegated responder", delegated(signer), &pki.signerKey, kOcspStatusGood},
      {"delegated, signer not included", delegatedNoCerts, &pki.signerKey, -1},
      {"delegated, a malformed certs entry ends the search", malformedCertsList, &pki.signerKey, -1},
      {"delegated without OCSPSigning", delegated(pki.Signer(pki.caKey, Name("OCSP CA"), false)), &pki.signerKey,
       -1},
      {"delegated issued by another CA", delegated(pki.Signer(pki.otherCaKey, Name("OCSP CA"))), &pki.signerKey, -1},
      {"delegated expired",
       delegated(pki.Signer(pki.caKey, Name("OCSP CA"), true, {0x07, 0x80}, "20250101000000Z")), &pki.signerKey, -1},
      {"delegated keyUsage without digitalSignature",
       delegated(pki.Signer(pki.caKey, Name("OCSP CA"), true, {0x05, 0x20})), &pki.signerKey, -1},
  };
  for (const auto& r : rows) {
    const Bytes response = Response(r.spec, *r.key);
    // Not a status, so each row proves that the verifier wrote one, -1 included.
    int32_t status = 77;
    EXPECT_EQ(Verify(response, pki.leaf, pki.ca, now, &status), r.status >= 0) << r.name;
    EXPECT_EQ(status, r.status) << r.name;
  }

  // Lengths in the long form for small values are accepted inside the
  // response (producedAt as 18 81 0F ...), not in a certificate it carries.
  ResponseSpec longForm = issuerSigned({good});
  // 0x0F is the 15 characters of the time, which would fit the short form. DerReadHeader refuses
  // that spelling, as its own tests show, so the response must not be read by its strict rule.
  longForm.producedAt = Cat({Bytes{0x18, 0x81, 0x0F}, B("20250101000000Z")});
  int32_t status;
  EXPECT_TRUE(Verify(Response(longForm, pki.caKey), pki.leaf, pki.ca, now, &status));
  Bytes longSigner = signer;  // 30 82 xx xx -> 30 83 00 xx xx
  // The patch below is right for a header with two length bytes and no other. The extra 00 leaves
  // the value alone: 82 01 23 and 83 00 01 23 both say 0x123.
  ASSERT_EQ(longSigner[1], 0x82);
  longSigner[1] = 0x83;
  longSigner.insert(longSigner.begin() + 2, 0x00);
  ResponseSpec carriesLong = delegated(signer);
  // The responder name still comes from the untouched signer, so the spelling of the carried
  // certificate's length is all that differs from the response accepted next.
  carriesLong.certs = {longSigner};
  EXPECT_FALSE(Verify(Response(carriesLong, pki.signerKey), pki.leaf, pki.ca, now, &status));
  EXPECT_TRUE(Verify(Response(delegated(signer), pki.signerKey), pki.leaf, pki.ca, now, &status));

  // Every truncation of a good response is refused without a fault.
  const Bytes whole = Response(delegated(signer), pki.signerKey);
  // Cuts are taken at 0, 7, 14 and so on; the first is an empty input, whose data() may be null.
  for (size_t n = 0; n < whole.size(); n += 7) {
    // A copy of its own for each cut, so that a read past the end leaves the buffer instead of
    // finding the rest of the response there.
    const Bytes cut(whole.begin(), whole.begin() + long(n));
    EXPECT_FALSE(OcspVerifyResponse(cut.data(), int32_t(cut.size()), pki.leaf.data(), int32_t(pki.leaf.size()),
                                    pki.ca.data(), int32_t(pki.ca.size()), U(now), &status));
  }
}

TEST(Ocsp, CertIdHashAndResponderMatch) {
  uint8_t out[64];
  const uint8_t data[] = {'a', 'b', 'c'};
  // Returns the digest length and takes the algorithm from the identifier's contents: 20, 32, 48
  // or 64. out is sized for the longest, SHA-512.
  EXPECT_EQ(OcspCertIdHash(kOidSha1.data(), 5, data, 3, out), 20);
  EXPECT_EQ(Hex(Bytes(out, out + 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(OcspCertIdHash(kOidSha256.data(), 9, data, 3, out), 32);
  const Bytes sha384{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
  const Bytes sha512{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
  const Bytes sha224{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
  EXPECT_EQ(OcspCertIdHash(sha384.data(), 9, data, 3, out), 48);
  EXPECT_EQ(OcspCertIdHash(sha512.data(), 9, data, 3, out), 64);
  // SHA-224 differs from the accepted identifiers in its last byte alone; 0 means that the
  // algorithm is not accepted.
  EXPECT_EQ(OcspCertIdHash(sha224.data(), 9, data, 3, out), 0);
  EXPECT_EQ(OcspCertIdHash(kOidMd5.data(), 8, data, 3, out), 0);
  EXPECT_EQ(OcspCertIdHash(kOidSha1.data(), 5, data, 0, out), 20);  // the empty message

  const Pki pki;
  const Bytes name = ByName(pki.ca), key = ByKey(pki.ca);
  const auto* c = pki.ca.data();
  const int32_t n = int32_t(pki.ca.size());
  // The + 2 skips the tag and a single length byte, which is right as long as the contents are
  // under 128 bytes. For the key form that leaves 04 14 and the 20 hash bytes, 22 of 24.
  EXPECT_TRUE(OcspResponderMatches(0xA1, name.data() + 2, int32_t(name.size()) - 2, c, n));
  EXPECT_TRUE(OcspResponderMatches(0xA2, key.data() + 2, int32_t(key.size()) - 2, c, n));
  // The tag decides how the contents are read: a valid key hash fails under an unknown tag, and
  // either form fails under the tag of the other.
  EXPECT_FALSE(OcspResponderMatches(0xA3, key.data() + 2, int32_t(key.size()) - 2, c, n));
  EXPECT_FALSE(OcspResponderMatches(0xA1, key.data() + 2, int32_t(key.size()) - 2, c, n));
  EXPECT_FALSE(OcspResponderMatches(0xA2, name.data() + 2, int32_t(name.size()) - 2, c, n));
}
