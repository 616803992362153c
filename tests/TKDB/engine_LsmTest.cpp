// The local key-value store through the execute, explore and test engines.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "TKDB/Engine/LsmExecute.h"
#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "engine_Fixture.h"

using zulvar::ZString;

namespace {

class LsmEngine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    store_ = Path("kv");
    conn_ = Conn("leveldb", store_);
  }
  // Fills the store directly: n keys "<prefix>NNNN" with values of `size` bytes.
  void Fill(const std::string& prefix, int n, int size) {
    zulvar::ZLevelDB db;
    zulvar::ZLevelDBOptions o = LocalStoreOptions();
    ASSERT_TRUE(db.Open(store_.c_str(), &o));
    for (int i = 0; i < n; i++) {
      char key[64];
      snprintf(key, sizeof key, "%s%04d", prefix.c_str(), i);
      std::string value(size, 'v');
      ASSERT_TRUE(db.PutString(ZString(key), ZString(value.data(), size)));
    }
    db.Close();
  }
  // n tables of one key each, "k0000" up, none merged.
  void FillTables(int n) {
    zulvar::ZLevelDB db;
    zulvar::ZLevelDBOptions o = LocalStoreOptions();
    o.level0FileTrigger = 100000;  // every write's table stays its own
    ASSERT_TRUE(db.Open(store_.c_str(), &o));
    for (int i = 0; i < n; i++) {
      char key[16];
      snprintf(key, sizeof key, "k%04d", i);
      ASSERT_TRUE(db.PutString(ZString(key), ZString("v")));
      ASSERT_TRUE(db.Flush());
    }
  }
  std::string store_;
  ConnectionRecord conn_;
};

TEST_F(LsmEngine, PutGetDeleteAndStats) {
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "put", "k1", &r, "v\"1")) << S(r.summary);
  EXPECT_EQ(S(r.summary), "LevelDB PUT 成功: k1");
  EXPECT_EQ(r.affectedRows, 1);
  EXPECT_EQ(S(r.columns), R"(["key","value"])");
  EXPECT_EQ(S(r.rows), R"([["k1","v\"1"]])");
  ASSERT_TRUE(Exec(conn_, "get", "k1", &r));
  EXPECT_EQ(S(r.summary), "LevelDB GET 成功");
  EXPECT_EQ(S(r.rawOutput), "v\"1");
  ASSERT_TRUE(Exec(conn_, "del", "k1", &r));
  EXPECT_EQ(S(r.summary), "LevelDB DELETE 成功");
  EXPECT_FALSE(Exec(conn_, "get", "k1", &r));
  EXPECT_EQ(S(r.summary), "Key 不存在: k1");
  EXPECT_FALSE(Exec(conn_, "put", "", &r, "x"));
  EXPECT_EQ(S(r.summary), "PUT 失败 (请填写 Key)");

  ASSERT_TRUE(Exec(conn_, "stats", "", &r));
  EXPECT_EQ(S(r.summary), "LevelDB 运行时多级 SSTable 统计 (leveldb.stats)");
  EXPECT_NE(S(r.rawOutput).find("SSTables Total: "), std::string::npos);
  ASSERT_TRUE(Exec(conn_, "compact", "", &r));
  EXPECT_EQ(S(r.summary), "LevelDB Flush + CompactRange 完成");
  EXPECT_NE(S(r.rawOutput).find("(L0="), std::string::npos);
}

TEST_F(LsmEngine, ScanStopsAtThePrefixAndAtTheRowCap) {
  Fill("user:", 1500, 10);
  Fill("zzz", 3, 10);
  Fill("app:", 2, 3);
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "scan", "user:", &r));
  EXPECT_EQ(r.rowCount, 1000);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(S(r.summary), "LevelDB 扫描返回前 1000 条记录 (已截断)");
  EXPECT_EQ(S(r.rows).substr(0, 36), R"([["user:0000","vvvvvvvvvv","10"],["u)");

  ASSERT_TRUE(Exec(conn_, "scan", "app:", &r));
  EXPECT_EQ(S(r.rows), R"([["app:0000","vvv","3"],["app:0001","vvv","3"]])");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(S(r.summary), "LevelDB 扫描返回 2 条记录");
  ASSERT_TRUE(Exec(conn_, "scan", "nomatch", &r));
  EXPECT_EQ(S(r.rows), "[]");
}

TEST_F(LsmEngine, ExploreListsKeysUnderAPrefix) {
  ZString items, summary, error;
  Fill("a:", 1, 200);
  Fill("b:", 100, 5);
  Fill("user:", 150, 5);
  ASSERT_TRUE(ExploreConnection(conn_, ZString(""), ZString("a:"), &items, &summary, &error));
  EXPECT_EQ(S(items), R"([{"name":"a:0000","kind":"key","detail":")" + std::string(80, 'v') + "\"}]");
  // At the limit the listing is whole when no further key has the prefix,
  // and says it was cut when one does.
  ASSERT_TRUE(ExploreConnection(conn_, ZString(""), ZString("b:"), &items, &summary, &error));
  EXPECT_EQ(S(summary), "扫描到 100 个键");
  ASSERT_TRUE(ExploreConnection(conn_, ZString(""), ZString("user:"), &items, &summary, &error));
  EXPECT_EQ(S(summary), "扫描到前 100 个键 (已截断)");
  EXPECT_TRUE(S(items).find("user:0099") != std::string::npos && S(items).find("user:0100") == std::string::npos);

  // The store is held open by someone else in this process: its error text.
  zulvar::ZLevelDB held;
  zulvar::ZLevelDBOptions o = LocalStoreOptions();
  ASSERT_TRUE(held.Open(store_.c_str(), &o));
  EXPECT_FALSE(ExploreConnection(conn_, ZString(""), ZString(""), &items, &summary, &error));
  EXPECT_EQ(S(error), "DB already open in this process");
  ExecutionResult r;
  EXPECT_FALSE(Exec(conn_, "scan", "", &r));
  EXPECT_EQ(S(r.summary), "DB already open in this process");
}

// Test-connection and explore only read: a target that holds no store is
// reported as such and left exactly as it was.
TEST_F(LsmEngine, NoEngineWritesIntoAFolderWithoutAStore) {
  std::string unrelated = Path("photos");
  ASSERT_EQ(mkdir(unrelated.c_str(), 0700), 0);
  ztest::WriteFile(unrelated + "/a.jpg", "jpg");
  ztest::WriteFile(Path("file"), "x");
  std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {store_, "LevelDB 目录不存在: " + store_},
      {unrelated, "目录中没有 LevelDB 数据库: " + unrelated},
      {Path("file"), "LevelDB 路径不是目录: " + Path("file")},
      {fifo, "LevelDB 路径不是目录: " + fifo},
      {"/dev/null", "LevelDB 路径不是目录: /dev/null"},
  };
  for (const Case& c : cases) {
    ConnectionRecord conn = Conn("leveldb", c.target);
    ZString items, summary, error;
    EXPECT_FALSE(TestConnection(conn, ZString(""), &summary, &error)) << c.target;
    EXPECT_EQ(S(error), c.error);
    error = "";
    EXPECT_FALSE(ExploreConnection(conn, ZString(""), ZString(""), &items, &summary, &error)) << c.target;
    EXPECT_EQ(S(error), c.error);
  }
  std::string listing;
  ztest::RunCommand("ls -A " + ztest::ShellQuote(unrelated), &listing);
  EXPECT_EQ(listing, "a.jpg\n");
  EXPECT_NE(ztest::RunCommand("test -e " + ztest::ShellQuote(store_)), 0);
  // Execute never writes into a folder that holds no store, whatever the
  // action, and a read never creates one; a write still creates a store
  // where nothing is (put into a new folder), never over a non-folder.
  ExecutionResult r;
  for (const char* action : {"scan", "get", "stats", "put", "del", "compact"}) {
    EXPECT_FALSE(Exec(Conn("leveldb", unrelated), action, "k", &r, "v")) << action;
    EXPECT_EQ(S(r.summary), "目录中没有 LevelDB 数据库: " + unrelated) << action;
  }
  for (const char* action : {"scan", "get", "stats"}) {
    EXPECT_FALSE(Exec(conn_, action, "k", &r)) << action;
    EXPECT_EQ(S(r.summary), "LevelDB 目录不存在: " + store_) << action;
  }
  ztest::RunCommand("ls -A " + ztest::ShellQuote(unrelated), &listing);
  EXPECT_EQ(listing, "a.jpg\n");
  EXPECT_NE(ztest::RunCommand("test -e " + ztest::ShellQuote(store_)), 0);
  EXPECT_FALSE(Exec(Conn("leveldb", fifo), "put", "k", &r, "v"));
  EXPECT_EQ(S(r.summary), "LevelDB 路径不是目录: " + fifo);
  EXPECT_TRUE(Exec(conn_, "put", "k", &r, "v")) << S(r.summary);
  EXPECT_TRUE(Exec(conn_, "scan", "", &r)) << S(r.summary);
}

// Every file of dir with its bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().string()] = ztest::ReadFile(e.path().string());
  }
  return out;
}

// What a kill during the first write into a new folder leaves (the empty
// folder, LOCK and a log without a manifest, MANIFEST.tmp and the next log
// beside them) is a store every engine opens and recovers. A folder that
// holds more (a table, whose manifest was lost; a file of no store's; a log
// numbered as no young store numbers one) stays refused and untouched.
TEST_F(LsmEngine, HalfMadeStoresAreOpenedAndRecovered) {
  namespace fs = std::filesystem;
  // LOCK and 000001.log holding k=v, as a kill before the manifest left it.
  std::string logged = Path("logged");
  {
    zulvar::ZLevelDB db;
    zulvar::ZLevelDBOptions o = LocalStoreOptions();
    ASSERT_TRUE(db.Open(store_.c_str(), &o));
    ASSERT_TRUE(db.PutString(ZString("k"), ZString("v")));
    fs::copy(store_, logged);
  }
  ASSERT_TRUE(fs::remove(logged + "/MANIFEST"));
  std::string renaming = Path("renaming");
  fs::copy(logged, renaming);
  ztest::WriteFile(renaming + "/000003.log", "");
  ztest::WriteFile(renaming + "/MANIFEST.tmp", "ZMAN half");
  std::string empty = Path("empty");
  ASSERT_TRUE(fs::create_directory(empty));
  struct State {
    std::string dir;
    bool holdsK;
  } states[] = {{empty, false}, {logged, true}, {renaming, true}};
  for (const State& st : states) {
    for (const char* how : {"get", "put", "test", "explore"}) {
      std::string d = st.dir + "-" + how;
      fs::copy(st.dir, d);
      ConnectionRecord conn = Conn("leveldb", d);
      ExecutionResult r;
      ZString items, summary, error;
      if (std::string(how) == "get") {
        EXPECT_EQ(Exec(conn, "get", "k", &r), st.holdsK) << d << ": " << S(r.summary);
        EXPECT_EQ(S(r.summary), st.holdsK ? "LevelDB GET 成功" : "Key 不存在: k") << d;
      } else if (std::string(how) == "put") {
        EXPECT_TRUE(Exec(conn, "put", "k2", &r, "v2")) << d << ": " << S(r.summary);
        EXPECT_TRUE(Exec(conn, "get", "k2", &r)) << d;
      } else if (std::string(how) == "test") {
        EXPECT_TRUE(TestConnection(conn, ZString(""), &summary, &error)) << d << ": " << S(error);
      } else {
        EXPECT_TRUE(ExploreConnection(conn, ZString(""), ZString(""), &items, &summary, &error)) << d << ": "
                                                                                                 << S(error);
        EXPECT_EQ(S(items), st.holdsK ? R"([{"name":"k","kind":"key","detail":"v"}])" : "[]") << d;
      }
      // Recovered: a manifest, and nothing the crash left.
      EXPECT_TRUE(fs::exists(d + "/MANIFEST")) << d;
      EXPECT_FALSE(fs::exists(d + "/MANIFEST.tmp")) << d;
    }
  }

  std::string tables = Path("tables");
  fs::copy(renaming, tables);
  ztest::WriteFile(tables + "/000002.sst", "ZSST a table whose manifest was lost");
  std::string mixed = Path("mixed");
  fs::copy(logged, mixed);
  ztest::WriteFile(mixed + "/notes.txt", "mine");
  std::string dated = Path("dated");
  ASSERT_TRUE(fs::create_directory(dated));
  ztest::WriteFile(dated + "/20261225.log", "09:00 a program's own log of the day\n");
  struct Refused {
    std::string dir;
    std::string why;  // of get and put
  } refused[] = {
      {tables, "manifest missing beside its tables, nothing was changed (000002.sst)"},
      {mixed, "目录中没有 LevelDB 数据库: " + mixed},
      {dated, "目录中没有 LevelDB 数据库: " + dated},
  };
  for (const Refused& f : refused) {
    const std::map<std::string, std::string> before = Contents(f.dir);
    ConnectionRecord conn = Conn("leveldb", f.dir);
    ExecutionResult r;
    ZString items, summary, error;
    EXPECT_FALSE(Exec(conn, "get", "k", &r)) << f.dir;
    EXPECT_EQ(S(r.summary), f.why);
    EXPECT_FALSE(Exec(conn, "put", "k", &r, "v")) << f.dir;
    EXPECT_EQ(S(r.summary), f.why);
    EXPECT_FALSE(TestConnection(conn, ZString(""), &summary, &error)) << f.dir;
    EXPECT_FALSE(ExploreConnection(conn, ZString(""), ZString(""), &items, &summary, &error)) << f.dir;
    EXPECT_EQ(Contents(f.dir), before) << f.dir;
  }
}

class LsmEngineConcurrency : public LsmEngine {};

// A request on a store another request of this process holds waits its turn
// instead of failing with "already open".
TEST_F(LsmEngineConcurrency, RequestsOnOneStoreTakeTurns) {
  Fill("k", 3, 4);
  std::atomic<bool> done{false};
  ExecutionResult scan;
  ZString summary, error;
  bool tested = false;
  std::thread waiter;
  {
    LsmStoreTurn held{ZString(store_.c_str())};
    waiter = std::thread([&] {
      Exec(conn_, "scan", "", &scan);
      tested = TestConnection(conn_, ZString(""), &summary, &error);
      done = true;
    });
    // Whatever the thread did so far, it cannot have finished: the turn is ours.
    EXPECT_FALSE(done.load());
  }
  waiter.join();
  EXPECT_TRUE(scan.ok) << S(scan.summary);
  EXPECT_EQ(scan.rowCount, 3);
  EXPECT_TRUE(tested) << S(error);
}

// One flipped bit in the newest table: get of a key there reports the damage
// (never "no such key"), a scan over it fails too rather than showing the
// key's older value, and a compaction that cannot merge it fails.
TEST_F(LsmEngine, ScanOverADamagedBlockFailsAsGetDoes) {
  {
    zulvar::ZLevelDB db;
    zulvar::ZLevelDBOptions o = LocalStoreOptions();
    ASSERT_TRUE(db.Open(store_.c_str(), &o));
    ASSERT_TRUE(db.PutString(ZString("key"), ZString("old-value")));
    ASSERT_TRUE(db.Flush());
    ASSERT_TRUE(db.CompactRange(nullptr, 0, nullptr, 0));
    ASSERT_TRUE(db.PutString(ZString("key"), ZString("new-value")));
    ASSERT_TRUE(db.Flush());
    db.Close();
  }
  // The newest table is the one with the highest number.
  std::string newest;
  ztest::RunCommand("ls " + ztest::ShellQuote(store_) + " | grep '\\.sst$' | sort | tail -1", &newest);
  while (!newest.empty() && newest.back() == '\n') newest.pop_back();
  ASSERT_FALSE(newest.empty());
  std::string file = store_ + "/" + newest;
  std::string bytes = ztest::ReadFile(file);
  size_t at = bytes.find("new-value");
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 0x01;
  ASSERT_TRUE(ztest::WriteFile(file, bytes));

  ExecutionResult r;
  EXPECT_FALSE(Exec(conn_, "get", "key", &r));
  EXPECT_EQ(S(r.summary), "LevelDB GET 失败: 数据文件已损坏 (table unreadable: " + newest + ")");
  // A merge cannot read the table either: a failure, not "done".
  EXPECT_FALSE(Exec(conn_, "compact", "", &r));
  EXPECT_EQ(S(r.summary), "LevelDB Flush + CompactRange 失败: table unreadable: " + newest);
  EXPECT_FALSE(Exec(conn_, "scan", "", &r));
  EXPECT_EQ(S(r.summary), "LevelDB 扫描失败: 数据文件已损坏 (table unreadable: " + newest + ")");
  EXPECT_EQ(S(r.rows), "[]");
  ZString items, summary, error;
  EXPECT_FALSE(ExploreConnection(conn_, ZString(""), ZString(""), &items, &summary, &error));
  EXPECT_EQ(S(error), "LevelDB 扫描失败: 数据文件已损坏 (table unreadable: " + newest + ")");
  EXPECT_EQ(S(items).find("old-value"), std::string::npos);
}

// A table whose header's entry count still says 0 (a copy taken while a
// merge wrote it, before the count was patched): every engine names it as
// unreadable, none reads the store as empty or calls it ready, and the
// folder stays as it was.
TEST_F(LsmEngine, ATableWhoseCountsReadLowIsNamedByEveryEngine) {
  Fill("user:", 400, 40);
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "compact", "", &r)) << S(r.summary);
  std::string table;
  for (const auto& e : std::filesystem::directory_iterator(store_)) {
    if (e.path().extension() == ".sst") table = e.path().filename().string();
  }
  ASSERT_FALSE(table.empty());
  std::string bytes = ztest::ReadFile(store_ + "/" + table);
  for (int i = 4; i < 8; i++) bytes[i] = 0;
  ASSERT_TRUE(ztest::WriteFile(store_ + "/" + table, bytes));
  auto contents = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(store_)) {
      out[e.path().filename().string()] = ztest::ReadFile(e.path().string());
    }
    return out;
  };
  const auto before = contents();
  const std::string named = "(table unreadable: " + table + ")";

  EXPECT_FALSE(Exec(conn_, "get", "user:0005", &r));
  EXPECT_EQ(S(r.summary), "LevelDB GET 失败: 数据文件已损坏 " + named);
  EXPECT_FALSE(Exec(conn_, "scan", "", &r));
  EXPECT_EQ(S(r.summary), "LevelDB 扫描失败: 数据文件已损坏 " + named);
  EXPECT_EQ(r.rowCount, 0);
  ZString items, summary, error;
  EXPECT_FALSE(ExploreConnection(conn_, ZString(""), ZString(""), &items, &summary, &error));
  EXPECT_EQ(S(error), "LevelDB 扫描失败: 数据文件已损坏 " + named);
  EXPECT_FALSE(TestConnection(conn_, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "LevelDB 数据文件已损坏 " + named);
  EXPECT_FALSE(Exec(conn_, "compact", "", &r));
  EXPECT_EQ(S(r.summary), "LevelDB Flush + CompactRange 失败: table unreadable: " + table);
  EXPECT_EQ(contents(), before);
}

// A write is answered done only once its flush put it in a table; a merge
// that cannot read a table is reported with the write it came with, which is
// done all the same.
TEST_F(LsmEngine, WritesAreDoneOnlyWhenFlushedAndMergeDamageIsTold) {
  Fill("d", 200, 100);  // one table of several blocks: 000002.sst
  std::string file = store_ + "/000002.sst";
  std::string bytes = ztest::ReadFile(file);
  bytes[40] ^= 0x20;  // in its first block
  ASSERT_TRUE(ztest::WriteFile(file, bytes));
  ExecutionResult r;
  int told = 0;
  for (int i = 0; i < 6; i++) {
    std::string key = "d000" + std::to_string(i);  // in the damaged table's range
    ASSERT_TRUE(Exec(conn_, "put", key, &r, "new")) << S(r.summary);
    EXPECT_EQ(S(r.summary), "LevelDB PUT 成功: " + key);
    if (!S(r.rawOutput).empty()) {
      told++;
      EXPECT_EQ(S(r.rawOutput), "数据文件已损坏, 合并已跳过该文件 (table unreadable: 000002.sst)");
    }
  }
  EXPECT_GT(told, 0);
  ASSERT_TRUE(Exec(conn_, "get", "d0003", &r));
  ASSERT_TRUE(Exec(conn_, "get", "d0199", &r));  // an undamaged block of the damaged table

  // A disk with room for the write's log record and not for its table.
  const std::string value(64 * 1024, 'x');
  zulvar::SetFileWriteRoomForTest((int64_t)value.size() + 256);
  bool put = Exec(conn_, "put", "big", &r, value);
  ExecutionResult del;
  zulvar::SetFileWriteRoomForTest(0);
  bool deleted = Exec(conn_, "del", "d0199", &del);
  zulvar::SetFileWriteRoomForTest(-1);
  EXPECT_FALSE(put);
  EXPECT_EQ(S(r.summary).rfind("LevelDB PUT 未完成: 已写入日志, 但写入数据文件失败 (", 0), 0u) << S(r.summary);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(S(del.summary).find("成功"), std::string::npos) << S(del.summary);
  // Once there is room, the write the log kept is there.
  ASSERT_TRUE(Exec(conn_, "get", "big", &r)) << S(r.summary);
  EXPECT_EQ(S(r.rawOutput), value);
}

// The application's usual store: one merged table and a few one-put
// tables of later sessions, one of them damaged. Only the key that table
// may hold is lost; every other get and a scan of other keys answer, also
// after many more puts; the test of the connection names the damage.
TEST_F(LsmEngine, ADamagedOnePutTableCostsOnlyItsKey) {
  Fill("k", 300, 20);
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "compact", "", &r)) << S(r.summary);
  for (const char* k : {"m1", "m2", "m3"}) ASSERT_TRUE(Exec(conn_, "put", k, &r, "new")) << S(r.summary);
  std::vector<std::string> tables;
  for (const auto& e : std::filesystem::directory_iterator(store_)) {
    if (e.path().extension() == ".sst") tables.push_back(e.path().filename().string());
  }
  std::sort(tables.begin(), tables.end());
  ASSERT_EQ(tables.size(), 4u);
  const std::string damaged = tables[2];  // the table of "m2"
  std::string bytes = ztest::ReadFile(store_ + "/" + damaged);
  ASSERT_NE(bytes.find("m2"), std::string::npos);
  bytes[bytes.find("m2") + 1] ^= 0x01;  // in its one block
  ASSERT_TRUE(ztest::WriteFile(store_ + "/" + damaged, bytes));
  const std::string named = "(table unreadable: " + damaged + ")";
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 300; i += 10) {
      char key[16];
      snprintf(key, sizeof key, "k%04d", i);
      EXPECT_TRUE(Exec(conn_, "get", key, &r)) << key << ": " << S(r.summary);
    }
    EXPECT_TRUE(Exec(conn_, "get", "m1", &r)) << S(r.summary);
    EXPECT_FALSE(Exec(conn_, "get", "m2", &r));
    EXPECT_EQ(S(r.summary), "LevelDB GET 失败: 数据文件已损坏 " + named);
    ASSERT_TRUE(Exec(conn_, "scan", "k", &r)) << S(r.summary);
    EXPECT_EQ(r.rowCount, 300);
    EXPECT_FALSE(Exec(conn_, "scan", "m", &r));
    EXPECT_EQ(S(r.summary), "LevelDB 扫描失败: 数据文件已损坏 " + named);
    for (int i = 0; round == 0 && i < 40; i++) {
      ASSERT_TRUE(Exec(conn_, "put", "n" + std::to_string(i), &r, "later")) << S(r.summary);
    }
  }
  ZString summary, error;
  EXPECT_FALSE(TestConnection(conn_, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "LevelDB 数据文件已损坏 " + named);
}

// More tables than the process may hold open files: every engine reads the
// store whole (the tables' handles are a bounded set), and none calls it
// damaged. The soft limit is lowered for this test only.
TEST_F(LsmEngine, MoreTablesThanTheOpenFilesLimitIsNoDamage) {
  FillTables(130);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit lim;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ZString summary, error;
  EXPECT_TRUE(TestConnection(conn_, ZString(""), &summary, &error)) << S(error);
  EXPECT_EQ(S(summary), "LevelDB 就绪: MemTable 条目=0, SSTable 文件数=130");
  ExecutionResult r;
  EXPECT_TRUE(Exec(conn_, "get", "k0050", &r)) << S(r.summary);
  EXPECT_TRUE(Exec(conn_, "get", "k0000", &r)) << S(r.summary);
  ASSERT_TRUE(Exec(conn_, "scan", "", &r)) << S(r.summary);
  EXPECT_EQ(r.rowCount, 130);
  ZString items;
  EXPECT_TRUE(ExploreConnection(conn_, ZString(""), ZString("k00"), &items, &summary, &error)) << S(error);
}

// A process whose other files fill its open-files limit (a desktop process
// holds sockets, fonts and caches): the store opens, but no descriptor may
// be left for its table. Every path then reads as the open-files limit,
// never as damage. A child lowers its soft limit to 256 and holds /dev/null
// on all but `free` descriptors, for each `free` from 0 up until every path
// reads the store again; each path's answer goes to a report, one line per
// path and `free`: "<free> <path> <text>". The lines are gathered in a plain
// string: while no descriptor is free the undefined-behaviour checker cannot
// look up a stream's dynamic type (it probes memory through a pipe), so the
// child makes no virtual call of its own then.
class LsmEngineOutOfDescriptors : public LsmEngine {
 protected:
  static constexpr int kMostFree = 16;

  // Runs `paths` in a child for each number of free descriptors; the report.
  std::string Report(const std::function<void(int free, std::string& report)>& paths) {
    const std::string file = Path("report.txt");
    pid_t pid = fork();
    if (pid == 0) {
      rlimit now;
      getrlimit(RLIMIT_NOFILE, &now);
      rlimit low{256, now.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
      std::ofstream report(file);
      for (int free = 0; free <= kMostFree; free++) {
        std::vector<int> held;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
        for (int i = 0; i < free && !held.empty(); i++) {
          close(held.back());
          held.pop_back();
        }
        std::string lines;
        paths(free, lines);
        for (int fd : held) close(fd);
        report << lines;
        report.flush();
      }
      _exit(report ? 0 : 11);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Each path's texts: none reads as damage, every path met the limit at
  // some count and read the store at the most.
  static void ExpectLimitNeverDamage(const std::string& report, const std::vector<std::string>& paths,
                                     const std::string& limitText, const std::string& okText) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      bool limit = false;
      std::string last;
      std::istringstream lines(report);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string free, name;
        words >> free >> name;
        if (name != path) continue;
        EXPECT_EQ(line.find("已损坏"), std::string::npos) << line;
        EXPECT_EQ(line.find("unreadable"), std::string::npos) << line;
        EXPECT_EQ(line.find("damaged"), std::string::npos) << line;
        if (line.find(limitText) != std::string::npos) limit = true;
        last = line;
      }
      EXPECT_TRUE(limit) << report;
      EXPECT_NE(last.find(okText), std::string::npos) << last;
    }
  }
};

TEST_F(LsmEngineOutOfDescriptors, ThePagePathReadsTheOpenFilesLimit) {
  Fill("k", 3, 8);  // one table, 000002.sst
  std::string report = Report([this](int free, std::string& out) {
    const std::string at = std::to_string(free);
    ExecutionResult r;
    Exec(conn_, "get", "k0001", &r);
    out += at + " get " + S(r.summary) + " " + S(r.rawOutput) + "\n";
    Exec(conn_, "scan", "", &r);
    out += at + " scan " + S(r.summary) + " rows=" + std::to_string(r.rowCount) + "\n";
    ZString summary, error;
    TestConnection(conn_, ZString(""), &summary, &error);
    out += at + " test " + S(summary) + S(error) + "\n";
    ZString items;
    ExploreConnection(conn_, ZString(""), ZString("k"), &items, &summary, &error);
    out += at + " explore " + S(summary) + S(error) + "\n";
    Exec(conn_, "compact", "", &r);
    out += at + " compact " + S(r.summary) + "\n";
  });
  const std::string limit = "打开的文件数已达上限 (open-files limit reached: 000002.sst)";
  ExpectLimitNeverDamage(report, {"get"}, limit, "LevelDB GET 成功 vvvvvvvv");
  ExpectLimitNeverDamage(report, {"scan"}, limit, "rows=3");
  ExpectLimitNeverDamage(report, {"test"}, limit, "LevelDB 就绪");
  ExpectLimitNeverDamage(report, {"explore"}, limit, "3");
  ExpectLimitNeverDamage(report, {"compact"}, "open-files limit reached", "完成");
}

// A merge of more tables than there are free descriptors: the handles it
// keeps of the tables it read are idle once read, so the new table, the
// manifest and the log get theirs by closing them, and the merge completes
// with a few descriptors free (a merge that read 24 tables held all the
// free ones and could not create its output).
TEST_F(LsmEngineOutOfDescriptors, AMergeOfManyTablesCompletesWithFewDescriptorsFree) {
  FillTables(24);
  std::string report = Report([this](int free, std::string& out) {
    ExecutionResult r;
    Exec(conn_, "compact", "", &r);
    out += std::to_string(free) + " compact " + S(r.summary) + "\n";
  });
  int firstDone = -1;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (firstDone < 0 && line.find("完成") != std::string::npos) firstDone = std::stoi(line);
  }
  EXPECT_GE(firstDone, 0) << report;
  EXPECT_LE(firstDone, 6) << report;
  ExpectLimitNeverDamage(report, {"compact"}, "open-files limit reached", "完成");
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "scan", "", &r)) << S(r.summary);
  EXPECT_EQ(r.rowCount, 24);
}

// The developer tool inherits the held descriptors: its get and scan name
// the limit too. Each run writes a file of its own, read once the child
// has its descriptors back.
TEST_F(LsmEngineOutOfDescriptors, ZdevKvReadsTheOpenFilesLimit) {
  const std::string zdev = ztest::BinaryDir() + "/bin/zdev";
  if (!std::filesystem::exists(zdev)) GTEST_SKIP() << "zdev not built";
  Fill("k", 3, 8);
  const char* const commands[] = {"get", "scan"};
  auto output = [this](int free, const char* command) {
    return Path("zdev-" + std::to_string(free) + "-" + command + ".out");
  };
  Report([&](int free, std::string&) {
    for (const char* command : commands) {
      const std::string out = output(free, command);
      pid_t pid = fork();
      if (pid == 0) {
        // With no descriptor free the file is not made: that run says nothing.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(20);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);  // so the descriptor it took is free again
        const char* get[] = {zdev.c_str(), "kv", store_.c_str(), "get", "k0001", nullptr};
        const char* scan[] = {zdev.c_str(), "kv", store_.c_str(), "scan", nullptr};
        execv(zdev.c_str(), const_cast<char* const*>(command[0] == 'g' ? get : scan));
        _exit(21);
      }
      int status = 0;
      waitpid(pid, &status, 0);
    }
  });
  std::string report;
  for (int free = 0; free <= kMostFree; free++) {
    for (const char* command : commands) {
      std::string text = ztest::ReadFile(output(free, command));
      for (char& c : text) c = c == '\n' ? ' ' : c;
      report += std::to_string(free) + " " + command + " " + text + "\n";
    }
  }
  ExpectLimitNeverDamage(report, {"get"}, "zdev kv: open-files limit reached: 000002.sst", "vvvvvvvv");
  ExpectLimitNeverDamage(report, {"scan"}, "zdev kv: scan stopped: open-files limit reached", "k0002\tvvvvvvvv");
}

TEST_F(LsmEngine, TestConnection) {
  ZString summary, error;
  Fill("k", 0, 0);
  ASSERT_TRUE(TestConnection(conn_, ZString(""), &summary, &error)) << S(error);
  EXPECT_EQ(S(summary), "LevelDB 就绪: MemTable 条目=0, SSTable 文件数=0");
  ConnectionRecord none = Conn("leveldb", "");
  EXPECT_FALSE(TestConnection(none, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "请填写本地 LevelDB 目录路径");
}

TEST_F(LsmEngine, TextsHoldingNulBytesAreTakenWhole) {
  // A directory or file name holding a NUL byte would be opened cut short,
  // at another place than the one shown; it opens nothing.
  std::string dir = store_ + std::string("\0.x", 3);
  ConnectionRecord cut = Conn("leveldb", "");
  cut.target = ZString(dir.data(), static_cast<int>(dir.size()));
  ExecutionResult r;
  ZString items, summary, error;
  EXPECT_FALSE(Exec(cut, "put", "k", &r, "v"));
  EXPECT_EQ(S(r.summary), "LevelDB 打开失败");
  EXPECT_FALSE(ExploreConnection(cut, ZString(""), ZString(""), &items, &summary, &error));
  EXPECT_EQ(S(error), "LevelDB 打开失败");
  EXPECT_FALSE(TestConnection(cut, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "LevelDB 打开失败");
  EXPECT_NE(ztest::RunCommand("test -e " + ztest::ShellQuote(store_)), 0);

  std::string db = Path("s.db");
  Sqlite3(db, "CREATE TABLE a(x);");
  std::string file = db + std::string("\0.x", 3);
  ConnectionRecord sq = Conn("sqlite", "");
  sq.target = ZString(file.data(), static_cast<int>(file.size()));
  EXPECT_FALSE(TestConnection(sq, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "无法加载 SQLite 文件 (文件不存在或非标准 SQLite 3 格式)");
  EXPECT_FALSE(ExploreConnection(sq, ZString(""), ZString(""), &items, &summary, &error));
  EXPECT_EQ(S(error), "无法打开 SQLite 文件: " + file);

  // A prefix is compared byte for byte, NUL bytes included.
  {
    zulvar::ZLevelDB db2;
    zulvar::ZLevelDBOptions o = LocalStoreOptions();
    ASSERT_TRUE(db2.Open(store_.c_str(), &o));
    ASSERT_TRUE(db2.PutString(ZString("a\0c", 3), ZString("v")));
  }
  ASSERT_TRUE(ExploreConnection(conn_, ZString(""), ZString("a\0b", 3), &items, &summary, &error)) << S(error);
  EXPECT_EQ(S(items), "[]");
  ASSERT_TRUE(ExploreConnection(conn_, ZString(""), ZString("a\0", 2), &items, &summary, &error));
  EXPECT_EQ(S(summary), "扫描到 1 个键");
}

// The engine holds the first 1024 entries of a schema: a file with more
// is shown as cut, its count never as the file's total; one with exactly
// that many is whole.
TEST_F(EngineTest, ExploreAndTestOfASchemaPastTheEnginesCap) {
  struct Case {
    int tables;
    const char* explore;
    const char* objects;  // the test's count of them
  } cases[] = {
      {1023, "共 1024 个 Schema 对象 (页大小 4096 B)", "1024 个 Schema 对象"},
      {1100, "显示前 1024 个 Schema 对象 (页大小 4096 B, 已截断)", "至少 1024 个 Schema 对象"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tables);
    std::string db = Path("many" + std::to_string(c.tables) + ".db");
    // The tables, then one index: 1024 entries for 1023 tables.
    std::string sql = "BEGIN;";
    for (int i = 0; i < c.tables; i++) sql += "CREATE TABLE t" + std::to_string(10000 + i) + "(x);";
    sql += "CREATE INDEX t_x ON t10000(x); COMMIT;";
    Sqlite3(db, sql);
    ASSERT_EQ(Sqlite3(db, "SELECT count(*) FROM sqlite_master;"), std::to_string(c.tables + 1) + "\n");
    std::string pages = Sqlite3(db, "PRAGMA page_count;");
    pages.pop_back();
    ConnectionRecord conn = Conn("sqlite", db);
    ZString items, summary, error;
    ASSERT_TRUE(ExploreConnection(conn, ZString(""), ZString(""), &items, &summary, &error)) << S(error);
    EXPECT_EQ(S(summary), c.explore);
    const std::string listed = S(items);
    int shown = 0;
    for (size_t at = listed.find("{\"name\""); at != std::string::npos; at = listed.find("{\"name\"", at + 1)) shown++;
    EXPECT_EQ(shown, 1024);
    ASSERT_TRUE(TestConnection(conn, ZString(""), &summary, &error)) << S(error);
    EXPECT_EQ(S(summary), "SQLite 3 就绪: 页大小 4096 B, 共 " + pages + " 页, " + c.objects);
  }
}

TEST_F(EngineTest, ExploreAndTestOfSqliteFiles) {
  std::string db = Path("s.db");
  Sqlite3(db, "CREATE TABLE a(x); CREATE TABLE b(y); CREATE INDEX b_y ON b(y); INSERT INTO b VALUES(1),(2);");
  ConnectionRecord c = Conn("sqlite", db);
  ZString items, summary, error;
  ASSERT_TRUE(ExploreConnection(c, ZString(""), ZString("ignored"), &items, &summary, &error)) << S(error);
  EXPECT_EQ(S(items),
            R"x([{"name":"a","kind":"table","detail":"CREATE TABLE a(x) (0 rows)"},)x"
            R"x({"name":"b","kind":"table","detail":"CREATE TABLE b(y) (2 rows)"},)x"
            R"x({"name":"b_y","kind":"index","detail":"CREATE INDEX b_y ON b(y)"}])x");
  EXPECT_EQ(S(summary), "共 3 个 Schema 对象 (页大小 4096 B)");
  ASSERT_TRUE(TestConnection(c, ZString(""), &summary, &error));
  EXPECT_EQ(S(summary), "SQLite 3 就绪: 页大小 4096 B, 共 4 页, 3 个 Schema 对象");

  ConnectionRecord empty = Conn("sqlite", "");
  EXPECT_FALSE(ExploreConnection(empty, ZString(""), ZString(""), &items, &summary, &error));
  EXPECT_EQ(S(error), "无法打开 SQLite 文件: ");
  EXPECT_FALSE(TestConnection(empty, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "请填写本地 SQLite 数据库文件路径");
  ztest::WriteFile(Path("text.db"), "just some text, not a database\n");
  ConnectionRecord text = Conn("sqlite", Path("text.db"));
  EXPECT_FALSE(TestConnection(text, ZString(""), &summary, &error));
  // The engine's reason follows the message.
  EXPECT_EQ(S(error), "无法加载 SQLite 文件 (文件不存在或非标准 SQLite 3 格式) (not an SQLite 3 database file)");

  ConnectionRecord unknown = Conn("nosuch", db);
  EXPECT_FALSE(ExploreConnection(unknown, ZString(""), ZString(""), &items, &summary, &error));
  EXPECT_EQ(S(error), "未知的数据库类型");
  EXPECT_FALSE(TestConnection(unknown, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "未知的数据库类型");
  // A network type without a test of its own fails through the execute
  // engine, with its client's text (nothing listens on port 1).
  ConnectionRecord pulsar = Conn("pulsar", "");
  pulsar.host = "127.0.0.1";
  pulsar.port = 1;
  EXPECT_FALSE(TestConnection(pulsar, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "connect failed (DNS/timeout/connect)");
}

}  // namespace
