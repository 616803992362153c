// The HTTP/1.1 response reader of the TLS path: the plain reader's head and
// body rules over ZTlsClient::Read, whose results tell a close_notify (0)
// apart from a connection that was cut (-1) or a fatal alert (-51).
#include <cstring>

#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Net/ZHttp1ResponseParser.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Tls/ZTlsClient.h"

namespace zulvar {

namespace {

constexpr int kReadTimedOut = -2;
constexpr int kReadCancelled = -3;
constexpr int kMaxLocation = 2047;

int TlsRecv(void* context, void* buffer, int capacity, uint32_t timeoutMs) {
  return static_cast<ZTlsClient*>(context)->Read(static_cast<uint8_t*>(buffer), capacity, timeoutMs);
}

// Watches the reads for the facts the plain reader does not keep: the last
// result, whether any byte came, the time of the first one.
struct Watch {
  ZHttpByteSource inner;
  ZHttpClient* client = nullptr;
  int last = 1;
  int64_t bytes = 0;
};

int WatchedRecv(void* context, void* buffer, int capacity, uint32_t timeoutMs) {
  auto* w = static_cast<Watch*>(context);
  int n = w->inner.recv(w->inner.context, buffer, capacity, timeoutMs);
  w->last = n;
  if (n > 0) {
    if (w->bytes == 0) w->client->NoteFirstByte();
    w->bytes += n;
  }
  return n;
}

}  // namespace

bool ZHttpClient::ReadHttp1Response(ZTlsClient* tls, ZHttpResponse* response, uint32_t timeoutMs, bool* mustClose,
                                    const char* method) {
  ZHttpByteSource source;
  source.recv = TlsRecv;
  source.context = tls;
  if (ReadHttp1ResponseFrom(source, response, timeoutMs, mustClose, method)) return true;
  // The TLS client's own words (the alert and the check) when the read
  // failed there.
  NoteTlsFailure(tls);
  return false;
}

bool ZHttpClient::ReadHttp1ResponseFrom(ZHttpByteSource source, ZHttpResponse* response, uint32_t timeoutMs,
                                        bool* mustClose, const char* method) {
  bool closeFlag = false;
  if (mustClose) *mustClose = false;
  Watch watch;
  watch.inner = source;
  watch.client = this;
  ZHttpByteSource watched;
  watched.recv = WatchedRecv;
  watched.context = &watch;
  ZHttpReadOutcome outcome;
  uint64_t start = MonotonicMs();
  bool hadPreRead = m_exchange.preReadCount > 0;
  bool ok = ReadPlainResponse(watched, response, method ? method : "GET", timeoutMs, start, start, &outcome);
  if (watch.last == kTlsReadFatal) {
    if (m_results.lastError == 0) m_results.lastError = kHttpErrorRecv;
    ok = false;
  }
  if (ok && response->truncated && !outcome.aborted) {
    // A body of announced length ended early.
    if (m_results.lastError == 0 && watch.last == 0) m_results.lastError = kHttpErrorPartialBody;
    if (m_results.lastError == kHttpErrorPartialBody) NotePartialBody(*response);
    ok = false;
  }
  if (!ok && outcome.endedByClose && watch.last < 0 && watch.last != kTlsReadFatal && watch.last != kReadTimedOut &&
      watch.last != kReadCancelled) {
    // Only close_notify ends a body that runs to the end of the connection:
    // a cut connection or a record that did not open would pass a shortened
    // body as whole.
    response->truncated = 1;
    m_results.lastError = kHttpErrorPartialBody;
    NotePartialBody(*response);
  }
  if (!ok) {
    if (m_results.lastError == 0 && watch.bytes == 0 && !hadPreRead && watch.last == 0 && response->status < 0) {
      NoteFailure(kHttpErrorNothingReceived, kHttpNothingReceivedText);
    }
    if (mustClose) *mustClose = true;
    return false;
  }
  // This path keeps a Location of up to kMaxLocation bytes whole (the
  // header parser cuts at 1023); the redirect driver reads it whole anyway.
  ZString location;
  response->FindHeader(&location, "Location");
  if (location.Length() >= 1 && location.Length() <= kMaxLocation) response->location = location;
  if (outcome.aborted || response->connectionClose) closeFlag = true;
  if (mustClose) *mustClose = closeFlag;
  return outcome.toOnData || DecodeResponseBody(response);
}

int ZHttpClient::AwaitContinue(ZTlsClient* tls, uint32_t waitMs) {
  m_exchange.preReadCount = 0;
  uint32_t wait = waitMs == 0 ? 1000 : waitMs;
  uint64_t begin = MonotonicMs();
  ZGrowBuffer in;
  // Finds the first head, interim or not; the bytes stay in the pre-read bytes for the
  // response reader.
  ZHttp1ResponseParser peek;
  peek.SetClientReading(options.maxHeaderBytes, true);
  for (;;) {
    uint64_t elapsed = MonotonicMs() - begin;
    if (elapsed >= wait) break;
    if (!in.Reserve(2048)) return -1;
    int n = tls->Read(in.data + in.size, 2048, WaitMs(static_cast<uint32_t>(wait - elapsed)));
    if (n == kReadTimedOut) break;
    if (n == 0) return -1;
    if (n < 0) {
      if (n == kTlsReadFatal && m_results.lastError == 0) m_results.lastError = kHttpErrorRecv;
      return n;
    }
    in.size += n;
    m_exchange.receivedAny = 1;
    if (m_exchange.firstByteAt == 0) m_exchange.firstByteAt = MonotonicMs();
    m_results.bytesReceived += static_cast<uint64_t>(n);
    m_exchange.preRead = ZByteArray(in.data, in.size);
    m_exchange.preReadCount = in.size;
    peek.Feed(in.data + in.size - n, static_cast<uint32_t>(n));
    if (peek.State() == ZHttp1ResponseParser::kHeadReady) return peek.Status();
    if (peek.IsFailed()) {
      // A head with an unreadable Content-Length still has its status; one
      // whose first line has none gives -1.
      return peek.FailReason() == ZHttp1ResponseParser::kBadLength ? peek.Status() : -1;
    }
  }
  return 0;
}

}  // namespace zulvar
