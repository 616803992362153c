// Value order (the storage layer's, as the SQL layer sees it), LIKE and the
// stable sort of the SQL layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSqlCompare.h"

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
