/*
 * Maps collection, index and object operations of several vector databases onto HTTP requests made
 * through ZRestClient. Names placed in a path are checked and encoded first, and a path helper
 * returns "" for a refused name so that the calling method stops before sending. Milvus names go
 * into the JSON body instead and are escaped there. Some delete calls can get an empty reply on
 * success and then rely on lastError_ having been cleared, so the choice of request helper is part
 * of their result. The ReplyFailed decoders look for failures that arrive under a successful
 * status.
 */
#include "ZClasses/DB/Http/ZVectorServices.h"

#include "ZClasses/DB/Http/ZErrorList.h"
#include "ZClasses/DB/Http/ZRestReply.h"

namespace zulvar {

namespace {

constexpr char kJsonType[] = "application/json";
// Pinecone's registry port; it serves HTTPS only.
constexpr int kTlsPort = 443;
// 18 digits always fit a signed 64-bit count.
constexpr int kMaxCountDigits = 18;

// Only the name is encoded; prefix and tail go in as written and must be literal path text.
ZString Under(const char* prefix, const ZString& name, const char* tail) {
  ZString path(prefix);
  path.Append(EncodePathSegment(name));
  path.AppendCStr(tail);
  return path;
}

// {"collectionName":"<name>"}, the name escaped.
ZString NameBody(const ZString& name) {
  ZString json("{\"collectionName\":\"");
  json.Append(EscapeJsonString(name));
  json.AppendCStr("\"}");
  return json;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// ---- Qdrant

void ZQdrant::SetApiKey(ZString key) {
  // This drops every extra header line, not only the key, so other headers have to be set after
  // the key. An empty key leaves the client without one.
  transport_.ClearHeaders();
  if (!key.IsEmpty()) transport_.SetHeader(ZString("api-key"), key);
  // The wipe comes last because SetHeader above still needs the text.
  key.Wipe();
}

ZString ZQdrant::GetChecked(const ZString& path) {
  bool ok;
  // The kDetail mode sets this apart from PutJsonChecked, which asks for kPlain. CollectionInfo
  // goes through this version.
  return Checked("GET", path, ZString(), nullptr, kDetail, &ok);
}

ZString ZQdrant::PutJsonChecked(const ZString& path, const ZString& json) {
  bool ok;
  return Checked("PUT", path, json, kJsonType, kPlain, &ok);
}

ZString ZQdrant::CollectionPath(const ZString& name, const char* tail) {
  // On refusal the reason is already in lastError_ when "" comes back, so the callers only test
  // for an empty path and return. An accepted name always yields at least "/collections/" and is
  // never mistaken for a refusal.
  if (!IsSafePathSegment(name)) {
    lastError_ = "invalid collection name";
    return ZString();
  }
  return Under("/collections/", name, tail);
}

ZString ZQdrant::CollectionInfo(const ZString& name) {
  ZString path = CollectionPath(name, "");
  return path.IsEmpty() ? ZString() : GetChecked(path);
}

ZString ZQdrant::Search(const ZString& name, const ZString& json) {
  ZString path = CollectionPath(name, "/points/search");
  return path.IsEmpty() ? ZString() : PostJsonCheckedDetail(path, json);
}

ZString ZQdrant::Retrieve(const ZString& name, const ZString& json) {
  // Retrieve and UpsertPoints use the same path, and the method alone tells them apart: POST reads
  // points, PUT stores them. Swapping the verb would change what the request does.
  ZString path = CollectionPath(name, "/points");
  return path.IsEmpty() ? ZString() : PostJsonCheckedDetail(path, json);
}

ZString ZQdrant::UpsertPoints(const ZString& name, const ZString& json) {
  ZString path = CollectionPath(name, "/points");
  if (path.IsEmpty()) return ZString();
  ZHttpLiteResponse response;
  if (!Send("PUT", path, json, kJsonType, &response)) return ZString();
  if (response.status < 200 || response.status > 299) {
    // The operation's name is put in front of the status text, which is why this method calls Send
    // itself rather than PutJsonChecked. A successful upsert leaves lastError_ as it was, so judge
    // the call by its result and not by that text.
    lastError_ = "UpsertPoints: ";
    lastError_.Append(StatusText(response.status, &response.body));
    return ZString();
  }
  return BodyText(response);
}

ZString ZQdrant::DeletePoints(const ZString& name, const ZString& json) {
  ZString path = CollectionPath(name, "/points/delete");
  return path.IsEmpty() ? ZString() : PostJsonCheckedDetail(path, json);
}

ZString ZQdrant::CreateCollection(const ZString& name, const ZString& json) {
  ZString path = CollectionPath(name, "");
  return path.IsEmpty() ? ZString() : PutJsonChecked(path, json);
}

ZString ZQdrant::DeleteCollection(const ZString& name) {
  ZString path = CollectionPath(name, "");
  bool ok;
  return path.IsEmpty() ? ZString() : Checked("DELETE", path, ZString(), nullptr, kPlain, &ok);
}

bool ZQdrant::ReplyFailed(const ZString& body, ZString* why) {
  if (!BodyContains(body, "\"result\"")) return false;
  ZReplyJson json(body);
  // Only the literal false is a failure. {"result":true}, an object or list as the result, and a
  // missing result all pass.
  if (ZJson::Type(ZJson::Find(json.Root(), "result")) != ZJson::kFalse) return false;
  *why = "result: false";
  return true;
}

// ---- Milvus

ZString ZMilvus::Post(const char* call, const ZString& json) {
  ZString path("/v2/vectordb/");
  path.AppendCStr(call);
  return PostJsonChecked(path, json);
}

bool ZMilvus::ReplyFailed(const ZString& body, ZString* why) {
  // Older servers answered success with the HTTP status as the code.
  constexpr double kLegacySuccess = 200;
  if (!BodyContains(body, "\"code\"")) return false;
  ZReplyJson json(body);
  const ZJson* code = ZJson::Find(json.Root(), "code");
  // Both 0 and 200 mean success here, and so does a code that is missing or not a number.
  // {"code":5} is a failure and, having no message, is explained as "code 5".
  if (ZJson::Type(code) != ZJson::kNumber || ZJson::Number(code) == 0 || ZJson::Number(code) == kLegacySuccess) {
    return false;
  }
  *why = JsonCellText(ZJson::Find(json.Root(), "message"));
  if (why->IsEmpty()) *why = CodeText("code", code);
  return true;
}

// The name travels in the JSON body, so it is escaped and needs no path check.
ZString ZMilvus::DescribeCollection(const ZString& name) { return Post("collections/describe", NameBody(name)); }

ZString ZMilvus::DropCollection(const ZString& name) { return Post("collections/drop", NameBody(name)); }

// ---- Chroma

ZString ZChroma::ScopePath() const {
  // Both parts are checked on every call, so a bad tenant or database is noticed when an operation
  // runs. The empty result carries no reason; the caller writes lastError_.
  if (!IsSafePathSegment(tenant_) || !IsSafePathSegment(database_)) return ZString();
  ZString path = Under("/api/v1/tenants/", tenant_, "/databases/");
  path.Append(EncodePathSegment(database_));
  return path;
}

ZString ZChroma::CollectionPath(const ZString& collectionId) const {
  ZString scope = ScopePath();
  // An unusable scope and an unusable id give the same "", so one test in the caller covers both.
  if (scope.IsEmpty() || !IsSafePathSegment(collectionId)) return ZString();
  scope.Append(Under("/collections/", collectionId, ""));
  return scope;
}

ZString ZChroma::PostJsonChecked(const ZString& path, const ZString& json) {
  ZHttpLiteResponse response;
  if (!Send("POST", path, json, kJsonType, &response)) return ZString();
  if (response.status < 200 || response.status > 299) {
    lastError_ = StatusText(response.status, &response.body);
    return ZString();
  }
  // Clearing the text on success is needed by Delete, which reads an empty lastError_ as proof
  // that the request went through.
  lastError_ = "";
  return BodyText(response);
}

ZString ZChroma::ListCollections() {
  ZString scope = ScopePath();
  if (scope.IsEmpty()) {
    lastError_ = "invalid tenant or database";
    return ZString();
  }
  scope.AppendCStr("/collections");
  return GetCheckedClearError(scope);
}

ZString ZChroma::CreateCollection(const ZString& json) {
  ZString scope = ScopePath();
  if (scope.IsEmpty()) {
    lastError_ = "invalid tenant or database";
    return ZString();
  }
  scope.AppendCStr("/collections");
  return PostJsonChecked(scope, json);
}

ZString ZChroma::CollectionPost(const ZString& collectionId, const char* tail, const ZString& json) {
  ZString path = CollectionPath(collectionId);
  if (path.IsEmpty()) {
    lastError_ = "invalid collectionId";
    return ZString();
  }
  // The tail is added only after the empty test; added before it, a refused path would no longer
  // look empty and would be sent.
  path.AppendCStr(tail);
  return PostJsonChecked(path, json);
}

int64_t ZChroma::ParseCount(const ZString& body) {
  const char* p = body.Data();
  int n = body.Length();
  int i = 0;
  while (i < n && IsBlank(p[i])) i++;
  int digits = 0;
  int64_t value = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9') {
    // The limit is tested before the multiplication, so value cannot overflow: 18 nines are below
    // the 64-bit maximum of 9223372036854775807. Leading zeros count as digits too.
    if (++digits > kMaxCountDigits) return -1;
    value = value * 10 + (p[i] - '0');
    i++;
  }
  while (i < n && IsBlank(p[i])) i++;
  // The whole body must be one number with optional blanks around it: " 42\n" gives 42, while "",
  // "4 2" and "42x" give -1. As a real count is never negative, -1 is free to mean failure.
  return digits > 0 && i == n ? value : -1;
}

int64_t ZChroma::Count(const ZString& collectionId) {
  ZString path = CollectionPath(collectionId);
  if (path.IsEmpty()) {
    lastError_ = "invalid collectionId";
    return -1;
  }
  path.AppendCStr("/count");
  ZString body = GetCheckedClearError(path);
  if (body.IsEmpty()) return -1;
  int64_t count = ParseCount(body);
  // A reply that is not a count must not read as one (atoll would give 0).
  if (count < 0) lastError_ = "unexpected count reply";
  return count;
}

bool ZChroma::Delete(const ZString& collectionId, const ZString& json) {
  ZString body = CollectionPost(collectionId, "/delete", json);
  // A 2xx reply with an empty body is still a success. It is told from a failure by lastError_,
  // which CollectionPost clears on a 2xx and fills when it refuses the id or the status.
  return !body.IsEmpty() || lastError_.IsEmpty();
}

// ---- Pinecone

bool ZPinecone::Connect(const ZString& host, int port, int timeoutMs) {
  // The port is refused here, before a connection is tried, so the caller gets the reason instead
  // of a failed exchange with a TLS server.
  if (port == kTlsPort) {
    lastError_ = "port 443 needs TLS, and this client speaks plain HTTP only: give the index's plain-HTTP port";
    return false;
  }
  return ZRestClient::Connect(host, port, timeoutMs);
}

void ZPinecone::SetApiKey(ZString key) {
  // Only the key's own line is replaced, so other extra headers survive, unlike in
  // ZQdrant::SetApiKey. An empty key just removes the old one.
  transport_.RemoveHeader(ZString("Api-Key"));
  if (!key.IsEmpty()) transport_.SetHeader(ZString("Api-Key"), key);
  key.Wipe();
}

bool ZPinecone::DeleteIndex(const ZString& name) {
  if (!IsSafePathSegment(name)) {
    lastError_ = "invalid index name";
    return false;
  }
  bool ok;
  // The reply text is not needed; ok alone decides the result, so an empty 2xx reply counts as
  // deleted.
  Checked("DELETE", Under("/indexes/", name, ""), ZString(), nullptr, kClearError, &ok);
  return ok;
}

bool ZPinecone::DeleteVectors(const ZString& json) {
  ZString body = PostJsonCheckedClearError(ZString("/vectors/delete"), json);
  // This is the same rule as in ZChroma::Delete, and it holds only with a helper that clears
  // lastError_ on success. A plain PostJsonChecked could leave an old text behind and make an
  // empty good reply look like a failure.
  return !body.IsEmpty() || lastError_.IsEmpty();
}

// ---- Weaviate

ZString ZWeaviate::RequestChecked(const char* method, const ZString& path, const ZString& body,
                                  const char* contentType) {
  bool ok;
  return Checked(method, path, body, contentType, kDetail, &ok);
}

ZString ZWeaviate::ObjectPath(const ZString& className, const ZString& uuid) {
  // Both names are checked before the path is built, so a refusal yields "" with the reason set,
  // and the three object operations stop on it.
  if (!IsSafePathSegment(className) || !IsSafePathSegment(uuid)) {
    lastError_ = "invalid className or uuid";
    return ZString();
  }
  ZString path = Under("/v1/objects/", className, "/");
  path.Append(EncodePathSegment(uuid));
  return path;
}

bool ZWeaviate::ReplyFailed(const ZString& body, ZString* why) {
  // The search only shows that the word occurs somewhere, perhaps inside an object's data, so the
  // parsed reply makes the decision.
  if (!BodyContains(body, "\"errors\"")) return false;
  ZReplyJson json(body);
  return ErrorListFailed(json.Root(), "message", why);
}

bool ZWeaviate::DeleteExpecting(const ZString& path, int status) {
  ZHttpLiteResponse response;
  if (!Send("DELETE", path, ZString(), nullptr, &response)) return false;
  // The status must match exactly: 200 for a class and 204 for an object, so another 2xx is
  // reported as a failure. Success leaves lastError_ unchanged, and the returned bool is the
  // answer to rely on.
  if (response.status != status) {
    lastError_ = StatusText(response.status, nullptr);
    return false;
  }
  return true;
}

bool ZWeaviate::DeleteClass(const ZString& className) {
  if (!IsSafePathSegment(className)) {
    lastError_ = "invalid className";
    return false;
  }
  return DeleteExpecting(Under("/v1/schema/", className, ""), 200);
}

ZString ZWeaviate::GetObject(const ZString& className, const ZString& uuid) {
  ZString path = ObjectPath(className, uuid);
  return path.IsEmpty() ? ZString() : RequestChecked("GET", path, ZString(), kJson);
}

ZString ZWeaviate::PatchObject(const ZString& className, const ZString& uuid, const ZString& json) {
  ZString path = ObjectPath(className, uuid);
  return path.IsEmpty() ? ZString() : RequestChecked("PATCH", path, json, kJson);
}

bool ZWeaviate::DeleteObject(const ZString& className, const ZString& uuid) {
  ZString path = ObjectPath(className, uuid);
  // The && keeps a refused path from being sent; the reason then comes from ObjectPath.
  return !path.IsEmpty() && DeleteExpecting(path, 204);
}

}  // namespace zulvar
