// Common table expressions held in memory while their WITH statement runs.
//
// A WITH statement reads its CTE bodies into row grids and makes them visible
// to everything that runs on the same state until the statement ends: the
// main SELECT, later CTE bodies and every subquery. The scopes are the
// statement layer's own, kept beside the state rather than in it (the file
// engine knows nothing of SQL). The database image is never touched, so a
// query stays a read.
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
  const ZSQLite* db = nullptr;    // the state its statement runs on
  ZSqlCteScope* below = nullptr;  // the scope opened before it on this thread
  ZSqlCteTable tables[kSqlMaxCtes];
  int32_t count = 0;
};

// The innermost scope of the WITH statements running now on the state (a
// statement runs on one thread from start to end); null outside them.
ZSqlCteScope* SqlCteScopeOf(const ZSQLite* db);
// Opens `scope` as the innermost on the state (its `outer` set to the one it
// finds), and closes it again when its statement ends, newest first.
void SqlOpenCteScope(const ZSQLite* db, ZSqlCteScope* scope);
void SqlCloseCteScope(ZSqlCteScope* scope);

// The CTE of that exact name visible on the state, innermost scope first;
// null when there is none.
const ZSqlCteTable* SqlFindCte(const ZSQLite* db, const char* name);
// Delivers the CTE's rows in order with rowids 1, 2, ...; a false callback
// answer stops. Always true.
bool SqlScanCte(const ZSqlCteTable* cte, ZSqlRowCallback callback, void* context);

}  // namespace zulvar
