// The allocation front end: every allocation of the system (and the global
// new and delete) goes through ZAlloc / ZCalloc / ZRealloc / ZFree, which call
// the allocator installed in the calling thread's heap slot:
//   slot 0  a private growable heap (every thread starts here)
//   slot 1  a second private heap
//   slot 2  the size-class pool (blocks up to 2048 bytes), parent = slot 0
// Invariant: a block is freed or resized while the calling thread is on the
// slot that served it; the front end dispatches by the caller's slot, never by
// the block. (The pool hands pointers it does not own to its parent, so
// slot-0 blocks freed on slot 2 are still released correctly.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Core/ZAllocator.h"

namespace zulvar {

constexpr uint32_t kHeapSlotCount = 3;

// Alloc of the caller's slot; runs ZAllocInit first when the slot is empty.
// n = 0 gives a valid, freeable block. Null on failure.
void* ZAlloc(size_t n);
// Null at once for count <= 0 or size 0, and when count * size overflows.
void* ZCalloc(int count, size_t size);
// p null allocates; n = 0 frees p and returns null.
void* ZRealloc(void* p, size_t n);
// Null is ignored. Never initialises: with no allocator in the slot (before
// set-up or after shutdown) nothing happens.
void ZFree(void* p);

// Slots 0, 1 and 2 become the calling thread's slot; any other value is ignored.
void ZAllocSelectSlot(uint32_t slot);
uint32_t ZAllocCurrentSlot();

// Builds the slot table (safe to call again) and registers ZAllocShutdown as
// an exit hook; a refused registration ends the process with exit code 1.
void ZAllocInit();
// The exit hook: destroys slot 2, then 1, then 0. Afterwards ZAlloc, ZCalloc
// and ZRealloc of a null pointer fall back to the process heap (malloc) so
// that late code in the exit path keeps working; ZFree does nothing and
// ZRealloc of an older block returns null.
void ZAllocShutdown();

// The allocator of a slot (null when empty); for tests and diagnostics.
ZAllocator* ZAllocSlotAllocator(uint32_t slot);

}  // namespace zulvar
