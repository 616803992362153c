// HTTP/2 requests: the records' completion alone, the engine against
// nghttpd with prior knowledge over a plain socket, and the whole client
// over TLS against nghttpd (ALPN), a scripted python3-h2 peer and an
// nghttpx front with an Alt-Svc alternative.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../Tls/TlsPeer.h"
#include "Http2RequestFields.h"
#include "HttpClientHarness.h"
#include "HttpTestUtil.h"
#include "HttpsTestUtil.h"
#include "ZClasses/Async/ZCoroutine.h"
#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Http/ZAltSvcCache.h"
#include "ZClasses/Http/ZHttp2Connection.h"
#include "ZClasses/Http/ZHttp2Request.h"
#include "Http/ZHttpClientTestAccess.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "support/ZTestSupport.h"

using namespace zulvar;
using httptest::Body;
using httptest::RunInCoroutine;
using httptest::Str;
using httptest::Url;
using tlstest::PkiFile;
using tlstest::ServerProcess;

namespace {

// The same seed gives the same bytes on each run, so a failure can be repeated. Varied content
// also lets a plain comparison notice chunks that were lost, doubled or swapped, which a body of
// one repeated letter would hide.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// ---- The records alone ---------------------------------------------------

struct RecordCase {
  const char* name;
  const char* method;
  int status;
  int64_t contentLength;
  // The bytes that really arrived, set against contentLength, which is what the head announced.
  int bodyBytes;
  // True when the body went to the onData callback. The record then holds just a count in
  // received, and bodyBuffer stays empty.
  bool sink;
  bool ok;
  int error;
  bool truncated;
};

// The records are filled in by hand as they would stand when their stream ended, with no
// connection behind them. Each first completion reports success, so a failure in the table comes
// from the length check itself: 7 bytes of 10 is a partial body and marks the response truncated,
// while 5 bytes of 3 is a receive error without that mark. HEAD and 304 may announce a length and
// carry no body.
TEST(Http2Records, CompletionChecksTheAnnouncedLength) {
  const RecordCase cases[] = {
      {"whole body", "GET", 200, 10, 10, false, true, 0, false},
      {"short body", "GET", 200, 10, 7, false, false, kHttpErrorPartialBody, true},
      {"HEAD announces a length", "HEAD", 200, 100, 0, false, true, 0, false},
      {"304 announces a length", "GET", 304, 100, 0, false, true, 0, false},
      {"body went to onData", "GET", 200, 5, 5, true, true, 0, false},
      {"onData got less", "GET", 200, 5, 3, true, false, kHttpErrorPartialBody, true},
      {"body past its length", "GET", 200, 3, 5, false, false, kHttpErrorRecv, false},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZEventLoop loop;
    ZHttpClient client(&loop);
    ZHttp2SharedState shared;
    ZHttp2PendingCount owner;
    // One request is outstanding for this owner. Completion has to bring the count to 0, since a
    // coroutine waiting on the owner relies on it.
    owner.count = 1;
    ZHttpResponse response;
    response.contentLength = c.contentLength;
    ZHttp2Request r;
    r.method = c.method;
    r.host = "example.test";
    r.path = "/";
    r.response = &response;
    r.owner = &owner;
    r.status = c.status;
    r.headDone = 1;
    r.sink = c.sink ? 1 : 0;
    std::string body(static_cast<size_t>(c.bodyBytes), 'b');
    if (c.sink) {
      r.received = c.bodyBytes;
    } else {
      ASSERT_TRUE(r.bodyBuffer.Append(body.data(), c.bodyBytes));
    }
    shared.Append(&r);
    ZHttpClientTestAccess::CompleteHttp2Request(client, &shared, &r, true, 0);
    EXPECT_EQ(r.success != 0, c.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(response.truncated != 0, c.truncated);
    EXPECT_EQ(Str(response.httpVersion), "2");
    EXPECT_EQ(Body(response), c.sink ? "" : body);
    // The client's byte total grows by the same amount whether the body was buffered or handed to
    // onData.
    EXPECT_EQ(client.Results().bytesReceived, static_cast<uint64_t>(c.bodyBytes));
    // Completion takes the record out of the shared list. The list holds plain pointers to records
    // that here live on the stack, so a record left linked would dangle once it went out of scope.
    EXPECT_EQ(shared.requestsHead, nullptr);
    EXPECT_EQ(owner.count, 0);
    // A second completion changes nothing.
    ZHttpClientTestAccess::CompleteHttp2Request(client, &shared, &r, false, kHttpErrorRecv);
    // The first result stands, even though the second call reports a failure, and the count stays
    // at 0 instead of dropping to -1.
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(owner.count, 0);
  }
}

// The header text is put into the record directly, and completion is what reads alt-svc from it.
// The call also shows that a record can be completed without a shared state and without an owner.
TEST(Http2Records, AltSvcIsStoredOnlyWhenEnabled) {
  for (int enabled = 0; enabled < 2; enabled++) {
    ZEventLoop loop;
    ZHttpClient client(&loop);
    client.options.altSvcEnabled = static_cast<uint8_t>(enabled);
    ZHttpResponse response;
    ZHttp2Request r;
    r.host = "example.test";
    r.port = 443;
    r.path = "/";
    r.response = &response;
    r.status = 200;
    r.headDone = 1;
    const char* head = "alt-svc: h2=\"alt.test:8443\"; ma=60\r\n";
    ASSERT_TRUE(r.headerText.Append(head, static_cast<int>(strlen(head))));
    ZHttpClientTestAccess::CompleteHttp2Request(client, nullptr, &r, true, 0);
    EXPECT_TRUE(r.success);
    // The cache pointer may be null when nothing was stored, so it is tested before Count. With
    // the option off, a null cache and an empty one are both accepted.
    EXPECT_EQ(client.AltSvc() != nullptr && client.AltSvc()->Count() == 1, enabled == 1) << enabled;
  }
}

// Three records of one coroutine: the one with its head gets 56, the others
// 52, and the sleeping owner is woken exactly once, from the loop.
TEST(Http2Records, ConnectionFailureWakesTheOwnerOnce) {
  RunInCoroutine([](ZEventLoop* loop) {
    ZHttpClient client(loop);
    ZHttp2SharedState shared;
    ZHttp2PendingCount owner;
    ZHttp2Request records[3];
    ZHttpResponse responses[3];
    // Matches the three records appended below. Each failure takes one off, and the sleeper may be
    // woken only when the last is gone.
    owner.count = 3;
    for (int i = 0; i < 3; i++) {
      records[i].owner = &owner;
      records[i].response = &responses[i];
      shared.Append(&records[i]);
    }
    // Only the middle record has seen its head, so the same connection failure must be reported
    // differently for it than for its neighbours.
    records[1].headDone = 1;
    // The wait record lives on this coroutine's stack and the owner keeps a bare pointer to it, so
    // the function must not return before done is set.
    ZWaitRecord wait;
    wait.coroutine = ZCoroutine::Current();
    wait.scheduler = ZScheduler::Current();
    wait.loop = loop;
    owner.waiter = &wait;
    struct Ctx {
      ZHttpClient* client;
      ZHttp2SharedState* shared;
    } ctx{&client, &shared};
    // The failure is posted, not called directly, so that it runs from the loop after this
    // coroutine has given up control. ctx may stay on the stack because the coroutine does not
    // leave this scope until the wait is done.
    loop->Post([](void* p) {
      auto* c = static_cast<Ctx*>(p);
      ZHttpClientTestAccess::FailHttp2Requests(*c->client, c->shared, 0, false);
    }, &ctx);
    while (!wait.done) ZCoroutine::Yield();
    EXPECT_EQ(owner.count, 0);
    // The waiter pointer is cleared with the wake-up, so nothing keeps pointing at a wait record
    // that is about to go out of scope.
    EXPECT_EQ(owner.waiter, nullptr);
    EXPECT_FALSE(WakeHttp2Waiter(&wait));  // already claimed: no second resume
    EXPECT_EQ(records[0].error, kHttpErrorNothingReceived);
    EXPECT_EQ(records[1].error, kHttpErrorRecv);
    EXPECT_EQ(records[2].error, kHttpErrorNothingReceived);
    EXPECT_EQ(shared.requestsHead, nullptr);
    // The version is filled in even for a request that received nothing.
    EXPECT_EQ(Str(responses[2].httpVersion), "2");
  });
}

// ---- nghttpd with prior knowledge, the engine over a plain socket ----------

class PlainSocket {
 public:
  explicit PlainSocket(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    // A server that falls silent makes recv fail after ten seconds, so H2cFetch returns false
    // instead of hanging the test run.
    timeval tv{10, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PlainSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool SendAll(const uint8_t* p, int n) {
    while (n > 0) {
      // send may accept part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error return; without it SIGPIPE would end the whole test process.
      ssize_t w = send(fd_, p, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<int>(w);
    }
    return true;
  }
  // Gives 0 when the server closed the connection and a negative value on an error or a timeout;
  // the caller treats both as failure.
  int Recv(uint8_t* p, int n) { return static_cast<int>(recv(fd_, p, static_cast<size_t>(n), 0)); }

 private:
  int fd_ = -1;
};

// nghttpd and nghttpx print nothing a pipe sees before they exit (their
// output is buffered): the server is up once its port takes a connection.
bool WaitListening(ServerProcess* s) {
  // 200 tries with a pause of 50 ms give the server about ten seconds to come up. The probe
  // connection closes at the end of each round.
  for (int i = 0; i < 200; i++) {
    PlainSocket probe(s->Port());
    if (probe.ok()) return true;
    // This text is not expected in the output, so the call serves as a pause that keeps reading
    // the server's pipe.
    s->WaitOutput("\x01never", 50);
  }
  return false;
}

// One request through the engine alone: the status, the body and the trailer
// fields seen; false when the connection or the engine failed.
bool H2cFetch(int port, const char* method, const char* path, const std::string& upload, int* status,
              std::string* body) {
  PlainSocket s(port);
  if (!s.ok()) return false;
  ZHttp2Connection c;
  c.StartClient();
  auto f = httptest::Http2RequestFields(method, "http", "127.0.0.1:" + std::to_string(port), path);
  // Without an upload the request head also ends the stream; with one the stream stays open for
  // SendData below.
  int32_t id = c.SubmitRequest(f.data(), 4, upload.empty());
  // Client streams have odd numbers starting at 1, so the first request of a new connection must
  // get 1.
  if (id != 1) return false;
  size_t sent = 0;
  uint8_t buffer[16384];
  ZHttp2Event e;
  // Each round queues data, writes out what the engine has produced, blocks for one read and then
  // handles the events. Writing must come before reading: if a preface, a SETTINGS acknowledgement
  // or a window update stayed queued while recv blocks, both sides could wait for each other until
  // the timeout.
  for (;;) {
    // Data waits for the server's SETTINGS (its window may be smaller).
    if (sent < upload.size() && c.peerSettingsReceived) {
      // SendData takes no more than the flow-control windows allow and returns how much it took.
      // sent moves by that amount, and the rest is offered again after the next read has fed the
      // server's window updates. With a window of 1023 bytes the 100000-byte upload needs many
      // rounds.
      sent += c.SendData(id, reinterpret_cast<const uint8_t*>(upload.data()) + sent,
                         static_cast<uint32_t>(upload.size() - sent), true);
    }
    for (ZByteArray chunk = c.PopOutput(); chunk.Size() > 0; chunk = c.PopOutput()) {
      if (!s.SendAll(chunk.Data(), chunk.Size())) return false;
    }
    int n = s.Recv(buffer, sizeof buffer);
    if (n <= 0 || !c.Feed(buffer, static_cast<uint32_t>(n))) return false;
    while (c.PopEvent(&e)) {
      if (e.stream != id) continue;
      // The response head starts with :status, so field 0 holds it. The caller passes in -1, and
      // the test for a negative value keeps the first head's status when a trailer arrives later
      // as a second headers event.
      if (e.kind == kHttp2EventHeaders && *status < 0) *status = atoi(e.fields[0].value.Data());
      if (e.kind == kHttp2EventData) body->append(reinterpret_cast<const char*>(e.data.Data()), e.data.Size());
      // The end of the stream is the only successful way out, and just with the value 0; a stream
      // closed with an error code fails even if the body looked complete.
      if (e.kind == kHttp2EventStreamClosed) return e.value == 0;
      if (e.kind == kHttp2EventGoAway) return false;
    }
  }
}

class NghttpdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("nghttpd");
    ZTEST_REQUIRE_PROGRAM("openssl");
    root_ = std::make_unique<ztest::TempDir>("h2root");
    // 300000 bytes exceed HTTP/2's default window of 65535 and, at the default frame limit of
    // 16384, take at least 19 DATA frames, so the file exercises both window updates and
    // reassembly.
    big_ = RandomBytes(300000, 7);
    std::ofstream(root_->File("big.bin"), std::ios::binary) << big_;
    std::ofstream(root_->File("index.html"), std::ios::binary) << "<p>h2</p>";
  }
  // nghttpd expects its options first, then the port, then the private key and the certificate, so
  // the order of the pushes matters. Without TLS the key and certificate are left out. It returns
  // true only after the port has taken a connection.
  bool Start(ServerProcess* s, std::vector<std::string> flags, bool tls) {
    std::vector<std::string> argv = {"nghttpd", "--address=127.0.0.1", "--htdocs=" + root_->path()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (!tls) {
      argv.push_back("--no-tls");
      argv.push_back("{port}");
    } else {
      if (tlstest::Pki().empty()) return false;
      argv.push_back("{port}");
      argv.push_back(PkiFile("leaf-p256.key"));
      argv.push_back(PkiFile("leaf-p256.chain.pem"));
    }
    return s->Start(argv, "") && WaitListening(s);
  }
  std::unique_ptr<ztest::TempDir> root_;
  std::string big_;
};

TEST_F(NghttpdTest, EnginePriorKnowledge) {
  std::string upload = RandomBytes(100000, 3);
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    const char* method;
    const char* path;
    std::string upload;
    std::string expected;
  } rows[] = {
      {"padding", {"--padding=255"}, "GET", "/big.bin", "", big_},
      {"small windows both ways", {"--window-bits=10", "--connection-window-bits=10", "--echo-upload"}, "POST",
       "/echo", upload, upload},
  };
  // The flags hold for the whole server process, so each row starts its own.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerProcess s;
    ASSERT_TRUE(Start(&s, row.flags, false));
    // Must begin negative: H2cFetch stores a status only while this is below zero.
    int status = -1;
    std::string body;
    EXPECT_TRUE(H2cFetch(s.Port(), row.method, row.path, row.upload, &status, &body));
    EXPECT_EQ(status, 200);
    // Compared through EXPECT_TRUE so that a mismatch prints the size and not hundreds of
    // kilobytes of binary data.
    EXPECT_TRUE(body == row.expected) << body.size();
  }
}

// Builds a client that accepts the test PKI: its root goes in as a trust anchor, without which the
// handshake with these servers could not verify. The client is bound to the loop, so the caller
// must destroy it before the loop goes away.
std::unique_ptr<ZHttpClient> H2Client(ZEventLoop* loop, int http2Mode) {
  auto c = std::make_unique<ZHttpClient>(loop);
  std::string root = tlstest::ReadFile(PkiFile("root.pem"));
  c->options.trustAnchors[0] = ZByteArray(reinterpret_cast<const uint8_t*>(root.data()), static_cast<int>(root.size()));
  c->options.trustAnchorCount = 1;
  c->options.addressFamily = 4;  // the servers listen on 127.0.0.1 only
  c->options.http2Mode = http2Mode;
  return c;
}

TEST_F(NghttpdTest, WholeClientOverTls) {
  std::string upload = RandomBytes(100000, 5);
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    const char* path;
    std::string upload;
    std::string expected;
    const char* header;  // a line rawHeaders must hold, or null
  } rows[] = {
      {"padding", {"--padding=255"}, "/big.bin", "", big_, nullptr},
      {"small windows both ways", {"--window-bits=10", "--connection-window-bits=10", "--echo-upload"}, "/echo",
       upload, upload, nullptr},
      {"trailer", {"--trailer=x-trailer: t1"}, "/index.html", "", "<p>h2</p>", "x-trailer: t1"},
      {"push", {"--push=/index.html=/big.bin"}, "/index.html", "", "<p>h2</p>", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerProcess s;
    ASSERT_TRUE(Start(&s, row.flags, true));
    // The client runs inside a coroutine, so Get and Post read like blocking calls. An ASSERT that
    // fails in here leaves just this lambda, and the loop goes on with the next row.
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = H2Client(loop, 1);
      ZHttpResponse r;
      // An empty upload selects GET, otherwise the bytes are posted, and the echo server must
      // return them unchanged.
      bool ok = row.upload.empty()
                    ? c->Get(Url(s.Port(), row.path).c_str(), &r, 20000)
                    : c->Post(Url(s.Port(), row.path).c_str(), row.upload.data(), static_cast<int>(row.upload.size()),
                              "application/octet-stream", &r, 20000);
      ASSERT_TRUE(ok) << c->Results().lastError;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(Str(r.httpVersion), "2");
      EXPECT_TRUE(Body(r) == row.expected) << Body(r).size();
      if (row.header) {
        // Trailer fields arrive after the body, yet they must be found in rawHeaders beside those
        // of the head.
        EXPECT_NE(Str(r.rawHeaders).find(row.header), std::string::npos) << Str(r.rawHeaders);
      }
      // The connection stays up for the next request, pushes refused and
      // their data accounted for.
      ZHttpResponse again;
      ASSERT_TRUE(c->Get(Url(s.Port(), "/index.html").c_str(), &again, 20000)) << c->Results().lastError;
      // The body alone would not prove reuse, because a client that had dropped the connection
      // could open another and still fetch the page. After the push row this also shows that a
      // refused push did not cost the connection.
      EXPECT_EQ(again.newConnection, 0);
      EXPECT_EQ(Body(again), "<p>h2</p>");
    });
  }
}

// Runs n coroutines of one loop, each body(i, loop), until all returned.
void RunCoroutines(int n, const std::function<void(int, ZEventLoop*)>& body) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  struct Ctx {
    const std::function<void(int, ZEventLoop*)>* body;
    ZEventLoop* loop;
    int index;
    int* left;
  };
  int left = n;
  // Sized once before the first Spawn: the coroutines keep pointers to these elements, and a
  // vector that grew would move them.
  std::vector<Ctx> ctx(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ctx[static_cast<size_t>(i)] = Ctx{&body, &loop, i, &left};
    ASSERT_TRUE(sched.Spawn(
        [](void* p) -> uint64_t {
          auto* c = static_cast<Ctx*>(p);
          (*c->body)(c->index, c->loop);
          // The coroutines take turns on one loop, so a plain int is enough for the count. The
          // last one to return stops the loop, which is what lets Run come back in the normal
          // case.
          if (--*c->left == 0) c->loop->Stop();
          return 0;
        },
        &ctx[static_cast<size_t>(i)], 262144));
  }
  // A coroutine that hangs would keep Run from returning. After 60 seconds this timer stops the
  // loop, and the check of left below reports the failure.
  uint64_t guard = loop.AddTimer(60000, [](void* l) { static_cast<ZEventLoop*>(l)->Stop(); }, &loop);
  loop.Run();
  loop.CancelTimer(guard);
  ASSERT_EQ(left, 0) << "coroutines never finished";
}

// Coroutines of one client share one connection: those that find it being
// opened wait for it, one reads for all, and every request completes.
TEST_F(NghttpdTest, CoroutinesShareOneConnection) {
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    int coroutines;
  } rows[] = {
      {"16 streams at once", {}, 16},
      {"server allows one stream", {"--max-concurrent-streams=1"}, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerProcess s;
    ASSERT_TRUE(Start(&s, row.flags, true));
    // Shared by the coroutines and created by whichever runs first, since it needs the loop that
    // exists inside RunCoroutines. That loop is a local there, so the client also has to be
    // released by the last coroutine; leaving it to this scope's end would destroy it after its
    // loop.
    std::unique_ptr<ZHttpClient> client;
    int okCount = 0;
    int newConnections = 0;
    int running = row.coroutines;
    RunCoroutines(row.coroutines, [&](int i, ZEventLoop* loop) {
      if (!client) client = H2Client(loop, 1);
      ZHttpResponse r;
      // Even coroutines fetch the small page and odd ones the 300000-byte file, so short answers
      // can finish while long ones still arrive on the same connection, and a body delivered to
      // the wrong request is noticed.
      const char* path = i % 2 ? "/big.bin" : "/index.html";
      if (client->Get(Url(s.Port(), path).c_str(), &r, 20000) && r.status == 200 &&
          Body(r) == (i % 2 ? big_ : std::string("<p>h2</p>"))) {
        okCount++;
      }
      newConnections += r.newConnection;
      if (--running == 0) client.reset();  // on the loop, while it exists
    });
    EXPECT_EQ(okCount, row.coroutines);
    // newConnection is summed over the responses, so 1 means that a single request opened the
    // connection. In the one-stream row the four requests therefore had to take turns; a client
    // that opened a second connection to get round the limit would fail here.
    EXPECT_EQ(newConnections, 1);
  }
}

// nginx with TLS and http2, the second server: 16 coroutines of one client
// on one connection, and HSTS noted from an HTTP/2 answer.
TEST(NginxHttp2, CoroutinesShareOneConnectionAndHstsIsNoted) {
  ZTEST_REQUIRE_PROGRAM("nginx");
  ZTEST_REQUIRE_PROGRAM("openssl");
  ASSERT_FALSE(tlstest::Pki().empty());
  ztest::TempDir dir("nginx-h2");
  std::string big = RandomBytes(200000, 11);
  // nginx does not create the missing parent directories of its log and temporary paths, so they
  // are made first. Keeping them in the test's directory lets it run without access to the
  // system's own.
  ASSERT_EQ(ztest::RunCommand("mkdir -p " + dir.File("www") + " " + dir.File("logs") + " " + dir.File("tmp")), 0);
  std::ofstream(dir.File("www/big.bin"), std::ios::binary) << big;
  std::ofstream(dir.File("www/index.html"), std::ios::binary) << "<p>nginx</p>";
  // With daemon off and master_process off nginx stays one foreground process, which ServerProcess
  // can watch and end. The high keepalive_requests keeps nginx from closing the connection after a
  // number of requests, which would spoil the count of new connections.
  std::string conf = "daemon off;\nmaster_process off;\npid " + dir.File("nginx.pid") + ";\nerror_log " +
                     dir.File("logs/error.log") + ";\nevents { worker_connections 256; }\nhttp {\n" +
                     "  access_log off;\n  client_body_temp_path " + dir.File("tmp/body") + ";\n  proxy_temp_path " +
                     dir.File("tmp/proxy") + ";\n  fastcgi_temp_path " + dir.File("tmp/fastcgi") +
                     ";\n  uwsgi_temp_path " + dir.File("tmp/uwsgi") + ";\n  scgi_temp_path " + dir.File("tmp/scgi") +
                     ";\n  keepalive_requests 100000;\n  server {\n    listen 127.0.0.1:{port} ssl http2;\n" +
                     "    ssl_certificate " + PkiFile("leaf-p256.chain.pem") + ";\n    ssl_certificate_key " +
                     PkiFile("leaf-p256.key") + ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    root " + dir.File("www") +
                     ";\n    add_header Strict-Transport-Security \"max-age=600; includeSubDomains\" always;\n  }\n}\n";
  ServerProcess s;
  // The port goes into the file: Start substitutes it only in arguments.
  int port = tlstest::FreePort();
  size_t at = conf.find("{port}");
  // The placeholder occurs once in the text, and 6 is its length.
  conf.replace(at, 6, std::to_string(port));
  ztest::WriteFile(dir.File("nginx.conf"), conf);
  ASSERT_TRUE(s.Start({"nginx", "-c", dir.File("nginx.conf"), "-p", dir.path()}, ""));
  bool up = false;
  // Repeats the probing of WaitListening, which asks the ServerProcess for its port; here the port
  // was picked separately and written into the file.
  for (int i = 0; i < 200 && !up; i++) {
    PlainSocket probe(port);
    up = probe.ok();
    if (!up) s.WaitOutput("\x01never", 50);
  }
  ASSERT_TRUE(up) << s.Output();
  std::unique_ptr<ZHttpClient> client;
  int okCount = 0;
  int newConnections = 0;
  int running = 16;
  bool hsts = false;
  RunCoroutines(16, [&](int i, ZEventLoop* loop) {
    if (!client) client = H2Client(loop, 1);
    ZHttpResponse r;
    // Coroutines 0, 4, 8 and 12 fetch the large file, the other twelve the page.
    const char* path = i % 4 == 0 ? "/big.bin" : "/index.html";
    if (client->Get(("https://localhost:" + std::to_string(port) + path).c_str(), &r, 20000) && r.status == 200 &&
        Str(r.httpVersion) == "2" && Body(r) == (i % 4 == 0 ? big : std::string("<p>nginx</p>"))) {
      okCount++;
    }
    newConnections += r.newConnection;
    if (--running == 0) {
      // Must be asked before the reset, because the noted hosts go with the client. The requests
      // went to "localhost", so a hit for "sub.localhost" proves both that the header was taken
      // from an HTTP/2 answer and that its includeSubDomains was kept.
      hsts = client->IsHstsHost("sub.localhost");  // includeSubDomains
      client.reset();
    }
  });
  EXPECT_EQ(okCount, 16);
  EXPECT_EQ(newConnections, 1);
  EXPECT_TRUE(hsts);
}

// ---- The scripted peer -----------------------------------------------------

class H2PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("openssl");
    HTTP_REQUIRE_PYTHON_MODULE("h2");
    ASSERT_FALSE(tlstest::Pki().empty());
  }
  // The script prints a line once it is ready, so Start can wait for the newline and no probing of
  // the port is needed. With alpn false the extra argument makes the peer leave ALPN out.
  bool Start(ServerProcess* s, bool alpn = true) {
    std::vector<std::string> argv = {ztest::Python(), ztest::TestScript("Http/h2_peer.py"),
                                     PkiFile("leaf-p256.chain.pem"), PkiFile("leaf-p256.key")};
    if (!alpn) argv.push_back("noalpn");
    return s->Start(argv, "\n");
  }
  // Waits (up to 5 s) for text in the peer's output after offset from.
  static bool PeerSaid(ServerProcess* s, const std::string& text, size_t from) {
    // 50 rounds of 100 ms. The offset matters because one peer serves many rows and its output
    // only grows: without it, a line printed for an earlier row would satisfy a later one.
    for (int i = 0; i < 50; i++) {
      if (s->Output().find(text, from) != std::string::npos) return true;
      s->WaitOutput("\x01never", 100);  // reads what comes for 100 ms
    }
    return false;
  }
};

// The head may or may not be handled before the bad frame that follows it
// in the same read.
constexpr int kAnyStatus = -2;

// What the onData callback has seen, reached through options.callbackUser. The row that refuses
// the data reads it afterwards.
struct DataLog {
  int calls = 0;
  int64_t bytes = 0;
};

// One peer process serves the whole table, and the path picks how it misbehaves. Each row gets a
// new client and with it a new connection, so a row that ruins its connection cannot disturb the
// next, and the request is always stream 1.
TEST_F(H2PeerTest, Behaviours) {
  ServerProcess s;
  ASSERT_TRUE(Start(&s));
  struct Row {
    const char* name;
    const char* path;
    bool ok;
    // -1 stands for a request that failed before a usable head arrived.
    int status;
    // Compared only when the row succeeds and has no check of its own; in the other rows this
    // value is not looked at.
    std::string body;
    int error;
    // "RST 1 8" is a reset of stream 1 with code 8, CANCEL; "GOAWAY 11" carries code 11,
    // ENHANCE_YOUR_CALM. Code 1 is PROTOCOL_ERROR and code 6 FRAME_SIZE_ERROR.
    const char* peerSays;  // a line the peer must print, or null
    std::function<void(ZHttpClient*)> setUp;
    std::function<void(ZHttpClient*, const ZHttpResponse&)> check;
  } rows[] = {
      {"103 before 200 is dropped", "/103", true, 200, "done", 0, nullptr, nullptr,
       [](ZHttpClient*, const ZHttpResponse& r) { EXPECT_EQ(Str(r.rawHeaders).find("link"), std::string::npos); }},
      {"reset without error after the head", "/rst-after-head", true, 200, "", 0, nullptr, nullptr, nullptr},
      {"reset before the head", "/rst-before-head", false, -1, "", kHttpErrorRecv, nullptr, nullptr, nullptr},
      {"GOAWAY(0) naming the stream", "/goaway", false, -1, "", kHttpErrorRecv, nullptr, nullptr, nullptr},
      {"body shorter than announced", "/short", false, 200, "", kHttpErrorPartialBody, nullptr, nullptr,
       [](ZHttpClient*, const ZHttpResponse& r) { EXPECT_EQ(r.truncated, 1); }},
      // A head without a status fails at once: its stream is not read on to
      // the deadline.
      {"head without :status, stream open: RST_STREAM(PROTOCOL_ERROR)", "/no-status-open", false, -1, "",
       kHttpErrorRecv, "RST 1 1", nullptr, nullptr},
      {"103, then a head without :status", "/103-no-status", false, -1, "", kHttpErrorRecv, nullptr, nullptr,
       nullptr},
      {"a :status among the trailers is skipped", "/trailer-status", true, 200, "ok", 0, nullptr, nullptr, nullptr},
      {"push after push was turned off: GOAWAY(PROTOCOL_ERROR)", "/push", false, -1, "", kHttpErrorRecv, "GOAWAY 1",
       nullptr,
       [](ZHttpClient* c, const ZHttpResponse&) {
         // The message is compared whole, so rewording it in the client means changing it here as
         // well.
         EXPECT_EQ(Str(c->Results().lastErrorText),
                   "HTTP/2: the server's PUSH_PROMISE frame (type 0x5) on stream 1 broke the protocol: "
                   "server push after it was turned off");
       }},
      {"PING flood: GOAWAY(ENHANCE_YOUR_CALM)", "/ping-flood", false, -1, "", kHttpErrorRecv, "GOAWAY 11", nullptr,
       [](ZHttpClient* c, const ZHttpResponse&) {
         // PING belongs to the connection, not to a request, hence stream 0 in the message. The
         // flood still fails the request that was open at the time.
         EXPECT_EQ(Str(c->Results().lastErrorText),
                   "HTTP/2: the server's PING frame (type 0x6) on stream 0 broke the protocol: control frame flood");
       }},
      {"SETTINGS flood: GOAWAY(ENHANCE_YOUR_CALM)", "/settings-flood", false, -1, "", kHttpErrorRecv, "GOAWAY 11",
       nullptr,
       [](ZHttpClient* c, const ZHttpResponse&) {
         EXPECT_EQ(Str(c->Results().lastErrorText),
                   "HTTP/2: the server's SETTINGS frame (type 0x4) on stream 0 broke the protocol: control frame flood");
       }},
      {"body over maxBodyBytes", "/over", false, 200, "", kHttpErrorBodyTooLarge, "RST 1 8",
       [](ZHttpClient* c) { c->options.maxBodyBytes = 1000; }, nullptr},
      {"connection and host lines stay out", "/headers", true, 200, "", 0, nullptr,
       [](ZHttpClient* c) {
         // HTTP/2 forbids connection-specific fields such as Connection, and the host travels in
         // :authority, taken from the URL. The two ordinary fields below show that the filter does
         // not drop more than it should.
         c->AddHeader("Connection: keep-alive");
         c->AddHeader("Host: evil.test");
         c->AddHeader("X-Token: 1");
         c->AddHeader("Authorization: Bearer abc");
       },
       [](ZHttpClient*, const ZHttpResponse& r) {
         std::string b = Body(r);
         // The peer returns the fields it received as lines of the body. The name is expected in
         // lower case, as HTTP/2 requires, although it was added as "X-Token".
         EXPECT_NE(b.find("x-token: 1\n"), std::string::npos) << b;
         EXPECT_NE(b.find("authorization: Bearer abc\n"), std::string::npos) << b;
         EXPECT_NE(b.find(":authority: localhost:"), std::string::npos) << b;
         EXPECT_EQ(b.find("connection"), std::string::npos) << b;
         // The leading newline is needed: "localhost:" in the :authority line contains "host:"
         // too, and a search without it would find that.
         EXPECT_EQ(b.find("\nhost:"), std::string::npos) << b;
         EXPECT_EQ(b.find("evil"), std::string::npos) << b;
       }},
      {"onData refusal ends the request", "/big", true, 200, "", 0, "RST 1 8",
       [](ZHttpClient* c) {
         // Returning false refuses the data. That ends the request early but does not make it
         // fail: the row still expects success, while the stream is cancelled towards the peer.
         c->options.onData = [](const uint8_t*, int n, void* user) {
           auto* log = static_cast<DataLog*>(user);
           log->calls++;
           log->bytes += n;
           return false;
         };
       },
       [](ZHttpClient* c, const ZHttpResponse&) {
         auto* log = static_cast<DataLog*>(c->options.callbackUser);
         // After the refusal the callback must not be called again, even if more of the body is
         // already on its way.
         EXPECT_EQ(log->calls, 1);
         EXPECT_EQ(log->bytes, 10000);
       }},
      {"bad frame: GOAWAY(PROTOCOL_ERROR) from the client", "/bad-frame", false, kAnyStatus, "", kHttpErrorRecv,
       "GOAWAY 1", nullptr, nullptr},
      {"oversized frame: the engine's own GOAWAY(FRAME_SIZE_ERROR)", "/huge-frame", false, kAnyStatus, "",
       kHttpErrorRecv, "GOAWAY 6", nullptr, nullptr},
      {"HSTS from an HTTP/2 answer", "/hsts", true, 200, "", 0, nullptr, nullptr,
       [](ZHttpClient* c, const ZHttpResponse&) { EXPECT_TRUE(c->IsHstsHost("localhost")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Marks where this row's output begins; it has to be read before the request is sent.
    size_t before = s.Output().size();
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = H2Client(loop, 1);
      DataLog log;
      c->options.callbackUser = &log;
      // Runs after the common options are set, so a row can override them, and before the request,
      // since these options shape it.
      if (row.setUp) row.setUp(c.get());
      ZHttpResponse r;
      bool ok = c->Get(Url(s.Port(), row.path).c_str(), &r, 10000);
      EXPECT_EQ(ok, row.ok) << c->Results().lastError;
      EXPECT_EQ(c->Results().lastError, row.error);
      // Rows marked kAnyStatus skip this check, because either outcome is right there.
      if (row.status != kAnyStatus) {
        EXPECT_EQ(r.status, row.status);
      }
      EXPECT_EQ(Str(r.httpVersion), "2");
      if (row.ok && !row.check) {
        EXPECT_EQ(Body(r), row.body);
      }
      if (row.check) row.check(c.get(), r);
      // Before the client closes: a close with unread bytes is a TCP reset,
      // which may drop what the peer has not read yet.
      if (row.peerSays) {
        EXPECT_TRUE(PeerSaid(&s, row.peerSays, before)) << s.Output().substr(before);
      }
    });
    // One GOAWAY at most: the exchange adds none after the engine's own.
    size_t goaway = s.Output().find("GOAWAY", before);
    if (goaway != std::string::npos) {
      EXPECT_EQ(s.Output().find("GOAWAY", goaway + 1), std::string::npos);
    }
    EXPECT_EQ(s.Output().find("ERROR", before), std::string::npos) << s.Output().substr(before);
  }
}

// The connection dies under four coroutines: the reader fails every record
// (waking the sleepers once each), and the connection is closed exactly once
// whoever returns last.
TEST_F(H2PeerTest, ConnectionLossUnderSharedRequests) {
  ServerProcess s;
  ASSERT_TRUE(Start(&s));
  std::unique_ptr<ZHttpClient> client;
  int failures = 0;
  int running = 4;
  RunCoroutines(4, [&](int, ZEventLoop* loop) {
    if (!client) client = H2Client(loop, 1);
    ZHttpResponse r;
    // A status of -1 is required as well, so the request must have been lost before its head, not
    // halfway through a body.
    if (!client->Get(Url(s.Port(), "/die").c_str(), &r, 10000) && r.status == -1) failures++;
    // The last coroutine to get here knows that the other three have returned from Get, so it can
    // use the client alone and then destroy it while the loop still exists.
    if (--running == 0) {
      // The client still works afterwards, on a new connection.
      ZHttpResponse again;
      // The lost connection must have been dropped from the client: if it were kept for reuse,
      // this request would fail with it.
      EXPECT_TRUE(client->Get(Url(s.Port(), "/ok").c_str(), &again, 10000)) << client->Results().lastError;
      EXPECT_EQ(Body(again), "hello");
      client.reset();
    }
  });
  EXPECT_EQ(failures, 4);
}

// http2Mode 2 speaks HTTP/2 on every TLS connection, whatever ALPN said;
// mode 1 without an "h2" answer stays with HTTP/1.1.
TEST_F(H2PeerTest, PriorKnowledgeOverTlsWithoutAlpn) {
  ServerProcess s;
  // The peer answers without ALPN, so the handshake gives the client no sign of HTTP/2, and mode 2
  // alone makes it speak the protocol.
  ASSERT_TRUE(Start(&s, false));
  RunInCoroutine([&](ZEventLoop* loop) {
    auto c = H2Client(loop, 2);
    ZHttpResponse r;
    ASSERT_TRUE(c->Get(Url(s.Port(), "/ok").c_str(), &r, 10000)) << c->Results().lastError;
    EXPECT_EQ(Str(r.httpVersion), "2");
    EXPECT_EQ(Body(r), "hello");
  });
}

// ---- Alt-Svc through nghttpx ------------------------------------------------

// The alternative is a second nghttpx whose default certificate names
// wrong.example: only a ClientHello naming "localhost" (the origin) gets the
// certificate that verifies.
TEST_F(NghttpdTest, AltSvcRouteToTheAlternative) {
  ZTEST_REQUIRE_PROGRAM("nghttpx");
  ServerProcess backend;
  // Both proxies forward to this one server over cleartext HTTP/2, so the page is the same by
  // either route and only the added header tells them apart.
  ASSERT_TRUE(Start(&backend, {}, false));
  ztest::TempDir logs("nghttpx");
  // Starts an nghttpx that adds one response header. The empty configuration keeps the machine's
  // own settings out. certs ends with the default key and certificate as plain arguments, while
  // --subcert adds a pair that is chosen by the name in the ClientHello.
  auto proxy = [&](ServerProcess* p, const std::string& name, const std::string& header,
                   std::vector<std::string> certs) {
    std::vector<std::string> argv = {"nghttpx", "--conf=/dev/null", "--single-thread", "--no-ocsp",
                                     "--frontend=127.0.0.1,{port}",
                                     "--backend=127.0.0.1," + std::to_string(backend.Port()) + ";;proto=h2",
                                     "--add-response-header=" + header, "--errorlog-file=" + logs.File(name + ".err"),
                                     "--accesslog-file=" + logs.File(name + ".acc")};
    argv.insert(argv.end(), certs.begin(), certs.end());
    return p->Start(argv, "") && WaitListening(p);
  };
  // Has to be started before the front, whose alt-svc header names this proxy's port.
  ServerProcess alternative;
  ASSERT_TRUE(proxy(&alternative, "alt", "x-via: alternative",
                    {"--subcert=" + PkiFile("leaf-p256.key") + ":" + PkiFile("leaf-p256.chain.pem"),
                     PkiFile("leaf-wronghost.key"), PkiFile("leaf-wronghost.chain.pem")}));
  ServerProcess front;
  ASSERT_TRUE(proxy(&front, "front",
                    "alt-svc: h2=\"127.0.0.1:" + std::to_string(alternative.Port()) + "\"; ma=3600",
                    {PkiFile("leaf-p256.key"), PkiFile("leaf-p256.chain.pem")}));
  // Each pass builds a new client, so the second one starts without the alternative learned in the
  // first.
  for (int enabled = 1; enabled >= 0; enabled--) {
    SCOPED_TRACE(enabled ? "altSvcEnabled" : "altSvcEnabled off");
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = H2Client(loop, 1);
      c->options.altSvcEnabled = static_cast<uint8_t>(enabled);
      ZHttpResponse first;
      ASSERT_TRUE(c->Get(Url(front.Port(), "/index.html").c_str(), &first, 10000)) << c->Results().lastError;
      ZString via;
      first.FindHeader(&via, "x-via");
      // The first request has to go to the origin, since the alternative becomes known only from
      // its answer. The front adds no x-via, so the value stays empty.
      EXPECT_EQ(Str(via), "");
      EXPECT_EQ(c->AltSvc() != nullptr && c->AltSvc()->Count() == 1, enabled == 1);
      // The kept connection serves the origin until it closes; a new one
      // takes the alternative.
      c->CloseTlsConnection();
      ZHttpResponse second;
      ASSERT_TRUE(c->Get(Url(front.Port(), "/index.html").c_str(), &second, 10000)) << c->Results().lastError;
      EXPECT_EQ(Body(second), "<p>h2</p>");
      second.FindHeader(&via, "x-via");
      // With the option off, the same steps must lead back to the front, so a new connection alone
      // does not change the route.
      EXPECT_EQ(Str(via), enabled ? "alternative" : "");
    });
  }
}

}  // namespace
