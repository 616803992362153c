// Heaps over glibc malloc. A heap is a small record so that "no heap" and
// "a heap" stay distinguishable for the allocators above.
#include "ZClasses/Platform/ZPlatformHeap.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Defined only when the build machine has the valgrind header. Without it DeclassifyForCheck
// compiles to an empty body, so valgrind is not needed to build.
#define ZULVAR_HAVE_MEMCHECK 1
#endif

namespace zulvar {

struct PlatformHeap {
  size_t initialSize;
  size_t maximumSize;
};

PlatformHeap* PlatformHeapCreate(size_t initialSize, size_t maximumSize) {
  PlatformHeap* h = static_cast<PlatformHeap*>(std::malloc(sizeof(PlatformHeap)));
  if (!h) return nullptr;
  h->initialSize = initialSize;
  h->maximumSize = maximumSize;
  return h;
}

void PlatformHeapDestroy(PlatformHeap* heap) { std::free(heap); }

void* PlatformHeapAlloc(PlatformHeap* heap, size_t n) {
  if (!heap) return nullptr;
  // malloc(0) may return null, which a caller would take for a failure, so an empty request asks
  // for one byte.
  return std::malloc(n ? n : 1);
}

void* PlatformHeapAllocZero(PlatformHeap* heap, size_t n) {
  if (!heap) return nullptr;
  return std::calloc(1, n ? n : 1);
}

void* PlatformHeapRealloc(PlatformHeap* heap, void* p, size_t n) {
  if (!heap) return nullptr;
  // realloc(p, 0) may free p and return null, so n = 0 shrinks the block to one byte instead. A
  // null p acts as a fresh allocation. On failure the old block stays valid and still belongs to
  // the caller.
  return std::realloc(p, n ? n : 1);
}

void PlatformHeapFree(PlatformHeap* heap, void* p) {
  if (heap) std::free(p);
}

void* ProcessHeapAlloc(size_t n) { return std::malloc(n ? n : 1); }
void* ProcessHeapAllocZero(size_t n) { return std::calloc(1, n ? n : 1); }
void* ProcessHeapRealloc(void* p, size_t n) { return std::realloc(p, n ? n : 1); }
void ProcessHeapFree(void* p) { std::free(p); }

void SecureZero(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

void DeclassifyForCheck(const void* p, size_t n) {
#ifdef ZULVAR_HAVE_MEMCHECK
  // Changes only memcheck's record of which bytes are defined; the bytes themselves stay as they
  // are.
  if (p && n) VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace zulvar
