// The parsed form of one SELECT (and the WHERE clause of UPDATE and DELETE).
//
// A fixed-size object: every limit of the query language is the capacity of
// one of its arrays, and the parser fails when a statement would exceed one.
// Column references keep their parts (a, or t and a); they are resolved
// against the tables only when the query runs.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Sql/ZSqlToken.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

constexpr int kSqlMaxItems = 64;        // select items, result columns, aliases
constexpr int kSqlMaxAggregates = 64;   // plain aggregates
constexpr int kSqlMaxWindows = 16;      // window functions
constexpr int kSqlMaxWindowKeys = 8;    // partition or order columns per window
constexpr int kSqlMaxSources = 8;       // FROM table plus joined tables
constexpr int kSqlMaxOnConditions = 16; // ON conditions of the whole query
constexpr int kSqlMaxConditions = 16;   // WHERE conditions
constexpr int kSqlMaxInValues = 64;     // IN-list values of the whole clause
constexpr int kSqlMaxGroupBy = 8;
constexpr int kSqlMaxOrderBy = 8;
constexpr int kSqlMaxSubqueryRows = 64; // rows a subquery may return

// Aggregate kinds of plain aggregates and HAVING.
// total() is SUM that is always REAL (0.0 over no rows) and never overflows.
constexpr int32_t kSqlAggCount = 1, kSqlAggSum = 2, kSqlAggAvg = 3, kSqlAggMin = 4, kSqlAggMax = 5,
                  kSqlAggTotal = 6;
// Window function kinds: the ranking ones, then each aggregate kind + 3.
constexpr int32_t kSqlWinRowNumber = 1, kSqlWinRank = 2, kSqlWinDenseRank = 3, kSqlWinCount = 4,
                  kSqlWinSum = 5, kSqlWinAvg = 6, kSqlWinMin = 7, kSqlWinMax = 8, kSqlWinTotal = 9;
// Join kinds.
constexpr int32_t kSqlJoinFrom = 0, kSqlJoinInner = 1, kSqlJoinLeft = 2, kSqlJoinCross = 3;
// Value kinds of conditions.
constexpr int32_t kSqlValInteger = 0, kSqlValText = 1, kSqlValNull = 2, kSqlValReal = 3,
                  kSqlValColumn = 4, kSqlValNone = 5;
// A function applied to the column of a condition before the test:
// typeof(column) or length(column). Its result has no affinity or collation.
constexpr uint8_t kSqlFuncNone = 0, kSqlFuncTypeof = 1, kSqlFuncLength = 2;

// A column as a statement names it: the name, and the table or alias written
// before it with an unquoted "." (empty when none). The two stay apart: a
// quoted name may itself hold a ".", and "t.b" names the column t.b, never
// column b of t.
struct ZSqlColumnRef {
  ZString table;
  ZString name;
  bool qualified = false;  // written with a table ("".b too)

  bool IsEmpty() const { return name.IsEmpty(); }
  bool Qualified() const { return qualified; }
  void Release() {
    table.Release();
    name.Release();
    qualified = false;
  }
  // The reference as sqlite3's messages write it: t.a, or a.
  ZString Text() const;
  // The same reference written the same way (both parts, exact bytes).
  bool Same(const ZSqlColumnRef& other) const;
};

struct ZSqlSelectItem {
  ZSqlColumnRef column;    // empty for ranking functions and subqueries
  uint8_t hasFallback = 0; // COALESCE/IFNULL, or a scalar subquery's value
  ZSqlColumnRef fallbackColumn;  // empty when the fallback is a constant
  ZSqlValue fallbackValue;
};

struct ZSqlAlias {
  ZString name;
  ZSqlColumnRef expression;  // the result column the alias stands for
  int32_t item = 0;    // the select item it belongs to
};

struct ZSqlAggregateItem {
  int32_t kind = 0;
  uint8_t countStar = 0;
  uint8_t distinct = 0;
  ZSqlColumnRef column;  // empty for count(*)
};

struct ZSqlResultColumn {
  int32_t aggregate = 0;  // 0 for anything but a plain aggregate
  uint8_t countStar = 0;
  uint8_t distinct = 0;
  ZSqlColumnRef expression;  // the column, or the aggregate's argument
  // Where the item stands among the tokens, and the alias written after it
  // (also for aggregates): only for naming result columns.
  int32_t tokenStart = 0;
  int32_t tokenEnd = 0;
  ZString name;
};

struct ZSqlWindowSpec {
  int32_t item = 0;  // select item receiving the value
  int32_t kind = 0;
  uint8_t countStar = 0;
  ZSqlColumnRef column;  // argument; empty for ranking kinds and count(*)
  int32_t partitionCount = 0;
  ZSqlColumnRef partition[kSqlMaxWindowKeys];
  int32_t orderCount = 0;
  ZSqlColumnRef order[kSqlMaxWindowKeys];
  uint8_t orderDesc[kSqlMaxWindowKeys] = {};
};

struct ZSqlSource {
  ZString table;
  ZString alias;  // empty when none
  int32_t joinKind = kSqlJoinFrom;
  int32_t firstOn = 0;
  int32_t onCount = 0;
};

struct ZSqlOnCondition {
  ZSqlColumnRef left;
  ZSqlOp op = kSqlOpNone;  // a comparison
  int32_t kind = 0;        // integer, text, real or column
  ZSqlColumnRef right;     // kind column
  ZSqlValue constant;      // the constant as written (integer, text, real)
};

// One WHERE condition. IS NULL is kSqlOpEq with kind NULL, IS NOT NULL kSqlOpNe.
struct ZSqlCondition {
  int32_t group = 0;     // OR-group, numbered from 0 in clause order
  ZSqlColumnRef column;
  uint8_t function = kSqlFuncNone;  // applied to column's value first
  // An explicit COLLATE (kCollate*, -2 none): on the column, or for a
  // comparison on either side, the column's winning. BETWEEN's bounds keep
  // their own, each for its one comparison (x >= low, x <= high).
  int8_t collate = -2;
  int8_t lowerCollate = -2;
  int8_t upperCollate = -2;
  ZSqlColumnRef rightColumn;  // kind column
  ZSqlOp op = kSqlOpNone;
  int32_t kind = 0;
  // The constant as written (INTEGER, REAL or TEXT, matching kind), the LIKE
  // pattern or the lower bound; upper is BETWEEN's upper bound. Numeric
  // bounds are both REAL when either is written as a real.
  ZSqlValue constant;
  ZSqlValue upper;
  uint8_t escape = 0;    // LIKE escape byte, 0 for none
  int32_t inStart = 0;
  int32_t inCount = 0;
  uint8_t inHadNull = 0; // an IN subquery returned a NULL: NOT IN is never true
  uint8_t hasModulo = 0; // "column % modulo" is compared, not the column
  int64_t modulo = 0;
  // The right side is a subquery whose column is a plain column reference:
  // it takes part in the comparison affinity as that column would.
  uint8_t subqueryColumn = 0;
  uint8_t subqueryAffinity = 0;  // its ZSqlAffinity
};

struct ZSqlQuery {
  int32_t cursor = 0;
  uint8_t distinct = 0;
  ZSqlSelectItem items[kSqlMaxItems];
  int32_t itemCount = 0;
  uint8_t selectStar = 0;
  ZSqlAlias aliases[kSqlMaxItems];
  int32_t aliasCount = 0;
  int32_t aggregateCount = 0;
  ZSqlAggregateItem aggregates[kSqlMaxAggregates];
  int32_t resultCount = 0;
  ZSqlResultColumn results[kSqlMaxItems];
  uint8_t hasAggregate = 0;
  uint8_t hasPlainColumn = 0;
  uint8_t hasDistinctAggregate = 0;
  uint8_t hasWindow = 0;
  int32_t windowCount = 0;
  ZSqlWindowSpec windows[kSqlMaxWindows];
  ZString mainTable;
  int32_t sourceCount = 0;
  ZSqlSource sources[kSqlMaxSources];
  int32_t onTotal = 0;
  ZSqlOnCondition on[kSqlMaxOnConditions];
  // WHERE clause: a disjunction of AND-groups.
  int32_t conditionCount = 0;
  int32_t groupCount = 0;
  int32_t currentGroup = 0;
  ZSqlCondition conditions[kSqlMaxConditions];
  ZSqlValue inValues[kSqlMaxInValues];  // INTEGER, REAL or TEXT, as written
  int32_t inTotal = 0;
  uint8_t hasGroupBy = 0;
  int32_t groupByCount = 0;
  ZSqlColumnRef groupBy[kSqlMaxGroupBy];
  // A GROUP BY or ORDER BY term written with COLLATE: its collation
  // (kCollate*); a term without one takes its column's own.
  uint8_t groupCollateGiven[kSqlMaxGroupBy] = {};
  int8_t groupCollate[kSqlMaxGroupBy] = {};
  uint8_t hasHaving = 0;
  int32_t havingKind = 0;
  uint8_t havingCountStar = 0;
  ZSqlColumnRef havingColumn;
  ZSqlOp havingOp = kSqlOpNone;
  ZSqlValue havingValue;  // INTEGER, REAL or TEXT
  uint8_t hasOrderBy = 0;
  int32_t orderByCount = 0;
  ZSqlColumnRef orderBy[kSqlMaxOrderBy];
  uint8_t orderDesc[kSqlMaxOrderBy] = {};
  uint8_t orderCollateGiven[kSqlMaxOrderBy] = {};
  int8_t orderCollate[kSqlMaxOrderBy] = {};
  // The result column (from 0) an ORDER BY term names by its position
  // (ORDER BY 2) or by repeating an aggregate of the select list
  // (ORDER BY count(*)); -1 for a term written as a name, which is resolved
  // when the query runs (an alias first, then a column).
  static_assert(kSqlMaxOrderBy == 8, "one -1 per ORDER BY term below");
  int32_t orderColumn[kSqlMaxOrderBy] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int64_t limit = -1;
  int64_t offset = 0;
  // Set by a caller that wants only the shape of the query (the names of its
  // result columns): subqueries are skipped instead of run, and need no
  // database.
  uint8_t shapeOnly = 0;
  // Why the parse failed, when a step knows better than "syntax not
  // supported near ...": the caller passes it on as the error text.
  ZString error;

  // Sets up a query object in a block of sizeof(ZSqlQuery) bytes its user
  // allocated (ZAlloc): every string empty, every value NULL, counts and
  // flags zero, LIMIT -1. Destroy releases every string and value of it,
  // a failed parse's partial contents included; the user then frees the
  // block (or calls Init on it again).
  static void Init(ZSqlQuery* query);
  static void Destroy(ZSqlQuery* query);
  // ZAlloc and Init in one; null on allocation failure. Free: Destroy and
  // ZFree (a null query does nothing).
  static ZSqlQuery* New();
  static void Free(ZSqlQuery* query);
};

}  // namespace zulvar
