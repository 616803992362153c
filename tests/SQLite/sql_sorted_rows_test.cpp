// ORDER BY, DISTINCT and GROUP BY over far more rows than the sort bound:
// the rows go through the bounded sorter (which spills to its temporary
// file), the answers equal sqlite3's, and the sorter's peak stays near the
// bound. A GROUP BY of more groups than the hash table once reached answers
// through zdev.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

constexpr int64_t kSortBound = 64 * 1024;

// The engine's sort bound for one test, put back after it.
struct SortBound {
  int64_t saved = ZSqlSorter::DefaultBound();
  explicit SortBound(int64_t bytes) { ZSqlSorter::SetDefaultBound(bytes); }
  ~SortBound() { ZSqlSorter::SetDefaultBound(saved); }
};

// 20,000 rows of about 120 bytes: ties in every sort key, texts that differ
// only in case under a NOCASE column, NULLs and mixed types in n.
const char* kFixture =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, s TEXT COLLATE NOCASE, b TEXT, r REAL, n);\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<20000)\n"
    "INSERT INTO t SELECT x, x % 37, CASE x % 3 WHEN 0 THEN 'Key' ELSE 'key' END || (x % 501),\n"
    "  printf('b%05d-%.*c', (x * 7919) % 6007, 80, 'z'), x * 0.25,\n"
    "  CASE x % 5 WHEN 0 THEN NULL WHEN 1 THEN x % 11 WHEN 2 THEN 'n' || (x % 13) ELSE (x % 9) + 0.5 END FROM c;\n";

// Rows as sqlite3's list mode prints them, each ended by a newline.
std::string Answer(ZSQLite& db, const std::string& sql) {
  std::string out;
  auto add = [](int64_t, const ZSqlValue* v, int32_t n, void* ctx) {
    std::string& s = *static_cast<std::string*>(ctx);
    for (int32_t i = 0; i < n; i++) {
      if (i) s += "|";
      if (v[i].type == kSqlInteger) {
        s += std::to_string(v[i].integer);
      } else if (v[i].type == kSqlReal) {
        char text[64];
        bool integral = std::fabs(v[i].real) < 1e15 && v[i].real == std::trunc(v[i].real);
        std::snprintf(text, sizeof text, integral ? "%.1f" : "%.15g", v[i].real);
        s += text;
      } else if (v[i].type != kSqlNull) {
        s += std::string(reinterpret_cast<const char*>(v[i].bytes.Data()), static_cast<size_t>(v[i].bytes.Size()));
      }
    }
    s += "\n";
    return true;
  };
  if (!ZSQLiteSQL::Query(&db, sql.c_str(), add, &out)) return std::string("ERROR: ") + db.LastError().Data();
  return out;
}

}  // namespace

TEST(SqlSortedRows, SortsDistinctAndGroupsPastTheBoundAgreeWithSqlite3) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  const std::string path = dir.File("sort.db");
  ASSERT_TRUE(MakeWithSqlite3(path, kFixture));
  SortBound bound(kSortBound);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  const char* const queries[] = {
      // ORDER BY: a NOCASE column, DESC, mixed types with NULLs; ties keep
      // scan order (the last key makes sqlite3's order total).
      "SELECT id, s FROM t ORDER BY s, id",
      "SELECT id, g, b FROM t ORDER BY g DESC, b, id",
      "SELECT n, id FROM t ORDER BY n DESC, id",
      // OFFSET and LIMIT beyond the running top list's reach.
      "SELECT id, r FROM t ORDER BY b DESC, id LIMIT 150000 OFFSET 19990",
      "SELECT id FROM t ORDER BY g, id LIMIT 120000 OFFSET 3",
      // DISTINCT: the first row of equal ones in scan order survives ('Key1'
      // and 'key1' are equal under NOCASE); with and without ORDER BY.
      "SELECT DISTINCT s FROM t",
      "SELECT DISTINCT g, s FROM t",
      "SELECT DISTINCT n FROM t ORDER BY n",
      "SELECT DISTINCT b, g FROM t ORDER BY g DESC, b",
      // GROUP BY with more groups than the hash table's bound: key order,
      // NULL first, NOCASE groups, HAVING, ORDER BY an aggregate (ties in
      // descending key order), OFFSET and LIMIT.
      "SELECT b, count(*), sum(id), min(s), max(r) FROM t GROUP BY b",
      "SELECT n, g, count(*), total(id) FROM t GROUP BY n, g",
      "SELECT s, g, count(*) FROM t GROUP BY s, g HAVING count(*) > 2",
      "SELECT b, count(*) AS c FROM t GROUP BY b ORDER BY c DESC LIMIT 40",
      "SELECT b, max(id) FROM t GROUP BY b ORDER BY b DESC LIMIT 5 OFFSET 4000",
      "SELECT s, b, max(id) FROM t GROUP BY s, b ORDER BY s, b LIMIT 5",
  };
  for (const char* sql : queries) {
    ZSqlSorter::ResetHighestPeak();
    const std::string got = Answer(db, sql);
    EXPECT_EQ(got, Sqlite(path, std::string(sql) + ";")) << sql;
    // Every row went through the sorter, which held no more than about
    // its bound (the buffer, one write chunk and the merge's windows).
    EXPECT_GE(ZSqlSorter::HighestPeak(), kSortBound / 2) << sql;
    EXPECT_LE(ZSqlSorter::HighestPeak(), 4 * kSortBound) << sql;
  }
}

// ORDER BY ... LIMIT n OFFSET m keeps a running top list of n + m rows:
// bounded in bytes by the sort bound like the sorter. Lists whose rows
// outgrow it (a large OFFSET, wide rows) hand their rows to the sorter
// mid-walk; the answers equal sqlite3's, ties still in scan order.
TEST(SqlSortedRows, TopListPastTheBoundGoesToTheSorter) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  const std::string path = dir.File("top.db");
  ASSERT_TRUE(MakeWithSqlite3(path, kFixture));
  SortBound bound(kSortBound);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  struct Case {
    const char* sql;
    const char* oracle;  // sqlite3's query when ties need a total order
    bool sorter;         // the list outgrows the bound
  } cases[] = {
      {"SELECT * FROM t ORDER BY b, id LIMIT 100 OFFSET 3000", nullptr, true},
      {"SELECT id, b FROM t ORDER BY g DESC LIMIT 50 OFFSET 900", "SELECT id, b FROM t ORDER BY g DESC, id LIMIT 50 OFFSET 900", true},
      {"SELECT id, s FROM t ORDER BY s LIMIT 20 OFFSET 19975", "SELECT id, s FROM t ORDER BY s, id LIMIT 20 OFFSET 19975", true},
      {"SELECT id, r FROM t ORDER BY n DESC, id LIMIT 7 OFFSET 30", nullptr, false},
  };
  for (const Case& c : cases) {
    ZSqlSorter::ResetHighestPeak();
    SqlResetTopListHighest();
    const std::string got = Answer(db, c.sql);
    EXPECT_EQ(got, Sqlite(path, std::string(c.oracle ? c.oracle : c.sql) + ";")) << c.sql;
    // The list never held much more than the bound (one row past it).
    EXPECT_GT(SqlTopListHighestBytes(), 0) << c.sql;
    EXPECT_LE(SqlTopListHighestBytes(), kSortBound + 1024) << c.sql;
    EXPECT_EQ(ZSqlSorter::HighestPeak() > 0, c.sorter) << c.sql;
    EXPECT_LE(ZSqlSorter::HighestPeak(), 4 * kSortBound) << c.sql;
  }
}

// More groups than 2^22 (where the group table's growth once stopped at
// its limit, a slot count its probe could not cover): the query answers,
// through zdev as a user runs it.
TEST(SqlSortedRows, FourMillionGroupsAnswerThroughZdev) {
  // A question of scale, not of memory safety: the smaller group tests take
  // the same paths under the sanitizers.
  if (ztest::UnderSanitizer()) GTEST_SKIP() << "run in the optimised pass";
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  const std::string path = dir.File("groups.db");
  ASSERT_TRUE(MakeWithSqlite3(path,
                              "CREATE TABLE t(a INTEGER, b INT);\n"
                              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<4200000)\n"
                              "INSERT INTO t SELECT x, x % 3 FROM c;\n"));
  const std::string zdev = ztest::ShellQuote(ztest::BinaryDir() + "/bin/zdev") + " sql " + ztest::ShellQuote(path);
  std::string out;
  ASSERT_EQ(ztest::RunCommand(zdev + " \"SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1\" 2>&1", &out), 0)
      << out;
  EXPECT_EQ(out, "[]\n");
  ASSERT_EQ(ztest::RunCommand(zdev + " \"SELECT a, count(*) AS n FROM t GROUP BY a LIMIT 2 OFFSET 4199998\" 2>&1",
                              &out),
            0)
      << out;
  EXPECT_EQ(out, "[{\"a\":4199999,\"n\":1},{\"a\":4200000,\"n\":1}]\n");
}
