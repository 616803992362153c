// The HTTPS path against nginx with TLS (HTTP/1.1 keep-alive): reuse of a
// kept connection, the defaults' "Connection: close" without ALPN, a
// redirect, the local address nginx sees, and Expect: 100-continue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

}  // namespace
