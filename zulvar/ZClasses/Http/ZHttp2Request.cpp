// The HTTP/2 request records and the two operations that finish them:
// CompleteHttp2Request when a stream ended, FailHttp2Requests when the
// connection failed. Both wake the issuing coroutine once its last record is
// finished.
#include "ZClasses/Http/ZHttp2Request.h"

#include <cstring>
#include <new>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Http/ZAltSvcCache.h"
#include "ZClasses/Http/ZHttp2Connection.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

ZHttp2Request::~ZHttp2Request() {
  extraHeaders.Wipe();
  cookieValue.Wipe();
}

ZHttp2SharedState::~ZHttp2SharedState() {
  // The buffer is zeroed before it is freed, so received plaintext does not linger in the heap.
  if (readBuffer) {
    SecureZero(readBuffer, kHttp2ReadBuffer);
    ZFree(readBuffer);
  }
  delete readerEvent;
}

void ZHttp2SharedState::Append(ZHttp2Request* record) {
  record->next = nullptr;
  if (requestsTail) {
    requestsTail->next = record;
  } else {
    requestsHead = record;
  }
  requestsTail = record;
}

// Walks the list from the head, keeping the previous node so the link around the record can be
// closed. Removing the only record leaves both head and tail null, which Append relies on to start
// a new list.
bool ZHttp2SharedState::Unlink(ZHttp2Request* record) {
  ZHttp2Request* previous = nullptr;
  for (ZHttp2Request* r = requestsHead; r; previous = r, r = r->next) {
    if (r != record) continue;
    if (previous) {
      previous->next = r->next;
    } else {
      requestsHead = r->next;
    }
    if (requestsTail == r) requestsTail = previous;
    r->next = nullptr;
    return true;
  }
  return false;
}

// Claim decides between competing wake-ups: only the winner posts the resume, and a loser returns
// false without touching the loop. The coroutine does not run inside this call.
bool WakeHttp2Waiter(ZWaitRecord* wait) {
  if (!wait || !wait->Claim()) return false;
  if (wait->loop) wait->loop->Post(ResumeCoroutineCallback, wait);
  return true;
}

void ZHttp2SharedState::ReleaseConnecting() {
  connecting = 0;
  // The list is detached before anyone is woken, so a waiter that queues again lands in a fresh
  // list and not in the one being walked.
  ZHttp2Waiter* list = waiters;
  waiters = nullptr;
  while (list) {
    // The node lives on the waiter's stack: read its link before the wake-up
    // lets that coroutine run (it runs only from the loop, later, but the
    // order keeps this safe whatever the loop does).
    ZHttp2Waiter* next = list->next;
    list->next = nullptr;
    WakeHttp2Waiter(list->wait);
    list = next;
  }
}

namespace {

// Counts one record as finished and wakes the owner at zero. With three records the count goes 2,
// 1, 0 and only the third call wakes. If the owner is not asleep, only the count changes.
void WakeOwner(ZHttp2Request* record) {
  ZHttp2PendingCount* owner = record->owner;
  if (!owner) return;
  owner->count--;
  if (owner->count <= 0 && owner->waiter) {
    ZWaitRecord* wait = owner->waiter;
    // Cleared before the wake so that no later call uses a wait record whose sleep is over.
    owner->waiter = nullptr;
    WakeHttp2Waiter(wait);
  }
}

// These responses carry no body even when their head has a Content-Length, as a HEAD answer may,
// so the length check must skip them.
bool Bodyless(const ZHttp2Request* record) {
  int s = record->status;
  return SameBytes(record->method, "HEAD") || (s >= 100 && s <= 199) || s == 204 || s == 304;
}

}  // namespace

// Created on first use. Returns null when memory runs out, and the next call tries again.
ZHttp2SharedState* ZHttpClient::SharedHttp2State() {
  if (!m_conns.http2Shared) m_conns.http2Shared = new (std::nothrow) ZHttp2SharedState;
  return m_conns.http2Shared;
}

// Runs at most once per record: a completed one is left alone, so the owner's count cannot drop
// twice. The success passed in is provisional, since a failed body copy, a length mismatch or a
// decoding error turns it to 0 here. Without a response only the flags are set and the owner is
// counted down.
void ZHttpClient::CompleteHttp2Request(ZHttp2SharedState* shared, ZHttp2Request* record, bool success, int error) {
  if (!record || record->completed) return;
  if (shared) shared->Unlink(record);
  record->completed = 1;
  record->success = success ? 1 : 0;
  record->error = error;
  ZHttpResponse* response = record->response;
  if (response) {
    response->httpVersion = "2";
    if (record->success) {
      if (record->headerText.size > 0) {
        // rawHeaders holds CRLF between the lines, as HTTP/1.1 leaves it:
        // the last line's CRLF stays out.
        int n = record->headerText.size;
        if (n >= 2 && record->headerText.data[n - 2] == '\r' && record->headerText.data[n - 1] == '\n') n -= 2;
        response->rawHeaders = ZString(reinterpret_cast<const char*>(record->headerText.data), n);
      }
      if (!record->sink && record->bodyBuffer.size > 0) {
        response->body = ZByteArray(record->bodyBuffer.data, record->bodyBuffer.size);
        // A shorter copy means the allocation failed, so the request must not pass as a success
        // with a missing body.
        if (response->body.Size() != record->bodyBuffer.size) {
          record->success = 0;
          if (record->error == 0) record->error = kHttpErrorNoMemory;
        }
      }
      // A sink's bytes never reach bodyBuffer, so they are counted in received. Both counts are
      // taken before content decoding, the form Content-Length describes.
      int64_t got = record->sink ? record->received : record->bodyBuffer.size;
      // A negative contentLength turns the check off, as does a callback that stopped the
      // transfer. With 1000 announced, 600 bytes give a truncated partial body and 1200 a receive
      // error. An error already set is kept.
      if (!Bodyless(record) && !record->aborted && response->contentLength >= 0 && got != response->contentLength) {
        record->success = 0;
        if (got < response->contentLength) {
          response->truncated = 1;
          if (record->error == 0) record->error = kHttpErrorPartialBody;
          if (record->error == kHttpErrorPartialBody) NotePartialBody(*response);
        } else {
          // DATA frames carry their own lengths, so nothing was cut: more
          // than the head announced makes the response malformed.
          if (record->error == 0) record->error = kHttpErrorRecv;
          if (record->error == kHttpErrorRecv) NoteOverlongBody(*response);
        }
      }
      m_results.bytesReceived += static_cast<uint64_t>(got);
      // The HSTS, Alt-Svc and cookie steps depend on the head alone, so they also run when the
      // body checks above cleared success.
      if (response->hstsMaxAge > 0) {
        NoteHsts(record->host.Data(), response->hstsMaxAge, response->hstsIncludeSubDomains != 0);
      }
      if (options.altSvcEnabled) {
        ZString value;
        response->FindHeader(&value, "Alt-Svc");
        ZAltSvcCache* cache = value.IsEmpty() ? nullptr : GetAltSvcCache();
        if (cache) cache->Store(record->host.Data(), record->port, value.Data(), SystemUnixSeconds());
      }
      StoreResponseCookies(*response, record->host.Data(), record->path.Data(), true);
      // Decoding comes after the length check and only for a body still counted as good. Sink data
      // has already been handed over and is not decoded here.
      if (!record->sink && record->success && !DecodeResponseBody(response)) {
        record->success = 0;
        record->error = kHttpErrorBadContentEncoding;
      }
      // The times are unsigned, so a sentTime still at 0 would wrap in the subtraction. A start of
      // 1000 and a send at 1040 give 40 ms.
      if (record->startTime != 0 && record->sentTime >= record->startTime) {
        response->preTransferMs = static_cast<int32_t>(record->sentTime - record->startTime);
      }
    }
    if (record->startTime != 0) response->totalMs = static_cast<int32_t>(MonotonicMs() - record->startTime);
  }
  // Stays last: once the count reaches zero the owner may resume and read the record, so its
  // results must be final.
  WakeOwner(record);
}

// Each pass unlinks the current head, which is what ends the loop. Partial bodies and headers are
// not copied into the response, and no cookies are stored.
void ZHttpClient::FailHttp2Requests(ZHttp2SharedState* shared, int error, bool received) {
  if (!shared) return;
  while (shared->requestsHead) {
    ZHttp2Request* record = shared->requestsHead;
    // A nonzero error applies to every record. With 0 the code is chosen per record: one whose
    // head has arrived gets the receive error even when received is false.
    int code = error != 0 ? error : (received || record->headDone) ? kHttpErrorRecv : kHttpErrorNothingReceived;
    shared->Unlink(record);
    record->completed = 1;
    record->success = 0;
    record->error = code;
    if (record->response) {
      record->response->httpVersion = "2";
      if (record->startTime != 0) {
        record->response->totalMs = static_cast<int32_t>(MonotonicMs() - record->startTime);
      }
    }
    WakeOwner(record);
  }
}

}  // namespace zulvar
