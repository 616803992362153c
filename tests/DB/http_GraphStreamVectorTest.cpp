// The graph, wide-column, broker, event-stream and vector services reached
// over HTTP: every request checked at a scripted HTTP peer (method, target,
// header lines, body, byte for byte where the bytes are the point), replies
// shaped as the real services answer. The JSON bodies the clients build
// themselves are also read back with Python's json module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/DB/Http/ZGraphServices.h"
#include "ZClasses/DB/Http/ZStreamServices.h"
#include "ZClasses/DB/Http/ZVectorServices.h"
#include "support/ZHttpPeer.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

ZString Z(const std::string& s) { return ZString(s.data(), static_cast<int>(s.size())); }
std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }

template <typename Client>
void Open(Client* c, const ztest::HttpPeer& peer) {
  ASSERT_TRUE(c->Connect(ZString("127.0.0.1"), peer.Port(), 5000)) << c->LastError().Data();
}

std::string HostLine(const ztest::HttpPeer& peer) {
  return "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Python's reading of a JSON text, printed back with sorted keys and ASCII
// escapes: an oracle for the bodies built by concatenation.
std::string PythonJson(const std::string& json) {
  std::string dir = ztest::MakeTempDir("gsv_json");
  std::string file = dir + "/body.json";
  ztest::WriteFile(file, json);
  std::string out;
  int rc = ztest::RunCommand(ztest::Python() +
                                 " -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), "
                                 "sort_keys=True))' " +
                                 ztest::ShellQuote(file),
                             &out);
  ztest::RemoveTree(dir);
  if (rc != 0) return "unparsed";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(HttpHBase, OneAcceptLineAndTableRowPaths) {
  ztest::HttpPeer peer;
  peer.On("GET", "/", 200, R"({"table":[{"name":"users"}]})")
      .On("GET", "/users/row1", 200, R"({"Row":[]})")
      .On("GET", "/users/row1/cf%3Aname", 200, R"({"Row":[{"key":"cm93MQ=="}]})")
      .On("POST", "/users/false-row", 200, "")
      .On("POST", "/users/scanner", 201, "", ztest::HttpPeer::kExact,
          {{"Location", "http://127.0.0.1/users/scanner/1"}})
      .On("PUT", "/t1/schema", 201, "")
      .On("PUT", "/t2/schema", 500, "region server down")
      .On("DELETE", "/users/row%201", 200, "")
      .On("DELETE", "/t1/schema", 200, "")
      .On("GET", "/version", 200, R"({"REST":"2.5"})");
  ASSERT_TRUE(peer.Start());
  ZHBase c;
  Open(&c, peer);
  c.SetBasicAuth(ZString("u"), ZString("p"));
  EXPECT_NE(S(c.ListTables()), "");
  EXPECT_NE(S(c.Get(ZString("users"), ZString("row1"), ZString(""))), "");
  EXPECT_NE(S(c.Get(ZString("users"), ZString("row1"), ZString("cf:name"))), "");
  EXPECT_EQ(S(c.Get(ZString("users"), ZString("row1"), ZString(".."))), "");
  EXPECT_EQ(S(c.LastError()), "invalid column");
  EXPECT_EQ(S(c.Get(ZString("users"), ZString(""), ZString(""))), "");
  EXPECT_EQ(S(c.LastError()), "invalid table or row");
  c.SetLastError(ZString(""));
  const std::string cells = R"({"Row":[{"key":"cm93MQ==","Cell":[{"column":"Y2Y6bmFtZQ==","$":"YWxpY2U="}]}]})";
  EXPECT_EQ(S(c.Put(ZString("users"), Z(cells))), "");  // the gateway answers a put without a body
  EXPECT_EQ(S(c.LastError()), "");
  EXPECT_EQ(S(c.Scan(ZString("users"), ZString(R"({"batch":10})"))), "");
  EXPECT_EQ(S(c.LastError()), "");
  EXPECT_TRUE(c.CreateTable(ZString("t1"), ZString(R"({"name":"t1","ColumnSchema":[{"name":"cf"}]})")));
  EXPECT_FALSE(c.CreateTable(ZString("t2"), ZString("{}")));
  EXPECT_EQ(S(c.LastError()), "HTTP 500");  // never the reply body
  EXPECT_TRUE(c.DeleteRow(ZString("users"), ZString("row 1")));
  EXPECT_TRUE(c.DropTable(ZString("t1")));
  EXPECT_FALSE(c.DropTable(ZString(".")));
  EXPECT_EQ(S(c.LastError()), "invalid table name");
  EXPECT_EQ(S(c.DescribeTable(Z(std::string("a\0b", 3)))), "");
  EXPECT_EQ(S(c.LastError()), "invalid table name");
  EXPECT_NE(S(c.GetVersion()), "");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 10u);  // the refused names sent nothing
  const std::string tail = "Accept: application/json\r\nAuthorization: Basic dTpw\r\nConnection: keep-alive\r\n\r\n";
  EXPECT_EQ(seen[0].raw, "GET / HTTP/1.1\r\n" + HostLine(peer) + "User-Agent: Zulvar/1.0\r\n" + tail);
  EXPECT_EQ(seen[3].raw, "POST /users/false-row HTTP/1.1\r\n" + HostLine(peer) +
                             "User-Agent: Zulvar/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(cells.size()) + "\r\n" + tail + cells);
  for (const ztest::HttpPeerRequest& r : seen) {
    EXPECT_EQ(Count(r.raw, "Accept:"), 1u) << r.raw;
    EXPECT_EQ(Count(r.raw, "*/*"), 0u) << r.raw;
  }
  EXPECT_EQ(seen[2].target, "/users/row1/cf%3Aname");
  EXPECT_EQ(seen[5].Header("Content-Type"), "application/json");
}

TEST(HttpDgraph, TextBodiesTokenAndDetailedFailures) {
  ztest::HttpPeer peer;
  peer.On("POST", "/query", 200, R"({"data":{"q":[]}})")
      .On("POST", "/mutate?commitNow=true", 200, R"({"data":{"code":"Success"}})")
      .On("POST", "/mutate", 200, R"({"data":{"code":"Success"}})")
      .On("POST", "/alter", 400, R"({"errors":[{"message":"bad schema"}]})")
      .On("POST", "/graphql", 500, "");
  ASSERT_TRUE(peer.Start());
  ZDgraph c;
  Open(&c, peer);
  c.SetAccessToken(ZString("first"));
  c.SetAccessToken(ZString("tok"));
  EXPECT_EQ(S(c.Query(ZString(""))), "");
  EXPECT_EQ(S(c.LastError()), "empty DQL query");
  EXPECT_NE(S(c.Query(ZString("{ q(func: has(name)) { name } }"))), "");
  EXPECT_NE(S(c.MutateRdf(ZString("_:a <name> \"Alice\" ."), true)), "");
  EXPECT_NE(S(c.MutateJson(ZString(R"({"set":[{"name":"Bob"}]})"), false)), "");
  EXPECT_EQ(S(c.Alter(ZString("name: string @index(exact) ."))), "");
  EXPECT_EQ(S(c.LastError()), R"(HTTP 400: {"errors":[{"message":"bad schema"}]})");
  EXPECT_EQ(S(c.GraphQL(ZString(R"({"query":"{ x }"})"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 500");
  struct Empty {
    ZString (ZDgraph::*op)(const ZString&);
    const char* text;
  } empties[] = {{&ZDgraph::Alter, "empty schema DSL"}, {&ZDgraph::GraphQL, "empty GraphQL query"}};
  for (const Empty& e : empties) {
    EXPECT_EQ(S((c.*e.op)(ZString(""))), "");
    EXPECT_EQ(S(c.LastError()), e.text);
  }
  EXPECT_EQ(S(c.MutateJson(ZString(""), true)), "");
  EXPECT_EQ(S(c.LastError()), "empty mutation JSON");
  EXPECT_EQ(S(c.MutateRdf(ZString(""), true)), "");
  EXPECT_EQ(S(c.LastError()), "empty RDF mutation");
  c.SetAccessToken(ZString(""));
  EXPECT_NE(S(c.Query(ZString("{ q() {} }"))), "");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(Count(seen[0].raw, "X-Dgraph-AccessToken"), 1u);
  EXPECT_EQ(seen[0].Header("X-Dgraph-AccessToken"), "tok");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/dql");
  EXPECT_EQ(seen[1].target, "/mutate?commitNow=true");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/rdf");
  EXPECT_EQ(seen[1].body, "_:a <name> \"Alice\" .");
  EXPECT_EQ(seen[2].target, "/mutate");
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[3].Header("Content-Type"), "application/dql");
  EXPECT_FALSE(seen[5].HasHeader("X-Dgraph-AccessToken"));
}

TEST(HttpJanusGraph, GremlinRequestJsonWithUpperCaseEscapes) {
  ztest::HttpPeer peer;
  peer.On("POST", "/gremlin", 200, R"({"result":{"data":[]},"status":{"code":200}})")
      .On("GET", "/", 200, R"({"status":"ok"})");
  ASSERT_TRUE(peer.Start());
  ZJanusGraph c;
  Open(&c, peer);
  c.SetBearerToken(ZString("jt"));
  const std::string script = std::string("g.V().has(\"name\",\"a\\b\")\x1B\x08\x0C\t\n\r\x01\x7F") + "\xC3\xA9";
  EXPECT_NE(S(c.Query(Z(script), ZString(R"({"x":1})"))), "");
  EXPECT_NE(S(c.Query(ZString(""), ZString("{}"))), "");
  EXPECT_NE(S(c.Health()), "");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, std::string(R"({"gremlin":"g.V().has(\"name\",\"a\\b\")\u001B\b\f\t\n\r\u0001)") +
                              "\x7F\xC3\xA9" + R"(","bindings":{"x":1},"language":"gremlin-groovy"})");
  EXPECT_EQ(PythonJson(seen[0].body),
            R"({"bindings": {"x": 1}, "gremlin": "g.V().has(\"name\",\"a\\b\")\u001b\b\f\t\n\r\u0001\u007f\u00e9", )"
            R"("language": "gremlin-groovy"})");
  EXPECT_EQ(seen[1].body, R"({"gremlin":"","bindings":{},"language":"gremlin-groovy"})");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer jt");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");

  ztest::HttpPeer failing;
  failing.On("POST", "/gremlin", 597, R"({"status":{"message":"No such property"}})");
  ASSERT_TRUE(failing.Start());
  ZJanusGraph f;
  Open(&f, failing);
  EXPECT_EQ(S(f.Raw(ZString(R"x({"gremlin":"g.V().foo()"})x"))), "");
  EXPECT_EQ(S(f.LastError()), R"(HTTP 597: {"status":{"message":"No such property"}})");
  EXPECT_EQ(failing.Requests()[0].body, R"x({"gremlin":"g.V().foo()"})x");
}

TEST(HttpPulsar, TopicPathsAndPartitionBounds) {
  ztest::HttpPeer peer;
  peer.On("PUT", "/admin/v2/persistent/public/default/my-topic/partitions", 204, "")
      .On("DELETE", "/admin/v2/persistent/public/default/my-topic?force=true", 204, "")
      .On("DELETE", "/admin/v2/persistent/public/default/gone", 404, R"({"reason":"Topic not found"})")
      .On("GET", "/admin/v2/non-persistent/public/default", 200, "[]")
      .On("GET", "/admin/v2/persistent/my%20tenant/ns", 200, R"(["persistent://my tenant/ns/t"])")
      .On("GET", "/admin/v2/persistent/public/default/t%2F1/stats", 200, R"({"msgRateIn":0.0})")
      .On("GET", "/admin/v2/namespaces/public", 200, R"(["public/default"])")
      .On("GET", "/admin/v2/clusters", 200, R"(["standalone"])");
  ASSERT_TRUE(peer.Start());
  ZPulsar c;
  Open(&c, peer);
  const ZString pub("public"), def("default");
  EXPECT_TRUE(c.CreateTopic(pub, def, ZString("my-topic"), 4));
  // The count is checked first: no request, whatever the names.
  struct Bound {
    int partitions;
    const char* topic;
  } bounds[] = {{0, "t"}, {100001, "t"}, {-1, "t"}, {0, ".."}};
  for (const Bound& b : bounds) {
    EXPECT_FALSE(c.CreateTopic(pub, def, ZString(b.topic), b.partitions));
    EXPECT_EQ(S(c.LastError()), "invalid numPartitions") << b.partitions;
  }
  EXPECT_FALSE(c.CreateTopic(pub, def, ZString(".."), 1));
  EXPECT_EQ(S(c.LastError()), "invalid tenant, namespace, or topic");
  EXPECT_TRUE(c.DeleteTopic(pub, def, ZString("my-topic"), true));
  EXPECT_FALSE(c.DeleteTopic(pub, def, ZString("gone"), false));
  EXPECT_EQ(S(c.LastError()), "HTTP 404");
  EXPECT_EQ(S(c.Topics(pub, def, false)), "[]");
  EXPECT_NE(S(c.Topics(ZString("my tenant"), ZString("ns"), true)), "");
  EXPECT_EQ(S(c.Topics(pub, ZString(""), true)), "");
  EXPECT_EQ(S(c.LastError()), "invalid tenant or namespace");
  EXPECT_NE(S(c.TopicStats(pub, def, ZString("t/1"))), "");
  EXPECT_EQ(S(c.Subscriptions(pub, ZString("."), ZString("t"))), "");
  EXPECT_EQ(S(c.LastError()), "invalid tenant, namespace, or topic");
  EXPECT_NE(S(c.Namespaces(pub)), "");
  EXPECT_EQ(S(c.Namespaces(ZString(""))), "");
  EXPECT_EQ(S(c.LastError()), "invalid tenant");
  EXPECT_NE(S(c.Clusters()), "");  // a success leaves the last error as it was
  EXPECT_EQ(S(c.LastError()), "invalid tenant");
  EXPECT_EQ(S(ZPulsar::TopicPath(pub, def, ZString("a b"), false)), "/admin/v2/non-persistent/public/default/a%20b");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].raw, "PUT /admin/v2/persistent/public/default/my-topic/partitions HTTP/1.1\r\n" + HostLine(peer) +
                             "User-Agent: Zulvar/1.0\r\nAccept: */*\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1\r\nConnection: keep-alive\r\n\r\n4");
  EXPECT_EQ(seen[1].target, "/admin/v2/persistent/public/default/my-topic?force=true");
}

TEST(HttpRocketMQ, QueryValuesAndCreateTopicBody) {
  ztest::HttpPeer peer;
  peer.On("GET", "/topic/stats.query?topic=a%20b", 200, R"({"status":0,"data":{}})")
      .On("GET", "/consumer/group/groupInfo.query?group=g%26x%3D1", 200, R"({"status":0})")
      .On("POST", "/topic/createOrUpdate.do", 200, R"({"status":0,"data":true})")
      .On("GET", "/topic/deleteTopic.do?topic=t.1&clusterName=Default%20Cluster", 200, R"({"status":0})")
      .On("GET", "/topic/list.query", 500, "broker gone");
  ASSERT_TRUE(peer.Start());
  ZRocketMQ c;
  Open(&c, peer);
  EXPECT_NE(S(c.TopicStats(ZString("a b"))), "");
  EXPECT_NE(S(c.GroupInfo(ZString("g&x=1"))), "");
  EXPECT_NE(S(c.CreateTopic(Z("to\"pic\\\x01"), ZString("DefaultCluster"), 8, 0)), "");
  EXPECT_EQ(S(c.CreateTopic(ZString("t"), ZString("c"), -1, 8)), "");
  EXPECT_EQ(S(c.LastError()), "invalid queue numbers");
  EXPECT_EQ(S(c.CreateTopic(ZString("t"), ZString("c"), 8, 100001)), "");
  EXPECT_EQ(S(c.LastError()), "invalid queue numbers");
  EXPECT_NE(S(c.DeleteTopic(ZString("t.1"), ZString("Default Cluster"))), "");
  EXPECT_EQ(S(c.Topics()), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 500");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].body,
            R"({"topic":"to\"pic\\\u0001","clusterName":"DefaultCluster","readQueueNums":8,"writeQueueNums":0})");
  EXPECT_EQ(PythonJson(seen[2].body),
            R"({"clusterName": "DefaultCluster", "readQueueNums": 8, "topic": "to\"pic\\\u0001", "writeQueueNums": 0})");
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/json");
}

TEST(HttpEventStoreDB, RequestScopedHeadersAndPaths) {
  ztest::HttpPeer peer;
  peer.On("POST", "/streams/orders-stream", 201, "", ztest::HttpPeer::kExact,
          {{"Location", "http://127.0.0.1:2113/streams/orders-stream/0"}})
      .On("GET", "/streams/orders-stream/0/forward/20?embed=body", 200, R"({"entries":[]})")
      .On("DELETE", "/streams/old%20one", 204, "")
      .On("GET", "/streams/missing/0/forward/5?embed=body", 404, "")
      .On("GET", "/streams", 200, R"({"entries":[]})");
  ASSERT_TRUE(peer.Start());
  ZEventStoreDB c;
  Open(&c, peer);
  c.SetBasicAuth(ZString("admin"), ZString("changeit"));
  const std::string events = R"([{"eventId":"00000000-0000-0000-0000-000000000001","eventType":"E","data":{}}])";
  EXPECT_EQ(S(c.Append(ZString("orders-stream"), Z(events), -2)), "");
  EXPECT_EQ(S(c.LastError()), "");
  EXPECT_EQ(S(c.Transport().HeaderLines()).find("ES-ExpectedVersion"), std::string::npos);
  EXPECT_NE(S(c.Read(ZString("orders-stream"), ZString("0"), ZString("forward"), 20)), "");
  EXPECT_EQ(S(c.Read(ZString(".."), ZString("0"), ZString("forward"), 0)), "");
  EXPECT_EQ(S(c.LastError()), "invalid count");
  EXPECT_EQ(S(c.Read(ZString("s"), ZString("0"), ZString("forward"), 100001)), "");
  EXPECT_EQ(S(c.LastError()), "invalid count");
  EXPECT_EQ(S(c.Read(ZString("s"), ZString(""), ZString("forward"), 1)), "");
  EXPECT_EQ(S(c.LastError()), "invalid stream, start, or direction");
  EXPECT_EQ(S(c.Append(ZString("."), ZString("[]"), 0)), "");
  EXPECT_EQ(S(c.LastError()), "invalid stream");
  EXPECT_TRUE(c.DeleteStream(ZString("old one"), false));
  EXPECT_EQ(S(c.LastError()), "");  // a success clears the last error
  EXPECT_EQ(S(c.Read(ZString("missing"), ZString("0"), ZString("forward"), 5)), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 404");
  EXPECT_NE(S(c.ListStreams()), "");
  EXPECT_EQ(S(c.LastError()), "");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].raw, "POST /streams/orders-stream HTTP/1.1\r\n" + HostLine(peer) +
                             "User-Agent: Zulvar/1.0\r\nAccept: */*\r\n"
                             "Content-Type: application/vnd.eventstore.events+json\r\nContent-Length: " +
                             std::to_string(events.size()) +
                             "\r\nAuthorization: Basic YWRtaW46Y2hhbmdlaXQ=\r\nES-ExpectedVersion: -2\r\n"
                             "Connection: keep-alive\r\n\r\n" +
                             events);
  EXPECT_EQ(Count(seen[1].raw, "Accept:"), 1u);
  EXPECT_EQ(seen[1].Header("Accept"), "application/vnd.eventstore.atom+json");
  EXPECT_FALSE(seen[1].HasHeader("ES-ExpectedVersion"));
  EXPECT_EQ(seen[2].Header("ES-HardDelete"), "false");
  EXPECT_EQ(seen[2].Header("Accept"), "*/*");
  for (size_t i = 3; i < seen.size(); i++) {
    EXPECT_FALSE(seen[i].HasHeader("ES-HardDelete"));
    EXPECT_FALSE(seen[i].HasHeader("ES-ExpectedVersion"));
  }
}

TEST(HttpQdrant, CollectionsPointsAndApiKey) {
  ztest::HttpPeer peer;
  peer.On("GET", "/collections/my%20docs", 200, R"({"result":{"status":"green"},"status":"ok"})")
      .On("GET", "/collections/none", 404, R"({"status":{"error":"Not found: Collection `none` doesn't exist!"}})")
      .On("PUT", "/collections/docs/points", 400, R"({"status":{"error":"Wrong input"}})")
      .On("POST", "/collections/docs/points/delete", 200, "")
      .On("POST", "/collections/docs/points/search", 200, R"({"result":[],"status":"ok"})")
      .On("PUT", "/collections/new", 200, R"({"result":true,"status":"ok"})")
      .On("DELETE", "/collections/new", 404, R"({"status":{"error":"x"}})")
      .On("GET", "/collections", 200, R"({"result":{"collections":[]}})");
  ASSERT_TRUE(peer.Start());
  ZQdrant c;
  Open(&c, peer);
  c.Transport().SetHeader(ZString("X-Other"), ZString("1"));
  c.SetApiKey(ZString("qk"));
  EXPECT_NE(S(c.CollectionInfo(ZString("my docs"))), "");
  EXPECT_EQ(S(c.CollectionInfo(ZString(".."))), "");
  EXPECT_EQ(S(c.LastError()), "invalid collection name");
  EXPECT_EQ(S(c.CollectionInfo(ZString("none"))), "");
  EXPECT_EQ(S(c.LastError()), R"(HTTP 404: {"status":{"error":"Not found: Collection `none` doesn't exist!"}})");
  EXPECT_EQ(S(c.UpsertPoints(ZString("docs"), ZString(R"({"points":[]})"))), "");
  EXPECT_EQ(S(c.LastError()), R"(UpsertPoints: HTTP 400: {"status":{"error":"Wrong input"}})");
  c.SetLastError(ZString("before"));
  EXPECT_EQ(S(c.DeletePoints(ZString("docs"), ZString(R"({"points":[1]})"))), "");
  EXPECT_EQ(S(c.LastError()), "before");
  EXPECT_NE(S(c.Search(ZString("docs"), ZString(R"({"vector":[0.1],"limit":5})"))), "");
  EXPECT_EQ(S(c.CreateCollection(ZString("new"), ZString(R"({"vectors":{"size":4,"distance":"Cosine"}})"))),
            R"({"result":true,"status":"ok"})");
  EXPECT_EQ(S(c.DeleteCollection(ZString("new"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 404");
  c.SetApiKey(ZString(""));
  EXPECT_NE(S(c.ListCollections()), "");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].raw, "GET /collections/my%20docs HTTP/1.1\r\n" + HostLine(peer) +
                             "User-Agent: Zulvar/1.0\r\nAccept: */*\r\napi-key: qk\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[7].HasHeader("api-key"));
}

TEST(HttpMilvus, V2PostsAndEscapedCollectionName) {
  ztest::HttpPeer peer;
  peer.On("POST", "/v2/vectordb/collections/list", 200, R"({"code":0,"data":["docs"]})")
      .On("POST", "/v2/vectordb/collections/describe", 200, R"({"code":0,"data":{}})")
      .On("POST", "/v2/vectordb/collections/drop", 500, "internal")
      .On("POST", "/v2/vectordb/entities/", 200, R"({"code":0,"data":[]})", ztest::HttpPeer::kPrefix)
      .On("POST", "/v2/vectordb/collections/create", 200, R"({"code":0,"data":{}})");
  ASSERT_TRUE(peer.Start());
  ZMilvus c;
  Open(&c, peer);
  EXPECT_NE(S(c.ListCollections()), "");
  EXPECT_NE(S(c.DescribeCollection(Z("d\"o\tc\x01"))), "");
  EXPECT_EQ(S(c.DropCollection(ZString("docs"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 500");
  const ZString json(R"({"collectionName":"docs","data":[[0.1]],"limit":5})");
  EXPECT_NE(S(c.Search(json)), "");
  EXPECT_NE(S(c.GetEntities(json)), "");
  EXPECT_NE(S(c.InsertEntities(json)), "");
  EXPECT_NE(S(c.DeleteEntities(json)), "");
  EXPECT_NE(S(c.CreateCollection(json)), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 500");  // successes leave it

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].body, R"({"collectionName":"d\"o\tc\u0001"})");
  EXPECT_EQ(PythonJson(seen[1].body), R"({"collectionName": "d\"o\tc\u0001"})");
  const char* paths[] = {"/v2/vectordb/entities/search", "/v2/vectordb/entities/get", "/v2/vectordb/entities/insert",
                         "/v2/vectordb/entities/delete", "/v2/vectordb/collections/create"};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(seen[3 + i].target, paths[i]);
    EXPECT_EQ(seen[3 + i].body, S(json));
    EXPECT_EQ(seen[3 + i].Header("Content-Type"), "application/json");
  }
}

TEST(HttpChroma, ScopedPathsCountAndDelete) {
  const std::string scope = "/api/v1/tenants/default_tenant/databases/default_database";
  ztest::HttpPeer peer;
  peer.On("GET", scope + "/collections", 200, "[]")
      .On("GET", scope + "/collections/c1/count", 200, "42")
      .On("GET", scope + "/collections/c2/count", 200, "{\"error\":\"x\"}")
      .On("POST", scope + "/collections/c1/delete", 204, "")
      .On("POST", scope + "/collections/c1/query", 400, R"({"error":"InvalidDimension"})")
      .On("POST", "/api/v1/tenants/t%201/databases/d/collections", 200, R"({"id":"c9"})")
      .On("GET", "/api/v1/heartbeat", 200, R"({"nanosecond heartbeat":1})");
  ASSERT_TRUE(peer.Start());
  ZChroma c;
  Open(&c, peer);
  EXPECT_EQ(S(c.ListCollections()), "[]");
  EXPECT_EQ(c.Count(ZString("c1")), 42);
  EXPECT_EQ(c.Count(ZString("..")), -1);
  EXPECT_EQ(S(c.LastError()), "invalid collectionId");
  EXPECT_EQ(c.Count(ZString("c2")), -1);
  EXPECT_EQ(S(c.LastError()), "unexpected count reply");
  EXPECT_TRUE(c.Delete(ZString("c1"), ZString(R"({"ids":["a"]})")));
  EXPECT_EQ(S(c.Query(ZString("c1"), ZString(R"({"query_embeddings":[[0.1]]})"))), "");
  EXPECT_EQ(S(c.LastError()), R"(HTTP 400: {"error":"InvalidDimension"})");
  EXPECT_FALSE(c.Delete(ZString(""), ZString("{}")));
  EXPECT_EQ(S(c.LastError()), "invalid collectionId");
  EXPECT_NE(S(c.Heartbeat()), "");
  EXPECT_EQ(S(c.LastError()), "");  // cleared by the success
  c.SetScope(ZString("t 1"));
  c.SetDatabase(ZString("d"));
  EXPECT_NE(S(c.CreateCollection(ZString(R"({"name":"n"})"))), "");
  c.SetDatabase(ZString(".."));
  EXPECT_EQ(S(c.ListCollections()), "");
  EXPECT_EQ(S(c.LastError()), "invalid tenant or database");
  EXPECT_EQ(S(c.Add(ZString("c1"), ZString("{}"))), "");
  EXPECT_EQ(S(c.LastError()), "invalid collectionId");
  EXPECT_EQ(peer.RequestCount(), 7u);

  struct Reply {
    const char* body;
    int64_t count;
  } replies[] = {{"0", 0},       {" 7\r\n", 7}, {"-3", -1},      {"", -1},       {"12x", -1},
                 {"1 2", -1},    {"1.5", -1},   {"999999999999999999", 999999999999999999LL},
                 {"9999999999999999999", -1}};
  for (const Reply& r : replies) EXPECT_EQ(ZChroma::ParseCount(ZString(r.body)), r.count) << r.body;
}

TEST(HttpPinecone, TlsPortRefusedIndexesAndApiKey) {
  ZPinecone refused;
  refused.SetApiKey(ZString("pk-secret"));
  EXPECT_FALSE(refused.Connect(ZString("127.0.0.1"), 443, 5000));
  EXPECT_EQ(S(refused.LastError()),
            "port 443 needs TLS, and this client speaks plain HTTP only: give the index's plain-HTTP port");
  EXPECT_FALSE(refused.Transport().IsConnected());

  ztest::HttpPeer peer;
  peer.On("DELETE", "/indexes/idx%201", 202, "")
      .On("POST", "/vectors/delete", 200, "")
      .On("POST", "/describe_index_stats", 200, R"({"dimension":4,"totalVectorCount":0})")
      .On("POST", "/vectors/fetch", 200, R"({"vectors":{}})")
      .On("GET", "/indexes", 401, "unauthorized");
  ASSERT_TRUE(peer.Start());
  ZPinecone c;
  Open(&c, peer);
  c.Transport().SetHeader(ZString("X-Project"), ZString("p1"));
  c.SetApiKey(ZString("old"));
  c.SetApiKey(ZString("pk"));
  EXPECT_FALSE(c.DeleteIndex(ZString("..")));
  EXPECT_EQ(S(c.LastError()), "invalid index name");
  EXPECT_TRUE(c.DeleteIndex(ZString("idx 1")));
  EXPECT_EQ(S(c.LastError()), "");
  EXPECT_TRUE(c.DeleteVectors(ZString(R"({"ids":["v1"]})")));
  EXPECT_NE(S(c.DescribeIndexStats()), "");
  EXPECT_NE(S(c.Fetch(ZString(R"({"ids":["v1"]})"))), "");
  EXPECT_EQ(S(c.ListIndexes()), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 401");
  c.SetApiKey(ZString(""));
  EXPECT_NE(S(c.DescribeIndexStats()), "");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(Count(seen[0].raw, "Api-Key:"), 1u);
  EXPECT_EQ(seen[0].Header("Api-Key"), "pk");
  EXPECT_EQ(seen[0].Header("X-Project"), "p1");
  EXPECT_EQ(seen[2].body, "{}");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_FALSE(seen[5].HasHeader("Api-Key"));
  EXPECT_EQ(seen[5].Header("X-Project"), "p1");
}

TEST(HttpWeaviate, ExactDeleteStatusesAndObjectPaths) {
  ztest::HttpPeer peer;
  peer.On("DELETE", "/v1/objects/Article/u1", 200, "")
      .On("DELETE", "/v1/objects/Article/u2", 204, "")
      .On("DELETE", "/v1/schema/Article", 204, "")
      .On("DELETE", "/v1/schema/A%2FB", 200, "")
      .On("GET", "/v1/objects/Article/missing", 404, R"({"error":[{"message":"not found"}]})")
      .On("PATCH", "/v1/objects/Article/u2", 204, "")
      .On("GET", "/v1/schema", 200, R"({"classes":[]})")
      .On("POST", "/v1/graphql", 200, R"({"data":{}})");
  ASSERT_TRUE(peer.Start());
  ZWeaviate c;
  Open(&c, peer);
  EXPECT_FALSE(c.DeleteObject(ZString("Article"), ZString("u1")));
  EXPECT_EQ(S(c.LastError()), "HTTP 200");
  EXPECT_TRUE(c.DeleteObject(ZString("Article"), ZString("u2")));
  EXPECT_FALSE(c.DeleteClass(ZString("Article")));
  EXPECT_EQ(S(c.LastError()), "HTTP 204");
  EXPECT_TRUE(c.DeleteClass(ZString("A/B")));
  EXPECT_EQ(S(c.GetObject(ZString("Article"), ZString("missing"))), "");
  EXPECT_EQ(S(c.LastError()), R"(HTTP 404: {"error":[{"message":"not found"}]})");
  EXPECT_EQ(S(c.GetObject(ZString("Article"), ZString(".."))), "");
  EXPECT_EQ(S(c.LastError()), "invalid className or uuid");
  EXPECT_FALSE(c.DeleteClass(ZString("")));
  EXPECT_EQ(S(c.LastError()), "invalid className");
  c.SetLastError(ZString(""));
  EXPECT_EQ(S(c.PatchObject(ZString("Article"), ZString("u2"), ZString(R"({"properties":{}})"))), "");
  EXPECT_EQ(S(c.LastError()), "");  // 204 without a body
  EXPECT_NE(S(c.GetSchema()), "");
  EXPECT_NE(S(c.GraphQL(ZString(R"({"query":"{ Get { Article { title } } }"})"))), "");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[3].target, "/v1/schema/A%2FB");
  EXPECT_EQ(seen[5].method, "PATCH");
  EXPECT_EQ(seen[5].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[6].HasHeader("Content-Type"));  // a GET carries no body
  EXPECT_EQ(seen[7].Header("Content-Type"), "application/json");
}
