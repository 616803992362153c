// UPDATE and DELETE of many rows with the statement's rows far larger than
// the sort buffer and the page cache: the rows spill, the changes equal
// sqlite3's (sqldiff empty, integrity_check ok), the engine's peaks stay
// near their bounds, the file's change counter steps once per statement, a
// UNIQUE conflict late in the statement is refused with sqlite3's words and
// changes nothing, and rows the page editor gives back midway reach the
// rebuild whole.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

constexpr int64_t kSortBound = 64 * 1024;
constexpr int64_t kCacheBound = 256 * 1024;
constexpr int kRows = 60000;  // about 7 MiB of rows

std::string Rows(const std::string& table) {
  return "BEGIN;\nWITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" + std::to_string(kRows) +
         ")\nINSERT INTO " + table + " SELECT x, x * 2, x % 7, printf('row-%06d-', x) || hex(zeroblob(40)) FROM c;\n" +
         "COMMIT;\n";
}

uint32_t ChangeCounter(const std::string& path) {
  std::string bytes = ztest::ReadFile(path);
  if (bytes.size() < 28) return 0;
  uint32_t v = 0;
  for (int i = 24; i < 28; i++) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return v;
}

// The engine's sort bound for one test, put back after it.
struct SortBound {
  int64_t saved = ZSqlSorter::DefaultBound();
  explicit SortBound(int64_t bytes) {
    ZSqlSorter::SetDefaultBound(bytes);
    ZSqlSorter::ResetHighestPeak();
  }
  ~SortBound() { ZSqlSorter::SetDefaultBound(saved); }
};

}  // namespace

TEST(StorageBulkChange, ManyRowsChangedInBoundedMemoryAgreeWithSqlite3) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(base,
                              "PRAGMA page_size=4096;\n"
                              "CREATE TABLE t(id INTEGER PRIMARY KEY, u INT UNIQUE, g INT, s TEXT);\n" +
                                  Rows("t") + "CREATE INDEX tg ON t(g, s);\n",
                              {ours, theirs}));
  SortBound bound(kSortBound);
  ZSQLite db;
  db.SetCacheBound(kCacheBound);
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  // Rows added at the end in one statement: the last leaf splits again and
  // again, and each row must go to the leaf that now holds the end.
  std::string insert = "INSERT INTO t VALUES ";
  for (int i = 1; i <= 45; i++) {
    insert += (i > 1 ? ", (" : "(") + std::to_string(2000000 + i) + ", " + std::to_string(-i) +
              ", 1, 'added-" + std::string(600, 'a' + i % 26) + "')";
  }
  const std::string statements[] = {
      // Every row but a few: new values in both indexes, UNIQUE keys
      // shifted past each other (u = 2x becomes 2x + 1: never taken).
      "UPDATE t SET u = u + 1, g = g * 3, s = 'changed' WHERE id % 10 <> 3",
      "DELETE FROM t WHERE g = 0 OR id % 3 = 1",
      "UPDATE t SET s = 'again' WHERE id > 100",
      // Rows moved past the end: the leaves split as they are appended.
      "UPDATE t SET id = id + 1000000 WHERE id % 10 = 3",
      insert,
  };
  std::string sql;
  for (const std::string& s : statements) {
    const uint32_t before = ChangeCounter(ours);
    uint64_t affected = 0;
    const std::string shown = s.substr(0, 60);
    ASSERT_TRUE(ZSQLiteSQL::Execute(&db, s.c_str(), &affected)) << shown << ": " << db.LastError().Data();
    EXPECT_GE(affected, 45u) << shown;
    ASSERT_TRUE(db.SaveTo(ours.c_str())) << shown << ": " << db.LastError().Data();
    // One statement, one step, however many buffers its rows filled.
    EXPECT_EQ(ChangeCounter(ours), before + 1) << shown;
    sql += s + ";\n";
  }
  // Each statement's rows were several megabytes; the buffer holding them
  // (and the index sorts) kept near the bound, the cache within its own.
  // (The buffer filled: the rows went through it, not around it.)
  EXPECT_GE(ZSqlSorter::HighestPeak(), kSortBound / 2);
  EXPECT_LE(ZSqlSorter::HighestPeak(), 4 * kSortBound);
  EXPECT_LE(db.CachePeakBytes(), kCacheBound + 64 * 4096);
  Sqlite(theirs, sql);
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
}

TEST(StorageBulkChange, LateUniqueConflictRefusesTheWholeStatementLikeSqlite3) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  // u = 2 * id, all even; one last row holds the odd key the row 59000
  // reaches: the conflict comes after 58,999 rows changed.
  ASSERT_TRUE(MakeWithSqlite3(base,
                              "PRAGMA page_size=4096;\n"
                              "CREATE TABLE t(id INTEGER PRIMARY KEY, u INT UNIQUE, g INT, s TEXT);\n" + Rows("t") +
                                  "INSERT INTO t VALUES (" + std::to_string(kRows + 1) + ", 118001, 0, 'last');\n",
                              {ours, theirs}));
  const std::string update = "UPDATE t SET u = u + 1, s = 'x' WHERE id <= " + std::to_string(kRows);
  int status = 0;
  std::string theirsSaid = Sqlite(theirs, update + ";", &status);
  ASSERT_NE(theirsSaid.find("UNIQUE constraint failed: t.u"), std::string::npos) << theirsSaid;

  SortBound bound(kSortBound);
  const std::string original = ztest::ReadFile(ours);
  ZSQLite db;
  db.SetCacheBound(kCacheBound);
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, update.c_str(), nullptr));
  EXPECT_STREQ(db.LastError().Data(), "UNIQUE constraint failed: t.u");
  // Nothing of the statement stays: a later statement and the save see
  // the rows as they were.
  ASSERT_TRUE(ZSQLiteSQL::Execute(&db, "UPDATE t SET g = 1 WHERE id = 1", nullptr)) << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  Sqlite(theirs, "UPDATE t SET g = 1 WHERE id = 1;");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  EXPECT_EQ(ztest::ReadFile(ours).size(), original.size());
}

TEST(StorageBulkChange, RowsTheEditorGivesBackMidwayReachTheRebuildWhole) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  // Rows 1..40000 hold the added column c; the rest were stored before it
  // was added, so the editor cannot make their entries in the index on c
  // and gives the statement back after 10,000 rows changed.
  ASSERT_TRUE(MakeWithSqlite3(base,
                              "PRAGMA page_size=4096;\n"
                              "CREATE TABLE t(id INTEGER PRIMARY KEY, u INT, g INT, s TEXT);\n" + Rows("t") +
                                  "ALTER TABLE t ADD COLUMN c INT DEFAULT 7;\n"
                                  "UPDATE t SET c = 9 WHERE id <= 40000;\n"
                                  "CREATE INDEX tc ON t(c, u);\n",
                              {ours, theirs}));
  SortBound bound(kSortBound);
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  const char* update = "UPDATE t SET u = u + 1, s = 'moved on' WHERE id > 30000";
  uint64_t affected = 0;
  ASSERT_TRUE(ZSQLiteSQL::Execute(&db, update, &affected)) << db.LastError().Data();
  EXPECT_EQ(affected, static_cast<uint64_t>(kRows - 30000));
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  Sqlite(theirs, std::string(update) + ";");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
}
