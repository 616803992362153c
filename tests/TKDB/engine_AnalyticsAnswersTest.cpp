// The search, OLAP and time-series services answer many failed operations
// with 200 and the error in the body. One table of such answers, each in the
// shape the service documents, beside the same services' successful answers:
// the engine must read the body, not the status line. Then the lab's real
// InfluxDB and ClickHouse, whose failures of this kind are measured here.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

struct Answer {
  const char* type;
  const char* action;
  const char* subTarget;
  const char* statement;
  const char* payload;
  const char* extra;  // InfluxDB's organisation: the 2.x API
  const char* method;
  const char* path;
  int status;
  const char* reply;
  bool ok;
  const char* summary;
};

ExecutionResult Execute(const Answer& a, int port, const char* user = "") {
  ConnectionRecord c;
  c.id = "a1";
  c.name = "service";
  c.typeKey = a.type;
  c.host = "127.0.0.1";
  c.port = port;
  c.extra = a.extra;
  c.username = user;
  ExecutionResult r;
  ExecuteConnection(c, ZString(""), ZString(a.action), ZString(a.subTarget), ZString(a.statement),
                    ZString(a.payload), &r);
  return r;
}

void RunAnswers(const std::vector<Answer>& answers) {
  for (const Answer& a : answers) {
    SCOPED_TRACE(std::string(a.type) + " " + a.action + ": " + a.reply);
    ztest::HttpPeer peer;
    peer.On(a.method, a.path, a.status, a.reply);
    ASSERT_TRUE(peer.Start());
    ExecutionResult r = Execute(a, peer.Port());
    ASSERT_EQ(peer.RequestCount(), 1u);
    EXPECT_EQ(peer.Requests()[0].target, a.path);
    EXPECT_EQ(r.ok, a.ok);
    EXPECT_EQ(S(r.status), a.ok ? "OK" : "ERROR");
    EXPECT_EQ(S(r.summary), a.summary);
    // A 2xx answer is shown as the server sent it, failed or not; a refused
    // status is the error text alone.
    bool answered = a.status >= 200 && a.status <= 299;
    EXPECT_EQ(S(r.rawOutput), answered ? a.reply : a.summary);
  }
}

}  // namespace

TEST(AnalyticsAnswers, SearchEngines) {
  RunAnswers({
      {"elasticsearch", "bulk", "", "", "{\"index\":{\"_index\":\"logs\"}}\n{\"n\":1}", "", "POST", "/_bulk", 200,
       R"({"took":3,"errors":false,"items":[{"index":{"_index":"logs","_id":"1","_version":1,"result":"created",)"
       R"("status":201}}]})",
       true, "Elasticsearch (bulk)"},
      // Two of three items refused: the count and the first reason.
      {"elasticsearch", "bulk", "", "", "{}", "", "POST", "/_bulk", 200,
       R"({"took":5,"errors":true,"items":[{"index":{"_index":"logs","_id":"1","status":201,"result":"created"}},)"
       R"({"index":{"_index":"logs","_id":"2","status":400,"error":{"type":"mapper_parsing_exception",)"
       R"("reason":"failed to parse field [n] of type [long] in document with id '2'"}}},)"
       R"({"create":{"_index":"logs","_id":"3","status":409,"error":{"type":"version_conflict_engine_exception",)"
       R"J("reason":"[3]: version conflict, document already exists (current version [1])"}}}]})J",
       false,
       "Elasticsearch (bulk) 失败: 2 / 3 项被拒绝: failed to parse field [n] of type [long] in document with id "
       "'2'"},
      // A delete that found no document is no refusal: only the other item
      // is counted.
      {"elasticsearch", "bulk", "", "", "{}", "", "POST", "/_bulk", 200,
       R"({"took":2,"errors":true,"items":[{"delete":{"_index":"logs","_id":"9","_version":1,)"
       R"("result":"not_found","status":404}},{"index":{"_index":"logs","_id":"2","status":400,)"
       R"("error":{"type":"mapper_parsing_exception","reason":"failed to parse field [n]"}}}]})",
       false, "Elasticsearch (bulk) 失败: 1 / 2 项被拒绝: failed to parse field [n]"},
      // "errors" true with items the reply does not list, or none of them
      // refused: still a failure, told by the server's flag alone.
      {"elasticsearch", "bulk", "", "", "{}", "", "POST", "/_bulk", 200, R"({"took":1,"errors":true})", false,
       "Elasticsearch (bulk) 失败: errors: true"},
      {"elasticsearch", "bulk", "", "", "{}", "", "POST", "/_bulk", 200,
       R"({"took":2,"errors":true,"items":[{"delete":{"_index":"logs","_id":"9","result":"not_found","status":404}}]})",
       false, "Elasticsearch (bulk) 失败: errors: true"},
      // The server's own acknowledgement is the raw output.
      {"elasticsearch", "create_index", "", "logs-2024", "", "", "PUT", "/logs-2024", 200,
       R"({"acknowledged":true,"shards_acknowledged":true,"index":"logs-2024"})", true,
       "Elasticsearch (create_index)"},
      {"elasticsearch", "create_index", "", "logs-2024", "", "", "PUT", "/logs-2024", 200,
       R"({"acknowledged":false,"shards_acknowledged":false,"index":"logs-2024"})", false,
       "Elasticsearch (create_index) 失败: acknowledged: false"},
      {"elasticsearch", "delete_index", "", "logs-2024", "", "", "DELETE", "/logs-2024", 200,
       R"({"acknowledged":false})", false, "Elasticsearch (delete_index) 失败: acknowledged: false"},
      {"elasticsearch", "index", "logs", "1", R"({"n":1})", "", "PUT", "/logs/_doc/1", 409,
       R"({"error":{"root_cause":[{"type":"version_conflict_engine_exception","reason":"[1]: version conflict, )"
       R"J(document already exists (current version [1])","index":"logs"}],)J"
       R"("type":"version_conflict_engine_exception",)"
       R"J("reason":"[1]: version conflict, document already exists (current version [1])","index":"logs"},)J"
       R"("status":409})",
       false, "IndexDoc: HTTP 409: [1]: version conflict, document already exists (current version [1])"},
      {"opensearch", "create_index", "", "logs-2024", "", "", "PUT", "/logs-2024", 200,
       R"({"acknowledged":true,"shards_acknowledged":true,"index":"logs-2024"})", true, "OpenSearch (create_index)"},
      {"opensearch", "delete_index", "", "logs-2024", "", "", "DELETE", "/logs-2024", 200,
       R"({"acknowledged":false})", false, "OpenSearch (delete_index) 失败: acknowledged: false"},
  });
}

TEST(AnalyticsAnswers, OlapEngines) {
  std::string lateFailure;
  while (lateFailure.size() <= 1100000) lateFailure += "0\n";
  lateFailure +=
      "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, e.what() = "
      "DB::Exception\n";
  RunAnswers({
      {"clickhouse", "query", "default", "SELECT 1", "", "", "GET", "/?query=SELECT%201&database=default", 200, "1\n",
       true, "ClickHouse Query"},
      // A row that only looks like the start of an exception is a row.
      {"clickhouse", "query", "default", "SELECT 1", "", "", "GET", "/?query=SELECT%201&database=default", 200,
       "Code: 7\nCode: 12 DB::Exception\n", true, "ClickHouse Query"},
      // A failure before the server sent anything comes with its status...
      {"clickhouse", "query", "default", "SELECT 1", "", "", "GET", "/?query=SELECT%201&database=default", 500,
       "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, "
       "e.what() = DB::Exception\n",
       false,
       "HTTP 500: Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, "
       "e.what() = DB::Exception"},
      // ...one after it began sending rows ends them (below), and a short
      // 200 whose last row is an exception's text (a look into the query
      // log) is that row, not a failure.
      {"clickhouse", "query", "default", "SELECT 1", "", "", "GET", "/?query=SELECT%201&database=default", 200,
       "Code: 241. DB::Exception: Memory limit (for query) exceeded: would use 9.31 GiB, maximum: 9.31 GiB. "
       "(MEMORY_LIMIT_EXCEEDED) (version 23.8.2.7 (official build))\n",
       true, "ClickHouse Query"},
      {"clickhouse", "query", "default", "SELECT 1", "", "", "GET", "/?query=SELECT%201&database=default", 200,
       lateFailure.c_str(), false,
       "ClickHouse Query 失败: Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is "
       "non zero, e.what() = DB::Exception"},
      {"presto", "query", "", "SELECT 1", "", "", "POST", "/v1/statement", 200,
       R"({"id":"q1","infoUri":"http://127.0.0.1/ui/query.html?q1","nextUri":"/v1/statement/queued/q1/y/1",)"
       R"("stats":{"state":"QUEUED","queued":true,"scheduled":false,"nodes":0}})",
       true, "Presto / Trino (query)"},
      {"presto", "next", "", "/v1/statement/executing/q1/y/2", "", "", "GET", "/v1/statement/executing/q1/y/2", 200,
       R"({"id":"q1","infoUri":"http://127.0.0.1/ui/query.html?q1","stats":{"state":"FAILED","queued":false,)"
       R"("scheduled":false,"nodes":0},"error":{"message":"line 1:8: Column 'x' cannot be resolved",)"
       R"("errorCode":47,"errorName":"COLUMN_NOT_FOUND","errorType":"USER_ERROR",)"
       R"("errorLocation":{"lineNumber":1,"columnNumber":8}}})",
       false, "Presto / Trino (next) 失败: line 1:8: Column 'x' cannot be resolved"},
      {"presto", "next", "", "/v1/statement/executing/q1/y/3", "", "", "GET", "/v1/statement/executing/q1/y/3", 200,
       R"({"id":"q1","stats":{"state":"FAILED"}})", false, "Presto / Trino (next) 失败: FAILED"},
      {"druid", "sql", "", "SELECT x FRM t", "", "", "POST", "/druid/v2/sql", 400,
       R"({"error":"druidException","errorCode":"invalidInput","persona":"USER","category":"INVALID_INPUT",)"
       R"J("errorMessage":"Received an unexpected token [FRM] (line [1], column [10])","context":{}})J",
       false, "HTTP 400: Received an unexpected token [FRM] (line [1], column [10])"},
  });
}

TEST(AnalyticsAnswers, TimeSeriesStores) {
  RunAnswers({
      {"influxdb", "query", "mydb", "SHOW DATABASES", "", "", "GET", "/query?db=mydb&q=SHOW%20DATABASES", 200,
       R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],"values":[["mydb"]]}]}]})",
       true, "InfluxDB Query"},
      {"influxdb", "query", "nosuch", "SELECT * FROM cpu", "", "", "GET",
       "/query?db=nosuch&q=SELECT%20%2A%20FROM%20cpu", 200,
       R"({"results":[{"statement_id":0,"error":"database not found: nosuch"}]})", false,
       "InfluxDB Query 失败: database not found: nosuch"},
      // The second of two statements failed: the answer failed in part.
      {"influxdb", "query", "mydb", "SHOW DATABASES", "", "", "GET", "/query?db=mydb&q=SHOW%20DATABASES", 200,
       R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],"values":[["mydb"]]}]},)"
       R"({"statement_id":1,"error":"database not found: nosuch"}]})",
       false, "InfluxDB Query 失败: database not found: nosuch"},
      // A value that merely holds the word is data.
      {"influxdb", "query", "mydb", "SHOW DATABASES", "", "", "GET", "/query?db=mydb&q=SHOW%20DATABASES", 200,
       R"({"results":[{"statement_id":0,"series":[{"name":"log","columns":["error"],"values":[["error"]]}]}]})",
       true, "InfluxDB Query"},
      {"influxdb", "query", "mydb", "SELEC 1", "", "", "GET", "/query?db=mydb&q=SELEC%201", 400,
       R"({"error":"error parsing query: found SELEC, expected SELECT, DELETE, SHOW at line 1, char 1"})", false,
       "query HTTP 400: error parsing query: found SELEC, expected SELECT, DELETE, SHOW at line 1, char 1"},
      // Flux reports an execution error as an error table of its CSV.
      {"influxdb", "query", "metrics", "from(bucket:\"nope\")", "", "acme", "POST", "/api/v2/query?org=acme", 200,
       "#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n"
       ",\"failed to initialize execute state: could not find bucket \"\"nope\"\"\",\r\n\r\n",
       false, "InfluxDB Query 失败: failed to initialize execute state: could not find bucket \"nope\""},
      {"influxdb", "query", "metrics", "from(bucket:\"b\")", "", "acme", "POST", "/api/v2/query?org=acme", 200,
       "#datatype,string,long,string\r\n#group,false,false,true\r\n#default,_result,,\r\n,result,table,_field\r\n"
       ",,0,error\r\n\r\n",
       true, "InfluxDB Query"},
      // A string value of several lines, one of them the error table's
      // header, is one quoted field of a data row.
      {"influxdb", "query", "metrics", "from(bucket:\"b\")", "", "acme", "POST", "/api/v2/query?org=acme", 200,
       "#datatype,string,long,string\r\n#group,false,false,false\r\n#default,_result,,\r\n,result,table,_value\r\n"
       ",,0,\"trace \"\"a\"\"\n,error,reference\n,b,1\"\r\n\r\n",
       true, "InfluxDB Query"},
      {"influxdb", "query", "metrics", "fro", "", "acme", "POST", "/api/v2/query?org=acme", 400,
       R"({"code":"invalid","message":"compilation failed: error at @1:1-1:4: undefined identifier fro"})", false,
       "query HTTP 400: compilation failed: error at @1:1-1:4: undefined identifier fro"},
      {"tdengine", "query", "", "SHOW DATABASES;", "", "", "POST", "/rest/sql/log", 200,
       R"({"code":0,"column_meta":[["name","VARCHAR",64]],"data":[["log"]],"rows":1})", true, "TDengine (query)"},
      {"tdengine", "query", "", "SELECT * FROM meters;", "", "", "POST", "/rest/sql/log", 200,
       R"({"code":9730,"desc":"Table does not exist: meters"})", false,
       "TDengine (query) 失败: Table does not exist: meters"},
      // The 2.x form.
      {"tdengine", "query", "", "SELECT * FROM meters;", "", "", "POST", "/rest/sql/log", 200,
       R"({"status":"error","code":866,"desc":"Table does not exist"})", false,
       "TDengine (query) 失败: Table does not exist"},
      {"tdengine", "write_line", "", "", "meters v=", "", "POST", "/influxdb/v1/write?db=log&precision=ns", 200,
       R"({"code":1,"message":"invalid line protocol"})", false,
       "TDengine (write_line) 失败: invalid line protocol"},
      {"tdengine", "write_line", "", "", "meters v=1", "", "POST", "/influxdb/v1/write?db=log&precision=ns", 204, "",
       true, "TDengine (write_line)"},
      {"prometheus", "instant", "", "up{", "", "", "GET", "/api/v1/query?query=up%7B", 400,
       R"({"status":"error","errorType":"bad_data","error":"invalid parameter \"query\": 1:4: parse error: )"
       R"(unexpected end of input inside braces"})",
       false, "HTTP 400: invalid parameter \"query\": 1:4: parse error: unexpected end of input inside braces"},
      {"opentsdb", "put", "", "", R"({"metric":"sys.nope","timestamp":1,"value":1,"tags":{"host":"a"}})", "", "POST",
       "/api/put?details", 400,
       R"({"errors":[{"datapoint":{"metric":"sys.nope","timestamp":1,"value":1,"tags":{"host":"a"}},)"
       R"("error":"Unknown metric"}],"failed":1,"success":0})",
       false, "HTTP 400: Unknown metric"},
      {"opentsdb", "query", "", "{}", "", "", "POST", "/api/query", 400,
       R"({"error":{"code":400,"message":"No such name for 'metrics': 'sys.nope'","details":"",)"
       R"("trace":"net.opentsdb.uid.NoSuchUniqueName"}})",
       false, "HTTP 400: No such name for 'metrics': 'sys.nope'"},
  });
}

// The lab's InfluxDB 1.x answers a query of a database that does not exist
// with 200 and the statement's error.
TEST(AnalyticsAnswers, InfluxDbMissingDatabaseFromTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_INFLUXDB_PORT", port);
  Answer missing = {"influxdb", "query", "zt_answers_missing", "SELECT * FROM cpu", "", "", "", "", 0, "", false,
                    ""};
  ExecutionResult r = Execute(missing, port);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(S(r.summary), "InfluxDB Query 失败: database not found: zt_answers_missing");
  EXPECT_EQ(S(r.rawOutput),
            "{\"results\":[{\"statement_id\":0,\"error\":\"database not found: zt_answers_missing\"}]}\n");
  Answer show = {"influxdb", "query", "zt_answers_missing", "SHOW DATABASES", "", "", "", "", 0, "", true, ""};
  r = Execute(show, port);
  EXPECT_TRUE(r.ok) << S(r.summary);
  EXPECT_EQ(S(r.summary), "InfluxDB Query");
}

// ---- ClickHouse against the lab's server, each read beside curl's plain
// GET as the same login: what that login's own client reads is the answer.

namespace {

struct CurlAnswer {
  int status = 0;
  std::string body;
};

CurlAnswer CurlGet(int port, const char* user, const std::string& sql) {
  ztest::TempDir dir("curl");
  std::string code;
  std::string login = *user ? " -u " + ztest::ShellQuote(std::string(user) + ":") : "";
  ztest::RunCommand("curl -sS -G -o " + ztest::ShellQuote(dir.File("body")) + " -w '%{http_code}'" + login +
                        " --data-urlencode " + ztest::ShellQuote("query=" + sql) +
                        " --data-urlencode database=default http://127.0.0.1:" + std::to_string(port) + "/",
                    &code);
  CurlAnswer a;
  a.status = std::atoi(code.c_str());
  a.body = ztest::ReadFile(dir.File("body"));
  return a;
}

// A server text with its figures blanked: two runs of a query time out
// after different elapsed times.
std::string Unnumbered(const std::string& text) {
  std::string out;
  for (char ch : text) {
    bool digit = ch >= '0' && ch <= '9';
    if (!digit || out.empty() || out.back() != '#') out += digit ? '#' : ch;
  }
  return out;
}

enum Reads {
  kRows,      // 200: the rows, as curl got them (within the 2 MiB shown)
  kSomeRows,  // 200: rows cut off by the login's own limit, as many as by then
  kRefused,   // curl's status and the server's text
  kEnded,     // 200 and rows the server ended with its exception: a failure
};

struct Read {
  const char* user;
  std::string sql;
  Reads reads;
};

void ExpectReadsAsCurl(int port, const Read& read) {
  SCOPED_TRACE(std::string(read.user) + ": " + read.sql.substr(0, 90));
  const CurlAnswer curl = CurlGet(port, read.user, read.sql);
  Answer a = {"clickhouse", "query", "default", read.sql.c_str(), "", "", "", "", 0, "", false, ""};
  const ExecutionResult r = Execute(a, port, read.user);
  const std::string summary = S(r.summary);
  const std::string raw = S(r.rawOutput);
  ASSERT_EQ(curl.status == 200, read.reads != kRefused) << curl.status << " " << curl.body.substr(0, 200);
  switch (read.reads) {
    case kRows:
      EXPECT_TRUE(r.ok) << summary.substr(0, 300);
      EXPECT_EQ(summary, r.truncated ? "ClickHouse Query (输出已按 2 MiB 安全截断)" : "ClickHouse Query");
      EXPECT_EQ(raw, curl.body.substr(0, raw.size()));
      EXPECT_EQ(r.truncated, curl.body.size() > raw.size());
      break;
    case kSomeRows:
      EXPECT_TRUE(r.ok) << summary.substr(0, 300);
      EXPECT_FALSE(raw.empty());
      EXPECT_TRUE(raw.size() <= curl.body.size() ? curl.body.compare(0, raw.size(), raw) == 0
                                                  : raw.compare(0, curl.body.size(), curl.body) == 0)
          << raw << " / " << curl.body;
      break;
    case kRefused: {
      EXPECT_FALSE(r.ok);
      const std::string line = curl.body.substr(0, curl.body.find('\n'));
      EXPECT_EQ(Unnumbered(summary), Unnumbered("HTTP " + std::to_string(curl.status) + ": " + line));
      break;
    }
    case kEnded: {
      EXPECT_FALSE(r.ok);
      const std::string prefix = "ClickHouse Query 失败: ";
      ASSERT_EQ(summary.rfind(prefix + "Code: ", 0), 0u) << summary.substr(0, 300);
      const std::string tail = summary.substr(prefix.size()) + "\n";
      ASSERT_GT(curl.body.size(), tail.size());
      EXPECT_EQ(curl.body.substr(curl.body.size() - tail.size()), tail);
      EXPECT_EQ(raw, curl.body.substr(0, raw.size()));  // the rows, in view
      break;
    }
  }
}

}  // namespace

// A query that fails after its first rows went out: the server keeps the
// first megabyte of a reply before it answers, so a failure within it has
// its error status; past it, 200, the rows and the exception after them,
// which fails too (as clickhouse-client, asked the same, fails), however
// much of it is shown. A last row that reads like an exception is a row.
TEST(AnalyticsAnswers, ClickHouseExceptionAfterRowsFromTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  const char* tcp = getenv("ZULVAR_LAB_CLICKHOUSE_TCP_PORT");
  for (int rows : {200000, 900000, 2100000}) {
    std::string sql = "SELECT throwIf(number = " + std::to_string(rows - 1) + ") FROM numbers(" +
                      std::to_string(rows) + ")";
    ExpectReadsAsCurl(port, {"", sql, rows == 200000 ? kRefused : kEnded});
    if (tcp) {
      std::string out;
      int rc = ztest::RunCommand(std::string("clickhouse-client --port ") + tcp + " -q '" + sql + "' 2>&1 >/dev/null",
                                 &out);
      EXPECT_NE(rc, 0);
      EXPECT_NE(out.find("Code: 395"), std::string::npos) << out;
    }
  }
  ExpectReadsAsCurl(port, {"", "SELECT number FROM numbers(2100000)", kRows});
  ExpectReadsAsCurl(port, {"", "SELECT 'Code: 395, e.displayText() = DB::Exception: stored, e.what() = DB::Exception'",
                           kRows});
  Answer fine = {"clickhouse", "query", "default", "SELECT number FROM numbers(3)", "", "", "", "", 0, "", true, ""};
  ExecutionResult r = Execute(fine, port);
  EXPECT_TRUE(r.ok) << S(r.summary);
  EXPECT_EQ(S(r.rawOutput), "0\n1\n2\n");
}

// Logins whose profile caps a query's memory (the lab's zt_mem20 and
// zt_mem10: 20,000,000 and 10,000,000 bytes; zt_romem10, 10,000,000 on a
// login that may change no setting) read a result as their own GET does
// (10 MB and 4 MB, the largest clickhouse-client reads under each, and a
// Pretty table of 150,000 rows); a failure after the rows began still
// fails.
TEST(AnalyticsAnswers, ClickHouseMemoryLimitedLoginsFromTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  const char* tcp = getenv("ZULVAR_LAB_CLICKHOUSE_TCP_PORT");
  const std::string y(60, 'y');
  const struct {
    const char* user;
    int rows;
  } logins[] = {{"zt_mem20", 150000}, {"zt_mem10", 60000}, {"zt_romem10", 60000}};
  for (const auto& login : logins) {
    SCOPED_TRACE(login.user);
    const std::string n = std::to_string(login.rows);
    // system.numbers rather than numbers(): a login that may change no
    // setting may call no table function either.
    const std::string wide = "SELECT number, '" + y + "' FROM system.numbers LIMIT " + n + " FORMAT TSV";
    const std::string wideFailing = "SELECT number, '" + y + "', throwIf(number = " + std::to_string(login.rows - 1) +
                                    ") FROM system.numbers LIMIT " + n + " FORMAT TSV";
    ExpectReadsAsCurl(port, {login.user, wide, kRows});
    ExpectReadsAsCurl(port, {login.user, "SELECT number, '" + y + "' FROM system.numbers LIMIT 150000 FORMAT Pretty",
                             kRows});
    // 60,000 rows are one block: its failure comes before any row went out.
    ExpectReadsAsCurl(port, {login.user, wideFailing, login.rows > 65536 ? kEnded : kRefused});
    ExpectReadsAsCurl(port, {login.user, "SELECT throwIf(number = 199999) FROM system.numbers LIMIT 200000", kRefused});
    ExpectReadsAsCurl(port, {login.user, "SELECT throwIf(number = 899999) FROM system.numbers LIMIT 900000", kEnded});
    if (tcp) {
      std::string out;
      const std::string client = std::string("clickhouse-client --port ") + tcp + " --user " + login.user + " -q ";
      EXPECT_EQ(ztest::RunCommand(client + "\"" + wide + "\" 2>&1 | cut -c1-10 | head -n 2", &out), 0);
      EXPECT_EQ(out, "0\tyyyyyyyy\n1\tyyyyyyyy\n");
      EXPECT_NE(ztest::RunCommand(client + "\"" + wideFailing + "\" 2>&1 >/dev/null", &out), 0);
      EXPECT_NE(out.find("Code: 395"), std::string::npos) << out;
    }
  }
}

// Logins whose profiles set their own limits read what the server answers
// them, as their own GET does: zt_rows1k's result cut off at the first
// block past 1000 rows, zt_time2break's rows made in its 2 s, zt_time2throw's
// time-out at 2 s, the readonly login's CHECK TABLE and the server's own
// refusal of its writes. A read of 20,000,000 rows as Pretty (which shows
// its first 10,000) or Null is no larger than what those formats write.
TEST(AnalyticsAnswers, ClickHouseLoginsOwnLimitsFromTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  for (const char* sql : {"CREATE DATABASE IF NOT EXISTS zt_limits", "DROP TABLE IF EXISTS zt_limits.lg",
                          "CREATE TABLE zt_limits.lg (id UInt32, line String) ENGINE = Log",
                          "INSERT INTO zt_limits.lg SELECT number, toString(number) FROM numbers(1000)"}) {
    Answer a = {"clickhouse", "insert", "", sql, "", "", "", "", 0, "", true, ""};
    ASSERT_TRUE(Execute(a, port).ok) << sql;
  }
  const std::string slow = "SELECT number FROM system.numbers WHERE sleepEachRow(0.06) = 0 LIMIT ";
  const Read reads[] = {
      {"zt_rows1k", "SELECT number FROM numbers(100000)", kRows},
      {"zt_time2break", slow + "130 SETTINGS max_block_size = 1", kSomeRows},
      {"zt_time2throw", slow + "60 SETTINGS max_block_size = 1", kRefused},
      {"readonly", "CHECK TABLE zt_limits.lg", kRows},
      {"readonly", "INSERT INTO zt_limits.lg VALUES (1, 'x')", kRefused},
      {"readonly", "OPTIMIZE TABLE zt_limits.lg", kRefused},
      {"", "SELECT number, toString(number * 7) FROM numbers(20000000) FORMAT Pretty", kRows},
      {"", "SELECT number, toString(number * 7) FROM numbers(20000000) FORMAT Null", kRows},
  };
  for (const Read& read : reads) ExpectReadsAsCurl(port, read);
  Answer drop = {"clickhouse", "insert", "", "DROP DATABASE zt_limits", "", "", "", "", 0, "", true, ""};
  EXPECT_TRUE(Execute(drop, port).ok);
}

// Every entry created in a folder tree while it is watched: the kernel
// queues each creation as it happens, so one that comes and goes within the
// read is counted too, and nothing need poll the folder meanwhile.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    namespace fs = std::filesystem;
    ok_ = fd_ >= 0 && Watch(root);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; ok_ && !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (it->is_directory(typeError)) ok_ = Watch(it->path().string());
    }
    ok_ = ok_ && !ec;
  }
  ~CreationWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }
  // The creations queued since the watch began (an overflowed queue counts
  // as one: something was created).
  int Created() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return created_;
      for (ssize_t at = 0; at < n;) {
        const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->mask & (IN_CREATE | IN_MOVED_TO | IN_Q_OVERFLOW)) created_++;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  bool Watch(const std::string& dir) { return inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0; }
  int fd_;
  bool ok_ = false;
  int created_ = 0;
};

// A reply past the cap ends when it passes it: the connection is dropped,
// the server cancels the query, and it never held the result in its
// temporary folder (where a held result goes, in a folder of its own).
TEST(AnalyticsAnswers, ClickHouseReadPastTheCapEndsThereFromTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  const char* tmp = getenv("ZULVAR_LAB_CLICKHOUSE_TMP");
  ASSERT_TRUE(tmp && *tmp) << "the lab's env names the server's tmp_path";
  CreationWatch watch(tmp);
  ASSERT_TRUE(watch.Ok()) << tmp;
  Answer past = {"clickhouse", "query", "default",
                 "SELECT number, 'zt_past_the_cap' FROM numbers(100000000)", "", "", "", "", 0, "", false, ""};
  ExecutionResult r = Execute(past, port);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(S(r.summary), "response too large");
  EXPECT_EQ(watch.Created(), 0);
  // The query ends with the connection, at the server's next write: each
  // look is a request of its own, answered once the server has looked; the
  // bound only keeps a server that never ends it from hanging the test.
  const std::string running =
      "SELECT count() FROM system.processes WHERE query LIKE '%zt_past_the_cap%' AND query NOT LIKE '%processes%'";
  Answer ask = {"clickhouse", "query", "default", running.c_str(), "", "", "", "", 0, "", true, ""};
  std::string count;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    count = S(Execute(ask, port).rawOutput);
  } while (count != "0\n" && std::chrono::steady_clock::now() < bound);
  EXPECT_EQ(count, "0\n");
  EXPECT_EQ(watch.Created(), 0);
}

// Rows that hold the server's exception texts as data (a log table, a copy
// of the query log), read by the 10,000,000-byte login: the server answers
// 200 and the rows, as curl reads them, and so does the page, the texts in
// the last rows included; a failure in the same read still fails.
TEST(AnalyticsAnswers, ClickHouseRowsHoldingExceptionTextsFromTheRealServer) {
  int port = 0;
  ZTEST_LAB_PORT("ZULVAR_LAB_CLICKHOUSE_PORT", port);
  const std::string older =
      "Code: 241, e.displayText() = DB::Exception: Memory limit (for query) exceeded: would use 9.54 MiB "
      "(attempt to allocate chunk of 1048576 bytes), maximum: 9.54 MiB, e.what() = DB::Exception";
  const std::string newer =
      "Code: 241. DB::Exception: Memory limit (for query) exceeded: would use 9.54 MiB, maximum: 9.54 MiB. "
      "(MEMORY_LIMIT_EXCEEDED) (version 23.8.2.7 (official build))";
  const std::string thrown =
      "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, e.what() = "
      "DB::Exception";
  std::string thrownLiteral;
  for (char ch : thrown) thrownLiteral += ch == '\'' ? std::string("\\'") : std::string(1, ch);
  const std::vector<std::string> setUp = {
      "CREATE DATABASE IF NOT EXISTS zt_applog",
      "DROP TABLE IF EXISTS zt_applog.applog",
      "CREATE TABLE zt_applog.applog (id UInt32, line String, exception String) ENGINE = MergeTree ORDER BY id",
      "INSERT INTO zt_applog.applog SELECT number, multiIf(number >= 59995, '" + newer + "', number >= 59990, '" +
          older + "', concat('GET /items/', toString(number), ' 200 served from the cache of the east region')), " +
          "if(number >= 59700, '" + thrownLiteral + "', '') FROM numbers(60000)",
  };
  for (const std::string& sql : setUp) {
    Answer a = {"clickhouse", "insert", "", sql.c_str(), "", "", "", "", 0, "", true, ""};
    ExecutionResult r = Execute(a, port);
    ASSERT_TRUE(r.ok) << sql << ": " << S(r.summary);
  }
  for (const char* format : {"TSV", "CSV", "JSON", "JSONEachRow", "TSVWithNames"}) {
    for (const char* columns : {"id, line", "id, line, exception"}) {
      const std::string sql = std::string("SELECT ") + columns + " FROM zt_applog.applog SETTINGS max_threads = 1 " +
                              "FORMAT " + format;
      ExpectReadsAsCurl(port, {"zt_mem10", sql, kRows});
    }
  }
  // What curl reads: 200 and every byte, the texts at the end.
  const std::string tsv = "SELECT id, line FROM zt_applog.applog SETTINGS max_threads = 1 FORMAT TSV";
  std::string out;
  ASSERT_EQ(ztest::RunCommand("curl -sS -u zt_mem10: --data-binary \"" + tsv + "\" http://127.0.0.1:" +
                                  std::to_string(port) + "/ | tail -n 1",
                              &out),
            0);
  EXPECT_EQ(out, "59999\t" + newer + "\n");
  const std::string failing =
      "SELECT id, line, throwIf(id = 59999) FROM zt_applog.applog SETTINGS max_threads = 1 FORMAT TSV";
  ExpectReadsAsCurl(port, {"zt_mem10", failing, kEnded});
  Answer drop = {"clickhouse", "insert", "", "DROP DATABASE zt_applog", "", "", "", "", 0, "", true, ""};
  EXPECT_TRUE(Execute(drop, port).ok);
}
