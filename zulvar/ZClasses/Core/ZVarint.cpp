/*
 * Converts 64-bit numbers to and from groups of seven bits in caller buffers. The zigzag writer
 * first folds the sign into bit 0 and then goes through the plain writer.
 */
#include "ZClasses/Core/ZVarint.h"

namespace zulvar {

namespace {
// A 64-bit value never needs more than ten groups of seven bits.
constexpr int32_t kMaxVarintBytes = 10;
}  // namespace

bool ReadVarint(const uint8_t* bytes, int32_t length, uint64_t* value, int32_t* used, int32_t maxBytes) {
  if (bytes == nullptr || length <= 0 || maxBytes <= 0) return false;
  int32_t limit = maxBytes;
  if (limit > kMaxVarintBytes) limit = kMaxVarintBytes;
  if (limit > length) limit = length;
  uint64_t result = 0;
  for (int32_t i = 0; i < limit; i++) {
    uint64_t group = bytes[i] & 0x7F;
    // The tenth byte holds only bit 63: anything above 1 would overflow.
    if (i == kMaxVarintBytes - 1 && group > 1) return false;
    // Bytes AC 02 give 0x2C, then 2 << 7 is added: 44 + 256 = 300, with two bytes used.
    result |= group << (7 * i);
    if ((bytes[i] & 0x80) == 0) {
      if (value != nullptr) *value = result;
      if (used != nullptr) *used = i + 1;
      return true;
    }
  }
  return false;
}

int32_t WriteVarint(uint64_t value, uint8_t* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  int32_t n = 0;
  while (n < capacity) {
    if (value >= 128) {
      buffer[n++] = (uint8_t)(value | 0x80);
      value >>= 7;
    } else {
      buffer[n++] = (uint8_t)value;
      return n;
    }
  }
  return 0;
}

int32_t WriteZigZagVarint(int64_t value, uint8_t* buffer, int32_t capacity) {
  // The right shift yields all ones for a negative number, so the xor flips every bit: -3 becomes
  // -6 and then 5. The left shift is done unsigned to avoid signed overflow.
  uint64_t mapped = ((uint64_t)value << 1) ^ (uint64_t)(value >> 63);
  return WriteVarint(mapped, buffer, capacity);
}

}  // namespace zulvar
