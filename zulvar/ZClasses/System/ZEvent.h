// ZEvent: an event other threads can wait for. A manual-reset event stays
// signalled until reset; an auto-reset event lets one waiter through per Set.
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZPlatformThread.h"

namespace zulvar {

class ZEvent {
 public:
  ZEvent() : m_handle(nullptr) {}
  ~ZEvent() { Close(); }
  ZEvent(const ZEvent&) = delete;
  ZEvent& operator=(const ZEvent&) = delete;

  // Closes any held event, creates an unsignalled one and holds it. The name
  // has no meaning here (events are private to the process) and is ignored.
  // Returns the handle, null on failure (then nothing is held).
  void* Create(const char16_t* name, bool autoReset);
  bool Set();
  bool Reset();
  // Waits up to ms milliseconds (any negative value: no limit):
  // kWaitSignalled (0), kWaitTimeout (258) or kWaitFailed (0xFFFFFFFF, also
  // when no event is held).
  uint32_t Wait(int ms);
  void Close();
  void* Handle() const { return m_handle; }

 private:
  void* m_handle;
};

}  // namespace zulvar
