// The records several coroutines of one client share while their requests
// run on one HTTP/2 connection: one ZHttp2Request per request, the issuing
// coroutine's ZHttp2PendingCount, and the client's ZHttp2SharedState (the
// list of records in flight, the reader and writer roles, and the coroutines
// waiting for a connection being opened).
//
// Everything here is touched only on the client's loop thread; coroutines
// switch only inside waits, so the roles are plain flags. The one atomic is
// the claim of a ZWaitRecord: a sleeping coroutine is resumed at most once.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Http/ZHttpResponseHead.h"

namespace zulvar {

struct ZHttpResponse;
struct ZWaitRecord;
struct ZHttp2Event;

// The reader's buffer: one TLS record's plaintext at most.
constexpr int kHttp2ReadBuffer = 16384;

// The issuing coroutine's wait record (while it sleeps) and the number of its
// records not yet completed.
struct ZHttp2PendingCount {
  ZWaitRecord* waiter = nullptr;
  int32_t count = 0;
};

// One request on an HTTP/2 connection, owned by the coroutine that issued it.
struct ZHttp2Request {
  ZString method;
  ZString host;
  uint16_t port = 0;
  ZString path;
  const uint8_t* body = nullptr;
  int32_t bodyLength = 0;
  ZString contentType;
  ZString userAgent;
  ZString extraHeaders;
  ZString cookieValue;
  ZHttpResponse* response = nullptr;
  uint64_t startTime = 0;  // MonotonicMs when the request began; 0 = not set
  uint64_t sentTime = 0;   // when it was fully handed to the connection
  ZHttp2PendingCount* owner = nullptr;
  int32_t streamId = 0;
  int32_t bodySent = 0;
  uint8_t fullySent = 0;
  ZGrowBuffer headerText;  // response header lines, CRLF separated
  ZGrowBuffer bodyBuffer;
  int64_t received = 0;    // body bytes, those given to onData included
  int32_t status = -1;
  uint8_t headDone = 0;
  uint8_t sink = 0;        // the body goes to onData
  uint8_t aborted = 0;     // a callback stopped the transfer
  uint8_t ended = 0;
  uint8_t completed = 0;
  uint8_t success = 0;
  int32_t error = 0;
  ZHttp2Request* next = nullptr;

  ZHttp2Request() = default;
  // The header copies and the cookie value may hold credentials: wiped.
  ~ZHttp2Request();
  ZHttp2Request(const ZHttp2Request&) = delete;
  ZHttp2Request& operator=(const ZHttp2Request&) = delete;
};

// A coroutine waiting for a connection another one is opening; lives on the
// waiter's stack.
struct ZHttp2Waiter {
  ZWaitRecord* wait = nullptr;
  ZHttp2Waiter* next = nullptr;
};

// One per client. Invariant: a completed record is never in the list.
struct ZHttp2SharedState {
  uint8_t connecting = 0;    // a coroutine is opening a connection to host:port
  uint8_t readerActive = 0;  // a coroutine reads the shared connection
  uint8_t writerActive = 0;  // a coroutine writes to it
  ZString host;
  uint16_t port = 0;
  ZHttp2Waiter* waiters = nullptr;  // newest first
  ZHttp2Request* requestsHead = nullptr;
  ZHttp2Request* requestsTail = nullptr;
  // The reader's read buffer and event record, kept for the next reader
  // (one reader at a time); freed with the state.
  uint8_t* readBuffer = nullptr;
  ZHttp2Event* readerEvent = nullptr;

  ZHttp2SharedState() = default;
  ~ZHttp2SharedState();
  ZHttp2SharedState(const ZHttp2SharedState&) = delete;
  ZHttp2SharedState& operator=(const ZHttp2SharedState&) = delete;

  // Appends a record (its next cleared) at the tail.
  void Append(ZHttp2Request* record);
  // Takes a record out of the list; false when it was not there.
  bool Unlink(ZHttp2Request* record);
  // Clears connecting and wakes every queued waiter once.
  void ReleaseConnecting();
};

// Claims the wait and posts its resume to the wait's loop: true when this
// call won the claim.
bool WakeHttp2Waiter(ZWaitRecord* wait);

}  // namespace zulvar
