/*
 * Turns the flags of a table row into client options, parses the row's URL, builds a route from
 * both and compares its kind, peer address and request-line form with the row. Taken together the
 * rows expect this order: SOCKS5, a proxy reached over TLS, SOCKS4, a plain HTTP proxy,
 * connect-to, then direct. The TLS step drops out when the caller asks for TCP routes, and the
 * same proxy is then expected as a plain one.
 */
#include "ZClasses/Http/ZHttpProxyRoute.h"

#include <gtest/gtest.h>

#include <string>

#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpRequestSetup.h"

using namespace zulvar;

// Which route a request takes when several are set, where its connection
// goes and whether the request line carries the whole URL. The routes'
// wire behaviour is tested against the lab's proxies (ZHttpsRoutesTest,
// ZHttpClientTest); this table pins the precedence, which no single proxy
// shows.
TEST(ZHttpProxyRoute, PrecedenceTable) {
  using R = ZHttpProxyRoute;
  // The flags say what is configured, the fields from kind on what must come out. For the SOCKS
  // kinds the expected peer is the origin, o.test:81, not the SOCKS server. absolute is true just
  // where an http URL goes through an HTTP proxy; an https URL is tunnelled and keeps the short
  // form.
  struct Case {
    const char* name;
    const char* url;
    bool socks5, socks4, httpProxy, overTls, connectTo;
    R::Use use;
    R::Kind kind;
    const char* peerHost;
    int peerPort;
    bool absolute;
  } cases[] = {
      {"nothing set", "http://o.test:81/p", false, false, false, false, false, R::kAnyRoute, R::kDirect, "o.test", 81,
       false},
      {"connect-to, http", "http://o.test:81/p", false, false, false, false, true, R::kAnyRoute, R::kDirect, "c.test",
       9001, false},
      {"connect-to, https", "https://o.test:81/p", false, false, false, false, true, R::kTcpRoutes, R::kDirect,
       "c.test", 9001, false},
      {"HTTP proxy, http: absolute form", "http://o.test:81/p", false, false, true, false, false, R::kAnyRoute,
       R::kHttpProxy, "proxy.test", 3128, true},
      {"HTTP proxy, https: tunnel", "https://o.test:81/p", false, false, true, false, false, R::kTcpRoutes,
       R::kHttpProxy, "proxy.test", 3128, false},
      {"HTTP proxy over connect-to", "http://o.test:81/p", false, false, true, false, true, R::kAnyRoute, R::kHttpProxy,
       "proxy.test", 3128, true},
      {"SOCKS5 over HTTP proxy", "http://o.test:81/p", true, false, true, false, false, R::kAnyRoute, R::kSocks5,
       "o.test", 81, false},
      {"SOCKS5 over SOCKS4", "https://o.test:81/p", true, true, false, false, false, R::kTcpRoutes, R::kSocks5,
       "o.test", 81, false},
      {"SOCKS4 over HTTP proxy", "https://o.test:81/p", false, true, true, false, false, R::kTcpRoutes, R::kSocks4,
       "o.test", 81, false},
      {"SOCKS over connect-to", "http://o.test:81/p", false, true, false, false, true, R::kAnyRoute, R::kSocks4,
       "o.test", 81, false},
      {"proxy over TLS", "http://o.test:81/p", false, false, true, true, false, R::kAnyRoute, R::kHttpProxyOverTls,
       "proxy.test", 3128, true},
      {"proxy over TLS before SOCKS4", "http://o.test:81/p", false, true, true, true, false, R::kAnyRoute,
       R::kHttpProxyOverTls, "proxy.test", 3128, true},
      {"SOCKS5 switches the TLS proxy off", "http://o.test:81/p", true, false, true, true, false, R::kAnyRoute,
       R::kSocks5, "o.test", 81, false},
      {"over TLS without a proxy host", "http://o.test:81/p", false, false, false, true, false, R::kAnyRoute,
       R::kDirect, "o.test", 81, false},
      {"TCP routes only: the proxy by TCP", "http://o.test:81/p", false, false, true, true, false, R::kTcpRoutes,
       R::kHttpProxy, "proxy.test", 3128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per row, so no option set for one row reaches the next.
    ZHttpClient client(nullptr);
    ZHttpClientOptions& o = client.options;
    if (c.socks5) {
      o.socks5Host = "socks5.test";
      o.socks5Port = 1080;
    }
    if (c.socks4) {
      o.socks4Host = "socks4.test";
      o.socks4Port = 1081;
    }
    if (c.httpProxy) {
      o.httpProxyHost = "proxy.test";
      o.httpProxyPort = 3128;
    }
    // Set even when no proxy host is: that row must still come out as a direct route.
    o.proxyOverTls = c.overTls ? 1 : 0;
    // Tab-separated: requests for o.test port 81 are to connect to c.test port 9001 instead.
    if (c.connectTo) o.connectTo = "o.test\t81\tc.test\t9001";
    ZHttpRequestUrl url;
    ASSERT_TRUE(url.Parse(c.url));
    ZHttpProxyRoute route(&client, url, c.use);
    EXPECT_EQ(route.kind(), c.kind);
    EXPECT_EQ(std::string(route.PeerHost().Data()), c.peerHost);
    EXPECT_EQ(route.PeerPort(), c.peerPort);
    EXPECT_EQ(route.AbsoluteTarget(), c.absolute);
    // Judged from the options alone, without c.use: the TCP-only row expects true here although
    // its route is a plain kHttpProxy. SOCKS4 does not switch the TLS proxy off, SOCKS5 does.
    EXPECT_EQ(ZHttpProxyRoute::TakesTlsProxy(o), c.overTls && c.httpProxy && !c.socks5);
  }
}
