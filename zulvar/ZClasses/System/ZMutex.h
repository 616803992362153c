// ZMutex: a recursive lock that records its owner thread and depth.
// ZMutexLock: holds a ZMutex for a scope.
//
// A ZMutex is usable from the moment its storage exists: the constructor is
// constant (so a global mutex needs no start-up order) and the system lock is
// set up on first use. Every Lock must be paired with one Unlock on the same
// thread. Owner and depth are written only by the thread that holds the lock;
// they inform other code (ZCondVar::Wait) and never decide who gets it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZClasses/Platform/ZPlatformThread.h"

namespace zulvar {

class ZMutex {
 public:
  constexpr ZMutex() : m_os{}, m_state(0), m_owner(0), m_depth(0) {}
  ~ZMutex() { Destroy(); }
  ZMutex(const ZMutex&) = delete;
  ZMutex& operator=(const ZMutex&) = delete;

  // Sets up the system lock; owner 0, depth 0. Does nothing when it is
  // already set up.
  void Init();
  // Blocks until the lock is held (recursive for the owner); owner = calling
  // thread, depth + 1. Returns the owner id.
  uint32_t Lock();
  // Lock without waiting; false when another thread holds it.
  bool TryLock();
  // depth - 1 when above 0; owner = 0 when the depth is now 0; releases one
  // level.
  void Unlock();
  // Releases the system lock; it must not be held. A later use sets it up
  // again.
  void Destroy();

  uint32_t Owner() const { return m_owner.load(std::memory_order_relaxed); }
  // Meaningful only to the holder.
  int32_t Depth() const { return m_depth; }
  bool IsHeldByCurrentThread() const;

 private:
  friend class ZCondVar;
  void EnsureInit();

  ZOsMutex m_os;
  std::atomic<int> m_state;  // 0 not set up, 1 being set up, 2 ready
  std::atomic<uint32_t> m_owner;
  int32_t m_depth;
};

class ZMutexLock {
 public:
  explicit ZMutexLock(ZMutex& m) : m_mutex(&m) { m_mutex->Lock(); }
  explicit ZMutexLock(ZMutex* m) : m_mutex(m) {
    if (m_mutex) m_mutex->Lock();
  }
  ~ZMutexLock() {
    if (m_mutex) m_mutex->Unlock();
  }
  ZMutexLock(const ZMutexLock&) = delete;
  ZMutexLock& operator=(const ZMutexLock&) = delete;

 private:
  ZMutex* m_mutex;
};

}  // namespace zulvar
