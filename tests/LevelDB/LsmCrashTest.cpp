// Crashes and their leftovers: a writer killed at named points of a store's
// life (its creation, a flush, a merge, a manifest rewrite) leaves a folder
// that opens with every acknowledged write, and that open removes what the
// crash left and nothing else.
#include <atomic>
#include <csignal>
#include <cstdio>

#include "LsmTestUtil.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"

using namespace zulvar;
using namespace lsmtest;

namespace {

constexpr int kWrites = 400;
constexpr int kKeys = 250;  // later writes overwrite earlier keys
constexpr uint64_t kSplitBytes = 32 * 1024;

std::string KeyOf(int write) {
  char k[16];
  std::snprintf(k, sizeof k, "k%03d", write % kKeys);
  return k;
}
std::string ValueOf(int write) { return std::to_string(write) + std::string(700, (char)('a' + write % 26)); }

ZLevelDBOptions WriterOptions() {
  ZLevelDBOptions o;
  o.writeBufferSize = 16 * 1024;  // background flushes and level-0 merges while it writes
  return o;
}

// The child's stop: at the nth time the named point is reached it says so
// and kills itself there.
const char* g_point = "";
int g_nth = 0;
std::atomic<int> g_seen{0};

void StopAtPoint(const char* point) {
  if (std::strcmp(point, g_point) != 0 || ++g_seen != g_nth) return;
  char line[64];
  int n = std::snprintf(line, sizeof line, "AT %s\n", point);
  if (write(1, line, (size_t)n) != n) _exit(3);
  raise(SIGKILL);
}

struct ChildRun {
  int status = 0;
  int lastAck = -1;
  bool stopped = false;  // the child said it reached its point
};

// Runs the test program's DISABLED_Writer in a child with the given stop and
// reads its lines until it is gone.
ChildRun RunWriter(const std::string& dir, const char* point, int nth) {
  ChildRun run;
  int out = -1;
  pid_t pid = StartChildTest("LsmCrashChild.DISABLED_Writer",
                             {"ZLSM_CHILD_DIR=" + dir, std::string("ZLSM_CRASH_AT=") + point,
                              "ZLSM_CRASH_NTH=" + std::to_string(nth)},
                             &out);
  if (pid < 0) return run;
  run.status = ReadChildLines(pid, out, 120, [&](const std::string& line) {
    if (line.rfind("ACK ", 0) == 0) run.lastAck = std::stoi(line.substr(4));
    if (line == std::string("AT ") + point) run.stopped = true;
    return false;  // it stops itself
  });
  return run;
}

using LsmCrash = StoreTest;

}  // namespace

// Runs as a separate process: overwriting writes with merges in between,
// each acknowledged on standard output, until its stop kills it.
TEST(LsmCrashChild, DISABLED_Writer) {
  const char* dir = std::getenv("ZLSM_CHILD_DIR");
  const char* point = std::getenv("ZLSM_CRASH_AT");
  const char* nth = std::getenv("ZLSM_CRASH_NTH");
  ASSERT_TRUE(dir != nullptr && point != nullptr && nth != nullptr);
  g_point = point;
  g_nth = std::atoi(nth);
  ZLevelDBTestHooks::SetMergeTableBytes(kSplitBytes);  // merges write several tables
  ZLevelDBTestHooks::SetCrashHook(StopAtPoint);
  ZLevelDBOptions o = WriterOptions();
  ZLevelDB db;
  ASSERT_TRUE(db.Open(dir, &o));
  for (int i = 0; i < kWrites; i++) {
    ASSERT_TRUE(Put(db, KeyOf(i), ValueOf(i)));
    std::printf("ACK %d\n", i);
    std::fflush(stdout);
    if (i % 100 == 99) {
      ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
    }
  }
  db.Close();
}

TEST_F(LsmCrash, KilledAnywhereTheStoreOpensWholeAndLeavesNothingBehind) {
  struct Point {
    const char* name;
    int nth;
  } points[] = {
      {"open.locked", 1},      // a new folder: LOCK only
      {"open.log", 1},         // LOCK and the first log
      {"manifest.tmp", 1},     // the creation manifest, not yet renamed
      {"open.manifest", 1},    // created, nothing written
      {"flush.table", 1},      // the first flush's table, not committed
      {"manifest.tmp", 2},     // ... and its manifest, not yet renamed
      {"flush.committed", 1},  // committed, its log not yet deleted
      {"merge.table", 1},      // a merge's first output table
      {"merge.table", 2},      // ... and its second
      {"merge.committed", 1},  // committed, the merged tables not yet deleted
      {"flush.table", 12},     // a later flush, beside many tables
  };
  for (const Point& p : points) {
    std::string where = std::string(p.name) + "#" + std::to_string(p.nth);
    std::string d = dir_ + "_" + p.name + std::to_string(p.nth);
    ChildRun run = RunWriter(d, p.name, p.nth);
    ASSERT_TRUE(run.stopped) << where << ": the writer never got there";
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << where;
    // The application's test: a store, or one a crash left half-made.
    EXPECT_TRUE(ZLevelDB::IsStoreFolder(d.c_str())) << where;
    // Files of no store's naming, and one merely like it, stay as they are.
    // Beside a store they are left alone; beside what a crash left before the
    // first manifest they make the folder a user's, refused as it is.
    const std::vector<std::string> foreign = {"notes.txt", "12.sst", "0000012.sst", "000004.sst.bak"};
    for (const std::string& f : foreign) ASSERT_TRUE(ztest::WriteFile(d + "/" + f, f));
    ZLevelDBOptions o = WriterOptions();
    const bool halfMade = !std::filesystem::exists(d + "/MANIFEST");
    if (halfMade) {
      const std::map<std::string, std::string> before = Contents(d);
      ZLevelDB refused;
      EXPECT_FALSE(refused.Open(d.c_str(), &o)) << where;
      EXPECT_EQ(Contents(d), before) << where;
      for (const std::string& f : foreign) ASSERT_TRUE(std::filesystem::remove(d + "/" + f));
    }

    ZLevelDB db;
    ASSERT_TRUE(db.Open(d.c_str(), &o)) << where << ": " << db.LastError().Data();
    EXPECT_FALSE(std::filesystem::exists(d + "/MANIFEST.tmp")) << where;
    std::vector<std::string> tables = FilesWithExt(d, ".sst");
    tables.erase(std::remove_if(tables.begin(), tables.end(),
                                [](const std::string& n) { return n == "12.sst" || n == "0000012.sst"; }),
                 tables.end());
    EXPECT_EQ(tables.size(), db.NumTables()) << where;
    for (int k = 0; k < kKeys; k++) {
      int last = -1;  // the newest acknowledged write of key k
      for (int i = k; i <= run.lastAck; i += kKeys) last = i;
      int inFlight = run.lastAck + 1 < kWrites && (run.lastAck + 1) % kKeys == k ? run.lastAck + 1 : -1;
      std::string got = Get(db, KeyOf(k));
      std::string want = last < 0 ? "<none>" : ValueOf(last);
      if (inFlight >= 0 && got == ValueOf(inFlight)) continue;  // the write it was killed in
      ASSERT_EQ(got, want) << where << " key " << KeyOf(k) << " after ack " << run.lastAck;
    }
    db.Close();
    for (const std::string& f : foreign) {
      if (!halfMade) EXPECT_EQ(ztest::ReadFile(d + "/" + f), f) << where;
    }
    ztest::RemoveTree(d);
  }
}

TEST_F(LsmCrash, OpenRemovesUnnamedTablesOldLogsAndStaleManifestOnly) {
  ZLevelDB db;
  ASSERT_TRUE(Open(db));
  ASSERT_TRUE(Put(db, "a", "1"));
  ASSERT_TRUE(db.Flush());  // 000002.sst, log 000003
  ASSERT_TRUE(Put(db, "b", "2"));
  db.Close();  // 000004.sst, log 000005
  const std::vector<std::string> live = {"000002.sst", "000004.sst", "000005.log", "LOCK", "MANIFEST"};
  ASSERT_EQ(Files(dir_), live);
  std::string table = ztest::ReadFile(dir_ + "/000002.sst");
  // What crashes leave: tables no commit named (one a whole copy of a live
  // table), a log whose writes are all in tables, a manifest never renamed.
  for (const char* f : {"000003.sst", "000009.sst", "1234567.sst"}) ASSERT_TRUE(ztest::WriteFile(dir_ + "/" + f, table));
  ASSERT_TRUE(ztest::WriteFile(dir_ + "/000001.log", ""));
  ASSERT_TRUE(ztest::WriteFile(dir_ + "/MANIFEST.tmp", "ZMAN"));
  // Not of this store's naming: never touched.
  const std::vector<std::string> others = {"0000009.sst", "000007.log.torn-27", "9.log", "a.sst", "notes"};
  for (const std::string& f : others) ASSERT_TRUE(ztest::WriteFile(dir_ + "/" + f, f));
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(Get(db, "a"), "1");
  EXPECT_EQ(Get(db, "b"), "2");
  std::vector<std::string> want = live;
  want.insert(want.end(), others.begin(), others.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files(dir_), want);
  db.Close();
  for (const std::string& f : others) EXPECT_EQ(ztest::ReadFile(dir_ + "/" + f), f);

}
