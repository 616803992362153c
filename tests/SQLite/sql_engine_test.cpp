// The SQL layer run in-process on files that sqlite3 writes: statements,
// queries, aggregates, windows, access paths, and the mended faults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCteScope.h"
#include "ZClasses/Text/ZFloatText.h"
#include "storage_test_util.h"

using namespace zulvar;
using storage_test::Sqlite;
using storage_test::TempDir;

namespace {

// Renders a value so that its storage class shows: an integer is bare, a real starts with r, text
// is quoted. An expected "3" therefore fails on r3 or '3', which a comparison of plain text would
// let pass. Blobs all read "blob", whatever their bytes.
std::string Text(const ZSqlValue& v) {
  switch (v.type) {
    case kSqlNull: return "NULL";
    case kSqlInteger: return std::to_string(v.integer);
    case kSqlReal: {
      char buf[kShortestTextMax];
      // FormatShortest fills buf and returns the length, and that length alone bounds the string.
      return "r" + std::string(buf, FormatShortest(v.real, false, buf));
    }
    case kSqlText: return "'" + std::string(reinterpret_cast<const char*>(v.bytes.Data()), v.bytes.Size()) + "'";
    default: return "blob";
  }
}

// Row callback for queries and storage scans: appends the row to the string in context, values
// split by commas and rows by semicolons. Text never returns an empty string, so an empty *out
// means that no row has come yet and no separator is due.
bool Collect(int64_t, const ZSqlValue* values, int32_t count, void* context) {
  std::string* out = static_cast<std::string*>(context);
  if (!out->empty()) *out += ";";
  for (int32_t i = 0; i < count; ++i) {
    if (i) *out += ",";
    *out += Text(values[i]);
  }
  return true;
}

// Fixture for tests that let sqlite3 write a database file and then run the engine on it
// in-process. Load makes the file and opens it, Q reads and X changes through db_, and changes
// reach sqlite3 only after SaveTo. The fixture owns db_ and replaces it on each Load or Reopen, so
// a pointer taken from the old one must not be kept.
class SqlEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ZTEST_REQUIRE_PROGRAM("sqlite3"); }
  // May be called again within a test: the path stays the same, so the new script replaces the
  // former database.
  void Load(const std::string& script) {
    // A state with unsaved changes holds the file's write lock, as an open
    // sqlite3 write transaction does: it goes before sqlite3 remakes the file.
    delete db_;
    // Reopen deletes db_ again, which does nothing on null but would free the same object twice if
    // the old pointer stayed.
    db_ = nullptr;
    path_ = dir_.File("t.db");
    ASSERT_TRUE(ztest::MakeWithSqlite3(path_, script));
    Reopen();
  }
  // Drops the state in memory and reads the file anew, so what a test sees after SaveTo and Reopen
  // comes from the saved pages.
  void Reopen() {
    delete db_;
    db_ = new ZSQLite();
    ASSERT_TRUE(db_->Open(path_.c_str()));
  }
  // Rows as "v,v;v,v", or "FAIL".
  std::string Q(const char* sql) {
    std::string out;
    // Rows collected before a failure are dropped, so a query that breaks halfway cannot pass for
    // a shorter answer. An empty string means success with no rows.
    if (!ZSQLiteSQL::Query(db_, sql, Collect, &out)) return "FAIL";
    return out;
  }
  // Affected rows, or -1.
  int64_t X(const char* sql) {
    // Statements that touch no rows, such as CREATE or BEGIN, give 0, which keeps them apart from
    // a refusal at -1.
    uint64_t n = 0;
    if (!ZSQLiteSQL::Execute(db_, sql, &n)) return -1;
    return static_cast<int64_t>(n);
  }
  // Runs before the members are destroyed, so the database is closed while its temporary directory
  // still exists.
  void TearDown() override { delete db_; }

  TempDir dir_;
  std::string path_;
  ZSQLite* db_ = nullptr;
};

TEST_F(SqlEngineTest, SelectBasics) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL, g INT);"
       "INSERT INTO t VALUES(1,'a',1.5,1),(2,'B',NULL,1),(3,'c',2.5,2),(4,NULL,4.0,2),(5,'e',5.0,NULL);");
  EXPECT_EQ(Q("SELECT * FROM t WHERE id = 3"), "3,'c',r2.5,2");
  EXPECT_EQ(Q("SELECT id FROM t LIMIT 2"), "1;2");
  EXPECT_EQ(Q("SELECT id FROM t LIMIT 2 OFFSET 3"), "4;5");
  EXPECT_EQ(Q("SELECT id FROM t LIMIT 0"), "");
  EXPECT_EQ(Q("SELECT id FROM t LIMIT 5 OFFSET 9"), "");
  EXPECT_EQ(Q("SELECT id FROM t WHERE name LIKE 'b%'"), "2");
  EXPECT_EQ(Q("SELECT id FROM t WHERE name IS NULL"), "4");
  EXPECT_EQ(Q("SELECT id FROM t WHERE name = NULL"), "");  // a comparison with NULL never holds
  // Row 4 has a NULL name, and NULL != 'a' is not true either, so it is missing here as well.
  EXPECT_EQ(Q("SELECT id FROM t WHERE name != 'a'"), "2;3;5");
  // Row 5 has a NULL g, for which NOT IN is unknown rather than true.
  EXPECT_EQ(Q("SELECT id FROM t WHERE g NOT IN (1)"), "3;4");
  EXPECT_EQ(Q("SELECT id FROM t WHERE v BETWEEN 1 AND 2.5"), "1;3");
  // AND binds tighter than OR: row 3 has g = 2 but v = 2.5, so only row 4 joins row 1.
  EXPECT_EQ(Q("SELECT id FROM t WHERE id = 1 OR g = 2 AND v > 3"), "1;4");
  // The fallback keeps its own type: -1 stays an integer although v is a REAL column.
  EXPECT_EQ(Q("SELECT id, coalesce(v, -1) AS w FROM t WHERE g = 1"), "1,r1.5;2,-1");
  // NULL sorts below every other value: last in descending order, first in ascending order.
  EXPECT_EQ(Q("SELECT g FROM t ORDER BY g DESC, id"), "2;2;1;1;NULL");
  EXPECT_EQ(Q("SELECT g FROM t ORDER BY g"), "NULL;1;1;2;2");
  EXPECT_EQ(Q("SELECT DISTINCT g FROM t"), "1;2;NULL");
  EXPECT_EQ(Q("SELECT id FROM t WHERE id > (SELECT max(g) FROM t)"), "3;4;5");
  EXPECT_EQ(Q("SELECT id FROM t WHERE g IN (SELECT g FROM t WHERE id = 3)"), "3;4");
  EXPECT_EQ(Q("SELECT (SELECT count(*) FROM t) AS n, id FROM t WHERE id = 1"), "5,1");
  EXPECT_EQ(Q("SELECT id FROM t WHERE id > (SELECT max(g) FROM t WHERE g > 5)"), "");  // no row: never true
  EXPECT_EQ(Q("SELECT id FROM t WHERE id IN (SELECT g FROM t)"), "1;2");  // NULL values skipped
  EXPECT_EQ(Q("SELECT id FROM t WHERE id > (SELECT g, v FROM t)"), "FAIL");  // two columns
  EXPECT_EQ(Q("SELECT (SELECT id, g FROM t) AS x FROM t"), "FAIL");
  EXPECT_EQ(Q("SELECT count(*) AS n FROM t ORDER BY n DESC"), "5");  // ORDER BY of one aggregate row
  EXPECT_EQ(Q("SELECT nosuch FROM t"), "FAIL");
  EXPECT_EQ(Q("SELECT id FROM nosuch"), "FAIL");
  // An empty statement is an error, not a query with no rows.
  EXPECT_EQ(Q(";"), "FAIL");
  EXPECT_EQ(Q(""), "FAIL");
}

TEST_F(SqlEngineTest, Aggregates) {
  Load("CREATE TABLE t(g INT, v);"
       "INSERT INTO t VALUES(1,1),(1,2),(1,NULL),(2,1.0),(2,2.5),(3,'7'),(3,'8');");
  // Integers add up to an integer and the NULL is skipped; one REAL among the values, as in the
  // next query, makes the sum real.
  EXPECT_EQ(Q("SELECT sum(v) FROM t WHERE g = 1"), "3");
  EXPECT_EQ(Q("SELECT sum(v), avg(v) FROM t WHERE g = 2"), "r3.5,r1.75");
  // Text that spells a number adds as that number, as in sqlite3.
  EXPECT_EQ(Q("SELECT sum(v) FROM t WHERE g = 3"), "15");
  // The NULL counts in neither the sum nor the divisor: 3 / 2, not 3 / 3.
  EXPECT_EQ(Q("SELECT avg(v) FROM t WHERE g = 1"), "r1.5");
  EXPECT_EQ(Q("SELECT count(v), sum(v), min(v) FROM t WHERE g = 9"), "0,NULL,NULL");
  // Text ranks above all numbers, so the maximum is '8' although 2.5 is the largest number.
  EXPECT_EQ(Q("SELECT min(v), max(v) FROM t"), "1,'8'");
  // The values are 1, 2, NULL, 1.0 and 2.5: NULL is left out and 1 equals 1.0, which leaves three.
  EXPECT_EQ(Q("SELECT count(DISTINCT v) FROM t WHERE g < 3"), "3");
  // LIMIT and OFFSET apply to the single aggregate row too, so either can remove it.
  EXPECT_EQ(Q("SELECT count(*) FROM t LIMIT 0"), "");
  EXPECT_EQ(Q("SELECT count(*) FROM t LIMIT 1 OFFSET 1"), "");
  EXPECT_EQ(Q("SELECT g, count(*) AS n, sum(v) AS s FROM t GROUP BY g"), "1,3,3;2,2,r3.5;3,2,15");
  // HAVING may test an aggregate that is not selected. Group 1 passes with count(v) = 2 while its
  // count(*) shows 3, because one v is NULL.
  EXPECT_EQ(Q("SELECT g, count(*) FROM t GROUP BY g HAVING count(v) > 1 ORDER BY g DESC"), "3,2;2,2;1,3");
  EXPECT_EQ(Q("SELECT g, count(*) FROM t GROUP BY g HAVING sum(v) >= 3 ORDER BY g DESC LIMIT 1"), "3,2");
  // v is neither grouped nor aggregated. sqlite3 would take it from some row of the group; this
  // engine refuses.
  EXPECT_EQ(Q("SELECT v, count(*) FROM t GROUP BY g"), "FAIL");
  // INTEGER 1 and REAL 1.0 are one group; the group shows its first row.
  EXPECT_EQ(Q("SELECT v, count(*) FROM t WHERE g < 3 GROUP BY v"), "NULL,1;1,2;2,1;r2.5,1");
  EXPECT_EQ(Q("SELECT g, count(DISTINCT v) AS d FROM t GROUP BY g HAVING count(*) >= 2 ORDER BY g DESC"), "3,2;2,2;1,2");
  Load("CREATE TABLE e(a INT);");
  // Without GROUP BY an empty table still gives one row; with it, as in the last query here, there
  // are no groups and so no rows.
  EXPECT_EQ(Q("SELECT count(*), sum(a) FROM e"), "0,NULL");
  EXPECT_EQ(Q("SELECT count(DISTINCT a) FROM e"), "0");
  EXPECT_EQ(Q("SELECT a, count(*) FROM e GROUP BY a"), "");
}

TEST_F(SqlEngineTest, WindowFunctions) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, v INT);"
       "INSERT INTO t VALUES(1,1,10),(2,1,10),(3,1,20),(4,2,2),(5,2,1),(6,2,3);");
  // For the values 10, 10, 20 rank leaves a gap after the tie (1, 1, 3) and dense_rank does not
  // (1, 1, 2).
  EXPECT_EQ(Q("SELECT id, rank() OVER (PARTITION BY g ORDER BY v) AS r, dense_rank() OVER (PARTITION BY g ORDER BY v) AS d "
              "FROM t WHERE g = 1"),
            "1,1,1;2,1,1;3,3,2");
  // With no outer ORDER BY the rows come in window order, partition by partition: row 5 (v = 1)
  // precedes row 4 (v = 2), and the tied rows 1 and 2 keep their scan order.
  EXPECT_EQ(Q("SELECT id, row_number() OVER (PARTITION BY g ORDER BY v) AS rn FROM t"),
            "1,1;2,2;3,3;5,1;4,2;6,3");
  EXPECT_EQ(Q("SELECT id, sum(v) OVER (PARTITION BY g ORDER BY v) AS s FROM t WHERE g = 2"), "5,1;4,3;6,6");
  // The default frame reaches to the last row that ties with the current one, so rows 1 and 2 both
  // show 10 + 10 = 20 before row 3 reaches 40.
  EXPECT_EQ(Q("SELECT id, sum(v) OVER (ORDER BY v) AS s FROM t WHERE g = 1"), "1,20;2,20;3,40");
  // WHERE runs before the window is computed: rows 5 and 6 are gone, so group 2 counts 1.
  EXPECT_EQ(Q("SELECT id, count(*) OVER (PARTITION BY g) AS c FROM t WHERE id < 5"), "1,3;2,3;3,3;4,1");
  EXPECT_EQ(Q("SELECT id, max(v) OVER () AS m FROM t WHERE g = 2"), "4,3;5,3;6,3");
  EXPECT_EQ(Q("SELECT id, row_number() OVER (ORDER BY v DESC) AS rn FROM t WHERE g = 2 ORDER BY rn DESC"),
            "5,3;4,2;6,1");
  // ORDER BY a windowed aggregate's alias sorts by the computed value.
  EXPECT_EQ(Q("SELECT id, sum(v) OVER (PARTITION BY g) AS s FROM t ORDER BY s, id"), "4,6;5,6;6,6;1,40;2,40;3,40");
}

TEST_F(SqlEngineTest, Joins) {
  Load("CREATE TABLE a(id INTEGER PRIMARY KEY, x TEXT);"
       "CREATE TABLE b(aid INT, y INT);"
       "CREATE TABLE c(y INT, z TEXT);"
       "CREATE TABLE e(q INT);"
       "INSERT INTO a VALUES(1,'p'),(2,'q'),(3,'r');"
       "INSERT INTO b VALUES(1,10),(1,11),(3,30),(NULL,40);"
       "INSERT INTO c VALUES(10,'ten'),(30,'thirty');");
  // The row of b with a NULL aid equals no id, and row 2 of a has no partner, so neither appears.
  EXPECT_EQ(Q("SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid"), "'p',10;'p',11;'r',30");
  EXPECT_EQ(Q("SELECT x, y FROM a LEFT JOIN b ON b.aid = a.id"), "'p',10;'p',11;'q',NULL;'r',30");
  // Row 1 also joins y = 11, but c has no such y, so the second join drops that pair.
  EXPECT_EQ(Q("SELECT x, z FROM a JOIN b ON a.id = b.aid JOIN c ON c.y = b.y"), "'p','ten';'r','thirty'");
  EXPECT_EQ(Q("SELECT x, q FROM a LEFT JOIN e ON e.q = a.id"), "'p',NULL;'q',NULL;'r',NULL");
  EXPECT_EQ(Q("SELECT x FROM a JOIN e ON e.q = a.id"), "");
  EXPECT_EQ(Q("SELECT count(*) FROM a CROSS JOIN b"), "12");
  EXPECT_EQ(Q("SELECT t.x FROM a t JOIN b u ON t.id = u.aid AND u.y > 10"), "'p';'r'");
  EXPECT_EQ(Q("SELECT zz.x FROM a t JOIN b u ON t.id = u.aid"), "FAIL");
  // WHERE on the right side of a LEFT JOIN filters joined rows, not the
  // right table's rows (which would turn every left row into a NULL match).
  EXPECT_EQ(Q("SELECT x, y FROM a LEFT JOIN b ON b.aid = a.id WHERE y IS NULL"), "'q',NULL");
  EXPECT_EQ(Q("SELECT x, y FROM a JOIN b ON b.aid = a.id WHERE y > 10 AND x = 'p'"), "'p',11");
}

// The script makes 100001 rows, one more than a joined table may hold. With id > 1 exactly 100000
// remain, and the ids among them with g = 1 run 4, 7, ... 100000, which is 33333 rows.
TEST_F(SqlEngineTest, JoinedSourceLimit) {
  Load("CREATE TABLE big(id INTEGER PRIMARY KEY, g INT);CREATE TABLE d(g INT, t TEXT);"
       "INSERT INTO d VALUES (1, 'one');"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100001) "
       "INSERT INTO big SELECT i, i % 3 FROM n;");
  // A joined table holds at most 100,000 rows...
  EXPECT_EQ(Q("SELECT count(*) FROM big JOIN d ON d.g = big.g"), "FAIL");
  // ...after its own WHERE conditions, which are tested while it is read.
  EXPECT_EQ(Q("SELECT count(*) FROM big JOIN d ON d.g = big.g WHERE big.id > 1"), "33333");
  EXPECT_EQ(Q("SELECT big.id, d.t FROM big JOIN d ON d.g = big.g WHERE big.id < 8"), "1,'one';4,'one';7,'one'");
}

TEST_F(SqlEngineTest, AccessPathsAgree) {
  // The same query through a full scan, a rowid lookup and an index lookup.
  std::string script = "BEGIN;CREATE TABLE t(id INTEGER PRIMARY KEY, code, n INT);";
  for (int i = 1; i <= 300; ++i) {
    // Each third row holds the text '0' and the others an integer from 0 to 6, so text '0' and
    // integer 0 (rows 7, 14, 28 and so on) stand in one column and a lookup that mixes them up is
    // caught.
    script += "INSERT INTO t VALUES(" + std::to_string(i) + "," +
              (i % 3 == 0 ? std::string("'0'") : std::to_string(i % 7)) + "," + std::to_string(i % 5) + ");";
  }
  Load(script + "COMMIT;");
  const char* queries[] = {"SELECT id FROM t WHERE code = 0", "SELECT id FROM t WHERE code = '0'",
                           "SELECT id FROM t WHERE code = 3 AND n = 2", "SELECT id FROM t WHERE id = 42",
                           "SELECT id FROM t WHERE code = 0.0", "SELECT id FROM t WHERE code >= 5"};
  std::vector<std::string> scanned;
  // The answers are taken before the index exists, so they are the baseline for the same queries
  // after CREATE INDEX.
  for (const char* q : queries) scanned.push_back(Q(q));
  ASSERT_EQ(X("CREATE INDEX ix ON t(code)"), 0);
  for (size_t i = 0; i < sizeof(queries) / sizeof(queries[0]); ++i) {
    std::string rows = Q(queries[i]);
    // Index order is by key then rowid: compare as sets of ids.
    auto sorted = [](std::string s) {
      std::vector<int> v;
      size_t p = 0;
      while (p < s.size()) {
        size_t e = s.find(';', p);
        if (e == std::string::npos) e = s.size();
        // "FAIL" holds no digits, so stoi throws and the test fails instead of comparing a refusal
        // as a set of ids. An empty answer skips the loop and gives an empty set.
        v.push_back(std::stoi(s.substr(p, e - p)));
        p = e + 1;
      }
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(rows), sorted(scanned[i])) << queries[i];
  }
  // The index range scan of the storage agrees with BETWEEN over a scan.
  struct Ids {
    static bool Add(int64_t rowid, const ZSqlValue*, int32_t, void* ctx) {
      static_cast<std::vector<int64_t>*>(ctx)->push_back(rowid);
      return true;
    }
  };
  std::vector<int64_t> ranged;
  ZSqlValue low = ZSqlValue::Integer(1), high = ZSqlValue::Integer(3);
  // Both bounds are inclusive, as in BETWEEN. The scan yields ids in key order, so they are sorted
  // before being joined for the comparison.
  ASSERT_TRUE(db_->ScanIndexRange("ix", &low, true, &high, true, Ids::Add, &ranged));
  std::sort(ranged.begin(), ranged.end());
  std::string between = Q("SELECT id FROM t WHERE code BETWEEN 1 AND 3"), joined;
  for (int64_t id : ranged) joined += (joined.empty() ? "" : ";") + std::to_string(id);
  EXPECT_EQ(joined, between);
  EXPECT_EQ(Q("SELECT id, n FROM t WHERE id = 42"), Q("SELECT id, n FROM t WHERE id = 42.0"));
  // A subquery may give 64 values, not 65.
  EXPECT_NE(Q("SELECT count(*) FROM t WHERE id IN (SELECT id FROM t WHERE id <= 64)"), "FAIL");
  EXPECT_EQ(Q("SELECT count(*) FROM t WHERE id IN (SELECT id FROM t WHERE id <= 65)"), "FAIL");
  // A numeric constant never equals TEXT: the '0' rows are not code = 0.
  std::string expected;
  int status = 0;
  // The inner ORDER BY puts the ids in rowid order, which is also the order of the full scan in
  // scanned[0]; sqlite3 ends its line with a newline.
  expected = Sqlite(path_, "SELECT group_concat(id, ';') FROM (SELECT id FROM t WHERE code = 0 ORDER BY id);", &status);
  EXPECT_EQ(scanned[0] + "\n", expected);
}

TEST_F(SqlEngineTest, OrderByWithLimitKeepsScanOrderOfTies) {
  std::string script = "BEGIN;CREATE TABLE t(id INTEGER PRIMARY KEY, g INT);";
  for (int i = 1; i <= 1000; ++i) script += "INSERT INTO t VALUES(" + std::to_string(i) + "," + std::to_string(i % 4) + ");";
  Load(script + "COMMIT;");
  // The running top list is cut many times over 1000 rows; ties stay in scan order.
  EXPECT_EQ(Q("SELECT id FROM t ORDER BY g LIMIT 3 OFFSET 2"), "12;16;20");
  EXPECT_EQ(Q("SELECT id FROM t ORDER BY g DESC LIMIT 2"), "3;7");
  // The second key breaks the tie: g = 3 gives 999, 995, 991, and the offset drops 999.
  EXPECT_EQ(Q("SELECT id, g FROM t ORDER BY g DESC, id DESC LIMIT 2 OFFSET 1"), "995,3;991,3");
  EXPECT_EQ(Q("SELECT DISTINCT g FROM t ORDER BY g DESC LIMIT 2"), "3;2");
}

TEST_F(SqlEngineTest, DeleteByNumberKeepsTextRows) {
  Load("CREATE TABLE t(code);INSERT INTO t VALUES('abc'),(0),('0'),(0.0),(1);");
  // The column has no declared type, so nothing is converted: 0 and 0.0 equal the number, while
  // '0' and 'abc' are text and stay.
  EXPECT_EQ(X("DELETE FROM t WHERE code = 0"), 2);
  EXPECT_EQ(Q("SELECT code FROM t"), "'abc';'0';1");
  Load("CREATE TABLE u(code TEXT);INSERT INTO u VALUES('abc'),('0'),('x');");
  EXPECT_EQ(X("DELETE FROM u WHERE code = 0"), 1);  // TEXT affinity: 0 is '0', as in sqlite3
}

TEST_F(SqlEngineTest, StoredValuesTakeTheColumnAffinity) {
  Load("CREATE TABLE t(a TEXT, b INT, c REAL, d NUMERIC, e, f VARCHAR(10));");
  // The column types convert what they can: '3.0e+2' becomes 300 under INT, '7' becomes 7.0 under
  // REAL, '3.0' becomes 3 under NUMERIC, and 1e20 becomes text under VARCHAR. The untyped e keeps
  // '5' as text.
  EXPECT_EQ(X("INSERT INTO t VALUES (2.5, '3.0e+2', '7', '3.0', '5', 1e20)"), 1);
  EXPECT_EQ(X("INSERT INTO t VALUES (7, 4.0, 5, 'x1', 2.0, 0.1)"), 1);
  EXPECT_EQ(X("INSERT INTO t VALUES (-0.00012, ' 12 ', ' 4.5', 123456789012345.6, NULL, 2.0)"), 1);
  EXPECT_EQ(Q("SELECT * FROM t"),
            "'2.5',300,r7,3,'5','1.0e+20';'7',4,r5,'x1',r2,'0.1';'-0.00012',12,r4.5,r123456789012345.6,NULL,'2.0'");
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  // sqlite3 reads the storage classes from the saved file, so this checks the records themselves
  // and not only how the engine shows them.
  EXPECT_EQ(Sqlite(path_, "SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e), f FROM t;"),
            "text|integer|real|integer|text|1.0e+20\ntext|integer|real|text|real|0.1\n"
            "text|integer|real|real|null|2.0\n");
}

TEST_F(SqlEngineTest, TextConstantsAgainstNumericColumns) {
  // Text that spells a number is that number against a numeric column, by a
  // scan, a rowid lookup and an index lookup alike.
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, n INT, r REAL, s TEXT);"
       "INSERT INTO t VALUES(1,5,2.5,'5'),(2,6,3.0,'6'),(3,5,NULL,'x');");
  EXPECT_EQ(Q("SELECT id FROM t WHERE n = '5'"), "1;3");
  EXPECT_EQ(Q("SELECT id FROM t WHERE id = '2'"), "2");
  EXPECT_EQ(Q("SELECT id FROM t WHERE r = ' 3 '"), "2");
  EXPECT_EQ(Q("SELECT id FROM t WHERE n IN ('6', 'x')"), "2");
  // 'x' spells no number, so it stays text and equals no integer.
  EXPECT_EQ(Q("SELECT id FROM t WHERE n = 'x'"), "");
  EXPECT_EQ(Q("SELECT id FROM t WHERE s = 5"), "1");  // against TEXT, 5 is the text '5'
  EXPECT_EQ(X("UPDATE t SET s = 'y' WHERE n = '6'"), 1);
  ASSERT_EQ(X("CREATE INDEX tn ON t(n)"), 0);
  // The same answer as the first query, now that an index on n exists: the constant must be
  // converted before the key is looked up.
  EXPECT_EQ(Q("SELECT id FROM t WHERE n = '5'"), "1;3");
}

TEST_F(SqlEngineTest, StatementForms) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b INT);");
  EXPECT_EQ(X("INSERT INTO t VALUES (1,'a',10),(2,'b',20)"), 2);
  EXPECT_EQ(X("INSERT INTO t VALUES (3,'c',30),(4,'d')"), -1);
  EXPECT_EQ(Q("SELECT id FROM t"), "1;2");  // a failing statement changes nothing
  // With no id given, the row gets the largest rowid plus one: 3.
  EXPECT_EQ(X("INSERT INTO t(a) VALUES ('x')"), 1);
  EXPECT_EQ(Q("SELECT * FROM t WHERE a = 'x'"), "3,'x',NULL");
  EXPECT_EQ(X("INSERT INTO t(A) VALUES ('x')"), -1);
  EXPECT_EQ(X("INSERT INTO t VALUES (0,'z',1)"), 1);
  EXPECT_EQ(X("INSERT INTO t VALUES (-5,'z',1)"), 1);
  EXPECT_EQ(X("INSERT INTO t VALUES (NULL,'z',+5)"), 1);
  EXPECT_EQ(Q("SELECT id FROM t WHERE a = 'z'"), "-5;0;4");  // zero and negative keys are rowids
  EXPECT_EQ(X("INSERT INTO t VALUES (4,'dup',1)"), -1);
  EXPECT_EQ(X("INSERT INTO t VALUES (8,-'x',1)"), -1);
  EXPECT_EQ(X("INSERT INTO t VALUES (8,'n',-2.5)"), 1);
  EXPECT_EQ(X("UPDATE t SET b = b + 1 WHERE id = 1"), 1);
  EXPECT_EQ(X("UPDATE t SET b = b * 2, a = 'm' WHERE t.id = 8"), 1);
  EXPECT_EQ(Q("SELECT a, b FROM t WHERE id IN (1, 8)"), "'a',11;'m',-5");  // -5.0 stored with INT affinity
  EXPECT_EQ(X("INSERT INTO t VALUES (9,'null n',NULL)"), 1);
  // The row counts as affected although its value stays NULL.
  EXPECT_EQ(X("UPDATE t SET b = b + 1 WHERE id = 9"), 1);
  EXPECT_EQ(Q("SELECT b FROM t WHERE id = 9"), "NULL");  // NULL + 1 is NULL
  EXPECT_EQ(X("CREATE TABLE loose(x)"), 0);
  EXPECT_EQ(X("INSERT INTO loose VALUES (NULL)"), 1);
  EXPECT_EQ(X("UPDATE loose SET x = x + 1"), 1);
  EXPECT_EQ(Q("SELECT x FROM loose"), "NULL");
  EXPECT_EQ(X("DELETE FROM t WHERE id = 9"), 1);
  // Both right-hand sides read the row as it was before the update, so the values are swapped
  // rather than one being copied into both columns.
  EXPECT_EQ(X("UPDATE t SET a = b, b = a WHERE id = 2"), 1);
  EXPECT_EQ(Q("SELECT a, b FROM t WHERE id = 2"), "'20','b'");  // a is TEXT: 20 is stored as text
  EXPECT_EQ(X("UPDATE t SET x = 1 WHERE nosuch = 1"), -1);
  EXPECT_EQ(X("UPDATE t SET b = 1 WHERE nosuch = 1"), -1);
  EXPECT_EQ(X("DELETE FROM t WHERE id > 4"), 1);
  // Rows -5, 0, 1, 2, 3 and 4 are left: 9 was deleted by its id and 8 by the statement before.
  EXPECT_EQ(X("DELETE FROM t"), 6);
  EXPECT_EQ(X("DELETE FROM t"), 0);
  EXPECT_EQ(X("SELECT id FROM t"), -1);
  EXPECT_EQ(X("BEGIN IMMEDIATE TRANSACTION;"), 0);
  EXPECT_EQ(X("BEGIN"), -1);
  EXPECT_EQ(X("SAVEPOINT sp"), 0);
  EXPECT_EQ(X("INSERT INTO t VALUES (1,'a',1)"), 1);
  EXPECT_EQ(X("ROLLBACK TO 'sp'"), -1);
  // Rolling back to a savepoint undoes the insert but keeps both the savepoint and the transaction
  // open, so RELEASE and COMMIT still succeed after it.
  EXPECT_EQ(X("ROLLBACK TRANSACTION TO SAVEPOINT sp"), 0);
  EXPECT_EQ(Q("SELECT count(*) FROM t"), "0");
  EXPECT_EQ(X("RELEASE sp"), 0);
  EXPECT_EQ(X("COMMIT"), 0);
  EXPECT_EQ(X("BEGIN WORK"), -1);
  // Succeeds without touching t, which keeps its columns: the index made next is on a.
  EXPECT_EQ(X("CREATE TABLE IF NOT EXISTS t(z)"), 0);
  EXPECT_EQ(X("CREATE UNIQUE INDEX i ON t(a)"), 0);
  EXPECT_STREQ(db_->FindSchemaEntry("i")->sql.Data(), "CREATE UNIQUE INDEX i ON t(a)");
  // Tables and indexes share one set of names, and i is already an index.
  EXPECT_EQ(X("CREATE TABLE i(z)"), -1);
  // Options after the list are part of the table and stay in its text; a
  // table the rebuild cannot lay out is refused rather than made another way.
  EXPECT_EQ(X("CREATE TABLE \"w x\"(a PRIMARY KEY) WITHOUT ROWID"), -1);
  EXPECT_EQ(X("CREATE TABLE \"w x\"(a INT) STRICT"), 0);
  EXPECT_STREQ(db_->FindSchemaEntry("w x")->sql.Data(), "CREATE TABLE \"w x\"(a INT) STRICT");
  EXPECT_EQ(X("INSERT INTO t(id, a) VALUES (1, 'q')"), 1);
  EXPECT_EQ(X("DROP TABLE IF EXISTS nosuch"), 0);
  EXPECT_EQ(X("DROP TABLE i"), -1);
  EXPECT_EQ(X("DROP TABLE nosuch"), -1);
  EXPECT_EQ(X("ALTER TABLE t ADD COLUMN c REAL DEFAULT 1.5;"), 0);
  EXPECT_EQ(X("ALTER TABLE t RENAME COLUMN c TO d"), 0);
  EXPECT_EQ(X("ALTER TABLE t RENAME TO u"), 0);
  // The row was inserted before the column was added, so its value comes from the DEFAULT, read
  // through both renames.
  EXPECT_EQ(Q("SELECT d FROM u"), "r1.5");
  // Columns left out of an INSERT get their DEFAULT, as in sqlite3.
  EXPECT_EQ(X("INSERT INTO u(id, a) VALUES (2, 'r')"), 1);
  EXPECT_EQ(Q("SELECT d FROM u WHERE id = 2"), "r1.5");
}

TEST_F(SqlEngineTest, UpdateOfTheRowidMovesTheRow) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT);INSERT INTO t VALUES(1,'a'),(2,'b'),(5,'e');");
  EXPECT_EQ(X("UPDATE t SET id = 9 WHERE id = 1"), 1);
  // A scan runs in rowid order, so the moved row now comes last.
  EXPECT_EQ(Q("SELECT id, a FROM t"), "2,'b';5,'e';9,'a'");
  EXPECT_EQ(Q("SELECT a FROM t WHERE id = 9"), "'a'");  // found by the rowid lookup
  EXPECT_EQ(X("UPDATE t SET id = 5 WHERE id = 2"), -1);  // taken: fails, nothing changes
  EXPECT_EQ(X("UPDATE t SET id = 'x' WHERE id = 2"), -1);
  EXPECT_EQ(X("UPDATE t SET id = NULL WHERE id = 2"), -1);  // sqlite3: datatype mismatch
  // The row goes from 2 to 7 and back, so the full listing below must equal the earlier one; the
  // refused updates must have left no trace either.
  EXPECT_EQ(X("UPDATE t SET id = '7' WHERE id = 2"), 1);     // integer affinity, as in sqlite3
  EXPECT_EQ(X("UPDATE t SET id = 2 WHERE id = 7"), 1);
  EXPECT_EQ(Q("SELECT id, a FROM t"), "2,'b';5,'e';9,'a'");
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  EXPECT_EQ(storage_test::IntegrityCheck(path_), "ok\n");
  EXPECT_EQ(Sqlite(path_, "SELECT group_concat(id || a, ',') FROM t;"), "2b,5e,9a\n");
}

TEST_F(SqlEngineTest, CommonTableExpressions) {
  Load("CREATE TABLE t(a INT, b INT);INSERT INTO t VALUES(1,10),(2,20),(3,30);");
  // The image and counters taken here are compared at the end, to show that no query in between
  // changed the database, not even a failing one.
  ZByteArray before;
  ASSERT_TRUE(db_->SerializeImage(before));
  int32_t counter = db_->ChangeCounter(), cookie = db_->SchemaCookie(), entries = db_->SchemaCount();
  EXPECT_EQ(Q("WITH x AS (SELECT a FROM t) SELECT a FROM x"), "1;2;3");
  EXPECT_EQ(Q("WITH x(v) AS (SELECT a FROM t), y AS (SELECT v FROM x WHERE v > 1) SELECT v FROM y"), "2;3");
  EXPECT_EQ(Q("WITH RECURSIVE c(n) AS (SELECT n FROM c) SELECT n FROM c"), "");
  EXPECT_EQ(Q("WITH t AS (SELECT a FROM t) SELECT a FROM t"), "FAIL");
  EXPECT_EQ(Q("WITH x AS (SELECT a, b + 1 FROM t) SELECT a FROM x"), "FAIL");
  EXPECT_EQ(Q("WITH x AS (SELECT count(*) FROM t) SELECT col1 FROM x"), "3");
  EXPECT_EQ(Q("WITH x AS (SELECT a AS k, t.b FROM t) SELECT k, b FROM x WHERE k = 2"), "2,20");
  EXPECT_EQ(Q("WITH x(p, q) AS (SELECT a FROM t) SELECT p FROM x"), "FAIL");
  EXPECT_EQ(Q("WITH x AS (SELECT a FROM t) SELECT a FROM x WHERE a IN (SELECT a FROM x WHERE a < 3)"), "1;2");
  // The inner WITH sees the outer x: y holds 1 and 2, its maximum is 2, and only 3 is greater.
  EXPECT_EQ(Q("WITH x AS (SELECT a FROM t) SELECT a FROM x WHERE a > (WITH y AS (SELECT a FROM x WHERE a < 3) "
              "SELECT max(a) FROM y)"),
            "3");
  EXPECT_EQ(Q("WITH x AS (SELECT a FROM t), x AS (SELECT b FROM t) SELECT a FROM x"), "FAIL");
  EXPECT_EQ(Q("WITH x AS (SELECT * FROM t), y AS (SELECT * FROM x) SELECT y.b FROM y JOIN x ON x.a = y.a WHERE y.a = 3"),
            "30");
  // No scope may stay attached to the database after a query, including those that failed; a
  // leftover would let a later statement find names that are gone.
  EXPECT_EQ(SqlCteScopeOf(db_), nullptr);
  // Eight expressions in one WITH are accepted and a ninth is refused.
  std::string eight = "WITH ";
  for (int i = 0; i < 8; ++i) eight += (i ? ", c" : "c") + std::to_string(i) + " AS (SELECT a FROM t)";
  EXPECT_EQ(Q((eight + " SELECT a FROM c7").c_str()), "1;2;3");
  EXPECT_EQ(Q((eight + ", c8 AS (SELECT a FROM t) SELECT a FROM c8").c_str()), "FAIL");
  uint64_t n = 0;
  EXPECT_FALSE(ZSQLiteSQL::Execute(db_, "WITH x AS (SELECT a FROM t) DELETE FROM x", &n));
  // A read-only query left the database exactly as it was.
  ZByteArray after;
  ASSERT_TRUE(db_->SerializeImage(after));
  EXPECT_EQ(db_->ChangeCounter(), counter);
  EXPECT_EQ(db_->SchemaCookie(), cookie);
  EXPECT_EQ(db_->SchemaCount(), entries);
  // The sizes must match first, because memcmp reads that many bytes from both images.
  ASSERT_EQ(before.Size(), after.Size());
  EXPECT_EQ(memcmp(before.Data(), after.Data(), before.Size()), 0);
  EXPECT_EQ(db_->FindSchemaEntry("x"), nullptr);
}

TEST_F(SqlEngineTest, ManyRowsOneRebuild) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, v INT);");
  std::string insert = "INSERT INTO t VALUES ";
  // v is the last digit of the id, so each digit from 0 to 9 occurs 8 times in the 80 rows.
  for (int i = 1; i <= 80; ++i) insert += (i > 1 ? ",(" : "(") + std::to_string(i) + "," + std::to_string(i % 10) + ")";
  int32_t counter = db_->ChangeCounter();
  EXPECT_EQ(X(insert.c_str()), 80);
  EXPECT_EQ(db_->ChangeCounter(), counter + 1);  // one rebuild for the statement
  EXPECT_EQ(X("UPDATE t SET v = v + 100 WHERE v < 5"), 40);
  EXPECT_EQ(db_->ChangeCounter(), counter + 2);
  EXPECT_EQ(X("DELETE FROM t WHERE v >= 100"), 40);
  EXPECT_EQ(db_->ChangeCounter(), counter + 3);
  // The digits 5 to 9 remain, 8 rows each: 40 rows and 8 * 35 = 280.
  EXPECT_EQ(Q("SELECT count(*), min(v), sum(v) FROM t"), "40,5,280");
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  EXPECT_EQ(storage_test::IntegrityCheck(path_), "ok\n");
}

// Reads copy only the text columns a query looks at: every way a query can
// look at one must still see the whole text, and nothing may stay narrowed
// for the next read or the next change.
TEST_F(SqlEngineTest, TextColumnsAQueryReads) {
  Load("CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT, n INT, c BLOB);"
       "CREATE INDEX t_n ON t(n);"
       "INSERT INTO t VALUES(1,'apple','xray',10,x'01'),(2,'berry','yak',20,x'0203'),"
       "(3,'cherry','zebra',10,NULL),(4,NULL,'wolf',30,x'');");
  EXPECT_EQ(Q("SELECT id FROM t WHERE a LIKE '%rr%'"), "2;3");
  EXPECT_EQ(Q("SELECT id FROM t WHERE b > 'y'"), "2;3");
  EXPECT_EQ(Q("SELECT id FROM t WHERE a = b"), "");
  EXPECT_EQ(Q("SELECT id FROM t ORDER BY b LIMIT 2"), "4;1");
  EXPECT_EQ(Q("SELECT id FROM t ORDER BY a DESC"), "3;2;1;4");
  // Row 4 has a NULL a, so the value comes from b: both arguments of the call must be read.
  EXPECT_EQ(Q("SELECT coalesce(a, b) AS x FROM t WHERE n = 30"), "'wolf'");
  EXPECT_EQ(Q("SELECT b FROM t WHERE id = 2"), "'yak'");
  EXPECT_EQ(Q("SELECT b, id FROM t WHERE n = 10"), "'xray',1;'zebra',3");
  EXPECT_EQ(Q("SELECT max(b) AS m, count(a) AS k FROM t"), "'zebra',3");
  EXPECT_EQ(Q("SELECT length(c) AS l FROM t WHERE id = 2"), Q("SELECT 2 AS l"));
  // The groups hold 'cherry' and 'berry' as their largest a. The group of n = 30 has only NULL, so
  // its HAVING is not true and it is left out.
  EXPECT_EQ(Q("SELECT n, count(*) AS k FROM t GROUP BY n HAVING max(a) > 'b'"), "10,2;20,1");
  // n = 10 stays because of row 1 ('xray'), although row 3 ('zebra') fails the condition.
  EXPECT_EQ(Q("SELECT DISTINCT n FROM t WHERE b < 'z'"), "10;20;30");
  EXPECT_EQ(Q("SELECT id FROM t WHERE a IN (SELECT a FROM t WHERE b = 'yak')"), "2");
  EXPECT_EQ(Q("SELECT id FROM t WHERE id = 3 AND b = 'zebra'"), "3");
  // The next read, and a read straight from the engine, see every column.
  EXPECT_EQ(Q("SELECT * FROM t WHERE id = 1"), "1,'apple','xray',10,blob");
  std::string rows;
  // Goes past the SQL layer to the storage scan, which must return every column whatever the
  // queries before it read.
  ASSERT_TRUE(db_->ScanTable("t", Collect, &rows));
  // (the rowid column is NULL in its records, as stored)
  EXPECT_EQ(rows, "NULL,'apple','xray',10,blob;NULL,'berry','yak',20,blob;NULL,'cherry','zebra',10,NULL;NULL,NULL,'wolf',30,blob");
  // A change after narrowed reads keeps every text.
  EXPECT_EQ(Q("SELECT id FROM t WHERE n = 20"), "2");
  // Only n is set, but a and b must come through whole; the read after Reopen checks them in the
  // saved file.
  EXPECT_EQ(X("UPDATE t SET n = 21 WHERE id = 2"), 1);
  ASSERT_TRUE(db_->SaveTo(path_.c_str()));
  Reopen();
  EXPECT_EQ(Q("SELECT a, b, n FROM t WHERE id = 2"), "'berry','yak',21");
  EXPECT_EQ(storage_test::IntegrityCheck(path_), "ok\n");
}

}  // namespace
