// The document stores reached over HTTP: ZCouchDB (documents, Mango queries,
// revisions), ZCouchbase (N1QL through the query service), ZArangoDB
// (collections, documents and AQL cursors under one database) and ZSurrealDB
// (SurrealQL and the record API, namespace and database in headers).
#pragma once

#include "ZClasses/DB/Http/ZRestClient.h"

namespace zulvar {

class ZCouchDB : public ZRestClient {
 public:
  ZString ListDBs();
  ZString AllDocs(const ZString& db, bool includeDocs);
  ZString Find(const ZString& db, const ZString& mango);
  ZString GetDoc(const ZString& db, const ZString& id);
  // The new revision from the reply ("" when it has none).
  ZString PutDoc(const ZString& db, const ZString& id, const ZString& json);
  bool CreateDB(const ZString& db);
  bool DeleteDoc(const ZString& db, const ZString& id, const ZString& rev);

  // The string value of the top-level member "rev" of a JSON object.
  static ZString ExtractRev(const ZString& reply);

 private:
  // A 2xx reply's body, or "" with "name: HTTP %d".
  ZString Call(const char* method, const ZString& path, const ZString& json, const char* name, bool* ok);
};

class ZCouchbase : public ZRestClient {
 public:
  ZString Query(const ZString& statement);
  ZString Ping() { return Query(ZString("SELECT 1 AS ping")); }
  ZString CreatePrimaryIndex(const ZString& keyspace);
  ZString PostQueryService(const ZString& json);

  // Whether a 2xx reply says the statement failed (a duplicate key on
  // INSERT among them), and why: an "errors" array of {code, msg} (the first
  // msg), or "status" "errors" without one ("query status errors").
  static bool ReplyFailed(const ZString& body, ZString* why);
};

class ZArangoDB : public ZRestClient {
 public:
  void SetScope(const ZString& database) { database_ = database; }
  ZString Query(const ZString& cursorJson);
  ZString ListCollections();
  ZString ListDatabases() { return GetChecked(ZString("/_api/database")); }
  ZString ListGraphs();
  ZString GetDocument(const ZString& collection, const ZString& key);
  ZString InsertDocument(const ZString& collection, const ZString& json);
  ZString ReplaceDocument(const ZString& collection, const ZString& key, const ZString& json);
  bool DeleteDocument(const ZString& collection, const ZString& key);

  // An array of documents is inserted one by one, and the 2xx reply holds
  // one entry per document: the refused ones are {"error": true,
  // "errorNum", "errorMessage"}. Whether any was refused, how many of how
  // many, and why (the first refusal's errorMessage, or "error <errorNum>").
  static bool InsertRefused(const ZString& body, int64_t* refused, int64_t* total, ZString* why);

 private:
  // "/_db/<db>", or "" when the database is unsafe.
  ZString Prefix() const;
  // Prefix + "/_api/document/<collection>" [+ "/<key>"]; "" with the
  // validation text set when a name is unsafe.
  ZString DocumentPath(const ZString& collection, const ZString* key);

  ZString database_ = ZString("_system");
};

class ZSurrealDB : public ZRestClient {
 public:
  // Installs the NS and DB header lines (each only when not empty).
  void SetNamespace(const ZString& ns, const ZString& db);
  ZString Query(const ZString& surrealQl);
  ZString SelectAll(const ZString& table);
  ZString Select(const ZString& table, const ZString& id);
  ZString Insert(const ZString& table, const ZString& json);
  ZString Update(const ZString& table, const ZString& id, const ZString& json);
  ZString Patch(const ZString& table, const ZString& id, const ZString& json);
  // False also when the service answers that the statement failed.
  bool Delete(const ZString& table, const ZString& id);

  // Every reply of /sql and of the record API is an array with one entry
  // per statement, each with its own "status": a failed statement is "ERR"
  // with its message as "result", whatever the HTTP status said. Whether any
  // failed, how many of how many, and why: the failed statement's message,
  // or with more than one statement "#<i>: <message>" for each failed one,
  // joined by "; " while the text has room (in a failed transaction every
  // statement reports, and the cause may be any of them).
  static bool StatementsFailed(const ZString& body, int64_t* failed, int64_t* total, ZString* why);

 private:
  ZString RecordPath(const ZString& table, const ZString& id);
  // "HTTP %d" and the service's words: the "information" of its error
  // object, or the server text any error body gives.
  static ZString RefusalText(int status, const ZByteArray& body);
  // 200..299: the body; otherwise "" with RefusalText.
  ZString Plain(const char* method, const ZString& path, const ZString& body, const char* contentType, bool* ok);

  ZString namespace_;
  ZString database_;
};

}  // namespace zulvar
