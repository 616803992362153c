// The client's HTTPS path with HTTP/1.1 against openssl s_server serving raw
// response files (-HTTP) and plain files (-WWW), and a scripted Python TLS
// peer: framing, decoding, HSTS, cookies, Location lengths, interim heads,
// the end of a close-delimited body, the one retry, verification, head
// limits and pacing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../Tls/TlsPeer.h"
#include "HttpClientHarness.h"
#include "HttpsTestUtil.h"
#include "ZClasses/Http/ZAltSvcCache.h"
#include "Http/ZHttpClientTestAccess.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Tls/ZTlsClient.h"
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

// Builds the gzip bytes with shell tools. The compressed data leaves the shell as base64 and
// Python as hex, so no raw binary passes through captured text output. The text is placed inside
// single quotes, so it must not contain one; a percent sign is fine because printf takes the text
// as an argument, not as its format.
std::string Gzip(const std::string& text) {
  std::string out;
  tlstest::Sh("printf '%s' '" + text + "' | gzip -c | base64 -w0", &out);
  std::string code = "import base64,sys;sys.stdout.write(base64.b64decode('" + out + "').hex())";
  std::string hex;
  ztest::RunPythonCode(code, &hex);
  std::string bytes;
  // Two hex digits make one byte: "1f8b" gives 0x1f and 0x8b. The bound i + 1 leaves out a lone
  // character at the end, so stoi gets two digits each time.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Each test skips or fails early without openssl or the test PKI. The fixture owns the served
// folder, so it outlives the ServerProcess objects local to a test body.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("openssl");
    ASSERT_FALSE(tlstest::Pki().empty());
  }
  // s_server -HTTP in a folder holding the given raw response files.
  void StartRaw(ServerProcess* s, const std::vector<std::pair<std::string, std::string>>& files,
                std::vector<std::string> extra = {}) {
    // Kept in the fixture rather than in a local because s_server opens a file when it is
    // requested, long after this call. A second call in one test would replace the folder under
    // the first server.
    dir_ = std::make_unique<ztest::TempDir>("https");
    for (const auto& f : files) {
      // Binary mode keeps CRLF and gzip bytes exactly as given. The temporary stream closes at the
      // end of the statement, so each file is complete before the server starts.
      std::ofstream(dir_->path() + "/" + f.first, std::ios::binary) << f.second;
    }
    // With -HTTP s_server sends the file alone, adding no status line or headers, so each file
    // must hold a whole response. The request path is the file name: /gzip serves "gzip".
    extra.push_back("-HTTP");
    ASSERT_TRUE(tlstest::StartSServer(s, "leaf-p256", extra, dir_->path()));
  }
  std::unique_ptr<ztest::TempDir> dir_;
};

TEST_F(HttpsTest, RawResponsesFromSServer) {
  // Compressed before the table is built because the "gzip" entry states the compressed size, not
  // the text's, as its Content-Length.
  std::string gz = Gzip("decoded text");
  // The table drops the first letter of each and puts "/" in front, so the Location values stay
  // exactly 2047 (1 + 2046) and 2048 (1 + 2047) bytes long.
  std::string loc2047(2047, 'a'), loc2048(2048, 'b');
  ServerProcess s;
  // "chunked" has an extension after the size and a trailer after the last chunk, and neither may
  // show in the body. "longsize" writes the size 1 behind 1100 zeros: the value is harmless, so
  // only the length of the line, 1101 digits, can cause the refusal.
  StartRaw(&s, {
                   {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
                               "6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"},
                   {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(gz.size()) + "\r\n\r\n" + gz},
                   {"hsts", "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=600; includeSubDomains\r\n"
                            "Content-Length: 0\r\n\r\n"},
                   {"hstsq", "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=\"31536000\"\r\n"
                             "Content-Length: 0\r\n\r\n"},
                   {"hstsnomax", "HTTP/1.1 200 OK\r\nStrict-Transport-Security: includeSubDomains\r\n"
                                 "Content-Length: 0\r\n\r\n"},
                   {"hstsbig", "HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=99999999999999999999\r\n"
                               "Content-Length: 0\r\n\r\n"},
                   {"cookie", "HTTP/1.1 200 OK\r\nSet-Cookie: sid=42; Path=/\r\nContent-Length: 2\r\n\r\nok"},
                   {"loc2047", "HTTP/1.1 302 Found\r\nLocation: /" + loc2047.substr(1) + "\r\nContent-Length: 0\r\n\r\n"},
                   {"loc2048", "HTTP/1.1 302 Found\r\nLocation: /" + loc2048.substr(1) + "\r\nContent-Length: 0\r\n\r\n"},
                   {"interim", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-B: 2\r\n"
                               "Content-Length: 3\r\n\r\nabc"},
                   {"switch", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"},
                   {"altsvc", "HTTP/1.1 200 OK\r\nAlt-Svc: h2=\":8443\"; ma=60\r\nContent-Length: 0\r\n\r\n"},
                   {"moved", "HTTP/1.1 302 Found\r\nLocation: /cookie\r\nContent-Length: 0\r\n\r\n"},
                   {"short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"},
                   {"long", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello"},
                   {"longsize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1100, '0') +
                                    "1\r\nx\r\n0\r\n\r\n"},
               });
  // In hsts, -1 means that no usable max-age was found, and a number too large for int64_t is held
  // at INT64_MAX. The status, body and HSTS columns are compared only for rows that succeed; a
  // failing row is judged by its error and the truncated flag.
  struct Row {
    const char* path;
    bool ok;
    int status;
    std::string body;
    int64_t hsts;
    int sub;
    int error;
  } rows[] = {
      {"/chunked", true, 200, "hello world", -1, 0, 0},
      {"/gzip", true, 200, "decoded text", -1, 0, 0},
      {"/hsts", true, 200, "", 600, 1, 0},
      // A quoted max-age is legal: the strict parse stands.
      {"/hstsq", true, 200, "", 31536000, 0, 0},
      {"/hstsnomax", true, 200, "", -1, 0, 0},
      {"/hstsbig", true, 200, "", INT64_MAX, 0, 0},
      {"/cookie", true, 200, "ok", -1, 0, 0},
      {"/interim", true, 200, "abc", -1, 0, 0},
      {"/switch", true, 101, "", -1, 0, 0},
      {"/short", false, 200, "", -1, 0, 18},
      // The length frames the body; the bytes after it are dropped.
      {"/long", true, 200, "hel", -1, 0, 0},
      // A size line past 1024 bytes is refused, not buffered on.
      {"/longsize", false, 200, "", -1, 0, kHttpErrorRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // Each row gets a new client, so no cookie, HSTS entry or connection carries over. An ASSERT
    // inside the lambda returns from the lambda only, and the loop goes on with the next row.
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port());
      c->options.decodeContent = 1;
      c->options.cookiesEnabled = 1;
      ZHttpResponse r;
      bool ok = c->Get(Url(s.Port(), row.path).c_str(), &r, 10000);
      ASSERT_EQ(ok, row.ok) << c->Results().lastError;
      EXPECT_EQ(c->Results().lastError, row.error);
      // Both failing rows got a valid head, but only /short, with 4 of 10 bytes, counts as
      // truncated. /longsize broke a limit, which is a refusal.
      if (!ok) {
        EXPECT_EQ(r.truncated, row.error == 18);
        return;
      }
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(Body(r), row.body);
      EXPECT_EQ(r.hstsMaxAge, row.hsts);
      EXPECT_EQ(r.hstsIncludeSubDomains, row.sub);
      EXPECT_EQ(r.newConnection, 1);
      // A positive max-age must also reach the client's own HSTS record, not just the response.
      // This includes the INT64_MAX row, where adding the age to the current time could overflow.
      if (row.hsts > 0) {
        EXPECT_TRUE(c->IsHstsHost("localhost"));
      }
      // The raw headers must be those of the final 200, with nothing left from the 100 before it.
      // A 101 is different: /switch expects it as the final status.
      if (std::string(row.path) == "/interim") {
        EXPECT_NE(Str(r.rawHeaders).find("X-B: 2"), std::string::npos);
        EXPECT_EQ(Str(r.rawHeaders).find("X-A"), std::string::npos);
      }
      if (std::string(row.path) == "/cookie") {
        // Stored as received over a secure channel.
        EXPECT_EQ(Str(c->Cookies().BuildCookieHeader("localhost", "/", true, SystemUnixSeconds())), "sid=42");
      }
    });
  }
  // Location: 2047 bytes arrive whole, 2048 are cut to the first 1023.
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, s.Port());
    // With no redirects allowed, the 302 itself is the result and the call still succeeds, so its
    // Location can be read.
    c->options.maxRedirects = 0;
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(Url(s.Port(), "/loc2047").c_str(), &r, 10000));
    EXPECT_EQ(r.location.Length(), 2047);
    ASSERT_TRUE(c->Get(Url(s.Port(), "/loc2048").c_str(), &r, 10000));
    EXPECT_EQ(r.location.Length(), 1023);
    // A redirect is followed over TLS.
    c->options.maxRedirects = 5;
    ASSERT_TRUE(c->Get(Url(s.Port(), "/moved").c_str(), &r, 10000)) << c->Results().lastError;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Body(r), "ok");
    EXPECT_EQ(r.redirectCount, 1);
  });
  // Alt-Svc is stored only when enabled.
  RunInCoroutine([&](ZEventLoop* loop) {
    for (int enabled = 0; enabled < 2; enabled++) {
      // A new client for each pass: AltSvc() stays null until an entry is stored, so a cache left
      // from another pass would spoil the check.
      auto c = TlsClient(loop, s.Port());
      c->options.altSvcEnabled = static_cast<uint8_t>(enabled);
      ZHttpResponse r;
      ASSERT_TRUE(c->Get(Url(s.Port(), "/altsvc").c_str(), &r, 10000));
      EXPECT_EQ(c->AltSvc() != nullptr, enabled == 1);
    }
  });
}

TEST_F(HttpsTest, CloseDelimitedBodyEndedByCloseNotify) {
  // Declared before the server, so it is destroyed after it and the files stay in place while
  // s_server runs.
  ztest::TempDir dir("www");
  std::ofstream(dir.path() + "/f.txt") << "file body";
  ServerProcess s;
  ASSERT_TRUE(tlstest::StartSServer(&s, "leaf-p256", {"-WWW"}, dir.path()));
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, s.Port());
    // Keep-alive is asked for on purpose. Without it the client drops its connection anyway, and
    // the null tlsConn below would not show that the answer's own framing ended it.
    c->options.keepAlive = 1;
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(Url(s.Port(), "/f.txt").c_str(), &r, 10000)) << c->Results().lastError;
    EXPECT_EQ(Body(r), "file body");
    EXPECT_EQ(Str(r.httpVersion), "1.0");
    EXPECT_FALSE(r.truncated);
    // An HTTP/1.0 close-delimited answer ends the connection.
    EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).tlsConn, nullptr);
  });
}

// Runs the Python peer in a mode that selects its behaviour and reads what it prints. The tests
// rely on its "accept N" lines to learn how many connections the client really opened, a count
// taken outside the client.
class ScriptedPeer {
 public:
  bool Start(const std::string& mode) {
    return p_.Start({ztest::Python(), ztest::TestScript("Http/tls_http_peer.py"), mode, PkiFile("leaf-p256.pem"),
                     PkiFile("leaf-p256.key"),
                     PkiFile("int.pem")},
                    "\n");
  }
  int Port() const { return p_.Port(); }
  // Counts the connections printed so far: "accept 1" and "accept 2" give 2. The output comes from
  // another process and may lag behind the client, so call WaitOutput for the last expected line
  // first.
  int Accepted() {
    std::string out = p_.Output();
    int n = 0;
    // at++ steps past the start of a match so that the next find does not return the same one.
    for (size_t at = 0; (at = out.find("accept ", at)) != std::string::npos; at++) n++;
    return n;
  }
  ServerProcess p_;
};

TEST_F(HttpsTest, CutConnectionTruncatesACloseDelimitedBody) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("cut"));
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, peer.Port());
    ZHttpResponse r;
    EXPECT_FALSE(c->Get(Url(peer.Port(), "/").c_str(), &r, 10000));
    // The same result as a Content-Length body that ends early: without a proper TLS close the
    // client cannot know that the body is whole, so it reports 18 rather than success.
    EXPECT_EQ(c->Results().lastError, 18);
    EXPECT_TRUE(r.truncated);
  });
}

TEST_F(HttpsTest, StaleKeptConnectionIsRetriedOnce) {
  struct Row {
    const char* mode;
    // Whether the second request succeeds. In "dead" the retry fails as well, and the client must
    // then give up instead of opening a third connection.
    bool second;
  } rows[] = {{"stale", true}, {"dead", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    ScriptedPeer peer;
    // A new peer for each row, so that the accept count starts from zero.
    ASSERT_TRUE(peer.Start(row.mode));
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, peer.Port());
      c->options.keepAlive = 1;
      ZHttpResponse r;
      ASSERT_TRUE(c->Get(Url(peer.Port(), "/a").c_str(), &r, 10000)) << c->Results().lastError;
      EXPECT_EQ(Body(r), "first");
      // The second request must start on a kept connection. If none were kept, it would simply
      // open a new one and the retry would go untested.
      EXPECT_NE(ZHttpClientTestAccess::Connections(*c).tlsConn, nullptr);
      bool ok = c->Get(Url(peer.Port(), "/b").c_str(), &r, 10000);
      EXPECT_EQ(ok, row.second) << c->Results().lastError;
      if (ok) {
        EXPECT_EQ(Body(r), "later");
        // The answer came over the retry's connection, so it counts as new although the request
        // began on the kept one.
        EXPECT_EQ(r.newConnection, 1);
      } else {
        EXPECT_NE(c->Results().lastError, 0);
      }
    });
    // The first connection, then exactly one new one for the retry.
    EXPECT_TRUE(peer.p_.WaitOutput("accept 2", 5000));
    EXPECT_EQ(peer.Accepted(), 2);
  }
}

TEST_F(HttpsTest, KeepAliveReusesTheConnectionAndTheDefaultsDoNot) {
  for (int keep = 0; keep < 2; keep++) {
    SCOPED_TRACE(keep);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start("keep"));
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, peer.Port());
      c->options.keepAlive = static_cast<uint8_t>(keep);
      for (int i = 0; i < 2; i++) {
        ZHttpResponse r;
        ASSERT_TRUE(c->Get(Url(peer.Port(), "/k").c_str(), &r, 10000)) << c->Results().lastError;
        // This peer's body holds the request head it received, so the check is on the Connection
        // header actually sent.
        EXPECT_NE(Body(r).find(keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n"), std::string::npos);
        // With keep-alive the two requests give 1 then 0; without it they give 1 and 1.
        EXPECT_EQ(r.newConnection, keep && i == 1 ? 0 : 1);
      }
      EXPECT_EQ(ZHttpClientTestAccess::Connections(*c).tlsConn != nullptr, keep == 1);
    });
    EXPECT_TRUE(peer.p_.WaitOutput(keep ? "accept 1" : "accept 2", 5000));
    EXPECT_EQ(peer.Accepted(), keep ? 1 : 2);
  }
}

// A global because the hook is a plain function that cannot capture a local. Both pacing tests
// share it, so each sets it to zero before installing the hook.
uint64_t g_slept;
// Only adds up the pauses asked for and does not sleep. The elapsed time checked in the receive
// test therefore has to come from the client's own waiting.
void CountSleep(uint32_t ms) { g_slept += ms; }

TEST_F(HttpsTest, ReceivePacingAsksForTheDueTime) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("big"));
  g_slept = 0;
  // Installed before the transfer and removed after it, so that requests in other tests are not
  // counted.
  g_httpSleepHook = CountSleep;
  uint64_t took = 0;
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, peer.Port());
    c->options.recvRateLimit = 100000;  // 20000 bytes are due after 200 ms
    ZHttpResponse r;
    uint64_t start = MonotonicMs();
    ASSERT_TRUE(c->Get(Url(peer.Port(), "/").c_str(), &r, 10000)) << c->Results().lastError;
    took = MonotonicMs() - start;
    EXPECT_EQ(r.body.Size(), 20000);
  });
  g_httpSleepHook = nullptr;
  // The pauses never ask beyond the due time of the whole body, and the body
  // is not had before that time. How much of the wait is paused rather than
  // spent reading depends on the machine (a slow read or a pause that
  // oversleeps shortens the next pause), so the time is checked, not the
  // sum of the pauses: reading 20000 local bytes takes far less than 200 ms
  // anywhere, so only the pauses can make it up.
  EXPECT_LE(g_slept, 200u);
  EXPECT_GE(took, 200u);
}

// The proxy reached over TLS is the scripted peer (its certificate names
// 127.0.0.1): it answers with the request it got, so the absolute form shows.
// Its connection is checked against the system store (here a private one
// holding the test root) or not at all (proxySkipVerify); the origin's
// anchors and pins vouch for the origin only, never for the proxy.
TEST_F(HttpsTest, HttpProxyReachedOverTls) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("echo"));
  // The Verification test shows that a wrong pin fails with 90. Success in the row using this one
  // therefore shows that the origin's pins are not applied to the proxy.
  std::string wrongPin = tlstest::SpkiPin("leaf-p384");
  struct Row {
    const char* name;
    bool originAnchor;   // the test root as the origin's own anchor
    bool systemTrusts;   // the system store holds the test root
    const char* pins;    // the origin's pins
    bool skip;
    int error;
  } rows[] = {
      {"origin anchor only", true, false, "", false, 60},
      {"system store", false, true, "", false, 0},
      {"system store, origin anchor and a wrong origin pin", true, true, wrongPin.c_str(), false, 0},
      {"nothing trusts it", false, false, "", false, 60},
      {"proxy verification off", false, false, "", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The store is replaced in every row, with edroot.pem standing for a store without the test
    // root, so the result does not depend on the machine's own certificates. It must be in place
    // before the client connects and lasts until the row ends.
    httptest::SystemStoreOverride store(tlstest::PkiFile(row.systemTrusts ? "root.pem" : "edroot.pem"));
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, peer.Port(), row.originAnchor);
      c->SetUserAgent("ua");
      c->options.proxyOverTls = 1;
      c->options.httpProxyHost = ZString("127.0.0.1");
      c->options.httpProxyPort = static_cast<uint16_t>(peer.Port());
      c->options.proxySkipVerify = row.skip ? 1 : 0;
      c->options.pinnedPublicKeys = ZString(row.pins);
      ZHttpResponse r;
      // origin.test needs no real address: the client connects only to the proxy, and the peer
      // answers the request itself.
      bool ok = c->Get("http://origin.test:8080/p?q=1", &r, 10000);
      ASSERT_EQ(ok, row.error == 0) << c->Results().lastError;
      EXPECT_EQ(c->Results().lastError, row.error);
      if (ok) {
        EXPECT_EQ(Body(r), "GET http://origin.test:8080/p?q=1 HTTP/1.1\r\nHost: origin.test:8080\r\n"
                           "User-Agent: ua\r\nAccept: */*\r\nConnection: close\r\n\r\n");
      }
      // https through this proxy is refused.
      EXPECT_FALSE(c->Get("https://origin.test/", &r, 10000));
      EXPECT_EQ(c->Results().lastError, 7);
    });
  }
}

// The body must arrive whether the peer answers the Expect or the wait runs out. The 417 row is
// still a successful transfer: Post returns true and lastError stays 0, so callers must look at
// the status.
TEST_F(HttpsTest, ExpectContinueAndHead) {
  struct Row {
    const char* mode;
    int status;
    std::string body;
  } rows[] = {{"continue", 200, "payload"}, {"silent", 200, "payload"}, {"final", 417, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(row.mode));
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, peer.Port());
      c->options.expectContinue = 1;
      // Far below the request's 10000 ms limit, so a peer that ignores the Expect costs a short
      // wait and not a timeout.
      c->options.expectContinueWaitMs = 300;
      ZHttpResponse r;
      ASSERT_TRUE(c->Post(Url(peer.Port(), "/").c_str(), "payload", 7, "text/plain", &r, 10000))
          << c->Results().lastError;
      EXPECT_EQ(c->Results().lastError, 0);
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(Body(r), row.body);
    });
  }
  // A HEAD answer announcing 500 bytes ends at its head.
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("head"));
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, peer.Port());
    ZHttpResponse r;
    ASSERT_TRUE(c->Perform("HEAD", Url(peer.Port(), "/").c_str(), nullptr, 0, nullptr, nullptr, -1, nullptr, &r, 10000))
        << c->Results().lastError;
    // The announced length is still reported although no body follows. A client that waited for
    // the 500 bytes would fail here instead of returning.
    EXPECT_EQ(r.contentLength, 500);
    EXPECT_EQ(r.body.Size(), 0);
  });
}

TEST_F(HttpsTest, SendPacingAsksForTheDueTime) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("silent"));
  std::string body(20000, 'u');
  g_slept = 0;
  g_httpSleepHook = CountSleep;
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, peer.Port());
    c->options.sendRateLimit = 100000;  // 20000 bytes are due after 200 ms
    ZHttpResponse r;
    ASSERT_TRUE(c->Post(Url(peer.Port(), "/").c_str(), body.data(), 20000, nullptr, &r, 10000))
        << c->Results().lastError;
    // The peer returns what it received, so this shows that pacing splits the body without losing
    // or reordering bytes.
    EXPECT_EQ(Body(r), body);
  });
  g_httpSleepHook = nullptr;
  EXPECT_LE(g_slept, 200u);
  // Unlike the receive test, this one sets a floor on the pauses themselves: at least half of the
  // 200 ms due. The other half is left for time spent in the sending itself.
  EXPECT_GE(g_slept, 100u);
}

TEST_F(HttpsTest, CipherSuitesAndLocalAddressReachTheConnection) {
  ServerProcess s;
  // The server is limited to one suite, so the two rows differ only in what the client offers: the
  // same suite connects, and another leaves nothing in common and fails with 35.
  StartRaw(&s, {{"ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
           {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"});
  struct Row {
    uint16_t suite;
    bool ok;
    int error;
  } rows[] = {{kTlsSuiteChaCha20Poly1305Sha256, true, 0}, {kTlsSuiteAes128GcmSha256, false, 35}};
  for (const Row& row : rows) {
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port());
      c->options.cipherSuites[0] = row.suite;
      // The count decides how many slots of cipherSuites are used, so it must be set together with
      // the entry.
      c->options.cipherSuiteCount = 1;
      ZHttpResponse r;
      EXPECT_EQ(c->Get(Url(s.Port(), "/ok").c_str(), &r, 10000), row.ok);
      EXPECT_EQ(c->Results().lastError, row.error);
    });
  }
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("peer"));
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, peer.Port());
    c->options.localAddress = ZString("127.0.0.2");
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(Url(peer.Port(), "/").c_str(), &r, 10000)) << c->Results().lastError;
    EXPECT_EQ(Body(r), "127.0.0.2");
  });
}

TEST_F(HttpsTest, HeadLimitsAndRequestHead) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Start("echo"));
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, peer.Port());
    c->SetUserAgent("ua");
    c->options.cookiesEnabled = 1;
    // The head without a cookie, to size the cookie from.
    std::string base = "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(peer.Port()) +
                       "\r\nUser-Agent: ua\r\nAccept: */*\r\nConnection: close\r\n";
    // With a five-digit port base is 87 bytes, so the name and value take 8093. "Cookie: " and the
    // line end add 10, which brings the head to 8190 before the closing blank line: the same size
    // as in the header case below.
    int valueLength = 8180 - static_cast<int>(base.size());
    std::string value = "k=" + std::string(static_cast<size_t>(valueLength - 2), 'v');
    c->Cookies().SetCookie(value.c_str(), "localhost", "/", true, SystemUnixSeconds());
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(Url(peer.Port(), "/").c_str(), &r, 10000)) << c->Results().lastError;
    EXPECT_EQ(Body(r), base + "\r\n");  // the cookie was left out
    EXPECT_EQ(c->Results().lastError, 0);
    // Extra headers that bring the head to 8190 fail without sending.
    auto d = TlsClient(loop, peer.Port());
    d->SetUserAgent("ua");
    std::string line = "X-Big: " + std::string(8190 - base.size() - 9, 'x');
    ASSERT_TRUE(d->AddHeader(line.c_str()));
    EXPECT_FALSE(d->Get(Url(peer.Port(), "/").c_str(), &r, 10000));
    EXPECT_EQ(d->Results().lastError, 56);
  });
}

TEST_F(HttpsTest, Verification) {
  ServerProcess s;
  StartRaw(&s, {{"ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  std::string pin = tlstest::SpkiPin("leaf-p256");
  // The pin of a leaf this server does not present, so the chain still verifies and only the pin
  // can fail.
  std::string other = tlstest::SpkiPin("leaf-p384");
  struct Row {
    const char* name;
    bool anchor;
    std::string pins;
    bool ok;
    int error;
  } rows[] = {
      {"no anchor", false, "", false, 60},
      {"right pin", true, pin, true, 0},
      {"wrong pin", true, other, false, 90},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port(), row.anchor);
      c->options.pinnedPublicKeys = ZString(row.pins.c_str());
      ZHttpResponse r;
      EXPECT_EQ(c->Get(Url(s.Port(), "/ok").c_str(), &r, 10000), row.ok);
      EXPECT_EQ(c->Results().lastError, row.error);
      // tlsVerifyError reports the certificate check alone. A pin mismatch fails the request with
      // 90 but leaves this at 0, so the two causes can be told apart.
      EXPECT_EQ(r.tlsVerifyError, row.error == 60 ? 60 : 0);
    });
  }
}

TEST_F(HttpsTest, CertificateStatusAndSkipVerify) {
  struct Row {
    const char* leaf;
    const char* staple;
    bool ok;
    int error;
  } rows[] = {{"leaf-p256", "ocsp-good.der", true, 0}, {"leaf-unknown", "ocsp-unknown.der", false, 91}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.leaf);
    ServerProcess s;
    // -status_file makes s_server staple the given OCSP response. The first row shows that a good
    // status passes; the second, that a stapled answer is not enough when its status is unknown.
    ASSERT_TRUE(tlstest::StartSServer(&s, row.leaf, {"-www", "-status_file", PkiFile(row.staple)}));
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = TlsClient(loop, s.Port());
      c->options.requireCertStatus = 1;
      ZHttpResponse r;
      EXPECT_EQ(c->Get(Url(s.Port(), "/").c_str(), &r, 10000), row.ok);
      EXPECT_EQ(c->Results().lastError, row.error);
    });
  }
  // Declared before the server so that it is removed only after the server has stopped.
  ztest::TempDir dir("selfsigned");
  ServerProcess s;
  ASSERT_TRUE(tlstest::StartSelfSignedSServer(&s, dir.path()));
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = TlsClient(loop, s.Port(), false);
    ZHttpResponse r;
    EXPECT_FALSE(c->Get(Url(s.Port(), "/").c_str(), &r, 10000));
    EXPECT_EQ(c->Results().lastError, 60);
    // The TLS client's words reach the caller: the alert sent and the check.
    EXPECT_EQ(std::string(c->Results().lastErrorText.Data()).rfind("TLS alert ", 0), 0u)
        << c->Results().lastErrorText.Data();
    // The same client is used again: the setting takes effect on the next request, and the failed
    // handshake leaves nothing behind that blocks it.
    c->options.skipVerify = 1;
    EXPECT_TRUE(c->Get(Url(s.Port(), "/").c_str(), &r, 10000)) << c->Results().lastError;
    EXPECT_EQ(r.status, 200);
  });
}

}  // namespace
