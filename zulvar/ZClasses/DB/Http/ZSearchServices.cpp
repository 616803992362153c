/*
 * Carries out search, document, index and cluster operations, each as one HTTP request. Operations
 * on an index get their path from IndexPath and stop before sending when it is empty. Call then
 * sends the request, judges the status and puts the operation's name and the server's explanation
 * into lastError_. Unacknowledged and BulkRefused read the body of a 2xx reply, which can still
 * report a refused change. The operations do not run these checks themselves, so that is left to
 * the caller.
 */
#include "ZClasses/DB/Http/ZSearchServices.h"

#include "ZClasses/DB/Http/ZRestReply.h"

namespace zulvar {

namespace {
constexpr char kJson[] = "application/json";
constexpr char kNdjson[] = "application/x-ndjson";
}  // namespace

ZString ZSearchEngine::Call(const char* method, const ZString& path, const ZString& body, const char* contentType,
                            const char* name, bool* ok) {
  *ok = false;
  ZHttpLiteResponse response;
  if (!Send(method, path, body, contentType, &response)) return ZString();
  // Any 2xx passes, so a 201 for a new document counts as success like a 200.
  if (response.status < 200 || response.status > 299) {
    lastError_ = StatusWithServerText(name, response.status, response.body);
    return ZString();
  }
  *ok = true;
  return BodyText(response);
}

ZString ZSearchEngine::IndexPath(const ZString& index, const char* suffix, const ZString* id) {
  // A null id means an operation on the whole index, so the pointer is tested before it is read.
  // With an id, the error text does not tell which of the two names was refused.
  if (!IsSafePathSegment(index) || (id && !IsSafePathSegment(*id))) {
    lastError_ = id ? "invalid index or docId" : "invalid index";
    return ZString();
  }
  ZString path("/");
  path.Append(EncodePathSegment(index));
  path.AppendCStr(suffix);
  // Encoding keeps a slash inside its segment: index "logs", suffix "/_doc/" and id "a/b" give
  // "/logs/_doc/a%2Fb".
  if (id) path.Append(EncodePathSegment(*id));
  return path;
}

ZString ZSearchEngine::Search(const ZString& index, const ZString& query) {
  ZString path = IndexPath(index, "/_search", nullptr);
  // An accepted path starts with "/", so an empty one can only mean a refusal, and IndexPath has
  // already set the last error.
  if (path.IsEmpty()) return ZString();
  bool ok;
  return Call("POST", path, query, kJson, "Search", &ok);
}

ZString ZSearchEngine::Count(const ZString& index, const ZString& query) {
  ZString path = IndexPath(index, "/_count", nullptr);
  if (path.IsEmpty()) return ZString();
  bool ok;
  return Call("POST", path, query, kJson, "Count", &ok);
}

ZString ZSearchEngine::GetDoc(const ZString& index, const ZString& id) {
  ZString path = IndexPath(index, "/_doc/", &id);
  if (path.IsEmpty()) return ZString();
  // Call is bypassed because it would record a 404 as an error. A caller that wants to tell a
  // missing document from a failure needs an empty last error beforehand, since an older text
  // stays.
  ZHttpLiteResponse response;
  if (!Send("GET", path, ZString(), nullptr, &response)) return ZString();
  // A missing document is an answer, not a failure.
  if (response.status == 404) return ZString();
  if (response.status < 200 || response.status > 299) {
    lastError_ = StatusWithServerText("GetDoc", response.status, response.body);
    return ZString();
  }
  return BodyText(response);
}

ZString ZSearchEngine::IndexDoc(const ZString& index, const ZString& id, const ZString& json) {
  ZString path = IndexPath(index, "/_doc/", &id);
  if (path.IsEmpty()) return ZString();
  bool ok;
  return Call("PUT", path, json, kJson, "IndexDoc", &ok);
}

ZString ZSearchEngine::UpdateDoc(const ZString& index, const ZString& id, const ZString& json) {
  ZString path = IndexPath(index, "/_update/", &id);
  if (path.IsEmpty()) return ZString();
  bool ok;
  return Call("POST", path, json, kJson, "UpdateDoc", &ok);
}

bool ZSearchEngine::DeleteDoc(const ZString& index, const ZString& id) {
  ZString path = IndexPath(index, "/_doc/", &id);
  if (path.IsEmpty()) return false;
  bool ok;
  Call("DELETE", path, ZString(), nullptr, "DeleteDoc", &ok);
  // Deleting a document that is not there answers 404, which is a failure here, unlike in
  // BulkRefused.
  return ok;
}

bool ZSearchEngine::CreateIndex(const ZString& index, const ZString& settings, ZString* reply) {
  ZString path = IndexPath(index, "", nullptr);
  if (path.IsEmpty()) return false;
  bool ok;
  ZString body = Call("PUT", path, settings, kJson, "CreateIndex", &ok);
  // On a failure *reply keeps what the caller had in it.
  if (ok && reply) *reply = body;
  return ok;
}

bool ZSearchEngine::DeleteIndex(const ZString& index, ZString* reply) {
  ZString path = IndexPath(index, "", nullptr);
  if (path.IsEmpty()) return false;
  bool ok;
  ZString body = Call("DELETE", path, ZString(), nullptr, "DeleteIndex", &ok);
  if (ok && reply) *reply = body;
  return ok;
}

bool ZSearchEngine::Unacknowledged(const ZString& body) {
  // The search only saves a parse. A hit may lie inside some other text, so the parsed value
  // decides, and it must be the literal false, not the string "false".
  if (!BodyContains(body, "acknowledged")) return false;
  ZReplyJson json(body);
  return ZJson::Type(ZJson::Find(json.Root(), "acknowledged")) == ZJson::kFalse;
}

void ZElasticsearch::SetApiKey(ZString key) {
  // Removed even for an empty key, so that Basic or Bearer authorisation set earlier does not stay
  // in force.
  transport_.RemoveHeader(ZString("Authorization"));
  if (!key.IsEmpty()) {
    ZString value("ApiKey ");
    value.Append(key);
    transport_.SetHeader(ZString("Authorization"), value);
    // The header text holds the key as well, so both are wiped, and only after SetHeader has read
    // the value.
    value.Wipe();
  }
  key.Wipe();
}

ZString ZElasticsearch::Bulk(const ZString& ndjson) {
  // The bulk API needs every line, the last one included, ended by a line
  // feed; the caller's text stays as it was.
  ZString body(ndjson.Data(), ndjson.Length());
  // The empty test comes first because the index would otherwise be -1. An empty text goes out as
  // a single line feed.
  if (body.IsEmpty() || body.Data()[body.Length() - 1] != '\n') body.AppendChar('\n');
  bool ok;
  return Call("POST", ZString("/_bulk"), body, kNdjson, "Bulk", &ok);
}

bool ZElasticsearch::BulkRefused(const ZString& body, int64_t* refused, int64_t* total, ZString* why) {
  if (!BodyContains(body, "\"errors\"")) return false;
  ZReplyJson json(body);
  // The outputs are written only past this point: when the result is false, they keep the caller's
  // values.
  if (ZJson::Type(ZJson::Find(json.Root(), "errors")) != ZJson::kTrue) return false;
  // Each item is {"<operation>": {..., "status": n, "error": {...}}}.
  const ZJson* items = ZJson::Find(json.Root(), "items");
  size_t count = ZJson::ArraySize(items);
  *refused = 0;
  *total = static_cast<int64_t>(count);
  *why = ZString();
  // For an index with status 201, an index with status 409 and an error, and a delete with 404
  // "not_found", *refused is 1, *total is 3 and *why is the second item's reason.
  for (size_t i = 0; i < count; i++) {
    // The first member's value is taken whatever its key, so the operation's name need not be
    // known.
    const ZJson* item = ZJson::ValueAt(ZJson::ArrayAt(items, i), 0);
    const ZJson* error = ZJson::Find(item, "error");
    const ZJson* status = ZJson::Find(item, "status");
    // A delete of a document that is not there answers 404 with the result
    // "not_found" and no error: an outcome, not a refusal.
    bool failed = ZJson::Type(error) != ZJson::kNull ||
                  (ZJson::Type(status) == ZJson::kNumber && ZJson::Number(status) >= 300 &&
                   !JsonCellIs(ZJson::Find(item, "result"), "not_found"));
    if (!failed) continue;
    ++*refused;
    // *why stays empty when a refusal has no text, so a later refusal can still fill it.
    if (why->IsEmpty()) *why = ZJson::Type(error) == ZJson::kString ? JsonCellText(error)
                                                                     : JsonCellText(ZJson::Find(error, "reason"));
  }
  return true;
}

ZString ZOpenSearch::ClusterHealth() {
  bool ok;
  return Call("GET", ZString("/_cluster/health"), ZString(), nullptr, "ClusterHealth", &ok);
}

ZString ZOpenSearch::ListIndices() {
  bool ok;
  // Without format=json the cat API answers with a plain text table.
  return Call("GET", ZString("/_cat/indices?format=json"), ZString(), nullptr, "ListIndices", &ok);
}

}  // namespace zulvar
