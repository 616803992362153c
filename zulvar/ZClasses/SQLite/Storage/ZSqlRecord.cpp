// Varints and records of the SQLite file format (see ZSqlRecord.h).
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

int32_t ReadVarint(const uint8_t* bytes, int32_t available, uint64_t* value) {
  if (bytes == nullptr || available <= 0) return 0;
  uint64_t v = 0;
  if (available >= kSqlMaxVarintBytes) {
    // Room for the longest varint: no bound to test at each byte. Three
    // bytes (rowids up to two million) spelled out, the rest in a loop.
    const uint64_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2];
    if (b0 < 0x80) {
      *value = b0;
      return 1;
    }
    if (b1 < 0x80) {
      *value = ((b0 & 0x7F) << 7) | b1;
      return 2;
    }
    if (b2 < 0x80) {
      *value = ((b0 & 0x7F) << 14) | ((b1 & 0x7F) << 7) | b2;
      return 3;
    }
    v = ((b0 & 0x7F) << 14) | ((b1 & 0x7F) << 7) | (b2 & 0x7F);
    for (int32_t i = 3; i < 8; i++) {
      const uint8_t b = bytes[i];
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) {
        *value = v;
        return i + 1;
      }
    }
    *value = (v << 8) | bytes[8];
    return 9;
  }
  for (int32_t i = 0; i < 8; i++) {
    if (i >= available) return 0;  // cut short by the end of the page
    uint8_t b = bytes[i];
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      *value = v;
      return i + 1;
    }
  }
  if (available < 9) return 0;
  // The ninth byte contributes all eight bits.
  v = (v << 8) | bytes[8];
  *value = v;
  return 9;
}

int32_t VarintLength(uint64_t value) {
  if (value >> 56) return 9;
  int32_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    n++;
  }
  return n;
}

int32_t WriteVarint(uint8_t* out, uint64_t value) {
  if (value >> 56) {
    // Eight 7-bit groups of bits 63..8, then the low byte whole.
    out[8] = static_cast<uint8_t>(value);
    uint64_t v = value >> 8;
    for (int32_t i = 7; i >= 0; i--) {
      out[i] = static_cast<uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  int32_t n = VarintLength(value);
  for (int32_t i = n - 1; i >= 0; i--) {
    out[i] = static_cast<uint8_t>(value & 0x7F);
    if (i != n - 1) out[i] |= 0x80;
    value >>= 7;
  }
  return n;
}

namespace {

// Body bytes of a serial type.
constexpr int64_t SerialBodySize(uint64_t t) {
  constexpr int8_t kSizes[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  if (t < 12) return kSizes[t];
  return static_cast<int64_t>((t - 12) / 2);
}

// What a one-byte serial type (below 0x80) decodes as, and its body bytes:
// one table look-up instead of a chain of tests per value.
enum : uint8_t { kKindNull, kKindInteger, kKindReal, kKindZero, kKindOne, kKindText, kKindBlob };
struct SerialKinds {
  uint8_t kind[0x80];
  uint8_t size[0x80];
  constexpr SerialKinds() : kind(), size() {
    for (int32_t t = 0; t < 0x80; t++) {
      size[t] = static_cast<uint8_t>(SerialBodySize(static_cast<uint64_t>(t)));
      if (t >= 12) kind[t] = (t & 1) ? kKindText : kKindBlob;
      else if (t >= 1 && t <= 6) kind[t] = kKindInteger;
      else if (t == 7) kind[t] = kKindReal;
      else if (t == 8) kind[t] = kKindZero;
      else if (t == 9) kind[t] = kKindOne;
      else kind[t] = kKindNull;  // 0, and the reserved 10 and 11
    }
  }
};
constexpr SerialKinds kSerialKinds;

}  // namespace

int32_t DecodeRecord(const uint8_t* bytes, int32_t length, ZSqlValue* values, int32_t capacity,
                     bool* truncated, const uint8_t* keep, int32_t keepCount) {
  if (truncated) *truncated = false;
  if (bytes == nullptr || length <= 0) return -1;
  uint64_t headerSize = 0;
  int32_t used = ReadVarintQuick(bytes, length, &headerSize);
  if (used == 0) return -1;
  // Corrupt: a header size smaller than its own varint or past the record.
  if (headerSize < static_cast<uint64_t>(used) || headerSize > static_cast<uint64_t>(length)) return -1;
  // Both fit in an int32_t: the header lies inside the record.
  const int32_t headerEnd = static_cast<int32_t>(headerSize);
  int32_t pos = used;
  int64_t body = headerEnd;
  int32_t n = 0;
  while (pos < headerEnd) {
    if (n >= capacity) {
      if (truncated) *truncated = true;
      break;
    }
    // Nearly every serial type is one byte (texts and blobs under 58 bytes).
    const uint8_t first = bytes[pos];
    int64_t size;
    uint8_t kind;
    if (first < 0x80) {
      pos++;
      size = kSerialKinds.size[first];
      kind = kSerialKinds.kind[first];
    } else {
      uint64_t serial = 0;
      int32_t k = ReadVarintQuick(bytes + pos, headerEnd - pos, &serial);
      if (k == 0) return -1;  // a serial type running past the header
      pos += k;
      size = SerialBodySize(serial);  // >= 0x80: a TEXT or a BLOB
      kind = (serial & 1) ? kKindText : kKindBlob;
    }
    // Corrupt: a body beyond the record.
    if (size > static_cast<int64_t>(length) - body) return -1;
    ZSqlValue& v = values[n];
    v.Clear();
    const uint8_t* p = bytes + body;
    switch (kind) {
      case kKindInteger:
        v.type = kSqlInteger;
        v.integer = SqlBigEndianInteger(p, static_cast<int32_t>(size));
        break;
      case kKindReal: {
        uint64_t bits = static_cast<uint64_t>(SqlBigEndianInteger(p, 8));
        double d;
        memcpy(&d, &bits, 8);
        v.type = kSqlReal;
        v.real = d;
        break;
      }
      case kKindZero:
      case kKindOne:
        v.type = kSqlInteger;
        v.integer = kind == kKindOne ? 1 : 0;
        break;
      case kKindText:
      case kKindBlob: {
        v.type = kind == kKindText ? kSqlText : kSqlBlob;
        // A column the reader does not look at keeps its type, not its bytes.
        bool wanted = keep == nullptr || n >= keepCount || keep[n] != 0;
        if (size > 0 && wanted) {
          ZByteArray copy(p, static_cast<int>(size));
          if (copy.Size() != static_cast<int>(size)) return -1;  // out of memory
          v.bytes.Swap(copy);  // v was cleared: nothing to release
        }
        break;
      }
      default:
        break;  // NULL
    }
    body += size;
    n++;
  }
  // Corrupt: values that do not fill the record exactly (a damaged payload
  // size, or a cell overlapping the next), as sqlite3 reads it.
  if (pos >= headerEnd && body != length) return -1;
  return n;
}

bool EncodeRecord(const ZSqlValue* values, int32_t count, ZByteArray& out) {
  if (count < 0 || (count > 0 && values == nullptr)) return false;
  // First pass: serial types and sizes.
  int64_t headerBody = 0;
  int64_t bodySize = 0;
  for (int32_t i = 0; i < count; i++) {
    const ZSqlValue& v = values[i];
    uint64_t serial;
    int64_t size;
    switch (v.type) {
      case kSqlNull: serial = 0; size = 0; break;
      case kSqlInteger: {
        int64_t x = v.integer;
        if (x == 0 || x == 1) { serial = 8 + static_cast<uint64_t>(x); size = 0; }
        else if (x >= -128 && x <= 127) { serial = 1; size = 1; }
        else if (x >= -32768 && x <= 32767) { serial = 2; size = 2; }
        else if (x >= -8388608 && x <= 8388607) { serial = 3; size = 3; }
        else if (x >= -2147483648LL && x <= 2147483647LL) { serial = 4; size = 4; }
        else if (x >= -140737488355328LL && x <= 140737488355327LL) { serial = 5; size = 6; }
        else { serial = 6; size = 8; }
        break;
      }
      case kSqlReal: serial = 7; size = 8; break;
      case kSqlText: size = v.bytes.Size(); serial = 2 * static_cast<uint64_t>(size) + 13; break;
      default: size = v.bytes.Size(); serial = 2 * static_cast<uint64_t>(size) + 12; break;
    }
    headerBody += VarintLength(serial);
    bodySize += size;
  }
  // The header size counts its own varint.
  int64_t varLen = 1;
  while (VarintLength(static_cast<uint64_t>(headerBody + varLen)) != varLen) varLen++;
  int64_t headerSize = headerBody + varLen;
  int64_t total = headerSize + bodySize;
  if (total > 0x7FFFFFF0) return false;
  uint8_t* buf = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(total)));
  if (buf == nullptr) return false;
  int64_t h = WriteVarint(buf, static_cast<uint64_t>(headerSize));
  int64_t b = headerSize;
  for (int32_t i = 0; i < count; i++) {
    const ZSqlValue& v = values[i];
    switch (v.type) {
      case kSqlNull: h += WriteVarint(buf + h, 0); break;
      case kSqlInteger: {
        int64_t x = v.integer;
        int32_t size;
        uint64_t serial;
        if (x == 0 || x == 1) { h += WriteVarint(buf + h, 8 + static_cast<uint64_t>(x)); break; }
        else if (x >= -128 && x <= 127) { serial = 1; size = 1; }
        else if (x >= -32768 && x <= 32767) { serial = 2; size = 2; }
        else if (x >= -8388608 && x <= 8388607) { serial = 3; size = 3; }
        else if (x >= -2147483648LL && x <= 2147483647LL) { serial = 4; size = 4; }
        else if (x >= -140737488355328LL && x <= 140737488355327LL) { serial = 5; size = 6; }
        else { serial = 6; size = 8; }
        h += WriteVarint(buf + h, serial);
        for (int32_t k = size - 1; k >= 0; k--) {
          buf[b + k] = static_cast<uint8_t>(static_cast<uint64_t>(x) & 0xFF);
          x = static_cast<int64_t>(static_cast<uint64_t>(x) >> 8);
        }
        b += size;
        break;
      }
      case kSqlReal: {
        uint64_t bits;
        memcpy(&bits, &v.real, 8);
        h += WriteVarint(buf + h, 7);
        for (int32_t k = 7; k >= 0; k--) {
          buf[b + k] = static_cast<uint8_t>(bits & 0xFF);
          bits >>= 8;
        }
        b += 8;
        break;
      }
      default: {
        int32_t size = v.bytes.Size();
        uint64_t serial = 2 * static_cast<uint64_t>(size) + (v.type == kSqlText ? 13 : 12);
        h += WriteVarint(buf + h, serial);
        if (size > 0) memcpy(buf + b, v.bytes.Data(), static_cast<size_t>(size));
        b += size;
        break;
      }
    }
  }
  out = ZByteArray(buf, static_cast<int>(total));
  ZFree(buf);
  return out.Size() == static_cast<int>(total);
}

}  // namespace zulvar
