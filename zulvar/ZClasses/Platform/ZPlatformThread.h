// Thread primitives of the Linux layer: a mutex and a condition variable held
// in place (no allocation), events, thread creation and joining, sleeping.
// The synchronisation types above this layer (ZMutex, ZCondVar, ZEvent,
// ZThread) are portable and reach the operating system only through here.
#pragma once

#include <cstdint>

namespace zulvar {

// Storage for the operating system's mutex and condition variable, so that
// headers above the layer never include the system's thread header. The
// implementation asserts at compile time that the real objects fit.
struct ZOsMutex {
  alignas(8) unsigned char bytes[40];
};
struct ZOsCond {
  alignas(8) unsigned char bytes[48];
};

// A recursive mutex when recursive is true (the owner may lock it again and
// must unlock it as many times). False when the system refuses.
bool OsMutexInit(ZOsMutex* m, bool recursive);
void OsMutexLock(ZOsMutex* m);
bool OsMutexTryLock(ZOsMutex* m);
void OsMutexUnlock(ZOsMutex* m);
void OsMutexDestroy(ZOsMutex* m);

// Condition variable timed against the monotonic clock, so a change of the
// wall clock never stretches or cuts a wait.
bool OsCondInit(ZOsCond* c);
// Sleeps with m (held exactly once) released. ms < 0 waits without limit.
// True when woken (or spuriously), false when the time ran out.
bool OsCondWait(ZOsCond* c, ZOsMutex* m, int ms);
void OsCondWakeOne(ZOsCond* c);
void OsCondWakeAll(ZOsCond* c);
void OsCondDestroy(ZOsCond* c);

// Events: a handle to a heap object made of a mutex, a condition variable and
// a signalled flag. An auto-reset event lets one waiter through per Set.
void* OsEventCreate(bool autoReset);
bool OsEventSet(void* ev);
bool OsEventReset(void* ev);
// Wait results, as the callers expect them.
constexpr uint32_t kWaitSignalled = 0;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
// ms < 0 waits without limit.
uint32_t OsEventWait(void* ev, int ms);
void OsEventClose(void* ev);

// Threads. The handle is the system's thread identity, never 0 for a live
// thread. A thread must be joined or detached exactly once.
typedef void (*ZOsThreadMain)(void* arg);
// stackSize 0 takes the default. The started thread gets an alternate signal
// stack when the signal layer is installed.
bool OsThreadCreate(ZOsThreadMain main, void* arg, uint32_t stackSize, uintptr_t* handle);
bool OsThreadJoin(uintptr_t handle);
void OsThreadDetach(uintptr_t handle);

// Sleeps ms milliseconds, resuming after signals; 0 yields the processor.
// -1 sleeps 0xFFFFFFFE ms and then 1 ms more (in effect: for ever).
void SleepMs(int ms);
// Sleeps as the system does (one request, 0 yields).
void SleepMsRaw(int ms);
// Gives the processor to another ready thread. The system does not say
// whether another thread ran; true when the call succeeded.
bool YieldThread();

}  // namespace zulvar
