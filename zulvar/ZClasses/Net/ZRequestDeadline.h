// ZRequestDeadline: the one deadline of a request over a blocking socket,
// from its start to its last byte. Each wait takes at most what is left, so a
// server that drips a byte at a time cannot hold a request longer; once the
// deadline has passed it is the reason of whatever fails after it, whichever
// step noticed it ("deadline of N ms passed").
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZRequestDeadline {
 public:
  // The length of a deadline armed with 0 or less.
  static constexpr int kDefaultMs = 30000;

  // A deadline ms from now (0 or less: kDefaultMs), not passed.
  void Arm(int ms);
  // No deadline: waits are bounded by their own time-outs only.
  void Disarm() {
    at_ = 0;
    passed_ = false;
  }
  bool Armed() const { return at_ != 0; }
  // A further ms from now for a request whose deadline came (the server is
  // asked to stop and its answer awaited); the text still names the span
  // first armed, which stays the reason.
  void Extend(int ms);
  // Counts as passed from now on.
  void Expire() {
    if (at_ != 0) at_ = 1;
    passed_ = true;
  }

  // Ms left before an armed deadline, at least 1; 0 once it has come, which
  // then counts as passed. UINT64_MAX when not armed.
  uint64_t Left();
  // After a failed wait: passed when an armed deadline has come.
  void NoteFailedWait();

  bool Passed() const { return passed_; }
  int SpanMs() const { return spanMs_; }
  // "deadline of N ms passed", N the armed length.
  ZString Text() const;

 private:
  uint64_t at_ = 0;  // monotonic ms at which the request ends; 0: none
  int spanMs_ = 0;
  bool passed_ = false;
};

}  // namespace zulvar
