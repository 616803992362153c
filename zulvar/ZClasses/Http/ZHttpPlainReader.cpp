// The HTTP/1.1 response reader of the plain and the TLS path: receives bytes
// from a ZHttpByteSource (so the fuzz target can feed a buffer) and hands
// them to ZHttp1ResponseParser in its client reading, which alone decides
// the framing (interim heads, chunked coding, announced length or connection
// end). This file does the I/O, the limits' reporting, the callbacks and the
// response fields.
#include <cstring>

#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Net/ZHttp1ResponseParser.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr int kHeadRecv = 4096;
constexpr int kBodyRecv = 0x40000;
// A body of announced length gets at most this much before its bytes arrive:
// an announced length is the server's claim, not a reason to reserve it.
constexpr int64_t kMaxUpfrontBody = 16 * 1024 * 1024;
constexpr int kTimedOut = -2;

// The reason of a parse that failed, where the parser says why: the same
// number and text over plain and TLS connections.
void NoteParseFault(ZHttpClient* client, const ZHttp1ResponseParser& parser, int32_t maxHeaderBytes, bool inBody) {
  char text[96];
  switch (parser.FailReason()) {
    case ZHttp1ResponseParser::kHeadTooLarge:
      zulvar::snprintf(text, sizeof text, "response head or trailers over the limit of %d bytes",
                       static_cast<int>(maxHeaderBytes));
      client->NoteFailure(kHttpErrorRecv, text);
      break;
    case ZHttp1ResponseParser::kBadFraming:
      client->NoteFailure(kHttpErrorRefused, !inBody              ? "malformed response head"
                                             : parser.Chunked() ? "malformed chunk in the response body"
                                                                : "malformed response body");
      break;
    default:
      break;
  }
}

struct Reader {
  ZHttpClient* client = nullptr;
  ZHttpByteSource source;
  uint32_t timeoutMs = 0;
  ZHttpReadOutcome* outcome = nullptr;
  ZHttp1ResponseParser parser;
  ZGrowBuffer scratch;  // one receive's bytes on their way to the parser or onData
  ZGrowBuffer body;
  int64_t total = 0;    // body bytes so far
  bool memoryFailed = false;

  // One receive from the source, waiting at most what the request's
  // deadline leaves.
  int Recv(uint8_t* into, int want) {
    int n = source.recv(source.context, into, want, client->WaitMs(timeoutMs));
    if (n == kTimedOut && client->Results().lastError == 0) client->NoteError(kHttpErrorTimedOut);
    if (n > 0) client->NoteReceived();
    return n;
  }
  // One receive of up to want bytes fed to the parser. > 0 bytes, 0 at the
  // end of the stream, < 0 on failure (time-out recorded as 28).
  int More(int want) {
    if (!scratch.Reserve(want)) return -1;
    int n = Recv(scratch.data, want);
    if (n > 0) parser.Feed(scratch.data, static_cast<uint32_t>(n));
    return n;
  }
  // Body bytes to onData or the collector. False stops the parser: an abort
  // (outcome->aborted) or no memory.
  bool Deliver(const uint8_t* bytes, uint32_t length) {
    total += length;
    if (outcome->toOnData) {
      if (client->options.onData(bytes, static_cast<int>(length), client->options.callbackUser)) return true;
      outcome->aborted = true;
      return false;
    }
    if (body.Append(bytes, static_cast<int>(length))) return true;
    memoryFailed = true;
    return false;
  }
  static bool Sink(void* context, const uint8_t* data, uint32_t len) {
    return static_cast<Reader*>(context)->Deliver(data, len);
  }
  // A body of announced length with nothing pending in the parser: one
  // receive straight into its place, counted by the parser unfed.
  int ReadLengthDirect() {
    int64_t left = parser.BodyLeft();
    int want = left < kBodyRecv ? static_cast<int>(left) : kBodyRecv;
    uint8_t* into;
    bool room = outcome->toOnData ? scratch.Reserve(want) : body.Reserve(want, body.size + left);
    if (!room) {
      memoryFailed = true;
      return -1;
    }
    into = outcome->toOnData ? scratch.data : body.data + body.size;
    int n = Recv(into, want);
    if (n <= 0) return n;
    parser.SkipBody(static_cast<uint32_t>(n));
    if (outcome->toOnData) {
      total += n;
      if (!client->options.onData(into, n, client->options.callbackUser)) outcome->aborted = true;
    } else {
      body.size += n;
      total += n;
    }
    return n;
  }
};

}  // namespace

bool ZHttpClient::ReadPlainResponse(ZHttpByteSource source, ZHttpResponse* response, const char* method,
                                    uint32_t recvTimeoutMs, uint64_t startMs, uint64_t uploadEndMs,
                                    ZHttpReadOutcome* outcome) {
  Reader r;
  r.client = this;
  r.source = source;
  r.timeoutMs = recvTimeoutMs;
  r.outcome = outcome;
  // Interim heads count against maxHeaderBytes with the final one: a server
  // sending them without end must not keep the exchange alive forever.
  r.parser.SetClientReading(options.maxHeaderBytes);
  r.parser.SetBodySink(Reader::Sink, &r);
  if (m_exchange.preReadCount > 0) {
    int count =
        m_exchange.preReadCount < m_exchange.preRead.Size() ? m_exchange.preReadCount : m_exchange.preRead.Size();
    if (count > 0) r.parser.Feed(m_exchange.preRead.Data(), static_cast<uint32_t>(count));
  }
  m_exchange.preReadCount = 0;
  while (r.parser.State() == ZHttp1ResponseParser::kStatusLine) {
    bool empty = !r.parser.HasPendingInput();
    if (r.More(kHeadRecv) <= 0) return false;
    if (empty) {
      uint64_t now = MonotonicMs();
      response->serverWaitMs = static_cast<int32_t>(now - uploadEndMs);
      response->firstByteMs = static_cast<int32_t>(now - startMs);
    }
  }
  bool badLength = r.parser.FailReason() == ZHttp1ResponseParser::kBadLength;
  if (r.parser.State() != ZHttp1ResponseParser::kHeadReady && !badLength) {
    NoteParseFault(this, r.parser, options.maxHeaderBytes, false);
    return false;
  }
  const ZByteArray& headBytes = r.parser.Head();
  const char* head = reinterpret_cast<const char*>(headBytes.Data());
  int headLength = headBytes.Size();
  int lineEnd = 0;
  while (lineEnd + 1 < headLength && !(head[lineEnd] == '\r' && head[lineEnd + 1] == '\n')) lineEnd++;
  if (lineEnd + 1 >= headLength) lineEnd = headLength;
  response->status = r.parser.Status();
  response->SetVersionFromStatusLine(head, lineEnd);
  int linesStart = lineEnd + 2;
  int linesLength = headLength > linesStart ? headLength - linesStart : 0;
  bool fieldsBadLength = false;
  ParseResponseHeaders(head + linesStart, linesLength, response, &fieldsBadLength);
  if (badLength) {
    NoteBadContentLength();
    return false;
  }
  response->rawHeaders = ZString(head + linesStart, linesLength);
  // Both read the framing fields with the same functions; the parser's
  // reading is the one the body is read by.
  response->chunked = r.parser.Chunked() ? 1 : 0;
  response->contentLength = r.parser.ContentLength();

  int status = response->status;
  bool keepRedirectBody = status >= 300 && status <= 399 && !response->location.IsEmpty() && options.maxRedirects >= 1;
  outcome->toOnData = options.onData != nullptr && !keepRedirectBody;
  int64_t limit = BodyLimit(outcome->toOnData);
  if (outcome->toOnData && options.onHeaders && !options.onHeaders(response, options.callbackUser))
    outcome->aborted = true;

  bool noBody = std::strcmp(method, "HEAD") == 0 || outcome->aborted;
  int64_t announced = r.parser.ContentLength();
  if (!noBody && !outcome->toOnData && !r.parser.Chunked() && announced > 0 && (limit <= 0 || announced <= limit)) {
    int64_t upfront = announced < kMaxUpfrontBody ? announced : kMaxUpfrontBody;
    if (!r.body.Reserve(upfront, announced)) return false;
  }
  uint64_t bodyStart = MonotonicMs();
  r.parser.BeginBody(noBody, limit);
  outcome->endedByClose = r.parser.State() == ZHttp1ResponseParser::kBodyUntilClose;
  int64_t progressTotal = r.parser.State() == ZHttp1ResponseParser::kLengthBody ? announced : -1;
  while (!r.parser.IsComplete() && !r.parser.IsFailed()) {
    bool direct = r.parser.State() == ZHttp1ResponseParser::kLengthBody && !r.parser.HasPendingInput();
    int n = direct ? r.ReadLengthDirect() : r.More(kBodyRecv);
    if (n > 0) {
      PaceReceive(r.total, bodyStart);
      if (options.onProgress) options.onProgress(r.total, progressTotal, options.progressUser);
      if (outcome->aborted) break;
      continue;
    }
    if (r.parser.State() == ZHttp1ResponseParser::kLengthBody) {
      // A body of announced length cut short is kept, marked truncated; a
      // time-out fails.
      response->truncated = 1;
      if (n == kTimedOut) return false;
      break;
    }
    if (n == 0 && r.parser.ReadsUntilClose()) {
      r.parser.FinishAtEof();
      break;
    }
    return false;
  }
  if (r.parser.IsFailed() && !outcome->aborted) {
    if (r.parser.FailReason() == ZHttp1ResponseParser::kBodyTooLarge) NoteBodyLimit(limit);
    NoteParseFault(this, r.parser, options.maxHeaderBytes, true);
    return false;
  }
  if (r.memoryFailed) return false;
  if (r.body.size > 0) {
    response->body = ZByteArray(r.body.data, r.body.size);
    if (response->body.Size() != r.body.size) return false;
  }
  response->totalMs = static_cast<int32_t>(MonotonicMs() - startMs);
  m_results.bytesReceived += static_cast<uint64_t>(r.total);
  return true;
}

}  // namespace zulvar
