// The explore and test branches of the local types. A SQLite file is opened
// privately (never through the execute engine's cache): explore reads the
// file as it is on disk and never writes it. A key-value store is opened for
// the one call and closed again.
#include <new>

#include "TKDB/Engine/EngineBranches.h"
#include "TKDB/Engine/ExploreItem.h"
#include "TKDB/Engine/LsmExecute.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZByteArray;
using zulvar::ZLevelDB;
using zulvar::ZLevelDBIterator;
using zulvar::ZSQLite;
using zulvar::ZString;

namespace {

constexpr int kKeyListLimit = 100;
constexpr int kValuePreviewBytes = 80;

bool Fail(ZString* error, const ZString& text) {
  *error = text;
  return false;
}

// Opens an existing store for reading: never creates one. The caller holds
// the store's turn.
bool OpenExistingStore(ZLevelDB* store, const ZString& dir, ZString* error) {
  if (HoldsNulByte(dir)) return Fail(error, ZString("LevelDB 打开失败"));
  ZString problem = LsmExistingStoreProblem(dir);
  if (!problem.IsEmpty()) return Fail(error, problem);
  zulvar::ZLevelDBOptions options = LocalStoreOptions();
  options.createIfMissing = 0;
  if (!store->Open(dir.Data(), &options)) return Fail(error, LsmErrorText(*store, "LevelDB 打开失败"));
  return true;
}

// The engine's reason an open failed (a UTF-16 database, a file of 2 GiB
// or more, a lock that did not come), in brackets after the message.
void AppendOpenReason(ZString* message, const ZSQLite* db) {
  if (db == nullptr || db->LastError().IsEmpty()) return;
  message->AppendCStr(" (");
  message->Append(db->LastError());
  message->AppendCStr(")");
}

}  // namespace

bool TestSqliteBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  const ZString& path = r.target;
  if (path.IsEmpty()) return Fail(error, ZString("请填写本地 SQLite 数据库文件路径"));
  ZSQLite* db = new (std::nothrow) ZSQLite();
  if (!db || HoldsNulByte(path) || !db->Open(path.Data())) {
    ZString message("无法加载 SQLite 文件 (文件不存在或非标准 SQLite 3 格式)");
    AppendOpenReason(&message, db);
    delete db;
    return Fail(error, message);
  }
  // A schema past the cache's entries has more objects than it counts.
  char line[160];
  zulvar::snprintf(line, sizeof line,
                   db->SchemaTruncated() ? "SQLite 3 就绪: 页大小 %d B, 共 %d 页, 至少 %d 个 Schema 对象"
                                         : "SQLite 3 就绪: 页大小 %d B, 共 %d 页, %d 个 Schema 对象",
                   db->PageSize(), db->PageCount(), db->SchemaCount());
  delete db;
  *summary = line;
  return true;
}

bool TestLsmBranch(const EngineRequest& r, ZString* summary, ZString* error) {
  const ZString& dir = r.target;
  if (dir.IsEmpty()) return Fail(error, ZString("请填写本地 LevelDB 目录路径"));
  ZLevelDB* store = new (std::nothrow) ZLevelDB();
  if (!store) return Fail(error, ZString("LevelDB 打开失败"));
  LsmStoreTurn turn(dir);
  if (!OpenExistingStore(store, dir, error)) {
    delete store;
    return false;
  }
  // Ready only when every table opens: a table whose header disagrees with
  // its file (cut short, its counts never patched) would read as empty.
  ZString unreadable = store->UnreadableTable();
  const bool lacked = store->LastReadLackedHandles();
  ZString entries, tables;
  store->GetProperty(ZString("leveldb.num-memtable-entries"), &entries);
  store->GetProperty(ZString("leveldb.num-sstables"), &tables);
  store->Close();
  delete store;
  if (!unreadable.IsEmpty()) {
    ZString message(lacked ? kLsmHandlesLimit : "LevelDB 数据文件已损坏");
    message.AppendCStr(" (");
    message.Append(unreadable);
    message.AppendCStr(")");
    return Fail(error, message);
  }
  ZString text("LevelDB 就绪: MemTable 条目=");
  text.Append(entries);
  text.AppendCStr(", SSTable 文件数=");
  text.Append(tables);
  *summary = text;
  return true;
}

bool ExploreSqliteBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  const ZString& path = r.connection.target;
  ZSQLite* db = new (std::nothrow) ZSQLite();
  if (!db || HoldsNulByte(path) || !db->Open(path.Data())) {
    ZString message;
    ConcatTextString(&message, "无法打开 SQLite 文件: ", path);
    AppendOpenReason(&message, db);
    delete db;
    return Fail(error, message);
  }
  ZString list("[");
  bool first = true;
  char rows[64];
  for (int32_t i = 0; i < db->SchemaCount(); i++) {
    const zulvar::ZSqlSchemaEntry* e = db->GetSchemaEntry(i);
    if (!e) continue;
    ZString detail(e->sql);
    if (e->type.Compare("table") == 0) {
      zulvar::snprintf(rows, sizeof rows, " (%lld rows)", static_cast<long long>(db->CountRows(e->name.Data())));
      detail.AppendCStr(rows);
    }
    AppendExploreItem(&list, &first, e->name, e->type, detail);
  }
  list.AppendChar(']');
  // The cache holds the schema's first entries only: then they are not its
  // total.
  char line[128];
  zulvar::snprintf(line, sizeof line,
                   db->SchemaTruncated() ? "显示前 %d 个 Schema 对象 (页大小 %d B, 已截断)"
                                         : "共 %d 个 Schema 对象 (页大小 %d B)",
                   db->SchemaCount(), db->PageSize());
  delete db;
  *items = list;
  *summary = line;
  return true;
}

// The sub-target of a key-value store's explore is a key prefix.
bool ExploreLsmBranch(const EngineRequest& r, ZString* items, ZString* summary, ZString* error) {
  const ZString& dir = r.connection.target;
  const ZString& prefix = r.subTarget;
  if (dir.IsEmpty()) return Fail(error, ZString("LevelDB 打开失败"));
  ZLevelDB* store = new (std::nothrow) ZLevelDB();
  if (!store) return Fail(error, ZString("LevelDB 打开失败"));
  LsmStoreTurn turn(dir);
  if (!OpenExistingStore(store, dir, error)) {
    delete store;
    return false;
  }
  ZString list("[");
  bool first = true;
  int listed = 0;
  bool cut = false;
  ZLevelDBIterator* it = store->NewIterator();
  // Byte for byte: a prefix may hold any byte, NUL included.
  auto underPrefix = [&prefix](const ZByteArray& key) {
    return prefix.IsEmpty() ||
           (key.Size() >= prefix.Length() &&
            StringEquals(ZString(reinterpret_cast<const char*>(key.Data()), prefix.Length()), prefix));
  };
  if (it) {
    LsmLimitToPrefix(it, reinterpret_cast<const uint8_t*>(prefix.Data()), static_cast<uint32_t>(prefix.Length()));
    if (prefix.IsEmpty()) {
      it->SeekToFirst();
    } else {
      it->Seek(ZByteArray(prefix.Data(), prefix.Length()));
    }
    ZString name, detail;
    for (; it->Valid() && listed < kKeyListLimit; it->Next()) {
      const ZByteArray& key = it->Key();
      const ZByteArray& value = it->Value();
      if (!underPrefix(key)) break;
      SafeDisplayText(&name, reinterpret_cast<const char*>(key.Data()), static_cast<uint32_t>(key.Size()), 512,
                      nullptr);
      int preview = value.Size() < kValuePreviewBytes ? value.Size() : kValuePreviewBytes;
      SafeDisplayText(&detail, reinterpret_cast<const char*>(value.Data()), static_cast<uint32_t>(preview), 256,
                      nullptr);
      AppendExploreItem(&list, &first, name, ZString("key"), detail);
      listed++;
    }
    // Stopped at the limit with another key under the prefix: cut.
    cut = listed == kKeyListLimit && it->Valid() && underPrefix(it->Key());
  }
  const bool made = it != nullptr;
  const bool failed = !made || it->Failed();
  ZString why = made && failed ? LsmDamagedScanText(*it) : ZString("LevelDB 扫描失败");
  delete it;
  store->Close();
  delete store;
  if (failed) return Fail(error, why);
  list.AppendChar(']');
  char line[96];
  zulvar::snprintf(line, sizeof line, cut ? "扫描到前 %d 个键 (已截断)" : "扫描到 %d 个键", listed);
  *items = list;
  *summary = line;
  return true;
}
