// CHECK constraints: read with the WHERE grammar, evaluated in three-valued
// logic (see ZSqlCheckSet.h).
#include "ZClasses/SQLite/Sql/ZSqlCheckSet.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlQuery.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "ZClasses/SQLite/Sql/ZSqlToken.h"

namespace zulvar {

namespace {

// Truth values of SQL: a condition is true, false or NULL; kUnknown marks a
// case this layer cannot decide exactly.
constexpr int32_t kTrue = 1, kFalse = 0, kNull = -1, kUnknown = -2;

bool IsComparisonToken(const ZSqlToken& t) {
  static const char* const kOps[] = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
  if (t.kind != kSqlTokOp) return false;
  for (const char* op : kOps)
    if (std::strcmp(t.text.Data(), op) == 0) return true;
  return false;
}

bool IsNumericAffinity(ZSqlAffinity a) { return a == kSqlAffNumeric || a == kSqlAffInteger || a == kSqlAffReal; }

// sqlite3's affinity for comparing two operands: with both having one, numeric
// when either is numeric and none otherwise; with one having one, that one.
// The result is applied to both operands before they are compared.
ZSqlAffinity ComparisonAffinity(ZSqlAffinity a, ZSqlAffinity b) {
  if (a != kSqlAffNone && b != kSqlAffNone)
    return (IsNumericAffinity(a) || IsNumericAffinity(b)) ? kSqlAffNumeric : kSqlAffNone;
  if (a != kSqlAffNone) return IsNumericAffinity(a) ? kSqlAffNumeric : a;
  return IsNumericAffinity(b) ? kSqlAffNumeric : b;
}

// a op b under the comparison affinity; NULL when either is NULL.
int32_t CompareUnder(const ZSqlValue& a, ZSqlAffinity affA, ZSqlOp op, const ZSqlValue& b, ZSqlAffinity affB) {
  if (a.type == kSqlNull || b.type == kSqlNull) return kNull;
  ZSqlAffinity aff = ComparisonAffinity(affA, affB);
  ZSqlValue x = a, y = b;
  SqlApplyAffinity(aff, &x);
  SqlApplyAffinity(aff, &y);
  return SqlOpHolds(op, CompareValues(x, y)) ? kTrue : kFalse;
}

// v LIKE pattern, as sqlite3's default LIKE: ASCII case folded, '%' and '_'.
int32_t LikeValue(const ZSqlValue& v, const ZString& pattern, uint8_t escape) {
  if (v.type == kSqlNull) return kNull;
  ZSqlValue x = v;
  SqlApplyAffinity(kSqlAffText, &x);  // a number is matched by its text
  if (x.type != kSqlText && x.type != kSqlBlob) return kUnknown;
  const uint8_t* t = x.bytes.Data();
  int32_t tn = x.bytes.Size();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pattern.Data());
  int32_t pn = pattern.Length();
  // The byte matcher agrees with sqlite3 only where characters are bytes:
  // '_' is one character there, and sqlite3's text ends at a NUL byte.
  // An escape that is itself a wildcard or ends the pattern is read
  // differently by the two.
  bool wide = false, underscore = false;
  for (int32_t i = 0; i < tn; i++) {
    if (t[i] == 0) return kUnknown;
    if (t[i] >= 0x80) wide = true;
  }
  for (int32_t i = 0; i < pn; i++) {
    if (p[i] == 0) return kUnknown;
    if (p[i] >= 0x80) wide = true;
    if (p[i] == '_') underscore = true;
  }
  if (wide && underscore) return kUnknown;
  if (escape != 0) {
    if (escape == '%' || escape == '_' || escape >= 0x80) return kUnknown;
    if (pn > 0 && p[pn - 1] == escape) return kUnknown;
  }
  return SqlLikeMatch(t, tn, p, pn, escape) ? kTrue : kFalse;
}

int32_t Negate(int32_t r) { return r == kTrue ? kFalse : (r == kFalse ? kTrue : r); }

// The column a condition names: a column of the table, bare or qualified
// with the table's name; -1 when it is neither or could be read both ways.
int32_t ResolveColumn(const ZSqlTableDef& def, const ZString& table, const ZString& text) {
  int32_t whole = -1, qualified = -1;
  for (int32_t c = 0; c < def.columnCount; c++)
    if (SqlNameEqualsNoCase(def.columns[c].name.Data(), text.Data())) whole = c;
  const char* dot = std::strchr(text.Data(), '.');
  if (dot != nullptr) {
    ZString prefix(text.Data(), static_cast<int>(dot - text.Data()));
    if (SqlNameEqualsNoCase(prefix.Data(), table.Data()))
      for (int32_t c = 0; c < def.columnCount; c++)
        if (SqlNameEqualsNoCase(def.columns[c].name.Data(), dot + 1)) qualified = c;
  }
  if (whole >= 0 && qualified >= 0) return -1;
  return whole >= 0 ? whole : qualified;
}

// Reads one CHECK expression into a condition table; null when it is outside
// the grammar or names something other than this table's columns.
ZSqlQuery* ParseCheck(const char* sql, int32_t start, int32_t end, const ZSqlTableDef& def, const ZString& table) {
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
    if (IsComparisonToken(tokens[i]) && ZSQLiteSQL::TokenIs(&tokens[i + 1], "null")) ok = false;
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
    ZSqlOp op = SqlOpFromText(c.op);
    bool ordered = c.kind != kSqlValNull && op != kSqlOpLike && op != kSqlOpNotLike;
    const bool leftCollated = c.function == kSqlFuncNone && def.columns[left].collateOther;
    if (ordered && (leftCollated || (right >= 0 && def.columns[right].collateOther) || c.collate > kCollateBinary)) {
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

ZSqlValue Constant(int32_t kind, int64_t integer, double real, const ZString& text) {
  if (kind == kSqlValInteger) return ZSqlValue::Integer(integer);
  if (kind == kSqlValReal) return ZSqlValue::Real(real);
  return ZSqlValue::Text(text.Data(), text.Length());
}

int32_t EvalCondition(const ZSqlQuery& q, const ZSqlCondition& c, const ZSqlTableDef& def, const ZString& table,
                      const ZSqlValue* values, int32_t count) {
  static const ZSqlValue kNullValue;
  int32_t col = ResolveColumn(def, table, c.column);
  if (col < 0) return kUnknown;
  const ZSqlValue& stored = col < count ? values[col] : kNullValue;
  ZSqlValue computed;
  if (c.function != kSqlFuncNone) SqlColumnFunction(c.function, stored, &computed);
  const ZSqlValue& v = c.function != kSqlFuncNone ? computed : stored;
  // A function's value has no affinity.
  ZSqlAffinity aff = c.function != kSqlFuncNone ? kSqlAffNone : SqlTypeAffinity(def.columns[col].type.Data());
  ZSqlOp op = SqlOpFromText(c.op);
  switch (op) {
    case kSqlOpLike: return LikeValue(v, c.text, c.escape);
    case kSqlOpNotLike: return Negate(LikeValue(v, c.text, c.escape));
    case kSqlOpBetween:
    case kSqlOpNotBetween: {
      ZSqlValue low = Constant(c.kind, c.integer, c.real, c.text);
      ZSqlValue high = Constant(c.kind, c.upperInteger, c.upperReal, c.upperText);
      int32_t ge = CompareUnder(v, aff, kSqlOpGe, low, kSqlAffNone);
      int32_t le = CompareUnder(v, aff, kSqlOpLe, high, kSqlAffNone);
      int32_t inside = (ge == kFalse || le == kFalse) ? kFalse : ((ge == kNull || le == kNull) ? kNull : kTrue);
      return op == kSqlOpBetween ? inside : Negate(inside);
    }
    case kSqlOpIn:
    case kSqlOpNotIn: {
      if (v.type == kSqlNull) return kNull;  // the lists hold no NULL
      if (c.inStart < 0 || c.inCount < 0 || c.inStart + c.inCount > q.inTotal) return kUnknown;
      bool found = false;
      for (int32_t i = 0; i < c.inCount && !found; i++) {
        const ZSqlInValue& in = q.inValues[c.inStart + i];
        found = CompareUnder(v, aff, kSqlOpEq, Constant(in.kind, in.integer, in.real, in.text), kSqlAffNone) == kTrue;
      }
      return (found == (op == kSqlOpIn)) ? kTrue : kFalse;
    }
    case kSqlOpNone: return kUnknown;
    default: break;
  }
  if (c.kind == kSqlValNull) return (op == kSqlOpEq) == (v.type == kSqlNull) ? kTrue : kFalse;  // IS [NOT] NULL
  if (c.kind == kSqlValColumn) {
    int32_t rc = ResolveColumn(def, table, c.rightColumn);
    if (rc < 0) return kUnknown;
    const ZSqlValue& r = rc < count ? values[rc] : kNullValue;
    return CompareUnder(v, aff, op, r, SqlTypeAffinity(def.columns[rc].type.Data()));
  }
  if (c.kind != kSqlValInteger && c.kind != kSqlValReal && c.kind != kSqlValText) return kUnknown;
  return CompareUnder(v, aff, op, Constant(c.kind, c.integer, c.real, c.text), kSqlAffNone);
}

// OR of AND-groups in three-valued logic.
int32_t EvalChecks(const ZSqlQuery& q, const ZSqlTableDef& def, const ZString& table, const ZSqlValue* values,
                   int32_t count) {
  bool anyNull = false;
  for (int32_t g = 0; g < q.groupCount; g++) {
    int32_t group = kTrue;
    for (int32_t i = 0; i < q.conditionCount; i++) {
      if (q.conditions[i].group != g) continue;
      int32_t r = EvalCondition(q, q.conditions[i], def, table, values, count);
      if (r == kUnknown) return kUnknown;
      if (r == kFalse) group = kFalse;
      else if (r == kNull && group == kTrue) group = kNull;
    }
    if (group == kTrue) return kTrue;
    if (group == kNull) anyNull = true;
  }
  return anyNull ? kNull : kFalse;
}

}  // namespace

ZSqlCheckSet::~ZSqlCheckSet() { Release(); }

void ZSqlCheckSet::Release() {
  for (int32_t i = 0; i < count_; i++) ZSqlQuery::Free(checks_[i]);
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
  if (createSql == nullptr || !ParseTableDef(createSql, def_) || !SqlHasCheckIn(*def_, spanStart, spanEnd)) return;
  hasCheck_ = true;
  // Generated columns are not where the text puts them in the stored row,
  // and columns past the recorded ones cannot be named.
  if (def_->checkOverflow || def_->hasGenerated || def_->columnsFound > def_->columnCount) {
    unknown_ = true;
    return;
  }
  checks_ = new (std::nothrow) ZSqlQuery*[def_->checkCount > 0 ? def_->checkCount : 1];
  index_ = new (std::nothrow) int32_t[def_->checkCount > 0 ? def_->checkCount : 1];
  if (checks_ == nullptr || index_ == nullptr) {
    unknown_ = true;
    return;
  }
  for (int32_t i = 0; i < def_->checkCount; i++) {
    if (def_->checkStart[i] < spanStart || def_->checkStart[i] >= spanEnd) continue;
    ZSqlQuery* q = ParseCheck(createSql, def_->checkStart[i], def_->checkEnd[i], *def_, table_);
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
    int32_t r = EvalChecks(*checks_[i], *def_, table_, values, count);
    if (r == kUnknown) return kSqlCheckUnknown;
    if (r == kFalse) return kSqlCheckFail;  // true and NULL both pass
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
      int32_t r = EvalChecks(*checks_[i], *def_, table_, values, count);
      if (r == kUnknown || r == kFalse) {
        verdict = r == kFalse ? kSqlCheckFail : kSqlCheckUnknown;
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

}  // namespace zulvar
