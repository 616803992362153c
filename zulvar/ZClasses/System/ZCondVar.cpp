/*
 * Wraps the platform's condition variable, set up on first use through m_state (0 untouched, 1
 * being set up, 2 ready), and makes waiting work with a recursively held mutex.
 */
#include "ZClasses/System/ZCondVar.h"

#include "ZClasses/System/ZThread.h"

namespace zulvar {

ZCondVar::~ZCondVar() {
  // Only a finished set-up is undone; an object that was never used has nothing to destroy.
  int expected = 2;
  if (m_state.compare_exchange_strong(expected, 0)) OsCondDestroy(&m_os);
}

void ZCondVar::EnsureInit() {
  if (m_state.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  // One thread wins the step from 0 to 1 and does the set-up; the others yield below until they
  // see 2.
  if (m_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    OsCondInit(&m_os);
    m_state.store(2, std::memory_order_release);
    return;
  }
  while (m_state.load(std::memory_order_acquire) != 2) YieldThread();
}

void ZCondVar::Init(ZMutex* mutex) {
  EnsureInit();
  m_mutex = mutex;
}

bool ZCondVar::Wait(int ms) {
  ZMutex* m = m_mutex;
  if (!m) return false;
  EnsureInit();
  int32_t depth = m->m_depth;
  int32_t n = depth > 0 ? depth : 1;
  // Clear owner and depth while the lock is still held, since the next owner writes them. At depth
  // 3, two levels are unlocked here and the wait releases the third.
  m->m_owner.store(0, std::memory_order_relaxed);
  m->m_depth = 0;
  // The system's wait releases exactly one level; drop the others first so
  // the lock is really free while we sleep.
  for (int32_t i = 1; i < n; ++i) OsMutexUnlock(&m->m_os);
  bool woken = OsCondWait(&m_os, &m->m_os, ms);
  for (int32_t i = 1; i < n; ++i) OsMutexLock(&m->m_os);
  m->m_owner.store(CurrentThreadId(), std::memory_order_relaxed);
  m->m_depth = n;
  return woken;
}

void ZCondVar::WakeOne() {
  EnsureInit();
  OsCondWakeOne(&m_os);
}

void ZCondVar::WakeAll() {
  EnsureInit();
  OsCondWakeAll(&m_os);
}

}  // namespace zulvar
