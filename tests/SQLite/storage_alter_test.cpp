// ALTER TABLE and transactions: results checked against sqlite3 doing the
// same on a copy, and the snapshot rules of transactions and savepoints.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSqlValue;

namespace {

const char* kBase =
    "CREATE TABLE users(id INTEGER PRIMARY KEY, [name] TEXT NOT NULL, age INT);\n"
    "INSERT INTO users VALUES (1, 'ann', 30), (2, 'bob', 41), (3, 'cy', NULL);\n"
    "CREATE UNIQUE INDEX ix ON users(name);\n";

std::string Rows(const std::string& path, const std::string& sql) { return Sqlite(path, sql); }

}  // namespace

TEST(StorageAlter, AddColumnWithDefaults) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(ours, kBase, {theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  ASSERT_TRUE(db.AlterAddColumn("USERS", "score REAL DEFAULT 1.5;"));
  ASSERT_TRUE(db.AlterAddColumn("users", "note TEXT"));
  EXPECT_FALSE(db.AlterAddColumn("users", "NAME TEXT"));  // differs only in case
  EXPECT_FALSE(db.AlterAddColumn("users", "  ;  "));
  EXPECT_FALSE(db.AlterAddColumn("nope", "x INT"));
  EXPECT_FALSE(db.AlterAddColumn("users", "stamp TEXT DEFAULT CURRENT_TIMESTAMP"));
  ASSERT_TRUE(db.AlterAddColumn("users", "level INT DEFAULT (2)"));
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, "ALTER TABLE users ADD COLUMN score REAL DEFAULT 1.5;\nALTER TABLE users ADD COLUMN note TEXT;\n"
                 "ALTER TABLE users ADD COLUMN level INT DEFAULT (2);\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  EXPECT_EQ(OracleDump(ours, "users"), OracleDump(theirs, "users"));
}

TEST(StorageAlter, RowsWrittenBeforeSqliteAddedAColumnKeepTheDefault) {
  // sqlite3 adds a column without touching the rows; their records are one
  // value short and the DEFAULT stands in. A rebuild must write that value.
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(
      MakeWithSqlite3(ours, std::string(kBase) + "ALTER TABLE users ADD COLUMN flag INT DEFAULT 7;\n", {theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  // Reads show the default for the rows that lack the value, as sqlite3 does.
  EXPECT_EQ(EngineDump(db, "users"), OracleDump(ours, "users"));
  ZSqlValue row[4] = {ZSqlValue(), ZSqlValue::Text("dee"), ZSqlValue::Integer(5), ZSqlValue::Integer(0)};
  ASSERT_TRUE(db.Insert("users", 0, row, 4));
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, "INSERT INTO users VALUES (NULL, 'dee', 5, 0);\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
}

TEST(StorageAlter, RenameTableAndColumn) {
  TempDir dir;
  std::string ours = dir.File("ours.db");
  Sqlite(ours, std::string(kBase) + "CREATE TABLE other(x);\nCREATE INDEX other_x ON other(x);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  EXPECT_FALSE(db.AlterRenameTable("users", "other_x"));  // an index has the name
  ASSERT_TRUE(db.AlterRenameTable("users", "Users"));     // a case change is allowed
  ASSERT_TRUE(db.AlterRenameTable("users", "members"));
  // The index follows the table and stays unique; both texts are sqlite3's
  // (the new name in double quotes where the old one stood).
  EXPECT_STREQ(db.FindSchemaEntry("ix")->sql.Data(), "CREATE UNIQUE INDEX ix ON \"members\"(name)");
  EXPECT_STREQ(db.FindSchemaEntry("ix")->tbl_name.Data(), "members");
  ASSERT_TRUE(db.AlterRenameColumn("members", "NAME", "full_name"));
  EXPECT_STREQ(db.FindSchemaEntry("members")->sql.Data(),
               "CREATE TABLE \"members\"(id INTEGER PRIMARY KEY, full_name TEXT NOT NULL, age INT)");
  EXPECT_STREQ(db.FindSchemaEntry("ix")->sql.Data(), "CREATE UNIQUE INDEX ix ON \"members\"(full_name)");
  EXPECT_FALSE(db.AlterRenameColumn("members", "age", "ID"));  // taken
  EXPECT_FALSE(db.AlterRenameColumn("members", "missing", "x"));
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
  EXPECT_EQ(Rows(ours, "SELECT full_name FROM members WHERE full_name='bob';"), "bob\n");
  int status = 0;
  Sqlite(ours, "INSERT INTO members(full_name) VALUES ('ann');\n", &status);
  EXPECT_NE(status, 0);
}

TEST(StorageAlter, DefaultValues) {
  struct Case { const char* def; const char* canon; };
  const Case cases[] = {
      {"x INT DEFAULT -42", "I-42"},
      {"x TEXT DEFAULT 'it''s'", "T69742773"},
      {"x DEFAULT (1)", "I1"},
      {"x DEFAULT 0.3", "R3fd3333333333333"},
      {"x DEFAULT 1e3", "R408f400000000000"},
      {"x DEFAULT -0x10", "I-16"},
      {"x DEFAULT 9223372036854775808", "R43e0000000000000"},
      {"x DEFAULT -9223372036854775808", "I-9223372036854775808"},
      {"x DEFAULT abc", "T616263"},
      {"defaults INT NULL", "N"},
      {"x INT DEFAULT NULL", "N"},
      {"x REAL DEFAULT 1.5", "R3ff8000000000000"},
      {"x INT", "N"},
  };
  for (const Case& c : cases) {
    ZSqlValue v = ZSqlValue::Integer(99);
    EXPECT_TRUE(zulvar::ColumnDefault(c.def, v)) << c.def;
    EXPECT_EQ(Canon(v), c.canon) << c.def;
  }
}

TEST(StorageAlter, LiteralDefaultsOfShortRows) {
  struct Case { const char* def; bool known; const char* canon; };
  const Case cases[] = {
      {"x INT DEFAULT (1)", true, "I1"},
      {"x INT DEFAULT ((-7))", true, "I-7"},
      {"x REAL DEFAULT -2.5", true, "Rc004000000000000"},
      {"x BLOB DEFAULT x'0aFF'", true, "B0aff"},
      {"x DEFAULT TRUE", true, "I1"},
      {"x TEXT DEFAULT ('a''b')", true, "T612762"},
      {"x INT", true, "N"},
      {"x DEFAULT (1 + 2)", false, "N"},
      {"x DEFAULT (6*7)", false, "N"},
      {"x DEFAULT (abc)", false, "N"},
      {"x DEFAULT 1e5", true, "R40f86a0000000000"},
  };
  for (const Case& c : cases) {
    ZSqlValue v;
    EXPECT_EQ(zulvar::ColumnDefault(c.def, v), c.known) << c.def;
    if (c.known) {
      EXPECT_EQ(Canon(v), c.canon) << c.def;
    }
  }
  // Rows sqlite3 wrote before such a column existed read and rebuild with
  // the value sqlite3 shows for them.
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(ours,
                              std::string(kBase) + "ALTER TABLE users ADD COLUMN p INT DEFAULT (3);\n"
                                                   "ALTER TABLE users ADD COLUMN q BLOB DEFAULT x'00ff';\n",
                              {theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  EXPECT_EQ(EngineDump(db, "users"), OracleDump(ours, "users"));
  ASSERT_TRUE(db.Delete("users", 3));
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, "DELETE FROM users WHERE id = 3;\n");
  EXPECT_EQ(SqlDiff(ours, theirs), "");
}

TEST(StorageTransaction, BeginCommitRollback) {
  ZSQLite db;
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(a)"));
  EXPECT_FALSE(db.CommitTransaction());
  EXPECT_FALSE(db.RollbackTransaction());
  ASSERT_TRUE(db.BeginTransaction());
  EXPECT_FALSE(db.BeginTransaction());
  EXPECT_TRUE(db.InTransaction());
  int32_t counter = db.ChangeCounter(), cookie = db.SchemaCookie();
  ZSqlValue v = ZSqlValue::Integer(1);
  ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  ASSERT_TRUE(db.CreateTable("u", "CREATE TABLE u(b)"));
  ASSERT_TRUE(db.RollbackTransaction());
  EXPECT_FALSE(db.InTransaction());
  EXPECT_EQ(db.CountRows("t"), 0);
  EXPECT_EQ(db.FindSchemaEntry("u"), nullptr);
  EXPECT_EQ(db.ChangeCounter(), counter);
  EXPECT_EQ(db.SchemaCookie(), cookie);
  ASSERT_TRUE(db.BeginTransaction());
  ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  ASSERT_TRUE(db.CommitTransaction());
  EXPECT_EQ(db.CountRows("t"), 1);
}

TEST(StorageTransaction, Savepoints) {
  ZSQLite db;
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(a)"));
  ZSqlValue v = ZSqlValue::Integer(1);
  ASSERT_TRUE(db.Savepoint("a"));
  ASSERT_TRUE(db.BeginTransaction());  // discards "a"
  EXPECT_FALSE(db.RollbackToSavepoint("a"));
  ASSERT_TRUE(db.Savepoint("a"));
  ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  ASSERT_TRUE(db.Savepoint("A"));  // the newest match wins
  ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  ASSERT_TRUE(db.RollbackToSavepoint("a"));
  EXPECT_EQ(db.CountRows("t"), 1);
  EXPECT_EQ(db.SavepointCount(), 2);
  ASSERT_TRUE(db.Savepoint("b"));
  ASSERT_TRUE(db.Savepoint("c"));
  ASSERT_TRUE(db.ReleaseSavepoint("b"));
  EXPECT_EQ(db.SavepointCount(), 2);
  ASSERT_TRUE(db.CreateTable("s", "CREATE TABLE s(x)"));
  ASSERT_TRUE(db.RollbackToSavepoint("a"));
  ASSERT_TRUE(db.RollbackToSavepoint("a"));  // stays, can be used again
  EXPECT_EQ(db.CountRows("t"), 1);          // the image of "A", the newest match
  EXPECT_EQ(db.FindSchemaEntry("s"), nullptr);
  ASSERT_TRUE(db.CommitTransaction());
  EXPECT_EQ(db.SavepointCount(), 0);
  for (int i = 0; i < 32; i++) ASSERT_TRUE(db.Savepoint(("s" + std::to_string(i)).c_str()));
  EXPECT_FALSE(db.Savepoint("one too many"));
  EXPECT_FALSE(db.Savepoint(""));
  EXPECT_FALSE(db.ReleaseSavepoint("none"));
}

TEST(StorageAlter, TriggersFollowTheirTable) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(ours,
                              "CREATE TABLE users(a);\nCREATE TABLE log(x);\nCREATE TABLE other(y);\n"
                              "CREATE TRIGGER tr AFTER INSERT ON users BEGIN INSERT INTO log VALUES (new.a); END;\n"
                              "CREATE TRIGGER tr2 AFTER INSERT ON other BEGIN INSERT INTO log VALUES (new.y); END;\n",
                              {theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  EXPECT_FALSE(db.AlterRenameTable("users", "members"));  // its trigger would name a missing table
  EXPECT_FALSE(db.AlterRenameTable("log", "journal_log"));  // trigger bodies write to it
  EXPECT_FALSE(db.AlterRenameColumn("users", "a", "b"));  // the trigger reads new.a
  ASSERT_TRUE(db.DropTable("other"));
  EXPECT_EQ(db.FindSchemaEntry("tr2"), nullptr);
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, "DROP TABLE other;\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
}

// A view or trigger that names the table or column only in a quoted form
// whose quote is doubled ("a""b" for a"b, `a``b` for a`b) still names it:
// renaming under it would leave sqlite3 a view that reads "no such column"
// and a trigger that fails every insert.
TEST(StorageAlter, QuotedNamesWithADoubledQuoteStillHoldTheRenameBack) {
  struct Case {
    const char* schema;
    const char* table;
    const char* column;  // null: rename the table
  };
  const Case kCases[] = {
      {"CREATE TABLE t(a, \"a\"\"b\");\nCREATE VIEW v AS SELECT \"a\"\"b\" FROM t;\n", "t", "a\"b"},
      {"CREATE TABLE t(a, `a``b`);\nCREATE VIEW v AS SELECT `a``b` FROM t;\n", "t", "a`b"},
      {"CREATE TABLE t(a, \"a\"\"b\");\nCREATE TABLE log(x);\n"
       "CREATE TRIGGER tg AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.\"a\"\"b\"); END;\n",
       "t", "A\"B"},
      {"CREATE TABLE \"t\"\"u\"(a);\nCREATE VIEW v AS SELECT a FROM \"t\"\"u\";\n", "t\"u", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.schema);
    TempDir dir;
    std::string ours = dir.File("ours.db");
    Sqlite(ours, c.schema);
    ZSQLite db;
    ASSERT_TRUE(db.Open(ours.c_str()));
    bool renamed = c.column ? db.AlterRenameColumn(c.table, c.column, "nm") : db.AlterRenameTable(c.table, "z");
    EXPECT_FALSE(renamed);
    EXPECT_NE(std::string(db.LastError().Data()).find("does not rewrite the text of"), std::string::npos)
        << db.LastError().Data();
  }
}

// An ALTER whose whole-file rebuild is refused (here for auto-vacuum, which
// the rebuild would switch off) puts back what it had changed in memory:
// the schema as it was, inside a transaction too, so that what COMMIT then
// saves is the file as before, and sqlite3 reads it so.
TEST(StorageAlter, FailedRebuildPutsTheSchemaBack) {
  struct Case {
    const char* name;
    bool (*alter)(ZSQLite& db);
  } cases[] = {
      {"rename column", [](ZSQLite& db) { return db.AlterRenameColumn("users", "age", "years"); }},
      {"rename table", [](ZSQLite& db) { return db.AlterRenameTable("users", "people"); }},
      {"add column", [](ZSQLite& db) { return db.AlterAddColumn("users", "score REAL DEFAULT 1.5"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("av.db");
    Sqlite(path, std::string("PRAGMA auto_vacuum=FULL;\n") + kBase + "CREATE TABLE other(x);\n");
    const std::string schema = Sqlite(path, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name;");
    const std::string rows = OracleDump(path, "users");
    const std::string bytes = ztest::ReadFile(path);
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    ASSERT_TRUE(db.BeginTransaction(true));
    const int32_t cookie = db.SchemaCookie();
    EXPECT_FALSE(c.alter(db));
    EXPECT_STREQ(db.LastError().Data(),
                 "the file uses auto-vacuum, which a rewrite here would switch off: changes are refused");
    ASSERT_NE(db.FindSchemaEntry("users"), nullptr);
    EXPECT_EQ(db.FindSchemaEntry("people"), nullptr);
    EXPECT_STREQ(db.FindSchemaEntry("users")->sql.Data(),
                 "CREATE TABLE users(id INTEGER PRIMARY KEY, [name] TEXT NOT NULL, age INT)");
    EXPECT_EQ(db.SchemaCookie(), cookie);
    EXPECT_EQ(EngineDump(db, "users"), rows);
    ASSERT_TRUE(db.CommitTransaction()) << db.LastError().Data();
    EXPECT_EQ(ztest::ReadFile(path), bytes);
    EXPECT_EQ(Sqlite(path, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name;"), schema);
    EXPECT_EQ(IntegrityCheck(path), "ok\n");
  }
}
