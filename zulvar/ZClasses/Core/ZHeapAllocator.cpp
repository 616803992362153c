/*
 * Hands requests to one private platform heap, giving null for allocations while there is none,
 * and supplies a zeroing allocation built on an allocator's own Alloc.
 */
#include "ZClasses/Core/ZHeapAllocator.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

void* ZAllocatorCallocBody(ZAllocator* a, int count, size_t size) {
  if (count <= 0 || size == 0) return nullptr;
  size_t total = 0;
  // Two items of 2^63 bytes would wrap to 0; the checked product gives null instead of a block
  // that is too small.
  if (__builtin_mul_overflow(static_cast<size_t>(count), size, &total)) return nullptr;
  void* p = a->Alloc(total);
  if (p) std::memset(p, 0, total);
  return p;
}

ZHeapAllocator::~ZHeapAllocator() { Destroy(); }

bool ZHeapAllocator::Create(uint32_t options, size_t initialSize, size_t maximumSize) {
  (void)options;
  // Pointers from the earlier heap must not reach Free or Realloc afterwards, as both would pass
  // them to the new one.
  Destroy();
  heap_ = PlatformHeapCreate(initialSize, maximumSize);
  return heap_ != nullptr;
}

bool ZHeapAllocator::Destroy() {
  if (!heap_) return true;
  PlatformHeapDestroy(heap_);
  heap_ = nullptr;
  return true;
}

void* ZHeapAllocator::Alloc(size_t n) { return heap_ ? PlatformHeapAlloc(heap_, n) : nullptr; }

void* ZHeapAllocator::Realloc(void* p, size_t n) {
  if (!heap_) return nullptr;
  if (!p) return PlatformHeapAlloc(heap_, n);
  // Size 0 frees the block, so this null is not a failure and p is no longer valid.
  if (n == 0) {
    PlatformHeapFree(heap_, p);
    return nullptr;
  }
  return PlatformHeapRealloc(heap_, p, n);
}

void* ZHeapAllocator::Calloc(int count, size_t size) {
  if (!heap_ || count <= 0 || size == 0) return nullptr;
  size_t total = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(count), size, &total)) return nullptr;
  return PlatformHeapAllocZero(heap_, total);
}

void ZHeapAllocator::Free(void* p) {
  if (heap_ && p) PlatformHeapFree(heap_, p);
}

}  // namespace zulvar
