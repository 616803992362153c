// String to double. double-conversion does the correctly rounded decimal part
// (hexadecimal text is read here, see ParseHexNumber); the
// rules around it (white space, the sign check, the bare "0x" fall-back, the
// "infinity" and "nan(...)" words, trimming the end pointer) are ours.
#include <double-conversion/double-conversion.h>
#include <double-conversion/strtod.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

using double_conversion::StringToDoubleConverter;

// Octal is deliberately left out: "010" is ten, as JSON and users expect.
constexpr int kParseFlags =
    StringToDoubleConverter::ALLOW_HEX | StringToDoubleConverter::ALLOW_TRAILING_JUNK |
    StringToDoubleConverter::ALLOW_LEADING_SPACES | StringToDoubleConverter::ALLOW_TRAILING_SPACES |
    StringToDoubleConverter::ALLOW_SPACES_AFTER_SIGN |
    StringToDoubleConverter::ALLOW_CASE_INSENSITIVITY | StringToDoubleConverter::ALLOW_HEX_FLOATS;
static_assert(kParseFlags == 253, "parser flags changed");

// Counted spans shorter than this are copied to the stack before parsing.
constexpr int kStackSpan = 256;

// The symbols are the words "Inf" and "Nan" in any case. They are given in
// lower case because the library folds only the input side when it compares
// without case.
const StringToDoubleConverter& Converter() {
  static const StringToDoubleConverter converter(
      kParseFlags, 0.0, std::numeric_limits<double>::quiet_NaN(), "inf", "nan");
  return converter;
}

inline bool LetterIs(char c, char lower) { return (c | 0x20) == lower; }

bool StartsNoCase(const char* p, const char* word) {
  for (; *word; ++p, ++word) {
    if (!LetterIs(*p, *word)) return false;
  }
  return true;
}

// Hexadecimal numbers ("0x1F", "0x1.8p3", "-0x.8p-2"), correctly rounded to
// a binary format of mantBits significant bits and the given exponent range.
// The library's own hex-float reader turns large exponents into infinity and
// drops some subnormals to zero, so hex text is read here instead. Returns
// the characters used after the "0x" start (0 when no hex digit follows).
struct BinaryFormat {
  int mantBits;  // 53 or 24
  int minExp;    // exponent of the smallest normal: -1022 or -126
  int maxExp;    // 1023 or 127
};
constexpr BinaryFormat kDoubleFormat = {53, -1022, 1023};
constexpr BinaryFormat kFloatFormat = {24, -126, 127};
constexpr int64_t kExponentClamp = 1 << 20;  // far beyond every finite result

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

int ParseHexNumber(const char* p, const BinaryFormat& fmt, double* out) {
  const char* start = p;
  uint64_t mant = 0;
  bool sticky = false;
  bool any = false;
  int64_t exp2 = 0;
  for (int d; (d = HexValue(*p)) >= 0; ++p) {
    any = true;
    if (mant >> 60) {
      sticky |= d != 0;
      if (exp2 < kExponentClamp) exp2 += 4;
    } else {
      mant = mant * 16 + static_cast<unsigned>(d);
    }
  }
  if (*p == '.' && (any || HexValue(p[1]) >= 0)) {
    ++p;
    for (int d; (d = HexValue(*p)) >= 0; ++p) {
      any = true;
      if (mant >> 60) {
        sticky |= d != 0;
      } else {
        mant = mant * 16 + static_cast<unsigned>(d);
        if (exp2 > -kExponentClamp) exp2 -= 4;
      }
    }
  }
  if (!any) return 0;
  if ((*p == 'p' || *p == 'P') &&
      (IsAsciiDigit(p[1]) || ((p[1] == '+' || p[1] == '-') && IsAsciiDigit(p[2])))) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int64_t e = 0;
    for (; IsAsciiDigit(*p); ++p) {
      if (e < kExponentClamp) e = e * 10 + (*p - '0');
    }
    exp2 += negative ? -e : e;
  }
  const int used = static_cast<int>(p - start);
  if (mant == 0) {
    *out = 0.0;
    return used;
  }
  const int bits = 64 - __builtin_clzll(mant);
  const int64_t topExp = exp2 + bits - 1;  // exponent of the leading bit
  if (topExp > fmt.maxExp) {
    *out = std::numeric_limits<double>::infinity();
    return used;
  }
  // Significant bits the result can hold at this magnitude.
  const int64_t keep = topExp >= fmt.minExp ? fmt.mantBits
                                            : fmt.mantBits - (fmt.minExp - topExp);
  const int64_t tiny = fmt.minExp - fmt.mantBits + 1;  // exponent of the least subnormal
  if (keep < 0) {
    *out = 0.0;
    return used;
  }
  if (keep == 0) {
    // Between half the least subnormal and the least subnormal: ties to even (0).
    const bool exactHalf = (mant & (mant - 1)) == 0 && !sticky;
    *out = exactHalf ? 0.0 : std::ldexp(1.0, static_cast<int>(tiny));
    return used;
  }
  const int shift = bits - static_cast<int>(keep);
  if (shift > 0) {
    const uint64_t lower = mant & ((1ull << shift) - 1);
    const uint64_t half = 1ull << (shift - 1);
    mant >>= shift;
    exp2 += shift;
    if (lower > half || (lower == half && (sticky || (mant & 1)))) {
      ++mant;
      if (mant >> keep) {  // carried into a new leading bit
        mant >>= 1;
        ++exp2;
        if (exp2 + fmt.mantBits - 1 > fmt.maxExp) {
          *out = std::numeric_limits<double>::infinity();
          return used;
        }
      }
    }
  }
  *out = std::ldexp(static_cast<double>(mant), static_cast<int>(exp2));
  return used;
}

// Plain decimals ("123.45", "-0.5e3", "0.30000000000000004") are read here
// without the library's general scanner:
// - exact path: at most 19 significant digits forming an integer w <= 2^53
//   and a decimal exponent within +-22. Then w and 10^|e| are both exact
//   doubles and one multiplication or division rounds correctly;
// - otherwise, up to kMaxDecimalDigits significant digits go straight to the
//   library's correctly rounding digit converter.
// Returns the characters used, or 0 to leave the text to the full converter.
constexpr uint64_t kExactMantissaLimit = 1ull << 53;
constexpr int kExactPowerMax = 22;
constexpr int kMaxDecimalDigits = 64;
constexpr int kMaxDecimalExponent = 100000;
const double kExactPowers[kExactPowerMax + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

int ParseDecimal(const char* p, double* out) {
  const char* start = p;
  char digits[kMaxDecimalDigits];
  int count = 0;  // significant digits (leading zeros skipped)
  uint64_t w = 0;
  int exp10 = 0;
  bool any = false;
  for (; IsAsciiDigit(*p); ++p) {
    any = true;
    if (count == 0 && *p == '0') continue;
    if (count == kMaxDecimalDigits) return 0;
    digits[count++] = *p;
    w = w * 10 + static_cast<unsigned>(*p - '0');
  }
  if (*p == '.') {
    ++p;
    for (; IsAsciiDigit(*p); ++p) {
      any = true;
      --exp10;
      if (count == 0 && *p == '0') continue;
      if (count == kMaxDecimalDigits) return 0;
      digits[count++] = *p;
      w = w * 10 + static_cast<unsigned>(*p - '0');
    }
  }
  if (!any) return 0;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    if (IsAsciiDigit(*q)) {
      int e = 0;
      for (; IsAsciiDigit(*q); ++q) {
        if (e < kMaxDecimalExponent) e = e * 10 + (*q - '0');
      }
      exp10 += negative ? -e : e;
      p = q;
    }
  }
  if (count == 0) {
    *out = 0.0;
  } else if (count <= 19 && w <= kExactMantissaLimit && exp10 >= -kExactPowerMax &&
             exp10 <= kExactPowerMax) {
    *out = exp10 >= 0 ? static_cast<double>(w) * kExactPowers[exp10]
                      : static_cast<double>(w) / kExactPowers[-exp10];
  } else {
    *out = double_conversion::Strtod(double_conversion::Vector<const char>(digits, count), exp10);
  }
  return static_cast<int>(p - start);
}

double Convert(const char* text, const char** end, bool asFloat) {
  if (!text) {
    if (end) *end = text;
    return 0.0;
  }
  // Hex text: spaces, a sign, spaces, then "0x".
  const char* p = text;
  while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') {
    ++p;
    while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
  }
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    double v = 0.0;
    const int used = ParseHexNumber(p + 2, asFloat ? kFloatFormat : kDoubleFormat, &v);
    if (used == 0) {
      if (end) *end = text;  // the library reads nothing here either
      return 0.0;
    }
    p += 2 + used;
    while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;  // as the library does
    if (end) *end = p;
    return negative ? -v : v;
  }
  if (!asFloat && (IsAsciiDigit(*p) || *p == '.')) {
    double v = 0.0;
    if (const int used = ParseDecimal(p, &v)) {
      p += used;
      while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;  // as the library does
      if (end) *end = p;
      return negative ? -v : v;
    }
  }
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) n = std::numeric_limits<int>::max();
  const int length = static_cast<int>(n);
  int used = 0;
  double v = asFloat ? static_cast<double>(Converter().StringToFloat(text, length, &used))
                     : Converter().StringToDouble(text, length, &used);
  if (end) *end = text + used;
  return v;
}

}  // namespace

double StrToDouble(const char* text, const char** end) { return Convert(text, end, false); }
double StrToFloat(const char* text, const char** end) { return Convert(text, end, true); }

double StrToDoubleCore(const char* text, const char** end, bool asFloat) {
  if (!text) {
    if (end) *end = nullptr;
    return 0.0;
  }
  const char* p = text;
  while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
  const char* signAt = p;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  const char* body = p;
  if (*body == 0 || IsAsciiSpace(static_cast<unsigned char>(*body))) {
    if (end) *end = text;
    return 0.0;
  }
  const char* stop = nullptr;
  double v = Convert(signAt, &stop, asFloat);
  if (stop == signAt) {
    // "0x" with no hex digit: the "0" alone is the number.
    if (body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      if (end) *end = body + 1;
      return negative ? -0.0 : 0.0;
    }
    if (end) *end = text;
    return 0.0;
  }
  // The converter also swallows trailing white space; it is not the number's.
  while (stop > body && IsAsciiSpace(static_cast<unsigned char>(stop[-1]))) --stop;
  if (stop - body == 3) {
    if (StartsNoCase(body, "inf") && StartsNoCase(stop, "inity")) {
      stop += 5;
    } else if (StartsNoCase(body, "nan") && *stop == '(') {
      const char* q = stop + 1;
      while (IsAsciiAlpha(static_cast<unsigned char>(*q)) || IsAsciiDigit(*q) || *q == '_') ++q;
      if (*q == ')') stop = q + 1;
    }
  }
  if (end) *end = stop;
  return v;
}

double strtod(const char* text, const char** end) { return StrToDoubleCore(text, end, false); }

double atof(const char* text) { return StrToDoubleCore(text, nullptr, false); }

double StrToDoubleN(const char* text, int length, const char** end) {
  if (end) *end = text;
  if (!text || length <= 0) return 0.0;
  const char* nul = static_cast<const char*>(std::memchr(text, 0, static_cast<size_t>(length)));
  const int n = nul ? static_cast<int>(nul - text) : length;
  char stackCopy[kStackSpan];
  char* copy = stackCopy;
  if (n >= kStackSpan) {
    copy = static_cast<char*>(ZAlloc(static_cast<size_t>(n) + 1));
    if (!copy) return 0.0;
  }
  std::memcpy(copy, text, static_cast<size_t>(n));
  copy[n] = 0;
  const char* stop = nullptr;
  double v = StrToDoubleCore(copy, &stop, false);
  if (end) *end = text + (stop - copy);
  if (copy != stackCopy) ZFree(copy);
  return v;
}

}  // namespace zulvar
