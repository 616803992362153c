// Small text helpers of the SQL layer.
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

#include <cstring>

#include "ZClasses/Text/ZFloatText.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

bool SqlEqualsNoCase(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

bool SqlEquals(const char* a, const char* b) {
  return std::strcmp(a ? a : "", b ? b : "") == 0;
}

void SqlAppendInt64(ZString* out, int64_t v) {
  char buf[24];
  int n = 0;
  // Work on the unsigned magnitude so INT64_MIN has no overflow.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  if (v < 0) buf[n++] = '-';
  for (int i = n - 1; i >= 0; --i) out->AppendChar(buf[i]);
}

void SqlAppendRealLiteral(ZString* out, double v) {
  if (v != v || v - v != 0) {  // NaN or infinite: no literal spells it
    out->AppendCStr("NULL");
    return;
  }
  char buf[kShortestTextMax];
  int n = FormatShortest(v, false, buf);
  // Split the shortest text into sign, digits and a decimal exponent.
  int i = 0;
  bool negative = false;
  if (i < n && buf[i] == '-') {
    negative = true;
    ++i;
  }
  char digits[kShortestTextMax];
  int nd = 0, point = -1;
  for (; i < n && buf[i] != 'e'; ++i) {
    if (buf[i] == '.') point = nd;
    else digits[nd++] = buf[i];
  }
  if (point < 0) point = nd;
  int exponent = 0;
  if (i < n && buf[i] == 'e') {
    ++i;
    bool expNegative = false;
    if (buf[i] == '+' || buf[i] == '-') expNegative = buf[i++] == '-';
    for (; i < n; ++i) exponent = exponent * 10 + (buf[i] - '0');
    if (expNegative) exponent = -exponent;
  }
  point += exponent;  // digits before the point
  if (negative) out->AppendChar('-');
  if (point <= 0) {
    out->AppendCStr("0.");
    for (int k = 0; k < -point; ++k) out->AppendChar('0');
    out->AppendN(digits, nd);
    return;
  }
  for (int k = 0; k < point; ++k) out->AppendChar(k < nd ? digits[k] : '0');
  out->AppendChar('.');
  if (point < nd) out->AppendN(digits + point, nd - point);
  else out->AppendChar('0');
}

double SqlTextToDouble(const char* text, int length) {
  const char* end = nullptr;
  return StrToDoubleN(text, length, &end);
}

namespace {

bool ContainsNoCase(const char* text, const char* word) {
  for (const char* p = text; *p; ++p) {
    const char* a = p;
    const char* b = word;
    while (*a && *b) {
      char x = *a, y = *b;
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
      if (x != y) break;
      ++a;
      ++b;
    }
    if (!*b) return true;
  }
  return false;
}

}  // namespace

ZSqlAffinity SqlTypeAffinity(const char* t) {
  if (!t || !*t) return kSqlAffNone;
  if (ContainsNoCase(t, "INT")) return kSqlAffInteger;
  if (ContainsNoCase(t, "CHAR") || ContainsNoCase(t, "CLOB") || ContainsNoCase(t, "TEXT")) return kSqlAffText;
  if (ContainsNoCase(t, "BLOB")) return kSqlAffNone;
  if (ContainsNoCase(t, "REAL") || ContainsNoCase(t, "FLOA") || ContainsNoCase(t, "DOUB")) return kSqlAffReal;
  return kSqlAffNumeric;
}

bool SqlTypeIsNumeric(const char* t) {
  ZSqlAffinity a = SqlTypeAffinity(t);
  return a == kSqlAffInteger || a == kSqlAffReal || a == kSqlAffNumeric;
}

namespace {

// sqlite3's "%!.15g": 15 significant digits, exponent form below 1e-4 and
// from 1e15 on, and always a digit after the point. sqlite3 does not round
// correctly: it scales the value into [1, 10) in long double by powers of
// ten, adds 5e-15 and reads the digits off by multiplying by ten, so a value
// at or just past a tie at the 15th digit may round either way
// (-2999999999999235.0 gives -2.99999999999923e+15). The same steps in the
// same arithmetic give the same digits for every double; long double is the
// platform's, as it is for sqlite3 (80-bit on x86-64).
void AppendReal15(ZString* out, double v) {
  // -0.0 prints as 0.0: sqlite3 writes the sign only for a value below zero.
  long double r = v < 0 ? -static_cast<long double>(v) : static_cast<long double>(v);
  long double rounder = 0.5L;
  for (int k = 0; k < 14; ++k) rounder *= static_cast<long double>(0.1);
  int exponent = 0;
  if (r > 0) {
    // 1e100 and 0.1 are doubles widened, not exact long doubles: sqlite3's
    // last digit shows it for huge values.
    const long double big = static_cast<long double>(1e100);
    long double scale = 1.0L;
    while (r >= big * scale && exponent <= 350) {
      scale *= big;
      exponent += 100;
    }
    while (r >= 1e10L * scale && exponent <= 350) {
      scale *= 1e10L;
      exponent += 10;
    }
    while (r >= 10.0L * scale && exponent <= 350) {
      scale *= 10.0L;
      ++exponent;
    }
    r /= scale;
    while (r < 1e-8L) {
      r *= 1e8L;
      exponent -= 8;
    }
    while (r < 1.0L) {
      r *= 10.0L;
      --exponent;
    }
  }
  r += rounder;
  if (r >= 10.0L) {
    r *= static_cast<long double>(0.1);
    ++exponent;
  }
  char digits[16];
  int nd = 0;
  for (; nd < 15; ++nd) {
    int d = static_cast<int>(r);
    if (d < 0) d = 0;
    if (d > 9) d = 9;
    digits[nd] = static_cast<char>('0' + d);
    r = (r - d) * 10.0L;
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (v < 0) out->AppendChar('-');
  if (exponent < -4 || exponent >= 15) {
    out->AppendChar(digits[0]);
    out->AppendChar('.');
    if (nd > 1) out->AppendN(digits + 1, nd - 1);
    else out->AppendChar('0');
    out->AppendChar('e');
    out->AppendChar(exponent < 0 ? '-' : '+');
    int e = exponent < 0 ? -exponent : exponent;
    if (e < 10) out->AppendChar('0');
    SqlAppendInt64(out, e);
    return;
  }
  if (exponent < 0) {
    out->AppendCStr("0.");
    for (int k = 0; k < -exponent - 1; ++k) out->AppendChar('0');
    out->AppendN(digits, nd);
    return;
  }
  for (int k = 0; k <= exponent; ++k) out->AppendChar(k < nd ? digits[k] : '0');
  out->AppendChar('.');
  if (nd > exponent + 1) out->AppendN(digits + exponent + 1, nd - exponent - 1);
  else out->AppendChar('0');
}

// A REAL that is a whole number strictly inside the int64 range, as that
// INTEGER; -2^63 stays REAL, as sqlite3 keeps both ends of the range out of
// the conversion.
bool WholeReal(double r, int64_t* out) {
  if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) return false;
  int64_t i = static_cast<int64_t>(r);
  if (static_cast<double>(i) != r) return false;
  *out = i;
  return true;
}

}  // namespace

void SqlApplyAffinity(ZSqlAffinity affinity, ZSqlValue* v) {
  switch (affinity) {
    case kSqlAffText:
      if (v->type == kSqlInteger || v->type == kSqlReal) {
        ZString text("");
        if (v->type == kSqlInteger) SqlAppendInt64(&text, v->integer);
        else if (v->real != v->real) return;  // NaN: sqlite3 stores none (it becomes NULL)
        else if (v->real - v->real != 0) text.AppendCStr(v->real > 0 ? "Inf" : "-Inf");  // sqlite3's words
        else AppendReal15(&text, v->real);
        *v = ZSqlValue::Text(text.Data(), text.Length());
      }
      return;
    case kSqlAffInteger:
    case kSqlAffNumeric:
    case kSqlAffReal: {
      if (v->type == kSqlText) {
        ZSqlValue number;
        if (!SqlTextAsNumber(reinterpret_cast<const char*>(v->bytes.Data()), v->bytes.Size(), &number)) return;
        *v = number;
      }
      int64_t whole = 0;
      if (affinity == kSqlAffReal) {
        if (v->type == kSqlInteger) *v = ZSqlValue::Real(static_cast<double>(v->integer));
        // sqlite3 keeps a whole REAL of a REAL column as an integer in the
        // record: -0.0 comes back as 0.0.
        else if (v->type == kSqlReal && v->real == 0) *v = ZSqlValue::Real(0.0);
      } else if (v->type == kSqlReal && WholeReal(v->real, &whole)) {
        *v = ZSqlValue::Integer(whole);
      }
      return;
    }
    default:
      return;
  }
}

ZSqlAffinity DefaultAffinity(const char* declaredType, const ZSqlValue& value) {
  const ZSqlAffinity a = SqlTypeAffinity(declaredType);
  return a == kSqlAffNone && (value.type == kSqlReal || value.type == kSqlInteger) ? kSqlAffNumeric : a;
}

bool SqlTextAsNumber(const char* text, int length, ZSqlValue* out) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  int b = 0, e = length;
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  int i = b;
  if (i < e && (text[i] == '+' || text[i] == '-')) ++i;
  int digits = 0, fraction = 0;
  while (i < e && text[i] >= '0' && text[i] <= '9') {
    ++i;
    ++digits;
  }
  bool isInteger = true;
  if (i < e && text[i] == '.') {
    isInteger = false;
    ++i;
    while (i < e && text[i] >= '0' && text[i] <= '9') {
      ++i;
      ++fraction;
    }
  }
  if (digits + fraction == 0) return false;
  if (i < e && (text[i] == 'e' || text[i] == 'E')) {
    isInteger = false;
    ++i;
    if (i < e && (text[i] == '+' || text[i] == '-')) ++i;
    int expDigits = 0;
    while (i < e && text[i] >= '0' && text[i] <= '9') {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) return false;
  }
  if (i != e) return false;
  if (isInteger) {
    bool negative = text[b] == '-';
    uint64_t m = 0;
    bool fits = true;
    for (int k = b + ((text[b] == '+' || text[b] == '-') ? 1 : 0); k < e; ++k) {
      uint64_t d = static_cast<uint64_t>(text[k] - '0');
      if (m > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      m = m * 10 + d;
    }
    if (fits && m <= (negative ? 9223372036854775808ULL : 9223372036854775807ULL)) {
      *out = ZSqlValue::Integer(negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m));
      return true;
    }
  }
  *out = ZSqlValue::Real(SqlTextToDouble(text + b, e - b));
  return true;
}

void SqlValueText(const ZSqlValue& v, ZString* out) {
  ZString s;
  v.ToText(s);
  *out = s;
}

}  // namespace zulvar
