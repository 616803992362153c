// The TLS client through proxies: scripted CONNECT replies, refused target
// hosts and authorization values, and the lab's tinyproxy, microsocks,
// dante and ssh -D in front of s_server (a TLS 1.2-only server behind a
// proxy gives 35: no fallback there).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>

#include "TlsPeer.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsClientTestAccess.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using Access = ZTlsClientTestAccess;
using tlstest::PkiFile;
using tlstest::ServerProcess;

namespace {

// Starts s_server with its status page, which names the negotiated protocol; the tests look for
// that name. The TLS 1.2 variant is spelled out here to add -tls1_2, and sends the intermediate
// certificate because the client is given just the root.
bool StartTarget(ServerProcess* s, bool tls12Only) {
  if (!tls12Only) return tlstest::StartSServer(s, "leaf-p256", {"-www", "-num_tickets", "0"});
  return s->Start({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                   PkiFile("leaf-p256.pem"), "-key", PkiFile("leaf-p256.key"), "-cert_chain",
                   PkiFile("int.pem"), "-tls1_2", "-www"},
                  "ACCEPT");
}

// Runs connect on a client trusting the test root; the page on success.
bool Through(const std::function<bool(ZTlsClient*)>& connect, int* error, std::string* page,
             bool* tls12 = nullptr) {
  // The lambda writes to this local and to the caller's pointers by reference, so the coroutine
  // must have ended before Through returns.
  bool ok = false;
  tlstest::RunInCoroutine([&](ZEventLoop* loop) {
    ZTlsConfig config;
    std::string root = tlstest::ReadFile(PkiFile("root.pem"));
    config.AddTrustAnchor(reinterpret_cast<const uint8_t*>(root.data()), int(root.size()));
    ZTlsClient c(loop, config);
    // connect runs inside the coroutine, on a client built for this one call. The error code is
    // read straight after it, so it describes the connection attempt and not the later read or
    // close.
    ok = connect(&c);
    *error = c.ErrorCode();
    if (tls12) *tls12 = Access::Tls12(c);
    if (ok && page) {
      const char req[] = "GET / HTTP/1.0\r\n\r\n";
      // The size less one leaves out the terminating zero. With HTTP/1.0 the server closes after
      // the page, which ends the read loop below.
      c.Write(reinterpret_cast<const uint8_t*>(req), sizeof req - 1);
      uint8_t buf[16384];
      int n;
      while ((n = c.Read(buf, sizeof buf, 5000)) > 0) page->append(reinterpret_cast<char*>(buf), n);
    }
    c.Close();
  });
  return ok;
}

// Each row gives the mode of the scripted proxy and the outcome expected: 0 for success, 7 when
// the proxy's reply is not accepted, 28 when no reply comes in time. The backslashes in the
// request texts are doubled because the peer prints the bytes as a Python literal, where CR LF
// appears as four visible characters.
TEST(TlsProxy, ScriptedConnectReplies) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  ServerProcess target;
  ASSERT_TRUE(StartTarget(&target, false));
  struct Row {
    const char* mode;
    const char* authorization;
    bool ok;
    int error;
    const char* request;
  } rows[] = {
      {"tunnel", nullptr, true, 0, "CONNECT localhost:%d HTTP/1.1\\r\\nHost: localhost:%d\\r\\n\\r\\n"},
      {"tunnel", "Basic dTpw", true, 0,
       "CONNECT localhost:%d HTTP/1.1\\r\\nHost: localhost:%d\\r\\nProxy-Authorization: Basic dTpw\\r\\n\\r\\n"},
      {"http2", nullptr, false, 7, nullptr},
      {"long", nullptr, false, 7, nullptr},
      {"silent", nullptr, false, 28, nullptr},
      {"deny", nullptr, false, 7, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    // A new proxy for each row, so the output searched below holds this row's request alone.
    ServerProcess proxy;
    ASSERT_TRUE(proxy.Start({"/usr/bin/python3", ZTEST_SOURCE_DIR "/tests/support/tls_proxy_peer.py",
                             row.mode, std::to_string(target.Port())},
                            "\n"));
    int error = 0;
    std::string page;
    bool ok = Through(
        [&](ZTlsClient* c) {
          // The silent proxy never lets the connection finish, so that row gets 700 ms instead of
          // making the test wait 5 seconds.
          return c->ConnectViaHttpProxy("localhost", uint16_t(target.Port()), "127.0.0.1",
                                        uint16_t(proxy.Port()), row.authorization,
                                        std::string(row.mode) == "silent" ? 700 : 5000);
        },
        &error, &page);
    EXPECT_EQ(ok, row.ok) << error;
    if (!row.ok) {
      EXPECT_EQ(error, row.error);
    } else {
      // Goes beyond a completed handshake: the request and the page have both passed through the
      // tunnel.
      EXPECT_NE(page.find("TLSv1.3"), std::string::npos);
    }
    if (row.request) {
      char want[512];
      // The port fills both places. With target port 4433 the text starts with CONNECT
      // localhost:4433 and repeats localhost:4433 in the Host header.
      snprintf(want, sizeof want, row.request, target.Port(), target.Port());
      // Waits, since the proxy's output comes from another process and may arrive after the client
      // has finished.
      EXPECT_TRUE(proxy.WaitOutput(std::string("REQUEST b'") + want + "'", 2000)) << proxy.Output();
    }
  }
}

// A space or control character in the host would break up the request line, and a line break in
// the authorization value would let it add a header of its own. Both are refused, as is an empty
// host.
TEST(TlsProxy, UnsafeTargetOrAuthorizationRefusedBeforeConnecting) {
  struct Row {
    const char* host;
    const char* authorization;
  } rows[] = {{"local host", nullptr}, {"local\x7Fhost", nullptr}, {"", nullptr},
              {"localhost", "Basic a\r\nX: y"}, {"localhost", "Basic a\n"}};
  for (const Row& row : rows) {
    // Starts at -1 so that the 0 expected below must have been stored by Through. That 0 tells a
    // refusal of the arguments from a failed connection, which would give 7.
    int error = -1;
    // Port 9 on loopback: a connection attempt would fail with 7.
    EXPECT_FALSE(Through([&](ZTlsClient* c) {
      return c->ConnectViaHttpProxy(row.host, 443, "127.0.0.1", 9, row.authorization, 1000);
    }, &error, nullptr));
    EXPECT_EQ(error, 0) << row.host;
  }
}

// The lab's proxies: each carries the TLS 1.3 handshake; a TLS 1.2-only
// server behind it gives 35 with no second attempt.
TEST(TlsProxy, LabProxies) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  for (const tlstest::LabProxy& row : tlstest::kLabProxies) {
    SCOPED_TRACE(row.var);
    int proxyPort = 0;
    ZTEST_LAB_PORT(row.var, proxyPort);
    // Both servers are tried behind each proxy. The TLS 1.3 run shows that the proxy works, so the
    // failure of the other run can be put down to the protocol version.
    for (bool tls12Only : {false, true}) {
      ServerProcess target;
      ASSERT_TRUE(StartTarget(&target, tls12Only));
      int error = 0;
      std::string page;
      const char* user = getenv("ZULVAR_LAB_MICROSOCKS_AUTH_USER");
      const char* password = getenv("ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD");
      bool ok = Through(
          [&](ZTlsClient* c) {
            uint16_t tp = uint16_t(target.Port()), pp = uint16_t(proxyPort);
            // The kinds are 0 for HTTP CONNECT, 4 and 40 for SOCKS4 with its flag off and on, 5
            // for SOCKS5 without credentials; anything else is SOCKS5 with the user and password
            // from the environment.
            switch (row.kind) {
              case 0: return c->ConnectViaHttpProxy("localhost", tp, "127.0.0.1", pp, nullptr, 5000);
              case 4: return c->ConnectViaSocks4("localhost", tp, "127.0.0.1", pp, "", false, 5000);
              case 40: return c->ConnectViaSocks4("localhost", tp, "127.0.0.1", pp, "", true, 5000);
              // microsocks resolves a name itself and takes its first
              // address, which may be ::1 where the target does not listen:
              // the SOCKS5 rows name the address (the leaf certifies it).
              case 5: return c->ConnectViaSocks5("127.0.0.1", tp, "127.0.0.1", pp, nullptr, nullptr, 5000);
              default: return c->ConnectViaSocks5("127.0.0.1", tp, "127.0.0.1", pp, user, password, 5000);
            }
          },
          &error, &page);
      if (tls12Only) {
        EXPECT_FALSE(ok);
        // 35 and not 7: the tunnel was set up and the TLS handshake inside it failed.
        EXPECT_EQ(error, 35);
      } else {
        EXPECT_TRUE(ok) << error;
        EXPECT_NE(page.find("TLSv1.3"), std::string::npos);
      }
    }
  }
}

// tinyproxy asking for Basic authentication: the CONNECT carrying the
// Proxy-Authorization value passes; without it the 407 gives 7.
TEST(TlsProxy, TinyproxyBasicAuth) {
  ZTEST_REQUIRE_PROGRAM("tinyproxy");
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  ServerProcess target;
  ASSERT_TRUE(StartTarget(&target, false));
  // Declared before the proxy so that it is destroyed after it.
  ztest::TempDir dir("tinyproxy");
  ServerProcess proxy;
  ASSERT_TRUE(tlstest::StartBasicAuthTinyproxy(&proxy, dir.path())) << proxy.Output();
  // One proxy serves both passes, so the header is the only difference between them. The cast
  // gives both list elements the same type, which the loop needs to deduce it.
  for (const char* authorization : {"Basic dXNlcjpzZWNyZXQ=", static_cast<const char*>(nullptr)}) {
    int error = 0;
    std::string page;
    bool ok = Through(
        [&](ZTlsClient* c) {
          return c->ConnectViaHttpProxy("localhost", uint16_t(target.Port()), "127.0.0.1",
                                        uint16_t(proxy.Port()), authorization, 5000);
        },
        &error, &page);
    if (authorization) {
      EXPECT_TRUE(ok) << error;
      EXPECT_NE(page.find("TLSv1.3"), std::string::npos);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, 7);
    }
  }
}

// The version must be HTTP/1.0 or HTTP/1.1 in capitals, followed by a space, and the code must be
// exactly 200: 2000 shows that a matching prefix is not enough. Extra spaces before the code and a
// tab after it are accepted, but a tab right after the version is not.
TEST(TlsProxy, StatusLineRule) {
  struct Row {
    const char* reply;
    bool ok;
  } rows[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", true},
      {"HTTP/1.1 200\r\n\r\n", true},
      {"HTTP/1.1   200\tOK\r\n\r\n", true},
      {"HTTP/1.1 200", true},  // no line end: the whole text is the line
      {"HTTP/1.1 2000 OK\r\n\r\n", false},
      {"HTTP/1.1 201 Created\r\n\r\n", false},
      {"HTTP/1.2 200 OK\r\n\r\n", false},
      {"HTTP/2 200\r\n\r\n", false},
      {"HTTP/1.1 20\r\n\r\n", false},
      {"http/1.1 200 OK\r\n\r\n", false},
      {"HTTP/1.1\t200 OK\r\n\r\n", false},
  };
  for (const Row& row : rows) {
    int n = static_cast<int>(strlen(row.reply));
    int end = ProxyReplyHeaderEnd(row.reply, n);
    // When no blank line is found the end is not positive, and the whole text is judged instead.
    EXPECT_EQ(ProxyStatusLineIs200(row.reply, end > 0 ? end : n), row.ok) << row.reply;
  }
  // The status line has 12 characters and the two line ends 4, so the header ends at 16 and the 3
  // bytes after it are left for the tunnel. One byte short of the blank line, the result is -1:
  // the header is not complete yet.
  EXPECT_EQ(ProxyReplyHeaderEnd("HTTP/1.1 200\r\n\r\nTLS", 19), 16);
  EXPECT_EQ(ProxyReplyHeaderEnd("HTTP/1.1 200\r\n\r", 15), -1);
}

}  // namespace
