// The HTTP/2 request exchange: a request becomes a record in the client's
// shared list, its header list goes to the connection engine, the engine's
// output is written to the TLS connection, and what the server says comes
// back as events that fill the records. Several coroutines may share one
// connection: one of them at a time reads and serves every record, one at a
// time writes, the others sleep until their records are finished.
#include <cstring>
#include <new>

#include "ZClasses/Async/ZCoroutine.h"
#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZHttp2Connection.h"
#include "ZClasses/Http/ZHttp2Request.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Text/ZStdLib.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZIoError.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Tls/ZTlsClient.h"

namespace zulvar {

namespace {

// Capacity of the batch in PumpHttp2 and also the longest piece given to one tls->Write.
constexpr int kWritePiece = 16384;
// The fixed fields number at most nine (with body and cookie), so 15 extra lines still fit;
// without the cookie there are eight, and all 16 fit. This is why the loop over the extra lines
// tests n as well as taken.
constexpr int kMaxRequestFields = 24;
constexpr int kMaxExtraLines = 16;
constexpr int kMaxExtraName = 63;
constexpr int kAuthorityMax = 299;

// Extra header names that belong to HTTP/1.1 connection management (or, for
// host, to :authority) and never go into an HTTP/2 header list.
bool IsDroppedName(const ZString& name) {
  static const char* const kDropped[] = {"connection", "host", "keep-alive", "transfer-encoding", "upgrade",
                                         "proxy-connection"};
  for (const char* d : kDropped) {
    if (SameBytes(name, d)) return true;
  }
  return false;
}

bool IsCredentialName(const ZString& name) {
  return SameBytes(name, "authorization") || SameBytes(name, "proxy-authorization") || SameBytes(name, "cookie");
}

// Records not yet submitted have stream id 0 and match no stream's event. Null is an ordinary
// result, for instance for a stream whose request is no longer in the list.
ZHttp2Request* FindRecord(ZHttp2SharedState* shared, int32_t streamId) {
  for (ZHttp2Request* r = shared->requestsHead; r; r = r->next) {
    if (r->streamId == streamId) return r;
  }
  return nullptr;
}

// A decimal status of exactly three digits, else -1.
int32_t ParseStatusValue(const ZString& value) {
  if (value.Length() != 3) return -1;
  int32_t status = 0;
  for (int i = 0; i < 3; i++) {
    char c = value.At(i);
    if (c < '0' || c > '9') return -1;
    // Builds the number digit by digit: "204" goes through 2 and 20 to 204.
    status = status * 10 + (c - '0');
  }
  return status;
}

// Sleeps the current coroutine until a waker claims wait and resumes it.
void SleepUntilWoken(ZWaitRecord* wait) {
  while (!wait->done) ZCoroutine::Yield();
}

// Has to run on the coroutine that is going to sleep, because it records the current coroutine and
// scheduler as the ones to resume.
void PrepareWait(ZWaitRecord* wait, ZEventLoop* loop) {
  wait->coroutine = ZCoroutine::Current();
  wait->scheduler = ZScheduler::Current();
  wait->loop = loop;
  wait->timerId = 0;
}

}  // namespace

// Builds the header list and returns the new stream's id, or 0 when there is none, in which case
// the record stays unsent. The names that begin with a colon are added first, since HTTP/2
// requires them ahead of all regular fields.
int32_t ZHttpClient::SubmitHttp2Request(ZHttp2Connection* connection, ZHttp2Request* record) {
  if (!connection || !record) return 0;
  ZHttp2Header fields[kMaxRequestFields];
  int n = 0;
  // Has no bounds check of its own: it is called at most nine times, well below kMaxRequestFields.
  auto add = [&](const char* name, const ZString& value, bool sensitive) {
    fields[n].name = name;
    fields[n].value = value;
    fields[n].sensitive = sensitive ? 1 : 0;
    n++;
  };
  add(":method", record->method.IsEmpty() ? ZString("GET") : record->method, false);
  add(":scheme", ZString("https"), false);
  char authority[kAuthorityMax + 1];
  // A colon within the host can only be an IPv6 literal, which needs brackets to keep its colons
  // apart from the port: "::1" with port 8443 becomes "[::1]:8443". Port 443 is the default for
  // https and is left out.
  bool v6 = record->host.Find(':') >= 0;
  if (record->port == 443) {
    snprintf(authority, sizeof authority, "%s%s%s", v6 ? "[" : "", record->host.Data(), v6 ? "]" : "");
  } else {
    snprintf(authority, sizeof authority, "%s%s%s:%u", v6 ? "[" : "", record->host.Data(), v6 ? "]" : "",
             static_cast<unsigned>(record->port));
  }
  add(":authority", ZString(authority), false);
  add(":path", record->path.IsEmpty() ? ZString("/") : record->path, false);
  add("user-agent", record->userAgent, false);
  if (!HeaderBlockHasLine(record->extraHeaders, "accept:")) add("accept", ZString("*/*"), false);
  bool hasBody = record->body && record->bodyLength >= 1;
  if (hasBody) {
    add("content-type", record->contentType.IsEmpty() ? ZString("application/octet-stream") : record->contentType,
        false);
    add("content-length", ZString::FromInt32(record->bodyLength), false);
  }
  if (!record->cookieValue.IsEmpty()) add("cookie", record->cookieValue, true);

  const char* text = record->extraHeaders.Data();
  int length = record->extraHeaders.Length();
  int taken = 0;
  for (int at = 0; at < length && taken < kMaxExtraLines && n < kMaxRequestFields;) {
    const char* line = text + at;
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(length - at)));
    int lineLength = nl ? static_cast<int>(nl - line) : length - at;
    // Advanced before the first continue, so that a skipped line cannot be read again forever. The
    // newline is stepped over only if there is one; the last line may lack it.
    at += lineLength + (nl ? 1 : 0);
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<size_t>(lineLength)));
    if (!colon) continue;
    int nameLength = static_cast<int>(colon - line);
    // A line that begins with a colon has an empty name here and is skipped, so extra headers
    // cannot add or replace fields such as :path.
    if (nameLength < 1 || nameLength > kMaxExtraName) continue;
    ZString name(line, nameLength);
    // HTTP/2 allows field names only in lower case, and the two name checks below rely on it as
    // well. "X-Trace: abc" ends up as "x-trace" with the value "abc".
    name.MakeLower();
    if (IsDroppedName(name)) continue;
    const char* v = colon + 1;
    const char* end = line + lineLength;
    while (v < end && (*v == ' ' || *v == '\t')) v++;
    while (end > v && end[-1] == '\r') end--;
    // Swap hands the text over and leaves name with the slot's former content, which is why the
    // next lines read fields[n].name instead.
    fields[n].name.Swap(name);
    fields[n].value = ZString(v, static_cast<int>(end - v));
    fields[n].sensitive = IsCredentialName(fields[n].name) ? 1 : 0;
    n++;
    taken++;
  }
  // The last argument is true when no body follows, so the headers themselves end the stream.
  int32_t id = connection->SubmitRequest(fields, n, !hasBody);
  // Cookies and credentials may be among the values, so they are wiped rather than just released,
  // and only after the engine has been given the list.
  for (int i = 0; i < n; i++) fields[i].value.Wipe();
  SecureZero(authority, sizeof authority);
  return id;
}

// Each pass submits the records that may start, offers the engine more body bytes and takes one
// chunk of output, until no output is left. The list is walked anew each time because other
// coroutines may append records while a write sleeps. A true result does not prove that this
// caller's bytes are out: another coroutine may be the one writing them.
bool ZHttpClient::PumpHttp2(ZTlsClient* tls, ZHttp2Connection* connection, ZHttp2SharedState* shared) {
  if (!tls || !connection || !shared) return false;
  // The coroutine that writes also serves this call's records: they are in
  // the shared list.
  if (shared->writerActive) return true;
  shared->writerActive = 1;
  uint8_t batch[kWritePiece];
  int fill = 0;
  // Releases the writer's role on failure, so callers can simply return false. A role left set
  // would make every later call return at once without writing.
  auto write = [&](const uint8_t* bytes, int length) {
    // A short write leaves a frame cut in two: the connection is lost.
    if (tls->Write(bytes, length) == length) return true;
    shared->writerActive = 0;
    return false;
  };
  auto flush = [&]() {
    int n = fill;
    fill = 0;
    return n == 0 || write(batch, n);
  };
  for (;;) {
    for (ZHttp2Request* r = shared->requestsHead; r; r = r->next) {
      if (r->completed) continue;
      if (r->streamId == 0) {
        // Leaves only the walk over the records. Output already queued, such as a GOAWAY, is still
        // popped and written below.
        if (connection->closed) break;
        // Skips this record instead of ending the walk, since records further on may already have
        // a stream and body bytes to send.
        if (connection->ActiveStreamCount() >= connection->StreamLimit()) continue;
        int32_t id = SubmitHttp2Request(connection, r);
        if (id == 0) continue;
        r->streamId = id;
        if (!r->body || r->bodyLength <= 0) {
          r->fullySent = 1;
          r->sentTime = MonotonicMs();
        }
      }
      // Body bytes wait for the server's SETTINGS: sent earlier they are
      // counted against the default window, and a server that announces a
      // smaller one resets the stream (FLOW_CONTROL_ERROR) once it sees our
      // acknowledgement.
      if (r->fullySent || !connection->peerSettingsReceived) continue;
      const ZHttp2Stream* s = connection->FindStream(r->streamId);
      if (!s || s->state == kHttp2StreamClosed || s->state == kHttp2StreamHalfClosedLocal) {
        // The stream ended (a reset, or the server answered early): no more
        // DATA may go out on it.
        r->fullySent = 1;
        continue;
      }
      auto remaining = static_cast<uint32_t>(r->bodyLength - r->bodySent);
      // The engine may accept fewer bytes than offered. If it takes 65535 of 100000, bodySent
      // becomes 65535 and a later pass offers the other 34465.
      uint32_t accepted = connection->SendData(r->streamId, r->body + r->bodySent, remaining, true);
      r->bodySent += static_cast<int32_t>(accepted);
      m_results.bytesSent += accepted;
      if (r->bodySent >= r->bodyLength) {
        r->fullySent = 1;
        r->sentTime = MonotonicMs();
      }
    }
    ZByteArray chunk = connection->PopOutput();
    if (chunk.Size() == 0) break;
    // Small frames (WINDOW_UPDATE, SETTINGS ACK, HEADERS) share one write.
    if (chunk.Size() <= kWritePiece - fill) {
      std::memcpy(batch + fill, chunk.Data(), static_cast<size_t>(chunk.Size()));
      fill += chunk.Size();
      continue;
    }
    // The batch has to leave before a larger chunk is written directly, or frames would go out in
    // the wrong order.
    if (!flush()) return false;
    if (chunk.Size() <= kWritePiece) {
      std::memcpy(batch, chunk.Data(), static_cast<size_t>(chunk.Size()));
      fill = chunk.Size();
      continue;
    }
    // A chunk larger than the batch is written from its own memory: 20000 bytes go out as 16384
    // and 3616.
    for (int at = 0; at < chunk.Size(); at += kWritePiece) {
      int piece = chunk.Size() - at < kWritePiece ? chunk.Size() - at : kWritePiece;
      if (!write(chunk.Data() + at, piece)) return false;
    }
  }
  if (!flush()) return false;
  shared->writerActive = 0;
  return true;
}

namespace {

// RFC 9113 section 7 error codes and section 6 frame types, by name.
const char* Http2ErrorName(uint32_t code) {
  static const char* const kNames[] = {"NO_ERROR",          "PROTOCOL_ERROR",    "INTERNAL_ERROR",
                                       "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",  "STREAM_CLOSED",
                                       "FRAME_SIZE_ERROR",  "REFUSED_STREAM",    "CANCEL",
                                       "COMPRESSION_ERROR", "CONNECT_ERROR",     "ENHANCE_YOUR_CALM",
                                       "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  // The code comes from the server and may be any 32-bit value, so it is checked against the
  // table's size before it is used as an index.
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "an unknown error code";
}

// The type is signed and may be negative, hence the test at both ends.
const char* Http2FrameName(int32_t type) {
  static const char* const kNames[] = {"DATA",   "HEADERS",       "PRIORITY", "RST_STREAM",   "SETTINGS",
                                       "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION"};
  return type >= 0 && type < static_cast<int32_t>(sizeof kNames / sizeof kNames[0]) ? kNames[type] : "unknown";
}

}  // namespace

void ZHttpClient::NoteHttp2Failure(const char* what, int32_t stream) {
  char text[200];
  zulvar::snprintf(text, sizeof text, "HTTP/2: %s, stream %d", what, static_cast<int>(stream));
  // The first text stays: a later failure is often just a consequence of the earlier one.
  if (m_results.lastErrorText.IsEmpty()) m_results.lastErrorText = ZString(text);
}

void ZHttpClient::NoteHttp2Failure(const char* what, uint32_t code, int32_t stream) {
  char text[160];
  // Code 7 gives "... REFUSED_STREAM (0x7)". At most 159 characters are passed on, and with the
  // prefix, the suffix and an 11-character number they make 187, which fits the 200 of the other
  // overload.
  zulvar::snprintf(text, sizeof text, "%s %s (0x%x)", what, Http2ErrorName(code), static_cast<unsigned>(code));
  NoteHttp2Failure(text, stream);
}

// One event of the engine against the records of the shared list.
void ZHttpClient::DispatchHttp2Event(ZHttp2Connection* connection, ZHttp2SharedState* shared, ZHttp2Event* e,
                                     int recordCount) {
  if (e->kind == kHttp2EventGoAway) {
    // With an error code, every request on the connection fails, whatever its stream.
    if (e->value != 0) {
      NoteHttp2Failure("the server sent GOAWAY with", static_cast<uint32_t>(e->value), e->stream);
      FailHttp2Requests(shared, kHttpErrorRecv, true);
      return;
    }
    for (ZHttp2Request* r = shared->requestsHead; r;) {
      ZHttp2Request* next = r->next;
      // Feed accepts no more input after a GOAWAY, so a stream that has not ended cannot finish
      // any more. With a last stream of 5, an ended stream 3 is kept, while an unfinished 3, a
      // stream 7 and an unsent record all fail.
      if (r->streamId == 0 || r->streamId > e->stream || !r->ended) {
        NoteHttp2Failure("the server sent GOAWAY with", 0, e->stream);
        CompleteHttp2Request(shared, r, false, kHttpErrorRecv);
      }
      // next was read before the completion, in case that takes r out of the list.
      r = next;
    }
    return;
  }
  if (e->kind == kHttp2EventPushPromise) {
    // Pushed responses are never used: refusing them at once frees their
    // slots and stops their data from holding the connection window.
    connection->ResetStream(e->value, kHttp2Cancel);
    return;
  }
  ZHttp2Request* r = FindRecord(shared, e->stream);
  if (!r) return;
  int32_t id = e->stream;
  if (e->kind == kHttp2EventHeaders) {
    // Each head block carries its own status (a block without one after an
    // interim head is no answer of the interim status); trailers carry none.
    if (!r->headDone) r->status = -1;
    for (int i = 0; i < e->fieldCount; i++) {
      const ZHttp2Header& f = e->fields[i];
      if (SameBytes(f.name, ":status")) {
        if (!r->headDone) r->status = ParseStatusValue(f.value);
        continue;
      }
      // Other names that begin with a colon are protocol fields and stay out of the header text.
      if (f.name.At(0) == ':') continue;
      if (r->headerText.capacity == 0 && !r->headerText.Reserve(1024)) {
        connection->ResetStream(id, kHttp2Cancel);
        CompleteHttp2Request(shared, r, false, kHttpErrorNoMemory);
        // Leaves only the loop over the fields; the test of completed behind it then ends the
        // handling of this event.
        break;
      }
      if (!r->headerText.Append(f.name.Data(), f.name.Length()) || !r->headerText.Append(": ", 2) ||
          !r->headerText.Append(f.value.Data(), f.value.Length()) || !r->headerText.Append("\r\n", 2)) {
        connection->ResetStream(id, kHttp2Cancel);
        CompleteHttp2Request(shared, r, false, kHttpErrorNoMemory);
        break;
      }
    }
    if (r->completed) return;
    if (r->status >= 100 && r->status <= 199 && !e->endStream) {
      // The text is dropped so that the fields of an interim head do not mix with those of the
      // final one. headDone stays 0, so the next block is again read as a head.
      r->headerText.size = 0;  // an interim response
      return;
    }
    if (!r->headDone && r->status < 0) {
      // A head without a valid :status is malformed: none of the response
      // is used, and a stream still open is refused at once rather than
      // read to its end.
      NoteHttp2Failure("the response head has no valid :status", id);
      const ZHttp2Stream* s = connection->FindStream(id);
      if (s && s->state != kHttp2StreamClosed) connection->ResetStream(id, kHttp2ProtocolError);
      CompleteHttp2Request(shared, r, false, kHttpErrorRecv);
      return;
    }
    if (!r->headDone && r->response) {
      ZHttpResponse* response = r->response;
      response->status = r->status;
      if (r->headerText.size > 0) {
        bool bad = false;
        // The engine's fields were written out as "name: value" lines with CRLF so that this
        // parser can read them. It runs once per response; trailers arrive after headDone is set
        // and are not parsed.
        ParseResponseHeaders(reinterpret_cast<const char*>(r->headerText.data), r->headerText.size, response, &bad);
        if (bad) {
          NoteBadContentLength();
          if (!e->endStream) connection->ResetStream(id, kHttp2ProtocolError);
          CompleteHttp2Request(shared, r, false, kHttpErrorRefused);
          return;
        }
      }
      if (r->startTime != 0) response->firstByteMs = static_cast<int32_t>(MonotonicMs() - r->startTime);
      r->headDone = 1;
      // The body of such a redirect goes to the buffer and not to onData, which would otherwise
      // receive it as if it were the wanted content.
      bool redirect = r->status >= 300 && r->status <= 399 && !response->location.IsEmpty() && options.maxRedirects > 0;
      r->sink = 0;
      // onData is told only the bytes and the user pointer, not the request they belong to, so it
      // is used only when the exchange has a single record. Otherwise bodies are buffered.
      if (options.onData && !redirect && recordCount == 1) {
        r->sink = 1;
        if (options.onHeaders && !options.onHeaders(response, options.callbackUser)) {
          // A callback that returns false stops the transfer, which is not an error: the record is
          // completed as a success below with what has arrived.
          r->aborted = 1;
          if (!e->endStream) connection->ResetStream(id, kHttp2Cancel);
        }
      }
    }
    if (e->endStream) r->ended = 1;
    // An aborted record is completed without waiting for the end of the stream, since the reset
    // means that no end will be read.
    if (r->headDone && r->status >= 0 && (r->ended || r->aborted)) CompleteHttp2Request(shared, r, true, 0);
    return;
  }
  if (e->kind == kHttp2EventData) {
    int n = e->data.Size();
    if (n > 0 && !r->aborted) {
      if (r->sink) {
        // Tested before the bytes are handed over: with a limit of 1000 and 900 received, a chunk
        // of 200 fails and onData sees none of it. Zero or less sets no limit on this path.
        if (options.maxBodyBytes > 0 && r->received + n > options.maxBodyBytes) {
          NoteBodyLimit(options.maxBodyBytes);
          connection->ResetStream(id, kHttp2Cancel);
          CompleteHttp2Request(shared, r, false, kHttpErrorBodyTooLarge);
          return;
        }
        r->received += n;
        if (!options.onData(e->data.Data(), n, options.callbackUser)) {
          r->aborted = 1;
          if (!e->endStream) connection->ResetStream(id, kHttp2Cancel);
        }
      } else {
        int64_t limit = BodyLimit(false);
        // The sum is formed in 64 bits, so it cannot wrap and pass below the limit. When over is
        // set, the test that follows does not append at all.
        bool over = r->bodyBuffer.size + static_cast<int64_t>(n) > limit;
        if (over) NoteBodyLimit(limit);
        if (over || !r->bodyBuffer.Append(e->data.Data(), n)) {
          connection->ResetStream(id, kHttp2Cancel);
          CompleteHttp2Request(shared, r, false, over ? kHttpErrorBodyTooLarge : kHttpErrorRecv);
          return;
        }
        r->received += n;
      }
    }
    if (e->endStream) r->ended = 1;
    if (r->headDone && r->status >= 0 && (r->ended || r->aborted)) CompleteHttp2Request(shared, r, true, 0);
    return;
  }
  if (e->kind == kHttp2EventStreamClosed) {
    // A non-zero value is an error code and fails the request even if its head and part of the
    // body have arrived.
    if (e->value != 0) {
      NoteHttp2Failure("the server reset the stream with RST_STREAM", static_cast<uint32_t>(e->value), id);
      CompleteHttp2Request(shared, r, false, kHttpErrorRecv);
      return;
    }
    if (!(r->headDone && r->status >= 0)) NoteHttp2Failure("the server reset the stream before its head with", 0, id);
    r->ended = 1;
    // Without an error code, the head decides: a valid one makes the request a success, and
    // without one it fails with kHttpErrorRecv.
    CompleteHttp2Request(shared, r, r->headDone && r->status >= 0, r->headDone && r->status >= 0 ? 0 : kHttpErrorRecv);
  }
}

// Adds the records to the shared list, sends them, and then loops until its own are finished,
// either reading for everyone or sleeping while another coroutine reads. Returns true only if each
// record succeeded; the records and their bodies must stay valid until then.
bool ZHttpClient::RunHttp2Exchange(ZTlsClient* tls, ZHttp2Connection* connection, ZHttp2Request** records,
                                   int count, uint32_t timeoutMs) {
  if (!tls || !connection || !records || count <= 0) return false;
  ZHttp2SharedState privateState;
  // Only the client's kept connection can be shared between coroutines. Any other TLS connection
  // gets a state on this stack, which goes away with the call.
  ZHttp2SharedState* shared = tls == m_conns.tlsConn ? SharedHttp2State() : nullptr;
  if (!shared) shared = &privateState;
  ZHttp2PendingCount pending;
  pending.count = count;
  for (int i = 0; i < count; i++) {
    records[i]->owner = &pending;
    shared->Append(records[i]);
  }
  // On a failure of the whole connection, the GOAWAY goes out when it can.
  auto failConnection = [&](uint32_t goAwayCode, int error, bool received) {
    if (!connection->closed) connection->GoAway(goAwayCode, nullptr);
    FailHttp2Requests(shared, error, received);
    PumpHttp2(tls, connection, shared);
  };

  if (!PumpHttp2(tls, connection, shared)) {
    if (!connection->closed) connection->GoAway(kHttp2InternalError, nullptr);
    FailHttp2Requests(shared, kHttpErrorSend, m_exchange.receivedAny != 0);
    if (m_results.lastError == 0) m_results.lastError = kHttpErrorSend;
    NoteTlsFailure(tls);
    return false;
  }
  while (pending.count > 0) {
    if (shared->readerActive) {
      ZWaitRecord wait;
      PrepareWait(&wait, loop);
      // The wait record lies on this coroutine's stack, so the pointer to it is cleared right
      // after waking. The loop then starts over: either the own records are finished, or this
      // coroutine may take the reader's role.
      pending.waiter = &wait;
      SleepUntilWoken(&wait);
      pending.waiter = nullptr;
      continue;
    }
    shared->readerActive = 1;
    // Buffer and event are allocated by the first reader and stay in the shared state for the
    // readers after it.
    if (!shared->readBuffer) shared->readBuffer = static_cast<uint8_t*>(ZAlloc(kHttp2ReadBuffer));
    if (!shared->readerEvent) shared->readerEvent = new (std::nothrow) ZHttp2Event;
    if (!shared->readBuffer || !shared->readerEvent) {
      FailHttp2Requests(shared, kHttpErrorNoMemory, m_exchange.receivedAny != 0);
      shared->readerActive = 0;
      return false;
    }
    uint8_t* buffer = shared->readBuffer;
    ZHttp2Event* event = shared->readerEvent;
    // The reader serves all records but stops once its own are finished, even if others still
    // wait; the role is then handed on below.
    while (pending.count > 0 && shared->requestsHead) {
      int n = tls->Read(buffer, kHttp2ReadBuffer, WaitMs(timeoutMs));
      // Fatal failure and timeout are tested before the general branch for n <= 0, so that each
      // reports its own error.
      if (n == kTlsReadFatal) {
        m_results.lastError = kHttpErrorRecv;
        NoteTlsFailure(tls);
        failConnection(kHttp2InternalError, kHttpErrorRecv, m_exchange.receivedAny != 0);
        break;
      }
      if (n == kIoTimedOut) {
        m_results.lastError = kHttpErrorTimedOut;
        failConnection(kHttp2InternalError, kHttpErrorTimedOut, m_exchange.receivedAny != 0);
        break;
      }
      if (n <= 0) {
        // The connection ended (close_notify) or failed with streams open:
        // the TLS client's words where it has them, else the end itself.
        if (n < 0) NoteTlsFailure(tls);
        bool received = m_exchange.receivedAny != 0;
        if (m_results.lastErrorText.IsEmpty()) {
          m_results.lastErrorText = ZString(n < 0      ? "HTTP/2: the connection failed before the stream's end"
                                            : received ? "HTTP/2: the connection ended before the stream's end"
                                                       : kHttpNothingReceivedText);
        }
        // A clean end passes error 0; if nothing else sets lastError, the end of this method makes
        // it kHttpErrorRecv.
        failConnection(kHttp2InternalError, n == 0 ? 0 : kHttpErrorRecv, received);
        break;
      }
      // Set before Feed, so that bytes which break the protocol also count as an answer received.
      m_exchange.receivedAny = 1;
      if (m_exchange.firstByteAt == 0) m_exchange.firstByteAt = MonotonicMs();
      if (!connection->Feed(buffer, static_cast<uint32_t>(n))) {
        // The engine queued its own GOAWAY where the protocol names the
        // error; any other bad input is a protocol error.
        {
          char text[200];
          int32_t type = connection->LastFrameType();
          zulvar::snprintf(text, sizeof text, "HTTP/2: the server's %s frame (type 0x%x) on stream %d broke the protocol%s%s",
                           Http2FrameName(type), static_cast<unsigned>(type < 0 ? 0 : type),
                           static_cast<int>(connection->LastFrameStream()), *connection->FailureReason() ? ": " : "",
                           connection->FailureReason());
          m_results.lastErrorText = ZString(text);
        }
        failConnection(kHttp2ProtocolError, kHttpErrorRecv, true);
        break;
      }
      // Window credit (and SETTINGS or PING acknowledgements) leave before
      // onData runs: the server's sending must not wait for our consumer.
      if (connection->OutputCount() > 0) PumpHttp2(tls, connection, shared);
      while (connection->PopEvent(event)) DispatchHttp2Event(connection, shared, event, count);
      // Worked out before the pump, because a failed write matters only while a request still has
      // something to send. If all requests are out, their responses may still be readable, and the
      // next Read decides.
      bool unsent = false;
      for (ZHttp2Request* r = shared->requestsHead; r; r = r->next) {
        if (!r->completed && !r->fullySent) unsent = true;
      }
      if (!PumpHttp2(tls, connection, shared) && unsent) {
        if (!connection->closed) connection->GoAway(kHttp2InternalError, nullptr);
        FailHttp2Requests(shared, kHttpErrorSend, true);
        break;
      }
    }
    // Drops the last event's data before the role passes on, since the event outlives this reader.
    event->Clear();
    // Cleared before the wake-up: a woken coroutine that still found a reader active would go back
    // to sleep, and nobody would read.
    shared->readerActive = 0;
    // Hand the reader's role to one sleeping coroutine that still waits.
    for (ZHttp2Request* r = shared->requestsHead; r; r = r->next) {
      if (r->owner && r->owner->waiter) {
        ZWaitRecord* wait = r->owner->waiter;
        // Taken out before waking, so that the same wait is not claimed a second time.
        r->owner->waiter = nullptr;
        WakeHttp2Waiter(wait);
        break;
      }
    }
  }
  bool ok = true;
  for (int i = 0; i < count; i++) {
    if (records[i]->success) continue;
    ok = false;
    // The first error found stays, so one noted during the exchange is not replaced by a record's
    // own.
    if (m_results.lastError == 0 && records[i]->error != 0) m_results.lastError = records[i]->error;
  }
  if (!ok && m_results.lastError == 0) m_results.lastError = kHttpErrorRecv;
  return ok;
}

// Wraps one request in a record and runs it as an exchange of one. The client's engine serves only
// its own TLS connection; for another one, or when there is no engine yet, a temporary engine is
// started and deleted at the end.
bool ZHttpClient::PerformHttp2(ZTlsClient* tls, const char* method, const char* host, uint16_t port, const char* path,
                               const void* body, int bodyLength, const char* contentType, ZHttpResponse* response,
                               uint32_t timeoutMs) {
  ZHttp2Connection* connection = tls == m_conns.tlsConn ? m_conns.http2Conn : nullptr;
  ZHttp2Connection* temporary = nullptr;
  if (!connection) {
    temporary = new (std::nothrow) ZHttp2Connection;
    if (!temporary) return false;
    temporary->StartClient();
    connection = temporary;
  }
  auto* record = new (std::nothrow) ZHttp2Request;
  if (!record) {
    delete temporary;
    return false;
  }
  record->method = method && *method ? method : "GET";
  record->host = host ? host : "";
  record->port = port;
  record->path = path && *path ? path : "/";
  // The body is borrowed, not copied. That holds because this method returns only after the
  // exchange is over.
  record->body = static_cast<const uint8_t*>(body);
  // A null body or a length of zero or less becomes 0, so the later code sees a request without a
  // body.
  record->bodyLength = body && bodyLength > 0 ? bodyLength : 0;
  record->contentType = contentType ? contentType : "";
  record->userAgent = options.userAgent;
  record->extraHeaders = options.extraHeaders;
  record->extraHeaders.MakeUnique();  // wiped with the record; the client's copy stays
  if (options.cookiesEnabled) {
    // Needs host and path, which are therefore set in the record first.
    record->cookieValue = cookieJar.BuildCookieHeader(record->host.Data(), record->path.Data(), true,
                                                      SystemUnixSeconds());
  }
  record->response = response;
  // The starting point for firstByteMs, taken before the exchange so that sending is included; 0
  // would switch that measurement off.
  record->startTime = MonotonicMs();
  bool ok = RunHttp2Exchange(tls, connection, &record, 1, timeoutMs);
  // Deleted only after the exchange, as the shared list and the engine's events refer to the
  // record until then. For a kept connection temporary is null, and deleting it does nothing.
  delete record;
  delete temporary;
  return ok;
}

}  // namespace zulvar
