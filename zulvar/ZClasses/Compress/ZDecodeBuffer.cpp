/*
 * Builds a decoder's output in one heap block that can become a ZByteArray without a copy. Callers
 * run init first, write through data and keep size current themselves, because resize and finish
 * both work from it. Finish and free leave the buffer in its initial state.
 */
#include "ZClasses/Compress/ZDecodeBuffer.h"

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

void ZDecodeBufferInit(ZDecodeBuffer* b) {
  b->block = nullptr;
  b->data = nullptr;
  b->capacity = 0;
  b->size = 0;
}

bool ZDecodeBufferResize(ZDecodeBuffer* b, int64_t capacity) {
  if (capacity < b->size || capacity > ZByteArray::kMaxSize) return false;
  void* p = ZRealloc(b->block, sizeof(ZByteArrayHeader) + static_cast<size_t>(capacity));
  if (p == nullptr) return false;
  b->block = p;
  b->data = static_cast<uint8_t*>(p) + sizeof(ZByteArrayHeader);
  b->capacity = capacity;
  return true;
}

ZByteArray ZDecodeBufferFinish(ZDecodeBuffer* b) {
  ZByteArray out;
  // An exact fit skips the reallocation; a failed trim falls through to the free below and yields
  // the empty array.
  if (b->size > 0 && b->size <= ZByteArray::kMaxSize &&
      (b->size == b->capacity || ZDecodeBufferResize(b, b->size))) {
    ZByteArrayHeader* h = static_cast<ZByteArrayHeader*>(b->block);
    h->refs = 1;
    h->size = static_cast<int32_t>(b->size);
    out.Attach(b->data);
    ZDecodeBufferInit(b);
    return out;
  }
  ZDecodeBufferFree(b);
  return out;
}

void ZDecodeBufferFree(ZDecodeBuffer* b) {
  ZFree(b->block);
  ZDecodeBufferInit(b);
}

}  // namespace zulvar
