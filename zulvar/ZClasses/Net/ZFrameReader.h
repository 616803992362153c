// The receive buffer of the wire-protocol clients. A client asks for at
// least n buffered bytes (Ensure), parses the message in place at Data(), and
// drops what it used (Consume). Two limits bound what a peer can make us
// allocate: the largest message (Ensure's n) and the buffer budget.
//
// Typical use: Ensure(header), decode the payload length from Data(),
// Ensure(header + payload), parse, Consume(header + payload). Never keep a
// pointer into the buffer across Ensure: it may move the bytes.
//
// Failure texts (LastError): "message too large", "not attached", "frame
// buffer budget exceeded", "OOM", "connection closed", "recv failed".
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZTcpClient;

class ZFrameReader {
 public:
  // Receives up to size bytes into buf: the byte count, 0 at end of stream,
  // negative on an error.
  using ReceiveFn = int (*)(void* source, uint8_t* buf, int size);

  // A buffer starts at this size and grows by doubling.
  static constexpr uint32_t kInitialCapacity = 65536;

  ZFrameReader();
  ~ZFrameReader();
  ZFrameReader(const ZFrameReader&) = delete;
  ZFrameReader& operator=(const ZFrameReader&) = delete;

  // Reads from the client's socket from now on; buffer, limits and counters
  // stay.
  void Attach(ZTcpClient* socket);
  // Reads through any function (tests, other transports).
  void AttachSource(void* source, ReceiveFn fn);
  // 0 means no limit for either.
  void SetLimits(uint32_t maxMessage, uint32_t budget);
  // True once at least n bytes are buffered. Receives as much as the free
  // space allows each time, so one receive often brings several messages.
  // On failure the bytes received so far stay buffered.
  bool Ensure(uint32_t n);
  // Drops the first n buffered bytes (all of them when n >= Length()).
  void Consume(uint32_t n);
  // Forgets the buffered bytes, the error and the received count; the block,
  // the source and the limits stay.
  void Reset();

  // The first buffered byte (null before the first growth).
  const uint8_t* Data() const { return buffer_ ? buffer_ + start_ : nullptr; }
  uint32_t Length() const { return length_; }
  uint32_t Capacity() const { return capacity_; }
  uint64_t Received() const { return received_; }
  const ZString& LastError() const { return lastError_; }

 private:
  // Moves the buffered bytes to the front of the block.
  void Compact();
  bool Grow(uint32_t n);

  void* source_;
  ReceiveFn receive_;
  uint8_t* buffer_;
  uint32_t capacity_;
  // The buffered bytes are buffer_[start_, start_ + length_). Consume only
  // moves start_; the bytes are moved to the front lazily (see Ensure), so a
  // stream of small messages costs linear time, not quadratic.
  uint32_t start_;
  uint32_t length_;
  uint32_t maxMessage_;
  uint32_t budget_;
  uint64_t received_;
  ZString lastError_;
};

}  // namespace zulvar
