// CHECK constraints on INSERT and UPDATE: each statement runs through our
// engine and through sqlite3 on copies of one file sqlite3 created. A
// statement both accept leaves a file that passes PRAGMA integrity_check and
// that sqldiff finds equal to sqlite3's; one sqlite3 refuses for a CHECK is
// refused here with the file left as it was; a CHECK outside what the SQL
// layer evaluates refuses every change to its table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCheckSet.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "storage_test_util.h"

namespace {

using storage_test::TempDir;

const char kSchema[] =
    "CREATE TABLE p(id INTEGER PRIMARY KEY,"
    " qty INTEGER CHECK (qty >= 0),"
    " price REAL CHECK(price BETWEEN 0 AND 1000.5),"
    " name TEXT NOT NULL CHECK (name <> '' AND name NOT LIKE '%!%'),"
    " code TEXT CHECK (code IN ('a', 'b', 'c')),"
    " lo INT, hi INT,"
    " CONSTRAINT range_ok CHECK (lo <= hi OR hi IS NULL),"
    " CHECK (code IS NOT NULL OR qty = 0));\n"
    "INSERT INTO p VALUES (1, 5, 9.5, 'one', 'a', 1, 2);\n"
    // Comparisons take the column's affinity: '-5' < '0' as text, and '10'
    // is the number 10 against a NUMERIC column.
    "CREATE TABLE s(t TEXT CHECK (t > 0), n NUMERIC CHECK (n < '10'), b CHECK (b LIKE 'x_%'));\n"
    // typeof() and length() of a column (a fossil repository's config
    // table has the first CHECK): characters of a text, bytes of a blob,
    // digits of a number.
    "CREATE TABLE f(name TEXT NOT NULL CHECK (typeof(name) = 'text' AND length(name) >= 1),"
    " b BLOB CHECK (length(b) <= 3 OR typeof(b) IN ('null', 'integer')), n NUMERIC CHECK (length(n) < 4));\n"
    // Outside the WHERE grammar: a function other than those, arithmetic,
    // parentheses, NOT, a comparison with NULL, a NOCASE comparison.
    "CREATE TABLE u1(a TEXT CHECK (upper(a) > 'A'));\n"
    "CREATE TABLE u2(a INT, b INT, CHECK (a + b > 0));\n"
    "CREATE TABLE u3(a INT CHECK ((a > 0) AND (a < 9)));\n"
    "CREATE TABLE u4(a INT CHECK (NOT a > 5));\n"
    "CREATE TABLE u5(a INT CHECK (a <> NULL));\n"
    "CREATE TABLE u6(a TEXT COLLATE NOCASE CHECK (a = 'x'));\n"
    "CREATE TABLE u7(a TEXT CHECK (a IS \"null\" OR a = 'y'));\n"
    "INSERT INTO u1 VALUES ('ab');\n"
    "CREATE TABLE free(a INT);\n";

class SqlCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("sqlite3");
    ZTEST_REQUIRE_PROGRAM("sqldiff");
    original_ = dir_.File("original.db");
    ours_ = dir_.File("ours.db");
    ref_ = dir_.File("ref.db");
    ASSERT_TRUE(ztest::MakeWithSqlite3(original_, kSchema));
  }

  // Runs one statement on fresh copies through both engines; returns
  // whether ours accepted it, and checks the outcome against sqlite3.
  bool Run(const std::string& sql, bool expectSqliteAccepts) {
    storage_test::CopyFile(original_, ours_);
    storage_test::CopyFile(original_, ref_);
    int status = 0;
    std::string out = storage_test::Sqlite(ref_, sql + ";\n", &status);
    bool sqliteAccepted = status == 0 && out.empty();
    EXPECT_EQ(sqliteAccepted, expectSqliteAccepts) << sql << ": " << out;
    auto db = std::make_unique<zulvar::ZSQLite>();
    EXPECT_TRUE(db->Open(ours_.c_str()));
    uint64_t affected = 0;
    bool ok = zulvar::ZSQLiteSQL::Execute(db.get(), sql.c_str(), &affected);
    EXPECT_TRUE(db->SaveTo(ours_.c_str()));
    db.reset();
    if (ok) {
      EXPECT_TRUE(ztest::SameAsSqlite3(ours_, ref_)) << sql;
    } else {
      EXPECT_TRUE(ztest::SameAsSqlite3(ours_, original_)) << sql;
      EXPECT_TRUE(ztest::ReadFile(ours_) == ztest::ReadFile(original_)) << sql << ": file changed";
    }
    return ok;
  }

  TempDir dir_;
  std::string original_, ours_, ref_;
};

TEST_F(SqlCheckTest, AgreesWithSqlite3OnEvaluableChecks) {
  struct Case {
    const char* sql;
    bool accepted;  // by sqlite3, and so by us
  };
  const Case cases[] = {
      {"INSERT INTO p VALUES (2, 0, 0, 'two', 'b', 3, 3)", true},
      {"INSERT INTO p VALUES (2, -1, 1, 'two', 'b', 1, 2)", false},         // qty >= 0
      {"INSERT INTO p VALUES (2, 1, 1000.5, 'two', 'c', 1, 2)", true},      // BETWEEN bounds
      {"INSERT INTO p VALUES (2, 1, 1000.51, 'two', 'c', 1, 2)", false},
      {"INSERT INTO p VALUES (2, 1, -0.5, 'two', 'c', 1, 2)", false},
      {"INSERT INTO p VALUES (2, 1, 1, '', 'a', 1, 2)", false},             // name <> ''
      {"INSERT INTO p VALUES (2, 1, 1, 'a!b', 'a', 1, 2)", false},          // NOT LIKE
      {"INSERT INTO p VALUES (2, 1, 1, 'ab', 'd', 1, 2)", false},           // IN list
      {"INSERT INTO p VALUES (2, 1, 1, 'ab', 'a', 5, 2)", false},           // CONSTRAINT range_ok
      {"INSERT INTO p VALUES (2, 1, 1, 'ab', 'a', 5, NULL)", true},         // ... OR hi IS NULL
      {"INSERT INTO p VALUES (2, 1, 1, 'ab', 'a', NULL, 2)", true},         // NULL <= 2 is NULL: passes
      {"INSERT INTO p VALUES (2, 3, 1, 'ab', NULL, 1, 2)", false},          // code IS NOT NULL OR qty = 0
      {"INSERT INTO p VALUES (2, 0, 1, 'ab', NULL, 1, 2)", true},
      {"INSERT INTO p(id, name) VALUES (2, 'bare')", true},                 // NULLs pass every CHECK
      {"INSERT INTO p VALUES (2, 1, 1, 'ab', 'a', 1, 2), (3, -7, 1, 'cd', 'a', 1, 2)", false},  // whole statement
      {"INSERT INTO p VALUES (2, '7', 1, 'ab', 'a', 1, 2), (3, 8, 2, 'cd', 'b', 1, 2)", true},
      {"UPDATE p SET qty = 7 WHERE id = 1", true},
      {"UPDATE p SET qty = -7 WHERE id = 1", false},
      {"UPDATE p SET lo = 9 WHERE id = 1", false},
      {"UPDATE p SET code = NULL, qty = 0 WHERE id = 1", true},
      {"INSERT INTO s VALUES ('5', 9, 'xy')", true},
      {"INSERT INTO s VALUES ('-5', NULL, NULL)", false},                   // text '-5' < '0'
      {"INSERT INTO s VALUES (5, NULL, NULL)", true},                       // stored as '5'
      {"INSERT INTO s VALUES (NULL, 11, NULL)", false},                     // 11 < 10 is false
      {"INSERT INTO s VALUES (NULL, '9.5', NULL)", true},
      {"INSERT INTO s VALUES (NULL, NULL, 'x')", false},                    // 'x_%' needs two
      {"INSERT INTO s VALUES (NULL, NULL, 'XYZ')", true},                   // LIKE folds ASCII case
      {"INSERT INTO free VALUES (-1)", true},
      {"INSERT INTO f VALUES ('x', NULL, NULL)", true},
      {"INSERT INTO f VALUES ('', NULL, NULL)", false},                     // length(name) >= 1
      {"INSERT INTO f VALUES (12, NULL, NULL)", true},                      // stored as the text '12'
      {"INSERT INTO f VALUES ('a', '\xc3\xa9t\xc3\xa9', 999)", true},   // three characters, five bytes
      {"INSERT INTO f VALUES ('a', '\xc3\xa9t\xc3\xa9s', NULL)", false},
      {"INSERT INTO f VALUES ('a', 'abcd', NULL)", false},
      {"INSERT INTO f VALUES ('a', 12345, NULL)", true},                    // typeof integer
      {"INSERT INTO f VALUES ('a', NULL, 1000)", false},
      {"INSERT INTO f VALUES ('a', NULL, 1.5)", true},
      {"INSERT INTO f VALUES ('a', NULL, '12.50')", false},                 // NUMERIC: 12.5 -> '12.5'
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.sql, c.accepted), c.accepted) << c.sql;
}

TEST_F(SqlCheckTest, UnevaluableCheckRefusesChangesToItsTable) {
  // sqlite3 accepts each of these rows; we cannot tell, so we refuse them.
  const char* const statements[] = {
      "INSERT INTO u1 VALUES ('abc')",
      "UPDATE u1 SET a = 'xyz'",
      "INSERT INTO u2 VALUES (1, 2)",
      "INSERT INTO u3 VALUES (3)",
      "INSERT INTO u4 VALUES (3)",
      "INSERT INTO u5 VALUES (3)",
      "INSERT INTO u6 VALUES ('X')",
      "INSERT INTO u7 VALUES ('null')",  // "null" is the text here, not NULL
  };
  for (const char* sql : statements) EXPECT_FALSE(Run(sql, true)) << sql;
  {
    // The refusal names the table and the CHECK it cannot evaluate.
    storage_test::CopyFile(original_, ours_);
    zulvar::ZSQLite db;
    ASSERT_TRUE(db.Open(ours_.c_str()));
    uint64_t n = 0;
    EXPECT_FALSE(zulvar::ZSQLiteSQL::Execute(&db, "INSERT INTO u1 VALUES ('abc')", &n));
    EXPECT_EQ(std::string(db.LastError().Data()).find("table u1 has a CHECK constraint this engine cannot evaluate "
                                                    "(upper(a) > 'A')"),
              0u)
        << db.LastError().Data();
  }
  // Reading such a table, removing its rows and changing other tables go on.
  EXPECT_TRUE(Run("DELETE FROM u1", true));
  EXPECT_TRUE(Run("INSERT INTO free VALUES (3)", true));
  storage_test::CopyFile(original_, ours_);
  zulvar::ZSQLite db;
  ASSERT_TRUE(db.Open(ours_.c_str()));
  EXPECT_EQ(storage_test::EngineDump(db, "u1"), storage_test::OracleDump(original_, "u1"));
}

TEST_F(SqlCheckTest, AlterTableKeepsChecksReadable) {
  struct Case {
    const char* sql;
    bool sqliteAccepts;
    bool weAccept;
  };
  const Case cases[] = {
      // The new column goes before the table constraints, where sqlite3
      // puts it; after them the schema would not parse.
      {"ALTER TABLE p ADD COLUMN extra INT DEFAULT 3", true, true},
      {"ALTER TABLE p ADD COLUMN extra INT DEFAULT 1 CHECK (extra > 0)", true, true},
      {"ALTER TABLE p ADD COLUMN extra INT DEFAULT -1 CHECK (extra > 0)", false, false},
      {"ALTER TABLE u1 ADD COLUMN extra INT", true, true},
      {"ALTER TABLE u1 ADD COLUMN extra INT CHECK (abs(extra) > 0)", true, false},  // not evaluable
      // The CHECKs that name a renamed column follow it, as sqlite3 rewrites them.
      {"ALTER TABLE p RENAME COLUMN lo TO low", true, true},
      {"ALTER TABLE p RENAME COLUMN price TO cost", true, true},
      {"ALTER TABLE free RENAME COLUMN a TO b", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.sql, c.sqliteAccepts), c.weAccept) << c.sql;
    if (c.weAccept) {
      EXPECT_EQ(storage_test::Sqlite(ours_, "SELECT count(*) FROM sqlite_schema;\n"),
                storage_test::Sqlite(ref_, "SELECT count(*) FROM sqlite_schema;\n"))
          << c.sql;
    }
  }
}

TEST_F(SqlCheckTest, StorageCallsTestChecksToo) {
  storage_test::CopyFile(original_, ours_);
  zulvar::ZSQLite db;
  ASSERT_TRUE(db.Open(ours_.c_str()));
  using zulvar::ZSqlValue;
  ZSqlValue row[7] = {ZSqlValue(),          ZSqlValue::Integer(-1), ZSqlValue::Real(1),    ZSqlValue::Text("x"),
                      ZSqlValue::Text("a"), ZSqlValue::Integer(1),  ZSqlValue::Integer(2)};
  // The SQL layer's check, handed down as a statement hands it.
  zulvar::ZSqlCheckSet checks;
  EXPECT_FALSE(db.Insert("p", 0, row, 7, &checks));
  EXPECT_FALSE(db.Update("p", 1, row, 7, &checks));
  int64_t rowids[1] = {0};
  int32_t done = -1;
  EXPECT_FALSE(db.InsertRows("p", rowids, row, 1, 7, &done, &checks));
  EXPECT_EQ(done, 0);
  EXPECT_STREQ(db.LastError().Data(), "CHECK constraint failed: qty >= 0");
  row[1] = ZSqlValue::Integer(4);
  // Without one, the storage layer cannot judge a CHECK: a table that has
  // one takes no row, even a row that keeps it; other tables are not asked.
  EXPECT_FALSE(db.Insert("p", 0, row, 7));
  EXPECT_FALSE(db.Update("p", 1, row, 7));
  EXPECT_FALSE(db.InsertRows("p", rowids, row, 1, 7, &done));
  EXPECT_NE(std::string(db.LastError().Data()).find("no check of its rows came with the change"), std::string::npos)
      << db.LastError().Data();
  EXPECT_FALSE(db.AlterAddColumn("p", "extra INT DEFAULT 1 CHECK (extra > 0)"));
  EXPECT_TRUE(db.Insert("p", 0, row, 7, &checks));
  ASSERT_TRUE(db.SaveTo(ours_.c_str()));
  EXPECT_EQ(storage_test::IntegrityCheck(ours_), "ok\n");
  EXPECT_EQ(storage_test::Sqlite(ours_, "SELECT id, qty FROM p;\n"), "1|5\n2|4\n");
}

TEST(SqlCheckSchemaText, RecordsEveryCheckExpression) {
  const char sql[] =
      "CREATE TABLE t(a INT CHECK(a > 0) NOT NULL, b TEXT CONSTRAINT bc CHECK (b IN ('x', ')')),"
      " CHECK (a < 9), CONSTRAINT two CHECK(a <> 5))";
  auto def = std::make_unique<zulvar::ZSqlTableDef>();
  ASSERT_TRUE(zulvar::ParseTableDef(sql, def.get()));
  EXPECT_TRUE(def->hasCheck);
  EXPECT_FALSE(def->checkOverflow);
  EXPECT_TRUE(def->columns[0].notNull);  // a constraint after the CHECK is still read
  ASSERT_EQ(def->checkCount, 4);
  const char* want[] = {"a > 0", "b IN ('x', ')')", "a < 9", "a <> 5"};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(std::string(sql + def->checkStart[i], def->checkEnd[i] - def->checkStart[i]), want[i]);
  // A CHECK without its parentheses is not silently dropped.
  ASSERT_TRUE(zulvar::ParseTableDef("CREATE TABLE t(a INT CHECK)", def.get()));
  EXPECT_TRUE(def->checkOverflow);
}

// One check answers for whichever table a change asks about: a verdict
// prepared for one table or span never answers for another.
TEST(SqlCheckSet, RowCheckFollowsTheTableAsked) {
  using zulvar::ZSqlValue;
  const char a[] = "CREATE TABLE a(x INT CHECK (x > 0))";
  const char b[] = "CREATE TABLE b(x INT CHECK (x < 0))";
  const char b2[] = "CREATE TABLE b(x INT CHECK (x < 0), y INT CHECK (y = 1))";
  struct Case {
    const char* name;
    const char* sql;
    int32_t spanStart;  // -1: the whole text
    int64_t x, y;
    bool allowed;
  };
  // Only the CHECK written from "y INT" on: what ADD COLUMN y asks.
  const int32_t y = static_cast<int32_t>(std::string(b2).find("y INT"));
  const Case cases[] = {
      {"a", a, -1, 5, 1, true},  {"a", a, -1, -5, 1, false}, {"b", b, -1, 5, 1, false}, {"a", a, -1, 5, 1, true},
      {"b", b, -1, -5, 1, true}, {"b", b2, -1, -5, 2, false}, {"b", b2, y, 5, 1, true},  {"b", b2, -1, 5, 1, false},
  };
  zulvar::ZSqlCheckSet checks;
  for (const Case& c : cases) {
    zulvar::ZSqlCheckedTable table;
    table.name = c.name;
    table.sql = c.sql;
    if (c.spanStart >= 0) table.spanStart = c.spanStart;
    ZSqlValue row[2] = {ZSqlValue::Integer(c.x), ZSqlValue::Integer(c.y)};
    zulvar::ZString why;
    EXPECT_EQ(checks.Allows(table, row, 2, &why), c.allowed) << c.sql << " x=" << c.x << " y=" << c.y;
    EXPECT_EQ(why.IsEmpty(), c.allowed) << why.Data();
  }
}

TEST(SqlCheckSet, ThreeValuedVerdicts) {
  zulvar::ZSqlCheckSet checks;
  checks.Prepare("t", "CREATE TABLE t(a INT, b INT, CHECK (a < b OR t.a IS NULL))");
  EXPECT_FALSE(checks.Empty());
  zulvar::ZSqlValue row[2] = {zulvar::ZSqlValue::Integer(1), zulvar::ZSqlValue::Integer(2)};
  EXPECT_EQ(checks.Test(row, 2), zulvar::kSqlCheckPass);
  row[0] = zulvar::ZSqlValue::Integer(3);
  EXPECT_EQ(checks.Test(row, 2), zulvar::kSqlCheckFail);
  EXPECT_EQ(checks.Test(row, 1), zulvar::kSqlCheckPass);  // b missing: NULL, the comparison is NULL
  checks.Prepare("t", "CREATE TABLE t(a INT, CHECK (other.a > 0))");
  EXPECT_EQ(checks.Test(row, 1), zulvar::kSqlCheckUnknown);
  checks.Prepare("t", "CREATE TABLE t(a INT)");
  EXPECT_TRUE(checks.Empty());
  EXPECT_EQ(checks.Test(row, 1), zulvar::kSqlCheckPass);
}

}  // namespace
