// etcd, consul, riak, couchdb, couchbase, arangodb and surrealdb end to end
// through `zdev bridge`: etcd against the lab's server, the others against a
// scripted HTTP peer that answers as the services do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZHttpPeer.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using ztest::BridgeSession;
using ztest::Has;

namespace {

// Base64 of 5,000 bytes of 0xff: each "////" is three of them, "//8=" the last two.
std::string LongBinaryBase64() {
  std::string text;
  for (int i = 0; i < 1666; i++) text += "////";
  // 1,666 groups give 4,998 bytes and the tail adds two, so the decoded length is the 5,000 that
  // the cut note reports.
  return text + "//8=";
}

}  // namespace

TEST(HttpKvDocBridge, EtcdAgainstTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_ETCD_PORT", port);
  BridgeSession s;
  // Answers are indexed from zero while request ids start at 1, so a[i] belongs to id i + 1. The
  // order matters: the get needs the set before it, and the second del needs the first to have
  // removed the key.
  std::vector<std::string> a = s.Run({
      s.Save(1, "e1", "etcd", port, "", "/"),
      s.Call(2, "db.testConn", "e1"),
      s.Execute(3, "e1", "set", "/zt/bridge", "v a&b"),
      s.Execute(4, "e1", "get", "/zt/bridge"),
      s.Execute(5, "e1", "get", "/zt/../etc"),
      s.Call(6, "db.explore", "e1"),
      s.Execute(7, "e1", "del", "/zt/bridge"),
      s.Execute(8, "e1", "del", "/zt/bridge"),
  });
  EXPECT_TRUE(Has(a[1], "etcd (v2 REST) 连通正常: etcd (get_prefix)")) << a[1];
  EXPECT_TRUE(Has(a[2], "etcd (set)")) << a[2];
  EXPECT_TRUE(Has(a[3], R"(v a\\u0026b)")) << a[3];
  EXPECT_TRUE(Has(a[4], R"("ok":false)") && Has(a[4], "invalid key")) << a[4];
  EXPECT_TRUE(Has(a[5], R"("items":[)")) << a[5];
  EXPECT_TRUE(Has(a[6], R"({\"deleted\":true})")) << a[6];
  // Deleting a key that is already gone must come back as a failure carrying the server's status,
  // not as a second success.
  EXPECT_TRUE(Has(a[7], R"("ok":false)") && Has(a[7], "HTTP 404")) << a[7];
}

TEST(HttpKvDocBridge, ScriptedServices) {
  ztest::HttpPeer peer;
  peer.On("GET", "/v1/kv/?keys=true", 200, R"(["cfg/a"])")
      .On("GET", "/v1/kv/cfg/a", 200, R"([{"Key":"cfg/a","Flags":0,"Value":"dmFsdWU="}])")
      // 5,000 bytes of 0xff: more than the display form shows of bytes that are not text.
      .On("GET", "/v1/kv/cfg/bin", 200, R"([{"Key":"cfg/bin","Flags":0,"Value":")" + LongBinaryBase64() + R"("}])")
      .On("GET", "/stats", 200, R"({"node_gets":1})")
      .On("PUT", "/buckets/default/keys/k1", 204, "")
      .On("GET", "/mydb/_all_docs?include_docs=true", 200, R"({"total_rows":0,"rows":[]})")
      .On("PUT", "/mydb/d1", 201, R"({"ok":true,"id":"d1","rev":"1-x"})")
      .On("POST", "/query/service", 200, R"({"results":[{"ping":1}],"status":"success"})")
      .On("POST", "/_db/_system/_api/cursor", 201, R"({"result":[1],"hasMore":false,"error":false,"code":201})")
      .On("DELETE", "/_db/_system/_api/document/users/u1", 202, R"({"_key":"u1"})")
      .On("POST", "/sql", 200, R"([{"result":[{"id":"person:tobie"}],"status":"OK"}])")
      .On("GET", "/key/person/tobie", 200, R"([{"result":[],"status":"OK"}])");
  // Every connection below is saved with this peer's port, so nothing after this can run unless
  // the peer is up.
  ASSERT_TRUE(peer.Start());
  int p = peer.Port();
  BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "c1", "consul", p, "consul-token", ""),
      s.Call(2, "db.testConn", "c1"),
      s.Execute(3, "c1", "get", "cfg/a"),
      s.Save(4, "r1", "riak", p, "", "default"),
      s.Call(5, "db.testConn", "r1"),
      s.Execute(6, "r1", "put", "k1", R"({"a":1})"),
      s.Save(7, "d1", "couchdb", p, "pw", "mydb", "admin"),
      s.Call(8, "db.explore", "d1"),
      s.Execute(9, "d1", "put", "d1", R"({"a":1})"),
      s.Execute(10, "d1", "frobnicate", ""),
      s.Save(11, "b1", "couchbase", p, "", "default"),
      s.Call(12, "db.testConn", "b1"),
      s.Save(13, "a1", "arangodb", p, "arango-token", ""),
      s.Call(14, "db.testConn", "a1"),
      s.Execute(15, "a1", "del", "u1"),
      s.Save(16, "s1", "surrealdb", p, "", "person"),
      s.Call(17, "db.testConn", "s1"),
      s.Execute(18, "s1", "select", "tobie"),
      s.Execute(19, "c1", "get", "cfg/bin"),
  });
  EXPECT_TRUE(Has(a[1], "连通正常: Consul (keys)")) << a[1];
  // The scripted reply holds the value as Base64, dmFsdWU=, which decodes to "value".
  EXPECT_TRUE(Has(a[2], "Consul KVGet: cfg/a") && Has(a[2], "value")) << a[2];
  // Either outcome passes: no bucket listing is scripted above, only /stats, so a failed listing
  // is accepted too.
  EXPECT_TRUE(Has(a[4], "连通正常: Riak (buckets)") || Has(a[4], "ListBuckets failed")) << a[4];
  // A 204 with an empty body counts as success, and the shown path joins the connection's target
  // "default" with the key.
  EXPECT_TRUE(Has(a[5], "Riak Put 成功") && Has(a[5], "default/k1")) << a[5];
  EXPECT_TRUE(Has(a[7], R"("items":[)")) << a[7];
  // The revision exists only in the scripted 201 reply, so finding it proves that the service's
  // answer reaches the page.
  EXPECT_TRUE(Has(a[8], "CouchDB (put)") && Has(a[8], "1-x")) << a[8];
  EXPECT_TRUE(Has(a[9], R"("ok":false)")) << a[9];
  EXPECT_TRUE(Has(a[11], "Couchbase N1QL (")) << a[11];
  EXPECT_TRUE(Has(a[13], "ArangoDB (")) << a[13];
  // Connection a1 is saved with an empty target, yet the scripted route is in database _system and
  // collection users; a 202 counts as deleted.
  EXPECT_TRUE(Has(a[14], R"({\"deleted\":true})")) << a[14];
  EXPECT_TRUE(Has(a[16], "SurrealDB (")) << a[16];
  EXPECT_TRUE(Has(a[17], "SurrealDB (select)")) << a[17];
  // The x delimiter is needed because the expected text itself contains a parenthesis followed by
  // a quote, which would end a plain raw string. Matching the closing quote also pins the note to
  // the end of the summary. The value is far below 2 MiB, but shortening its display form sets the
  // same note and flag.
  EXPECT_TRUE(Has(a[18], R"x("summary":"Consul KVGet: cfg/bin (输出已按 2 MiB 安全截断)")x")) << a[18].substr(0, 300);
  EXPECT_TRUE(Has(a[18], "... (5000 bytes)")) << a[18].substr(0, 300);
  EXPECT_TRUE(Has(a[18], R"("truncated":true)")) << a[18].substr(0, 300);

  // What reached the services: credentials in the right headers, the
  // SurrealDB record read with the target as both table and database.
  bool sawToken = false, sawBearer = false, sawBasic = false, sawSurreal = false;
  for (const ztest::HttpPeerRequest& r : peer.Requests()) {
    if (r.Header("X-Consul-Token") == "consul-token") sawToken = true;
    if (r.Header("Authorization") == "Bearer arango-token") sawBearer = true;
    // This is admin:pw in Base64, the user and password saved for the couchdb connection.
    if (r.Header("Authorization") == "Basic YWRtaW46cHc=") sawBasic = true;
    // The namespace "test" is not given when s1 is saved, so the bridge has to supply it.
    if (r.target == "/key/person/tobie" && r.Header("DB") == "person" && r.Header("NS") == "test") sawSurreal = true;
  }
  EXPECT_TRUE(sawToken);
  EXPECT_TRUE(sawBearer);
  EXPECT_TRUE(sawBasic);
  EXPECT_TRUE(sawSurreal);
}
