// Comparison, aggregate and AUTOINCREMENT rules checked against the sqlite3
// program on the same files: collations and affinities in WHERE, sum()
// overflow, and sqlite_sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "storage_test_util.h"

using namespace zulvar;
using storage_test::Sqlite;
using storage_test::TempDir;

namespace {

bool CollectIds(int64_t, const ZSqlValue* values, int32_t count, void* context) {
  std::string* out = static_cast<std::string*>(context);
  if (count < 1) return false;
  *out += values[0].type == kSqlInteger ? std::to_string(values[0].integer) : std::string("?");
  *out += ";";
  return true;
}

// sqlite3's list output with rows joined by ';' (the form CollectIds gives).
std::string Rows(const std::string& out) {
  std::string r;
  for (char ch : out) r += ch == '\n' ? ';' : ch;
  return r;
}

class SqlSemanticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE_PROGRAM("sqlite3");
    ZTEST_REQUIRE_PROGRAM("sqldiff");
  }
  void Load(const std::string& script) {
    path_ = dir_.File("t.db");
    ASSERT_TRUE(ztest::MakeWithSqlite3(path_, script));
    delete db_;
    db_ = new ZSQLite();
    ASSERT_TRUE(db_->Open(path_.c_str()));
  }
  std::string Ours(const std::string& sql) {
    std::string out;
    if (!ZSQLiteSQL::Query(db_, sql.c_str(), CollectIds, &out)) return "FAIL";
    return out;
  }
  void TearDown() override { delete db_; }
  // Each step through the open engine state and through sqlite3 on the copy
  // `theirs`; then ours is saved to `ours`, must pass integrity_check, and
  // sqldiff must find both files the same.
  template <size_t N>
  void RunOnBoth(const char* const (&steps)[N], const std::string& ours, const std::string& theirs) {
    for (const char* step : steps) {
      uint64_t n = 0;
      int status = 0;
      EXPECT_TRUE(ZSQLiteSQL::Execute(db_, step, &n)) << step << ": " << db_->LastError().Data();
      Sqlite(theirs, std::string(step) + ";", &status);
      EXPECT_EQ(status, 0) << step;
    }
    ASSERT_TRUE(db_->SaveTo(ours.c_str()));
    EXPECT_TRUE(ztest::SameAsSqlite3(ours, theirs));
  }

  // sql (a SELECT is run as a query) fails here with error, the whole text
  // or, when error ends in "...", its start; sqlite3 on a copy of the file
  // fails too exactly when sqliteRefuses.
  void ExpectRefused(const char* sql, const char* error, bool sqliteRefuses) {
    const bool query = std::string(sql).rfind("SELECT", 0) == 0;
    uint64_t n = 0;
    std::string rows;
    const bool ok = query ? ZSQLiteSQL::Query(db_, sql, CollectIds, &rows) : ZSQLiteSQL::Execute(db_, sql, &n);
    EXPECT_FALSE(ok) << sql;
    std::string want(error), got(db_->LastError().Data());
    if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0) {
      want.resize(want.size() - 3);
      got.resize(std::min(got.size(), want.size()));
    }
    EXPECT_EQ(got, want) << sql;
    int status = 0;
    storage_test::CopyFile(path_, dir_.File("theirs.db"));
    Sqlite(dir_.File("theirs.db"), std::string(sql) + ";", &status);
    EXPECT_EQ(status != 0, sqliteRefuses) << sql;
  }

  TempDir dir_;
  std::string path_;
  ZSQLite* db_ = nullptr;
};

// Every WHERE below runs on a table with indexes on the compared columns and
// on an unindexed copy: the index path and the scan must both answer what
// sqlite3 answers.
TEST_F(SqlSemanticsTest, WhereHonoursCollationAndAffinity) {
  const char* rows =
      "(1,'10','Abc','ab  ',10,'x'),(2,'9','abc','ab',9,'X'),(3,'1.5','ABD','abc',NULL,'y'),"
      "(4,'abc','b','Ab',2,'ab '),(5,10,NULL,' ab',3,'10'),(6,'1e1','a b','AB',10,'ab')";
  Load(std::string("CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT, n TEXT COLLATE NOCASE, r VARCHAR(9) COLLATE RTRIM,"
                   " x INT, u);"
                   "CREATE TABLE p(id INTEGER PRIMARY KEY, b TEXT, n TEXT COLLATE NOCASE, r VARCHAR(9) COLLATE RTRIM,"
                   " x INT, u);"
                   "CREATE INDEX tb ON t(b); CREATE INDEX tn ON t(n); CREATE INDEX tr ON t(r);"
                   "CREATE INDEX tr2 ON t(r COLLATE BINARY); CREATE INDEX tx ON t(x); CREATE INDEX tu ON t(u);"
                   "INSERT INTO t VALUES") +
       rows + "; INSERT INTO p SELECT * FROM t;");
  const char* kWheres[] = {
      "b = 10", "b = '10'", "b == 10", "b > 9", "b <= 10", "b != 10", "b IN (10, 1.5)", "b NOT IN (10, 9)",
      "b = 1.5", "b = 10.0", "b BETWEEN 1 AND 2", "b = -1",
      "n = 'ABC'", "n = 'abc' AND id > 1", "n < 'abd'", "n >= 'AB'", "n != 'ABC'", "n IN ('ABC', 'B')",
      "n NOT IN ('ABC')", "n BETWEEN 'abc' AND 'ABD'", "n LIKE 'a%'", "n = 'a B'",
      "r = 'ab'", "r = 'ab   '", "r = 'Ab'", "r > 'ab'", "r IN ('ab ')", "r BETWEEN 'ab' AND 'ab'",
      "n = b", "b = n", "n = u", "u = n", "r = u", "u = r",
      "x = '10'", "x = 10", "x IN ('9', 3)", "x > '2'",
      "u = 10", "u = '10'", "u = 'x'", "u = 'X'",
      "b = 10 OR n = 'B'", "n = 'ABC' OR r = 'AB'",
      // An explicit COLLATE on either side wins over the column's own.
      "n = 'ABC' COLLATE BINARY", "n COLLATE BINARY = 'abc'", "u = 'x' COLLATE NOCASE", "u COLLATE NOCASE = 'X'",
      "r = 'ab' COLLATE BINARY", "u = 'ab' COLLATE RTRIM", "n < 'abd' COLLATE BINARY", "u = n COLLATE BINARY",
      // typeof() and length() of a column: no affinity, no collation, and
      // never an index lookup on the column.
      "length(b) = 2", "length(b) = '2'", "typeof(u) = 'integer'", "length(n) > 2 AND typeof(x) = 'null'",
      "length(x) = 1", "length(r) IN (2, 4)", "typeof(b) = 'TEXT'", "length(id) = 1", "length(u) BETWEEN 2 AND 3",
  };
  for (const char* where : kWheres) {
    for (const char* table : {"t", "p"}) {
      std::string sql = std::string("SELECT id FROM ") + table + " WHERE " + where + " ORDER BY id";
      int status = 0;
      std::string want = Rows(Sqlite(path_, sql + ";", &status));
      ASSERT_EQ(status, 0) << sql;
      EXPECT_EQ(Ours(sql), want) << sql;
    }
  }
}

// UPDATE and DELETE pick their rows with the same test.
TEST_F(SqlSemanticsTest, ChangesPickRowsByCollationAndAffinity) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT, n TEXT COLLATE NOCASE);"
       "INSERT INTO t VALUES(1,'10','Abc'),(2,'9','abc'),(3,'x','abd');");
  uint64_t changed = 0;
  ASSERT_TRUE(ZSQLiteSQL::Execute(db_, "UPDATE t SET b = 'seen' WHERE n = 'ABC'", &changed));
  EXPECT_EQ(changed, 2u);
  ASSERT_TRUE(ZSQLiteSQL::Execute(db_, "DELETE FROM t WHERE b = 9", &changed));
  EXPECT_EQ(changed, 0u);  // row 2's b is now 'seen'
  ASSERT_TRUE(ZSQLiteSQL::Execute(db_, "DELETE FROM t WHERE n = 'ABD'", &changed));
  EXPECT_EQ(changed, 1u);
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  EXPECT_EQ(Sqlite(path_, "SELECT id || ':' || b FROM t ORDER BY id;"), "1:seen\n2:seen\n");
  EXPECT_EQ(storage_test::IntegrityCheck(path_), "ok\n");
}

}  // namespace

namespace {

std::string Values(ZSQLite* db, const char* sql) {
  std::string out;
  auto collect = [](int64_t, const ZSqlValue* values, int32_t count, void* context) {
    std::string* o = static_cast<std::string*>(context);
    for (int32_t i = 0; i < count; ++i) {
      if (i) *o += ",";
      const ZSqlValue& v = values[i];
      if (v.type == kSqlInteger) *o += std::to_string(v.integer);
      else if (v.type == kSqlReal) *o += "r";
      else if (v.type == kSqlNull) *o += "NULL";
      else *o += "?";
    }
    *o += ";";
    return true;
  };
  if (!ZSQLiteSQL::Query(db, sql, collect, &out)) return "FAIL:" + std::string(db->LastError().Data());
  return out;
}

// sum() of INTEGERs that leaves the 64-bit range fails as sqlite3 fails, in
// every setting; a REAL before the overflow makes the sum approximate, and
// avg() is always REAL.
TEST_F(SqlSemanticsTest, SumOverflowIsAnError) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, v);"
       "INSERT INTO t VALUES(1,1,9223372036854775807),(2,1,1),(3,1,-5),(4,2,2.5),(5,2,9223372036854775807),(6,2,1),"
       "(7,3,-9223372036854775808),(8,3,-1),(9,4,9223372036854775807),(10,4,-1);");
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT sum(v) FROM t WHERE g = 1", "FAIL:integer overflow"},
      {"SELECT sum(v) FROM t WHERE g = 3", "FAIL:integer overflow"},
      {"SELECT sum(v) FROM t WHERE g = 4", "9223372036854775806;"},
      {"SELECT sum(v) FROM t WHERE g = 2", "r;"},
      {"SELECT avg(v) FROM t WHERE g = 1", "r;"},
      {"SELECT g, sum(v) FROM t GROUP BY g", "FAIL:integer overflow"},
      {"SELECT g, sum(v) FROM t WHERE g > 3 GROUP BY g", "4,9223372036854775806;"},
      {"SELECT count(DISTINCT v), sum(v) FROM t WHERE g = 1", "FAIL:integer overflow"},
      {"SELECT sum(v) OVER () AS s FROM t WHERE g = 3", "FAIL:integer overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Values(db_, c.sql), c.want) << c.sql;
    int status = 0;
    std::string theirs = Sqlite(path_, std::string(c.sql) + ";", &status);
    if (std::string(c.want).rfind("FAIL", 0) == 0) EXPECT_NE(status, 0) << c.sql << " -> " << theirs;
    else EXPECT_EQ(status, 0) << c.sql;
  }
}

}  // namespace

namespace {

// AUTOINCREMENT never reuses a deleted id and keeps sqlite_sequence as
// sqlite3 does: the same statements on two copies give the same file content.
TEST_F(SqlSemanticsTest, AutoincrementKeepsSqliteSequence) {
  const std::string base = dir_.File("base.db"), theirs = dir_.File("theirs.db");
  ASSERT_TRUE(ztest::MakeWithSqlite3(base,
                                     "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
                                     "CREATE TABLE b(id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT);"
                                     "CREATE TABLE c(id INTEGER PRIMARY KEY, v TEXT);"
                                     "INSERT INTO a(v) VALUES('1'),('2'),('3'); DELETE FROM a WHERE id >= 2;"
                                     "INSERT INTO c(v) VALUES('1'),('2'),('3'); DELETE FROM c WHERE id >= 2;",
                                     {theirs}));
  db_ = new ZSQLite();
  ASSERT_TRUE(db_->Open(base.c_str()));
  const char* kSteps[] = {
      "INSERT INTO a(v) VALUES('four')",        // 4, not 2
      "INSERT INTO a VALUES(10, 'ten')",        // the sequence follows an explicit id
      "INSERT INTO a VALUES(7, 'seven')",       // a smaller one leaves it
      "DELETE FROM a WHERE id = 10",
      "INSERT INTO a(v) VALUES('eleven'), ('twelve')",
      "INSERT INTO b(v) VALUES('first')",       // the table's first sequence row
      "INSERT INTO c(v) VALUES('plain')",       // no AUTOINCREMENT: 2 again
  };
  RunOnBoth(kSteps, base, theirs);
  EXPECT_EQ(Sqlite(base, "SELECT name || '=' || seq FROM sqlite_sequence ORDER BY name;"), "a=12\nb=1\n");
  EXPECT_EQ(Sqlite(base, "SELECT group_concat(id) FROM (SELECT id FROM a ORDER BY id);"), "1,4,7,11,12\n");
  EXPECT_EQ(Sqlite(base, "SELECT group_concat(id) FROM (SELECT id FROM c ORDER BY id);"), "1,2\n");
}

// Tables made AUTOINCREMENT by this engine get sqlite_sequence as sqlite3
// makes it (after the first such table's own entries), and DROP TABLE takes
// the table's row out of it. AUTOINCREMENT anywhere but on the rowid column
// and names sqlite3 keeps for itself are refused, as sqlite3 refuses them:
// it could not read such a schema back.
TEST_F(SqlSemanticsTest, AutoincrementTablesMadeHere) {
  const std::string ours = dir_.File("ours.db"), theirs = dir_.File("theirs.db");
  ASSERT_TRUE(ztest::MakeWithSqlite3(ours, "CREATE TABLE x(a); INSERT INTO x VALUES(1);", {theirs}));
  db_ = new ZSQLite();
  ASSERT_TRUE(db_->Open(ours.c_str()));
  const char* kSteps[] = {
      "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, u UNIQUE)",
      "INSERT INTO a(u) VALUES('one'), ('two')",
      "CREATE TABLE b(id INTEGER PRIMARY KEY AUTOINCREMENT, v)",
      "INSERT INTO b VALUES(40, 'forty')",
      "DELETE FROM a WHERE id = 2",
      "INSERT INTO a(u) VALUES('three')",
      "DROP TABLE a",
      "INSERT INTO b(v) VALUES('next')",
      "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v)",  // starts afresh
      "INSERT INTO a(v) VALUES('again')",
      "DROP TABLE x",
  };
  RunOnBoth(kSteps, ours, theirs);
  const char* kSchema = "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_schema;";
  EXPECT_EQ(Sqlite(ours, kSchema), Sqlite(theirs, kSchema));
  EXPECT_EQ(Sqlite(ours, "SELECT name || '=' || seq FROM sqlite_sequence ORDER BY name;"), "a=1\nb=41\n");

  const std::string before = ztest::ReadFile(ours);
  const struct {
    const char* sql;
    const char* error;
  } kRefused[] = {
      {"CREATE TABLE c(id INT PRIMARY KEY AUTOINCREMENT)", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE c(k TEXT PRIMARY KEY AUTOINCREMENT)", "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE c(id INTEGER PRIMARY KEY DESC AUTOINCREMENT)",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE sqlite_mine(a)", "object name reserved for internal use: sqlite_mine"},
      {"CREATE INDEX SQLITE_i ON b(v)", "object name reserved for internal use: SQLITE_i"},
  };
  for (const auto& r : kRefused) {
    int status = 0;
    uint64_t n = 0;
    EXPECT_FALSE(ZSQLiteSQL::Execute(db_, r.sql, &n)) << r.sql;
    EXPECT_STREQ(db_->LastError().Data(), r.error) << r.sql;
    Sqlite(theirs, std::string(r.sql) + ";", &status);
    EXPECT_NE(status, 0) << r.sql;
  }
  ASSERT_TRUE(db_->SaveTo(ours.c_str()));
  EXPECT_TRUE(ztest::ReadFile(ours) == before);
}

}  // namespace

namespace {

// A change the engine cannot write back says which table stops it and why,
// and the file stays as it was.
TEST_F(SqlSemanticsTest, RewriteRefusalsSayWhy) {
  Load("CREATE TABLE g(a INT, b INT GENERATED ALWAYS AS (a * 2));"
       "CREATE TABLE t(x);INSERT INTO g(a) VALUES(1);");
  const std::string before = ztest::ReadFile(path_);
  uint64_t n = 0;
  EXPECT_FALSE(ZSQLiteSQL::Execute(db_, "INSERT INTO g(a) VALUES(2)", &n));
  std::string error = db_->LastError().Data();
  EXPECT_NE(error.find("\"g\""), std::string::npos) << error;
  EXPECT_NE(error.find("generated columns"), std::string::npos) << error;
  EXPECT_EQ(ztest::ReadFile(path_), before);
  // A change to another table leaves g's pages as they are, unread.
  EXPECT_TRUE(ZSQLiteSQL::Execute(db_, "INSERT INTO t VALUES(1)", &n)) << db_->LastError().Data();
}

}  // namespace

namespace {

// Rows as sqlite3's list mode prints them: values joined by '|', rows ended
// by ';', NULL empty, a REAL always with a fraction (15.0), so total()'s
// type shows.
std::string ListRows(ZSQLite* db, const std::string& sql) {
  std::string out;
  auto collect = [](int64_t, const ZSqlValue* values, int32_t count, void* context) {
    std::string* o = static_cast<std::string*>(context);
    for (int32_t i = 0; i < count; ++i) {
      if (i) *o += "|";
      const ZSqlValue& v = values[i];
      if (v.type == kSqlInteger) {
        *o += std::to_string(v.integer);
      } else if (v.type == kSqlReal) {
        char text[64];
        // Integral values inside the 64-bit range print as "N.0" (casting one
        // outside it would be undefined).
        bool integral = v.real >= -9223372036854775808.0 && v.real < 9223372036854775808.0 &&
                        v.real == std::trunc(v.real);
        std::snprintf(text, sizeof text, integral ? "%.1f" : "%.15g", v.real);
        *o += text;
      } else if (v.type != kSqlNull) {
        *o += std::string(reinterpret_cast<const char*>(v.bytes.Data()), static_cast<size_t>(v.bytes.Size()));
      }
    }
    *o += ";";
    return true;
  };
  if (!ZSQLiteSQL::Query(db, sql.c_str(), collect, &out)) return "FAIL:" + std::string(db->LastError().Data());
  return out;
}

// Our rows of a query equal sqlite3's on the same file, or both fail.
void ExpectAnswersAsSqlite3(ZSQLite* db, const std::string& path, const char* sql) {
  int status = 0;
  std::string want = Rows(Sqlite(path, std::string(sql) + ";", &status));
  std::string ours = ListRows(db, sql);
  if (status != 0) EXPECT_EQ(ours.rfind("FAIL", 0), 0u) << sql << " -> " << ours;
  else EXPECT_EQ(ours, want) << sql;
}

// VIRTUAL generated columns have no place in the stored records: every other
// column is read from its own slot, and each VIRTUAL one is computed from its
// row (through another generated column, the rowid, a division, a column
// added later, a WITHOUT ROWID table), with its declared affinity.
TEST_F(SqlSemanticsTest, VirtualColumnsComputedAsSqlite3) {
  Load("CREATE TABLE h(id INTEGER PRIMARY KEY, a INTEGER, v AS (a * 10), e REAL, w TEXT AS (lower(e)) VIRTUAL,"
       " s INT AS (a + 1) STORED, n AS (v + id), q INT AS (a / 2), r REAL AS ((a - 1) * 2));"
       "INSERT INTO h(a, e) VALUES (2, 2.5), (NULL, 3), ('X', -1), (7, 4.25), (-9, 0.5);"
       "ALTER TABLE h ADD COLUMN late TEXT AS (upper(a));"
       "CREATE TABLE w(k TEXT PRIMARY KEY, g AS (k || ''), b, c AS (b * 2)) WITHOUT ROWID;"
       "INSERT INTO w(k, b) VALUES ('x', 4), ('y', NULL);");
  const char* kQueries[] = {
      "SELECT * FROM h",
      "SELECT a, v, e, w, s, n, q, r, late FROM h WHERE v > 0 OR r < 0",
      "SELECT id FROM h WHERE w = '3.0' OR late = 'X'",
      "SELECT id, v FROM h WHERE id = 4",
      "SELECT count(*), sum(v), max(w), min(n) FROM h",
      "SELECT late, count(*) FROM h GROUP BY late",
      "SELECT DISTINCT q FROM h",
      "SELECT id FROM h WHERE e IN (SELECT e FROM h WHERE v IS NOT NULL)",
      "SELECT k, b, c FROM w",
  };
  for (const char* sql : kQueries) ExpectAnswersAsSqlite3(db_, path_, sql);
  // sqlite3 hands a whole REAL of such a column through its ORDER BY sorter
  // as an INTEGER: refused rather than answered otherwise.
  EXPECT_EQ(ListRows(db_, "SELECT r FROM h ORDER BY id").rfind("FAIL:ORDER BY over the REAL generated column r", 0),
            0u);
  EXPECT_EQ(ListRows(db_, "SELECT v FROM h ORDER BY v"), ";-90;0;20;70;");
  // An expression outside the evaluator's grammar: reading its column is
  // refused, naming it; the other columns stay readable.
  EXPECT_EQ(ListRows(db_, "SELECT g FROM w").rfind("FAIL:generated column g of table w", 0), 0u);
}

// ORDER BY, GROUP BY, DISTINCT, MIN, MAX and count(DISTINCT) take the
// column's declared collation or the term's own COLLATE, as sqlite3 does;
// plain columns of a group come from its first row, or from the row that
// last moved a MIN or MAX. Ties keep scan order on both sides.
TEST_F(SqlSemanticsTest, SortingAndGroupingHonourCollations) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, n TEXT COLLATE NOCASE, r TEXT COLLATE RTRIM, b TEXT, v INT);"
       "INSERT INTO t VALUES(1,'b','x ','b',1),(2,'A','x','A',2),(3,'a','y','a',3),(4,'B','x  ','B',4),"
       "(5,'c',NULL,'c',5),(6,'_',' x','_',6);"
       "CREATE TABLE u(k TEXT COLLATE NOCASE, w TEXT); INSERT INTO u VALUES('A','b'),('b','B'),('x','X ');");
  const char* kQueries[] = {
      "SELECT n FROM t ORDER BY n, v",
      "SELECT n FROM t ORDER BY n DESC, v",
      "SELECT b FROM t ORDER BY b COLLATE NOCASE, v",
      "SELECT n FROM t ORDER BY n COLLATE BINARY",
      "SELECT r, v FROM t ORDER BY r, v",
      "SELECT n AS k FROM t ORDER BY k, id",
      "SELECT id, b FROM t ORDER BY 2 COLLATE NOCASE DESC, 1",
      "SELECT n FROM t ORDER BY n, v LIMIT 2 OFFSET 1",
      "SELECT DISTINCT n FROM t ORDER BY n",
      "SELECT DISTINCT r FROM t ORDER BY r",
      "SELECT n, count(*) FROM t GROUP BY n ORDER BY n",
      "SELECT n, count(*) FROM t GROUP BY n ORDER BY n DESC",
      "SELECT r, count(*), sum(v) FROM t GROUP BY r ORDER BY r",
      "SELECT b, count(*) FROM t GROUP BY b COLLATE NOCASE ORDER BY b COLLATE NOCASE",
      "SELECT n, min(v) FROM t GROUP BY n ORDER BY n",
      "SELECT n, max(v) FROM t GROUP BY n ORDER BY n",
      "SELECT n, min(v), max(v) FROM t GROUP BY n ORDER BY n",
      "SELECT n, count(*) FROM t GROUP BY n HAVING max(v) > 3 ORDER BY n",
      "SELECT n, count(DISTINCT r) FROM t GROUP BY n ORDER BY n",
      "SELECT n, count(DISTINCT v), max(v) FROM t GROUP BY n ORDER BY n",
      "SELECT n, count(DISTINCT v), min(v), max(v) FROM t GROUP BY n ORDER BY n",
      "SELECT min(n), max(n), min(b), max(b), min(r), max(r) FROM t",
      "SELECT count(DISTINCT n), count(DISTINCT b), count(DISTINCT r) FROM t",
      "SELECT id, rank() OVER (ORDER BY n) AS k FROM t ORDER BY id",
      "SELECT id, count(*) OVER (PARTITION BY n) AS k FROM t ORDER BY id",
      "SELECT id, max(n) OVER (ORDER BY id) AS k FROM t ORDER BY id",
      "SELECT n, count(*) FROM u GROUP BY n",
      // ON takes the left column's collation, as WHERE does.
      "SELECT t.id, u.w FROM t JOIN u ON t.n = u.w ORDER BY 1, 2",
      "SELECT t.id, u.w FROM t JOIN u ON u.w = t.n ORDER BY 1, 2",
      "SELECT t.id, u.k FROM t LEFT JOIN u ON u.k = t.b ORDER BY 1, 2",
      "SELECT t.id, u.w FROM t JOIN u ON t.r = u.w ORDER BY 1, 2",
      "SELECT t.id, u.w FROM t JOIN u ON t.n = 'B' ORDER BY 1, 2",
  };
  for (const char* sql : kQueries) ExpectAnswersAsSqlite3(db_, path_, sql);
  EXPECT_EQ(ListRows(db_, "SELECT n FROM t ORDER BY n COLLATE klingon"),
            "FAIL:no such collation sequence: klingon");
  EXPECT_EQ(ListRows(db_, "SELECT n FROM t GROUP BY n COLLATE klingon"),
            "FAIL:no such collation sequence: klingon");
}

// total() is sum() that is always REAL: 0.0 over no rows or only NULLs, no
// overflow error; in plain, grouped, DISTINCT and window form alike.
TEST_F(SqlSemanticsTest, TotalIsAlwaysReal) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, v, n TEXT);"
       "INSERT INTO t VALUES(1,1,2,'a'),(2,1,2,NULL),(3,1,3.5,'b'),(4,2,9223372036854775807,NULL),(5,2,1,NULL),"
       "(6,3,NULL,NULL),(7,3,'7',NULL);");
  const char* kQueries[] = {
      "SELECT total(v), sum(v), avg(v) FROM t WHERE g = 1",
      "SELECT total(v) FROM t WHERE g = 1 AND id < 3",
      "SELECT total(v), count(v) FROM t WHERE g > 5",
      "SELECT total(n), sum(n) FROM t",
      "SELECT total(v) FROM t WHERE g = 2",
      "SELECT total(v) FROM t WHERE g = 3",
      "SELECT g, total(v), avg(v) FROM t WHERE g <> 2 GROUP BY g ORDER BY g",
      "SELECT g, total(v) AS s FROM t GROUP BY g HAVING total(v) > 5 ORDER BY s",
      "SELECT total(DISTINCT v), sum(DISTINCT v) FROM t WHERE g = 1",
      "SELECT g, total(DISTINCT v) FROM t WHERE g <> 2 GROUP BY g ORDER BY g",
      "SELECT total(DISTINCT v) FROM t WHERE g > 5",
      "SELECT id, total(v) OVER (PARTITION BY g ORDER BY id) AS s FROM t WHERE g <> 2 ORDER BY id",
      "SELECT id, total(v) OVER () AS s FROM t WHERE g = 1 ORDER BY id",
  };
  for (const char* sql : kQueries) ExpectAnswersAsSqlite3(db_, path_, sql);
}

}  // namespace

namespace {

// Refusals of what the engine holds or computes name their reason, not the
// syntax, and leave the file as it was: a generated column whose expression
// is not evaluated here, the room of IN (SELECT ...), the memory a join
// may hold; and a rename sqlite3 refuses for a view that names a dropped
// table is refused in sqlite3's words.
TEST_F(SqlSemanticsTest, RefusalsOfCapsNameTheirReason) {
  Load("CREATE TABLE h(a, y AS (substr(a, 1, 1))); INSERT INTO h(a) VALUES ('xy');"
       "CREATE TABLE n(x INTEGER PRIMARY KEY);"
       "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 120) INSERT INTO n SELECT i FROM c;"
       "CREATE TABLE m(b); CREATE VIEW v AS SELECT * FROM m; DROP TABLE m;");
  const std::string before = ztest::ReadFile(path_);
  const struct {
    const char* sql;
    const char* error;  // the whole text, or its start when it ends in "..."
    bool sqliteRefuses;
  } kCases[] = {
      {"SELECT y FROM h",
       "generated column y of table h is computed from an expression this engine does not evaluate "
       "(substr(a, 1, 1)): a statement that reads it is refused",
       false},
      {"SELECT x FROM n WHERE x IN (SELECT x FROM n)", "IN (SELECT ...) holds at most 64 rows here", false},
      {"SELECT a.x FROM n AS a JOIN n AS b ON a.x <> b.x JOIN n AS c ON c.x <> b.x WHERE a.x = 0 OR c.x = 0",
       "the join would hold more than 64 MiB of joined rows in memory (...", false},
      {"ALTER TABLE h RENAME COLUMN a TO z", "error in view v: no such table: main.m", true},
      {"ALTER TABLE n RENAME TO n2", "error in view v: no such table: main.m", true},
  };
  for (const auto& c : kCases) ExpectRefused(c.sql, c.error, c.sqliteRefuses);
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path_) == before);
}

// sqlite3 renames a column only in a schema whose views all read: a view
// naming a column no table has refuses the rename (whichever table it is
// on), in sqlite3's words; views this engine cannot judge do not.
TEST_F(SqlSemanticsTest, RenameColumnBesideAnUnreadableViewIsRefused) {
  Load("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2); CREATE TABLE u(x);"
       "CREATE VIEW good AS SELECT x FROM u; CREATE VIEW over AS SELECT * FROM good;"
       "CREATE VIEW bad AS SELECT x, zz FROM u WHERE x > 0;");
  const std::string before = ztest::ReadFile(path_);
  ExpectRefused("ALTER TABLE t RENAME COLUMN a TO c", "error in view bad: no such column: zz", true);
  ExpectRefused("ALTER TABLE u RENAME COLUMN x TO y", "error in view bad: no such column: zz", true);
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path_) == before);
  EXPECT_EQ(Sqlite(path_, "SELECT sql FROM sqlite_schema WHERE name = 't';"), "CREATE TABLE t(a, b)\n");
  delete db_;
  db_ = nullptr;
  std::remove(path_.c_str());
  // Names this engine does not resolve but sqlite3 does (a rowid, an outer
  // column in a correlated subquery) refuse nothing.
  Load("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2); CREATE TABLE u(x);"
       "CREATE VIEW good AS SELECT x FROM u; CREATE VIEW over AS SELECT * FROM good;"
       "CREATE VIEW rid AS SELECT rowid FROM u;"
       "CREATE VIEW corr AS SELECT x FROM u WHERE x = (SELECT max(x) FROM u AS w WHERE w.x = u.x);");
  uint64_t n = 0;
  ASSERT_TRUE(ZSQLiteSQL::Execute(db_, "ALTER TABLE t RENAME COLUMN a TO c", &n)) << db_->LastError().Data();
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  EXPECT_EQ(Sqlite(path_, "SELECT c FROM t; SELECT count(*) FROM over; PRAGMA integrity_check;"), "1\n0\nok\n");
}

// The same for triggers: a NEW or OLD column the trigger's table lacks (or
// that its event has not), or a name of its WHEN clause, of a SELECT or of
// a DELETE's WHERE that no table has, refuses a rename of any table in
// sqlite3's words, and the file stays as it was. What sqlite3 does not
// judge (INSERT and UPDATE column lists, names in double quotes, the
// pseudo-rows' rowid) lets the rename run, and sqlite3 reads the result.
TEST_F(SqlSemanticsTest, RenameColumnBesideAnUnreadableTriggerIsRefused) {
  const struct {
    const char* trigger;
    const char* error;  // null: the rename runs
  } kCases[] = {
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (new.zz); END",
       "error in trigger tr: no such column: new.zz"},
      {"CREATE TRIGGER tr AFTER INSERT ON u WHEN NEW.qq > 0 BEGIN SELECT 1; END",
       "error in trigger tr: no such column: NEW.qq"},
      {"CREATE TRIGGER tr AFTER INSERT ON u BEGIN UPDATE t SET a = 1 WHERE a = old.x; END",
       "error in trigger tr: no such column: old.x"},
      {"CREATE TRIGGER tr BEFORE DELETE ON u FOR EACH ROW BEGIN SELECT \"new\".\"x\"; END",
       "error in trigger tr: no such column: new.x"},
      {"CREATE TRIGGER tr AFTER INSERT ON u WHEN zz > 0 BEGIN SELECT 1; END",
       "error in trigger tr: no such column: zz"},
      {"CREATE TRIGGER tr AFTER DELETE ON u BEGIN SELECT 1; SELECT w FROM t WHERE a = old.x; END",
       "error in trigger tr: no such column: w"},
      {"CREATE TRIGGER tr BEFORE UPDATE OF x ON u BEGIN DELETE FROM t WHERE w = old.x; END",
       "error in trigger tr: no such column: w"},
      {"CREATE TRIGGER tr AFTER UPDATE ON u WHEN new.x <> old.x BEGIN DELETE FROM t WHERE a = old.rowid;"
       " SELECT rowid, a FROM t WHERE a = new.x; INSERT INTO t(nope) VALUES (new.oid); UPDATE t SET nope = 1; END",
       nullptr},
      {"CREATE TRIGGER tr AFTER INSERT ON u BEGIN SELECT \"zz\"; END", nullptr},
      {"CREATE TRIGGER tr AFTER INSERT ON u WHEN new.x IS NOT NULL OR true BEGIN"
       " DELETE FROM t WHERE a = new.x OR a IS NULL OR a = CURRENT_DATE; END",
       nullptr},
      {"CREATE VIEW v AS SELECT x AS k FROM u; CREATE TRIGGER tr INSTEAD OF INSERT ON v BEGIN SELECT new.k; END",
       nullptr},
      {"CREATE TRIGGER tr AFTER UPDATE OF zz ON u BEGIN SELECT x AS k FROM u WHERE k > 0; END", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trigger);
    delete db_;
    db_ = nullptr;
    std::remove(path_.c_str());
    Load(std::string("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2); CREATE TABLE u(x);") + c.trigger + ";");
    const std::string before = ztest::ReadFile(path_);
    if (c.error != nullptr) {
      ExpectRefused("ALTER TABLE t RENAME COLUMN b TO c", c.error, true);
      ASSERT_TRUE(db_->SaveTo(path_.c_str()));
      EXPECT_TRUE(ztest::ReadFile(path_) == before);
      EXPECT_EQ(Sqlite(path_, "SELECT b FROM t; PRAGMA integrity_check;"), "2\nok\n");
      continue;
    }
    uint64_t n = 0;
    EXPECT_TRUE(ZSQLiteSQL::Execute(db_, "ALTER TABLE t RENAME COLUMN b TO c", &n)) << db_->LastError().Data();
    ASSERT_TRUE(db_->SaveTo(path_.c_str()));
    EXPECT_EQ(Sqlite(path_, "SELECT c FROM t; SELECT count(*) FROM sqlite_schema WHERE name = 'tr';"
                            "PRAGMA integrity_check;"),
              "2\n1\nok\n");
  }
}

// CREATE TABLE wide(c0, c1, ...) of `columns` columns.
std::string WideTable(int columns) {
  std::string sql = "CREATE TABLE wide(";
  for (int k = 0; k < columns; k++) sql += (k ? ", c" : "c") + std::to_string(k);
  return sql + ");";
}

// A refused statement or query says what was refused and why, in sqlite3's
// words where sqlite3 refuses it too, and the file stays as it was.
TEST_F(SqlSemanticsTest, RefusalsSayWhatAndWhy) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT NOT NULL, b INT UNIQUE, c INT CHECK (c > 0));"
       "CREATE TABLE s(x INT) STRICT; INSERT INTO t VALUES(1, 'x', 1, 1);"
       "CREATE VIEW v AS SELECT a FROM t; CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;"
       "CREATE TABLE r(x UNIQUE ON CONFLICT REPLACE, y NOT NULL ON CONFLICT IGNORE, z NOT NULL, q UNIQUE);"
       "INSERT INTO r VALUES(1, 1, 1, 1);" + WideTable(300));
  const std::string before = ztest::ReadFile(path_);
  const struct {
    const char* sql;
    const char* error;
    bool sqliteRefuses;  // false: sqlite3 runs it, this engine does not
  } kCases[] = {
      {"SELECT nope FROM t", "no such column: nope", true},
      {"SELECT a FROM nope", "no such table: nope", true},
      {"SELECT a FROM t ORDER BY nope", "no such column: nope", true},
      {"SELECT a FROM t WHERE nope = 1", "no such column: nope", true},
      {"SELECT a FROM t WHERE", "query not supported by this engine at the end of the statement", true},
      {"SELECT upper(a) FROM t", "query not supported by this engine near \"upper\"", false},
      {"SELECT a FROM t ORDER BY a COLLATE nope", "no such collation sequence: nope", true},
      {"INSERT INTO t VALUES(1, 'y', 2, 2)", "UNIQUE constraint failed: t.id", true},
      {"INSERT INTO t VALUES(2, NULL, 2, 2)", "NOT NULL constraint failed: t.a", true},
      {"INSERT INTO t VALUES(2, 'y', 2, -1)", "CHECK constraint failed: c > 0", true},
      {"INSERT INTO s VALUES('abc')", "cannot store TEXT value in INT column s.x", true},
      {"INSERT INTO t(nope) VALUES(1)", "table t has no column named nope", true},
      {"INSERT INTO t VALUES(2, 'y')", "table t has 4 columns but 2 values were supplied", true},
      {"INSERT INTO nope VALUES(1)", "no such table: nope", true},
      {"UPDATE t SET nope = 1", "no such column: nope", true},
      {"UPDATE t SET a = NULL", "NOT NULL constraint failed: t.a", true},
      {"DELETE FROM t WHERE nope = 1", "no such column: nope", true},
      {"DROP TABLE nope", "no such table: nope", true},
      {"CREATE TABLE t(z)", "table t already exists", true},
      {"COMMIT", "cannot commit - no transaction is active", true},
      {"ROLLBACK", "cannot rollback - no transaction is active", true},
      {"RELEASE nope", "no such savepoint: nope", true},
      {"ALTER TABLE t ADD COLUMN a INT", "duplicate column name: a", true},
      {"ALTER TABLE t ADD COLUMN d INT NOT NULL", "Cannot add a NOT NULL column with default value NULL", true},
      {"ALTER TABLE t RENAME COLUMN nope TO z", "no such column: nope", true},
      {"ALTER TABLE t RENAME TO s", "there is already another table or index with this name: s", true},
      {"VACUUM", "statement not supported by this engine near \"VACUUM\"", false},
      // What this engine does not take, named as such.
      {"SELECT a FROM v", "views are not read by this engine: v", false},
      {"INSERT INTO v VALUES('y')", "cannot modify v because it is a view", true},
      {"CREATE INDEX vi ON v(a)", "views may not be indexed", true},
      {"CREATE INDEX wi ON w(v)", "table w is a WITHOUT ROWID table, on which this engine creates no index", false},
      {"SELECT a || 'x' FROM t", "the query could not be read: the operator || is not supported by this engine", false},
      {"INSERT INTO r VALUES(1, 2, 2, 2)",
       "UNIQUE constraint failed: r.x (the table declares ON CONFLICT REPLACE for it, which this engine does not "
       "apply: the row is refused)",
       false},
      {"INSERT INTO r VALUES(2, NULL, 2, 2)",
       "NOT NULL constraint failed: r.y (the table declares ON CONFLICT IGNORE for it, which this engine does not "
       "apply: the row is refused)",
       false},
      {"UPDATE r SET z = NULL", "NOT NULL constraint failed: r.z", true},
      {"SELECT c299 FROM wide", "no such column: c299 (table wide has 300 columns; this engine reads the first 256)",
       false},
      {"UPDATE wide SET c1 = 2",
       "table wide has 300 columns, more than the 256 this engine reads: its rows are not changed here", false},
      {"INSERT INTO r VALUES(2, 2, 2, 1)", "UNIQUE constraint failed: r.q", true},
  };
  for (const auto& c : kCases) ExpectRefused(c.sql, c.error, c.sqliteRefuses);
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  EXPECT_TRUE(ztest::ReadFile(path_) == before);
}

}  // namespace
