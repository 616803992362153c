// Indexes the rebuild cannot derive from a table's rows: on an expression,
// or with a WHERE clause (a partial index).
//
// The table's load brings their stored entries along (one stored tree per
// such index, by root page), and the rebuild writes those back while the
// rows are as loaded. A change brings them up to date before the rebuild: a
// delete drops the entries of the rows it removed; an insert or update asks
// the SQL layer (ZSqlRowCheck::IndexEntry) for every row's entry and sorts
// them in the index's order. The trees then match the rows, which the
// table's loadedDigest says. An index the SQL layer cannot evaluate refuses
// the change, with the reason in lastError.
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Storage/ZSqlRowCheck.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"

namespace zulvar {

class ZSQLite;
struct ZSqlSchemaEntry;

// After an insert or update of t: every such index of t gets its entries
// from the check, in index order. False (lastError set) when one cannot be
// evaluated or two entries of a UNIQUE one collide.
bool SqlRecomputeStoredIndexes(ZSQLite& db, ZSqlTableRows& t, ZSqlRowCheck& check);

// After a delete from t: the entries of the rows that are gone are dropped
// (an entry's last value is its row's rowid).
bool SqlDropGoneIndexEntries(ZSqlTableRows& t);

// The UNIQUE ones among them, checked row by row during an UPDATE, as
// sqlite3 checks them: each changed row's entry against the entries every
// other row has at that moment (the final check alone would pass an update
// that swaps keys through a collision).
class ZSqlDerivedUniqueKeys {
 public:
  // Every row's entry in each UNIQUE such index of t.
  bool Collect(ZSQLite& db, ZSqlTableRows& t, ZSqlRowCheck& check);
  // The row now at pos of t (before the change under rowid `before`)
  // against every other row's entry; its own entry then follows it. False
  // (lastError set) on a collision or when the index cannot be evaluated.
  bool RowFree(ZSQLite& db, ZSqlTableRows& t, ZSqlRowCheck& check, int32_t pos, int64_t before);

 private:
  static constexpr int32_t kMaxIndexes = 8;
  int32_t count_ = 0;
  const ZSqlSchemaEntry* index_[kMaxIndexes] = {};
  // Each index's entries by rowid: value 0 says whether the row is in the
  // index, then the terms.
  ZSqlTableRows entries_[kMaxIndexes];
  ZSqlIndexEntry scratch_;
};

}  // namespace zulvar
