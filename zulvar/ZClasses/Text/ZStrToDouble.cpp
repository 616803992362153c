// String to double. double-conversion does the correctly rounded part; the
// rules around it (white space, the sign check, the bare "0x" fall-back, the
// "infinity" and "nan(...)" words, trimming the end pointer) are ours.
#include <double-conversion/double-conversion.h>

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

const StringToDoubleConverter& Converter() {
  static const StringToDoubleConverter converter(
      kParseFlags, 0.0, std::numeric_limits<double>::quiet_NaN(), "Inf", "Nan");
  return converter;
}

inline bool LetterIs(char c, char lower) { return (c | 0x20) == lower; }

bool StartsNoCase(const char* p, const char* word) {
  for (; *word; ++p, ++word) {
    if (!LetterIs(*p, *word)) return false;
  }
  return true;
}

double Convert(const char* text, const char** end, bool asFloat) {
  if (!text) {
    if (end) *end = text;
    return 0.0;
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
