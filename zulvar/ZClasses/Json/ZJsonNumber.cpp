// JSON number text. Most numbers in real documents are short integers or
// short decimals, which are converted exactly here; numbers of up to 19
// significant digits go to double-conversion's correctly rounding core, and
// longer ones to the runtime's strtod (also correctly rounding). Writing uses double-conversion's
// ECMAScript shortest form.
#include "ZClasses/Json/ZJsonNumber.h"

#include <cstdint>
#include <cstring>

#include <double-conversion/double-conversion.h>
#include <double-conversion/strtod.h>

#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Powers of ten that are exact doubles (10^22 is the last one).
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPow10 = 22;
constexpr uint64_t kMaxExactInteger = uint64_t(1) << 53;
constexpr int kMaxSignificantDigits = 19;  // 10^19 - 1 still fits 64 bits
constexpr int64_t kExponentCap = 100000;   // far beyond any finite double

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* ScanJsonNumber(const char* p, double* value) {
  const char* start = p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p++;
  }
  uint64_t significand = 0;
  int digits = 0;        // significant digits kept in significand
  int64_t exponent = 0;  // decimal exponent applied to significand
  bool dropped = false;  // a non-zero digit did not fit
  if (*p == '0') {
    p++;
  } else if (*p >= '1' && *p <= '9') {
    do {
      if (digits < kMaxSignificantDigits) {
        significand = significand * 10 + static_cast<uint64_t>(*p - '0');
        digits++;
      } else {
        exponent++;
        if (*p != '0') dropped = true;
      }
      p++;
    } while (IsDigit(*p));
  } else {
    return nullptr;
  }
  if (*p == '.') {
    p++;
    if (!IsDigit(*p)) return nullptr;
    do {
      if (digits < kMaxSignificantDigits) {
        significand = significand * 10 + static_cast<uint64_t>(*p - '0');
        if (significand != 0) digits++;  // leading zeros carry no precision
        exponent--;
      } else if (*p != '0') {
        dropped = true;
      }
      p++;
    } while (IsDigit(*p));
  }
  if (*p == 'e' || *p == 'E') {
    p++;
    bool negativeExponent = false;
    if (*p == '+' || *p == '-') {
      negativeExponent = *p == '-';
      p++;
    }
    if (!IsDigit(*p)) return nullptr;
    int64_t e = 0;
    do {
      if (e < kExponentCap) e = e * 10 + (*p - '0');
      p++;
    } while (IsDigit(*p));
    exponent += negativeExponent ? -e : e;
  }
  double v;
  if (significand == 0 && !dropped) {
    v = 0.0;
  } else if (!dropped && significand <= kMaxExactInteger && exponent >= -kMaxExactPow10 &&
             exponent <= kMaxExactPow10) {
    // Both operands are exact doubles, so the one rounding of * or / gives
    // the correctly rounded result.
    double s = static_cast<double>(significand);
    v = exponent >= 0 ? s * kExactPow10[exponent] : s / kExactPow10[-exponent];
  } else if (!dropped) {
    // Up to 19 significant digits (most doubles written by other programs
    // have 17): double-conversion's correctly rounding core on the digits.
    char digitText[kMaxSignificantDigits + 1];
    int n = 0;
    for (uint64_t rest = significand; rest != 0; rest /= 10) digitText[n++] = static_cast<char>('0' + rest % 10);
    for (int i = 0; i < n / 2; i++) {
      char t = digitText[i];
      digitText[i] = digitText[n - 1 - i];
      digitText[n - 1 - i] = t;
    }
    if (exponent > kExponentCap) exponent = kExponentCap;
    if (exponent < -kExponentCap) exponent = -kExponentCap;
    v = double_conversion::Strtod(double_conversion::Vector<const char>(digitText, n), static_cast<int>(exponent));
  } else {
    // Long or large numbers: the runtime's correctly rounding strtod. It
    // copies long spans to the heap, so a short read means no memory.
    size_t length = static_cast<size_t>(p - start);
    if (length > 0x7FFFFFFF) return nullptr;
    const char* end = start;
    double r = StrToDoubleN(start, static_cast<int>(length), &end);
    *value = end == p ? r : __builtin_nan("");
    return p;
  }
  *value = negative ? -v : v;
  return p;
}

size_t FormatJsonNumber(double v, char* buf) {
  // Integers below 2^53 print as their digits in ECMAScript form as well.
  if (v >= -9007199254740992.0 && v <= 9007199254740992.0 && v == static_cast<double>(static_cast<int64_t>(v))) {
    int64_t n = static_cast<int64_t>(v);
    uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    char tmp[24];
    size_t len = 0;
    do {
      tmp[len++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    size_t out = 0;
    if (n < 0) buf[out++] = '-';
    while (len > 0) buf[out++] = tmp[--len];
    buf[out] = 0;
    return out;
  }
  double_conversion::StringBuilder builder(buf, static_cast<int>(kJsonNumberBufferSize));
  double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(v, &builder);
  int n = builder.position();
  builder.Finalize();
  return static_cast<size_t>(n);
}

}  // namespace zulvar
