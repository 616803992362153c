#include "ZClasses/Tls/ZTlsBuffer.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {
constexpr int32_t kFirstCapacity = 4096;
constexpr int32_t kMaxCapacity = 0x40000000;
}  // namespace

bool ZTlsBuffer::Reserve(int32_t needed) {
  if (needed < 0 || needed > kMaxCapacity) return false;
  if (needed <= capacity) return true;
  int32_t grown = capacity > 0 ? capacity : kFirstCapacity;
  while (grown < needed) grown *= 2;
  uint8_t* bytes = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(grown)));
  if (!bytes) return false;
  if (data) {
    if (fill > 0) memcpy(bytes, data, static_cast<size_t>(fill));
    SecureZero(data, static_cast<size_t>(capacity));
    ZFree(data);
  }
  data = bytes;
  capacity = grown;
  return true;
}

bool ZTlsBuffer::Append(const uint8_t* bytes, int32_t length) {
  if (length < 0 || (length > 0 && !bytes)) return false;
  if (length == 0) return true;
  if (fill > kMaxCapacity - length) return false;
  if (!Reserve(fill + length)) return false;
  memcpy(data + fill, bytes, static_cast<size_t>(length));
  fill += length;
  return true;
}

bool ZTlsBuffer::Assign(const uint8_t* bytes, int32_t length) {
  Wipe();
  return Append(bytes, length);
}

void ZTlsBuffer::Consume(int32_t n) {
  if (n <= 0) return;
  if (n >= fill) {
    if (data) SecureZero(data, static_cast<size_t>(fill));
    fill = 0;
    return;
  }
  memmove(data, data + n, static_cast<size_t>(fill - n));
  SecureZero(data + fill - n, static_cast<size_t>(n));
  fill -= n;
}

void ZTlsBuffer::Wipe() {
  if (data) SecureZero(data, static_cast<size_t>(capacity));
  fill = 0;
}

void ZTlsBuffer::Free() {
  if (data) {
    SecureZero(data, static_cast<size_t>(capacity));
    ZFree(data);
  }
  data = nullptr;
  capacity = 0;
  fill = 0;
}

}  // namespace zulvar
