// The SELECT and WHERE parsers: what the grammar accepts and what it records.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"

using namespace zulvar;

namespace {

// Runs the tokenizer and the SELECT and WHERE parsers on SQL text alone, so no table has to exist
// and no row is read. Each Parsed tokenizes its text into a scratch, parses the tokens into a
// fresh query and keeps the verdict in ok. It owns both objects until its destructor releases
// them, so a test may read the recorded fields while the Parsed lives, but must not copy it. Tests
// assert ok before they look into the query. The index key test calls its parser directly, without
// a Parsed.
struct Parsed {
  ZSqlScratch* s = nullptr;
  ZSqlQuery* q = nullptr;
  bool ok = false;
  Parsed(const char* sql, ZSQLite* db = nullptr, bool whereOnly = false) {
    ZSqlScratch::Create(&s);
    q = ZSqlQuery::New();
    int n = ZSQLiteSQL::Tokenize(sql, s->tokens, kSqlTokenCapacity);
    // Fewer than two tokens counts as a refusal: ok stays false and no parser runs. Both objects
    // exist by now, so the destructor has the same work on this path.
    if (n < 2) return;
    ok = whereOnly ? ZSQLiteSQL::ParseWhere(q, s->tokens, db) : ZSQLiteSQL::ParseSelect(q, s->tokens, n, db);
  }
  ~Parsed() {
    ZSqlQuery::Free(q);
    ZSqlScratch::Destroy(&s);
  }
};

TEST(SqlParseTest, GrammarAcceptsAndRefuses) {
  std::string many = "SELECT a";
  // One column is already in the text and the loop adds 64, which makes 65 result columns.
  for (int i = 1; i < 65; ++i) many += ", a";
  std::string nine = "SELECT a FROM t";
  // The first table plus eight joined ones makes nine sources.
  for (int i = 0; i < 8; ++i) nine += " CROSS JOIN t";
  std::string in65 = "SELECT a FROM t WHERE a IN (0";
  // The list starts with 0 and the loop appends 1 to 64, so it holds 65 values.
  for (int i = 1; i < 65; ++i) in65 += ", " + std::to_string(i);
  in65 += ")";
  const struct {
    // A std::string rather than a literal pointer, because the three generated statements sit in
    // the same table.
    std::string sql;
    bool ok;
  } cases[] = {
      {"SELECT 1 FROM t", false},
      {"SELECT a FROM t;", true},
      {"SELECT t.a AS x FROM t t2", true},
      {"SELECT count(*) AS n FROM t", true},
      {"SELECT a AS x, count(*) FROM t", false},
      {"SELECT a AS x, count(*) FROM t GROUP BY a", true},
      {"SELECT DISTINCT count(a) FROM t", false},
      {"SELECT count(DISTINCT a) FROM t", true},
      {"SELECT sum(*) FROM t", false},
      {"SELECT row_number() OVER (PARTITION BY g ORDER BY v DESC) FROM t", true},
      {"SELECT rank() OVER (ORDER BY v), count(*) FROM t", false},
      {"SELECT count(DISTINCT v) OVER () FROM t", false},
      {"SELECT coalesce(a, 0) FROM t", true},
      {"SELECT ifnull(a, b) FROM t", true},
      {"SELECT coalesce(a) FROM t", false},
      {"SELECT coalesce(a, b, c) FROM t", false},
      {"SELECT upper(a) FROM t", false},
      {"SELECT a + 1 FROM t", false},
      {"SELECT a FROM t JOIN u", false},
      {"SELECT a FROM t CROSS JOIN u", true},
      {"SELECT a FROM t LEFT OUTER JOIN u ON t.id = u.id AND u.x > -2.5", true},
      {"SELECT a FROM t GROUP BY t.a", true},
      {"SELECT b FROM t GROUP BY a", false},
      {"SELECT * FROM t GROUP BY a", false},
      {"SELECT a FROM t HAVING count(*) > 2", false},
      {"SELECT a FROM t GROUP BY a HAVING count(*) > 2", true},
      {"SELECT a FROM t GROUP BY a HAVING count(*) > 2 AND sum(v) > 3", false},
      {"SELECT a FROM t ORDER BY 1", true},
      {"SELECT a FROM t ORDER BY 0", false},
      {"SELECT a FROM t ORDER BY 2", false},
      {"SELECT * FROM t ORDER BY 3 DESC", true},
      {"SELECT a, count(*) FROM t GROUP BY a ORDER BY count(*) DESC, 1", true},
      {"SELECT a, count(DISTINCT v) FROM t GROUP BY a ORDER BY count(DISTINCT v)", true},
      {"SELECT a, count(DISTINCT v) FROM t GROUP BY a ORDER BY count(v)", false},
      {"SELECT a, count(*) FROM t GROUP BY a ORDER BY sum(v)", false},
      {"SELECT a, sum(v) FROM t GROUP BY a ORDER BY sum(*)", false},
      {"SELECT a, sum(v) FROM t GROUP BY a ORDER BY sum(v", false},
      {"SELECT a FROM t ORDER BY count(*)", false},
      {"SELECT a FROM t ORDER a", false},
      {"SELECT a FROM t LIMIT 10 OFFSET 5", true},
      {"SELECT a FROM t LIMIT -1", false},
      {"SELECT a FROM t WHERE (a = 1)", false},
      {"SELECT a FROM t WHERE NOT a = 1", false},
      {"SELECT a FROM t WHERE a IS 5", false},
      {"SELECT a FROM t WHERE a LIKE 5", false},
      {"SELECT a FROM t WHERE a LIKE 'x' ESCAPE ''", false},
      {"SELECT a FROM t WHERE a LIKE 'x' ESCAPE 'ab'", false},
      {"SELECT a FROM t WHERE a IN (NULL)", false},
      {"SELECT a FROM t WHERE a IN (b)", false},
      {"SELECT a FROM t WHERE a BETWEEN 'a' AND 5", false},
      {"SELECT a FROM t WHERE a = -'x'", false},
      {"SELECT a FROM t WHERE a = 1 extra", false},
      {"SELECT a FROM", false},
      {"SELECT a", false},
      {many, false},
      {nine, false},
      {in65, false},
      {"SELECT (SELECT max(v) FROM u) FROM t", false},  // no database given
  };
  for (const auto& c : cases) {
    // A new Parsed for each statement keeps one parse from leaving state for the next. The
    // database stays null, so the verdict rests on the text alone.
    Parsed p(c.sql.c_str());
    EXPECT_EQ(p.ok, c.ok) << c.sql;
  }
}

TEST(SqlParseTest, RecordsTheQuery) {
  // Only the refusal of this statement matters; the field checks below all read the second one.
  Parsed p("SELECT DISTINCT t.a AS x, count(DISTINCT b) AS n FROM t GROUP BY a ORDER BY x DESC LIMIT 3 OFFSET 1");
  ASSERT_FALSE(p.ok);  // DISTINCT with a plain aggregate
  Parsed w("SELECT row_number() OVER (PARTITION BY g ORDER BY v DESC) AS rn, a FROM t x ORDER BY rn LIMIT 3 OFFSET 1");
  ASSERT_TRUE(w.ok);
  // Borrowed from w, so it is valid only while w is in scope.
  const ZSqlQuery& q = *w.q;
  EXPECT_EQ(q.windowCount, 1);
  EXPECT_EQ(q.windows[0].kind, kSqlWinRowNumber);
  EXPECT_EQ(q.windows[0].partitionCount, 1);
  EXPECT_EQ(q.windows[0].orderCount, 1);
  // The flag shares its index with the window's ORDER BY terms: entry 0 belongs to v, and DESC
  // sets it to 1.
  EXPECT_EQ(q.windows[0].orderDesc[0], 1);
  EXPECT_EQ(q.itemCount, 2);
  // Only rn counts here. The x after the table name is a source alias and is kept with sources[0].
  EXPECT_EQ(q.aliasCount, 1);
  EXPECT_STREQ(q.aliases[0].name.Data(), "rn");
  EXPECT_STREQ(q.sources[0].alias.Data(), "x");
  EXPECT_EQ(q.limit, 3);
  EXPECT_EQ(q.offset, 1);
}

TEST(SqlParseTest, WhereClause) {
  {
    Parsed p("WHERE a = 1 AND b = 2 OR c == 3", nullptr, true);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.q->conditionCount, 3);
    // AND binds tighter than OR, so conditions joined by AND share a group number and an OR opens
    // the next. Here a and b fall in group 0 and c in group 1, which gives two groups.
    EXPECT_EQ(p.q->conditions[0].group, 0);
    EXPECT_EQ(p.q->conditions[1].group, 0);
    EXPECT_EQ(p.q->conditions[2].group, 1);
    EXPECT_EQ(p.q->groupCount, 2);
    // The == spelling is recorded as the same operator as =.
    EXPECT_EQ(p.q->conditions[2].op, kSqlOpEq);
  }
  {
    // A missing WHERE is no error: the parse succeeds with no conditions and leaves the cursor on
    // the first token, so LIMIT is not consumed.
    Parsed none("LIMIT 1", nullptr, true);
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.q->conditionCount, 0);
    EXPECT_EQ(none.q->cursor, 0);
  }
  {
    Parsed a("WHERE a IS NULL", nullptr, true), b("WHERE a = NULL", nullptr, true), c("WHERE a IS NOT NULL", nullptr, true);
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    EXPECT_EQ(a.q->conditions[0].kind, kSqlValNull);
    EXPECT_EQ(b.q->conditions[0].kind, kSqlValNone);  // = NULL is no IS NULL: it never holds
    EXPECT_EQ(a.q->conditions[0].op, kSqlOpEq);
    // IS NOT NULL differs from IS NULL by its operator, Ne instead of Eq.
    EXPECT_EQ(c.q->conditions[0].op, kSqlOpNe);
  }
  {
    Parsed p("WHERE a IN (1, -2, 3.5, 'x') AND b LIKE 'a%' ESCAPE '!' AND c BETWEEN 1 AND 2.5", nullptr, true);
    ASSERT_TRUE(p.ok);
    // Counts the values of the IN list only. The AND between 1 and 2.5 belongs to BETWEEN, so that
    // range is one condition, at index 2.
    EXPECT_EQ(p.q->inTotal, 4);
    // The minus sign is folded into the stored value.
    EXPECT_EQ(p.q->inValues[1].integer, -2);
    EXPECT_EQ(p.q->inValues[2].type, kSqlReal);
    EXPECT_EQ(p.q->inValues[3].type, kSqlText);
    EXPECT_EQ(p.q->conditions[1].escape, '!');
    // One REAL bound is enough to make the kind REAL, although the lower bound stays an INTEGER.
    EXPECT_EQ(p.q->conditions[2].kind, kSqlValReal);
    // Each bound as written: the column's affinity applies to it later (1
    // under TEXT affinity is '1', not '1.0').
    EXPECT_EQ(p.q->conditions[2].constant.type, kSqlInteger);
    EXPECT_EQ(p.q->conditions[2].constant.integer, 1);
    EXPECT_EQ(p.q->conditions[2].upper.type, kSqlReal);
    EXPECT_EQ(p.q->conditions[2].upper.real, 2.5);
  }
}

// Only a "." token qualifies a name; a "." inside quotes is the name's.
TEST(SqlParseTest, ColumnReferencesKeepTheirParts) {
  const struct {
    const char* sql;
    // An empty string here means the column was written without a table.
    const char* table;
    const char* name;
  } cases[] = {
      {"SELECT \"t.b\" FROM t", "", "t.b"},         {"SELECT [t.b] FROM t", "", "t.b"},
      {"SELECT `a.b` FROM t", "", "a.b"},           {"SELECT t.\"t.b\" FROM t", "t", "t.b"},
      {"SELECT \"t\".\"t.b\" FROM t", "t", "t.b"}, {"SELECT \"x.y\".z FROM \"x.y\"", "x.y", "z"},
      {"SELECT t . b FROM t", "t", "b"},
  };
  for (const auto& c : cases) {
    Parsed p(c.sql);
    // Stops the test on a refusal, since the checks below read items[0].
    ASSERT_TRUE(p.ok) << c.sql;
    EXPECT_STREQ(p.q->items[0].column.table.Data(), c.table) << c.sql;
    EXPECT_STREQ(p.q->items[0].column.name.Data(), c.name) << c.sql;
  }
  // An empty name is no column, bare or after a table ("".b is not b).
  for (const char* sql : {"SELECT \"\".b FROM t", "SELECT \"\" FROM t", "SELECT t.\"\" FROM t"})
    EXPECT_FALSE(Parsed(sql).ok) << sql;
  Parsed w("WHERE \"a.b\" = 1 AND a.\"b.c\" = \"d.e\"", nullptr, true);
  ASSERT_TRUE(w.ok);
  EXPECT_STREQ(w.q->conditions[0].column.Text().Data(), "a.b");
  EXPECT_FALSE(w.q->conditions[0].column.Qualified());
  EXPECT_STREQ(w.q->conditions[1].column.table.Data(), "a");
  // In double quotes the right side is read as a column, not as a text constant, and its inner dot
  // does not split it.
  EXPECT_STREQ(w.q->conditions[1].rightColumn.name.Data(), "d.e");
  EXPECT_FALSE(w.q->conditions[1].rightColumn.Qualified());
}

TEST(SqlParseTest, IndexKeyColumns) {
  ZString names[4];
  // The result is the number of key columns. Names come back without quotes and in lower case, so
  // "Name" DESC yields name.
  EXPECT_EQ(ZSQLiteSQL::ParseIndexKeyColumns("CREATE INDEX i ON t (\"Name\" DESC, b)", names, 4), 2);
  EXPECT_STREQ(names[0].Data(), "name");
  EXPECT_STREQ(names[1].Data(), "b");
  // With no column list in the statement the count is 0.
  EXPECT_EQ(ZSQLiteSQL::ParseIndexKeyColumns("CREATE INDEX i ON t", names, 4), 0);
}

}  // namespace
