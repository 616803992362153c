// The document, wide-column and graph types reached over their own wire
// protocols: mongodb (OP_MSG with BSON), cassandra and scylladb (CQL v4) and
// neo4j (Bolt). Each call builds its client, connects (and logs in), runs one
// operation, fills the result and destroys the client.
#include "TKDB/Bridge/RequestArgs.h"
#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/ExploreItem.h"
#include "TKDB/Engine/SqlServerExecute.h"
#include "ZClasses/DB/Mongo/ZBson.h"
#include "ZClasses/DB/Mongo/ZMongoDB.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZBsonWriter;
using zulvar::ZByteArray;
using zulvar::ZMongoDB;
using zulvar::ZString;
using zulvar::ZValue;
using zulvar::ZVariantList;

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr uint32_t kNameCap = 1024;
constexpr uint32_t kMongoListedNames = 1000;
constexpr int64_t kMongoFindLimit = 50;

bool ActionIs(const EngineRequest& r, const char* name) { return r.action.Compare(name) == 0; }

ZString SecretCopy(const EngineRequest& r) { return ZString(r.secret.Data(), r.secret.Length()); }

ZString Or(const ZString& text, const char* fallback) { return text.IsEmpty() ? ZString(fallback) : text; }

bool Failed(ExecutionResult* result, const ZString& message) {
  SetErrorResult(result, message);
  return false;
}

bool TextResult(ExecutionResult* result, const ZString& title, const ZString& text) {
  SetRawOutputResult(result, title, text);
  return true;
}

// prefix + text + ")": titles that carry a name are never cut short.
ZString Title(const char* prefix, const ZString& text) {
  ZString out;
  ConcatTextString(&out, prefix, text);
  out.AppendChar(')');
  return out;
}

// ---- MongoDB

// Connects and, when the connection names a user, logs in with SCRAM on the
// extra field's database ("admin" when empty).
bool OpenMongo(const EngineRequest& r, ZMongoDB* client) {
  if (!client->Connect(r.host, r.port, kConnectTimeoutMs)) return false;
  if (r.connection.username.IsEmpty()) return true;
  ZString secret = SecretCopy(r);
  return client->AuthScramSha256(Or(r.connection.extra, "admin"), r.connection.username, secret);
}

// The document of an insert: {name: <payload's "name">} when the payload
// has a non-empty string "name", else {rawJson: <the whole payload>}.
ZByteArray InsertDocument(const ZString& payload) {
  RequestArgs args(payload.Data());
  ZString name = args.String("name");
  ZBsonWriter w;
  if (!name.IsEmpty()) {
    w.AppendString("name", name);
  } else {
    w.AppendString("rawJson", payload);
  }
  return w.Finish();
}

ZString CollectionsJson(const ZVariantList& names, ExecutionResult* result) {
  ZString json("[");
  for (uint32_t i = 0; i < names.Count(); i++) {
    if (i == kMongoListedNames) {
      result->truncated = true;
      break;
    }
    ZString shown;
    JsonDisplayText(&shown, names.StringAt(i), kNameCap, nullptr);
    if (i > 0) json.AppendChar(',');
    json.AppendChar('"');
    json.Append(shown);
    json.AppendChar('"');
  }
  json.AppendChar(']');
  return json;
}

}  // namespace

bool ExecuteMongoBranch(const EngineRequest& r, ExecutionResult* result) {
  ZMongoDB client;
  if (!OpenMongo(r, &client)) return Failed(result, client.LastError());
  ZString database = Or(r.target, "test");
  ZString collection = Or(r.statement, "users");
  if (ActionIs(r, "ping")) {
    if (!client.Ping()) return Failed(result, client.LastError());
    return TextResult(result, ZString("MongoDB Ping"), ZString("{\"ok\":1}"));
  }
  if (ActionIs(r, "collections")) {
    ZVariantList* names = client.ListCollections(database);
    if (!names) return Failed(result, client.LastError());
    ZString json = CollectionsJson(*names, result);
    names->Release();
    bool cut = result->truncated;
    TextResult(result, Title("MongoDB Collections (", database), json);
    result->truncated = result->truncated || cut;
    return true;
  }
  if (ActionIs(r, "count")) {
    int64_t n = client.Count(database, collection);
    if (n < 0) return Failed(result, client.LastError());
    return TextResult(result, Title("MongoDB Count (", collection),
                      BoundedSummary(32, "%lld", static_cast<long long>(n)));
  }
  if (ActionIs(r, "insert")) {
    ZByteArray document = InsertDocument(r.payload);
    int32_t n = client.InsertOne(database, collection, document);
    document.Wipe();
    if (n < 0) return Failed(result, client.LastError());
    return TextResult(result, Title("MongoDB InsertOne 成功 (", collection), r.payload);
  }
  if (ActionIs(r, "delete")) {
    ZBsonWriter empty;
    int32_t n = client.Delete(database, collection, empty.Finish(), false);
    if (n < 0) return Failed(result, client.LastError());
    return TextResult(result, ZString("MongoDB Delete 完成"), BoundedSummary(32, "%d", n));
  }
  ZVariantList* documents = client.Find(database, collection, ZByteArray(), ZByteArray(), kMongoFindLimit, 0);
  if (!documents) return Failed(result, client.LastError());
  ZString line = BoundedSummary(96, "MongoDB Find (%s.%s): %u 条 BSON 文档", database.Data(), collection.Data(),
                                static_cast<unsigned>(documents->Count()));
  documents->Release();
  return TextResult(result, line, line);
}

bool ExploreMongoBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  ZMongoDB client;
  ZVariantList* names = OpenMongo(r, &client) ? client.ListCollections(r.target) : nullptr;
  if (!names) {
    *error = client.LastError();
    return false;
  }
  ZString list("[");
  bool first = true;
  for (uint32_t i = 0; i < names->Count(); i++) {
    AppendExploreItem(&list, &first, names->StringAt(i), ZString("collection"), r.target);
  }
  names->Release();
  list.AppendChar(']');
  *items = list;
  *summary = "MongoDB 集合列表已加载";
  return true;
}

bool TestMongoBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZMongoDB client;
  if (!OpenMongo(r, &client) || !client.Ping()) {
    *error = client.LastError();
    return false;
  }
  *summary = "MongoDB Wire OP_MSG Ping 成功";
  return true;
}
