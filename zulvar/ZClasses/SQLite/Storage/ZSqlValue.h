// ZSqlValue: the one value type of the SQLite file engine, and the shape of
// every row delivery (ZSqlRowCallback).
//
// A value is what a record decodes into, what rows are materialised as, what
// the SQL layer computes with and what the application turns into JSON. Only
// the field that belongs to `type` is meaningful; a value built by the engine
// keeps the other numbers at 0 and the bytes empty.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// Storage classes, as the record format knows them.
enum : uint8_t {
  kSqlNull = 0,
  kSqlInteger = 1,
  kSqlReal = 2,
  kSqlText = 3,
  kSqlBlob = 4,
};

class ZSqlValue {
 public:
  uint8_t type = kSqlNull;  // kSqlNull .. kSqlBlob
  int64_t integer = 0;      // value of an INTEGER
  double real = 0.0;        // value of a REAL
  // Bytes of a TEXT or BLOB as stored: TEXT has no terminator and is never
  // converted (UTF-8 in a UTF-8 database). Shared copy-on-write.
  ZByteArray bytes;

  ZSqlValue() = default;
  // Takes type, numbers and bytes; the source becomes NULL with zeros.
  ZSqlValue(ZSqlValue&& other);
  // Copies type and numbers and shares the bytes.
  ZSqlValue(const ZSqlValue& other);
  ~ZSqlValue() = default;

  // Self-assignment does nothing; otherwise copies numbers, assigns bytes.
  ZSqlValue& operator=(const ZSqlValue& other);
  ZSqlValue& operator=(ZSqlValue&& other) { MoveAssign(other); return *this; }

  // Takes the source's contents; the target's old bytes go to the source and
  // are released with it; the source becomes NULL. Moving into itself does
  // nothing.
  void MoveAssign(ZSqlValue& source);

  // NULL, numbers 0, bytes empty. Inline: record decoding clears every slot
  // of every row, and most slots hold no bytes.
  void Clear() {
    type = kSqlNull;
    integer = 0;
    real = 0.0;
    if (bytes.Data() != kNoBytes) ClearBytes();
  }

  // INTEGER: its value; REAL: truncated toward zero when inside
  // [-2^63, 2^63), else 0 (NaN 0); NULL, TEXT, BLOB: 0.
  int64_t ToInt64() const;

  // TEXT/BLOB: the bytes as text of the same length; INTEGER "%lld"; REAL the
  // shortest text that reads back as the same double ("%g" of the formatted
  // printer); NULL the empty text.
  void ToText(ZString& out) const;

  // Convenience builders used by the engine and tests.
  static ZSqlValue Integer(int64_t v);
  static ZSqlValue Real(double v);
  static ZSqlValue Text(const char* s);             // NUL-terminated
  static ZSqlValue Text(const char* s, int32_t n);  // n bytes
  static ZSqlValue Blob(const void* p, int32_t n);

 private:
  // The bytes of the null array; null until static initialisation has run,
  // in which case Clear always takes the full path.
  static const uint8_t* const kNoBytes;
  void ClearBytes();
};

// The total order that index trees are sorted and searched by: NULL first,
// then numbers (integers and reals compared exactly, no rounding of the
// integer to a double; NaN below every number), then texts, then blobs
// (unsigned bytes, shorter first on a tie). Returns -1, 0 or 1.
int32_t CompareKeyValues(const ZSqlValue& a, const ZSqlValue& b);

// One delivered row: the row's rowid, its record values in column order
// (`count` of them, 0 to 256) and the caller's context. The array belongs to
// the caller of the callback and is released when it returns: keep a copy.
// Returning false asks the walk to stop (a single-row lookup by rowid ignores
// it). For rows of a SELECT the SQL layer passes the joined row's number from
// 1 for joins and 0 for aggregate and grouped rows.
typedef bool (*ZSqlRowCallback)(int64_t rowid, const ZSqlValue* values, int32_t count, void* context);

}  // namespace zulvar
