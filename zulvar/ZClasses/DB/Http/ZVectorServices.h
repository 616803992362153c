// The vector databases reached over HTTP: ZQdrant (collections and points),
// ZMilvus (the v2 REST API, every call a JSON POST), ZChroma (the v1 REST
// API scoped by tenant and database), ZPinecone (index control and the
// vector calls of one index host) and ZWeaviate (schema, objects, GraphQL
// and meta of the v1 REST API). JSON bodies go out as the user wrote them;
// names placed in a path are checked first (a refused name sets its
// validation text and sends nothing).
#pragma once

#include <cstdint>

#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

class ZQdrant : public ZRestClient {
 public:
  // Clears every extra header line, then "api-key" when the key is not
  // empty; the key is wiped.
  void SetApiKey(ZString key);

  ZString ListCollections() { return GetChecked(ZString("/collections")); }
  ZString CollectionInfo(const ZString& name);
  ZString Search(const ZString& name, const ZString& json);
  ZString Retrieve(const ZString& name, const ZString& json);
  // A failure's text is "UpsertPoints: HTTP %d" with ": " and the reply body.
  ZString UpsertPoints(const ZString& name, const ZString& json);
  // The reply bodies as they came, "" with the error text on a failure:
  // the service's own answer ("result": true or false) is what the caller
  // shows. A 2xx without a body is "" too, with the last error unchanged.
  ZString DeletePoints(const ZString& name, const ZString& json);
  ZString CreateCollection(const ZString& name, const ZString& json);
  ZString DeleteCollection(const ZString& name);

  // A collection operation the service did not carry out (a collection to
  // delete that is not there) is a 2xx with "result": false; why is then
  // "result: false" (the service gives no words).
  static bool ReplyFailed(const ZString& body, ZString* why);

  // GET; a failure's text carries the reply body.
  ZString GetChecked(const ZString& path);
  // PUT as JSON; the body on 2xx, else "" with "HTTP %d".
  ZString PutJsonChecked(const ZString& path, const ZString& json);

 private:
  // "/collections/" + the encoded name + tail, or "" with the validation text.
  ZString CollectionPath(const ZString& name, const char* tail);
};

class ZMilvus : public ZRestClient {
 public:
  ZString ListCollections() { return PostJsonChecked(ZString("/v2/vectordb/collections/list"), ZString("{}")); }
  ZString DescribeCollection(const ZString& name);
  ZString DropCollection(const ZString& name);
  ZString CreateCollection(const ZString& json) { return Post("collections/create", json); }
  ZString Search(const ZString& json) { return Post("entities/search", json); }
  ZString GetEntities(const ZString& json) { return Post("entities/get", json); }
  ZString InsertEntities(const ZString& json) { return Post("entities/insert", json); }
  ZString DeleteEntities(const ZString& json) { return Post("entities/delete", json); }

  // Every v2 answer is {"code", "message", "data"}: a refused operation (a
  // collection that is not there, a vector of the wrong dimension, a bad
  // filter) comes with a 2xx and a code other than 0 (or the 200 older
  // servers gave on success). Whether it did, and why (the message, or
  // "code <n>").
  static bool ReplyFailed(const ZString& body, ZString* why);

 private:
  ZString Post(const char* call, const ZString& json);
};

class ZChroma : public ZRestClient {
 public:
  // The tenant (the head's scope setter) and the database of every scoped path.
  void SetScope(const ZString& tenant) { tenant_ = tenant; }
  void SetDatabase(const ZString& database) { database_ = database; }

  ZString Heartbeat() { return GetCheckedClearError(ZString("/api/v1/heartbeat")); }
  ZString Version() { return GetCheckedClearError(ZString("/api/v1/version")); }
  ZString ListCollections();
  ZString CreateCollection(const ZString& json);
  // The number of records; -1 when the id is refused, no body came back or
  // the body is not a count.
  int64_t Count(const ZString& collectionId);
  ZString Query(const ZString& collectionId, const ZString& json) { return CollectionPost(collectionId, "/query", json); }
  ZString Get(const ZString& collectionId, const ZString& json) { return CollectionPost(collectionId, "/get", json); }
  ZString Add(const ZString& collectionId, const ZString& json) { return CollectionPost(collectionId, "/add", json); }
  ZString Upsert(const ZString& collectionId, const ZString& json) {
    return CollectionPost(collectionId, "/upsert", json);
  }
  // False only when no body came back and there is an error text (a 2xx
  // reply without a body is a success).
  bool Delete(const ZString& collectionId, const ZString& json);

  // POST as JSON; 2xx clears the last error and gives the body; otherwise ""
  // with "HTTP %d" and, when the reply has a body, ": " and that body.
  ZString PostJsonChecked(const ZString& path, const ZString& json);
  // "/api/v1/tenants/<t>/databases/<d>/collections/<id>"; "" when the
  // tenant, the database or the id fails the path check.
  ZString CollectionPath(const ZString& collectionId) const;
  // A count reply: optional blanks, 1 to 18 decimal digits, optional blanks.
  // -1 for anything else.
  static int64_t ParseCount(const ZString& body);

 private:
  ZString ScopePath() const;
  ZString CollectionPost(const ZString& collectionId, const char* tail, const ZString& json);

  ZString tenant_ = ZString("default_tenant");
  ZString database_ = ZString("default_database");
};

class ZPinecone : public ZRestClient {
 public:
  // The head's connect, refused for port 443: that port speaks TLS and this
  // client plain HTTP, so nothing (the API key least of all) goes to it.
  bool Connect(const ZString& host, int port, int timeoutMs);
  // Replaces (or, for an empty key, removes) the Api-Key line; other lines
  // stay. The key is wiped.
  void SetApiKey(ZString key);

  // Every operation clears the last error on a 2xx reply.
  ZString ListIndexes() { return GetCheckedClearError(ZString("/indexes")); }
  ZString CreateIndex(const ZString& json) { return PostJsonCheckedClearError(ZString("/indexes"), json); }
  bool DeleteIndex(const ZString& name);
  ZString DescribeIndexStats() { return PostJsonCheckedClearError(ZString("/describe_index_stats"), ZString("{}")); }
  ZString Query(const ZString& json) { return PostJsonCheckedClearError(ZString("/query"), json); }
  ZString Fetch(const ZString& json) { return PostJsonCheckedClearError(ZString("/vectors/fetch"), json); }
  ZString Upsert(const ZString& json) { return PostJsonCheckedClearError(ZString("/vectors/upsert"), json); }
  // False only when no body came back and there is an error text.
  bool DeleteVectors(const ZString& json);
};

class ZWeaviate : public ZRestClient {
 public:
  ZString GetSchema() { return RequestChecked("GET", ZString("/v1/schema"), ZString(), kJson); }
  ZString GetMeta() { return RequestChecked("GET", ZString("/v1/meta"), ZString(), kJson); }
  ZString CreateClass(const ZString& json) { return RequestChecked("POST", ZString("/v1/schema"), json, kJson); }
  // True only for status 200.
  bool DeleteClass(const ZString& className);
  ZString CreateObject(const ZString& json) { return RequestChecked("POST", ZString("/v1/objects"), json, kJson); }
  ZString GetObject(const ZString& className, const ZString& uuid);
  ZString PatchObject(const ZString& className, const ZString& uuid, const ZString& json);
  // True only for status 204.
  bool DeleteObject(const ZString& className, const ZString& uuid);
  ZString GraphQL(const ZString& json) { return RequestChecked("POST", ZString("/v1/graphql"), json, kJson); }
  // A GraphQL query that failed is a 2xx with an "errors" array: whether the
  // reply lists an error, and why (the first error's message).
  static bool ReplyFailed(const ZString& body, ZString* why);

  // 2xx: the body; otherwise "" with "HTTP %d" and, when the reply has a
  // body, ": " and that body.
  ZString RequestChecked(const char* method, const ZString& path, const ZString& body, const char* contentType);

 private:
  static constexpr const char* kJson = "application/json";
  // "/v1/objects/<class>/<uuid>", or "" with the validation text.
  ZString ObjectPath(const ZString& className, const ZString& uuid);
  // A DELETE that succeeds on exactly one status.
  bool DeleteExpecting(const ZString& path, int status);
};

}  // namespace zulvar
