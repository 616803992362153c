// Files our engine writes, checked by the real sqlite3: every file passes
// PRAGMA integrity_check, and sqldiff against the same changes made by
// sqlite3 on a copy is empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "storage_test_util.h"

using namespace storage_test;
using zulvar::ZSQLite;
using zulvar::ZSqlValue;

namespace {

ZSqlValue I(int64_t v) { return ZSqlValue::Integer(v); }
ZSqlValue R(double v) { return ZSqlValue::Real(v); }
ZSqlValue T(const std::string& s) { return ZSqlValue::Text(s.data(), (int32_t)s.size()); }
ZSqlValue B(const std::string& s) { return ZSqlValue::Blob(s.data(), (int32_t)s.size()); }
ZSqlValue N() { return ZSqlValue(); }

std::string Pattern(int n, int seed) {
  std::string s(n, 'a');
  for (int i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + seed) % 26);
  return s;
}

// SQL text literal for a value built by Pattern.
std::string Lit(const std::string& s) { return "'" + s + "'"; }

void ExpectHealthy(const std::string& path) { EXPECT_EQ(IntegrityCheck(path), "ok\n") << path; }

struct EditCase {
  const char* sql;
  const char* refused;           // sqlite3's text, or null when the statement runs
  const char* theirs = nullptr;  // the same end state in steps sqlite3 takes (null: the statement itself)
};

// Each statement on ours and on sqlite3's copy: a refused one must be
// refused by both, in sqlite3's words.
template <size_t N>
void RunEditCases(ZSQLite& db, const std::string& theirs, const EditCase (&cases)[N]) {
  uint64_t n = 0;
  for (const EditCase& c : cases) {
    bool ok = zulvar::ZSQLiteSQL::Execute(&db, c.sql, &n);
    if (c.refused != nullptr) {
      EXPECT_FALSE(ok) << c.sql;
      EXPECT_STREQ(db.LastError().Data(), c.refused) << c.sql;
      int status = 0;
      Sqlite(theirs, std::string(c.sql) + ";", &status);
      EXPECT_NE(status, 0) << "sqlite3 took " << c.sql;
      continue;
    }
    EXPECT_TRUE(ok) << c.sql << ": " << db.LastError().Data();
    Sqlite(theirs, std::string(c.theirs != nullptr ? c.theirs : c.sql) + ";");
  }
}

// The rowids ScanIndexRange gives for [lo, hi) of an index of the file at
// path, one a line, as sqlite3 prints them; the error when it fails.
std::string IndexRangeRowids(const std::string& path, const char* index, const std::string& lo,
                             const std::string& hi) {
  ZSQLite db;
  if (!db.Open(path.c_str())) return std::string("open failed: ") + db.LastError().Data();
  std::string got;
  auto collect = [](int64_t rowid, const ZSqlValue*, int32_t, void* c) {
    *(std::string*)c += std::to_string(rowid) + "\n";
    return true;
  };
  ZSqlValue low = T(lo), high = T(hi);
  if (!db.ScanIndexRange(index, &low, true, &high, false, collect, &got))
    return std::string("scan failed: ") + db.LastError().Data();
  return got;
}

}  // namespace

TEST(StorageWrite, NewDatabaseMatchesSqlite) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ZSQLite db;
  const char* create = "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL, data BLOB)";
  ASSERT_TRUE(db.CreateTable("t", create));  // a closed state starts a 4096-byte database
  EXPECT_EQ(db.PageSize(), 4096);
  EXPECT_EQ(db.PageCount(), 2);  // page 1 and the table's empty leaf
  std::string sql = std::string(create) + ";\n";
  for (int i = 1; i <= 300; i++) {
    std::string name = Pattern(i % 50 + 1, i);
    ZSqlValue row[4] = {N(), T(name), i % 4 ? R(i / 8.0) : N(), i % 5 == 0 ? B(Pattern(i * 20, i)) : N()};
    ASSERT_TRUE(db.Insert("t", 0, row, 4));
    sql += "INSERT INTO t VALUES (NULL, " + Lit(name) + ", " + (i % 4 ? std::to_string(i / 8.0) : "NULL") + ", " +
           (i % 5 == 0 ? "CAST(" + Lit(Pattern(i * 20, i)) + " AS BLOB)" : "NULL") + ");\n";
  }
  ASSERT_TRUE(db.CreateIndex("t_name", "t", "CREATE INDEX t_name ON t(name)"));
  sql += "CREATE INDEX t_name ON t(name);\n";
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, sql);
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  EXPECT_EQ(OracleDump(ours, "t"), OracleDump(theirs, "t"));
}

TEST(StorageWrite, ChangesToSqliteFileMatchSqlite) {
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  // Small pages: deep table trees, overflow chains and an index of several
  // interior levels.
  ASSERT_TRUE(
      MakeWithSqlite3(base,
                      "PRAGMA page_size=512;\n"
                      "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v BLOB, n INT);\n"
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<4000)\n"
                      "INSERT INTO t SELECT x, printf('key%06d-%s', (x*7919)%4000, substr(hex(zeroblob(40)),1,x%80)),\n"
                      "  CASE WHEN x%50=0 THEN zeroblob(3000+x) ELSE x END, x%13 FROM c;\n"
                      "CREATE INDEX t_k ON t(k);\nCREATE INDEX t_n ON t(n, k);\n"
                      "CREATE TABLE gone(x);\nINSERT INTO gone VALUES (1);\nCREATE INDEX gone_x ON gone(x);\n",
                      {ours, theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  ZSqlValue row[4] = {N(), T("inserted"), B(std::string(2000, 'z')), I(99)};
  ASSERT_TRUE(db.Insert("t", 0, row, 4));
  ZSqlValue upd[4] = {N(), T("updated"), R(2.5), I(-1)};
  ASSERT_TRUE(db.Update("t", 10, upd, 4));
  ASSERT_TRUE(db.Delete("t", 20));
  EXPECT_FALSE(db.Delete("t", 20));  // no longer there
  ASSERT_TRUE(db.DropTable("gone"));
  EXPECT_EQ(db.FindSchemaEntry("gone_x"), nullptr);  // its index went with it
  ASSERT_TRUE(db.CreateTable("u", "CREATE TABLE u(a, b)"));
  ZSqlValue u[2] = {I(1), T("x")};
  ASSERT_TRUE(db.Insert("u", 5, u, 2));
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs,
         "INSERT INTO t VALUES (NULL, 'inserted', CAST(printf('%.2000c','z') AS BLOB), 99);\n"
         "UPDATE t SET k='updated', v=2.5, n=-1 WHERE id=10;\nDELETE FROM t WHERE id=20;\n"
         "DROP TABLE gone;\nCREATE TABLE u(a, b);\nINSERT INTO u(rowid, a, b) VALUES (5, 1, 'x');\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  // The rebuilt index answers like sqlite3's.
  EXPECT_EQ(IndexRangeRowids(ours, "t_k", "key001000", "key001200"),
            Sqlite(theirs, "SELECT rowid FROM t INDEXED BY t_k WHERE k>='key001000' AND k<'key001200' ORDER BY k, rowid;"));
}

TEST(StorageWrite, PageSizesReservedBytesAndHeaderFields) {
  TempDir dir;
  for (int pageSize : {512, 65536}) {
    std::string path = dir.File("h" + std::to_string(pageSize) + ".db");
    Sqlite(path, "PRAGMA page_size=" + std::to_string(pageSize) + ";\n.filectrl reserve_bytes 32\nVACUUM;\n"
                 "PRAGMA user_version=77;\nPRAGMA application_id=1234567;\nCREATE TABLE t(a);\n");
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    for (int i = 0; i < 40; i++) {
      ZSqlValue v = T(Pattern(pageSize / 3, i));
      ASSERT_TRUE(db.Insert("t", 0, &v, 1));
    }
    ASSERT_TRUE(db.SaveTo(path.c_str()));
    ExpectHealthy(path);
    EXPECT_EQ(Sqlite(path, "PRAGMA user_version;\nPRAGMA application_id;\nPRAGMA page_size;\nSELECT count(*) FROM t;\n"),
              "77\n1234567\n" + std::to_string(pageSize) + "\n40\n");
    ZSQLite again;
    ASSERT_TRUE(again.Open(path.c_str()));
    EXPECT_EQ(again.UsableSize(), pageSize - 32);
  }
}

TEST(StorageWrite, UnrepresentableChangesAreRefused) {
  TempDir dir;
  // Each database holds something the rebuild can only copy as it is; a
  // change that would need it rebuilt from changed rows is refused. ADD
  // COLUMN changes only the table's text (rows and index entries stay as
  // they are, as sqlite3 does it), so it is refused only where the file
  // cannot be written at all.
  struct Case { const char* what; const char* setup; bool addColumn; };
  const Case cases[] = {
      {"partial index", "CREATE TABLE t(a);CREATE INDEX i ON t(a) WHERE a > 1;", true},
      {"expression index", "CREATE TABLE t(a);CREATE INDEX i ON t(a + 1);", true},
      {"generated column", "CREATE TABLE t(a, b AS (a * 2));", false},
  };
  for (const Case& c : cases) {
    std::string path = dir.File(std::string("r") + std::to_string(&c - cases) + ".db");
    Sqlite(path, std::string(c.setup) + "INSERT INTO t(a) VALUES (1);\n");
    std::string before = ztest::ReadFile(path);
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str())) << c.what;
    int32_t schemaBefore = db.SchemaCount();
    ZSqlValue v = I(2);
    EXPECT_FALSE(db.Insert("t", 0, &v, 1)) << c.what;
    EXPECT_EQ(db.AlterAddColumn("t", "z INT"), c.addColumn) << c.what;
    EXPECT_EQ(db.SchemaCount(), schemaBefore) << c.what;
    EXPECT_EQ(db.CountRows("t"), 1) << c.what;
    EXPECT_EQ(ztest::ReadFile(path), before) << c.what;
    if (c.addColumn) {
      ASSERT_TRUE(db.SaveTo(path.c_str())) << c.what << ": " << db.LastError().Data();
      ExpectHealthy(path);
    }
  }
}

TEST(StorageWrite, TreesThatCannotBeDerivedAreKeptAsStored) {
  // Partial and expression indexes, WITHOUT ROWID tables and their
  // indexes: all written back entry for entry while their table's rows
  // stay as they were (the NOCASE group's index is rebuilt from the rows).
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(base,
                              "PRAGMA page_size=512;\n"
                              "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT, UNIQUE(b COLLATE NOCASE));\n"
                              "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<900)\n"
                              "INSERT INTO t SELECT x, x % 50, printf('name %d', x) FROM n;\n"
                              "CREATE INDEX t_part ON t(a) WHERE a > 25;\nCREATE INDEX t_expr ON t(a * 2, lower(b));\n"
                              "CREATE TABLE w(k TEXT, n INT, v, PRIMARY KEY(n, k)) WITHOUT ROWID;\n"
                              "INSERT INTO w SELECT b, a, id FROM t;\nCREATE INDEX w_v ON w(v);\n"
                              "CREATE TABLE plain(x);\n",
                              {ours, theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  ZSqlValue v = I(5);
  EXPECT_FALSE(db.Insert("t", 0, &v, 1));  // its partial index cannot be recomputed
  ZSqlValue w[3] = {T("k"), I(1), I(2)};
  EXPECT_FALSE(db.Insert("w", 0, w, 3));
  ASSERT_TRUE(db.Insert("plain", 0, &v, 1));
  ASSERT_TRUE(db.CreateIndex("plain_x", "plain", "CREATE INDEX plain_x ON plain(x)"));
  ASSERT_TRUE(db.AlterRenameTable("w", "wide"));
  ASSERT_TRUE(db.AlterRenameColumn("t", "a", "aa"));  // the partial and expression indexes follow
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, "INSERT INTO plain VALUES (5);\nCREATE INDEX plain_x ON plain(x);\nALTER TABLE w RENAME TO wide;\n"
                 "ALTER TABLE t RENAME COLUMN a TO aa;\n");
  ExpectHealthy(ours);
  // The renamed texts are sqlite3's, byte for byte.
  EXPECT_EQ(SqlDiff(ours, theirs), "");
  EXPECT_EQ(Sqlite(ours, "SELECT count(*) FROM t INDEXED BY t_part WHERE aa > 30;\nSELECT count(*) FROM wide;\n"),
            Sqlite(theirs, "SELECT count(*) FROM t INDEXED BY t_part WHERE aa > 30;\nSELECT count(*) FROM wide;\n"));
}

TEST(StorageWrite, NotNullAndUniqueAreEnforced) {
  ZSQLite db;
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT NOT NULL, b INT)"));
  ZSqlValue bad[3] = {N(), N(), I(1)};
  EXPECT_FALSE(db.Insert("t", 0, bad, 3));
  ZSqlValue shortRow[1] = {N()};
  EXPECT_FALSE(db.Insert("t", 0, shortRow, 1));  // a missing value is NULL too
  ZSqlValue good[3] = {N(), T("x"), I(1)};
  ASSERT_TRUE(db.Insert("t", 0, good, 3));
  ASSERT_TRUE(db.Insert("t", 0, good, 3));
  EXPECT_EQ(db.CountRows("t"), 2);
  // A unique index over duplicates cannot be built...
  EXPECT_FALSE(db.CreateIndex("u", "t", "CREATE UNIQUE INDEX u ON t(a, b)"));
  EXPECT_EQ(db.FindSchemaEntry("u"), nullptr);
  ZSqlValue other[3] = {N(), T("y"), I(1)};
  ASSERT_TRUE(db.Update("t", 2, other, 3));
  ASSERT_TRUE(db.CreateIndex("u", "t", "CREATE UNIQUE INDEX u ON t(a, b)"));
  // ...and a row that would duplicate a key is refused; NULLs never clash.
  EXPECT_FALSE(db.Insert("t", 0, good, 3));
  ZSqlValue withNull[3] = {N(), T("x"), N()};
  ASSERT_TRUE(db.Insert("t", 0, withNull, 3));
  ASSERT_TRUE(db.Insert("t", 0, withNull, 3));
  TempDir dir;
  std::string path = dir.File("u.db");
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  ExpectHealthy(path);
  int status = 0;
  Sqlite(path, "INSERT INTO t(a, b) VALUES ('x', 1);\n", &status);
  EXPECT_NE(status, 0);  // sqlite3 agrees the index is unique
}

TEST(StorageWrite, DescendingIndexes) {
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(
      base,
      "PRAGMA page_size=512;\n"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT, c, UNIQUE(b DESC, a));\n"
      "CREATE TABLE k(name TEXT PRIMARY KEY DESC, v);\n"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<1500)\n"
      "INSERT INTO t SELECT x, x % 17, printf('b%05d', x), CASE WHEN x%4=0 THEN NULL ELSE x*1.5 END FROM n;\n"
      "INSERT INTO k SELECT b, a FROM t;\n"
      "CREATE INDEX t_ad ON t(a DESC, c ASC);\nCREATE INDEX t_c ON t(c DESC);\n",
      {ours, theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  ZSqlValue row[4] = {N(), I(3), T("zz"), R(0.5)};
  ASSERT_TRUE(db.Insert("t", 0, row, 4));
  ZSqlValue dup[4] = {N(), I(3), T("zz"), N()};
  EXPECT_FALSE(db.Insert("t", 0, dup, 4));  // UNIQUE(b DESC, a)
  ASSERT_TRUE(db.Delete("k", 7));
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, "INSERT INTO t VALUES (NULL, 3, 'zz', 0.5);\nDELETE FROM k WHERE rowid = 7;\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
}

TEST(StorageWrite, CollatedIndexes) {
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(
      base,
      "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT COLLATE NOCASE UNIQUE, b TEXT, c TEXT COLLATE RTRIM);\n"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<600)\n"
      "INSERT INTO t SELECT x, CASE x%2 WHEN 0 THEN 'Key' ELSE 'kEY' END || x, "
      "  CASE x%3 WHEN 0 THEN 'abc' WHEN 1 THEN 'ABC' ELSE 'Abd' END, 'v' || (x%5) || substr('   ', 1, x%4) FROM n;\n"
      "CREATE INDEX t_b ON t(b COLLATE NOCASE DESC, id);\nCREATE INDEX t_c ON t(c);\n"
      "CREATE INDEX t_bb ON t(b COLLATE binary);\n",
      {ours, theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  ZSqlValue clash[4] = {N(), T("KEY2"), T("x"), T("y")};
  EXPECT_FALSE(db.Insert("t", 0, clash, 4));  // 'key2' exists, ignoring case
  ZSqlValue row[4] = {N(), T("new"), T("aBc"), T("v1  ")};
  ASSERT_TRUE(db.Insert("t", 0, row, 4));
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, "INSERT INTO t VALUES (NULL, 'new', 'aBc', 'v1  ');\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
}

namespace {

// Every index of a file on columns, with its entries in the order its tree
// holds them, as sqlite3 reads them: a scan of the index alone walks its
// tree.
std::string IndexOrders(const std::string& path) {
  std::string out;
  std::string list = Sqlite(path, "SELECT name, tbl_name FROM sqlite_master AS m WHERE type = 'index' AND NOT EXISTS "
                                  "(SELECT 1 FROM pragma_index_info(m.name) WHERE cid < 0) ORDER BY name;");
  for (size_t at = 0, end; at < list.size(); at = end + 1) {
    end = list.find('\n', at);
    std::string line = list.substr(at, end - at);
    std::string index = line.substr(0, line.find('|')), table = line.substr(line.find('|') + 1);
    std::string columns = Sqlite(path, "SELECT group_concat('\"' || name || '\"', ', ') FROM pragma_index_info('" +
                                           index + "');");
    columns.pop_back();
    out += index + ":\n" +
           Sqlite(path, "SELECT " + columns + ", rowid FROM \"" + table + "\" INDEXED BY \"" + index + "\";");
  }
  return out;
}

}  // namespace

// The collation a UNIQUE or PRIMARY KEY constraint names for one of its
// columns decides which keys are equal and how its automatic index is
// ordered, as an index's COLLATE does: rows that differ under it are taken
// (through page edits and through the rebuild of a small-page file), rows
// equal under it are refused in sqlite3's words, groups that differ only in
// their collations get an index each, and every index ends up with
// sqlite3's entries in sqlite3's order.
TEST(StorageWrite, ConstraintCollationsDecideKeys) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(
      theirs,
      "PRAGMA page_size=512;\n"
      "CREATE TABLE k1(a TEXT, UNIQUE(a COLLATE NOCASE));\nCREATE TABLE k2(a TEXT, UNIQUE(a COLLATE RTRIM));\n"
      "CREATE TABLE k3(a TEXT, b, PRIMARY KEY(a COLLATE NOCASE));\n"
      "CREATE TABLE k4(a TEXT, b TEXT, UNIQUE(a, b COLLATE NOCASE DESC));\n"
      "CREATE TABLE k5(a TEXT);\nCREATE UNIQUE INDEX k5_a ON k5(a COLLATE NOCASE);\n"
      "CREATE TABLE k6(a TEXT COLLATE NOCASE, UNIQUE(a), UNIQUE(a COLLATE NOCASE), UNIQUE(a COLLATE BINARY),"
      " UNIQUE(a COLLATE RTRIM DESC));\n"
      // An index on an expression sends k8's changes to the rebuild.
      "CREATE TABLE k8(a TEXT, b TEXT, PRIMARY KEY(a COLLATE NOCASE), UNIQUE(b COLLATE RTRIM));\n"
      "CREATE INDEX k8_low ON k8(lower(b));\nBEGIN;\n"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400)\n"
      "INSERT INTO k1 SELECT CASE x % 2 WHEN 0 THEN 'Key' ELSE 'kEY' END || x FROM n;\n"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400)\n"
      "INSERT INTO k2 SELECT 'v' || x || substr('  ', 1, x % 3) FROM n;\n"
      "INSERT INTO k3 SELECT a, rowid FROM k1;\nINSERT INTO k5 SELECT a FROM k1;\n"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400)\n"
      "INSERT INTO k4 SELECT 'a' || (x % 20), CASE x % 2 WHEN 0 THEN 'B' ELSE 'b' END || x FROM n;\n"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400)\n"
      "INSERT INTO k6 SELECT 'w' || x FROM n;\nINSERT INTO k8 SELECT a, 'r' || rowid FROM k1;\nCOMMIT;\n",
      {ours}));
  EXPECT_EQ(Sqlite(theirs, "SELECT count(*) FROM sqlite_master WHERE tbl_name = 'k6' AND type = 'index';"), "3\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  const EditCase cases[] = {
      {"INSERT INTO k1 VALUES ('new')", nullptr},
      {"INSERT INTO k1 VALUES ('KEY7')", "UNIQUE constraint failed: k1.a"},
      {"INSERT INTO k1 VALUES ('pair'), ('PAIR')", "UNIQUE constraint failed: k1.a"},
      {"UPDATE k1 SET a = 'key9' WHERE a = 'kEY7'", "UNIQUE constraint failed: k1.a"},
      {"UPDATE k1 SET a = 'KEY7' WHERE a = 'kEY7'", nullptr},
      {"DELETE FROM k1 WHERE a = 'Key8'", nullptr},
      {"INSERT INTO k2 VALUES ('v1  ')", "UNIQUE constraint failed: k2.a"},
      {"INSERT INTO k2 VALUES (' v1')", nullptr},
      {"INSERT INTO k3 VALUES ('KEY7', 0)", "UNIQUE constraint failed: k3.a"},
      {"INSERT INTO k3 VALUES ('new', 0)", nullptr},
      {"UPDATE k3 SET a = 'KEY10' WHERE b = 11", "UNIQUE constraint failed: k3.a"},
      {"INSERT INTO k4 VALUES ('a1', 'B1')", "UNIQUE constraint failed: k4.a, k4.b"},
      {"INSERT INTO k4 VALUES ('A1', 'b1')", nullptr},
      {"INSERT INTO k5 VALUES ('KEY7')", "UNIQUE constraint failed: k5.a"},
      {"INSERT INTO k5 VALUES ('new')", nullptr},
      {"INSERT INTO k6 VALUES ('W7')", "UNIQUE constraint failed: k6.a"},
      {"INSERT INTO k6 VALUES ('w7 ')", "UNIQUE constraint failed: k6.a"},
      {"INSERT INTO k6 VALUES ('new')", nullptr},
      {"INSERT INTO k8 VALUES ('new', 'r0')", nullptr},
      {"INSERT INTO k8 VALUES ('KEY7', 'r9999')", "UNIQUE constraint failed: k8.a"},
      {"INSERT INTO k8 VALUES ('newest', 'r0 ')", "UNIQUE constraint failed: k8.b"},
      {"UPDATE k8 SET a = 'KEY7' WHERE b = 'r8'", "UNIQUE constraint failed: k8.a"},
      {"UPDATE k8 SET b = 'r7  ' WHERE b = 'r8'", "UNIQUE constraint failed: k8.b"},
      {"UPDATE k8 SET a = 'newer', b = 'r8 x' WHERE b = 'r8'", nullptr},
      // A table the engine makes gets sqlite3's automatic indexes.
      {"CREATE TABLE k7(a TEXT COLLATE NOCASE, b, UNIQUE(a), UNIQUE(a COLLATE BINARY), PRIMARY KEY(b COLLATE RTRIM))",
       nullptr},
      {"INSERT INTO k7 VALUES ('x', 'p'), ('X', 'q')", "UNIQUE constraint failed: k7.a"},
      {"INSERT INTO k7 VALUES ('x', 'p'), ('y', 'p ')", "UNIQUE constraint failed: k7.b"},
      {"INSERT INTO k7 VALUES ('x', 'p'), ('Y', 'q')", nullptr},
      // The rowid's primary key has no index, whatever it names; a UNIQUE
      // on the rowid column has one of its own.
      {"CREATE TABLE k9(id INTEGER PRIMARY KEY, v TEXT, UNIQUE(id COLLATE NOCASE), UNIQUE(v, id))", nullptr},
      {"CREATE TABLE k10(id INTEGER UNIQUE, v TEXT, PRIMARY KEY(id COLLATE NOCASE))", nullptr},
      {"INSERT INTO k9 VALUES (5, 'x'), (6, 'x')", nullptr},
      {"INSERT INTO k10 VALUES (5, 'x'), (6, 'x')", nullptr},
      {"INSERT INTO k10 VALUES (5, 'y')", "UNIQUE constraint failed: k10.id"},
  };
  RunEditCases(db, theirs, cases);
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  // (The first line that differs, rather than two long listings.)
  const std::string mine = IndexOrders(ours), sqlite3s = IndexOrders(theirs);
  size_t at = 0;
  while (at < mine.size() && at < sqlite3s.size() && mine[at] == sqlite3s[at]) at++;
  at = mine.rfind('\n', at) == std::string::npos ? 0 : mine.rfind('\n', at) + 1;
  EXPECT_TRUE(mine == sqlite3s) << "ours from:\n" << mine.substr(at, 200) << "\nsqlite3's from:\n" << sqlite3s.substr(at, 200);
  EXPECT_NE(mine.find("sqlite_autoindex_k8_2:\n"), std::string::npos);
  // A range of the automatic index compares under its collation.
  EXPECT_EQ(IndexRangeRowids(ours, "sqlite_autoindex_k1_1", "KEY1", "key2"),
            Sqlite(theirs, "SELECT rowid FROM k1 INDEXED BY sqlite_autoindex_k1_1 "
                           "WHERE a >= 'KEY1' COLLATE NOCASE AND a < 'key2' COLLATE NOCASE;"));
}

// Shapes the engine cannot change say why, never that a key is taken: a
// WITHOUT ROWID table, and a constraint under a collation the engine does
// not know (a file whose schema was edited; sqlite3 itself then refuses
// the statement). Its rows can still be deleted: the index's entries are
// only dropped.
TEST(StorageWrite, ConstraintShapesTheEngineCannotChangeSayWhy) {
  TempDir dir;
  std::string path = dir.File("w.db");
  ASSERT_TRUE(MakeWithSqlite3(path,
                              "CREATE TABLE w(a TEXT, b, PRIMARY KEY(a COLLATE NOCASE)) WITHOUT ROWID;\n"
                              "CREATE TABLE f(a TEXT, UNIQUE(a COLLATE NOCASE));\nINSERT INTO f VALUES ('x'), ('y');\n"
                              "PRAGMA writable_schema = ON;\n"
                              "UPDATE sqlite_master SET sql = replace(sql, 'NOCASE', 'mine') WHERE name = 'f';\n"));
  std::string before = ztest::ReadFile(path);
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  uint64_t n = 0;
  EXPECT_FALSE(zulvar::ZSQLiteSQL::Execute(&db, "INSERT INTO w VALUES ('y', 1)", &n));
  EXPECT_STREQ(db.LastError().Data(), "table w is a WITHOUT ROWID table, whose rows this engine does not change");
  const char* refused =
      "cannot change table f: the index sqlite_autoindex_f_1 of one of its UNIQUE or PRIMARY KEY constraints compares "
      "under a collation this engine does not know, or is one it cannot read";
  for (const char* sql : {"INSERT INTO f VALUES ('z')", "UPDATE f SET a = 'z' WHERE a = 'x'"}) {
    EXPECT_FALSE(zulvar::ZSQLiteSQL::Execute(&db, sql, &n)) << sql;
    EXPECT_STREQ(db.LastError().Data(), refused) << sql;
  }
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path) == before);
  ASSERT_TRUE(zulvar::ZSQLiteSQL::Execute(&db, "DELETE FROM f WHERE a = 'x'", &n)) << db.LastError().Data();
  EXPECT_EQ(n, 1u);
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  EXPECT_EQ(Sqlite(path, "PRAGMA writable_schema = ON;\n"
                         "UPDATE sqlite_master SET sql = replace(sql, 'mine', 'NOCASE') WHERE name = 'f';\n"
                         "PRAGMA writable_schema = OFF;\n"),
            "");
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
  EXPECT_EQ(Sqlite(path, "SELECT a FROM f;"), "y\n");
}

TEST(StorageWrite, VirtualTablesAndTheirShadowTablesAreKept) {
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(
      base,
      "CREATE VIRTUAL TABLE docs USING fts4(body);\nINSERT INTO docs VALUES ('hello world'), ('other text');\n"
      "CREATE VIRTUAL TABLE box USING rtree(id, x0, x1);\nINSERT INTO box VALUES (1, 0, 5), (2, 3, 9);\n"
      "CREATE TABLE t(a);\n",
      {ours, theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  ZSqlValue v = I(7);
  ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs, "INSERT INTO t VALUES (7);\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  EXPECT_EQ(Sqlite(ours, "SELECT rowid FROM docs WHERE docs MATCH 'hello';\nSELECT id FROM box WHERE x1 > 6;\n"
                         "INSERT INTO docs(docs) VALUES ('integrity-check');\n"),
            "1\n2\n");
}

TEST(StorageWrite, StrictTablesKeepTheirTypes) {
  TempDir dir;
  std::string path = dir.File("s.db");
  Sqlite(path, "CREATE TABLE s(a INTEGER, b TEXT, c REAL, d ANY) STRICT;\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  ZSqlValue wrong[4] = {T("x"), T("y"), N(), N()};
  EXPECT_FALSE(db.Insert("s", 0, wrong, 4));
  ZSqlValue right[4] = {I(1), T("y"), I(2), B("z")};
  ASSERT_TRUE(db.Insert("s", 0, right, 4));
  ASSERT_TRUE(db.AlterAddColumn("s", "e INT"));
  EXPECT_STREQ(db.FindSchemaEntry("s")->sql.Data(), "CREATE TABLE s(a INTEGER, b TEXT, c REAL, d ANY, e INT) STRICT");
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  ExpectHealthy(path);
}

TEST(StorageWrite, RowidRules) {
  ZSQLite db;
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(id INTEGER PRIMARY KEY, v)"));
  ZSqlValue a[2] = {N(), T("first")};
  ASSERT_TRUE(db.Insert("t", 0, a, 2));  // empty table: rowid 1
  ZSqlValue b[2] = {I(10), T("ten")};
  ASSERT_TRUE(db.Insert("t", 0, b, 2));  // the INTEGER PRIMARY KEY value
  ZSqlValue c[2] = {I(-5), T("auto")};
  ASSERT_TRUE(db.Insert("t", 0, c, 2));  // a negative key is a rowid too
  EXPECT_FALSE(db.Insert("t", 10, a, 2));  // taken
  std::string rows;
  auto collect = [](int64_t rowid, const ZSqlValue* v, int32_t n, void* ctx) {
    *(std::string*)ctx += std::to_string(rowid) + "=" + Canon(v[0]) + ";";
    return true;
  };
  ASSERT_TRUE(db.ScanTable("t", collect, &rows));
  // Rows are page edits: the rowid column stores NULL, as sqlite3 stores it.
  EXPECT_EQ(rows, "-5=N;1=N;10=N;");
  EXPECT_FALSE(db.Update("t", 99, a, 2));
  EXPECT_FALSE(db.Delete("t", 99));
}

TEST(StorageWrite, ColumnDefinitionsFollowSqliteRowidRule) {
  struct Case { const char* sql; int columns; int rowid; };
  const Case cases[] = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, [my col] TEXT, PRIMARY KEY (id))", 2, 0},
      {"CREATE TABLE t (a INT PRIMARY KEY)", 1, -1},
      {"CREATE TABLE t (a integer primary key)", 1, 0},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY DESC)", 1, -1},
      {"CREATE TABLE t (a INTEGER, b, PRIMARY KEY(a DESC))", 2, 0},
      {"CREATE TABLE t (a INTEGER, b, PRIMARY KEY(a, b))", 2, -1},
      {"CREATE TABLE t (a, b INTEGER, PRIMARY KEY(b))", 2, 1},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY, b) WITHOUT ROWID", 2, -1},
      {"CREATE TABLE t (\"x\" INTEGER CONSTRAINT pk PRIMARY KEY ASC, `y` TEXT DEFAULT 'integer primary')", 2, 0},
      {"CREATE TABLE t (note TEXT CHECK (note <> 'integer primary key'))", 1, -1},
      {"CREATE TABLE t", -1, -1},
  };
  for (const Case& c : cases) {
    zulvar::ZString names[8];
    int32_t rowid = 7;
    EXPECT_EQ(zulvar::ParseColumnDefs(c.sql, names, 8, &rowid), c.columns) << c.sql;
    EXPECT_EQ(rowid, c.rowid) << c.sql;
  }
  zulvar::ZString names[4];
  ASSERT_EQ(zulvar::ParseColumnDefs(cases[0].sql, names, 4, nullptr), 2);
  EXPECT_STREQ(names[1].Data(), "my col");
}

TEST(StorageWrite, SchemaTableOutgrowsPageOne) {
  TempDir dir;
  std::string path = dir.File("many.db");
  ZSQLite db;
  ASSERT_TRUE(db.CreateEmpty(512));
  for (int i = 0; i < 60; i++) {
    std::string name = "table_with_a_long_name_" + std::to_string(i);
    std::string sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, value TEXT, other BLOB)";
    ASSERT_TRUE(db.CreateTable(name.c_str(), sql.c_str())) << i;
    if (i % 7 == 0) {
      ASSERT_TRUE(db.SaveTo(path.c_str()));
      ExpectHealthy(path);
    }
  }
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  ExpectHealthy(path);
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM sqlite_master;"), "60\n");
}

TEST(StorageWrite, SaveReplacesWalAndRefusesChangedWal) {
  TempDir dir;
  std::string path = dir.File("w.db");
  Sqlite(path, "PRAGMA journal_mode=WAL;\nCREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
  Sqlite(path, ".dbconfig no_ckpt_on_close on\nINSERT INTO t VALUES (2);\n");
  ASSERT_TRUE(Exists(path + "-wal"));
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    ZSqlValue v = I(3);
    ASSERT_TRUE(db.Insert("t", 0, &v, 1));
    ASSERT_TRUE(db.SaveTo(path.c_str()));
  }
  // Our commit went into the log as sqlite3's would; closing as the last
  // connection, the state checkpointed it into the file and removed log and
  // index, as sqlite3's last connection does.
  EXPECT_FALSE(Exists(path + "-wal"));
  EXPECT_FALSE(Exists(path + "-shm"));
  ExpectHealthy(path);
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t ORDER BY rowid;"), "1\n2\n3\n");

  // Someone writes to the log after our open: our save must not overwrite.
  Sqlite(path, "PRAGMA journal_mode=WAL;\n");
  Sqlite(path, ".dbconfig no_ckpt_on_close on\nINSERT INTO t VALUES (4);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  Sqlite(path, ".dbconfig no_ckpt_on_close on\nINSERT INTO t VALUES (5);\n");
  ZSqlValue v = I(6);
  ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  EXPECT_FALSE(db.SaveTo(path.c_str()));
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t ORDER BY rowid;"), "1\n2\n3\n4\n5\n");
}

TEST(StorageWrite, SaveRefusesAFileChangedSinceOpen) {
  TempDir dir;
  std::string path = dir.File("c.db");
  Sqlite(path, "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str()));
  ZSqlValue v = I(2);
  ASSERT_TRUE(db.Insert("t", 0, &v, 1));
  ASSERT_TRUE(db.SaveTo(path.c_str()));  // our own save does not count as a change
  ASSERT_TRUE(db.Insert("t", 3, &v, 1));
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  Sqlite(path, "INSERT INTO t VALUES (9);\n");  // another program writes
  ZSqlValue w = I(4);
  ASSERT_TRUE(db.Insert("t", 0, &w, 1));
  EXPECT_FALSE(db.SaveTo(path.c_str()));
  EXPECT_EQ(Sqlite(path, "SELECT a FROM t ORDER BY rowid;"), "1\n2\n2\n9\n");
  // Saving elsewhere is still possible.
  EXPECT_TRUE(db.SaveTo(dir.File("copy.db").c_str()));
}

TEST(StorageWrite, JournalWithoutValidHeaderIsDroppedAsSqlite3Does) {
  TempDir dir;
  std::string path = dir.File("j.db");
  Sqlite(path, "CREATE TABLE t(a);\nINSERT INTO t VALUES (1);\n");
  std::string bytes = ztest::ReadFile(path);
  // The magic, then a header no sqlite3 writes (sector size 0): nothing to
  // play back, and sqlite3 deletes such a journal.
  std::string journal("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  journal += std::string(504, '\0');
  ztest::WriteFile(path + "-journal", journal);
  ZSQLite db;
  EXPECT_TRUE(db.Open(path.c_str()));
  EXPECT_FALSE(Exists(path + "-journal"));
  EXPECT_EQ(ztest::ReadFile(path), bytes);
  // A journal whose header was zeroed at commit is not hot: left alone.
  ztest::WriteFile(path + "-journal", std::string(512, '\0'));
  ZSQLite third;
  EXPECT_TRUE(third.Open(path.c_str()));
  EXPECT_TRUE(Exists(path + "-journal"));
}

TEST(StorageWrite, QuotedIdentifiersInRewrittenSchema) {
  TempDir dir;
  std::string path = dir.File("q.db");
  ZSQLite db;
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)"));
  ASSERT_TRUE(db.CreateIndex("t_name", "t", "CREATE INDEX t_name ON t(name)"));
  ZSqlValue v[2] = {N(), T("a")};
  ASSERT_TRUE(db.Insert("t", 0, v, 2));
  ASSERT_TRUE(db.AlterRenameTable("t", "my table"));
  ASSERT_TRUE(db.AlterRenameColumn("my table", "name", "select"));
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  ExpectHealthy(path);
  EXPECT_EQ(Sqlite(path, "SELECT \"select\" FROM \"my table\" WHERE \"select\"='a';"), "a\n");
  EXPECT_STREQ(db.FindSchemaEntry("my table")->sql.Data(),
               "CREATE TABLE \"my table\"(id INTEGER PRIMARY KEY, \"select\" TEXT)");
}

TEST(StorageWrite, AutomaticIndexesOfConstraints) {
  TempDir dir;
  std::string base = dir.File("base.db"), ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  const char* tables =
      "CREATE TABLE a(id INTEGER PRIMARY KEY, email TEXT UNIQUE, code TEXT, n INT, UNIQUE(code, n));\n"
      "CREATE TABLE b(k TEXT PRIMARY KEY, v);\n"
      "CREATE TABLE c(x INTEGER, y, PRIMARY KEY(x DESC), UNIQUE(y), UNIQUE(y));\n";
  ASSERT_TRUE(MakeWithSqlite3(
      base,
      std::string(tables) + "INSERT INTO a VALUES (1, 'a@x', 'c', 1), (2, 'b@x', 'c', 2), (3, NULL, NULL, NULL);\n"
                            "INSERT INTO b VALUES ('one', 1), ('two', 2);\nINSERT INTO c VALUES (5, 'five');\n",
      {ours, theirs}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str()));
  ZSqlValue dup[4] = {N(), T("a@x"), T("d"), I(1)};
  EXPECT_FALSE(db.Insert("a", 0, dup, 4));  // email is unique
  ZSqlValue ok[4] = {N(), T("c@x"), T("c"), I(3)};
  ASSERT_TRUE(db.Insert("a", 0, ok, 4));
  ZSqlValue pk[2] = {T("one"), I(9)};
  EXPECT_FALSE(db.Insert("b", 0, pk, 2));  // a text primary key is unique
  ZSqlValue pk2[2] = {T("three"), I(3)};
  ASSERT_TRUE(db.Insert("b", 0, pk2, 2));
  ZSqlValue c[2] = {I(6), T("six")};
  ASSERT_TRUE(db.Insert("c", 0, c, 2));  // PRIMARY KEY(x DESC) is the rowid
  ASSERT_TRUE(db.CreateTable("d", "CREATE TABLE d(p TEXT PRIMARY KEY, q UNIQUE)"));
  ZSqlValue d[2] = {T("p"), T("q")};
  ASSERT_TRUE(db.Insert("d", 0, d, 2));
  ASSERT_TRUE(db.AlterRenameTable("b", "bee"));
  EXPECT_NE(db.FindSchemaEntry("sqlite_autoindex_bee_1"), nullptr);
  EXPECT_FALSE(db.AlterAddColumn("a", "extra TEXT UNIQUE"));  // as sqlite3 refuses it
  ASSERT_TRUE(db.SaveTo(ours.c_str()));
  Sqlite(theirs,
         "INSERT INTO a VALUES (NULL, 'c@x', 'c', 3);\nINSERT INTO b VALUES ('three', 3);\n"
         "INSERT INTO c VALUES (6, 'six');\nCREATE TABLE d(p TEXT PRIMARY KEY, q UNIQUE);\n"
         "INSERT INTO d VALUES ('p', 'q');\nALTER TABLE b RENAME TO bee;\n");
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  EXPECT_EQ(Sqlite(ours, "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name;"),
            Sqlite(theirs, "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name;"));
}

TEST(StorageWrite, FailedChangesLeaveEverythingAsItWas) {
  ZSQLite db;
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(a, b)"));
  ZSqlValue row[3] = {I(1), T("x"), T("extra")};  // more values than columns are kept
  ASSERT_TRUE(db.Insert("t", 0, row, 3));
  zulvar::ZByteArray before = zulvar::ZSQLiteTestAccess::Image(db);
  int32_t pages = db.PageCount(), root = db.FindSchemaEntry("t")->rootpage, entries = db.SchemaCount();
  EXPECT_FALSE(db.CreateIndex("i", "t", "CREATE INDEX i ON t(missing)"));
  EXPECT_FALSE(db.CreateTable("T", "CREATE TABLE T(z)"));   // sqlite3 names ignore case
  EXPECT_FALSE(db.CreateIndex("t", "t", "CREATE INDEX t ON t(a)"));
  EXPECT_FALSE(db.CreateTable("u", "CREATE TABLE u"));     // no column list
  EXPECT_FALSE(db.DropTable("i"));
  EXPECT_EQ(db.SchemaCount(), entries);
  EXPECT_EQ(db.PageCount(), pages);
  EXPECT_EQ(db.FindSchemaEntry("t")->rootpage, root);
  ASSERT_EQ(zulvar::ZSQLiteTestAccess::Image(db).Size(), before.Size());
  EXPECT_EQ(memcmp(zulvar::ZSQLiteTestAccess::Image(db).Data(), before.Data(), before.Size()), 0);
  int32_t got = 0;
  auto count = [](int64_t, const ZSqlValue*, int32_t n, void* c) {
    *(int32_t*)c = n;
    return true;
  };
  ASSERT_TRUE(db.ScanTable("t", count, &got));
  EXPECT_EQ(got, 3);
  TempDir dir;
  std::string path = dir.File("x.db");
  ASSERT_TRUE(db.SaveTo(path.c_str()));
  ExpectHealthy(path);
}

// DROP TABLE in a file the page editor cannot change in place (auto-vacuum)
// takes the whole-file way: every table is held in memory and the tables
// after the dropped one move down over it (their rows, and the stored
// entries of a WITHOUT ROWID table and of an expression index). The rewrite
// is then refused, as it would switch auto-vacuum off; afterwards every
// table reads as sqlite3 reads it, the schema is back in its order, and a
// save leaves the file's bytes as they were.
TEST(StorageWrite, DropTableHoldingTheLaterTablesIsRefusedForAutoVacuumAndLosesNothing) {
  const std::string script =
      "PRAGMA auto_vacuum=FULL;\n"
      "PRAGMA page_size=1024;\n"
      "CREATE TABLE a(x);\nINSERT INTO a VALUES (1), (2);\n"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v BLOB);\n"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300)\n"
      "INSERT INTO t SELECT x, printf('k%04d', (x*37)%300), CASE WHEN x%40=0 THEN zeroblob(3000) ELSE x END FROM c;\n"
      "CREATE INDEX tk ON t(k);\n"
      "CREATE TABLE w(k TEXT PRIMARY KEY, n INT) WITHOUT ROWID;\n"
      "INSERT INTO w SELECT k, id FROM t WHERE id <= 50;\n"
      "CREATE TABLE e(id INTEGER PRIMARY KEY AUTOINCREMENT, s TEXT);\n"
      "INSERT INTO e(s) SELECT k FROM t WHERE id <= 80;\n"
      "CREATE INDEX es ON e(length(s) + id);\n"
      "CREATE TABLE z(q);\nINSERT INTO z VALUES ('last');\n";
  const char* const tables[] = {"a", "t", "e", "sqlite_sequence", "z"};
  // The WITHOUT ROWID table in key order, in EngineDump's form (no rowid).
  const char* const wQuery = "SELECT '0|T' || lower(hex(k)) || '|I' || n FROM w ORDER BY k;";
  const char* const schemaQuery = "SELECT type, name, tbl_name, sql FROM sqlite_schema;";
  // The first table (every later one moves), one in the middle, the last
  // but one.
  for (const char* dropped : {"a", "t", "e"}) {
    SCOPED_TRACE(dropped);
    TempDir dir;
    std::string path = dir.File("av.db");
    ASSERT_TRUE(MakeWithSqlite3(path, script));
    ASSERT_EQ(Sqlite(path, "PRAGMA auto_vacuum;"), "1\n");
    const std::string bytes = ztest::ReadFile(path);
    const std::string schema = Sqlite(path, schemaQuery);
    ZSQLite db;
    ASSERT_TRUE(db.Open(path.c_str()));
    EXPECT_FALSE(db.DropTable(dropped));
    EXPECT_STREQ(db.LastError().Data(),
                 "the file uses auto-vacuum, which a rewrite here would switch off: changes are refused");
    std::string ours;
    for (int32_t i = 0; i < db.SchemaCount(); i++) {
      const zulvar::ZSqlSchemaEntry* e = db.GetSchemaEntry(i);
      ASSERT_NE(e, nullptr);
      ours += std::string(e->type.Data()) + "|" + e->name.Data() + "|" + e->tbl_name.Data() + "|" + e->sql.Data() + "\n";
    }
    EXPECT_EQ(ours, schema);
    for (const char* table : tables) EXPECT_EQ(EngineDump(db, table), OracleDump(path, table)) << table;
    EXPECT_EQ(EngineDump(db, "w"), Sqlite(path, wQuery));
    ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
    EXPECT_TRUE(ztest::ReadFile(path) == bytes);
    ExpectHealthy(path);
  }
}

TEST(StorageWrite, FailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  std::string target = dir.File("taken");
  ASSERT_EQ(ztest::RunCommand("mkdir -p " + ztest::ShellQuote(target + "/inner")), 0);  // a folder is in the way
  ZSQLite db;
  ASSERT_TRUE(db.CreateTable("t", "CREATE TABLE t(a)"));
  EXPECT_FALSE(db.SaveTo(target.c_str()));
  EXPECT_FALSE(db.SaveTo(""));
  EXPECT_FALSE(db.SaveTo(nullptr));
  std::string listing;
  ztest::RunCommand("ls -A " + ztest::ShellQuote(dir.path()), &listing);
  EXPECT_EQ(listing, "taken\n");
}

// Row changes edit pages within one open state: a statement that fails
// halfway takes its edits back, edits survive a rollback of a later
// statement, and saving twice (the second save over the first one's
// edits) leaves what sqlite3 makes of the same statements.
TEST(StorageWrite, RowEditsInOneSessionMatchSqlite3) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(theirs,
                              "CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b TEXT);\nCREATE INDEX t_a ON t(a);\n"
                              "CREATE TABLE keep(x);\nINSERT INTO keep VALUES (1), (2);\nBEGIN;\n"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                              "INSERT INTO t SELECT i, i % 37, 'row ' || i FROM n;\nCOMMIT;\n",
                              {ours}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  uint64_t n = 0;
  // The second row takes a rowid that exists: nothing of the statement stays.
  EXPECT_FALSE(zulvar::ZSQLiteSQL::Execute(&db, "INSERT INTO t VALUES (5000, 1, 'a'), (7, 2, 'dup')", &n));
  EXPECT_EQ(db.CountRows("t"), 2000);
  const char* first[] = {"UPDATE t SET a = 99, b = 'changed' WHERE id = 10", "DELETE FROM t WHERE id = 11",
                         "INSERT INTO t VALUES (2001, 5, 'end')"};
  for (const char* stmt : first) {
    EXPECT_TRUE(zulvar::ZSQLiteSQL::Execute(&db, stmt, &n)) << stmt << ": " << db.LastError().Data();
    Sqlite(theirs, std::string(stmt) + ";");
  }
  EXPECT_FALSE(zulvar::ZSQLiteSQL::Execute(&db, "INSERT INTO t VALUES (2002, 1, 'x'), (10, 1, 'dup')", &n));
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_EQ(SqlDiff(ours, theirs), "");
  const char* second[] = {"UPDATE t SET a = 98 WHERE id = 10", "DELETE FROM t WHERE id BETWEEN 100 AND 900",
                          "INSERT INTO t VALUES (150, 3, 'back')"};
  for (const char* stmt : second) {
    EXPECT_TRUE(zulvar::ZSQLiteSQL::Execute(&db, stmt, &n)) << stmt << ": " << db.LastError().Data();
    Sqlite(theirs, std::string(stmt) + ";");
  }
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
  EXPECT_EQ(SqlDiff(ours, theirs), "");
  EXPECT_EQ(Sqlite(ours, "SELECT count(*) FROM t WHERE a = 99;"), "0\n");
  // Emptied leaves went to the freelist (a rebuild would have left none).
  EXPECT_NE(Sqlite(ours, "PRAGMA freelist_count;"), "0\n");
}

// UNIQUE indexes (NOCASE, DESC, several columns, a PRIMARY KEY that is not
// the rowid) and an AUTOINCREMENT table, changed as page edits: a duplicate
// is refused in sqlite3's words with nothing changed, NULLs never conflict,
// and sqlite_sequence follows as sqlite3 keeps it.
TEST(StorageWrite, UniqueAndAutoincrementEditsMatchSqlite3) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  ASSERT_TRUE(MakeWithSqlite3(
      theirs,
      "CREATE TABLE u(id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE UNIQUE, a INT, b INT, UNIQUE(a DESC, b));\n"
      "CREATE TABLE p(code TEXT PRIMARY KEY, n INT);\n"
      "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, x);\n"
      "CREATE TABLE s2(id INTEGER PRIMARY KEY AUTOINCREMENT, x);\nBEGIN;\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO u SELECT i, 'name' || i, i % 50, i / 50 FROM n;\n"
      "INSERT INTO p VALUES ('x', 1), ('y', 2);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO s(x) SELECT i FROM n;\nDELETE FROM s WHERE id > 490;\nCOMMIT;\n",
      {ours}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  const EditCase cases[] = {
      {"INSERT INTO u VALUES (3000, 'NAME7', 60, 0)", "UNIQUE constraint failed: u.name"},
      {"INSERT INTO u VALUES (3000, 'new', 7, 0)", "UNIQUE constraint failed: u.a, u.b"},
      {"INSERT INTO u VALUES (3000, 'new', 60, 1), (3001, 'New', 61, 1)", "UNIQUE constraint failed: u.name"},
      {"UPDATE u SET name = 'Name9' WHERE id = 8", "UNIQUE constraint failed: u.name"},
      {"INSERT INTO p VALUES ('y', 3)", "UNIQUE constraint failed: p.code"},
      {"INSERT INTO u VALUES (3000, NULL, NULL, 0)", nullptr},
      {"INSERT INTO u VALUES (3001, NULL, NULL, 0)", nullptr},
      {"INSERT INTO u VALUES (3002, 'name3000', 7, NULL)", nullptr},
      {"UPDATE u SET name = 'NAME8' WHERE id = 8", nullptr},
      {"UPDATE u SET a = 60, b = 0 WHERE id = 9", nullptr},
      {"INSERT INTO p VALUES ('Y', 3)", nullptr},
      {"INSERT INTO s(x) VALUES ('after a gap')", nullptr},
      {"INSERT INTO s VALUES (700, 'given'), (NULL, 'next')", nullptr},
      {"UPDATE s SET id = 900 WHERE id = 1", nullptr},
      {"INSERT INTO s(x) VALUES ('past the moved row')", nullptr},
      {"DELETE FROM s WHERE id > 800", nullptr},
      {"INSERT INTO s(x) VALUES ('counter kept')", nullptr},
      {"INSERT INTO s2(x) VALUES ('first row of s2')", nullptr},
  };
  RunEditCases(db, theirs, cases);
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
  EXPECT_EQ(SqlDiff(ours, theirs), "");
  EXPECT_EQ(Sqlite(ours, "SELECT name, seq FROM sqlite_sequence ORDER BY rowid;"), "s|902\ns2|1\n");
}

namespace {

// The bytes of the pages sqlite3's dbstat gives to the named trees, each
// after its page number.
std::string TreePages(const std::string& path, const std::string& names) {
  std::string list = Sqlite(path, "SELECT pageno FROM dbstat WHERE name IN (" + names + ") ORDER BY pageno;");
  size_t pageSize = (size_t)std::stoi(Sqlite(path, "PRAGMA page_size;"));
  std::string file = ztest::ReadFile(path), out;
  for (size_t at = 0, end; at < list.size(); at = end + 1) {
    end = list.find('\n', at);
    size_t page = (size_t)std::stoi(list.substr(at, end - at));
    out += std::to_string(page) + ":" + file.substr((page - 1) * pageSize, pageSize);
  }
  return out;
}

}  // namespace

// Index leaves emptied by deletes and by moved keys: the leaf goes to the
// freelist and its parent's entry down into the neighbour, a root left with
// one child takes its entries, and a parent of two children below the root
// rotates an entry instead. Keys of 900 bytes (some of 3000, with overflow
// chains that move with them) keep four entries to a page, so the indexes
// are several levels deep and leaves empty often.
TEST(StorageWrite, EmptiedIndexLeavesMatchSqlite3) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  Sqlite(theirs,
         "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT);\nCREATE INDEX t_k ON t(k);\n"
         "CREATE INDEX t_kd ON t(k COLLATE NOCASE DESC);\nCREATE TABLE keep(x);\nCREATE INDEX keep_x ON keep(x);\n"
         "BEGIN;\nWITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
         "INSERT INTO t SELECT i, printf('%04d-', (i * 37) % 400) || "
         "replace(hex(zeroblob(CASE WHEN i % 23 = 0 THEN 1500 ELSE 450 END)), '0', 'x') FROM n;\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
         "INSERT INTO keep SELECT 'keep ' || i FROM n;\nCOMMIT;\n");
  CopyFile(theirs, ours);
  const std::string keepBefore = TreePages(ours, "'keep', 'keep_x'");
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  const char* statements[] = {
      "DELETE FROM t WHERE id BETWEEN 100 AND 180",
      "DELETE FROM t WHERE id % 3 = 0",
      "UPDATE t SET k = 'moved' WHERE id = 7",
      "DELETE FROM t WHERE id % 5 = 1",
      "INSERT INTO t VALUES (1000, 'back again')",
      "DELETE FROM t WHERE id % 2 = 0",
      "DELETE FROM t WHERE id > 20",
      "DELETE FROM t WHERE id > 2",
  };
  uint64_t n = 0;
  for (const char* stmt : statements) {
    ASSERT_TRUE(zulvar::ZSQLiteSQL::Execute(&db, stmt, &n)) << stmt << ": " << db.LastError().Data();
    Sqlite(theirs, std::string(stmt) + ";");
    ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
    EXPECT_EQ(IntegrityCheck(ours), "ok\n") << stmt;
    EXPECT_EQ(SqlDiff(ours, theirs), "") << stmt;
  }
  // Edits, not a rebuild: the other table's pages kept their numbers and bytes.
  EXPECT_TRUE(TreePages(ours, "'keep', 'keep_x'") == keepBefore);
  EXPECT_NE(Sqlite(ours, "PRAGMA freelist_count;"), "0\n");
}

// An UPDATE of several rows of a UNIQUE column is checked row by row in the
// order it gives them, as sqlite3 checks it: a key shifted onto the old
// value of a row not yet changed, or two keys swapped, is refused in
// sqlite3's words with every page put back; a shift the other way is
// taken, and NULLs never conflict.
TEST(StorageWrite, MultiRowUpdatesOfUniqueKeysAreCheckedRowByRow) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  Sqlite(theirs,
         "CREATE TABLE u(id INTEGER PRIMARY KEY, a INT UNIQUE, b TEXT COLLATE NOCASE UNIQUE);\n"
         "CREATE TABLE keep(x);\nINSERT INTO keep VALUES (1), (2);\nBEGIN;\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO u SELECT i, 10 * i, 'b' || i FROM n;\nCOMMIT;\n");
  CopyFile(theirs, ours);
  const std::string keepBefore = TreePages(ours, "'keep'");
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  const EditCase cases[] = {
      {"UPDATE u SET a = a - 10 WHERE id >= 1", nullptr, nullptr},
      {"UPDATE u SET a = a + 10", "UNIQUE constraint failed: u.a", nullptr},
      {"UPDATE u SET a = a - 10 WHERE id > 1", "UNIQUE constraint failed: u.a", nullptr},
      {"UPDATE u SET a = NULL WHERE id > 2990", nullptr, nullptr},
      {"UPDATE u SET b = NULL WHERE id BETWEEN 100 AND 200", nullptr, nullptr},
      {"UPDATE u SET a = a + 10 WHERE id <= 3", "UNIQUE constraint failed: u.a", nullptr},
      {"UPDATE u SET a = 77 WHERE id BETWEEN 500 AND 900", "UNIQUE constraint failed: u.a", nullptr},
      {"UPDATE u SET b = 'B7' WHERE id BETWEEN 1000 AND 1001", "UNIQUE constraint failed: u.b", nullptr},
  };
  RunEditCases(db, theirs, cases);
  // Two keys swapped (the statement layer has no words for it): the first
  // row meets the second's old key.
  const int64_t ids[2] = {1, 2};
  const ZSqlValue swapped[6] = {N(), I(20), T("b1"), N(), I(10), T("b2")};
  int32_t done = 0;
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_FALSE(db.UpdateRows("u", ids, nullptr, swapped, 2, 3, &done));
  EXPECT_STREQ(db.LastError().Data(), "UNIQUE constraint failed: u.a");
  // The refused ones put every page back: saving again writes nothing new.
  EXPECT_FALSE(db.UpdateRows("u", ids, nullptr, swapped + 3, 1, 3, &done));
  EXPECT_STREQ(db.LastError().Data(), "UNIQUE constraint failed: u.a");
  std::string before = ztest::ReadFile(ours);
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_TRUE(ztest::ReadFile(ours) == before);
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
  EXPECT_EQ(SqlDiff(ours, theirs), "");
  EXPECT_TRUE(TreePages(ours, "'keep'") == keepBefore);
}

// Deletes that leave a table's interior page below the root with one
// child: the page leaves its parent too, its child and the parent's divider
// going into the neighbouring interior page, so every leaf stays at one
// depth (sqlite3's integrity_check reports "Child page depth differs"
// otherwise). Once with a neighbour on the right, once (the last interior
// page) on the left.
TEST(StorageWrite, InteriorPagesLeftWithOneChildKeepLeavesAtOneDepth) {
  TempDir dir;
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db");
  Sqlite(theirs,
         "PRAGMA page_size=512;\nCREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\nBEGIN;\n"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
         "INSERT INTO t SELECT i, replace(hex(zeroblob(45)), '0', 'x') FROM n;\nCOMMIT;\n");
  CopyFile(theirs, ours);
  // Rowids are 1..6000 in leaf order: each leaf's range from the counts.
  std::string leaves = Sqlite(theirs, "SELECT path, ncell FROM dbstat WHERE name = 't' AND pagetype = 'leaf' ORDER BY path;");
  std::string lastInterior = Sqlite(theirs, "SELECT max(path) FROM dbstat WHERE name = 't' AND pagetype = 'internal';");
  ASSERT_EQ(lastInterior.size(), 6u) << lastInterior;  // "/0NN/": leaves two levels down
  std::string statements[2];
  const std::string parents[2] = {"/003/", lastInterior.substr(0, 5)};
  for (int c = 0; c < 2; c++) {
    int64_t before = 0, first = 0, kept = 0;
    for (size_t at = 0, end; at < leaves.size(); at = end + 1) {
      end = leaves.find('\n', at);
      std::string line = leaves.substr(at, end - at);
      size_t bar = line.find('|');
      int64_t cells = std::stoll(line.substr(bar + 1));
      if (line.compare(0, 5, parents[c]) == 0) {
        if (first == 0) first = before + 1;
        kept = cells;  // the last leaf's, in the end
      }
      if (first == 0 || line.compare(0, 5, parents[c]) == 0) before += cells;
    }
    ASSERT_GT(first, 0);
    statements[c] = "DELETE FROM t WHERE id BETWEEN " + std::to_string(first) + " AND " + std::to_string(before - kept);
  }
  ZSQLite db;
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  uint64_t n = 0;
  for (const std::string& stmt : statements) {
    ASSERT_TRUE(zulvar::ZSQLiteSQL::Execute(&db, stmt.c_str(), &n)) << stmt << ": " << db.LastError().Data();
    Sqlite(theirs, stmt + ";");
  }
  ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  EXPECT_EQ(IntegrityCheck(ours), "ok\n");
  EXPECT_EQ(SqlDiff(ours, theirs), "");
  EXPECT_NE(Sqlite(ours, "PRAGMA freelist_count;"), "0\n");
}
