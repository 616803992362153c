// The document, wide-column and graph types reached over their own wire
// protocols: mongodb (OP_MSG with BSON), cassandra and scylladb (CQL v4) and
// neo4j (Bolt). Each call builds its client, connects (and logs in), runs one
// operation, fills the result and destroys the client.
#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/ExploreItem.h"
#include "TKDB/Engine/SqlServerExecute.h"
#include "ZClasses/DB/Bolt/ZNeo4j.h"
#include "ZClasses/DB/Cql/ZCassandra.h"
#include "ZClasses/DB/Mongo/ZBson.h"
#include "ZClasses/DB/Mongo/ZMongoDB.h"
#include "ZClasses/DB/ZStatementKinds.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZBsonWriter;
using zulvar::ZCassandra;
using zulvar::ZCqlResult;
using zulvar::ZJson;
using zulvar::ZNeo4j;
using zulvar::ZNeo4jResult;
using zulvar::ZNeo4jRow;
using zulvar::ZByteArray;
using zulvar::ZMongoDB;
using zulvar::ZString;
using zulvar::ZVariantList;

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr uint32_t kNameCap = 1024;
constexpr uint32_t kMongoListedNames = 1000;
constexpr int64_t kMongoFindLimit = 50;

bool ActionIs(const EngineRequest& r, const char* name) { return r.action.Compare(name) == 0; }

ZString Or(const ZString& text, const char* fallback) { return text.IsEmpty() ? ZString(fallback) : text; }

bool Failed(ExecutionResult* result, const ZString& message) {
  SetErrorResult(result, message);
  return false;
}

bool TextResult(ExecutionResult* result, const ZString& title, const ZString& text) {
  SetRawOutputResult(result, title, text);
  return true;
}

// A failed call. When it could change what the server holds, went out whole
// and the deadline came before its answer, the server may still apply it:
// the page says so rather than show a time-out that reads as safe to send
// again.
template <typename Client>
bool CallFailed(ExecutionResult* result, const Client& client, bool writes, const char* what) {
  if (!writes || !client.AnswerOverdue()) return Failed(result, client.LastError());
  SetMayCompleteResult(result, kConnectTimeoutMs, what);
  return false;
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
  ZString secret = r.SecretCopy();
  return client->AuthScramSha256(Or(r.connection.extra, "admin"), r.connection.username, secret);
}

// The payload's top-level string member "name"; "" when the payload is not a
// JSON object or has none.
ZString PayloadName(const ZString& payload) {
  ZJson root;
  ZString name;
  if (ZJson::Parse(&root, payload.Data()) == 0 && ZJson::Type(&root) == ZJson::kObject) {
    const ZJson* v = ZJson::Find(&root, "name");
    if (ZJson::Type(v) == ZJson::kString) name = ZString(ZJson::String(v), static_cast<int>(ZJson::StringLength(v)));
  }
  ZJson::Free(&root);
  return name;
}

// The document of an insert: {name: <payload's "name">} when the payload
// has a non-empty string "name", else {rawJson: <the whole payload>}.
ZByteArray InsertDocument(const ZString& payload) {
  ZString name = PayloadName(payload);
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
    bool cut = result->truncated || client.LastCursorTruncated();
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
    if (n < 0) return CallFailed(result, client, true, "命令");
    return TextResult(result, Title("MongoDB InsertOne 成功 (", collection), r.payload);
  }
  if (ActionIs(r, "delete")) {
    ZBsonWriter empty;
    int32_t n = client.Delete(database, collection, empty.Finish(), false);
    if (n < 0) return CallFailed(result, client, true, "命令");
    return TextResult(result, ZString("MongoDB Delete 完成"), BoundedSummary(32, "%d", n));
  }
  ZVariantList* documents = client.Find(database, collection, ZByteArray(), ZByteArray(), kMongoFindLimit, 0);
  if (!documents) return Failed(result, client.LastError());
  // A cursor the client stopped following at a bound (getMore rounds,
  // bytes) is a cut result, and says so, as a cut table does.
  const bool cut = client.LastCursorTruncated();
  const unsigned count = static_cast<unsigned>(documents->Count());
  ZString line = cut ? BoundedSummary(128, "MongoDB Find (%s.%s): 前 %u 条 BSON 文档 (已截断)", database.Data(),
                                      collection.Data(), count)
                     : BoundedSummary(96, "MongoDB Find (%s.%s): %u 条 BSON 文档", database.Data(), collection.Data(),
                                      count);
  documents->Release();
  TextResult(result, line, line);
  result->truncated = cut;
  return true;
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
  *summary = client.LastCursorTruncated() ? "MongoDB 集合列表已加载 (已截断)" : "MongoDB 集合列表已加载";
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

// ---- tables of the CQL and Neo4j branches

namespace {

constexpr int kListingItemLimit = 500;

// Columns and rows written straight into the result under the row budget;
// rowCount is every row the server returned, not only those written.
class TableWriter {
 public:
  explicit TableWriter(ExecutionResult* result) : result_(result) {
    result_->ok = true;
    result_->status = "OK";
    result_->rawOutput = "";
    result_->affectedRows = 0;
    result_->columns = "[";
    result_->rows = "[";
  }
  void Column(const ZString& name) {
    ZString shown;
    JsonDisplayText(&shown, name, kNameCap, nullptr);
    if (result_->columns.Length() > 1) result_->columns.AppendChar(',');
    result_->columns.AppendChar('"');
    result_->columns.Append(shown);
    result_->columns.AppendChar('"');
  }
  // Whether another row may be written; sets truncated when not.
  bool BeginRow() {
    if (written_ >= static_cast<uint32_t>(kResultRowLimit) || result_->rows.Length() >= kResultRowsByteLimit) {
      result_->truncated = true;
      return false;
    }
    if (written_ > 0) result_->rows.AppendChar(',');
    result_->rows.AppendChar('[');
    firstCell_ = true;
    return true;
  }
  void NullCell() {
    Separator();
    result_->rows.AppendCStr("null");
  }
  void TextCell(const ZString& text) {
    bool cut = false;
    ZString shown;
    StringDisplayText(&shown, text, kCellByteCap, &cut);
    Cell(shown, cut);
  }
  void EndRow() {
    result_->rows.AppendChar(']');
    written_++;
  }
  uint32_t Finish(uint32_t serverRows) {
    result_->columns.AppendChar(']');
    result_->rows.AppendChar(']');
    result_->rowCount = static_cast<int32_t>(serverRows);
    return written_;
  }

 private:
  void Separator() {
    if (!firstCell_) result_->rows.AppendChar(',');
    firstCell_ = false;
  }
  void Cell(const ZString& shown, bool cut) {
    if (cut) result_->truncated = true;
    Separator();
    result_->rows.AppendChar('"');
    result_->rows.Append(zulvar::JsonEscaped(shown));
    result_->rows.AppendChar('"');
  }

  ExecutionResult* result_;
  uint32_t written_ = 0;
  bool firstCell_ = true;
};

struct ActionText {
  const char* action;
  const char* text;
};

const ActionText kCqlActions[] = {
    {"keyspaces", "SELECT keyspace_name FROM system_schema.keyspaces;"},
    {"tables", "SELECT keyspace_name, table_name FROM system_schema.tables LIMIT 100;"},
};

// Explore's labels listing: the action's procedure call, with explore's own
// limit after it.
const char kLabelsCypherHead[] = "CALL db.labels() YIELD label RETURN label LIMIT ";

const ActionText kCypherActions[] = {
    {"labels", "CALL db.labels() YIELD label RETURN label LIMIT 100"},
    {"relationships", "CALL db.relationshipTypes() YIELD relationshipType RETURN relationshipType"},
};

template <size_t N>
ZString TextForAction(const EngineRequest& r, const ActionText (&table)[N]) {
  for (const ActionText& row : table) {
    if (ActionIs(r, row.action)) return ZString(row.text);
  }
  return r.statement;
}

bool OpenCassandra(const EngineRequest& r, ZCassandra* client) {
  ZString secret = r.SecretCopy();
  return client->Connect(r.host, r.port, r.connection.username, secret, kConnectTimeoutMs);
}

bool OpenNeo4j(const EngineRequest& r, ZNeo4j* client) {
  ZString secret = r.SecretCopy();
  return client->Connect(r.host, r.port, r.connection.username, secret, Or(r.target, "neo4j"), kConnectTimeoutMs);
}

// Explore through execute: the listing action's rows become items.
bool LabelItem(const ZString& label, const ZString&, const EngineRequest&, ZString* items, bool* first) {
  AppendExploreItem(items, first, label, ZString("label"), ZString("Node Label"));
  return true;
}

bool TableItem(const ZString& keyspace, const ZString& table, const EngineRequest& probe, ZString* items,
               bool* first) {
  if (table.IsEmpty()) {
    AppendExploreItem(items, first, keyspace, ZString("table"), probe.target);
    return true;
  }
  // Only the tables of the target keyspace.
  if (!StringEquals(keyspace, probe.target)) return false;
  AppendExploreItem(items, first, table, ZString("table"), keyspace);
  return true;
}

// Explore's listings run as queries of their own: the listing actions'
// LIMIT 100 cut a listing without a way to tell, and the CQL one spends it
// across every keyspace, the system ones first. They ask one row past the
// explore limit, so a whole listing of 500 reads whole and one of more reads
// cut.
//
// A keyspace's tables are asked by the partition key of
// system_schema.tables, the keyspace name, given as a string constant: the
// target is data there and cannot change what the statement does.
ZString KeyspaceTablesCql(const ZString& keyspace) {
  ZString cql("SELECT keyspace_name, table_name FROM system_schema.tables WHERE keyspace_name = ");
  cql.Append(ZCassandra::StringConstant(keyspace));
  cql.Append(BoundedSummary(32, " LIMIT %d;", kListingItemLimit + 1));
  return cql;
}

ZString LabelsCypher() { return BoundedSummary(96, "%s%d", kLabelsCypherHead, kListingItemLimit + 1); }

bool IsExploreLabels(const ZString& cypher) { return StringEquals(cypher, LabelsCypher()); }

}  // namespace

bool ExecuteCassandraBranch(const EngineRequest& r, ExecutionResult* result) {
  ZCassandra client;
  if (!OpenCassandra(r, &client)) return Failed(result, client.LastError());
  // A keyspace that cannot be used does not stop the statement.
  client.UseKeyspace(Or(r.target, "system_schema"));
  ZString cql = TextForAction(r, kCqlActions);
  ZCqlResult* answer = client.Query(cql, zulvar::kCqlConsistencyOne);
  if (!answer) return CallFailed(result, client, zulvar::ZSqlStatementMayWrite(cql), "语句");
  WriteTableResult(*answer, result);
  // The row count is what the server sent (the pages followed), not what fits.
  uint32_t rows = answer->RowCount();
  uint32_t columns = answer->ColumnCount();
  uint32_t written = static_cast<uint32_t>(result->rowCount);
  result->rowCount = static_cast<int32_t>(rows);
  // Past the caps the pages left are not asked for: the total is then a
  // lower bound, and said to be one.
  const unsigned long long total = answer->RowTotal();
  const bool exact = answer->RowTotalExact();
  delete answer;
  result->summary =
      !result->truncated ? BoundedSummary(128, "CQL 返回 %u 行, %u 列", rows, columns)
      : exact            ? BoundedSummary(128, "CQL 返回 %llu 行 (仅展示前 %u 行), %u 列", total, written, columns)
                         : BoundedSummary(128, "CQL 返回至少 %llu 行 (仅展示前 %u 行), %u 列", total, written, columns);
  return true;
}

bool ExploreCassandraBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ListRowsThroughExecute(r, "query", KeyspaceTablesCql(r.target), kListingItemLimit, TableItem, items,
                                summary, error);
}

bool TestCassandraBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZCassandra client;
  if (!OpenCassandra(r, &client)) {
    *error = client.LastError();
    return false;
  }
  ConcatTextString(summary, r.type ? r.type->name : "", ZString(" CQL v4 握手就绪"));
  return true;
}

bool ExecuteNeo4jBranch(const EngineRequest& r, ExecutionResult* result) {
  ZNeo4j client;
  if (!OpenNeo4j(r, &client)) return Failed(result, client.LastError());
  ZString cypher = TextForAction(r, kCypherActions);
  ZNeo4jResult* answer = client.Query(cypher);
  // The listing actions' own procedure calls read, and so does explore's.
  bool writes = !ActionIs(r, "labels") && !ActionIs(r, "relationships") && !IsExploreLabels(cypher) &&
                zulvar::ZCypherMayWrite(cypher);
  if (!answer) return CallFailed(result, client, writes, "语句");
  TableWriter table(result);
  uint32_t fields = answer->FieldCount();
  for (uint32_t c = 0; c < fields; c++) {
    ZString name;
    answer->FieldName(&name, c);
    table.Column(name);
  }
  uint32_t rows = answer->RowCount();
  for (uint32_t i = 0; i < rows && table.BeginRow(); i++) {
    const ZNeo4jRow* row = answer->RowAt(i);
    for (uint32_t c = 0; c < fields; c++) {
      if (!row || ZNeo4jRow::IsNull(row, c)) {
        table.NullCell();
        continue;
      }
      ZString text;
      ZNeo4jRow::GetString(row, &text, c);
      if (text.IsEmpty()) text = BoundedSummary(32, "%lld", static_cast<long long>(ZNeo4jRow::GetInt(row, c)));
      table.TextCell(text);
    }
    table.EndRow();
  }
  table.Finish(rows);
  ZString shown;
  if (!answer->SummaryText().IsEmpty()) {
    StringDisplayText(&shown, answer->SummaryText(), 2048, nullptr);
  } else {
    shown = "Cypher 执行成功";
  }
  if (result->truncated) shown.AppendCStr(" (结果集已按安全行数/字节上限截断)");
  result->summary = shown;
  ZNeo4jResult::Delete(answer);
  return true;
}

bool ExploreNeo4jBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  return ListRowsThroughExecute(r, "query", LabelsCypher(), kListingItemLimit, LabelItem, items, summary, error);
}

bool TestNeo4jBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  ZNeo4j client;
  if (!OpenNeo4j(r, &client)) {
    *error = client.LastError();
    return false;
  }
  *summary = "Neo4j Bolt 协议握手成功";
  return true;
}
