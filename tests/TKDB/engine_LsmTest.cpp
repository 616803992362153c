// The local key-value store through the execute, explore and test engines.
#include "TKDB/Engine/LsmExecute.h"
#include "ZClasses/LevelDB/ZLevelDB.h"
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
  // A missing directory is created as an empty store.
  ZString items, summary, error;
  ASSERT_TRUE(ExploreConnection(conn_, ZString(""), ZString(""), &items, &summary, &error)) << S(error);
  EXPECT_EQ(S(items), "[]");
  EXPECT_EQ(S(summary), "扫描到 0 个键");

  Fill("a:", 1, 200);
  Fill("user:", 150, 5);
  ASSERT_TRUE(ExploreConnection(conn_, ZString(""), ZString("a:"), &items, &summary, &error));
  EXPECT_EQ(S(items), R"([{"name":"a:0000","kind":"key","detail":")" + std::string(80, 'v') + "\"}]");
  ASSERT_TRUE(ExploreConnection(conn_, ZString(""), ZString("user:"), &items, &summary, &error));
  EXPECT_EQ(S(summary), "扫描到 100 个键");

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

TEST_F(LsmEngine, TestConnection) {
  ZString summary, error;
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
  EXPECT_EQ(S(error), "无法加载 SQLite 文件 (文件不存在或非标准 SQLite 3 格式)");

  ConnectionRecord unknown = Conn("nosuch", db);
  EXPECT_FALSE(ExploreConnection(unknown, ZString(""), ZString(""), &items, &summary, &error));
  EXPECT_EQ(S(error), "未知的数据库类型");
  EXPECT_FALSE(TestConnection(unknown, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "未知的数据库类型");
  // A network type without its client fails through the execute engine.
  ConnectionRecord pulsar = Conn("pulsar", "");
  EXPECT_FALSE(TestConnection(pulsar, ZString(""), &summary, &error));
  EXPECT_EQ(S(error), "数据库类型尚未支持: pulsar");
}

}  // namespace
