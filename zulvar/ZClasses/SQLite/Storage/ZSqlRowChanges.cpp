// Row changes of one SQL statement as a batch. They are first done as edits
// of the pages that hold the rows (EditRows); what the editor does not take
// goes the old way: the tables are materialised once, every row change is
// applied to the materialised rows, and the image is rebuilt once.
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlRowCheck.h"
#include "ZClasses/SQLite/Storage/ZSqlRowFeed.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"
#include "ZClasses/SQLite/Storage/ZSqlStoredIndexes.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"
#include "ZClasses/SQLite/Storage/ZSqlTreeRebuild.h"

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
  if (!db.IsOpen() || !tableName || !*tableName) return nullptr;
  ZSqlSchemaEntry* e = db.FindSchemaEntry(tableName);
  if (!e || std::strcmp(e->type.Data(), "table") != 0) return nullptr;
  if (db.RefusedForTriggers(tableName)) return nullptr;
  b.slots = db.SchemaCount() + 1;
  // Only the table itself (and the counters of an AUTOINCREMENT table):
  // nothing else is rebuilt.
  const char* only[2] = {e->name.Data(), "sqlite_sequence"};
  if (!db.LoadTableRows(&b.tables, &b.count, only, SqlTextHasAutoincrement(e->sql.Data()) ? 2 : 1)) return nullptr;
  for (int32_t i = 0; i < b.count; ++i) {
    if (std::strcmp(b.tables[i].name.Data(), tableName) == 0) return &b.tables[i];
  }
  return nullptr;
}

// A positive rowid no row of t has, drawn from a xorshift sequence; false
// when 100 draws found none (sqlite3 gives up after as many).
bool RandomFreeRowid(const ZSqlTableRows& t, uint64_t* state, int64_t* rowid) {
  for (int32_t tries = 0; tries < 100; ++tries) {
    uint64_t x = *state ? *state : 0x2545F4914F6CDD1DULL;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    const int64_t candidate = static_cast<int64_t>(x >> 1);
    bool found = false;
    if (candidate < 1) continue;
    t.FindRowid(candidate, &found);
    if (!found) {
      *rowid = candidate;
      return true;
    }
  }
  return false;
}

// A row the caller's row check allows; otherwise lastError says which CHECK
// and why.
bool RowMeetsChecks(ZSQLite& db, ZSqlRowCheck& check, const ZSqlTableRows& t, const ZSqlStoredRow& row) {
  ZSqlCheckedTable table;
  table.name = t.name.Data();
  table.sql = t.sql.Data();
  return check.Allows(table, row.values, row.valueCount, &db.ErrorText());
}

// sqlite3's words for a rowid that is taken.
bool RowidTaken(ZSQLite& db, const ZSqlTableRows& t) {
  db.ErrorText() = "UNIQUE constraint failed: ";
  db.ErrorText().Append(t.name);
  db.ErrorText().AppendChar('.');
  if (t.rowidColumn >= 0 && t.rowidColumn < t.columnCount) db.ErrorText().Append(t.columnNames[t.rowidColumn]);
  else db.ErrorText().AppendCStr("rowid");
  return false;
}

// Row-by-row UNIQUE checking costs the table's rows for every changed row;
// past this many comparisons a batch is checked on its final keys only.
constexpr int64_t kSqlRowByRowUniqueLimit = 50000000;

// The UNIQUE groups of a table as the batch checks them: column positions
// and the collation each column compares under.
struct UniqueGroups {
  int32_t count = 0;
  int32_t size[kSqlMaxUniqueSets] = {};
  int32_t column[kSqlMaxUniqueSets][kSqlMaxSetColumns] = {};
  int8_t collation[kSqlMaxUniqueSets][kSqlMaxSetColumns] = {};
};

// The table's UNIQUE and PRIMARY KEY groups and its UNIQUE indexes on
// plain columns (the rowid column aside: its rowids are checked anyway).
void CollectUniqueGroups(ZSQLite& db, const ZSqlTableRows& t, const ZSqlTableDef* def, UniqueGroups* g) {
  if (def == nullptr) return;
  for (int32_t i = 0; i < def->uniqueCount && g->count < kSqlMaxUniqueSets; ++i) {
    const ZSqlUniqueSet& u = def->unique[i];
    if (u.count == 1 && u.columns[0] == t.rowidColumn) continue;
    // Under a collation the engine lacks, equal keys are not known: the
    // rebuild refuses such a table's changes, saying so.
    bool known = true;
    for (int32_t k = 0; k < u.count; ++k) {
      g->column[g->count][k] = u.columns[k];
      g->collation[g->count][k] = UniqueSetCollation(*def, u, k);
      known = known && g->collation[g->count][k] != kCollateUnknown;
    }
    if (known) g->size[g->count++] = u.count;
  }
  ZString* names = new (std::nothrow) ZString[kSqlMaxSetColumns];
  if (names == nullptr) return;
  for (int32_t i = 0; i < db.SchemaCount() && g->count < kSqlMaxUniqueSets; ++i) {
    const ZSqlSchemaEntry& e = ZSqlStateParts::Schema(db).schema[i];
    if (std::strcmp(e.type.Data(), "index") != 0 || std::strcmp(e.tbl_name.Data(), t.name.Data()) != 0 ||
        e.sql.IsEmpty()) {
      continue;
    }
    bool unique = false;
    bool desc[kSqlMaxSetColumns];
    int8_t collation[kSqlMaxSetColumns];
    if (!IndexTextIsBuildable(e.sql.Data(), &unique, desc, collation, kSqlMaxSetColumns) || !unique) continue;
    const int32_t n = ParseIndexColumns(e.sql.Data(), names, kSqlMaxSetColumns);
    bool ok = n >= 1 && n <= kSqlMaxSetColumns;
    for (int32_t k = 0; ok && k < n; ++k) {
      int32_t c = -1;
      for (int32_t j = 0; j < def->columnCount && c < 0; ++j) {
        if (SqlNameEqualsNoCase(def->columns[j].name.Data(), names[k].Data())) c = j;
      }
      ok = c >= 0;
      if (ok) {
        g->column[g->count][k] = c;
        g->collation[g->count][k] = collation[k] == -2 ? def->columns[c].collation : collation[k];
      }
    }
    if (ok) g->size[g->count++] = n;
  }
  delete[] names;
}

// False (lastError in sqlite3's words) when the row at pos has the key of
// another row in one of the groups; a key holding a NULL never conflicts.
bool RowKeysFree(ZSQLite& db, const ZSqlTableRows& t, const ZSqlTableDef* def, const UniqueGroups& g, int32_t pos) {
  static const ZSqlValue kNull;
  auto value = [&](const ZSqlStoredRow& row, int32_t c) -> const ZSqlValue& {
    return c < row.valueCount ? row.values[c] : kNull;
  };
  const ZSqlStoredRow& mine = t.rows[pos];
  for (int32_t s = 0; s < g.count; ++s) {
    bool hasNull = false;
    for (int32_t k = 0; k < g.size[s]; ++k) hasNull = hasNull || value(mine, g.column[s][k]).type == kSqlNull;
    if (hasNull) continue;
    for (int32_t r = 0; r < t.rowCount; ++r) {
      if (r == pos) continue;
      bool same = true;
      for (int32_t k = 0; k < g.size[s] && same; ++k) {
        const ZSqlValue& other = value(t.rows[r], g.column[s][k]);
        same = other.type != kSqlNull &&
               CompareValuesCollated(value(mine, g.column[s][k]), other, g.collation[s][k]) == 0;
      }
      if (!same) continue;
      db.ErrorText() = "UNIQUE constraint failed: ";
      for (int32_t k = 0; k < g.size[s]; ++k) {
        if (k) db.ErrorText().AppendCStr(", ");
        db.ErrorText().Append(t.name);
        db.ErrorText().AppendChar('.');
        db.ErrorText().Append(def->columns[g.column[s][k]].name);
      }
      return false;
    }
  }
  return true;
}

// The UNIQUE groups a batch checks row by row, in its order, as sqlite3
// checks them and in its words. Row-by-row checking costs the table's rows
// for every changed row: past the bound there are none, and the rebuild's
// final check still refuses equal keys (without naming them).
class RowByRowKeys {
 public:
  RowByRowKeys(ZSQLite& db, const ZSqlTableRows& t, const ZSqlTableDef* def, int64_t comparisons) {
    if (comparisons > kSqlRowByRowUniqueLimit) return;
    groups_ = new (std::nothrow) UniqueGroups();
    if (groups_ != nullptr) CollectUniqueGroups(db, t, def, groups_);
  }
  ~RowByRowKeys() { delete groups_; }
  RowByRowKeys(const RowByRowKeys&) = delete;
  RowByRowKeys& operator=(const RowByRowKeys&) = delete;
  // False (lastError set) when the row at pos has another row's key.
  bool Free(ZSQLite& db, const ZSqlTableRows& t, const ZSqlTableDef* def, int32_t pos) const {
    return groups_ == nullptr || RowKeysFree(db, t, def, *groups_, pos);
  }

 private:
  UniqueGroups* groups_ = nullptr;
};

// The NOT NULL and STRICT type rules on a changed row, in sqlite3's words:
// the rebuild refuses such a row too, but cannot say why.
bool RowMeetsColumnRules(ZSQLite& db, const ZSqlTableRows& t, const ZSqlTableDef* def, const ZSqlStoredRow& row) {
  if (def == nullptr) return true;
  for (int32_t c = 0; c < def->columnCount; ++c) {
    if (c == t.rowidColumn) continue;
    const uint8_t type = c < row.valueCount ? row.values[c].type : static_cast<uint8_t>(kSqlNull);
    if (def->columns[c].notNull && type == kSqlNull) {
      db.ErrorText() = "NOT NULL constraint failed: ";
      db.ErrorText().Append(t.name);
      db.ErrorText().AppendChar('.');
      db.ErrorText().Append(def->columns[c].name);
      return false;
    }
    if (!def->strict || type == kSqlNull) continue;
    const char* declared = def->columns[c].type.Data();
    bool fits = true;
    if (SqlNameEqualsNoCase(declared, "int") || SqlNameEqualsNoCase(declared, "integer")) fits = type == kSqlInteger;
    else if (SqlNameEqualsNoCase(declared, "real")) fits = type == kSqlInteger || type == kSqlReal;
    else if (SqlNameEqualsNoCase(declared, "text")) fits = type == kSqlText;
    else if (SqlNameEqualsNoCase(declared, "blob")) fits = type == kSqlBlob;
    if (!fits) {
      static const char* const kTypeNames[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
      db.ErrorText() = "cannot store ";
      db.ErrorText().AppendCStr(kTypeNames[type <= kSqlBlob ? type : 0]);
      db.ErrorText().AppendCStr(" value in ");
      db.ErrorText().Append(def->columns[c].type);
      db.ErrorText().AppendCStr(" column ");
      db.ErrorText().Append(t.name);
      db.ErrorText().AppendChar('.');
      db.ErrorText().Append(def->columns[c].name);
      return false;
    }
  }
  return true;
}

// Page edits first; the rebuild takes what they leave. 1: the editor
// applied every row; 0: the rows go to the rebuild; -1: refused, because a
// read met damage or the rows break a UNIQUE index (no rebuild takes them
// either), lastError saying so.
int32_t EditFirst(ZSQLite& db, int32_t kind, const char* tableName, ZSqlRowFeed& rows, ZSqlRowCheck* check,
                  int32_t* done) {
  bool refused = false;
  if (db.EditRows(kind, tableName, rows, check, &refused)) {
    if (done) *done = static_cast<int32_t>(rows.Count());
    return 1;
  }
  return db.DamagedPage() != 0 || refused ? -1 : 0;
}

// The sqlite_sequence row an AUTOINCREMENT table's batch keeps up; false,
// saying why, when the file has no sqlite_sequence table.
bool FindSequence(ZSQLite& db, const Batch& b, const ZSqlTableRows& t, ZSqlSequence* sequence) {
  if (SqlSequenceFind(b.tables, b.count, t.name.Data(), sequence)) return true;
  db.ErrorText() = "AUTOINCREMENT table but no sqlite_sequence table: insert refused";
  return false;
}

// A rebuild that fails without a word: with rows that pass the column rules
// above, and indexes the rows give or whose refusal says why, what is left
// is two equal keys in a unique index in a batch past the row-by-row bound.
bool RebuildOrSayWhy(ZSQLite& db, ZSqlTableRows* tables, int32_t count, const ZSqlTableRows& changed,
                     const ZSqlTableRows* sequence) {
  if (SqlInstallTrees(db, tables, count, changed, sequence)) return true;
  if (db.ErrorText().IsEmpty()) {
    db.ErrorText() = "UNIQUE constraint failed: two rows of table ";
    db.ErrorText().Append(changed.name);
    db.ErrorText().AppendCStr(" would have equal keys in one of its UNIQUE or PRIMARY KEY indexes");
  }
  return false;
}

// The definition a batch checks its rows against; null when the text does
// not parse (the rebuild then refuses on its own).
struct TableDefHolder {
  ZSqlTableDef* def = nullptr;
  TableDefHolder(const ZSQLite& st, const char* sql) {
    def = new (std::nothrow) ZSqlTableDef();
    if (def && !st.TableDef(sql, def)) {
      delete def;
      def = nullptr;
    }
  }
  ~TableDefHolder() { delete def; }
};

bool NoteFound(int64_t, const ZSqlValue*, int32_t, void* context) {
  *static_cast<bool*>(context) = true;
  return true;
}

// The rebuild of a batch was refused because its table is too large to
// hold (a file read as needed): the verdict it would have given on the
// batch's first row, where that needs no other row (a rowid the table has,
// looked up; a CHECK; the column rules), keeps sqlite3's words. True when
// the first row is refused (lastError says why); else the refusal stands.
bool FirstRowRefused(ZSQLite& db, bool update, const char* tableName, const int64_t* rowids,
                     const int64_t* newRowids, const ZSqlValue* values, int32_t rowCount, int32_t columnCount,
                     ZSqlRowCheck* check) {
  static const char kTooLarge[] = "is too large to rebuild in memory";
  const int32_t tail = static_cast<int32_t>(sizeof(kTooLarge) - 1);
  if (rowCount < 1 || db.ErrorText().Length() < tail ||
      std::strcmp(db.ErrorText().Data() + db.ErrorText().Length() - tail, kTooLarge) != 0)
    return false;
  const ZSqlSchemaEntry* e = db.FindSchemaEntry(tableName);
  if (e == nullptr || e->rootpage < 2 || SqlTextHasAutoincrement(e->sql.Data())) return false;
  const ZString tooLarge = db.ErrorText();
  TableDefHolder rules(db, e->sql.Data());
  if (rules.def == nullptr || rules.def->withoutRowid || rules.def->hasGenerated) return false;
  ZSqlTableRows* probe = new (std::nothrow) ZSqlTableRows;
  if (probe == nullptr) return false;
  probe->SetDefinition(e->name.Data(), e->sql.Data(), &db);
  // The rowid as the rebuild picks it: an inserted row's given one, else
  // its INTEGER PRIMARY KEY value when it is an integer, else one past the
  // largest; an updated row's new one (checked free when it moves).
  int64_t rowid = rowids ? rowids[0] : 0;
  bool known = rowid >= 1;
  if (!update && !known && probe->rowidColumn >= 0 && probe->rowidColumn < columnCount &&
      values[probe->rowidColumn].type == kSqlInteger) {
    rowid = values[probe->rowidColumn].integer;
    known = true;
  }
  bool judged = true, refused = false;
  if (update) {
    bool found = false;
    judged = db.LookupRowid(tableName, rowid, NoteFound, &found) && found;
    int64_t target = newRowids ? newRowids[0] : rowid;
    if (judged && target != rowid) {
      found = false;
      judged = db.LookupRowid(tableName, target, NoteFound, &found);
      if (judged && found) refused = !RowidTaken(db, *probe);
    }
    rowid = target;
  } else if (known) {
    bool found = false;
    judged = db.LookupRowid(tableName, rowid, NoteFound, &found);
    if (judged && found) refused = !RowidTaken(db, *probe);
  } else {
    int64_t last = SqlEditLastRowid(db, e->rootpage);
    judged = last >= 0 && last < INT64_MAX;
    rowid = last + 1;
  }
  if (judged && !refused && probe->InsertAt(0, rowid, values, columnCount)) {
    ZSqlNoRowCheck none;
    refused = !RowMeetsChecks(db, SqlRowCheckOr(check, none), *probe, probe->rows[0]) ||
              !RowMeetsColumnRules(db, *probe, rules.def, probe->rows[0]);
  }
  if (!refused) db.SetLastError(tooLarge);
  delete probe;
  return refused;
}

}  // namespace

bool ZSQLite::InsertRows(const char* tableName, const int64_t* rowids, const ZSqlValue* values, int32_t rowCount,
                         int32_t columnCount, int32_t* done, ZSqlRowCheck* check) {
  if (done) *done = 0;
  if (rowCount < 0 || columnCount < 0 || columnCount > kSqlMaxValues) return false;
  if (rowCount > 0 && columnCount > 0 && !values) return false;
  ZSqlArrayFeed feed(rowids, nullptr, values, rowCount, columnCount);
  int32_t edited = EditFirst(*this, kSqlEditInsert, tableName, feed, check, done);
  if (edited != 0) return edited > 0;
  Batch b;
  ZSqlTableRows* t = OpenBatch(*this, tableName, b);
  if (!t) {
    FirstRowRefused(*this, false, tableName, rowids, nullptr, values, rowCount, columnCount, check);
    return false;
  }
  ZSqlNoRowCheck none;
  ZSqlRowCheck& checks = SqlRowCheckOr(check, none);
  TableDefHolder rules(*this, t->sql.Data());
  ZSqlSequence sequence;
  const bool autoincrement = SqlTextHasAutoincrement(t->sql.Data());
  if (autoincrement && !FindSequence(*this, b, *t, &sequence)) return false;
  int32_t applied = 0;
  bool all = true;
  // Each new row's keys against the rows there at that moment.
  const RowByRowKeys keys(*this, *t, rules.def, static_cast<int64_t>(t->rowCount + rowCount) * rowCount);
  uint64_t rowidDraw = static_cast<uint64_t>(t->rowCount) * 0x9E3779B97F4A7C15ULL + static_cast<uint32_t>(ChangeCounter());
  for (int32_t r = 0; r < rowCount; ++r) {
    const ZSqlValue* row = values + static_cast<int64_t>(r) * columnCount;
    int64_t rowid = rowids ? rowids[r] : 0;
    if (rowid < 1) {
      // The INTEGER PRIMARY KEY value when it is an integer (zero and
      // negative ones too, as in sqlite3), else one past the largest rowid
      // (1 for an empty table).
      if (t->rowidColumn >= 0 && t->rowidColumn < columnCount && row[t->rowidColumn].type == kSqlInteger) {
        rowid = row[t->rowidColumn].integer;
      } else {
        int64_t last = t->rowCount > 0 ? t->rows[t->rowCount - 1].rowid : 0;
        // AUTOINCREMENT goes past every rowid the table ever had, and
        // never below 1.
        if (autoincrement && last < 0) last = 0;
        if (autoincrement && sequence.seq > last) last = sequence.seq;
        if (last == INT64_MAX && autoincrement) {
          lastError = "database or disk is full (no rowid is left above the largest one)";
          return false;
        }
        if (last == INT64_MAX) {
          // sqlite3 then tries random unused rowids; so do we.
          if (!RandomFreeRowid(*t, &rowidDraw, &rowid)) {
            lastError = "database or disk is full (no unused rowid found)";
            return false;
          }
        } else {
          rowid = last + 1;
        }
      }
    }
    bool found = false;
    int32_t pos = t->FindRowid(rowid, &found);
    if (found) return RowidTaken(*this, *t);
    if (!t->InsertAt(pos, rowid, row, columnCount)) {
      all = false;
      break;
    }
    if (autoincrement && !SqlSequenceRecord(&sequence, t->name.Data(), rowid)) return false;
    // A row that breaks a CHECK (or one we cannot evaluate) refuses the
    // whole statement: nothing is rebuilt, so nothing is written.
    if (!RowMeetsChecks(*this, checks, *t, t->rows[pos])) return false;
    if (!RowMeetsColumnRules(*this, *t, rules.def, t->rows[pos])) return false;
    if (!keys.Free(*this, *t, rules.def, pos)) return false;
    ++applied;
  }
  if (applied == 0) return all && rowCount == 0;
  if (!SqlRecomputeStoredIndexes(*this, *t, checks)) return false;
  AdvanceHeaderCounters(false);
  if (!RebuildOrSayWhy(*this, b.tables, b.count, *t, autoincrement ? sequence.table : nullptr)) return false;
  if (done) *done = applied;
  return all;
}

bool ZSQLite::UpdateRows(const char* tableName, const int64_t* rowids, const int64_t* newRowids,
                         const ZSqlValue* values, int32_t rowCount, int32_t columnCount, int32_t* done,
                         ZSqlRowCheck* check) {
  if (done) *done = 0;
  if (rowCount < 0 || columnCount < 1 || columnCount > kSqlMaxValues || (rowCount > 0 && (!values || !rowids))) {
    return false;
  }
  ZSqlArrayFeed feed(rowids, newRowids, values, rowCount, columnCount);
  return UpdateRows(tableName, feed, done, check);
}

bool ZSQLite::UpdateRows(const char* tableName, ZSqlRowFeed& rows, int32_t* done, ZSqlRowCheck* check) {
  if (done) *done = 0;
  const int64_t rowCount = rows.Count();
  if (rowCount < 0 || rowCount > INT32_MAX) return false;
  int32_t edited = EditFirst(*this, kSqlEditUpdate, tableName, rows, check, done);
  if (edited != 0) return edited > 0;
  if (!rows.Rewind()) return false;
  Batch b;
  ZSqlTableRows* t = OpenBatch(*this, tableName, b);
  if (!t) {
    // The statement's first row, read again from the feed.
    ZSqlFedRow first;
    if (rows.Rewind() && rows.Next(&first) && first.values != nullptr) {
      FirstRowRefused(*this, true, tableName, &first.rowid, &first.newRowid, first.values, 1, first.count, check);
    }
    return false;
  }
  ZSqlNoRowCheck none;
  ZSqlRowCheck& checks = SqlRowCheckOr(check, none);
  TableDefHolder rules(*this, t->sql.Data());
  ZSqlSequence sequence;
  const bool autoincrement = SqlTextHasAutoincrement(t->sql.Data());
  if (autoincrement && !FindSequence(*this, b, *t, &sequence)) return false;
  int32_t applied = 0;
  bool all = true;
  const RowByRowKeys keys(*this, *t, rules.def, static_cast<int64_t>(t->rowCount) * rowCount);
  ZSqlDerivedUniqueKeys* derived = nullptr;
  if (rowCount > 1 && static_cast<int64_t>(t->rowCount) * rowCount <= kSqlRowByRowUniqueLimit) {
    derived = new (std::nothrow) ZSqlDerivedUniqueKeys();
    if (derived == nullptr || !derived->Collect(*this, *t, checks)) {
      delete derived;
      return false;
    }
  }
  struct DerivedHolder {
    ZSqlDerivedUniqueKeys* u;
    ~DerivedHolder() { delete u; }
  } holdDerived{derived};
  ZSqlFedRow fed;
  while (rows.Next(&fed)) {
    const ZSqlValue* row = fed.values;
    const int32_t columnCount = fed.count;
    if (row == nullptr || columnCount < 1) {
      all = false;
      break;
    }
    const int64_t rowid = fed.rowid;
    int64_t target = fed.newRowid;
    bool found = false;
    int32_t pos = t->FindRowid(rowid, &found);
    if (!found) {
      all = false;
      break;
    }
    if (target == rowid) {
      if (!t->ReplaceAt(pos, row, columnCount)) {
        all = false;
        break;
      }
      if (!RowMeetsChecks(*this, checks, *t, t->rows[pos])) return false;
      if (!RowMeetsColumnRules(*this, *t, rules.def, t->rows[pos])) return false;
      if (!keys.Free(*this, *t, rules.def, pos)) return false;
      if (derived != nullptr && !derived->RowFree(*this, *t, checks, pos, rowid)) return false;
    } else {
      // The row moves: its new rowid must be free now.
      bool taken = false;
      t->FindRowid(target, &taken);
      if (taken) return RowidTaken(*this, *t);
      t->RemoveAt(pos);
      int32_t at = t->FindRowid(target, &taken);
      if (!t->InsertAt(at, target, row, columnCount)) {
        all = false;
        break;
      }
      if (!RowMeetsChecks(*this, checks, *t, t->rows[at])) return false;
      if (!RowMeetsColumnRules(*this, *t, rules.def, t->rows[at])) return false;
      if (!keys.Free(*this, *t, rules.def, at)) return false;
      if (derived != nullptr && !derived->RowFree(*this, *t, checks, at, rowid)) return false;
    }
    ++applied;
  }
  if (rows.Failed()) return false;
  if (applied == 0) return all && rowCount == 0;
  if (!SqlRecomputeStoredIndexes(*this, *t, checks)) return false;
  AdvanceHeaderCounters(false);
  if (!RebuildOrSayWhy(*this, b.tables, b.count, *t, nullptr)) return false;
  if (done) *done = applied;
  return all;
}

bool ZSQLite::DeleteRows(const char* tableName, const int64_t* rowids, int32_t rowCount, int32_t* done) {
  if (done) *done = 0;
  if (rowCount < 0 || (rowCount > 0 && !rowids)) return false;
  ZSqlArrayFeed feed(rowids, nullptr, nullptr, rowCount, 0);
  return DeleteRows(tableName, feed, done);
}

bool ZSQLite::DeleteRows(const char* tableName, ZSqlRowFeed& rows, int32_t* done) {
  if (done) *done = 0;
  const int64_t rowCount = rows.Count();
  if (rowCount < 0 || rowCount > INT32_MAX) return false;
  int32_t edited = EditFirst(*this, kSqlEditDelete, tableName, rows, nullptr, done);
  if (edited != 0) return edited > 0;
  if (!rows.Rewind()) return false;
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
    ZSqlFedRow fed;
    while (rows.Next(&fed)) {
      bool found = false;
      int32_t pos = t->FindRowid(fed.rowid, &found);
      if (!found || gone[pos]) {
        all = false;
        break;
      }
      gone[pos] = 1;
      ++applied;
    }
    if (rows.Failed()) {
      ZFree(gone);
      return false;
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
  if (!SqlDropGoneIndexEntries(*t)) return false;
  AdvanceHeaderCounters(false);
  if (!SqlInstallTrees(*this, b.tables, b.count, *t, nullptr)) return false;
  if (done) *done = applied;
  return all;
}

}  // namespace zulvar
