// Heaps of the allocator slots and the process's default heap, over glibc
// malloc. The size-class pool, the slots and the front end above them are
// portable code (Core/ZAlloc.h); this layer only hands out raw blocks.
#pragma once

#include <cstddef>

namespace zulvar {

// One private heap. Blocks of every heap come from the same malloc arena, so a
// block freed through the wrong heap is still released correctly; destroying a
// heap forgets the heap, not the blocks still handed out from it.
struct PlatformHeap;

// A new heap; null when the bookkeeping record cannot be allocated.
// initialSize and maximumSize are hints (0 = growable without limit).
PlatformHeap* PlatformHeapCreate(size_t initialSize, size_t maximumSize);
void PlatformHeapDestroy(PlatformHeap* heap);

// Contract of every heap call: null on failure; n = 0 is allowed and gives a
// valid, freeable block; realloc may move the block.
void* PlatformHeapAlloc(PlatformHeap* heap, size_t n);
void* PlatformHeapAllocZero(PlatformHeap* heap, size_t n);
void* PlatformHeapRealloc(PlatformHeap* heap, void* p, size_t n);
void PlatformHeapFree(PlatformHeap* heap, void* p);

// The process's default heap: used where the allocators may not exist yet or
// any more (exit-hook nodes, the argument block, the fallback after shutdown).
void* ProcessHeapAlloc(size_t n);
void* ProcessHeapAllocZero(size_t n);
void* ProcessHeapRealloc(void* p, size_t n);
void ProcessHeapFree(void* p);

// Overwrites n bytes with zeros in a way the compiler cannot drop (secrets).
void SecureZero(void* p, size_t n);

// Marks n bytes derived from secrets as public for valgrind's memcheck (the
// constant-time check): only pass/fail flags that may steer a branch go
// through here. Does nothing outside valgrind.
void DeclassifyForCheck(const void* p, size_t n);

}  // namespace zulvar
