// Chains of the test PKI made by openssl, with the answer our validation
// gives, cross-checked against `openssl verify` and, where the Python
// verifier is installed, python3-cryptography's server verifier. Rows where
// the oracles differ by design are named in the table.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "X509TestUtil.h"
#include "ZClasses/X509/ZCertChain.h"
#include "ZClasses/X509/ZCertParse.h"
#include "ZClasses/X509/ZCertStore.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using namespace xtest;

namespace {

enum Oracle { kOk, kRefused, kNotAsked };

struct PkiRow {
  const char* leaf;           // leaf file (its .pem)
  std::vector<const char*> extra;  // intermediates after the leaf, in order
  const char* anchor;         // trusted root file
  const char* host;
  bool ours;
  Oracle openssl;
  Oracle pyca;
  const char* note;
};

bool PycaAvailable() {
  std::string out;
  return Sh("python3 -c 'import cryptography.x509.verification' 2>&1", &out) == 0;
}

}  // namespace

TEST(CertPki, ChainTableAgainstOpensslAndPyca) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  const std::string& P = TestPki();
  ASSERT_FALSE(P.empty()) << "the test PKI could not be made";
  const std::string now = NowText();
  const bool pyca = PycaAvailable();
  if (!pyca) printf("note: python3 without cryptography.x509.verification; the pyca column is not checked\n");

  const std::vector<PkiRow> rows = {
      {"leaf-rsa2048", {"int"}, "root", "localhost", true, kOk, kOk, ""},
      {"leaf-rsa4096", {"int"}, "root", "localhost", true, kOk, kOk, ""},
      {"leaf-p256", {"int"}, "root", "localhost", true, kOk, kOk, ""},
      {"leaf-p384", {"int"}, "root", "localhost", true, kOk, kOk, ""},
      {"leaf-p521", {"int"}, "root", "localhost", true, kOk, kOk, ""},
      {"leaf-ed25519", {"int"}, "root", "localhost", true, kOk, kOk, ""},
      {"leaf-revoked", {"int"}, "root", "localhost", true, kOk, kOk, "no revocation check in chains"},
      {"leaf-unknown", {"int"}, "root", "localhost", true, kOk, kOk, ""},
      {"leaf-p256", {"int"}, "root", "127.0.0.1", true, kOk, kNotAsked, "IP SAN"},
      {"leaf-p256", {"int"}, "root", "::1", true, kOk, kNotAsked, "IPv6 SAN"},
      {"leaf-p256", {"int"}, "root", "[::1]", true, kNotAsked, kNotAsked, "bracketed IPv6"},
      {"leaf-p256", {"int"}, "root", "LOCALHOST", true, kOk, kNotAsked, "case folded"},
      {"leaf-p256", {"int"}, "root", "127.0.0.2", false, kRefused, kNotAsked, "other address"},
      {"leaf-p256", {"int", "root"}, "root", "localhost", true, kNotAsked, kNotAsked, "root appended"},
      {"leaf-p256", {}, "root", "localhost", false, kRefused, kRefused, "intermediate missing"},
      {"leaf-p256", {"int"}, "edroot", "localhost", false, kRefused, kRefused, "other anchor"},
      {"leaf-expired", {"int"}, "root", "localhost", false, kRefused, kRefused, ""},
      {"leaf-notyet", {"int"}, "root", "localhost", false, kRefused, kRefused, ""},
      {"leaf-wronghost", {"int"}, "root", "localhost", false, kRefused, kRefused, ""},
      {"leaf-nosan", {"int"}, "root", "localhost", false, kOk, kRefused, "openssl falls back to the CN"},
      {"leaf-clientonly", {"int"}, "root", "localhost", false, kRefused, kRefused, ""},
      {"leaf-deep", {"int2", "int"}, "root", "localhost", false, kRefused, kRefused, "path length"},
      {"leaf-nc_crit", {"int-nc_crit"}, "root", "localhost", false, kRefused, kRefused, "critical nameConstraints"},
      {"leaf-nc_noncrit", {"int-nc_noncrit"}, "root", "localhost", false, kRefused, kRefused,
       "nameConstraints in an issuer refused even when not critical"},
      {"edleaf", {}, "edroot", "localhost", true, kOk, kRefused, "all Ed25519; pyca forbids Ed25519 signatures"},
      {"leaf-psssig", {}, "root", "localhost", false, kOk, kRefused, "RSASSA-PSS signature unsupported"},
      {"leaf-sha1sig", {}, "root", "localhost", false, kOk, kRefused, "SHA-1 signature unsupported"},
      {"root", {}, "root", "localhost", false, kRefused, kNotAsked, "a CA as leaf without SAN"},
  };

  // The Python verifier runs once over every row it is asked about.
  std::string pycaRows;
  std::vector<bool> pycaWanted;
  std::vector<std::string> pycaNames;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.leaf) + " host " + r.host + " " + r.note);
    std::vector<Bytes> chain{PemFileToDer(P + "/" + r.leaf + ".pem")};
    for (const char* x : r.extra) chain.push_back(PemFileToDer(P + "/" + x + ".pem"));
    std::vector<const uint8_t*> ptrs;
    std::vector<int32_t> lens;
    for (const auto& c : chain) {
      ASSERT_FALSE(c.empty());
      ptrs.push_back(c.data());
      lens.push_back(int32_t(c.size()));
    }
    const std::string anchorPem = ReadFileOrEmpty(P + "/" + r.anchor + ".pem");
    ZCertStore store;
    int32_t added = 0;
    store.AddPem(reinterpret_cast<const uint8_t*>(anchorPem.data()), int32_t(anchorPem.size()), &added);
    ASSERT_EQ(added, 1);
    const bool got = store.VerifyChain(ptrs.data(), lens.data(), int32_t(chain.size()),
                                       reinterpret_cast<const uint8_t*>(r.host), int32_t(strlen(r.host)),
                                       reinterpret_cast<const uint8_t*>(now.data()));
    EXPECT_EQ(got, r.ours);
    store.Free();

    if (r.openssl != kNotAsked) {
      std::string untrusted;
      if (!r.extra.empty()) {
        const std::string bundle = ztest::MakeTempDir("x509u") + "/u.pem";
        std::string all;
        for (const char* x : r.extra) all += ReadFileOrEmpty(P + "/" + x + ".pem");
        ztest::WriteFile(bundle, all);
        untrusted = " -untrusted " + ztest::ShellQuote(bundle);
      }
      std::string host = r.host;
      const bool ip = host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
      const std::string cmd = "openssl verify -x509_strict -purpose sslserver " +
                              std::string(ip ? "-verify_ip " : "-verify_hostname ") + ztest::ShellQuote(host) +
                              " -CAfile " + ztest::ShellQuote(P + "/" + r.anchor + ".pem") + untrusted + " " +
                              ztest::ShellQuote(P + "/" + r.leaf + ".pem") + " 2>&1";
      std::string out;
      const int rc = Sh(cmd, &out);
      EXPECT_EQ(rc == 0, r.openssl == kOk) << out;
    }
    if (pyca && r.pyca != kNotAsked) {
      std::string args = std::string(r.leaf) + " " + r.anchor + " " + r.host;
      for (const char* x : r.extra) args += std::string(" ") + x;
      pycaRows += args + "\n";
      pycaWanted.push_back(r.pyca == kOk);
      pycaNames.push_back(std::string(r.leaf) + " " + r.host + " " + r.note);
    }
  }
  if (pyca) {
    const std::string code =
        "import sys,datetime\n"
        "from cryptography import x509\n"
        "from cryptography.x509.verification import PolicyBuilder, Store, DNSName\n"
        "P=sys.argv[1]\n"
        "ld=lambda n: x509.load_pem_x509_certificate(open(P+'/'+n+'.pem','rb').read())\n"
        "now=datetime.datetime.now(datetime.timezone.utc)\n"
        "for line in open(sys.argv[2]):\n"
        "  w=line.split()\n"
        "  v=PolicyBuilder().store(Store([ld(w[1])])).time(now).build_server_verifier(DNSName(w[2]))\n"
        "  try:\n"
        "    v.verify(ld(w[0]), [ld(n) for n in w[3:]])\n"
        "    print('OK')\n"
        "  except Exception as e:\n"
        "    print('REFUSED', str(e).replace(chr(10), ' '))\n";
    const std::string rowsFile = ztest::MakeTempDir("x509pyca") + "/rows.txt";
    ztest::WriteFile(rowsFile, pycaRows);
    std::string out;
    Sh("python3 -c " + ztest::ShellQuote(code) + " " + ztest::ShellQuote(P) + " " + ztest::ShellQuote(rowsFile) +
           " 2>&1",
       &out);
    std::istringstream lines(out);
    std::string line;
    for (size_t i = 0; i < pycaWanted.size(); ++i) {
      ASSERT_TRUE(std::getline(lines, line)) << out;
      EXPECT_EQ(line.rfind("OK", 0) == 0, pycaWanted[i]) << pycaNames[i] << ": " << line;
    }
  }
}

TEST(CertPki, Ed25519KeyChainAndIntermediateKinds) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  const std::string& P = TestPki();
  ASSERT_FALSE(P.empty());
  const std::string now = NowText();
  const Bytes edleaf = PemFileToDer(P + "/edleaf.pem");
  const Bytes edroot = PemFileToDer(P + "/edroot.pem");
  uint8_t key[32];
  ASSERT_TRUE(CertGetEd25519Key(edroot.data(), int32_t(edroot.size()), key));
  const uint8_t* c[] = {edleaf.data()};
  const int32_t l[] = {int32_t(edleaf.size())};
  const auto* host = reinterpret_cast<const uint8_t*>("localhost");
  const auto* t = reinterpret_cast<const uint8_t*>(now.data());
  EXPECT_TRUE(VerifyChainWithEd25519Key(c, l, 1, key, host, 9, t));
  key[0] ^= 1;
  EXPECT_FALSE(VerifyChainWithEd25519Key(c, l, 1, key, host, 9, t));
  // An ECDSA-signed link fails the Ed25519 driver even with the right last key.
  const Bytes leaf = PemFileToDer(P + "/leaf-p256.pem");
  const Bytes inter = PemFileToDer(P + "/int.pem");
  const uint8_t* c2[] = {leaf.data(), inter.data()};
  const int32_t l2[] = {int32_t(leaf.size()), int32_t(inter.size())};
  ASSERT_TRUE(CertGetEd25519Key(edroot.data(), int32_t(edroot.size()), key));
  EXPECT_FALSE(VerifyChainWithEd25519Key(c2, l2, 2, key, host, 9, t));

  // Key kinds read from the PKI: one per leaf key type.
  const struct { const char* file; int32_t kind; int32_t modulus; } kinds[] = {
      {"leaf-ed25519", ZCertKeyEd25519, 0}, {"leaf-p256", ZCertKeyP256, 0}, {"int", ZCertKeyP384, 0},
      {"leaf-p521", ZCertKeyP521, 0},       {"root", ZCertKeyRsa, 256},    {"leaf-rsa4096", ZCertKeyRsa, 512},
  };
  for (const auto& k : kinds) {
    const Bytes der = PemFileToDer(P + "/" + k.file + ".pem");
    ZCertPublicKey rec;
    memset(&rec, 0, sizeof rec);
    ASSERT_TRUE(ParseCertPublicKey(der.data(), int32_t(der.size()), &rec)) << k.file;
    EXPECT_EQ(rec.kind, k.kind) << k.file;
    EXPECT_EQ(rec.hasSubjectHash, 1) << k.file;
    if (k.modulus) {
      EXPECT_EQ(rec.rsaModulusLength, k.modulus) << k.file;
      EXPECT_EQ(rec.rsaExponentLength, 3) << k.file;
    }
  }
}
