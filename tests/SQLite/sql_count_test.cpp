// count(*) of a whole table, which the engine answers by counting the cells
// of a tree (an index's, when one holds every row) without reading rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSqlValue;

namespace {

// Wide rows beside narrow index entries, so that an index is the cheaper
// tree to count: a partial index holds fewer than every row, and taking it
// would show in p's count.
const char* kFixture =
    "PRAGMA page_size=512;\n"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, u TEXT UNIQUE, pad TEXT);\n"
    "CREATE INDEX tk ON t(k);\n"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<3000)\n"
    "INSERT INTO t SELECT x, x % 17, CASE WHEN x % 4 = 0 THEN NULL ELSE 'u' || x END, printf('%.*c', 120, 'p') FROM n;\n"
    "CREATE TABLE p(id INTEGER PRIMARY KEY, k INT, s TEXT, pad TEXT);\n"
    "CREATE INDEX pk_part ON p(k) WHERE k > 10;\n"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<2500)\n"
    "INSERT INTO p SELECT x, x % 13, 'S' || x, printf('%.*c', 150, 'q') FROM n;\n"
    "CREATE TABLE c(id INTEGER PRIMARY KEY, s TEXT, pad TEXT);\n"
    "CREATE INDEX cs ON c(s COLLATE NOCASE DESC);\n"
    "CREATE INDEX ce ON c(id + 1);\n"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1200)\n"
    "INSERT INTO c SELECT x, char(65 + x % 26, 97 + x % 7), printf('%.*c', 90, 'r') FROM n;\n"
    "CREATE TABLE plain(a, b);\n"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<2000)\n"
    "INSERT INTO plain SELECT x, printf('%.*c', x % 200, 'b') FROM n;\n"
    "CREATE TABLE w(a INT, b TEXT, c INT, PRIMARY KEY(c, a)) WITHOUT ROWID;\n"
    "CREATE INDEX wb ON w(b);\n"
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1500)\n"
    "INSERT INTO w SELECT x, printf('w%d %.*c', x, x % 60, 'z'), x % 9 FROM n;\n"
    "CREATE TABLE empty(a INTEGER PRIMARY KEY, b UNIQUE);\n"
    "CREATE INDEX eb ON empty(b, a);\n";

const char* const kTables[] = {"t", "p", "c", "plain", "w", "empty"};

// The answer of one query, each row's values joined by "|", as sqlite3
// prints them; "ERROR: " and the reason when it fails.
std::string Answer(ZSQLite& db, const std::string& sql) {
  std::string out;
  auto add = [](int64_t, const ZSqlValue* v, int32_t n, void* ctx) {
    std::string& s = *static_cast<std::string*>(ctx);
    for (int32_t i = 0; i < n; i++) {
      zulvar::ZString t;
      v[i].ToText(t);
      s += (i ? "|" : "") + std::string(t.Data(), t.Length());
    }
    s += "\n";
    return true;
  };
  if (!zulvar::ZSQLiteSQL::Query(&db, sql.c_str(), add, &out)) return std::string("ERROR: ") + db.LastError().Data();
  return out;
}

std::string Counts(const std::string& table) {
  return "SELECT count(*) FROM " + table + ";\nSELECT count(*), count(*) FROM " + table + ";\n";
}

}  // namespace

TEST(SqlCount, WholeTableCountsEqualSqlite3) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("count.db");
  ASSERT_TRUE(MakeWithSqlite3(path, kFixture));
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  for (const char* table : kTables) {
    std::string expected = Sqlite(path, Counts(table));
    std::string got = Answer(db, "SELECT count(*) FROM " + std::string(table));
    got += Answer(db, "SELECT count(*), count(*) FROM " + std::string(table));
    EXPECT_EQ(got, expected) << table;
  }
  // After our own changes, saved: the indexes' cells still count the rows.
  uint64_t affected = 0;
  for (const char* sql : {"DELETE FROM t WHERE id % 5 = 0", "INSERT INTO t(k, u, pad) VALUES (3, 'new', 'x')",
                          "DELETE FROM p WHERE k = 12", "DELETE FROM c WHERE id > 1000"})
    ASSERT_TRUE(zulvar::ZSQLiteSQL::Execute(&db, sql, &affected)) << sql << ": " << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  ASSERT_EQ(IntegrityCheck(path), "ok\n");
  for (const char* table : {"t", "p", "c"}) {
    ZSQLite again;
    ASSERT_TRUE(again.Open(path.c_str()));
    std::string sql = "SELECT count(*) FROM " + std::string(table);
    EXPECT_EQ(Answer(again, sql), Sqlite(path, sql + ";")) << table;
  }
}

// A count reads the tree it counts with the walk's checks: a leaf whose
// page kind is damaged is refused, whether the tree is the table's or the
// index that holds every row.
TEST(SqlCount, DamagedLeafOfTheCountedTreeIsRefused) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("count.db");
  ASSERT_TRUE(MakeWithSqlite3(path, kFixture));
  struct Case {
    std::vector<std::string> trees;  // each has one leaf damaged
    const char* table;               // whose count reads one of them
  };
  const Case cases[] = {
      {{"tk", "sqlite_autoindex_t_1"}, "t"},  // the table itself is sound: an index was counted
      {{"plain"}, "plain"},
      {{"w"}, "w"},
  };
  const std::string bytes = ztest::ReadFile(path);
  for (const Case& c : cases) {
    std::string damaged = bytes;
    std::vector<std::string> refusals;
    for (const std::string& tree : c.trees) {
      std::string leaf = Sqlite(path, "SELECT pageno FROM dbstat WHERE name = '" + tree +
                                          "' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 1;");
      int page = atoi(leaf.c_str());
      ASSERT_GT(page, 1) << tree;
      damaged[static_cast<size_t>(page - 1) * 512] = 0x07;  // no kind of page
      refusals.push_back("ERROR: database disk image is malformed (page " + std::to_string(page) + ")");
    }
    std::string copy = dir.File(std::string("damaged-") + c.table + ".db");
    ztest::WriteFile(copy, damaged);
    ZSQLite db;
    ASSERT_TRUE(db.Open(copy.c_str()));
    std::string got = Answer(db, std::string("SELECT count(*) FROM ") + c.table);
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), got), refusals.end()) << c.table << ": " << got;
    EXPECT_EQ(db.CountRows(c.table), -1) << c.table;
    EXPECT_EQ(ztest::ReadFile(copy), damaged);
  }
}
