// ZSqlTableRows: one table materialised for a change, rows in rowid order.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/ZSqlSchemaText.h"
#include "ZClasses/SQLite/ZSqlValue.h"

namespace zulvar {

// One row: its rowid and at least columnCount values (missing ones NULL;
// values beyond the columns kept). The rowid column holds INTEGER rowid.
struct ZSqlStoredRow {
  int64_t rowid = 0;
  int32_t valueCount = 0;
  ZSqlValue* values = nullptr;  // owned
};

struct ZSqlTableRows {
  ZString name;
  ZString sql;
  int32_t columnCount = 1;  // at least 1
  int32_t rowidColumn = -1;
  ZString columnNames[kSqlMaxColumns];
  ZSqlStoredRow* rows = nullptr;
  int32_t rowCount = 0;
  int32_t rowCapacity = 0;

  ~ZSqlTableRows() { FreeRows(); }

  // Takes name, text, columns and rowid column from a CREATE TABLE text.
  void SetDefinition(const char* tableName, const char* createSql);
  // Binary search: the row's index when *found, else where it would go.
  int32_t FindRowid(int64_t rowid, bool* found) const;
  // Inserts a row at `position` (values copied, then NULLs up to the
  // columns, the rowid column set to the rowid); later rows move up.
  bool InsertAt(int32_t position, int64_t rowid, const ZSqlValue* values, int32_t count);
  // Replaces the values of the row at `position` in the same way.
  bool ReplaceAt(int32_t position, const ZSqlValue* values, int32_t count);
  void RemoveAt(int32_t position);
  void FreeRows();
};

}  // namespace zulvar
