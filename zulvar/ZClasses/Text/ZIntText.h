// Integer text: decimal and hexadecimal digits written backwards from the end
// of a caller's buffer, two digits per step from pair tables.
#pragma once

#include <cstdint>

namespace zulvar {

class ZString;

// "00" "01" ... "99": the decimal digit pairs (200 bytes and a NUL).
extern const char kDecimalPairs[201];
// "00" "01" ... "FF" and "00" ... "ff": the hexadecimal digit pairs, 512 bytes each and a NUL.
extern const char kHexPairsUpper[513];
extern const char kHexPairsLower[513];

// Longest decimal text of a 64-bit value (without sign) and of its hex form.
constexpr int kMaxDecimalDigits64 = 20;
constexpr int kMaxHexDigits64 = 16;

// Writes the decimal digits of value so that they end just before end and
// returns the first digit; *count (when given) receives the number of digits.
// 0 gives "0". The caller provides kMaxDecimalDigits64 bytes before end.
char* FormatUInt64Digits(char* end, uint64_t value, int* count);

// The same in hexadecimal without leading zeros ("0" for 0).
char* FormatUInt64HexDigits(char* end, uint64_t value, bool upper, int* count);

// Integer text as a new ZString (the null string on allocation failure).
// Decimal with '-' first for negatives (INT32_MIN / INT64_MIN included), or
// upper-case hexadecimal without leading zeros ("0" for 0).
ZString Int32ToZString(int32_t v);
ZString Int64ToZString(int64_t v);
ZString UInt32ToZString(uint32_t v);
ZString UInt64ToZString(uint64_t v);
ZString UInt32ToHexZString(uint32_t v);
ZString UInt64ToHexZString(uint64_t v);

}  // namespace zulvar
