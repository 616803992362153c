// Integer-to-text routines shared by the printf engine and ZString.
#include "ZClasses/Text/ZIntText.h"

#include <cstring>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The pairs "00".."99", "00".."FF" and "00".."ff" (each with a closing NUL
// that is never read).
const char kDecimalPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
// The pair for byte b starts at offset 2 * b, so one copy yields both digits.
const char kHexPairsUpper[513] =
    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
    "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F"
    "404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F"
    "606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F"
    "808182838485868788898A8B8C8D8E8F909192939495969798999A9B9C9D9E9F"
    "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"
    "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF"
    "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
const char kHexPairsLower[513] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Writes backwards from end, two digits at a time, and returns the first digit. No NUL is added,
// and the caller must leave room for up to 20 digits before end. 1234567 is written as "67", "45",
// "23" and finally "1".
char* FormatUInt64Digits(char* end, uint64_t value, int* count) {
  char* p = end;
  // 64-bit steps only while the value needs them; 32-bit division by a
  // constant is the cheaper multiplication.
  while (value > 0xFFFFFFFFull) {
    // 4294967296 takes this step once: it writes "96" and leaves 42949672 for the 32-bit loop.
    const unsigned pair = static_cast<unsigned>(value % 100);
    value /= 100;
    p -= 2;
    std::memcpy(p, kDecimalPairs + 2 * pair, 2);
  }
  uint32_t v = static_cast<uint32_t>(value);
  while (v >= 100) {
    const unsigned pair = v % 100;
    v /= 100;
    p -= 2;
    std::memcpy(p, kDecimalPairs + 2 * pair, 2);
  }
  // Fewer than two digits must not be copied as a pair, or 7 would come out as "07". Zero takes
  // the single-digit branch and gives "0".
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDecimalPairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  if (count) *count = static_cast<int>(end - p);
  return p;
}

// Works backwards like FormatUInt64Digits, one byte per step, and needs room for up to 16 digits.
char* FormatUInt64HexDigits(char* end, uint64_t value, bool upper, int* count) {
  const char* table = upper ? kHexPairsUpper : kHexPairsLower;
  char* p = end;
  while (value >= 0x100) {
    p -= 2;
    std::memcpy(p, table + 2 * (value & 0xFF), 2);
    value >>= 8;
  }
  // A last value below 0x10 uses only the second character of its pair: 0xABC writes "BC", then
  // the "A" of "0A".
  if (value >= 0x10) {
    p -= 2;
    std::memcpy(p, table + 2 * value, 2);
  } else {
    *--p = table[2 * value + 1];
  }
  if (count) *count = static_cast<int>(end - p);
  return p;
}

namespace {

ZString Decimal(uint64_t magnitude, bool negative) {
  // The extra byte is for the minus sign.
  char buf[kMaxDecimalDigits64 + 1];
  char* end = buf + sizeof buf;
  int count = 0;
  char* p = FormatUInt64Digits(end, magnitude, &count);
  if (negative) *--p = '-';
  // The length is taken from the pointers because count does not include the sign.
  return ZString(p, static_cast<int>(end - p));
}

// Upper case without prefix or padding: 255 gives "FF" and 0 gives "0".
ZString Hex(uint64_t v) {
  char buf[kMaxHexDigits64];
  char* end = buf + sizeof buf;
  int count = 0;
  char* p = FormatUInt64HexDigits(end, v, true, &count);
  return ZString(p, count);
}

}  // namespace

ZString Int32ToZString(int32_t v) { return Int64ToZString(v); }
ZString Int64ToZString(int64_t v) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude is 9223372036854775808,
  // which int64_t cannot hold.
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return Decimal(magnitude, v < 0);
}
ZString UInt32ToZString(uint32_t v) { return Decimal(v, false); }
ZString UInt64ToZString(uint64_t v) { return Decimal(v, false); }
// Widening fills with zeros, so the result has at most 8 digits.
ZString UInt32ToHexZString(uint32_t v) { return Hex(v); }
ZString UInt64ToHexZString(uint64_t v) { return Hex(v); }

}  // namespace zulvar
