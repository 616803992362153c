// What the page says of a command or request whose answer the engine's
// 5000 ms deadline came before, outside the SQL servers: a write that went
// out may still be applied by the server, and the page says so; a read, or a
// write that never fully left, stays a plain time-out. Against scripted
// servers that never answer (or end the connection unanswered), and the
// lab's Redis running scripts past the deadline.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TKDB/Engine/Engines.h"
#include "ZClasses/DB/Redis/ZRedis.h"
#include "support/ZAmqpScript.h"
#include "support/ZLab.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

using zulvar::ZString;

namespace {

constexpr char kMayComplete[] = "已超过截止时间 (5000 ms), 服务器未应答: 服务器可能仍会完成该命令";
constexpr char kRequestMayComplete[] = "已超过截止时间 (5000 ms), 服务器未应答: 服务器可能仍会完成该请求";
constexpr char kStatementMayComplete[] = "已超过截止时间 (5000 ms), 服务器未应答: 服务器可能仍会完成该语句";
constexpr char kTimedOut[] = "deadline of 5000 ms passed";

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

ConnectionRecord Server(const char* type, int port, const char* target = "", const char* extra = "") {
  ConnectionRecord c;
  c.id = "k1";
  c.name = "kv";
  c.typeKey = type;
  c.host = "127.0.0.1";
  c.port = port;
  c.target = target;
  c.extra = extra;
  return c;
}

bool Exec(const ConnectionRecord& c, const char* action, const std::string& statement, const std::string& payload,
          ExecutionResult* r) {
  return ExecuteConnection(c, "", action, "", ZString(statement.data(), static_cast<int>(statement.size())),
                           ZString(payload.data(), static_cast<int>(payload.size())), r);
}

std::string Resp(const std::vector<std::string>& words) {
  std::vector<ZString> args;
  for (size_t i = 1; i < words.size(); i++) args.emplace_back(words[i].data(), static_cast<int>(words[i].size()));
  zulvar::ZByteArray bytes =
      zulvar::ZRedis::EncodeCommand(words[0].c_str(), args.data(), static_cast<int>(args.size()));
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

std::string RedisCli(int port, const std::string& args) {
  std::string out;
  ztest::RunCommand("redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " " + args, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// Servers that read the whole command and never answer: the key-value
// stores, MongoDB, and the brokers whose sends await an answer. All run at once, as
// requests of the pool may, so the table costs one deadline.
TEST(WritesPastDeadline, KeyValueDocumentAndBrokerCommandsWhoseAnswerNeverCame) {
  struct Case {
    const char* type;
    const char* action;
    std::string statement;
    std::string payload;
    std::string request;  // the bytes the server reads before it goes quiet (empty: any)
    const char* summary;
  };
  const std::string eval = "#!lua flags=no-writes\nreturn redis.call('GET', KEYS[1])";
  std::vector<Case> cases = {
      {"redis", "set", "k", "v", Resp({"SET", "k", "v"}), kMayComplete},
      {"redis", "incr", "n", "", Resp({"INCR", "n"}), kMayComplete},
      {"redis", "del", "k", "", Resp({"DEL", "k"}), kMayComplete},
      {"redis", "publish", "ch", "m", Resp({"PUBLISH", "ch", "m"}), kMayComplete},
      {"redis", "get", "k", "", Resp({"GET", "k"}), kTimedOut},
      {"redis", "ttl", "k", "", Resp({"TTL", "k"}), kTimedOut},
      {"redis", "command", "SUNIONSTORE d a b", "", Resp({"SUNIONSTORE", "d", "a", "b"}), kMayComplete},
      {"redis", "command", "sunion a b", "", Resp({"sunion", "a", "b"}), kTimedOut},
      {"redis", "command", "EVAL \"return redis.call('INCR', KEYS[1])\" 1 n", "",
       Resp({"EVAL", "return redis.call('INCR', KEYS[1])", "1", "n"}), kMayComplete},
      {"redis", "command", "EVAL \"" + eval + "\" 1 k", "", Resp({"EVAL", eval, "1", "k"}), kTimedOut},
      {"redis", "command", "GET \"SET k v\"", "", Resp({"GET", "SET k v"}), kTimedOut},
      {"memcached", "set", "k", "v", "set k 0 0 1\r\nv\r\n", kMayComplete},
      {"memcached", "incr", "n", "", "incr n 1\r\n", kMayComplete},
      {"memcached", "del", "k", "", "delete k\r\n", kMayComplete},
      {"memcached", "get", "k", "", "get k\r\n", kTimedOut},
      {"mongodb", "insert", "users", "{\"a\":1}", "", kMayComplete},
      {"mongodb", "count", "users", "", "", kTimedOut},
      {"kafka", "produce", "t", "m", "", kRequestMayComplete},
      {"kafka", "fetch", "t", "", "", kTimedOut},
      {"nsq", "publish", "t", "m", "", kRequestMayComplete},
      {"nsq", "consume_once", "t", "", "", kTimedOut},
  };
  std::vector<std::unique_ptr<ztest::ScriptedPeer>> peers;
  std::vector<ExecutionResult> results(cases.size());
  std::vector<std::thread> runs;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<ztest::ScriptedPeer>());
    if (!c.request.empty()) peers.back()->Expect(c.request);
    peers.back()->ExpectClose();
    ASSERT_TRUE(peers.back()->Start());
  }
  for (size_t i = 0; i < cases.size(); i++) {
    runs.emplace_back([&, i] {
      Exec(Server(cases[i].type, peers[i]->Port()), cases[i].action, cases[i].statement, cases[i].payload,
           &results[i]);
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(std::string(cases[i].type) + " " + cases[i].action + " " + cases[i].statement);
    EXPECT_FALSE(results[i].ok);
    EXPECT_EQ(S(results[i].status), "ERROR");
    EXPECT_EQ(S(results[i].summary), cases[i].summary);
    EXPECT_TRUE(peers[i]->Finish()) << peers[i]->Error();
  }
}

namespace {

// The server's side of each broker publish below, up to the last byte of
// what the client sends; the server then stays quiet.
void NatsUpToTheRequest(ztest::ScriptedPeer* peer) {
  peer->Send("INFO {}\r\n").ExpectUntil("PING\r\n").Send("PONG\r\n").ExpectUntil("PING\r\n");
}

void AmqpPublishFrames(ztest::ScriptedPeer* peer) {
  peer->ExpectUntil("\xCE").ExpectUntil("\xCE").ExpectUntil("\xCE");  // method, header and body frames
}

void AmqpUpToTheConfirm(ztest::ScriptedPeer* peer) {
  ztest::AmqpScriptLogin(peer, ztest::AmqpStart(ztest::AmqpConfirmsProperties()), ztest::AmqpTune(131072));
  peer->Expect(ztest::AmqpMethod(1, 85, 10, std::string(1, '\0'))).Send(ztest::AmqpMethod(1, 85, 11, ""));
  AmqpPublishFrames(peer);
}

void AmqpUpToTheRoundTrip(ztest::ScriptedPeer* peer) {
  ztest::AmqpScriptLogin(peer, ztest::AmqpStart(""), ztest::AmqpTune(131072));
  AmqpPublishFrames(peer);
  peer->ExpectUntil("\xCE");  // Basic.Qos
}

}  // namespace

// Brokers whose publish waits for the server's word on it (NATS: the PONG
// after the PUB; AMQP: the confirm, or the round trip after the publish on
// a broker without confirms), against servers that log the client in, read
// the whole publish and never answer. A NATS SUB is no write.
TEST(WritesPastDeadline, BrokerPublishesWhoseAnswerNeverCame) {
  const struct {
    const char* type;
    const char* action;
    void (*script)(ztest::ScriptedPeer* peer);
    const char* summary;
  } cases[] = {
      {"nats", "publish", NatsUpToTheRequest, kRequestMayComplete},
      {"nats", "sub_once", NatsUpToTheRequest, kTimedOut},
      {"amqp", "publish", AmqpUpToTheConfirm, kRequestMayComplete},
      {"amqp", "publish", AmqpUpToTheRoundTrip, kRequestMayComplete},
  };
  constexpr size_t kCount = sizeof cases / sizeof cases[0];
  std::vector<std::unique_ptr<ztest::ScriptedPeer>> peers;
  std::vector<ExecutionResult> results(kCount);
  std::vector<std::thread> runs;
  for (const auto& c : cases) {
    peers.push_back(std::make_unique<ztest::ScriptedPeer>());
    c.script(peers.back().get());
    peers.back()->ExpectClose();
    ASSERT_TRUE(peers.back()->Start());
  }
  for (size_t i = 0; i < kCount; i++) {
    runs.emplace_back([&, i] {
      ConnectionRecord c = Server(cases[i].type, peers[i]->Port());
      c.username = "u";
      ExecuteConnection(c, "pw", cases[i].action, "", "subject", "m", &results[i]);
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < kCount; i++) {
    SCOPED_TRACE(std::string(cases[i].type) + " " + cases[i].action + " (case " + std::to_string(i) + ")");
    EXPECT_FALSE(results[i].ok);
    EXPECT_EQ(S(results[i].summary), cases[i].summary);
    EXPECT_TRUE(peers[i]->Finish()) << peers[i]->Error();
  }
}

// A NATS server that reads the whole PUB and its PING and then ends the
// connection without a word may have delivered the message: the page says
// so, as it does past the deadline. A refusal before the end stays the
// server's, and a SUB that loses its connection changed nothing.
TEST(WritesPastDeadline, NatsPublishesWhoseConnectionEndedBeforeTheAnswer) {
  const char* lost = "服务器未应答: 服务器可能仍会完成该请求";
  struct Case {
    const char* action;
    const char* before;  // what the server sends before it ends the connection
    bool reset;
    std::string summary;
  } cases[] = {
      {"publish", "", false, std::string("连接已关闭 (connection closed), ") + lost},
      {"publish", "", true, std::string("连接已关闭 (recv failed), ") + lost},
      {"publish", "-ERR 'Permissions Violation for Publish to \"subject\"'\r\n", false,
       "NATS PUB 失败: Permissions Violation for Publish to \"subject\""},
      {"sub_once", "", false, "connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.reset ? " reset" : " closed") + " after [" + c.before + "]");
    ztest::ScriptedPeer peer;
    NatsUpToTheRequest(&peer);
    if (*c.before) peer.Send(c.before);
    if (c.reset) {
      peer.Reset();
    } else {
      peer.Close();
    }
    ASSERT_TRUE(peer.Start());
    ExecutionResult result;
    EXPECT_FALSE(ExecuteConnection(Server("nats", peer.Port()), "", c.action, "", "subject", "m", &result));
    EXPECT_EQ(S(result.summary), c.summary);
    EXPECT_TRUE(peer.Finish()) << peer.Error();
  }
}

// A cluster whose slot map names one node that reads the command routed to
// it and never answers: the same rule through the cluster's routing.
TEST(WritesPastDeadline, RedisClusterCommandsWhoseAnswerNeverCame) {
  struct Case {
    const char* action;
    const char* statement;
    const char* payload;
    std::vector<std::string> routed;
    const char* summary;
  } cases[] = {
      {"set", "k", "v", {"SET", "k", "v"}, kMayComplete},
      {"get", "k", "", {"GET", "k"}, kTimedOut},
      {"command", "SINTERSTORE {t}d {t}a {t}b", "", {"SINTERSTORE", "{t}d", "{t}a", "{t}b"}, kMayComplete},
      {"command", "SINTER {t}a {t}b", "", {"SINTER", "{t}a", "{t}b"}, kTimedOut},
  };
  constexpr size_t kCount = sizeof cases / sizeof cases[0];
  std::vector<std::unique_ptr<ztest::ScriptedPeer>> nodes, seeds;
  for (const Case& c : cases) {
    nodes.push_back(std::make_unique<ztest::ScriptedPeer>());
    nodes.back()->Expect(Resp(c.routed)).ExpectClose();
    ASSERT_TRUE(nodes.back()->Start());
    const std::string port = std::to_string(nodes.back()->Port());
    seeds.push_back(std::make_unique<ztest::ScriptedPeer>());
    seeds.back()
        ->Expect(Resp({"CLUSTER", "SLOTS"}))
        .Send("*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:" + port + "\r\n")
        .ExpectClose();
    ASSERT_TRUE(seeds.back()->Start());
  }
  std::vector<ExecutionResult> results(kCount);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < kCount; i++) {
    runs.emplace_back([&, i] {
      Exec(Server("redis_cluster", seeds[i]->Port()), cases[i].action, cases[i].statement, cases[i].payload,
           &results[i]);
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < kCount; i++) {
    SCOPED_TRACE(std::string(cases[i].action) + " " + cases[i].statement);
    EXPECT_EQ(S(results[i].summary), cases[i].summary);
    EXPECT_TRUE(nodes[i]->Finish()) << nodes[i]->Error();
    EXPECT_TRUE(seeds[i]->Finish()) << seeds[i]->Error();
  }
}

// HTTP services that read the whole request and never answer, all at once:
// the analytics and time-series services, and one or two of each other
// family (key-value, document, graph, vector, object storage).
TEST(WritesPastDeadline, HttpRequestsWhoseAnswerNeverCame) {
  struct Case {
    const char* type;
    const char* extra;  // an InfluxDB organisation picks the 2.x API and Flux
    const char* action;
    const char* statement;
    const char* payload;
    const char* summary;
  } cases[] = {
      {"influxdb", "", "query", "SELECT v INTO m2 FROM m", "", kStatementMayComplete},
      {"influxdb", "", "query", "SELECT v FROM m WHERE t = 'INTO'", "", kTimedOut},
      {"influxdb", "", "query", "DROP MEASUREMENT m", "", kStatementMayComplete},
      {"influxdb", "", "write", "", "m v=1", kRequestMayComplete},
      {"influxdb", "org", "query", "from(bucket: \"b\") |> range(start: -1h) |> to(bucket: \"c\")", "",
       kStatementMayComplete},
      {"influxdb", "org", "query", "from(bucket: \"b\") |> range(start: -1h)", "", kTimedOut},
      {"clickhouse", "", "query", "INSERT INTO t SELECT * FROM s", "", kStatementMayComplete},
      {"clickhouse", "", "query", "SELECT count() FROM s", "", kTimedOut},
      {"clickhouse", "", "insert", "INSERT INTO t FORMAT TSV", "1\n", kRequestMayComplete},
      {"elasticsearch", "", "index", "1", "{\"a\":1}", kRequestMayComplete},
      {"elasticsearch", "", "search", "{}", "", kTimedOut},
      {"tdengine", "", "write_line", "", "m v=1", kRequestMayComplete},
      {"tdengine", "", "query", "SELECT * FROM m", "", kTimedOut},
      {"etcd", "", "set", "/k", "v", kRequestMayComplete},
      {"arangodb", "", "query", "FOR d IN users INSERT {a: 1} INTO log", "", kStatementMayComplete},
      {"arangodb", "", "query", "FOR d IN users FILTER d.a == 'INSERT' RETURN d", "", kTimedOut},
      {"janusgraph", "", "query", "g.V().count()", "", kTimedOut},
      {"janusgraph", "", "raw", "{\"gremlin\": \"g.addV('person')\"}", "", kStatementMayComplete},
      {"janusgraph", "", "raw", "{\"gremlin\": \"g.V().count()\"}", "", kTimedOut},
      {"qdrant", "", "upsert", "", "{\"points\":[]}", kRequestMayComplete},
      {"object_storage", "", "put", "k", "v", kRequestMayComplete},
      {"object_storage", "", "get", "k", "", kTimedOut},
      {"opentsdb", "", "put", "", "{\"metric\":\"m\",\"timestamp\":1,\"value\":1,\"tags\":{\"h\":\"a\"}}",
       kRequestMayComplete},
  };
  constexpr size_t kCount = sizeof cases / sizeof cases[0];
  std::vector<std::unique_ptr<ztest::ScriptedPeer>> peers;
  std::vector<ExecutionResult> results(kCount);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < kCount; i++) {
    peers.push_back(std::make_unique<ztest::ScriptedPeer>());
    peers.back()->ExpectUntil("\r\n\r\n").ExpectClose();
    ASSERT_TRUE(peers.back()->Start());
  }
  for (size_t i = 0; i < kCount; i++) {
    runs.emplace_back([&, i] {
      Exec(Server(cases[i].type, peers[i]->Port(), "db", cases[i].extra), cases[i].action, cases[i].statement,
           cases[i].payload, &results[i]);
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < kCount; i++) {
    SCOPED_TRACE(std::string(cases[i].type) + " " + cases[i].action + " " + cases[i].statement);
    EXPECT_FALSE(results[i].ok);
    EXPECT_EQ(S(results[i].status), "ERROR");
    EXPECT_EQ(S(results[i].summary), cases[i].summary);
    EXPECT_TRUE(peers[i]->Finish()) << peers[i]->Error();
  }
}

// The request the page said InfluxDB may still complete is a whole write of
// its own: replayed to the lab's InfluxDB, as a server that got to it late
// would run it, its SELECT ... INTO writes every point it selects.
TEST(WritesPastDeadline, AnInfluxDbSelectIntoThePageSaidMayCompleteWrites) {
  int influx = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_INFLUXDB_PORT", influx);
  const std::string base = "curl -sS http://127.0.0.1:" + std::to_string(influx);
  std::string out;
  const std::string setUp = base + "/query --data-urlencode 'q=DROP DATABASE deadline_into' && " + base +
                            "/query --data-urlencode 'q=CREATE DATABASE deadline_into' && " +
                            "printf 'm v=1 1\\nm v=2 2\\nm v=3 3' | " + base +
                            "/write?db=deadline_into --data-binary @-";
  ASSERT_EQ(ztest::RunCommand(setUp, &out), 0) << out;
  ztest::ScriptedPeer late;
  late.ExpectUntil("\r\n\r\n").ExpectClose();
  ASSERT_TRUE(late.Start());
  ExecutionResult r;
  EXPECT_FALSE(Exec(Server("influxdb", late.Port(), "deadline_into"), "query", "SELECT v INTO m2 FROM m", "", &r));
  EXPECT_EQ(S(r.summary), kStatementMayComplete);
  ASSERT_TRUE(late.Finish()) << late.Error();
  const std::string request = late.Received();
  const size_t path = request.find(' ') + 1;
  const size_t end = request.find(' ', path);
  ASSERT_EQ(request.compare(0, path, "GET "), 0) << request;
  ASSERT_NE(end, std::string::npos) << request;
  ASSERT_EQ(ztest::RunCommand(base + ztest::ShellQuote(request.substr(path, end - path)), &out), 0) << out;
  ASSERT_EQ(ztest::RunCommand(base + "/query --data-urlencode db=deadline_into --data-urlencode "
                                     "'q=SELECT count(v) FROM m2'",
                              &out),
            0);
  EXPECT_NE(out.find("\"values\":[[\"1970-01-01T00:00:00Z\",3]]"), std::string::npos) << out;
  ztest::RunCommand(base + "/query --data-urlencode 'q=DROP DATABASE deadline_into'", &out);
}

// A SET too large to leave before the deadline, to a server that reads
// nothing: the command never reached the server whole, so nothing can be
// applied and the failure is the plain time-out.
TEST(WritesPastDeadline, AWriteThatNeverLeftWholeIsAPlainTimeOut) {
  ztest::ScriptedPeer peer;
  peer.WaitRelease().ExpectClose();
  ASSERT_TRUE(peer.Start());
  ExecutionResult r;
  EXPECT_FALSE(Exec(Server("redis", peer.Port()), "set", "big", std::string(64 << 20, 'x'), &r));
  peer.Release();
  EXPECT_EQ(S(r.summary), kTimedOut);
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

// The lab's Redis runs each script past the deadline. A script that wrote
// before it went on is applied after the page answered, as the page says it
// may be; a script declared read-only is a plain time-out. The busy server
// holds every other command until the script ends, so one command waits for
// that end.
TEST(WritesPastDeadline, ScriptsRunningPastTheDeadlineOnTheLabRedis) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_REDIS_BUSY_PORT", port);
  const std::string spin =
      "local t0 = redis.call('TIME') "
      "repeat local t = redis.call('TIME') until (t[1] - t0[1]) * 1000000 + (t[2] - t0[2]) > 6500000 "
      "return 1";
  ASSERT_EQ(RedisCli(port, "DEL deadline:counter"), "0") << "the lab's Redis is not ready";
  struct Case {
    std::string script;
    const char* summary;
    const char* counterAfter;
  } cases[] = {
      {"redis.call('INCR', KEYS[1]) " + spin, kMayComplete, "1"},
      {"#!lua flags=no-writes\nlocal v = redis.call('GET', KEYS[1]) " + spin, kTimedOut, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ExecutionResult r;
    EXPECT_FALSE(Exec(Server("redis", port), "command", "EVAL \"" + c.script + "\" 1 deadline:counter", "", &r));
    EXPECT_EQ(S(r.summary), c.summary);
    EXPECT_EQ(RedisCli(port, "GET deadline:counter"), c.counterAfter);
  }
  RedisCli(port, "DEL deadline:counter");
}
