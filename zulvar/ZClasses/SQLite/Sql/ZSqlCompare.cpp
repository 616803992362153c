// Operator tests, the row tests of WHERE, and sorting.
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"

#include <cstring>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

const ZSqlValue kNullValue;

}  // namespace

bool SqlOpHolds(ZSqlOp op, int32_t c) {
  switch (op) {
    case kSqlOpEq: return c == 0;
    case kSqlOpNe: return c != 0;
    case kSqlOpLt: return c < 0;
    case kSqlOpLe: return c <= 0;
    case kSqlOpGt: return c > 0;
    case kSqlOpGe: return c >= 0;
    default: return false;
  }
}

bool CompareValuesOp(const ZSqlValue& a, ZSqlOp op, const ZSqlValue& b) {
  if (a.type == kSqlNull || b.type == kSqlNull) return false;
  return SqlOpHolds(op, CompareValues(a, b));
}

bool CompareInt64Op(int64_t v, ZSqlOp op, int64_t constant) {
  return SqlOpHolds(op, v < constant ? -1 : (v > constant ? 1 : 0));
}

bool CompareDoubleOp(double v, ZSqlOp op, double constant) {
  switch (op) {
    case kSqlOpEq: return v == constant;
    case kSqlOpNe: return !(v == constant);
    case kSqlOpLt: return v < constant;
    case kSqlOpLe: return v <= constant;
    case kSqlOpGt: return v > constant;
    case kSqlOpGe: return v >= constant;
    default: return false;
  }
}

bool CompareTextOp(const char* text, ZSqlOp op, const char* constant) {
  int r = std::strcmp(text ? text : "", constant ? constant : "");
  return SqlOpHolds(op, r < 0 ? -1 : (r > 0 ? 1 : 0));
}

void SqlColumnFunction(uint8_t function, const ZSqlValue& in, ZSqlValue* out) {
  if (function == kSqlFuncTypeof) {
    static const char* const kNames[] = {"null", "integer", "real", "text", "blob"};
    *out = ZSqlValue::Text(kNames[in.type <= kSqlBlob ? in.type : 0]);
    return;
  }
  if (in.type == kSqlNull) {
    out->Clear();
    return;
  }
  if (in.type == kSqlBlob) {
    *out = ZSqlValue::Integer(in.bytes.Size());
    return;
  }
  // A number counts the characters of the text sqlite3 gives it (a REAL
  // by "%!.15g": 7.0 is '7.0', three characters).
  ZSqlValue asText = in;
  ZString text;
  if (in.type != kSqlText) SqlApplyAffinity(kSqlAffText, &asText);
  if (asText.type != kSqlText) text = in.real > 0 ? ZString("Inf") : ZString("-Inf");  // sqlite3's words
  const bool bytes = asText.type == kSqlText;
  const uint8_t* p = bytes ? asText.bytes.Data() : reinterpret_cast<const uint8_t*>(text.Data());
  const int32_t n = bytes ? asText.bytes.Size() : text.Length();
  int64_t characters = 0;
  // UTF-8: every byte but a continuation byte starts a character.
  for (int32_t i = 0; i < n && p[i] != 0; ++i) {
    if ((p[i] & 0xC0) != 0x80) ++characters;
  }
  *out = ZSqlValue::Integer(characters);
}

namespace {

// One character of UTF-8 text at *i (before n or a NUL), read as sqlite3
// reads it: a lead byte takes every continuation byte after it, a stray
// continuation byte is a character of its own, and an overlong or surrogate
// form reads as U+FFFD. 0 at the end.
uint32_t NextChar(const uint8_t* s, int32_t n, int32_t* i) {
  if (*i >= n || s[*i] == 0) return 0;
  uint32_t c = s[(*i)++];
  if (c < 0xC0) return c;
  c = c < 0xE0 ? c - 0xC0 : c < 0xF0 ? c - 0xE0 : c < 0xF8 ? c - 0xF0 : c < 0xFC ? c - 0xF8 : c < 0xFE ? c - 0xFC : 0;
  while (*i < n && (s[*i] & 0xC0) == 0x80) c = (c << 6) + (s[(*i)++] & 0x3F);
  if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) c = 0xFFFD;
  return c;
}

uint32_t Fold(uint32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

constexpr int32_t kLikeEnd = 0, kLikeChar = 1, kLikeOne = 2, kLikeAny = 3, kLikeBroken = 4;

// The pattern item at *p: a character to match (in *c), '_' or '%'.
int32_t NextItem(const uint8_t* pat, int32_t pn, int32_t* p, uint32_t escape, uint32_t* c) {
  *c = NextChar(pat, pn, p);
  if (*c == 0) return kLikeEnd;
  if (escape != 0 && *c == escape) {
    *c = NextChar(pat, pn, p);
    return *c == 0 ? kLikeBroken : kLikeChar;
  }
  if (*c == '%') return kLikeAny;
  if (*c == '_') return kLikeOne;
  return kLikeChar;
}

}  // namespace

bool SqlLikeMatch(const uint8_t* text, int32_t tn, const uint8_t* pat, int32_t pn, uint8_t escapeByte) {
  const uint32_t escape = escapeByte;
  int32_t t = 0, p = 0;
  int32_t starP = -1, starT = 0;  // after the last '%', and where its run ends now
  for (;;) {
    int32_t nextP = p;
    uint32_t pc = 0;
    const int32_t item = NextItem(pat, pn, &nextP, escape, &pc);
    if (item == kLikeBroken) return false;
    if (item == kLikeAny) {
      starP = p = nextP;
      starT = t;
      continue;
    }
    int32_t nextT = t;
    const uint32_t tc = NextChar(text, tn, &nextT);
    if (item == kLikeEnd && tc == 0) return true;
    if (tc != 0 && (item == kLikeOne || (item == kLikeChar && (pc == tc || (pc < 0x80 && tc < 0x80 && Fold(pc) == Fold(tc)))))) {
      p = nextP;
      t = nextT;
      continue;
    }
    // Let the last '%' take one more character and try again after it.
    if (starP < 0) return false;
    int32_t grown = starT;
    if (NextChar(text, tn, &grown) == 0) return false;
    starT = grown;
    t = starT;
    p = starP;
  }
}

int32_t CompareRowKeys(const ZSqlValue* keys, int32_t keyCount, const uint8_t* desc, int64_t rowA, int64_t rowB,
                       const int8_t* collations) {
  const ZSqlValue* a = keys + rowA * keyCount;
  const ZSqlValue* b = keys + rowB * keyCount;
  for (int32_t k = 0; k < keyCount; ++k) {
    int32_t c = CompareKeyNullsFirst(a[k], b[k], collations ? collations[k] : kCollateBinary);
    if (c != 0) return desc && desc[k] ? -c : c;
  }
  return 0;
}

void MergeSortRows(int64_t* perm, int64_t* scratch, int64_t n, const ZSqlValue* keys, int32_t keyCount,
                   const uint8_t* desc, const int8_t* collations) {
  SqlMergeSort(perm, scratch, n,
               [&](int64_t a, int64_t b) { return CompareRowKeys(keys, keyCount, desc, a, b, collations); });
}

// ---- the WHERE test

namespace {

// An INTEGER with the integer part of a REAL (saturating, as sqlite3 reads
// one as an integer).
int64_t RealToInteger(double r) {
  if (!(r == r)) return 0;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  if (r >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<int64_t>(r);
}

// v % m as sqlite3 computes it: NULL stays NULL and so does a remainder by
// zero; both sides are cut to integers and a REAL side makes the remainder a
// REAL. Text and blobs count as the integer they start with ('12abc' is 12,
// '1e3' is 1, anything else 0), and as a REAL when that start goes on as a
// real number ('7.5', '1e3') or leaves the 64-bit range.
void SqlRemainder(const ZSqlValue& v, int64_t m, ZSqlValue* out) {
  out->Clear();
  if (v.type == kSqlNull || m == 0) return;
  int64_t x = 0;
  bool real = v.type == kSqlReal;
  if (v.type == kSqlInteger) {
    x = v.integer;
  } else if (real) {
    x = RealToInteger(v.real);
  } else {
    const char* p = reinterpret_cast<const char*>(v.bytes.Data());
    const int32_t n = v.bytes.Size();
    int32_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r' || p[i] == '\f')) ++i;
    const bool negative = i < n && p[i] == '-';
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    bool digits = false, over = false;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
      digits = true;
      const uint64_t d = static_cast<uint64_t>(p[i] - '0');
      if (over || magnitude > (limit - d) / 10) over = true;
      else magnitude = magnitude * 10 + d;
    }
    if (over) magnitude = limit;
    x = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    real = over;
    if (i < n && p[i] == '.') {
      int32_t f = i + 1;
      while (f < n && p[f] >= '0' && p[f] <= '9') ++f;
      if (digits || f > i + 1) {
        real = true;
        digits = true;
      }
      i = f;
    }
    if (digits && i < n && (p[i] == 'e' || p[i] == 'E')) {
      int32_t e = i + 1;
      if (e < n && (p[e] == '+' || p[e] == '-')) ++e;
      if (e < n && p[e] >= '0' && p[e] <= '9') real = true;
    }
  }
  // INT64_MIN % -1 overflows in C; the remainder is 0 all the same.
  const int64_t r = m == -1 ? 0 : x % m;
  *out = real ? ZSqlValue::Real(static_cast<double>(r)) : ZSqlValue::Integer(r);
}

const ZSqlValue* ColumnRef(const ZSqlConditionRow& row, int32_t position, ZSqlValue* scratch) {
  position -= row.shift;
  if (position >= 0 && position == row.rowidColumn) {
    scratch->type = kSqlInteger;
    scratch->integer = row.rowid;
    return scratch;
  }
  if (position < 0 || position >= row.count) return &kNullValue;
  return &row.values[position];
}

ZSqlTruth Truth(bool b) { return b ? kSqlTruthTrue : kSqlTruthFalse; }

ZSqlTruth Negate(ZSqlTruth r) {
  return r == kSqlTruthTrue ? kSqlTruthFalse : (r == kSqlTruthFalse ? kSqlTruthTrue : r);
}

// v LIKE pattern, a number matched by its text as sqlite3 writes it and a
// BLOB's bytes as text, as a stock sqlite3 build reads them (up to a NUL;
// builds with SQLITE_LIKE_DOESNT_MATCH_BLOBS, Debian's among them, match no
// BLOB at all).
ZSqlTruth LikeTruth(const ZSqlValue& v, const ZSqlValue& pattern, uint8_t escape, bool strict) {
  if (v.type == kSqlNull || pattern.type == kSqlNull) return kSqlTruthNull;
  // Builds disagree on a BLOB: a CHECK that one build passes would be a
  // damaged row to the other, so a strict test does not decide it.
  if (strict && v.type == kSqlBlob) return kSqlTruthUnknown;
  const ZSqlValue* x = &v;
  ZSqlValue converted;
  ZString fallback;
  const uint8_t* t;
  int32_t tn;
  if (v.type != kSqlText && v.type != kSqlBlob) {
    converted = v;
    SqlApplyAffinity(kSqlAffText, &converted);
    x = &converted;
  }
  if (x->type == kSqlText || x->type == kSqlBlob) {
    t = x->bytes.Data();
    tn = x->bytes.Size();
  } else {
    // A REAL without a text of its own (an infinity): sqlite3 writes "Inf".
    if (strict) return kSqlTruthUnknown;
    fallback = v.real > 0 ? ZString("Inf") : ZString("-Inf");
    t = reinterpret_cast<const uint8_t*>(fallback.Data());
    tn = fallback.Length();
  }
  return Truth(SqlLikeMatch(t, tn, pattern.bytes.Data(), pattern.bytes.Size(), escape));
}

bool IsNumericAffinity(ZSqlAffinity a) { return a == kSqlAffNumeric || a == kSqlAffInteger || a == kSqlAffReal; }

// A row operand under the condition's comparison affinity. Only a TEXT
// changes under NUMERIC and only a number under TEXT: every other value is
// read in place.
const ZSqlValue* WithAffinity(const ZSqlResolvedCondition& c, const ZSqlValue* v, ZSqlValue* converted) {
  return SqlOperandWithAffinity(c.operandAffinity, v, converted);
}

// The commonest condition of a scan, a stored number against a number
// constant, is decided in a few comparisons. Its form: a comparison of the
// column itself (no function, no remainder) with a number constant, and no
// TEXT operand affinity (which would turn the number into text first).
inline bool NumericConditionForm(const ZSqlResolvedCondition& c) {
  return c.op >= kSqlOpEq && c.op <= kSqlOpGe && c.function == kSqlFuncNone && !c.hasModulo &&
         (c.kind == kSqlValInteger || c.kind == kSqlValReal) && c.operandAffinity != kSqlAffText &&
         (c.constant.type == kSqlInteger || c.constant.type == kSqlReal);
}

// The test of a condition of that form on a row: 1 when it holds, 0 when
// not, -1 when the row's value is not a number or is the rowid (not in the
// row), for the general path. Two REALs or two INTEGERs compare in place; a
// mixed pair or a NaN takes the index order's exact comparison, as the
// general path does.
inline int32_t NumericConditionValue(const ZSqlResolvedCondition& c, const ZSqlConditionRow& row) {
  const ZSqlValue& k = c.constant;
  const int32_t at = c.position - row.shift;
  if (at < 0 || at >= row.count || at == row.rowidColumn) return -1;
  const ZSqlValue& x = row.values[at];
  int32_t r;
  if (x.type == kSqlReal && k.type == kSqlReal && x.real == x.real && k.real == k.real)
    r = x.real < k.real ? -1 : (x.real > k.real ? 1 : 0);
  else if (x.type == kSqlInteger && k.type == kSqlInteger)
    r = x.integer < k.integer ? -1 : (x.integer > k.integer ? 1 : 0);
  else if (x.type == kSqlInteger || x.type == kSqlReal)
    r = CompareKeyValues(x, k);
  else
    return -1;
  switch (c.op) {
    case kSqlOpEq: return r == 0;
    case kSqlOpNe: return r != 0;
    case kSqlOpLt: return r < 0;
    case kSqlOpLe: return r <= 0;
    case kSqlOpGt: return r > 0;
    default: return r >= 0;
  }
}

// Both, for a condition of any form: -1 when it is not of this one.
inline int32_t NumericConditionTest(const ZSqlResolvedCondition& c, const ZSqlConditionRow& row) {
  return NumericConditionForm(c) ? NumericConditionValue(c, row) : -1;
}

}  // namespace

const ZSqlValue* SqlOperandWithAffinity(ZSqlAffinity a, const ZSqlValue* v, ZSqlValue* converted) {
  if (a == kSqlAffNone) return v;
  if (a == kSqlAffText ? (v->type != kSqlInteger && v->type != kSqlReal) : v->type != kSqlText) return v;
  *converted = *v;
  SqlApplyAffinity(a, converted);
  return converted;
}

ZSqlAffinity SqlColumnAffinityAt(const ZSqlSelectRun* run, int32_t p) {
  return p < 0 || p >= kSqlMaxColumns ? kSqlAffNone
         : run->textAffinity[p]       ? kSqlAffText
         : run->numeric[p]            ? kSqlAffNumeric
                                      : kSqlAffNone;
}

ZSqlTruth SqlConditionTruth(const ZSqlResolvedCondition& c, const ZSqlValue* inValues, const ZSqlConditionRow& row,
                            bool strict) {
  // A stored number tested against a number constant, the commonest test
  // of a scan, is decided without the general path's temporaries.
  const int32_t quick = NumericConditionTest(c, row);
  if (quick >= 0) return Truth(quick == 1);
  ZSqlValue scratch, computed, remainder;
  const ZSqlValue* v = ColumnRef(row, c.position, &scratch);
  if (c.function != kSqlFuncNone) {
    SqlColumnFunction(c.function, *v, &computed);
    v = &computed;
  }
  if (c.hasModulo) {
    SqlRemainder(*v, c.modulo, &remainder);
    v = &remainder;
  }
  if (c.op == kSqlOpLike) return LikeTruth(*v, c.constant, c.escape, strict);
  if (c.op == kSqlOpNotLike) return Negate(LikeTruth(*v, c.constant, c.escape, strict));
  if (c.op == kSqlOpNone) return strict ? kSqlTruthUnknown : kSqlTruthFalse;  // never parsed so
  const bool isNull = v->type == kSqlNull;
  if (c.kind == kSqlValNull) return Truth((c.op == kSqlOpEq) == isNull);  // IS [NOT] NULL
  // x IN () is false and x NOT IN () true, a NULL x included.
  if ((c.op == kSqlOpIn || c.op == kSqlOpNotIn) && c.inCount == 0 && !c.inHadNull) {
    return Truth(c.op == kSqlOpNotIn);
  }
  if (isNull || c.kind == kSqlValNone) return kSqlTruthNull;
  ZSqlValue converted;
  v = WithAffinity(c, v, &converted);
  switch (c.op) {
    case kSqlOpBetween:
    case kSqlOpNotBetween: {
      // Bounds and value compare in the value order: a TEXT value is never
      // inside numeric bounds, as the index order has it.
      // Each comparison under its own collation: x >= low AND x <= high.
      const bool inside = CompareValuesCollated(*v, c.constant, c.collation) >= 0 &&
                          CompareValuesCollated(*v, c.upper, c.upperCollation) <= 0;
      return Truth(inside == (c.op == kSqlOpBetween));
    }
    case kSqlOpIn:
    case kSqlOpNotIn: {
      bool found = false;
      for (int32_t i = 0; i < c.inCount && !found; ++i) {
        found = CompareValuesCollated(*v, inValues[c.inStart + i], c.collation) == 0;
      }
      // Not found in a list that held a NULL: unknown, so NOT IN never holds.
      if (!found && c.inHadNull) return kSqlTruthNull;
      return Truth(found == (c.op == kSqlOpIn));
    }
    default:
      break;
  }
  if (c.kind == kSqlValColumn) {
    ZSqlValue scratch2, converted2;
    const ZSqlValue* r = ColumnRef(row, c.rightPosition, &scratch2);
    if (r->type == kSqlNull) return kSqlTruthNull;
    r = WithAffinity(c, r, &converted2);
    return Truth(SqlOpHolds(c.op, CompareValuesCollated(*v, *r, c.collation)));
  }
  // Constants compare by type class: a number never equals a TEXT, so a
  // scan and an index lookup agree.
  return Truth(SqlOpHolds(c.op, CompareValuesCollated(*v, c.constant, c.collation)));
}

ZSqlTruth SqlClauseTruth(const ZSqlResolvedCondition* conditions, int32_t conditionCount, int32_t groupCount,
                         const ZSqlValue* inValues, const ZSqlConditionRow& row, bool strict) {
  bool anyNull = false;
  for (int32_t g = 0; g < groupCount; ++g) {
    ZSqlTruth group = kSqlTruthTrue;
    bool any = false;
    for (int32_t i = 0; i < conditionCount; ++i) {
      if (conditions[i].group != g) continue;
      any = true;
      const int32_t quick = NumericConditionTest(conditions[i], row);
      const ZSqlTruth r = quick >= 0 ? Truth(quick == 1) : SqlConditionTruth(conditions[i], inValues, row, strict);
      if (r == kSqlTruthUnknown) return r;
      if (r == kSqlTruthFalse) group = kSqlTruthFalse;
      else if (r == kSqlTruthNull && group == kSqlTruthTrue) group = kSqlTruthNull;
      // The WHERE test only asks whether every condition holds; a strict
      // test reads on, since any condition it cannot decide refuses the row.
      if (!strict && group != kSqlTruthTrue) break;
    }
    if (!any) continue;
    if (group == kSqlTruthTrue) return kSqlTruthTrue;
    if (group == kSqlTruthNull) anyNull = true;
  }
  return anyNull ? kSqlTruthNull : kSqlTruthFalse;
}

bool ZSQLiteSQL::EvalCondition(const ZSqlSelectRun* run, int32_t index, int64_t rowid, const ZSqlValue* values,
                               int32_t count) {
  return SqlEvalConditionShifted(run, index, rowid, values, count, 0, run->rowidColumn);
}

bool SqlEvalConditionShifted(const ZSqlSelectRun* run, int32_t index, int64_t rowid, const ZSqlValue* values,
                             int32_t count, int32_t shift, int32_t rowidColumn) {
  const ZSqlConditionRow row{values, count, shift, rowidColumn, rowid};
  return SqlConditionTruth(run->conditions[index], run->inValues, row, false) == kSqlTruthTrue;
}

bool ZSQLiteSQL::MatchWhere(const ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count) {
  if (run->conditionCount == 0) return true;
  const ZSqlConditionRow row{values, count, 0, run->rowidColumn, rowid};
  if (run->groupCount == 1) {
    // Conditions joined by AND alone: the row matches when each holds, and
    // the first that does not ends the test.
    bool any = false;
    for (int32_t i = 0; i < run->conditionCount; ++i) {
      const ZSqlResolvedCondition& c = run->conditions[i];
      if (c.group != 0) continue;
      any = true;
      const int32_t quick = c.numberTest ? NumericConditionValue(c, row) : -1;
      if (quick == 0) return false;
      if (quick < 0 && SqlConditionTruth(c, run->inValues, row, false) != kSqlTruthTrue) return false;
    }
    return any;
  }
  return SqlClauseTruth(run->conditions, run->conditionCount, run->groupCount, run->inValues, row, false) ==
         kSqlTruthTrue;
}

ZSqlAffinity SqlComparisonAffinity(bool leftIsColumn, ZSqlAffinity left, bool rightIsColumn, ZSqlAffinity right) {
  if (IsNumericAffinity(left) || IsNumericAffinity(right)) return kSqlAffNumeric;
  if ((left == kSqlAffText && !rightIsColumn) || (right == kSqlAffText && !leftIsColumn)) return kSqlAffText;
  return kSqlAffNone;
}

bool SqlResolveCondition(const ZSqlCondition& s, int32_t position, int32_t rightPosition, ZSqlAffinity affinity,
                         int8_t columnCollation, ZSqlAffinity operandAffinity, const ZSqlValue* inValues,
                         ZSqlResolvedCondition* d, ZSqlValue* resolvedIn) {
  d->position = position;
  d->rightPosition = s.kind == kSqlValColumn ? rightPosition : -1;
  d->function = s.function;
  d->collate = s.collate;
  // sqlite3's rule for each comparison: the left side's explicit COLLATE,
  // else the right side's, else the column's.
  d->collation = s.collate != -2 ? s.collate : s.lowerCollate != -2 ? s.lowerCollate : columnCollation;
  d->upperCollation = s.collate != -2 ? s.collate : s.upperCollate != -2 ? s.upperCollate : columnCollation;
  d->operandAffinity = operandAffinity;
  d->op = s.op;
  d->kind = s.kind;
  d->escape = s.escape;
  d->inStart = s.inStart;
  d->inCount = s.inCount;
  d->inHadNull = s.inHadNull;
  d->group = s.group;
  d->hasModulo = s.hasModulo;
  d->modulo = s.modulo;
  d->constant = s.constant;
  d->upper = s.upper;
  d->numberTest = false;
  // A LIKE pattern is matched as written; every other constant takes the
  // column's affinity once, here, as sqlite3 applies it before comparing
  // ("b = 10" finds '10' in a TEXT column, "id = '5'" finds 5).
  if (d->op == kSqlOpLike || d->op == kSqlOpNotLike) return true;
  SqlApplyAffinity(affinity, &d->constant);
  SqlApplyAffinity(affinity, &d->upper);
  d->numberTest = NumericConditionForm(*d);
  if (d->op != kSqlOpIn && d->op != kSqlOpNotIn) return true;
  if (s.inStart < 0 || s.inCount < 0 || s.inStart + s.inCount > kSqlMaxInValues) return false;
  for (int32_t k = s.inStart; k < s.inStart + s.inCount; ++k) {
    resolvedIn[k] = inValues[k];
    SqlApplyAffinity(affinity, &resolvedIn[k]);
  }
  return true;
}

bool ZSQLiteSQL::ResolveWhere(ZSqlSelectRun* run, const ZSqlQuery& q,
                              int32_t (*resolve)(const ZSqlSelectRun*, const ZSqlColumnRef&)) {
  run->conditionCount = q.conditionCount;
  run->groupCount = q.groupCount;
  run->inTotal = q.inTotal;
  for (int32_t i = 0; i < q.inTotal; ++i) run->inValues[i] = q.inValues[i];
  for (int32_t i = 0; i < q.conditionCount; ++i) {
    const ZSqlCondition& s = q.conditions[i];
    const int32_t position = resolve(run, s.column);
    if (position < 0) return false;
    int32_t right = -1;
    if (s.kind == kSqlValColumn) {
      right = resolve(run, s.rightColumn);
      if (right < 0) return false;
    }
    // A function's value and a remainder have neither affinity nor
    // collation. Without an explicit COLLATE, comparisons take the left
    // column's collation, else the right column's.
    const bool plain = s.function == kSqlFuncNone && !s.hasModulo && position < kSqlMaxColumns;
    auto columnAffinity = [run](int32_t p) {
      return p < 0 || p >= kSqlMaxColumns ? kSqlAffNone
             : run->textAffinity[p]       ? kSqlAffText
             : run->numeric[p]            ? kSqlAffNumeric
                                          : kSqlAffNone;
    };
    const bool rightColumn = right >= 0 || s.subqueryColumn;
    const ZSqlAffinity rightAffinity =
        right >= 0 ? columnAffinity(right) : static_cast<ZSqlAffinity>(s.subqueryColumn ? s.subqueryAffinity : 0);
    const ZSqlAffinity affinity = SqlComparisonAffinity(plain, plain ? columnAffinity(position) : kSqlAffNone,
                                                        rightColumn, rightAffinity);
    const int8_t collation = plain                                ? run->collation[position]
                             : right >= 0 && right < kSqlMaxColumns ? run->collation[right]
                                                                    : kCollateBinary;
    if (!SqlResolveCondition(s, position, right, affinity, collation, affinity, q.inValues, &run->conditions[i],
                             run->inValues)) {
      return false;
    }
  }
  return true;
}

}  // namespace zulvar
