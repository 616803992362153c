// The execute engine's SQLite branch against files made and checked by the
// real sqlite3: row and byte caps, statement batches, column names,
// transactions across requests, the handle cache and its locking.
#include <thread>
#include <vector>

#include "TKDB/Engine/EngineRequest.h"
#include "TKDB/Engine/Engines.h"
#include "TKDB/Engine/SqliteExecute.h"
#include "TKDB/Engine/SqliteHandleCache.h"
#include "engine_Fixture.h"

using zulvar::ZString;

namespace {

class SqliteEngine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    db_ = Path("t.db");
    Sqlite3(db_, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL);"
                 "INSERT INTO t VALUES(1,'a',3.14159265),(2,'it''s',NULL),(3,'c;d',2.5);");
    conn_ = Conn("sqlite", db_);
  }
  void TearDown() override {
    SqliteHandleCacheClear();
    EngineTest::TearDown();
  }
  std::string db_;
  ConnectionRecord conn_;
};

TEST_F(SqliteEngine, QueryRowsCellsAndColumnNames) {
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "query", "SELECT id, name AS n, score FROM t ORDER BY id", &r)) << S(r.summary);
  EXPECT_EQ(S(r.status), "OK");
  EXPECT_EQ(S(r.columns), R"(["id","n","score"])");
  // REAL keeps its shortest exact text (the precision 6 is not applied);
  // NULL is null; integers are strings too.
  EXPECT_EQ(S(r.rows), R"([["1","a","3.14159265"],["2","it's",null],["3","c;d","2.5"]])");
  EXPECT_EQ(r.rowCount, 3);
  EXPECT_EQ(S(r.summary), "SQLite 查询返回 3 行");
  EXPECT_GE(r.durationMs, 0);
}

TEST_F(SqliteEngine, BatchKeepsLastQueryAndSavesWrites) {
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "query", "SELECT id FROM t; SELECT name FROM t WHERE id = 1", &r));
  EXPECT_EQ(S(r.rows), R"([["a"]])");
  EXPECT_EQ(S(r.columns), R"(["name"])");

  // A quoted ';' does not split, a doubled quote stays inside.
  ASSERT_TRUE(Exec(conn_, "execute", "INSERT INTO t(name) VALUES('x;''y'); SELECT name FROM t WHERE id = 4;", &r))
      << S(r.summary);
  EXPECT_EQ(S(r.rows), R"([["x;'y"]])");
  EXPECT_EQ(r.affectedRows, 1);
  EXPECT_EQ(Sqlite3(db_, "SELECT name FROM t WHERE id=4; PRAGMA integrity_check;"), "x;'y\nok\n");

  ASSERT_TRUE(Exec(conn_, "execute", "DELETE FROM t WHERE id >= 3", &r));
  EXPECT_EQ(S(r.summary), "SQLite 执行成功 (影响 2 行)");
  EXPECT_EQ(S(r.rawOutput), "2");
  EXPECT_EQ(Sqlite3(db_, "SELECT count(*) FROM t;"), "2\n");
}

TEST_F(SqliteEngine, FailuresAreErrorResults) {
  struct Case {
    const char* action;
    const char* statement;
    const char* summary;
  } cases[] = {
      {"query", " ; ;\n ", "空 SQL 语句"},
      // The engine's reason follows the statement.
      {"query", "SELECT nope FROM t",
       "SQLite SELECT/CTE/窗口函数语法错误或表/列名不存在: SELECT nope FROM t (no such column: nope)"},
      {"query", "INSERT INTO nope VALUES(1)", "SQLite 语句执行失败: INSERT INTO nope VALUES(1) (no such table: nope)"},
      {"count", "nope", "表不存在或无法统计: nope"},
      {"scan", "nope", "无法扫描表: nope"},
      {"commit", "", "SQLite CommitTransaction 失败"},
      {"savepoint", "", "SQLite Savepoint 创建失败: "},
      {"alter_add_column", "t", "SQLite ALTER TABLE ADD COLUMN 失败: t"},
  };
  for (const Case& c : cases) {
    ExecutionResult r;
    EXPECT_FALSE(Exec(conn_, c.action, c.statement, &r)) << c.action;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(S(r.status), "ERROR");
    EXPECT_EQ(S(r.summary), c.summary) << c.action;
    EXPECT_EQ(r.durationMs, 0);
  }
  // A file that does not exist is not created.
  ExecutionResult r;
  ConnectionRecord missing = Conn("sqlite", Path("missing.db"));
  EXPECT_FALSE(Exec(missing, "query", "SELECT 1", &r));
  EXPECT_EQ(S(r.summary), "无法加载本地 SQLite 文件: " + Path("missing.db") + " (the file cannot be opened)");
  EXPECT_FALSE(ztest::RunCommand("test -e " + ztest::ShellQuote(Path("missing.db"))) == 0);
}

TEST_F(SqliteEngine, TextsHoldingNulBytesRunNothing) {
  // The SQL layer reads NUL-terminated text: run as is, the first statement
  // below would lose its WHERE clause and empty the table.
  using namespace std::string_literals;
  struct Case {
    const char* action;
    std::string statement;
    std::string payload;
    std::string subTarget;
    std::string message;  // the failure text before it is made safe to show
  } cases[] = {
      {"query", "DELETE FROM t\0 WHERE id = 1"s, "", "", "SQLite 语句执行失败: DELETE FROM t\0 WHERE id = 1"s},
      {"query", "SELECT id FROM t; UPDATE t SET name = 'x'\0 WHERE id = 2"s, "", "",
       "SQLite 语句执行失败: UPDATE t SET name = 'x'\0 WHERE id = 2"s},
      {"query", "SELECT id FROM t\0 WHERE id = 2"s, "", "",
       "SQLite SELECT/CTE/窗口函数语法错误或表/列名不存在: SELECT id FROM t\0 WHERE id = 2"s},
      {"count", "t\0x"s, "", "", "表不存在或无法统计: t\0x"s},
      {"scan", "t\0x"s, "", "", "无法扫描表: t\0x"s},
      {"savepoint", "sp\0x"s, "", "", "SQLite Savepoint 创建失败: sp\0x"s},
      {"alter_rename_table", "t", "u\0v"s, "", "SQLite ALTER TABLE RENAME TO 失败: t"},
      {"alter_add_column", "t", "c TEXT\0 junk"s, "", "SQLite ALTER TABLE ADD COLUMN 失败: t"},
      {"alter_rename_column", "name", "nm\0x"s, "t", "SQLite ALTER TABLE RENAME COLUMN 失败: t"},
  };
  for (const Case& c : cases) {
    ExecutionResult r;
    EXPECT_FALSE(Exec(conn_, c.action, c.statement, &r, c.payload, c.subTarget)) << c.action;
    ZString shown;
    SafeDisplayText(&shown, c.message.data(), static_cast<uint32_t>(c.message.size()), 4096, nullptr);
    EXPECT_EQ(S(r.summary), S(shown)) << c.action;
    EXPECT_EQ(SqliteCachedHandleCount(), 0) << c.action;
  }
  EXPECT_EQ(Sqlite3(db_, "SELECT group_concat(name, '|') FROM t; PRAGMA table_info(u);"), "a|it's|c;d\n");
  // A path holding a NUL byte names another file than the one shown.
  ExecutionResult r;
  ConnectionRecord cut = Conn("sqlite", db_);
  std::string path = db_ + "\0.bak"s;
  cut.target = ZString(path.data(), static_cast<int>(path.size()));
  EXPECT_FALSE(Exec(cut, "schema", "", &r));
  std::string message = "无法加载本地 SQLite 文件: " + path;
  ZString shown;
  SafeDisplayText(&shown, message.data(), static_cast<uint32_t>(message.size()), 4096, nullptr);
  EXPECT_EQ(S(r.summary), S(shown));
}

TEST_F(SqliteEngine, SchemaCountScanAndIndexRange) {
  Sqlite3(db_, "CREATE TABLE n(v INTEGER); CREATE INDEX n_v ON n(v);"
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<30) INSERT INTO n SELECT x FROM c;");
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "schema", "", &r));
  EXPECT_EQ(S(r.columns), R"(["type","name","tbl_name","rootpage","sql"])");
  EXPECT_EQ(r.rowCount, 3);
  EXPECT_NE(S(r.rows).find(R"(["index","n_v","n",)"), std::string::npos) << S(r.rows);

  ASSERT_TRUE(Exec(conn_, "count", "n", &r));
  EXPECT_EQ(S(r.summary), "表 n 行数统计");
  EXPECT_EQ(S(r.rawOutput), "30");

  ASSERT_TRUE(Exec(conn_, "scan", "t", &r));
  EXPECT_EQ(S(r.columns), R"(["rowid","col_1","col_2","col_3"])");
  EXPECT_EQ(S(r.summary), "B-Tree 全表扫描完成: 3 行");
  EXPECT_EQ(r.rows.Data()[0], '[');

  ASSERT_TRUE(Exec(conn_, "scan_index", "n_v", &r, R"({"min":10,"max":20,"maxInclusive":false})")) << S(r.summary);
  EXPECT_EQ(r.rowCount, 10);
  EXPECT_EQ(S(r.summary), "索引范围扫描完成 (n_v): 10 行");
  EXPECT_EQ(S(r.rows).substr(0, 16), R"([["10","10"],["1)");
  ASSERT_TRUE(Exec(conn_, "scan_index_range", "", &r, R"({"min":"a"})", "n_v"));
  EXPECT_EQ(r.rowCount, 0);  // texts sort after every number
  // A partial index answers the rows it holds, in its own order.
  Sqlite3(db_, "CREATE INDEX n_big ON n(v DESC) WHERE v > 27;");
  ASSERT_TRUE(Exec(conn_, "scan_index", "n_big", &r, R"({"min":0,"max":100})")) << S(r.summary);
  EXPECT_EQ(S(r.rows), R"([["30","30"],["29","29"],["28","28"]])");
}

// An index the scan cannot read, and a name that is no index, each say why,
// so a user can tell a refusal from a typing mistake.
TEST_F(SqliteEngine, IndexRangeRefusalsNameTheirReason) {
  Sqlite3(db_, "CREATE TABLE w(k TEXT PRIMARY KEY, v INT) WITHOUT ROWID; CREATE INDEX w_v ON w(v);"
               "CREATE TABLE e(a); CREATE INDEX e_plus ON e(a + 1);");
  const struct {
    const char* index;
    const char* summary;
  } kCases[] = {
      {"w_v", "索引范围扫描失败: w_v (index w_v belongs to a WITHOUT ROWID table, whose index entries this engine does not scan)"},
      {"e_plus", "索引范围扫描失败: e_plus (index e_plus keys an expression or a VIRTUAL column, whose entries this engine does not scan)"},
      {"e", "索引范围扫描失败: e (no such index: e)"},
      {"nope", "索引范围扫描失败: nope (no such index: nope)"},
  };
  for (const auto& c : kCases) {
    ExecutionResult r;
    EXPECT_FALSE(Exec(conn_, "scan_index", c.index, &r, R"({"min":1})"));
    EXPECT_EQ(S(r.summary), c.summary);
  }
}

TEST_F(SqliteEngine, RowAndByteCapsOfTheResult) {
  // 1500 rows stop at 1000; cells above 64 KiB are cut on a character
  // boundary; bytes that are not UTF-8 show as hex.
  Sqlite3(db_, "CREATE TABLE many(v INTEGER);"
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1500) INSERT INTO many SELECT x FROM c;"
               "CREATE TABLE wide(v);"
               "INSERT INTO wide VALUES(hex(zeroblob(35000))), (x'fffe'), ('é' || hex(zeroblob(32767)));");
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "query", "SELECT v FROM many", &r));
  EXPECT_EQ(r.rowCount, 1000);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(S(r.summary), "SQLite 查询返回前 1000 行 (已截断)");
  ASSERT_TRUE(Exec(conn_, "scan", "many", &r));
  EXPECT_EQ(r.rowCount, 1000);
  EXPECT_EQ(S(r.summary), "B-Tree 全表扫描完成: 前 1000 行 (已截断)");

  ASSERT_TRUE(Exec(conn_, "query", "SELECT v FROM wide", &r));
  EXPECT_TRUE(r.truncated);
  std::string rows = S(r.rows);
  EXPECT_NE(rows.find("[\"" + std::string(65536, '0') + "\"]"), std::string::npos);
  EXPECT_NE(rows.find(R"(["0xfffe"])"), std::string::npos);
  // 'é' and 65534 zeros: the cut at 65536 bytes lands on a boundary.
  EXPECT_NE(rows.find("[\"\xC3\xA9" + std::string(65534, '0') + "\"]"), std::string::npos);

  // The rows text stops growing once it reached 8 MiB.
  Sqlite3(db_, "CREATE TABLE big(v);"
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200) "
               "INSERT INTO big SELECT hex(zeroblob(32768)) FROM c;");
  ASSERT_TRUE(Exec(conn_, "query", "SELECT v FROM big", &r));
  EXPECT_TRUE(r.truncated);
  EXPECT_GT(r.rowCount, 100);
  EXPECT_LT(r.rowCount, 200);
  EXPECT_GE(r.rows.Length(), kResultRowsByteLimit);
  EXPECT_LT(r.rows.Length(), kResultRowsByteLimit + 70000);
}

TEST_F(SqliteEngine, RollbackAcrossThreeRequestsLeavesTheFile) {
  std::string before = ztest::ReadFile(db_);
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "begin", "", &r));
  EXPECT_EQ(S(r.summary), "SQLite 事务已开启 (BEGIN)");
  EXPECT_EQ(SqliteCachedHandleCount(), 1);
  ASSERT_TRUE(Exec(conn_, "query", "INSERT INTO t(name) VALUES('tx')", &r));
  // Inside the transaction nothing reaches the file.
  EXPECT_EQ(ztest::ReadFile(db_), before);
  ASSERT_TRUE(Exec(conn_, "query", "SELECT count(*) FROM t", &r));
  EXPECT_EQ(S(r.rows), R"([["4"]])");
  ASSERT_TRUE(Exec(conn_, "rollback", "", &r));
  EXPECT_EQ(SqliteCachedHandleCount(), 0);
  EXPECT_EQ(Sqlite3(db_, "SELECT count(*) FROM t; PRAGMA integrity_check;"), "3\nok\n");

  // The same with COMMIT and savepoints: saved when the last one ends.
  ASSERT_TRUE(Exec(conn_, "savepoint", "sp1", &r));
  ASSERT_TRUE(Exec(conn_, "query", "INSERT INTO t(name) VALUES('kept')", &r));
  ASSERT_TRUE(Exec(conn_, "savepoint", "sp2", &r));
  ASSERT_TRUE(Exec(conn_, "query", "INSERT INTO t(name) VALUES('undone')", &r));
  ASSERT_TRUE(Exec(conn_, "rollback_to", "sp2", &r));
  EXPECT_EQ(Sqlite3(db_, "SELECT count(*) FROM t;"), "3\n");
  ASSERT_TRUE(Exec(conn_, "release", "sp1", &r)) << S(r.summary);
  EXPECT_EQ(SqliteCachedHandleCount(), 0);
  EXPECT_EQ(Sqlite3(db_, "SELECT name FROM t WHERE id > 3; PRAGMA integrity_check;"), "kept\nok\n");
  // Transactions written as SQL text behave the same.
  before = ztest::ReadFile(db_);
  ASSERT_TRUE(Exec(conn_, "query", "BEGIN; INSERT INTO t(name) VALUES('sql')", &r)) << S(r.summary);
  EXPECT_EQ(SqliteCachedHandleCount(), 1);
  EXPECT_EQ(ztest::ReadFile(db_), before);
  ASSERT_TRUE(Exec(conn_, "query", "COMMIT", &r)) << S(r.summary);
  EXPECT_EQ(SqliteCachedHandleCount(), 0);
  EXPECT_EQ(Sqlite3(db_, "SELECT count(*) FROM t WHERE name = 'sql';"), "1\n");
}

TEST_F(SqliteEngine, AlterActionsAreSaved) {
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "alter_add_column", "t", &r, "note TEXT")) << S(r.summary);
  EXPECT_EQ(S(r.summary), "ALTER TABLE ADD COLUMN 成功: t");
  ASSERT_TRUE(Exec(conn_, "alter_rename_column", "note", &r, "memo", "t")) << S(r.summary);
  EXPECT_EQ(S(r.rawOutput), "note -> memo");
  ASSERT_TRUE(Exec(conn_, "alter_rename_table", "t", &r, "u")) << S(r.summary);
  EXPECT_EQ(S(r.summary), "ALTER TABLE RENAME TO 成功: t");
  EXPECT_EQ(Sqlite3(db_, "SELECT name, memo FROM u WHERE id = 1; PRAGMA integrity_check;"), "a|\nok\n");
  EXPECT_FALSE(Exec(conn_, "alter_rename_column", "x", &r, "y"));
  EXPECT_EQ(S(r.summary), "SQLite ALTER TABLE RENAME COLUMN 失败: ");
}

// The page's rename reads the table's text as a statement: KEY of PRIMARY
// KEY is no mention of a column key. A view reading the column through
// another view's "*" holds the rename back, saying which, the file as it was.
TEST_F(SqliteEngine, RenameColumnActionTakesWhatSqlite3TakesAndSaysWhatHoldsItBack) {
  Sqlite3(db_, "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT); INSERT INTO settings VALUES ('k', 'v');"
               "CREATE VIEW sv AS SELECT * FROM settings; CREATE VIEW sk AS SELECT value FROM sv;");
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "alter_rename_column", "key", &r, "name", "settings")) << S(r.summary);
  EXPECT_EQ(Sqlite3(db_, "SELECT name FROM sv; SELECT * FROM sk; PRAGMA integrity_check;"), "k\nv\nok\n");
  const std::string before = ztest::ReadFile(db_);
  EXPECT_FALSE(Exec(conn_, "alter_rename_column", "value", &r, "v", "settings"));
  EXPECT_EQ(S(r.summary),
            "SQLite ALTER TABLE RENAME COLUMN 失败: settings (RENAME COLUMN refused: this engine does not rewrite the "
            "text of sk)");
  EXPECT_EQ(ztest::ReadFile(db_), before);
}

TEST_F(SqliteEngine, NinthOpenTransactionIsRefused) {
  std::vector<ConnectionRecord> conns;
  for (int i = 0; i < kSqliteHandleSlots + 1; i++) {
    std::string file = Path("f" + std::to_string(i) + ".db");
    Sqlite3(file, "CREATE TABLE x(v);");
    conns.push_back(Conn("sqlite", file));
  }
  ExecutionResult r;
  for (int i = 0; i < kSqliteHandleSlots; i++) ASSERT_TRUE(Exec(conns[i], "begin", "", &r)) << i;
  EXPECT_FALSE(Exec(conns[8], "begin", "", &r));
  EXPECT_NE(S(r.summary).find("已拒绝"), std::string::npos) << S(r.summary);
  EXPECT_EQ(SqliteCachedHandleCount(), kSqliteHandleSlots);
  // None of the eight was evicted: each still commits its own change.
  for (int i = 0; i < kSqliteHandleSlots; i++) {
    ASSERT_TRUE(Exec(conns[i], "query", "INSERT INTO x VALUES(1)", &r));
    ASSERT_TRUE(Exec(conns[i], "commit", "", &r)) << i;
    EXPECT_EQ(Sqlite3(S(conns[i].target), "SELECT count(*) FROM x;"), "1\n");
  }
  EXPECT_EQ(SqliteCachedHandleCount(), 0);
}

TEST_F(SqliteEngine, FailedSaveIsAnError) {
  ExecutionResult r;
  ASSERT_TRUE(Exec(conn_, "begin", "", &r));
  ASSERT_TRUE(Exec(conn_, "query", "INSERT INTO t(name) VALUES('lost')", &r));
  // A log that appeared after the file was read holds commits this image
  // does not know: the save is refused, and that must not read as success.
  // The transaction stays open with its change, for a ROLLBACK.
  ztest::WriteFile(db_ + "-wal", std::string(64, 'w'));
  EXPECT_FALSE(Exec(conn_, "commit", "", &r));
  EXPECT_EQ(S(r.summary), "SQLite CommitTransaction 失败 (another program changed the database's write-ahead log "
                          "since it was read; the transaction is still open: COMMIT again, or ROLLBACK)");
  EXPECT_EQ(SqliteCachedHandleCount(), 1);
  ASSERT_TRUE(Exec(conn_, "rollback", "", &r)) << S(r.summary);
  EXPECT_EQ(SqliteCachedHandleCount(), 0);
}

TEST_F(SqliteEngine, ConcurrentWritersOnOneFileLoseNothing) {
  constexpr int kThreads = 3, kInserts = 15;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kInserts; i++) {
        ExecutionResult r;
        if (!Exec(conn_, "query", "INSERT INTO t(name) VALUES('w')", &r)) failures[t]++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  EXPECT_EQ(Sqlite3(db_, "SELECT count(*) FROM t WHERE name='w'; PRAGMA integrity_check;"),
            std::to_string(kThreads * kInserts) + "\nok\n");
}

// Another program run beside a test through a pipe (tests/SQLite scripts):
// its output read line by line; a file GO tells it to finish.
class Beside {
 public:
  Beside(const std::string& script, const std::vector<std::string>& args, const std::string& go) : go_(go) {
    std::string cmd = ztest::Python() + " " + ztest::ShellQuote(ztest::TestScript(script));
    for (const std::string& a : args) cmd += " " + ztest::ShellQuote(a);
    pipe_ = popen((cmd + " 2>&1").c_str(), "r");
  }
  ~Beside() { Finish(); }
  std::string Line() {
    char line[512] = {};
    if (pipe_ == nullptr || fgets(line, sizeof line, pipe_) == nullptr) return "";
    return line;
  }
  // Tells it to finish; its last line.
  std::string Finish() {
    if (pipe_ == nullptr) return "";
    ztest::WriteFile(go_, "go");
    std::string last, line;
    while (!(line = Line()).empty()) last = line;
    pclose(pipe_);
    pipe_ = nullptr;
    return last;
  }

 private:
  std::string go_;
  FILE* pipe_ = nullptr;
};

// The bridge's query beside a Python program that commits a row every few
// milliseconds: no request fails, and each count is one the writer had at
// some moment (its counts run from the first to the last, one by one).
TEST_F(SqliteEngine, ReadsBesideAWriterNeverFail) {
  for (const char* mode : {"rollback", "wal"}) {
    std::string db = Path(std::string(mode) + ".db");
    Beside writer("SQLite/busy_writer.py", {"writer", mode, db, db + ".go"}, db + ".go");
    long first = 0, last = 0, before = 0;
    ASSERT_EQ(sscanf(writer.Line().c_str(), "ready %ld", &first), 1) << mode;
    ConnectionRecord c = Conn("sqlite", db);
    for (int i = 0; i < 30; i++) {
      ExecutionResult r;
      ASSERT_TRUE(Exec(c, "query", "SELECT count(*) AS n FROM t", &r)) << mode << ": " << S(r.summary);
      long n = atol(S(r.rows).c_str() + 3);  // [["N"]]
      EXPECT_GE(n, before) << mode;
      before = n;
    }
    ASSERT_EQ(sscanf(writer.Finish().c_str(), "done %ld", &last), 1) << mode;
    EXPECT_GE(before, first);
    EXPECT_LE(before, last);
    EXPECT_EQ(Sqlite3(db, "PRAGMA integrity_check;"), "ok\n");
  }
}

// A read that another program's lock holds off past the busy wait fails
// with a summary that names the lock, not the statement's syntax.
TEST_F(SqliteEngine, LockedFileHasItsOwnSummary) {
  const int32_t wait = zulvar::ZSQLite::DefaultBusyWait();
  zulvar::ZSQLite::SetDefaultBusyWait(50);
  const std::string db = Path("locked.db");
  Sqlite3(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1),(2),(3);");
  const ConnectionRecord c = Conn("sqlite", db);
  ExecutionResult r;
  // A deferred transaction's handle stays open holding nothing.
  ASSERT_TRUE(Exec(c, "begin", "", &r)) << S(r.summary);
  {
    Beside holder("SQLite/lock_holder.py", {"exclusive", db, db + ".go"}, db + ".go");
    ASSERT_EQ(holder.Line(), "ready\n");
    EXPECT_FALSE(Exec(c, "query", "SELECT count(*) FROM t", &r));
    EXPECT_EQ(S(r.summary), "SQLite 数据库正被其他程序锁定, 等待超时: SELECT count(*) FROM t (database is locked)");
    ASSERT_TRUE(Exec(c, "rollback", "", &r)) << S(r.summary);
    // A new request cannot even read the header.
    EXPECT_FALSE(Exec(c, "count", "t", &r));
    EXPECT_EQ(S(r.summary), "SQLite 数据库正被其他程序锁定, 等待超时: " + db + " (database is locked)");
    EXPECT_EQ(holder.Finish(), "done\n");
  }
  zulvar::ZSQLite::SetDefaultBusyWait(wait);
  ASSERT_TRUE(Exec(c, "query", "SELECT count(*) FROM t", &r)) << S(r.summary);
  EXPECT_EQ(S(r.rows), R"([["4"]])");
}

// A COMMIT refused for another program's read lock, as an action and as
// SQL text: the transaction stays open with its row (its handle cached),
// the reason says so, and once the reader is gone COMMIT commits.
TEST_F(SqliteEngine, CommitRefusedForAReaderKeepsTheTransaction) {
  const int32_t wait = zulvar::ZSQLite::DefaultBusyWait();
  zulvar::ZSQLite::SetDefaultBusyWait(50);
  const std::string db = Path("shared.db");
  Sqlite3(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1);");
  const ConnectionRecord c = Conn("sqlite", db);
  ExecutionResult r;
  ASSERT_TRUE(Exec(c, "begin", "", &r)) << S(r.summary);
  ASSERT_TRUE(Exec(c, "execute", "INSERT INTO t VALUES(2)", &r)) << S(r.summary);
  {
    Beside reader("SQLite/lock_holder.py", {"share", db, db + ".go"}, db + ".go");
    ASSERT_EQ(reader.Line(), "ready\n");
    const std::string why = " (database is locked; the transaction is still open: COMMIT again, or ROLLBACK)";
    EXPECT_FALSE(Exec(c, "commit", "", &r));
    EXPECT_EQ(S(r.summary), "SQLite 数据库正被其他程序锁定, 等待超时: commit" + why);
    EXPECT_FALSE(Exec(c, "query", "COMMIT", &r));
    EXPECT_EQ(S(r.summary), "SQLite 数据库正被其他程序锁定, 等待超时: COMMIT" + why);
    EXPECT_EQ(SqliteCachedHandleCount(), 1);
    ASSERT_TRUE(Exec(c, "query", "SELECT count(*) FROM t", &r)) << S(r.summary);
    EXPECT_EQ(S(r.rows), R"([["2"]])");
    EXPECT_EQ(reader.Finish(), "done\n");
  }
  zulvar::ZSQLite::SetDefaultBusyWait(wait);
  ASSERT_TRUE(Exec(c, "commit", "", &r)) << S(r.summary);
  EXPECT_EQ(SqliteCachedHandleCount(), 0);
  EXPECT_EQ(Sqlite3(db, "SELECT group_concat(a) FROM t; PRAGMA integrity_check;"), "1,2\nok\n");
}

// A deferred BEGIN takes nothing until its first statement, as sqlite3:
// the open, empty transaction blocks no other program (sqlite3 with no
// busy wait commits beside it), and that commit is seen by the
// transaction's first INSERT, in rollback-journal and WAL mode.
TEST_F(SqliteEngine, DeferredBeginTakesNothingUntilItsFirstStatement) {
  for (const char* mode : {"delete", "wal"}) {
    std::string db = Path(std::string(mode) + ".db");
    Sqlite3(db, std::string("PRAGMA journal_mode=") + mode + "; CREATE TABLE t(a);");
    ConnectionRecord c = Conn("sqlite", db);
    ExecutionResult r;
    ASSERT_TRUE(Exec(c, "begin", "", &r)) << mode << ": " << S(r.summary);
    EXPECT_EQ(Sqlite3(db, ".timeout 0\nINSERT INTO t VALUES(1); SELECT count(*) FROM t;"), "1\n") << mode;
    ASSERT_TRUE(Exec(c, "execute", "INSERT INTO t VALUES(2)", &r)) << mode << ": " << S(r.summary);
    ASSERT_TRUE(Exec(c, "query", "SELECT count(*) FROM t", &r)) << mode << ": " << S(r.summary);
    EXPECT_EQ(S(r.rows), R"([["2"]])") << mode;
    ASSERT_TRUE(Exec(c, "commit", "", &r)) << mode << ": " << S(r.summary);
    EXPECT_EQ(Sqlite3(db, "SELECT group_concat(a) FROM t; PRAGMA integrity_check;"), "1,2\nok\n") << mode;
    // ROLLBACK of a transaction that read nothing puts nothing back.
    ASSERT_TRUE(Exec(c, "begin", "", &r));
    EXPECT_EQ(Sqlite3(db, ".timeout 0\nINSERT INTO t VALUES(3); SELECT count(*) FROM t;"), "3\n") << mode;
    ASSERT_TRUE(Exec(c, "rollback", "", &r)) << S(r.summary);
    EXPECT_EQ(Sqlite3(db, "SELECT group_concat(a) FROM t;"), "1,2,3\n") << mode;
  }
}

// A UTF-16 database made by sqlite3 is refused by every engine with the
// reason, never answered with a wrong "no such table".
TEST_F(SqliteEngine, Utf16FilesAreRefusedWithTheReason) {
  struct Case {
    const char* pragma;
    const char* reason;
  } cases[] = {
      {"UTF-16le", "the database stores its text as UTF-16le; this engine reads UTF-8 databases only"},
      {"UTF-16be", "the database stores its text as UTF-16be; this engine reads UTF-8 databases only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pragma);
    std::string file = Path(std::string(c.pragma) + ".db");
    Sqlite3(file, std::string("PRAGMA encoding='") + c.pragma + "'; CREATE TABLE t(a); INSERT INTO t VALUES('x');");
    ASSERT_EQ(Sqlite3(file, "PRAGMA encoding;"), std::string(c.pragma) + "\n");
    std::string before = ztest::ReadFile(file);
    ConnectionRecord conn = Conn("sqlite", file);
    ExecutionResult r;
    EXPECT_FALSE(Exec(conn, "query", "SELECT a FROM t", &r));
    EXPECT_EQ(S(r.summary), "无法加载本地 SQLite 文件: " + file + " (" + c.reason + ")");
    ZString items, summary, error;
    EXPECT_FALSE(ExploreConnection(conn, ZString(""), ZString(""), &items, &summary, &error));
    EXPECT_EQ(S(error), "无法打开 SQLite 文件: " + file + " (" + c.reason + ")");
    EXPECT_FALSE(TestConnection(conn, ZString(""), &summary, &error));
    EXPECT_EQ(S(error), std::string("无法加载 SQLite 文件 (文件不存在或非标准 SQLite 3 格式) (") + c.reason + ")");
    EXPECT_EQ(ztest::ReadFile(file), before);
  }
}

TEST(SqliteColumns, NamesFromTheSelectList) {
  struct Case {
    const char* sql;
    int count;
    const char* columns;
  } cases[] = {
      {"SELECT id, name AS n, count(*) FROM t", 3, R"(["id","n","col_3"])"},
      {"select * from t", 3, R"(["col_1","col_2","col_3"])"},
      {"SELECT t.a, (SELECT 1 FROM u) AS sub, 'x,y' lit FROM t", 3, R"(["a","sub","lit"])"},
      {"WITH c AS (SELECT z FROM q) SELECT a, b FROM c", 2, R"(["a","b"])"},
      {"SELECT a", 3, R"(["a","col_2","col_3"])"},
      {"SELECT a FROM t", 0, "[]"},
      {"VALUES(1)", 1, R"(["col_1"])"},
  };
  for (const Case& c : cases) {
    ZString out;
    ColumnsFromSelectList(c.sql, c.count, &out);
    EXPECT_EQ(std::string(out.Data()), c.columns) << c.sql;
  }
}

TEST(SqliteColumns, QueryStatementsAreSelectAndWith) {
  EXPECT_TRUE(IsQueryStatement("  select 1"));
  EXPECT_TRUE(IsQueryStatement("\nWITH(x) AS (SELECT 1) SELECT 1"));
  EXPECT_TRUE(IsQueryStatement("SELECT;"));
  EXPECT_FALSE(IsQueryStatement("SELECTx"));
  EXPECT_FALSE(IsQueryStatement("EXPLAIN SELECT 1"));
  EXPECT_FALSE(IsQueryStatement("PRAGMA x"));
  EXPECT_FALSE(IsQueryStatement("VALUES(1)"));
}

TEST(ExecuteEntry, TypesAndNullResult) {
  ConnectionRecord c;
  EXPECT_FALSE(ExecuteConnection(c, ZString(""), ZString(""), ZString(""), ZString(""), ZString(""), nullptr));
  c.typeKey = "nosuch";
  ExecutionResult r;
  r.durationMs = 99;
  EXPECT_FALSE(ExecuteConnection(c, ZString(""), ZString(""), ZString(""), ZString(""), ZString(""), &r));
  EXPECT_EQ(std::string(r.summary.Data()), "未知的数据库类型: nosuch");
  EXPECT_EQ(std::string(r.status.Data()), "ERROR");
  EXPECT_EQ(r.durationMs, 0);
  // A registry type without a branch fails plainly; none pretends success.
  for (int i = 0; i < DbTypeCount(); i++) {
    const DbType* type = DbTypeAt(i);
    if (FindEngineBranch(ZString(type->key))) continue;
    c.typeKey = type->key;
    EXPECT_FALSE(ExecuteConnection(c, ZString(""), ZString(""), ZString(""), ZString(""), ZString(""), &r));
    EXPECT_EQ(std::string(r.summary.Data()), std::string("数据库类型尚未支持: ") + type->key);
  }
}

}  // namespace
