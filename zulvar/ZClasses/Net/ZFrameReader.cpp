/*
 * Turns a stream of received bytes into one contiguous window that a protocol parser can read in
 * place. Ensure checks the limits, makes room through Grow or Compact, then calls the attached
 * receive function until the window is long enough; Consume shortens the window from the front. A
 * source must be attached before the first Ensure that needs new bytes.
 */
#include "ZClasses/Net/ZFrameReader.h"

#include <cstring>

#include "ZClasses/Net/ZTcpClient.h"
#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

constexpr uint32_t kMaxCapacity = 0x7FFFFFFF;

int ReceiveFromTcp(void* source, uint8_t* buf, int size) {
  if (!source) return -1;
  return static_cast<ZTcpClient*>(source)->Receive(buf, size);
}

}  // namespace

ZFrameReader::ZFrameReader()
    : source_(nullptr),
      receive_(nullptr),
      buffer_(nullptr),
      capacity_(0),
      start_(0),
      length_(0),
      maxMessage_(0),
      budget_(0),
      received_(0) {}

ZFrameReader::~ZFrameReader() {
  ZFree(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  start_ = 0;
}

void ZFrameReader::Attach(ZTcpClient* socket) { AttachSource(socket, ReceiveFromTcp); }

// The source is only borrowed: it is not freed here and must stay valid as long as Ensure may
// receive from it.
void ZFrameReader::AttachSource(void* source, ReceiveFn fn) {
  source_ = source;
  receive_ = fn;
}

void ZFrameReader::SetLimits(uint32_t maxMessage, uint32_t budget) {
  maxMessage_ = maxMessage;
  budget_ = budget;
}

void ZFrameReader::Compact() {
  if (start_ == 0) return;
  if (length_) std::memmove(buffer_, buffer_ + start_, length_);
  start_ = 0;
}

bool ZFrameReader::Grow(uint32_t n) {
  if (budget_ && n > budget_) {
    lastError_ = "frame buffer budget exceeded";
    return false;
  }
  uint64_t cap = capacity_ ? capacity_ : kInitialCapacity;
  while (cap < n) {
    cap *= 2;
    if (cap > kMaxCapacity) {
      cap = n;
      break;
    }
  }
  // For n of 100000 the capacity doubles from 65536 to 131072; a budget of 120000 then trims it to
  // 120000, which still holds n because of the check at the top.
  if (budget_ && cap > budget_) cap = budget_;
  uint8_t* block = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(cap)));
  if (!block) {
    lastError_ = "OOM";
    return false;
  }
  if (length_) std::memcpy(block, buffer_ + start_, length_);
  ZFree(buffer_);
  buffer_ = block;
  capacity_ = static_cast<uint32_t>(cap);
  start_ = 0;
  return true;
}

bool ZFrameReader::Ensure(uint32_t n) {
  lastError_.Clear();
  if (maxMessage_ && n > maxMessage_) {
    lastError_ = "message too large";
    return false;
  }
  if (length_ >= n) return true;
  if (!receive_) {
    lastError_ = "not attached";
    return false;
  }
  if (n > capacity_ && !Grow(n)) return false;
  // The bytes move to the front only when the message would not fit behind
  // them, or when the consumed stretch is at least half the block: each move
  // then copies fewer bytes than were consumed since the last one.
  if (start_ && (start_ + n > capacity_ || start_ >= capacity_ / 2)) Compact();
  // The message now fits behind start_, so each receive is offered at least the missing bytes.
  // With no free space, a receive of 0 bytes would pass for a closed connection.
  while (length_ < n) {
    uint32_t end = start_ + length_;
    int r = receive_(source_, buffer_ + end, static_cast<int>(capacity_ - end));
    if (r == 0) {
      lastError_ = "connection closed";
      return false;
    }
    if (r < 0) {
      lastError_ = "recv failed";
      return false;
    }
    length_ += static_cast<uint32_t>(r);
    received_ += static_cast<uint64_t>(r);
  }
  return true;
}

void ZFrameReader::Consume(uint32_t n) {
  // Emptying the buffer also rewinds start_, which frees the whole block without a memmove.
  if (n >= length_) {
    length_ = 0;
    start_ = 0;
    return;
  }
  start_ += n;
  length_ -= n;
}

void ZFrameReader::Reset() {
  length_ = 0;
  start_ = 0;
  received_ = 0;
  lastError_.Clear();
}

}  // namespace zulvar
