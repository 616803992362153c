// Execute branches of the key-value services and document stores reached
// over HTTP: etcd, consul, riak, couchdb, couchbase, arangodb, surrealdb.
// Test-connection and explore run each type's default action (all read).
// Couchbase, SurrealDB and ArangoDB's array insert can refuse inside a 2xx
// answer: those branches ask their client's decoder first.
#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/HttpBranchSupport.h"
#include "TKDB/Engine/HttpRefusedAnswer.h"
#include "ZClasses/DB/Http/ZDocumentServices.h"
#include "ZClasses/DB/Http/ZKeyValueServices.h"
#include "ZClasses/DB/ZStatementKinds.h"

using zulvar::ZArangoDB;
using zulvar::ZByteArray;
using zulvar::ZConsul;
using zulvar::ZCouchbase;
using zulvar::ZCouchDB;
using zulvar::ZEtcd;
using zulvar::ZRiak;
using zulvar::ZString;
using zulvar::ZSurrealDB;

namespace {

// Compares the whole name. Apart from CouchDB's, the chains below end in a default call, which a
// name they do not list will run.
bool Is(const EngineRequest& r, const char* action) { return r.action.Compare(action) == 0; }

// Passes the length along with the data, so a NUL byte inside a payload does not end the value
// early.
ZByteArray Bytes(const ZString& s) { return ZByteArray(s.Data(), s.Length()); }

// An empty text for false is what makes the body rule report the client's error; true gives a
// short JSON text to show.
ZString Fixed(bool ok, const char* json) { return ZString(ok ? json : ""); }

ZString OrDefault(const ZString& text, const char* fallback) { return text.IsEmpty() ? ZString(fallback) : text; }

}  // namespace

// The key is r.statement throughout. get and get_prefix are the same call and differ in the flag
// that widens it to a prefix.
bool ExecuteEtcdBranch(const EngineRequest& r, ExecutionResult* result) {
  ZEtcd c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  ZString body;
  if (Is(r, "get")) body = c.Get(r.statement, false);
  else if (Is(r, "get_prefix")) body = c.Get(r.statement, true);
  else if (Is(r, "set")) body = c.Set(r.statement, r.payload, 0);
  else if (Is(r, "del")) body = Fixed(c.Delete(r.statement, false), "{\"deleted\":true}");
  else if (Is(r, "mkdir")) body = Fixed(c.Mkdir(r.statement, 0), "{\"dirCreated\":true}");
  else if (Is(r, "members")) body = c.Members();
  else body = c.Stats();
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"set", "del", "mkdir"}))) return true;
  return HttpBodyResult(result, c, "etcd (", r.action, body);
}

// The three KV actions build their results themselves, since a stored value is bytes and a write
// reports a bool. The remaining actions are reads, so they need no overdue check and share the
// listing rule.
bool ExecuteConsulBranch(const EngineRequest& r, ExecutionResult* result) {
  ZConsul c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  if (!r.secret.IsEmpty()) c.SetToken(ZString(r.secret.Data(), r.secret.Length()));
  if (Is(r, "get")) {
    ZByteArray value = c.KVGet(r.statement);
    // A key may hold an empty value, so zero bytes alone do not mean failure; the client's error
    // text tells the two apart. Without an error the empty value goes on as a normal result.
    if (value.Size() == 0 && !c.LastError().IsEmpty()) return HttpOutcome(result, c, false, ZString(), ZString());
    return HttpBytesResult(result, ConcatText("Consul KVGet: ", r.statement), value);
  }
  if (Is(r, "put")) {
    bool ok = c.KVPut(r.statement, Bytes(r.payload), 0);
    // Asked before ok is used: when the deadline passed, a false ok does not show that the value
    // was not stored.
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("Consul KVPut 成功"), r.statement);
  }
  if (Is(r, "del")) {
    bool ok = c.KVDelete(r.statement);
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("Consul KVDelete 成功"), r.statement);
  }
  ZString body;
  // The default key listing takes r.rawStatement, while health and the KV actions take
  // r.statement.
  if (Is(r, "services")) body = c.Services();
  else if (Is(r, "nodes")) body = c.Nodes();
  else if (Is(r, "members")) body = c.Members();
  else if (Is(r, "health")) body = c.Health(r.statement, false);
  else body = c.KVKeys(r.rawStatement);
  // A listing with nothing to show is accepted here; it is an error only when the client also has
  // an error text.
  return HttpListingResult(result, c, "Consul (", r.action, body);
}

bool ExecuteRiakBranch(const EngineRequest& r, ExecutionResult* result) {
  ZRiak c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  // A label for the results, such as users/42 for target users and statement 42. The requests pass
  // bucket and key separately and do not use it.
  ZString where = r.target;
  where.AppendChar('/');
  where.Append(r.statement);
  if (Is(r, "get")) {
    ZByteArray value = c.Get(r.target, r.statement);
    // As with Consul, an empty object is a valid value, so failure needs both zero bytes and an
    // error text.
    if (value.Size() == 0 && !c.LastError().IsEmpty()) return HttpOutcome(result, c, false, ZString(), ZString());
    return HttpBytesResult(result, ConcatText("Riak Get: ", where), value);
  }
  if (Is(r, "put")) {
    // The payload is declared as JSON whatever it holds; nothing here checks that it parses.
    bool ok = c.Put(r.target, r.statement, Bytes(r.payload), "application/json");
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("Riak Put 成功"), where);
  }
  if (Is(r, "del")) {
    bool ok = c.Delete(r.target, r.statement);
    if (WriteAnswerOverdue(result, c, true)) return true;
    return HttpOutcome(result, c, ok, ZString("Riak Delete 成功"), where);
  }
  ZString body;
  if (Is(r, "buckets")) body = c.ListBuckets();
  else if (Is(r, "keys")) body = c.ListKeys(r.target);
  else if (Is(r, "props")) body = c.GetBucketProps(r.target);
  else body = c.Stats();
  return HttpBodyResult(result, c, "Riak (", r.action, body);
}

bool ExecuteCouchDbBranch(const EngineRequest& r, ExecutionResult* result) {
  ZCouchDB c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  ZString body;
  // This chain has no final else. A name it does not list sends no request, the body stays empty,
  // and the body rule makes that an error result.
  if (Is(r, "dbs")) body = c.ListDBs();
  else if (Is(r, "all_docs")) body = c.AllDocs(r.target, true);
  else if (Is(r, "find")) body = c.Find(r.target, r.statement);
  else if (Is(r, "get")) body = c.GetDoc(r.target, r.statement);
  else if (Is(r, "put")) body = c.PutDoc(r.target, r.statement, r.payload);
  else if (Is(r, "create_db")) body = Fixed(c.CreateDB(r.statement), "{\"ok\":true}");
  else if (Is(r, "del")) body = Fixed(c.DeleteDoc(r.target, r.statement, r.payload), "{\"ok\":true}");
  if (WriteAnswerOverdue(result, c, ActionIsAny(r, {"put", "create_db", "del"}))) return true;
  return HttpBodyResult(result, c, "CouchDB (", r.action, body);
}

bool ExecuteCouchbaseBranch(const EngineRequest& r, ExecutionResult* result) {
  ZCouchbase c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicWhenUser(&c, r);
  ZString body;
  if (Is(r, "ping")) body = c.Ping();
  else if (Is(r, "create_primary_index")) body = c.CreatePrimaryIndex(r.target);
  else body = c.Query(r.statement);
  // create_primary_index is a write by name and ping never is. The rest are N1QL statements, told
  // apart by their text, so a late SELECT can still be reported as an ordinary time-out.
  bool writes = Is(r, "create_primary_index") || (!Is(r, "ping") && zulvar::ZSqlStatementMayWrite(r.statement));
  if (WriteAnswerOverdue(result, c, writes, Is(r, "create_primary_index") ? "请求" : "语句")) return true;
  ZString why;
  ZCouchbase::ReplyFailed(body, &why);
  return HttpAnswerResult(result, c, "Couchbase N1QL (", r.action, body, why);
}

// The target selects the scope when it is given, and the collection comes from the connection's
// extra field, "users" when empty. Document actions use that collection; a query carries its own
// names in r.statement.
bool ExecuteArangoDbBranch(const EngineRequest& r, ExecutionResult* result) {
  ZArangoDB c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicOrBearer(&c, r);
  if (!r.target.IsEmpty()) c.SetScope(r.target);
  ZString collection = OrDefault(r.connection.extra, "users");
  ZString body;
  if (Is(r, "collections")) body = c.ListCollections();
  else if (Is(r, "dbs")) body = c.ListDatabases();
  else if (Is(r, "graphs")) body = c.ListGraphs();
  else if (Is(r, "get")) body = c.GetDocument(collection, r.statement);
  else if (Is(r, "insert")) body = c.InsertDocument(collection, r.payload);
  else if (Is(r, "replace")) body = c.ReplaceDocument(collection, r.statement, r.payload);
  else if (Is(r, "del")) body = Fixed(c.DeleteDocument(collection, r.statement), "{\"deleted\":true}");
  else body = c.Query(r.statement);
  // True for whatever falls through to Query above. The list has to repeat the chain's names
  // exactly: an action added there but not here would have its statement examined as AQL.
  bool query = !ActionIsAny(r, {"collections", "dbs", "graphs", "get", "insert", "replace", "del"});
  bool writes = query ? zulvar::ZAqlMayWrite(r.statement) : ActionIsAny(r, {"insert", "replace", "del"});
  if (WriteAnswerOverdue(result, c, writes, query ? "语句" : "请求")) return true;
  // An array insert answers one entry per document; a refused one is a
  // failure of the request, however many others were written.
  int64_t refused = 0;
  int64_t total = 0;
  ZString why;
  // One refused document out of three gives "1 / 3 项被拒绝: " and the server's reason. Being
  // non-empty, why then turns the 2xx answer into a failure while the body still shows which
  // entries were written.
  if (Is(r, "insert") && ZArangoDB::InsertRefused(body, &refused, &total, &why)) {
    why = PartialFailureText(refused, total, "项被拒绝", why);
  }
  return HttpAnswerResult(result, c, "ArangoDB (", r.action, body, why);
}

bool ExecuteSurrealDbBranch(const EngineRequest& r, ExecutionResult* result) {
  ZSurrealDB c;
  if (!ConnectHttpClient(&c, r, result)) return false;
  ApplyBasicOrBearer(&c, r);
  c.SetNamespace(OrDefault(r.connection.extra, "test"), OrDefault(r.target, "test"));
  ZString body;
  if (Is(r, "status")) body = c.GetVersion();
  else if (Is(r, "select_all")) body = c.SelectAll(r.statement);
  else if (Is(r, "select")) body = c.Select(r.target, r.statement);
  else if (Is(r, "insert")) body = c.Insert(r.statement, r.payload);
  else if (Is(r, "update")) body = c.Update(r.target, r.statement, r.payload);
  else if (Is(r, "patch")) body = c.Patch(r.target, r.statement, r.payload);
  else if (Is(r, "del")) body = Fixed(c.Delete(r.target, r.statement), "{\"deleted\":true}");
  else body = c.Query(r.statement);
  bool query = !ActionIsAny(r, {"status", "select_all", "select", "insert", "update", "patch", "del"});
  // Named actions are classed by name and free statements by their text, so the overdue message
  // speaks of a statement only when one was sent.
  bool writes = query ? zulvar::ZSurrealQlMayWrite(r.statement) : ActionIsAny(r, {"insert", "update", "patch", "del"});
  if (WriteAnswerOverdue(result, c, writes, query ? "语句" : "请求")) return true;
  int64_t failed = 0;
  int64_t total = 0;
  ZString why;
  // The decoder must run first, because it fills total and why. With 2 of 5 failed the text
  // becomes "2 / 5 条语句失败: " and the reason. A single failed statement keeps its bare reason, which
  // still makes the result a failure.
  if (ZSurrealDB::StatementsFailed(body, &failed, &total, &why) && total > 1) {
    why = PartialFailureText(failed, total, "条语句失败", why);
  }
  return HttpAnswerResult(result, c, "SurrealDB (", r.action, body, why);
}
