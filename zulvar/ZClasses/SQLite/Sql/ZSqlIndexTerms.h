// The entries of an index on expressions or with a WHERE clause, worked out
// row by row for the storage layer (ZSqlRowCheck::IndexEntry), which keeps
// such an index up to date but cannot evaluate SQL.
//
// sqlite3 verifies these indexes when it checks a file: it evaluates every
// term on every row (and the WHERE clause: a partial index holds exactly the
// rows where it is true) and looks for that entry. So an index is kept only
// when each of its terms is one this file evaluates exactly:
//   - a column (its stored value, its declared collation);
//   - column + constant, column - constant, column * constant (sqlite3's
//     arithmetic, ZSqlArithmetic.h);
//   - lower(column), upper(column) (ASCII letters only, as a stock sqlite3
//     build folds them; the value read as text);
// each with an optional COLLATE BINARY/NOCASE/RTRIM (an expression's own
// collation is BINARY: a column's declared one does not reach through an
// operator or function) and ASC or DESC; and the WHERE clause is in the
// CHECK grammar (ZSqlCheckSet.h). Any other index makes Entry false with
// the reason, and the change is refused with the file untouched.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlRowCheck.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

struct ZSqlCheckClause;
struct ZSqlTableDef;

class ZSqlIndexTerms {
 public:
  // Reads the CREATE INDEX text against the table's CREATE TABLE text.
  ZSqlIndexTerms(const ZSqlCheckedTable& table, const char* indexSql);
  ~ZSqlIndexTerms();
  ZSqlIndexTerms(const ZSqlIndexTerms&) = delete;
  ZSqlIndexTerms& operator=(const ZSqlIndexTerms&) = delete;

  // True when this was read from the same table and index texts.
  bool IsFor(const ZSqlCheckedTable& table, const char* indexSql) const;
  // The row's entry (values as ZSqlRowCheck::Allows gets them); false with
  // *why when the index is not one evaluated here.
  bool Entry(const ZSqlValue* values, int32_t count, ZSqlIndexEntry* out, ZString* why) const;

 private:
  // What one term computes from its column.
  enum Kind : uint8_t { kColumn, kArithmetic, kLower, kUpper };
  struct Term {
    Kind kind = kColumn;
    int32_t column = -1;
    char op = 0;        // kArithmetic: '+', '-' or '*'
    ZSqlValue operand;  // kArithmetic: the constant
  };

  bool Read(const char* indexSql);
  bool Fail(const char* reason);

  ZSqlCheckedTableCopy table_;
  ZString sql_;
  ZString error_;  // why the index is not evaluated here; empty when it is
  ZSqlTableDef* def_ = nullptr;
  ZSqlCheckClause* where_ = nullptr;  // null: every row is in the index
  bool unique_ = false;
  int32_t count_ = 0;
  Term terms_[kSqlMaxIndexTerms];
  int8_t collation_[kSqlMaxIndexTerms] = {};
  bool desc_[kSqlMaxIndexTerms] = {};
  bool real_[kSqlMaxColumns] = {};  // columns of REAL affinity
};

}  // namespace zulvar
