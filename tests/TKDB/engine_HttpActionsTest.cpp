// The execute engine's actions of the HTTP services, one table per service
// family: each row runs one action against a scripted peer that answers as
// the service documents its API, then checks the one request the service saw
// (method, target, body, credential header) and the result the engine gave.
// A row whose status the operation does not count as success shows the
// client's error text form as the result's summary. The replies themselves
// are read back by Python's http.client and json modules, an independent
// reading of the bytes the peers sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TKDB/Engine/Engines.h"
#include "support/ZHttpPeer.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using zulvar::ZString;

namespace {

std::string S(const ZString& s) { return std::string(s.Data(), s.Length()); }

struct Row {
  const char* type;
  const char* action;
  const char* subTarget;  // "" = the connection's (empty) target, so the registry's default
  const char* statement;
  const char* payload;
  const char* user;
  const char* secret;
  const char* extra;
  // The route the service answers.
  const char* method;
  const char* path;
  int status;
  const char* reply;
  // What the service must have seen: the exact body, and one header line
  // ("Name: value"; a value of "-" means the header is absent).
  const char* body;
  const char* header;
  // What the engine gives: on success the summary and the reply as raw
  // output; on failure the error text as summary and raw output, except for
  // a 2xx whose body says the operation failed: that body is the raw output.
  bool ok;
  const char* summary;
};

// The peers of a table stay up until the table's replies were read back.
using Peers = std::vector<std::unique_ptr<ztest::HttpPeer>>;

void RunRow(const Row& row, Peers* peers) {
  SCOPED_TRACE(std::string(row.type) + " " + row.action + " -> " + std::to_string(row.status));
  auto peer = std::make_unique<ztest::HttpPeer>();
  peer->On(row.method, row.path, row.status, row.reply);
  ASSERT_TRUE(peer->Start());
  ConnectionRecord c;
  c.id = "h1";
  c.name = "service";
  c.typeKey = row.type;
  c.host = "127.0.0.1";
  c.port = peer->Port();
  c.username = row.user;
  c.extra = row.extra;
  ExecutionResult r;
  bool ok = ExecuteConnection(c, ZString(row.secret), ZString(row.action), ZString(row.subTarget),
                              ZString(row.statement), ZString(row.payload), &r);

  std::vector<ztest::HttpPeerRequest> seen = peer->Requests();
  ASSERT_EQ(seen.size(), 1u);
  const ztest::HttpPeerRequest& q = seen[0];
  EXPECT_EQ(q.method, row.method);
  EXPECT_EQ(q.target, row.path);
  EXPECT_EQ(q.body, row.body);
  EXPECT_EQ(q.Header("User-Agent"), "Zulvar/1.0");
  std::string header = row.header;
  size_t colon = header.find(": ");
  ASSERT_NE(colon, std::string::npos) << header;
  std::string name = header.substr(0, colon), value = header.substr(colon + 2);
  if (value == "-") {
    EXPECT_FALSE(q.HasHeader(name)) << q.raw;
  } else {
    EXPECT_EQ(q.Header(name), value) << q.raw;
  }
  // A body goes out as JSON, form or bytes with its length; none goes out bare.
  EXPECT_EQ(q.HasHeader("Content-Type"), !q.body.empty()) << q.raw;
  // The credential never reaches the result.
  if (row.secret[0] != '\0') {
    EXPECT_EQ(S(r.rawOutput).find(row.secret), std::string::npos);
  }

  EXPECT_EQ(ok, row.ok);
  EXPECT_EQ(r.ok, row.ok);
  EXPECT_EQ(S(r.summary), row.summary);
  if (row.ok) {
    EXPECT_EQ(S(r.status), "OK");
    EXPECT_EQ(S(r.rawOutput), row.reply);
  } else {
    EXPECT_EQ(S(r.status), "ERROR");
    bool refusedInBody = row.status / 100 == 2 && row.reply[0] != '\0';
    EXPECT_EQ(S(r.rawOutput), refusedInBody ? row.reply : row.summary);
  }
  peers->push_back(std::move(peer));
}

// Python's http.client asks each peer for its route again and must read the
// same status and body; a body is JSON unless the row's service answers text.
void ReadBackWithPython(const std::vector<Row>& rows, const Peers& peers) {
  ASSERT_EQ(rows.size(), peers.size());
  std::string code =
      "import http.client, json, sys\n"
      "rows = [\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    code += "  (" + std::to_string(peers[i]->Port()) + ", '" + rows[i].method + "', '" + rows[i].path + "'),\n";
  }
  code +=
      "]\n"
      "for port, method, path in rows:\n"
      "    c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)\n"
      "    c.request(method, path, body=b'' if method in ('POST', 'PUT') else None)\n"
      "    r = c.getresponse()\n"
      "    body = r.read()\n"
      "    try:\n"
      "        json.loads(body)\n"
      "        kind = 'json'\n"
      "    except ValueError:\n"
      "        kind = 'text'\n"
      "    print(r.status, kind, body.hex())\n"
      "    c.close()\n";
  std::string out;
  ASSERT_EQ(ztest::RunPythonCode(code, &out), 0) << out;
  std::string expected;
  static const char kHex[] = "0123456789abcdef";
  for (const Row& row : rows) {
    std::string hex;
    for (unsigned char ch : std::string(row.reply)) {
      hex += kHex[ch >> 4];
      hex += kHex[ch & 15];
    }
    // The services answer JSON, except the plain-text and HTML bodies of a
    // few health checks and refusals.
    bool json = std::string("{[\"tn").find(row.reply[0]) != std::string::npos && row.reply[0] != '\0';
    expected += std::to_string(row.status) + (json ? " json " : " text ") + hex + "\n";
  }
  EXPECT_EQ(out, expected);
}

void RunTable(const std::vector<Row>& rows) {
  Peers peers;
  for (const Row& row : rows) RunRow(row, &peers);
  ReadBackWithPython(rows, peers);
}

}  // namespace

// etcd v2, Consul and Riak.
TEST(HttpActions, KeyValueServices) {
  RunTable({
      {"etcd", "members", "", "", "", "root", "pw", "", "GET", "/v2/members", 200,
       R"({"members":[{"id":"ada748e2f26912b7","name":"default","peerURLs":["http://127.0.0.1:2380"],)"
       R"("clientURLs":["http://127.0.0.1:2379"]}]})",
       "", "Authorization: Basic cm9vdDpwdw==", true, "etcd (members)"},
      {"etcd", "stats", "", "", "", "", "", "", "GET", "/v2/stats/self", 200,
       R"({"name":"default","id":"ada748e2f26912b7","state":"StateLeader","startTime":"2026-12-18T05:44:04Z",)"
       R"("leaderInfo":{"leader":"ada748e2f26912b7","uptime":"9m52s","startTime":"2026-12-18T05:44:04Z"},)"
       R"("recvAppendRequestCnt":0,"sendAppendRequestCnt":0})",
       "", "Authorization: -", true, "etcd (stats)"},
      // A server without the v2 API: Go's plain-text not-found, kept in the text.
      {"etcd", "members", "", "", "", "", "", "", "GET", "/v2/members", 404, "404 page not found\n", "",
       "Authorization: -", false, "HTTP 404: 404 page not found\n"},
      {"consul", "services", "", "", "", "", "consul-tok", "", "GET", "/v1/catalog/services", 200,
       R"({"consul":[],"web":["v1","primary"]})", "", "X-Consul-Token: consul-tok", true, "Consul (services)"},
      {"consul", "nodes", "", "", "", "", "consul-tok", "", "GET", "/v1/catalog/nodes", 200,
       R"([{"ID":"40e4a748-2192-161a-0510-9bf59fe950b5","Node":"node1","Address":"10.0.0.1",)"
       R"("Datacenter":"dc1","TaggedAddresses":{"lan":"10.0.0.1","wan":"10.0.0.1"},"Meta":{},)"
       R"("CreateIndex":5,"ModifyIndex":6}])",
       "", "X-Consul-Token: consul-tok", true, "Consul (nodes)"},
      {"consul", "members", "", "", "", "", "", "", "GET", "/v1/agent/members", 200,
       R"([{"Name":"node1","Addr":"10.0.0.1","Port":8301,"Tags":{"role":"consul","dc":"dc1"},"Status":1,)"
       R"("ProtocolMin":1,"ProtocolMax":5,"ProtocolCur":2,"DelegateMin":2,"DelegateMax":5,"DelegateCur":4}])",
       "", "X-Consul-Token: -", true, "Consul (members)"},
      // Consul reads count only 200: an ACL refusal is "HTTP %d" without the body.
      {"consul", "services", "", "", "", "", "bad-tok", "", "GET", "/v1/catalog/services", 403, "ACL not found",
       "", "X-Consul-Token: bad-tok", false, "HTTP 403"},
      {"riak", "keys", "", "", "", "riak", "riak-pw", "", "GET", "/buckets/default/keys?keys=true", 200,
       R"({"keys":["key1","key2"]})", "", "Authorization: Basic cmlhazpyaWFrLXB3", true, "Riak (keys)"},
      {"riak", "props", "b x", "", "", "", "", "", "GET", "/buckets/b%20x/props", 200,
       R"({"props":{"name":"b x","allow_mult":false,"n_val":3,"r":"quorum","w":"quorum",)"
       R"("young_vclock":20,"old_vclock":86400}})",
       "", "Authorization: -", true, "Riak (props)"},
      // Riak's listings count only 200 and name the operation, not the status.
      {"riak", "keys", "", "", "", "", "", "", "GET", "/buckets/default/keys?keys=true", 503,
       "<html><body>Service Unavailable</body></html>", "", "Authorization: -", false, "ListKeys failed"},
  });
}

// CouchDB, ArangoDB and SurrealDB.
TEST(HttpActions, DocumentStores) {
  RunTable({
      {"couchdb", "dbs", "", "", "", "admin", "pw", "", "GET", "/_all_dbs", 200, R"(["_replicator","_users","mydb"])",
       "", "Authorization: Basic YWRtaW46cHc=", true, "CouchDB (dbs)"},
      {"couchdb", "dbs", "", "", "", "admin", "nope", "", "GET", "/_all_dbs", 401,
       R"({"error":"unauthorized","reason":"Name or password is incorrect."})", "",
       "Authorization: Basic YWRtaW46bm9wZQ==", false, "ListDBs: HTTP 401"},
      {"arangodb", "graphs", "", "", "", "", "jwt-token", "", "GET", "/_db/_system/_api/gharial", 200,
       R"({"error":false,"code":200,"graphs":[{"_key":"social","_id":"_graphs/social","edgeDefinitions":)"
       R"([{"collection":"relation","from":["female","male"],"to":["female","male"]}],"orphanCollections":[]}]})",
       "", "Authorization: Bearer jwt-token", true, "ArangoDB (graphs)"},
      {"arangodb", "graphs", "shop", "", "", "", "", "", "GET", "/_db/shop/_api/gharial", 404,
       R"({"code":404,"error":true,"errorMessage":"database not found","errorNum":1228})", "", "Authorization: -",
       false, "HTTP 404"},
      {"surrealdb", "select_all", "", "person", "", "root", "root", "", "GET", "/key/person", 200,
       R"([{"time":"15.2us","status":"OK","result":[{"id":"person:tobie","name":"Tobie"}]}])", "",
       "Authorization: Basic cm9vdDpyb290", true, "SurrealDB (select_all)"},
      {"surrealdb", "insert", "", "person", R"({"name":"Jaime"})", "", "", "acme", "POST", "/key/person", 200,
       R"([{"time":"40.1us","status":"OK","result":[{"id":"person:8f1w","name":"Jaime"}]}])", R"({"name":"Jaime"})",
       "NS: acme", true, "SurrealDB (insert)"},
      {"surrealdb", "update", "person", "tobie", R"({"name":"Tobie","admin":true})", "", "", "", "PUT",
       "/key/person/tobie", 200,
       R"([{"time":"33.0us","status":"OK","result":[{"admin":true,"id":"person:tobie","name":"Tobie"}]}])",
       R"({"name":"Tobie","admin":true})", "DB: person", true, "SurrealDB (update)"},
      // A refused write: "HTTP %d" and what SurrealDB's error object says.
      {"surrealdb", "insert", "", "person", "{", "", "", "", "POST", "/key/person", 400,
       R"({"code":400,"details":"Request problems detected","description":"There is a problem with your request.",)"
       R"("information":"Parse error"})",
       "{", "NS: test", false,
       "HTTP 400: Parse error"},
  });
}

// The HBase REST gateway: every request asks for JSON.
TEST(HttpActions, WideColumnHBase) {
  RunTable({
      {"hbase", "status", "", "", "", "", "", "", "GET", "/status/cluster", 200,
       R"({"regions":3,"requests":0,"averageLoad":3.0,"LiveNodes":[{"name":"rs1:16020","startCode":1702870000000,)"
       R"("requests":0,"heapSizeMB":98,"maxHeapSizeMB":3952,"Region":[{"name":"aGJhc2U6bWV0YSwsMQ==",)"
       R"("stores":1,"storefiles":1}]}],"DeadNodes":[]})",
       "", "Accept: application/json", true, "HBase (status)"},
      {"hbase", "status", "", "", "", "hbase", "pw", "", "GET", "/status/cluster", 503,
       "<html><body><h2>HTTP ERROR 503</h2></body></html>", "", "Authorization: Basic aGJhc2U6cHc=", false,
       "HTTP 503"},
  });
}

// Pulsar's admin API, the RocketMQ console and EventStoreDB.
TEST(HttpActions, BrokersAndStreams) {
  RunTable({
      {"pulsar", "tenants", "", "", "", "", "pulsar-jwt", "", "GET", "/admin/v2/tenants", 200, R"(["public","pulsar"])",
       "", "Authorization: Bearer pulsar-jwt", true, "Apache Pulsar (tenants)"},
      {"pulsar", "health", "", "", "", "", "", "", "GET", "/admin/v2/brokers/health", 200, "ok", "",
       "Authorization: -", true, "Apache Pulsar (health)"},
      {"pulsar", "tenants", "", "", "", "", "expired", "", "GET", "/admin/v2/tenants", 401,
       R"({"reason":"Authentication required"})", "", "Authorization: Bearer expired", false, "HTTP 401"},
      {"rocketmq", "clusters", "", "", "", "admin", "rmq", "", "GET", "/cluster/list.query", 200,
       R"({"status":0,"data":{"clusterInfo":{"brokerAddrTable":{"broker-a":{"cluster":"DefaultCluster",)"
       R"("brokerName":"broker-a","brokerAddrs":{"0":"10.0.0.5:10911"}}},"clusterAddrTable":)"
       R"({"DefaultCluster":["broker-a"]}},"brokerServer":{}},"errMsg":null})",
       "", "Authorization: Basic YWRtaW46cm1x", true, "Apache RocketMQ (clusters)"},
      {"rocketmq", "brokers", "", "", "", "", "", "", "GET", "/cluster/brokerList.query", 200,
       R"({"status":0,"data":{"broker-a":{"0":"10.0.0.5:10911"}},"errMsg":null})", "", "Authorization: -", true,
       "Apache RocketMQ (brokers)"},
      {"rocketmq", "groups", "", "", "", "", "", "", "GET", "/consumer/groupList.query", 200,
       R"({"status":0,"data":[{"group":"order_consumer","count":2,"consumeType":"CONSUME_PASSIVELY",)"
       R"("messageModel":"CLUSTERING","consumeTps":0,"diffTotal":0}],"errMsg":null})",
       "", "Authorization: -", true, "Apache RocketMQ (groups)"},
      {"rocketmq", "groups", "", "", "", "", "", "", "GET", "/consumer/groupList.query", 500,
       R"({"status":-1,"data":null,"errMsg":"connect to null failed"})", "", "Authorization: -", false,
       "HTTP 500"},
      {"eventstoredb", "stats", "", "", "", "admin", "changeit", "", "GET", "/stats", 200,
       R"({"proc":{"startTime":"2026-12-18T05:40:00Z","id":1,"mem":104857600,"cpu":1.5,"threadsCount":24},)"
       R"("sys":{"freeMem":4294967296},"es":{"queue":{"MainQueue":{"queueName":"MainQueue","length":0}}}})",
       "", "Authorization: Basic YWRtaW46Y2hhbmdlaXQ=", true, "EventStoreDB (stats)"},
      {"eventstoredb", "subscriptions", "", "", "", "", "", "", "GET", "/subscriptions", 200,
       R"([{"eventStreamId":"orders-stream","groupName":"billing","status":"Live","averageItemsPerSecond":0.0,)"
       R"("totalItemsProcessed":12,"lastProcessedEventNumber":11,"lastKnownEventNumber":11,)"
       R"("connectionCount":1,"totalInFlightMessages":0}])",
       "", "Authorization: -", true, "EventStoreDB (subscriptions)"},
      {"eventstoredb", "subscriptions", "", "", "", "admin", "wrong", "", "GET", "/subscriptions", 401, "", "",
       "Authorization: Basic YWRtaW46d3Jvbmc=", false, "HTTP 401"},
  });
}

// Qdrant, Chroma, Pinecone and Weaviate.
TEST(HttpActions, VectorDatabases) {
  const char* chromaScope = "/api/v1/tenants/default_tenant/databases/default_database/collections/";
  std::string chromaGet = std::string(chromaScope) + "6f1b2c3d-0000-4000-8000-000000000001/get";
  std::string chromaUpsert = std::string("/api/v1/tenants/acme/databases/default_database/collections/") +
                             "6f1b2c3d-0000-4000-8000-000000000001/upsert";
  RunTable({
      {"qdrant", "retrieve", "", R"({"ids":[1,2],"with_payload":true})", "", "", "qkey", "", "POST",
       "/collections/documents/points", 200,
       R"({"result":[{"id":1,"payload":{"text":"hello"},"vector":null,"shard_key":null}],"status":"ok",)"
       R"("time":0.000104})",
       R"({"ids":[1,2],"with_payload":true})", "api-key: qkey", true, "Qdrant (retrieve)"},
      // Qdrant's reads put the reply body after the status.
      {"qdrant", "retrieve", "nope", R"({"ids":[1]})", "", "", "", "", "POST", "/collections/nope/points", 404,
       R"({"status":{"error":"Not found: Collection `nope` doesn't exist!"},"time":0.000012})", R"({"ids":[1]})",
       "api-key: -", false,
       R"(HTTP 404: {"status":{"error":"Not found: Collection `nope` doesn't exist!"},"time":0.000012})"},
      {"chroma", "version", "", "", "", "", "ctok", "", "GET", "/api/v1/version", 200, R"("0.4.24")", "",
       "Authorization: Bearer ctok", true, "ChromaDB (version)"},
      {"chroma", "get", "", "6f1b2c3d-0000-4000-8000-000000000001", R"({"ids":["id1"],"include":["documents"]})", "",
       "", "", "POST", chromaGet.c_str(), 200,
       R"({"ids":["id1"],"embeddings":null,"documents":["hello chroma"],"uris":null,"data":null,)"
       R"("metadatas":null,"included":["documents"]})",
       R"({"ids":["id1"],"include":["documents"]})", "Content-Type: application/json", true, "ChromaDB (get)"},
      {"chroma", "upsert", "", "6f1b2c3d-0000-4000-8000-000000000001",
       R"({"ids":["id1"],"embeddings":[[0.1,0.2,0.3]],"documents":["hello chroma"]})", "", "ctok", "acme", "POST",
       chromaUpsert.c_str(), 200, "null",
       R"({"ids":["id1"],"embeddings":[[0.1,0.2,0.3]],"documents":["hello chroma"]})",
       "Authorization: Bearer ctok", true, "ChromaDB (upsert)"},
      {"chroma", "get", "", "6f1b2c3d-0000-4000-8000-000000000001", R"({"limit":"x"})", "", "", "", "POST",
       chromaGet.c_str(), 422,
       R"({"detail":[{"loc":["body","limit"],"msg":"value is not a valid integer","type":"type_error.integer"}]})",
       R"({"limit":"x"})", "Authorization: -", false,
       R"(HTTP 422: {"detail":[{"loc":["body","limit"],"msg":"value is not a valid integer",)"
       R"("type":"type_error.integer"}]})"},
      {"pinecone", "query", "", R"({"vector":[0.1,0.2,0.3,0.4],"topK":2,"includeMetadata":true})", "", "",
       "pc-key", "", "POST", "/query", 200,
       R"({"results":[],"matches":[{"id":"v1","score":0.99,"values":[],"metadata":{"genre":"news"}}],)"
       R"("namespace":"","usage":{"readUnits":5}})",
       R"({"vector":[0.1,0.2,0.3,0.4],"topK":2,"includeMetadata":true})", "Api-Key: pc-key", true,
       "Pinecone (query)"},
      {"pinecone", "upsert", "", "", R"({"vectors":[{"id":"v1","values":[0.1,0.2,0.3,0.4]}]})", "", "pc-key", "",
       "POST", "/vectors/upsert", 200, R"({"upsertedCount":1})",
       R"({"vectors":[{"id":"v1","values":[0.1,0.2,0.3,0.4]}]})", "Api-Key: pc-key", true, "Pinecone (upsert)"},
      {"pinecone", "create_index", "", "", R"({"name":"docs","dimension":4,"metric":"cosine"})", "", "pc-key", "",
       "POST", "/indexes", 201,
       R"({"name":"docs","metric":"cosine","dimension":4,"status":{"ready":false,"state":"Initializing"},)"
       R"("host":"docs-abc123.svc.pinecone.io"})",
       R"({"name":"docs","dimension":4,"metric":"cosine"})", "Api-Key: pc-key", true, "Pinecone (create_index)"},
      // Pinecone's refusals are "HTTP %d" alone.
      {"pinecone", "create_index", "", "", R"({"name":"docs","dimension":4,"metric":"cosine"})", "", "", "", "POST",
       "/indexes", 409, R"({"error":{"code":"ALREADY_EXISTS","message":"Resource docs already exists"},"status":409})",
       R"({"name":"docs","dimension":4,"metric":"cosine"})", "Api-Key: -", false, "HTTP 409"},
      {"weaviate", "meta", "", "", "", "", "wtok", "", "GET", "/v1/meta", 200,
       R"({"hostname":"http://[::]:8080","modules":{},"version":"1.24.1"})", "", "Authorization: Bearer wtok", true,
       "Weaviate (meta)"},
      {"weaviate", "create_obj", "", "", R"({"class":"Article","properties":{"title":"Hello Weaviate"}})", "", "", "",
       "POST", "/v1/objects", 200,
       R"({"class":"Article","creationTimeUnixMilli":1702870000000,"id":"0b1f1b58-5b1d-4e06-9c4a-0d0b6e5a1c01",)"
       R"("lastUpdateTimeUnixMilli":1702870000000,"properties":{"title":"Hello Weaviate"}})",
       R"({"class":"Article","properties":{"title":"Hello Weaviate"}})", "Content-Type: application/json", true,
       "Weaviate (create_obj)"},
      {"weaviate", "create_class", "", "", R"({"class":"Article","vectorizer":"none"})", "", "wtok", "", "POST",
       "/v1/schema", 200,
       R"({"class":"Article","invertedIndexConfig":{"bm25":{"b":0.75,"k1":1.2}},"properties":[],)"
       R"("vectorIndexType":"hnsw","vectorizer":"none"})",
       R"({"class":"Article","vectorizer":"none"})", "Authorization: Bearer wtok", true, "Weaviate (create_class)"},
      // Weaviate's refusals carry the reply body.
      {"weaviate", "create_class", "", "", R"({"class":"Article"})", "", "", "", "POST", "/v1/schema", 422,
       R"({"error":[{"message":"class name \"Article\" already exists"}]})", R"({"class":"Article"})",
       "Authorization: -", false, R"(HTTP 422: {"error":[{"message":"class name \"Article\" already exists"}]})"},
  });
}

// Services that answer an operation they refused, wholly or in part, with a
// 2xx status and say so in the body, each in the shape its service
// documents, beside the same services' successful answers: a refusal is a
// failure with the server's words, its body shown as it came.
TEST(HttpActions, RefusalsInsideA2xxAnswer) {
  const char* dql = "{q(func: has(name)) {name}}";
  const char* dqlTypo = "{q(func: has(name) {name}}";
  const char* rdf = "_:b <name> \"Bob\" .";
  RunTable({
      // Dgraph: GraphQL's "errors" array, on every endpoint.
      {"dgraph", "query", "", dql, "", "", "", "", "POST", "/query", 200,
       R"({"data":{"q":[{"name":"Alice"}]},"extensions":{"server_latency":{"parsing_ns":11000,)"
       R"("processing_ns":80000,"encoding_ns":9000,"total_ns":130000},"txn":{"start_ts":12}}})",
       dql, "Content-Type: application/dql", true, "Dgraph (query)"},
      {"dgraph", "query", "", dqlTypo, "", "", "", "", "POST", "/query", 200,
       R"({"errors":[{"message":"line 1 column 19: Expected comma or language but got: {",)"
       R"("extensions":{"code":"ErrorInvalidRequest"}}],"data":null})",
       dqlTypo, "Content-Type: application/dql", false,
       "Dgraph (query) 失败: line 1 column 19: Expected comma or language but got: {"},
      {"dgraph", "mutate_json", "", "", R"({"set":[{"name":"Bob"}]})", "", "", "", "POST", "/mutate?commitNow=true",
       200,
       R"({"data":{"code":"Success","message":"Done","queries":null,"uids":{"b":"0x2711"}},"extensions":)"
       R"({"server_latency":{"parsing_ns":20000,"processing_ns":900000,"total_ns":950000},)"
       R"("txn":{"start_ts":14,"commit_ts":15,"preds":["1-0-name"]}}})",
       R"({"set":[{"name":"Bob"}]})", "Content-Type: application/json", true, "Dgraph (mutate_json)"},
      {"dgraph", "mutate_json", "", "", R"({"set":[{"salary":9000}]})", "", "guest-jwt", "", "POST",
       "/mutate?commitNow=true", 200,
       R"({"errors":[{"message":"unauthorized to mutate following predicates: salary",)"
       R"("extensions":{"code":"ErrorInvalidRequest"}}],"data":null})",
       R"({"set":[{"salary":9000}]})", "X-Dgraph-AccessToken: guest-jwt", false,
       "Dgraph (mutate_json) 失败: unauthorized to mutate following predicates: salary"},
      {"dgraph", "mutate_rdf", "", "", rdf, "", "", "", "POST", "/mutate?commitNow=true", 200,
       R"({"errors":[{"message":"Predicate name is not indexed and cannot be used with upsert",)"
       R"("extensions":{"code":"ErrorInvalidRequest"}}],"data":null})",
       rdf, "Content-Type: application/rdf", false,
       "Dgraph (mutate_rdf) 失败: Predicate name is not indexed and cannot be used with upsert"},
      {"dgraph", "alter", "", "name: string @index(term) .", "", "", "", "", "POST", "/alter", 200,
       R"({"data":{"code":"Success","message":"Done"}})", "name: string @index(term) .",
       "Content-Type: application/dql", true, "Dgraph (alter)"},
      {"dgraph", "alter", "", "name: strin @index(term) .", "", "", "", "", "POST", "/alter", 200,
       R"({"errors":[{"message":"line 1 column 6: Undefined Type","extensions":{"code":"Error"}}]})",
       "name: strin @index(term) .", "Content-Type: application/dql", false,
       "Dgraph (alter) 失败: line 1 column 6: Undefined Type"},
      // Milvus: every v2 answer carries a code; 0 is success.
      {"milvus", "insert", "", "", R"({"collectionName":"docs","data":[{"id":1,"vector":[0.1,0.2,0.3,0.4,0.5]}]})", "",
       "", "", "POST", "/v2/vectordb/entities/insert", 200,
       R"({"code":0,"cost":0,"data":{"insertCount":1,"insertIds":[1]}})",
       R"({"collectionName":"docs","data":[{"id":1,"vector":[0.1,0.2,0.3,0.4,0.5]}]})",
       "Content-Type: application/json", true, "Milvus (insert)"},
      {"milvus", "insert", "", "", R"({"collectionName":"docs","data":[{"id":2,"vector":[0.1,0.2,0.3]}]})", "", "", "",
       "POST", "/v2/vectordb/entities/insert", 200,
       R"({"code":1100,"message":"the dim (3) of field data(vector) is not equal to schema dim (5): )"
       R"(invalid parameter[expected=5][actual=3]"})",
       R"({"collectionName":"docs","data":[{"id":2,"vector":[0.1,0.2,0.3]}]})", "Content-Type: application/json",
       false,
       "Milvus (insert) 失败: the dim (3) of field data(vector) is not equal to schema dim (5): invalid "
       "parameter[expected=5][actual=3]"},
      {"milvus", "search", "", R"({"collectionName":"docs","data":[[0.1,0.2,0.3,0.4,0.5]],"limit":1})", "", "", "",
       "", "POST", "/v2/vectordb/entities/search", 200, R"({"code":0,"cost":0,"data":[{"distance":1,"id":1}]})",
       R"({"collectionName":"docs","data":[[0.1,0.2,0.3,0.4,0.5]],"limit":1})", "Content-Type: application/json",
       true, "Milvus (search)"},
      {"milvus", "search", "", R"({"collectionName":"docs","data":[[0.1,0.2,0.3,0.4,0.5]],"filter":"id >> 1"})", "",
       "", "", "", "POST", "/v2/vectordb/entities/search", 200,
       R"({"code":1100,"message":"failed to create query plan: cannot parse expression: id >> 1: invalid parameter"})",
       R"({"collectionName":"docs","data":[[0.1,0.2,0.3,0.4,0.5]],"filter":"id >> 1"})",
       "Content-Type: application/json", false,
       "Milvus (search) 失败: failed to create query plan: cannot parse expression: id >> 1: invalid parameter"},
      {"milvus", "drop_coll", "", "nope", "", "", "", "", "POST", "/v2/vectordb/collections/drop", 200,
       R"({"code":100,"message":"collection not found[database=default][collection=nope]"})",
       R"({"collectionName":"nope"})", "Content-Type: application/json", false,
       "Milvus (drop_coll) 失败: collection not found[database=default][collection=nope]"},
      // SurrealDB: one entry per statement, each with its own status.
      {"surrealdb", "query", "", "SELECT * FROM person;", "", "", "", "", "POST", "/sql", 200,
       R"([{"result":[{"id":"person:tobie","name":"Tobie"}],"status":"OK","time":"52.5us"}])",
       "SELECT * FROM person;", "Content-Type: text/plain", true, "SurrealDB (query)"},
      {"surrealdb", "query", "", "CREATE person:tobie;", "", "", "", "", "POST", "/sql", 200,
       R"([{"result":"Database record `person:tobie` already exists","status":"ERR","time":"40.2us"}])",
       "CREATE person:tobie;", "Content-Type: text/plain", false,
       "SurrealDB (query) 失败: Database record `person:tobie` already exists"},
      {"surrealdb", "query", "", "CREATE person:jaime; CREATE person:tobie;", "", "", "", "", "POST", "/sql", 200,
       R"([{"result":[{"id":"person:jaime"}],"status":"OK","time":"30.1us"},)"
       R"({"result":"Database record `person:tobie` already exists","status":"ERR","time":"12.4us"}])",
       "CREATE person:jaime; CREATE person:tobie;", "Content-Type: text/plain", false,
       "SurrealDB (query) 失败: 1 / 2 条语句失败: #2: Database record `person:tobie` already exists"},
      {"surrealdb", "insert", "", "person", R"({"age":"x"})", "", "", "", "POST", "/key/person", 200,
       R"([{"result":"Found 'x' for field `age`, with record `person:k8w3`, but expected a number",)"
       R"("status":"ERR","time":"21.0us"}])",
       R"({"age":"x"})", "Content-Type: application/json", false,
       "SurrealDB (insert) 失败: Found 'x' for field `age`, with record `person:k8w3`, but expected a number"},
      // Weaviate: GraphQL's "errors" array.
      {"weaviate", "graphql", "", R"({"query":"{Get{Article{title}}}"})", "", "", "", "", "POST", "/v1/graphql", 200,
       R"({"data":{"Get":{"Article":[{"title":"Hello Weaviate"}]}}})", R"({"query":"{Get{Article{title}}}"})",
       "Content-Type: application/json", true, "Weaviate (graphql)"},
      {"weaviate", "graphql", "", R"({"query":"{Get{Article{titel}}}"})", "", "", "", "", "POST", "/v1/graphql", 200,
       R"({"data":{"Get":{"Article":null}},"errors":[{"locations":[{"column":14,"line":1}],)"
       R"("message":"Cannot query field \"titel\" on type \"Article\".","path":null}]})",
       R"({"query":"{Get{Article{titel}}}"})", "Content-Type: application/json", false,
       R"(Weaviate (graphql) 失败: Cannot query field "titel" on type "Article".)"},
      // The RocketMQ console: {"status", "data", "errMsg"}; -1 is a failure.
      {"rocketmq", "create_topic", "", "orders", "", "", "", "", "POST", "/topic/createOrUpdate.do", 200,
       R"({"status":0,"data":true,"errMsg":null})",
       R"({"topic":"orders","clusterName":"DefaultCluster","readQueueNums":8,"writeQueueNums":8})",
       "Content-Type: application/json", true, "Apache RocketMQ (create_topic)"},
      {"rocketmq", "delete_topic", "", "nope", "", "", "", "", "GET",
       "/topic/deleteTopic.do?topic=nope&clusterName=DefaultCluster", 200,
       R"({"status":-1,"data":null,"errMsg":"CODE: 17  DESC: No topic route info in name server for the topic: nope"})",
       "", "Content-Type: -", false,
       "Apache RocketMQ (delete_topic) 失败: CODE: 17 DESC: No topic route info in name server for the topic: nope"},
      // Couchbase's query service: "status" "errors" and the errors array.
      {"couchbase", "query", "", "SELECT name FROM `travel-sample` LIMIT 1", "", "", "", "", "POST", "/query/service",
       200,
       R"({"requestID":"5d4a3c1e-4f7a-4b8e-9c1d-2a3b4c5d6e7f","signature":{"name":"json"},)"
       R"("results":[{"name":"40-Mile Air"}],"status":"success","metrics":{"elapsedTime":"3.2ms",)"
       R"("executionTime":"3.1ms","resultCount":1,"resultSize":29,"serviceLoad":2}})",
       R"({"statement":"SELECT name FROM `travel-sample` LIMIT 1"})", "Content-Type: application/json", true,
       "Couchbase N1QL (query)"},
      {"couchbase", "query", "", "INSERT INTO `travel-sample` (KEY, VALUE) VALUES ('airline_10', {'name': 'x'})", "",
       "", "", "", "POST", "/query/service", 200,
       R"({"requestID":"6e5b4d2f-5a8b-4c9f-8d2e-3b4c5d6e7f80","signature":null,"results":[],)"
       R"("errors":[{"code":12009,"msg":"DML Error, possible causes include CAS mismatch. )"
       R"(Failed to perform INSERT - cause: Duplicate Key: airline_10"}],"status":"errors",)"
       R"("metrics":{"elapsedTime":"1.9ms","executionTime":"1.8ms","resultCount":0,"resultSize":0,)"
       R"("serviceLoad":2,"errorCount":1}})",
       R"j({"statement":"INSERT INTO `travel-sample` (KEY, VALUE) VALUES ('airline_10', {'name': 'x'})"})j",
       "Content-Type: application/json", false,
       "Couchbase N1QL (query) 失败: DML Error, possible causes include CAS mismatch. Failed to perform INSERT - "
       "cause: Duplicate Key: airline_10"},
      // ArangoDB: an array insert answers one entry per document.
      {"arangodb", "insert", "", "", R"([{"_key":"dave"},{"_key":"erin"}])", "", "", "", "POST",
       "/_db/_system/_api/document/users", 202,
       R"([{"_id":"users/dave","_key":"dave","_rev":"_gq3S1-----"},{"_id":"users/erin","_key":"erin",)"
       R"("_rev":"_gq3S1---_"}])",
       R"([{"_key":"dave"},{"_key":"erin"}])", "Content-Type: application/json", true, "ArangoDB (insert)"},
      {"arangodb", "insert", "", "", R"([{"_key":"alice"},{"_key":"bob"}])", "", "", "", "POST",
       "/_db/_system/_api/document/users", 202,
       R"([{"error":true,"errorNum":1210,"errorMessage":"unique constraint violated - in index primary of type )"
       R"(primary over '_key'; conflicting key: alice"},{"_id":"users/bob","_key":"bob","_rev":"_gq3Ryd6---"}])",
       R"([{"_key":"alice"},{"_key":"bob"}])", "Content-Type: application/json", false,
       "ArangoDB (insert) 失败: 1 / 2 项被拒绝: unique constraint violated - in index primary of type primary over "
       "'_key'; conflicting key: alice"},
      // Qdrant: the collection calls answer "result" true or false, shown as
      // they came; a 2xx without a body is a success too.
      {"qdrant", "create_coll", "", "docs", R"({"vectors":{"size":4,"distance":"Cosine"}})", "", "", "", "PUT",
       "/collections/docs", 200, R"({"result":true,"status":"ok","time":0.091})",
       R"({"vectors":{"size":4,"distance":"Cosine"}})", "Content-Type: application/json", true,
       "Qdrant (create_coll)"},
      {"qdrant", "delete_coll", "", "docs", "", "", "", "", "DELETE", "/collections/docs", 200, "", "",
       "Content-Type: -", true, "Qdrant (delete_coll)"},
      {"qdrant", "delete_coll", "", "nope", "", "", "", "", "DELETE", "/collections/nope", 200,
       R"({"result":false,"status":"ok","time":0.000021})", "", "Content-Type: -", false,
       "Qdrant (delete_coll) 失败: result: false"},
      {"qdrant", "del", "", R"({"points":[1]})", "", "", "", "", "POST", "/collections/documents/points/delete", 200,
       R"({"result":{"operation_id":7,"status":"acknowledged"},"status":"ok","time":0.0008})", R"({"points":[1]})",
       "Content-Type: application/json", true, "Qdrant (del)"},
  });
}

// The two etcd reads against the lab's real etcd: the replies the table
// scripts have the real server's shape.
TEST(HttpActions, EtcdMembersAndStatsFromTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_ETCD_PORT", port);
  ConnectionRecord c;
  c.id = "e1";
  c.name = "etcd";
  c.typeKey = "etcd";
  c.host = "127.0.0.1";
  c.port = port;
  struct {
    const char* action;
    const char* shape;
  } reads[] = {{"members", R"({"members":[{"id":")"}, {"stats", R"("state":"StateLeader","startTime":")"}};
  for (const auto& read : reads) {
    ExecutionResult r;
    EXPECT_TRUE(ExecuteConnection(c, ZString(""), ZString(read.action), ZString(""), ZString(""), ZString(""), &r))
        << read.action << ": " << S(r.summary);
    EXPECT_EQ(S(r.summary), std::string("etcd (") + read.action + ")");
    EXPECT_NE(S(r.rawOutput).find(read.shape), std::string::npos) << S(r.rawOutput);
  }
}
