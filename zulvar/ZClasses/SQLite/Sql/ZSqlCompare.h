// Operator tests, LIKE, the WHERE condition test and the stable merge sort
// that ORDER BY, GROUP BY and window functions use. They build on the value
// order, which is the storage layer's (ZSqlValueOrder.h): an index is
// written in it, and a query must compare as the index is sorted.
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"
#include "ZClasses/SQLite/Storage/ZSqlValueOrder.h"

namespace zulvar {

// True when op holds on a comparison result c (c < 0, 0, > 0).
bool SqlOpHolds(ZSqlOp op, int32_t c);
// Both non-NULL and op holds on CompareValues.
bool CompareValuesOp(const ZSqlValue& a, ZSqlOp op, const ZSqlValue& b);
// The typed tests a caller holding plain numbers or texts uses. (A scan's
// numeric conditions are decided in place, in ZSqlCompare.cpp, with the
// same outcomes.)
bool CompareInt64Op(int64_t v, ZSqlOp op, int64_t constant);
// Every ordered test is false with a NaN; "!=" is true.
bool CompareDoubleOp(double v, ZSqlOp op, double constant);
// Bytes of two NUL-terminated texts (null reads as empty).
bool CompareTextOp(const char* text, ZSqlOp op, const char* constant);
// The value of typeof(in) or length(in) (kSqlFunc*), as sqlite3 computes
// them: the storage class name; the characters of a TEXT (up to a NUL), the
// bytes of a BLOB, the length of a number's text, NULL for NULL.
void SqlColumnFunction(uint8_t function, const ZSqlValue& in, ZSqlValue* out);
// LIKE as sqlite3 matches it: text and pattern read as UTF-8 up to a NUL
// byte, '%' any run of characters, '_' one character, ASCII letters case
// folded (others exact); escape 0 for none, and a pattern ending in the
// escape matches nothing.
bool SqlLikeMatch(const uint8_t* text, int32_t textLength, const uint8_t* pattern, int32_t patternLength,
                  uint8_t escape);

// ---- the condition test of WHERE and CHECK

// The truth of a condition: SQL's three values, and kSqlTruthUnknown for a
// case a strict test cannot decide exactly as sqlite3 would.
enum ZSqlTruth : int32_t { kSqlTruthFalse = 0, kSqlTruthTrue = 1, kSqlTruthNull = -1, kSqlTruthUnknown = -2 };

// The row a condition reads: values[k] is the column at position k + shift;
// the column at rowidColumn (-1 none) is read as rowid; positions past count
// are NULL.
struct ZSqlConditionRow {
  const ZSqlValue* values;
  int32_t count;
  int32_t shift;
  int32_t rowidColumn;
  int64_t rowid;
};

// One resolved condition on a row, in three-valued logic; inValues holds the
// IN lists of its clause. The WHERE test takes only true; a strict test (CHECK)
// also answers unknown where byte-wise LIKE may read text differently from
// sqlite3.
ZSqlTruth SqlConditionTruth(const ZSqlResolvedCondition& c, const ZSqlValue* inValues, const ZSqlConditionRow& row,
                            bool strict);
// An OR of AND-groups (conditions numbered by group, groupCount groups). A
// strict test reads every condition of a group, so that a condition it cannot
// decide is never skipped; unknown anywhere makes the clause unknown.
ZSqlTruth SqlClauseTruth(const ZSqlResolvedCondition* conditions, int32_t conditionCount, int32_t groupCount,
                         const ZSqlValue* inValues, const ZSqlConditionRow& row, bool strict);
// sqlite3's affinity for comparing two operands, applied to both before the
// comparison: NUMERIC when either has INTEGER, REAL or NUMERIC affinity; TEXT
// when one is a TEXT column and the other no column (a constant or a
// function's value); else none. A column of BLOB affinity (kSqlAffNone) still
// counts as a column: it takes no TEXT from the other side.
ZSqlAffinity SqlComparisonAffinity(bool leftIsColumn, ZSqlAffinity left, bool rightIsColumn, ZSqlAffinity right);
// An operand under a comparison affinity: v itself, or *converted when the
// affinity changes it (TEXT under NUMERIC, a number under TEXT).
const ZSqlValue* SqlOperandWithAffinity(ZSqlAffinity affinity, const ZSqlValue* v, ZSqlValue* converted);
// The affinity of the run's column at a combined position (none past the
// columns the run knows).
ZSqlAffinity SqlColumnAffinityAt(const ZSqlSelectRun* run, int32_t position);
// The resolved form of a parsed condition: its column positions, the
// affinity its constants (and IN values, copied from inValues into
// resolvedIn) take once here, the collation of its comparisons (its
// explicit COLLATEs, else columnCollation: the collation of the column
// that decides when none is written) and the affinity its row operands
// take when tested. False for an IN range outside the lists.
bool SqlResolveCondition(const ZSqlCondition& s, int32_t position, int32_t rightPosition, ZSqlAffinity affinity,
                         int8_t columnCollation, ZSqlAffinity operandAffinity, const ZSqlValue* inValues,
                         ZSqlResolvedCondition* d, ZSqlValue* resolvedIn);

// One WHERE condition of the run tested on the row of one source whose first
// column sits at combined position shift; rowidColumn is that source's rowid
// column (-1 none), read as the rowid.
bool SqlEvalConditionShifted(const ZSqlSelectRun* run, int32_t index, int64_t rowid, const ZSqlValue* values,
                             int32_t count, int32_t shift, int32_t rowidColumn);

// Keys in order, each by CompareKeyNullsFirst under its collation
// (collations may be null: all BINARY); a DESC flag negates its key.
// rowA/rowB index rows of keyCount keys.
int32_t CompareRowKeys(const ZSqlValue* keys, int32_t keyCount, const uint8_t* desc, int64_t rowA, int64_t rowB,
                       const int8_t* collations = nullptr);

// Bottom-up stable merge sort of a permutation; cmp(a, b) compares the rows
// the permutation names. Equal rows keep their order.
template <typename Cmp>
void SqlMergeSort(int64_t* perm, int64_t* scratch, int64_t n, Cmp cmp) {
  for (int64_t width = 1; width < n; width *= 2) {
    for (int64_t lo = 0; lo < n; lo += 2 * width) {
      int64_t mid = lo + width < n ? lo + width : n;
      int64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      int64_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right head is taken only when the left one is greater.
        if (cmp(perm[i], perm[j]) > 0) scratch[k++] = perm[j++];
        else scratch[k++] = perm[i++];
      }
      while (i < mid) scratch[k++] = perm[i++];
      while (j < hi) scratch[k++] = perm[j++];
      for (int64_t x = lo; x < hi; ++x) perm[x] = scratch[x];
    }
  }
}

// The rows of the buffer sorted by their key values, DESC flags and
// collations (may be null).
void MergeSortRows(int64_t* perm, int64_t* scratch, int64_t n, const ZSqlValue* keys, int32_t keyCount,
                   const uint8_t* desc, const int8_t* collations = nullptr);

}  // namespace zulvar
