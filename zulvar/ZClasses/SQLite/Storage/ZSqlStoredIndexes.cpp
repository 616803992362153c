// Indexes the rebuild cannot derive from rows, kept up to date through the
// SQL layer's evaluator (see ZSqlStoredIndexes.h).
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"
#include "ZClasses/SQLite/Storage/ZSqlStoredIndexes.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlValueOrder.h"

namespace zulvar {

namespace {

// The stored tree of index entry e of t, null when it has none (the
// rebuild derives that index from the rows).
ZSqlStoredTree* StoredTreeOf(ZSqlTableRows& t, const ZSqlSchemaEntry& e) {
  if (std::strcmp(e.type.Data(), "index") != 0 || std::strcmp(e.tbl_name.Data(), t.name.Data()) != 0) return nullptr;
  for (int32_t i = 0; i < t.treeCount; ++i) {
    if (t.trees[i].root == e.rootpage && e.rootpage > 0) return &t.trees[i];
  }
  return nullptr;
}

// Entries of one index in the making: term values then the rowid.
struct EntryOrder {
  const ZSqlIndexEntry* shape = nullptr;
  ZSqlStoredRow* entries = nullptr;
  int32_t Compare(int32_t a, int32_t b) const {
    const ZSqlValue* x = entries[a].values;
    const ZSqlValue* y = entries[b].values;
    for (int32_t k = 0; k < shape->count; ++k) {
      int32_t c = CompareKeyNullsFirst(x[k], y[k], shape->collation[k]);
      if (c != 0) return shape->desc[k] ? -c : c;
    }
    const int64_t ra = x[shape->count].integer, rb = y[shape->count].integer;
    return ra < rb ? -1 : (ra > rb ? 1 : 0);
  }
};

// Stable bottom-up merge sort of order[0..n) by the index's order.
bool SortEntries(const EntryOrder& o, int32_t* order, int32_t n) {
  int32_t* tmp = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(n > 0 ? n : 1)));
  if (tmp == nullptr) return false;
  for (int32_t width = 1; width < n; width *= 2) {
    for (int32_t lo = 0; lo < n; lo += 2 * width) {
      const int32_t mid = lo + width < n ? lo + width : n;
      const int32_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      int32_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = o.Compare(order[j], order[i]) < 0 ? order[j++] : order[i++];
      while (i < mid) tmp[k++] = order[i++];
      while (j < hi) tmp[k++] = order[j++];
    }
    for (int32_t i = 0; i < n; ++i) order[i] = tmp[i];
  }
  ZFree(tmp);
  return true;
}

// The entries of index e for every row of t, in index order, into tree;
// false with lastError when the SQL layer cannot evaluate the index or two
// entries of a UNIQUE index collide.
bool RecomputeIndex(ZSQLite& db, const ZSqlTableRows& t, const ZSqlSchemaEntry& e, ZSqlRowCheck& check,
                    ZSqlStoredTree* tree) {
  ZSqlCheckedTable table;
  table.name = t.name.Data();
  table.sql = t.sql.Data();
  ZSqlIndexEntry* x = new (std::nothrow) ZSqlIndexEntry;
  ZSqlIndexEntry* shape = new (std::nothrow) ZSqlIndexEntry;
  ZSqlStoredRow* entries = new (std::nothrow) ZSqlStoredRow[t.rowCount > 0 ? t.rowCount : 1];
  int32_t* order = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * static_cast<size_t>(t.rowCount > 0 ? t.rowCount : 1)));
  bool ok = x != nullptr && shape != nullptr && entries != nullptr && order != nullptr;
  int32_t n = 0;
  for (int32_t r = 0; ok && r < t.rowCount; ++r) {
    const ZSqlStoredRow& row = t.rows[r];
    db.ErrorText().Clear();
    ok = check.IndexEntry(table, e.sql.Data(), row.values, row.valueCount, x, &db.ErrorText()) && x->count >= 1 &&
         x->count <= kSqlMaxIndexTerms;
    if (!ok || !x->included) continue;
    if (n == 0) *shape = *x;
    ok = x->count == shape->count;
    ZSqlValue* v = ok ? new (std::nothrow) ZSqlValue[x->count + 1] : nullptr;
    ok = v != nullptr;
    if (!ok) break;
    for (int32_t k = 0; k < x->count; ++k) v[k] = x->keys[k];
    v[x->count] = ZSqlValue::Integer(row.rowid);
    entries[n].rowid = row.rowid;
    entries[n].valueCount = x->count + 1;
    entries[n].values = v;
    order[n] = n;
    ++n;
  }
  EntryOrder o{shape, entries};
  if (ok && n > 0) ok = SortEntries(o, order, n);
  // A UNIQUE index holds no two entries with equal terms none of which is NULL.
  for (int32_t i = 1; ok && shape->unique && i < n; ++i) {
    bool equal = true, hasNull = false;
    for (int32_t k = 0; k < shape->count && equal; ++k) {
      const ZSqlValue& a = entries[order[i - 1]].values[k];
      hasNull = hasNull || a.type == kSqlNull;
      equal = CompareKeyNullsFirst(a, entries[order[i]].values[k], shape->collation[k]) == 0;
    }
    if (equal && !hasNull) {
      db.ErrorText() = "UNIQUE constraint failed: index '";
      db.ErrorText().Append(e.name);
      db.ErrorText().AppendChar('\'');
      ok = false;
    }
  }
  if (ok) {
    tree->Free();
    for (int32_t i = 0; ok && i < n; ++i) ok = tree->Append(entries[order[i]].values, entries[order[i]].valueCount);
    if (!ok) db.ErrorText() = "out of memory while keeping an index up to date";
  } else if (db.ErrorText().IsEmpty()) {
    db.ErrorText() = "out of memory while keeping an index up to date";
  }
  delete[] entries;
  ZFree(order);
  delete shape;
  delete x;
  return ok;
}

// The row's entry in index e, packed: [in the index (0 or 1), terms...].
bool EntryOfRow(ZSQLite& db, const ZSqlTableRows& t, const ZSqlSchemaEntry& e, ZSqlRowCheck& check,
                const ZSqlStoredRow& row, ZSqlIndexEntry* x, ZSqlValue* packed) {
  ZSqlCheckedTable table;
  table.name = t.name.Data();
  table.sql = t.sql.Data();
  db.ErrorText().Clear();
  if (!check.IndexEntry(table, e.sql.Data(), row.values, row.valueCount, x, &db.ErrorText()) || x->count < 1 ||
      x->count > kSqlMaxIndexTerms) {
    if (db.ErrorText().IsEmpty()) db.ErrorText() = "an index could not be kept up to date";
    return false;
  }
  packed[0] = ZSqlValue::Integer(x->included ? 1 : 0);
  for (int32_t k = 0; k < x->count; ++k) packed[k + 1] = x->keys[k];
  return true;
}

}  // namespace

// After an insert or update: every index of t the rebuild cannot derive
// gets its entries from the SQL layer.
bool SqlRecomputeStoredIndexes(ZSQLite& db, ZSqlTableRows& t, ZSqlRowCheck& check) {
  int32_t recomputed = 0;
  for (int32_t i = 0; i < db.SchemaCount(); ++i) {
    const ZSqlSchemaEntry& e = ZSqlStateParts::Schema(db).schema[i];
    ZSqlStoredTree* tree = StoredTreeOf(t, e);
    if (tree == nullptr) continue;
    if (e.sql.IsEmpty()) {
      // An automatic index the rows do not give (a UNIQUE or PRIMARY KEY
      // group under a collation the engine does not know, or one it cannot
      // read) has no text to evaluate either: its entries cannot follow.
      db.ErrorText() = "cannot change table ";
      db.ErrorText().Append(t.name);
      db.ErrorText().AppendCStr(": the index ");
      db.ErrorText().Append(e.name);
      db.ErrorText().AppendCStr(
          " of one of its UNIQUE or PRIMARY KEY constraints compares under a collation this engine does not know,"
          " or is one it cannot read");
      return false;
    }
    if (!RecomputeIndex(db, t, e, check, tree)) return false;
    ++recomputed;
  }
  if (recomputed == t.treeCount) t.loadedDigest = RowsDigest(t);
  return true;
}

// After a delete: the entries of the rows that are gone are dropped (the
// last value of an entry is its row's rowid).
bool SqlDropGoneIndexEntries(ZSqlTableRows& t) {
  if (t.withoutRowid) return t.treeCount == 0;
  for (int32_t i = 0; i < t.treeCount; ++i) {
    ZSqlStoredTree& tree = t.trees[i];
    int32_t kept = 0;
    for (int32_t k = 0; k < tree.count; ++k) {
      const ZSqlStoredRow& entry = tree.entries[k];
      bool found = false;
      if (entry.valueCount >= 1 && entry.values[entry.valueCount - 1].type == kSqlInteger) {
        t.FindRowid(entry.values[entry.valueCount - 1].integer, &found);
      } else {
        // Not an entry of a rowid table's index. The tree must still own
        // each entry once: the rest moves down behind those kept so far
        // (the slots past them hold dropped or moved entries).
        for (int32_t r = k; r < tree.count; ++r) tree.entries[kept++] = tree.entries[r];
        tree.count = kept;
        return false;
      }
      if (!found) {
        delete[] entry.values;
        continue;
      }
      tree.entries[kept++] = entry;
    }
    tree.count = kept;
  }
  t.loadedDigest = RowsDigest(t);
  return true;
}

bool ZSqlDerivedUniqueKeys::Collect(ZSQLite& db, ZSqlTableRows& t, ZSqlRowCheck& check) {
  ZSqlValue packed[kSqlMaxIndexTerms + 1];
  for (int32_t i = 0; i < db.SchemaCount() && count_ < kMaxIndexes; ++i) {
    const ZSqlSchemaEntry& e = ZSqlStateParts::Schema(db).schema[i];
    if (StoredTreeOf(t, e) == nullptr || e.sql.IsEmpty()) continue;
    ZSqlTableRows& cache = entries_[count_];
    bool first = true;
    for (int32_t r = 0; r < t.rowCount; ++r) {
      if (!EntryOfRow(db, t, e, check, t.rows[r], &scratch_, packed)) return false;
      if (first) {
        if (!scratch_.unique) break;
        cache.columnCount = scratch_.count + 1;
        first = false;
      }
      if (!cache.InsertAt(cache.rowCount, t.rows[r].rowid, packed, cache.columnCount)) return false;
    }
    if (!first) index_[count_++] = &e;
  }
  return true;
}

bool ZSqlDerivedUniqueKeys::RowFree(ZSQLite& db, ZSqlTableRows& t, ZSqlRowCheck& check, int32_t pos,
                                    int64_t before) {
  ZSqlValue packed[kSqlMaxIndexTerms + 1];
  const ZSqlStoredRow& row = t.rows[pos];
  for (int32_t i = 0; i < count_; ++i) {
    ZSqlTableRows& cache = entries_[i];
    ZSqlIndexEntry& x = scratch_;
    if (!EntryOfRow(db, t, *index_[i], check, row, &x, packed) || x.count + 1 != cache.columnCount) return false;
    bool hasNull = false;
    for (int32_t k = 0; k < x.count; ++k) hasNull = hasNull || x.keys[k].type == kSqlNull;
    for (int32_t r = 0; x.included && !hasNull && r < cache.rowCount; ++r) {
      const ZSqlStoredRow& other = cache.rows[r];
      if (other.rowid == before || other.values[0].integer == 0) continue;
      bool same = true;
      for (int32_t k = 0; k < x.count && same; ++k) {
        same = CompareKeyNullsFirst(x.keys[k], other.values[k + 1], x.collation[k]) == 0;
      }
      if (!same) continue;
      db.ErrorText() = "UNIQUE constraint failed: index '";
      db.ErrorText().Append(index_[i]->name);
      db.ErrorText().AppendChar('\'');
      return false;
    }
    bool found = false;
    int32_t at = cache.FindRowid(before, &found);
    if (found) cache.RemoveAt(at);
    at = cache.FindRowid(row.rowid, &found);
    if (found || !cache.InsertAt(at, row.rowid, packed, cache.columnCount)) return false;
  }
  return true;
}

}  // namespace zulvar
