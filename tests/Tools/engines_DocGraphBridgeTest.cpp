// mongodb, cassandra, scylladb and neo4j end to end through `zdev bridge
// --sequential` against the scripted peers of tests/DB/peers (each speaks
// its protocol from the bytes, with python3-bson and python3-cassandra's
// encoders where Debian has them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZPeerProcess.h"
#include "support/ZTestSupport.h"

namespace {

using ztest::Has;

using Session = ztest::BridgeSession;

// Counts matches that don't overlap, as each search resumes after the previous match: "aa" occurs
// twice in "aaaa", at 0 and 2. part must not be empty, since the search would then advance by zero
// and not end.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Each test starts its own peer and points saved connections at its port. Several tests also have
// the peer log what it received, then check that log as well as the replies.
class DocGraphBridge : public ::testing::Test {
 protected:
  void SetUp() override { home_ = session_.Home(); }

  // The answer to request id n is at index n - 1. Requests run one after another, so later ones
  // see what earlier ones stored.
  std::vector<std::string> Run(const std::vector<std::string>& requests) { return session_.Run(requests); }

  ztest::BridgeSession session_;
  // Peer logs are written here, next to the session's own files.
  std::string home_;
};

}  // namespace

// The order gives the numbers: five documents exist at the count, two inserts follow, and one
// delete ends the changes.
TEST_F(DocGraphBridge, MongoDB) {
  ztest::PeerProcess peer;
  std::string log = home_ + "/mongo.log";
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("mongo_peer.py"), "--user", "zt", "--password",
                          "zpw", "--docs", "5", "--log", log, "--log-docs"}))
      << peer.Error();
  int port = peer.Port();
  // g1 and g2 differ in the password alone, so a failure of g2 can be put down to the login.
  std::vector<std::string> a = Run({
      Session::Save(1, "g1", "mongodb", port, "zpw", "test", "zt"),
      Session::Call(2, "db.testConn", "g1"),
      Session::Call(3, "db.explore", "g1"),
      Session::Execute(4, "g1", "find", "users"),
      Session::Execute(5, "g1", "count", "users"),
      Session::Execute(6, "g1", "insert", "users", R"({"name":"alice","role":"admin"})"),
      Session::Execute(7, "g1", "insert", "users", R"({"role":"x"})"),
      Session::Execute(8, "g1", "delete", "users"),
      Session::Execute(9, "g1", "collections", ""),
      Session::Execute(10, "g1", "ping", ""),
      Session::Save(11, "g2", "mongodb", port, "wrong", "test", "zt"),
      Session::Call(12, "db.testConn", "g2"),
      R"({"t":"req","id":13,"m":"db.history"})",
  });
  EXPECT_TRUE(Has(a[1], "MongoDB Wire OP_MSG Ping 成功")) << a[1];
  EXPECT_TRUE(Has(a[2], R"({"name":"users","kind":"collection","detail":"test"})")) << a[2];
  EXPECT_TRUE(Has(a[2], "MongoDB 集合列表已加载")) << a[2];
  EXPECT_TRUE(Has(a[3], "MongoDB Find (test.users): 5 条 BSON 文档")) << a[3];
  EXPECT_TRUE(Has(a[4], "MongoDB Count (users)")) << a[4];
  // Taken before the inserts, so it matches the peer's --docs 5.
  EXPECT_TRUE(Has(a[4], R"("rawOutput":"5")")) << a[4];
  EXPECT_TRUE(Has(a[5], "MongoDB InsertOne 成功 (users)")) << a[5];
  EXPECT_TRUE(Has(a[7], "MongoDB Delete 完成")) << a[7];
  // The delete names no filter, yet removes a single document and not the whole collection.
  EXPECT_TRUE(Has(a[7], R"("rawOutput":"1")")) << a[7];
  EXPECT_TRUE(Has(a[8], R"(\"users\",\"c0\",\"c1\")")) << a[8];
  EXPECT_TRUE(Has(a[9], "MongoDB Ping")) << a[9];
  EXPECT_TRUE(Has(a[11], R"("ok":false)")) << a[11];
  // The name is accepted in the first step of the SASL exchange; the wrong password shows in the
  // second, where the client has to prove it knows it.
  EXPECT_TRUE(Has(a[11], "saslContinue rejected")) << a[11];
  // The history lists what was run on g1 and must not carry its password.
  EXPECT_FALSE(Has(a[12], "zpw")) << a[12];
  // The peer is stopped before its log is read, so the log is complete; exit status 0 means it
  // ended without an error of its own.
  EXPECT_EQ(peer.Stop(), 0);
  // The two inserts stored {name: "alice"} and {rawJson: <payload>}; after
  // the delete of one, six documents remain of the seven.
  std::string seen = ztest::ReadFile(log);
  EXPECT_TRUE(Has(seen, "stored [('name', 'alice')]\n")) << seen;
  // The log prints documents as Python lists of pairs. The payload is kept as text under rawJson,
  // not split into fields.
  EXPECT_TRUE(Has(seen, R"(stored [('rawJson', '{"role":"x"}')])")) << seen;
}

// A server that keeps a cursor open with empty batches: the client stops at
// its getMore bound, and the page is told the result was cut.
TEST_F(DocGraphBridge, MongoDBResultCutAtTheGetMoreBoundSaysSo) {
  ztest::PeerProcess peer;
  // The peer holds five documents, but --endless keeps it answering with a cursor that doesn't
  // finish.
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("mongo_peer.py"), "--docs", "5", "--endless"}))
      << peer.Error();
  std::vector<std::string> a = Run({
      Session::Save(1, "m1", "mongodb", peer.Port(), "", "test", ""),
      Session::Execute(2, "m1", "find", "users"),
  });
  // Two documents had arrived when the client gave up. They are shown with the cut stated, so a
  // partial result can't pass for the whole collection.
  EXPECT_TRUE(Has(a[1], "MongoDB Find (test.users): 前 2 条 BSON 文档 (已截断)")) << a[1];
  EXPECT_TRUE(Has(a[1], R"("truncated":true)")) << a[1];
  EXPECT_EQ(peer.Stop(), 0);
}

// Cassandra and ScyllaDB share the CQL protocol, so one peer serves both types; the labels and the
// default keyspace handling are what the connections tell apart.
TEST_F(DocGraphBridge, CassandraAndScylla) {
  ztest::PeerProcess peer;
  std::string log = home_ + "/cql.log";
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("cql_peer.py"), "--user", "cass", "--password", "cpw",
                          "--log", log}))
      << peer.Error();
  int port = peer.Port();
  // c1 is saved without a keyspace and s1 with "app", which is what separates their explore
  // results and the USE lines in the log.
  std::vector<std::string> a = Run({
      Session::Save(1, "c1", "cassandra", port, "cpw", "", "cass"),
      Session::Save(2, "s1", "scylladb", port, "cpw", "app", "cass"),
      Session::Call(3, "db.testConn", "c1"),
      Session::Call(4, "db.testConn", "s1"),
      Session::Call(5, "db.explore", "c1"),
      Session::Call(6, "db.explore", "s1"),
      Session::Execute(7, "c1", "query", "SELECT paged"),
      Session::Execute(8, "c1", "query", "SELECT int42"),
      Session::Execute(9, "c1", "query", "BAD stuff"),
      Session::Execute(10, "c1", "query", "SELECT many 1500"),
      Session::Execute(11, "c1", "query", "SELECT bigcell"),
      Session::Execute(12, "c1", "keyspaces", ""),
      Session::Save(13, "c2", "cassandra", port, "nope", "", "cass"),
      Session::Call(14, "db.testConn", "c2"),
  });
  EXPECT_TRUE(Has(a[2], "Apache Cassandra CQL v4 握手就绪")) << a[2];
  EXPECT_TRUE(Has(a[3], "ScyllaDB CQL v4 握手就绪")) << a[3];
  // Only the tables of the target keyspace ("system_schema" by default).
  EXPECT_TRUE(Has(a[4], R"({"name":"tables","kind":"table","detail":"system_schema"})")) << a[4];
  EXPECT_FALSE(Has(a[4], "users")) << a[4];
  EXPECT_TRUE(Has(a[4], "共发现 2 个结构对象")) << a[4];
  EXPECT_TRUE(Has(a[5], R"({"name":"users","kind":"table","detail":"app"})")) << a[5];
  EXPECT_TRUE(Has(a[6], R"("columns":["id","name"])")) << a[6];
  // Integers are shown as their raw four bytes in hex. A null cell and an empty string stay
  // distinct: null without quotes against "".
  EXPECT_TRUE(Has(a[6], R"(["0x00000001","one"],["0x00000002",null],["0x00000003",""])")) << a[6];
  // All four rows of the paged result are counted.
  EXPECT_TRUE(Has(a[6], "CQL 返回 4 行, 2 列")) << a[6];
  // 0x0000002a is 42 as a big-endian int, and the text column shows that UTF-8 passes through
  // intact.
  EXPECT_TRUE(Has(a[7], R"([["0x0000002a","日本"]])")) << a[7];
  EXPECT_TRUE(Has(a[8], R"("ok":false)")) << a[8];
  // The number in brackets is the CQL error code in decimal: 8704 is 0x2200. The server's message
  // follows unchanged.
  EXPECT_TRUE(Has(a[8], "[8704] line 1:0 no viable alternative")) << a[8];
  // rowCount reports what the server returned, 1500, while the summary says that 1000 of those
  // rows are shown.
  EXPECT_TRUE(Has(a[9], R"("rowCount":1500)")) << a[9];
  EXPECT_TRUE(Has(a[9], "CQL 返回 1500 行 (仅展示前 1000 行), 1 列")) << a[9];
  // A single row is far below the row limit, so here the size of the cell causes the cut. The row
  // is still listed, with the truncated flag set.
  EXPECT_TRUE(Has(a[10], R"("truncated":true)")) << a[10];
  EXPECT_TRUE(Has(a[10], "CQL 返回 1 行 (仅展示前 1 行), 1 列")) << a[10];
  EXPECT_TRUE(Has(a[11], R"("system_schema")")) << a[11];
  // 256 is 0x0100, the protocol's code for bad credentials.
  EXPECT_TRUE(Has(a[13], "[256] Provided username and/or password are incorrect")) << a[13];
  EXPECT_EQ(peer.Stop(), 0);
  std::string seen = ztest::ReadFile(log);
  // The keyspace is selected before the statement runs, and its name goes out as a quoted
  // identifier, which keeps its case.
  EXPECT_TRUE(Has(seen, "USE \"system_schema\"\nSELECT paged\n")) << seen;
  EXPECT_TRUE(Has(seen, "USE \"app\"\n")) << seen;
}

// The statements are cues for the scripted peer, not Cypher it evaluates: "RETURN rows 1500" asks
// for that many rows.
TEST_F(DocGraphBridge, Neo4j) {
  ztest::PeerProcess peer;
  std::string log = home_ + "/bolt.log";
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("bolt_peer.py"), "--user", "neo4j", "--password",
                          "npw", "--log", log}))
      << peer.Error();
  int port = peer.Port();
  std::vector<std::string> a = Run({
      Session::Save(1, "n1", "neo4j", port, "npw", "", "neo4j"),
      Session::Call(2, "db.testConn", "n1"),
      Session::Call(3, "db.explore", "n1"),
      Session::Execute(4, "n1", "query", "RETURN all types"),
      Session::Execute(5, "n1", "query", "RETURN rows 1500"),
      Session::Execute(6, "n1", "query", "RETURN rows 1000"),
      Session::Execute(7, "n1", "query", "BAD"),
      Session::Execute(8, "n1", "labels", ""),
      Session::Save(9, "n2", "neo4j", port, "wrong", "", "neo4j"),
      Session::Call(10, "db.testConn", "n2"),
  });
  // A connection test covers the login as well as the handshake, as the wrong password of n2 shows
  // at the end.
  EXPECT_TRUE(Has(a[1], "Neo4j Bolt 协议握手成功")) << a[1];
  EXPECT_TRUE(Has(a[2], R"({"name":"Person","kind":"label","detail":"Node Label"})")) << a[2];
  EXPECT_TRUE(Has(a[2], R"({"name":"Movie","kind":"label","detail":"Node Label"})")) << a[2];
  // Integers in decimal, strings as text, null as null; a float, a list, a
  // map, bytes and a node read "0".
  EXPECT_TRUE(Has(a[3], R"([["1","-16","127","-17","-129","40000","-2147483648","2147483648",)"
                        R"("0","0","0",null,"a")"))
      << a[3];
  EXPECT_TRUE(Has(a[3], R"("0","0","0","0","日本"]])")) << a[3];
  EXPECT_TRUE(Has(a[3], "Cypher 执行成功")) << a[3];
  // Past the limit, the full number of rows is reported and the summary says the result was cut.
  EXPECT_TRUE(Has(a[4], R"("rowCount":1500)")) << a[4];
  EXPECT_TRUE(Has(a[4], "Cypher 执行成功 (结果集已按安全行数/字节上限截断)")) << a[4];
  // Exactly 1000 rows fit, so the flag stays false. The pair of 1500 and 1000 keeps the limit from
  // being off by one in this direction.
  EXPECT_TRUE(Has(a[5], R"("rowCount":1000)")) << a[5];
  EXPECT_TRUE(Has(a[5], R"("truncated":false)")) << a[5];
  EXPECT_TRUE(Has(a[6], "RUN FAILURE: Invalid input 'BAD'")) << a[6];
  EXPECT_TRUE(Has(a[7], R"([["Person"],["Movie"]])")) << a[7];
  // The wrong password is refused at HELLO, before any query is sent.
  EXPECT_TRUE(Has(a[9], "HELLO failed")) << a[9];
  EXPECT_EQ(peer.Stop(), 0);
}

// A keyspace is listed by itself, whatever the system keyspaces hold: the
// node's 56 system tables come before every user keyspace in
// system_schema.tables, past the "tables" action's LIMIT 100, which keeps
// its text. The name reaches the server as a string constant the driver's
// quoting agrees with (the peer checks), so a name holding quotes is data.
TEST_F(DocGraphBridge, CqlExploreListsTheTargetKeyspaceByItself) {
  ztest::PeerProcess peer;
  std::string log = home_ + "/cql.log";
  // The sizes surround the listing limit of 500: app is below it, full exactly on it and over one
  // past it. The keyspace o'k has a quote in its name.
  ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("cql_peer.py"), "--system-tables", "56", "--keyspace",
                          "app=80", "--keyspace", "full=500", "--keyspace", "over=501", "--keyspace", "o'k=2",
                          "--log", log}))
      << peer.Error();
  int port = peer.Port();
  // Pasted between quotes as it stands, this name would close the string and add a second
  // condition matching app's 80 tables. Treated as data, it names a keyspace that doesn't exist
  // and must list nothing.
  const std::string hostile = "x' OR keyspace_name = 'app";
  // Connection "sys" has no saved keyspace. Request 8 therefore lists the default one, while
  // requests 9 and 10 name theirs in the call and override it.
  std::vector<std::string> a = Run({
      Session::Save(1, "app", "cassandra", port, "", "app"),
      Session::Save(2, "full", "scylladb", port, "", "full"),
      Session::Save(3, "over", "cassandra", port, "", "over"),
      Session::Save(4, "sys", "cassandra", port, "", ""),
      Session::Call(5, "db.explore", "app"),
      Session::Call(6, "db.explore", "full"),
      Session::Call(7, "db.explore", "over"),
      Session::Call(8, "db.explore", "sys"),
      Session::Call(9, "db.explore", "sys", "o'k"),
      Session::Call(10, "db.explore", "sys", hostile),
      Session::Execute(11, "app", "tables", ""),
  });
  // Counts listed tables by their kind member, so the result doesn't depend on the summary's own
  // number.
  auto items = [](const std::string& reply) { return Occurrences(reply, R"("kind":"table")"); };
  EXPECT_EQ(items(a[4]), 80u) << a[4];
  EXPECT_TRUE(Has(a[4], R"({"name":"t000","kind":"table","detail":"app"})")) << a[4];
  // Names are numbered from t000, so t079 is the last of 80 and shows the end of the listing
  // arrived.
  EXPECT_TRUE(Has(a[4], R"({"name":"t079","kind":"table","detail":"app"})")) << a[4];
  EXPECT_TRUE(Has(a[4], "共发现 80 个结构对象")) << a[4];
  EXPECT_EQ(items(a[5]), 500u);
  EXPECT_TRUE(Has(a[5], "共发现 500 个结构对象")) << a[5].substr(0, 300);
  // One table is dropped from 501, and the summary changes from a total to a statement that the
  // first 500 are shown.
  EXPECT_EQ(items(a[6]), 500u);
  EXPECT_TRUE(Has(a[6], "显示前 500 个结构对象 (已截断)")) << a[6].substr(0, 300);
  // system_schema's share of the 56 (every fifth).
  EXPECT_EQ(items(a[7]), 11u) << a[7];
  EXPECT_TRUE(Has(a[7], "共发现 11 个结构对象")) << a[7];
  EXPECT_TRUE(Has(a[8], R"({"name":"t001","kind":"table","detail":"o'k"})")) << a[8];
  EXPECT_TRUE(Has(a[8], "共发现 2 个结构对象")) << a[8];
  // A keyspace without tables is an empty listing, not an error.
  EXPECT_TRUE(Has(a[9], R"("items":[])")) << a[9];
  EXPECT_TRUE(Has(a[9], "共发现 0 个结构对象")) << a[9];
  // The execute action as it was: 100 pairs across every keyspace.
  EXPECT_TRUE(Has(a[10], R"("rowCount":100)")) << a[10].substr(0, 300);
  EXPECT_TRUE(Has(a[10], R"(["system","s000"])")) << a[10].substr(0, 300);
  EXPECT_EQ(peer.Stop(), 0);
  std::string seen = ztest::ReadFile(log);
  // The peer logs each name as Python prints it: in single quotes normally, in double quotes when
  // the name itself contains a single one. That is why the last two expectations look different.
  EXPECT_TRUE(Has(seen, "keyspace 'app'\n")) << seen;
  EXPECT_TRUE(Has(seen, "keyspace 'system_schema'\n")) << seen;
  EXPECT_TRUE(Has(seen, "keyspace \"o'k\"\n")) << seen;
  EXPECT_TRUE(Has(seen, "keyspace \"" + hostile + "\"\n")) << seen;
  // The query asks for one row more than the 500 that are shown. Getting 501 back proves there is
  // more, while getting 500 proves the listing is whole.
  EXPECT_TRUE(Has(seen, "WHERE keyspace_name = 'over' LIMIT 501;\n")) << seen;
}

// Labels past the "labels" action's 100: explore lists up to 500 whole and
// says a longer listing was cut; the action keeps its LIMIT 100.
TEST_F(DocGraphBridge, Neo4jExploreListsLabelsPastTheActionsLimit) {
  // One row per case: the label count as the peer's command-line text, the number of items explore
  // must list, and the summary it must give.
  struct Case {
    const char* labels;
    size_t listed;
    const char* summary;
  };
  // On the limit and one past it: both list 500 labels, and the summary alone tells them apart.
  for (const Case& c : {Case{"500", 500, "共发现 500 个结构对象"}, Case{"501", 500, "显示前 500 个结构对象 (已截断)"}}) {
    // Adds the label count to failure messages, which would otherwise look the same for both
    // cases.
    SCOPED_TRACE(c.labels);
    // Each case has a new peer on its own port.
    ztest::PeerProcess peer;
    ASSERT_TRUE(peer.Start({ztest::Python(), ztest::PeerScript("bolt_peer.py"), "--password", "npw", "--labels",
                            c.labels}))
        << peer.Error();
    // Both cases use the fixture's one session, so the second save replaces connection "n" with
    // the new peer's port before explore uses it.
    std::vector<std::string> a = Run({
        Session::Save(1, "n", "neo4j", peer.Port(), "npw", "", "neo4j"),
        Session::Call(2, "db.explore", "n"),
        Session::Execute(3, "n", "labels", ""),
    });
    EXPECT_EQ(Occurrences(a[1], R"("kind":"label")"), c.listed);
    // Counted from zero, L499 is the 500th label, so the listing reaches right up to the limit.
    EXPECT_TRUE(Has(a[1], R"({"name":"L499","kind":"label","detail":"Node Label"})")) << a[1].substr(0, 300);
    EXPECT_TRUE(Has(a[1], c.summary)) << a[1].substr(0, 300);
    // The action's own limit holds in both cases, however many labels explore can list.
    EXPECT_TRUE(Has(a[2], R"("rowCount":100)")) << a[2].substr(0, 300);
    EXPECT_EQ(peer.Stop(), 0);
  }
}
