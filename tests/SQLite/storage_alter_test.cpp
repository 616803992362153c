// ALTER TABLE and transactions: results checked against sqlite3 doing the
// same on a copy, and the snapshot rules of transactions and savepoints.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlColumnMentions.h"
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

// Only a real mention of the column takes the new name: a type, KEY, a
// DEFAULT's bare word, a collation, a function, a string and the table's
// own name keep theirs, and a mention sqlite3 might read as a keyword makes
// the reader unsure (null: the rename is refused).
TEST(StorageAlter, ColumnMentionsAreReadFromTheStatement) {
  struct Case {
    const char* sql;
    const char* column;
    const char* renamed;  // to "z"; null when unsure
  };
  const Case kCases[] = {
      {"CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT)", "key", "CREATE TABLE settings(z TEXT PRIMARY KEY, value TEXT)"},
      {"CREATE TABLE tag(id INTEGER PRIMARY KEY, tag TEXT)", "tag", "CREATE TABLE tag(id INTEGER PRIMARY KEY, z TEXT)"},
      {"CREATE TABLE f(text TEXT DEFAULT text COLLATE text, b CHECK (CAST(b AS text) <> 'text' AND text(b)))", "text",
       "CREATE TABLE f(z TEXT DEFAULT text COLLATE text, b CHECK (CAST(b AS text) <> 'text' AND text(b)))"},
      {"CREATE TABLE t(a, [b], g AS (t.b * 2), CHECK (\"b\" > a), PRIMARY KEY('b' DESC, a), FOREIGN KEY(b) "
       "REFERENCES t(b), UNIQUE(b COLLATE NOCASE))",
       "B",
       "CREATE TABLE t(a, z, g AS (t.z * 2), CHECK (\"z\" > a), PRIMARY KEY(\"z\" DESC, a), FOREIGN KEY(z) "
       "REFERENCES t(z), UNIQUE(z COLLATE NOCASE))"},
      {"CREATE TABLE t(a$b, c REFERENCES u(a$b), CHECK (a$b > 0))", "a$b",
       "CREATE TABLE t(z, c REFERENCES u(a$b), CHECK (z > 0))"},
      {"CREATE TABLE t(\"end\", x, CHECK (CASE WHEN x THEN \"end\" END))", "end", nullptr},
      {"CREATE INDEX i ON t(lower('a'), 'a' COLLATE NOCASE, a DESC) WHERE a > 0 AND abs(a) < 'a'", "a",
       "CREATE INDEX i ON t(lower('a'), \"z\" COLLATE NOCASE, z DESC) WHERE z > 0 AND abs(z) < 'a'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    zulvar::ZSqlMentions m;
    zulvar::ZString why;
    const bool index = std::string(c.sql).rfind("CREATE INDEX", 0) == 0;
    const bool read = index ? zulvar::SqlIndexColumnMentions(c.sql, c.column, &m, &why)
                            : zulvar::SqlTableColumnMentions(c.sql, "t", c.column, &m, &why);
    ASSERT_EQ(read, c.renamed != nullptr) << why.Data();
    if (read) EXPECT_STREQ(zulvar::SqlRenameMentions(c.sql, m, "z").Data(), c.renamed);
  }
}

// RENAME COLUMN through the statement, against sqlite3 on a copy: a rename
// taken leaves what sqlite3's leaves (the rows, the file's checks, and every
// view and trigger read or fired the same), a refused one the file as it
// was; the everyday shapes are taken, and a view or trigger reading the
// column (directly or through a view's "*") holds it back.
TEST(StorageAlter, RenameColumnIsTakenOrRefusedAsSqlite3Leaves) {
  struct Case {
    const char* schema;
    const char* alter;
    bool taken;
    bool sqliteTakes;
    const char* probe;  // run by sqlite3 on both files after a rename taken
  };
  const char* kChain =
      "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); INSERT INTO t VALUES (1, 'x');"
      "CREATE VIEW v1 AS SELECT * FROM t; CREATE TABLE u(x); CREATE TABLE log(y);"
      "CREATE TRIGGER tr AFTER INSERT ON u BEGIN INSERT INTO log SELECT b FROM v1; END;";
  const std::string kChainWithView = std::string(kChain) + "CREATE VIEW v2 AS SELECT b FROM v1;";
  const Case kCases[] = {
      {"CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT); INSERT INTO settings VALUES ('k', 'v');",
       "ALTER TABLE settings RENAME COLUMN key TO name", true, true,
       "INSERT INTO settings VALUES ('k2', 'w'); SELECT name FROM settings;"},
      {"CREATE TABLE kv(id INTEGER PRIMARY KEY, key TEXT, value TEXT);", "ALTER TABLE kv RENAME COLUMN key TO k", true,
       true, "SELECT k FROM kv;"},
      {"CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT);", "ALTER TABLE notes RENAME COLUMN text TO body", true,
       true, "SELECT body FROM notes;"},
      {"CREATE TABLE ev(id INTEGER PRIMARY KEY, date DATE, time TIME);", "ALTER TABLE ev RENAME COLUMN date TO day",
       true, true, "SELECT day, time FROM ev;"},
      {"CREATE TABLE tag(id INTEGER PRIMARY KEY, tag TEXT); CREATE VIEW vt AS SELECT id FROM tag;",
       "ALTER TABLE tag RENAME COLUMN tag TO name", true, true, "SELECT * FROM vt; SELECT name FROM tag;"},
      {"CREATE TABLE f(id INTEGER PRIMARY KEY, data BLOB, blob INT);", "ALTER TABLE f RENAME COLUMN blob TO b", true,
       true, "SELECT b FROM f;"},
      {"CREATE TABLE c(a INT CHECK (a > 0), b, g AS (a * 2), PRIMARY KEY(b, a)); CREATE INDEX ci ON c(a DESC) WHERE "
       "a > 1; INSERT INTO c(a, b) VALUES (3, 1);",
       "ALTER TABLE c RENAME COLUMN a TO z", true, true,
       "INSERT INTO c(z, b) VALUES (5, 2); SELECT g FROM c INDEXED BY ci WHERE z > 1 ORDER BY z;"},
      {kChainWithView.c_str(), "ALTER TABLE t RENAME COLUMN b TO z", false, false, nullptr},
      {kChain, "ALTER TABLE t RENAME COLUMN b TO z", false, false, nullptr},
      {kChainWithView.c_str(), "ALTER TABLE t RENAME COLUMN a TO id", true, true,
       "SELECT * FROM v1; SELECT * FROM v2; INSERT INTO u VALUES (1); SELECT * FROM log;"},
      // sqlite3 rewrites a trigger that reads the column; this engine refuses.
      {"CREATE TABLE t(a, b); CREATE TABLE log(y);"
       "CREATE TRIGGER tt AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.b); END;",
       "ALTER TABLE t RENAME COLUMN b TO z", false, true, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.schema) + " / " + c.alter);
    TempDir dir;
    std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
    ASSERT_TRUE(MakeWithSqlite3(ours, c.schema, {theirs}));
    const std::string bytes = ztest::ReadFile(ours);
    int status = 0;
    const std::string said = Sqlite(theirs, std::string(c.alter) + ";\n", &status);
    EXPECT_EQ(status == 0 && said.empty(), c.sqliteTakes) << said;
    ZSQLite db;
    ASSERT_TRUE(db.Open(ours.c_str()));
    const bool taken = zulvar::ZSQLiteSQL::Execute(&db, c.alter, nullptr);
    ASSERT_EQ(taken, c.taken) << db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(ours.c_str()));
    if (!taken) {
      EXPECT_TRUE(ztest::ReadFile(ours) == bytes) << "refused, but the file changed";
      continue;
    }
    EXPECT_TRUE(SameAsSqlite3(ours, theirs));
    int ourStatus = 0, theirStatus = 0;
    EXPECT_EQ(Sqlite(ours, std::string(c.probe) + "\n", &ourStatus), Sqlite(theirs, std::string(c.probe) + "\n", &theirStatus));
    EXPECT_EQ(ourStatus, 0);
    EXPECT_EQ(theirStatus, 0);
  }
}

// DROP TABLE of a virtual table drops the tables its module keeps, as
// sqlite3 does, and a user's table that only has such a name stays: the
// file is sqlite3's after its own DROP, and the table can be made again. A
// module this engine does not know, or an R*Tree missing a table sqlite3's
// DROP needs, is refused with the file as it was.
TEST(StorageAlter, DropOfAVirtualTableDropsWhatSqlite3Drops) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  const char* kSchema =
      "CREATE VIRTUAL TABLE note_fts USING fts5(t); INSERT INTO note_fts VALUES ('hello world');"
      "CREATE VIRTUAL TABLE bare USING fts5(t, content=''); CREATE TABLE bare_content(x);"
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, t); INSERT INTO notes VALUES (1, 'a note');"
      "CREATE VIRTUAL TABLE ext USING fts5(t, content='notes', content_rowid='id');"
      "CREATE VIRTUAL TABLE slim USING fts5(t, columnsize=0, tokenize='porter'); CREATE TABLE slim_docsize(y);"
      "CREATE VIRTUAL TABLE mail USING fts4(subject, body); INSERT INTO mail VALUES ('hi', 'there');"
      "CREATE VIRTUAL TABLE bare4 USING fts4(a, content=\"\"); CREATE TABLE bare4_content(x);"
      "CREATE VIRTUAL TABLE old USING fts3(a, content=x);"
      "CREATE VIRTUAL TABLE box USING rtree(id, x0, x1); INSERT INTO box VALUES (1, 0, 5);"
      "CREATE VIRTUAL TABLE stats USING dbstat;"
      "CREATE VIRTUAL TABLE broken USING rtree_i32(id, x0, x1); DROP TABLE broken_parent;"
      "PRAGMA writable_schema=ON; INSERT INTO sqlite_schema VALUES "
      "('table', 'other', 'other', 0, 'CREATE VIRTUAL TABLE other USING nosuch(a)'); PRAGMA writable_schema=OFF;";
  struct Case {
    const char* table;
    const char* refusal;  // null: dropped
  };
  const Case kCases[] = {
      {"note_fts", nullptr}, {"bare", nullptr}, {"ext", nullptr}, {"slim", nullptr}, {"mail", nullptr},
      {"bare4", nullptr},    {"old", nullptr},  {"box", nullptr}, {"stats", nullptr},
      {"broken", "no such table: main.broken_parent"},
      {"other", "DROP TABLE refused: this engine does not know which tables the virtual table's module keeps: nosuch"},
  };
  TempDir dir;
  std::string base = dir.File("base.db");
  ASSERT_TRUE(MakeWithSqlite3(base, kSchema));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.table);
    std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
    CopyFile(base, ours);
    CopyFile(base, theirs);
    const std::string create =
        Sqlite(base, std::string("SELECT sql FROM sqlite_schema WHERE name = '") + c.table + "';\n");
    ZSQLite db;
    ASSERT_TRUE(db.Open(ours.c_str()));
    const std::string drop = std::string("DROP TABLE ") + c.table;
    const bool dropped = zulvar::ZSQLiteSQL::Execute(&db, drop.c_str(), nullptr);
    const std::string why = db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(ours.c_str()));
    if (c.refusal != nullptr) {
      EXPECT_FALSE(dropped);
      EXPECT_EQ(why, c.refusal);
      EXPECT_TRUE(ztest::ReadFile(ours) == ztest::ReadFile(base));
      continue;
    }
    ASSERT_TRUE(dropped) << why;
    Sqlite(theirs, drop + ";\n");
    EXPECT_TRUE(SameAsSqlite3(ours, theirs));
    EXPECT_EQ(Sqlite(ours, ".dump\n"), Sqlite(theirs, ".dump\n"));
    int status = 0;
    EXPECT_EQ(Sqlite(ours, create + ";\nPRAGMA integrity_check;\n", &status), "ok\n");
    EXPECT_EQ(status, 0);
  }
}
