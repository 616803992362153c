// Double to text: double-conversion for the common cases, an exact
// big-integer expansion past its bounds.
#include "ZClasses/Text/ZFloatText.h"

#include <double-conversion/double-conversion.h>

#include <cmath>
#include <cstring>

namespace zulvar {

namespace {

using double_conversion::DoubleToStringConverter;
using double_conversion::StringBuilder;

// The converters are function statics, not globals: the logger may format
// before this file's static initialisers have run.

// ECMAScript's shortest form; "%G" differs only in the exponent letter and
// its minimum width.
const DoubleToStringConverter& Shortest(bool upper) {
  static const DoubleToStringConverter lower(
      DoubleToStringConverter::UNIQUE_ZERO | DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      "Infinity", "NaN", 'e', -6, 21, 6, 0, 0);
  static const DoubleToStringConverter upperCase(
      DoubleToStringConverter::UNIQUE_ZERO | DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      "Infinity", "NaN", 'E', -6, 21, 6, 0, 2);
  return upper ? upperCase : lower;
}

// Fixed and exponential conversions of finite magnitudes (specials and the
// sign are the caller's).
const DoubleToStringConverter& Exponential(bool upper) {
  static const DoubleToStringConverter lower(DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
                                             nullptr, nullptr, 'e', 0, 0, 0, 0, 2);
  static const DoubleToStringConverter upperCase(
      DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN, nullptr, nullptr, 'E', 0, 0, 0, 0, 2);
  return upper ? upperCase : lower;
}

const DoubleToStringConverter& Fixed() {
  static const DoubleToStringConverter fixed(DoubleToStringConverter::NO_FLAGS, nullptr, nullptr,
                                             'e', 0, 0, 0, 0, 0);
  return fixed;
}

// ---- Exact decimal expansion -------------------------------------------
// A finite double is m * 2^e with a 53-bit m and -1074 <= e <= 971. For
// e >= 0 its decimal digits are those of the integer m * 2^e (at most 309
// digits); for e < 0 they are those of m * 5^-e with the point moved -e
// places left (at most 767 significant digits).

constexpr uint32_t kLimbBase = 1000000000;  // nine decimal digits per limb
constexpr int kMaxLimbs = 100;              // 900 digits: room for 767
constexpr int kMaxExactDigits = kMaxLimbs * 9;

struct BigDecimal {
  uint32_t limb[kMaxLimbs];  // little-endian, base 1e9
  int used;

  void Set(uint64_t v) {
    used = 0;
    do {
      limb[used++] = static_cast<uint32_t>(v % kLimbBase);
      v /= kLimbBase;
    } while (v != 0);
  }
  void Multiply(uint32_t factor) {
    uint64_t carry = 0;
    for (int i = 0; i < used; ++i) {
      const uint64_t t = static_cast<uint64_t>(limb[i]) * factor + carry;
      limb[i] = static_cast<uint32_t>(t % kLimbBase);
      carry = t / kLimbBase;
    }
    while (carry != 0) {
      limb[used++] = static_cast<uint32_t>(carry % kLimbBase);
      carry /= kLimbBase;
    }
  }
  // Writes the digits without leading zeros; returns their count.
  int ToDigits(char* out) const {
    char tmp[10];
    int n = 0;
    int len = 0;
    uint32_t top = limb[used - 1];
    do {
      tmp[len++] = static_cast<char>('0' + top % 10);
      top /= 10;
    } while (top != 0);
    while (len > 0) out[n++] = tmp[--len];
    for (int i = used - 2; i >= 0; --i) {
      uint32_t v = limb[i];
      for (int k = 8; k >= 0; --k) {
        out[n + k] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      n += 9;
    }
    return n;
  }
};

// All significant digits of |v| (finite): |v| = 0.d1d2d3... * 10^point.
// Zero gives "0" with point 1. Trailing zeros are dropped.
int ExactDigits(double v, char* digits, int* point) {
  int e2 = 0;
  const double fraction = std::frexp(std::fabs(v), &e2);  // |v| = f * 2^e2, 0.5 <= f < 1
  if (fraction == 0.0) {
    digits[0] = '0';
    *point = 1;
    return 1;
  }
  uint64_t m = static_cast<uint64_t>(std::ldexp(fraction, 53));  // exact: 53 bits
  int e = e2 - 53;
  while (e < 0 && (m & 1) == 0) {  // a shorter mantissa means fewer digits
    m >>= 1;
    ++e;
  }
  BigDecimal big;
  big.Set(m);
  int shift = 0;
  if (e >= 0) {
    for (int left = e; left > 0; left -= 29) big.Multiply(1u << (left < 29 ? left : 29));
  } else {
    static const uint32_t kPow5[14] = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625, 1953125,
                                       9765625, 48828125, 244140625, 1220703125};
    for (int left = -e; left > 0; left -= 13) big.Multiply(kPow5[left < 13 ? left : 13]);
    shift = -e;
  }
  int n = big.ToDigits(digits);
  *point = n - shift;
  while (n > 1 && digits[n - 1] == '0') --n;
  return n;
}

// Rounds the digit string to keep digits (half away from zero). Returns the
// new count; a carry out of the first digit shifts in a '1' and raises point.
int RoundDigits(char* digits, int n, int keep, int* point) {
  if (keep >= n) return n;
  if (keep < 0) return 0;
  const bool up = digits[keep] >= '5';
  n = keep;
  if (!up) return n;
  int i = n - 1;
  while (i >= 0 && digits[i] == '9') digits[i--] = '0';
  if (i >= 0) {
    ++digits[i];
  } else {
    std::memmove(digits + 1, digits, static_cast<size_t>(n));
    digits[0] = '1';
    ++n;
    ++*point;
  }
  return n;
}

int ExactFixed(double v, int precision, char* out) {
  char digits[kMaxExactDigits + 2];
  int point = 0;
  int n = ExactDigits(v, digits, &point);
  n = RoundDigits(digits, n, point + precision, &point);
  int len = 0;
  // Integer part.
  if (point <= 0 || n == 0) {
    out[len++] = '0';
  } else {
    for (int i = 0; i < point; ++i) out[len++] = i < n ? digits[i] : '0';
  }
  if (precision > 0) {
    out[len++] = '.';
    for (int i = 0; i < precision; ++i) {
      const int at = point + i;  // index into digits of this fraction place
      out[len++] = (n > 0 && at >= 0 && at < n) ? digits[at] : '0';
    }
  }
  return len;
}

int ExactExponential(double v, int precision, bool upper, char* out) {
  char digits[kMaxExactDigits + 2];
  int point = 0;
  int n = ExactDigits(v, digits, &point);
  const bool zero = n == 1 && digits[0] == '0';
  n = RoundDigits(digits, n, precision + 1, &point);
  int len = 0;
  out[len++] = digits[0];
  if (precision > 0) {
    out[len++] = '.';
    for (int i = 1; i <= precision; ++i) out[len++] = i < n ? digits[i] : '0';
  }
  int exponent = zero ? 0 : point - 1;
  out[len++] = upper ? 'E' : 'e';
  out[len++] = exponent < 0 ? '-' : '+';
  if (exponent < 0) exponent = -exponent;
  if (exponent >= 100) out[len++] = static_cast<char>('0' + exponent / 100);
  out[len++] = static_cast<char>('0' + exponent / 10 % 10);
  out[len++] = static_cast<char>('0' + exponent % 10);
  return len;
}

}  // namespace

int FormatShortest(double v, bool upper, char* buffer) {
  StringBuilder sb(buffer, kShortestTextMax);
  Shortest(upper).ToShortest(v, &sb);
  const int len = sb.position();
  sb.Finalize();
  return len;
}

int FormatFixed(double v, int precision, char* buffer) {
  v = std::fabs(v);
  if (precision <= DoubleToStringConverter::kMaxFixedDigitsAfterPoint && v < 1e60) {
    StringBuilder sb(buffer, FixedTextBound(precision));
    if (Fixed().ToFixed(v, precision, &sb)) {
      const int len = sb.position();
      sb.Finalize();
      return len;
    }
  }
  return ExactFixed(v, precision, buffer);
}

int FormatExponential(double v, int precision, bool upper, char* buffer) {
  v = std::fabs(v);
  if (precision <= DoubleToStringConverter::kMaxExponentialDigits) {
    StringBuilder sb(buffer, ExponentialTextBound(precision));
    if (Exponential(upper).ToExponential(v, precision, &sb)) {
      const int len = sb.position();
      sb.Finalize();
      return len;
    }
  }
  return ExactExponential(v, precision, upper, buffer);
}

}  // namespace zulvar
