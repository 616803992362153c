// ZWireBuffer: the growable request buffer of the AMQP and ZooKeeper
// encoders. Big-endian appends, a sticky ok flag (once an append fails
// nothing more is written and the request is not sent), a 64 MiB ceiling, and
// every block it gives up is zero-filled first: the same path carries
// credentials (AMQP PLAIN) and session passwords (ZooKeeper).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

constexpr uint32_t kWireBufferMaxBytes = 67108864;  // 64 MiB

class ZWireBuffer {
 public:
  // Starts with a 64-byte block; ok tells whether it was allocated. The
  // ceiling is 64 MiB unless a caller names its own.
  explicit ZWireBuffer(uint32_t maxBytes = kWireBufferMaxBytes);
  ~ZWireBuffer();
  ZWireBuffer(const ZWireBuffer&) = delete;
  ZWireBuffer& operator=(const ZWireBuffer&) = delete;

  // Room for n more bytes; false (and ok cleared) past the ceiling or when
  // memory runs out.
  bool Reserve(uint32_t n);
  void PutUInt8(uint8_t v);
  void PutUInt16(uint16_t v);
  void PutUInt32(uint32_t v);
  void PutUInt64(uint64_t v);
  void PutBytes(const void* p, uint32_t n);
  // Octet length and at most the first 255 bytes.
  void PutShortString(const ZString& text);
  // 32-bit length and the bytes.
  void PutLongString(const void* p, uint32_t n);

  bool Ok() const { return ok_; }
  const uint8_t* Data() const { return bytes_; }
  uint32_t Length() const { return length_; }
  // A copy of the bytes; empty when ok is clear or the copy fails.
  ZByteArray ToBytes() const;
  // Zero-fills the written bytes and starts over (the block stays).
  void Clear();

 private:
  uint8_t* bytes_;
  uint32_t length_;
  uint32_t capacity_;
  bool ok_;
  uint32_t maxBytes_;
};

// Big-endian reads of the decoders; the caller has checked the bounds.
inline uint16_t WireU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t WireU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t WireU64(const uint8_t* p) {
  return (static_cast<uint64_t>(WireU32(p)) << 32) | WireU32(p + 4);
}

}  // namespace zulvar
