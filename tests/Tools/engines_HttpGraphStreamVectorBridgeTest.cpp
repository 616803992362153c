// hbase, dgraph, janusgraph, pulsar, rocketmq, eventstoredb, qdrant, milvus,
// chroma, pinecone and weaviate end to end through `zdev bridge`, against a
// scripted HTTP peer that answers as the services do: test-connection and
// explore run the default action, execute runs the named one, and each
// type's credential arrives in its own header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZHttpPeer.h"

using ztest::BridgeSession;
using ztest::Has;

namespace {

// The first request the peer saw with that method and target.
const ztest::HttpPeerRequest* Seen(const std::vector<ztest::HttpPeerRequest>& all, const std::string& method,
                                   const std::string& target) {
  for (const ztest::HttpPeerRequest& r : all) {
    if (r.method == method && r.target == target) return &r;
  }
  return nullptr;
}

std::string HeaderOf(const std::vector<ztest::HttpPeerRequest>& all, const std::string& method,
                     const std::string& target, const std::string& header) {
  const ztest::HttpPeerRequest* r = Seen(all, method, target);
  return r ? r->Header(header) : "<no request>";
}

}  // namespace

TEST(HttpGraphStreamVectorBridge, GraphAndWideColumnTypes) {
  ztest::HttpPeer peer;
  peer.On("GET", "/", 200, R"({"table":[{"name":"users"}]})")
      .On("GET", "/users/row1", 200, R"({"Row":[{"key":"cm93MQ=="}]})")
      .On("POST", "/users/false-row", 200, "")
      .On("PUT", "/t1/schema", 201, "")
      .On("DELETE", "/t2/schema", 404, "")
      .On("POST", "/query", 200, R"({"data":{"schema":[]}})")
      .On("POST", "/mutate?commitNow=true", 200, R"({"data":{"code":"Success","uids":{"a":"0x1"}}})")
      .On("POST", "/gremlin", 200, R"({"result":{"data":{"@type":"g:List","@value":[]}},"status":{"code":200}})");
  ASSERT_TRUE(peer.Start());
  int p = peer.Port();
  BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "h1", "hbase", p, "hpw", "", "hu"),
      s.Call(2, "db.testConn", "h1"),
      s.Call(3, "db.explore", "h1"),
      s.Execute(4, "h1", "get", "row1"),
      s.Execute(5, "h1", "put", "", R"({"Row":[]})"),
      s.Execute(6, "h1", "create_table", "t1", R"({"name":"t1"})"),
      s.Execute(7, "h1", "drop_table", "t2"),
      s.Save(8, "d1", "dgraph", p, "dgraph-token", ""),
      s.Call(9, "db.testConn", "d1"),
      s.Execute(10, "d1", "mutate_rdf", "", "_:a <name> \"A\" ."),
      s.Execute(11, "d1", "query", ""),
      s.Save(12, "j1", "janusgraph", p, "janus-token", ""),
      s.Call(13, "db.testConn", "j1"),
      s.Execute(14, "j1", "query", "g.V().has('n',\"q\")"),
  });
  EXPECT_TRUE(Has(a[1], R"x("ok":true)x") && Has(a[1], "Apache HBase (Stargate) 连通正常: HBase (tables)")) << a[1];
  EXPECT_TRUE(Has(a[2], R"x({"name":"users","kind":"WideColumn","detail":"HBase (tables)"})x")) << a[2];
  EXPECT_TRUE(Has(a[3], "HBase (get)") && Has(a[3], "cm93MQ==")) << a[3];
  EXPECT_TRUE(Has(a[4], R"("ok":true)") && Has(a[4], "HBase (put)")) << a[4];  // 200 without a body
  EXPECT_TRUE(Has(a[5], R"({\"created\":true})")) << a[5];
  EXPECT_TRUE(Has(a[6], R"("ok":false)") && Has(a[6], "HTTP 404")) << a[6];
  EXPECT_TRUE(Has(a[8], "Dgraph 连通正常: Dgraph (query)")) << a[8];
  EXPECT_TRUE(Has(a[9], "Dgraph (mutate_rdf)") && Has(a[9], "0x1")) << a[9];
  EXPECT_TRUE(Has(a[10], "Dgraph (query)")) << a[10];
  EXPECT_TRUE(Has(a[12], "JanusGraph (Gremlin) 连通正常: JanusGraph Gremlin (query)")) << a[12];
  EXPECT_TRUE(Has(a[13], "JanusGraph Gremlin (query)")) << a[13];

  std::vector<ztest::HttpPeerRequest> seen = peer.Requests();
  EXPECT_EQ(HeaderOf(seen, "GET", "/", "Authorization"), "Basic aHU6aHB3");
  EXPECT_EQ(HeaderOf(seen, "GET", "/", "Accept"), "application/json");
  EXPECT_EQ(HeaderOf(seen, "PUT", "/t1/schema", "Accept"), "application/json");
  EXPECT_EQ(HeaderOf(seen, "POST", "/query", "X-Dgraph-AccessToken"), "dgraph-token");
  const ztest::HttpPeerRequest* rdf = Seen(seen, "POST", "/mutate?commitNow=true");
  ASSERT_NE(rdf, nullptr);
  EXPECT_EQ(rdf->body, "_:a <name> \"A\" .");
  EXPECT_EQ(rdf->Header("Content-Type"), "application/rdf");
  std::vector<std::string> gremlin;
  for (const ztest::HttpPeerRequest& r : seen) {
    if (r.target == "/gremlin") gremlin.push_back(r.body);
  }
  ASSERT_EQ(gremlin.size(), 2u);
  EXPECT_EQ(gremlin[0], R"x({"gremlin":"g.V().limit(10).valueMap(true)","bindings":{},"language":"gremlin-groovy"})x");
  EXPECT_EQ(gremlin[1], R"x({"gremlin":"g.V().has('n',\"q\")","bindings":{},"language":"gremlin-groovy"})x");
  EXPECT_EQ(HeaderOf(seen, "POST", "/gremlin", "Authorization"), "Bearer janus-token");
}

TEST(HttpGraphStreamVectorBridge, BrokerAndStreamTypes) {
  ztest::HttpPeer peer;
  peer.On("GET", "/admin/v2/persistent/public/default", 200, R"(["persistent://public/default/my-topic"])")
      .On("GET", "/admin/v2/persistent/acme/ns1", 200, R"(["persistent://acme/ns1/t"])")
      .On("PUT", "/admin/v2/persistent/acme/ns1/orders/partitions", 204, "")
      .On("GET", "/topic/list.query", 200, R"({"status":0,"data":{"topicList":["BenchmarkTest"]}})")
      .On("POST", "/topic/createOrUpdate.do", 200, R"({"status":0,"data":true})")
      .On("GET", "/streams/orders-stream/0/forward/20?embed=body", 200, R"({"title":"orders-stream","entries":[]})")
      .On("POST", "/streams/orders-stream", 201, "")
      .On("DELETE", "/streams/old", 204, "");
  ASSERT_TRUE(peer.Start());
  int p = peer.Port();
  BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "p1", "pulsar", p, "pulsar-token", ""),
      s.Call(2, "db.testConn", "p1"),
      s.Call(3, "db.explore", "p1"),
      s.Save(4, "p2", "pulsar", p, "", "ns1", "", "acme"),
      s.Execute(5, "p2", "topics", ""),
      s.Execute(6, "p2", "create_topic", "orders"),
      s.Execute(7, "p2", "stats", ".."),
      s.Save(8, "r1", "rocketmq", p, "rpw", "", "ru"),
      s.Call(9, "db.testConn", "r1"),
      s.Execute(10, "r1", "create_topic", "T1"),
      s.Save(11, "e1", "eventstoredb", p, "changeit", "", "admin"),
      s.Call(12, "db.testConn", "e1"),
      s.Execute(13, "e1", "append", "orders-stream", R"([{"eventId":"1","eventType":"E","data":{}}])"),
      s.Execute(14, "e1", "del", "old"),
  });
  EXPECT_TRUE(Has(a[1], "Apache Pulsar (Admin) 连通正常: Apache Pulsar (topics)")) << a[1];
  EXPECT_TRUE(Has(a[2], R"("kind":"MQ")")) << a[2];
  EXPECT_TRUE(Has(a[4], "persistent://acme/ns1/t")) << a[4];
  EXPECT_TRUE(Has(a[5], R"({\"created\":true})")) << a[5];
  EXPECT_TRUE(Has(a[6], R"("ok":false)") && Has(a[6], "invalid tenant, namespace, or topic")) << a[6];
  EXPECT_TRUE(Has(a[8], "Apache RocketMQ 连通正常: Apache RocketMQ (topics)")) << a[8];
  EXPECT_TRUE(Has(a[9], "Apache RocketMQ (create_topic)")) << a[9];
  EXPECT_TRUE(Has(a[11], "EventStoreDB 连通正常: EventStoreDB (read)")) << a[11];
  EXPECT_TRUE(Has(a[12], R"("ok":true)") && Has(a[12], "EventStoreDB (append)")) << a[12];  // 201, no body
  EXPECT_TRUE(Has(a[13], R"({\"deleted\":true})")) << a[13];

  std::vector<ztest::HttpPeerRequest> seen = peer.Requests();
  EXPECT_EQ(HeaderOf(seen, "GET", "/admin/v2/persistent/public/default", "Authorization"), "Bearer pulsar-token");
  EXPECT_EQ(HeaderOf(seen, "PUT", "/admin/v2/persistent/acme/ns1/orders/partitions", "Authorization"), "");
  const ztest::HttpPeerRequest* put = Seen(seen, "PUT", "/admin/v2/persistent/acme/ns1/orders/partitions");
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->body, "1");
  const ztest::HttpPeerRequest* topic = Seen(seen, "POST", "/topic/createOrUpdate.do");
  ASSERT_NE(topic, nullptr);
  EXPECT_EQ(topic->body, R"({"topic":"T1","clusterName":"DefaultCluster","readQueueNums":8,"writeQueueNums":8})");
  EXPECT_EQ(topic->Header("Authorization"), "Basic cnU6cnB3");
  const ztest::HttpPeerRequest* append = Seen(seen, "POST", "/streams/orders-stream");
  ASSERT_NE(append, nullptr);
  EXPECT_EQ(append->Header("ES-ExpectedVersion"), "-2");
  EXPECT_EQ(append->Header("Authorization"), "Basic YWRtaW46Y2hhbmdlaXQ=");
  EXPECT_EQ(HeaderOf(seen, "DELETE", "/streams/old", "ES-HardDelete"), "false");
  EXPECT_EQ(HeaderOf(seen, "GET", "/streams/orders-stream/0/forward/20?embed=body", "Accept"),
            "application/vnd.eventstore.atom+json");
}

TEST(HttpGraphStreamVectorBridge, VectorDatabases) {
  const std::string scope = "/api/v1/tenants/default_tenant/databases/default_database";
  ztest::HttpPeer peer;
  peer.On("GET", "/collections", 200, R"({"result":{"collections":[{"name":"documents"}]},"status":"ok"})")
      .On("GET", "/collections/documents", 200, R"({"result":{"status":"green"},"status":"ok"})")
      .On("POST", "/collections/documents/points/delete", 200, "")
      .On("POST", "/v2/vectordb/collections/list", 200, R"({"code":0,"data":["docs"]})")
      .On("POST", "/v2/vectordb/collections/describe", 200, R"({"code":0,"data":{"collectionName":"docs"}})")
      .On("GET", scope + "/collections", 200, R"([{"id":"c1","name":"n"}])")
      .On("GET", scope + "/collections/c1/count", 200, "42")
      .On("POST", "/describe_index_stats", 200, R"({"dimension":4,"totalVectorCount":3})")
      .On("DELETE", "/indexes/idx", 202, "")
      .On("GET", "/v1/schema", 200, R"({"classes":[{"class":"Article"}]})")
      .On("PATCH", "/v1/objects/Article/u1", 204, "")
      .On("DELETE", "/v1/objects/Article/u1", 204, "");
  ASSERT_TRUE(peer.Start());
  int p = peer.Port();
  BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "q1", "qdrant", p, "qdrant-key", ""),
      s.Call(2, "db.testConn", "q1"),
      s.Execute(3, "q1", "info", ""),
      s.Execute(4, "q1", "del", R"({"points":[1]})"),
      s.Save(5, "m1", "milvus", p, "milvus-token", ""),
      s.Call(6, "db.testConn", "m1"),
      s.Call(7, "db.explore", "m1"),
      s.Execute(8, "m1", "describe", ""),
      s.Save(9, "c1", "chroma", p, "chroma-token", ""),
      s.Call(10, "db.testConn", "c1"),
      s.Execute(11, "c1", "count", "c1"),
      s.Save(12, "pc", "pinecone", p, "pk-1", ""),
      s.Call(13, "db.testConn", "pc"),
      s.Execute(14, "pc", "delete_index", "idx"),
      s.Save(15, "tls", "pinecone", 443, "pk-443", ""),
      s.Call(16, "db.testConn", "tls"),
      s.Save(17, "w1", "weaviate", p, "weaviate-token", ""),
      s.Call(18, "db.testConn", "w1"),
      s.Execute(19, "w1", "patch_obj", "u1", R"({"properties":{"title":"t"}})"),
      s.Execute(20, "w1", "del_obj", "u1"),
  });
  EXPECT_TRUE(Has(a[1], "Qdrant 连通正常: Qdrant (collections)")) << a[1];
  EXPECT_TRUE(Has(a[2], "Qdrant (info)") && Has(a[2], "green")) << a[2];
  // A delete answered without a body reads as a failure, as the client's
  // rule says; the last error is empty, so the engine's default text shows.
  EXPECT_TRUE(Has(a[3], R"("ok":false)")) << a[3];
  EXPECT_TRUE(Has(a[5], "Milvus / Zilliz 连通正常: Milvus (collections)")) << a[5];
  EXPECT_TRUE(Has(a[6], R"x({"name":"docs","kind":"Vector","detail":"Milvus (collections)"})x")) << a[6];
  EXPECT_TRUE(Has(a[7], "Milvus (describe)")) << a[7];
  EXPECT_TRUE(Has(a[9], "ChromaDB 连通正常: ChromaDB (collections)")) << a[9];
  EXPECT_TRUE(Has(a[10], "ChromaDB (count)") && Has(a[10], R"("rawOutput":"42")")) << a[10];
  EXPECT_TRUE(Has(a[12], "Pinecone 连通正常: Pinecone (stats)")) << a[12];
  EXPECT_TRUE(Has(a[13], R"({\"deleted\":true})")) << a[13];
  EXPECT_TRUE(Has(a[15], R"("ok":false)") && Has(a[15], "port 443 needs TLS")) << a[15];
  EXPECT_TRUE(Has(a[17], "Weaviate 连通正常: Weaviate (schema)")) << a[17];
  EXPECT_TRUE(Has(a[18], R"("ok":true)") && Has(a[18], "Weaviate (patch_obj)")) << a[18];  // 204
  EXPECT_TRUE(Has(a[19], R"({\"deleted\":true})")) << a[19];

  std::vector<ztest::HttpPeerRequest> seen = peer.Requests();
  EXPECT_EQ(HeaderOf(seen, "GET", "/collections", "api-key"), "qdrant-key");
  EXPECT_EQ(HeaderOf(seen, "POST", "/v2/vectordb/collections/list", "Authorization"), "Bearer milvus-token");
  const ztest::HttpPeerRequest* describe = Seen(seen, "POST", "/v2/vectordb/collections/describe");
  ASSERT_NE(describe, nullptr);
  EXPECT_EQ(describe->body, R"({"collectionName":"docs"})");
  EXPECT_EQ(HeaderOf(seen, "GET", scope + "/collections", "Authorization"), "Bearer chroma-token");
  EXPECT_EQ(HeaderOf(seen, "POST", "/describe_index_stats", "Api-Key"), "pk-1");
  EXPECT_EQ(HeaderOf(seen, "PATCH", "/v1/objects/Article/u1", "Authorization"), "Bearer weaviate-token");
  for (const ztest::HttpPeerRequest& r : seen) EXPECT_NE(r.Header("Api-Key"), "pk-443");
}
