// The HTTPS path's connect routes and TLS options against real peers: the
// lab's SOCKS and HTTP proxies in front of s_server, tinyproxy asking for
// Basic authentication, a connect-to override (the certificate is checked for
// the request's host), ticket resumption across connections, a client
// certificate s_server requires, and ncat as an HTTP proxy reached over TLS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "../Tls/TlsPeer.h"
#include "HttpClientHarness.h"
#include "HttpsTestUtil.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using httptest::Body;
using httptest::RunInCoroutine;
using httptest::TlsClient;
using tlstest::PkiFile;
using tlstest::ServerProcess;

namespace {

class HttpsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("openssl");
    ASSERT_FALSE(tlstest::Pki().empty());
  }
  // s_server -WWW serving f.txt.
  void StartFiles(ServerProcess* s, const std::string& leaf = "leaf-p256") {
    dir_ = std::make_unique<ztest::TempDir>("https-routes");
    std::ofstream(dir_->path() + "/f.txt") << "through";
    ASSERT_TRUE(tlstest::StartSServer(s, leaf, {"-WWW"}, dir_->path()));
  }
  std::unique_ptr<ztest::TempDir> dir_;
};

// A connect-to override that leads to a closed port: a request that went
// around the proxy would fail with 7.
void PointConnectToNowhere(ZHttpClient* c, const std::string& host, int port) {
  c->options.connectTo = ZString((host + "\t" + std::to_string(port) + "\t127.0.0.1\t9").c_str());
}

TEST_F(HttpsRoutesTest, LabProxiesCarryTheRequest) {
  ServerProcess s;
  StartFiles(&s);
  for (const tlstest::LabProxy& row : tlstest::kLabProxies) {
    SCOPED_TRACE(row.var);
    int proxyPort = 0;
    ZTEST_LAB_PORT(row.var, proxyPort);
    // microsocks resolves a name itself and may take ::1, where s_server does
    // not listen: the SOCKS5 rows name the address (the leaf certifies it).
    std::string host = row.kind >= 5 ? "127.0.0.1" : "localhost";
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port());
      PointConnectToNowhere(c.get(), host, s.Port());
      auto pp = static_cast<uint16_t>(proxyPort);
      switch (row.kind) {
        case 0:
          c->options.httpProxyHost = ZString("127.0.0.1");
          c->options.httpProxyPort = pp;
          break;
        case 4:
        case 40:
          c->options.socks4Host = ZString("127.0.0.1");
          c->options.socks4Port = pp;
          c->options.socks4RemoteResolve = row.kind == 40 ? 1 : 0;
          break;
        default:
          c->options.socks5Host = ZString("127.0.0.1");
          c->options.socks5Port = pp;
          if (row.kind == 55) {
            c->options.socks5User = ZString(getenv("ZULVAR_LAB_MICROSOCKS_AUTH_USER"));
            c->options.socks5Password = ZString(getenv("ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD"));
          }
          break;
      }
      ZHttpResponse r;
      std::string url = "https://" + host + ":" + std::to_string(s.Port()) + "/f.txt";
      ASSERT_TRUE(c->Get(url.c_str(), &r, 10000)) << c->Results().lastError;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(Body(r), "through");
      EXPECT_EQ(r.newConnection, 1);
      // A proxy that is not listening fails the connect with 7.
      if (row.kind == 0) c->options.httpProxyPort = 9;
      if (row.kind == 4 || row.kind == 40) c->options.socks4Port = 9;
      if (row.kind >= 5) c->options.socks5Port = 9;
      EXPECT_FALSE(c->Get(url.c_str(), &r, 10000));
      EXPECT_EQ(c->Results().lastError, 7);
    });
  }
}

// tinyproxy asking for Basic authentication: the CONNECT carries
// httpProxyAuthorization; without it the 407 fails the connect with 7.
TEST_F(HttpsRoutesTest, ConnectThroughTinyproxyWithAuthorization) {
  ZTEST_REQUIRE_PROGRAM("tinyproxy");
  ServerProcess s;
  StartFiles(&s);
  ztest::TempDir dir("tinyproxy");
  ServerProcess proxy;
  ASSERT_TRUE(tlstest::StartBasicAuthTinyproxy(&proxy, dir.path())) << proxy.Output();
  for (const char* authorization : {"Basic dXNlcjpzZWNyZXQ=", ""}) {
    SCOPED_TRACE(authorization);
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port());
      c->options.httpProxyHost = ZString("127.0.0.1");
      c->options.httpProxyPort = static_cast<uint16_t>(proxy.Port());
      c->options.httpProxyAuthorization = ZString(authorization);
      ZHttpResponse r;
      bool ok = c->Get(httptest::Url(s.Port(), "/f.txt").c_str(), &r, 10000);
      if (*authorization) {
        ASSERT_TRUE(ok) << c->Results().lastError;
        EXPECT_EQ(Body(r), "through");
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(c->Results().lastError, 7);
      }
    });
  }
}

// The override changes where the client connects, never the name checked:
// a server whose certificate names wrong.example passes for a request to
// wrong.example and fails for one to localhost.
TEST_F(HttpsRoutesTest, ConnectToChecksTheRequestHost) {
  ServerProcess s;
  StartFiles(&s, "leaf-wronghost");
  struct Row {
    const char* host;
    bool ok;
  } rows[] = {{"wrong.example", true}, {"localhost", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port());
      std::string port = std::to_string(s.Port());
      c->options.connectTo = ZString((std::string(row.host) + "\t" + port + "\t127.0.0.1\t" + port).c_str());
      ZHttpResponse r;
      std::string url = std::string("https://") + row.host + ":" + port + "/f.txt";
      EXPECT_EQ(c->Get(url.c_str(), &r, 10000), row.ok) << c->Results().lastError;
      EXPECT_EQ(c->Results().lastError, row.ok ? 0 : 60);
      if (row.ok) {
        EXPECT_EQ(Body(r), "through");
      }
    });
  }
}

// s_server -www tells a resumed handshake ("Reused,") from a full one
// ("New,"). keepAlive stays off, so each request has a connection of its own.
TEST_F(HttpsRoutesTest, SecondConnectionResumesThroughTheSessionCache) {
  ServerProcess s;
  ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-www", "-num_tickets", "2"}));
  struct Row {
    const char* name;
    int resumption;
    bool shared;
    const char* second;
  } rows[] = {{"own cache", 1, false, "Reused,"}, {"shared cache", 1, true, "Reused,"}, {"off", 0, false, "New,"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ZTlsSessionCache shared;
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port());
      c->options.sessionResumption = static_cast<uint8_t>(row.resumption);
      if (row.shared) c->options.sharedSessionCache = &shared;
      for (const char* want : {"New,", row.second}) {
        ZHttpResponse r;
        ASSERT_TRUE(c->Get(httptest::Url(s.Port(), "/").c_str(), &r, 10000)) << c->Results().lastError;
        EXPECT_NE(Body(r).find(want), std::string::npos) << want;
        EXPECT_EQ(r.newConnection, 1);
      }
      // The caller's cache is used in place of an own one.
      EXPECT_EQ(c->HasOwnSessionCache(), row.resumption == 1 && !row.shared);
    });
    EXPECT_EQ(shared.count > 0, row.shared);
  }
}

// s_server requiring a client certificate: the one set on the client passes
// and s_server shows it; without one, or after ClearClientCertificate, the
// request fails (the ticket of the authenticated connection is not resumed
// in its place).
TEST_F(HttpsRoutesTest, ClientCertificateRequiredByTheServer) {
  ServerProcess s;
  ASSERT_TRUE(tlstest::StartSServer(
      &s, "leaf-p256", {"-Verify", "1", "-verify_return_error", "-CAfile", PkiFile("clientca.pem"), "-www"}));
  struct Row {
    const char* key;  // "" none
  } rows[] = {{"client-p256"}, {"client-rsa2048"}, {""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port());
      if (*row.key) {
        ZTlsClientKey key;
        ASSERT_TRUE(tlstest::LoadClientKey(PkiFile(std::string(row.key) + ".key"), &key));
        std::string chain = tlstest::DerOfPem(PkiFile(std::string(row.key) + ".pem"));
        ASSERT_TRUE(c->SetClientCertificate(reinterpret_cast<const uint8_t*>(chain.data()),
                                            static_cast<int>(chain.size()), key));
        key.Wipe();
      }
      ZHttpResponse r;
      bool ok = c->Get(httptest::Url(s.Port(), "/").c_str(), &r, 10000);
      EXPECT_EQ(ok, *row.key != 0) << c->Results().lastError;
      if (!ok) {
        EXPECT_NE(c->Results().lastError, 0);
        return;
      }
      EXPECT_NE(Body(r).find("Client certificate"), std::string::npos);
      c->ClearClientCertificate();
      EXPECT_FALSE(c->HasClientCertificate());
      EXPECT_FALSE(c->Get(httptest::Url(s.Port(), "/").c_str(), &r, 10000));
    });
  }
}

TEST_F(HttpsRoutesTest, SetClientCertificateRefusesWhatCannotBeUsed) {
  RunInCoroutine([&](ZEventLoop* loop) {
    ZHttpClient c(loop);
    ZTlsClientKey key;
    key.Init();
    const uint8_t der[] = {0x30, 0x00};
    EXPECT_FALSE(c.SetClientCertificate(der, 2, key));  // key type 0
    key.keyType = kTlsClientKeyP256;
    EXPECT_FALSE(c.SetClientCertificate(der, 0, key));
    EXPECT_FALSE(c.SetClientCertificate(nullptr, 2, key));
    EXPECT_FALSE(c.HasClientCertificate());
  });
}

// ncat as an HTTP proxy reached over TLS, in front of the lab's nginx: the
// proxy's certificate is checked unless proxySkipVerify; an https URL is not
// sent through it.
TEST_F(HttpsRoutesTest, NcatProxyReachedOverTls) {
  ZTEST_REQUIRE_PROGRAM("ncat");
  int nginxPort = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NGINX_PORT", nginxPort);
  ServerProcess proxy;
  ASSERT_TRUE(proxy.Start({"sh", "-c",
                           "exec ncat -v -l -k --proxy-type http --ssl --ssl-cert " + PkiFile("leaf-p256.chain.pem") +
                               " --ssl-key " + PkiFile("leaf-p256.key") + " 127.0.0.1 {port} 2>&1"},
                          // As a proxy ncat binds every address (the one given is ignored),
                          // IPv6 first: ready once the IPv4 socket listens.
                          "Listening on 0.0.0.0:"))
      << proxy.Output();
  // The proxy's certificate answers to the system store (here a private
  // one) or to nothing with proxySkipVerify; the origin's anchor is not the
  // proxy's.
  struct Row {
    bool anchor;
    bool systemTrusts;
    bool skip;
    int error;
  } rows[] = {{true, false, false, 60}, {false, true, false, 0}, {false, false, false, 60}, {false, false, true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.anchor) + std::to_string(row.systemTrusts) + std::to_string(row.skip));
    httptest::SystemStoreOverride store(PkiFile(row.systemTrusts ? "root.pem" : "edroot.pem"));
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, proxy.Port(), row.anchor);
      c->options.proxyOverTls = 1;
      c->options.httpProxyHost = ZString("127.0.0.1");
      c->options.httpProxyPort = static_cast<uint16_t>(proxy.Port());
      c->options.proxySkipVerify = row.skip ? 1 : 0;
      ZHttpResponse r;
      std::string url = "http://127.0.0.1:" + std::to_string(nginxPort) + "/small.txt";
      EXPECT_EQ(c->Get(url.c_str(), &r, 10000), row.error == 0) << c->Results().lastError;
      EXPECT_EQ(c->Results().lastError, row.error);
      if (row.error == 0) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(Body(r), "hello from the lab\n");
      } else {
        EXPECT_EQ(r.tlsVerifyError, 60);
      }
      EXPECT_FALSE(c->Get("https://127.0.0.1/", &r, 10000));
      EXPECT_EQ(c->Results().lastError, 7);
    });
  }
}

}  // namespace
