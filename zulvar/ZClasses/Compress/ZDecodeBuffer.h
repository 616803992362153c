// The growing output of a one-shot decoder. The bytes live in one heap block
// laid out as a ZByteArray buffer (header in front), grown with ZRealloc, so
// the finished output becomes the result array without a copy. Each decoder
// keeps its own growth rule and passes the capacity it wants.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

// How a one-shot decode ended, for callers that report why it failed: an
// empty result is a success when the input held nothing (a gzip of no
// bytes), and a stream that passes the cap is not a damaged one.
enum class ZDecodeStatus : uint8_t {
  kDone = 0,     // the whole input decoded; the output may be empty
  kDamaged = 1,  // the input is not a valid stream of the format
  kOverCap = 2,  // the output would pass the cap or could not be held in memory
};

struct ZDecodeBuffer {
  void* block;       // header + capacity bytes, null until first grown
  uint8_t* data;     // the bytes, just after the header
  int64_t capacity;  // bytes available at data
  int64_t size;      // bytes written
};

void ZDecodeBufferInit(ZDecodeBuffer* b);
// Capacity becomes exactly `capacity` (at least the current size, at most
// ZByteArray::kMaxSize), keeping the written bytes; false (buffer unchanged)
// when that is out of range or the block cannot grow.
bool ZDecodeBufferResize(ZDecodeBuffer* b, int64_t capacity);
// The written bytes as an array (the empty array when none); the buffer is
// handed over or freed and left empty either way.
ZByteArray ZDecodeBufferFinish(ZDecodeBuffer* b);
void ZDecodeBufferFree(ZDecodeBuffer* b);

}  // namespace zulvar
