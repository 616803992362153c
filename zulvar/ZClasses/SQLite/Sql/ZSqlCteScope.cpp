// Common table expressions held in memory while their WITH statement runs.
#include "ZClasses/SQLite/Sql/ZSqlCteScope.h"

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

ZSqlCteTable::~ZSqlCteTable() {
  delete[] columns;
  FreeValues(rows, static_cast<int64_t>(rowCapacity) * columnCount);
}

namespace {

// The scopes open on this thread, newest first, whatever state each is on.
thread_local ZSqlCteScope* tOpenScopes = nullptr;

}  // namespace

ZSqlCteScope* SqlCteScopeOf(const ZSQLite* db) {
  for (ZSqlCteScope* s = tOpenScopes; s; s = s->below)
    if (s->db == db) return s;
  return nullptr;
}

void SqlOpenCteScope(const ZSQLite* db, ZSqlCteScope* scope) {
  scope->db = db;
  scope->outer = SqlCteScopeOf(db);
  scope->below = tOpenScopes;
  tOpenScopes = scope;
}

void SqlCloseCteScope(ZSqlCteScope* scope) {
  // Statements end in the order they began: the scope closed is the newest.
  ZSqlCteScope** at = &tOpenScopes;
  while (*at && *at != scope) at = &(*at)->below;
  if (*at) *at = scope->below;
  scope->below = nullptr;
}

const ZSqlCteTable* SqlFindCte(const ZSQLite* db, const char* name) {
  if (!db || !name) return nullptr;
  for (const ZSqlCteScope* scope = SqlCteScopeOf(db); scope; scope = scope->outer) {
    for (int32_t i = 0; i < scope->count; ++i) {
      if (SqlEquals(scope->tables[i].name.Data(), name)) return &scope->tables[i];
    }
  }
  return nullptr;
}

bool SqlScanCte(const ZSqlCteTable* cte, ZSqlRowCallback callback, void* context) {
  for (int32_t r = 0; r < cte->rowCount; ++r) {
    if (!callback(r + 1, cte->rows + static_cast<int64_t>(r) * cte->columnCount, cte->columnCount, context)) break;
  }
  return true;
}

}  // namespace zulvar
