/*
 * Holds a whole request to one deadline by means of a scope object, a loop timer and the client's
 * list of clocks. The outermost ZHttpRequestScope of a coroutine links its clock into m_clocks,
 * where WaitMs, HasDeadline and WatchConnection find it by the running coroutine. OnTimer closes
 * the connection registered there, Finish settles the result, number and text, and the destructor
 * then unlinks the clock. The Note functions word the errors about body length and target for the
 * same results record.
 */
#include "ZClasses/Http/ZHttpRequestClock.h"

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Async/ZCoroutine.h"
#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpRequestSetup.h"
#include "ZClasses/Text/ZStdLib.h"
#include "ZClasses/Tls/ZTlsClient.h"

namespace zulvar {

void ZHttpRequestClock::OnTimer(void* user) {
  auto* clock = static_cast<ZHttpRequestClock*>(user);
  // Set before anything is closed, so that FinishDeadline rejects even a result that looks
  // successful.
  clock->fired = true;
  clock->deadline.NoteFailedWait();
  ZAsyncSocket* victim = nullptr;
  if (clock->socket && !clock->socket->IsClosed()) {
    victim = clock->socket;
  } else if (clock->tls && clock->tls->TransportSocket() && !clock->tls->TransportSocket()->IsClosed()) {
    victim = clock->tls->TransportSocket();
  }
  // Armed again before the close: closing resumes the request's coroutine,
  // which may finish and free this clock (its scope cancels the timer).
  clock->timer = clock->client->loop->AddTimer(kRecheckMs, OnTimer, clock);
  // Nothing may touch clock after this call, which is why the socket was copied to a local.
  if (victim) victim->Close();
}

ZHttpRequestScope::ZHttpRequestScope(ZHttpClient* client, uint32_t timeoutMs) : client_(client) {
  ZCoroutine* current = ZCoroutine::Current();
  // Without a client or coroutine, or inside an outer scope, owner_ stays false: Finish then
  // returns its argument and the destructor does nothing.
  if (!client || !current || client->CurrentClock()) return;
  owner_ = true;
  // The number and the text are this request's from here on.
  client->m_results.lastError = 0;
  client->m_results.lastErrorText = ZString();
  clock_.client = client;
  clock_.coroutine = current;
  if (timeoutMs > 0 && client->loop) {
    // Arm takes an int, so a timeout of 3000000000 is armed as 2147483647 instead of turning
    // negative.
    clock_.deadline.Arm(timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs));
    clock_.timer = client->loop->AddTimer(timeoutMs, ZHttpRequestClock::OnTimer, &clock_);
  }
  // Linked even when the timeout is 0, so that inner scopes still recognise the outer one and do
  // not reset its error.
  clock_.next = client->m_clocks;
  client->m_clocks = &clock_;
}

ZHttpRequestScope::~ZHttpRequestScope() {
  if (!owner_) return;
  // The timer carries a pointer to clock_, so it must be gone before the clock is.
  if (clock_.timer != 0) client_->loop->CancelTimer(clock_.timer);
  // Other coroutines may have linked clocks since, so this one can be anywhere in the list;
  // walking the links themselves needs no special case for the head.
  for (ZHttpRequestClock** p = &client_->m_clocks; *p; p = &(*p)->next) {
    if (*p == &clock_) {
      *p = clock_.next;
      break;
    }
  }
}

bool ZHttpRequestScope::Finish(bool ok) {
  if (!owner_) return ok;
  // Goes first, because a passed deadline replaces the number and text that the check below looks
  // at.
  ok = FinishDeadline(ok);
  ZHttpClientResults& results = client_->m_results;
  if (!ok && results.lastErrorText.IsEmpty()) {
    // A step that failed without a word (memory ran out, a path that only
    // set the number): never a bare number, never 0.
    if (results.lastError == 0) results.lastError = kHttpErrorNoMemory;
    results.lastErrorText = ZString(HttpErrorReason(results.lastError));
  }
  return ok;
}

bool ZHttpRequestScope::FinishDeadline(bool ok) {
  if (!clock_.deadline.Armed()) return ok;
  // Once the watchdog has fired, even ok is turned into a failure. Otherwise a success stands
  // however late it is, and a failure is put down to the deadline only if that has passed.
  if (clock_.fired) {
    // A body that ran to the end of the connection may have been cut by the
    // watchdog, and the connections it closed must not be kept.
    client_->ClosePooledConnections();
    client_->ClosePlainConnection();
  } else if (ok || (clock_.deadline.Left(), !clock_.deadline.Passed())) {
    return ok;
  }
  client_->m_results.lastError = kHttpErrorTimedOut;
  client_->m_results.lastErrorText = clock_.deadline.Text();
  return false;
}

ZHttpRequestClock* ZHttpClient::CurrentClock() {
  ZCoroutine* current = ZCoroutine::Current();
  if (!current) return nullptr;
  for (ZHttpRequestClock* c = m_clocks; c; c = c->next) {
    if (c->coroutine == current) return c;
  }
  return nullptr;
}

// With 1200 ms left, a bound of 5000 gives 1200, a bound of 300 stays 300, and a bound of 0,
// meaning none, gives 1200.
uint32_t ZHttpClient::WaitMs(uint32_t bound) {
  ZHttpRequestClock* clock = CurrentClock();
  if (!clock || !clock->deadline.Armed()) return bound;
  uint64_t left = clock->deadline.Left();
  // Since 0 stands for no bound, a spent deadline yields 1 ms and not an endless wait.
  if (left == 0) left = 1;
  if (bound != 0 && bound < left) return bound;
  return left > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
}

bool ZHttpClient::HasDeadline() {
  ZHttpRequestClock* clock = CurrentClock();
  return clock && clock->deadline.Armed();
}

void ZHttpClient::WatchConnection(ZAsyncSocket* socket, ZTlsClient* tls) {
  ZHttpRequestClock* clock = CurrentClock();
  if (!clock) return;
  // Both fields are replaced, so watching a TLS connection drops the plain one watched before, and
  // the reverse.
  clock->socket = socket;
  clock->tls = tls;
}

void ZHttpClient::Unwatch(const void* connection) {
  if (!connection) return;
  // Searches the clocks of all coroutines, since several requests may share the connection that is
  // about to go. The pointer is only compared, never followed.
  for (ZHttpRequestClock* c = m_clocks; c; c = c->next) {
    if (c->socket == connection) c->socket = nullptr;
    if (c->tls == connection) c->tls = nullptr;
  }
}

int64_t ZHttpClient::BodyLimit(bool toOnData) const {
  // A positive option holds for both kinds of body; without one, toOnData decides between 0 and
  // the default.
  if (options.maxBodyBytes > 0) return options.maxBodyBytes;
  return toOnData ? 0 : kHttpDefaultMaxBodyBytes;
}

void ZHttpClient::NoteBodyLimit(int64_t limit) {
  char text[96];
  zulvar::snprintf(text, sizeof text, "response body over the limit of %lld bytes", static_cast<long long>(limit));
  // One number for this condition on every path (plain, TLS, HTTP/2).
  m_results.lastError = kHttpErrorBodyTooLarge;
  m_results.lastErrorText = ZString(text);
}

void ZHttpClient::NoteBadContentLength() {
  NoteFailure(kHttpErrorRefused,
              "invalid Content-Length in the response head: each must be one decimal number below 2^63, and all "
              "must agree");
}

void ZHttpClient::NotePartialBody(const ZHttpResponse& response) {
  char text[128];
  if (response.contentLength >= 0) {
    zulvar::snprintf(text, sizeof text, "response body ended before its %lld announced bytes",
                     static_cast<long long>(response.contentLength));
  } else {
    zulvar::snprintf(text, sizeof text, "the connection ended without close_notify before the body's end");
  }
  // Sets only a text, and only if none is there; the number is left to the caller.
  if (m_results.lastErrorText.IsEmpty()) m_results.lastErrorText = ZString(text);
}

void ZHttpClient::NoteOverlongBody(const ZHttpResponse& response) {
  char text[96];
  zulvar::snprintf(text, sizeof text, "response body ran past its %lld announced bytes",
                   static_cast<long long>(response.contentLength));
  if (m_results.lastErrorText.IsEmpty()) m_results.lastErrorText = ZString(text);
}

void ZHttpClient::NoteTargetTooLong() {
  char text[96];
  zulvar::snprintf(text, sizeof text, "request target over %d bytes", kHttpMaxRequestTarget);
  // An earlier number is kept, but the text is replaced in any case.
  if (m_results.lastError == 0) m_results.lastError = kHttpErrorUrlMalformed;
  m_results.lastErrorText = ZString(text);
}

}  // namespace zulvar
