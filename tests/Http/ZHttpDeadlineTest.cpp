// The client's one deadline per request against servers that hold it: silent,
// stalled in the middle of a record or body, dripping a byte at a time, or
// slow in the TLS handshake, over plain HTTP, TLS, HTTP/2 and proxies, and a
// chain of slow redirects. Each request must fail with 28 and the deadline's
// text no later than its deadline plus a small margin, however long the
// client's other time-outs are.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Tls/TlsPeer.h"
#include "HttpClientHarness.h"
#include "HttpTestUtil.h"
#include "HttpsTestUtil.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "support/ZHostilePeer.h"
#include "support/ZHttpPeer.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using httptest::RunInCoroutine;
using httptest::Str;
using tlstest::PkiFile;
using tlstest::ServerProcess;

namespace {

constexpr uint32_t kDeadlineMs = 1500;
// Scheduling slack on a loaded machine; the old per-receive time-outs took
// several deadlines.
constexpr int64_t kMarginMs = 1200;

// A TLS record header announcing 16384 bytes of handshake, which never all
// come.
const std::string kHalfRecord = std::string("\x16\x03\x03\x40\x00", 5) + std::string(100, 'h');

struct Outcome {
  bool ok = true;
  int error = 0;
  std::string text;
  int64_t elapsedMs = 0;
};

// One GET with the deadline, or a POST of body when it is not empty; the
// client is set up by configure.
Outcome TimedGet(const std::string& url, const std::function<void(ZHttpClient*)>& configure,
                 const std::string& body = std::string()) {
  Outcome out;
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = std::make_unique<ZHttpClient>(loop);
    // Longer than the deadline: the deadline must be what ends the wait.
    c->options.connectTimeoutMs = 60000;
    configure(c.get());
    ZHttpResponse r;
    auto start = std::chrono::steady_clock::now();
    out.ok = body.empty() ? c->Get(url.c_str(), &r, kDeadlineMs)
                          : c->Post(url.c_str(), body.data(), static_cast<int>(body.size()),
                                    "application/octet-stream", &r, kDeadlineMs);
    out.elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    out.error = c->Results().lastError;
    out.text = Str(c->Results().lastErrorText);
  });
  return out;
}

void ExpectDeadline(const Outcome& o) {
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, 28);
  EXPECT_EQ(o.text, "deadline of 1500 ms passed");
  EXPECT_GE(o.elapsedMs, static_cast<int64_t>(kDeadlineMs) - 50);
  EXPECT_LE(o.elapsedMs, static_cast<int64_t>(kDeadlineMs) + kMarginMs);
}

void Anchor(ZHttpClient* c, int port) {
  std::string root = tlstest::ReadFile(PkiFile("root.pem"));
  c->options.trustAnchors[0] = ZByteArray(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
  c->options.trustAnchorCount = 1;
  c->options.connectTo =
      ZString(("localhost\t" + std::to_string(port) + "\t127.0.0.1\t" + std::to_string(port)).c_str());
}

// Servers speaking raw TCP: each row names what it does after accepting.
TEST(HttpDeadline, RawServers) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  struct Row {
    const char* name;
    const char* scheme;
    ztest::HostilePeer::Handler server;
    bool viaSocks5;
  } rows[] = {
      {"plain, silent", "http", [](ztest::HostileConn& c) { c.AwaitClose(); }, false},
      {"plain, body stalled after 10 of 100000 bytes", "http",
       [&](ztest::HostileConn& c) {
         c.Send(head + std::string(10, 'b'));
         c.AwaitClose();
       },
       false},
      {"plain, head dripped a byte every 100 ms", "http", [&](ztest::HostileConn& c) { c.Drip(head, 100); }, false},
      {"plain, silent SOCKS5 proxy", "http", [](ztest::HostileConn& c) { c.AwaitClose(); }, true},
      {"TLS, no handshake answer", "https", [](ztest::HostileConn& c) { c.AwaitClose(); }, false},
      {"TLS, handshake record stalled halfway", "https",
       [&](ztest::HostileConn& c) {
         c.ReadExact(5);
         c.Send(kHalfRecord);
         c.AwaitClose();
       },
       false},
      {"TLS, handshake record dripped a byte every 100 ms", "https",
       [&](ztest::HostileConn& c) {
         c.ReadExact(5);
         c.Drip(kHalfRecord, 100);
       },
       false},
      {"TLS, silent SOCKS5 proxy", "https", [](ztest::HostileConn& c) { c.AwaitClose(); }, true},
      {"TLS, CONNECT proxy tunnel then silence", "https",
       [](ztest::HostileConn& c) {
         c.ReadExact(20);
         c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
         c.AwaitClose();
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ztest::HostilePeer peer(row.server);
    ASSERT_TRUE(peer.Start());
    bool connectProxy = std::string(row.name).find("CONNECT") != std::string::npos;
    bool proxied = row.viaSocks5 || connectProxy;
    // Through a proxy the target is never reached; its port does not matter.
    int target = proxied ? 9 : peer.Port();
    std::string url = std::string(row.scheme) + "://127.0.0.1:" + std::to_string(target) + "/";
    ExpectDeadline(TimedGet(url, [&](ZHttpClient* c) {
      c->options.skipVerify = 1;
      if (row.viaSocks5) {
        c->options.socks5Host = "127.0.0.1";
        c->options.socks5Port = static_cast<uint16_t>(peer.Port());
      }
      if (connectProxy) {
        c->options.httpProxyHost = "127.0.0.1";
        c->options.httpProxyPort = static_cast<uint16_t>(peer.Port());
      }
    }));
  }
}

// A TLS server that completes the handshake, then is silent or drips its
// body; an HTTP/2 server that leaves a stream open after part of its body.
TEST(HttpDeadline, TlsAndHttp2Servers) {
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  for (const char* mode : {"hang", "drip"}) {
    SCOPED_TRACE(mode);
    ServerProcess s;
    ASSERT_TRUE(s.Start({ztest::Python(), ztest::TestScript("Http/tls_http_peer.py"), mode, PkiFile("leaf-p256.pem"),
                         PkiFile("leaf-p256.key"), PkiFile("int.pem")},
                        "\n"));
    ExpectDeadline(TimedGet(httptest::Url(s.Port(), "/"), [&](ZHttpClient* c) { Anchor(c, s.Port()); }));
  }
  HTTP_REQUIRE_PYTHON_MODULE("h2");
  SCOPED_TRACE("HTTP/2 stream left open");
  ServerProcess h2;
  ASSERT_TRUE(h2.Start({ztest::Python(), ztest::TestScript("Http/h2_peer.py"), PkiFile("leaf-p256.chain.pem"),
                        PkiFile("leaf-p256.key")},
                       "\n"));
  ExpectDeadline(TimedGet(httptest::Url(h2.Port(), "/big"), [&](ZHttpClient* c) {
    Anchor(c, h2.Port());
    c->options.http2Mode = 1;
  }));
}

// A server that reads the request a few KiB at a time lets every write make
// headway; an upload far larger than the socket buffers still ends at the
// deadline, over plain HTTP and TLS.
TEST(HttpDeadline, SlowReaderEndsTheUpload) {
  const std::string body(8u << 20, 'u');
  {
    SCOPED_TRACE("plain");
    ztest::HostilePeer peer([](ztest::HostileConn& c) { c.DrainSlowly(4096, 50); });
    ASSERT_TRUE(peer.Start());
    ExpectDeadline(TimedGet("http://127.0.0.1:" + std::to_string(peer.Port()) + "/", [](ZHttpClient*) {}, body));
  }
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  SCOPED_TRACE("TLS");
  ServerProcess s;
  ASSERT_TRUE(s.Start({ztest::Python(), ztest::TestScript("Http/tls_http_peer.py"), "slowread",
                       PkiFile("leaf-p256.pem"), PkiFile("leaf-p256.key"), PkiFile("int.pem")},
                      "\n"));
  ExpectDeadline(TimedGet(httptest::Url(s.Port(), "/"), [&](ZHttpClient* c) { Anchor(c, s.Port()); }, body));
}

// Redirects and the hops between them share the one deadline: five hops of
// 400 ms each cannot take 2000 ms.
TEST(HttpDeadline, RedirectChainSharesTheDeadline) {
  // Declared before the peer: its thread may still be in the handler when
  // the test ends, and the peer's destructor waits for it.
  std::atomic<int> hops{0};
  ztest::HttpPeer peer;
  peer.OnCall("GET", "/hop", ztest::HttpPeer::kPrefix, [&](const ztest::HttpPeerRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the server being slow, not the test waiting
    ztest::HttpPeerResponse out;
    out.status = 302;
    out.headers.push_back({"Location", "/hop" + std::to_string(++hops)});
    return out;
  });
  ASSERT_TRUE(peer.Start());
  ExpectDeadline(
      TimedGet(httptest::LocalUrl(peer.Port(), "/hop"), [](ZHttpClient* c) { c->options.maxRedirects = 10; }));
  EXPECT_LE(hops, 5);
}

}  // namespace
