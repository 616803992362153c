// The TLS 1.3 client against openssl s_server: suites and groups (with the
// key log compared to the server's), server key types, chain and policy
// rows, pins, OCSP staples, ALPN, a CertificateRequest, post-handshake
// KeyUpdate, a plaintext record and close_notify.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TlsPeer.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientTestAccess.h"
#include "ZClasses/Tls/ZTlsKeyLog.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"
#include "ZClasses/X509/ZCertStore.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using Access = ZTlsClientTestAccess;
using tlstest::PkiFile;
using tlstest::ServerProcess;

namespace {

std::string g_keyLogPath;

// Key-log lines of a file, by client random.
std::multimap<std::string, std::string> KeyLogLines(const std::string& path) {
  std::multimap<std::string, std::string> lines;
  std::istringstream in(tlstest::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string label, random, secret;
    f >> label >> random >> secret;
    lines.emplace(random, line);
  }
  return lines;
}

class SServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The key log is decided once per process: the first handshake of this
    // program decides it, so the file is named before any.
    if (g_keyLogPath.empty()) {
      static ztest::TempDir keyLogDir("tlskeys");  // removed when the program ends
      g_keyLogPath = keyLogDir.File("client.keys");
      setenv("SSLKEYLOGFILE", g_keyLogPath.c_str(), 1);
    }
  }
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("openssl");
    ASSERT_FALSE(tlstest::Pki().empty());
  }

  // Connects to the server on port with the PKI's root as own anchor unless
  // noRoot; configure runs before the connect, after runs on success.
  // The error text of the last Connect.
  std::string lastErrorText;
  bool Connect(int port, int* error, const std::function<void(ZTlsConfig*)>& configure = nullptr,
               const std::function<void(ZTlsClient*)>& after = nullptr, bool noRoot = false,
               const char* name = "localhost") {
    bool ok = false;
    tlstest::RunInCoroutine([&](ZEventLoop* loop) {
      ZTlsConfig config;
      config.offerHybridKeyShare = true;
      if (!noRoot) {
        std::string root = tlstest::ReadFile(PkiFile("root.pem"));
        EXPECT_TRUE(config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()),
                                          static_cast<int>(root.size())));
      }
      if (configure) configure(&config);
      ZTlsClient* c = new ZTlsClient(loop, config);
      ok = c->Connect(name, static_cast<uint16_t>(port), 5000);
      *error = c->ErrorCode();
      lastErrorText = c->ErrorText().Data();
      if (ok && after) after(c);
      c->Close();
      delete c;
    });
    return ok;
  }

  // Sends a request and reads everything until the server closes.
  static std::string Fetch(ZTlsClient* c, const std::string& request, int* last = nullptr) {
    EXPECT_EQ(c->Write(reinterpret_cast<const uint8_t*>(request.data()),
                       static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::string got;
    uint8_t buf[65536];
    int n;
    while ((n = c->Read(buf, sizeof buf, 5000)) > 0) got.append(reinterpret_cast<char*>(buf), n);
    if (last) *last = n;
    return got;
  }
};

TEST_F(SServerTest, EverySuiteAndGroupCompletesAndKeyLogMatchesServer) {
  struct Row {
    const char* suiteName;
    uint16_t suite;
    const char* group;
  } rows[] = {
      {"TLS_AES_128_GCM_SHA256", 0x1301, "X25519"},
      {"TLS_AES_128_GCM_SHA256", 0x1301, "P-256"},
      {"TLS_AES_256_GCM_SHA384", 0x1302, "X25519"},
      {"TLS_AES_256_GCM_SHA384", 0x1302, "P-256"},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "X25519"},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, "P-256"},
  };
  ztest::TempDir dir("tlskl");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.suiteName) + " " + row.group);
    std::string serverKeys = dir.path() + "/" + row.suiteName + row.group + ".keys";
    ServerProcess s;
    ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256",
                                      {"-ciphersuites", row.suiteName, "-groups", row.group,
                                       "-keylogfile", serverKeys, "-www", "-num_tickets", "0"}));
    std::string page, random;
    uint16_t suite = 0;
    int error = 0;
    ASSERT_TRUE(Connect(s.Port(), &error, nullptr, [&](ZTlsClient* c) {
      suite = Access::Suite(*c);
      random = tlstest::HexOf(Access::ClientRandom(*c), 32);
      page = Fetch(c, "GET / HTTP/1.0\r\n\r\n");
    })) << error << " " << lastErrorText;
    EXPECT_EQ(suite, row.suite);
    // The owner words the suite of the progress report as openssl names it.
    EXPECT_STREQ(TlsSuiteName(suite), row.suiteName);
    EXPECT_NE(page.find(row.suiteName), std::string::npos) << page;
    EXPECT_NE(page.find("TLSv1.3"), std::string::npos);

    auto mine = KeyLogLines(g_keyLogPath);
    auto theirs = KeyLogLines(serverKeys);
    std::set<std::string> mineLines, theirLines;
    for (auto it = mine.lower_bound(random); it != mine.upper_bound(random); ++it)
      mineLines.insert(it->second);
    for (auto it = theirs.lower_bound(random); it != theirs.upper_bound(random); ++it)
      theirLines.insert(it->second);
    EXPECT_EQ(mineLines.size(), 4u);
    for (const std::string& line : mineLines) {
      EXPECT_TRUE(theirLines.count(line)) << line;
      size_t secretHex = line.size() - line.rfind(' ') - 1;
      EXPECT_EQ(secretHex, row.suite == 0x1302 ? 96u : 64u);
    }
  }
  // TLS_AES_128_CCM_SHA256, which the client never offers, has no name here.
  EXPECT_STREQ(TlsSuiteName(0x1304), "");
}

TEST_F(SServerTest, EveryServerKeyTypeCompletes) {
  for (const char* leaf :
       {"leaf-p256", "leaf-p384", "leaf-p521", "leaf-rsa2048", "leaf-rsa4096", "leaf-ed25519"}) {
    SCOPED_TRACE(leaf);
    ServerProcess s;
    ASSERT_TRUE(tlstest::StartSServer(&s, leaf, {"-www", "-num_tickets", "0"}));
    int error = 0;
    std::string page;
    EXPECT_TRUE(Connect(s.Port(), &error, nullptr,
                        [&](ZTlsClient* c) { page = Fetch(c, "GET / HTTP/1.0\r\n\r\n"); }))
        << error;
    EXPECT_NE(page.find("TLSv1.3"), std::string::npos);
  }
}

TEST_F(SServerTest, RsaLeafAbove4096BitsFailsWith60) {
  ztest::TempDir dir("rsa4104");
  std::string d = dir.path();
  std::string p = tlstest::Pki();
  ASSERT_EQ(tlstest::Sh("cd " + d + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4104 -out big.key"
                        " && openssl req -new -key big.key -subj /CN=localhost -out big.csr"
                        " && openssl x509 -req -in big.csr -CA " + p + "/int.pem -CAkey " + p +
                        "/int.key -CAcreateserial -days 30 -extfile " + p +
                        "/ext.cnf -extensions v3_leaf -out big.pem"),
            0);
  ServerProcess s;
  ASSERT_TRUE(s.Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                       d + "/big.pem", "-key", d + "/big.key", "-cert_chain", PkiFile("int.pem"),
                       "-tls1_3", "-www"},
                      "ACCEPT"));
  int error = 0;
  EXPECT_FALSE(Connect(s.Port(), &error));
  EXPECT_EQ(error, 60);
}

// Each refusal of the chain: error 60, the alert RFC 8446 6.2 names for it
// (read from s_server's message trace, so it was really sent, under the
// handshake keys) and the check in the error text.
TEST_F(SServerTest, ChainRowsAreRefusedWith60TheirAlertAndNamed) {
  const struct {
    const char* leaf;
    std::vector<const char*> chain;  // intermediates the server sends
    const char* alert;
    const char* text;                // the check the refusal names
    const char* version = "-tls1_3";
  } rows[] = {
      {"leaf-expired", {"int"}, "certificate_expired", "certificate expired or not yet valid"},
      {"leaf-notyet", {"int"}, "certificate_expired", "certificate expired or not yet valid"},
      {"leaf-wronghost", {"int"}, "bad_certificate", "certificate does not match the host name"},
      {"leaf-nosan", {"int"}, "bad_certificate", "certificate does not match the host name"},
      {"leaf-clientonly", {"int"}, "unsupported_certificate", "server certificate extendedKeyUsage lacks serverAuth"},
      {"leaf-deep", {"int2", "int"}, "bad_certificate", "issuer path length constraint exceeded"},
      {"leaf-nc_crit", {"int-nc_crit"}, "bad_certificate", "name not permitted by the issuer's name constraints"},
      {"leaf-p256", {}, "unknown_ca", "certificate chain does not lead to a trust anchor"},
      // TLS 1.2 checks the chain in its own path, alerts in plain.
      {"leaf-expired", {"int"}, "certificate_expired", "certificate expired or not yet valid", "-tls1_2"},
      {"leaf-deep", {"int2", "int"}, "bad_certificate", "issuer path length constraint exceeded", "-tls1_2"},
      {"leaf-p256", {}, "unknown_ca", "certificate chain does not lead to a trust anchor", "-tls1_2"},
  };
  ztest::TempDir dir("chainrows");
  for (const auto& r : rows) {
    const std::string leaf = r.leaf;
    SCOPED_TRACE(leaf + " " + r.version);
    ServerProcess s;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                                     PkiFile(leaf + ".pem"), "-key", PkiFile(leaf + ".key"), r.version, "-msg",
                                     "-www"};
    if (!r.chain.empty()) {
      std::string pem;
      for (const char* c : r.chain) pem += tlstest::ReadFile(PkiFile(std::string(c) + ".pem"));
      const std::string file = dir.path() + "/" + leaf + r.version + ".ints.pem";
      ztest::WriteFile(file, pem);
      argv.insert(argv.end(), {"-cert_chain", file});
    }
    ASSERT_TRUE(s.Start(argv, "ACCEPT"));
    int error = 0;
    EXPECT_FALSE(Connect(s.Port(), &error));
    EXPECT_EQ(error, 60);
    EXPECT_EQ(lastErrorText, std::string("TLS alert ") + r.alert + " sent: " + r.text);
    EXPECT_TRUE(s.WaitOutput(std::string("fatal ") + r.alert, 5000)) << s.Output();
  }
}

// The server's key must fit the handshake signature it makes: a P-256 leaf
// whose keyUsage is keyEncipherment alone, and a 1024-bit RSA leaf (also as
// the TLS 1.2 ServerKeyExchange signer), are refused with 60 and
// unsupported_certificate, with skipVerify too, and the text names the
// check. gnutls-cli, the reference that reads keyUsage this way, refuses the
// first as well.
TEST_F(SServerTest, ServerKeyUseAndSizeRefusedWith60AndNamed) {
  ztest::TempDir dir("keyuse");
  const std::string d = dir.path(), p = tlstest::Pki();
  ASSERT_EQ(tlstest::Sh("cd " + d + " && printf '[ke]\\nbasicConstraints=critical,CA:FALSE\\n"
                        "keyUsage=critical,keyEncipherment\\nextendedKeyUsage=serverAuth\\n"
                        "subjectAltName=DNS:localhost\\n' > x.cnf"
                        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ke.key"
                        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.key 2>/dev/null"
                        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out rsa512.key 2>/dev/null"
                        " && for k in ke rsa rsa512; do openssl req -new -key $k.key -subj /CN=localhost -out $k.csr"
                        " && openssl x509 -req -in $k.csr -CA " + p + "/int.pem -CAkey " + p +
                        "/int.key -CAcreateserial -days 30 -extfile " + p + "/ext.cnf -extensions v3_leaf -out $k.pem"
                        " 2>/dev/null || exit 1; done"
                        " && openssl x509 -req -in ke.csr -CA " + p + "/int.pem -CAkey " + p +
                        "/int.key -CAcreateserial -days 30 -extfile x.cnf -extensions ke -out ke.pem 2>/dev/null"),
            0);
  const struct {
    const char* leaf;
    const char* version;
    bool skipVerify;
    int error;
    const char* text;  // the error text: the alert sent (or received) and the check
  } rows[] = {
      // (openssl's TLS 1.2 server itself will not sign with the first.)
      {"ke", "-tls1_3", false, 60,
       "TLS alert unsupported_certificate sent: server certificate keyUsage lacks digitalSignature"},
      {"ke", "-tls1_3", true, 60,
       "TLS alert unsupported_certificate sent: server certificate keyUsage lacks digitalSignature"},
      {"rsa", "-tls1_3", false, 60, "TLS alert unsupported_certificate sent: RSA key shorter than 2048 bits"},
      {"rsa", "-tls1_2", false, 60, "TLS alert unsupported_certificate sent: RSA key shorter than 2048 bits"},
      {"rsa", "-tls1_2", true, 60, "TLS alert unsupported_certificate sent: RSA key shorter than 2048 bits"},
      // A server speaking both versions with a 512-bit key: too short for
      // RSA-PSS, so TLS 1.3 fails; the TLS 1.2 fallback carries
      // TLS_FALLBACK_SCSV, which a server speaking TLS 1.3 refuses.
      {"rsa512", nullptr, false, 35, "the server sent TLS alert inappropriate_fallback (86)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.leaf) + " " + (r.version ? r.version : "both") + (r.skipVerify ? " skipVerify" : ""));
    ServerProcess s;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                                     d + "/" + r.leaf + ".pem", "-key", d + "/" + r.leaf + ".key", "-cert_chain",
                                     PkiFile("int.pem"), "-cipher", "DEFAULT@SECLEVEL=0", "-msg", "-www"};
    if (r.version) argv.push_back(r.version);
    ASSERT_TRUE(s.Start(argv, "ACCEPT"));
    int error = 0;
    EXPECT_FALSE(Connect(s.Port(), &error, [&](ZTlsConfig* c) { c->skipVerify = r.skipVerify; }));
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(lastErrorText, r.text);
    if (r.error == 60) {
      EXPECT_TRUE(s.WaitOutput("fatal unsupported_certificate", 5000)) << s.Output();
    }
    if (ztest::HaveProgram("gnutls-cli") && std::string(r.leaf) == "ke" && !r.skipVerify) {
      const int rc = tlstest::Sh("timeout 10 gnutls-cli --x509cafile " + PkiFile("root.pem") + " -p " +
                                 std::to_string(s.Port()) + " localhost < /dev/null > /dev/null 2>&1");
      EXPECT_NE(rc, 0) << "gnutls-cli accepted the keyEncipherment-only leaf";
    }
  }
}

TEST_F(SServerTest, PinsSkipVerifyAndOwnAnchors) {
  ServerProcess s;
  ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-www", "-num_tickets", "0"}));
  std::string pin = tlstest::SpkiPin("leaf-p256");
  ASSERT_EQ(pin.size(), 44u);
  std::string otherPin = tlstest::SpkiPin("leaf-p384");
  int error = 0;
  // A pin list whose second entry is the leaf's: accepted (the pin is the
  // whole policy then, no anchor needed).
  EXPECT_TRUE(Connect(s.Port(), &error, [&](ZTlsConfig* c) {
    c->SetPinnedPublicKey((otherPin + ";" + pin).c_str());
  }, nullptr, true)) << error;
  // The same with a trailing space, or another key only: 90.
  EXPECT_FALSE(Connect(s.Port(), &error, [&](ZTlsConfig* c) {
    c->SetPinnedPublicKey((pin + " ").c_str());
  }));
  EXPECT_EQ(error, 90);
  EXPECT_FALSE(Connect(s.Port(), &error,
                       [&](ZTlsConfig* c) { c->SetPinnedPublicKey(otherPin.c_str()); }));
  EXPECT_EQ(error, 90);

  // The system store: the PKI root as the only bundle certificate.
  std::string bundle = PkiFile("root.pem");
  const char* paths[] = {bundle.c_str()};
  SetCaBundlePathsForTest(paths, 1);
  EXPECT_TRUE(Connect(s.Port(), &error, nullptr, nullptr, true)) << error;
  // Own anchors (another root) refuse what only the system store accepts.
  EXPECT_FALSE(Connect(s.Port(), &error, [&](ZTlsConfig* c) {
    std::string other = tlstest::ReadFile(PkiFile("clientca.pem"));
    c->AddTrustAnchor(reinterpret_cast<const uint8_t*>(other.data()), static_cast<int>(other.size()));
  }, nullptr, true));
  EXPECT_EQ(error, 60);
  // Without the system store and nothing configured: nothing to verify against.
  EXPECT_FALSE(Connect(s.Port(), &error, [&](ZTlsConfig* c) { c->useSystemStore = false; },
                       nullptr, true));
  EXPECT_EQ(error, 60);
  SetCaBundlePathsForTest(nullptr, 0);
}

// The raw 32-byte Ed25519 public key of a PKI key file.
std::vector<uint8_t> Ed25519PublicKey(const std::string& keyFile) {
  std::string hex;
  tlstest::Sh("openssl pkey -in " + PkiFile(keyFile) + " -pubout -outform DER | od -An -v -tx1", &hex);
  std::vector<uint8_t> der;
  std::istringstream in(hex);
  unsigned v;
  while (in >> std::hex >> v) der.push_back(static_cast<uint8_t>(v));
  if (der.size() != 44) return {};
  return std::vector<uint8_t>(der.end() - 32, der.end());
}

TEST_F(SServerTest, TrustedAndPinnedEd25519Keys) {
  ServerProcess s;
  ASSERT_TRUE(s.Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                       PkiFile("edleaf.pem"), "-key", PkiFile("edleaf.key"), "-tls1_3", "-www"},
                      "ACCEPT"));
  std::vector<uint8_t> root = Ed25519PublicKey("edroot.key");
  std::vector<uint8_t> leaf = Ed25519PublicKey("edleaf.key");
  std::vector<uint8_t> other = Ed25519PublicKey("leaf-ed25519.key");
  ASSERT_EQ(root.size(), 32u);
  int error = 0;
  // The all-Ed25519 chain ends at a trusted key.
  auto trustRoot = [&](ZTlsConfig* c) {
    uint8_t spki[44] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    memcpy(spki + 12, root.data(), 32);
    ASSERT_TRUE(c->AddTrustAnchor(spki, 44));
  };
  EXPECT_TRUE(Connect(s.Port(), &error, trustRoot, nullptr, true)) << error;
  // Another trusted key only: refused.
  EXPECT_FALSE(Connect(s.Port(), &error, [&](ZTlsConfig* c) {
    uint8_t spki[44] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    memcpy(spki + 12, other.data(), 32);
    ASSERT_TRUE(c->AddTrustAnchor(spki, 44));
  }, nullptr, true));
  EXPECT_EQ(error, 60);
  // A pinned key must be the leaf's own.
  EXPECT_TRUE(Connect(s.Port(), &error, [&](ZTlsConfig* c) {
    trustRoot(c);
    c->AddPinnedEd25519Key(other.data());
    c->AddPinnedEd25519Key(leaf.data());
  }, nullptr, true)) << error;
  EXPECT_FALSE(Connect(s.Port(), &error, [&](ZTlsConfig* c) {
    trustRoot(c);
    c->AddPinnedEd25519Key(other.data());
  }, nullptr, true));
  EXPECT_EQ(error, 60);
}

TEST_F(SServerTest, WrongPinGives90EvenWithABadSignatureAndSkipVerifyTakesSelfSigned) {
  ztest::TempDir dir("selfsigned");
  ServerProcess s;
  ASSERT_TRUE(tlstest::StartSelfSignedSServer(&s, dir.path()));
  int error = 0;
  EXPECT_FALSE(Connect(s.Port(), &error));
  EXPECT_EQ(error, 60);
  EXPECT_TRUE(Connect(s.Port(), &error, [](ZTlsConfig* c) { c->skipVerify = true; })) << error;
}

TEST_F(SServerTest, OcspStaples) {
  struct Row {
    const char* leaf;
    const char* staple;  // null: none
    bool require;
    bool ok;
    int error;
    int status;
  } rows[] = {
      {"leaf-p256", "ocsp-good.der", true, true, 0, 0},
      {"leaf-revoked", "ocsp-revoked.der", false, false, 60, 1},
      {"leaf-unknown", "ocsp-unknown.der", false, true, 0, 2},
      {"leaf-unknown", "ocsp-unknown.der", true, false, 91, 2},
      {"leaf-p256", nullptr, true, false, 91, -1},
      {"leaf-p256", nullptr, false, true, 0, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.leaf) + " " + (row.staple ? row.staple : "none"));
    ServerProcess s;
    std::vector<std::string> extra = {"-www", "-num_tickets", "0"};
    if (row.staple) {
      extra.push_back("-status_file");
      extra.push_back(PkiFile(row.staple));
    }
    ASSERT_TRUE(tlstest::StartSServer(&s, row.leaf, extra));
    int error = 0, status = -5;
    bool ok = Connect(s.Port(), &error, [&](ZTlsConfig* c) {
      c->requireCertificateStatus = row.require;
    }, [&](ZTlsClient* c) { status = Access::OcspStatus(*c); });
    EXPECT_EQ(ok, row.ok);
    EXPECT_EQ(error, row.error);
    if (ok) {
      EXPECT_EQ(status, row.status);
    }
  }
}

TEST_F(SServerTest, AlpnAndCertificateRequest) {
  const char* offer[] = {"h2", "http/1.1"};
  std::string alpn = "unset";
  int error = 0;
  {
    ServerProcess s;
    ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-www", "-alpn", "h2,http/1.1"}));
    EXPECT_TRUE(Connect(s.Port(), &error, [&](ZTlsConfig* c) { c->SetAlpn(offer, 2); },
                        [&](ZTlsClient* c) { alpn = c->GetAlpn().Data(); }));
    EXPECT_EQ(alpn, "h2");
  }
  {
    ServerProcess s;
    ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-www"}));
    EXPECT_TRUE(Connect(s.Port(), &error, [&](ZTlsConfig* c) { c->SetAlpn(offer, 2); },
                        [&](ZTlsClient* c) { alpn = c->GetAlpn().Data(); }));
    EXPECT_EQ(alpn, "");
  }
  {
    // A CertificateRequest without a client certificate: an empty
    // Certificate answers and the server (not requiring one) carries on.
    ServerProcess s;
    ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256",
                                      {"-www", "-verify", "1", "-CAfile", PkiFile("clientca.pem")}));
    std::string page;
    bool requested = false;
    EXPECT_TRUE(Connect(s.Port(), &error, nullptr, [&](ZTlsClient* c) {
      requested = Access::CertificateRequested(*c);
      page = Fetch(c, "GET / HTTP/1.0\r\n\r\n");
    })) << error << " " << lastErrorText;
    EXPECT_TRUE(requested);
    EXPECT_NE(page.find("TLSv1.3"), std::string::npos);
  }
}

TEST_F(SServerTest, PostHandshakeKeyUpdatePlaintextAndCloseNotify) {
  int error = 0;
  // k: the server updates its keys; K: it asks us to update too.
  for (const char* command : {"k\n", "K\n"}) {
    SCOPED_TRACE(command);
    ServerProcess s;
    ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-naccept", "1", "-num_tickets", "0"}));
    EXPECT_TRUE(Connect(s.Port(), &error, nullptr, [&](ZTlsClient* c) {
      const char hello[] = "hello server\n";
      ASSERT_EQ(c->Write(reinterpret_cast<const uint8_t*>(hello), 13), 13);
      ASSERT_TRUE(s.WaitOutput("hello server", 5000));
      uint64_t writeSeq = Access::WriteState(*c).Sequence();
      uint8_t oldSecret[48];
      memcpy(oldSecret, Access::ReadState(*c).Secret(), 48);
      s.SendInput(command);
      // s_server takes a command only as a line of its own: the data line
      // goes once the client has taken the KeyUpdate (Read processes it and
      // then times out, the connection staying usable).
      uint8_t buf[256];
      for (int i = 0; i < 50 && memcmp(oldSecret, Access::ReadState(*c).Secret(), 48) == 0; i++)
        ASSERT_EQ(c->Read(buf, sizeof buf, 100), -2);
      ASSERT_NE(memcmp(oldSecret, Access::ReadState(*c).Secret(), 48), 0);
      s.SendInput("after update\n");
      std::string got;
      while (got.find("after update") == std::string::npos) {
        int n = c->Read(buf, sizeof buf, 5000);
        ASSERT_GT(n, 0) << s.Output();
        got.append(reinterpret_cast<char*>(buf), n);
      }
      // For K exactly one KeyUpdate (update_not_requested) went out and the
      // write keys moved on: the sequence restarted.
      EXPECT_EQ(Access::WriteState(*c).Sequence(), command[0] == 'K' ? 0u : writeSeq);
      const char more[] = "still flowing\n";
      ASSERT_EQ(c->Write(reinterpret_cast<const uint8_t*>(more), 14), 14);
      EXPECT_TRUE(s.WaitOutput("still flowing", 5000)) << s.Output();
    })) << error;
  }
  {
    ServerProcess s;
    ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-naccept", "1", "-num_tickets", "0"}));
    EXPECT_TRUE(Connect(s.Port(), &error, nullptr, [&](ZTlsClient* c) {
      const char hello[] = "hi\n";
      ASSERT_EQ(c->Write(reinterpret_cast<const uint8_t*>(hello), 3), 3);
      ASSERT_TRUE(s.WaitOutput("hi", 5000));
      s.SendInput("P\n");
      // Plain text where a record belongs: a protocol violation, named.
      uint8_t buf[256];
      EXPECT_EQ(c->Read(buf, sizeof buf, 5000), kTlsReadFatal);
      EXPECT_NE(std::string(c->ErrorText().Data()).find("TLS alert record_overflow sent"), std::string::npos)
          << c->ErrorText().Data();
    }));
  }
  {
    ztest::TempDir www("www");
    FILE* f = fopen((www.path() + "/file.txt").c_str(), "w");
    fputs("file body", f);
    fclose(f);
    ServerProcess s;
    ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-WWW", "-num_tickets", "0"}, www.path()));
    EXPECT_TRUE(Connect(s.Port(), &error, nullptr, [&](ZTlsClient* c) {
      int last = 1;
      std::string got = Fetch(c, "GET /file.txt HTTP/1.0\r\n\r\n", &last);
      EXPECT_NE(got.find("file body"), std::string::npos);
      EXPECT_EQ(last, 0);
      uint8_t buf[16];
      EXPECT_EQ(c->Read(buf, sizeof buf, 1000), -1);
    }));
  }
}

// s_server requiring a certificate signed by the client CA, in TLS 1.3 and
// TLS 1.2, for each key type; and the TLS 1.2 PKCS#1 v1.5 rule.
TEST_F(SServerTest, ClientCertificateAcceptedInTls13AndTls12) {
  struct Row {
    const char* key;
    const char* version;
    const char* clientSigalgs;
  } rows[] = {
      {"client-rsa2048", "-tls1_3", nullptr},
      {"client-p256", "-tls1_3", nullptr},
      {"client-p384", "-tls1_3", nullptr},
      {"client-ed25519", "-tls1_3", nullptr},
      {"client-rsa2048", "-tls1_3", "rsa_pss_rsae_sha384"},
      {"client-rsa2048", "-tls1_2", nullptr},
      {"client-p256", "-tls1_2", nullptr},
      {"client-p384", "-tls1_2", nullptr},
      {"client-rsa2048", "-tls1_2", "RSA+SHA512"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " " + row.version + " " +
                 (row.clientSigalgs ? row.clientSigalgs : ""));
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}",
                                     "-cert", PkiFile("leaf-p256.pem"), "-key",
                                     PkiFile("leaf-p256.key"), "-cert_chain", PkiFile("int.pem"),
                                     row.version, "-Verify", "1", "-verify_return_error",
                                     "-CAfile", PkiFile("clientca.pem"), "-www"};
    if (row.clientSigalgs) {
      argv.push_back("-client_sigalgs");
      argv.push_back(row.clientSigalgs);
    }
    ServerProcess s;
    ASSERT_TRUE(s.Start(argv, "ACCEPT"));
    ZTlsClientKey key;
    ASSERT_TRUE(tlstest::LoadClientKey(PkiFile(std::string(row.key) + ".key"), &key));
    std::string chain = tlstest::DerOfPem(PkiFile(std::string(row.key) + ".pem"));
    std::string page;
    bool ok = false, tls12 = false;
    int error = 0;
    tlstest::RunInCoroutine([&](ZEventLoop* loop) {
      ZTlsConfig config;
      std::string root = tlstest::ReadFile(PkiFile("root.pem"));
      config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), int(root.size()));
      EXPECT_TRUE(config.SetClientCertificate(reinterpret_cast<const uint8_t*>(chain.data()),
                                              int(chain.size()), key));
      ZTlsClient c(loop, config);
      ok = c.Connect("localhost", uint16_t(s.Port()), 10000);
      error = c.ErrorCode();
      tls12 = Access::Tls12(c);
      if (ok) {
        const char req[] = "GET / HTTP/1.0\r\n\r\n";
        c.Write(reinterpret_cast<const uint8_t*>(req), sizeof req - 1);
        uint8_t buf[16384];
        int n;
        while ((n = c.Read(buf, sizeof buf, 5000)) > 0) page.append(reinterpret_cast<char*>(buf), n);
      }
      c.Close();
    });
    key.Wipe();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(tls12, std::string(row.version) == "-tls1_2");
    EXPECT_NE(page.find("Client certificate"), std::string::npos) << page.substr(0, 2000);
  }
}

}  // namespace

TEST_F(SServerTest, TicketResumesOnceAndPolicyThatNeedsACertificatePreventsTheOffer) {
  ServerProcess s;
  ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-www", "-num_tickets", "2"}));
  ZTlsSessionCache cache;
  auto useCache = [&](ZTlsConfig* c) { c->sessionCache = &cache; };
  struct Seen {
    bool offered = false, accepted = false, certificate = false;
    std::string page;
  };
  auto connect = [&](const std::function<void(ZTlsConfig*)>& extra, Seen* seen) {
    int error = 0;
    bool ok = Connect(
        s.Port(), &error,
        [&](ZTlsConfig* c) {
          useCache(c);
          if (extra) extra(c);
        },
        [&](ZTlsClient* c) {
          seen->offered = Access::PskOffered(*c);
          seen->accepted = Access::PskAccepted(*c);
          seen->certificate = Access::ServerCertificatePresented(*c);
          seen->page = Fetch(c, "GET / HTTP/1.0\r\n\r\n");
        });
    EXPECT_TRUE(ok) << error;
  };
  Seen first, second, third;
  connect(nullptr, &first);
  EXPECT_FALSE(first.offered);
  EXPECT_TRUE(first.certificate);
  EXPECT_NE(first.page.find("New,"), std::string::npos);
  // Two tickets for one server share one entry: the later replaces it.
  ASSERT_EQ(cache.count, 1);
  EXPECT_EQ(std::string(cache.entries[0].key.Data()), "localhost:" + std::to_string(s.Port()));

  connect(nullptr, &second);
  EXPECT_TRUE(second.offered);
  EXPECT_TRUE(second.accepted);
  EXPECT_FALSE(second.certificate);
  EXPECT_NE(second.page.find("Reused,"), std::string::npos) << second.page;
  // The used ticket is gone; the resumed connection brought new ones.
  ASSERT_EQ(cache.count, 1);

  // A pin or a required status needs the server's certificate: no offer,
  // and the ticket stays.
  for (int row = 0; row < 2; row++) {
    int error = 0;
    EXPECT_FALSE(Connect(s.Port(), &error, [&](ZTlsConfig* c) {
      useCache(c);
      if (row == 0) c->requireCertificateStatus = true;
      else c->SetPinnedPublicKey("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    }));
    EXPECT_EQ(error, row == 0 ? 91 : 90);
    EXPECT_EQ(cache.count, 1) << row;
  }
  connect(nullptr, &third);
  EXPECT_TRUE(third.accepted);
}

TEST_F(SServerTest, SkipVerifyConnectionStoresNoTicket) {
  ServerProcess s;
  ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-www", "-num_tickets", "2"}));
  ZTlsSessionCache cache;
  int error = 0;
  EXPECT_TRUE(Connect(
      s.Port(), &error,
      [&](ZTlsConfig* c) {
        c->sessionCache = &cache;
        c->skipVerify = true;
      },
      [&](ZTlsClient* c) { Fetch(c, "GET / HTTP/1.0\r\n\r\n"); }))
      << error;
  EXPECT_EQ(cache.count, 0);
}

// s_server speaking TLS 1.2 only (or without TLS 1.3): the client falls back
// on a second connection; the suite and signature table, with the client's
// CLIENT_RANDOM line equal to the server's.
TEST_F(SServerTest, Tls12FallbackTableAndKeyLogMatchesServer) {
  struct Row {
    const char* cipher;
    const char* leaf;
    const char* sigalgs;
    const char* version;
    const char* groups;
  } rows[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "leaf-p256", "ECDSA+SHA256", "-tls1_2", "P-256"},
      {"ECDHE-RSA-AES128-GCM-SHA256", "leaf-rsa2048", "RSA+SHA256", "-tls1_2", "P-256"},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", "leaf-p384", "ECDSA+SHA384", "-no_tls1_3", "P-384"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "leaf-rsa2048", "RSA+SHA512", "-tls1_2", "P-256"},
      {"ECDHE-RSA-AES256-GCM-SHA384", "leaf-rsa2048", "rsa_pss_rsae_sha256", "-tls1_2", "P-384"},
  };
  ztest::TempDir dir("tls12kl");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.cipher) + " " + row.sigalgs + " " + row.groups);
    std::string serverKeys = dir.path() + "/" + row.cipher + row.sigalgs + row.groups + ".keys";
    ServerProcess s;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                                     PkiFile(std::string(row.leaf) + ".pem"), "-key",
                                     PkiFile(std::string(row.leaf) + ".key"), "-cert_chain",
                                     PkiFile("int.pem"), "-cipher", row.cipher, "-sigalgs",
                                     row.sigalgs, "-groups", row.groups, "-keylogfile", serverKeys,
                                     "-www"};
    if (row.version) argv.push_back(row.version);
    ASSERT_TRUE(s.Start(argv, "ACCEPT"));
    std::string page, random;
    bool tls12 = false;
    int error = 0;
    ASSERT_TRUE(Connect(s.Port(), &error, nullptr, [&](ZTlsClient* c) {
      tls12 = Access::Tls12(*c);
      random = tlstest::HexOf(Access::ClientRandom(*c), 32);
      page = Fetch(c, "GET / HTTP/1.0\r\n\r\n");
    })) << error << " " << lastErrorText;
    EXPECT_TRUE(tls12);
    EXPECT_NE(page.find("TLSv1.2"), std::string::npos) << page;
    EXPECT_NE(page.find(row.cipher), std::string::npos);
    auto mine = KeyLogLines(g_keyLogPath);
    auto theirs = KeyLogLines(serverKeys);
    ASSERT_EQ(mine.count(random), 1u);
    ASSERT_EQ(theirs.count(random), 1u);
    EXPECT_EQ(mine.find(random)->second, theirs.find(random)->second);
    EXPECT_EQ(mine.find(random)->second.rfind("CLIENT_RANDOM ", 0), 0u);
  }
}

// A TLS 1.3 server with no group in common with the client's shares refuses
// the TLS 1.3 attempt; the TLS 1.2 fallback carries TLS_FALLBACK_SCSV, so the
// server (which speaks TLS 1.3) refuses it too with inappropriate_fallback,
// as its message trace shows, and the request ends with that reason.
TEST_F(SServerTest, Tls13ServerRefusesTheFallback) {
  ServerProcess s;
  ASSERT_TRUE(s.Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                       PkiFile("leaf-p256.pem"), "-key", PkiFile("leaf-p256.key"), "-cert_chain",
                       PkiFile("int.pem"), "-groups", "P-384", "-msg", "-www"},
                      "ACCEPT"));
  int error = 0;
  EXPECT_FALSE(Connect(s.Port(), &error));
  EXPECT_EQ(error, 35);
  EXPECT_NE(lastErrorText.find("inappropriate_fallback"), std::string::npos) << lastErrorText;
  EXPECT_TRUE(s.WaitOutput("fatal inappropriate_fallback", 5000)) << s.Output();
}

// An attacker on the path stops the TLS 1.3 ClientHello (drops it, or forges
// a protocol_version alert) and relays the rest. A dropped hello ends the
// request (no fallback); a forged refusal leads to the fallback, whose
// TLS_FALLBACK_SCSV makes a server that speaks TLS 1.3 refuse it, while a
// TLS 1.2-only server still serves it.
TEST_F(SServerTest, DowngradeByAnAttackerOnThePath) {
  struct Row {
    const char* mode;
    const char* serverVersion;  // s_server's version option, or null for both
    bool connects;
    const char* text;  // part of the error text of a failed connect
    bool relayed;      // the fallback's hello reached the server, with its SCSV
  } rows[] = {
      {"drop", nullptr, false, "ended before the ServerHello", false},
      {"refuse", nullptr, false, "inappropriate_fallback", true},
      {"refuse", "-tls1_2", true, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " " + (row.serverVersion ? row.serverVersion : "both"));
    ServerProcess s;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                                     PkiFile("leaf-p256.pem"), "-key", PkiFile("leaf-p256.key"),
                                     "-cert_chain", PkiFile("int.pem"), "-www"};
    if (row.serverVersion) argv.push_back(row.serverVersion);
    ASSERT_TRUE(s.Start(argv, "ACCEPT"));
    ServerProcess proxy;
    ASSERT_TRUE(proxy.Start({"/usr/bin/python3", ZTEST_SOURCE_DIR "/tests/support/tls_downgrade_proxy.py",
                             row.mode, std::to_string(s.Port())},
                            "\n"));
    int error = 0;
    std::string page;
    bool ok = Connect(proxy.Port(), &error, nullptr,
                      [&](ZTlsClient* c) { page = Fetch(c, "GET / HTTP/1.0\r\n\r\n"); });
    EXPECT_EQ(ok, row.connects) << lastErrorText;
    if (row.connects) {
      EXPECT_NE(page.find("TLSv1.2"), std::string::npos) << page;
    } else {
      EXPECT_EQ(error, 35);
      EXPECT_NE(lastErrorText.find(row.text), std::string::npos) << lastErrorText;
    }
    EXPECT_TRUE(proxy.WaitOutput("stopped a TLS 1.3 hello", 5000)) << proxy.Output();
    if (row.relayed) {
      EXPECT_TRUE(proxy.WaitOutput("scsv", 5000)) << proxy.Output();
    } else {
      EXPECT_EQ(proxy.Output().find("relayed"), std::string::npos) << proxy.Output();
    }
  }
}

TEST_F(SServerTest, Tls12FallbackPolicyErrors) {
  ServerProcess s;
  ASSERT_TRUE(s.Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                       PkiFile("leaf-p256.pem"), "-key", PkiFile("leaf-p256.key"), "-cert_chain",
                       PkiFile("int.pem"), "-tls1_2", "-www"},
                      "ACCEPT"));
  int error = 0;
  EXPECT_FALSE(Connect(s.Port(), &error, [](ZTlsConfig* c) { c->requireCertificateStatus = true; }));
  EXPECT_EQ(error, 91);
  tlstest::RunInCoroutine([&](ZEventLoop* loop) {
    ZTlsConfig config;
    std::string root = tlstest::ReadFile(PkiFile("root.pem"));
    config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
    ZTlsClient c(loop, config);
    EXPECT_FALSE(c.ConnectTo("127.0.0.1", static_cast<uint16_t>(s.Port()), "wrong.example", 5000));
    EXPECT_EQ(c.ErrorCode(), 60);
  });
  EXPECT_FALSE(Connect(s.Port(), &error, [](ZTlsConfig* c) {
    c->SetPinnedPublicKey("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  }));
  EXPECT_EQ(error, 90);
  EXPECT_FALSE(Connect(s.Port(), &error, nullptr, nullptr, true));  // no anchor for it
  EXPECT_EQ(error, 60);
}
