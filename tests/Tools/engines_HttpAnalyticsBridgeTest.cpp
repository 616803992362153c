// elasticsearch, opensearch, clickhouse, druid, presto, influxdb,
// prometheus, tdengine and opentsdb end to end through `zdev bridge`:
// ClickHouse, InfluxDB 1.x and Prometheus against the lab's servers, the
// others (and InfluxDB 2.x, Prometheus bearer tokens) against a scripted
// HTTP peer that answers as the services do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ZBridgeSession.h"
#include "support/ZHttpPeer.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using ztest::BridgeSession;
using ztest::Has;

TEST(HttpAnalyticsBridge, ClickHouseAgainstTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  BridgeSession s;
  // The table lives in a database of its own: other tests use the lab
  // server's "default" at the same time, and the explore counts every table.
  std::vector<std::string> a = s.Run({
      s.Save(1, "ch", "clickhouse", port, "", "", "default"),
      s.Call(2, "db.testConn", "ch"),
      s.Execute(3, "ch", "insert", "CREATE DATABASE IF NOT EXISTS zt_bridge_db"),
      s.Save(4, "chb", "clickhouse", port, "", "zt_bridge_db", "default"),
      s.Execute(5, "chb", "insert", "DROP TABLE IF EXISTS zt_bridge"),
      s.Execute(6, "chb", "insert", "CREATE TABLE zt_bridge (id UInt32, name String) ENGINE = Memory"),
      s.Execute(7, "chb", "insert", "INSERT INTO zt_bridge FORMAT TabSeparated", "1\tone\n2\ttwo\n"),
      s.Execute(8, "chb", "query", "SELECT count(), sum(id) FROM zt_bridge"),
      s.Call(9, "db.explore", "chb"),
      s.Execute(10, "ch", "databases", ""),
      s.Execute(11, "ch", "query", "SELEC 1"),
      s.Execute(12, "ch", "insert", "DROP DATABASE zt_bridge_db"),
      s.Save(13, "bad", "clickhouse", port, "wrong", "", "default"),
      s.Call(14, "db.testConn", "bad"),
  });
  EXPECT_TRUE(Has(a[1], R"("ok":true)") && Has(a[1], "ClickHouse 连通正常: ClickHouse Query")) << a[1];
  EXPECT_TRUE(Has(a[6], "ClickHouse InsertWithData 成功")) << a[6];
  EXPECT_TRUE(Has(a[7], R"(2\t3\n)")) << a[7];
  EXPECT_TRUE(Has(a[8], R"({"name":"zt_bridge","kind":"table","detail":"zt_bridge_db"})")) << a[8];
  EXPECT_TRUE(Has(a[8], "共发现 1 个结构对象")) << a[8];
  EXPECT_TRUE(Has(a[9], R"(system\n)") && Has(a[9], R"(zt_bridge_db\n)")) << a[9];
  EXPECT_TRUE(Has(a[10], R"("ok":false)") && Has(a[10], "HTTP 400: Code: 62")) << a[10];
  EXPECT_TRUE(Has(a[13], R"("ok":false)") && Has(a[13], "HTTP 401: Code: 193")) << a[13];
}

TEST(HttpAnalyticsBridge, InfluxDbV1AgainstTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_INFLUXDB_PORT", port);
  BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "ix", "influxdb", port, "", "zt_bridge"),
      s.Execute(2, "ix", "query", "CREATE DATABASE zt_bridge"),
      s.Execute(3, "ix", "write", "mem,host=a used=42i 1700000000000000000"),
      s.Execute(4, "ix", "query", "SELECT used FROM mem"),
      s.Call(5, "db.testConn", "ix"),
      s.Call(6, "db.explore", "ix"),
      s.Execute(7, "ix", "write", "", "mem used="),
      s.Execute(8, "ix", "query", "DROP DATABASE zt_bridge"),
  });
  EXPECT_TRUE(Has(a[2], "InfluxDB Line Protocol 写入成功")) << a[2];
  EXPECT_TRUE(Has(a[3], "InfluxDB Query") && Has(a[3], R"(\"2023-11-14T22:13:20Z\",42)")) << a[3];
  EXPECT_TRUE(Has(a[4], "InfluxDB (v1/v2) 连通正常: InfluxDB Query")) << a[4];
  EXPECT_TRUE(Has(a[5], R"("items":[{"name":"zt_bridge","kind":"TimeSeries")")) << a[5];
  EXPECT_TRUE(Has(a[6], R"("ok":false)") && Has(a[6], "write HTTP 400: ")) << a[6];
}

TEST(HttpAnalyticsBridge, PrometheusAgainstTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_PROMETHEUS_PORT", port);
  BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "pm", "prometheus", port, "lab-prom-pw", "", "lab"),
      s.Call(2, "db.testConn", "pm"),
      s.Execute(3, "pm", "labels", ""),
      s.Execute(4, "pm", "label_values", "job"),
      s.Execute(5, "pm", "series", "up"),
      s.Execute(6, "pm", "instant", "count(up{job=\"lab\"})"),
      s.Execute(7, "pm", "instant", "up{"),
      s.Save(8, "anon", "prometheus", port, "", ""),
      s.Call(9, "db.testConn", "anon"),
  });
  EXPECT_TRUE(Has(a[1], "Prometheus 连通正常: Prometheus (instant)")) << a[1];
  EXPECT_TRUE(Has(a[2], R"(\"__name__\")")) << a[2];
  EXPECT_TRUE(Has(a[3], R"(\"lab\")")) << a[3];
  EXPECT_TRUE(Has(a[4], R"(\"job\":\"lab\")")) << a[4];
  EXPECT_TRUE(Has(a[5], R"(\"resultType\":\"vector\")")) << a[5];
  EXPECT_TRUE(Has(a[6], R"("ok":false)") && Has(a[6], "HTTP 400")) << a[6];
  EXPECT_TRUE(Has(a[8], R"("ok":false)") && Has(a[8], "HTTP 401")) << a[8];
}

TEST(HttpAnalyticsBridge, ClickHouseExploreSplitsLines) {
  ztest::HttpPeer peer;
  peer.On("GET", "/?query=SHOW%20TABLES&database=shop", 200, "a\r\n\n \t b \t\n")
      .On("GET", "/?query=SHOW%20TABLES&database=empty", 200, "");
  ASSERT_TRUE(peer.Start());
  BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "c1", "clickhouse", peer.Port(), "", "shop"),
      s.Call(2, "db.explore", "c1"),
      s.Call(3, "db.explore", "c1", "empty"),
      s.Save(4, "c2", "clickhouse", peer.Port(), "", "empty"),
      s.Execute(5, "c2", "tables", ""),
  });
  EXPECT_TRUE(Has(a[1], R"("items":[{"name":"a","kind":"table","detail":"shop"},)"
                        R"({"name":"b","kind":"table","detail":"shop"}])"))
      << a[1];
  // A database without tables lists nothing (not the result's title).
  EXPECT_TRUE(Has(a[2], R"("items":[])") && Has(a[2], "共发现 0 个结构对象")) << a[2];
  EXPECT_TRUE(Has(a[4], R"("ok":true)") && Has(a[4], R"("rawOutput":"")")) << a[4];
}

TEST(HttpAnalyticsBridge, ScriptedServices) {
  ztest::HttpPeer peer;
  std::string base;
  peer.On("POST", "/logs/_search", 200, R"({"hits":{"hits":[]}})")
      .On("GET", "/logs/_doc/missing", 404, R"({"found":false})")
      .On("PUT", "/logs-2024", 200, R"({"acknowledged":true})")
      .On("POST", "/_bulk", 200, R"({"errors":false})")
      .On("GET", "/_cluster/health", 200, R"({"cluster_name":"os","status":"green"})")
      .On("POST", "/druid/v2/sql", 200, R"([{"TABLE_NAME":"wikipedia"}])")
      .On("GET", "/druid/v2/datasources", 200, R"(["wikipedia"])")
      .OnCall("POST", "/v1/statement", ztest::HttpPeer::kExact,
              [&](const ztest::HttpPeerRequest&) {
                ztest::HttpPeerResponse r;
                r.body = R"({"id":"q1","nextUri":")" + base + R"(/v1/statement/q1/1"})";
                return r;
              })
      .On("GET", "/v1/statement/q1/1", 200, R"({"id":"q1","data":[["node-1"]]})")
      .On("DELETE", "/v1/statement/q1/1", 204, "")
      .On("POST", "/api/v2/query?org=acme", 200, "#datatype,string\r\n,result\r\n")
      .On("POST", "/api/v2/write?precision=ns&org=acme&bucket=metrics", 204, "")
      .On("GET", "/api/v1/query?query=up", 200, R"({"status":"success","data":{"result":[]}})")
      .On("POST", "/rest/sql/log", 200, R"({"code":0,"data":[["log"]],"rows":1})")
      .On("POST", "/influxdb/v1/write?db=log&precision=ns", 204, "")
      .On("GET", "/api/suggest?type=metrics&q=sys.&max=25", 200, R"(["sys.cpu.nice"])")
      .On("GET", "/api/version", 200, R"({"version":"2.4.1"})");
  ASSERT_TRUE(peer.Start());
  int p = peer.Port();
  base = "http://127.0.0.1:" + std::to_string(p);
  BridgeSession s;
  std::vector<std::string> a = s.Run({
      s.Save(1, "es", "elasticsearch", p, "api-key-1", ""),
      s.Call(2, "db.testConn", "es"),
      s.Execute(3, "es", "get", "missing"),
      s.Execute(4, "es", "create_index", "logs-2024"),
      s.Execute(5, "es", "bulk", "", "{\"index\":{}}"),
      s.Save(6, "os", "opensearch", p, "pw", "", "admin"),
      s.Call(7, "db.testConn", "os"),
      s.Execute(8, "os", "bulk", "{}"),
      s.Save(9, "dr", "druid", p, "", ""),
      s.Call(10, "db.testConn", "dr"),
      s.Execute(11, "dr", "datasources", ""),
      s.Save(12, "pr", "presto", p, "presto-token", ""),
      s.Call(13, "db.testConn", "pr"),
      s.Execute(14, "pr", "next", base + "/v1/statement/q1/1"),
      s.Execute(15, "pr", "next", "http://127.0.0.2:9/v1/statement/q1/1"),
      s.Execute(16, "pr", "cancel", "/v1/statement/q1/1"),
      s.Save(17, "i2", "influxdb", p, "influx-token", "metrics", "", "acme"),
      s.Call(18, "db.testConn", "i2"),
      s.Execute(19, "i2", "write", "cpu v=1"),
      s.Save(20, "pb", "prometheus", p, "prom-token", ""),
      s.Call(21, "db.testConn", "pb"),
      s.Save(22, "td", "tdengine", p, "", ""),
      s.Call(23, "db.testConn", "td"),
      s.Execute(24, "td", "write_line", "", "meters,loc=bj current=10.2"),
      s.Save(25, "ot", "opentsdb", p, "", ""),
      s.Call(26, "db.testConn", "ot"),
      s.Call(27, "db.explore", "ot"),
      s.Execute(28, "ot", "version", ""),
      R"({"t":"req","id":29,"m":"db.history","a":{}})",
  });
  EXPECT_TRUE(Has(a[1], "Elasticsearch 连通正常: Elasticsearch (search)")) << a[1];
  EXPECT_TRUE(Has(a[2], R"("ok":false)") && Has(a[2], "操作执行失败")) << a[2];
  EXPECT_TRUE(Has(a[3], R"({\"acknowledged\":true})")) << a[3];
  EXPECT_TRUE(Has(a[4], "Elasticsearch (bulk)")) << a[4];
  EXPECT_TRUE(Has(a[6], "OpenSearch 连通正常: OpenSearch (health)")) << a[6];
  EXPECT_TRUE(Has(a[7], "OpenSearch (bulk)")) << a[7];  // no bulk: a search
  EXPECT_TRUE(Has(a[9], "Apache Druid 连通正常: Apache Druid (sql)")) << a[9];
  EXPECT_TRUE(Has(a[10], "wikipedia")) << a[10];
  EXPECT_TRUE(Has(a[12], "Presto / Trino 连通正常: Presto / Trino (query)")) << a[12];
  EXPECT_TRUE(Has(a[13], "node-1")) << a[13];
  EXPECT_TRUE(Has(a[14], R"("ok":false)") && Has(a[14], "invalid or cross-origin nextUri path")) << a[14];
  EXPECT_TRUE(Has(a[15], R"({\"cancelled\":true})")) << a[15];
  EXPECT_TRUE(Has(a[17], "连通正常: InfluxDB Query")) << a[17];
  EXPECT_TRUE(Has(a[18], "InfluxDB Line Protocol 写入成功")) << a[18];
  EXPECT_TRUE(Has(a[20], "Prometheus 连通正常: Prometheus (instant)")) << a[20];
  EXPECT_TRUE(Has(a[22], "连通正常: TDengine (query)")) << a[22];
  EXPECT_TRUE(Has(a[23], R"("ok":true)") && Has(a[23], "TDengine (write_line)")) << a[23];
  EXPECT_TRUE(Has(a[25], "OpenTSDB 连通正常: OpenTSDB (suggest)")) << a[25];
  EXPECT_TRUE(Has(a[26], R"({"name":"OpenTSDB","kind":"TimeSeries")") || Has(a[26], R"("name":"sys.")")) << a[26];
  EXPECT_TRUE(Has(a[27], "2.4.1")) << a[27];

  // The TDengine default password went out in the Authorization header and
  // nowhere else: not in any reply, the history included.
  for (const std::string& answer : a) EXPECT_FALSE(Has(answer, "plumvine")) << answer;
  std::vector<ztest::HttpPeerRequest> seen = peer.Requests();
  auto find = [&](const std::string& method, const std::string& target) -> const ztest::HttpPeerRequest* {
    for (const ztest::HttpPeerRequest& r : seen) {
      if (r.method == method && r.target == target) return &r;
    }
    return nullptr;
  };
  const ztest::HttpPeerRequest* r = find("POST", "/logs/_search");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), "ApiKey api-key-1");
  r = find("GET", "/_cluster/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), "Basic YWRtaW46cHc=");
  r = find("POST", "/v1/statement");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), "Bearer presto-token");
  EXPECT_EQ(r->Header("X-Trino-User"), "admin");
  EXPECT_EQ(r->Header("X-Trino-Catalog"), "system");
  EXPECT_EQ(r->Header("X-Trino-Schema"), "runtime");
  r = find("POST", "/api/v2/write?precision=ns&org=acme&bucket=metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), "Token influx-token");
  EXPECT_EQ(r->body, "cpu v=1");
  r = find("GET", "/api/v1/query?query=up");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), "Bearer prom-token");
  r = find("POST", "/rest/sql/log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Authorization"), "Basic cm9vdDpwbHVtdmluZQ==");
  EXPECT_EQ(r->body, "SHOW DATABASES;");
  int deletes = 0;
  for (const ztest::HttpPeerRequest& q : seen) deletes += q.method == "DELETE";
  EXPECT_EQ(deletes, 1);
}
