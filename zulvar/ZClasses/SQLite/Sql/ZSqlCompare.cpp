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

ZSqlOp SqlOpFromText(const ZString& op) {
  const char* s = op.Data();
  if (std::strcmp(s, "like") == 0) return kSqlOpLike;
  if (std::strcmp(s, "notlike") == 0) return kSqlOpNotLike;
  if (std::strcmp(s, "in") == 0) return kSqlOpIn;
  if (std::strcmp(s, "nin") == 0) return kSqlOpNotIn;
  if (std::strcmp(s, "btw") == 0) return kSqlOpBetween;
  if (std::strcmp(s, "nbtw") == 0) return kSqlOpNotBetween;
  switch (s[0]) {
    case '=': return kSqlOpEq;
    case '!': return s[1] == '=' ? kSqlOpNe : kSqlOpNone;
    case '<': return s[1] == '=' ? kSqlOpLe : (s[1] == '>' ? kSqlOpNe : kSqlOpLt);
    case '>': return s[1] == '=' ? kSqlOpGe : kSqlOpGt;
    default: return kSqlOpNone;
  }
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
  ZString text;
  if (in.type != kSqlText) in.ToText(text);
  const uint8_t* p = in.type == kSqlText ? in.bytes.Data() : reinterpret_cast<const uint8_t*>(text.Data());
  const int32_t n = in.type == kSqlText ? in.bytes.Size() : text.Length();
  int64_t characters = 0;
  // UTF-8: every byte but a continuation byte starts a character.
  for (int32_t i = 0; i < n && p[i] != 0; ++i) {
    if ((p[i] & 0xC0) != 0x80) ++characters;
  }
  *out = ZSqlValue::Integer(characters);
}

static inline uint8_t FoldByte(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

bool SqlLikeMatch(const uint8_t* text, int32_t tn, const uint8_t* pat, int32_t pn, uint8_t escape) {
  int32_t t = 0, p = 0;
  int32_t starP = -1, starT = 0;
  while (t < tn) {
    if (escape && p < pn && pat[p] == escape && p + 1 < pn) {
      if (FoldByte(pat[p + 1]) == FoldByte(text[t])) {
        p += 2;
        ++t;
        continue;
      }
    } else if (p < pn && pat[p] == '%') {
      starP = ++p;
      starT = t;
      continue;
    } else if (p < pn && pat[p] == '_') {
      ++p;
      ++t;
      continue;
    } else if (p < pn && FoldByte(pat[p]) == FoldByte(text[t])) {
      ++p;
      ++t;
      continue;
    }
    if (starP < 0) return false;
    // Let the last '%' swallow one more byte and try again after it.
    t = ++starT;
    p = starP;
  }
  while (p < pn && pat[p] == '%' && !(escape && pat[p] == escape)) ++p;
  return p == pn;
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

const ZSqlValue* ColumnRef(int32_t rowidColumn, int64_t rowid, const ZSqlValue* values, int32_t count,
                           int32_t position, ZSqlValue* scratch) {
  if (position >= 0 && position == rowidColumn) {
    scratch->type = kSqlInteger;
    scratch->integer = rowid;
    return scratch;
  }
  if (position < 0 || position >= count) return &kNullValue;
  return &values[position];
}

bool EvalResolved(const ZSqlSelectRun* run, const ZSqlResolvedCondition& c, int64_t rowid, const ZSqlValue* values,
                  int32_t count, int32_t shift, int32_t rowidColumn) {
  ZSqlValue scratch, computed, remainder;
  const ZSqlValue* v = ColumnRef(rowidColumn, rowid, values, count, c.position - shift, &scratch);
  if (c.function != kSqlFuncNone) {
    SqlColumnFunction(c.function, *v, &computed);
    v = &computed;
  }
  if (c.hasModulo) {
    SqlRemainder(*v, c.modulo, &remainder);
    v = &remainder;
  }
  const bool isNull = v->type == kSqlNull;
  // The column's own collation decides text comparisons (LIKE has its own
  // case rule); a column against a column takes the left one's. A
  // function's value and a remainder have none.
  const int8_t collation = c.collate != -2 ? c.collate
                           : c.function == kSqlFuncNone && !c.hasModulo && c.position >= 0 && c.position < kSqlMaxColumns
                               ? run->collation[c.position]
                               : kCollateBinary;
  switch (c.op) {
    case kSqlOpLike:
    case kSqlOpNotLike: {
      if (isNull) return false;
      bool match;
      if (v->type == kSqlText || v->type == kSqlBlob) {
        match = SqlLikeMatch(v->bytes.Data(), v->bytes.Size(), c.constant.bytes.Data(), c.constant.bytes.Size(),
                             c.escape);
      } else {
        ZString text;
        v->ToText(text);
        match = SqlLikeMatch(reinterpret_cast<const uint8_t*>(text.Data()), text.Length(),
                             c.constant.bytes.Data(), c.constant.bytes.Size(), c.escape);
      }
      return c.op == kSqlOpLike ? match : !match;
    }
    case kSqlOpBetween:
    case kSqlOpNotBetween: {
      if (isNull) return false;
      // Bounds and value compare in the value order: a TEXT value is never
      // inside numeric bounds, as the index order has it.
      bool inside = CompareValuesCollated(*v, c.constant, collation) >= 0 &&
                    CompareValuesCollated(*v, c.upper, collation) <= 0;
      return c.op == kSqlOpBetween ? inside : !inside;
    }
    case kSqlOpIn:
    case kSqlOpNotIn: {
      if (isNull) return false;
      // x NOT IN a list holding NULL is unknown, never true.
      if (c.op == kSqlOpNotIn && c.inHadNull) return false;
      bool found = false;
      for (int32_t i = 0; i < c.inCount && !found; ++i) {
        found = CompareValuesCollated(*v, run->inValues[c.inStart + i], collation) == 0;
      }
      return c.op == kSqlOpIn ? found : !found;
    }
    default:
      break;
  }
  switch (c.kind) {
    case kSqlValColumn: {
      ZSqlValue scratch2;
      const ZSqlValue* r = ColumnRef(rowidColumn, rowid, values, count, c.rightPosition - shift, &scratch2);
      if (isNull || r->type == kSqlNull) return false;
      return SqlOpHolds(c.op, CompareValuesCollated(*v, *r, collation));
    }
    case kSqlValNull:
      return c.opStartsWithEq ? isNull : !isNull;
    case kSqlValNone:
      return false;
    default:
      if (isNull) return false;
      // Constants compare by type class: a number never equals a TEXT, so a
      // scan and an index lookup agree.
      return SqlOpHolds(c.op, CompareValuesCollated(*v, c.constant, collation));
  }
}

}  // namespace

bool ZSQLiteSQL::EvalCondition(const ZSqlSelectRun* run, int32_t index, int64_t rowid, const ZSqlValue* values,
                               int32_t count) {
  return EvalResolved(run, run->conditions[index], rowid, values, count, 0, run->rowidColumn);
}

bool SqlEvalConditionShifted(const ZSqlSelectRun* run, int32_t index, int64_t rowid, const ZSqlValue* values,
                             int32_t count, int32_t shift, int32_t rowidColumn) {
  return EvalResolved(run, run->conditions[index], rowid, values, count, shift, rowidColumn);
}

bool ZSQLiteSQL::MatchWhere(const ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count) {
  if (run->conditionCount == 0) return true;
  for (int32_t g = 0; g < run->groupCount; ++g) {
    bool any = false, all = true;
    for (int32_t i = 0; i < run->conditionCount; ++i) {
      if (run->conditions[i].group != g) continue;
      any = true;
      if (!EvalCondition(run, i, rowid, values, count)) {
        all = false;
        break;
      }
    }
    if (any && all) return true;
  }
  return false;
}

bool ZSQLiteSQL::ResolveWhere(ZSqlSelectRun* run, const ZSqlQuery& q,
                              int32_t (*resolve)(const ZSqlSelectRun*, const ZString&)) {
  run->conditionCount = q.conditionCount;
  run->groupCount = q.groupCount;
  for (int32_t i = 0; i < q.conditionCount; ++i) {
    const ZSqlCondition& s = q.conditions[i];
    ZSqlResolvedCondition& d = run->conditions[i];
    d.position = resolve(run, s.column);
    if (d.position < 0) return false;
    d.function = s.function;
    d.collate = s.collate;
    d.rightPosition = -1;
    if (s.kind == kSqlValColumn) {
      d.rightPosition = resolve(run, s.rightColumn);
      if (d.rightPosition < 0) return false;
    }
    d.op = SqlOpFromText(s.op);
    d.opStartsWithEq = s.op.Data()[0] == '=' ? 1 : 0;
    d.kind = s.kind;
    d.escape = s.escape;
    d.inStart = s.inStart;
    d.inCount = s.inCount;
    d.inHadNull = s.inHadNull;
    d.group = s.group;
    d.hasModulo = s.hasModulo;
    d.modulo = s.modulo;
    d.constant.Clear();
    d.upper.Clear();
    // A remainder has no affinity: constants compare as written.
    const bool affinity = !s.hasModulo;
    if (d.op == kSqlOpLike || d.op == kSqlOpNotLike) {
      d.constant = ZSqlValue::Text(s.text.Data(), s.text.Length());
    } else if (s.kind == kSqlValInteger || s.kind == kSqlValReal) {
      d.constant = s.kind == kSqlValInteger ? ZSqlValue::Integer(s.integer) : ZSqlValue::Real(s.real);
      d.upper = s.kind == kSqlValInteger ? ZSqlValue::Integer(s.upperInteger) : ZSqlValue::Real(s.upperReal);
      // Against a TEXT column a number is the text it spells ("b = 10"
      // finds '10'), as sqlite3 applies the column's affinity.
      if (run->textAffinity[d.position] && d.function == kSqlFuncNone && affinity) {
        SqlApplyAffinity(kSqlAffText, &d.constant);
        SqlApplyAffinity(kSqlAffText, &d.upper);
      }
    } else if (s.kind == kSqlValText) {
      d.constant = ZSqlValue::Text(s.text.Data(), s.text.Length());
      d.upper = ZSqlValue::Text(s.upperText.Data(), s.upperText.Length());
      // Against a column of numeric affinity, text that spells a number is
      // that number (sqlite3 applies the column's affinity the same way).
      if (run->numeric[d.position] && d.function == kSqlFuncNone && affinity) {
        SqlTextAsNumber(s.text.Data(), s.text.Length(), &d.constant);
        if (d.op == kSqlOpBetween || d.op == kSqlOpNotBetween) {
          SqlTextAsNumber(s.upperText.Data(), s.upperText.Length(), &d.upper);
        }
      }
    }
  }
  run->inTotal = q.inTotal;
  for (int32_t i = 0; i < q.inTotal; ++i) {
    const ZSqlInValue& s = q.inValues[i];
    if (s.kind == kSqlValInteger) run->inValues[i] = ZSqlValue::Integer(s.integer);
    else if (s.kind == kSqlValReal) run->inValues[i] = ZSqlValue::Real(s.real);
    else run->inValues[i] = ZSqlValue::Text(s.text.Data(), s.text.Length());
  }
  for (int32_t i = 0; i < q.conditionCount; ++i) {
    const ZSqlResolvedCondition& d = run->conditions[i];
    if ((d.op != kSqlOpIn && d.op != kSqlOpNotIn) || d.function != kSqlFuncNone || d.hasModulo) continue;
    if (!run->numeric[d.position] && !run->textAffinity[d.position]) continue;
    for (int32_t k = d.inStart; k < d.inStart + d.inCount && k < kSqlMaxInValues; ++k) {
      if (run->textAffinity[d.position]) {
        SqlApplyAffinity(kSqlAffText, &run->inValues[k]);
      } else if (run->inValues[k].type == kSqlText) {
        ZSqlValue number;
        if (SqlTextAsNumber(reinterpret_cast<const char*>(run->inValues[k].bytes.Data()), run->inValues[k].bytes.Size(),
                            &number)) {
          run->inValues[k] = number;
        }
      }
    }
  }
  return true;
}

}  // namespace zulvar
