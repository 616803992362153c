// The schema cache's parsed table and index definitions: a text is parsed once
// while the schema cookie stands, whatever the statements on it read of it,
// and a schema change, ours or another program's, is never answered with the
// definition of the text it replaced.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "sql_test_util.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;
using sql_test::QueryInt;

namespace {

const char kSchema[] =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT NOT NULL, b TEXT UNIQUE, c REAL CHECK (c >= 0));\n"
    "CREATE INDEX ta ON t(a);\n"
    "CREATE TABLE u(x TEXT PRIMARY KEY, y);\n"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;\n"
    "INSERT INTO w VALUES ('one', 1), ('two', 2);\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50)\n"
    "INSERT INTO t SELECT i, i % 7, 'b' || i, i * 0.5 FROM n;\n"
    "INSERT INTO u VALUES ('k', 1);\n";

void RunAndSave(ZSQLite& db, const std::string& path, const std::string& sql) {
  ASSERT_TRUE(ZSQLiteSQL::Execute(&db, sql.c_str(), nullptr)) << sql << ": " << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(path.c_str())) << sql << ": " << db.LastError().Data();
}

}  // namespace

// Statements of every kind on the same tables parse nothing more once each
// text was parsed; a CREATE INDEX of ours moves the cookie, after which each
// text is parsed once again and then no more.
TEST(StorageSchemaCache, ATableTextIsParsedOncePerSchemaCookie) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("db.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(path, kSchema, {theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
  const char* const statements[] = {
      "UPDATE t SET c = c + 1 WHERE id % 10 = 0",
      "INSERT INTO t VALUES (100, 3, 'new', 1.5)",
      "DELETE FROM t WHERE id = 7",
      "UPDATE t SET b = 'moved' WHERE a = 2 AND id = 2",
      "INSERT INTO u VALUES ('m', 2)",
      "UPDATE u SET y = 5 WHERE x = 'k'",
  };
  std::string sql;
  // The first round parses each table's text once at most.
  for (const char* s : statements) {
    RunAndSave(db, path, s);
    sql += std::string(s) + ";\n";
  }
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t WHERE a = 3"), 8);
  EXPECT_EQ(QueryInt(db, "SELECT v FROM w WHERE k = 'two'"), 2);
  const int64_t firstRound = db.TableDefParseCount();
  EXPECT_GE(firstRound, 1);
  EXPECT_LE(firstRound, 4);  // t, u, w and the index ta, once each
  // Statements that only read the definitions again parse nothing.
  for (int round = 0; round < 3; round++) {
    std::string s = "UPDATE t SET c = c + 1 WHERE id = " + std::to_string(10 + round);
    RunAndSave(db, path, s);
    sql += s + ";\n";
    EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM u"), 2);
    EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM w"), 2);
  }
  EXPECT_EQ(db.TableDefParseCount(), firstRound);

  // Our own DDL moves the cookie: the texts are parsed once more, then the
  // cache answers again.
  const int32_t cookie = db.SchemaCookie();
  RunAndSave(db, path, "CREATE INDEX tc ON t(c)");
  sql += "CREATE INDEX tc ON t(c);\n";
  EXPECT_NE(db.SchemaCookie(), cookie);
  RunAndSave(db, path, "UPDATE t SET c = 9 WHERE id = 20");
  sql += "UPDATE t SET c = 9 WHERE id = 20;\n";
  const int64_t afterDdl = db.TableDefParseCount();
  EXPECT_GT(afterDdl, firstRound);
  for (int round = 0; round < 3; round++) {
    std::string s = "UPDATE t SET c = c * 2 WHERE id = " + std::to_string(30 + round);
    RunAndSave(db, path, s);
    sql += s + ";\n";
  }
  EXPECT_EQ(db.TableDefParseCount(), afterDdl);

  Sqlite(theirs, sql);
  EXPECT_TRUE(SameAsSqlite3(path, theirs));
}

// sqlite3 changes the schema between two of our statements: the next
// statement follows the new definitions (a new column, a rule that was not
// there, a table replaced under the same name), never the cached ones.
TEST(StorageSchemaCache, AnotherProgramsSchemaChangeIsSeenByTheNextStatement) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("db.db");
  ASSERT_TRUE(MakeWithSqlite3(path, kSchema));
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
  RunAndSave(db, path, "UPDATE t SET a = a + 1 WHERE id = 1");
  ASSERT_GE(db.TableDefParseCount(), 1);

  // A column added: the next INSERT may name it, and its DEFAULT fills the
  // rows written before.
  Sqlite(path, "ALTER TABLE t ADD COLUMN d TEXT DEFAULT 'dflt';\n");
  RunAndSave(db, path, "INSERT INTO t(id, a, b, c, d) VALUES (200, 1, 'x200', 0, 'mine')");
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t WHERE d = 'dflt'"), 50);
  EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM t WHERE d = 'mine'"), 1);

  // The table replaced by one with other rules under the same name: its
  // NOT NULL and UNIQUE hold, the old ones no longer do.
  Sqlite(path,
         "DROP TABLE t;\n"
         "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT, e INT NOT NULL UNIQUE);\n");
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, "INSERT INTO t(id, a, b, e) VALUES (1, 1, 'b', NULL)", nullptr));
  EXPECT_NE(std::string(db.LastError().Data()).find("NOT NULL"), std::string::npos) << db.LastError().Data();
  RunAndSave(db, path, "INSERT INTO t(id, a, b, e) VALUES (1, NULL, 'same', 5)");
  RunAndSave(db, path, "INSERT INTO t(id, a, b, e) VALUES (2, NULL, 'same', 6)");  // b is no longer UNIQUE
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, "INSERT INTO t(id, a, b, e) VALUES (3, 1, 'c', 5)", nullptr));
  EXPECT_NE(std::string(db.LastError().Data()).find("UNIQUE"), std::string::npos) << db.LastError().Data();
  EXPECT_EQ(Sqlite(path, "SELECT id, a IS NULL, b, e FROM t ORDER BY id;"), "1|1|same|5\n2|1|same|6\n");
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
}
