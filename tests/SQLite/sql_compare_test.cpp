// Value order (the storage layer's, as the SQL layer sees it), the operator
// tests, LIKE, one condition of a parsed WHERE on a row, and the stable sort
// of the SQL layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlQuery.h"

using namespace zulvar;

namespace {

TEST(SqlCompareTest, ValueOrder) {
  const struct {
    ZSqlValue a, b;
    int32_t expected;
  } cases[] = {
      {ZSqlValue::Integer(3), ZSqlValue::Real(3.0), 0},
      {ZSqlValue::Integer(3), ZSqlValue::Real(3.5), -1},
      {ZSqlValue::Real(NAN), ZSqlValue::Integer(-5), -1},
      {ZSqlValue::Integer(9007199254740993), ZSqlValue::Real(9007199254740992.0), 1},
      {ZSqlValue::Integer(10), ZSqlValue::Text("1"), -1},
      {ZSqlValue::Text("b"), ZSqlValue::Blob("a", 1), -1},
      {ZSqlValue::Text("ab"), ZSqlValue::Text("abc"), -1},
      {ZSqlValue::Text("\xc3\xa9"), ZSqlValue::Text("z"), 1},
      {ZSqlValue::Real(-0.0), ZSqlValue::Integer(0), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareValues(c.a, c.b), c.expected);
    EXPECT_EQ(CompareValues(c.b, c.a), -c.expected);
    // The index key order is the same order with NULL first.
    EXPECT_EQ(CompareKeyNullsFirst(c.a, c.b), c.expected);
  }
  // NULL below every value in key order; two NULLs equal.
  EXPECT_EQ(CompareKeyNullsFirst(ZSqlValue(), ZSqlValue::Integer(-100)), -1);
  EXPECT_EQ(CompareKeyNullsFirst(ZSqlValue(), ZSqlValue()), 0);
  EXPECT_FALSE(CompareValuesOp(ZSqlValue(), kSqlOpNe, ZSqlValue::Integer(1)));
}

// Index keys under the built-in collations: only two texts fold; NULL stays
// first and other pairs keep the value order, whatever the collation.
// The typed operator tests: a NaN fails every ordered test and "=" but
// passes "!="; texts compare by bytes (a null text reads as empty); the
// numeric view of a value.
TEST(SqlCompareTest, OperatorTestsOnPlainValues) {
  const struct {
    ZSqlOp op;
    bool lt, eq, gt;  // the outcome for v < k, v == k, v > k
  } ops[] = {
      {kSqlOpEq, false, true, false}, {kSqlOpNe, true, false, true},  {kSqlOpLt, true, false, false},
      {kSqlOpLe, true, true, false},  {kSqlOpGt, false, false, true}, {kSqlOpGe, false, true, true},
  };
  for (const auto& o : ops) {
    EXPECT_EQ(CompareInt64Op(INT64_MIN, o.op, INT64_MAX), o.lt) << o.op;
    EXPECT_EQ(CompareInt64Op(-7, o.op, -7), o.eq) << o.op;
    EXPECT_EQ(CompareInt64Op(INT64_MAX, o.op, -1), o.gt) << o.op;
    EXPECT_EQ(CompareDoubleOp(-0.5, o.op, 0.25), o.lt) << o.op;
    EXPECT_EQ(CompareDoubleOp(-0.0, o.op, 0.0), o.eq) << o.op;
    EXPECT_EQ(CompareDoubleOp(INFINITY, o.op, 1e308), o.gt) << o.op;
    EXPECT_EQ(CompareDoubleOp(NAN, o.op, 1.0), o.op == kSqlOpNe) << o.op;
    EXPECT_EQ(CompareDoubleOp(1.0, o.op, NAN), o.op == kSqlOpNe) << o.op;
    EXPECT_EQ(CompareTextOp("ab", o.op, "abc"), o.lt) << o.op;
    EXPECT_EQ(CompareTextOp(nullptr, o.op, ""), o.eq) << o.op;
    EXPECT_EQ(CompareTextOp("\xc3\xa9", o.op, "z"), o.gt) << o.op;
    EXPECT_EQ(CompareTextOp("B", o.op, "a"), o.lt) << o.op;  // bytes, no case folding
  }
  // Operators that are not comparisons hold for nothing.
  EXPECT_FALSE(CompareInt64Op(1, kSqlOpLike, 1));
  EXPECT_FALSE(CompareDoubleOp(1, kSqlOpIn, 1));

  const ZSqlValue text = ZSqlValue::Text("12");
  const ZSqlValue integer = ZSqlValue::Integer(-3);
  const ZSqlValue real = ZSqlValue::Real(2.5);
  const ZSqlValue null;
  EXPECT_EQ(SqlValueToDouble(&real), 2.5);
  EXPECT_EQ(SqlValueToDouble(&integer), -3.0);
  EXPECT_EQ(SqlValueToDouble(&text), 0.0);
  EXPECT_EQ(SqlValueToDouble(&null), 0.0);
  EXPECT_EQ(SqlValueToDouble(nullptr), 0.0);
}

// A query object in a block of its user's, parsed, its WHERE resolved into a
// run and each condition tested on rows with EvalCondition; the block is
// reused by a second Init after Destroy.
TEST(SqlCompareTest, EvalConditionOnAParsedWhere) {
  ZSqlQuery* q = static_cast<ZSqlQuery*>(ZAlloc(sizeof(ZSqlQuery)));
  ASSERT_NE(q, nullptr);
  // Column t has TEXT affinity, n NUMERIC, x none; the rowid is column 3.
  auto resolve = [](const ZSqlSelectRun*, const ZSqlColumnRef& name) -> int32_t {
    const char* const names[] = {"t", "n", "x", "id"};
    for (int32_t i = 0; i < 4; ++i)
      if (!name.Qualified() && std::strcmp(name.name.Data(), names[i]) == 0) return i;
    return -1;
  };
  const struct {
    const char* sql;
    ZSqlValue row[3];
    int64_t rowid;
    bool holds;
  } cases[] = {
      // BETWEEN's bounds take the column's affinity: 1 is '1' to a TEXT.
      {"SELECT t FROM w WHERE t BETWEEN 1 AND 2.5", {ZSqlValue::Text("1")}, 1, true},
      {"SELECT t FROM w WHERE t BETWEEN 1 AND 2.5", {ZSqlValue::Text("2.50")}, 1, false},
      {"SELECT t FROM w WHERE n BETWEEN '1' AND '2.5'", {ZSqlValue(), ZSqlValue::Integer(2)}, 1, true},
      {"SELECT t FROM w WHERE x BETWEEN 1 AND 2.5", {ZSqlValue(), ZSqlValue(), ZSqlValue::Text("2")}, 1, false},
      {"SELECT t FROM w WHERE n = '7'", {ZSqlValue(), ZSqlValue::Integer(7)}, 1, true},
      {"SELECT t FROM w WHERE t = 7", {ZSqlValue::Text("7")}, 1, true},
      {"SELECT t FROM w WHERE x = 7", {ZSqlValue(), ZSqlValue(), ZSqlValue::Text("7")}, 1, false},
      {"SELECT t FROM w WHERE t IS NULL", {ZSqlValue()}, 1, true},
      {"SELECT t FROM w WHERE id >= 5", {}, 5, true},
      {"SELECT t FROM w WHERE id >= 5", {}, 4, false},
      {"SELECT t FROM w WHERE t LIKE 'a%'", {ZSqlValue::Text("ABC")}, 1, true},
      {"SELECT t FROM w WHERE n IN (1, '2', 3.5)", {ZSqlValue(), ZSqlValue::Integer(2)}, 1, true},
  };
  for (const auto& c : cases) {
    ZSqlQuery::Init(q);
    std::vector<ZSqlToken> tokens(64 + 7);
    const int n = ZSQLiteSQL::Tokenize(c.sql, tokens.data(), 64);
    ASSERT_GT(n, 0) << c.sql;
    ASSERT_TRUE(ZSQLiteSQL::ParseSelect(q, tokens.data(), n, nullptr)) << c.sql;
    ZSqlSelectRun* run = nullptr;
    ZSqlSelectRun::Create(&run);
    ASSERT_NE(run, nullptr);
    run->textAffinity[0] = 1;
    run->numeric[1] = 1;
    run->rowidColumn = 3;
    ASSERT_TRUE(ZSQLiteSQL::ResolveWhere(run, *q, resolve)) << c.sql;
    ASSERT_EQ(run->conditionCount, 1) << c.sql;
    EXPECT_EQ(ZSQLiteSQL::EvalCondition(run, 0, c.rowid, c.row, 3), c.holds) << c.sql;
    ZSqlSelectRun::Destroy(run);
    ZSqlQuery::Destroy(q);
  }
  ZFree(q);
}

TEST(SqlCompareTest, KeyOrderUnderCollations) {
  const struct {
    ZSqlValue a, b;
    int8_t collation;
    int32_t expected;
  } cases[] = {
      {ZSqlValue::Text("ABC"), ZSqlValue::Text("abc"), kCollateNoCase, 0},
      {ZSqlValue::Text("ABC"), ZSqlValue::Text("abc"), kCollateBinary, -1},
      {ZSqlValue::Text("a["), ZSqlValue::Text("A_"), kCollateNoCase, -1},  // folded to "a_": "[" sorts first
      {ZSqlValue::Text("ab  "), ZSqlValue::Text("ab"), kCollateRtrim, 0},
      {ZSqlValue::Text("ab  "), ZSqlValue::Text("ab"), kCollateNoCase, 1},
      {ZSqlValue::Text("AB"), ZSqlValue::Text("ab"), kCollateUnknown, -1},
      {ZSqlValue(), ZSqlValue::Text("a"), kCollateNoCase, -1},
      {ZSqlValue(), ZSqlValue(), kCollateRtrim, 0},
      {ZSqlValue::Integer(5), ZSqlValue::Text("A"), kCollateNoCase, -1},
      {ZSqlValue::Text("A"), ZSqlValue::Blob("a", 1), kCollateNoCase, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareKeyNullsFirst(c.a, c.b, c.collation), c.expected) << static_cast<int>(c.collation);
    EXPECT_EQ(CompareKeyNullsFirst(c.b, c.a, c.collation), -c.expected) << static_cast<int>(c.collation);
  }
}

TEST(SqlCompareTest, Like) {
  auto like = [](const char* text, const char* pattern, char escape = 0) {
    return SqlLikeMatch(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(std::strlen(text)),
                        reinterpret_cast<const uint8_t*>(pattern), static_cast<int32_t>(std::strlen(pattern)),
                        static_cast<uint8_t>(escape));
  };
  EXPECT_TRUE(like("ABC", "a%"));
  EXPECT_TRUE(like("abc", "a_c"));
  EXPECT_FALSE(like("ac", "a_c"));
  EXPECT_TRUE(like("aab", "%b"));
  EXPECT_TRUE(like("50%", "50!%", '!'));
  EXPECT_FALSE(like("500", "50!%", '!'));
  EXPECT_TRUE(like("", "%"));
  EXPECT_FALSE(like("", "_"));
  EXPECT_TRUE(like("mississippi", "%iss%ppi"));
  EXPECT_FALSE(like("mississippi", "%iss%ppx"));
  EXPECT_TRUE(like("a_b", "a!_b", '!'));
  EXPECT_FALSE(like("axb", "a!_b", '!'));
  EXPECT_FALSE(like("\xc3\xa9", "__"));  // one character per '_', as sqlite3 reads UTF-8
  EXPECT_TRUE(like("\xc3\xa9", "_"));
  EXPECT_TRUE(like("\xe6\xbc\xa2\xe5\xad\x97", "__"));
  EXPECT_TRUE(like("x\xc3\xa9y", "%\xc3\xa9_"));
  EXPECT_FALSE(like("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  EXPECT_FALSE(like("a!", "a!", '!'));  // a pattern ending in its escape matches nothing
}

TEST(SqlCompareTest, StableMergeSort) {
  // Keys 3, NULL, 1 and a tie: ascending puts NULL first, ties keep order.
  std::vector<ZSqlValue> keys = {ZSqlValue::Integer(3), ZSqlValue(), ZSqlValue::Integer(1), ZSqlValue::Integer(3),
                                 ZSqlValue::Real(1.0)};
  const int64_t n = static_cast<int64_t>(keys.size());
  std::vector<int64_t> perm(n), scratch(n);
  for (int64_t i = 0; i < n; ++i) perm[i] = i;
  MergeSortRows(perm.data(), scratch.data(), n, keys.data(), 1, nullptr);
  EXPECT_EQ(perm, (std::vector<int64_t>{1, 2, 4, 0, 3}));
  const uint8_t desc[1] = {1};
  for (int64_t i = 0; i < n; ++i) perm[i] = i;
  MergeSortRows(perm.data(), scratch.data(), n, keys.data(), 1, desc);
  EXPECT_EQ(perm, (std::vector<int64_t>{0, 3, 2, 4, 1}));
}

}  // namespace
