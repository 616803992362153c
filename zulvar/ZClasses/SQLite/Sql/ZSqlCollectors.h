// Row callbacks that collect a query's rows into memory: CTE bodies, join
// buffers and subqueries.
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Sql/ZSqlQuery.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

class ZSQLite;
struct ZSqlToken;

// Rows of a CTE body; the grid grows by doubling (32 rows at first).
struct ZSqlRowGrid {
  ZSqlValue* values = nullptr;  // capacity x columnCount, row-major
  int32_t rowCount = 0;
  int32_t capacity = 0;
  int32_t columnCount = 0;      // set by the caller
  uint8_t ok = 1;               // cleared by a row of another width or no memory

  void Free();
};
bool CollectRowsCallback(int64_t rowid, const ZSqlValue* values, int32_t count, void* grid);

// A fixed grid for the join buffers; the rowid column receives the rowid.
struct ZSqlBoundedGrid {
  int32_t columnCount = 0;
  int32_t rowidColumn = -1;
  int32_t rowCount = 0;
  int32_t capacity = 0;
  ZSqlValue* values = nullptr;  // capacity x columnCount, allocated by the caller
};
// Stores one row in the next grid row (false when the grid is full).
// Inline: the join's sources store every row they keep through it.
inline bool CollectRowsBoundedCallback(int64_t rowid, const ZSqlValue* values, int32_t count, void* grid) {
  ZSqlBoundedGrid* g = static_cast<ZSqlBoundedGrid*>(grid);
  if (g->rowCount >= g->capacity) return false;
  ZSqlValue* row = g->values + static_cast<int64_t>(g->rowCount) * g->columnCount;
  for (int32_t j = 0; j < g->columnCount; ++j) {
    if (j == g->rowidColumn) row[j] = ZSqlValue::Integer(rowid);
    else if (j < count) row[j] = values[j];
  }
  ++g->rowCount;
  return true;
}

// The single column of a subquery, at most kSqlMaxSubqueryRows rows.
struct ZSqlSingleValues {
  ZSqlValue values[kSqlMaxSubqueryRows];
  int32_t count = 0;
  int32_t capacity = kSqlMaxSubqueryRows;
  uint8_t widthError = 0;  // a row did not have exactly one column
  uint8_t overflow = 0;    // more rows than the capacity
};
bool CollectSingleValueCallback(int64_t rowid, const ZSqlValue* values, int32_t count, void* list);

// Runs the subquery whose tokens lie between an opening "(" at open and its
// matching ")" into out; *close receives the index of that ")". False when the
// parentheses do not match, the query fails, or it returns other than one
// column or more than the capacity of rows.
bool RunSubquery(ZSQLite* db, const ZSqlToken* tokens, int32_t open, int32_t* close,
                 ZSqlSingleValues* out);
// What the columns of the select list in tokens [start, end) carry, as
// sqlite3 sees a subquery's or a WITH table's columns: a plain column
// reference (c, x.c, either AS a name, or *) of a SELECT reading one table
// or WITH table takes that column's affinity and collation (isColumn 1);
// anything else has none (isColumn 0). Up to max columns.
void SqlSelectListAffinity(ZSQLite* db, const ZSqlToken* tokens, int32_t start, int32_t end, ZSqlAffinity* affinity,
                           int8_t* collation, uint8_t* isColumn, int32_t max);
// The index of the ")" matching the "(" at open (depth over operator tokens),
// or -1 when the end comes first.
int32_t FindMatchingParen(const ZSqlToken* tokens, int32_t open);

}  // namespace zulvar
