// HTTP/1.1 over plain TCP: directly, through SOCKS5, SOCKS4/4a or an HTTP
// proxy in absolute form (the route and its connection: ZHttpProxyRoute).
// The response itself is read by ReadPlainResponse (ZHttpPlainReader.cpp).
#include <cstring>
#include <new>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpPool.h"
#include "ZClasses/Http/ZHttpProxyRoute.h"
#include "ZClasses/Http/ZHttpRequestClock.h"
#include "ZClasses/Http/ZHttpRequestSetup.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Net/ZHttp1ResponseParser.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// The request head's room (RequestHeadRoom adds a long target's bytes);
// every part must keep the head below it.
constexpr int kHeadBuffer = 4096;
constexpr int kHostValueMax = 300;
constexpr int kUploadPiece = 16384;
constexpr int kChunkedPiece = 4096;

int SocketRecv(void* context, void* buffer, int capacity, uint32_t timeoutMs) {
  return static_cast<ZAsyncSocket*>(context)->Recv(buffer, capacity, timeoutMs);
}

// The request head into head, made big enough for the target: the opening
// lines, the caller's extra lines, the Cookie line for host and path,
// "Expect: 100-continue" when expect, and the blank line. Its length, or 0
// when it does not fit (a target over the limit says so in lastErrorText)
// or memory ran out (lastError 27).
int FormatPlainHead(ZHttpClient& c, ZHttpHeadBuffer* head, const ZHttpHeadStart& lines, const ZString& host,
                    const ZString& path, bool expect) {
  int room = RequestHeadRoom(kHeadBuffer, lines.target);
  if (room < 0) {
    c.NoteTargetTooLong();
    return 0;
  }
  if (!head->Allocate(room)) {
    c.NoteError(kHttpErrorNoMemory);
    return 0;
  }
  int n = FormatHeadStart(head->bytes, room, lines);
  if (n < 1 || n >= room) return 0;
  auto put = [&](const char* bytes, int length) {
    if (n + length >= room) return false;
    std::memcpy(head->bytes + n, bytes, static_cast<size_t>(length));
    n += length;
    return true;
  };
  const ZString& extra = c.options.extraHeaders;
  if (extra.Length() + 2 >= room - n || !put(extra.Data(), extra.Length())) return 0;
  if (c.options.cookiesEnabled) {
    ZString cookie = c.Cookies().BuildCookieHeader(host.Data(), path.Data(), false, SystemUnixSeconds());
    bool fits = cookie.IsEmpty() || (n + cookie.Length() + 12 < room && put("Cookie: ", 8) &&
                                     put(cookie.Data(), cookie.Length()) && put("\r\n", 2));
    cookie.Wipe();
    if (!fits) return 0;
  }
  if (expect && (n + 24 >= room || !put("Expect: 100-continue\r\n", 22))) return 0;
  if (!put("\r\n", 2)) return 0;
  return n;
}

bool SendAll(ZAsyncSocket* s, const void* data, int length) {
  return length <= 0 || s->Send(data, length) == length;
}

}  // namespace

int ZHttpClient::AwaitContinue(ZAsyncSocket* socket, uint32_t waitMs) {
  m_exchange.preReadCount = 0;
  uint64_t deadline = MonotonicMs() + waitMs;
  ZGrowBuffer in;
  // Finds the first head, interim or not; the bytes go to the response
  // reader in the pre-read bytes.
  ZHttp1ResponseParser peek;
  peek.SetClientReading(options.maxHeaderBytes, true);
  for (;;) {
    bool bad = peek.IsFailed() && peek.FailReason() != ZHttp1ResponseParser::kHeadTooLarge;
    if (peek.State() == ZHttp1ResponseParser::kHeadReady || bad) {
      m_exchange.preRead = ZByteArray(in.data, in.size);
      m_exchange.preReadCount = in.size;
      // An unreadable head goes to the reader, which refuses it.
      bool haveStatus = !bad || peek.FailReason() == ZHttp1ResponseParser::kBadLength;
      return haveStatus ? peek.Status() : 200;
    }
    if (peek.IsFailed()) return -1;
    uint64_t now = MonotonicMs();
    if (now >= deadline) break;
    if (!in.Reserve(kChunkedPiece)) return -1;
    int n = socket->Recv(in.data + in.size, kChunkedPiece, WaitMs(static_cast<uint32_t>(deadline - now)));
    if (n == kIoTimedOut) break;
    if (n <= 0) return -1;
    peek.Feed(in.data + in.size, static_cast<uint32_t>(n));
    in.size += n;
    m_exchange.receivedAny = 1;
    m_results.bytesReceived += static_cast<uint64_t>(n);
  }
  // No interim answer in time: what arrived so far stays for the reader.
  if (in.size > 0) {
    m_exchange.preRead = ZByteArray(in.data, in.size);
    m_exchange.preReadCount = in.size;
  }
  return 0;
}

// The request body after the head: a streamed upload of known length in
// 16 KiB pieces, one of unknown length in chunks of at most 4096 bytes ended
// by "0\r\n\r\n", or a fixed body in 16 KiB pieces; sends are paced.
bool ZHttpClient::SendPlainBody(ZAsyncSocket* conn, const void* body, int bodyLength, ZHttpUploadReader reader,
                                void* readerContext) {
  if (reader && options.uploadLength >= 0) {
    uint8_t piece[kUploadPiece];
    int64_t done = 0;
    uint64_t uploadStart = MonotonicMs();
    while (done < options.uploadLength) {
      int64_t remaining = options.uploadLength - done;
      int ask = remaining < kUploadPiece ? static_cast<int>(remaining) : kUploadPiece;
      int got = reader(piece, ask, readerContext);
      if (got <= 0) return false;
      if (got > ask) got = ask;
      if (!SendAll(conn, piece, got)) return false;
      done += got;
      m_results.bytesSent += static_cast<uint64_t>(got);
      PaceSend(done, uploadStart);
    }
  } else if (reader) {
    // One send per chunk: the size line goes in front of the data, the CRLF
    // after it.
    constexpr int kFront = 10;
    uint8_t frame[kFront + kChunkedPiece + 2];
    for (;;) {
      int got = reader(frame + kFront, kChunkedPiece, readerContext);
      if (got < 0) return false;
      if (got == 0) {
        if (!SendAll(conn, "0\r\n\r\n", 5)) return false;
        m_results.bytesSent += 5;
        break;
      }
      if (got > kChunkedPiece) got = kChunkedPiece;
      char size[kFront];
      int sizeLength = snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(got));
      std::memcpy(frame + kFront - sizeLength, size, static_cast<size_t>(sizeLength));
      std::memcpy(frame + kFront + got, "\r\n", 2);
      if (!SendAll(conn, frame + kFront - sizeLength, sizeLength + got + 2)) return false;
      m_results.bytesSent += static_cast<uint64_t>(sizeLength + got + 2);
    }
  } else if (body && bodyLength > 0) {
    if (options.onTrace) options.onTrace(0, static_cast<const uint8_t*>(body), bodyLength, options.traceUser);
    const auto* bytes = static_cast<const uint8_t*>(body);
    uint64_t bodyStart = MonotonicMs();
    for (int off = 0; off < bodyLength;) {
      int piece = bodyLength - off < kUploadPiece ? bodyLength - off : kUploadPiece;
      if (!SendAll(conn, bytes + off, piece)) return false;
      off += piece;
      PaceSend(off, bodyStart);
    }
    m_results.bytesSent += static_cast<uint64_t>(bodyLength);
  }
  return true;
}

bool ZHttpClient::PerformPlain(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                               ZHttpUploadReader reader, void* readerContext, const char* contentType,
                               ZHttpResponse* response, uint32_t timeoutMs) {
  ZHttpRequestScope scope(this, timeoutMs);
  if (options.httpsOnly) {
    NoteFailure(kHttpErrorRefused, kHttpHttpsOnlyText);
    return false;
  }
  m_exchange.reusedConnection = 0;
  m_exchange.receivedAny = 0;
  if (ExchangePlain(method, url, body, bodyLength, reader, readerContext, contentType, response, timeoutMs)) {
    return scope.Finish(true);
  }
  if (!m_exchange.reusedConnection || reader || m_exchange.receivedAny || (HasDeadline() && WaitMs(0) <= 1))
    return scope.Finish(false);
  // A kept connection the server closed meanwhile: once more on a new one.
  DropPooledConnections(m_exchange.connHost, m_exchange.connPort);
  ClosePlainConnection();
  if (EnsurePool()) m_conns.pool->bypass = 1;
  response->Reset();
  m_exchange.reusedConnection = 0;
  m_exchange.receivedAny = 0;
  m_results.lastError = 0;
  m_results.lastErrorText = ZString();
  bool ok = ExchangePlain(method, url, body, bodyLength, reader, readerContext, contentType, response, timeoutMs);
  if (m_conns.pool) m_conns.pool->bypass = 0;
  return scope.Finish(ok);
}

// The request head (Host carries the port unless it is 80; an IPv6 literal
// goes in brackets), then the body unless a final answer came while waiting
// for 100-continue (*sentBody false). False when a step failed; the caller
// closes the connection.
bool ZHttpClient::SendPlainRequest(ZAsyncSocket* conn, const char* method, const char* requestTarget,
                                   const ZHttpRequestUrl& url, const RequestBody& b, uint64_t start,
                                   ZHttpResponse* response, bool* sentBody) {
  *sentBody = true;
  char hostValue[kHostValueMax + 1];
  int hostLength = FormatHostValue(hostValue, sizeof hostValue, url.host, url.port, 80);
  if (hostLength <= 0 || hostLength > kHostValueMax) return false;
  bool hasBody = b.reader != nullptr || (b.bytes && b.length > 0);
  ZHttpHeadStart lines(method, requestTarget, hostValue, options.userAgent.Data(), options.extraHeaders);
  if (hasBody) lines.SetBody(b.contentType, b.reader ? static_cast<long long>(options.uploadLength) : b.length, false);
  lines.connection = options.keepAlive ? "keep-alive" : "close";
  bool expect = options.expectContinue && hasBody && !HeaderBlockHasLine(options.extraHeaders, "expect:");
  ZHttpHeadBuffer head;
  int n = FormatPlainHead(*this, &head, lines, url.host, url.target, expect);
  if (n == 0) {
    // As on the TLS path: 56 for a head that does not fit.
    NoteFailure(kHttpErrorRecv, "the request head does not fit its buffer");
    return false;
  }

  response->preTransferMs = static_cast<int32_t>(MonotonicMs() - start);
  if (options.onTrace) options.onTrace(1, reinterpret_cast<const uint8_t*>(head.bytes), n, options.traceUser);
  int sent = conn->Send(head.bytes, n);
  SecureZero(head.bytes, static_cast<size_t>(head.capacity));
  if (sent != n) {
    NoteFailure(kHttpErrorSend, "sending the request head failed");
    return false;
  }
  m_results.bytesSent += static_cast<uint64_t>(n);

  if (expect) {
    int status = AwaitContinue(conn, options.expectContinueWaitMs);
    if (status < 0) {
      NoteFailure(kHttpErrorRecv, "the connection failed while waiting for 100 Continue");
      return false;
    }
    if (status >= 200) *sentBody = false;
  }
  if (!*sentBody || SendPlainBody(conn, b.bytes, b.length, b.reader, b.readerContext)) return true;
  NoteFailure(kHttpErrorSend, "sending the request body failed");
  return false;
}

bool ZHttpClient::ExchangePlain(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                                ZHttpUploadReader reader, void* readerContext, const char* contentType,
                                ZHttpResponse* response, uint32_t timeoutMs) {
  if (!loop || !method || !response) return false;
  if (options.httpsOnly) {
    NoteFailure(kHttpErrorRefused, kHttpHttpsOnlyText);
    return false;
  }
  m_results.lastError = 0;
  if (!CheckMethodAndContentType(method, contentType)) return false;
  m_exchange.preReadCount = 0;
  uint64_t start = MonotonicMs();

  if (!url.parsed || url.https) {
    NoteFailure(kHttpErrorUrlMalformed, kHttpUrlMalformedText);
    return false;
  }
  const ZString& host = url.host;
  const ZString& target = url.target;
  const char* requestTarget = target.Data();

  uint32_t ct = options.connectTimeoutMs > 0 ? static_cast<uint32_t>(options.connectTimeoutMs) : timeoutMs / 2;
  // Under the request's deadline a receive waits for what it leaves, not
  // for a share of the time-out fixed in advance.
  uint32_t rt = HasDeadline() ? 0 : (ct < timeoutMs ? timeoutMs - ct : timeoutMs);

  // The connection's key is the route's far end: the SOCKS proxies reach
  // host:port itself, an HTTP proxy is the connection and gets the whole URL
  // as the target.
  ZHttpProxyRoute route(this, url, ZHttpProxyRoute::kTcpRoutes);
  if (route.AbsoluteTarget()) requestTarget = url.text.Data();
  const ZString& keyHost = route.PeerHost();
  uint16_t keyPort = route.PeerPort();
  m_exchange.connHost = keyHost;
  m_exchange.connPort = keyPort;
  m_trustKey = TrustKey();

  if (m_conns.plainConn && !options.keepAlive) ClosePlainConnection();
  if (options.keepAlive) SwapPlainConnection(keyHost, keyPort);
  m_exchange.reusedConnection = m_conns.plainConn ? 1 : 0;
  WatchConnection(m_conns.plainConn, nullptr);

  ZAsyncSocket* conn = m_conns.plainConn;
  bool privateConn = false;
  // Every failure from here on closes the connection of this exchange.
  auto fail = [&]() {
    if (privateConn) {
      Unwatch(conn);
      conn->Close();
      delete conn;
    } else {
      ClosePlainConnection();
    }
    return false;
  };
  if (!conn) {
    conn = route.OpenPlain(ct, response);
    if (!conn) return false;
    if (options.keepAlive) {
      m_conns.plainConn = conn;
      m_conns.plainConnHost = keyHost;
      m_conns.plainConnPort = keyPort;
      m_conns.plainConnTrust = m_trustKey;
    } else {
      privateConn = true;
    }
  }

  bool sendBody = true;
  RequestBody payload{body, bodyLength, reader, readerContext, contentType};
  if (!SendPlainRequest(conn, method, requestTarget, url, payload, start, response, &sendBody)) {
    return fail();
  }

  ZHttpReadOutcome outcome;
  ZHttpByteSource source;
  source.recv = SocketRecv;
  source.context = conn;
  if (!ReadPlainResponse(source, response, method, rt, start, MonotonicMs(), &outcome)) {
    // What the reader did not name: the same numbers as over TLS.
    if (!m_exchange.receivedAny) {
      NoteFailure(kHttpErrorNothingReceived, kHttpNothingReceivedText);
    } else {
      NoteFailure(kHttpErrorRecv, "the connection failed or ended before the response's end");
    }
    return fail();
  }
  m_results.requestCount++;
  StoreResponseCookies(*response, host.Data(), target.Data(), false);
  bool decoded = outcome.toOnData || DecodeResponseBody(response);

  if (privateConn) {
    Unwatch(conn);
    conn->Close();
    delete conn;
  } else if (!options.keepAlive || response->MustClose() || outcome.aborted || response->truncated ||
             outcome.endedByClose || !sendBody) {
    // A body announced and never sent leaves the server's framing unknown.
    ClosePlainConnection();
  }
  if (response->truncated && !outcome.aborted) {
    if (m_results.lastError == 0) m_results.lastError = kHttpErrorPartialBody;
    if (m_results.lastError == kHttpErrorPartialBody) NotePartialBody(*response);
    return false;
  }
  return decoded;
}

}  // namespace zulvar
