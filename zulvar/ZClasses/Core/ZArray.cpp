/*
 * Grows two flat arrays, one of bytewise-copied elements and one of 32-bit integers, and releases
 * small pointer records. Init may reserve a buffer or leave items null; Push then grows through
 * ZRealloc, which also makes the first allocation because a null pointer allocates. An element
 * array needs Init before Push, since an elementSize of 0 is refused.
 */
#include "ZClasses/Core/ZArray.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {
namespace {

constexpr uint64_t kMaxBufferBytes = 0x7FFFFFFF;
constexpr uint32_t kFirstCapacity = 5;
constexpr int32_t kFirstIntCapacity = 8;
constexpr int32_t kMaxIntItems = 0x1FFFFFFF;

}  // namespace

bool ZArray::Init(uint32_t size, uint32_t reserve) {
  if (items || size == 0) return false;
  elementSize = size;
  count = 0;
  capacity = 0;
  if (reserve == 0) return true;
  uint64_t bytes = static_cast<uint64_t>(size) * reserve;
  if (bytes > kMaxBufferBytes) return false;
  items = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(bytes)));
  if (!items) return false;
  capacity = reserve;
  return true;
}

bool ZArray::Push(const void* element) {
  if (!element || elementSize == 0) return false;
  // The count goes up first, so count - 1 is the new element's index; each failure path below must
  // take it back.
  ++count;
  if (count <= capacity) {
    std::memcpy(items + static_cast<size_t>(count - 1) * elementSize, element, elementSize);
    return true;
  }
  if (static_cast<int32_t>(capacity) < 0) {
    --count;
    return false;
  }
  // Doubling in 64 bits cannot wrap. With 16-byte elements the capacity goes 0, 5, 10, 20 and the
  // buffer 80, 160, 320 bytes.
  uint64_t newCap = capacity == 0 ? kFirstCapacity : static_cast<uint64_t>(capacity) * 2;
  uint64_t bytes = newCap * elementSize;
  if (bytes > kMaxBufferBytes) {
    --count;
    return false;
  }
  // An element of this array is taken from the same position after the move.
  const uint8_t* src = static_cast<const uint8_t*>(element);
  uintptr_t s = reinterpret_cast<uintptr_t>(src), b = reinterpret_cast<uintptr_t>(items);
  bool inside = items && s >= b && s < b + static_cast<uintptr_t>(capacity) * elementSize;
  size_t offset = inside ? static_cast<size_t>(s - b) : 0;
  uint8_t* grown = static_cast<uint8_t*>(ZRealloc(items, static_cast<size_t>(bytes)));
  if (!grown) {
    --count;
    return false;
  }
  // Stored only after the null check, so a failed growth keeps the old pointer.
  items = grown;
  capacity = static_cast<uint32_t>(newCap);
  if (inside) src = items + offset;
  std::memcpy(items + static_cast<size_t>(count - 1) * elementSize, src, elementSize);
  return true;
}

void* ZArray::ItemAt(int i) const {
  if (i < 0 || static_cast<uint32_t>(i) >= count) return nullptr;
  return items + static_cast<size_t>(i) * elementSize;
}

bool ZArray::RemoveRange(uint32_t at, uint32_t n) {
  if (static_cast<int32_t>(at) < 0 || n == 0) return false;
  if (static_cast<uint64_t>(at) + n > count) return false;
  size_t tail = static_cast<size_t>(count - at - n) * elementSize;
  // With count 10, at 2 and n 3, the five elements from index 5 move down to index 2. Source and
  // target overlap, hence memmove.
  if (tail) std::memmove(items + static_cast<size_t>(at) * elementSize, items + static_cast<size_t>(at + n) * elementSize, tail);
  count -= n;
  return true;
}

void ZArray::FreeItems() { ZFree(items); }

bool ZIntArray::Init(int cap) {
  if (items || cap < 0) return false;
  count = 0;
  if (cap == 0) return true;
  if (cap > kMaxIntItems) return false;
  items = static_cast<int32_t*>(ZAlloc(static_cast<size_t>(cap) * sizeof(int32_t)));
  if (!items) return false;
  capacity = cap;
  return true;
}

bool ZIntArray::Push(int32_t v) {
  ++count;
  if (count > capacity) {
    int64_t newCap = capacity == 0 ? kFirstIntCapacity : static_cast<int64_t>(capacity) * 2;
    // The limit refuses growth instead of clamping it: capacity 0x10000000 would double to
    // 0x20000000, so that push fails.
    if (newCap > kMaxIntItems) {
      --count;
      return false;
    }
    int32_t* grown = static_cast<int32_t*>(ZRealloc(items, static_cast<size_t>(newCap) * sizeof(int32_t)));
    if (!grown) {
      --count;
      return false;
    }
    items = grown;
    capacity = static_cast<int32_t>(newCap);
  }
  items[count - 1] = v;
  return true;
}

void ZIntArray::FreeItems() { ZFree(items); }

void ClearPair(ZPair* pair) {
  pair->first = nullptr;
  pair->second = 0;
}

void FreePair(ZPair* pair) {
  ZFree(pair->first);
  // Clearing after the free makes a second FreePair harmless, as ZFree ignores null.
  ClearPair(pair);
}

void FreeIfNotNull(void* p) {
  if (p) ZFree(p);
}

}  // namespace zulvar
