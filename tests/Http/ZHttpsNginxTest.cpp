// The HTTPS path against nginx with TLS (HTTP/1.1 keep-alive): reuse of a
// kept connection, the defaults' "Connection: close" without ALPN, a
// redirect, the local address nginx sees, and Expect: 100-continue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "../Tls/TlsPeer.h"
#include "HttpClientHarness.h"
#include "HttpsTestUtil.h"
#include "Http/ZHttpClientTestAccess.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using httptest::Body;
using httptest::RunInCoroutine;
using httptest::Str;
using httptest::TlsClient;
using httptest::Url;
using tlstest::PkiFile;
using tlstest::ServerProcess;

namespace {

// One nginx process (no master) serving TLS 1.3 on a free port with the
// test PKI's leaf. Its start-up notices (the last one reports the open file
// limit) are written only after the listening sockets are open: that line
// is the sign that the port accepts.
class TlsNginx {
 public:
  bool Start() {
    dir_ = std::make_unique<ztest::TempDir>("nginx-tls");
    std::string d = dir_->path();
    std::ofstream(d + "/small.txt") << "small file\n";
    std::ofstream(d + "/nginx.conf.in")
        << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log stderr notice;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n"
        << "  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path " << d << "/fcgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:PORT ssl;\n    ssl_protocols TLSv1.3;\n"
        << "    ssl_certificate " << PkiFile("leaf-p256.chain.pem") << ";\n"
        << "    ssl_certificate_key " << PkiFile("leaf-p256.key") << ";\n    root " << d << ";\n"
        << "    location = /seen { return 200 \"addr=$remote_addr conn=$http_connection "
           "alpn=$ssl_alpn_protocol\"; }\n"
        << "    location = /r302 { return 302 /seen; }\n"
        << "    location = /who { return 200 \"conn=$connection reused=$ssl_session_reused\"; }\n"
        << "    location = /echo {\n      client_body_buffer_size 64k;\n"
        << "      proxy_set_header X-Echo-Body $request_body;\n"
        << "      proxy_pass http://unix:" << d << "/echo.sock:/echoed;\n    }\n"
        << "  }\n"
        << "  server {\n    listen unix:" << d << "/echo.sock;\n"
        << "    location = /echoed { return 200 \"body=$http_x_echo_body\"; }\n  }\n}\n";
    std::string nginx = "$(command -v nginx || echo /usr/sbin/nginx)";
    return p_.Start({"bash", "-c",
                     "sed s/PORT/{port}/ " + d + "/nginx.conf.in > " + d + "/nginx.conf || exit 1; exec " + nginx +
                         " -c " + d + "/nginx.conf -p " + d + " 2>&1"},
                    "getrlimit(RLIMIT_NOFILE)");
  }
  int Port() const { return p_.Port(); }
  std::string Output() { return p_.Output(); }

 private:
  std::unique_ptr<ztest::TempDir> dir_;
  ServerProcess p_;
};

class HttpsNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("openssl");
    if (system("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx") != 0) {
      ZTEST_REQUIRE_PROGRAM("nginx");
    }
    ASSERT_FALSE(tlstest::Pki().empty());
    ASSERT_TRUE(nginx_.Start()) << nginx_.Output();
  }
  TlsNginx nginx_;
};

TEST_F(HttpsNginxTest, KeepAliveAndTheDefaults) {
  for (int keep = 0; keep < 2; keep++) {
    SCOPED_TRACE(keep);
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, nginx_.Port());
      c->options.keepAlive = static_cast<uint8_t>(keep);
      for (int i = 0; i < 2; i++) {
        ZHttpResponse r;
        ASSERT_TRUE(c->Get(Url(nginx_.Port(), "/seen").c_str(), &r, 10000)) << c->Results().lastError;
        EXPECT_EQ(Body(r), std::string("addr=127.0.0.1 conn=") + (keep ? "keep-alive" : "close") + " alpn=");
        EXPECT_EQ(r.newConnection, keep && i == 1 ? 0 : 1);
        EXPECT_EQ(Str(r.httpVersion), "1.1");
      }
      EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).tlsConn != nullptr, keep == 1);
    });
  }
}

TEST_F(HttpsNginxTest, RedirectLocalAddressAndExpectContinue) {
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, nginx_.Port());
    c->options.localAddress = ZString("127.0.0.2");
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(Url(nginx_.Port(), "/r302").c_str(), &r, 10000)) << c->Results().lastError;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.redirectCount, 1);
    EXPECT_EQ(Body(r).substr(0, 15), "addr=127.0.0.2 ");
  });
  // nginx answers the Expect with 100 once it reads the body, well inside
  // the wait: the body goes out on the interim answer.
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, nginx_.Port());
    c->options.expectContinue = 1;
    c->options.expectContinueWaitMs = 20000;
    ZHttpResponse r;
    ASSERT_TRUE(c->Post(Url(nginx_.Port(), "/echo").c_str(), "payload", 7, "text/plain", &r, 25000))
        << c->Results().lastError;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Body(r), "body=payload");
    EXPECT_EQ(c->Results().lastError, 0);
  });
}

// One client, two requests, one setting that decides trust changed between
// them. With keep-alive the second request must not ride the first
// connection; without it, must not resume the first connection's ticket.
// nginx's own view decides: its connection number and $ssl_session_reused.
TEST_F(HttpsNginxTest, ChangedTrustSettingsNeverReuseConnectionOrTicket) {
  std::string root = tlstest::ReadFile(PkiFile("root.pem"));
  std::string withInt = root + tlstest::ReadFile(PkiFile("int.pem"));
  std::string pin = tlstest::SpkiPin("leaf-p256");
  auto bytes = [](const std::string& s) {
    return ZByteArray(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
  };
  const int port = nginx_.Port();
  struct Row {
    const char* name;
    std::function<void(ZHttpClient&)> before;  // the first request's settings (after the defaults)
    std::function<void(ZHttpClient&)> change;
    int error;  // the second request's transfer error; 0: it succeeds
  };
  const Row rows[] = {
      {"unchanged", [](ZHttpClient&) {}, [](ZHttpClient&) {}, 0},
      {"verification back on", [](ZHttpClient& c) { c.options.skipVerify = 1; },
       [](ZHttpClient& c) { c.options.skipVerify = 0; }, 0},
      // Without its own anchor the client trusts the system store only,
      // which does not hold the test root.
      {"own anchor removed", [](ZHttpClient&) {}, [](ZHttpClient& c) { c.options.trustAnchorCount = 0; },
       kHttpErrorPeerVerify},
      {"other anchor file", [](ZHttpClient&) {},
       [&](ZHttpClient& c) { c.options.trustAnchors[0] = bytes(withInt); }, 0},
      {"pin added", [](ZHttpClient&) {}, [&](ZHttpClient& c) { c.options.pinnedPublicKeys = ZString(pin.c_str()); },
       0},
      {"stapled status required", [](ZHttpClient&) {}, [](ZHttpClient& c) { c.options.requireCertStatus = 1; },
       kHttpErrorCertStatus},
      {"proxy verification switch", [](ZHttpClient&) {}, [](ZHttpClient& c) { c.options.proxySkipVerify = 1; }, 0},
      // Another override list (one more line), the same place reached.
      {"connect-to route", [](ZHttpClient&) {},
       [&](ZHttpClient& c) {
         ZString more("elsewhere\t1\t127.0.0.1\t1\n");
         more.Append(c.options.connectTo);
         c.options.connectTo = more;
       },
       0},
  };
  for (int keep = 0; keep < 2; keep++) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (keep ? " (keep-alive)" : " (tickets)"));
      bool changed = std::string(row.name) != "unchanged";
      RunInCoroutine([&](ZEventLoop* loop) {
        auto c = TlsClient(loop, port);
        c->options.keepAlive = static_cast<uint8_t>(keep);
        row.before(*c);
        ZHttpResponse first;
        ASSERT_TRUE(c->Get(Url(port, "/who").c_str(), &first, 10000)) << c->Results().lastError;
        row.change(*c);
        ZHttpResponse second;
        bool ok = c->Get(Url(port, "/who").c_str(), &second, 10000);
        ASSERT_EQ(ok, row.error == 0) << Str(c->Results().lastErrorText);
        if (!ok) {
          EXPECT_EQ(c->Results().lastError, row.error);
          return;
        }
        std::string a = Body(first), b = Body(second);
        std::string connA = a.substr(0, a.find(' ')), connB = b.substr(0, b.find(' '));
        if (keep && !changed) {
          EXPECT_EQ(connA, connB);
          EXPECT_EQ(second.newConnection, 0);
        } else {
          EXPECT_NE(connA, connB);
          EXPECT_EQ(second.newConnection, 1);
          // A ticket serves only under the settings that made it.
          EXPECT_EQ(b.substr(b.find("reused=")), keep || changed ? "reused=." : "reused=r") << b;
        }
      });
    }
  }
}

}  // namespace
