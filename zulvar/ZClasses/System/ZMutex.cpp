/*
 * Runs a recursive system lock behind a three-value state, so that threads racing to use a mutex
 * first set it up once and the losers yield until it is ready.
 */
#include "ZClasses/System/ZMutex.h"

#include "ZClasses/System/ZThread.h"

namespace zulvar {

void ZMutex::EnsureInit() {
  if (m_state.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (m_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    OsMutexInit(&m_os, true);
    m_owner.store(0, std::memory_order_relaxed);
    m_depth = 0;
    m_state.store(2, std::memory_order_release);
    return;
  }
  // Another thread is setting it up; it takes a few instructions.
  while (m_state.load(std::memory_order_acquire) != 2) YieldThread();
}

void ZMutex::Init() { EnsureInit(); }

uint32_t ZMutex::Lock() {
  EnsureInit();
  OsMutexLock(&m_os);
  uint32_t me = CurrentThreadId();
  m_owner.store(me, std::memory_order_relaxed);
  ++m_depth;
  return me;
}

bool ZMutex::TryLock() {
  EnsureInit();
  if (!OsMutexTryLock(&m_os)) return false;
  m_owner.store(CurrentThreadId(), std::memory_order_relaxed);
  ++m_depth;
  return true;
}

void ZMutex::Unlock() {
  if (m_depth > 0) --m_depth;
  // Must come before the system unlock: done later, it could wipe the id the next holder has just
  // stored.
  if (m_depth == 0) m_owner.store(0, std::memory_order_relaxed);
  OsMutexUnlock(&m_os);
}

void ZMutex::Destroy() {
  int expected = 2;
  // Only a ready lock is destroyed, so a never-used mutex or a second call does nothing.
  if (m_state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) OsMutexDestroy(&m_os);
}

bool ZMutex::IsHeldByCurrentThread() const { return Owner() != 0 && Owner() == CurrentThreadId(); }

}  // namespace zulvar
