// Why a separate reading for arithmetic: column affinity converts only text
// that is wholly a number, but an operator reads any text, by its numeric
// prefix, the way sqlite3's computeNumericType does.
#include "ZClasses/SQLite/Sql/ZSqlArithmetic.h"

#include <cstdint>

#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

bool Blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool Digit(uint8_t c) { return c >= '0' && c <= '9'; }

// How the text reads: its numeric prefix [from, end) and what kind of number
// it is.
struct NumberText {
  int32_t from = 0;
  int32_t end = 0;
  int32_t digits = 0;        // mantissa digits, before and after the point
  bool fraction = false;     // a "." or a complete exponent is part of it
  bool whole = false;        // nothing but blanks after the prefix
};

NumberText Scan(const uint8_t* p, int32_t n) {
  NumberText t;
  int32_t i = 0;
  while (i < n && Blank(p[i])) ++i;
  t.from = i;
  if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
  while (i < n && Digit(p[i])) {
    ++i;
    ++t.digits;
  }
  int32_t end = i;
  if (i < n && p[i] == '.') {
    ++i;
    t.fraction = true;
    while (i < n && Digit(p[i])) {
      ++i;
      ++t.digits;
    }
    end = i;
  }
  if (t.digits > 0 && i < n && (p[i] == 'e' || p[i] == 'E')) {
    int32_t j = i + 1;
    if (j < n && (p[j] == '+' || p[j] == '-')) ++j;
    if (j < n && Digit(p[j])) {
      while (j < n && Digit(p[j])) ++j;
      t.fraction = true;
      end = j;
    }
  }
  t.end = end;
  int32_t k = end;
  while (k < n && Blank(p[k])) ++k;
  t.whole = k == n && t.digits > 0;
  return t;
}

// The integer spelled by [from, end) (sign and digits only), false when it
// does not fit in 64 bits.
bool IntegerOf(const uint8_t* p, int32_t from, int32_t end, int64_t* out) {
  const bool negative = from < end && p[from] == '-';
  if (from < end && (p[from] == '-' || p[from] == '+')) ++from;
  uint64_t m = 0;
  for (int32_t i = from; i < end && Digit(p[i]); ++i) {
    const uint64_t d = static_cast<uint64_t>(p[i] - '0');
    if (m > (UINT64_MAX - d) / 10) return false;
    m = m * 10 + d;
  }
  if (m > (negative ? 9223372036854775808ULL : 9223372036854775807ULL)) return false;
  *out = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

}  // namespace

void SqlNumericOperand(const ZSqlValue& v, ZSqlValue* out) {
  if (v.type != kSqlText && v.type != kSqlBlob) {
    *out = v;
    return;
  }
  const uint8_t* p = v.bytes.Data();
  const int32_t n = v.bytes.Size();
  const NumberText t = Scan(p, n);
  int64_t integer = 0;
  // An integer prefix (or none at all, which reads as 0) that fits stays an
  // integer; a point or an exponent, or a too large integer, makes a REAL.
  if (!t.fraction) {
    int32_t digitsEnd = t.from;
    if (digitsEnd < n && (p[digitsEnd] == '+' || p[digitsEnd] == '-')) ++digitsEnd;
    while (digitsEnd < n && Digit(p[digitsEnd])) ++digitsEnd;
    if (t.digits == 0) {
      *out = ZSqlValue::Integer(0);
      return;
    }
    if (IntegerOf(p, t.from, digitsEnd, &integer)) {
      *out = ZSqlValue::Integer(integer);
      return;
    }
  }
  if (t.digits == 0) {
    *out = ZSqlValue::Integer(0);
    return;
  }
  *out = ZSqlValue::Real(SqlTextToDouble(reinterpret_cast<const char*>(p) + t.from, t.end - t.from));
}

void SqlArithmetic(char op, const ZSqlValue& a, const ZSqlValue& b, ZSqlValue* out) {
  if (a.type == kSqlNull || b.type == kSqlNull) {
    out->Clear();
    return;
  }
  ZSqlValue x, y;
  SqlNumericOperand(a, &x);
  SqlNumericOperand(b, &y);
  if (op == '/') {
    // Division: integers divide truncating toward zero, by zero is NULL,
    // and the one quotient past the range (smallest / -1) is a REAL.
    if (x.type == kSqlInteger && y.type == kSqlInteger) {
      if (y.integer == 0) {
        out->Clear();
        return;
      }
      if (!(x.integer == INT64_MIN && y.integer == -1)) {
        *out = ZSqlValue::Integer(x.integer / y.integer);
        return;
      }
    }
    const double dx = x.type == kSqlInteger ? static_cast<double>(x.integer) : x.real;
    const double dy = y.type == kSqlInteger ? static_cast<double>(y.integer) : y.real;
    const double r = dy == 0 ? 0.0 / 0.0 : dx / dy;
    if (r != r) out->Clear();
    else *out = ZSqlValue::Real(r);
    return;
  }
  if (x.type == kSqlInteger && y.type == kSqlInteger) {
    int64_t r = 0;
    bool overflow = false;
    if (op == '+') overflow = __builtin_add_overflow(x.integer, y.integer, &r);
    else if (op == '-') overflow = __builtin_sub_overflow(x.integer, y.integer, &r);
    else overflow = __builtin_mul_overflow(x.integer, y.integer, &r);
    if (!overflow) {
      *out = ZSqlValue::Integer(r);
      return;
    }
  }
  const double dx = x.type == kSqlInteger ? static_cast<double>(x.integer) : x.real;
  const double dy = y.type == kSqlInteger ? static_cast<double>(y.integer) : y.real;
  const double r = op == '+' ? dx + dy : (op == '-' ? dx - dy : dx * dy);
  if (r != r) {
    out->Clear();
    return;
  }
  *out = ZSqlValue::Real(r);
}

void SqlFoldCase(const ZSqlValue& in, bool upper, ZSqlValue* out) {
  if (in.type == kSqlNull) {
    out->Clear();
    return;
  }
  ZSqlValue text = in;
  if (text.type == kSqlBlob) text = ZSqlValue::Text(reinterpret_cast<const char*>(in.bytes.Data()), in.bytes.Size());
  SqlApplyAffinity(kSqlAffText, &text);
  ZByteArray bytes(text.bytes.Data(), text.bytes.Size());
  uint8_t* p = bytes.MutableData();
  for (int32_t i = 0; i < bytes.Size(); ++i) {
    if (upper && p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<uint8_t>(p[i] - 'a' + 'A');
    if (!upper && p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<uint8_t>(p[i] - 'A' + 'a');
  }
  *out = ZSqlValue::Text(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
}

}  // namespace zulvar
