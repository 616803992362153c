// The verdict on a row before the storage layer writes it.
//
// sqlite3 re-evaluates a table's CHECK constraints when it verifies a file
// and reports a row that breaks one as damage, so no row may be stored that
// breaks one. Judging a CHECK means evaluating an SQL expression, which is
// the SQL layer's work: the storage change functions (ZSQLite::InsertRows,
// UpdateRows, EditRows, Insert, Update, AlterAddColumn) take a ZSqlRowCheck
// from their caller and ask it about each row they are about to store. The
// storage layer knows where a table's CHECK constraints are written (its
// schema text), never what they mean.
//
// A caller that hands down no check (null) gets ZSqlNoRowCheck: rows of a
// table with a CHECK constraint are refused, since nothing here can tell a
// row that keeps it from one that breaks it; rows of other tables pass.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

struct ZSqlTableDef;

// The table a row is judged for: its name as the schema holds it and the
// CREATE TABLE text the row will be stored under (which, during ALTER TABLE
// ADD COLUMN, is not yet the schema's). Only the constraints written inside
// [spanStart, spanEnd) of the text take part: a new column's definition
// brings its own CHECKs, which must hold on every existing row, while the
// table's older ones were judged when those rows were written.
struct ZSqlCheckedTable {
  const char* name = nullptr;
  const char* sql = nullptr;
  int32_t spanStart = 0;
  int32_t spanEnd = INT32_MAX;
};

// The terms an index on expressions or with a WHERE clause (one the storage
// layer cannot derive from the rows itself) may have here.
constexpr int32_t kSqlMaxIndexTerms = 16;

// One row's entry in such an index, as sqlite3 would hold it.
struct ZSqlIndexEntry {
  bool included = false;  // false: a partial index whose WHERE is not true on the row holds no entry
  bool unique = false;    // CREATE UNIQUE INDEX
  int32_t count = 0;      // terms, 1..kSqlMaxIndexTerms
  ZSqlValue keys[kSqlMaxIndexTerms];        // each term's value on the row
  int8_t collation[kSqlMaxIndexTerms] = {};  // kCollate*: the order the term sorts in
  bool desc[kSqlMaxIndexTerms] = {};
};

class ZSqlRowCheck {
 public:
  virtual ~ZSqlRowCheck() = default;
  // True when the row may be stored: values[k] is column k as it will be
  // stored (the rowid column holding the rowid), columns past `count` are
  // NULL. False refuses the row; *why (when given) then receives the reason
  // in sqlite3's words ("CHECK constraint failed: <expression>"). Called
  // once per row, many rows in a row for one table: an implementation keeps
  // what it prepared for the last table it was asked about.
  virtual bool Allows(const ZSqlCheckedTable& table, const ZSqlValue* values, int32_t count, ZString* why) = 0;
  // The entry the index of CREATE INDEX text indexSql holds for a row of
  // the table (values as for Allows), which the storage layer keeps up to
  // date when it cannot derive it itself: evaluating the terms and the WHERE
  // clause is the SQL layer's work. False, *why saying so, when the index
  // cannot be evaluated exactly here: the change is then refused. The
  // storage layer alone evaluates nothing (this default).
  virtual bool IndexEntry(const ZSqlCheckedTable& table, const char* indexSql, const ZSqlValue* values,
                          int32_t count, ZSqlIndexEntry* out, ZString* why);
};

// A copy of the table an implementation last prepared for, to tell whether
// the next question is about the same one.
struct ZSqlCheckedTableCopy {
  bool taken = false;
  ZString name;
  ZString sql;
  int32_t spanStart = 0;
  int32_t spanEnd = 0;
  bool Matches(const ZSqlCheckedTable& table) const;
  void Take(const ZSqlCheckedTable& table);
};

// True when the definition has a CHECK constraint written inside
// [spanStart, spanEnd), or one whose place could not be recorded (which
// may be anywhere).
bool SqlHasCheckIn(const ZSqlTableDef& def, int32_t spanStart, int32_t spanEnd);

// The check of a caller that handed down none.
class ZSqlNoRowCheck final : public ZSqlRowCheck {
 public:
  bool Allows(const ZSqlCheckedTable& table, const ZSqlValue* values, int32_t count, ZString* why) override;

 private:
  ZSqlCheckedTableCopy last_;
  bool refuses_ = false;  // last_ has a CHECK in its span
};

// The check a change function asks: the caller's, or `fallback` for none.
inline ZSqlRowCheck& SqlRowCheckOr(ZSqlRowCheck* check, ZSqlNoRowCheck& fallback) {
  return check != nullptr ? *check : fallback;
}

}  // namespace zulvar
