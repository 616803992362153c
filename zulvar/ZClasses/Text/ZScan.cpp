// sscanf / vsscanf: the subset of formatted input the system uses, read with
// this layer's own number parsers so that it stays locale-free.
//
// Two kinds of failure are told apart, as in C: an input failure (the text
// ended where a conversion needed a character) returns the count, or -1 when
// nothing was assigned yet; a mismatch returns the count as it is.
#include <cstring>
#include <limits>

#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Longest integer and floating-point tokens a conversion copies.
constexpr int kIntTokenMax = 127;
constexpr int kFloatTokenMax = 511;

enum Size { kSizeNone, kSize8, kSize16, kSizeLong, kSize64, kSizeLongDouble };

// Takes a pointer to the list so that each va_arg moves the caller's position on to the next
// argument. No size and "l" both fall to the default, a 32-bit store, so "%ld" needs a 32-bit
// target. Narrower stores keep the low bits: 300 read with "%hhd" leaves 44.
void StoreInteger(va_list* ap, Size size, uint64_t v) {
  switch (size) {
    case kSize8: *va_arg(*ap, uint8_t*) = static_cast<uint8_t>(v); break;
    case kSize16: *va_arg(*ap, uint16_t*) = static_cast<uint16_t>(v); break;
    case kSize64: *va_arg(*ap, uint64_t*) = v; break;
    default: *va_arg(*ap, uint32_t*) = static_cast<uint32_t>(v); break;
  }
}

// Accepts a superset of what any base needs; the number parser later decides how much of it
// counts.
inline bool InIntToken(char c) {
  return IsAsciiDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') || c == 'x' || c == 'X';
}

inline bool IsLetter(char c) { return IsAsciiAlpha(static_cast<unsigned char>(c)); }

// The word must be in lower case, since only the text is folded. A NUL in the text folds to 0x20
// and matches no letter, so the loop cannot run past the end.
bool StartsNoCase(const char* p, const char* word) {
  for (; *word; ++p, ++word) {
    if ((*p | 0x20) != *word) return false;
  }
  return true;
}

// Length of the floating-point token at p, at most max characters: a sign,
// digits, a fraction, and an exponent once a digit was seen; or a sign and a
// word starting with "inf" or "nan". *word says which kind was taken.
int FloatTokenLength(const char* p, int max, int* word) {
  int n = 0;
  *word = 0;
  if (n < max && (p[n] == '+' || p[n] == '-')) ++n;
  const int afterSign = n;
  // The whole word must fit into the width, so "%2f" on "inf" finds no token. Once it matches, the
  // letters that follow belong to the token too, which makes "infinity" eight characters long.
  if (max - n >= 3 && (StartsNoCase(p + n, "inf") || StartsNoCase(p + n, "nan"))) {
    *word = (p[n] | 0x20) == 'i' ? 1 : 2;
    n += 3;
    while (n < max && IsLetter(p[n])) ++n;
    return n;
  }
  // Only decimal forms are recognised: "0x10" gives the token "0" and leaves "x10" in the text.
  bool digits = false;
  while (n < max && IsAsciiDigit(p[n])) {
    ++n;
    digits = true;
  }
  if (n < max && p[n] == '.') {
    ++n;
    while (n < max && IsAsciiDigit(p[n])) {
      ++n;
      digits = true;
    }
  }
  if (digits && n < max && (p[n] == 'e' || p[n] == 'E')) {
    // m looks ahead and n moves only when a digit follows, so "1e+" yields "1" and "e+" stays
    // unread.
    int m = n + 1;
    if (m < max && (p[m] == '+' || p[m] == '-')) ++m;
    if (m < max && IsAsciiDigit(p[m])) {
      while (m < max && IsAsciiDigit(p[m])) ++m;
      n = m;
    }
  }
  // Rejects an empty token or a lone sign. A lone "." still gets through and is turned down by the
  // parser in vsscanf.
  if (!digits && n == afterSign) return 0;
  return n;
}

}  // namespace

int sscanf(const char* text, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsscanf(text, format, ap);
  va_end(ap);
  return n;
}

int vsscanf(const char* text, const char* format, va_list args) {
  if (!text || !format) return 0;
  va_list ap;
  // Works on a copy, which also gives StoreInteger a genuine va_list to point at even where a
  // va_list parameter decays to a pointer. Every exit from the loop sets result and breaks, so
  // that va_end below is reached.
  va_copy(ap, args);
  const char* t = text;
  const char* f = format;
  int count = 0;
  // Count, or -1 when the text ran out before anything was assigned.
  auto inputFailure = [&]() { return count == 0 ? -1 : count; };
  int result;

  for (;;) {
    const char fc = *f;
    if (fc == 0) {
      result = count;
      break;
    }
    // White space in the format matches any run of it in the text, including none.
    if (IsAsciiSpace(static_cast<unsigned char>(fc))) {
      while (IsAsciiSpace(static_cast<unsigned char>(*f))) ++f;
      while (IsAsciiSpace(static_cast<unsigned char>(*t))) ++t;
      continue;
    }
    if (fc != '%') {
      if (*t != fc) {
        result = count;
        break;
      }
      ++t;
      ++f;
      continue;
    }
    ++f;
    bool suppress = false;
    if (*f == '*') {
      suppress = true;
      ++f;
    }
    // -1 means no width was given; an explicit width of 0 ends the scan.
    int width = -1;
    if (IsAsciiDigit(*f)) {
      width = 0;
      while (IsAsciiDigit(*f)) {
        // Stops growing at seven digits, so a long width cannot overflow the int.
        if (width < 1000000) width = width * 10 + (*f - '0');
        ++f;
      }
      if (width == 0) {
        result = count;
        break;
      }
    }
    Size size = kSizeNone;
    // The doubled letters must be tested first, or the second "h" or "l" would be taken for the
    // conversion.
    if (f[0] == 'h' && f[1] == 'h') {
      size = kSize8;
      f += 2;
    } else if (f[0] == 'h') {
      size = kSize16;
      ++f;
    } else if (f[0] == 'l' && f[1] == 'l') {
      size = kSize64;
      f += 2;
    } else if (f[0] == 'l') {
      size = kSizeLong;
      ++f;
    } else if (f[0] == 'L') {
      size = kSizeLongDouble;
      ++f;
    }
    const char conv = *f;
    if (conv == 0) {
      result = inputFailure();
      break;
    }
    ++f;
    const bool isInt = conv == 'd' || conv == 'i' || conv == 'u' || conv == 'o' || conv == 'x' ||
                       conv == 'X' || conv == 'b';
    const bool isFloat = conv == 'e' || conv == 'E' || conv == 'f' || conv == 'g' || conv == 'G';
    const bool isText = conv == 'c' || conv == 's' || conv == '%';
    // Checked before any text is skipped or an argument is taken. Floating-point conversions
    // accept both "l" and "L".
    if ((isInt && size == kSizeLongDouble) ||
        (isFloat && (size == kSize8 || size == kSize16 || size == kSize64)) ||
        (isText && size != kSizeNone)) {
      result = count;
      break;
    }

    if (isInt) {
      while (IsAsciiSpace(static_cast<unsigned char>(*t))) ++t;
      if (*t == 0) {
        result = inputFailure();
        break;
      }
      const int max = (width > 0 && width < kIntTokenMax) ? width : kIntTokenMax;
      char token[kIntTokenMax + 1];
      int n = 0;
      // The sign counts towards the width: "%2d" on "-12" reads -1 and leaves "2".
      if (n < max && (t[0] == '+' || t[0] == '-')) token[n] = t[n], ++n;
      while (n < max && InIntToken(t[n])) token[n] = t[n], ++n;
      // The parsers know no width, so they get a terminated copy: "%2d%d" on "1234" yields 12 and
      // 34.
      token[n] = 0;
      const char* stop = token;
      uint64_t v;
      switch (conv) {
        case 'd': v = static_cast<uint64_t>(StrToInt64(token, &stop)); break;
        // Base 0 follows the prefix: "0x1F" gives 31 and "010" gives 8, while 'd' reads the latter
        // as 10.
        case 'i': v = static_cast<uint64_t>(strtoll(token, &stop, 0)); break;
        case 'u': v = StrToUInt64(token, &stop); break;
        case 'o': v = strtoull(token, &stop, 8); break;
        case 'b': v = strtoull(token, &stop, 2); break;
        default: v = strtoull(token, &stop, 16); break;
      }
      if (stop == token) {
        result = count;
        break;
      }
      // Advances by what the parser used, not by the token length: "%d" on "12ab" copies four
      // characters but consumes two.
      t += stop - token;
      // A suppressed conversion consumes text but neither takes an argument nor counts.
      if (!suppress) {
        StoreInteger(&ap, size, v);
        ++count;
      }
      continue;
    }

    if (isFloat) {
      while (IsAsciiSpace(static_cast<unsigned char>(*t))) ++t;
      if (*t == 0) {
        result = inputFailure();
        break;
      }
      const int max = (width > 0 && width < kFloatTokenMax) ? width : kFloatTokenMax;
      int word = 0;
      const int n = FloatTokenLength(t, max, &word);
      if (n == 0) {
        result = count;
        break;
      }
      double v;
      // Infinity and NaN are built here without the parser, and the token's full length is
      // consumed.
      if (word != 0) {
        const bool negative = t[0] == '-';
        v = word == 1 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
        if (negative) v = -v;
        t += n;
      } else {
        char token[kFloatTokenMax + 1];
        std::memcpy(token, t, static_cast<size_t>(n));
        token[n] = 0;
        const char* stop = token;
        v = StrToDoubleCore(token, &stop, false);
        if (stop == token || stop == nullptr) {
          result = count;
          break;
        }
        t += stop - token;
      }
      if (!suppress) {
        // The value is always parsed as a double and narrowed for a plain "%f". Both "l" and "L"
        // store a double, so "%Lf" must not be given a long double.
        if (size == kSizeNone) {
          *va_arg(ap, float*) = static_cast<float>(v);
        } else {
          *va_arg(ap, double*) = v;
        }
        ++count;
      }
      continue;
    }

    if (conv == 's') {
      while (IsAsciiSpace(static_cast<unsigned char>(*t))) ++t;
      if (*t == 0) {
        result = inputFailure();
        break;
      }
      // The buffer must hold the token and its NUL: "%7s" can write eight bytes.
      char* out = suppress ? nullptr : va_arg(ap, char*);
      int n = 0;
      while (t[n] && !IsAsciiSpace(static_cast<unsigned char>(t[n])) && (width < 0 || n < width)) {
        if (out) out[n] = t[n];
        ++n;
      }
      if (out) {
        out[n] = 0;
        ++count;
      }
      t += n;
      continue;
    }

    if (conv == 'c') {
      // Unlike the other conversions that read text, this skips no white space, and it adds no
      // NUL. All the characters must be there: "%3c" on "ab" is an input failure and writes
      // nothing.
      const int want = width < 0 ? 1 : width;
      int have = 0;
      while (have < want && t[have]) ++have;
      if (have < want) {
        result = inputFailure();
        break;
      }
      if (!suppress) {
        std::memcpy(va_arg(ap, char*), t, static_cast<size_t>(want));
        ++count;
      }
      t += want;
      continue;
    }

    // Stores the offset from the start of the text, skipped white space included, without raising
    // the count.
    if (conv == 'n') {
      if (!suppress) StoreInteger(&ap, size == kSizeLongDouble ? kSizeNone : size,
                                  static_cast<uint64_t>(t - text));
      continue;
    }

    if (conv == '%') {
      while (IsAsciiSpace(static_cast<unsigned char>(*t))) ++t;
      if (*t == 0) {
        result = inputFailure();
        break;
      }
      if (*t != '%') {
        result = count;
        break;
      }
      ++t;
      continue;
    }

    result = count;  // a conversion this scanner does not know
    break;
  }
  va_end(ap);
  return result;
}

}  // namespace zulvar
