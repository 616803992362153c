// The allocator interface behind the front end (ZAlloc.h). Operations in slot
// order: destructor, Alloc, Realloc, Calloc, Free. Every implementation returns
// null on failure and never reports anything else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {

class ZAllocator {
 public:
  // Destroying an allocator releases its resources; `delete` on it also frees
  // the object (the "deleting destructor" with flag bit 0).
  virtual ~ZAllocator() = default;
  virtual void* Alloc(size_t n) = 0;
  // p null allocates; n = 0 frees p and returns null.
  virtual void* Realloc(void* p, size_t n) = 0;
  // Zero-filled count * size bytes; null for count <= 0, size 0 or overflow.
  virtual void* Calloc(int count, size_t size) = 0;
  virtual void Free(void* p) = 0;
};

// The zero-filling body the pool allocators share: the allocator's own Alloc
// through the table, then the block is cleared.
void* ZAllocatorCallocBody(ZAllocator* a, int count, size_t size);

}  // namespace zulvar
