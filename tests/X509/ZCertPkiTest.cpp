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

// Runs certificate chains from test PKIs through our validation and holds the answers against
// fixed tables and against outside verifiers started from the shell. Both table tests send a row
// through VerifyOurs, which loads the PEM files, fills a fresh store and returns the verdict by
// value; the same files then go to openssl and to Python or certtool, whose exit status or printed
// line is compared with the row. The remaining test leaves the store out and calls the Ed25519
// chain driver and the key parser directly. kNotAsked matters only to the first table, since the
// policy table puts each row to both its oracles.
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

// Both overloads return a view and copy nothing, so the text must outlive the pointer. Lengths
// travel separately, except for the time text, which the verification calls take without one.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
const uint8_t* U8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Imports the verification submodule itself, so a cryptography package that lacks it counts as
// absent. The import error lands in out, which is dropped; only the exit status decides.
bool PycaAvailable() {
  std::string out;
  return Sh("python3 -c 'import cryptography.x509.verification' 2>&1", &out) == 0;
}

// Our validation of the chain leaf + extra (NAME.pem files under dir) for
// host at now, trusting the certificates of anchorFile.pem.
struct OurVerdict {
  bool read = false;     // every chain file read
  int32_t anchors = 0;   // certificates the store took
  bool ok = false;
  // Names the reason when ok is false. It stays kCertOk if a chain file could not be read, so read
  // has to be looked at first.
  ZCertFailure why = kCertOk;
};
// The chain is handed over leaf first, then extra in the order given: leaf "leaf-deep" with extra
// {"int2", "int"} becomes three certificates in that order. The store is built anew for each call,
// so anchors of one row cannot help the next.
OurVerdict VerifyOurs(const std::string& dir, const char* leaf, const std::vector<const char*>& extra,
                      const char* anchorFile, const char* host, const std::string& now) {
  OurVerdict v;
  std::vector<Bytes> chain{PemFileToDer(dir + "/" + leaf + ".pem")};
  for (const char* x : extra) chain.push_back(PemFileToDer(dir + "/" + x + ".pem"));
  // ptrs and lens run parallel to chain and point into its buffers, so chain must stay unchanged
  // and alive until VerifyChain has returned.
  std::vector<const uint8_t*> ptrs;
  std::vector<int32_t> lens;
  for (const auto& c : chain) {
    // An empty result stands for a file that gave no certificate. Returning with read still false
    // lets the caller stop there; otherwise a missing file would look like the refusal that many
    // rows expect.
    if (c.empty()) return v;
    ptrs.push_back(c.data());
    lens.push_back(int32_t(c.size()));
  }
  v.read = true;
  // Anchors loaded without a date check, so the check at use answers.
  const std::string anchorPem = ReadFileOrEmpty(dir + "/" + anchorFile + ".pem");
  ZCertStore store;
  store.AddPem(U8(anchorPem), int32_t(anchorPem.size()), &v.anchors);
  v.ok = store.VerifyChain(ptrs.data(), lens.data(), int32_t(chain.size()), U8(host), int32_t(strlen(host)), U8(now),
                           &v.why);
  // The verdict, the reason and the anchor count are already held in v by value, so nothing
  // returned depends on the store.
  store.Free();
  return v;
}

}  // namespace

// Within the loop a row is settled for our code and for openssl, while its question to Python is
// only queued. One Python process answers the queue afterwards, which saves an interpreter start
// per row, and the answers are matched to the questions by position.
TEST(CertPki, ChainTableAgainstOpensslAndPyca) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  const std::string& P = TestPki();
  ASSERT_FALSE(P.empty()) << "the test PKI could not be made";
  // Taken once, so our verdicts for the whole table use the same instant. openssl and Python read
  // the clock themselves, so validity periods in the PKI must not begin or end close to the time
  // of the run.
  const std::string now = NowText();
  const bool pyca = PycaAvailable();
  if (!pyca) printf("note: python3 without cryptography.x509.verification; the pyca column is not checked\n");

  // The three verdict columns are independent. The "leaf-nosan" row, for example, holds false,
  // kOk, kRefused: we and Python must refuse it and openssl must accept it, and a change in one of
  // the three fails the test.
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
      {"leaf-nc_crit", {"int-nc_crit"}, "root", "localhost", false, kRefused, kRefused,
       "localhost outside the intermediate's permitted allowed.test"},
      {"leaf-nc_noncrit", {"int-nc_noncrit"}, "root", "localhost", false, kRefused, kRefused,
       "the same constraints not critical: applied all the same"},
      {"edleaf", {}, "edroot", "localhost", true, kOk, kRefused, "all Ed25519; pyca forbids Ed25519 signatures"},
      {"leaf-psssig", {}, "root", "localhost", false, kOk, kRefused, "RSASSA-PSS signature unsupported"},
      {"leaf-sha1sig", {}, "root", "localhost", false, kOk, kRefused, "SHA-1 signature unsupported"},
      {"root", {}, "root", "localhost", false, kRefused, kNotAsked, "a CA as leaf without SAN"},
  };

  // The Python verifier runs once over every row it is asked about.
  std::string pycaRows;
  // pycaWanted, pycaNames and the lines of pycaRows grow together, so index i means the same
  // question in all three. Rows that are not asked add to none of them, hence i is not the index
  // into rows.
  std::vector<bool> pycaWanted;
  std::vector<std::string> pycaNames;
  ztest::TempDir untrustedDir("x509u");
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.leaf) + " host " + r.host + " " + r.note);
    const OurVerdict ours = VerifyOurs(P, r.leaf, r.extra, r.anchor, r.host, now);
    ASSERT_TRUE(ours.read);
    // Without this check a root that failed to load would turn each chain into a refusal, and the
    // rows that expect one would pass for the wrong reason.
    ASSERT_EQ(ours.anchors, 1);
    EXPECT_EQ(ours.ok, r.ours);

    if (r.openssl != kNotAsked) {
      std::string untrusted;
      if (!r.extra.empty()) {
        const std::string bundle = untrustedDir.File("u.pem");
        // openssl takes the intermediates as one bundle of candidates and builds the path itself,
        // so their order matters to our validation but not here. The bundle file is rewritten for
        // each row that has intermediates.
        std::string all;
        for (const char* x : r.extra) all += ReadFileOrEmpty(P + "/" + x + ".pem");
        ztest::WriteFile(bundle, all);
        untrusted = " -untrusted " + ztest::ShellQuote(bundle);
      }
      std::string host = r.host;
      const bool ip = host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
      // The sslserver purpose makes openssl look at the extended key usage too; without it the
      // "leaf-clientonly" row could not be expected to fail. Paths and host are quoted because the
      // whole string passes through the shell.
      const std::string cmd = "openssl verify -x509_strict -purpose sslserver " +
                              std::string(ip ? "-verify_ip " : "-verify_hostname ") + ztest::ShellQuote(host) +
                              " -CAfile " + ztest::ShellQuote(P + "/" + r.anchor + ".pem") + untrusted + " " +
                              ztest::ShellQuote(P + "/" + r.leaf + ".pem") + " 2>&1";
      std::string out;
      const int rc = Sh(cmd, &out);
      // openssl verify exits with 0 only if the chain verified. Its error text was merged into
      // out, so a mismatch shows the reason openssl gave.
      EXPECT_EQ(rc == 0, r.openssl == kOk) << out;
    }
    if (pyca && r.pyca != kNotAsked) {
      // One question per line, with the fixed fields first and the intermediates last, because
      // their number varies: "leaf-deep root localhost int2 int". The script splits at blanks, so
      // no field may contain one.
      std::string args = std::string(r.leaf) + " " + r.anchor + " " + r.host;
      for (const char* x : r.extra) args += std::string(" ") + x;
      pycaRows += args + "\n";
      pycaWanted.push_back(r.pyca == kOk);
      pycaNames.push_back(std::string(r.leaf) + " " + r.host + " " + r.note);
    }
  }
  if (pyca) {
    // The script has to print exactly one line per question, which is why line feeds in an
    // exception text become blanks. It reads w[0] as leaf, w[1] as anchor, w[2] as host and the
    // rest as intermediates. Only DNSName subjects are built, so the rows with an address as host
    // are marked kNotAsked.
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
    ztest::TempDir rowsDir("x509pyca");
    const std::string rowsFile = rowsDir.File("rows.txt");
    ztest::WriteFile(rowsFile, pycaRows);
    std::string out;
    Sh("python3 -c " + ztest::ShellQuote(code) + " " + ztest::ShellQuote(P) + " " + ztest::ShellQuote(rowsFile) +
           " 2>&1",
       &out);
    std::istringstream lines(out);
    std::string line;
    for (size_t i = 0; i < pycaWanted.size(); ++i) {
      // Fewer answers than questions means the script stopped early. The whole output is shown
      // then, with the Python traceback in it, because stderr was merged.
      ASSERT_TRUE(std::getline(lines, line)) << out;
      // rfind with position 0 can match only at the start of the line, so this is a prefix test:
      // "OK" counts as accepted, "REFUSED ..." as refused.
      EXPECT_EQ(line.rfind("OK", 0) == 0, pycaWanted[i]) << pycaNames[i] << ": " << line;
    }
  }
}

// Here the trust comes from a bare 32-byte key and not from a certificate in a store, so no anchor
// rules such as validity or path length can take part in the answer.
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
  // The chain holds the leaf alone, as the root is represented by its key. The 9 is the length of
  // "localhost" without the terminator.
  EXPECT_TRUE(VerifyChainWithEd25519Key(c, l, 1, key, host, 9, t));
  // One flipped key bit is the only difference from the accepted call above, so the refusal shows
  // that the key really decides the result.
  key[0] ^= 1;
  EXPECT_FALSE(VerifyChainWithEd25519Key(c, l, 1, key, host, 9, t));
  // An ECDSA-signed link fails the Ed25519 driver even with the right last key.
  const Bytes leaf = PemFileToDer(P + "/leaf-p256.pem");
  const Bytes inter = PemFileToDer(P + "/int.pem");
  const uint8_t* c2[] = {leaf.data(), inter.data()};
  const int32_t l2[] = {int32_t(leaf.size()), int32_t(inter.size())};
  // The key was altered above and has to be read again; otherwise the refusal below could be due
  // to the wrong key and would say nothing about the ECDSA links.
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
    // A modulus of 0 marks the kinds without RSA fields. The others are given in bytes: 256 bytes
    // are 2048 bits, 512 bytes are 4096 bits.
    if (k.modulus) {
      EXPECT_EQ(rec.rsaModulusLength, k.modulus) << k.file;
      EXPECT_EQ(rec.rsaExponentLength, 3) << k.file;
    }
  }
}

namespace {

// One chain of the path-policy PKI: our verdict and the failure it names,
// and the verdicts of `openssl verify` and gnutls `certtool --verify`.
struct PolicyRow {
  const char* leaf;
  std::vector<const char*> extra;  // intermediates after the leaf
  const char* anchors;             // PEM file of trusted certificates
  const char* host;
  ZCertFailure ours;               // kCertOk: accepted
  Oracle openssl;
  Oracle gnutls;
  const char* note;                // why an oracle differs, where one does
};

std::string Quoted(const std::string& p) { return ztest::ShellQuote(p); }

}  // namespace

// Each finding about path validation as a row, over a PKI made by openssl at
// test time. openssl runs at the level curl uses (-auth_level 2, so RSA keys
// below 2048 bits fail) and gnutls with the matching "medium" profile; both
// must agree with us except in the rows whose note says why not.
TEST(CertPki, PathPolicyTableAgainstOpensslAndGnutls) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ZTEST_REQUIRE_PROGRAM("certtool");
  const std::string& P = PathPolicyPki();
  ASSERT_FALSE(P.empty()) << "the path-policy PKI could not be made";
  const std::string now = NowText();
  // The column for our side holds the exact failure, so a chain refused for another reason still
  // fails its row. The three "old-leaf" rows belong together: the same leaf is accepted with
  // bothroots and validroot, and refused with oldroot alone. Since VerifyOurs loads without a date
  // check, the bothroots row also shows that an expired anchor in the store does not block the
  // valid one beside it.
  const std::vector<PolicyRow> rows = {
      {"leaf", {"int"}, "root", "localhost", kCertOk, kOk, kOk, ""},
      {"leaf", {"int"}, "root", "127.0.0.1", kCertOk, kOk, kOk, ""},
      // Name constraints of the anchor itself.
      {"ncroot-in", {}, "ncroot", "www.example.test", kCertOk, kOk, kOk, ""},
      {"ncroot-out", {}, "ncroot", "localhost", kCertFailNameNotPermitted, kRefused, kRefused, ""},
      // ... of an intermediate, critical or not, permitted and excluded.
      {"nc-in", {"int-nc_dns"}, "root", "www.example.test", kCertOk, kOk, kOk, ""},
      {"nc-out", {"int-nc_dns"}, "root", "localhost", kCertFailNameNotPermitted, kRefused, kRefused, ""},
      {"nc-nc-in", {"int-nc_dns_noncrit"}, "root", "www.example.test", kCertOk, kOk, kOk, ""},
      {"nc-nc-out", {"int-nc_dns_noncrit"}, "root", "localhost", kCertFailNameNotPermitted, kRefused, kRefused, ""},
      {"ex-hit", {"int-nc_exclude"}, "root", "www.bad.example.test", kCertFailNameExcluded, kRefused, kRefused, ""},
      {"ex-miss", {"int-nc_exclude"}, "root", "good.example.test", kCertOk, kOk, kOk, ""},
      {"ip-in", {"int-nc_ip"}, "root", "127.0.0.1", kCertOk, kOk, kRefused,
       "gnutls checks the common name against the dNSName constraint when the leaf has no dNSName; "
       "the client never reads the common name, so it is no name here"},
      {"ip-out", {"int-nc_ip"}, "root", "10.0.0.1", kCertFailNameNotPermitted, kRefused, kRefused, ""},
      {"ipx-hit", {"int-nc_ip_exclude"}, "root", "localhost", kCertFailNameExcluded, kRefused, kRefused, ""},
      {"ipx-miss", {"int-nc_ip_exclude"}, "root", "127.0.0.2", kCertOk, kOk, kOk, ""},
      {"em-in", {"int-nc_email"}, "root", "localhost", kCertOk, kOk, kOk, ""},
      {"em-out", {"int-nc_email"}, "root", "localhost", kCertFailNameNotPermitted, kRefused, kRefused, ""},
      {"dn-leaf", {"int-nc_dirname"}, "root", "localhost", kCertFailNameConstraintForm, kOk, kOk,
       "directoryName constraints are not evaluated: in a critical extension they refuse the chain"},
      {"uri-leaf", {"int-nc_uri"}, "root", "localhost", kCertOk, kOk, kOk, "URI constraint, not critical: ignored"},
      // Anchors with limits of their own.
      {"old-leaf", {}, "bothroots", "localhost", kCertOk, kOk, kOk, "expired anchor beside a valid one, same key"},
      {"old-leaf", {}, "oldroot", "localhost", kCertFailAnchorValidity, kRefused, kRefused, ""},
      {"old-leaf", {}, "validroot", "localhost", kCertOk, kOk, kOk, ""},
      {"false-leaf", {}, "falseroot", "localhost", kCertFailAnchorNotCa, kRefused, kRefused, ""},
      {"nobc-leaf", {}, "nobcroot", "localhost", kCertFailAnchorNotCa, kRefused, kOk,
       "gnutls lets an anchor without basicConstraints issue; openssl (strict) does not"},
      {"noku-leaf", {}, "nokuroot", "localhost", kCertFailAnchorNotCa, kRefused, kRefused, ""},
      {"selfleaf", {}, "selfleaf", "localhost", kCertOk, kOk, kRefused,
       "a CA:FALSE server certificate trusted as itself: openssl accepts it, gnutls wants a CA"},
      {"pl0-leaf", {"pl0-int"}, "pl0root", "localhost", kCertFailAnchorPathLength, kRefused, kRefused, ""},
      {"pl0-direct", {}, "pl0root", "localhost", kCertOk, kOk, kOk, ""},
      {"eku-leaf", {}, "ekuroot", "localhost", kCertFailAnchorExtKeyUsage, kRefused, kOk,
       "gnutls does not read an anchor's extendedKeyUsage"},
      {"ekus-leaf", {}, "ekusroot", "localhost", kCertOk, kOk, kOk, ""},
      // RSA key sizes wherever they appear.
      {"rsa512", {"int"}, "root", "localhost", kCertFailRsaKeySize, kRefused, kRefused, ""},
      {"rsa1024", {"int"}, "root", "localhost", kCertFailRsaKeySize, kRefused, kRefused, ""},
      {"rsa2048", {"int"}, "root", "localhost", kCertOk, kOk, kOk, ""},
      {"rsaint-leaf", {"int-rsa1024"}, "root", "localhost", kCertFailRsaKeySize, kRefused, kRefused, ""},
      {"rsaroot-leaf", {}, "rsaroot", "localhost", kCertFailUnknownIssuer, kRefused, kRefused,
       "a 1024-bit anchor is never loaded, so nothing anchors the chain"},
      // Leaf purposes.
      {"eku-any", {"int"}, "root", "localhost", kCertFailLeafExtKeyUsage, kRefused, kOk,
       "gnutls takes anyExtendedKeyUsage for serverAuth; openssl does not"},
      {"eku-both", {"int"}, "root", "localhost", kCertOk, kOk, kOk, ""},
      {"ku-ke", {"int"}, "root", "localhost", kCertOk, kOk, kOk,
       "keyEncipherment alone passes the chain; the handshake refuses the key (HandshakeKeyUse)"},
      // An address written as a dNSName is no address.
      {"dns-ip", {"int"}, "root", "127.0.0.1", kCertFailHost, kRefused, kRefused, ""},
  };
  // u.pem and chain.pem in this directory are overwritten from row to row, which works because
  // both commands have finished before the next row starts.
  const std::string tmp = ztest::MakeTempDir("x509policy");
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.leaf) + " / " + r.anchors + " / " + r.host + " " + r.note);
    // The intermediates are kept apart as well as appended to the leaf, because openssl wants them
    // in a file of their own while certtool reads the full chain, leaf first, from a single file.
    std::string chainPem = ReadFileOrEmpty(P + "/" + r.leaf + ".pem"), untrusted;
    for (const char* x : r.extra) untrusted += ReadFileOrEmpty(P + "/" + x + ".pem");
    chainPem += untrusted;
    const OurVerdict ours = VerifyOurs(P, r.leaf, r.extra, r.anchors, r.host, now);
    // The anchor count is left unchecked, unlike in the first table: bothroots carries more than
    // one root, and the 1024-bit rsaroot is expected not to load.
    ASSERT_TRUE(ours.read);
    EXPECT_EQ(ours.ok, r.ours == kCertOk);
    // An accepted chain must report kCertOk, whatever the row says, so a chain accepted by mistake
    // fails once, on the line above. A chain refused by mistake fails here too, and the message
    // names the reason.
    EXPECT_EQ(ours.why, ours.ok ? kCertOk : r.ours) << CertFailureText(ours.why);

    const std::string host = r.host;
    const bool ip = host.find_first_not_of("0123456789.:") == std::string::npos;
    const std::string anchors = Quoted(P + "/" + r.anchors + ".pem");
    std::string extraArg;
    if (!untrusted.empty()) {
      ztest::WriteFile(tmp + "/u.pem", untrusted);
      extraArg = " -untrusted " + Quoted(tmp + "/u.pem");
    }
    std::string out;
    const int rc = Sh("openssl verify -x509_strict -purpose sslserver -auth_level 2 " +
                          std::string(ip ? "-verify_ip " : "-verify_hostname ") + Quoted(host) + " -CAfile " +
                          anchors + extraArg + " " + Quoted(P + "/" + r.leaf + ".pem") + " 2>&1",
                      &out);
    EXPECT_EQ(rc == 0, r.openssl == kOk) << "openssl: " << out;
    ztest::WriteFile(tmp + "/chain.pem", chainPem);
    // certtool takes names and addresses through the same option, so the host is passed on as it
    // is. The purpose is the OID of serverAuth, the counterpart of sslserver in the openssl
    // command.
    const int grc = Sh("certtool --verify --verify-profile=medium --load-ca-certificate " + anchors + " --infile " +
                           Quoted(tmp + "/chain.pem") + " --verify-hostname " + Quoted(host) +
                           " --verify-purpose 1.3.6.1.5.5.7.3.1 2>&1",
                       &out);
    EXPECT_EQ(grc == 0, r.gnutls == kOk) << "certtool: " << out;
  }

  // At load: an anchor outside its validity period is not added, so the
  // valid anchor with the same key is the only one the store holds.
  const std::string both = ReadFileOrEmpty(P + "/bothroots.pem");
  ZCertStore store;
  int32_t added = 0;
  // The fourth argument is what VerifyOurs leaves out: given the time, the store sorts out expired
  // roots while loading.
  store.AddPem(U8(both), int32_t(both.size()), &added, U8(now));
  EXPECT_EQ(added, 1);
  const Bytes oldLeaf = PemFileToDer(P + "/old-leaf.pem");
  const uint8_t* c[] = {oldLeaf.data()};
  const int32_t l[] = {int32_t(oldLeaf.size())};
  EXPECT_TRUE(store.VerifyChain(c, l, 1, U8("localhost"), 9, U8(now)));
  store.Free();

  // At use, an anchor record names its own refusal: the 1024-bit root, and
  // the expired one.
  const struct {
    const char* leaf;
    const char* anchor;
    ZCertFailure why;
  } direct[] = {{"rsaroot-leaf", "rsaroot", kCertFailRsaKeySize}, {"old-leaf", "oldroot", kCertFailAnchorValidity}};
  // Handing the parsed root straight to VerifyChainWithAnchor goes round the filter at loading. In
  // the table, "rsaroot-leaf" ends in kCertFailUnknownIssuer because the store never took the
  // root; here the same pair has to yield kCertFailRsaKeySize.
  for (const auto& d : direct) {
    const Bytes leaf = PemFileToDer(P + "/" + d.leaf + ".pem");
    const Bytes root = PemFileToDer(P + "/" + d.anchor + ".pem");
    ZCertPublicKey anchor;
    memset(&anchor, 0, sizeof anchor);
    // Parsing must succeed even for a root that will be refused: key size and dates are judged
    // during verification, not by the parser.
    ASSERT_TRUE(ParseCertPublicKey(root.data(), int32_t(root.size()), &anchor));
    const uint8_t* dc[] = {leaf.data()};
    const int32_t dl[] = {int32_t(leaf.size())};
    // Starts as kCertOk, so the comparison below can hold only if the call itself stored the
    // reason.
    ZCertFailure why = kCertOk;
    EXPECT_FALSE(VerifyChainWithAnchor(dc, dl, 1, &anchor, U8("localhost"), 9, U8(now), &why)) << d.anchor;
    EXPECT_EQ(why, d.why) << d.anchor << ": " << CertFailureText(why);
  }
  // tmp is only a path string, so the directory has to be removed by hand.
  ztest::RemoveTree(tmp);
}
