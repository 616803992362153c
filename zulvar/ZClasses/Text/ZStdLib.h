// The runtime's own small standard library: byte and UTF-16 string routines,
// locale-free number parsing, and formatted input and output.
//
// Everything here lives in namespace zulvar on purpose. These routines keep
// the names of their C counterparts but not always their behaviour (strcmp
// answers -1/0/1, "l" is a 32-bit integer, parsers saturate and never touch
// errno), so they must never become global symbols: inside libstdc++,
// GoogleTest or double-conversion they would replace glibc's.
//
// Locale: none. White space is the ASCII set (space, \t \n \v \f \r), letters
// are A-Z and a-z, the decimal point is '.'. Bytes 0x80..0xFF belong to no
// class. No routine sets an error number.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zulvar {

// ---- Character classes -------------------------------------------------
// One 16-bit mask per byte value plus one for end-of-file (-1).
enum : uint16_t {
  kCharSpace = 0x01,   // space, \t, \n, \v, \f, \r
  kCharDigit = 0x02,   // 0-9
  kCharUpper = 0x04,   // A-Z
  kCharLower = 0x08,   // a-z
  kCharHex = 0x10,     // a-f, A-F (digits carry kCharDigit instead)
};

// The class table is indexed by c + 1, so -1 (end of file) is entry 0.
extern const uint16_t kCharClassTable[257];

// Mask of c, where c is a byte value 0..255 or -1; anything else has none.
inline uint16_t CharClass(int c) {
  return (c >= -1 && c <= 255) ? kCharClassTable[c + 1] : 0;
}
inline bool IsAsciiSpace(int c) { return (CharClass(c) & kCharSpace) != 0; }
inline bool IsAsciiDigit(int c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlpha(int c) { return (CharClass(c) & (kCharUpper | kCharLower)) != 0; }
inline bool IsAsciiHexDigit(int c) { return (CharClass(c) & (kCharDigit | kCharHex)) != 0; }

// ---- Byte and wide strings ---------------------------------------------
// A null argument is allowed only where stated.
int strlen(const char* s);                                // null -> 0
int wcslen(const char16_t* s);                            // 16-bit units; null -> 0
int strcmp(const char* a, const char* b);                 // -1/0/1, unsigned bytes
int strncmp(const char* a, const char* b, size_t n);      // at most n, stops after a NUL
int wcscmp(const char16_t* a, const char16_t* b);         // -1/0/1, unsigned units
int StrCaseCmp(const char* a, const char* b);             // difference of folded bytes
int memcmp(const void* a, const void* b, size_t n);       // -1/0/1, unsigned bytes
const void* memchr(const void* p, int c, size_t n);       // first (char) c or null
const char* strchr(const char* s, int c);                 // c = 0 finds the NUL; null s -> null
const char* strrchr(const char* s, int c);                // s must not be null
const char* strstr(const char* h, const char* n);         // empty n -> h; null h -> null
char* strncpy(char* d, const char* s, size_t n);          // NUL-fills the rest of n
void AsciiToLowerInPlace(char* s);                        // null ignored
// Below 128: ASCII white space (-1 is not); from 128: one of the 20 Unicode
// space code points (U+00A0, U+1680, U+180E, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000, U+FEFF).
bool IsSpaceCodePoint(int cp);

// ---- Numbers -----------------------------------------------------------
int abs(int v);
uint32_t ByteSwap32(uint32_t u);
// Rounding by the bit pattern: |v| >= 2^52, infinities and NaN come back as
// they are; below 1 in magnitude the results are exact (-0.0, 0.0, 1.0, -1.0).
double Ceil(double v);
double Floor(double v);

// Decimal parsers: white space, one optional sign, digits only. Overflow
// saturates; no digits gives 0 with *end = text. end may be null.
int32_t StrToInt32(const char* text, const char** end);
int64_t StrToInt64(const char* text, const char** end);
// Overflow gives all ones; a '-' negates the result unless it overflowed.
uint64_t StrToUInt64(const char* text, const char** end);
int32_t atoi(const char* text);
int64_t atoll(const char* text);

// Base 0 detects "0x" (16) and a leading "0" (8); 2..36 otherwise; any other
// base gives 0 with *end = text. Overflow saturates to INT64_MIN / INT64_MAX
// (strtoull: all ones, whatever the sign) and the remaining digits are still
// consumed.
int64_t strtoll(const char* text, const char** end, int base);
uint64_t strtoull(const char* text, const char** end, int base);

// Floating point. Decimal and hexadecimal (also hex-float) numbers, "inf",
// "infinity", "nan" and "nan(chars)" in any case; overflow gives infinity;
// nothing readable gives 0 with *end = text (for "0x" without digits: +/-0
// with *end after the "0"). Null text gives 0 and *end = null.
double StrToDoubleCore(const char* text, const char** end, bool asFloat);
double strtod(const char* text, const char** end);
double atof(const char* text);
// strtod over text[0 .. length) (stopping at a NUL); *end points into text.
// Null text, length <= 0 or out of memory give 0 with *end = text.
double StrToDoubleN(const char* text, int length, const char** end);
// The converter alone over the whole NUL-terminated text: no white-space or
// sign checks, no "infinity"/"nan(...)" extensions. Null text gives 0.
double StrToDouble(const char* text, const char** end);
double StrToFloat(const char* text, const char** end);

// ---- Formatted input and output ----------------------------------------
// The format language is the system printf engine's (ZFormat.h): every
// integer without "ll" is 32 bits, "%g" is the shortest round-trip form.

// Writes the rendered text to standard output in one write. Returns the
// bytes written, 0 for an empty text or a failed write, -1 for a format error
// or out of memory.
int printf(const char* format, ...);
int vprintf(const char* format, va_list args);
// Returns the full rendered length whether or not it fit; with size > 0 it
// writes min(length, size - 1) bytes and a NUL. A format error gives -1 and
// an empty buffer (when size > 0).
int snprintf(char* buffer, int size, const char* format, ...);
int vsnprintf(char* buffer, int size, const char* format, va_list args);

// Count of assigned items; -1 when the text ran out before the first one.
int sscanf(const char* text, const char* format, ...);
int vsscanf(const char* text, const char* format, va_list args);

}  // namespace zulvar
