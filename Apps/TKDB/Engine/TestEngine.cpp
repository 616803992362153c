// The test-connection engine: the cheapest exchange that proves a connection
// works. A SQLite file is opened privately (never through the execute
// engine's cache) and a key-value store is opened and closed; every other
// type runs its default action through the execute engine.
#include <new>

#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/Engines.h"
#include "TKDB/Registry/DbRegistry.h"
#include "TKDB/Engine/LsmExecute.h"
#include "ZClasses/SQLite/ZSQLite.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZLevelDB;
using zulvar::ZSQLite;
using zulvar::ZString;

namespace {

bool Fail(ZString* error, const ZString& text) {
  if (error) *error = text;
  return false;
}

bool Pass(ZString* summary, const ZString& text) {
  if (summary) *summary = text;
  return true;
}

bool TestSqlite(const ZString& path, ZString* summary, ZString* error) {
  if (path.IsEmpty()) return Fail(error, ZString("请填写本地 SQLite 数据库文件路径"));
  ZSQLite* db = new (std::nothrow) ZSQLite();
  if (!db || HoldsNulByte(path) || !db->Open(path.Data())) {
    delete db;
    return Fail(error, ZString("无法加载 SQLite 文件 (文件不存在或非标准 SQLite 3 格式)"));
  }
  char line[160];
  zulvar::snprintf(line, sizeof line, "SQLite 3 就绪: 页大小 %d B, 共 %d 页, %d 个 Schema 对象", db->pageSize,
                   db->pageCount, db->schemaCount);
  delete db;
  return Pass(summary, ZString(line));
}

bool TestLsm(const ZString& dir, ZString* summary, ZString* error) {
  if (dir.IsEmpty()) return Fail(error, ZString("请填写本地 LevelDB 目录路径"));
  ZLevelDB* store = new (std::nothrow) ZLevelDB();
  if (!store) return Fail(error, ZString("LevelDB 打开失败"));
  zulvar::ZLevelDBOptions options = LocalStoreOptions();
  if (HoldsNulByte(dir) || !store->Open(dir.Data(), &options)) {
    ZString message = LsmErrorText(*store, "LevelDB 打开失败");
    delete store;
    return Fail(error, message);
  }
  ZString entries, tables;
  store->GetProperty(ZString("leveldb.num-memtable-entries"), &entries);
  store->GetProperty(ZString("leveldb.num-sstables"), &tables);
  store->Close();
  delete store;
  ZString text("LevelDB 就绪: MemTable 条目=");
  text.Append(entries);
  text.AppendCStr(", SSTable 文件数=");
  text.Append(tables);
  return Pass(summary, text);
}

}  // namespace

bool TestConnection(const ConnectionRecord& connection, const ZString& secret, ZString* summary, ZString* error) {
  const DbType* type = FindDbType(connection.typeKey.Data());
  if (!type) return Fail(error, ZString("未知的数据库类型"));
  ZString target = !connection.target.IsEmpty() ? connection.target
                                                : ZString(type->defaultTarget ? type->defaultTarget : "");
  if (connection.typeKey.Compare("sqlite") == 0) return TestSqlite(target, summary, error);
  if (connection.typeKey.Compare("leveldb") == 0) return TestLsm(target, summary, error);
  ExecutionResult r;
  if (!ExecuteConnection(connection, secret, ZString(type->defaultAction), ZString(""),
                         ZString(type->sampleStatement), ZString(""), &r)) {
    return Fail(error, r.summary);
  }
  ZString text(type->name);
  text.AppendCStr(" 连通正常: ");
  text.Append(r.summary);
  return Pass(summary, text);
}
