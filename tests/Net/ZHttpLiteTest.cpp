#include "ZClasses/Net/ZHttpLite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ZHttpPeer.h"
#include "support/ZScriptedPeer.h"

using zulvar::ZByteArray;
using zulvar::ZHttpLite;
using zulvar::ZHttpLiteResponse;
using zulvar::ZString;
using ztest::ScriptedPeer;

namespace {

std::string Str(const ZByteArray& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(b.Size()));
}

ZByteArray Bytes(const std::string& s) { return ZByteArray(s.data(), static_cast<int>(s.size())); }

std::string Built(const char* method, const char* path, uint16_t port, const char* type,
                  const ZString& extra, const std::string& body) {
  return Str(zulvar::BuildHttpLiteRequest(method, path, ZString("db.local"), port, type, &extra,
                                          reinterpret_cast<const uint8_t*>(body.data()),
                                          static_cast<int>(body.size())));
}

TEST(ZHttpLiteTest, RequestBytes) {
  ZString none;
  EXPECT_EQ(Built("GET", "/a?b=1", 80, nullptr, none, ""),
            "GET /a?b=1 HTTP/1.1\r\nHost: db.local\r\nUser-Agent: Zulvar/1.0\r\nAccept: */*\r\n"
            "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(Built("POST", "/w", 8086, "text/plain", none, "xyz"),
            "POST /w HTTP/1.1\r\nHost: db.local:8086\r\nUser-Agent: Zulvar/1.0\r\nAccept: */*\r\n"
            "Content-Type: text/plain\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nxyz");
  // An empty POST says 0 and carries no type; an empty DELETE says neither.
  std::string post = Built("POST", "/", 81, "text/plain", none, "");
  EXPECT_NE(post.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(post.find("Content-Type"), std::string::npos);
  std::string del = Built("DELETE", "/", 81, "text/plain", none, "");
  EXPECT_EQ(del.find("Content-"), std::string::npos);
  // Extra Host and Accept lines (any case) replace the built-in ones; an extra
  // User-Agent is sent in addition.
  ZString extra("host: other\r\nACCEPT: application/json\r\nUser-Agent: x\r\n");
  std::string e = Built("GET", "/", 80, nullptr, extra, "");
  EXPECT_EQ(e.find("Host: db.local"), std::string::npos);
  EXPECT_EQ(e.find("Accept: */*"), std::string::npos);
  EXPECT_NE(e.find("User-Agent: Zulvar/1.0\r\n"), std::string::npos);
  EXPECT_NE(e.find("User-Agent: x\r\n"), std::string::npos);
}

TEST(ZHttpLiteTest, RequestRefusedWhenMalformed) {
  ZString none;
  struct {
    const char* method;
    const char* path;
    const char* type;
    const char* extra;
  } cases[] = {
      {"GE T", "/", nullptr, ""},  {"GET", "/a b", nullptr, ""},  {"GET", "/a\r", nullptr, ""},
      {"GET", "", nullptr, ""},    {"GET", "/", "a\nb", nullptr}, {"GET", "/", nullptr, "A: b"},
      {"GET", "/", nullptr, "A: b\n"}, {"GET", "/", nullptr, "\r\n"}, {"GET", "/\x7f", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ZString extra(c.extra ? c.extra : "");
    EXPECT_EQ(Built(c.method, c.path, 80, c.type, extra, ""), "");
  }
}

TEST(ZHttpLiteTest, HeaderEditing) {
  ZHttpLite h;
  EXPECT_FALSE(h.SetHeader(ZString("Bad Name"), ZString("v")));
  EXPECT_FALSE(h.SetHeader(ZString("Bad:Name"), ZString("v")));
  EXPECT_FALSE(h.SetHeader(ZString(""), ZString("v")));
  EXPECT_FALSE(h.SetHeader(ZString("X-A"), ZString("line\nbreak")));
  EXPECT_TRUE(h.SetHeader(ZString("X-A"), ZString("tab\there")));
  EXPECT_TRUE(h.SetHeader(ZString("X-B"), ZString("2")));
  EXPECT_TRUE(h.SetHeader(ZString("x-a"), ZString("again")));
  EXPECT_STREQ(h.HeaderLines().Data(), "X-B: 2\r\nx-a: again\r\n");
  h.SetBasicAuth(ZString("Aladdin"), ZString("open sesame"));
  EXPECT_TRUE(h.SetBearerToken(ZString("tok")));
  EXPECT_FALSE(h.SetBearerToken(ZString("")));
  EXPECT_FALSE(h.SetBearerToken(ZString("a\rb")));
  EXPECT_STREQ(h.HeaderLines().Data(), "X-B: 2\r\nx-a: again\r\nAuthorization: Bearer tok\r\n");
  h.RemoveHeader(ZString("AUTHORIZATION"));
  h.SetBasicAuth(ZString("Aladdin"), ZString("open sesame"));
  EXPECT_STREQ(h.HeaderLines().Data(),
               "X-B: 2\r\nx-a: again\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  h.ClearHeaders();
  EXPECT_EQ(h.HeaderLines().Length(), 0);
}

TEST(ZHttpLiteTest, ConnectionCloseTokens) {
  ZHttpLiteResponse r;
  r.headers = "Content-Length: 0\r\nConnection: keep-alive, Close\r\n";
  EXPECT_TRUE(zulvar::HasConnectionClose(r));
  r.headers = "Connection: closed\r\n";
  EXPECT_FALSE(zulvar::HasConnectionClose(r));
  r.headers = "X-Connection: close\r\n";
  EXPECT_FALSE(zulvar::HasConnectionClose(r));
}

// A client connected to a scripted peer.
class ZHttpLitePeerTest : public ::testing::Test {
 protected:
  void Connect(ScriptedPeer* peer) {
    ASSERT_TRUE(peer->Start());
    ASSERT_TRUE(http_.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer->Port()), 5000))
        << http_.LastError().Data();
  }
  ZHttpLite http_;
  ZHttpLiteResponse r_;
};

TEST_F(ZHttpLitePeerTest, ChunkedWithExtensionsAndTrailers) {
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Id: 7\r\n\r\n"
            "4;ext=1\r\nWiki\r\n")
      .Sleep(20)
      .Send("5\r\npedia\r\n0;end\r\nExpires: never\r\n\r\n")
      .ExpectClose();
  Connect(&peer);
  ASSERT_TRUE(http_.Get(ZString("/wiki"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(r_.status, 200);
  EXPECT_EQ(Str(r_.body), "Wikipedia");
  EXPECT_STREQ(r_.headers.Data(), "Transfer-Encoding: chunked\r\nX-Id: 7\r\n");
  EXPECT_TRUE(http_.IsConnected());
  http_.Disconnect();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
  EXPECT_EQ(peer.Received().rfind("GET /wiki HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u);
}

TEST_F(ZHttpLitePeerTest, Http10UntilClose) {
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n").Send("HTTP/1.0 200 OK\r\n\r\nall of ").Sleep(10).Send("it").Close();
  Connect(&peer);
  ASSERT_TRUE(http_.Get(ZString("/"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(Str(r_.body), "all of it");
  EXPECT_FALSE(http_.IsConnected());
  EXPECT_FALSE(http_.Get(ZString("/"), &r_));
  EXPECT_STREQ(http_.LastError().Data(), "not connected");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(ZHttpLitePeerTest, TwoResponsesInOneRead) {
  ScriptedPeer peer;
  // Both answers leave in one send; the second request must be answered from
  // the buffered bytes (the peer sends nothing more).
  peer.ExpectUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
            "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\ntwo")
      .ExpectUntil("\r\n\r\n")
      .ExpectClose();
  Connect(&peer);
  ASSERT_TRUE(http_.Get(ZString("/1"), &r_));
  EXPECT_EQ(Str(r_.body), "one");
  EXPECT_GT(http_.Buffered(), 0u);
  ASSERT_TRUE(http_.Get(ZString("/2"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(r_.status, 201);
  EXPECT_EQ(Str(r_.body), "two");
  http_.Disconnect();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(ZHttpLitePeerTest, CutOffBodies) {
  const char* answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "HTTP/1.1 200 OK\r\nContent-Len",
      // Lengths a peer claims are never allocated ahead of the bytes.
      "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\nabc",
  };
  for (const char* a : answers) {
    SCOPED_TRACE(a);
    ScriptedPeer peer;
    peer.ExpectUntil("\r\n\r\n").Send(a).Close();
    ZHttpLite http;
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(http.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 5000));
    r_.status = -1;
    EXPECT_FALSE(http.Get(ZString("/"), &r_));
    EXPECT_STREQ(http.LastError().Data(), "recv closed");
    EXPECT_EQ(r_.status, -1);  // a failed request leaves the record alone
    EXPECT_FALSE(http.IsConnected());
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST_F(ZHttpLitePeerTest, InterimResponseIsSkipped) {
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n")
      .ExpectBytes(4)
      .Send("HTTP/1.1 100 Continue\r\n\r\n")
      .Sleep(10)
      .Send("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
      .ExpectUntil("\r\n\r\n")
      .Send("HTTP/1.1 204 No Content\r\n\r\n")
      .ExpectClose();
  Connect(&peer);
  ASSERT_TRUE(http_.Post(ZString("/p"), Bytes("body"), "text/plain", &r_))
      << http_.LastError().Data();
  EXPECT_EQ(r_.status, 200);
  EXPECT_EQ(Str(r_.body), "ok");
  // The next request reads its own answer, not a left-over one.
  ASSERT_TRUE(http_.Get(ZString("/next"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(r_.status, 204);
  http_.Disconnect();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(ZHttpLitePeerTest, BodyCap) {
  const uint32_t cap = ZHttpLite::kMaxResponseBytes;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // The response with its head is exactly the cap, then one byte over it.
  for (uint32_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    std::string h;
    uint32_t body = 0;
    for (;;) {  // the head's length depends on the digits of the body length
      h = head + std::to_string(body) + "\r\n\r\n";
      uint32_t want = cap + extra - static_cast<uint32_t>(h.size());
      if (want == body) break;
      body = want;
    }
    ScriptedPeer peer;
    peer.ExpectUntil("\r\n\r\n").Send(h + std::string(body, 'b')).Sleep(50).Close();
    ZHttpLite http;
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(http.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 5000));
    ZHttpLiteResponse r;
    bool ok = http.Get(ZString("/big"), &r);
    if (extra == 0) {
      EXPECT_TRUE(ok) << http.LastError().Data();
      EXPECT_EQ(r.body.Size(), static_cast<int>(body));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(http.LastError().Data(), "response too large");
    }
    peer.Finish();
  }
}

// The cap is the client's setting: below the default it refuses what the
// default takes, above it a body past 16 MiB arrives whole, in each framing.
TEST_F(ZHttpLitePeerTest, CapIsASetting) {
  const std::string big(ZHttpLite::kMaxResponseBytes + 1000, 'q');
  std::string chunked;
  for (size_t i = 0; i < big.size(); i += 3000000) {
    size_t n = std::min<size_t>(3000000, big.size() - i);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + big.substr(i, n) + "\r\n";
  }
  struct Case {
    uint64_t cap;
    std::string answer;
    size_t body;  // 0: refused
  } cases[] = {
      {100, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'a'), 0},
      {100, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
                std::string(128, 'a') + "\r\n0\r\n\r\n", 0},
      {1000, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'a'), 200},
      {64u << 20, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                      "\r\n\r\n" + big, big.size()},
      {64u << 20, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
                      "0\r\n\r\n", big.size()},
      {64u << 20, "HTTP/1.0 200 OK\r\n\r\n" + big, big.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    ScriptedPeer peer;
    peer.ExpectUntil("\r\n\r\n").Send(c.answer).Sleep(50).Close();
    ZHttpLite http;
    http.SetMaxResponseBytes(c.cap);
    EXPECT_EQ(http.MaxResponseBytes(), c.cap);
    ASSERT_TRUE(peer.Start());
    // 16 MiB answers: a test of the cap, not of the clock.
    ASSERT_TRUE(http.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 600000));
    ZHttpLiteResponse r;
    bool ok = http.Get(ZString("/"), &r);
    if (c.body) {
      ASSERT_TRUE(ok) << http.LastError().Data();
      ASSERT_EQ(r.body.Size(), static_cast<int>(c.body));
      char fill = c.body == big.size() ? 'q' : 'a';
      EXPECT_EQ(std::count(r.body.Data(), r.body.Data() + r.body.Size(), fill),
                static_cast<long>(c.body));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(http.LastError().Data(), "response too large");
    }
    peer.Finish();
  }
  ZHttpLite http;
  EXPECT_EQ(http.MaxResponseBytes(), ZHttpLite::kMaxResponseBytes);
  http.SetMaxResponseBytes(0);
  EXPECT_EQ(http.MaxResponseBytes(), ZHttpLite::kMaxResponseBytes);
}

// Collects what a sink receives; refuses once `refuseAfter` bytes came.
struct SinkRecord {
  std::string bytes;
  int calls = 0;
  size_t refuseAfter = std::string::npos;
};

bool Record(void* context, const uint8_t* data, uint32_t len) {
  SinkRecord* s = static_cast<SinkRecord*>(context);
  ++s->calls;
  if (s->bytes.size() + len > s->refuseAfter) return false;
  s->bytes.append(reinterpret_cast<const char*>(data), len);
  return true;
}

// A sink gets every framing's body in pieces, the record's body stays empty,
// and the bytes after a response still answer the next request.
TEST_F(ZHttpLitePeerTest, BodySinkStreams) {
  std::string large(300000, 'x');
  for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" +
            large.substr(0, 1000))
      .Sleep(20)
      .Send(large.substr(1000) + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi")
      .ExpectUntil("\r\n\r\n")
      .Sleep(20)
      .Send("ki\r\n5\r\npedia\r\n0\r\n\r\n")
      .ExpectUntil("\r\n\r\n")
      .Send("HTTP/1.0 200 OK\r\n\r\nuntil ")
      .Sleep(10)
      .Send("close")
      .Close();
  Connect(&peer);
  SinkRecord sink;
  http_.SetBodySink(&Record, &sink);
  ASSERT_TRUE(http_.Get(ZString("/1"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(r_.body.Size(), 0);
  EXPECT_TRUE(sink.bytes == large);
  EXPECT_GT(sink.calls, 1);
  sink.bytes.clear();
  ASSERT_TRUE(http_.Get(ZString("/2"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(sink.bytes, "Wikipedia");
  sink.bytes.clear();
  ASSERT_TRUE(http_.Get(ZString("/3"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(sink.bytes, "until close");
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(ZHttpLitePeerTest, RefusingSinkFailsTheRequest) {
  for (const char* answer : {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n"}) {
    SCOPED_TRACE(answer);
    ScriptedPeer peer;
    peer.ExpectUntil("\r\n\r\n").Send(answer).ExpectClose();
    ZHttpLite http;
    SinkRecord sink;
    sink.refuseAfter = 3;
    http.SetBodySink(&Record, &sink);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(http.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 5000));
    ZHttpLiteResponse r;
    EXPECT_FALSE(http.Get(ZString("/"), &r));
    EXPECT_STREQ(http.LastError().Data(), "write failed");
    EXPECT_FALSE(http.IsConnected());
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST_F(ZHttpLitePeerTest, HeadReadsOnlyTheHead) {
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n")
      .ExpectUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nz")
      .ExpectClose();
  Connect(&peer);
  ASSERT_TRUE(http_.Head(ZString("/h"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(r_.status, 200);
  EXPECT_EQ(r_.body.Size(), 0);
  ASSERT_TRUE(http_.Get(ZString("/g"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(Str(r_.body), "z");
  EXPECT_FALSE(http_.IsConnected());  // "Connection: close" honoured
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(ZHttpLitePeerTest, EncodeFailureKeepsTheConnection) {
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n").Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n").ExpectClose();
  Connect(&peer);
  EXPECT_FALSE(http_.Get(ZString("/a b"), &r_));
  EXPECT_STREQ(http_.LastError().Data(), "encode");
  EXPECT_TRUE(http_.IsConnected());
  ASSERT_TRUE(http_.Get(ZString("/ab"), &r_)) << http_.LastError().Data();
  http_.Disconnect();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST_F(ZHttpLitePeerTest, MalformedResponseIsParseError) {
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n").Send("HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n").ExpectClose();
  Connect(&peer);
  EXPECT_FALSE(http_.Get(ZString("/"), &r_));
  EXPECT_STREQ(http_.LastError().Data(), "malformed response: bad status line, header or body framing");
  EXPECT_FALSE(http_.IsConnected());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(ZHttpLiteConnectTest, SilentPeerEndsAtTheReceiveTimeOut) {
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n").WaitRelease();
  ASSERT_TRUE(peer.Start());
  ZHttpLite http;
  // The connect time-out also bounds every later receive.
  ASSERT_TRUE(http.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 200));
  // The request deadline starts as the same 200 ms; which of two equal
  // clocks runs out first depends on the machine, so it is moved away.
  http.SetRequestDeadline(10000);
  ZHttpLiteResponse r;
  EXPECT_FALSE(http.Get(ZString("/"), &r));
  EXPECT_STREQ(http.LastError().Data(), "recv closed");
  EXPECT_FALSE(http.IsConnected());
  peer.Release();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// With the deadline as long as the connect's time-out (the default), a
// silent peer ends at the deadline and is named by it on every run, also
// when the request's first wait starts in the millisecond the deadline was
// armed (it then runs exactly as long as the receive time-out).
TEST(ZHttpLiteConnectTest, SilentPeerNamesTheDeadlineItShares) {
  for (int run = 0; run < 3; run++) {
    SCOPED_TRACE(run);
    ScriptedPeer peer;
    peer.ExpectUntil("\r\n\r\n").WaitRelease();
    ASSERT_TRUE(peer.Start());
    ZHttpLite http;
    ASSERT_TRUE(http.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 200));
    ZHttpLiteResponse r;
    EXPECT_FALSE(http.Get(ZString("/"), &r));
    EXPECT_STREQ(http.LastError().Data(), "deadline of 200 ms passed");
    peer.Release();
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

TEST(ZHttpLiteConnectTest, RefusedPortGivesConnectText) {
  ztest::RefusingPort refusing;
  int port = refusing.Port();
  ASSERT_GT(port, 0);
  ZHttpLite http;
  EXPECT_FALSE(http.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(port), 1000));
  EXPECT_STREQ(http.LastError().Data(), "connect failed (DNS/timeout/connect)");
  ZHttpLiteResponse r;
  EXPECT_FALSE(http.Get(ZString("/"), &r));
  EXPECT_STREQ(http.LastError().Data(), "not connected");
}

}  // namespace

// A server that keeps sending, a byte every 50 ms, answers every receive in
// time: only the request's deadline ends it, with its reason, and the
// connection is closed.
TEST_F(ZHttpLitePeerTest, DripIsCutAtTheRequestDeadline) {
  ScriptedPeer peer;
  peer.ExpectUntil("\r\n\r\n").Send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n");
  for (int i = 0; i < 40; ++i) peer.Sleep(50).Send("x");
  Connect(&peer);
  EXPECT_EQ(http_.RequestDeadline(), 5000);  // the connect's time-out
  http_.SetRequestDeadline(300);
  EXPECT_FALSE(http_.Get(ZString("/"), &r_));
  EXPECT_STREQ(http_.LastError().Data(), "deadline of 300 ms passed");
  EXPECT_FALSE(http_.IsConnected());
}

// PUT and DELETE over one kept-alive connection to a peer that parses the
// requests on its own: the request line, the body and its two headers (a PUT
// always says its length, a DELETE carries neither), and every complete
// answer is true whatever its status; the caller judges the status.
TEST(ZHttpLitePutDeleteTest, RequestsAndStatuses) {
  ztest::HttpPeer peer;
  peer.On("PUT", "/v2/keys/a", 201, R"({"action":"set"})")
      .On("PUT", "/empty", 200, "")
      .On("PUT", "/locked", 409, "conflict")
      .On("DELETE", "/v2/keys/a?recursive=true", 200, R"({"action":"delete"})")
      .On("DELETE", "/gone", 404, "not found")
      .On("DELETE", "/quiet", 204, "")
      .On("DELETE", "/last", 200, "bye", ztest::HttpPeer::kExact, {{"Connection", "close"}});
  ASSERT_TRUE(peer.Start());
  ZHttpLite http;
  ASSERT_TRUE(http.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 5000)) << http.LastError().Data();
  struct Case {
    bool put;
    const char* path;
    const char* body;
    const char* type;
    int status;
    const char* reply;
  } cases[] = {
      {true, "/v2/keys/a", "value=x%20y", "application/x-www-form-urlencoded", 201, R"({"action":"set"})"},
      {true, "/empty", "", "application/json", 200, ""},
      {true, "/locked", "{}", "application/json", 409, "conflict"},
      {false, "/v2/keys/a?recursive=true", "", nullptr, 200, R"({"action":"delete"})"},
      {false, "/gone", "", nullptr, 404, "not found"},
      {false, "/quiet", "", nullptr, 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ZHttpLiteResponse r;
    bool done = c.put ? http.Put(ZString(c.path), Bytes(c.body), c.type, &r) : http.Delete(ZString(c.path), &r);
    ASSERT_TRUE(done) << http.LastError().Data();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Str(r.body), c.reply);
    EXPECT_TRUE(http.IsConnected());
  }
  std::vector<ztest::HttpPeerRequest> seen = peer.Requests();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(seen[i].raw.substr(0, seen[i].raw.find("\r\n")),
              std::string(c.put ? "PUT " : "DELETE ") + c.path + " HTTP/1.1");
    EXPECT_EQ(seen[i].body, c.body);
    if (c.put) {
      EXPECT_EQ(seen[i].Header("Content-Length"), std::to_string(std::string(c.body).size()));
      EXPECT_EQ(seen[i].HasHeader("Content-Type"), c.body[0] != '\0');
      if (c.body[0] != '\0') {
        EXPECT_EQ(seen[i].Header("Content-Type"), c.type);
      }
    } else {
      EXPECT_FALSE(seen[i].HasHeader("Content-Length"));
      EXPECT_FALSE(seen[i].HasHeader("Content-Type"));
    }
    EXPECT_EQ(seen[i].Header("Connection"), "keep-alive");
  }
  EXPECT_EQ(peer.AcceptedCount(), 1);

  // An answer that closes the connection ends it; the next PUT is refused
  // without a send.
  ZHttpLiteResponse r;
  ASSERT_TRUE(http.Delete(ZString("/last"), &r)) << http.LastError().Data();
  EXPECT_EQ(Str(r.body), "bye");
  EXPECT_FALSE(http.IsConnected());
  EXPECT_FALSE(http.Put(ZString("/v2/keys/a"), Bytes("x"), "text/plain", &r));
  EXPECT_STREQ(http.LastError().Data(), "not connected");
  EXPECT_EQ(peer.RequestCount(), 7u);
}
