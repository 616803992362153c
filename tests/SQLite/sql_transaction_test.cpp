// Transactions and savepoints run as statements, side by side with sqlite3
// on copies of one file: nested savepoints, ROLLBACK TO (which keeps the
// savepoint), RELEASE (which merges into the enclosing one), a failed
// statement inside a transaction, schema changes rolled back to. Each
// script saves as zdev does (after every statement outside a transaction);
// the file must then hold what sqlite3's holds (sqldiff empty), pass
// integrity_check, and, where the script changes rows only, differ from the
// original in about as many pages as sqlite3's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

// Over 1 MiB, so that the file is read lazily and the marks hold a lazily
// read image; a UNIQUE column, an index and a second small table.
const char* kBase =
    "PRAGMA page_size=1024;\n"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT UNIQUE, s TEXT);\n"
    "CREATE INDEX ts ON t(s);\n"
    "CREATE TABLE small(k TEXT, v);\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<6000)\n"
    "INSERT INTO t SELECT x, x, printf('row-%06d-', x) || hex(zeroblob(90)) FROM c;\n"
    "INSERT INTO small VALUES ('one', 1), ('two', 2);\n";

struct Script {
  const char* name;
  // Statements; one starting with '!' must fail (in sqlite3 too).
  std::vector<const char*> statements;
  // The saved file differs from the original in about as many pages as
  // sqlite3's (false where a schema change rebuilds the file).
  bool pagesAsSqlite3;
};

std::vector<Script> Scripts() {
  return {
      {"nested savepoints, rollback to the inner one, release the outer",
       {"SAVEPOINT a", "UPDATE t SET s = 'first' WHERE id = 100", "SAVEPOINT b",
        "INSERT INTO t VALUES (7001, 7001, 'gone')", "UPDATE t SET s = 'gone too' WHERE id = 3000", "ROLLBACK TO b",
        "INSERT INTO t VALUES (7002, 7002, 'kept')", "RELEASE a"},
       true},
      {"rollback to keeps the savepoint, used twice",
       {"BEGIN", "UPDATE t SET s = 'kept' WHERE id = 5", "SAVEPOINT s", "DELETE FROM t WHERE id = 6",
        "ROLLBACK TO s", "DELETE FROM t WHERE id = 7", "ROLLBACK TO s", "UPDATE t SET a = -8 WHERE id = 8",
        "RELEASE s", "COMMIT"},
       true},
      {"release merges into the enclosing savepoint",
       {"BEGIN", "SAVEPOINT a", "UPDATE t SET s = 'x' WHERE id = 10", "SAVEPOINT b",
        "UPDATE t SET s = 'y' WHERE id = 4000", "RELEASE b", "ROLLBACK TO a", "UPDATE t SET s = 'z' WHERE id = 11",
        "COMMIT"},
       true},
      {"a failed statement inside a transaction undoes itself only",
       {"BEGIN", "UPDATE t SET s = 'before' WHERE id = 20", "!INSERT INTO t VALUES (7003, 21, 'duplicate a')",
        "!UPDATE t SET a = 30 WHERE id IN (31, 32)", "DELETE FROM t WHERE id = 22", "COMMIT"},
       true},
      {"rollback of the whole transaction, then a change",
       {"BEGIN", "DELETE FROM t WHERE id > 5000", "SAVEPOINT s", "UPDATE t SET s = 'no' WHERE id < 50", "ROLLBACK",
        "UPDATE small SET v = 3 WHERE k = 'two'"},
       true},
      {"schema changes rolled back to, row changes kept",
       {"BEGIN", "UPDATE t SET s = 'kept' WHERE id = 1", "SAVEPOINT s", "CREATE TABLE x(y)",
        "INSERT INTO x VALUES (1)", "DROP TABLE small", "ROLLBACK TO s", "INSERT INTO small VALUES ('three', 3)",
        "COMMIT"},
       true},
      {"a schema change kept, then rows rolled back over the new image",
       {"BEGIN", "CREATE TABLE x(y)", "SAVEPOINT s", "INSERT INTO x VALUES (1)", "UPDATE t SET s = 'no' WHERE id = 2",
        "ROLLBACK TO s", "INSERT INTO x VALUES (2)", "COMMIT"},
       false},
      {"many pages edited under a savepoint, rolled back",
       {"BEGIN", "UPDATE t SET s = 'tenth' WHERE id % 10 = 0", "SAVEPOINT s", "UPDATE t SET s = 'again' WHERE id % 10 = 0",
        "DELETE FROM t WHERE id % 7 = 0", "ROLLBACK TO s", "DELETE FROM t WHERE id % 500 = 1", "COMMIT"},
       false},
  };
}

int DifferingPages(const std::string& a, const std::string& b, int pageSize) {
  std::string x = ztest::ReadFile(a), y = ztest::ReadFile(b);
  size_t pages = (std::max(x.size(), y.size()) + pageSize - 1) / pageSize;
  int n = 0;
  for (size_t p = 0; p < pages; p++) {
    size_t at = p * pageSize;
    std::string u = at < x.size() ? x.substr(at, pageSize) : "", v = at < y.size() ? y.substr(at, pageSize) : "";
    if (u != v) n++;
  }
  return n;
}

TEST(SqlTransaction, ScriptsAgreeWithSqlite3) {
  TempDir dir;
  std::string base = dir.File("base.db");
  int status = 0;
  Sqlite(base, kBase, &status);
  ASSERT_EQ(status, 0);
  for (const Script& script : Scripts()) {
    SCOPED_TRACE(script.name);
    std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
    CopyFile(base, ours);
    CopyFile(base, theirs);
    std::string sql;
    ZSQLite db;
    ASSERT_TRUE(db.Open(ours.c_str()));
    ASSERT_TRUE(ZSQLiteTestAccess::ReadsLazily(db));
    for (const char* s : script.statements) {
      bool mustFail = s[0] == '!';
      const char* stmt = mustFail ? s + 1 : s;
      sql += std::string(stmt) + ";\n";
      bool ok = ZSQLiteSQL::Execute(&db, stmt, nullptr);
      EXPECT_EQ(ok, !mustFail) << stmt << ": " << db.LastError().Data();
      if (!db.InTransaction() && db.SavepointCount() == 0) {
        ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
      }
    }
    Sqlite(theirs, sql);
    EXPECT_EQ(SqlDiff(ours, theirs), "");
    EXPECT_EQ(IntegrityCheck(ours), "ok\n");
    // The save wrote the pages the changes touched, as sqlite3 does, and
    // not a rebuilt file.
    if (script.pagesAsSqlite3) {
      EXPECT_LE(DifferingPages(base, ours, 1024), DifferingPages(base, theirs, 1024) + 2);
    }
  }
}

// The same marks over a file with a log: the log's pages are part of what
// a savepoint puts back.
TEST(SqlTransaction, SavepointsOverALog) {
  TempDir dir;
  std::string src = dir.File("src.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  int status = 0;
  Sqlite(src, "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT);\nINSERT INTO t VALUES (1, 'a'), (2, 'b');\n", &status);
  ASSERT_EQ(status, 0);
  // The file and its log copied while the connection that wrote the log is
  // still open (closing it would fold the log into the file).
  std::string py = dir.File("wal.py");
  ztest::WriteFile(py,
                   "import shutil, sqlite3, sys\n"
                   "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                   "c.execute('PRAGMA journal_mode=WAL')\n"
                   "c.execute(\"UPDATE t SET s = 'log' WHERE id = 1\")\n"
                   "c.execute(\"INSERT INTO t VALUES (3, 'c')\")\n"
                   "for x in ('', '-wal'):\n"
                   "    shutil.copy(sys.argv[1] + x, sys.argv[2] + x)\n");
  ASSERT_EQ(ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(py) + " " + ztest::ShellQuote(src) + " " +
                              ztest::ShellQuote(ours)),
            0);
  CopyFile(ours, theirs);
  CopyFile(ours + "-wal", theirs + "-wal");
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  ASSERT_GT(db.WalPageCount(), 0);
  const char* statements[] = {"BEGIN", "SAVEPOINT s", "UPDATE t SET s = 'gone' WHERE id = 3", "DELETE FROM t WHERE id = 1",
                              "ROLLBACK TO s", "UPDATE t SET s = 'kept' WHERE id = 2", "COMMIT"};
  std::string sql;
  for (const char* s : statements) {
    ASSERT_TRUE(ZSQLiteSQL::Execute(&db, s, nullptr)) << s << ": " << db.LastError().Data();
    sql += std::string(s) + ";\n";
  }
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  Sqlite(theirs, sql);
  EXPECT_EQ(SqlDiff(ours, theirs), "");
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
}

}  // namespace
