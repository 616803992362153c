// The wire clients against servers that try to hold them: rows without end,
// replies dripped a byte at a time, cursors that never finish. Each client
// must stop at its caps (the answer says truncated) with bounded memory, and
// give up at its request deadline with a text naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ZHostilePeer.h"
#include "support/ZHostileServers.h"
#include "ZClasses/DB/Cql/ZCassandra.h"
#include "ZClasses/DB/Bolt/ZNeo4j.h"
#include "ZClasses/DB/Brokers/ZAMQP.h"
#include "ZClasses/DB/Brokers/ZKafka.h"
#include "ZClasses/DB/Brokers/ZNATS.h"
#include "ZClasses/DB/Brokers/ZNSQ.h"
#include "ZClasses/DB/Brokers/ZZooKeeper.h"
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
  std::string error;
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

using Runner = Outcome (*)(int port, int timeoutMs);

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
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

// Rows without end: every client stops at its caps, inside its deadline, with
// bounded memory, and says the answer was cut.
TEST(HostileServers, EndlessRowsStopAtTheCaps) {
  const std::string kiloDoc = ztest::MongoTextDocument(1000);
  struct Case {
    const char* name;
    std::function<void(HostileConn&)> server;
    Runner run;
    uint64_t minHeld;
  };
  const Case cases[] = {
      {"mysql", ztest::MySqlEndlessRows, RunMySql, kResultMaxRows},
      // One row past the byte cap is not read at all.
      {"mysql one endless row", ztest::MySqlEndlessRow, RunMySql, 0},
      {"postgres", ztest::PostgresEndlessRows, RunPostgres, kResultMaxRows},
      {"mssql", ztest::TdsEndlessRows, RunMssql, kResultMaxRows},
      {"cql", ztest::CqlEndlessPages, RunCql, kResultMaxRows},
      // 1 KiB documents: the 64 MiB cap comes before the documents cap.
      {"mongodb", [&kiloDoc](HostileConn& c) { ztest::MongoEndlessCursor(c, 1000, 1000, kiloDoc); }, RunMongo,
       60000},
      {"zookeeper", ztest::ZooKeeperHugeChildList, RunZooKeeper, kResultMaxRows},
  };
  constexpr int kDeadlineMs = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ztest::HostilePeer peer(c.server);
    ASSERT_TRUE(peer.Start());
    ztest::RssWatch memory;
    auto start = std::chrono::steady_clock::now();
    Outcome o = c.run(peer.Port(), kDeadlineMs);
    int64_t ms = MsSince(start);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.truncated);
    EXPECT_GE(o.held, c.minHeld);
    EXPECT_LT(ms, kDeadlineMs);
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
  // The clients wait side by side (each against its own server), so the
  // table costs one deadline, not thirteen.
  constexpr size_t kCount = sizeof cases / sizeof cases[0];
  std::vector<std::unique_ptr<ztest::HostilePeer>> peers;
  for (const Case& c : cases) {
    WireProtocol protocol = c.protocol;
    peers.push_back(std::make_unique<ztest::HostilePeer>(
        [protocol](HostileConn& conn) { ztest::DripReply(conn, protocol, 80); }));
    ASSERT_TRUE(peers.back()->Start());
  }
  Outcome outcomes[kCount];
  int64_t took[kCount] = {};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kCount; ++i) {
    clients.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      outcomes[i] = cases[i].run(peers[i]->Port(), kDeadlineMs);
      took[i] = MsSince(start);
    });
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(outcomes[i].ok);
    EXPECT_NE(outcomes[i].error.find("deadline of 500 ms passed"), std::string::npos) << outcomes[i].error;
    EXPECT_GE(took[i], kDeadlineMs - 50);
    EXPECT_LT(took[i], kDeadlineMs + 2000);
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
