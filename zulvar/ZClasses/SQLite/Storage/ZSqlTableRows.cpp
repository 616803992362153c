// Materialised tables for a change.
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"

namespace zulvar {

// Sets the definition only: rows and trees stay as they are. The engine pointer itself is kept in
// defs.
void ZSqlTableRows::SetDefinition(const char* tableName, const char* createSql, const ZSQLite* st) {
  name = ZString(tableName);
  sql = ZString(createSql);
  defs = st;
  int32_t rowid = -1;
  int32_t n = SchemaColumnDefs(st, createSql, columnNames, kSqlMaxColumns, &rowid);
  // A text that gives no columns leaves one column and no rowid column, so MakeValues then puts no
  // rowid into the values.
  columnCount = n < 1 ? 1 : n;
  rowidColumn = n < 1 ? -1 : rowid;
}

// Binary search, so rows must be in ascending rowid order. When the rowid is absent, the result is
// the position where InsertAt keeps that order: among 10, 20, 30 a search for 25 passes 20, then
// 30, and returns 2. An empty table gives 0.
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
  ZSqlValue* v = new (std::nothrow) ZSqlValue[n];
  if (v == nullptr) return nullptr;
  for (int32_t i = 0; i < count; i++) v[i] = values[i];
  // Overrides whatever the caller passed in that column, so the stored value cannot differ from
  // the row's rowid.
  if (t.rowidColumn >= 0 && t.rowidColumn < n) v[t.rowidColumn] = ZSqlValue::Integer(rowid);
  *slots = n;
  return v;
}

}  // namespace

// The order of rowids is not checked here: the position has to come from FindRowid, or be rowCount
// for a rowid above the last one, or later searches miss rows. On false the rows held are
// unchanged, though the capacity may have grown.
bool ZSqlTableRows::InsertAt(int32_t position, int64_t rowid, const ZSqlValue* values, int32_t count) {
  if (position < 0 || position > rowCount || count < 0) return false;
  if (rowCount == rowCapacity) {
    int32_t n = rowCapacity ? rowCapacity * 2 : 16;
    if (n <= rowCapacity) return false;
    // The result goes to r first, so that rows still points at the old block when the allocation
    // fails.
    ZSqlStoredRow* r = static_cast<ZSqlStoredRow*>(ZRealloc(rows, sizeof(ZSqlStoredRow) * static_cast<size_t>(n)));
    if (r == nullptr) return false;
    rows = r;
    rowCapacity = n;
  }
  int32_t slots = 0;
  // Made before any row moves: a failure here leaves no gap in the array.
  ZSqlValue* v = MakeValues(*this, rowid, values, count, &slots);
  if (v == nullptr) return false;
  // Rows hold only a pointer and numbers: moving them bytewise is safe.
  memmove(rows + position + 1, rows + position, sizeof(ZSqlStoredRow) * static_cast<size_t>(rowCount - position));
  rows[position].rowid = rowid;
  rows[position].valueCount = slots;
  // From here the row owns the array; ReplaceAt, RemoveAt and FreeRows release it.
  rows[position].values = v;
  rowCount++;
  return true;
}

// The rowid stays. The new array is complete before the old one is deleted, so a failure leaves
// the row intact, and values may point into the very row being replaced.
bool ZSqlTableRows::ReplaceAt(int32_t position, const ZSqlValue* values, int32_t count) {
  if (position < 0 || position >= rowCount) return false;
  int32_t slots = 0;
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
  // Closes the gap over the deleted pointer. For the last row nothing moves, and the stale pointer
  // falls outside rowCount.
  memmove(rows + position, rows + position + 1, sizeof(ZSqlStoredRow) * static_cast<size_t>(rowCount - position - 1));
  rowCount--;
}

// Value arrays come from new[] and the row block from ZRealloc, hence the two ways of freeing. The
// definition stays, and InsertAt can fill the table again.
void ZSqlTableRows::FreeRows() {
  for (int32_t i = 0; i < rowCount; i++) delete[] rows[i].values;
  ZFree(rows);
  rows = nullptr;
  rowCount = rowCapacity = 0;
}

// Entries keep the order of the calls; nothing is sorted here, so the caller appends them in index
// order.
bool ZSqlStoredTree::Append(const ZSqlValue* values, int32_t n) {
  if (count == capacity) {
    int32_t c = capacity ? capacity * 2 : 64;
    if (c <= capacity) return false;
    ZSqlStoredRow* r = static_cast<ZSqlStoredRow*>(ZRealloc(entries, sizeof(ZSqlStoredRow) * static_cast<size_t>(c)));
    if (r == nullptr) return false;
    entries = r;
    capacity = c;
  }
  ZSqlValue* v = new (std::nothrow) ZSqlValue[n > 0 ? n : 1];
  if (v == nullptr) return false;
  for (int32_t i = 0; i < n; i++) v[i] = values[i];
  // Unused in a tree entry: the rowid of an index entry is its last value.
  entries[count].rowid = 0;
  entries[count].valueCount = n;
  entries[count].values = v;
  count++;
  return true;
}

// The root page stays, so the same tree can be filled again, as a recomputed index does.
void ZSqlStoredTree::Free() {
  for (int32_t i = 0; i < count; i++) delete[] entries[i].values;
  ZFree(entries);
  entries = nullptr;
  count = capacity = 0;
}

// The pointer returned holds only until the next AddTree, which may move the array.
ZSqlStoredTree* ZSqlTableRows::AddTree(int32_t root) {
  if (treeCount == treeCapacity) {
    int32_t c = treeCapacity ? treeCapacity * 2 : 4;
    ZSqlStoredTree* t = static_cast<ZSqlStoredTree*>(ZRealloc(trees, sizeof(ZSqlStoredTree) * static_cast<size_t>(c)));
    if (t == nullptr) return nullptr;
    trees = t;
    treeCapacity = c;
  }
  ZSqlStoredTree* t = &trees[treeCount++];
  t->root = root;
  // The block from ZRealloc is not constructed, so each field is set by hand.
  t->entries = nullptr;
  t->count = t->capacity = 0;
  return t;
}

const ZSqlStoredTree* ZSqlTableRows::FindTree(int32_t root) const {
  for (int32_t i = 0; i < treeCount; i++)
    if (trees[i].root == root) return &trees[i];
  return nullptr;
}

void ZSqlTableRows::FreeTrees() {
  for (int32_t i = 0; i < treeCount; i++) trees[i].Free();
  ZFree(trees);
  trees = nullptr;
  treeCount = treeCapacity = 0;
}

// Takes over the rows and trees without copying them. The other table must be a different object,
// since this one's contents are freed first.
void ZSqlTableRows::MoveFrom(ZSqlTableRows& o) {
  FreeRows();
  FreeTrees();
  name = o.name;
  sql = o.sql;
  columnCount = o.columnCount;
  rowidColumn = o.rowidColumn;
  for (int32_t c = 0; c < kSqlMaxColumns; c++) columnNames[c] = o.columnNames[c];
  rows = o.rows;
  rowCount = o.rowCount;
  rowCapacity = o.rowCapacity;
  withoutRowid = o.withoutRowid;
  loadedDigest = o.loadedDigest;
  trees = o.trees;
  treeCount = o.treeCount;
  treeCapacity = o.treeCapacity;
  defs = o.defs;
  // The source lets go of both blocks, otherwise two tables would free them. Its definition stays.
  o.rows = nullptr;
  o.rowCount = o.rowCapacity = 0;
  o.trees = nullptr;
  o.treeCount = o.treeCapacity = 0;
}

// Depends on row order and covers the rows only, not the trees. Fields are mixed one by one, which
// keeps pointers and padding out of the result.
uint32_t RowsDigest(const ZSqlTableRows& t) {
  uint32_t h = 2166136261u;
  auto mix = [&h](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++) {
      h ^= b[i];
      h *= 16777619u;
    }
  };
  mix(&t.rowCount, sizeof(t.rowCount));
  for (int32_t r = 0; r < t.rowCount; r++) {
    const ZSqlStoredRow& row = t.rows[r];
    mix(&row.rowid, sizeof(row.rowid));
    mix(&row.valueCount, sizeof(row.valueCount));
    for (int32_t i = 0; i < row.valueCount; i++) {
      const ZSqlValue& v = row.values[i];
      mix(&v.type, 1);
      if (v.type == kSqlInteger) mix(&v.integer, 8);
      else if (v.type == kSqlReal) mix(&v.real, 8);
      else if (v.type != kSqlNull) {
        int32_t n = v.bytes.Size();
        // The length goes in first, so that 'ab', 'c' and 'a', 'bc' do not feed the same bytes.
        mix(&n, sizeof(n));
        if (n > 0) mix(v.bytes.Data(), static_cast<size_t>(n));
      }
    }
  }
  return h;
}

bool SqlTextHasAutoincrement(const char* sql) {
  // The keyword as sqlite3 reads it: never inside a quoted name, a text or
  // a comment, nor as part of a longer word.
  static const char kWord[] = "autoincrement";
  constexpr int32_t kLength = sizeof(kWord) - 1;
  if (!sql) return false;
  const int32_t n = static_cast<int32_t>(std::strlen(sql));
  ZSqlLexToken t;
  for (int32_t at = 0;; at = t.end) {
    SqlLexNext(sql, n, at, ZSqlLexMode::kGrammar, &t);
    if (t.kind == kSqlLexEnd) return false;
    if (t.kind == kSqlLexBad) {
      t.end = t.start + 1;  // stored texts are sqlite3's; step over what this mode refuses
      continue;
    }
    if (t.kind != kSqlLexWord || t.end - t.start != kLength) continue;
    bool same = true;
    // Setting bit 0x20 folds ASCII capitals: 'A' (0x41) becomes 'a' (0x61).
    for (int32_t k = 0; k < kLength && same; ++k) same = (sql[t.start + k] | 0x20) == kWord[k];
    if (same) return true;
  }
}

// True means that sqlite_sequence is among the tables, even when it has no row for this name. The
// first matching row wins.
bool SqlSequenceFind(ZSqlTableRows* tables, int32_t count, const char* tableName, ZSqlSequence* out) {
  *out = ZSqlSequence();
  for (int32_t i = 0; i < count && !out->table; ++i) {
    if (std::strcmp(tables[i].name.Data(), "sqlite_sequence") == 0) out->table = &tables[i];
  }
  if (!out->table) return false;
  const size_t length = std::strlen(tableName);
  for (int32_t r = 0; r < out->table->rowCount; ++r) {
    const ZSqlStoredRow& row = out->table->rows[r];
    if (row.valueCount < 2 || row.values[0].type != kSqlText) continue;
    if (static_cast<size_t>(row.values[0].bytes.Size()) != length ||
        std::memcmp(row.values[0].bytes.Data(), tableName, length) != 0) {
      continue;
    }
    out->row = r;
    out->seq = row.values[1].ToInt64();
    break;
  }
  return true;
}

// With 7 recorded, rowid 5 changes nothing and rowid 9 replaces the row with 9. Without a sequence
// table there is nothing to record, which counts as success. The row index must still be the one
// found: no row may be removed in between.
bool SqlSequenceRecord(ZSqlSequence* s, const char* tableName, int64_t rowid) {
  // The row exists after the first insert even when the rowid given was
  // zero or negative (it then holds 0), as sqlite3 writes it.
  if (!s->table || (rowid <= s->seq && s->row >= 0)) return true;
  if (rowid > s->seq) s->seq = rowid;
  ZSqlValue values[2] = {ZSqlValue::Text(tableName, static_cast<int32_t>(std::strlen(tableName))),
                         ZSqlValue::Integer(s->seq)};
  if (s->row >= 0) return s->table->ReplaceAt(s->row, values, 2);
  // One past the last rowid, or 1 in an empty table, so that appending keeps the ascending order.
  int64_t next = s->table->rowCount > 0 ? s->table->rows[s->table->rowCount - 1].rowid + 1 : 1;
  if (!s->table->InsertAt(s->table->rowCount, next, values, 2)) return false;
  s->row = s->table->rowCount - 1;
  return true;
}

}  // namespace zulvar
