// Schema texts with comments, as sqlite3 keeps them verbatim: the columns,
// rules, defaults and index columns are read as sqlite3 reads them, with
// quotes, commas, parentheses and keywords inside a comment counting for
// nothing, and comment marks inside quotes counting as text.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

TEST(StorageSchemaComments, TextsWithCommentsAreReadAsSqlite3ReadsThem) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db"), base = dir.File("base.db");
  ASSERT_TRUE(MakeWithSqlite3(base,
                              "CREATE TABLE t(id INTEGER PRIMARY KEY, -- it's the key, (really)\n"
                              "  b TEXT /* NOT NULL, c UNIQUE ( */ NOT NULL,\n"
                              "  c INT DEFAULT 7 -- a default, then d\n"
                              "  , d TEXT DEFAULT '--not a comment' /* unclosed ' quote */\n"
                              ");\n"
                              "CREATE INDEX tc ON t(/* b, */ c -- the only column\n);\n"
                              "CREATE TABLE u(x /* , y */, \"z--w\" TEXT UNIQUE);\n"
                              "INSERT INTO t(id, b) VALUES (1, 'one');\n"
                              "INSERT INTO u VALUES (1, 'a');\n",
                              {ours, theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  // Each statement's outcome is sqlite3's: the last two break a real rule.
  const struct {
    const char* sql;
    bool ok;
  } cases[] = {
      {"INSERT INTO t(id, b) VALUES (2, 'two')", true},
      {"INSERT INTO t VALUES (3, 'three', 30, 'x')", true},
      {"UPDATE t SET c = c + 1 WHERE id = 1", true},
      {"INSERT INTO u VALUES (2, 'b')", true},
      {"INSERT INTO t(id, c) VALUES (4, 4)", false},  // b NOT NULL
      {"INSERT INTO u VALUES (3, 'a')", false},       // "z--w" UNIQUE
  };
  std::string sql;
  for (const auto& c : cases) {
    bool ok = ZSQLiteSQL::Execute(&db, c.sql, nullptr);
    EXPECT_EQ(ok, c.ok) << c.sql << ": " << db.LastError().Data();
    if (ok) {
      ASSERT_TRUE(db.SaveTo(ours.c_str())) << c.sql << ": " << db.LastError().Data();
      sql += std::string(c.sql) + ";\n";
    }
  }
  int64_t n = -1;
  ASSERT_TRUE(ZSQLiteSQL::Query(&db, "SELECT count(*) FROM t WHERE c = 7 AND d = '--not a comment'",
                                [](int64_t, const ZSqlValue* v, int32_t count, void* ctx) {
                                  if (count > 0) *static_cast<int64_t*>(ctx) = v[0].ToInt64();
                                  return true;
                                },
                                &n))
      << db.LastError().Data();
  EXPECT_EQ(n, 1);  // row 2 took both defaults; row 1 was moved to 8
  Sqlite(theirs, sql);
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
}
