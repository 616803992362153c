// pthread stand-ins for the thread primitives the runtime needs.
#include "ZClasses/Platform/ZPlatformThread.h"

#include "ZClasses/Platform/ZPlatformInternal.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sched.h>

namespace zulvar {

// The header's types are raw byte storage that Mx and Cv reinterpret as pthread objects. These
// checks stop the build on a system where the storage would be too small or misaligned, instead of
// letting pthread write past it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(ZOsMutex), "ZOsMutex too small");
static_assert(alignof(pthread_mutex_t) <= alignof(ZOsMutex), "ZOsMutex misaligned");
static_assert(sizeof(pthread_cond_t) <= sizeof(ZOsCond), "ZOsCond too small");
static_assert(alignof(pthread_cond_t) <= alignof(ZOsCond), "ZOsCond misaligned");
static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "thread handle does not fit");

namespace {

pthread_mutex_t* Mx(ZOsMutex* m) { return reinterpret_cast<pthread_mutex_t*>(m->bytes); }
pthread_cond_t* Cv(ZOsCond* c) { return reinterpret_cast<pthread_cond_t*>(c->bytes); }

// Absolute monotonic deadline ms milliseconds from now.
timespec DeadlineAfter(int ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Both parts are below one second, so a single carry is enough. For 2500 ms from a clock at 10 s
  // and 700000000 ns, the sum is 12 s and 1200000000 ns, which becomes 13 s and 200000000 ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// An event built from a mutex and a condition. Both flags are set before the handle is given out;
// afterwards signalled is touched only under lock, and autoReset does not change.
struct OsEvent {
  ZOsMutex lock;
  ZOsCond cond;
  bool signalled;
  bool autoReset;
};

// Carries the entry function and its argument across pthread_create, which passes a single
// pointer.
struct ThreadStart {
  ZOsThreadMain main;
  void* arg;
};

void* ThreadEntry(void* p) {
  // Copied to this thread's stack so the heap block can go before main runs, however long that
  // takes.
  ThreadStart start = *static_cast<ThreadStart*>(p);
  std::free(p);
  // Null when the signal layer is not installed yet, when the thread already has such a stack or
  // when making one failed; the removal below ignores null.
  void* altStack = platform::SignalLayerInstalled() ? platform::InstallThreadAltStack() : nullptr;
  start.main(start.arg);
  platform::RemoveThreadAltStack(altStack);
  return nullptr;
}

void SleepNs(int64_t ns) {
  timespec req;
  req.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  req.tv_nsec = static_cast<long>(ns % 1000000000LL);
  timespec rem;
  // A signal cuts nanosleep short; sleep the rest so the caller gets the full
  // time it asked for.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

bool OsMutexInit(ZOsMutex* m, bool recursive) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  // A recursive mutex may be locked again by its owner and needs as many unlocks; with the normal
  // type, a second lock by the owner deadlocks.
  pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  bool ok = pthread_mutex_init(Mx(m), &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

void OsMutexLock(ZOsMutex* m) { pthread_mutex_lock(Mx(m)); }
bool OsMutexTryLock(ZOsMutex* m) { return pthread_mutex_trylock(Mx(m)) == 0; }
void OsMutexUnlock(ZOsMutex* m) { pthread_mutex_unlock(Mx(m)); }
void OsMutexDestroy(ZOsMutex* m) { pthread_mutex_destroy(Mx(m)); }

bool OsCondInit(ZOsCond* c) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  // Must match the clock in DeadlineAfter. Under the default realtime clock a monotonic deadline
  // would normally lie far in the past, and timed waits would end at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_cond_init(Cv(c), &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

// The caller must hold m, which is released during the wait and held again on return. A true
// result may come from a spurious wake-up, so the caller has to check its own condition in a loop.
bool OsCondWait(ZOsCond* c, ZOsMutex* m, int ms) {
  if (ms < 0) return pthread_cond_wait(Cv(c), Mx(m)) == 0;
  timespec deadline = DeadlineAfter(ms);
  return pthread_cond_timedwait(Cv(c), Mx(m), &deadline) != ETIMEDOUT;
}

void OsCondWakeOne(ZOsCond* c) { pthread_cond_signal(Cv(c)); }
void OsCondWakeAll(ZOsCond* c) { pthread_cond_broadcast(Cv(c)); }
void OsCondDestroy(ZOsCond* c) { pthread_cond_destroy(Cv(c)); }

void* OsEventCreate(bool autoReset) {
  OsEvent* ev = static_cast<OsEvent*>(std::malloc(sizeof(OsEvent)));
  if (!ev) return nullptr;
  // malloc returns raw memory, so the object is constructed in place; OsEventClose later releases
  // it with free.
  new (ev) OsEvent();
  if (!OsMutexInit(&ev->lock, false)) {
    std::free(ev);
    return nullptr;
  }
  if (!OsCondInit(&ev->cond)) {
    OsMutexDestroy(&ev->lock);
    std::free(ev);
    return nullptr;
  }
  ev->signalled = false;
  ev->autoReset = autoReset;
  return ev;
}

bool OsEventSet(void* handle) {
  OsEvent* ev = static_cast<OsEvent*>(handle);
  if (!ev) return false;
  OsMutexLock(&ev->lock);
  ev->signalled = true;
  // An auto-reset event lets one waiter through per set, so waking one is enough. The flag stays
  // set if nobody waits, and two sets before a wait count as one.
  if (ev->autoReset) OsCondWakeOne(&ev->cond);
  else OsCondWakeAll(&ev->cond);
  OsMutexUnlock(&ev->lock);
  return true;
}

bool OsEventReset(void* handle) {
  OsEvent* ev = static_cast<OsEvent*>(handle);
  if (!ev) return false;
  OsMutexLock(&ev->lock);
  ev->signalled = false;
  OsMutexUnlock(&ev->lock);
  return true;
}

uint32_t OsEventWait(void* handle, int ms) {
  OsEvent* ev = static_cast<OsEvent*>(handle);
  if (!ev) return kWaitFailed;
  OsMutexLock(&ev->lock);
  if (ms < 0) {
    while (!ev->signalled) pthread_cond_wait(Cv(&ev->cond), Mx(&ev->lock));
  } else {
    // One absolute deadline serves the whole loop, so spurious wake-ups do not lengthen the wait.
    // With ms 0 it has already arrived, which makes the call a simple test of the flag.
    timespec deadline = DeadlineAfter(ms);
    while (!ev->signalled) {
      if (pthread_cond_timedwait(Cv(&ev->cond), Mx(&ev->lock), &deadline) == ETIMEDOUT) break;
    }
  }
  // The flag decides, not the time-out, so a set that came in just as the wait expired still
  // counts. An auto-reset event is consumed under the same lock, which keeps a second waiter from
  // taking it too.
  bool got = ev->signalled;
  if (got && ev->autoReset) ev->signalled = false;
  OsMutexUnlock(&ev->lock);
  return got ? kWaitSignalled : kWaitTimeout;
}

void OsEventClose(void* handle) {
  OsEvent* ev = static_cast<OsEvent*>(handle);
  if (!ev) return;
  // No thread may still be waiting on or using the event here, since its memory goes away.
  OsCondDestroy(&ev->cond);
  OsMutexDestroy(&ev->lock);
  std::free(ev);
}

bool OsThreadCreate(ZOsThreadMain main, void* arg, uint32_t stackSize, uintptr_t* handle) {
  if (!main || !handle) return false;
  ThreadStart* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (!start) return false;
  start->main = main;
  start->arg = arg;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    std::free(start);
    return false;
  }
  if (stackSize != 0) {
    // The system refuses stacks below its minimum; round such requests up.
    size_t want = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
    // The result is not checked: if the size is refused, the thread starts with the default stack
    // size.
    pthread_attr_setstacksize(&attr, want);
  }
  pthread_t t;
  // On success the new thread owns start and frees it in ThreadEntry; only on failure is it freed
  // here. The thread may already be running before *handle is written.
  int rc = pthread_create(&t, &attr, ThreadEntry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::free(start);
    return false;
  }
  *handle = static_cast<uintptr_t>(t);
  return true;
}

bool OsThreadJoin(uintptr_t handle) {
  // 0 stands for no thread. A handle may be joined or detached once only, since the system may
  // reuse it afterwards.
  if (handle == 0) return false;
  return pthread_join(static_cast<pthread_t>(handle), nullptr) == 0;
}

void OsThreadDetach(uintptr_t handle) {
  if (handle != 0) pthread_detach(static_cast<pthread_t>(handle));
}

void SleepMs(int ms) {
  if (ms == -1) {
    // -1 sleeps 4294967294 ms and then 1 ms more, 4294967295 ms in all or about 49.7 days, and
    // then returns. The cast to 64 bits comes before the multiplication, which would overflow in
    // 32.
    SleepNs(static_cast<int64_t>(0xFFFFFFFEu) * 1000000LL);
    SleepNs(1000000LL);
    return;
  }
  if (ms <= 0) {
    sched_yield();
    return;
  }
  SleepNs(static_cast<int64_t>(ms) * 1000000LL);
}

// Unlike SleepMs, a signal ends this sleep early and the rest is not made up; -1 merely yields,
// like other values of 0 or less.
void SleepMsRaw(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  timespec req;
  req.tv_sec = ms / 1000;
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&req, nullptr);
}

bool YieldThread() { return sched_yield() == 0; }

}  // namespace zulvar
