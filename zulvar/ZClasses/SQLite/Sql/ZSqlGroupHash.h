// The groups of a GROUP BY query computed while the rows stream past, one
// entry per group in a hash table (used when no aggregate is DISTINCT).
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"

namespace zulvar {

struct ZSqlGroupTable {
  int32_t keyCount = 0;             // GROUP BY keys
  int32_t width = 0;                // output columns, the hidden HAVING one included
  int32_t kinds[kSqlMaxItems] = {}; // aggregate kind of each output column, 0 plain
  uint8_t countStar[kSqlMaxItems] = {};
  // With a MIN or MAX column (HAVING's included) the group's plain columns
  // come from the last row that column took (SqlBareMinMaxColumn); without,
  // -1, from the group's first row.
  int32_t bareFromMinMax = -1;
  ZSqlValue* keys = nullptr;        // count x keyCount
  ZSqlValue* first = nullptr;       // count x width: the group's first row
  ZSqlAccumulator* acc = nullptr;   // count x width
  int64_t* slots = nullptr;         // open addressing: group index or -1
  int64_t slotCount = 0;            // a power of two, twice the capacity
  int64_t count = 0;
  int64_t capacity = 0;
  // Bytes held (arrays, and the bytes of the keys and first rows); past
  // byteBound (0: none) no group is added and tooBig is set.
  int64_t bytes = 0;
  int64_t byteBound = 0;
  uint8_t tooBig = 0;

  ~ZSqlGroupTable();
};

// Adds one row that passed the WHERE clause to its group (run->keyPosition
// holds the GROUP BY positions). False when no memory is left, when there
// are more groups than a query may hold, or when the table would pass its
// byte bound (tooBig set).
bool SqlGroupAddRow(ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count);
// The value of one output column for group g.
bool SqlGroupResult(const ZSqlGroupTable* t, int64_t g, int32_t column, ZSqlValue* out);

}  // namespace zulvar
