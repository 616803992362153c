// Varints and records of the SQLite file format.
//
// Varint: one to nine bytes, most significant 7-bit group first, the high bit
// of each of the first eight bytes saying "more follows"; a ninth byte gives
// all of its 8 bits.
//
// Record: header size H (varint, counting its own bytes), one serial type per
// value up to byte H, then the value bodies back to back:
//   0 NULL; 1..6 big-endian two's-complement integers of 1,2,3,4,6,8 bytes;
//   7 big-endian IEEE binary64; 8 the integer 0; 9 the integer 1;
//   10, 11 reserved (read as NULL); even N >= 12 BLOB of (N-12)/2 bytes;
//   odd N >= 13 TEXT of (N-13)/2 bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

constexpr int32_t kSqlMaxVarintBytes = 9;

// Bytes used (1..9), or 0 when the varint runs past `available` bytes.
int32_t ReadVarint(const uint8_t* bytes, int32_t available, uint64_t* value);
// ReadVarint with its one- and two-byte cases inline: most varints of a page
// are one byte (serial types, small payload sizes), most others two (texts
// up to 8 KB, rowids below 16384). Same results.
inline int32_t ReadVarintQuick(const uint8_t* bytes, int32_t available, uint64_t* value) {
  if (bytes != nullptr && available > 0 && bytes[0] < 0x80) {
    *value = bytes[0];
    return 1;
  }
  if (bytes != nullptr && available > 1 && bytes[1] < 0x80) {
    *value = (static_cast<uint64_t>(bytes[0] & 0x7F) << 7) | bytes[1];
    return 2;
  }
  return ReadVarint(bytes, available, value);
}
// The big-endian two's complement integer of n bytes at p (1, 2, 3, 4, 6 or
// 8: the bodies of serial types 1..6; 8 also gives a REAL's bits). Inline:
// record decoding and the index build's comparison read every integer here.
inline int64_t SqlBigEndianInteger(const uint8_t* p, int32_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (n == 8) {  // every REAL and the largest integers
    uint64_t w;
    memcpy(&w, p, 8);
    return static_cast<int64_t>(__builtin_bswap64(w));
  }
#endif
  switch (n) {  // the widths of serial types 1..4 without a loop
    case 1: return static_cast<int8_t>(p[0]);
    case 2: return static_cast<int16_t>((p[0] << 8) | p[1]);
    case 3: return ((p[0] << 16 | p[1] << 8 | p[2]) ^ 0x800000) - 0x800000;  // sign of bit 23
    case 4:
      return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                  (static_cast<uint32_t>(p[2]) << 8) | p[3]);
    default: break;
  }
  // Sign-extend from the top byte.
  int64_t v = static_cast<int8_t>(p[0]);
  for (int32_t i = 1; i < n; i++) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | p[i]);
  return v;
}
// Writes into a 9-byte buffer; returns the bytes written.
int32_t WriteVarint(uint8_t* out, uint64_t value);
// Bytes WriteVarint would write.
int32_t VarintLength(uint64_t value);

// Decodes up to `capacity` values; the number decoded, or -1 on a damaged
// record (the values must fill the record exactly, as sqlite3 requires).
// `*truncated` (when given) is set when values remained beyond the
// capacity, so callers that must not lose data can tell. With `keep`, a
// TEXT or BLOB value at a position p < keepCount whose keep[p] is 0 is
// decoded as an empty value of its type (checked like any other, not
// copied): for readers that never look at that column.
int32_t DecodeRecord(const uint8_t* bytes, int32_t length, ZSqlValue* values, int32_t capacity,
                     bool* truncated = nullptr, const uint8_t* keep = nullptr, int32_t keepCount = 0);
// Encodes the values as one record; false when memory runs out.
bool EncodeRecord(const ZSqlValue* values, int32_t count, ZByteArray& out);

}  // namespace zulvar
