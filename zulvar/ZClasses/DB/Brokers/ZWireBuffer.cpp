/*
 * Builds a binary message in a growing heap buffer, with integers written high byte first. The Put
 * methods go through Reserve, which enforces the size limit and clears ok_ on failure. That flag
 * is never set again, so callers can chain writes unchecked and test only whether ToBytes came
 * back empty. Old contents are zeroed before memory is freed.
 */
#include "ZClasses/DB/Brokers/ZWireBuffer.h"

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

ZWireBuffer::ZWireBuffer(uint32_t maxBytes)
    : bytes_(nullptr), length_(0), capacity_(0), ok_(false), maxBytes_(maxBytes) {
  bytes_ = static_cast<uint8_t*>(ZAlloc(64));
  if (bytes_) {
    capacity_ = 64;
    ok_ = true;
  }
}

ZWireBuffer::~ZWireBuffer() {
  if (bytes_) {
    SecureZero(bytes_, capacity_);
    ZFree(bytes_);
  }
}

bool ZWireBuffer::Reserve(uint32_t n) {
  if (!ok_ || !bytes_) {
    ok_ = false;
    return false;
  }
  // Computed in 64 bits so the sum can't wrap below the limit. With 60 bytes used and 100 more
  // wanted, need is 160 and the capacity doubles from 64 to 256.
  uint64_t need = static_cast<uint64_t>(length_) + n;
  if (need > maxBytes_) {
    ok_ = false;
    return false;
  }
  if (need <= capacity_) return true;
  uint64_t grown = capacity_ ? capacity_ : 64;
  while (grown < need) grown *= 2;
  uint8_t* fresh = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(grown)));
  if (!fresh) {
    ok_ = false;
    return false;
  }
  for (uint32_t i = 0; i < length_; i++) fresh[i] = bytes_[i];
  SecureZero(bytes_, capacity_);
  ZFree(bytes_);
  bytes_ = fresh;
  capacity_ = static_cast<uint32_t>(grown);
  return true;
}

void ZWireBuffer::PutUInt8(uint8_t v) {
  if (Reserve(1)) bytes_[length_++] = v;
}

void ZWireBuffer::PutUInt16(uint16_t v) {
  // Space for the whole value is reserved first, so a refused write never leaves half an integer.
  if (!Reserve(2)) return;
  bytes_[length_++] = static_cast<uint8_t>(v >> 8);
  bytes_[length_++] = static_cast<uint8_t>(v);
}

void ZWireBuffer::PutUInt32(uint32_t v) {
  if (!Reserve(4)) return;
  for (int shift = 24; shift >= 0; shift -= 8) bytes_[length_++] = static_cast<uint8_t>(v >> shift);
}

void ZWireBuffer::PutUInt64(uint64_t v) {
  if (!Reserve(8)) return;
  for (int shift = 56; shift >= 0; shift -= 8) bytes_[length_++] = static_cast<uint8_t>(v >> shift);
}

void ZWireBuffer::PutBytes(const void* p, uint32_t n) {
  if (n == 0) return;
  if (!p) {
    ok_ = false;
    return;
  }
  if (!Reserve(n)) return;
  const uint8_t* src = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i < n; i++) bytes_[length_++] = src[i];
}

void ZWireBuffer::PutShortString(const ZString& text) {
  int n = text.Length();
  // Longer text is cut, since the length prefix is a single byte: 300 bytes are written as 255.
  if (n > 255) n = 255;
  PutUInt8(static_cast<uint8_t>(n));
  PutBytes(text.Data(), static_cast<uint32_t>(n));
}

void ZWireBuffer::PutLongString(const void* p, uint32_t n) {
  PutUInt32(n);
  PutBytes(p, n);
}

ZByteArray ZWireBuffer::ToBytes() const {
  // An empty result can mean a failed write or that nothing was written.
  if (!ok_ || length_ == 0) return ZByteArray();
  ZByteArray out(bytes_, static_cast<int>(length_));
  if (out.Size() != static_cast<int>(length_)) return ZByteArray();
  return out;
}

// Keeps the allocation for reuse but leaves ok_ alone, so a buffer that has failed stays failed.
void ZWireBuffer::Clear() {
  if (bytes_) SecureZero(bytes_, length_);
  length_ = 0;
}

}  // namespace zulvar
