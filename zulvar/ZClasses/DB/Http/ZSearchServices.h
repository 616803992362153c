// The search engines reached over HTTP: ZElasticsearch and ZOpenSearch share
// the document, search, count and index operations; ZElasticsearch adds the
// bulk API and API-key authorisation, ZOpenSearch cluster health and the
// index list. Every index and document id is checked and encoded as one path
// segment; a refused name sends nothing. Status failures name the operation
// and give the server's reason when its body has one ("IndexDoc: HTTP 409:
// [1]: version conflict, ...").
#pragma once

#include <cstdint>

#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

class ZSearchEngine : public ZRestClient {
 public:
  ZString Search(const ZString& index, const ZString& query);
  // An empty query goes out as an empty body without a content type.
  ZString Count(const ZString& index, const ZString& query);
  // A missing document (404) gives "" and leaves the last error unchanged.
  ZString GetDoc(const ZString& index, const ZString& id);
  ZString IndexDoc(const ZString& index, const ZString& id, const ZString& json);
  ZString UpdateDoc(const ZString& index, const ZString& id, const ZString& json);
  bool DeleteDoc(const ZString& index, const ZString& id);
  // reply, when given, receives the body of a 2xx answer.
  bool CreateIndex(const ZString& index, const ZString& settings, ZString* reply = nullptr);
  bool DeleteIndex(const ZString& index, ZString* reply = nullptr);

  // Whether a 2xx reply is an object whose "acknowledged" is false: the
  // cluster did not confirm the change.
  static bool Unacknowledged(const ZString& body);

 protected:
  // A 2xx reply's body (ok set), or "" with "name: HTTP %d".
  ZString Call(const char* method, const ZString& path, const ZString& body, const char* contentType,
               const char* name, bool* ok);
  // "/" + index [+ suffix + id], "" with the validation text when a name is
  // refused.
  ZString IndexPath(const ZString& index, const char* suffix, const ZString* id);
};

class ZElasticsearch : public ZSearchEngine {
 public:
  // Replaces any Authorization line by "ApiKey <key>" (none for an empty
  // key); the key is wiped.
  void SetApiKey(ZString key);
  // NDJSON; a line feed is appended when the text does not end in one.
  ZString Bulk(const ZString& ndjson);

  // Whether a 2xx bulk reply says items were refused ("errors": true). Then
  // *refused is the number of items holding an "error" (or a status of 300
  // and up, except a delete's 404 with the result "not_found"), *total the
  // number of items, and *why the first refusal's "reason" (its error's
  // text), or "" when none says.
  static bool BulkRefused(const ZString& body, int64_t* refused, int64_t* total, ZString* why);
};

class ZOpenSearch : public ZSearchEngine {
 public:
  ZString ClusterHealth();
  ZString ListIndices();
};

}  // namespace zulvar
