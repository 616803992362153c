/*
 * Keeps bytes in one heap block that grows by moving to a larger one, with fill marking how much
 * is in use. Append goes through Reserve, and bytes that are dropped or left behind are zeroed.
 */
#include "ZClasses/Tls/ZTlsBuffer.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {
constexpr size_t kFirstCapacity = 4096;
constexpr size_t kMaxCapacity = 0x40000000;
}  // namespace

bool ZTlsBuffer::Reserve(size_t needed) {
  if (needed > kMaxCapacity) return false;
  if (needed <= capacity) return true;
  // Asking for 10000 bytes on an empty buffer goes 4096, 8192, 16384.
  size_t grown = capacity > 0 ? capacity : kFirstCapacity;
  while (grown < needed) grown *= 2;
  uint8_t* bytes = static_cast<uint8_t*>(ZAlloc(grown));
  if (!bytes) return false;
  if (data) {
    if (fill > 0) memcpy(bytes, data, fill);
    SecureZero(data, capacity);
    ZFree(data);
  }
  data = bytes;
  capacity = grown;
  return true;
}

bool ZTlsBuffer::Append(const uint8_t* bytes, size_t length) {
  if (length > 0 && !bytes) return false;
  if (length == 0) return true;
  // Subtracting from the limit avoids the wrap that fill + length could have.
  if (length > kMaxCapacity || fill > kMaxCapacity - length) return false;
  if (!Reserve(fill + length)) return false;
  memcpy(data + fill, bytes, length);
  fill += length;
  return true;
}

bool ZTlsBuffer::Assign(const uint8_t* bytes, size_t length) {
  // The wipe comes first, so bytes must not point into this buffer.
  Wipe();
  return Append(bytes, length);
}

void ZTlsBuffer::Consume(size_t n) {
  if (n == 0) return;
  if (n >= fill) {
    if (data) SecureZero(data, fill);
    fill = 0;
    return;
  }
  memmove(data, data + n, fill - n);
  // Clears the stale tail: with fill 10 and n 4, six bytes move down and 6 to 9 are zeroed.
  SecureZero(data + fill - n, n);
  fill -= n;
}

void ZTlsBuffer::Wipe() {
  if (data) SecureZero(data, capacity);
  fill = 0;
}

void ZTlsBuffer::Free() {
  if (data) {
    SecureZero(data, capacity);
    ZFree(data);
  }
  data = nullptr;
  capacity = 0;
  fill = 0;
}

}  // namespace zulvar
