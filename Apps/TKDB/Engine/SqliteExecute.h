// The "sqlite" branch of the execute engine: schema listing, row counts,
// table and index scans, statement batches, transactions, savepoints and
// ALTER TABLE on a local SQLite 3 file, through the handle cache. The pieces
// that turn engine rows into the result's JSON texts are declared here too.
#pragma once

#include <cstdint>

#include "TKDB/Engine/ExecutionResult.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

// Context of SqliteRowToJson: the rows text being built ("[" and the rows so
// far), how many rows it holds, the widest row in cells, whether each row
// starts with its rowid, and whether anything was cut.
struct SqliteRowJsonContext {
  zulvar::ZString rows{"["};
  int32_t rowCount = 0;
  int32_t maxColumns = 0;
  bool includeRowid = false;
  bool truncated = false;
};

// A row callback: appends one JSON row of string-or-null cells. Stops the
// walk (false) once the row budget of a result is spent.
bool SqliteRowToJson(int64_t rowid, const zulvar::ZSqlValue* values, int32_t count, void* context);

// Index range scan into a table result; false with an error result when the
// scan failed.
bool ScanIndexRangeToResult(zulvar::ZSQLite* handle, const zulvar::ZString& index, const zulvar::ZSqlValue* low,
                            bool lowInclusive, const zulvar::ZSqlValue* high, bool highInclusive,
                            ExecutionResult* result);

// The JSON array of `count` column names for a query: the name at the end of
// each select-list item, "col_N" where an item has none.
void ColumnsFromSelectList(const char* sql, int32_t count, zulvar::ZString* columns);

// Whether the statement starts with SELECT or WITH (ASCII case ignored).
bool IsQueryStatement(const char* sql);

// A TEXT value holding a copy of the bytes.
void MakeTextSqlValue(zulvar::ZSqlValue* out, const char* bytes, int32_t length);
