// The response reader of the plain path: interim heads, the final head, and
// the body by chunked coding, announced length or connection end. Bytes come
// from a ZHttpByteSource so the fuzz target can feed a buffer.
#include <cstring>

#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

namespace {

constexpr int kHeadRecv = 4096;
constexpr int kBodyRecv = 0x40000;
// A size line longer than this is refused.
constexpr int kMaxSizeLine = 1024;
// Consumed input is dropped once the read position passes this.
constexpr int kCompactAt = 65536;
// A body of announced length gets at most this much before its bytes arrive:
// an announced length is the server's claim, not a reason to reserve it.
constexpr int64_t kMaxUpfrontBody = 16 * 1024 * 1024;
constexpr int kTimedOut = -2;

int FindCrlf(const uint8_t* p, int length) {
  for (int i = 0; i + 1 < length; i++) {
    if (p[i] == '\r' && p[i + 1] == '\n') return i;
  }
  return -1;
}

struct Reader {
  ZHttpClient* client = nullptr;
  ZHttpByteSource source;
  uint32_t timeoutMs = 0;
  ZHttpResponse* response = nullptr;
  ZHttpReadOutcome* outcome = nullptr;
  ZGrowBuffer in;   // input; [pos, in.size) not yet consumed
  int pos = 0;
  ZGrowBuffer body;
  int64_t total = 0;  // body bytes so far
  int64_t limit = 0;  // largest body accepted; 0 none (BodyLimit)
  uint64_t bodyStart = 0;

  // One receive from the source, waiting at most what the request's
  // deadline leaves.
  int Recv(uint8_t* into, int want) {
    int n = source.recv(source.context, into, want, client->WaitMs(timeoutMs));
    if (n == kTimedOut && client->lastError == 0) client->lastError = kHttpErrorTimedOut;
    return n;
  }
  // A body of total bytes is over the limit: false with the limit's text.
  bool OverLimit(int64_t size) {
    if (limit <= 0 || size <= limit) return false;
    client->NoteBodyLimit(limit);
    return true;
  }

  // One receive of up to want bytes appended to the input. > 0 bytes, 0 at
  // the end of the stream, < 0 on failure (time-out recorded as 28).
  int More(int want) {
    if (pos > 0 && (pos >= kCompactAt || pos == in.size)) {
      in.Consume(pos);
      pos = 0;
    }
    if (!in.Reserve(want)) return -1;
    int n = Recv(in.data + in.size, want);
    if (n > 0) {
      in.size += n;
      client->receivedAny = 1;
    }
    return n;
  }
  void Progress(int64_t totalLength) {
    client->PaceReceive(total, bodyStart);
    if (client->onProgress) client->onProgress(total, totalLength, client->progressUser);
  }
  // Body bytes to onData or the collector; total must already count them.
  // False on failure; an abort returns true with outcome->aborted set.
  bool Deliver(const uint8_t* bytes, int length) {
    if (length <= 0) return true;
    if (outcome->toOnData) {
      if (!client->onData(bytes, length, client->callbackUser)) outcome->aborted = true;
      return true;
    }
    if (OverLimit(total)) return false;
    return body.Append(bytes, length);
  }

  bool Chunked();
  bool Sized(int64_t length);
  bool UntilClose();
};

bool Reader::Chunked() {
  for (;;) {
    int lineEnd;
    while ((lineEnd = FindCrlf(in.data + pos, in.size - pos)) < 0) {
      if (in.size - pos > kMaxSizeLine) return false;
      if (More(kBodyRecv) <= 0) return false;
      Progress(-1);
    }
    if (lineEnd > kMaxSizeLine) return false;
    int64_t size = 0;
    if (!ParseChunkSize(reinterpret_cast<const char*>(in.data + pos), lineEnd, &size)) return false;
    pos += lineEnd + 2;
    if (size == 0) break;
    if (OverLimit(total + size)) return false;
    int64_t remaining = size;
    while (remaining > 0) {
      if (pos == in.size) {
        if (More(kBodyRecv) <= 0) return false;
        Progress(-1);
      }
      int take = in.size - pos < remaining ? in.size - pos : static_cast<int>(remaining);
      total += take;
      if (!Deliver(in.data + pos, take)) return false;
      pos += take;
      remaining -= take;
      if (outcome->aborted) return true;
    }
    while (in.size - pos < 2) {
      if (More(kBodyRecv) <= 0) return false;
      Progress(-1);
    }
    if (in.data[pos] != '\r' || in.data[pos + 1] != '\n') return false;
    pos += 2;
  }
  // Trailer lines are read and ignored; they stay within maxHeaderBytes.
  for (;;) {
    int avail = in.size - pos;
    if (avail >= 2 && in.data[pos] == '\r' && in.data[pos + 1] == '\n') return true;
    if (FindHeaderEnd(in.data + pos, avail) >= 0) return true;
    if (avail > client->maxHeaderBytes) return false;
    if (More(kHeadRecv) <= 0) return false;
  }
}

bool Reader::Sized(int64_t length) {
  if (OverLimit(length)) return false;
  if (!outcome->toOnData) {
    int64_t upfront = length < kMaxUpfrontBody ? length : kMaxUpfrontBody;
    if (!body.Reserve(upfront, length)) return false;
  }
  int avail = in.size - pos;
  int first = avail < length ? avail : static_cast<int>(length);
  total += first;
  if (!Deliver(in.data + pos, first)) return false;
  pos += first;
  while (total < length && !outcome->aborted) {
    int64_t left = length - total;
    int want = left < kBodyRecv ? static_cast<int>(left) : kBodyRecv;
    int n;
    if (outcome->toOnData) {
      n = More(want);
      if (n > 0) {
        total += n;
        Progress(length);
        if (!Deliver(in.data + pos, n)) return false;
        pos += n;
      }
    } else {
      // Straight into the body: grows as bytes come, never past the length.
      if (!body.Reserve(want, length)) return false;
      n = Recv(body.data + body.size, want);
      if (n > 0) {
        client->receivedAny = 1;
        body.size += n;
        total += n;
        Progress(length);
      }
    }
    if (n == kTimedOut) {
      response->truncated = 1;
      return false;
    }
    if (n <= 0) {
      response->truncated = 1;
      break;
    }
  }
  return true;
}

bool Reader::UntilClose() {
  outcome->endedByClose = true;
  total += in.size - pos;
  if (!Deliver(in.data + pos, in.size - pos)) return false;
  pos = in.size;
  while (!outcome->aborted) {
    int n = More(kBodyRecv);
    if (n == 0) break;
    if (n < 0) return false;
    total += n;
    Progress(-1);
    if (!Deliver(in.data + pos, n)) return false;
    pos += n;
  }
  return true;
}

}  // namespace

bool ZHttpClient::ReadPlainResponse(ZHttpByteSource source, ZHttpResponse* response, const char* method,
                                    uint32_t recvTimeoutMs, uint64_t startMs, uint64_t uploadEndMs,
                                    ZHttpReadOutcome* outcome) {
  Reader r;
  r.client = this;
  r.source = source;
  r.timeoutMs = recvTimeoutMs;
  r.response = response;
  r.outcome = outcome;
  if (preReadCount > 0) {
    int count = preReadCount < preRead.Size() ? preReadCount : preRead.Size();
    if (!r.in.Append(preRead.Data(), count)) return false;
  }
  preReadCount = 0;
  // Interim heads count against maxHeaderBytes: a server sending them
  // without end must not keep the exchange alive forever.
  int64_t interimBytes = 0;
  int headEnd;
  for (;;) {
    while ((headEnd = FindHeaderEnd(r.in.data, r.in.size)) >= 0) {
      int lineEnd = FindCrlf(r.in.data, r.in.size);
      int status = ParseStatusCode(reinterpret_cast<const char*>(r.in.data), lineEnd);
      if (status < 100 || status > 199 || status == 101) break;
      interimBytes += headEnd + 4;
      r.in.Consume(headEnd + 4);
      if (interimBytes > maxHeaderBytes) return false;
    }
    // The limit holds however the head was cut into reads: one that arrived
    // whole in a single read is measured too.
    if (headEnd >= 0) {
      if (interimBytes + headEnd + 4 > maxHeaderBytes) return false;
      break;
    }
    if (interimBytes + r.in.size > maxHeaderBytes) return false;
    bool empty = r.in.size == 0;
    int n = r.More(kHeadRecv);
    if (n <= 0) return false;
    if (empty) {
      uint64_t now = MonotonicMs();
      response->serverWaitMs = static_cast<int32_t>(now - uploadEndMs);
      response->firstByteMs = static_cast<int32_t>(now - startMs);
    }
  }
  const char* head = reinterpret_cast<const char*>(r.in.data);
  int lineEnd = FindCrlf(r.in.data, headEnd + 2);
  response->status = ParseStatusCode(head, lineEnd);
  response->SetVersionFromStatusLine(head, lineEnd);
  if (response->status < 0) return false;
  int linesStart = lineEnd + 2;
  int linesLength = headEnd > linesStart ? headEnd - linesStart : 0;
  bool badLength = false;
  ParseResponseHeaders(head + linesStart, linesLength, response, &badLength);
  if (badLength) {
    if (lastError == 0) lastError = kHttpErrorRefused;
    return false;
  }
  response->rawHeaders = ZString(head + linesStart, linesLength);
  r.pos = headEnd + 4;

  int status = response->status;
  bool keepRedirectBody = status >= 300 && status <= 399 && !response->location.IsEmpty() && maxRedirects >= 1;
  outcome->toOnData = onData != nullptr && !keepRedirectBody;
  r.limit = BodyLimit(outcome->toOnData);
  if (outcome->toOnData && onHeaders && !onHeaders(response, callbackUser)) outcome->aborted = true;

  bool noBody = std::strcmp(method, "HEAD") == 0 || (status >= 100 && status <= 199) || status == 204 ||
                status == 304 || outcome->aborted;
  r.bodyStart = MonotonicMs();
  bool ok = true;
  if (!noBody) {
    if (response->chunked) {
      ok = r.Chunked();
    } else if (response->contentLength >= 0) {
      ok = r.Sized(response->contentLength);
    } else {
      ok = r.UntilClose();
    }
  }
  if (!ok) return false;
  if (r.body.size > 0) {
    response->body = ZByteArray(r.body.data, r.body.size);
    if (response->body.Size() != r.body.size) return false;
  }
  response->totalMs = static_cast<int32_t>(MonotonicMs() - startMs);
  bytesReceived += static_cast<uint64_t>(r.total);
  return true;
}

}  // namespace zulvar
