/*
 * Encodes and decodes PackStream values, the format of Bolt message contents. The encoders return
 * one value or header as its own array, empty on failure, for the caller to join.
 * PackStreamReadString and PackStreamSkip walk a longer buffer by position, while the
 * PackStreamValue functions look at a single value that starts at byte 0 and fall back to a
 * default when the type does not fit. Lengths taken from the data are compared with the bytes left
 * before they are used.
 */
#include "ZClasses/DB/Bolt/ZPackStream.h"

#include <cstring>

namespace zulvar {

namespace {

uint64_t ReadBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// Marker 0xXY with a size field of 1, 2 or 4 bytes.
int SizeBytes(uint8_t marker, uint8_t base) { return marker == base ? 1 : marker == base + 1 ? 2 : 4; }

// Picks the shortest form. With the string markers 80 and D0, a size of 5 gives 85, 200 gives D0
// C8, 300 gives D1 01 2C and 70000 gives D2 00 01 11 70.
ZByteArray Header(uint8_t tiny, uint8_t base8, uint32_t n, bool has32 = true) {
  uint8_t b[5];
  int len;
  if (n <= 15) {
    b[0] = static_cast<uint8_t>(tiny + n);
    len = 1;
  } else if (n <= 0xFF) {
    b[0] = base8;
    b[1] = static_cast<uint8_t>(n);
    len = 2;
  } else if (n <= 0xFFFF || !has32) {
    b[0] = static_cast<uint8_t>(base8 + 1);
    b[1] = static_cast<uint8_t>(n >> 8);
    b[2] = static_cast<uint8_t>(n);
    len = 3;
  } else {
    b[0] = static_cast<uint8_t>(base8 + 2);
    for (int i = 0; i < 4; i++) b[1 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    len = 5;
  }
  return ZByteArray(b, len);
}

}  // namespace

ZByteArray PackStreamEncodeInt(int64_t v) {
  uint8_t b[9];
  int len;
  // Values from -16 to 127 are their own marker: 42 is 2A and -16 is F0. The one-byte form after
  // C8 serves only -128 to -17, so -17 is C8 EF but 128 already needs C9 00 80.
  if (v >= -16 && v <= 127) {
    b[0] = static_cast<uint8_t>(v);
    len = 1;
  } else if (v >= -128 && v <= -17) {
    b[0] = 0xC8;
    b[1] = static_cast<uint8_t>(v);
    len = 2;
  } else if (v >= -32768 && v <= 32767) {
    b[0] = 0xC9;
    len = 3;
  } else if (v >= -2147483648LL && v <= 2147483647LL) {
    b[0] = 0xCA;
    len = 5;
  } else {
    b[0] = 0xCB;
    len = 9;
  }
  if (len > 2) {
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 1; i < len; i++) b[i] = static_cast<uint8_t>(u >> (8 * (len - 1 - i)));
  }
  return ZByteArray(b, len);
}

ZByteArray PackStreamEncodeMapHeader(uint32_t count) { return Header(0xA0, 0xD8, count); }

ZByteArray PackStreamEncodeString(const ZString& text) {
  uint32_t n = static_cast<uint32_t>(text.Length());
  if (n > kPackMaxEncodedString) return ZByteArray();
  // An empty text still gets the header 80, so an empty array returned from here stands for
  // failure alone.
  ZByteArray head = Header(0x80, 0xD0, n);
  int total = head.Size() + static_cast<int>(n);
  ZByteArray out(total);
  if (head.Size() == 0 || out.Size() != total) return ZByteArray();
  memcpy(out.MutableData(), head.Data(), static_cast<size_t>(head.Size()));
  if (n) memcpy(out.MutableData() + head.Size(), text.Data(), n);
  return out;
}

bool PackStreamReadString(const uint8_t* data, uint32_t length, uint32_t* pos, ZString* out) {
  // *pos moves only on success, so a caller can try a string first and then skip the same value. A
  // null out steps over the string without storing it.
  if (!data || !pos || *pos >= length) return false;
  uint32_t p = *pos;
  uint8_t m = data[p++];
  uint64_t size;
  if (m >= 0x80 && m <= 0x8F) {
    size = m & 0x0F;
  } else if (m >= 0xD0 && m <= 0xD2) {
    int k = SizeBytes(m, 0xD0);
    if (length - p < static_cast<uint32_t>(k)) return false;
    size = ReadBE(data + p, k);
    p += static_cast<uint32_t>(k);
  } else {
    return false;
  }
  if (size > kPackMaxReadString || size > length - p) return false;
  if (out) *out = ZString(reinterpret_cast<const char*>(data + p), static_cast<int>(size));
  *pos = p + static_cast<uint32_t>(size);
  return true;
}

uint32_t PackStreamSkip(const uint8_t* data, uint32_t length, uint32_t pos, int depth) {
  // Returns the position just past the value at pos. The depth limit bounds the recursion, so
  // deeply nested lists cannot use up the stack. Because pos is below length, the subtraction for
  // left cannot wrap.
  if (!data || depth > kPackMaxDepth || pos >= length) return kPackSkipFailed;
  uint8_t m = data[pos];
  uint32_t p = pos + 1;
  uint32_t left = length - p;
  auto fixed = [&](uint32_t n) { return left < n ? kPackSkipFailed : p + n; };
  if (m <= 0x7F || m >= 0xF0 || m == 0xC0 || m == 0xC2 || m == 0xC3) return p;
  switch (m) {
    case 0xC8: return fixed(1);
    case 0xC9: return fixed(2);
    case 0xCA: return fixed(4);
    case 0xC1:
    case 0xCB: return fixed(8);
    default: break;
  }
  uint64_t count = 0;
  int kind;  // 0 bytes/string, 1 list, 2 map, 3 structure
  bool tiny = false;
  if (m >= 0x80 && m <= 0x8F) {
    count = m & 0x0F;
    kind = 0;
  } else if (m >= 0x90 && m <= 0x9F) {
    count = m & 0x0F;
    kind = 1;
    tiny = true;
  } else if (m >= 0xA0 && m <= 0xAF) {
    count = m & 0x0F;
    kind = 2;
    tiny = true;
  } else if (m >= 0xB0 && m <= 0xBF) {
    count = m & 0x0F;
    kind = 3;
    tiny = true;
  } else if ((m >= 0xCC && m <= 0xCE) || (m >= 0xD0 && m <= 0xD2) || (m >= 0xD4 && m <= 0xD6) ||
             (m >= 0xD8 && m <= 0xDA) || m == 0xDC || m == 0xDD) {
    // The base is the first marker of the family, from which SizeBytes gets the width: D9 belongs
    // to D8, so it is a map with a two-byte count.
    uint8_t base = m >= 0xDC ? 0xDC : m >= 0xD8 ? 0xD8 : m >= 0xD4 ? 0xD4 : m >= 0xD0 ? 0xD0 : 0xCC;
    int k = SizeBytes(m, base);
    if (left < static_cast<uint32_t>(k)) return kPackSkipFailed;
    count = ReadBE(data + p, k);
    p += static_cast<uint32_t>(k);
    left -= static_cast<uint32_t>(k);
    kind = base == 0xCC || base == 0xD0 ? 0 : base == 0xD4 ? 1 : base == 0xD8 ? 2 : 3;
  } else {
    return kPackSkipFailed;
  }
  if (kind == 0) return count > left ? kPackSkipFailed : p + static_cast<uint32_t>(count);
  // A map holds a key and a value per entry. A1 81 61 01 has one entry, so two values are walked:
  // 81 61 ends at 3 and 01 ends at 4. The doubling is done in 64 bits and cannot overflow.
  uint64_t values = kind == 2 ? count * 2 : count;
  if (kind == 3) {
    // The signature byte.
    if (left < 1) return kPackSkipFailed;
    p++;
    left--;
  }
  // Every value takes at least one byte; tiny containers are walked as is.
  if (!tiny && values > left) return kPackSkipFailed;
  for (uint64_t i = 0; i < values; i++) {
    p = PackStreamSkip(data, length, p, depth + 1);
    if (p == kPackSkipFailed) return kPackSkipFailed;
  }
  return p;
}

int64_t PackStreamValueInt(const uint8_t* v, uint32_t size) {
  if (!v || size == 0) return 0;
  uint8_t m = v[0];
  if (m <= 0x7F) return m;
  if (m >= 0xF0) return static_cast<int8_t>(m);
  int n = m == 0xC8 ? 1 : m == 0xC9 ? 2 : m == 0xCA ? 4 : m == 0xCB ? 8 : 0;
  if (n == 0 || size < static_cast<uint32_t>(1 + n)) return 0;
  uint64_t u = ReadBE(v + 1, n);
  // The value is moved to the top of 64 bits and back to spread its sign: for C8 EF the shift is
  // 56 and EF becomes -17.
  int shift = 64 - 8 * n;
  return shift ? static_cast<int64_t>(u << shift) >> shift : static_cast<int64_t>(u);
}

ZString PackStreamValueString(const uint8_t* v, uint32_t size) {
  if (!v || size == 0) return ZString("");
  uint8_t m = v[0];
  uint64_t n;
  uint32_t head;
  if (m >= 0x80 && m <= 0x8F) {
    n = m & 0x0F;
    head = 1;
  } else if (m >= 0xD0 && m <= 0xD2) {
    int k = SizeBytes(m, 0xD0);
    head = 1 + static_cast<uint32_t>(k);
    if (size < head) return ZString("");
    n = ReadBE(v + 1, k);
    // The size is cast to int below, so anything from 2^31 up is refused.
    if (n >= 0x80000000u) return ZString("");
  } else {
    return ZString("");
  }
  if (size < head + n) return ZString("");
  return ZString(reinterpret_cast<const char*>(v + head), static_cast<int>(n));
}

// No bytes at all gives false, so ZNeo4jRow::IsNull tests for an empty cell itself.
bool PackStreamValueIsNull(const uint8_t* v, uint32_t size) { return v && size > 0 && v[0] == kPackNull; }

}  // namespace zulvar
