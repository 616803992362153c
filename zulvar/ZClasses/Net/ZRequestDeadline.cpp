/*
 * Holds a request's end as an absolute monotonic time, with a flag that stays set once that time
 * is seen to have come. Left and NoteFailedWait set the flag from the clock; Arm and Extend clear
 * it.
 */
#include "ZClasses/Net/ZRequestDeadline.h"

#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

void ZRequestDeadline::Arm(int ms) {
  spanMs_ = ms > 0 ? ms : kDefaultMs;
  at_ = MonotonicMs() + static_cast<uint64_t>(spanMs_);
  passed_ = false;
}

void ZRequestDeadline::Extend(int ms) {
  // spanMs_ is left alone here, since Text reports it.
  at_ = MonotonicMs() + static_cast<uint64_t>(ms > 0 ? ms : 1);
  passed_ = false;
}

uint64_t ZRequestDeadline::Left() {
  if (at_ == 0) return UINT64_MAX;
  const uint64_t now = MonotonicMs();
  if (now >= at_) {
    passed_ = true;
    return 0;
  }
  return at_ - now;
}

void ZRequestDeadline::NoteFailedWait() {
  if (at_ != 0 && MonotonicMs() >= at_) passed_ = true;
}

ZString ZRequestDeadline::Text() const {
  char text[64];
  zulvar::snprintf(text, sizeof text, "deadline of %d ms passed", spanMs_);
  return ZString(text);
}

}  // namespace zulvar
