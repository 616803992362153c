// The explore engine: what one connection can see. The local types list
// directly (the schema of a SQLite file read as it is on disk, the keys of a
// key-value store); every other type runs through the execute engine.
#include <new>

#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/Engines.h"
#include "TKDB/Engine/ExploreItem.h"
#include "TKDB/Engine/LsmExecute.h"
#include "TKDB/Bridge/JsonArgs.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"
#include "ZClasses/SQLite/ZSQLite.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZByteArray;
using zulvar::ZLevelDB;
using zulvar::ZLevelDBIterator;
using zulvar::ZSQLite;
using zulvar::ZString;

namespace {

constexpr int kKeyListLimit = 100;
constexpr int kValuePreviewBytes = 80;

void SetIfGiven(ZString* out, const ZString& text) {
  if (out) *out = text;
}

bool ExploreSqlite(const ConnectionRecord& c, ZString* items, ZString* summary, ZString* error) {
  // A private state, not the execute engine's cache: explore reads the file
  // as it is on disk and never writes it.
  ZSQLite* db = new (std::nothrow) ZSQLite();
  if (!db || HoldsNulByte(c.target) || !db->Open(c.target.Data())) {
    delete db;
    ZString message;
    ConcatTextString(&message, "无法打开 SQLite 文件: ", c.target);
    SetIfGiven(error, message);
    return false;
  }
  ZString list("[");
  bool first = true;
  char rows[64];
  for (int32_t i = 0; i < db->schemaCount; i++) {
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
  char line[128];
  zulvar::snprintf(line, sizeof line, "共 %d 个 Schema 对象 (页大小 %d B)", db->schemaCount, db->pageSize);
  delete db;
  SetIfGiven(items, list);
  SetIfGiven(summary, ZString(line));
  return true;
}

bool ExploreLsm(const ConnectionRecord& c, const ZString& prefix, ZString* items, ZString* summary, ZString* error) {
  ZLevelDB* store = new (std::nothrow) ZLevelDB();
  if (!store) {
    SetIfGiven(error, ZString("LevelDB 打开失败"));
    return false;
  }
  zulvar::ZLevelDBOptions options = LocalStoreOptions();
  if (c.target.IsEmpty() || HoldsNulByte(c.target) || !store->Open(c.target.Data(), &options)) {
    SetIfGiven(error, LsmErrorText(*store, "LevelDB 打开失败"));
    delete store;
    return false;
  }
  ZString list("[");
  bool first = true;
  int listed = 0;
  ZLevelDBIterator* it = store->NewIterator();
  if (it) {
    if (prefix.IsEmpty()) {
      it->SeekToFirst();
    } else {
      it->Seek(ZByteArray(prefix.Data(), prefix.Length()));
    }
    ZString name, detail;
    for (; it->Valid() && listed < kKeyListLimit; it->Next()) {
      const ZByteArray& key = it->Key();
      const ZByteArray& value = it->Value();
      // Byte for byte: a prefix may hold any byte, NUL included.
      if (!prefix.IsEmpty() &&
          (key.Size() < prefix.Length() || !StringEquals(ZString(reinterpret_cast<const char*>(key.Data()),
                                                                 prefix.Length()),
                                                         prefix))) {
        break;
      }
      SafeDisplayText(&name, reinterpret_cast<const char*>(key.Data()), static_cast<uint32_t>(key.Size()), 512,
                      nullptr);
      int preview = value.Size() < kValuePreviewBytes ? value.Size() : kValuePreviewBytes;
      SafeDisplayText(&detail, reinterpret_cast<const char*>(value.Data()), static_cast<uint32_t>(preview), 256,
                      nullptr);
      AppendExploreItem(&list, &first, name, ZString("key"), detail);
      listed++;
    }
    delete it;
  }
  store->Close();
  delete store;
  list.AppendChar(']');
  char line[96];
  zulvar::snprintf(line, sizeof line, "扫描到 %d 个键", listed);
  SetIfGiven(items, list);
  SetIfGiven(summary, ZString(line));
  return true;
}

// Types without a listing of their own run their default action and are
// shown as one item.
bool ExploreByDefaultAction(const ConnectionRecord& c, const DbType& type, const ZString& secret,
                            const ZString& subTarget, ZString* items, ZString* summary, ZString* error) {
  ExecutionResult r;
  if (!ExecuteConnection(c, secret, ZString(type.defaultAction), subTarget, ZString(type.sampleStatement),
                         ZString(""), &r)) {
    SetIfGiven(error, r.summary);
    return false;
  }
  EngineRequest resolved;
  ResolveEngineRequest(c, type, ZString(""), subTarget, ZString(""), ZString(""), &resolved);
  ZString list("[");
  bool first = true;
  AppendExploreItem(&list, &first, resolved.target.IsEmpty() ? ZString(type.name) : resolved.target,
                    ZString(type.categoryKey), r.summary);
  list.AppendChar(']');
  SetIfGiven(items, list);
  SetIfGiven(summary, r.summary);
  return true;
}

}  // namespace

bool ExploreConnection(const ConnectionRecord& connection, const ZString& secret, const ZString& subTarget,
                       ZString* items, ZString* summary, ZString* error) {
  const DbType* type = FindDbType(connection.typeKey.Data());
  if (!type) {
    SetIfGiven(error, ZString("未知的数据库类型"));
    return false;
  }
  if (connection.typeKey.Compare("sqlite") == 0) return ExploreSqlite(connection, items, summary, error);
  if (connection.typeKey.Compare("leveldb") == 0) return ExploreLsm(connection, subTarget, items, summary, error);
  return ExploreByDefaultAction(connection, *type, secret, subTarget, items, summary, error);
}
