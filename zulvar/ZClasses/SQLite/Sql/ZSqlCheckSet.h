// The CHECK constraints of one table, tested on rows before they are written:
// the SQL layer's row check (ZSqlRowCheck.h), which the statements hand down
// to the storage change functions.
//
// sqlite3 re-evaluates every CHECK when it verifies a file and reports a row
// that breaks one as damage, so a row is written only when each of the
// table's CHECK expressions is true or NULL on it. Each expression is read
// with the WHERE-condition grammar of the SQL layer (a flat OR of AND-groups
// of comparisons, IS [NOT] NULL, [NOT] BETWEEN, [NOT] IN lists and [NOT]
// LIKE on the table's columns) and evaluated here with SQL's three-valued
// logic, the column affinities and sqlite3's comparison rules. An expression
// outside that grammar, or a case the rules below cannot decide exactly, is
// "unknown": the caller refuses the row rather than guess.
//
// Callers outside the SQL layer that change rows through ZSQLite directly
// (the application's ALTER TABLE ADD COLUMN, tests) hand one down too: a
// ZSqlCheckSet answers for any table, preparing itself for each new one.
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Storage/ZSqlRowCheck.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

struct ZSqlCheckClause;
struct ZSqlTableDef;

constexpr int32_t kSqlCheckPass = 1;     // every CHECK true or NULL
constexpr int32_t kSqlCheckFail = 0;     // a CHECK is false
constexpr int32_t kSqlCheckUnknown = -1; // a CHECK this layer cannot evaluate

// A condition in the CHECK grammar over the columns of one table (a CHECK
// expression, a partial index's WHERE clause): the text at [start, end) of
// sql, null when it is outside the grammar. SqlConditionTruth evaluates it
// on a row (values as ZSqlRowCheck::Allows gets them); SqlFreeCondition
// releases it.
ZSqlCheckClause* SqlParseCondition(const char* sql, int32_t start, int32_t end, const ZSqlTableDef& def,
                                   const ZString& table);
int32_t SqlConditionTruth(const ZSqlCheckClause& clause, const ZSqlValue* values, int32_t count);
void SqlFreeCondition(ZSqlCheckClause* clause);

class ZSqlIndexTerms;

class ZSqlCheckSet final : public ZSqlRowCheck {
 public:
  ZSqlCheckSet() = default;
  ~ZSqlCheckSet();
  ZSqlCheckSet(const ZSqlCheckSet&) = delete;
  ZSqlCheckSet& operator=(const ZSqlCheckSet&) = delete;

  // Reads the CHECK constraints of a CREATE TABLE text (table name as the
  // schema holds it, for qualified column names). Afterwards Test answers
  // for rows of that table; a text without CHECK passes every row. With a
  // span, only the CHECKs written inside [spanStart, spanEnd) of the text
  // take part (the ones a new column definition brings).
  void Prepare(const char* tableName, const char* createSql, int32_t spanStart = 0,
               int32_t spanEnd = INT32_MAX);
  // True when the table has no CHECK constraint at all.
  bool Empty() const { return !hasCheck_; }
  // The verdict on one row as it will be stored: values[k] is column k
  // (the rowid column holding the rowid), missing columns are NULL.
  int32_t Test(const ZSqlValue* values, int32_t count) const;
  // Why Test refused a row: "CHECK constraint failed: <expression>" (as
  // sqlite3 words it) for a CHECK that is false, or which CHECK cannot be
  // evaluated here and why the row is refused for it.
  void Why(const ZSqlValue* values, int32_t count, ZString* out) const;
  // The row check: Prepare for the table unless it is the one prepared
  // last, then Test, and Why for a refused row.
  bool Allows(const ZSqlCheckedTable& table, const ZSqlValue* values, int32_t count, ZString* why) override;
  // An index's entry for a row, by ZSqlIndexTerms (prepared once per index).
  bool IndexEntry(const ZSqlCheckedTable& table, const char* indexSql, const ZSqlValue* values, int32_t count,
                  ZSqlIndexEntry* out, ZString* why) override;

 private:
  void Release();

  bool hasCheck_ = false;
  bool unknown_ = false;  // some CHECK cannot be evaluated: no row passes
  int32_t count_ = 0;
  ZSqlCheckClause** checks_ = nullptr;  // one resolved condition table per CHECK
  ZSqlTableDef* def_ = nullptr;
  ZString table_;
  ZString sql_;
  int32_t unknownCheck_ = -1;  // the CHECK that could not be read, -1: none or not one
  int32_t* index_ = nullptr;   // checks_[i] is CHECK index_[i] of the text
  ZSqlCheckedTableCopy prepared_;  // what Prepare was last called with
  // The indexes IndexEntry was asked about last (a change alternates
  // between a table's indexes row by row).
  static constexpr int32_t kIndexSlots = 4;
  ZSqlIndexTerms* index_terms_[kIndexSlots] = {};
  int32_t next_index_slot_ = 0;
};

}  // namespace zulvar
