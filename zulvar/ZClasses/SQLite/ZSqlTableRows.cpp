// Materialised tables for a change.
#include "ZClasses/SQLite/ZSqlTableRows.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

// Keeps one table's rows in a growable array sorted by rowid, each row owning its value array.
// FindRowid turns a rowid into an index for InsertAt, ReplaceAt or RemoveAt; these check bounds
// but not order, so a wrong index breaks later searches. SetDefinition leaves stored rows as they
// are, so it belongs before the first insert.
void ZSqlTableRows::SetDefinition(const char* tableName, const char* createSql) {
  name = ZString(tableName);
  sql = ZString(createSql);
  int32_t rowid = -1;
  int32_t n = ParseColumnDefs(createSql, columnNames, kSqlMaxColumns, &rowid);
  columnCount = n < 1 ? 1 : n;
  rowidColumn = n < 1 ? -1 : rowid;
}

// With rowids 10, 20, 30, a search for 25 ends with lo at 2, the slot where 25 keeps the order.
int32_t ZSqlTableRows::FindRowid(int64_t rowid, bool* found) const {
  int32_t lo = 0, hi = rowCount - 1;
  *found = false;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (rows[mid].rowid == rowid) {
      *found = true;
      return mid;
    }
    if (rows[mid].rowid < rowid) lo = mid + 1;
    else hi = mid - 1;
  }
  return lo;
}

namespace {

// A value array of max(columns, count, 1) slots: copies, then NULLs, the
// rowid column holding the rowid.
ZSqlValue* MakeValues(const ZSqlTableRows& t, int64_t rowid, const ZSqlValue* values, int32_t count,
                      int32_t* slots) {
  int32_t n = t.columnCount > count ? t.columnCount : count;
  if (n < 1) n = 1;
  ZSqlValue* v = new ZSqlValue[n];
  if (v == nullptr) return nullptr;
  for (int32_t i = 0; i < count; i++) v[i] = values[i];
  // Runs after the copy, so the rowid overrides whatever the caller passed in that column.
  if (t.rowidColumn >= 0 && t.rowidColumn < n) v[t.rowidColumn] = ZSqlValue::Integer(rowid);
  *slots = n;
  return v;
}

}  // namespace

bool ZSqlTableRows::InsertAt(int32_t position, int64_t rowid, const ZSqlValue* values, int32_t count) {
  if (position < 0 || position > rowCount || count < 0) return false;
  if (rowCount == rowCapacity) {
    int32_t n = rowCapacity ? rowCapacity * 2 : 16;
    if (n <= rowCapacity) return false;
    ZSqlStoredRow* r = (ZSqlStoredRow*)ZRealloc(rows, sizeof(ZSqlStoredRow) * (size_t)n);
    if (r == nullptr) return false;
    rows = r;
    rowCapacity = n;
  }
  int32_t slots = 0;
  // Built before any row moves: a null return leaves order and count unchanged.
  ZSqlValue* v = MakeValues(*this, rowid, values, count, &slots);
  if (v == nullptr) return false;
  // Rows hold only a pointer and numbers: moving them bytewise is safe.
  memmove(rows + position + 1, rows + position, sizeof(ZSqlStoredRow) * (size_t)(rowCount - position));
  rows[position].rowid = rowid;
  rows[position].valueCount = slots;
  rows[position].values = v;
  rowCount++;
  return true;
}

bool ZSqlTableRows::ReplaceAt(int32_t position, const ZSqlValue* values, int32_t count) {
  if (position < 0 || position >= rowCount) return false;
  int32_t slots = 0;
  // The old array is deleted only after the copy, so `values` may point into this same row.
  ZSqlValue* v = MakeValues(*this, rows[position].rowid, values, count, &slots);
  if (v == nullptr) return false;
  delete[] rows[position].values;
  rows[position].values = v;
  rows[position].valueCount = slots;
  return true;
}

void ZSqlTableRows::RemoveAt(int32_t position) {
  if (position < 0 || position >= rowCount) return;
  delete[] rows[position].values;
  // Pointers move with their rows; the stale last entry falls outside rowCount.
  memmove(rows + position, rows + position + 1, sizeof(ZSqlStoredRow) * (size_t)(rowCount - position - 1));
  rowCount--;
}

void ZSqlTableRows::FreeRows() {
  // Entries from rowCount up to rowCapacity own nothing and must not be deleted.
  for (int32_t i = 0; i < rowCount; i++) delete[] rows[i].values;
  ZFree(rows);
  rows = nullptr;
  rowCount = rowCapacity = 0;
}

}  // namespace zulvar
