// Execute branches of the search, OLAP and time-series services reached over
// HTTP: elasticsearch, opensearch, clickhouse, druid, presto, influxdb,
// prometheus, tdengine and opentsdb. Test-connection runs each type's default
// action (all read); explore does the same except for ClickHouse, whose
// tables are listed through its "tables" action.
//
// Several of these services answer a failed operation with 200 and say so in
// the body (an InfluxDB statement's "error", an exception ClickHouse appends
// after the rows it already sent, TDengine's "code", Presto's FAILED state,
// refused bulk items, an unacknowledged index change): each branch asks its
// client's decoder before it calls the answer a success.
#include "TKDB/Engine/DefaultCredentials.h"
#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/ExploreItem.h"
#include "TKDB/Engine/HttpBranchSupport.h"
#include "ZClasses/DB/Http/ZOlapServices.h"
#include "ZClasses/DB/Http/ZSearchServices.h"
#include "ZClasses/DB/ZStatementKinds.h"
#include "ZClasses/DB/Http/ZTimeSeriesServices.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZByteArray;
using zulvar::ZClickHouse;
using zulvar::ZDruid;
using zulvar::ZElasticsearch;
using zulvar::ZInfluxDB;
using zulvar::ZOpenSearch;
using zulvar::ZOpenTSDB;
using zulvar::ZPresto;
using zulvar::ZPrometheus;
using zulvar::ZSearchEngine;
using zulvar::ZString;
using zulvar::ZTDengine;

namespace {

constexpr int kExploreMaxItems = 500;

bool Is(const EngineRequest& r, const char* action) { return r.action.Compare(action) == 0; }

ZString Fixed(bool ok, const char* json) { return ZString(ok ? json : ""); }

// The server's own body on success; the fixed text only when it sent none.
ZString Reply(bool ok, const ZString& body, const char* json) {
  if (!ok) return ZString();
  return body.IsEmpty() ? ZString(json) : body;
}

// The search engines' actions that change an index; the rest read.
bool SearchWrites(const EngineRequest& r) {
  return Is(r, "index") || Is(r, "update") || Is(r, "del") || Is(r, "create_index") || Is(r, "delete_index") ||
         Is(r, "bulk");
}

// The operations both search engines share; the rest is each type's own.
bool SearchCommon(ZSearchEngine* c, const EngineRequest& r, ZString* body) {
  if (Is(r, "count")) *body = c->Count(r.target, r.statement);
  else if (Is(r, "get")) *body = c->GetDoc(r.target, r.statement);
  else if (Is(r, "index")) *body = c->IndexDoc(r.target, r.statement, r.payload);
  else if (Is(r, "update")) *body = c->UpdateDoc(r.target, r.statement, r.payload);
  else if (Is(r, "del")) *body = Fixed(c->DeleteDoc(r.target, r.statement), "{\"deleted\":true}");
  else if (Is(r, "create_index") || Is(r, "delete_index")) {
    ZString reply;
    bool ok = Is(r, "create_index") ? c->CreateIndex(r.statement, r.payload, &reply)
                                    : c->DeleteIndex(r.statement, &reply);
    *body = Reply(ok, reply, "{\"acknowledged\":true}");
  } else {
    return false;
  }
  return true;
}

// A search engine's answer: an index change the cluster did not
// acknowledge, or a bulk request with refused items, is a failure that says
// so; the rest takes the body rule.
bool SearchResult(ExecutionResult* result, const zulvar::ZRestClient& c, const EngineRequest& r, const char* title,
                  const ZString& body) {
  if ((Is(r, "create_index") || Is(r, "delete_index")) && ZSearchEngine::Unacknowledged(body)) {
    return HttpFailedAnswerResult(result, HttpActionTitle(title, r.action), ZString("acknowledged: false"), body);
  }
  int64_t refused = 0;
  int64_t total = 0;
  ZString why;
  if (Is(r, "bulk") && ZElasticsearch::BulkRefused(body, &refused, &total, &why)) {
    // The cluster says items failed, but none it lists reads as refused (no
    // items, or only a delete that found nothing): its own flag is all
    // there is to tell, never a count of nothing.
    if (refused == 0) {
      return HttpFailedAnswerResult(result, HttpActionTitle(title, r.action), ZString("errors: true"), body);
    }
    char count[96];
    zulvar::snprintf(count, sizeof count, "%lld / %lld 项被拒绝", static_cast<long long>(refused),
                     static_cast<long long>(total));
    ZString text(count);
    if (!why.IsEmpty()) {
      text.AppendCStr(": ");
      text.Append(why);
    }
    return HttpFailedAnswerResult(result, HttpActionTitle(title, r.action), text, body);
  }
  return HttpBodyResult(result, c, title, r.action, body);
}

// An empty reply is an error only when the client says why; otherwise a
// success with an empty raw output.
bool QuietEmptyResult(ExecutionResult* result, const zulvar::ZRestClient& c, const ZString& title,
                      const ZString& body) {
  if (body.IsEmpty() && !c.LastError().IsEmpty()) return HttpOutcome(result, c, false, title, body);
  return HttpOutcome(result, c, true, title, body);
}

}  // namespace

bool ExecuteElasticsearchBranch(const EngineRequest& r, ExecutionResult* result) {
  ZElasticsearch c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  if (!r.connection.username.IsEmpty()) ApplyBasicWhenUser(&c, r);
  else if (!r.secret.IsEmpty()) c.SetApiKey(r.SecretCopy());
  ZString body;
  if (!SearchCommon(&c, r, &body)) {
    if (Is(r, "bulk")) body = c.Bulk(r.payload);
    else body = c.Search(r.target, r.statement);
  }
  if (body.IsEmpty() && WriteAnswerOverdue(result, c, SearchWrites(r))) return true;
  return SearchResult(result, c, r, "Elasticsearch (", body);
}

bool ExecuteOpenSearchBranch(const EngineRequest& r, ExecutionResult* result) {
  ZOpenSearch c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  ZString body;
  if (Is(r, "health")) body = c.ClusterHealth();
  else if (Is(r, "indices")) body = c.ListIndices();
  else if (!SearchCommon(&c, r, &body)) body = c.Search(r.target, r.statement);
  if (body.IsEmpty() && WriteAnswerOverdue(result, c, SearchWrites(r))) return true;
  // OpenSearch has no bulk action: "bulk" ran a search, whose body is no
  // bulk reply.
  if (Is(r, "bulk")) return HttpBodyResult(result, c, "OpenSearch (", r.action, body);
  return SearchResult(result, c, r, "OpenSearch (", body);
}

bool ExecuteClickHouseBranch(const EngineRequest& r, ExecutionResult* result) {
  ZClickHouse c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  if (!r.connection.username.IsEmpty()) c.SetBasicAuth(r.connection.username, r.SecretCopy());
  if (!r.target.IsEmpty()) c.SetDatabase(r.target);
  if (Is(r, "insert")) {
    bool ok = c.InsertWithData(r.statement, ZByteArray(r.payload.Data(), r.payload.Length()), "text/plain");
    if (!ok && WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("ClickHouse InsertWithData 成功"), r.statement);
  }
  ZString body;
  if (Is(r, "tables")) body = c.Query(ZString("SHOW TABLES"));
  else if (Is(r, "databases")) body = c.Query(ZString("SHOW DATABASES"));
  else body = c.Query(r.statement);
  bool writes = !Is(r, "tables") && !Is(r, "databases") && zulvar::ZSqlStatementMayWrite(r.statement);
  if (body.IsEmpty() && WriteAnswerOverdue(result, c, writes, "语句")) return true;
  ZString why;
  if (ZClickHouse::LateFailure(body, &why)) {
    return HttpFailedAnswerResult(result, ZString("ClickHouse Query"), why, body);
  }
  return QuietEmptyResult(result, c, ZString("ClickHouse Query"), body);
}

bool ExploreClickHouseBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  EngineRequest listing(r.connection, r.secret, ZString("tables"), r.subTarget, ZString(""), ZString(""));
  ExecutionResult result;
  if (!ExecuteRequest(&listing, &result)) {
    *error = result.summary;
    return false;
  }
  // The reply is the server's text: one table name a line. An empty reply
  // (a database without tables) lists nothing.
  ZString list("[");
  bool first = true;
  int count = 0;
  const char* p = result.rawOutput.Data();
  int n = result.rawOutput.Length();
  int i = 0;
  bool cut = result.truncated;  // the reply itself was cut
  while (i < n) {
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n')) i++;
    if (i >= n) break;
    if (count == kExploreMaxItems) {
      cut = true;  // a line past the cap
      break;
    }
    int start = i;
    while (i < n && p[i] != '\r' && p[i] != '\n') i++;
    int end = i;
    while (end > start && (p[end - 1] == ' ' || p[end - 1] == '\t')) end--;
    AppendExploreItem(&list, &first, ZString(p + start, end - start), ZString("table"), listing.target);
    count++;
  }
  list.AppendChar(']');
  *items = list;
  *summary = StructureListSummary(count, cut);
  return true;
}

bool ExecuteDruidBranch(const EngineRequest& r, ExecutionResult* result) {
  ZDruid c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  ZString body;
  if (Is(r, "datasources")) body = c.ListDatasources();
  else if (Is(r, "status")) body = c.Status();
  else if (Is(r, "tasks")) body = c.ListTasks();
  else if (Is(r, "native")) body = c.NativeQuery(r.statement);
  else body = c.SqlQuery(r.statement);
  return HttpBodyResult(result, c, "Apache Druid (", r.action, body);
}

bool ExecutePrestoBranch(const EngineRequest& r, ExecutionResult* result) {
  ZPresto c;
  // ZPresto's own Connect: it records the origin every nextUri must name.
  if (!c.Connect(r.host, r.port, kHttpConnectTimeoutMs)) {
    SetErrorResult(result, c.LastError());
    return false;
  }
  c.SetUser(r.connection.username.IsEmpty() ? ZString("admin") : r.connection.username);
  if (!r.target.IsEmpty()) c.SetCatalog(r.target);
  if (!r.connection.extra.IsEmpty()) c.SetSchema(r.connection.extra);
  if (!r.secret.IsEmpty()) ApplyBasicOrBearer(&c, r);
  ZString body;
  if (Is(r, "next")) body = c.Next(r.statement);
  else if (Is(r, "cancel")) body = Fixed(c.Cancel(r.statement), "{\"cancelled\":true}");
  else body = c.Query(r.statement);
  // Only the first request of a statement carries it; "next" and "cancel"
  // follow one already sent.
  bool writes = !Is(r, "next") && !Is(r, "cancel") && zulvar::ZSqlStatementMayWrite(r.statement);
  if (body.IsEmpty() && WriteAnswerOverdue(result, c, writes, "语句")) return true;
  ZString why;
  if (!Is(r, "cancel") && ZPresto::ReplyFailed(body, &why)) {
    return HttpFailedAnswerResult(result, HttpActionTitle("Presto / Trino (", r.action), why, body);
  }
  return HttpBodyResult(result, c, "Presto / Trino (", r.action, body);
}

bool ExecuteInfluxDbBranch(const EngineRequest& r, ExecutionResult* result) {
  ZInfluxDB c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  if (!r.connection.extra.IsEmpty()) c.UseV2(r.connection.extra, r.target, r.SecretCopy());
  else c.UseV1(r.target, r.connection.username, r.SecretCopy());
  if (Is(r, "write")) {
    ZString line = r.payload.IsEmpty() ? r.statement : r.payload;
    bool written = c.Write(&line, 1);
    if (!written && WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, written, ZString("InfluxDB Line Protocol 写入成功"), line);
  }
  ZString body = c.Query(r.statement);
  bool writes = c.ApiVersion() == 1 ? zulvar::ZInfluxQlMayWrite(r.statement) : zulvar::ZFluxMayWrite(r.statement);
  if (body.IsEmpty() && WriteAnswerOverdue(result, c, writes, "语句")) return true;
  ZString why;
  if (ZInfluxDB::ReplyFailed(body, &why)) return HttpFailedAnswerResult(result, ZString("InfluxDB Query"), why, body);
  return HttpOutcome(result, c, !body.IsEmpty(), ZString("InfluxDB Query"), body);
}

bool ExecutePrometheusBranch(const EngineRequest& r, ExecutionResult* result) {
  ZPrometheus c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicOrBearer(&c, r);
  ZString body;
  if (Is(r, "labels")) body = c.Labels();
  else if (Is(r, "label_values")) body = c.LabelValues(r.statement);
  else if (Is(r, "series")) body = c.Series(r.statement);
  else body = c.InstantQuery(r.statement, r.target);
  return HttpBodyResult(result, c, "Prometheus (", r.action, body);
}

bool ExecuteTdengineBranch(const EngineRequest& r, ExecutionResult* result) {
  ZTDengine c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ZString password = r.secret.IsEmpty() ? TdengineDefaultPassword() : r.SecretCopy();
  c.SetBasicAuth(r.connection.username.IsEmpty() ? ZString("root") : r.connection.username, password);
  password.Wipe();
  password.Clear();
  ZString body;
  bool lines = Is(r, "write_line") || Is(r, "write_telnet");
  if (Is(r, "write_line")) body = c.WriteLine(r.target, r.payload, ZString("ns"));
  else if (Is(r, "write_telnet")) body = c.WriteTelnet(r.target, r.payload);
  else body = c.Query(r.statement, r.target);
  if (body.IsEmpty() && WriteAnswerOverdue(result, c, lines || zulvar::ZSqlStatementMayWrite(r.statement),
                                           lines ? "请求" : "语句")) {
    return true;
  }
  ZString why;
  if (ZTDengine::ReplyFailed(body, &why)) {
    return HttpFailedAnswerResult(result, HttpActionTitle("TDengine (", r.action), why, body);
  }
  return HttpListingResult(result, c, "TDengine (", r.action, body);
}

bool ExecuteOpenTsdbBranch(const EngineRequest& r, ExecutionResult* result) {
  ZOpenTSDB c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  ZString body;
  if (Is(r, "version")) body = c.Version();
  else if (Is(r, "suggest")) body = c.Suggest(ZString("metrics"), r.statement, 25);
  else if (Is(r, "put")) body = c.Put(r.payload);
  else body = c.Query(r.statement);
  if (body.IsEmpty() && WriteAnswerOverdue(result, c, Is(r, "put"))) return true;
  return HttpBodyResult(result, c, "OpenTSDB (", r.action, body);
}
