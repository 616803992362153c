// The wire clients against servers that try to hold them: rows without end,
// replies dripped a byte at a time, cursors that never finish. Each client
// must stop at its caps (the answer says truncated) with bounded memory, and
// give up at its request deadline with a text naming it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZHostilePeer.h"
#include "support/ZHostileServers.h"
#include "ZClasses/DB/Cql/ZCassandra.h"
#include "ZClasses/DB/Bolt/ZNeo4j.h"
#include "ZClasses/DB/Brokers/ZAMQP.h"
#include "ZClasses/DB/Brokers/ZKafka.h"
#include "ZClasses/DB/Brokers/ZNATS.h"
#include "ZClasses/DB/Brokers/ZNSQ.h"
#include "ZClasses/DB/Brokers/ZZooKeeper.h"
#include "ZClasses/DB/Http/ZObjectStorage.h"
#include "ZClasses/DB/Metrics/ZMetricSenders.h"
#include "ZClasses/DB/Mongo/ZMongoDB.h"
#include "ZClasses/DB/Memcached/ZMemcached.h"
#include "ZClasses/DB/Redis/ZRedis.h"
#include "ZClasses/DB/SqlServers/ZMssql.h"
#include "ZClasses/DB/SqlServers/ZMySQL.h"
#include "ZClasses/DB/SqlServers/ZPostgres.h"
#include "ZClasses/DB/ZResultCaps.h"

using namespace zulvar;
using ztest::HostileConn;
using ztest::WireProtocol;

namespace {

std::string Text(const ZString& s) { return std::string(s.Data(), static_cast<size_t>(s.Length())); }

// ---- the clients, each run as the application runs it

struct Outcome {
  bool ok = false;
  bool truncated = false;
  uint64_t held = 0;
  // The rows the answer says the server sent, and whether that is all.
  uint64_t total = 0;
  bool exact = true;
  std::string error;
  // The request's own time when the run reports it (a bridge answer's); -1:
  // the time is measured around the run.
  int64_t ms = -1;
};

Outcome RunMySql(int port, int timeoutMs) {
  ZMySQL client;
  Outcome o;
  if (!client.Connect("127.0.0.1", static_cast<uint16_t>(port), "u", "pw", "", timeoutMs)) {
    o.error = Text(client.LastError());
    return o;
  }
  ZMySQLResult r;
  o.ok = client.Query("SELECT c FROM t", &r);
  o.truncated = r.Truncated();
  o.held = r.RowCount();
  o.total = r.RowTotal();
  o.exact = r.RowTotalExact();
  o.error = Text(client.LastError());
  return o;
}

Outcome RunPostgres(int port, int timeoutMs) {
  ZPostgres client;
  Outcome o;
  if (!client.Connect("127.0.0.1", static_cast<uint16_t>(port), "u", "pw", "", timeoutMs)) {
    o.error = Text(client.LastError());
    return o;
  }
  ZSqlResult* r = client.Query("SELECT c FROM t");
  o.ok = r != nullptr;
  if (r) {
    o.truncated = r->Truncated();
    o.held = r->RowCount();
    o.total = r->RowTotal();
    o.exact = r->RowTotalExact();
  }
  delete r;
  o.error = Text(client.LastError());
  return o;
}

Outcome RunMssql(int port, int timeoutMs) {
  ZMSSQL client;
  Outcome o;
  if (!client.Connect("127.0.0.1", static_cast<uint16_t>(port), "sa", "pw", "", timeoutMs)) {
    o.error = Text(client.LastError());
    return o;
  }
  ZMssqlResult r;
  o.ok = client.Query("SELECT c FROM t", &r);
  o.truncated = r.Truncated();
  o.held = r.RowCount();
  o.total = r.RowTotal();
  o.exact = r.RowTotalExact();
  o.error = Text(client.LastError());
  return o;
}

Outcome RunCql(int port, int timeoutMs) {
  ZCassandra client;
  Outcome o;
  ZString password("pw");
  if (!client.Connect("127.0.0.1", port, "", password, timeoutMs)) {
    o.error = Text(client.LastError());
    return o;
  }
  ZCqlResult* r = client.Query("SELECT c FROM t", kCqlConsistencyOne);
  o.ok = r != nullptr;
  if (r) {
    o.truncated = r->Truncated();
    o.held = r->RowCount();
    o.total = r->RowTotal();
    o.exact = r->RowTotalExact();
  }
  delete r;
  o.error = Text(client.LastError());
  return o;
}

Outcome RunMongo(int port, int timeoutMs) {
  ZMongoDB client;
  Outcome o;
  if (!client.Connect("127.0.0.1", port, timeoutMs)) {
    o.error = Text(client.LastError());
    return o;
  }
  ZVariantList* docs = client.Find("db", "c", ZByteArray(), ZByteArray(), 0, 0);
  o.ok = docs != nullptr;
  if (docs) {
    o.held = docs->Count();
    docs->Release();
  }
  o.truncated = client.LastCursorTruncated();
  o.error = Text(client.LastError());
  return o;
}

Outcome RunZooKeeper(int port, int timeoutMs) {
  ZZooKeeper client;
  Outcome o;
  if (!client.Connect("127.0.0.1", static_cast<uint16_t>(port), 4000, timeoutMs)) {
    o.error = Text(client.LastError());
    return o;
  }
  ZVariantList* children = client.GetChildren("/", false);
  o.ok = children != nullptr;
  if (children) {
    o.held = children->Count();
    children->Release();
  }
  o.truncated = client.LastListTruncated();
  o.error = Text(client.LastError());
  return o;
}

// The other wire clients: one exchange each, for the deadline only.
Outcome RunRedis(int port, int timeoutMs) {
  ZRedis client;
  Outcome o;
  o.ok = client.Connect("127.0.0.1", port, timeoutMs) && client.Ping();
  o.error = Text(client.LastError());
  return o;
}

Outcome RunMemcached(int port, int timeoutMs) {
  ZMemcached client;
  Outcome o;
  o.ok = client.Connect("127.0.0.1", port, timeoutMs) && client.Get("k").tag != ZValue::kNil;
  o.error = Text(client.LastError());
  return o;
}

Outcome RunBolt(int port, int timeoutMs) {
  ZNeo4j client;
  Outcome o;
  ZString password("pw");
  o.ok = client.Connect("127.0.0.1", port, "neo4j", password, "", timeoutMs);
  o.error = Text(client.LastError());
  return o;
}

Outcome RunKafka(int port, int timeoutMs) {
  ZKafka client;
  Outcome o;
  o.ok = client.Connect("127.0.0.1", port, "t", timeoutMs) && !client.Metadata("topic").IsEmpty();
  o.error = Text(client.LastError());
  return o;
}

Outcome RunAmqp(int port, int timeoutMs) {
  ZAMQP client;
  Outcome o;
  ZString password("guest");
  o.ok = client.Connect("127.0.0.1", port, "guest", password, "/", timeoutMs);
  o.error = Text(client.LastError());
  return o;
}

Outcome RunNats(int port, int timeoutMs) {
  ZNATS client;
  Outcome o;
  o.ok = client.Connect("127.0.0.1", port, timeoutMs);
  o.error = Text(client.LastError());
  return o;
}

Outcome RunNsq(int port, int timeoutMs) {
  ZNSQ client;
  Outcome o;
  const uint8_t body[1] = {'m'};
  o.ok = client.Connect("127.0.0.1", port, timeoutMs) && client.Publish("topic", body, 1);
  o.error = Text(client.LastError());
  return o;
}

// ---- clients with a request too large for the socket's buffers

// About twice what the two sides' socket buffers hold together (4 MiB of
// send buffer at most here, the peer's small receive window), so the request
// only goes out as fast as the peer reads it.
constexpr size_t kLargeRequest = 8u << 20;

ZString Large(const char* head, char fill) {
  std::string s = head + std::string(kLargeRequest, fill) + (*head ? "'" : "");
  return ZString(s.data(), static_cast<int>(s.size()));
}

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Outcome SendRedis(int port, int timeoutMs) {
  const ZString value = Large("", 'v');
  ZRedis client;
  Outcome o;
  o.ok = client.Connect("127.0.0.1", port, timeoutMs) && client.Set("k", value);
  o.error = Text(client.LastError());
  return o;
}

Outcome SendMySql(int port, int timeoutMs) {
  const ZString sql = Large("SELECT '", 'q');
  ZMySQL client;
  ZMySQLResult r;
  Outcome o;
  o.ok = client.Connect("127.0.0.1", static_cast<uint16_t>(port), "u", "pw", "", timeoutMs) && client.Query(sql, &r);
  o.error = Text(client.LastError());
  return o;
}

Outcome SendPostgres(int port, int timeoutMs) {
  const ZString sql = Large("SELECT '", 'q');
  ZPostgres client;
  Outcome o;
  if (client.Connect("127.0.0.1", static_cast<uint16_t>(port), "u", "pw", "", timeoutMs)) {
    ZSqlResult* r = client.Query(sql);
    o.ok = r != nullptr;
    delete r;
  }
  o.error = Text(client.LastError());
  return o;
}

// An HTTP client over ZHttpLite: an object uploaded with one PUT.
Outcome SendS3Put(int port, int timeoutMs) {
  const ZByteArray object(static_cast<int>(kLargeRequest));
  ZObjectStorage client;
  Outcome o;
  o.ok = client.Connect("127.0.0.1", port, timeoutMs) &&
         client.PutObjectBytes("b", "k", object, "application/octet-stream");
  o.error = Text(client.LastError());
  return o;
}

// A sender with a socket of its own, outside the wire connection.
Outcome SendGraphite(int port, int timeoutMs) {
  const ZString path = Large("", 'p');
  ZGraphite client;
  Outcome o;
  o.ok = client.Connect("127.0.0.1", port, timeoutMs) && client.SendPlaintext(path, 1.0, 1);
  o.error = Text(client.LastError());
  return o;
}

// The application's redis SET through `zdev bridge --sequential`, then one
// more request, which must be answered too. The deadline is the engine's;
// the request's time is the one its answer reports, apart from starting the
// process and reading the long request line.
Outcome SendThroughBridge(int port, int) {
  ztest::BridgeSession session;
  std::vector<std::string> a = session.Run({
      ztest::BridgeSession::Save(1, "r1", "redis", port, "", ""),
      ztest::BridgeSession::Execute(2, "r1", "set", "k", std::string(kLargeRequest, 'v')),
      R"({"t":"req","id":3,"m":"db.history"})",
  });
  Outcome o;
  o.ok = ztest::Has(a[1], R"("ok":true)");
  o.error = ztest::Has(a[2], R"({"t":"res","id":3,"r":[)") ? a[1] : "the next request was not answered: " + a[2];
  const size_t at = a[1].find(R"("durationMs":)");
  o.ms = at == std::string::npos ? INT64_MAX : std::strtoll(a[1].c_str() + at + 13, nullptr, 10);
  return o;
}

using Runner = Outcome (*)(int port, int timeoutMs);

struct Timed {
  Outcome outcome;
  Clock::time_point start;
  Clock::time_point end;
  // The whole run, or the time the run reported.
  int64_t Ms() const {
    return outcome.ms >= 0 ? outcome.ms : std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  }
};

// Every run at once, each against its own peer, so a table costs its longest
// deadline rather than the sum of them.
std::vector<Timed> SideBySide(const std::vector<std::function<Outcome()>>& runs) {
  std::vector<Timed> out(runs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      out[i].start = Clock::now();
      out[i].outcome = runs[i]();
      out[i].end = Clock::now();
    });
  }
  for (std::thread& t : threads) t.join();
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in the sanitizer's quarantine, so resident memory says
// nothing about what the client holds.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
constexpr uint64_t kMemoryBound = 150ull * 1024 * 1024;

}  // namespace

// Rows without end: every client stops keeping rows at its caps, inside its
// deadline, with bounded memory, and says the answer was cut. A client that
// reads on to count the rest (MySQL, PostgreSQL) does so until its deadline
// and then says its total is a lower bound; the others stop at once, and a
// total they did not count is a lower bound too.
TEST(HostileServers, EndlessRowsStopAtTheCaps) {
  const std::string kiloDoc = ztest::MongoTextDocument(1000);
  struct Case {
    const char* name;
    std::function<void(HostileConn&)> server;
    Runner run;
    uint64_t minHeld;
    bool readsOn;
    bool hasTotal;
  };
  const Case cases[] = {
      {"mysql", ztest::MySqlEndlessRows, RunMySql, kResultMaxRows, true, true},
      // One row past the byte cap is not read at all, only skipped.
      {"mysql one endless row", ztest::MySqlEndlessRow, RunMySql, 0, true, true},
      {"postgres", ztest::PostgresEndlessRows, RunPostgres, kResultMaxRows, true, true},
      {"mssql", ztest::TdsEndlessRows, RunMssql, kResultMaxRows, false, true},
      {"cql", ztest::CqlEndlessPages, RunCql, kResultMaxRows, false, true},
      // 1 KiB documents: the 64 MiB cap comes before the documents cap.
      {"mongodb", [&kiloDoc](HostileConn& c) { ztest::MongoEndlessCursor(c, 1000, 1000, kiloDoc); }, RunMongo,
       60000, false, false},
      {"zookeeper", ztest::ZooKeeperHugeChildList, RunZooKeeper, kResultMaxRows, false, false},
  };
  constexpr int kDeadlineMs = 20000;
  constexpr int kReadOnDeadlineMs = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::HostilePeer peer(c.server);
    ASSERT_TRUE(peer.Start());
    ztest::RssWatch memory;
    auto start = std::chrono::steady_clock::now();
    const int deadline = c.readsOn ? kReadOnDeadlineMs : kDeadlineMs;
    Outcome o = c.run(peer.Port(), deadline);
    int64_t ms = MsSince(start);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.truncated);
    EXPECT_GE(o.held, c.minHeld);
    if (c.hasTotal) {
      EXPECT_FALSE(o.exact);
      EXPECT_GE(o.total, o.held);
    }
    if (c.readsOn) {
      EXPECT_GT(o.total, o.held);
      EXPECT_NE(o.error.find("deadline of 2000 ms passed"), std::string::npos) << o.error;
      EXPECT_LT(ms, deadline + 2000);
    } else {
      EXPECT_LT(ms, deadline);
    }
    if (kMeasureMemory) {
      EXPECT_LT(memory.PeakGrowth(), kMemoryBound);
    }
  }
}

// A reply dripped a byte every 80 ms never lets a single receive time out;
// the request still ends at its deadline, with a text naming it.
TEST(HostileServers, DripEndsAtTheDeadline) {
  struct Case {
    const char* name;
    WireProtocol protocol;
    Runner run;
  };
  const Case cases[] = {
      {"mysql", WireProtocol::kMySql, RunMySql},       {"postgres", WireProtocol::kPostgres, RunPostgres},
      {"mssql", WireProtocol::kTds, RunMssql},         {"cql", WireProtocol::kCql, RunCql},
      {"mongodb", WireProtocol::kMongo, RunMongo},     {"zookeeper", WireProtocol::kZooKeeper, RunZooKeeper},
      // Every other wire client has the same deadline.
      {"redis", WireProtocol::kRedis, RunRedis},       {"memcached", WireProtocol::kMemcached, RunMemcached},
      {"bolt", WireProtocol::kBolt, RunBolt},          {"kafka", WireProtocol::kKafka, RunKafka},
      {"amqp", WireProtocol::kAmqp, RunAmqp},          {"nats", WireProtocol::kNats, RunNats},
      {"nsq", WireProtocol::kNsq, RunNsq},
  };
  constexpr int kDeadlineMs = 500;
  std::vector<std::unique_ptr<ztest::HostilePeer>> peers;
  std::vector<std::function<Outcome()>> runs;
  for (const Case& c : cases) {
    WireProtocol protocol = c.protocol;
    peers.push_back(std::make_unique<ztest::HostilePeer>(
        [protocol](HostileConn& conn) { ztest::DripReply(conn, protocol, 80); }));
    ASSERT_TRUE(peers.back()->Start());
    runs.push_back([&c, port = peers.back()->Port()] { return c.run(port, kDeadlineMs); });
  }
  std::vector<Timed> done = SideBySide(runs);
  for (size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(done[i].outcome.ok);
    EXPECT_NE(done[i].outcome.error.find("deadline of 500 ms passed"), std::string::npos) << done[i].outcome.error;
    EXPECT_GE(done[i].Ms(), kDeadlineMs - 50);
    // A SQL client asks the server to stop the statement and awaits its
    // answer for a moment more.
    EXPECT_LT(done[i].Ms(), kDeadlineMs + kStatementStopGraceMs + 2000);
  }
}

// A peer that reads the request a few KiB at a time lets every send() make
// headway, so no single send ever runs out its wait; the request still ends
// at its deadline, with a text naming it.
TEST(HostileServers, SlowReaderEndsTheSendAtTheDeadline) {
  const std::function<bool(HostileConn&)> noLogin = [](HostileConn&) { return true; };
  struct Case {
    const char* name;
    std::function<bool(HostileConn&)> login;
    Runner run;
    int deadlineMs;
  };
  const Case cases[] = {
      {"redis SET", noLogin, SendRedis, 2000},
      {"mysql COM_QUERY", ztest::MySqlLogin, SendMySql, 2000},
      {"postgres Query", ztest::PostgresLogin, SendPostgres, 2000},
      {"s3 PUT over ZHttpLite", noLogin, SendS3Put, 2000},
      {"graphite line", noLogin, SendGraphite, 2000},
      // The execute engine connects with its 5000 ms time-out.
      {"bridge db.execute redis set", noLogin, SendThroughBridge, 5000},
  };
  constexpr size_t kCount = sizeof cases / sizeof cases[0];
  // When each peer took in its first byte: every deadline is armed by then,
  // so the time from there is what the peer can hold, without the work a
  // client does before its first send (forming an 8 MiB request is slow on
  // a loaded machine, and no wait is involved).
  std::atomic<int64_t> firstByte[kCount];
  std::vector<std::unique_ptr<ztest::HostilePeer>> peers;
  std::vector<std::function<Outcome()>> runs;
  for (size_t i = 0; i < kCount; ++i) {
    const Case& c = cases[i];
    firstByte[i] = 0;
    auto login = c.login;
    std::atomic<int64_t>* first = &firstByte[i];
    peers.push_back(std::make_unique<ztest::HostilePeer>([login, first](HostileConn& conn) {
      if (login(conn)) conn.DrainSlowly(4096, 50, first);
    }));
    ASSERT_TRUE(peers.back()->Start());
    runs.push_back([&c, port = peers.back()->Port()] { return c.run(port, c.deadlineMs); });
  }
  std::vector<Timed> done = SideBySide(runs);
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(cases[i].name);
    const Timed& t = done[i];
    const int deadline = cases[i].deadlineMs;
    EXPECT_FALSE(t.outcome.ok);
    const std::string text = "deadline of " + std::to_string(deadline) + " ms passed";
    EXPECT_NE(t.outcome.error.find(text), std::string::npos) << t.outcome.error;
    EXPECT_GE(t.Ms(), deadline - 50);
    // The time the peer held the request: from its first byte on (a client
    // whose deadline ran out while it formed the request gave it none).
    int64_t held = t.Ms();
    if (t.outcome.ms < 0) {
      const int64_t endMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.end.time_since_epoch()).count();
      held = firstByte[i] != 0 ? endMs - firstByte[i] : 0;
    }
    EXPECT_LT(held, deadline + 2000);
  }
}

// A cursor that answers every getMore with an empty batch and a live id is
// followed for a bounded number of rounds, then given up as cut.
TEST(HostileServers, MongoEmptyBatchesStop) {
  ztest::HostilePeer peer([](HostileConn& c) { ztest::MongoEndlessCursor(c, 0, 0, ztest::MongoTextDocument(8)); });
  ASSERT_TRUE(peer.Start());
  Outcome o = RunMongo(peer.Port(), 20000);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(o.held, 0u);
}

// 100,000 documents in one batch are read in one pass: the bound is far
// above a linear read and far below the quadratic one (tens of seconds).
TEST(HostileServers, MongoLargeBatchIsLinear) {
  ztest::HostilePeer peer([](HostileConn& c) { ztest::MongoOneBatch(c, 100000); });
  ASSERT_TRUE(peer.Start());
  auto start = std::chrono::steady_clock::now();
  Outcome o = RunMongo(peer.Port(), 20000);
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_FALSE(o.truncated);
  EXPECT_EQ(o.held, 100000u);
  EXPECT_LT(MsSince(start), 5000);
}
