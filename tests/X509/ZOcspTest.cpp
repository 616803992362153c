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

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool Verify(const Bytes& response, const Bytes& leaf, const Bytes& issuer, const std::string& time, int32_t* status) {
  return OcspVerifyResponse(response.data(), int32_t(response.size()), leaf.data(), int32_t(leaf.size()),
                            issuer.data(), int32_t(issuer.size()), U(time), status);
}

Bytes ReadBytes(const std::string& path) {
  const std::string s = ReadFileOrEmpty(path);
  return Bytes(s.begin(), s.end());
}

// thisUpdate and nextUpdate ("-" when absent) of a response, read by
// python3-cryptography, as 14 digits each.
std::vector<std::string> ResponseTimes(const std::string& path) {
  std::string out;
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
  ztest::RunPythonCode("import datetime\n"
                       "d=datetime.datetime.strptime('" + t + "','%Y%m%d%H%M%S')+datetime.timedelta(seconds=" +
                           std::to_string(seconds) + ")\nprint(d.strftime('%Y%m%d%H%M%S'))\n",
                       &out);
  return out.substr(0, 14);
}

}  // namespace

TEST(Ocsp, OpensslResponsesAgainstOpensslsReading) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  const std::string& P = TestPki();
  ASSERT_FALSE(P.empty());
  const std::string W = ztest::MakeTempDir("x509ocsp");
  auto sh = [&](const std::string& cmd) {
    std::string out;
    const int rc = Sh("cd " + ztest::ShellQuote(W) + " && " + cmd + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  };
  const std::string p = ztest::ShellQuote(P);
  // Requests with SHA-1 and SHA-256 CertIDs, and responses openssl makes for them.
  sh("openssl ocsp -issuer " + p + "/int.pem -cert " + p + "/leaf-p256.pem -reqout sha1.req -no_nonce");
  sh("openssl ocsp -issuer " + p + "/int.pem -sha256 -cert " + p + "/leaf-p256.pem -reqout sha256.req -no_nonce");
  const std::string respond = "openssl ocsp -index " + p + "/index.txt -CA " + p + "/int.pem -ndays 7 ";
  const std::string delegated = "-rsigner " + p + "/ocsp.pem -rkey " + p + "/ocsp.key ";
  sh(respond + delegated + "-reqin sha256.req -respout sha256.der");
  sh(respond + delegated + "-reqin sha1.req -respout rmd384.der -rmd sha384");
  sh(respond + delegated + "-reqin sha1.req -respout nocerts.der -resp_no_certs");
  sh(respond + delegated + "-reqin sha1.req -respout badsig.der -badsig");
  // An RSA delegated signer that signs with RSASSA-PSS.
  sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key");
  sh("openssl req -new -key rsa.key -subj /CN=RsaOcsp -out rsa.csr");
  sh("openssl x509 -req -in rsa.csr -CA " + p + "/int.pem -CAkey " + p + "/int.key -set_serial 4242 -days 30 -extfile " +
     p + "/ext.cnf -extensions v3_ocsp -out rsa.pem");
  sh(respond + "-rsigner rsa.pem -rkey rsa.key -reqin sha1.req -respout pss.der -rsigopt rsa_padding_mode:pss");
  sh(respond + "-rsigner rsa.pem -rkey rsa.key -reqin sha1.req -respout rsa.der");

  const Bytes issuer = PemFileToDer(P + "/int.pem");
  const std::string now = NowText();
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
  const char* names[] = {"good", "revoked", "unknown"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file + " for " + r.leaf);
    const Bytes response = ReadBytes(r.file);
    ASSERT_FALSE(response.empty());
    const Bytes leaf = PemFileToDer(P + "/" + r.leaf + ".pem");
    int32_t status = 99;
    EXPECT_EQ(Verify(response, leaf, issuer, now, &status), r.status >= 0);
    EXPECT_EQ(status, r.status);
    if (r.opensslAgrees) {
      const std::string signer = std::string(r.signer) == "rsa" ? W + "/rsa.pem" : P + "/" + r.signer + ".pem";
      std::string out;
      // openssl looks the leaf up by a CertID of the same digest.
      const std::string idDigest = r.file == W + "/sha256.der" ? " -sha256" : "";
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
  EXPECT_FALSE(Verify(good, leaf, issuer, Shift(times[0], -1), &status)) << "thisUpdate one second after the time";
  EXPECT_TRUE(Verify(good, leaf, issuer, times[0], &status));
  EXPECT_TRUE(Verify(good, leaf, issuer, times[1], &status)) << "nextUpdate equal to the time";
  EXPECT_FALSE(Verify(good, leaf, issuer, Shift(times[1], 1), &status));
  // Without nextUpdate a response never expires (a month on: while its
  // delegated signer is still valid).
  const Bytes forever = ReadBytes(P + "/ocsp-good-nonextupdate.der");
  const std::string monthOn = Shift(ResponseTimes(P + "/ocsp-good-nonextupdate.der")[0], 30 * 86400);
  EXPECT_TRUE(Verify(forever, leaf, issuer, monthOn, &status));
  EXPECT_FALSE(Verify(good, leaf, issuer, monthOn, &status));
  ztest::RemoveTree(W);
}

TEST(Ocsp, CryptographyVectorsThatCarryNoUsableAnswer) {
  const std::string dir = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/ocsp/";
  if (!ztest::FileExists(dir + "resp-unauthorized.der")) {
    if (ztest::PeerProgramRequired()) FAIL() << "python3-cryptography-vectors is missing in CI";
    GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  }
  // No issuer of ours fits these responses; a leaf and issuer from the test
  // builder make the call complete, and the structure decides first.
  CertSpec s;
  const Bytes leaf = MakeCert(s, P256Key(1));
  const Bytes issuer = leaf;
  for (const char* f : {"resp-unauthorized.der", "resp-unknown-response-status.der",
                        "resp-successful-no-response-bytes.der", "resp-response-type-unknown-oid.der"}) {
    const Bytes r = ReadBytes(dir + f);
    ASSERT_FALSE(r.empty()) << f;
    int32_t status = 5;
    EXPECT_FALSE(Verify(r, leaf, issuer, "20250101000000", &status)) << f;
    EXPECT_EQ(status, -1) << f;
  }
}
