// Schema changes, and row changes the page editor hands back, rebuild only
// the trees they touch: every page of every other table and index keeps
// its number and its bytes (compared page by page against the file
// sqlite3 made), while sqldiff finds the result equal to sqlite3 making the
// same change, the schema texts are sqlite3's and integrity_check is ok.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSQLiteSQL;

namespace {

constexpr int kPageSize = 1024;

bool Exec(ZSQLite& db, const std::string& sql) {
  uint64_t affected = 0;
  return ZSQLiteSQL::Execute(&db, sql.c_str(), &affected);
}

// Several tables and indexes, overflow records, an AUTOINCREMENT table and
// a freelist (rows sqlite3 deleted), all made by sqlite3.
void MakeBase(const std::string& path) {
  Sqlite(path,
         "PRAGMA page_size=1024;\n"
         "CREATE TABLE a(id INTEGER PRIMARY KEY, b INT, c TEXT);\n"
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<3000)\n"
         "INSERT INTO a SELECT x, x, CASE WHEN x % 97 = 0 THEN printf('%.2000c', 'o') ELSE printf('c%d', x % 40) END FROM n;\n"
         "CREATE INDEX a_b ON a(b);\nCREATE INDEX a_c ON a(c);\n"
         "CREATE TABLE b(k TEXT UNIQUE, v REAL);\n"
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<800)\n"
         "INSERT INTO b SELECT printf('key%05d', x), x * 0.5 FROM n;\n"
         "CREATE TABLE c(id INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT);\n"
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<300)\n"
         "INSERT INTO c(t) SELECT printf('t%d', x) FROM n;\n"
         "CREATE TABLE d(x, y);\nINSERT INTO d VALUES (1, 2), (3, 4);\n"
         "DELETE FROM b WHERE rowid % 3 = 0;\n");
}

// Page number -> the tree (table or index name) it belongs to, by dbstat.
std::map<int, std::string> PageOwners(const std::string& path) {
  std::map<int, std::string> owners;
  std::istringstream in(Sqlite(path, "SELECT pageno, name FROM dbstat;\n"));
  std::string line;
  while (std::getline(in, line)) {
    size_t bar = line.find('|');
    if (bar != std::string::npos) owners[std::stoi(line.substr(0, bar))] = line.substr(bar + 1);
  }
  return owners;
}

std::string Schema(const std::string& path) {
  return Sqlite(path, "SELECT type, name, tbl_name, quote(sql) FROM sqlite_master ORDER BY type, name;\n");
}

// Known differences of the texts we write: a renamed table's name is
// written as `name (` where sqlite3 writes `"name"(`, and a column added
// by SQL is spaced the way the statement layer joins its tokens.
std::string Loosely(std::string s) {
  std::string out;
  for (char ch : s)
    if (ch != ' ' && ch != '"') out += ch;
  return out;
}

struct Case {
  const char* what;
  const char* sql;
  std::set<std::string> touched;  // trees whose pages may change (page 1 always may)
  bool sameText = true;           // the schema texts are sqlite3's byte for byte
};

}  // namespace

TEST(StorageTreeRebuild, ChangesKeepOtherTreesPageForPage) {
  TempDir dir;
  std::string base = dir.File("base.db");
  MakeBase(base);
  const std::map<int, std::string> owners = PageOwners(base);
  ASSERT_GT(owners.size(), 100u);
  const std::string baseBytes = ztest::ReadFile(base);
  const Case cases[] = {
      {"create table", "CREATE TABLE n(x INTEGER PRIMARY KEY, y UNIQUE, z)", {}},
      {"create index", "CREATE INDEX a_cb ON a(c, b DESC)", {}},
      {"create unique index", "CREATE UNIQUE INDEX b_v ON b(v)", {}},
      {"drop table with indexes", "DROP TABLE a", {"a", "a_b", "a_c"}},
      {"drop autoincrement table", "DROP TABLE c", {"c", "sqlite_sequence"}},
      {"add column", "ALTER TABLE a ADD COLUMN z TEXT DEFAULT 'zz'", {}},
      {"add column with check", "ALTER TABLE d ADD COLUMN w INT DEFAULT 3 CHECK (w > 0)", {}, false},
      {"rename table", "ALTER TABLE b RENAME TO b2", {}, false},
      // sqlite3 renames the counter's row too.
      {"rename autoincrement table", "ALTER TABLE c RENAME TO c2", {"sqlite_sequence"}, false},
      {"rename column", "ALTER TABLE a RENAME COLUMN c TO cc", {}},
      // Deleting a range empties index leaves: the editor hands it back.
      {"delete emptying index leaves", "DELETE FROM a WHERE b BETWEEN 200 AND 1500", {"a", "a_b", "a_c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
    CopyFile(base, ours);
    CopyFile(base, theirs);
    {
      ZSQLite db;
      ASSERT_TRUE(db.Open(ours.c_str()));
      ASSERT_TRUE(Exec(db, c.sql)) << db.LastError().Data();
      ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
    }
    Sqlite(theirs, std::string(c.sql) + ";\n");
    EXPECT_EQ(IntegrityCheck(ours), "ok\n");
    EXPECT_EQ(SqlDiff(theirs, ours), "");
    if (c.sameText) EXPECT_EQ(Schema(ours), Schema(theirs));
    else EXPECT_EQ(Loosely(Schema(ours)), Loosely(Schema(theirs)));
    std::string after = ztest::ReadFile(ours);
    int kept = 0;
    for (const auto& [page, owner] : owners) {
      if (page == 1 || c.touched.count(owner) > 0) continue;
      size_t at = static_cast<size_t>(page - 1) * kPageSize;
      ASSERT_LE(at + kPageSize, after.size());
      EXPECT_EQ(after.compare(at, kPageSize, baseBytes, at, kPageSize), 0) << "page " << page << " of " << owner;
      kept++;
    }
    EXPECT_GT(kept, 0);
  }
}

TEST(StorageTreeRebuild, FailedChangesLeaveTheFileAsItWas) {
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db");
  MakeBase(base);
  CopyFile(base, ours);
  const std::string before = ztest::ReadFile(base);
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  const char* refused[] = {
      "CREATE UNIQUE INDEX a_c_u ON a(c)",                        // duplicate keys
      "ALTER TABLE d ADD COLUMN w INT NOT NULL",                  // rows would hold NULL
      "ALTER TABLE d ADD COLUMN w INT DEFAULT 0 CHECK (w > 0)",   // rows would break it
      "ALTER TABLE a RENAME TO b",                                // name taken
  };
  for (const char* sql : refused) {
    EXPECT_FALSE(Exec(db, sql)) << sql;
    EXPECT_FALSE(db.LastError().IsEmpty()) << sql;
  }
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_EQ(ztest::ReadFile(ours), before);
  // The state is still whole: a change after the refusals is right.
  ASSERT_TRUE(Exec(db, "CREATE INDEX d_y ON d(y)")) << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
}

TEST(StorageTreeRebuild, ManySchemaChangesInOneSession) {
  // Small pages: the schema table outgrows page 1 (the change that would
  // split it goes the whole-file way) and later shrinks again; the
  // freelist takes the dropped trees and gives them back.
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  Sqlite(ours, "PRAGMA page_size=512;\nCREATE TABLE seed(x);\n");
  CopyFile(ours, theirs);
  std::string script;
  for (int i = 0; i < 24; i++) {
    std::string t = "t" + std::to_string(i);
    script += "CREATE TABLE " + t + "(id INTEGER PRIMARY KEY, v TEXT UNIQUE, w);\n";
    script += "INSERT INTO " + t + "(v, w) VALUES ('a', 1), ('b', 2), ('c', 3);\n";
    script += "CREATE INDEX " + t + "_w ON " + t + "(w);\n";
    if (i % 3 == 2) script += "DROP TABLE t" + std::to_string(i - 1) + ";\n";
    if (i % 4 == 3) script += "ALTER TABLE " + t + " ADD COLUMN extra DEFAULT 'x';\n";
  }
  for (int i = 0; i < 24; i += 3) script += "DROP TABLE t" + std::to_string(i) + ";\n";
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(ours.c_str()));
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) ASSERT_TRUE(Exec(db, line)) << line << ": " << db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  }
  Sqlite(theirs, script);
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
  EXPECT_EQ(SqlDiff(theirs, ours), "");
  EXPECT_EQ(Schema(ours), Schema(theirs));
}

TEST(StorageTreeRebuild, RebuiltTableKeepsItsRootsAndOtherTrees) {
  // Update and Delete of the state rebuild the table they change (not
  // through the page editor): its tree and its indexes' trees are built
  // anew into freed pages under the same root pages; other trees' pages
  // stay as they are.
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  MakeBase(base);
  CopyFile(base, ours);
  CopyFile(base, theirs);
  const std::map<int, std::string> owners = PageOwners(base);
  const std::string roots = Sqlite(base, "SELECT name, rootpage FROM sqlite_master ORDER BY name;\n");
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(ours.c_str()));
    ASSERT_TRUE(db.Delete("a", 97)) << db.LastError().Data();  // a row with an overflow chain
    zulvar::ZSqlValue row[2] = {zulvar::ZSqlValue::Text("key00002"), zulvar::ZSqlValue::Real(9.5)};
    ASSERT_TRUE(db.Update("b", 2, row, 2)) << db.LastError().Data();
    ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  }
  Sqlite(theirs, "DELETE FROM a WHERE id = 97;\nUPDATE b SET v = 9.5 WHERE rowid = 2;\n");
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
  EXPECT_EQ(SqlDiff(theirs, ours), "");
  EXPECT_EQ(Sqlite(ours, "SELECT name, rootpage FROM sqlite_master ORDER BY name;\n"), roots);
  const std::string before = ztest::ReadFile(base), after = ztest::ReadFile(ours);
  // The file holds the rebuilt trees in the freed pages: it does not grow
  // by a whole table.
  EXPECT_LE(after.size(), before.size() + 4 * kPageSize);
  for (const auto& [page, owner] : owners) {
    if (page == 1 || owner == "a" || owner == "a_b" || owner == "a_c" || owner == "b" ||
        owner == "sqlite_autoindex_b_1")
      continue;
    size_t at = static_cast<size_t>(page - 1) * kPageSize;
    EXPECT_EQ(after.compare(at, kPageSize, before, at, kPageSize), 0) << "page " << page << " of " << owner;
  }
}
