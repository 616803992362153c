// Schema changes and rebuilds on a file many times larger than the page
// cache's bound: what can be done without holding a table (the ALTERs, a
// new table or index, a dropped table) gives what sqlite3 gives, in a cache
// that stays within its bound and with the same bytes under a bound far
// larger than the file; what would have to hold a whole table or build the
// whole file in memory is refused with the reason, the file unchanged, and
// a refused row keeps sqlite3's words. A schema that outgrows page 1 gets
// its schema table rebuilt alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

constexpr int64_t kBound = 2 << 20;               // the cache bound under test
// A walk's own path and pins, and a read ahead (half the cache) taken
// while the editor holds its pages.
constexpr int64_t kSlack = 64 * 4096 + kBound / 2;
constexpr int64_t kHugeBound = int64_t{1} << 30;  // more than the file: nothing evicted

// About 40 MiB: t (indexed), d (dropped later), e (an index on an
// expression: every row change rebuilds it), each past the bound, a virtual
// table, and a schema whose first page is nearly full, so that a long
// CREATE TABLE text would split it.
std::string BaseScript() {
  std::string s =
      "PRAGMA page_size=4096;\n"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, s TEXT);\n"
      "CREATE TABLE d(id INTEGER PRIMARY KEY, v TEXT);\n"
      "CREATE TABLE e(id INTEGER PRIMARY KEY, a INT NOT NULL CHECK (a > 0), s TEXT);\n"
      "BEGIN;\n"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<200000)\n"
      "INSERT INTO t SELECT x, (x * 7919) % 100000, printf('row-%08d-', x) || hex(zeroblob(60)) FROM c;\n"
      "INSERT INTO d SELECT id, s FROM t WHERE id <= 60000;\n"
      "INSERT INTO e SELECT id, k + 1, s FROM t WHERE id <= 60000;\n"
      "COMMIT;\n"
      "CREATE INDEX tk ON t(k);\n"
      "CREATE INDEX ea ON e(a + 1);\n"
      "CREATE VIRTUAL TABLE v USING fts5(x);\n"
      "INSERT INTO v VALUES ('a row');\n";
  for (int i = 0; i < 18; i++)
    s += "CREATE TABLE pad_" + std::to_string(i) +
         "(a_long_column_name INTEGER, another_long_column_name TEXT, yet_another_column BLOB);\n";
  return s;
}

// Free bytes of page 1 (a leaf of the schema table), from its header.
int FirstPageFree(const std::string& path) {
  std::string b = ztest::ReadFile(path);
  if (b.size() < 4096 || static_cast<unsigned char>(b[100]) != 13) return -1;
  auto u16 = [&](size_t at) { return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]); };
  return u16(105) - (108 + 2 * u16(103));
}

bool RunAndSave(ZSQLite& db, const std::string& path, const std::string& sql) {
  if (!ZSQLiteSQL::Execute(&db, sql.c_str(), nullptr)) {
    ADD_FAILURE() << sql << ": " << db.LastError().Data();
    return false;
  }
  if (!db.SaveTo(path.c_str())) {
    ADD_FAILURE() << sql << " (save): " << db.LastError().Data();
    return false;
  }
  return true;
}

}  // namespace

TEST(StorageRebuildBound, SchemaChangesOfAFileLargerThanTheCacheAgreeWithSqlite3AndRefuseWhatWouldNotFit) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), wide = dir.File("wide.db"),
              theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(base, BaseScript(), {ours, wide, theirs}));
  ASSERT_GT(ztest::ReadFile(ours).size(), 32u << 20);
  int free1 = FirstPageFree(ours);
  ASSERT_GT(free1, 0);
  ASSERT_LT(free1, 1500);

  ZSQLite db;
  db.SetCacheBound(kBound);
  db.SetRebuildBound(0);
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  ASSERT_TRUE(ZSQLiteTestAccess::ReadsLazily(db));

  // Refused: a row change the page editor leaves to a rebuild of e (its
  // index on an expression). Nothing is written.
  std::string bytes = ztest::ReadFile(ours);
  struct Refusal {
    std::string sql, words;
  };
  const std::vector<Refusal> refused = {
      {"UPDATE e SET s = 'x' WHERE id = 5", "cannot rewrite the file: table \"e\" is too large to rebuild in memory"},
      {"DELETE FROM e WHERE id = 6", "cannot rewrite the file: table \"e\" is too large to rebuild in memory"},
      // The first row's own faults keep sqlite3's words.
      {"INSERT INTO e VALUES (7, 1, 'taken')", "UNIQUE constraint failed: e.id"},
      {"INSERT INTO e VALUES (NULL, -1, 'x')", "CHECK constraint failed: a > 0"},
      {"UPDATE e SET a = NULL WHERE id = 8", "NOT NULL constraint failed: e.a"},
      {"UPDATE e SET id = 9 WHERE id = 8", "UNIQUE constraint failed: e.id"},
  };
  for (const Refusal& r : refused) {
    EXPECT_FALSE(ZSQLiteSQL::Execute(&db, r.sql.c_str(), nullptr)) << r.sql;
    EXPECT_NE(std::string(db.LastError().Data()).find(r.words), std::string::npos)
        << r.sql << ": " << db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
    EXPECT_TRUE(ztest::ReadFile(ours) == bytes) << r.sql << " changed the file";
  }
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");

  // Done in bounded memory: the ALTERs (ADD COLUMN trying its rules on every
  // row as it is read), a new table and index, DROP TABLE of a large table
  // and of a virtual table (with its module's tables).
  const std::vector<std::string> statements = {
      "ALTER TABLE t ADD COLUMN z INT CHECK (z IS NULL OR z > 0)",
      "ALTER TABLE t ADD COLUMN y INT NOT NULL DEFAULT 3",
      "ALTER TABLE t RENAME COLUMN s TO s2",
      "CREATE TABLE x(a, b)",
      "ALTER TABLE x RENAME TO x2",
      "DROP TABLE d",
      "DROP TABLE v",
      "CREATE INDEX tks ON t(k, s2)",
      "INSERT INTO t(k, s2) VALUES (5, 'after the changes')",
  };
  ZSQLite big;
  big.SetCacheBound(kHugeBound);
  ASSERT_TRUE(big.Open(wide.c_str())) << big.LastError().Data();
  std::string script;
  for (const std::string& s : statements) {
    script += s + ";\n";
    ASSERT_TRUE(RunAndSave(db, ours, s));
    ASSERT_TRUE(RunAndSave(big, wide, s));
    EXPECT_LE(db.CachePeakBytes(), kBound + kSlack) << s;
    EXPECT_LE(db.EditedBytesInMemory(), kBound + kSlack) << s;
  }
  // The bound changes what is held, never what is written.
  EXPECT_TRUE(ztest::ReadFile(ours) == ztest::ReadFile(wide));
  // A schema row that no longer fits on page 1, still the schema's only
  // leaf: the schema table's tree is built anew (the whole-file rebuild,
  // which a file within the bound takes, would not fit).
  free1 = FirstPageFree(ours);  // (the dropped tables' rows left room)
  std::string longCreate = "CREATE TABLE x3(" + std::string(free1, 'c') + " INT)";
  for (const std::string& s : {longCreate, std::string("CREATE TABLE x4(a)")}) {
    script += s + ";\n";
    ASSERT_TRUE(RunAndSave(db, ours, s));
    EXPECT_LE(db.CachePeakBytes(), kBound + kSlack) << s;
  }
  EXPECT_EQ(static_cast<unsigned char>(ztest::ReadFile(ours)[100]), 5) << "page 1 an interior page";
  Sqlite(theirs, script);
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));

  // An ADD COLUMN whose rule a row breaks is refused on that row, unchanged.
  bytes = ztest::ReadFile(ours);
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, "ALTER TABLE t ADD COLUMN w INT CHECK (w > 0) DEFAULT 0", nullptr));
  EXPECT_NE(std::string(db.LastError().Data()).find("CHECK constraint failed"), std::string::npos)
      << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  EXPECT_TRUE(ztest::ReadFile(ours) == bytes);
}
