// ZWebReply: a counted handle on the reply state of one bridge request. The
// request is answered exactly once, from any thread: the first SendResult or
// SendError wins and later ones are ignored. When the last handle goes
// without an answer the page receives "EDROPPED". An answer becomes a script
// that calls window.__zulvarRecv in the page, run on the UI thread through
// the shell's script queue. When the shell closes, outstanding states are
// detached and later answers are dropped.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZWebView;
struct ZWebReplyState;

class ZWebReply {
 public:
  ZWebReply() : s_(nullptr) {}
  ZWebReply(const ZWebReply& other);
  ZWebReply& operator=(const ZWebReply& other) {
    Assign(other);
    return *this;
  }
  ~ZWebReply() { Release(); }

  void Assign(const ZWebReply& other);
  // Drops this handle's reference now; the handle becomes empty.
  void Release();
  bool IsEmpty() const { return s_ == nullptr; }

  // The text is inserted unchanged and must be JSON; null or "" sends null.
  void SendResult(const char* json);
  // A null code sends "EFAIL", a null message "".
  void SendError(const char* code, const char* message);

  // --- used by the shell ---
  // A new state for a request of this shell, linked into the reply list,
  // with this handle's one reference. Empty when it cannot be allocated.
  static ZWebReply CreateForRequest(ZWebView* shell, int64_t requestId);
  // Claims the answer without sending it (false when already answered).
  bool ClaimAnswer();
  // Delivers an answer text built by the caller; used after ClaimAnswer.
  void DeliverAnswer(const ZString& answer);
  // Detaches every state of the shell; waits while another thread is
  // delivering to it. UI thread.
  static void DetachAll(ZWebView* shell);
  // States of this shell that are still alive (for waiting on outstanding
  // replies in tests and tools).
  static int LiveCount(ZWebView* shell);

  // The answer texts.
  static ZString ResultText(int64_t id, const char* json);
  static ZString ErrorText(int64_t id, const char* code, const char* message);

 private:
  ZWebReplyState* s_;
};

}  // namespace zulvar
