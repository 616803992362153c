// Double to text for the printf engine and the JSON writer.
//
// The common cases go through double-conversion. Its fixed and exponential
// conversions are bounded (fixed: |v| < 1e60 and at most 100 digits after
// the point; exponential: at most 120 digits); past those bounds the exact
// decimal expansion of the double is computed with a small big-integer, so
// every finite double prints at every precision up to 65536 with exactly
// rounded digits. Ties round half away from zero, as the library does, so
// the two paths agree.
#pragma once

#include <cstdint>

namespace zulvar {

// Upper bound of the bytes FormatFixed / FormatExponential write for the
// given precision (sign, all integer digits, point, fraction, exponent).
constexpr int kMaxDoubleIntegerDigits = 309;
inline int FixedTextBound(int precision) { return 1 + kMaxDoubleIntegerDigits + 1 + precision + 1; }
inline int ExponentialTextBound(int precision) { return 1 + 1 + 1 + precision + 6; }

// Shortest round-trip text in ECMAScript's form: plain decimal for decimal
// exponents -6..20, else "1e+21" / "1.5e-7"; -0 prints "0", specials print
// "Infinity", "-Infinity" and "NaN". upper gives 'E' and at least two exponent
// digits ("1.5E-07"). buffer needs kShortestTextMax bytes; returns the length
// (no NUL is written).
constexpr int kShortestTextMax = 32;
int FormatShortest(double v, bool upper, char* buffer);

// Finite v only. The text of |v|, without any sign (the caller writes it
// from the sign bit, so -0.0 and -1e-9 at "%.2f" print "-0.00"), no NUL. Fixed: precision digits after the point ("3.141593");
// exponential: one digit, the point and precision digits, then 'e' or 'E',
// the exponent's sign and at least two exponent digits ("1.500000e+00").
// With precision 0 no point is written. buffer holds the matching bound.
int FormatFixed(double v, int precision, char* buffer);
int FormatExponential(double v, int precision, bool upper, char* buffer);

}  // namespace zulvar
