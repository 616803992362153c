/*
 * Gives a request at most one answer through a reference-counted state that copies of a ZWebReply
 * share. CreateForRequest links the state into a global list; SendResult or SendError claims the
 * replied flag, and Deliver wraps the text in a script and posts it to the shell. If the last
 * reference goes without an answer, ReleaseState sends an EDROPPED error itself. DetachAll cuts a
 * shell off from its states and waits for deliveries running on other threads.
 */
#include "ZulvarUI/UIWeb/ZWebReply.h"

#include <atomic>
#include <new>

#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/System/ZThread.h"
#include "ZulvarUI/UIWeb/ZBridgeText.h"
#include "ZulvarUI/UIWeb/ZWebView.h"

namespace zulvar {

struct ZWebReplyState {
  // Guarded by the reply-list spin lock.
  ZWebView* shell = nullptr;
  // Above zero while Deliver uses the shell outside the lock; DetachAll waits on it.
  int32_t sendsInFlight = 0;
  uint32_t senderThread = 0;
  // Refuses new deliveries even while shell is still set for one in flight.
  bool detached = false;
  ZWebReplyState* prev = nullptr;
  ZWebReplyState* next = nullptr;
  // Atomic on their own.
  std::atomic<int32_t> references{1};
  // Written before the state is linked and only read afterwards, so it needs no lock.
  int64_t requestId = 0;
  std::atomic<int32_t> replied{0};
};

namespace {

// The answer goes into a double-quoted string literal of the delivery
// script; its control bytes are written with upper-case hex digits.
void AppendScriptText(ZString* out, const char* text) {
  JsonEscapeOptions options;
  options.upperHex = true;
  if (text) AppendJsonEscaped(out, text, ZStrLen(text), options);
}

// The global list of live reply states of every shell, behind one spin lock.
// It is held only for list and counter updates, never while a script is
// built or queued.
std::atomic<int32_t> g_listLock{0};
ZWebReplyState* g_head = nullptr;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void LockList() {
  // The exchange takes the lock; the inner loop only reads, so waiting threads do not fight over
  // the cache line with writes.
  while (g_listLock.exchange(1, std::memory_order_acquire) != 0) {
    while (g_listLock.load(std::memory_order_relaxed) != 0) CpuRelax();
  }
}

void UnlockList() { g_listLock.store(0, std::memory_order_release); }

void Unlink(ZWebReplyState* s) {
  LockList();
  if (s->prev) s->prev->next = s->next;
  else if (g_head == s) g_head = s->next;
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  UnlockList();
}

void Deliver(ZWebReplyState* s, const ZString& answer) {
  LockList();
  if (s->detached || !s->shell) {
    UnlockList();
    return;
  }
  ZWebView* shell = s->shell;
  // Counted under the same lock as the detached test: either DetachAll sees this delivery and
  // waits, or this delivery sees detached and does not start.
  s->sendsInFlight++;
  s->senderThread = CurrentThreadId();
  UnlockList();

  ZString script("window.__zulvarRecv(JSON.parse(\"");
  // The finished JSON is escaped once more for the string literal: {"t":"res"} is written as
  // {\"t\":\"res\"}, and JSON.parse receives the original text.
  AppendScriptText(&script, answer.Data());
  script.AppendCStr("\"))");
  shell->PostScript(script.Data());

  LockList();
  if (--s->sendsInFlight == 0) {
    s->senderThread = 0;
    // The last delivery out drops the shell pointer that DetachAll had to leave in place.
    if (s->detached) s->shell = nullptr;
  }
  UnlockList();
}

void ReleaseState(ZWebReplyState* s) {
  if (!s) return;
  // Only the thread that takes the count from 1 to 0 goes on, so the state is deleted once.
  if (s->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  int32_t expected = 0;
  if (s->replied.compare_exchange_strong(expected, 1)) {
    // Delivered while still linked, so a concurrent DetachAll can find the state and wait;
    // unlinking first would hide it.
    Deliver(s, ZWebReply::ErrorText(s->requestId, "EDROPPED", "handler dropped the reply"));
  }
  Unlink(s);
  delete s;
}

}  // namespace

ZWebReply::ZWebReply(const ZWebReply& other) : s_(other.s_) {
  // Relaxed is enough: the source holds a reference, so the count cannot reach zero meanwhile.
  if (s_) s_->references.fetch_add(1, std::memory_order_relaxed);
}

void ZWebReply::Assign(const ZWebReply& other) {
  if (other.s_ == s_) return;
  if (other.s_) other.s_->references.fetch_add(1, std::memory_order_relaxed);
  ZWebReplyState* old = s_;
  s_ = other.s_;
  // Released last, because this may deliver the old state's dropped-reply error; s_ already holds
  // the new state by then.
  ReleaseState(old);
}

void ZWebReply::Release() {
  ZWebReplyState* s = s_;
  s_ = nullptr;
  ReleaseState(s);
}

bool ZWebReply::ClaimAnswer() {
  if (!s_) return false;
  int32_t expected = 0;
  // Copies may race to answer from different threads; one changes 0 to 1, the others get false and
  // send nothing.
  return s_->replied.compare_exchange_strong(expected, 1);
}

void ZWebReply::DeliverAnswer(const ZString& answer) {
  if (s_) Deliver(s_, answer);
}

void ZWebReply::SendResult(const char* json) {
  if (!ClaimAnswer()) return;
  Deliver(s_, ResultText(s_->requestId, json));
}

void ZWebReply::SendError(const char* code, const char* message) {
  if (!ClaimAnswer()) return;
  Deliver(s_, ErrorText(s_->requestId, code, message));
}

ZString ZWebReply::ResultText(int64_t id, const char* json) {
  ZString t;
  t.Format("{\"t\":\"res\",\"id\":%lld,\"r\":", static_cast<long long>(id));
  // Inserted unescaped, so json must be valid JSON by itself. Id 7 with a null pointer gives
  // {"t":"res","id":7,"r":null}.
  t.AppendCStr(json && *json ? json : "null");
  t.AppendChar('}');
  return t;
}

ZString ZWebReply::ErrorText(int64_t id, const char* code, const char* message) {
  ZString t;
  t.Format("{\"t\":\"err\",\"id\":%lld,\"c\":\"", static_cast<long long>(id));
  AppendScriptText(&t, code ? code : "EFAIL");
  t.AppendCStr("\",\"e\":\"");
  AppendScriptText(&t, message ? message : "");
  t.AppendCStr("\"}");
  return t;
}

ZWebReply ZWebReply::CreateForRequest(ZWebView* shell, int64_t requestId) {
  ZWebReply r;
  ZWebReplyState* s = new (std::nothrow) ZWebReplyState();
  // Without memory the caller gets an empty reply: its sends do nothing and no dropped-reply error
  // follows.
  if (!s) return r;
  s->shell = shell;
  s->requestId = requestId;
  LockList();
  s->next = g_head;
  if (g_head) g_head->prev = s;
  g_head = s;
  UnlockList();
  r.s_ = s;
  return r;
}

void ZWebReply::DetachAll(ZWebView* shell) {
  const uint32_t self = CurrentThreadId();
  for (;;) {
    bool wait = false;
    LockList();
    for (ZWebReplyState* s = g_head; s; s = s->next) {
      if (s->shell != shell) continue;
      // Marked on the first pass, so no new delivery can start and the wait comes to an end.
      s->detached = true;
      if (s->sendsInFlight > 0) {
        // A delivery started by the UI thread itself (a handler answering
        // inside the dispatch) must not make it wait for itself.
        if (s->senderThread != self) wait = true;
      } else {
        s->shell = nullptr;
      }
    }
    UnlockList();
    if (!wait) break;
    SleepMs(0);
  }
  // What still names the shell here is being delivered by this very thread further up the stack;
  // Deliver goes on with its own copy of the pointer.
  LockList();
  for (ZWebReplyState* s = g_head; s; s = s->next) {
    if (s->shell == shell) s->shell = nullptr;
  }
  UnlockList();
}

int ZWebReply::LiveCount(ZWebView* shell) {
  int n = 0;
  LockList();
  for (ZWebReplyState* s = g_head; s; s = s->next) {
    if (s->shell == shell && !s->detached) n++;
  }
  UnlockList();
  return n;
}

}  // namespace zulvar
