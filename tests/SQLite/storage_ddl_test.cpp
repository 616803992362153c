// Every CREATE and ALTER text is checked against the full grammar before it
// is stored: what sqlite3 refuses is refused (the file stays byte for
// byte), and what sqlite3 takes is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSQLiteSQL;
using zulvar::ZString;

namespace {

// Runs one statement through the SQL layer and drops the row count. On false the reason is in
// db.LastError(). A change reaches the file only when the caller then calls SaveTo.
bool Exec(ZSQLite& db, const std::string& sql) {
  uint64_t affected = 0;
  return ZSQLiteSQL::Execute(&db, sql.c_str(), &affected);
}

// sqlite3's verdict on one statement, run against a table t(a, b).
bool SqliteTakes(const TempDir& dir, const std::string& sql) {
  // The database is deleted before each verdict: most cases create a table named n, so one left by
  // an earlier case would make a valid text fail as a duplicate.
  std::string path = dir.File("oracle.db");
  std::remove(path.c_str());
  int status = 0;
  std::string out = Sqlite(path, "CREATE TABLE t(a, b);\n" + sql + ";\nSELECT count(*) FROM sqlite_master;\n", &status);
  // Either sign counts as a refusal: a non-zero exit status, or "Error" anywhere in the output.
  return status == 0 && out.find("Error") == std::string::npos;
}

// Invalid texts, made by damaging valid ones the ways people mistype.
std::vector<std::string> InvalidTables() {
  // Each base text must be valid and end with the parenthesis that closes its column list, because
  // the loop below damages it by cutting that last character.
  std::vector<std::string> base = {
      "CREATE TABLE n(x INTEGER PRIMARY KEY, y TEXT NOT NULL DEFAULT 'a', z REAL CHECK (z > 0))",
      "CREATE TABLE n(x, y, PRIMARY KEY (x, y), UNIQUE (y))",
      "CREATE TABLE n(x REFERENCES t(a) ON DELETE CASCADE, y VARCHAR(10))",
  };
  std::vector<std::string> out = {
      "CREATE TABLE n(x,)",
      "CREATE TABLE n(x, y,)",
      "CREATE TABLE n()",
      "CREATE TABLE n(x",
      "CREATE TABLE n(x INT CHECK(x > 0)",
      "CREATE TABLE n(x INT CHECK(x >))",
      "CREATE TABLE n(x INT CHECK())",
      "CREATE TABLE n(x INT DEFAULT)",
      "CREATE TABLE n(x INT DEFAULT (1)",
      "CREATE TABLE n(x INT NOT)",
      "CREATE TABLE n(x INT NOT NULL BOGUS)",
      "CREATE TABLE n(x INT PRIMARY KEY BOGUS)",
      "CREATE TABLE n(x VARCHAR(10) BOGUS)",
      "CREATE TABLE n(x VARCHAR(10, 2, 3))",
      "CREATE TABLE n(x VARCHAR(a))",
      "CREATE TABLE n(x INT COLLATE)",
      "CREATE TABLE n(x INT REFERENCES)",
      "CREATE TABLE n(x INT ON CONFLICT)",
      "CREATE TABLE n(x UNIQUE ON CONFLICT MAYBE)",
      "CREATE TABLE n(x, PRIMARY KEY)",
      "CREATE TABLE n(x, PRIMARY KEY ())",
      "CREATE TABLE n(x, UNIQUE (x,))",
      "CREATE TABLE n(x, CHECK (x > 0), y)",
      "CREATE TABLE n(x, FOREIGN KEY (x))",
      "CREATE TABLE n(x, FOREIGN KEY (x) REFERENCES t ON DELETE EXPLODE)",
      "CREATE TABLE n(x) WITHOUT",
      "CREATE TABLE n(x) STRICT STRICT",
      "CREATE TABLE n(x) BOGUS",
      "CREATE TABLE n(default)",
      "CREATE TABLE n(x 'unclosed)",
      "CREATE TABLE n(x INT DEFAULT 'a' 'b')",
      "CREATE TABLE n(x INT DEFAULT 1 2)",
      "CREATE TABLE n(x INT DEFAULT +)",
      "CREATE TABLE n(x AS)",
      "CREATE TABLE n(x GENERATED ALWAYS (x))",
      "CREATE TABLE n(x, y) (z)",
  };
  for (const std::string& b : base) {
    // For the third base this leaves "y VARCHAR(10)" at the end: the remaining parenthesis closes
    // the type's argument, so the column list is still open.
    out.push_back(b.substr(0, b.size() - 1));             // unclosed list
    out.push_back(b.substr(0, b.size() - 1) + ",)");      // trailing comma
    // Here two parentheses stay open, the column list's and the one after the stray word.
    out.push_back(b.substr(0, b.size() - 1) + " xyzzy(");  // dangling words
  }
  return out;
}

}  // namespace

TEST(StorageDdl, InvalidTextsAreRefusedAndTheFileStaysByteIdentical) {
  TempDir dir;
  std::string path = dir.File("d.db");
  // The table has the same name and columns as the oracle's, so the ALTER and CREATE INDEX cases
  // below fail for their grammar and not for a missing table or column.
  Sqlite(path, "CREATE TABLE t(a, b);\nINSERT INTO t VALUES (1, 2);\n");
  // Taken once, before the first case: the file must still match it after every later case, not
  // just the one that ran last.
  std::string before = ztest::ReadFile(path);
  std::vector<std::string> cases = InvalidTables();
  for (const char* alter : {"ALTER TABLE t ADD COLUMN c INT CHECK(", "ALTER TABLE t ADD COLUMN c INT CHECK(c >)",
                            "ALTER TABLE t ADD COLUMN c INT DEFAULT", "ALTER TABLE t ADD COLUMN c INT NOT NULL x",
                            "ALTER TABLE t ADD COLUMN c VARCHAR(", "ALTER TABLE t ADD COLUMN",
                            "ALTER TABLE t ADD COLUMN c,", "CREATE INDEX i ON t(a,)", "CREATE INDEX i ON t()",
                            "CREATE INDEX i ON t(a) WHERE", "CREATE INDEX i ON t(a b c)",
                            "CREATE INDEX i ON t(a COLLATE)"})
    cases.push_back(alter);
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    // A case sqlite3 accepts would prove nothing about the engine, so it ends the test instead of
    // counting as an engine failure.
    ASSERT_FALSE(SqliteTakes(dir, sql)) << "the oracle takes it: the case is wrong";
    // A fresh state for each case, so nothing a refused statement might leave in memory can reach
    // the next case's save.
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_FALSE(Exec(db, sql));
    // The save itself must succeed: a refused statement leaves nothing to write, which is not an
    // error.
    EXPECT_TRUE(db.SaveTo(path.c_str()));
    EXPECT_TRUE(ztest::ReadFile(path) == before);
  }
}

TEST(StorageDdl, ValidTextsAreTakenAndSqlite3ReadsTheFile) {
  // The case ending in a -- comment carries its own newline, since SqliteTakes appends a semicolon
  // that the comment would otherwise swallow.
  const char* cases[] = {
      "CREATE TABLE n(x)",
      "CREATE TABLE IF NOT EXISTS n(x INTEGER PRIMARY KEY AUTOINCREMENT, y)",
      "CREATE TABLE n(x INTEGER PRIMARY KEY DESC ON CONFLICT REPLACE, y UNIQUE NOT NULL)",
      "CREATE TABLE n(\"odd name\" TEXT, [b] VARCHAR(10, 2), `c` DOUBLE PRECISION, d UNSIGNED BIG INT)",
      "CREATE TABLE n(x DEFAULT -1.5e3, y DEFAULT 0x1F, z DEFAULT X'00ff', w DEFAULT CURRENT_TIMESTAMP)",
      "CREATE TABLE n(x DEFAULT (6*7), y DEFAULT 'it''s', z DEFAULT NULL, w DEFAULT TRUE, v DEFAULT abc)",
      "CREATE TABLE n(x CONSTRAINT pos CHECK (x > 0), y COLLATE NOCASE, z NULL)",
      "CREATE TABLE n(x, y, PRIMARY KEY (x, y DESC) ON CONFLICT IGNORE, UNIQUE (y COLLATE NOCASE) CHECK (x <> y))",
      "CREATE TABLE n(x REFERENCES t(a) ON DELETE SET NULL ON UPDATE NO ACTION DEFERRABLE INITIALLY DEFERRED)",
      "CREATE TABLE n(x, FOREIGN KEY (x) REFERENCES t (a) MATCH FULL NOT DEFERRABLE)",
      "CREATE TABLE n(x INT, y INT GENERATED ALWAYS AS (x * 2) STORED, z AS (x + 1))",
      "CREATE TABLE n(x INT PRIMARY KEY, y) WITHOUT ROWID",
      "CREATE TABLE n(x INT, y TEXT) STRICT",
      "CREATE TABLE n(key, action, no, match, x) -- a comment\n",
      "CREATE TABLE n(x /* inline */ INT)",
  };
  TempDir dir;
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(SqliteTakes(dir, sql)) << "the oracle refuses it: the case is wrong";
    // CheckTableText gets only the text and no database, so this loop tests the grammar alone; why
    // holds the reason if it refuses.
    ZString why;
    EXPECT_TRUE(zulvar::CheckTableText(sql, &why)) << why.Data();
  }
  // Through the engine and back: sqlite3 reads the stored texts.
  std::string path = dir.File("v.db");
  Sqlite(path, "CREATE TABLE t(a, b);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  EXPECT_TRUE(Exec(db, "CREATE TABLE n(x INT DEFAULT (6*7), y VARCHAR(10) NOT NULL DEFAULT 'a', UNIQUE (x))"));
  EXPECT_TRUE(Exec(db, "ALTER TABLE t ADD COLUMN c INT CHECK (c > 0) DEFAULT 5"));
  EXPECT_TRUE(Exec(db, "CREATE INDEX i ON t(a COLLATE NOCASE DESC, b)"));
  // One save carries all three statements to the file.
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
  // The four entries are t, n, i and the automatic index sqlite3 expects for UNIQUE (x); the added
  // column changes t's entry and adds none.
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM sqlite_master;"), "4\n");
}

TEST(StorageDdl, RefusalSaysWhatIsWrong) {
  // No file is opened: the refusal comes from the text alone.
  ZSQLite db;
  EXPECT_FALSE(db.CreateTable("n", "CREATE TABLE n(x,)"));
  EXPECT_STREQ(db.LastError().Data(), "syntax error near \")\" (expected a name)");
  EXPECT_FALSE(db.CreateTable("n", "CREATE TABLE n(x INT CHECK("));
  // The text ends inside CHECK(, so there is no offending token to quote and the message reports
  // incomplete text instead.
  EXPECT_STREQ(db.LastError().Data(), "incomplete text (expected \")\")");
}

// One DEFAULT parser with sqlite3's literal rules; CURRENT_* in UTC; an
// expression default refuses the insert that needs it.
TEST(StorageDdl, DefaultsAsSqlite3StoresThem) {
  TempDir dir;
  std::string path = dir.File("df.db");
  // sqlite3 writes the schema, so the engine has to work from DEFAULT texts it did not store
  // itself. The (-7) is a signed literal in parentheses and is accepted, unlike the (6*7) of table
  // e.
  Sqlite(path, "CREATE TABLE d(id INTEGER PRIMARY KEY, a DEFAULT 0.3, b DEFAULT 1e3, c DEFAULT -0x10,\n"
               "  t DEFAULT CURRENT_TIMESTAMP, dt DEFAULT CURRENT_DATE, w DEFAULT 'it''s', n DEFAULT (-7));\n"
               "CREATE TABLE e(id INTEGER PRIMARY KEY, x DEFAULT (6*7));\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  // Only id is given, so the other seven columns are all filled from their defaults.
  ASSERT_TRUE(Exec(db, "INSERT INTO d(id) VALUES (1)"));
  EXPECT_FALSE(Exec(db, "INSERT INTO e(id) VALUES (1)"));
  EXPECT_STREQ(db.LastError().Data(), "the DEFAULT of column x is an expression, which this engine does not evaluate");
  // With a value given for x the default is not needed, so the same table takes the row.
  EXPECT_TRUE(Exec(db, "INSERT INTO e VALUES (2, 5)"));
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  // 1e3 is stored as a real and prints as 1000.0, and -0x10 becomes -16. The timestamp is text of
  // 19 characters, as in "YYYY-MM-DD HH:MM:SS", a form whose text order is also time order, so it
  // can be compared with datetime(). Table e shows only 2|5: the refused insert left no row.
  EXPECT_EQ(Sqlite(path, "SELECT a, b, c, w, n, typeof(t), length(t), t >= datetime('now', '-5 minutes'),\n"
                         "  t <= datetime('now'), dt = date('now') FROM d;\nSELECT * FROM e;\n"),
            "0.3|1000.0|-16|it's|-7|text|19|1|1|1\n2|5\n");
}
