// The TLS 1.3 client against gnutls-serv, a second implementation with other
// record sizes and ticket habits. gnutls-serv cannot bind to loopback only,
// so its cases run inside a private network namespace: the outer test runs
// this program again under `unshare -n` with only loopback up, where the
// inner cases (GnutlsInner.*) do the work.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../Tls/TlsPeer.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientTestAccess.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using Access = ZTlsClientTestAccess;

namespace {

// Marks the rerun inside the namespace. Only its presence is tested, so the value does not matter.
constexpr const char* kInsideVariable = "ZULVAR_TLS_IN_NETNS";

// Acts as launcher and judge: it checks the tools, probes for a namespace, reruns this executable
// with a filter, and reads the verdict from the exit status and the printed results.
TEST(GnutlsServer, CasesInPrivateNetworkNamespace) {
  if (getenv(kInsideVariable)) GTEST_SKIP() << "already inside";
  ZTEST_REQUIRE_PROGRAM("gnutls-serv");
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  std::string out;
  // Probing with a harmless command keeps a refused namespace apart from a failing inner case. The
  // refusal is a failure where peer programs are required and a skip elsewhere.
  if (tlstest::Sh("unshare -n true", &out) != 0) {
    if (ztest::PeerProgramRequired()) FAIL() << "unshare -n refused: " << out;
    GTEST_SKIP() << "no private network namespace here (needs root): " << out;
  }
  char self[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for the zero stored
  // below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // A new network namespace starts with loopback down, so it is brought up first. exec replaces
  // the shell, which makes the status that of the test program.
  int status = tlstest::Sh(std::string("unshare -n sh -c 'ip link set lo up && ") + kInsideVariable +
                               "=1 exec " + self + " --gtest_filter=GnutlsInner.*'",
                           &out);
  // GoogleTest also exits with 0 when cases were skipped, so the status alone is not enough and
  // the output is searched as well.
  EXPECT_EQ(status, 0) << out;
  // Every inner case ran (none skipped inside) and passed.
  EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
}

// Holds the steps the inner cases share: Start launches gnutls-serv for a given leaf certificate,
// then Fetch makes one connection and hands its findings back through pointers. In an ordinary run
// SetUp skips each case before its body.
class GnutlsInner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv(kInsideVariable)) GTEST_SKIP() << "runs inside the namespace only";
  }
  // staple: an OCSP response for the leaf (gnutls-serv refuses one that
  // does not match it).
  bool Start(tlstest::ServerProcess* s, const std::string& leaf, const char* staple) {
    std::vector<std::string> argv = {"gnutls-serv", "--port", "{port}", "--x509certfile",
                                     tlstest::PkiFile(leaf + ".chain.pem"), "--x509keyfile",
                                     tlstest::PkiFile(leaf + ".key"), "--http", "--alpn", "h2",
                                     "--alpn", "http/1.1"};
    if (staple) {
      argv.push_back("--ocsp-response");
      argv.push_back(tlstest::PkiFile(staple));
    }
    return s->Start(argv, "...done");
  }
  // Connects, checks the handshake's outcome, fetches the status page.
  void Fetch(int port, std::string* page, int* ocsp, std::string* alpn, bool* ok) {
    tlstest::RunInCoroutine([&](ZEventLoop* loop) {
      ZTlsConfig config;
      std::string root = tlstest::ReadFile(tlstest::PkiFile("root.pem"));
      config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
      const char* offer[] = {"h2", "http/1.1"};
      config.SetAlpn(offer, 2);
      ZTlsClient c(loop, config);
      *ok = c.Connect("localhost", static_cast<uint16_t>(port), 5000);
      // After a failed connect the other outputs keep the caller's starting values.
      if (!*ok) return;
      *ocsp = Access::OcspStatus(c);
      *alpn = c.GetAlpn().Data();
      // The request is plain HTTP/1.0 even when ALPN settled on h2, since gnutls-serv with --http
      // answers it with its status page regardless. The length passed below leaves out the
      // string's terminating zero.
      const char request[] = "GET / HTTP/1.0\r\n\r\n";
      c.Write(reinterpret_cast<const uint8_t*>(request), sizeof request - 1);
      uint8_t buf[16384];
      // The loop stops on any result of 0 or less, so an error looks like the end of the stream;
      // callers judge the page by its text.
      int got;
      while ((got = c.Read(buf, sizeof buf, 5000)) > 0) page->append(reinterpret_cast<char*>(buf), got);
      c.Close();
    });
  }
};

TEST_F(GnutlsInner, P256LeafWithStapleAndAlpn) {
  tlstest::ServerProcess s;
  ASSERT_TRUE(Start(&s, "leaf-p256", "ocsp-good.der")) << s.Output();
  std::string page, alpn;
  // Starts at a value other than the expected 0, so the check below proves that Fetch stored a
  // status.
  int ocsp = -5;
  bool ok = false;
  Fetch(s.Port(), &page, &ocsp, &alpn, &ok);
  ASSERT_TRUE(ok) << s.Output();
  EXPECT_EQ(ocsp, 0);
  EXPECT_EQ(alpn, "h2");
  EXPECT_NE(page.find("HTTP/1.0 200"), std::string::npos) << page;
  // The status page names the protocol the server saw, which confirms the version from the other
  // side.
  EXPECT_NE(page.find("TLS1.3"), std::string::npos) << page;
}

// Covers a server key of another signature type, without a staple; the negotiated protocol and
// OCSP status are not checked here.
TEST_F(GnutlsInner, Ed25519Leaf) {
  tlstest::ServerProcess s;
  ASSERT_TRUE(Start(&s, "leaf-ed25519", nullptr)) << s.Output();
  std::string page, alpn;
  int ocsp = -5;
  bool ok = false;
  Fetch(s.Port(), &page, &ocsp, &alpn, &ok);
  ASSERT_TRUE(ok) << s.Output();
  EXPECT_NE(page.find("HTTP/1.0 200"), std::string::npos) << page;
}

TEST_F(GnutlsInner, SecondConnectionResumesWithATicket) {
  tlstest::ServerProcess s;
  ASSERT_TRUE(Start(&s, "leaf-p256", nullptr)) << s.Output();
  // Declared outside the loop because it is the only client state carried from the first
  // connection to the second; config and client are new each time.
  ZTlsSessionCache cache;
  // Both arrays start as the opposite of what is expected, so a connection that never stores its
  // result fails the checks at the end.
  bool accepted[2] = {true, false};
  bool certificate[2] = {false, true};
  for (int i = 0; i < 2; i++) {
    tlstest::RunInCoroutine([&](ZEventLoop* loop) {
      ZTlsConfig config;
      std::string root = tlstest::ReadFile(tlstest::PkiFile("root.pem"));
      config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
      config.sessionCache = &cache;
      ZTlsClient c(loop, config);
      // A failed ASSERT returns from the lambda only; the loop goes on.
      ASSERT_TRUE(c.Connect("localhost", static_cast<uint16_t>(s.Port()), 5000)) << c.ErrorCode();
      accepted[i] = Access::PskAccepted(c);
      certificate[i] = Access::ServerCertificatePresented(c);
      const char request[] = "GET / HTTP/1.0\r\n\r\n";
      c.Write(reinterpret_cast<const uint8_t*>(request), sizeof request - 1);
      uint8_t buf[16384];
      // In TLS 1.3 tickets arrive after the handshake, so reading to the end gives the client the
      // chance to receive and store one.
      while (c.Read(buf, sizeof buf, 5000) > 0) {
      }
      c.Close();
    });
    if (i == 0) {
      EXPECT_GE(cache.count, 1);
    }
  }
  // The first connection has no ticket and must see a certificate. A resumed handshake
  // authenticates through the pre-shared key, so the second must see none.
  EXPECT_FALSE(accepted[0]);
  EXPECT_TRUE(certificate[0]);
  EXPECT_TRUE(accepted[1]);
  EXPECT_FALSE(certificate[1]);
}

}  // namespace
