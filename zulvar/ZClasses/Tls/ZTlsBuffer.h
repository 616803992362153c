// A growable byte buffer for the TLS client: bytes, capacity and a fill
// count. Every release and every growth wipes the old bytes first, since the
// buffers carry plaintext, handshake messages and keys.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZTlsBuffer {
  uint8_t* data = nullptr;
  int32_t capacity = 0;
  int32_t fill = 0;

  ZTlsBuffer() = default;
  ~ZTlsBuffer() { Free(); }
  ZTlsBuffer(const ZTlsBuffer&) = delete;
  ZTlsBuffer& operator=(const ZTlsBuffer&) = delete;

  bool Empty() const { return fill == 0; }
  // Capacity at least needed (doubling from 4096); false when the
  // allocation fails or needed is negative. The filled bytes stay.
  bool Reserve(int32_t needed);
  bool Append(const uint8_t* bytes, int32_t length);
  bool Assign(const uint8_t* bytes, int32_t length);
  // Removes n bytes from the front (the rest moves to the start).
  void Consume(int32_t n);
  // Overwrites every byte with zeros and empties (capacity kept).
  void Wipe();
  // Wipes and releases the storage.
  void Free();
};

}  // namespace zulvar
