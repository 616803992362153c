#include "ZClasses/System/ZThread.h"

#include <atomic>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZRuntimeHooks.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

namespace {

// One thread, started or registered. Every field but entry and arg is
// guarded by the registry lock.
struct ThreadRecord {
  ThreadRecord* next;   // registry list, in insertion order
  uint32_t nodeId;      // the id the list node carries (0 while reused)
  uintptr_t handle;     // 0 when closed (joined or detached)
  uint32_t id;
  ZThreadEntry entry;
  void* arg;
  uint32_t stackSize;
  uint32_t creationFlags;
  int64_t startSequence;  // counter value at start; Unix time for the main thread
  int64_t finishTime;     // Unix seconds when entry returned (at least 1); 0 while running
  uint8_t registered;     // the main thread's record, never reused
  void* startEvent;       // auto-reset; lets the body run once handle and id are stored
  uint8_t busy;           // a join waits, or the record is finished and released
  uint8_t released;       // may be reused
};

// The registry lives in plain zero-initialised storage so that it is usable
// before any constructor of the program has run.
ZOsMutex g_lock;
ZOsCond g_finished;  // broadcast whenever a started thread's entry returned
std::atomic<int> g_state{0};  // 0 not set up, 1 being set up, 2 ready
ThreadRecord* g_head = nullptr;
ThreadRecord* g_tail = nullptr;
int64_t g_sequence = 0;
std::atomic<uint32_t> g_nextThreadId{1};

thread_local uint32_t t_threadId = 0;

uint32_t NewThreadId() {
  uint32_t id;
  do {
    id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0);  // after a wrap-around
  return id;
}

void Lock() { OsMutexLock(&g_lock); }
void Unlock() { OsMutexUnlock(&g_lock); }

void Append(ThreadRecord* r) {
  r->next = nullptr;
  if (g_tail) g_tail->next = r;
  else g_head = r;
  g_tail = r;
}

// Join and Detach pick among the records carrying tid: only records with a
// handle; a running one beats a finished one; then the larger start sequence;
// a tie goes to the later record in list order. Join also skips busy and
// released records and falls back to the first match when none has a handle.
ThreadRecord* ChooseRecord(uint32_t tid, bool forJoin) {
  ThreadRecord* best = nullptr;
  ThreadRecord* firstMatch = nullptr;
  for (ThreadRecord* r = g_head; r; r = r->next) {
    if (r->nodeId != tid) continue;
    if (forJoin && (r->busy || r->released)) continue;
    if (!firstMatch) firstMatch = r;
    if (r->handle == 0) continue;
    if (!best) {
      best = r;
      continue;
    }
    bool rRunning = r->finishTime == 0;
    bool bestRunning = best->finishTime == 0;
    if (rRunning != bestRunning) {
      if (rRunning) best = r;
      continue;
    }
    if (r->startSequence >= best->startSequence) best = r;
  }
  if (!best && forJoin) return firstMatch;
  return best;
}

int64_t UnixTimeNonZero() {
  int64_t t = SystemUnixSeconds();
  return t == 0 ? 1 : t;
}

void Trampoline(void* p) {
  ThreadRecord* r = static_cast<ThreadRecord*>(p);
  OsEventWait(r->startEvent, -1);
  Lock();
  t_threadId = r->id;
  ZThreadEntry entry = r->entry;
  void* arg = r->arg;
  Unlock();
  entry(arg);
  int64_t t = UnixTimeNonZero();
  Lock();
  r->finishTime = t;
  if (r->handle == 0) {
    // Detached while running: nobody will join, so the record is free now.
    r->busy = 1;
    r->released = 1;
  }
  OsCondWakeAll(&g_finished);
  Unlock();
}

}  // namespace

uint32_t CurrentThreadId() {
  if (t_threadId == 0) t_threadId = NewThreadId();
  return t_threadId;
}

void ZThreadRegistry::Init() {
  if (g_state.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (g_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    OsMutexInit(&g_lock, true);
    OsCondInit(&g_finished);
    g_state.store(2, std::memory_order_release);
    return;
  }
  while (g_state.load(std::memory_order_acquire) != 2) YieldThread();
}

bool ZThreadRegistry::RegisterMainThread() {
  Init();
  Lock();
  bool ok = false;
  if (!g_head) {
    ThreadRecord* r = static_cast<ThreadRecord*>(ZAlloc(sizeof(ThreadRecord)));
    if (r) {
      new (r) ThreadRecord();
      r->id = CurrentThreadId();
      r->nodeId = r->id;
      r->startSequence = SystemUnixSeconds();
      r->registered = 1;
      Append(r);
      ok = true;
    }
  }
  Unlock();
  return ok;
}

void ZThreadRegistry::Clear() {
  if (g_state.load(std::memory_order_acquire) != 2) return;
  Lock();
  ThreadRecord* r = g_head;
  g_head = g_tail = nullptr;
  while (r) {
    ThreadRecord* next = r->next;
    if (r->startEvent) OsEventClose(r->startEvent);
    ZFree(r);
    r = next;
  }
  Unlock();
}

void ZThreadRegistry::Shutdown() {
  if (g_state.load(std::memory_order_acquire) != 2) return;
  Clear();
  OsCondDestroy(&g_finished);
  OsMutexDestroy(&g_lock);
  g_state.store(0, std::memory_order_release);
}

int ZThreadRegistry::RecordCount() {
  Init();
  Lock();
  int n = 0;
  for (ThreadRecord* r = g_head; r; r = r->next) ++n;
  Unlock();
  return n;
}

int ZThreadRegistry::ReusableCount() {
  Init();
  Lock();
  int n = 0;
  for (ThreadRecord* r = g_head; r; r = r->next)
    if (r->released && !r->registered) ++n;
  Unlock();
  return n;
}

bool ZThread::Start(ZThreadEntry entry, void* arg, uint32_t* tid) {
  return StartEx(entry, arg, 0, 0, false, tid);
}

bool ZThread::StartEx(ZThreadEntry entry, void* arg, uint32_t stackSize, uint32_t creationFlags,
                      bool inheritHandle, uint32_t* tid) {
  (void)inheritHandle;
  if (!entry) return false;
  ZThreadRegistry::Init();
  Lock();
  ThreadRecord* r = nullptr;
  for (ThreadRecord* it = g_head; it; it = it->next) {
    if (it->released && !it->registered) {
      r = it;
      break;
    }
  }
  bool reused = r != nullptr;
  if (r) {
    r->busy = 0;
    r->released = 0;
    r->handle = 0;
    r->id = 0;
    r->nodeId = 0;
  }
  Unlock();
  if (!r) {
    r = static_cast<ThreadRecord*>(ZAlloc(sizeof(ThreadRecord)));
    if (!r) return false;
    new (r) ThreadRecord();
  }
  uint32_t id = NewThreadId();
  Lock();
  r->entry = entry;
  r->arg = arg;
  r->stackSize = stackSize;
  r->creationFlags = creationFlags;
  r->startSequence = SystemUnixSeconds();
  r->finishTime = 0;
  r->registered = 0;
  r->id = id;
  r->nodeId = id;
  if (!reused) Append(r);
  Unlock();

  if (r->startEvent) {
    OsEventReset(r->startEvent);
  } else {
    r->startEvent = OsEventCreate(true);
    if (!r->startEvent) {
      Lock();
      r->busy = 1;
      r->released = 1;
      r->nodeId = 0;
      Unlock();
      return false;
    }
  }

  uintptr_t handle = 0;
  if (!OsThreadCreate(Trampoline, r, stackSize, &handle)) {
    OsEventClose(r->startEvent);
    Lock();
    r->startEvent = nullptr;
    r->busy = 1;
    r->released = 1;
    r->nodeId = 0;
    Unlock();
    return false;
  }
  Lock();
  r->handle = handle;
  r->startSequence = ++g_sequence;
  Unlock();
  if (tid) *tid = id;
  OsEventSet(r->startEvent);
  return true;
}

bool ZThread::Join(int tid, int ms) {
  uint32_t want = static_cast<uint32_t>(tid);
  if (want == 0 || want == CurrentThreadId()) return false;
  ZThreadRegistry::Init();
  Lock();
  ThreadRecord* r = ChooseRecord(want, true);
  if (!r) {
    Unlock();
    return false;
  }
  r->busy = 1;
  uintptr_t handle = r->handle;
  if (handle == 0) {
    Unlock();
    return false;
  }
  // The thread's end is seen through its record (the trampoline sets the
  // finish time under this lock), so a time-out leaves it joinable.
  if (ms < 0) {
    while (r->finishTime == 0) OsCondWait(&g_finished, &g_lock, -1);
  } else {
    int64_t deadline = MonotonicNs() + static_cast<int64_t>(ms) * 1000000LL;
    while (r->finishTime == 0) {
      int64_t left = deadline - MonotonicNs();
      if (left <= 0) break;
      int slice = static_cast<int>((left + 999999) / 1000000);
      OsCondWait(&g_finished, &g_lock, slice);
    }
  }
  if (r->finishTime == 0) {
    r->busy = 0;
    Unlock();
    return false;
  }
  Unlock();
  // The entry has returned; what remains of the thread is a few instructions.
  OsThreadJoin(handle);
  Lock();
  r->handle = 0;
  r->released = 1;
  Unlock();
  return true;
}

void ZThread::Detach(int tid) {
  uint32_t want = static_cast<uint32_t>(tid);
  if (want == 0) return;
  ZThreadRegistry::Init();
  Lock();
  ThreadRecord* r = ChooseRecord(want, false);
  // A join in progress owns the handle until it returns.
  if (r && !r->busy) {
    OsThreadDetach(r->handle);
    r->handle = 0;
    if (r->finishTime != 0) {
      r->busy = 1;
      r->released = 1;
    }
  }
  Unlock();
}

// Hooks the runtime core calls during set-up and teardown.
void ZRuntimeThreadRegistryInit() { ZThreadRegistry::Init(); }
void ZRuntimeThreadRegistryClear() { ZThreadRegistry::Clear(); }
void ZRuntimeThreadRegistryShutdown() { ZThreadRegistry::Shutdown(); }
bool ZRuntimeRegisterMainThread() { return ZThreadRegistry::RegisterMainThread(); }

}  // namespace zulvar
