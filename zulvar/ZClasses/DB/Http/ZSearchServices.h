// The search engines reached over HTTP: ZElasticsearch and ZOpenSearch share
// the document, search, count and index operations; ZElasticsearch adds the
// bulk API and API-key authorisation, ZOpenSearch cluster health and the
// index list. Every index and document id is checked and encoded as one path
// segment; a refused name sends nothing. Status failures name the operation
// ("Search: HTTP 500") without the reply body.
#pragma once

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
  bool CreateIndex(const ZString& index, const ZString& settings);
  bool DeleteIndex(const ZString& index);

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
};

class ZOpenSearch : public ZSearchEngine {
 public:
  ZString ClusterHealth();
  ZString ListIndices();
};

}  // namespace zulvar
