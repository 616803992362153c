// The client against the scripted HTTP peer: exact request bytes, raw
// responses (hostile ones included), Expect: 100-continue, the stale-
// connection retry, redirects and their credential rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Http/HttpClientHarness.h"
#include "support/ZHttpPeer.h"
#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Http/ZAltSvcCache.h"
#include "Http/ZHttpClientTestAccess.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpRequestSetup.h"

using namespace zulvar;
using httptest::Body;
using httptest::LocalUrl;
using httptest::RunInCoroutine;
using httptest::Str;

namespace {

std::unique_ptr<ZHttpClient> NewClient(ZEventLoop* loop) { return std::make_unique<ZHttpClient>(loop); }

// connect-to row sending every host and port to the peer.
std::string AllToPeer(const ztest::HttpPeer& peer) { return "\t0\t127.0.0.1\t" + std::to_string(peer.Port()); }

TEST(HttpClient, FreshClientDefaults) {
  RunInCoroutine([](ZEventLoop* loop) {
    auto c = NewClient(loop);
    EXPECT_EQ(Str(c->options.userAgent), "Zulvar/1.0");
    EXPECT_EQ(c->options.keepAlive, 0);
    EXPECT_EQ(c->options.decodeContent, 0);
    EXPECT_EQ(c->options.maxRedirects, 5);
    EXPECT_EQ(c->options.maxHeaderBytes, 65536);
    EXPECT_EQ(c->options.socks4RemoteResolve, 1);
    EXPECT_EQ(c->options.expectContinueWaitMs, 1000u);
    EXPECT_EQ(c->options.uploadLength, -1);
    EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).pool, nullptr);
    EXPECT_TRUE(c->AddHeader("Accept: application/json"));
    EXPECT_TRUE(c->AddHeader("X-A: 1"));
    EXPECT_FALSE(c->AddHeader("X-B: 1\nX-C: 2"));
    EXPECT_FALSE(c->AddHeader(""));
    EXPECT_EQ(Str(c->options.extraHeaders), "Accept: application/json\r\nX-A: 1\r\n");
    c->SetUserAgent("");
    EXPECT_EQ(Str(c->options.userAgent), "Zulvar/1.0");
    ZHttpResponse r;
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.contentLength, -1);
    EXPECT_EQ(r.hstsMaxAge, -1);
    // Outside a coroutine and for 0 ms the sleep returns at once.
    SleepInCoroutine(loop, 0);
    SleepInCoroutine(nullptr, 10);
    EXPECT_EQ(c->AltSvc(), nullptr);
    ZAltSvcCache* cache = c->GetAltSvcCache();
    EXPECT_NE(cache, nullptr);
    EXPECT_EQ(c->GetAltSvcCache(), cache);
    // Without a certificate the connections stay.
    ZHttpClientTestAccess::Connections(*c).plainConn = new ZAsyncSocket(loop);
    c->ClearClientCertificate();
    EXPECT_NE(ZHttpClientTestAccess::Connections(*c).plainConn, nullptr);
    c->ClosePlainConnection();
    EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).plainConn, nullptr);
  });
}

TEST(HttpClient, HstsNotesAndUpgrades) {
  ztest::HttpPeer peer;
  peer.On("GET", "/", 200, "plain");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    // Plain requests reach the peer; https ones a port where nothing listens
    // (port 1), so an upgraded request fails at once and never reaches it.
    std::string routes = "\t80\t127.0.0.1\t" + std::to_string(peer.Port()) + "\n\t443\t127.0.0.1\t1";
    c->options.connectTo = routes.c_str();
    ZHttpResponse r;
    EXPECT_FALSE(c->IsHstsHost("secure.test"));
    EXPECT_TRUE(c->Get("http://secure.test/", &r, 5000));  // plain while unknown
    c->NoteHsts("secure.test", 3600, false);
    EXPECT_TRUE(c->IsHstsHost("secure.test"));
    EXPECT_FALSE(c->IsHstsHost("sub.secure.test"));
    c->NoteHsts("secure.test", 0, false);  // max-age 0 leaves a known host known
    EXPECT_TRUE(c->IsHstsHost("secure.test"));
    // Known and preloaded hosts go to https before any plain request.
    EXPECT_FALSE(c->Get("http://secure.test/", &r, 5000));
    EXPECT_FALSE(c->Get("http://mail.google.com/", &r, 5000));
    EXPECT_FALSE(c->Post("http://mail.google.com/", "x", 1, nullptr, &r, 5000));
    c->options.hstsPreload = 0;
    EXPECT_FALSE(c->IsHstsHost("mail.google.com"));
  });
  EXPECT_EQ(peer.RequestCount(), 1u);
}

TEST(HttpClient, RedirectTimeIsTheSumOfEarlierHops) {
  ztest::HttpPeer peer;
  for (int i = 0; i < 2; i++) {
    std::string next = "/hop" + std::to_string(i + 1);
    peer.OnCall("GET", "/hop" + std::to_string(i), ztest::HttpPeer::kExact, [next](const ztest::HttpPeerRequest&) {
      // A slow server: each redirect takes at least 100 ms to arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ztest::HttpPeerResponse out;
      out.status = 302;
      out.headers = {{"Location", next}};
      return out;
    });
  }
  peer.On("GET", "/hop2", 200, "end");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/hop0").c_str(), &r, 5000));
    EXPECT_EQ(Body(r), "end");
    EXPECT_EQ(r.redirectCount, 2);
    EXPECT_GE(r.redirectMs, 200);
    // The last hop's own time holds no earlier hop. Measured against the
    // hops themselves rather than a fixed figure: a loaded machine slows
    // the fast last hop and the slow ones alike.
    EXPECT_LT(r.totalMs, r.redirectMs / 2);
  });
}

TEST(HttpClient, DefaultGetHeadByteForByte) {
  ztest::HttpPeer peer;
  peer.On("GET", "/a?b", 200, "ok");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.connectTo = ("192.0.2.1\t80\t127.0.0.1\t" + std::to_string(peer.Port())).c_str();
    ZHttpResponse r;
    ASSERT_TRUE(c->Get("http://192.0.2.1/a?b", &r, 5000));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Body(r), "ok");
    EXPECT_EQ(Str(r.httpVersion), "1.1");
    EXPECT_EQ(r.newConnection, 1);
    EXPECT_EQ(c->Results().requestCount, 1u);
  });
  ASSERT_EQ(peer.RequestCount(), 1u);
  EXPECT_EQ(peer.Requests()[0].raw,
            "GET /a?b HTTP/1.1\r\nHost: 192.0.2.1\r\nUser-Agent: Zulvar/1.0\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");
}

TEST(HttpClient, HostForms) {
  ztest::HttpPeer peer;
  peer.On("GET", "/", 200, "");
  ASSERT_TRUE(peer.Start());
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://[::1]/", "[::1]"},
      {"http://[2001:db8::1]:8080/", "[2001:db8::1]:8080"},
      {"http://example.test:80/", "example.test"},
      {"http://example.test:8080", "example.test:8080"},
  };
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.connectTo = AllToPeer(peer).c_str();
    for (const Case& k : cases) {
      ZHttpResponse r;
      EXPECT_TRUE(c->Get(k.url, &r, 5000)) << k.url;
    }
  });
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(requests[i].Header("Host"), cases[i].host) << cases[i].url;
}

TEST(HttpClient, ConnectToRows) {
  ztest::HttpPeer peer;
  peer.On("GET", "/", 200, "");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    std::string p = std::to_string(peer.Port());
    c->options.connectTo = ("short\tline\nother.test\t0\tx\t1\nA.test\t81\t\t" + p + "\n\t0\t127.0.0.1\t0").c_str();
    ZString host;
    uint16_t port = 0;
    // Host compared without case, port 81 only; an empty connect host keeps the host.
    ASSERT_TRUE(ZHttpClientTestAccess::LookupConnectTo(*c, "a.TEST", 81, &host, &port));
    EXPECT_EQ(Str(host), "a.TEST");
    EXPECT_EQ(port, peer.Port());
    // Empty host and port 0 match anything; connect port 0 keeps the port.
    ASSERT_TRUE(ZHttpClientTestAccess::LookupConnectTo(*c, "b.test", 80, &host, &port));
    EXPECT_EQ(Str(host), "127.0.0.1");
    EXPECT_EQ(port, 80);
    ZHttpClient none(loop);
    EXPECT_FALSE(ZHttpClientTestAccess::LookupConnectTo(none, "b.test", 80, &host, &port));
    ZHttpResponse r;
    c->options.connectTo = ("a.test\t81\t127.0.0.1\t" + p).c_str();
    EXPECT_TRUE(c->Get("http://a.test:81/", &r, 5000));
  });
  EXPECT_EQ(peer.RequestCount(), 1u);
}

TEST(HttpClient, HttpProxyGetsTheAbsoluteForm) {
  ztest::HttpPeer proxy;
  proxy.On("GET", "http://origin.test:8080/a?b", 200, "via proxy");
  ASSERT_TRUE(proxy.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.httpProxyHost = "127.0.0.1";
    c->options.httpProxyPort = static_cast<uint16_t>(proxy.Port());
    c->options.httpProxyAuthorization = "Basic c2VjcmV0";  // only for CONNECT tunnels
    c->options.connectTo = "\t0\t192.0.2.1\t9";            // not used with a proxy
    ZHttpResponse r;
    ASSERT_TRUE(c->Get("http://origin.test:8080/a?b", &r, 5000));
    EXPECT_EQ(Body(r), "via proxy");
  });
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "origin.test:8080");
  EXPECT_FALSE(proxy.Requests()[0].HasHeader("Proxy-Authorization"));
}

TEST(HttpClient, AcceptSuppressedByExtraHeader) {
  ztest::HttpPeer peer;
  peer.On("GET", "/", 200, "");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->AddHeader("ACCEPT: application/json");
    ZHttpResponse r;
    EXPECT_TRUE(c->Get(LocalUrl(peer.Port(), "/").c_str(), &r, 5000));
  });
  ASSERT_EQ(peer.RequestCount(), 1u);
  std::string raw = peer.Requests()[0].raw;
  EXPECT_EQ(raw.find("Accept: */*"), std::string::npos);
  EXPECT_NE(raw.find("User-Agent: Zulvar/1.0\r\nConnection: close\r\nACCEPT: application/json\r\n\r\n"),
            std::string::npos);
}

struct Upload {
  std::vector<std::string> pieces;
  size_t next = 0;
  bool failAtEnd = false;
};

int ReadUpload(uint8_t* buffer, int capacity, void* context) {
  auto* u = static_cast<Upload*>(context);
  if (u->next == u->pieces.size()) return u->failAtEnd ? -1 : 0;
  const std::string& p = u->pieces[u->next++];
  int n = static_cast<int>(p.size()) < capacity ? static_cast<int>(p.size()) : capacity;
  memcpy(buffer, p.data(), static_cast<size_t>(n));
  return n;
}

TEST(HttpClient, PostHeadForms) {
  ztest::HttpPeer peer;
  peer.On("POST", "/p", 200, "done");
  ASSERT_TRUE(peer.Start());
  std::string url = LocalUrl(peer.Port(), "/p");
  std::string host = "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n";
  const int q0Length = static_cast<int>(std::string("POST /p HTTP/1.1\r\n").size() + host.size() +
                                        std::string("User-Agent: Zulvar/1.0\r\nAccept: */*\r\nContent-Type: "
                                                    "application/octet-stream\r\nContent-Length: 10\r\n"
                                                    "Connection: close\r\n\r\n").size());
  bool failedReader = true;
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    std::string traced;
    c->options.onTrace = [](int kind, const uint8_t* bytes, int length, void* user) {
      *static_cast<std::string*>(user) += std::to_string(kind) + ":" + std::to_string(length) + ":" +
                                          std::string(reinterpret_cast<const char*>(bytes), 4) + " ";
    };
    c->options.traceUser = &traced;
    ZHttpResponse r;
    ASSERT_TRUE(c->Post(url.c_str(), "0123456789", 10, nullptr, &r, 5000));
    EXPECT_EQ(Body(r), "done");
    c->options.onTrace = nullptr;
    EXPECT_EQ(traced, "1:" + std::to_string(q0Length) + ":POST 0:10:0123 ");
    EXPECT_EQ(c->Results().bytesSent, static_cast<uint64_t>(q0Length + 10));
    Upload known{{"abc", "defg"}};
    ASSERT_TRUE(c->Perform("POST", url.c_str(), nullptr, 0, ReadUpload, &known, 7, "text/plain", &r, 5000));
    Upload chunked{{"abc", "defg"}};
    ASSERT_TRUE(c->Perform("POST", url.c_str(), nullptr, 0, ReadUpload, &chunked, -1, nullptr, &r, 5000));
    EXPECT_EQ(c->options.uploadLength, -1);
    Upload failing{{"abc"}, 0, true};
    failedReader = c->Perform("POST", url.c_str(), nullptr, 0, ReadUpload, &failing, -1, nullptr, &r, 5000);
  });
  EXPECT_FALSE(failedReader);
  auto q = peer.Requests();
  ASSERT_GE(q.size(), 3u);
  EXPECT_EQ(q[0].raw, "POST /p HTTP/1.1\r\n" + host +
                          "User-Agent: Zulvar/1.0\r\nAccept: */*\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  EXPECT_EQ(q[1].raw, "POST /p HTTP/1.1\r\n" + host +
                          "User-Agent: Zulvar/1.0\r\nAccept: */*\r\nContent-Type: text/plain\r\n"
                          "Content-Length: 7\r\nConnection: close\r\n\r\nabcdefg");
  EXPECT_EQ(q[2].raw, "POST /p HTTP/1.1\r\n" + host +
                          "User-Agent: Zulvar/1.0\r\nAccept: */*\r\nContent-Type: application/octet-stream\r\n"
                          "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  // The failed upload never finished its body, so the peer recorded nothing.
  EXPECT_EQ(q.size(), 3u);
}

TEST(HttpClient, ExpectContinue) {
  struct Case {
    const char* answer;  // what the peer sends after the head; "" none
    bool final;
    int status;
    bool bodyArrives;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", false, 200, true},
      {"HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", true, 417, false},
      {"", false, 200, true},  // no interim answer within the wait: the body goes anyway
  };
  for (const Case& k : cases) {
    ztest::HttpPeer peer;
    peer.On("POST", "/e", 200, "ok");
    if (*k.answer) peer.OnExpect(k.answer, k.final);
    ASSERT_TRUE(peer.Start());
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = NewClient(loop);
      c->options.expectContinue = 1;
      c->options.expectContinueWaitMs = 200;
      c->options.keepAlive = 1;
      ZHttpResponse r;
      ASSERT_TRUE(c->Post(LocalUrl(peer.Port(), "/e").c_str(), "payload", 7, "text/plain", &r, 5000)) << k.answer;
      EXPECT_EQ(r.status, k.status) << k.answer;
      // A body announced and never sent: the connection cannot be kept.
      EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).plainConn == nullptr, !k.bodyArrives) << k.answer;
    });
    auto q = peer.Requests();
    ASSERT_EQ(q.size(), 1u) << k.answer;
    EXPECT_EQ(q[0].Header("Expect"), "100-continue");
    EXPECT_EQ(q[0].body, k.bodyArrives ? "payload" : "") << k.answer;
  }
}

struct RawCase {
  const char* name;
  std::string raw;
  const char* method;
  bool ok;
  int status;
  std::string body;
  int error;
  int truncated;
};

TEST(HttpClient, RawResponses) {
  std::string longLine = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1025, '1');
  std::string interims;
  for (int i = 0; i < 60; i++) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  std::vector<RawCase> cases = {
      {"100 then 200 in one read", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "GET",
       true, 200, "hi", 0, 0},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", "GET", true, 101, "", 0, 0},
      {"Content-Length 5 and 6", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "GET",
       false, 200, "", 1, 0},
      {"Content-Length 5 and 5", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "GET",
       true, 200, "hello", 0, 0},
      {"Content-Length junk", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "GET", false, 200, "", 1, 0},
      {"cut at 4 of 10", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "GET", false, 200, "abcd", 18, 1},
      // The length frames the body: what follows is not part of it.
      {"5 bytes after a length of 3", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", "GET", true, 200, "hel",
       0, 0},
      {"announced 60000000, 5 sent", "HTTP/1.1 200 OK\r\nContent-Length: 60000000\r\n\r\nabcde", "GET", false,
       200, "abcde", 18, 1},
      // Past the default limit of a body kept in memory: refused at once.
      {"announced 2000000000", "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\nabcde", "GET", false, 200,
       "", kHttpErrorBodyTooLarge, 0},
      {"chunk extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n", "GET",
       true, 200, "hello", 0, 0},
      {"chunk without CRLF after data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
       "GET", false, 200, "", kHttpErrorRefused, 0},
      {"1025-byte size line", longLine, "GET", false, 200, "", kHttpErrorRefused, 0},
      {"HEAD with Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "HEAD", true, 200, "", 0, 0},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", "GET", true, 200, "all of it", 0, 0},
      {"bad status", "HTTP/1.1 20 OK\r\n\r\n", "GET", false, -1, "", kHttpErrorRefused, 0},
      {"head over maxHeaderBytes in one read", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1100, 'a') +
       "\r\nContent-Length: 0\r\n\r\n", "GET", false, -1, "", kHttpErrorRecv, 0},
      {"head at maxHeaderBytes", "HTTP/1.1 200 OK\r\nX: " + std::string(1024 - 4 - 17 - 3, 'a') + "\r\n\r\n",
       "HEAD", true, 200, "", 0, 0},
      {"trailer over maxHeaderBytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nT: " +
       std::string(1100, 't'), "GET", false, 200, "", kHttpErrorRecv, 0},
      {"endless interim heads (mend)", interims + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", false, -1,
       "", kHttpErrorRecv, 0},
  };
  ztest::HttpPeer peer;
  for (size_t i = 0; i < cases.size(); i++) {
    std::string raw = cases[i].raw;
    peer.OnCall("*", "/" + std::to_string(i), ztest::HttpPeer::kExact, [raw](const ztest::HttpPeerRequest&) {
      ztest::HttpPeerResponse out;
      out.raw = raw;
      out.closeAfter = true;
      return out;
    });
  }
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    for (size_t i = 0; i < cases.size(); i++) {
      const RawCase& k = cases[i];
      auto c = NewClient(loop);
      c->options.maxHeaderBytes = 1024;
      ZHttpResponse r;
      std::string url = LocalUrl(peer.Port(), "/" + std::to_string(i));
      bool ok = c->Perform(k.method, url.c_str(), nullptr, 0, nullptr, nullptr, -1, nullptr, &r, 5000);
      EXPECT_EQ(ok, k.ok) << k.name;
      EXPECT_EQ(r.status, k.status) << k.name;
      EXPECT_EQ(Body(r), k.body) << k.name;
      EXPECT_EQ(c->Results().lastError, k.error) << k.name;
      EXPECT_EQ(r.truncated, k.truncated) << k.name;
    }
  });
}

TEST(HttpClient, HeaderFieldsFromRawResponses) {
  ztest::HttpPeer peer;
  auto raw = [&](const std::string& path, const std::string& bytes) {
    peer.OnCall("GET", path, ztest::HttpPeer::kExact, [bytes](const ztest::HttpPeerRequest&) {
      ztest::HttpPeerResponse out;
      out.raw = bytes;
      out.closeAfter = true;
      return out;
    });
  };
  raw("/hsts", "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=\"31536000\"; includeSubDomains\r\n"
               "Connection: Keep-Alive, Upgrade\r\nContent-Length: 0\r\n\r\n");
  raw("/hsts2", "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=10; max-age=10\r\n"
                "Connection: closed\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/hsts").c_str(), &r, 5000));
    EXPECT_EQ(r.hstsMaxAge, 31536000);
    EXPECT_EQ(r.hstsIncludeSubDomains, 1);
    EXPECT_EQ(r.connectionKeepAlive, 1);
    EXPECT_EQ(r.connectionClose, 0);
    ZString v;
    r.FindHeader(&v, "connection");
    EXPECT_EQ(Str(v), "Keep-Alive, Upgrade");
    // Plain answers are never noted.
    EXPECT_FALSE(c->IsHstsHost("127.0.0.1"));
    ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/hsts2").c_str(), &r, 5000));
    EXPECT_EQ(r.hstsMaxAge, -1);
    EXPECT_EQ(r.connectionClose, 1);
  });
}

TEST(HttpClient, OnHeadersFalseSkipsTheBody) {
  ztest::HttpPeer peer;
  peer.On("GET", "/big", 200, std::string(100000, 'x'));
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.keepAlive = 1;
    c->options.onHeaders = [](ZHttpResponse*, void*) { return false; };
    c->options.onData = [](const uint8_t*, int, void*) { return true; };
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/big").c_str(), &r, 5000));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentLength, 100000);
    EXPECT_EQ(r.body.Size(), 0);
    EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).plainConn, nullptr);  // closed though keepAlive is on
  });
}

TEST(HttpClient, OnDataAndProgress) {
  ztest::HttpPeer peer;
  std::string big(300000, 'y');
  big[123456] = 'z';
  peer.On("GET", "/big", 200, big);
  ASSERT_TRUE(peer.Start());
  struct Seen {
    std::string data;
    int64_t received = -1, total = -2;
    int headers = 0;
  } seen;
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.onHeaders = [](ZHttpResponse* r, void* u) {
      static_cast<Seen*>(u)->headers = r->status;
      return true;
    };
    c->options.onData = [](const uint8_t* b, int n, void* u) {
      static_cast<Seen*>(u)->data.append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
      return true;
    };
    c->options.callbackUser = &seen;
    c->options.onProgress = [](int64_t received, int64_t total, void* u) {
      static_cast<Seen*>(u)->received = received;
      static_cast<Seen*>(u)->total = total;
    };
    c->options.progressUser = &seen;
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/big").c_str(), &r, 5000));
    EXPECT_EQ(r.body.Size(), 0);
    EXPECT_EQ(c->Results().bytesReceived, big.size());
  });
  EXPECT_EQ(seen.headers, 200);
  EXPECT_TRUE(seen.data == big);
  EXPECT_EQ(seen.received, 300000);
  EXPECT_EQ(seen.total, 300000);
}

TEST(HttpClient, StaleKeptConnectionRetriedOnce) {
  ztest::HttpPeer peer;
  peer.OnCall("GET", "/s", ztest::HttpPeer::kExact, [](const ztest::HttpPeerRequest&) {
    ztest::HttpPeerResponse out;
    out.body = "fresh";
    out.closeAfter = true;  // without saying so
    return out;
  });
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.keepAlive = 1;
    ZHttpResponse r;
    std::string url = LocalUrl(peer.Port(), "/s");
    ASSERT_TRUE(c->Get(url.c_str(), &r, 5000));
    ASSERT_NE(ZHttpClientTestAccess::Connections(*c).plainConn, nullptr);
    // Waits for the peer's close without giving the loop a turn, so the
    // client cannot have seen it yet.
    while (peer.ClosedCount() < 1) std::this_thread::yield();
    ASSERT_TRUE(c->Get(url.c_str(), &r, 5000));
    EXPECT_EQ(Body(r), "fresh");
    EXPECT_EQ(r.newConnection, 1);
    EXPECT_EQ(c->Results().lastError, 0);
  });
  EXPECT_EQ(peer.AcceptedCount(), 2);
  EXPECT_EQ(peer.RequestCount(), 2u);
}

TEST(HttpClient, KeepAliveReusesTheConnection) {
  ztest::HttpPeer peer;
  peer.On("GET", "/k", 200, "again");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.keepAlive = 1;
    ZHttpResponse r;
    std::string url = LocalUrl(peer.Port(), "/k");
    ASSERT_TRUE(c->Get(url.c_str(), &r, 5000));
    EXPECT_FALSE(c->ReusedConnection());
    ASSERT_TRUE(c->Get(url.c_str(), &r, 5000));
    EXPECT_TRUE(c->ReusedConnection());
    EXPECT_EQ(r.newConnection, 0);
    EXPECT_EQ(Body(r), "again");
  });
  EXPECT_EQ(peer.AcceptedCount(), 1);
  EXPECT_EQ(peer.Requests()[1].Header("Connection"), "keep-alive");
}

TEST(HttpClient, RedirectsRewriteMethodAndBody) {
  ztest::HttpPeer peer;
  peer.On("POST", "/303", 303, "", ztest::HttpPeer::kExact, {{"Location", "target"}});
  peer.On("HEAD", "/302", 302, "", ztest::HttpPeer::kExact, {{"Location", "/target"}});
  peer.On("POST", "/307", 307, "", ztest::HttpPeer::kExact, {{"Location", "/target"}});
  peer.On("*", "/target", 200, "landed");
  for (int i = 0; i < 7; i++) {
    peer.On("GET", "/chain" + std::to_string(i), 302, "", ztest::HttpPeer::kExact,
            {{"Location", "/chain" + std::to_string(i + 1)}});
  }
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    ZHttpResponse r;
    ASSERT_TRUE(c->Perform("POST", LocalUrl(peer.Port(), "/303").c_str(), "data", 4, nullptr, nullptr, -1, "text/x", &r,
                           5000));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.redirectCount, 1);
    ASSERT_TRUE(c->Perform("HEAD", LocalUrl(peer.Port(), "/302").c_str(), nullptr, 0, nullptr, nullptr, -1, nullptr,
                           &r, 5000));
    EXPECT_EQ(Body(r), "landed");  // HEAD became GET
    ASSERT_TRUE(c->Perform("POST", LocalUrl(peer.Port(), "/307").c_str(), "data", 4, nullptr, nullptr, -1, "text/x",
                           &r, 5000));
    EXPECT_EQ(r.status, 200);
    Upload reader{{"abc"}};
    ASSERT_TRUE(c->Perform("POST", LocalUrl(peer.Port(), "/307").c_str(), nullptr, 0, ReadUpload, &reader, 3, nullptr,
                           &r, 5000));
    EXPECT_EQ(r.status, 307);  // a streamed upload cannot be sent twice
    ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/chain0").c_str(), &r, 5000));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.redirectCount, 5);
    EXPECT_EQ(Str(r.location), "/chain6");
  });
  auto q = peer.Requests();
  ASSERT_EQ(q.size(), 2u + 2u + 2u + 1u + 6u);
  EXPECT_EQ(q[1].method, "GET");
  EXPECT_EQ(q[1].target, "/target");
  EXPECT_EQ(q[1].body, "");
  EXPECT_FALSE(q[1].HasHeader("Content-Type"));
  EXPECT_EQ(q[3].method, "GET");
  EXPECT_EQ(q[5].method, "POST");
  EXPECT_EQ(q[5].body, "data");
  EXPECT_EQ(q[5].Header("Content-Type"), "text/x");
  EXPECT_EQ(q.back().target, "/chain5");
}

TEST(HttpClient, CrossOriginRedirectDropsCredentials) {
  ztest::HttpPeer target;
  target.On("GET", "/t", 200, "there");
  ASSERT_TRUE(target.Start());
  ztest::HttpPeer origin;
  // Same host, another port: another origin.
  origin.On("GET", "/r", 302, "", ztest::HttpPeer::kExact, {{"Location", LocalUrl(target.Port(), "/t")}});
  ASSERT_TRUE(origin.Start());
  const std::string headers = "Authorization: Bearer secret\r\nX-Keep: 1\r\ncookie: a=b\r\n";
  for (int trust = 0; trust <= 1; trust++) {
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = NewClient(loop);
      c->options.extraHeaders = headers.c_str();
      c->options.trustRedirectCredentials = static_cast<uint8_t>(trust);
      ZHttpResponse r;
      ASSERT_TRUE(c->Get(LocalUrl(origin.Port(), "/r").c_str(), &r, 5000));
      EXPECT_EQ(Body(r), "there");
      EXPECT_EQ(Str(c->options.extraHeaders), headers);
    });
  }
  auto first = origin.Requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Header("Authorization"), "Bearer secret");
  auto q = target.Requests();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_FALSE(q[0].HasHeader("Authorization"));
  EXPECT_FALSE(q[0].HasHeader("Cookie"));
  EXPECT_EQ(q[0].Header("X-Keep"), "1");
  EXPECT_EQ(q[1].Header("Authorization"), "Bearer secret");
  EXPECT_EQ(q[1].Header("Cookie"), "a=b");
}

TEST(HttpClient, HttpsOnlyAndHttpsRefusals) {
  ztest::HttpPeer peer;
  peer.On("GET", "/", 200, "");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.httpsOnly = 1;
    ZHttpResponse r;
    EXPECT_FALSE(c->Get(LocalUrl(peer.Port(), "/").c_str(), &r, 5000));
    EXPECT_EQ(c->Results().lastError, 1);
    EXPECT_FALSE(c->Post(LocalUrl(peer.Port(), "/").c_str(), "x", 1, nullptr, &r, 5000));
    EXPECT_EQ(c->Results().lastError, 1);
    // https goes only over TLS: nothing listens on port 1, so the connect fails.
    auto d = NewClient(loop);
    EXPECT_FALSE(d->Get("https://127.0.0.1:1/", &r, 5000));
    EXPECT_EQ(d->Results().lastError, 7);
    // A preloaded host is upgraded before any plain request.
    EXPECT_TRUE(d->IsHstsHost("accounts.google.com") || d->IsHstsHost("google.com"));
    // Invalid arguments and a negative redirect limit send nothing and are
    // named (43), never a failure numbered 0. A URL the client cannot use is
    // named (3).
    d->options.maxRedirects = -1;
    EXPECT_FALSE(d->Get(LocalUrl(peer.Port(), "/").c_str(), &r, 5000));
    EXPECT_EQ(d->Results().lastError, kHttpErrorBadRequest);
    EXPECT_EQ(Str(d->Results().lastErrorText), "maxRedirects is negative");
    EXPECT_FALSE(d->Get(nullptr, &r, 5000));
    EXPECT_EQ(d->Results().lastError, kHttpErrorBadRequest);
    d->options.maxRedirects = 5;
    EXPECT_FALSE(d->Get("ftp://127.0.0.1/", &r, 5000));
    EXPECT_EQ(d->Results().lastError, kHttpErrorUrlMalformed);
  });
  EXPECT_EQ(peer.AcceptedCount(), 0);
  // A head whose lines do not fit its 4096 bytes is never sent; a long
  // target brings its own room (a redirect's is followed whole) up to the
  // request target limit, past which it is refused with the reason.
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    ZHttpResponse r;
    EXPECT_FALSE(c->Get(LocalUrl(peer.Port(), "/" + std::string(kHttpMaxRequestTarget, 'p')).c_str(), &r, 5000));
    EXPECT_EQ(c->Results().lastError, kHttpErrorUrlMalformed);
    EXPECT_EQ(std::string(c->Results().lastErrorText.Data()), "request target over 262144 bytes");
    std::string extra(4000, 'x');
    EXPECT_TRUE(c->AddHeader(("X-Big: " + extra).c_str()));
    EXPECT_FALSE(c->Get(LocalUrl(peer.Port(), "/").c_str(), &r, 5000));
  });
  EXPECT_EQ(peer.RequestCount(), 0u);
}

TEST(HttpClient, ConnectFailuresCarryTheSocketsNumber) {
  RunInCoroutine([](ZEventLoop* loop) {
    ZHttpResponse r;
    auto refused = NewClient(loop);
    EXPECT_FALSE(refused->Get("http://127.0.0.1:1/", &r, 5000));
    EXPECT_EQ(refused->Results().lastError, 7);
    auto unbindable = NewClient(loop);
    unbindable->options.localAddress = "192.0.2.55";  // not an address of this machine
    EXPECT_FALSE(unbindable->Get("http://127.0.0.1:1/", &r, 5000));
    EXPECT_EQ(unbindable->Results().lastError, 45);
  });
}

TEST(HttpClient, CookiesGoBackWhenEnabled) {
  ztest::HttpPeer peer;
  peer.On("GET", "/set", 200, "", ztest::HttpPeer::kExact, {{"Set-Cookie", "sid=abc; Path=/"}});
  peer.On("GET", "/use", 200, "");
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    for (int enabled = 0; enabled <= 1; enabled++) {
      auto c = NewClient(loop);
      c->options.cookiesEnabled = static_cast<uint8_t>(enabled);
      ZHttpResponse r;
      ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/set").c_str(), &r, 5000));
      EXPECT_EQ(Str(r.setCookie), "sid=abc; Path=/");
      ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/use").c_str(), &r, 5000));
    }
  });
  auto q = peer.Requests();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_FALSE(q[1].HasHeader("Cookie"));
  EXPECT_EQ(q[3].Header("Cookie"), "sid=abc");
}

TEST(HttpClient, BodyLimits) {
  ztest::HttpPeer peer;
  peer.On("GET", "/ten", 200, "0123456789");
  peer.OnCall("GET", "/chunked", ztest::HttpPeer::kExact, [](const ztest::HttpPeerRequest&) {
    ztest::HttpPeerResponse out;
    out.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n";
    out.closeAfter = true;
    return out;
  });
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = NewClient(loop);
    c->options.maxBodyBytes = 9;
    ZHttpResponse r;
    EXPECT_FALSE(c->Get(LocalUrl(peer.Port(), "/ten").c_str(), &r, 5000));
    EXPECT_FALSE(c->Get(LocalUrl(peer.Port(), "/chunked").c_str(), &r, 5000));
    c->options.maxBodyBytes = 12;
    EXPECT_TRUE(c->Get(LocalUrl(peer.Port(), "/chunked").c_str(), &r, 5000));
    EXPECT_EQ(Body(r), "0123456789ab");
    EXPECT_EQ(r.chunked, 1);
  });
}

}  // namespace
