#include "ZClasses/Core/ZAlloc.h"

#include <new>

#include "ZClasses/Core/ZExitHooks.h"
#include "ZClasses/Core/ZHeapAllocator.h"
#include "ZClasses/Core/ZPoolAllocator.h"
#include "ZClasses/Core/ZRuntimeHooks.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformProcess.h"

// Weak: the registry and the logger may be left out of a small program.
namespace zulvar {
__attribute__((weak)) void ZRuntimeThreadRegistryInit();
__attribute__((weak)) void ZRuntimeThreadRegistryClear();
__attribute__((weak)) void ZRuntimeThreadRegistryShutdown();
__attribute__((weak)) void ZRuntimeLogInit();
__attribute__((weak)) void ZRuntimeLogStopAsync();
__attribute__((weak)) void ZRuntimeLogCloseFile();
__attribute__((weak)) void ZRuntimeLogShutdown();
}  // namespace zulvar

namespace zulvar {
namespace {

constexpr size_t kMainHeapInitialSize = 0xA00000;  // 10 MiB
constexpr size_t kSecondHeapInitialSize = 4096;
constexpr int kExitCodeNoExitHook = 1;

#ifdef ZULVAR_POOL_PASSTHROUGH
constexpr bool kPoolPassthrough = true;
#else
constexpr bool kPoolPassthrough = false;
#endif

// Written only by ZAllocInit and ZAllocShutdown, which run while the process
// has one thread (start of the entry, the exit hooks).
ZAllocator* g_slots[kHeapSlotCount] = {};
bool g_initialised = false;
// Set once ZAllocShutdown has torn the slots down: from then on ZAlloc falls
// back to the process heap instead of building the slots again.
bool g_shutDown = false;

// Slot 0's allocator is a static object built in place on first use, so no
// constructor order question arises when the first allocation comes from
// another static initialiser.
alignas(ZHeapAllocator) unsigned char g_mainHeapStorage[sizeof(ZHeapAllocator)];
ZHeapAllocator* g_mainHeap = nullptr;

thread_local uint32_t t_slot = 0;

inline ZAllocator* SlotOfCaller() { return g_slots[t_slot]; }

// The allocator objects of slots 1 and 2 live on slot 0's heap, whatever slot
// the calling thread is on (the global new and delete, spelled out so the
// pairing is visible and independent of the caller's slot).
template <typename T>
T* NewOnSlot0() {
  void* mem = g_slots[0] ? g_slots[0]->Alloc(sizeof(T)) : nullptr;
  return mem ? new (mem) T() : nullptr;
}

void DeleteOnSlot0(ZAllocator* a) {
  a->~ZAllocator();
  if (g_slots[0]) g_slots[0]->Free(a);
}

void BuildSlots() {
  if (!g_mainHeap) g_mainHeap = new (g_mainHeapStorage) ZHeapAllocator();
  g_mainHeap->Create(0, kMainHeapInitialSize, 0);
  g_slots[0] = g_mainHeap;
  // From here on `new` is served by slot 0 (the calling thread starts there).
  ZHeapAllocator* second = NewOnSlot0<ZHeapAllocator>();
  if (second) second->Create(0, kSecondHeapInitialSize, 0);
  g_slots[1] = second;
  ZPoolAllocator* pool = NewOnSlot0<ZPoolAllocator>();
  if (pool) {
    pool->SetPassthrough(kPoolPassthrough);
    if (g_slots[0]) pool->SetParent(g_slots[0]);
  }
  g_slots[2] = pool;
}

}  // namespace

void ZAllocInit() {
  if (!g_initialised) {
    for (uint32_t i = 0; i < kHeapSlotCount; ++i) g_slots[i] = nullptr;
    g_initialised = true;
    g_shutDown = false;
    if (RegisterExitHook(ZAllocShutdown) != 0) PlatformExitProcess(kExitCodeNoExitHook);
  }
  if (!g_slots[0] || !g_slots[2]) BuildSlots();
  // After the slots exist, so that an allocation inside these set-ups is
  // served instead of re-entering the set-up.
  if (ZRuntimeThreadRegistryInit) ZRuntimeThreadRegistryInit();
  if (ZRuntimeLogInit) ZRuntimeLogInit();
}

void ZAllocShutdown() {
  if (g_initialised) {
    if (ZRuntimeLogStopAsync) ZRuntimeLogStopAsync();
    if (ZRuntimeLogCloseFile) ZRuntimeLogCloseFile();
    if (ZRuntimeThreadRegistryClear) ZRuntimeThreadRegistryClear();
  }
  if (g_slots[2]) {
    DeleteOnSlot0(g_slots[2]);  // the pool slabs go back to slot 0's heap
    g_slots[2] = nullptr;
  }
  if (g_slots[1]) {
    DeleteOnSlot0(g_slots[1]);
    g_slots[1] = nullptr;
  }
  if (g_slots[0]) {
    if (g_mainHeap) g_mainHeap->Destroy();
    g_slots[0] = nullptr;
  }
  if (ZRuntimeLogShutdown) ZRuntimeLogShutdown();
  if (ZRuntimeThreadRegistryShutdown) ZRuntimeThreadRegistryShutdown();
  if (g_initialised) {
    g_initialised = false;
    g_shutDown = true;
  }
}

void* ZAlloc(size_t n) {
  ZAllocator* a = SlotOfCaller();
  if (!a) {
    if (g_shutDown) return ProcessHeapAlloc(n);
    ZAllocInit();
    a = SlotOfCaller();
    if (!a) return nullptr;
  }
  return a->Alloc(n);
}

void* ZCalloc(int count, size_t size) {
  if (count <= 0 || size == 0) return nullptr;
  size_t total = 0;
  if (__builtin_mul_overflow(static_cast<size_t>(count), size, &total)) return nullptr;
  ZAllocator* a = SlotOfCaller();
  if (!a) {
    if (g_shutDown) return ProcessHeapAllocZero(total);
    ZAllocInit();
    a = SlotOfCaller();
    if (!a) return nullptr;
  }
  return a->Calloc(count, size);
}

void* ZRealloc(void* p, size_t n) {
  ZAllocator* a = SlotOfCaller();
  if (!a) {
    if (g_shutDown) {
      // The block's heap is gone: only a fresh allocation can be served.
      if (!p) return ProcessHeapAlloc(n);
      return nullptr;
    }
    ZAllocInit();
    a = SlotOfCaller();
    if (!a) return nullptr;
  }
  return a->Realloc(p, n);
}

void ZFree(void* p) {
  if (!p) return;
  ZAllocator* a = SlotOfCaller();
  if (a) a->Free(p);
}

void ZAllocSelectSlot(uint32_t slot) {
  if (slot < kHeapSlotCount) t_slot = slot;
}

uint32_t ZAllocCurrentSlot() { return t_slot; }

ZAllocator* ZAllocSlotAllocator(uint32_t slot) { return slot < kHeapSlotCount ? g_slots[slot] : nullptr; }

}  // namespace zulvar

namespace {

// The throwing forms of new never return null: the compiler may drop the
// null checks after them. Code that can go on without the memory asks with
// new (std::nothrow) and checks; for everything else running out of memory
// ends the process with a message.
[[noreturn]] void OutOfMemory() {
  static const char kMessage[] = "out of memory\n";
  zulvar::WriteFileHandle(zulvar::StdErrHandle(), kMessage, static_cast<int>(sizeof kMessage - 1));
  zulvar::PlatformAbortProcess();
}

void* AllocOrDie(size_t n) {
  void* p = zulvar::ZAlloc(n ? n : 1);
  if (!p) OutOfMemory();
  return p;
}

}  // namespace

// The global new and delete forward to the front end.
void* operator new(size_t n) { return AllocOrDie(n); }
void* operator new[](size_t n) { return AllocOrDie(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return zulvar::ZAlloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return zulvar::ZAlloc(n ? n : 1); }
void operator delete(void* p) noexcept { zulvar::ZFree(p); }
void operator delete[](void* p) noexcept { zulvar::ZFree(p); }
void operator delete(void* p, size_t) noexcept { zulvar::ZFree(p); }
void operator delete[](void* p, size_t) noexcept { zulvar::ZFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { zulvar::ZFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { zulvar::ZFree(p); }
