/*
 * Talks to four document databases, CouchDB, Couchbase, ArangoDB and SurrealDB, over their HTTP
 * interfaces and hands back reply bodies as text. A typical call checks the names that go into the
 * path, encodes them, sends the request through the shared HTTP helpers and checks the status.
 * Failures come back as an empty string or false, and the checks made here leave their reason in
 * lastError_. Some of these servers report errors inside a reply whose status is a success, so
 * separate static-style checks read the body; apart from SurrealDB's Delete, the methods here
 * leave calling them to the caller.
 */
#include "ZClasses/DB/Http/ZDocumentServices.h"

#include "ZClasses/DB/Http/ZErrorList.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr char kJson[] = "application/json";

// These four characters are the whole of JSON's whitespace.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the JSON string at *pos (a quote) into *out when given; escapes as
// the revision scanner needs them (\uXXXX as '?').
bool ReadJsonString(const char* p, int end, int* pos, ZString* out) {
  // Works on a copy of the position: *pos moves, to just after the closing quote, only when the
  // string is complete.
  int i = *pos;
  if (i >= end || p[i] != '"') return false;
  i++;
  ZString text;
  while (i < end && p[i] != '"') {
    char c = p[i];
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape, so the string counts as unterminated.
      if (i + 1 >= end) return false;
      char e = p[i + 1];
      i += 2;
      switch (e) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u':
          if (i + 4 > end) return false;
          i += 4;
          c = '?';
          break;
        // Quote, backslash and slash stand for themselves. Taking the escaped quote here is what
        // keeps it from ending the string.
        default: c = e; break;
      }
    } else {
      i++;
    }
    // Without out the call only skips the string and collects nothing.
    if (out) text.AppendChar(c);
  }
  if (i >= end) return false;
  *pos = i + 1;
  if (out) *out = text;
  return true;
}

}  // namespace

// ---- CouchDB

ZString ZCouchDB::ExtractRev(const ZString& reply) {
  // Scans for a "rev" member of the outermost object without building a tree. For
  // {"ok":true,"rev":"1-a"} it reads the name ok, passes over true, meets the comma, reads the
  // name rev and returns 1-a. A "rev" inside a nested object is ignored. A reply that is not an
  // object, or that breaks off before the value ends, gives "".
  const char* p = reply.Data();
  int n = reply.Length();
  int i = 0;
  while (i < n && IsSpace(p[i])) i++;
  if (i >= n || p[i] != '{') return ZString();
  i++;
  // depth counts open brackets and braces. expectName is true where a member name of the outer
  // object must come next.
  int depth = 1;
  bool expectName = true;
  while (i < n && depth > 0) {
    while (i < n && IsSpace(p[i])) i++;
    if (i >= n) break;
    if (depth == 1 && expectName) {
      if (p[i] != '"') return ZString();
      ZString name;
      if (!ReadJsonString(p, n, &i, &name)) return ZString();
      while (i < n && IsSpace(p[i])) i++;
      if (i >= n || p[i] != ':') return ZString();
      i++;
      while (i < n && IsSpace(p[i])) i++;
      // The first top-level "rev" settles the result: if its value is not a string, the answer is
      // empty and the scan does not go on.
      if (name.Length() == 3 && name.Compare("rev") == 0) {
        ZString value;
        if (i < n && p[i] == '"' && ReadJsonString(p, n, &i, &value)) return value;
        return ZString();
      }
      expectName = false;
      continue;
    }
    char c = p[i];
    if (c == '"') {
      // Strings are skipped whole, so brackets and commas inside them do not disturb depth or
      // expectName.
      if (!ReadJsonString(p, n, &i, nullptr)) return ZString();
      continue;
    }
    if (c == '[' || c == '{') depth++;
    if (c == ']' || c == '}') depth--;
    // Only a comma at depth 1 separates members of the outer object; those inside nested arrays or
    // objects are met at a greater depth.
    if (c == ',' && depth == 1) expectName = true;
    i++;
  }
  return ZString();
}

// *ok turns true only after both the send and the status check have passed. It lets a caller tell
// a successful call with an empty body from a failed one, which the returned text alone cannot
// show.
ZString ZCouchDB::Call(const char* method, const ZString& path, const ZString& json, const char* name, bool* ok) {
  *ok = false;
  ZHttpLiteResponse response;
  if (!Send(method, path, json, kJson, &response)) return ZString();
  if (!CheckStatus(response.status, name)) return ZString();
  *ok = true;
  return BodyText(response);
}

ZString ZCouchDB::ListDBs() {
  bool ok;
  return Call("GET", ZString("/_all_dbs"), ZString(), "ListDBs", &ok);
}

ZString ZCouchDB::AllDocs(const ZString& db, bool includeDocs) {
  // The name becomes part of the URL path, so it is checked before anything is sent; a refused
  // name costs no request.
  if (!IsSafePathSegment(db)) {
    lastError_ = "invalid db";
    return ZString();
  }
  bool ok;
  return Call("GET", JoinText("/", EncodePathSegment(db), includeDocs ? "/_all_docs?include_docs=true" : "/_all_docs"),
              ZString(), "AllDocs", &ok);
}

ZString ZCouchDB::Find(const ZString& db, const ZString& mango) {
  if (!IsSafePathSegment(db)) {
    lastError_ = "invalid db";
    return ZString();
  }
  bool ok;
  // The mango text is the request body as it stands; it must already be a JSON query object.
  return Call("POST", JoinText("/", EncodePathSegment(db), "/_find"), mango, "Find", &ok);
}

ZString ZCouchDB::GetDoc(const ZString& db, const ZString& id) {
  if (!IsSafePathSegment(db) || !IsSafePathSegment(id)) {
    lastError_ = "invalid db or docId";
    return ZString();
  }
  ZString path = JoinText("/", EncodePathSegment(db), "/");
  path.Append(EncodePathSegment(id));
  ZHttpLiteResponse response;
  if (!Send("GET", path, ZString(), nullptr, &response)) return ZString();
  // Stricter than the calls that go through Call(): only status 200 counts, and another status is
  // reported by number. The request has no body and so names no content type.
  if (response.status != 200) {
    char text[32];
    snprintf(text, sizeof text, "GetDoc: HTTP %d", response.status);
    lastError_ = text;
    return ZString();
  }
  return BodyText(response);
}

ZString ZCouchDB::PutDoc(const ZString& db, const ZString& id, const ZString& json) {
  if (!IsSafePathSegment(db) || !IsSafePathSegment(id)) {
    lastError_ = "invalid db or docId";
    return ZString();
  }
  ZString path = JoinText("/", EncodePathSegment(db), "/");
  path.Append(EncodePathSegment(id));
  bool ok;
  ZString reply = Call("PUT", path, json, "PutDoc", &ok);
  // Returns the new revision taken from the reply, not the reply itself. An empty result therefore
  // means that the call failed or that no revision was found in the answer.
  return ok ? ExtractRev(reply) : ZString();
}

bool ZCouchDB::CreateDB(const ZString& db) {
  if (!IsSafePathSegment(db)) {
    lastError_ = "invalid db";
    return false;
  }
  bool ok;
  // The reply text is dropped; the outcome is in ok alone.
  Call("PUT", JoinText("/", EncodePathSegment(db)), ZString(), "CreateDB", &ok);
  return ok;
}

bool ZCouchDB::DeleteDoc(const ZString& db, const ZString& id, const ZString& rev) {
  // CouchDB deletes a document only when given its current revision, so an empty rev is refused
  // here without a request.
  if (!IsSafePathSegment(db) || !IsSafePathSegment(id) || rev.IsEmpty()) {
    lastError_ = "invalid db, docId, or rev";
    return false;
  }
  ZString path = JoinText("/", EncodePathSegment(db), "/");
  path.Append(EncodePathSegment(id));
  path.AppendCStr("?rev=");
  // The revision goes into the query string and is encoded so that its characters cannot be read
  // as URL syntax.
  path.Append(EncodePathSegment(rev));
  bool ok;
  Call("DELETE", path, ZString(), "DeleteDoc", &ok);
  return ok;
}

// ---- Couchbase

ZString ZCouchbase::PostQueryService(const ZString& json) {
  if (json.IsEmpty()) {
    lastError_ = "empty query body";
    return ZString();
  }
  return PostJsonCheckedDetail(ZString("/query/service"), json);
}

ZString ZCouchbase::Query(const ZString& statement) {
  ZString body("{\"statement\":\"");
  // The statement is placed inside a JSON string, so its quotes, backslashes and line breaks must
  // be escaped or the body would no longer parse.
  body.Append(EscapeJsonString(statement));
  body.AppendCStr("\"}");
  return PostQueryService(body);
}

ZString ZCouchbase::CreatePrimaryIndex(const ZString& keyspace) {
  ZString statement("CREATE PRIMARY INDEX ON `");
  for (int i = 0; i < keyspace.Length(); i++) {
    char c = keyspace.Data()[i];
    statement.AppendChar(c);
    // A backtick inside the name is doubled, which is how a quoted identifier holds one; otherwise
    // it would end the name early.
    if (c == '`') statement.AppendChar('`');
  }
  statement.AppendChar('`');
  return Query(statement);
}

// Meant for a reply body that arrived with a good status. An error list is looked at first because
// it can supply a message; the bare status text is the fallback.
bool ZCouchbase::ReplyFailed(const ZString& body, ZString* why) {
  // "status":"errors" holds the text "errors" too: one look covers both.
  if (!BodyContains(body, "\"errors\"")) return false;
  // The body is parsed only after the cheap text search has found something, so ordinary large
  // replies are not parsed at all.
  ZReplyJson json(body);
  if (ErrorListFailed(json.Root(), "msg", why)) return true;
  if (!JsonCellIs(ZJson::Find(json.Root(), "status"), "errors")) return false;
  *why = "query status errors";
  return true;
}

// ---- ArangoDB

ZString ZArangoDB::Prefix() const {
  // An empty prefix means that the database name was refused. The method is const and sets no
  // error text, so each caller does that itself.
  if (!IsSafePathSegment(database_)) return ZString();
  return JoinText("/_db/", EncodePathSegment(database_));
}

// Builds paths such as /_db/shop/_api/document/users/42. A null key leaves off the last part,
// which is the form that inserting into a collection needs. An empty result means refused, with
// lastError_ set.
ZString ZArangoDB::DocumentPath(const ZString& collection, const ZString* key) {
  ZString prefix = Prefix();
  if (prefix.IsEmpty() || !IsSafePathSegment(collection) || (key && !IsSafePathSegment(*key))) {
    lastError_ = key ? "invalid database, collection, or key" : "invalid database or collection";
    return ZString();
  }
  prefix.AppendCStr("/_api/document/");
  prefix.Append(EncodePathSegment(collection));
  if (key) {
    prefix.AppendChar('/');
    prefix.Append(EncodePathSegment(*key));
  }
  return prefix;
}

ZString ZArangoDB::Query(const ZString& cursorJson) {
  ZString prefix = Prefix();
  if (prefix.IsEmpty()) {
    lastError_ = "invalid database";
    return ZString();
  }
  prefix.AppendCStr("/_api/cursor");
  // Sends one request and returns that reply. ArangoDB hands out large results in batches, and a
  // hasMore mark in the reply is left for the caller to act on.
  return PostJsonCheckedDetail(prefix, cursorJson);
}

ZString ZArangoDB::ListCollections() {
  ZString prefix = Prefix();
  if (prefix.IsEmpty()) {
    lastError_ = "invalid database";
    return ZString();
  }
  prefix.AppendCStr("/_api/collection");
  return GetChecked(prefix);
}

ZString ZArangoDB::ListGraphs() {
  ZString prefix = Prefix();
  if (prefix.IsEmpty()) {
    lastError_ = "invalid database";
    return ZString();
  }
  // gharial is the name of ArangoDB's graph interface.
  prefix.AppendCStr("/_api/gharial");
  return GetChecked(prefix);
}

ZString ZArangoDB::GetDocument(const ZString& collection, const ZString& key) {
  ZString path = DocumentPath(collection, &key);
  return path.IsEmpty() ? ZString() : GetChecked(path);
}

ZString ZArangoDB::InsertDocument(const ZString& collection, const ZString& json) {
  ZString path = DocumentPath(collection, nullptr);
  // The body may be one document or an array of them. An array can be partly refused under a
  // success status, which InsertRefused finds out.
  return path.IsEmpty() ? ZString() : PostJsonCheckedDetail(path, json);
}

ZString ZArangoDB::ReplaceDocument(const ZString& collection, const ZString& key, const ZString& json) {
  ZString path = DocumentPath(collection, &key);
  return path.IsEmpty() ? ZString() : PutJsonChecked(path, json);
}

bool ZArangoDB::DeleteDocument(const ZString& collection, const ZString& key) {
  ZString path = DocumentPath(collection, &key);
  // The && keeps a refused name from reaching the server.
  return !path.IsEmpty() && DeleteChecked(path);
}

// Reads the reply to an array insert, which has one entry per document. With three entries of
// which the second and third were refused, *refused is 2, *total is 3 and *why tells about the
// second.
bool ZArangoDB::InsertRefused(const ZString& body, int64_t* refused, int64_t* total, ZString* why) {
  if (!BodyContains(body, "\"error\"")) return false;
  ZReplyJson json(body);
  const ZJson* entries = json.Root();
  // A reply that is not an array belongs to a single insert and is not judged here. The outputs
  // are untouched on this path and the one above, so they mean something only when the result is
  // true.
  if (ZJson::Type(entries) != ZJson::kArray) return false;
  size_t count = ZJson::ArraySize(entries);
  *refused = 0;
  *total = static_cast<int64_t>(count);
  *why = ZString();
  for (size_t i = 0; i < count; i++) {
    const ZJson* entry = ZJson::ArrayAt(entries, i);
    if (ZJson::Type(ZJson::Find(entry, "error")) != ZJson::kTrue) continue;
    // Later refusals are counted, but the text of the first one is kept.
    if (++*refused > 1) continue;
    *why = JsonCellText(ZJson::Find(entry, "errorMessage"));
    // An entry without a message is described by its error number instead.
    if (why->IsEmpty()) *why = CodeText("error", ZJson::Find(entry, "errorNum"));
  }
  return *refused > 0;
}

// ---- SurrealDB

void ZSurrealDB::SetNamespace(const ZString& ns, const ZString& db) {
  namespace_ = ns;
  database_ = db;
  // Both headers are removed before either is set, so an empty name leaves its header out and no
  // earlier value goes on being sent.
  transport_.RemoveHeader(ZString("NS"));
  transport_.RemoveHeader(ZString("DB"));
  if (!ns.IsEmpty()) transport_.SetHeader(ZString("NS"), ns);
  if (!db.IsEmpty()) transport_.SetHeader(ZString("DB"), db);
}

// The common path of the SurrealDB calls: a status from 200 to 299 succeeds, and others put the
// server's own reason into lastError_. *ok separates an empty success from a failure.
ZString ZSurrealDB::Plain(const char* method, const ZString& path, const ZString& body, const char* contentType,
                          bool* ok) {
  *ok = false;
  ZHttpLiteResponse response;
  if (!Send(method, path, body, contentType, &response)) return ZString();
  if (response.status < 200 || response.status > 299) {
    lastError_ = RefusalText(response.status, response.body);
    return ZString();
  }
  *ok = true;
  return BodyText(response);
}

ZString ZSurrealDB::RefusalText(int status, const ZByteArray& body) {
  // The error object's "information" is the specific part; "description"
  // only says that the request had a problem.
  ZReplyJson json(body.ToString());
  ZString why = JsonCellText(ZJson::Find(json.Root(), "information"));
  // Without that member, or when the body is not the expected JSON, the general status text is
  // used.
  if (why.IsEmpty()) return StatusWithServerText(nullptr, status, body);
  char head[32];
  snprintf(head, sizeof head, "HTTP %d: ", status);
  ZString text(head);
  text.Append(why);
  return text;
}

// Builds /key/table/id for the calls that address one record. An empty path tells them to stop,
// and lastError_ is then already set.
ZString ZSurrealDB::RecordPath(const ZString& table, const ZString& id) {
  if (!IsSafePathSegment(table) || !IsSafePathSegment(id)) {
    lastError_ = "invalid table or id";
    return ZString();
  }
  ZString path = JoinText("/key/", EncodePathSegment(table), "/");
  path.Append(EncodePathSegment(id));
  return path;
}

ZString ZSurrealDB::Query(const ZString& surrealQl) {
  bool ok;
  // The text may hold several statements, each with its own outcome in the reply. A good HTTP
  // status does not mean that they succeeded; StatementsFailed tells.
  return Plain("POST", ZString("/sql"), surrealQl, "text/plain", &ok);
}

ZString ZSurrealDB::SelectAll(const ZString& table) {
  if (!IsSafePathSegment(table)) {
    lastError_ = "invalid table";
    return ZString();
  }
  bool ok;
  // A path with the table alone addresses all of its records.
  return Plain("GET", JoinText("/key/", EncodePathSegment(table)), ZString(), nullptr, &ok);
}

ZString ZSurrealDB::Select(const ZString& table, const ZString& id) {
  ZString path = RecordPath(table, id);
  bool ok;
  return path.IsEmpty() ? ZString() : Plain("GET", path, ZString(), nullptr, &ok);
}

ZString ZSurrealDB::Insert(const ZString& table, const ZString& json) {
  if (!IsSafePathSegment(table)) {
    lastError_ = "invalid table";
    return ZString();
  }
  bool ok;
  return Plain("POST", JoinText("/key/", EncodePathSegment(table)), json, kJson, &ok);
}

ZString ZSurrealDB::Update(const ZString& table, const ZString& id, const ZString& json) {
  ZString path = RecordPath(table, id);
  bool ok;
  // PUT replaces the record's content with the given JSON, while Patch below sends only the
  // members to change.
  return path.IsEmpty() ? ZString() : Plain("PUT", path, json, kJson, &ok);
}

ZString ZSurrealDB::Patch(const ZString& table, const ZString& id, const ZString& json) {
  ZString path = RecordPath(table, id);
  if (path.IsEmpty()) return ZString();
  bool ok;
  return Plain("PATCH", path, json, kJson, &ok);
}

bool ZSurrealDB::Delete(const ZString& table, const ZString& id) {
  ZString path = RecordPath(table, id);
  if (path.IsEmpty()) return false;
  bool ok;
  ZString reply = Plain("DELETE", path, ZString(), nullptr, &ok);
  int64_t failed = 0;
  int64_t total = 0;
  ZString why;
  // The server can refuse the delete inside a success reply, so the body is examined as well. If
  // Plain itself failed, its reply is empty, no statement is found, and the false in ok is
  // returned with the error text Plain left.
  if (StatementsFailed(reply, &failed, &total, &why)) {
    lastError_ = why;
    return false;
  }
  return ok;
}

// Gathers the failed statements of a reply. For the outcomes OK, ERR, ERR it sets *failed to 2 and
// *total to 3, and joins the messages as "#2: first; #3: second", numbered by position from 1.
bool ZSurrealDB::StatementsFailed(const ZString& body, int64_t* failed, int64_t* total, ZString* why) {
  // Skips parsing when the marker does not occur. The text can also turn up in ordinary data, so a
  // hit is only a reason to look at the status members.
  if (!BodyContains(body, "\"ERR\"")) return false;
  ZReplyJson json(body);
  const ZJson* statements = json.Root();
  if (ZJson::Type(statements) != ZJson::kArray) return false;
  size_t count = ZJson::ArraySize(statements);
  *failed = 0;
  *total = static_cast<int64_t>(count);
  ZString each;
  for (size_t i = 0; i < count; i++) {
    const ZJson* statement = ZJson::ArrayAt(statements, i);
    if (!JsonCellIs(ZJson::Find(statement, "status"), "ERR")) continue;
    ++*failed;
    ZString message = JsonCellText(ZJson::Find(statement, "result"));
    if (message.IsEmpty()) message = "ERR";
    // With a single statement a number would say nothing, so the message stands alone.
    if (count == 1) {
      each = message;
    } else if (each.Length() < kServerTextCap) {
      char head[40];
      snprintf(head, sizeof head, "%s#%llu: ", *failed > 1 ? "; " : "", static_cast<unsigned long long>(i + 1));
      each.AppendCStr(head);
      each.Append(message);
    }
  }
  // Here the counts have been written, yet *why keeps whatever the caller had in it.
  if (*failed == 0) return false;
  *why = ServerText(each.Data(), static_cast<size_t>(each.Length()));
  return true;
}

}  // namespace zulvar
