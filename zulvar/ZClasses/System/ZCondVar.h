// ZCondVar: a condition variable bound to one ZMutex. Its wait works even when
// the mutex is held recursively: every level is released while sleeping and
// restored before returning.
#pragma once

#include <atomic>

#include "ZClasses/Platform/ZPlatformThread.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

class ZCondVar {
 public:
  // Wait time meaning "no limit".
  static constexpr int kInfinite = -1;  // 0xFFFFFFFF

  constexpr ZCondVar() : m_os{}, m_state(0), m_mutex(nullptr) {}
  ~ZCondVar();
  ZCondVar(const ZCondVar&) = delete;
  ZCondVar& operator=(const ZCondVar&) = delete;

  // Sets up the condition variable and binds it to the mutex.
  void Init(ZMutex* mutex);
  void Init(ZMutex& mutex) { Init(&mutex); }
  // The caller holds the bound mutex (at any depth). Sleeps up to ms
  // milliseconds (any negative value: no limit) with the mutex released and
  // returns with it held at the same depth. True when woken, false when the
  // time ran out. Wake-ups may be spurious: re-check the condition in a loop.
  bool Wait(int ms);
  void WakeOne();
  void WakeAll();
  // Nothing to do: the condition variable is released with the object.
  void Destroy() {}

 private:
  void EnsureInit();

  ZOsCond m_os;
  std::atomic<int> m_state;
  ZMutex* m_mutex;
};

}  // namespace zulvar
