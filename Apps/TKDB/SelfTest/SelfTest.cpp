// The self-test: seven end-to-end checks of the registry, the store, the
// secrets, the demo databases and the two local engines, run in the sandbox
// so that only the demo pair it installs itself is ever reached.
#include "TKDB/SelfTest/SelfTest.h"

#include "TKDB/Bridge/AppMethods.h"
#include "TKDB/Demo/DemoDatabases.h"
#include "TKDB/Engine/Engines.h"
#include "TKDB/Registry/DbRegistry.h"
#include "TKDB/SelfTest/SelfTestSandbox.h"
#include "TKDB/Store/ConnectionStore.h"
#include "ZClasses/Json/JsonDoc.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/System/ZFile.h"
#include "ZClasses/System/ZFolders.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZString;

namespace {

constexpr int kCheckCount = 7;
constexpr char kSandboxName[] = "TKDB_selftest";
// CheckSqliteQuery expects three of the demo's people to match, so a change to the demo rows or to
// this condition has to change that number too.
constexpr char kQuery[] = "SELECT id, name, age, city FROM people WHERE age >= 30 ORDER BY age DESC";
constexpr char kProbeKey[] = "selftest:key";
constexpr char kProbeValue[] = "tarvik-db-ok";
// kProbeKey does not start with this, so the scan in CheckLsmActions counts keys the demo
// installed and not the probe written just before.
constexpr char kScanPrefix[] = "app:";
constexpr char kProbeSecret[] = "h0rn3t-mq-lock";

bool CheckRegistry() { return DbCategoryCount() == 12 && DbTypeCount() == 53; }

// Leaves *c filled once the id is found, even when the connection test or the listing then fails;
// RunSelfTest uses that to decide whether the query check can still run.
bool CheckSqliteReachable(const ZString& id, ConnectionRecord* c) {
  if (id.IsEmpty() || !StoreFindConnection(id, c)) return false;
  ZString empty(""), items, summary, error;
  if (!TestConnection(*c, empty, &summary, &error)) return false;
  return ExploreConnection(*c, empty, empty, &items, &summary, &error);
}

bool CheckSqliteQuery(const ConnectionRecord& c) {
  ZString empty("");
  ExecutionResult r;
  return ExecuteConnection(c, empty, ZString("query"), empty, ZString(kQuery), empty, &r) && r.ok &&
         r.rowCount == 3;
}

bool CheckLsmReachable(const ZString& id, ConnectionRecord* c) {
  if (id.IsEmpty() || !StoreFindConnection(id, c)) return false;
  ZString summary, error;
  return TestConnection(*c, ZString(""), &summary, &error);
}

// The order matters: get reads back the value that put has just stored. Each step needs both the
// call's return value and r.ok.
bool CheckLsmActions(const ConnectionRecord& c) {
  ZString empty("");
  ExecutionResult r;
  if (!ExecuteConnection(c, empty, ZString("put"), empty, ZString(kProbeKey), ZString(kProbeValue), &r) || !r.ok) {
    return false;
  }
  if (!ExecuteConnection(c, empty, ZString("get"), empty, ZString(kProbeKey), empty, &r) || !r.ok) return false;
  if (!zulvar::strstr(r.rows.Data(), kProbeValue)) return false;
  return ExecuteConnection(c, empty, ZString("scan"), empty, ZString(kScanPrefix), empty, &r) && r.ok &&
         r.rowCount >= 2;
}

// Takes a secret through StoreSaveConnection and back through ReadConnectionSecret. The record
// only has to be acceptable to the store; nothing connects to its host and port.
bool CheckSecrets() {
  ConnectionRecord probe;
  probe.id = "st-pg-1";
  probe.name = "SelfTest Postgres";
  probe.typeKey = "postgres";
  probe.host = "127.0.0.1";
  probe.port = 5432;
  probe.username = "postgres";
  probe.target = "postgres";
  probe.extra = "";
  bool stored = false;
  ZString secret(kProbeSecret);
  ZString id = StoreSaveConnection(probe, secret, &stored);
  secret.Wipe();
  if (id.Compare("st-pg-1") != 0) return false;
  // Without protection available the secret is simply not stored, which
  // also passes.
  if (!stored) return true;
  ZString read = ReadConnectionSecret(id);
  bool same = read.Compare(kProbeSecret) == 0;
  read.Wipe();
  return same;
}

// A failure the self-test cannot report in its summary goes to standard
// error, so an exit code of 1 never comes without a reason.
void ReportFailure(const char* what, const ZString& path) {
  ZString line("TKDB --selftest: ");
  line.AppendCStr(what);
  line.AppendCStr(": ");
  line.Append(path);
  line.AppendChar('\n');
  zulvar::WriteFileHandle(zulvar::StdErrHandle(), line.Data(), line.Length());
}

}  // namespace

int RunSelfTest(const char* summaryPath) {
  // Comes before any store call, because the store's folder is found through the data folder that
  // the sandbox overrides. With process id 42 the sandbox is named TKDB_selftest_selftest_42.
  if (MakeSelfTestSandbox(kSandboxName).IsEmpty()) {
    ReportFailure("cannot create the sandbox folder in the temporary folder", zulvar::TempDir());
    return 1;
  }
  StoreUnload();  // forget anything loaded from another folder
  StoreLoad();

  int passed = 0;
  passed += CheckRegistry() ? 1 : 0;
  ZString sqliteId, leveldbId;
  passed += InstallDemoDatabases(&sqliteId, &leveldbId) && !sqliteId.IsEmpty() && !leveldbId.IsEmpty() ? 1 : 0;
  ConnectionRecord sqlite, lsm;
  bool sqliteFound = CheckSqliteReachable(sqliteId, &sqlite);
  passed += sqliteFound ? 1 : 0;
  // typeKey stays empty when the id was not found; the query is then skipped and counts as failed.
  passed += !sqlite.typeKey.IsEmpty() && CheckSqliteQuery(sqlite) ? 1 : 0;
  bool lsmFound = CheckLsmReachable(leveldbId, &lsm);
  passed += lsmFound ? 1 : 0;
  passed += !lsm.typeKey.IsEmpty() && CheckLsmActions(lsm) ? 1 : 0;
  passed += CheckSecrets() ? 1 : 0;

  StopWorkerPool();
  StoreResetAll();
  StoreUnload();  // the sandbox's store is gone with it
  // Last of the cleanup: it clears the data folder override, and a store call after it would load
  // from the user's own folder.
  RemoveSelfTestSandbox();

  char summary[160];
  // Four numbers of at most 11 characters and the word false make 105 characters at the longest,
  // which fits the buffer.
  zulvar::snprintf(summary, sizeof summary,
                   "{\"ok\":%s,\"passed\":%d,\"total\":%d,\"categories\":%d,\"engineTypes\":%d}\n",
                   passed == kCheckCount ? "true" : "false", passed, kCheckCount, DbCategoryCount(), DbTypeCount());
  zulvar::printf("%s", summary);
  // Standard output already has the result here. A null or empty path means no file is wanted; a
  // failed write returns 1 even when all 7 checks passed.
  if (summaryPath && *summaryPath && !zulvar::WriteTextFileAtomic(ZString(summaryPath), ZString(summary))) {
    ReportFailure("cannot write the summary file", ZString(summaryPath));
    return 1;
  }
  return passed == kCheckCount ? 0 : 1;
}
