// The search, OLAP and time-series clients: requests checked byte for byte
// at a scripted HTTP peer whose replies are shaped as the services answer,
// and ClickHouse, InfluxDB 1.x and Prometheus against the real servers of
// the peer lab.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/DB/Http/ZOlapServices.h"
#include "ZClasses/DB/Http/ZSearchServices.h"
#include "ZClasses/DB/Http/ZTimeSeriesServices.h"
#include "support/ZHttpPeer.h"
#include "support/ZLab.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

ZString Z(const std::string& s) { return ZString(s.data(), static_cast<int>(s.size())); }
std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }

template <typename Client>
void Open(Client* c, int port) {
  ASSERT_TRUE(c->Connect(ZString("127.0.0.1"), port, 5000)) << c->LastError().Data();
}

}  // namespace

// ---- Elasticsearch and OpenSearch

TEST(HttpSearch, DocumentsIndicesAndStatusTexts) {
  ztest::HttpPeer peer;
  peer.On("POST", "/logs/_search", 200, R"({"hits":{"total":{"value":0},"hits":[]}})")
      .On("POST", "/logs/_count", 200, R"({"count":3})")
      .On("GET", "/logs/_doc/a%20b%2Fc", 200, R"({"_id":"a b/c","found":true})")
      .On("GET", "/logs/_doc/missing", 404, R"({"_id":"missing","found":false})")
      .On("GET", "/logs/_doc/broken", 500, R"({"error":"x"})")
      .On("PUT", "/logs/_doc/1", 201, R"({"result":"created"})")
      .On("POST", "/logs/_update/1", 200, R"({"result":"updated"})")
      .On("DELETE", "/logs/_doc/1", 404, R"({"result":"not_found"})")
      .On("PUT", "/logs-2024", 200, R"({"acknowledged":true})")
      .On("DELETE", "/logs-2024", 200, R"({"acknowledged":true})")
      .On("POST", "/_bulk", 200, R"({"errors":false,"items":[]})");
  ASSERT_TRUE(peer.Start());
  ZElasticsearch c;
  Open(&c, peer.Port());
  EXPECT_NE(S(c.Search(ZString("logs"), ZString(R"({"query":{"match_all":{}}})"))), "");
  EXPECT_EQ(S(c.Count(ZString("logs"), ZString(""))), R"({"count":3})");
  EXPECT_NE(S(c.GetDoc(ZString("logs"), ZString("a b/c"))), "");
  EXPECT_EQ(S(c.GetDoc(ZString("logs"), ZString("missing"))), "");
  EXPECT_EQ(S(c.LastError()), "");  // a missing document is not an error
  EXPECT_EQ(S(c.GetDoc(ZString("logs"), ZString("broken"))), "");
  EXPECT_EQ(S(c.LastError()), "GetDoc: HTTP 500: x");
  EXPECT_NE(S(c.IndexDoc(ZString("logs"), ZString("1"), ZString(R"({"a":1})"))), "");
  EXPECT_NE(S(c.UpdateDoc(ZString("logs"), ZString("1"), ZString(R"({"doc":{"a":2}})"))), "");
  EXPECT_FALSE(c.DeleteDoc(ZString("logs"), ZString("1")));
  EXPECT_EQ(S(c.LastError()), "DeleteDoc: HTTP 404");
  EXPECT_TRUE(c.CreateIndex(ZString("logs-2024"), ZString("")));
  EXPECT_TRUE(c.DeleteIndex(ZString("logs-2024")));
  EXPECT_NE(S(c.Bulk(Z("{\"index\":{}}\n{\"a\":1}"))), "");
  EXPECT_NE(S(c.Bulk(ZString(""))), "");
  EXPECT_NE(S(c.Bulk(Z("{\"delete\":{\"_id\":\"1\"}}\n"))), "");

  // Refused names send nothing.
  struct Refused {
    const char* index;
    const char* id;
    const char* text;
  } refused[] = {{".", nullptr, "invalid index"},
                 {"..", nullptr, "invalid index"},
                 {"", nullptr, "invalid index"},
                 {"logs", "..", "invalid index or docId"},
                 {"logs", "", "invalid index or docId"}};
  for (const Refused& r : refused) {
    if (r.id) EXPECT_EQ(S(c.GetDoc(ZString(r.index), ZString(r.id))), "");
    else EXPECT_EQ(S(c.Search(ZString(r.index), ZString("{}"))), "");
    EXPECT_EQ(S(c.LastError()), r.text) << r.index;
  }
  EXPECT_FALSE(c.CreateIndex(ZString(".."), ZString("")));

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // An empty count query and empty index settings: no body, no content type.
  EXPECT_EQ(seen[1].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[1].HasHeader("Content-Type"));
  EXPECT_EQ(seen[8].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[8].HasHeader("Content-Type"));
  // The bulk body always ends in exactly one line feed added where missing.
  EXPECT_EQ(seen[10].body, "{\"index\":{}}\n{\"a\":1}\n");
  EXPECT_EQ(seen[10].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(seen[11].body, "\n");
  EXPECT_EQ(seen[12].body, "{\"delete\":{\"_id\":\"1\"}}\n");
}

TEST(HttpSearch, ApiKeyAndOpenSearchOperations) {
  ztest::HttpPeer peer;
  peer.On("GET", "/_cluster/health", 200, R"({"cluster_name":"lab","status":"green"})")
      .On("GET", "/_cat/indices?format=json", 500, "")
      .On("POST", "/logs/_search", 200, "{}");
  ASSERT_TRUE(peer.Start());
  ZElasticsearch es;
  Open(&es, peer.Port());
  es.SetBasicAuth(ZString("u"), ZString("p"));
  es.SetApiKey(ZString("a2V5OnNlY3JldA=="));
  EXPECT_NE(S(es.Search(ZString("logs"), ZString("{}"))), "");
  es.SetApiKey(ZString(""));
  EXPECT_NE(S(es.Search(ZString("logs"), ZString("{}"))), "");
  ZOpenSearch os;
  Open(&os, peer.Port());
  os.SetBasicAuth(ZString("admin"), ZString("pw"));
  EXPECT_NE(S(os.ClusterHealth()), "");
  EXPECT_EQ(S(os.ListIndices()), "");
  EXPECT_EQ(S(os.LastError()), "ListIndices: HTTP 500");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 4u);
  int auth = 0;
  for (const auto& h : seen[0].headers) auth += h.first == "Authorization";
  EXPECT_EQ(auth, 1);  // the API key replaced the Basic line
  EXPECT_EQ(seen[0].Header("Authorization"), "ApiKey a2V5OnNlY3JldA==");
  EXPECT_FALSE(seen[1].HasHeader("Authorization"));
  EXPECT_EQ(seen[2].Header("Authorization"), "Basic YWRtaW46cHc=");
}

// ---- ClickHouse, Druid

TEST(HttpClickHouse, QueryPathsAndStatusRule) {
  ztest::HttpPeer peer;
  // A login that may change no setting refuses one sent with a read; the
  // read sends none, so this refusal is the server's word on the statement
  // and nothing is sent again.
  const std::string readOnly =
      "Code: 164, e.displayText() = DB::Exception: Cannot insert into table in readonly mode, e.what() = "
      "DB::Exception\n";
  peer.On("GET", "/?query=SELECT%201&database=default", 200, "1\n")
      .On("GET", "/?query=SELECT%201", 200, "1\n")
      .On("GET", "/?query=SELEC", 500, "Code: 62. Syntax error")
      .On("GET", "/?query=", 204, "")
      .On("GET", "/?query=INSERT%20INTO%20t%20SELECT%201", 500, readOnly)
      .On("POST", "/?query=INSERT%20INTO%20t%20FORMAT%20TSV&database=db%2F1", 200, "");
  ASSERT_TRUE(peer.Start());
  ZClickHouse c;
  Open(&c, peer.Port());
  c.SetBasicAuth(ZString(""), ZString("ignored"));
  EXPECT_EQ(S(c.Query(ZString("SELECT 1"))), "1\n");
  c.SetDatabase(ZString("default"));
  EXPECT_EQ(S(c.BuildQueryPath(ZString("SELECT 1"))), "/?query=SELECT%201&database=default");
  EXPECT_EQ(S(c.Query(ZString("SELECT 1"))), "1\n");
  c.SetDatabase(ZString(""));
  EXPECT_EQ(S(c.Query(ZString("SELEC"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 500: Code: 62. Syntax error");
  EXPECT_EQ(S(c.Query(ZString(""))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 204");  // only 200 counts
  EXPECT_EQ(S(c.Query(ZString("INSERT INTO t SELECT 1"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 500: " + readOnly.substr(0, readOnly.size() - 1));
  c.SetDatabase(ZString("db/1"));
  c.SetBasicAuth(ZString("default"), ZString(""));
  EXPECT_TRUE(c.InsertWithData(ZString("INSERT INTO t FORMAT TSV"), ZByteArray("1\ta\n2\tb\n", 8), "text/plain"));
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  EXPECT_EQ(seen[5].body, "1\ta\n2\tb\n");
  EXPECT_EQ(seen[5].Header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[5].Header("Authorization"), "Basic ZGVmYXVsdDo=");
}

// A failure after the server began sending rows ends the body in the
// server's own form, straight after the last complete row; the same text in
// a column, or within the bytes the server holds before it answers (where
// a failure would have had its error status), is data.
TEST(HttpClickHouse, LateFailureIsTheServersLastLineAfterARow) {
  const std::string old =
      "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, e.what() = "
      "DB::Exception";
  const std::string later =
      "Code: 241. DB::Exception: Memory limit (for query) exceeded: would use 9.54 MiB, maximum: 9.54 MiB. "
      "(MEMORY_LIMIT_EXCEEDED) (version 23.8.2.7 (official build))";
  std::string rows;  // complete TSV rows, just past what the server holds
  while (rows.size() <= static_cast<size_t>(ZClickHouse::kServerFirstSend)) rows += "0\t1048576\n";
  // Rows that fill exactly what the server holds, and one byte more.
  const std::string held = std::string(ZClickHouse::kServerFirstSend - 1, 'r') + "\n";
  const std::string sent = "r" + held;
  struct Case {
    const char* name;
    std::string body;
    const std::string* why;  // nullptr: rows
  } cases[] = {
      {"18.x form after a TSV row", rows + old + "\n", &old},
      {"later form after a TSV row", rows + later + "\n", &later},
      {"after a JSON row's brace", rows + "\t\t{\n\t\t\t\"n\": 0\n\t\t}" + old + "\n", &old},
      {"after a Values tuple", rows + "(1),(2)" + old + "\n", &old},
      {"right after what the server holds", held + old + "\n", nullptr},
      {"one byte further", sent + old + "\n", &old},
      {"a short body", "1\n" + old + "\n", nullptr},
      {"the last TSV column", rows + "59999\t" + old + "\n", nullptr},
      {"a quoted CSV field", rows + "\"" + old + "\"\n", nullptr},
      {"a JSON string", rows + "{\"e\":\"" + old + "\"}\n", nullptr},
      {"rows after it", rows + old + "\n1\n", nullptr},
      {"no line feed after it", rows + old, nullptr},
      {"18.x form cut short", rows + "Code: 395, e.displayText() = DB::Exception: Value passed\n", nullptr},
      {"only a code", rows + "Code: 7\n", nullptr},
      {"no form", rows + "Code: 12 DB::Exception\n", nullptr},
      {"no digits", rows + "Code: , e.displayText() = DB::Exception: x, e.what() = DB::Exception\n", nullptr},
      {"a last line past the window", rows + std::string(ZClickHouse::kLastLineMax, 'x') + "}" + old + "\n",
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ZString why;
    EXPECT_EQ(ZClickHouse::LateFailure(Z(k.body), &why), k.why != nullptr);
    EXPECT_EQ(S(why), k.why ? *k.why : "");
  }
}

TEST(HttpDruid, SqlEscapingAndEndpoints) {
  ztest::HttpPeer peer;
  peer.On("POST", "/druid/v2/sql", 200, R"([{"EXPR$0":1}])")
      .On("POST", "/druid/v2", 400, R"({"error":"Unknown exception"})")
      .On("GET", "/druid/v2/datasources", 200, R"(["wikipedia"])")
      .On("GET", "/druid/indexer/v1/tasks", 200, "[]")
      .On("GET", "/status", 200, R"({"version":"27.0.0"})");
  ASSERT_TRUE(peer.Start());
  ZDruid c;
  Open(&c, peer.Port());
  EXPECT_NE(S(c.SqlQuery(Z("SELECT 'a\t\"b\"\\' \x08\x1b\n"))), "");
  EXPECT_EQ(S(c.NativeQuery(ZString(R"({"queryType":"x"})"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 400: Unknown exception");
  EXPECT_EQ(S(c.ListDatasources()), R"(["wikipedia"])");
  EXPECT_EQ(S(c.LastError()), "");  // a success clears it
  EXPECT_EQ(S(c.ListTasks()), "[]");
  EXPECT_NE(S(c.Status()), "");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].body, R"({"query":"SELECT 'a\t\"b\"\\' \u0008\u001b\n"})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"queryType":"x"})");
}

// ---- Presto / Trino

TEST(HttpPresto, SameOriginTable) {
  struct Case {
    const char* uri;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"http://h:8080/v1/statement/q/1", "/v1/statement/q/1"},
      {"http://h:8080/v1/statement/q/1?slug=a&token=2", "/v1/statement/q/1?slug=a&token=2"},
      {"/v1/statement/q/2", "/v1/statement/q/2"},
      {"/a/b?x=../y", "/a/b?x=../y"},        // the query part is not a path
      {"/a/...b/c", "/a/...b/c"},
      {"http://h:08080/x", "/x"},            // the same port, written with a zero
      {"http://H:8080/v1/statement/q/1", nullptr},  // hosts compare bytewise
      {"http://h/v1/statement/q/1", nullptr},       // port 80 is not 8080
      {"https://h/x", nullptr},                     // nor is 443
      {"http://evil:8080/v1/statement", nullptr},
      {"http://h.evil:8080/x", nullptr},
      {"http://h:8080@evil/x", nullptr},
      {"http://user@h:8080/x", nullptr},
      {"http://h:8081/x", nullptr},
      {"http://h:/x", nullptr},
      {"http://h:99999/x", nullptr},
      {"http://h:80a/x", nullptr},
      {"http://h:8080", nullptr},  // a URL must have a path
      {"http://[::1]:8080/x", nullptr},
      {"ftp://h:8080/x", nullptr},
      {"HTTP://h:8080/x", nullptr},
      {"//evil/x", "//evil/x"},  // a path: still sent on the connection to h
      {"v1/statement", nullptr},
      {"/v1/statement/../x", nullptr},
      {"/v1/./x", nullptr},
      {"/v1/..", nullptr},
      {"/v1/..?x", nullptr},
      {"http://h:8080/v1/../admin", nullptr},
      {"/v1/x\r\nHost: evil", nullptr},
      {"/v1/x\n", nullptr},
      {"", nullptr},
      {"http://", nullptr},
  };
  for (const Case& c : cases) {
    ZString path("unchanged");
    bool ok = ZPresto::ResolveSameOrigin(ZString(c.uri), ZString("h"), 8080, &path);
    EXPECT_EQ(ok, c.path != nullptr) << c.uri;
    if (c.path) {
      EXPECT_EQ(S(path), c.path) << c.uri;
    }
  }
  ZString path;
  EXPECT_TRUE(ZPresto::ResolveSameOrigin(ZString("https://h/x"), ZString("h"), 443, &path));
  EXPECT_EQ(S(path), "/x");
  EXPECT_FALSE(ZPresto::ResolveSameOrigin(Z(std::string("/a\0b", 4)), ZString("h"), 8080, &path));
  // Without an origin host only the form is checked.
  EXPECT_TRUE(ZPresto::ResolveSameOrigin(ZString("http://any:1/x"), ZString(""), 8080, &path));
}

TEST(HttpPresto, PagingHeadersCancelAndRefusals) {
  ztest::HttpPeer peer;
  std::string base;
  peer.OnCall("POST", "/v1/statement", ztest::HttpPeer::kExact, [&](const ztest::HttpPeerRequest&) {
        ztest::HttpPeerResponse r;
        r.body = R"({"id":"q1","nextUri":")" + base + R"(/v1/statement/executing/q1/x/1","stats":{"state":"QUEUED"}})";
        return r;
      })
      .OnCall("GET", "/v1/statement/executing/q1/x/", ztest::HttpPeer::kPrefix,
              [&](const ztest::HttpPeerRequest& q) {
                int page = std::stoi(q.target.substr(q.target.rfind('/') + 1));
                ztest::HttpPeerResponse r;
                r.body = R"({"id":"q1","data":[[)" + std::to_string(page) + "]]";
                if (page < 3) r.body += R"(,"nextUri":")" + base + "/v1/statement/executing/q1/x/" +
                                        std::to_string(page + 1) + "\"";
                r.body += "}";
                return r;
              })
      .On("DELETE", "/v1/statement/executing/q1/x/2", 204, "")
      .On("GET", "/gone", 410, "");
  ASSERT_TRUE(peer.Start());
  base = "http://127.0.0.1:" + std::to_string(peer.Port());
  ZPresto c;
  Open(&c, peer.Port());
  c.SetUser(ZString("alice"));
  c.SetCatalog(ZString("system"));
  EXPECT_EQ(S(c.Query(ZString(""))), "");
  EXPECT_EQ(S(c.LastError()), "empty SQL query");
  std::string reply = S(c.Query(ZString("SELECT 1")));
  // Follow the pages as the page does: each reply names the next.
  std::vector<std::string> pages;
  for (int guard = 0; guard < 10; guard++) {
    size_t at = reply.find("\"nextUri\":\"");
    if (at == std::string::npos) break;
    at += 11;
    std::string next = reply.substr(at, reply.find('"', at) - at);
    reply = S(c.Next(Z(next)));
    ASSERT_NE(reply, "") << c.LastError().Data();
    pages.push_back(reply);
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[2].find("[[3]]"), std::string::npos);
  EXPECT_EQ(pages[2].find("nextUri"), std::string::npos);
  EXPECT_EQ(c.PollCount(), 3);
  EXPECT_TRUE(c.Cancel(Z(base + "/v1/statement/executing/q1/x/2")));
  EXPECT_EQ(c.PollCount(), 3);  // a cancel is not a poll
  EXPECT_EQ(S(c.Next(ZString("/gone"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 410");
  EXPECT_EQ(S(c.Next(ZString("http://127.0.0.2:1/v1/statement"))), "");
  EXPECT_EQ(S(c.LastError()), "invalid or cross-origin nextUri path");
  EXPECT_FALSE(c.Cancel(ZString("http://evil/v1/statement/executing/q1/x/2")));
  EXPECT_EQ(S(c.LastError()), "invalid or cross-origin cancel path");

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 6u);  // the refused URIs contacted nobody
  EXPECT_EQ(seen[0].body, "SELECT 1");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].Header("X-Trino-User"), "alice");
  EXPECT_EQ(seen[0].Header("X-Trino-Catalog"), "system");
  EXPECT_FALSE(seen[0].HasHeader("X-Trino-Schema"));
  EXPECT_FALSE(seen[0].HasHeader("X-Presto-User"));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/v1/statement/executing/q1/x/1");
  EXPECT_EQ(seen[4].method, "DELETE");
  EXPECT_EQ(seen[4].target, "/v1/statement/executing/q1/x/2");
}

TEST(HttpPresto, NoOriginTakesPathsOnly) {
  ztest::HttpPeer peer;
  peer.On("GET", "/v1/statement/q/1", 200, R"({"id":"q"})");
  ASSERT_TRUE(peer.Start());
  ZPresto c;
  // Connected through the head: no origin was recorded.
  ZRestClient& head = c;
  Open(&head, peer.Port());
  std::string absolute = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/v1/statement/q/1";
  EXPECT_EQ(S(c.Next(Z(absolute))), "");
  EXPECT_EQ(S(c.LastError()), "invalid or cross-origin nextUri path");
  EXPECT_FALSE(c.Cancel(Z(absolute)));
  EXPECT_NE(S(c.Next(ZString("/v1/statement/q/1"))), "");
  EXPECT_EQ(peer.RequestCount(), 1u);
}

TEST(HttpPresto, TenThousandPollsPerClient) {
  ztest::HttpPeer peer;
  peer.On("GET", "/v1/statement/q", 200, R"({"id":"q"})").On("POST", "/v1/statement", 200, R"({"id":"q"})");
  ASSERT_TRUE(peer.Start());
  ZPresto c;
  Open(&c, peer.Port());
  for (int i = 1; i <= ZPresto::kMaxPolls; i++) {
    if (S(c.Next(ZString("/v1/statement/q"))).empty()) FAIL() << "poll " << i << ": " << c.LastError().Data();
  }
  EXPECT_EQ(S(c.Next(ZString("/v1/statement/q"))), "");
  EXPECT_EQ(S(c.LastError()), "nextUri polling limit exceeded");
  EXPECT_EQ(S(c.Next(ZString("/v1/statement/q"))), "");
  EXPECT_EQ(peer.RequestCount(), static_cast<size_t>(ZPresto::kMaxPolls));
  // A new statement starts counting again.
  EXPECT_NE(S(c.Query(ZString("SELECT 1"))), "");
  EXPECT_NE(S(c.Next(ZString("/v1/statement/q"))), "");
}

// ---- InfluxDB, Prometheus, TDengine, OpenTSDB

TEST(HttpInfluxDB, V2TokenFluxAndWrites) {
  ztest::HttpPeer peer;
  peer.On("POST", "/api/v2/query?org=my%20org", 200, "#datatype,string\r\n,result,table\r\n")
      .On("POST", "/api/v2/write?precision=ns&org=my%20org&bucket=b%2F1", 204, "")
      .On("POST", "/api/v2/write?precision=ns&org=o&bucket=b", 400,
          R"({"code":"invalid","message":"unable to parse 'bad'"})");
  ASSERT_TRUE(peer.Start());
  ZInfluxDB c;
  Open(&c, peer.Port());
  c.UseV1(ZString("db"), ZString("u"), ZString("p"));
  c.UseV2(ZString("my org"), ZString("b/1"), ZString("tok-1"));
  EXPECT_EQ(c.ApiVersion(), 2);
  EXPECT_NE(S(c.Query(ZString("from(bucket:\"b\") |> range(start:-1h)"))), "");
  ZString lines[] = {ZString("cpu v=1 1"), ZString("cpu v=2 2"), ZString("cpu v=3 3")};
  EXPECT_TRUE(c.Write(lines, 3));
  EXPECT_TRUE(c.Write(lines, 0));
  std::vector<ZString> many(ZInfluxDB::kMaxWriteLines + 1, ZString("m v=1"));
  EXPECT_FALSE(c.Write(many.data(), ZInfluxDB::kMaxWriteLines + 1));
  EXPECT_FALSE(c.Write(nullptr, 1));
  c.UseV2(ZString("o"), ZString("b"), ZString(""));
  ZString bad("bad");
  EXPECT_FALSE(c.Write(&bad, 1));
  EXPECT_EQ(S(c.LastError()), R"(write HTTP 400: {"code":"invalid","message":"unable to parse 'bad'"})");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 3u);  // count 0 and the refused counts sent nothing
  EXPECT_EQ(seen[0].Header("Authorization"), "Token tok-1");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/vnd.flux");
  int auth = 0;
  for (const auto& h : seen[0].headers) auth += h.first == "Authorization";
  EXPECT_EQ(auth, 1);  // the v1 Basic line is gone
  EXPECT_EQ(seen[1].body, "cpu v=1 1\ncpu v=2 2\ncpu v=3 3");
  EXPECT_EQ(seen[1].Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(seen[2].HasHeader("Authorization"));  // an empty token sets none
}

TEST(HttpPrometheus, PathsEncodingAndBearer) {
  ztest::HttpPeer peer;
  peer.On("GET", "/api/v1/query?query=rate%28http_requests_total%7Bjob%3D%22api%22%7D%5B5m%5D%29", 200,
          R"({"status":"success"})")
      .On("GET", "/api/v1/query?query=up&time=2024-01-01T00%3A00%3A00Z", 200, R"({"status":"success"})")
      .On("GET", "/api/v1/label/job/values", 200, R"({"status":"success","data":["api"]})")
      .On("GET", "/api/v1/series?match[]=up%7Bjob%3D%22api%22%7D", 200, R"({"status":"success","data":[]})")
      .On("GET", "/api/v1/labels", 503, "")
      .On("GET", "/api/v1/series?match[]=x", 204, "");
  ASSERT_TRUE(peer.Start());
  ZPrometheus c;
  Open(&c, peer.Port());
  c.SetBearerToken(ZString("prom-token"));
  EXPECT_NE(S(c.InstantQuery(ZString(R"(rate(http_requests_total{job="api"}[5m]))"), ZString(""))), "");
  EXPECT_NE(S(c.InstantQuery(ZString("up"), ZString("2024-01-01T00:00:00Z"))), "");
  EXPECT_NE(S(c.LabelValues(ZString("job"))), "");
  EXPECT_NE(S(c.Series(ZString(R"(up{job="api"})"))), "");
  EXPECT_EQ(S(c.Labels()), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 503");
  EXPECT_EQ(S(c.LabelValues(ZString(".."))), "");
  EXPECT_EQ(S(c.LastError()), "invalid labelName");
  // Only 200 itself is an answer; another 2xx fails like any status.
  EXPECT_EQ(S(c.Series(ZString("x"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 204");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer prom-token");
}

TEST(HttpTDengine, SqlAndWriteAdapters) {
  ztest::HttpPeer peer;
  peer.On("POST", "/rest/sql", 200, R"({"code":0,"column_meta":[["name","VARCHAR",64]],"data":[["log"]],"rows":1})")
      .On("POST", "/rest/sql/log", 200, "")
      .On("POST", "/rest/sql/a%2Fb", 500, "")
      .On("POST", "/influxdb/v1/write?db=power&precision=ns", 204, "")
      .On("POST", "/opentsdb/v1/put/telnet/power", 204, "");
  ASSERT_TRUE(peer.Start());
  ZTDengine c;
  Open(&c, peer.Port());
  c.SetBasicAuth(ZString("root"), ZString("pw"));
  EXPECT_NE(S(c.Query(ZString("SHOW DATABASES;"), ZString(""))), "");
  EXPECT_EQ(S(c.Query(ZString("SELECT 1"), ZString("log"))), "");
  EXPECT_EQ(S(c.LastError()), "");
  EXPECT_EQ(S(c.Query(ZString("SELECT 1"), ZString("a/b"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 500");
  EXPECT_EQ(S(c.WriteLine(ZString("power"), ZString("meters,loc=bj current=10.2"), ZString("ns"))), "");
  EXPECT_EQ(S(c.LastError()), "");  // a 2xx reply clears it
  EXPECT_EQ(S(c.WriteTelnet(ZString("power"), ZString("meters 1700000000 10 loc=bj"))), "");
  EXPECT_EQ(S(c.WriteLine(ZString(""), ZString("x v=1"), ZString("ns"))), "");
  EXPECT_EQ(S(c.LastError()), "invalid db");
  EXPECT_EQ(S(c.Query(ZString("SELECT 1"), ZString(".."))), "");
  EXPECT_EQ(S(c.LastError()), "invalid db");
  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].body, "SHOW DATABASES;");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic cm9vdDpwdw==");
}

TEST(HttpOpenTSDB, SuggestPutQueryVersion) {
  ztest::HttpPeer peer;
  peer.On("GET", "/api/suggest?type=metrics&q=sys.cpu%20x&max=25", 200, R"(["sys.cpu.nice"])")
      .On("POST", "/api/put?details", 400, R"({"error":{"code":400}})")
      .On("POST", "/api/query", 200, "[]")
      .On("GET", "/api/version", 200, R"({"version":"2.4.1"})");
  ASSERT_TRUE(peer.Start());
  ZOpenTSDB c;
  Open(&c, peer.Port());
  EXPECT_EQ(S(c.Suggest(ZString("metrics"), ZString("sys.cpu x"), 25)), R"(["sys.cpu.nice"])");
  EXPECT_EQ(S(c.Put(ZString(R"({"metric":"m","timestamp":1,"value":1,"tags":{}})"))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 400");
  EXPECT_EQ(S(c.Query(ZString(R"({"start":"1h-ago","queries":[]})"))), "[]");
  EXPECT_NE(S(c.Version()), "");
  EXPECT_EQ(peer.Requests()[1].Header("Content-Type"), "application/json");
}

// ---- the real servers

TEST(HttpClickHouse, RealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  ZClickHouse c;
  Open(&c, port);
  c.SetBasicAuth(ZString("default"), ZString(""));
  c.SetDatabase(ZString("default"));
  EXPECT_EQ(S(c.Query(ZString("SELECT 1 + 1, 'a b&c' FORMAT TabSeparated"))), "2\ta b&c\n");
  std::string dbs = S(c.Query(ZString("SHOW DATABASES")));
  EXPECT_NE(dbs.find("system\n"), std::string::npos) << dbs;
  ASSERT_TRUE(c.InsertWithData(ZString("DROP TABLE IF EXISTS zt_events"), ZByteArray(), "text/plain"))
      << c.LastError().Data();
  ASSERT_TRUE(c.InsertWithData(ZString("CREATE TABLE zt_events (id UInt32, name String) ENGINE = Memory"),
                               ZByteArray(), "text/plain"))
      << c.LastError().Data();
  // A GET runs read-only: the server refuses a write through the query string.
  EXPECT_EQ(S(c.Query(ZString("INSERT INTO zt_events VALUES (9, 'x')"))), "");
  EXPECT_NE(S(c.LastError()).find("readonly"), std::string::npos) << c.LastError().Data();
  const char tsv[] = "1\talpha\n2\tbeta gamma\n3\t\xC3\xA9t\xC3\xA9\n";
  ASSERT_TRUE(c.InsertWithData(ZString("INSERT INTO zt_events FORMAT TabSeparated"),
                               ZByteArray(tsv, sizeof tsv - 1), "text/plain"))
      << c.LastError().Data();
  EXPECT_EQ(S(c.Query(ZString("SELECT count() FROM zt_events"))), "3\n");
  EXPECT_EQ(S(c.Query(ZString("SELECT name FROM zt_events WHERE id = 3"))), "\xC3\xA9t\xC3\xA9\n");
  std::string tables = S(c.Query(ZString("SHOW TABLES")));
  EXPECT_NE(tables.find("zt_events\n"), std::string::npos) << tables;
  std::string out;
  const char* tcp = getenv("ZULVAR_LAB_CLICKHOUSE_TCP_PORT");
  if (tcp) {
    ztest::RunCommand(std::string("clickhouse-client --port ") + tcp + " -q 'SELECT sum(id) FROM zt_events'", &out);
    EXPECT_EQ(out, "6\n");
  }
  // The server answers a syntax error with 400 (not 500) and its own text,
  // "Code: 62, e.displayText() = ...".
  EXPECT_EQ(S(c.Query(ZString("SELEC 1"))), "");
  std::string syntax = S(c.LastError());
  EXPECT_EQ(syntax.rfind("HTTP 400: Code: 62", 0), 0u) << syntax;
  EXPECT_NE(syntax.find("Syntax error"), std::string::npos) << syntax;
  // Basic authentication is checked: a wrong password is 401 "Code: 193".
  ZClickHouse wrong;
  Open(&wrong, port);
  wrong.SetBasicAuth(ZString("default"), ZString("not-it"));
  EXPECT_EQ(S(wrong.Query(ZString("SELECT 1"))), "");
  EXPECT_EQ(S(wrong.LastError()).rfind("HTTP 401: Code: 193", 0), 0u) << wrong.LastError().Data();
  EXPECT_TRUE(c.InsertWithData(ZString("DROP TABLE zt_events"), ZByteArray(), "text/plain"));
}

TEST(HttpInfluxDB, RealServerV1) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_INFLUXDB_PORT", port);
  ZInfluxDB c;
  Open(&c, port);
  c.UseV1(ZString("zt_lab"), ZString(""), ZString(""));
  ASSERT_NE(S(c.Query(ZString("CREATE DATABASE zt_lab"))), "") << c.LastError().Data();
  ZString lines[] = {ZString("cpu,host=a usage=0.5 1700000000000000000"),
                     ZString("cpu,host=b usage=0.75 1700000001000000000"),
                     ZString("cpu,host=a usage=1 1700000002000000000")};
  ASSERT_TRUE(c.Write(lines, 3)) << c.LastError().Data();
  std::string rows = S(c.Query(ZString("SELECT usage, host FROM cpu ORDER BY time")));
  EXPECT_NE(rows.find(R"("columns":["time","usage","host"])"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"(["2023-11-14T22:13:20Z",0.5,"a"])"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"(["2023-11-14T22:13:21Z",0.75,"b"])"), std::string::npos) << rows;
  EXPECT_NE(rows.find(R"(["2023-11-14T22:13:22Z",1,"a"])"), std::string::npos) << rows;
  ZString bad("cpu usage=");
  EXPECT_FALSE(c.Write(&bad, 1));
  std::string badLine = S(c.LastError());
  EXPECT_EQ(badLine.rfind("write HTTP 400: {\"error\":\"unable to parse", 0), 0u) << badLine;
  // A parse error is a 400 that says what is wrong; an error of a statement
  // that parsed comes back inside a 200 body, which the client returns and
  // its decoder reads.
  EXPECT_EQ(S(c.Query(ZString("SELEC usage FROM cpu"))), "");
  EXPECT_EQ(S(c.LastError()),
            "query HTTP 400: error parsing query: found SELEC, expected SELECT, DELETE, SHOW, CREATE, DROP, "
            "EXPLAIN, GRANT, REVOKE, ALTER, SET, KILL at line 1, char 1");
  ZString why;
  EXPECT_FALSE(ZInfluxDB::ReplyFailed(Z(rows), &why));
  c.UseV1(ZString("zt_missing"), ZString(""), ZString(""));
  ZString missing = c.Query(ZString("SELECT * FROM cpu"));
  EXPECT_EQ(S(missing), "{\"results\":[{\"statement_id\":0,\"error\":\"database not found: zt_missing\"}]}\n");
  EXPECT_EQ(S(c.LastError()), "");
  EXPECT_TRUE(ZInfluxDB::ReplyFailed(missing, &why));
  EXPECT_EQ(S(why), "database not found: zt_missing");
  EXPECT_FALSE(c.Write(lines, 1));
  EXPECT_EQ(S(c.LastError()), "write HTTP 404: {\"error\":\"database not found: \\\"zt_missing\\\"\"}\n");
  std::vector<ZString> many(ZInfluxDB::kMaxWriteLines + 1, ZString("m v=1"));
  EXPECT_FALSE(c.Write(many.data(), static_cast<int32_t>(many.size())));
  c.UseV1(ZString("zt_lab"), ZString(""), ZString(""));
  EXPECT_NE(S(c.Query(ZString("DROP DATABASE zt_lab"))), "");
}

TEST(HttpPrometheus, RealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_PROMETHEUS_PORT", port);
  ZPrometheus anonymous;
  Open(&anonymous, port);
  EXPECT_EQ(S(anonymous.Labels()), "");
  EXPECT_EQ(S(anonymous.LastError()), "HTTP 401: Unauthorized");
  ZPrometheus c;
  Open(&c, port);
  c.SetBasicAuth(ZString("lab"), ZString("lab-prom-pw"));
  std::string labels = S(c.Labels());
  EXPECT_NE(labels.find(R"("job")"), std::string::npos) << labels;
  std::string jobs = S(c.LabelValues(ZString("job")));
  EXPECT_NE(jobs.find(R"("lab")"), std::string::npos) << jobs;
  std::string up = S(c.InstantQuery(ZString(R"(up{job="lab"})"), ZString("")));
  EXPECT_NE(up.find(R"("resultType":"vector")"), std::string::npos) << up;
  EXPECT_NE(up.find(R"("job":"lab")"), std::string::npos) << up;
  std::string at = S(c.InstantQuery(ZString("vector(1)"), ZString("2024-01-01T00:00:00Z")));
  EXPECT_NE(at.find("[1704067200,\"1\"]"), std::string::npos) << at;
  std::string series = S(c.Series(ZString(R"(up{job="lab"})")));
  EXPECT_NE(series.find(R"("__name__":"up")"), std::string::npos) << series;
  EXPECT_EQ(S(c.InstantQuery(ZString("up{"), ZString(""))), "");
  EXPECT_EQ(S(c.LastError()),
            "HTTP 400: invalid parameter \"query\": 1:4: parse error: unexpected end of input inside braces");
}
