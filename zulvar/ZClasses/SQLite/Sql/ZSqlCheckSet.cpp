// CHECK constraints: read with the WHERE grammar and evaluated by the WHERE
// condition test in three-valued logic, strictly (see ZSqlCheckSet.h).
#include "ZClasses/SQLite/Sql/ZSqlCheckSet.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlIndexTerms.h"
#include "ZClasses/SQLite/Sql/ZSqlQuery.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "ZClasses/SQLite/Sql/ZSqlToken.h"

namespace zulvar {

namespace {

// The column a condition names: a column of the table, bare or qualified
// with the table's name; -1 when it is neither.
int32_t ResolveColumn(const ZSqlTableDef& def, const ZString& table, const ZSqlColumnRef& ref) {
  if (ref.Qualified() && !SqlNameEqualsNoCase(ref.table.Data(), table.Data())) return -1;
  int32_t found = -1;
  for (int32_t c = 0; c < def.columnCount; c++)
    if (SqlNameEqualsNoCase(def.columns[c].name.Data(), ref.name.Data())) found = c;
  return found;
}

// Reads one CHECK expression into a condition table; null when it is outside
// the grammar or names something other than this table's columns.
ZSqlQuery* ReadCheck(const char* sql, int32_t start, int32_t end, const ZSqlTableDef& def, const ZString& table) {
  ZString text("WHERE ");
  text.Append(ZString(sql + start, end - start));
  ZSqlToken* tokens = new (std::nothrow) ZSqlToken[kSqlTokenSlots];
  if (tokens == nullptr) return nullptr;
  ZSqlQuery* q = nullptr;
  bool ok = ZSQLiteSQL::Tokenize(text.Data(), tokens, kSqlTokenCapacity) > 1;
  // "a = NULL" is NULL in SQL, but the WHERE grammar reads it as IS NULL.
  // A quoted name spelling a word of the grammar ("null", "and") is a
  // name or a string to sqlite3, but that word to the grammar.
  static const char* const kWords[] = {"null", "not", "and", "or", "is", "in", "like", "between", "escape"};
  for (int32_t i = 0; ok && tokens[i].kind != kSqlTokEnd; i++) {
    if (SqlComparisonOp(tokens[i]) != kSqlOpNone && ZSQLiteSQL::TokenIs(&tokens[i + 1], "null")) ok = false;
    bool quoted = tokens[i].kind == kSqlTokIdent && tokens[i].start >= 0 && tokens[i].start < text.Length() &&
                  !((text.Data()[tokens[i].start] >= 'a' && text.Data()[tokens[i].start] <= 'z') ||
                    (text.Data()[tokens[i].start] >= 'A' && text.Data()[tokens[i].start] <= 'Z') ||
                    text.Data()[tokens[i].start] == '_');
    for (const char* w : kWords)
      if (quoted && ZSQLiteSQL::TokenIs(&tokens[i], w)) ok = false;
  }
  if (ok) {
    q = ZSqlQuery::New();
    ok = q != nullptr;
  }
  // Without a database a subquery fails the parse, as it must: CHECK cannot
  // hold one.
  if (ok) ok = ZSQLiteSQL::ParseWhere(q, tokens, nullptr) && q->conditionCount > 0 &&
               tokens[q->cursor].kind == kSqlTokEnd;
  for (int32_t i = 0; ok && i < q->conditionCount; i++) {
    const ZSqlCondition& c = q->conditions[i];
    int32_t left = ResolveColumn(def, table, c.column);
    int32_t right = c.kind == kSqlValColumn ? ResolveColumn(def, table, c.rightColumn) : -2;
    // A remainder is not evaluated here: such a CHECK is not taken.
    if (left < 0 || right == -1 || c.kind == kSqlValNone || c.hasModulo) {
      ok = false;
      break;
    }
    // Comparisons use the column's collation; only BINARY is the byte order
    // evaluated here. LIKE and IS NULL ignore collations.
    bool ordered = c.kind != kSqlValNull && c.op != kSqlOpLike && c.op != kSqlOpNotLike;
    const bool leftCollated = c.function == kSqlFuncNone && def.columns[left].collateOther;
    const bool written =
        c.collate > kCollateBinary || c.lowerCollate > kCollateBinary || c.upperCollate > kCollateBinary;
    if (ordered && (leftCollated || (right >= 0 && def.columns[right].collateOther) || written)) {
      ok = false;
    }
    // A function's value against another column would take that column's
    // affinity and collation: not a case read here.
    if (c.function != kSqlFuncNone && c.kind == kSqlValColumn) ok = false;
  }
  delete[] tokens;
  if (!ok && q != nullptr) {
    ZSqlQuery::Free(q);
    q = nullptr;
  }
  return q;
}

}  // namespace

// One CHECK expression resolved against the table's columns, tested through
// the condition test of WHERE.
struct ZSqlCheckClause {
  int32_t conditionCount = 0;
  int32_t groupCount = 0;
  ZSqlResolvedCondition conditions[kSqlMaxConditions];
  ZSqlValue inValues[kSqlMaxInValues];
};

namespace {

// The CHECK at [start, end) of sql as a clause over the columns of def: each
// comparison under sqlite3's comparison affinity of its operands (a
// function's value has none), in the byte order. Null when it cannot be read.
ZSqlCheckClause* ParseCheck(const char* sql, int32_t start, int32_t end, const ZSqlTableDef& def,
                            const ZString& table) {
  ZSqlQuery* q = ReadCheck(sql, start, end, def, table);
  if (q == nullptr) return nullptr;
  ZSqlCheckClause* clause = new (std::nothrow) ZSqlCheckClause;
  bool ok = clause != nullptr;
  for (int32_t i = 0; ok && i < q->conditionCount; i++) {
    const ZSqlCondition& c = q->conditions[i];
    const int32_t left = ResolveColumn(def, table, c.column);
    const int32_t right = c.kind == kSqlValColumn ? ResolveColumn(def, table, c.rightColumn) : -1;
    const bool leftIsColumn = c.function == kSqlFuncNone;
    const ZSqlAffinity leftAffinity = leftIsColumn ? SqlTypeAffinity(def.columns[left].type.Data()) : kSqlAffNone;
    const ZSqlAffinity rightAffinity = right >= 0 ? SqlTypeAffinity(def.columns[right].type.Data()) : kSqlAffNone;
    const ZSqlAffinity affinity = SqlComparisonAffinity(leftIsColumn, leftAffinity, right >= 0, rightAffinity);
    ok = SqlResolveCondition(c, left, right, affinity, kCollateBinary, affinity, q->inValues, &clause->conditions[i],
                             clause->inValues);
  }
  if (ok) {
    clause->conditionCount = q->conditionCount;
    clause->groupCount = q->groupCount;
  }
  ZSqlQuery::Free(q);
  if (!ok) {
    delete clause;
    clause = nullptr;
  }
  return clause;
}

ZSqlTruth EvalChecks(const ZSqlCheckClause& clause, const ZSqlValue* values, int32_t count) {
  const ZSqlConditionRow row{values, count, 0, -1, 0};
  return SqlClauseTruth(clause.conditions, clause.conditionCount, clause.groupCount, clause.inValues, row, true);
}

}  // namespace

ZSqlCheckClause* SqlParseCondition(const char* sql, int32_t start, int32_t end, const ZSqlTableDef& def,
                                   const ZString& table) {
  return ParseCheck(sql, start, end, def, table);
}

int32_t SqlConditionTruth(const ZSqlCheckClause& clause, const ZSqlValue* values, int32_t count) {
  return EvalChecks(clause, values, count);
}

void SqlFreeCondition(ZSqlCheckClause* clause) { delete clause; }

ZSqlCheckSet::~ZSqlCheckSet() {
  Release();
  for (ZSqlIndexTerms* terms : index_terms_) delete terms;
}

void ZSqlCheckSet::Release() {
  for (int32_t i = 0; i < count_; i++) delete checks_[i];
  delete[] checks_;
  checks_ = nullptr;
  delete[] index_;
  index_ = nullptr;
  unknownCheck_ = -1;
  delete def_;
  def_ = nullptr;
  count_ = 0;
  hasCheck_ = unknown_ = false;
}

void ZSqlCheckSet::Prepare(const char* tableName, const char* createSql, int32_t spanStart, int32_t spanEnd) {
  Release();
  ZSqlCheckedTable asked;
  asked.name = tableName;
  asked.sql = createSql;
  asked.spanStart = spanStart;
  asked.spanEnd = spanEnd;
  prepared_.Take(asked);
  table_ = ZString(tableName ? tableName : "");
  sql_ = ZString(createSql ? createSql : "");
  def_ = new (std::nothrow) ZSqlTableDef;
  if (def_ == nullptr) {
    hasCheck_ = unknown_ = true;
    return;
  }
  if (createSql == nullptr || !SchemaTableDef(db_, createSql, def_) || !SqlHasCheckIn(*def_, spanStart, spanEnd)) return;
  hasCheck_ = true;
  // Generated columns are not where the text puts them in the stored row,
  // and columns past the recorded ones cannot be named.
  if (def_->checkOverflow || def_->hasGenerated || def_->columnsFound > def_->columnCount) {
    unknown_ = true;
    return;
  }
  checks_ = new (std::nothrow) ZSqlCheckClause*[def_->checkCount > 0 ? def_->checkCount : 1];
  index_ = new (std::nothrow) int32_t[def_->checkCount > 0 ? def_->checkCount : 1];
  if (checks_ == nullptr || index_ == nullptr) {
    unknown_ = true;
    return;
  }
  for (int32_t i = 0; i < def_->checkCount; i++) {
    if (def_->checkStart[i] < spanStart || def_->checkStart[i] >= spanEnd) continue;
    ZSqlCheckClause* q = ParseCheck(createSql, def_->checkStart[i], def_->checkEnd[i], *def_, table_);
    if (q == nullptr) {
      unknown_ = true;
      unknownCheck_ = i;
      return;
    }
    index_[count_] = i;
    checks_[count_++] = q;
  }
}

int32_t ZSqlCheckSet::Test(const ZSqlValue* values, int32_t count) const {
  if (!hasCheck_) return kSqlCheckPass;
  if (unknown_ || def_ == nullptr || (count > 0 && values == nullptr)) return kSqlCheckUnknown;
  for (int32_t i = 0; i < count_; i++) {
    const ZSqlTruth r = EvalChecks(*checks_[i], values, count);
    if (r == kSqlTruthUnknown) return kSqlCheckUnknown;
    if (r == kSqlTruthFalse) return kSqlCheckFail;  // true and NULL both pass
  }
  return kSqlCheckPass;
}

void ZSqlCheckSet::Why(const ZSqlValue* values, int32_t count, ZString* out) const {
  auto expression = [&](int32_t i) {
    ZString text;
    if (def_ != nullptr && i >= 0 && i < def_->checkCount && def_->checkEnd[i] <= sql_.Length()) {
      text = ZString(sql_.Data() + def_->checkStart[i], def_->checkEnd[i] - def_->checkStart[i]);
      text.TrimLeft();
      text.TrimRight();
    }
    return text;
  };
  int32_t verdict = kSqlCheckUnknown;
  int32_t which = unknownCheck_;
  if (!unknown_ && def_ != nullptr && (count == 0 || values != nullptr)) {
    for (int32_t i = 0; i < count_; i++) {
      const ZSqlTruth r = EvalChecks(*checks_[i], values, count);
      if (r == kSqlTruthUnknown || r == kSqlTruthFalse) {
        verdict = r == kSqlTruthFalse ? kSqlCheckFail : kSqlCheckUnknown;
        which = index_[i];
        break;
      }
    }
  }
  if (verdict == kSqlCheckFail) {
    *out = "CHECK constraint failed: ";
    out->Append(expression(which));
    return;
  }
  // sqlite3 verifies every CHECK when it checks a file and reports a row
  // that breaks one as damage, so a row this engine cannot judge is not
  // written.
  *out = "table ";
  out->Append(table_);
  out->AppendCStr(" has a CHECK constraint this engine cannot evaluate");
  ZString text = expression(which);
  if (!text.IsEmpty()) {
    out->AppendCStr(" (");
    out->Append(text);
    out->AppendCStr(")");
  }
  out->AppendCStr(": its rows cannot be written here, since a row that broke it would read as damage to sqlite3");
}

bool ZSqlCheckSet::Allows(const ZSqlCheckedTable& table, const ZSqlValue* values, int32_t count, ZString* why) {
  if (!prepared_.Matches(table)) Prepare(table.name, table.sql, table.spanStart, table.spanEnd);
  if (Test(values, count) == kSqlCheckPass) return true;
  if (why != nullptr) Why(values, count, why);
  return false;
}

bool ZSqlCheckSet::IndexEntry(const ZSqlCheckedTable& table, const char* indexSql, const ZSqlValue* values,
                              int32_t count, ZSqlIndexEntry* out, ZString* why) {
  for (ZSqlIndexTerms* terms : index_terms_) {
    if (terms != nullptr && terms->IsFor(table, indexSql)) return terms->Entry(values, count, out, why);
  }
  ZSqlIndexTerms*& slot = index_terms_[next_index_slot_];
  next_index_slot_ = (next_index_slot_ + 1) % kIndexSlots;
  delete slot;
  slot = new (std::nothrow) ZSqlIndexTerms(table, indexSql, db_);
  if (slot == nullptr) return false;
  return slot->Entry(values, count, out, why);
}

}  // namespace zulvar
