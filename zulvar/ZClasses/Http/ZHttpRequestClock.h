// ZHttpRequestClock: the one deadline of a request of ZHttpClient, from its
// first connect attempt (proxies and TLS included) to its last body byte,
// redirects and the one retry of a stale connection included.
//
// Every wait of the request takes at most what the deadline leaves
// (ZHttpClient::WaitMs), so a server that drips a byte at a time cannot hold
// it longer. Waits the client does not bound itself (a TLS handshake's reads,
// a send to a server that stops reading) are ended by the watchdog: when the
// deadline comes, a loop timer closes the connection the request uses, and
// again at short intervals while the request runs, so a socket opened after
// it (a handshake's second attempt) is closed too. The request then fails
// with 28 and the text "deadline of N ms passed".
//
// Requests of several coroutines may share one client (HTTP/2), so the
// client keeps one clock per coroutine that runs a request.
//
// Typical use, in each public entry point:
//   ZHttpRequestScope scope(this, timeoutMs);
//   return scope.Finish(DoTheWork(...));
// An inner entry point called by an outer one finds the coroutine's clock
// already armed and leaves it to the outer scope.
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZRequestDeadline.h"

namespace zulvar {

class ZAsyncSocket;
class ZCoroutine;
class ZHttpClient;
class ZTlsClient;

struct ZHttpRequestClock {
  // After the deadline the watchdog looks again this often for a connection
  // opened since it last closed one.
  static constexpr uint32_t kRecheckMs = 20;

  ZHttpClient* client = nullptr;
  ZCoroutine* coroutine = nullptr;
  ZRequestDeadline deadline;
  uint64_t timer = 0;
  bool fired = false;              // the watchdog ran: the request cannot succeed
  ZAsyncSocket* socket = nullptr;  // the plain connection in use, or null
  ZTlsClient* tls = nullptr;       // the TLS connection in use, or null
  ZHttpRequestClock* next = nullptr;

  // The loop timer: closes one of the watched connections, arms again.
  static void OnTimer(void* user);
};

class ZHttpRequestScope {
 public:
  // Arms a clock of timeoutMs for the current coroutine unless it has one
  // already; timeoutMs 0 or no coroutine: no deadline (waits as given).
  ZHttpRequestScope(ZHttpClient* client, uint32_t timeoutMs);
  ~ZHttpRequestScope();
  ZHttpRequestScope(const ZHttpRequestScope&) = delete;
  ZHttpRequestScope& operator=(const ZHttpRequestScope&) = delete;

  // The request's result. For the scope that armed the clock: a failure
  // after the deadline, or any result once the watchdog closed the
  // connection, becomes false with lastError 28 and the deadline's text
  // (the client's connections closed). A failure always leaves a number and
  // a text: a step that set neither is named by its number's reason, or as
  // 27 (out of memory: the one failure that sets no number).
  bool Finish(bool ok);

 private:
  // The deadline's part of Finish.
  bool FinishDeadline(bool ok);

  ZHttpClient* client_;
  ZHttpRequestClock clock_;
  bool owner_ = false;
};

}  // namespace zulvar
