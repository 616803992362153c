// Integer parsing and the small numeric helpers. Every parser saturates
// instead of reporting an error, and none of them reads a locale.
#include "ZClasses/Text/ZStdLib.h"

#include <cstring>
#include <limits>

namespace zulvar {

int abs(int v) { return v < 0 ? -v : v; }

uint32_t ByteSwap32(uint32_t u) { return __builtin_bswap32(u); }

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ull;
constexpr int kMantissaBits = 52;
constexpr int kExponentBias = 1023;

inline uint64_t Bits(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  return u;
}
inline double FromBits(uint64_t u) {
  double v;
  std::memcpy(&v, &u, 8);
  return v;
}

// Rounds toward +inf (up = true) or -inf by clearing the fraction bits of the
// pattern, carrying one unit of the integer part first when the value must
// move away from zero.
double RoundByBits(double v, bool up) {
  const uint64_t u = Bits(v);
  const int e = static_cast<int>((u >> kMantissaBits) & 0x7FF) - kExponentBias;
  const bool negative = (u & kSignBit) != 0;
  if (e >= kMantissaBits) return v;  // integral already, or inf / NaN
  if (e < 0) {
    if ((u & ~kSignBit) == 0) return v;  // +0 / -0 stay as they are
    if (up) return negative ? -0.0 : 1.0;
    return negative ? -1.0 : 0.0;
  }
  const uint64_t fraction = (1ull << (kMantissaBits - e)) - 1;
  if ((u & fraction) == 0) return v;
  uint64_t r = u;
  // Moving away from zero: toward +inf for positives, -inf for negatives.
  if (up != negative) r += fraction + 1;
  return FromBits(r & ~fraction);
}

// Shared decimal scanner of the StrToInt family: returns the magnitude
// saturated at limit, the sign, and where the digits ended.
uint64_t ScanDecimal(const char* text, const char** end, uint64_t limit, bool* negative,
                     bool* overflow) {
  const char* p = text;
  while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
  *negative = false;
  *overflow = false;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  if (!IsAsciiDigit(*p)) {
    if (end) *end = text;
    return 0;
  }
  uint64_t v = 0;
  for (; IsAsciiDigit(*p); ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (*overflow) continue;
    if (v > (limit - d) / 10) {
      *overflow = true;
      v = limit;
    } else {
      v = v * 10 + d;
    }
  }
  if (end) *end = p;
  return v;
}

inline int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// strtoll / strtoull core. The magnitude saturates at limit (chosen by the
// caller from the sign), and digits past an overflow are still consumed.
uint64_t ScanBase(const char* text, const char** end, int base, bool isSigned, bool* negative,
                  bool* overflow) {
  *negative = false;
  *overflow = false;
  if (end) *end = text;
  if (!text || base < 0 || base == 1 || base > 36) return 0;
  const char* p = text;
  while (IsAsciiSpace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  // A consumed "0" of a prefix counts as the number when no digit follows.
  const char* afterZero = nullptr;
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    afterZero = p + 1;
    p += 2;
    base = 16;
  } else if (base == 0 && p[0] == '0') {
    afterZero = p + 1;
    p += 1;
    base = 8;
  } else if (base == 0) {
    base = 10;
  }
  uint64_t limit;
  if (isSigned) {
    limit = *negative ? kSignBit : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  } else {
    limit = ~0ull;
  }
  const uint64_t b = static_cast<uint64_t>(base);
  uint64_t v = 0;
  const char* start = p;
  for (;; ++p) {
    const int d = DigitValue(static_cast<unsigned char>(*p));
    if (d >= base) break;
    if (*overflow) continue;
    const uint64_t ud = static_cast<uint64_t>(d);
    if (v > (limit - ud) / b) {
      *overflow = true;
      v = limit;
    } else {
      v = v * b + ud;
    }
  }
  if (end) {
    if (p != start) {
      *end = p;
    } else if (afterZero) {
      *end = afterZero;
    }
  }
  return v;
}

}  // namespace

double Ceil(double v) { return RoundByBits(v, true); }
double Floor(double v) { return RoundByBits(v, false); }

int32_t StrToInt32(const char* text, const char** end) {
  if (!text) {
    if (end) *end = text;
    return 0;
  }
  bool negative, overflow;
  const uint64_t limit = 0x7FFFFFFFull;
  uint64_t v = ScanDecimal(text, end, limit + 1, &negative, &overflow);
  if (!negative) return v > limit ? INT32_MAX : static_cast<int32_t>(v);
  return v > limit ? INT32_MIN : -static_cast<int32_t>(v);
}

int64_t StrToInt64(const char* text, const char** end) {
  if (!text) {
    if (end) *end = text;
    return 0;
  }
  bool negative, overflow;
  uint64_t v = ScanDecimal(text, end, kSignBit, &negative, &overflow);
  if (!negative) return v >= kSignBit ? INT64_MAX : static_cast<int64_t>(v);
  return static_cast<int64_t>(0 - v);  // 2^63 becomes INT64_MIN
}

uint64_t StrToUInt64(const char* text, const char** end) {
  if (!text) {
    if (end) *end = text;
    return 0;
  }
  bool negative, overflow;
  uint64_t v = ScanDecimal(text, end, ~0ull, &negative, &overflow);
  if (overflow) return ~0ull;
  return negative ? 0 - v : v;
}

int32_t atoi(const char* text) { return StrToInt32(text, nullptr); }
int64_t atoll(const char* text) { return StrToInt64(text, nullptr); }

int64_t strtoll(const char* text, const char** end, int base) {
  bool negative, overflow;
  uint64_t v = ScanBase(text, end, base, true, &negative, &overflow);
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

uint64_t strtoull(const char* text, const char** end, int base) {
  bool negative, overflow;
  uint64_t v = ScanBase(text, end, base, false, &negative, &overflow);
  if (overflow) return ~0ull;
  return negative ? 0 - v : v;
}

}  // namespace zulvar
