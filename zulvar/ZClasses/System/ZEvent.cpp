/*
 * Forwards each operation to the platform's event functions on one held handle, which Create
 * replaces and Close sets to null so that closing twice is harmless.
 */
#include "ZClasses/System/ZEvent.h"

namespace zulvar {

void* ZEvent::Create(const char16_t* name, bool autoReset) {
  (void)name;
  Close();
  m_handle = OsEventCreate(autoReset);
  return m_handle;
}

bool ZEvent::Set() { return OsEventSet(m_handle); }
bool ZEvent::Reset() { return OsEventReset(m_handle); }
uint32_t ZEvent::Wait(int ms) { return OsEventWait(m_handle, ms); }

void ZEvent::Close() {
  if (m_handle) OsEventClose(m_handle);
  m_handle = nullptr;
}

}  // namespace zulvar
