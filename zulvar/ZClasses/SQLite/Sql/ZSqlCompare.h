// Operator tests, LIKE, the WHERE condition test and the stable merge sort
// that ORDER BY, GROUP BY and window functions use. They build on the value
// order, which is the storage layer's (ZSqlValueOrder.h): an index is
// written in it, and a query must compare as the index is sorted.
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"
#include "ZClasses/SQLite/Storage/ZSqlValueOrder.h"

namespace zulvar {

// True when op holds on a comparison result c (c < 0, 0, > 0).
bool SqlOpHolds(ZSqlOp op, int32_t c);
// Both non-NULL and op holds on CompareValues.
bool CompareValuesOp(const ZSqlValue& a, ZSqlOp op, const ZSqlValue& b);
bool CompareInt64Op(int64_t v, ZSqlOp op, int64_t constant);
// Every ordered test is false with a NaN; "!=" is true.
bool CompareDoubleOp(double v, ZSqlOp op, double constant);
bool CompareTextOp(const char* text, ZSqlOp op, const char* constant);
// The value of typeof(in) or length(in) (kSqlFunc*), as sqlite3 computes
// them: the storage class name; the characters of a TEXT (up to a NUL), the
// bytes of a BLOB, the length of a number's text, NULL for NULL.
void SqlColumnFunction(uint8_t function, const ZSqlValue& in, ZSqlValue* out);
// LIKE over bytes: '%' any run, '_' one byte, ASCII case folded; escape 0 for
// none.
bool SqlLikeMatch(const uint8_t* text, int32_t textLength, const uint8_t* pattern, int32_t patternLength,
                  uint8_t escape);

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
