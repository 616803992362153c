// Common table expressions held in memory while their WITH statement runs.
//
// A WITH statement reads its CTE bodies into row grids and makes them visible
// through the engine state (ZSQLite::cteScope) to everything that runs on the
// state until the statement ends: the main SELECT, later CTE bodies and every
// subquery. The database image is never touched, so a query stays a read.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

class ZSQLite;

constexpr int32_t kSqlMaxCtes = 8;  // CTEs of one WITH list

struct ZSqlCteTable {
  ZString name;
  int32_t columnCount = 0;
  ZString* columns = nullptr;   // columnCount names
  ZSqlValue* rows = nullptr;    // rowCount x columnCount values
  int32_t rowCount = 0;
  int32_t rowCapacity = 0;      // rows the block was allocated for
  // What each column carries from the column it selects (a plain column
  // reference of the body), as in sqlite3: its affinity and collation;
  // none and BINARY for any other expression.
  ZSqlAffinity affinity[kSqlMaxColumns] = {};
  int8_t collation[kSqlMaxColumns] = {};

  ~ZSqlCteTable();
};

struct ZSqlCteScope {
  ZSqlCteScope* outer = nullptr;  // the scope of an enclosing WITH statement
  ZSqlCteTable tables[kSqlMaxCtes];
  int32_t count = 0;
};

// The CTE of that exact name visible on the state, innermost scope first;
// null when there is none.
const ZSqlCteTable* SqlFindCte(const ZSQLite* db, const char* name);
// Delivers the CTE's rows in order with rowids 1, 2, ...; a false callback
// answer stops. Always true.
bool SqlScanCte(const ZSqlCteTable* cte, ZSqlRowCallback callback, void* context);

}  // namespace zulvar
