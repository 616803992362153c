// The client against the lab's real servers: nginx (connections, HEAD, POST
// bodies, redirects, gzip), tinyproxy (absolute form), microsocks (SOCKS5
// with and without a password), dante (SOCKS4) and ssh -D (SOCKS4a).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Http/HttpClientHarness.h"
#include "support/ZLab.h"
#include "Http/ZHttpClientTestAccess.h"
#include "ZClasses/Http/ZHttpClient.h"

using namespace zulvar;
using httptest::Body;
using httptest::LocalUrl;
using httptest::RunInCoroutine;
using httptest::Str;

namespace {

int ReadPieces(uint8_t* buffer, int capacity, void* context) {
  auto* left = static_cast<std::string*>(context);
  int n = static_cast<int>(left->size()) < capacity ? static_cast<int>(left->size()) : capacity;
  if (n > 3) n = 3;  // several pieces
  memcpy(buffer, left->data(), static_cast<size_t>(n));
  left->erase(0, static_cast<size_t>(n));
  return n;
}

TEST(HttpClientNginx, ConnectionsAndMethods) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NGINX_PORT", port);
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = std::make_unique<ZHttpClient>(loop);
    ZHttpResponse r;
    std::string small = LocalUrl(port, "/small.txt");
    // Default: "Connection: close", a new connection each time.
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(c->Get(small.c_str(), &r, 5000));
      EXPECT_EQ(Body(r), "hello from the lab\n");
      EXPECT_EQ(r.newConnection, 1);
      EXPECT_EQ(r.connectionClose, 1);
      EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).plainConn, nullptr);
    }
    c->options.keepAlive = 1;
    ASSERT_TRUE(c->Get(small.c_str(), &r, 5000));
    ASSERT_TRUE(c->Get(small.c_str(), &r, 5000));
    EXPECT_TRUE(c->ReusedConnection());
    EXPECT_EQ(r.newConnection, 0);
    ASSERT_TRUE(c->Perform("HEAD", small.c_str(), nullptr, 0, nullptr, nullptr, -1, nullptr, &r, 5000));
    EXPECT_EQ(r.contentLength, 19);
    EXPECT_EQ(r.body.Size(), 0);
    EXPECT_TRUE(c->ReusedConnection());
    // A server-side close ends the kept connection.
    ASSERT_TRUE(c->Get(LocalUrl(port, "/close").c_str(), &r, 5000));
    EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).plainConn, nullptr);
    std::string echo = LocalUrl(port, "/echom");
    ASSERT_TRUE(c->Post(echo.c_str(), "fixed body", 10, "text/plain", &r, 5000));
    EXPECT_EQ(Body(r), "method=POST len=10 type=text/plain body=fixed body\n");
    std::string known = "streamed known";
    ASSERT_TRUE(c->Perform("POST", echo.c_str(), nullptr, 0, ReadPieces, &known, 14, "text/plain", &r, 5000));
    EXPECT_EQ(Body(r), "method=POST len=14 type=text/plain body=streamed known\n");
    std::string chunked = "streamed chunked";
    ASSERT_TRUE(c->Perform("POST", echo.c_str(), nullptr, 0, ReadPieces, &chunked, -1, "text/plain", &r, 5000));
    EXPECT_EQ(Body(r), "method=POST len=16 type=text/plain body=streamed chunked\n");  // nginx re-frames it
  });
}

TEST(HttpClientNginx, Redirects) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NGINX_PORT", port);
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = std::make_unique<ZHttpClient>(loop);
    ZHttpResponse r;
    struct Case {
      const char* path;
      const char* answer;
    } cases[] = {
        {"/r301", "method=GET len= type= body=\n"},
        {"/r302", "method=GET len= type= body=\n"},
        {"/r303", "method=GET len= type= body=\n"},
        {"/r307", "method=POST len=4 type=text/x body=data\n"},
        {"/r308", "method=POST len=4 type=text/x body=data\n"},
    };
    for (const Case& k : cases) {
      ASSERT_TRUE(c->Perform("POST", LocalUrl(port, k.path).c_str(), "data", 4, nullptr, nullptr, -1, "text/x", &r,
                             5000))
          << k.path;
      EXPECT_EQ(r.status, 200) << k.path;
      EXPECT_EQ(r.redirectCount, 1) << k.path;
      EXPECT_EQ(Body(r), k.answer) << k.path;
    }
    ASSERT_TRUE(c->Get(LocalUrl(port, "/chain/x").c_str(), &r, 5000));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.redirectCount, 5);  // six requests
    EXPECT_EQ(Str(r.location), LocalUrl(port, "/chain/xaaaaaa"));
    EXPECT_GE(r.redirectMs, 0);
    c->options.maxRedirects = 0;
    ASSERT_TRUE(c->Get(LocalUrl(port, "/r302").c_str(), &r, 5000));
    EXPECT_EQ(r.status, 302);
  });
}

TEST(HttpClientNginx, GzipBodyDecoded) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NGINX_PORT", port);
  std::string expected;
  for (int i = 1; i <= 400; i++) expected += "line " + std::to_string(i) + " of the compressible text\n";
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = std::make_unique<ZHttpClient>(loop);
    c->AddHeader("Accept-Encoding: gzip");
    ZHttpResponse r;
    std::string url = LocalUrl(port, "/gz/text.txt");
    ASSERT_TRUE(c->Get(url.c_str(), &r, 5000));
    EXPECT_EQ(Str(r.contentEncoding), "gzip");
    EXPECT_LT(r.body.Size(), static_cast<int>(expected.size()));
    c->options.decodeContent = 1;
    ASSERT_TRUE(c->Get(url.c_str(), &r, 5000));
    EXPECT_EQ(r.contentEncoding.Length(), 0);
    EXPECT_EQ(Body(r), expected);
  });
}

TEST(HttpClientProxies, AbsoluteFormAndSocks) {
  int nginx = 0, tinyproxy = 0, socks5 = 0, socks5auth = 0, dante = 0, sshsocks = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_NGINX_PORT", nginx);
  ZTEST_LAB_PORT("ZULVAR_LAB_TINYPROXY_PORT", tinyproxy);
  ZTEST_LAB_PORT("ZULVAR_LAB_MICROSOCKS_PORT", socks5);
  ZTEST_LAB_PORT("ZULVAR_LAB_MICROSOCKS_AUTH_PORT", socks5auth);
  ZTEST_LAB_PORT("ZULVAR_LAB_DANTE_PORT", dante);
  ZTEST_LAB_PORT("ZULVAR_LAB_SSHSOCKS_PORT", sshsocks);
  const char* user = getenv("ZULVAR_LAB_MICROSOCKS_AUTH_USER");
  const char* password = getenv("ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD");
  ASSERT_TRUE(user && password);
  struct Case {
    const char* name;
    std::function<void(ZHttpClient*)> set;
    const char* host;  // the URL's host
    bool ok;
  } cases[] = {
      {"tinyproxy",
       [&](ZHttpClient* c) {
         c->options.httpProxyHost = "127.0.0.1";
         c->options.httpProxyPort = static_cast<uint16_t>(tinyproxy);
       },
       "127.0.0.1", true},
      {"socks5",
       [&](ZHttpClient* c) {
         c->options.socks5Host = "127.0.0.1";
         c->options.socks5Port = static_cast<uint16_t>(socks5);
       },
       "localhost", true},
      {"socks5 with password",
       [&](ZHttpClient* c) {
         c->options.socks5Host = "127.0.0.1";
         c->options.socks5Port = static_cast<uint16_t>(socks5auth);
         c->options.socks5User = user;
         c->options.socks5Password = password;
       },
       "127.0.0.1", true},
      {"socks5 wrong password",
       [&](ZHttpClient* c) {
         c->options.socks5Host = "127.0.0.1";
         c->options.socks5Port = static_cast<uint16_t>(socks5auth);
         c->options.socks5User = user;
         c->options.socks5Password = "not the password";
       },
       "127.0.0.1", false},
      {"socks4",
       [&](ZHttpClient* c) {
         c->options.socks4Host = "127.0.0.1";
         c->options.socks4Port = static_cast<uint16_t>(dante);
         c->options.socks4RemoteResolve = 0;
       },
       "127.0.0.1", true},
      {"socks4a",
       [&](ZHttpClient* c) {
         c->options.socks4Host = "127.0.0.1";
         c->options.socks4Port = static_cast<uint16_t>(sshsocks);
       },
       "localhost", true},
  };
  RunInCoroutine([&](ZEventLoop* loop) {
    for (const Case& k : cases) {
      auto c = std::make_unique<ZHttpClient>(loop);
      k.set(c.get());
      ZHttpResponse r;
      std::string url = std::string("http://") + k.host + ":" + std::to_string(nginx) + "/small.txt";
      bool ok = c->Get(url.c_str(), &r, 5000);
      EXPECT_EQ(ok, k.ok) << k.name;
      if (k.ok) {
        EXPECT_EQ(r.status, 200) << k.name;
        EXPECT_EQ(Body(r), "hello from the lab\n") << k.name;
      } else {
        EXPECT_NE(c->Results().lastError, 0) << k.name;
      }
    }
  });
}

}  // namespace
