/*
 * Installs a demo set: an SQLite file, a small LevelDB store, a saved connection for each and a
 * few sample snippets. InstallDemoDatabases finds the application folder and writes both databases
 * while holding the store lock, then releases it and saves the records that point at them. A
 * failure while writing files ends the installation before any record is saved. Ids and paths are
 * fixed, so a repeated run targets the same files and records.
 */
#include "TKDB/Demo/DemoDatabases.h"

#include <new>

#include "TKDB/Engine/Engines.h"
#include "TKDB/Engine/LsmExecute.h"
#include "TKDB/Store/ConnectionStore.h"
#include "TKDB/Store/StoreState.h"
#include "ZClasses/Json/JsonDoc.h"
#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZPath.h"

using zulvar::ZLevelDB;
using zulvar::ZMutexLock;
using zulvar::ZString;

namespace {

constexpr char kDemoFolder[] = "demo";
constexpr char kDemoSqliteFile[] = "people.sqlite";
constexpr char kDemoStoreFolder[] = "leveldb_store";

struct DemoEntry {
  const char* key;
  const char* value;
};
// The two user: keys are what the prefix scan among the snippets finds in a fresh store.
constexpr DemoEntry kDemoEntries[] = {
    {"app:name", "塔维数据库 (Tarvik DB)"},
    {"app:engine", "Zulvar ZClasses/DB Unified Engine (53 Databases)"},
    {"user:1001", "{\"id\":1001,\"name\":\"Alice\",\"role\":\"DBA\",\"city\":\"NYC\"}"},
    {"user:1002", "{\"id\":1002,\"name\":\"Bob\",\"role\":\"Architect\",\"city\":\"LA\"}"},
    {"metrics:qps", "18420"},
};

struct DemoSnippet {
  const char* id;
  const char* title;
  const char* typeKey;
  const char* action;
  // SQL for the query action, but a key prefix for scan.
  const char* statement;
};
// The SQL relies on a people table with id, name, age and city, so it must change together with
// the image from DemoSqliteImage.
constexpr DemoSnippet kDemoSnippets[] = {
    {"demo-snip-sqlite-filter", "SQLite: 按城市与年龄筛选人员", "sqlite", "query",
     "SELECT id, name, age, city FROM people WHERE age >= 25 ORDER BY age DESC"},
    {"demo-snip-sqlite-agg", "SQLite: 按城市分组聚合统计", "sqlite", "query",
     "SELECT city, COUNT(*) AS cnt, AVG(age) AS avg_age FROM people GROUP BY city ORDER BY cnt DESC"},
    {"demo-snip-sqlite-window", "SQLite: CTE + 窗口函数 (ROW_NUMBER / RANK / SUM OVER)", "sqlite", "query",
     "WITH adult_people AS (SELECT id, name, age, city FROM people WHERE age >= 20) SELECT name, city, age, "
     "ROW_NUMBER() OVER (PARTITION BY city ORDER BY age DESC) AS rn, RANK() OVER (ORDER BY age DESC) AS rnk, "
     "SUM(age) OVER (PARTITION BY city) AS city_age_sum FROM adult_people ORDER BY age DESC"},
    {"demo-snip-leveldb-scan", "LevelDB: 扫描 user: 前缀键值", "leveldb", "scan", "user:"},
};

// Writes both databases with the store lock held, so two installations
// never write them at the same time.
bool WriteDemoFiles(const ZString& sqlitePath, const ZString& storeDir) {
  // Replaced atomically like every other state file: a crash or a full disk
  // leaves the old file whole rather than a torn one.
  if (!zulvar::WriteFileAtomic(sqlitePath, DemoSqliteImage())) return false;
  if (!zulvar::EnsureDirectory(storeDir.Data())) return false;
  // Taken before Open and kept until the function returns, so it covers the whole time the store
  // is open, the failure path included.
  LsmStoreTurn turn(storeDir);
  ZLevelDB* store = new (std::nothrow) ZLevelDB();
  if (!store) return false;
  zulvar::ZLevelDBOptions options = LocalStoreOptions();
  // The SQLite file is already replaced at this point and stays when the store cannot be opened.
  if (!store->Open(storeDir.Data(), &options)) {
    delete store;
    return false;
  }
  // Keys the user added stay; the five demo keys are overwritten.
  for (const DemoEntry& e : kDemoEntries) store->PutString(ZString(e.key), ZString(e.value));
  store->Flush();
  store->Close();
  delete store;
  return true;
}

// Returns the id of the saved connection; the installer takes an empty one as failure. For these
// local databases target is a path, so port and username stay blank.
ZString SaveDemoConnection(const char* id, const char* name, const char* typeKey, const ZString& target) {
  ConnectionRecord c;
  c.id = id;
  c.name = name;
  c.typeKey = typeKey;
  c.host = "local";
  c.port = 0;
  c.username = "";
  c.target = target;
  c.extra = "";
  // An empty secret leaves any secret file of the id alone.
  bool stored = false;
  return StoreSaveConnection(c, ZString(""), &stored);
}

}  // namespace

bool InstallDemoDatabases(ZString* sqliteId, ZString* leveldbId) {
  // Both outputs are cleared first, so an early return leaves no stale id with the caller. Either
  // pointer may be null.
  if (sqliteId) *sqliteId = "";
  if (leveldbId) *leveldbId = "";
  ZString sqlitePath, storeDir;
  {
    // The lock covers the state load and the file work only; the block ends before the connections
    // and snippets are saved.
    ZMutexLock guard(StoreLock());
    StoreLoad();
    ZString app = StoreAppFolder();
    // Without an application folder there is no place for the files, so nothing is written.
    if (app.IsEmpty()) return false;
    ZString demo = zulvar::PathJoin(app, ZString(kDemoFolder));
    if (!zulvar::EnsureDirectory(demo.Data())) return false;
    sqlitePath = zulvar::PathJoin(demo, ZString(kDemoSqliteFile));
    storeDir = zulvar::PathJoin(demo, ZString(kDemoStoreFolder));
    if (!WriteDemoFiles(sqlitePath, storeDir)) return false;
  }
  ZString sid = SaveDemoConnection("demo-sqlite", "本地演示 SQLite (people 表)", "sqlite", sqlitePath);
  // Tried even when the SQLite connection was not saved, so the function can return false with one
  // of the two ids filled in.
  ZString lid = SaveDemoConnection("demo-leveldb", "本地演示 LevelDB (LSM 键值库)", "leveldb", storeDir);
  for (const DemoSnippet& s : kDemoSnippets) {
    SnippetRecord r;
    r.id = s.id;
    r.title = s.title;
    r.typeKey = s.typeKey;
    r.action = s.action;
    r.statement = s.statement;
    r.payload = "";
    StoreSaveSnippet(r);  // a snippet that cannot be saved does not fail the installation
  }
  if (sqliteId) *sqliteId = sid;
  if (leveldbId) *leveldbId = lid;
  return !sid.IsEmpty() && !lid.IsEmpty();
}

// Does the same full installation, not a check for missing files: each call rewrites the SQLite
// file and the demo keys.
bool InitDemoDatabases(ZString* sqliteId, ZString* leveldbId) { return InstallDemoDatabases(sqliteId, leveldbId); }
