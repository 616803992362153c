// An allocator on one private heap of the platform (slots 0 and 1).
#pragma once

#include "ZClasses/Core/ZAllocator.h"

namespace zulvar {

struct PlatformHeap;

class ZHeapAllocator final : public ZAllocator {
 public:
  ZHeapAllocator() = default;
  ~ZHeapAllocator() override;
  ZHeapAllocator(const ZHeapAllocator&) = delete;
  ZHeapAllocator& operator=(const ZHeapAllocator&) = delete;

  // Destroys any heap held, then creates a new one. options is kept for the
  // contract's sake (no option has a meaning here). False when no heap.
  bool Create(uint32_t options, size_t initialSize, size_t maximumSize);
  // True when there was no heap or it was destroyed.
  bool Destroy();
  bool HasHeap() const { return heap_ != nullptr; }

  void* Alloc(size_t n) override;
  void* Realloc(void* p, size_t n) override;
  void* Calloc(int count, size_t size) override;
  void Free(void* p) override;

 private:
  PlatformHeap* heap_ = nullptr;
};

}  // namespace zulvar
