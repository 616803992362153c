// A growable byte buffer for the TLS client: bytes, capacity and a fill
// count. Every release and every growth wipes the old bytes first, since the
// buffers carry plaintext, handshake messages and keys.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {

struct ZTlsBuffer {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t fill = 0;

  ZTlsBuffer() = default;
  ~ZTlsBuffer() { Free(); }
  ZTlsBuffer(const ZTlsBuffer&) = delete;
  ZTlsBuffer& operator=(const ZTlsBuffer&) = delete;

  bool Empty() const { return fill == 0; }
  // Capacity at least needed (doubling from 4096); false when the
  // allocation fails or needed passes 1 GiB. The filled bytes stay.
  bool Reserve(size_t needed);
  // False (nothing added) when the fill would pass 1 GiB or the allocation
  // fails.
  bool Append(const uint8_t* bytes, size_t length);
  bool Assign(const uint8_t* bytes, size_t length);
  // Removes n bytes from the front (the rest moves to the start).
  void Consume(size_t n);
  // Overwrites every byte with zeros and empties (capacity kept).
  void Wipe();
  // Wipes and releases the storage.
  void Free();
};

}  // namespace zulvar
