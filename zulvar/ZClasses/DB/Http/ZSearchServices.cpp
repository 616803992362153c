#include "ZClasses/DB/Http/ZSearchServices.h"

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
  if (!CheckStatus(response.status, name)) return ZString();
  *ok = true;
  return BodyText(response);
}

ZString ZSearchEngine::IndexPath(const ZString& index, const char* suffix, const ZString* id) {
  if (!IsSafePathSegment(index) || (id && !IsSafePathSegment(*id))) {
    lastError_ = id ? "invalid index or docId" : "invalid index";
    return ZString();
  }
  ZString path("/");
  path.Append(EncodePathSegment(index));
  path.AppendCStr(suffix);
  if (id) path.Append(EncodePathSegment(*id));
  return path;
}

ZString ZSearchEngine::Search(const ZString& index, const ZString& query) {
  ZString path = IndexPath(index, "/_search", nullptr);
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
  ZHttpLiteResponse response;
  if (!Send("GET", path, ZString(), nullptr, &response)) return ZString();
  // A missing document is an answer, not a failure.
  if (response.status == 404) return ZString();
  if (!CheckStatus(response.status, "GetDoc")) return ZString();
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
  return ok;
}

bool ZSearchEngine::CreateIndex(const ZString& index, const ZString& settings) {
  ZString path = IndexPath(index, "", nullptr);
  if (path.IsEmpty()) return false;
  bool ok;
  Call("PUT", path, settings, kJson, "CreateIndex", &ok);
  return ok;
}

bool ZSearchEngine::DeleteIndex(const ZString& index) {
  ZString path = IndexPath(index, "", nullptr);
  if (path.IsEmpty()) return false;
  bool ok;
  Call("DELETE", path, ZString(), nullptr, "DeleteIndex", &ok);
  return ok;
}

void ZElasticsearch::SetApiKey(ZString key) {
  transport_.RemoveHeader(ZString("Authorization"));
  if (!key.IsEmpty()) {
    ZString value("ApiKey ");
    value.Append(key);
    transport_.SetHeader(ZString("Authorization"), value);
    value.Wipe();
  }
  key.Wipe();
}

ZString ZElasticsearch::Bulk(const ZString& ndjson) {
  // The bulk API needs every line, the last one included, ended by a line
  // feed; the caller's text stays as it was.
  ZString body(ndjson.Data(), ndjson.Length());
  if (body.IsEmpty() || body.Data()[body.Length() - 1] != '\n') body.AppendChar('\n');
  bool ok;
  return Call("POST", ZString("/_bulk"), body, kNdjson, "Bulk", &ok);
}

ZString ZOpenSearch::ClusterHealth() {
  bool ok;
  return Call("GET", ZString("/_cluster/health"), ZString(), nullptr, "ClusterHealth", &ok);
}

ZString ZOpenSearch::ListIndices() {
  bool ok;
  return Call("GET", ZString("/_cat/indices?format=json"), ZString(), nullptr, "ListIndices", &ok);
}

}  // namespace zulvar
