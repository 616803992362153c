// Row changes of one SQL statement as a batch. They are first done as edits
// of the pages that hold the rows (EditRows); what the editor does not take
// goes the old way: the tables are materialised once, every row change is
// applied to the materialised rows, and the image is rebuilt once.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/ZSQLite.h"
#include "ZClasses/SQLite/ZSqlCheckSet.h"
#include "ZClasses/SQLite/ZSqlTableRows.h"

namespace zulvar {

namespace {

// Owns the materialised tables of one batch.
struct Batch {
  ZSqlTableRows* tables = nullptr;
  int32_t count = 0;
  int32_t slots = 0;
  ~Batch() { ZSQLite::FreeTableRows(tables, slots); }
};

ZSqlTableRows* OpenBatch(ZSQLite& db, const char* tableName, Batch& b) {
  if (!db.open || !tableName || !*tableName) return nullptr;
  ZSqlSchemaEntry* e = db.FindSchemaEntry(tableName);
  if (!e || std::strcmp(e->type.Data(), "table") != 0) return nullptr;
  if (db.RefusedForTriggers(tableName)) return nullptr;
  b.slots = db.schemaCount + 1;
  if (!db.LoadTableRows(&b.tables, &b.count)) return nullptr;
  for (int32_t i = 0; i < b.count; ++i) {
    if (std::strcmp(b.tables[i].name.Data(), tableName) == 0) return &b.tables[i];
  }
  return nullptr;
}

void Advance(int32_t& counter) { counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1); }

bool RowMeetsChecks(const ZSqlCheckSet& checks, const ZSqlStoredRow& row) {
  return checks.Empty() || checks.Test(row.values, row.valueCount) == kSqlCheckPass;
}

}  // namespace

bool ZSQLite::InsertRows(const char* tableName, const int64_t* rowids, const ZSqlValue* values, int32_t rowCount,
                         int32_t columnCount, int32_t* done) {
  if (done) *done = 0;
  if (rowCount < 0 || columnCount < 0 || columnCount > kSqlMaxValues) return false;
  if (rowCount > 0 && columnCount > 0 && !values) return false;
  // Page edits first; the rebuild below takes what they cannot.
  bool refused = false;
  if (EditRows(kSqlEditInsert, tableName, rowids, nullptr, values, rowCount, columnCount, &refused)) {
    if (done) *done = rowCount;
    return true;
  }
  if (refused) return false;
  Batch b;
  ZSqlTableRows* t = OpenBatch(*this, tableName, b);
  if (!t) return false;
  ZSqlCheckSet checks;
  checks.Prepare(t->name.Data(), t->sql.Data());
  ZSqlSequence sequence;
  const bool autoincrement = SqlTextHasAutoincrement(t->sql.Data());
  if (autoincrement && !SqlSequenceFind(b.tables, b.count, t->name.Data(), &sequence)) {
    lastError = "AUTOINCREMENT table but no sqlite_sequence table: insert refused";
    return false;
  }
  int32_t applied = 0;
  bool all = true;
  for (int32_t r = 0; r < rowCount; ++r) {
    const ZSqlValue* row = values + static_cast<int64_t>(r) * columnCount;
    int64_t rowid = rowids ? rowids[r] : 0;
    if (rowid < 1) {
      // As Insert: the INTEGER PRIMARY KEY value when given and >= 1, else
      // one past the largest rowid.
      if (t->rowidColumn >= 0 && t->rowidColumn < columnCount && row[t->rowidColumn].type == kSqlInteger &&
          row[t->rowidColumn].integer >= 1) {
        rowid = row[t->rowidColumn].integer;
      } else {
        // AUTOINCREMENT goes past every rowid the table ever had.
        int64_t last = t->rowCount > 0 && t->rows[t->rowCount - 1].rowid >= 1 ? t->rows[t->rowCount - 1].rowid : 0;
        if (autoincrement && sequence.seq > last) last = sequence.seq;
        if (last == INT64_MAX) {
          all = false;
          break;
        }
        rowid = last + 1;
      }
    }
    bool found = false;
    int32_t pos = t->FindRowid(rowid, &found);
    if (found || !t->InsertAt(pos, rowid, row, columnCount)) {
      all = false;
      break;
    }
    if (autoincrement && !SqlSequenceRecord(&sequence, t->name.Data(), rowid)) return false;
    // A row that breaks a CHECK (or one we cannot evaluate) refuses the
    // whole statement: nothing is rebuilt, so nothing is written.
    if (!RowMeetsChecks(checks, t->rows[pos])) return false;
    ++applied;
  }
  if (applied == 0) return all && rowCount == 0;
  Advance(changeCounter);
  if (!RebuildAndInstall(b.tables, b.count)) return false;
  if (done) *done = applied;
  return all;
}

bool ZSQLite::UpdateRows(const char* tableName, const int64_t* rowids, const int64_t* newRowids,
                         const ZSqlValue* values, int32_t rowCount, int32_t columnCount, int32_t* done) {
  if (done) *done = 0;
  if (rowCount < 0 || columnCount < 1 || columnCount > kSqlMaxValues || (rowCount > 0 && (!values || !rowids))) {
    return false;
  }
  bool refused = false;
  if (EditRows(kSqlEditUpdate, tableName, rowids, newRowids, values, rowCount, columnCount, &refused)) {
    if (done) *done = rowCount;
    return true;
  }
  if (refused) return false;
  Batch b;
  ZSqlTableRows* t = OpenBatch(*this, tableName, b);
  if (!t) return false;
  ZSqlCheckSet checks;
  checks.Prepare(t->name.Data(), t->sql.Data());
  ZSqlSequence sequence;
  const bool autoincrement = SqlTextHasAutoincrement(t->sql.Data());
  if (autoincrement && !SqlSequenceFind(b.tables, b.count, t->name.Data(), &sequence)) {
    lastError = "AUTOINCREMENT table but no sqlite_sequence table: insert refused";
    return false;
  }
  int32_t applied = 0;
  bool all = true;
  for (int32_t r = 0; r < rowCount; ++r) {
    const ZSqlValue* row = values + static_cast<int64_t>(r) * columnCount;
    int64_t target = newRowids ? newRowids[r] : rowids[r];
    bool found = false;
    int32_t pos = t->FindRowid(rowids[r], &found);
    if (!found) {
      all = false;
      break;
    }
    if (target == rowids[r]) {
      if (!t->ReplaceAt(pos, row, columnCount)) {
        all = false;
        break;
      }
      if (!RowMeetsChecks(checks, t->rows[pos])) return false;
    } else {
      // The row moves: its new rowid must be free now.
      bool taken = false;
      t->FindRowid(target, &taken);
      if (taken || target < 1) {
        all = false;
        break;
      }
      t->RemoveAt(pos);
      int32_t at = t->FindRowid(target, &taken);
      if (!t->InsertAt(at, target, row, columnCount)) {
        all = false;
        break;
      }
      if (!RowMeetsChecks(checks, t->rows[at])) return false;
    }
    ++applied;
  }
  if (applied == 0) return all && rowCount == 0;
  Advance(changeCounter);
  if (!RebuildAndInstall(b.tables, b.count)) return false;
  if (done) *done = applied;
  return all;
}

bool ZSQLite::DeleteRows(const char* tableName, const int64_t* rowids, int32_t rowCount, int32_t* done) {
  if (done) *done = 0;
  if (rowCount < 0 || (rowCount > 0 && !rowids)) return false;
  if (EditRows(kSqlEditDelete, tableName, rowids, nullptr, nullptr, rowCount, 0)) {
    if (done) *done = rowCount;
    return true;
  }
  Batch b;
  ZSqlTableRows* t = OpenBatch(*this, tableName, b);
  if (!t) return false;
  int32_t applied = 0;
  bool all = true;
  if (rowCount > 0 && t->rowCount > 0) {
    // Mark first, then compact once: removing rows one by one would move the
    // rest of the table for every row.
    uint8_t* gone = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(t->rowCount)));
    if (!gone) return false;
    std::memset(gone, 0, static_cast<size_t>(t->rowCount));
    for (int32_t r = 0; r < rowCount; ++r) {
      bool found = false;
      int32_t pos = t->FindRowid(rowids[r], &found);
      if (!found || gone[pos]) {
        all = false;
        break;
      }
      gone[pos] = 1;
      ++applied;
    }
    // One compaction pass; the removed rows' values are released the way
    // ZSqlTableRows allocates them.
    int32_t kept = 0;
    for (int32_t i = 0; i < t->rowCount; ++i) {
      if (gone[i]) {
        delete[] t->rows[i].values;
        continue;
      }
      t->rows[kept++] = t->rows[i];
    }
    t->rowCount = kept;
    ZFree(gone);
  } else if (rowCount > 0) {
    all = false;
  }
  if (applied == 0) return all && rowCount == 0;
  Advance(changeCounter);
  if (!RebuildAndInstall(b.tables, b.count)) return false;
  if (done) *done = applied;
  return all;
}

}  // namespace zulvar
