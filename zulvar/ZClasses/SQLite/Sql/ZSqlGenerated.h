// VIRTUAL generated columns, computed as their rows are read.
//
// A VIRTUAL column (AS (expression) without STORED) has no value in the
// stored records: the storage reads hand it over as NULL at its declared
// place, and the statement layer computes it from the row before any test
// or output sees the row. Its expression is computed here when it is in
// this grammar:
//   operand := literal | column | lower(expr) | upper(expr) | ( expr )
//   expr    := operand { (* | /) operand } { (+ | -) ... }
// with sqlite3's arithmetic (ZSqlArithmetic.h) and lower()/upper() folding
// ASCII letters, as a stock sqlite3 build does; a column may be another
// generated column. The value then takes the column's declared affinity,
// as sqlite3 gives it. A statement that would read a column whose
// expression is outside this grammar is refused, naming the column.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

class ZSQLite;
struct ZSqlTableDef;

class ZSqlGeneratedColumns {
 public:
  ZSqlGeneratedColumns() = default;
  ~ZSqlGeneratedColumns();
  ZSqlGeneratedColumns(const ZSqlGeneratedColumns&) = delete;
  ZSqlGeneratedColumns& operator=(const ZSqlGeneratedColumns&) = delete;

  // Reads the table's definition (through db's parsed definitions). True
  // when the table has a VIRTUAL column (only then is a row relayed).
  bool Prepare(ZSQLite* db, const char* tableName);
  bool Any() const { return any_; }
  bool IsVirtual(int32_t column) const;
  // False, with the state's last error naming the column, when a column
  // flagged in `used` (null: every column) is VIRTUAL and its expression is
  // not computed here.
  bool ReadsComputable(ZSQLite* db, const uint8_t* used, int32_t count) const;
  // False, with the state's last error saying why, when a query with ORDER
  // BY hands over one of these columns of REAL affinity (`outputs`: the
  // table's columns among the result, by position; `count` of them).
  // sqlite3 passes such a value through its sorter as a record, where a
  // whole REAL becomes an INTEGER (3.0 comes out as 3, unlike the same
  // query without ORDER BY); this engine does not copy that, so it refuses.
  bool OrderedOutputAllowed(ZSQLite* db, const int32_t* outputs, int32_t count) const;
  // The row with every VIRTUAL column computed (a block owned by this
  // object, valid until the next call); *outCount its values.
  const ZSqlValue* Fill(int64_t rowid, const ZSqlValue* values, int32_t count, int32_t* outCount);

  // A row callback that computes the columns and hands the row on.
  ZSqlRowCallback next = nullptr;
  void* nextContext = nullptr;
  static bool Relay(int64_t rowid, const ZSqlValue* values, int32_t count, void* self);

 private:
  struct Node;
  int32_t Parse(const char* text, int32_t column);
  bool Eval(int32_t node, int32_t depth, ZSqlValue* out);
  bool ColumnValue(int32_t column, int32_t depth, ZSqlValue* out);
  bool Computable(int32_t column, int32_t depth) const;
  bool SubtreeComputable(int32_t node, int32_t depth) const;

  bool any_ = false;
  ZString table_;
  ZSqlTableDef* def_ = nullptr;
  Node* nodes_ = nullptr;
  int32_t nodeCount_ = 0;
  int32_t* root_ = nullptr;      // per column: the expression's node, -1 none or not computable
  uint8_t* state_ = nullptr;     // per column while filling: 0 to do, 1 in progress, 2 done
  ZSqlValue* row_ = nullptr;     // the filled row
  int32_t count_ = 0;
  int64_t rowid_ = 0;
  const ZSqlValue* in_ = nullptr;
  int32_t inCount_ = 0;
};

}  // namespace zulvar
