// The HTTPS path with HTTP/1.1: connection choice (current, pooled or new),
// the TLS client's configuration, the connect route, the request head and
// body, the response, what happens to the connection, and one retry of a
// kept connection that turned out stale.
//
// HTTP/2 is chosen here and run by ZHttpTlsHttp2.cpp and ZHttp2Exchange.cpp.
// PerformViaTlsProxy carries an http:// request to an HTTP proxy that is
// itself reached over TLS.
#include <cstring>
#include <new>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZAltSvcCache.h"
#include "ZClasses/Http/ZHttp2Connection.h"
#include "ZClasses/Http/ZHttp2Request.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpPool.h"
#include "ZClasses/Http/ZHttpRequestClock.h"
#include "ZClasses/Http/ZHttpRequestSetup.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"

namespace zulvar {

namespace {

// The request head's room (RequestHeadRoom adds a long target's bytes).
constexpr int kTlsHead = 8192;
constexpr int kHostValueMax = 299;
constexpr int kUploadPiece = 16384;
constexpr int kChunkPiece = 8192;

// Ends a head of n bytes: the Cookie line (left out when it does not fit),
// the caller's extra header lines, "Expect: 100-continue" when asked and the
// blank line. The cookie is wiped. False when the extra lines, the Expect
// line or the blank line do not fit.
bool FinishTlsHead(ZHttpHeadBuffer* head, int* n, ZString* cookie, const ZString& extraHeaders, bool expect) {
  auto put = [&](const char* bytes, int length) {
    std::memcpy(head->bytes + *n, bytes, static_cast<size_t>(length));
    *n += length;
  };
  const int room = head->capacity;
  if (!cookie->IsEmpty() && *n + cookie->Length() + 12 < room) {
    put("Cookie: ", 8);
    put(cookie->Data(), cookie->Length());
    put("\r\n", 2);
  }
  cookie->Wipe();
  if (!extraHeaders.IsEmpty()) {
    if (*n + extraHeaders.Length() + 2 >= room) return false;
    put(extraHeaders.Data(), extraHeaders.Length());
  }
  if (expect) {
    if (*n + 24 >= room) return false;
    put("Expect: 100-continue\r\n", 22);
  }
  if (*n + 2 >= room) return false;
  put("\r\n", 2);
  return true;
}

}  // namespace

void DestroyTlsConnection(ZTlsClient* tls, ZHttp2Connection* http2) {
  delete http2;
  if (!tls) return;
  tls->Close();
  delete tls;
}

void ZHttpClient::CloseTlsConnection() {
  Unwatch(tlsConn);
  DestroyTlsConnection(tlsConn, http2Conn);
  tlsConn = nullptr;
  http2Conn = nullptr;
  tlsConnHost = ZString();
  tlsConnPort = 0;
}

void ZHttpClient::DropOwnSessionCache() {
  // The cache's destructor wipes every ticket's secret.
  delete sessionCache;
  sessionCache = nullptr;
}

void ZHttpClient::ReleaseTlsState() {
  CloseTlsConnection();
  DropOwnSessionCache();
  delete http2Shared;
  http2Shared = nullptr;
}

bool ZHttpClient::SetClientCertificate(const uint8_t* chain, int length, const ZTlsClientKey& key) {
  ClearClientCertificate();
  if (!chain || length < 1 || key.keyType == kTlsClientKeyNone) return false;
  auto* copy = new (std::nothrow) ZTlsClientKey;
  if (!copy) return false;
  copy->CopyFrom(key);
  ZByteArray bytes(chain, length);
  if (bytes.Size() != length) {
    copy->Wipe();
    delete copy;
    return false;
  }
  clientKey = copy;
  clientCertChain = bytes;
  clientCertSet = 1;
  // Connections made without the certificate must not carry later requests,
  // nor may a ticket of theirs be resumed in its place.
  CloseTlsConnection();
  ClosePooledConnections();
  DropOwnSessionCache();
  return true;
}

void ZHttpClient::ClearClientCertificate() {
  if (clientKey) {
    clientKey->Wipe();
    delete clientKey;
  }
  clientKey = nullptr;
  clientCertChain = ZByteArray();
  if (clientCertSet) {
    clientCertSet = 0;
    CloseTlsConnection();
    ClosePooledConnections();
    // A resumed session would still carry the certificate's identity.
    DropOwnSessionCache();
  }
}

ZTlsSessionCache* ZHttpClient::TlsSessionCache() {
  if (!sessionResumption) return nullptr;
  if (sharedSessionCache) return sharedSessionCache;
  // When the allocation fails this connection goes without; the next tries
  // again.
  if (!sessionCache) sessionCache = new (std::nothrow) ZTlsSessionCache();
  return sessionCache;
}

void ZHttpClient::SwapTlsConnection(const ZString& host, uint16_t port) {
  if (tlsConn && (tlsConnPort != port || !SameBytes(tlsConnHost, host))) {
    int slot = AcquirePoolSlot();
    if (slot < 0) {
      CloseTlsConnection();
    } else {
      ZHttpPoolSlot& s = pool->slots[slot];
      s.socket = nullptr;
      s.tls = tlsConn;
      s.http2 = http2Conn;
      s.host = tlsConnHost;
      s.port = tlsConnPort;
      s.parkedMs = MonotonicMs();
      tlsConn = nullptr;
      http2Conn = nullptr;
      tlsConnHost = ZString();
      tlsConnPort = 0;
    }
  }
  if (tlsConn || !pool || pool->slotLimit <= 0 || pool->bypass) return;
  int limit = pool->slotLimit < kHttpPoolSlots ? pool->slotLimit : kHttpPoolSlots;
  uint64_t now = MonotonicMs();
  for (int i = 0; i < limit; i++) {
    ZHttpPoolSlot& s = pool->slots[i];
    if (!s.tls || s.port != port || !SameBytes(s.host, host)) continue;
    if (pool->idleMs != 0 && now - s.parkedMs > pool->idleMs) {
      s.Empty();
      continue;
    }
    tlsConn = s.tls;
    http2Conn = s.http2;
    tlsConnHost = s.host;
    tlsConnPort = s.port;
    s.tls = nullptr;
    s.http2 = nullptr;
    s.host = ZString();
    s.port = 0;
    return;
  }
}

void ZHttpClient::ConfigureTls(ZTlsClient* tls, bool forProxy) {
  tls->offerHybridKeyShare = hybridKeyShare != 0;
  if (cipherSuiteCount >= 1) tls->SetCipherSuites(cipherSuites, cipherSuiteCount);
  tls->localBindAddress = localAddress;
  tls->localBindPort = localPort;
  int anchors = trustAnchorCount < 8 ? trustAnchorCount : 8;
  for (int i = 0; i < anchors; i++) tls->AddTrustAnchor(trustAnchors[i].Data(), trustAnchors[i].Size());
  if (forProxy) {
    // The proxy's own connection: its verification switch, nothing of the
    // origin's (pins, client certificate, tickets, ALPN).
    tls->SetSkipVerify(proxySkipVerify != 0);
    tls->SetUseSystemStore(!proxySkipVerify);
    return;
  }
  tls->sessionCache = TlsSessionCache();
  tls->SetSkipVerify(skipVerify != 0);
  tls->SetUseSystemStore(!skipVerify);
  if (!pinnedPublicKeys.IsEmpty()) tls->SetPinnedPublicKey(pinnedPublicKeys.Data());
  if (requireCertStatus) tls->requireCertificateStatus = true;
  // A certificate the TLS client refuses leaves the connection without one;
  // the server decides whether that is enough.
  if (clientCertSet && clientKey) tls->SetClientCertificate(clientCertChain.Data(), clientCertChain.Size(), *clientKey);
  if (http2Mode != 0) tls->SetAlpn(kAlpnProtocols, 2);
}

void ZHttpClient::NoteTlsFailure(ZTlsClient* tls) {
  // The TLS client's own words (the alert and the check) unless the
  // request's deadline already said why it ended.
  if (lastErrorText.IsEmpty() && !tls->ErrorText().IsEmpty()) lastErrorText = tls->ErrorText();
}

bool ZHttpClient::ConnectTlsRoute(ZTlsClient* tls, const ZString& host, uint16_t port, uint32_t waitMs) {
  ZString overrideHost;
  uint16_t overridePort = 0;
  auto orNull = [](const ZString& text) { return text.IsEmpty() ? nullptr : text.Data(); };
  // The proxies carry the handshake for the request's host, which stays the
  // name the certificate is checked against.
  if (!socks5Host.IsEmpty()) {
    return tls->ConnectViaSocks5(host.Data(), port, socks5Host.Data(), socks5Port, orNull(socks5User),
                                 orNull(socks5Password), waitMs);
  }
  if (!socks4Host.IsEmpty()) {
    return tls->ConnectViaSocks4(host.Data(), port, socks4Host.Data(), socks4Port, socks4UserId.Data(),
                                 socks4RemoteResolve != 0, waitMs);
  }
  if (!httpProxyHost.IsEmpty()) {
    return tls->ConnectViaHttpProxy(host.Data(), port, httpProxyHost.Data(), httpProxyPort,
                                    orNull(httpProxyAuthorization), waitMs);
  }
  if (LookupConnectTo(host.Data(), port, &overrideHost, &overridePort) ||
      LookupAltSvcRoute(host, port, &overrideHost, &overridePort)) {
    return tls->ConnectTo(overrideHost.Data(), overridePort, host.Data(), waitMs);
  }
  return tls->Connect(host.Data(), port, waitMs);
}

// The request body after the head: a streamed upload of known length in
// 16 KiB pieces, one of unknown length in chunks of at most 8192 bytes ended
// by "0\r\n\r\n", or a body held in memory in 16 KiB pieces; sends are
// paced. 0, or the error number of the failure.
int ZHttpClient::SendTlsBody(ZTlsClient* tls, const void* body, int bodyLength, ZHttpUploadReader reader,
                             void* readerContext) {
  if (reader && uploadLength >= 0) {
    ZByteArray piece(kUploadPiece);
    if (piece.Size() != kUploadPiece) return kHttpErrorRecv;
    int64_t done = 0;
    uint64_t bodyStart = MonotonicMs();
    while (done < uploadLength) {
      int64_t remaining = uploadLength - done;
      int ask = remaining < kUploadPiece ? static_cast<int>(remaining) : kUploadPiece;
      int got = reader(piece.MutableData(), ask, readerContext);
      if (got <= 0) return kHttpErrorRecv;
      if (got > ask) got = ask;
      if (tls->Write(piece.MutableData(), got) != got) return kHttpErrorSend;
      done += got;
      bytesSent += static_cast<uint64_t>(got);
      PaceSend(done, bodyStart);
    }
  } else if (reader) {
    constexpr int kFront = 16;
    ZByteArray frame(kFront + kChunkPiece + 2);
    if (frame.Size() != kFront + kChunkPiece + 2) return kHttpErrorRecv;
    for (;;) {
      int got = reader(frame.MutableData() + kFront, kChunkPiece, readerContext);
      if (got < 0) return kHttpErrorSend;
      if (got == 0) {
        if (tls->Write(reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 5) != 5) return kHttpErrorSend;
        bytesSent += 5;
        break;
      }
      if (got > kChunkPiece) got = kChunkPiece;
      char size[kFront];
      int sizeLength = snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(got));
      uint8_t* at = frame.MutableData() + kFront - sizeLength;
      std::memcpy(at, size, static_cast<size_t>(sizeLength));
      std::memcpy(frame.MutableData() + kFront + got, "\r\n", 2);
      int total = sizeLength + got + 2;
      if (tls->Write(at, total) != total) return kHttpErrorSend;
      bytesSent += static_cast<uint64_t>(total);
    }
  } else if (body && bodyLength >= 1) {
    if (onTrace) onTrace(0, static_cast<const uint8_t*>(body), bodyLength, traceUser);
    const auto* bytes = static_cast<const uint8_t*>(body);
    uint64_t bodyStart = MonotonicMs();
    for (int off = 0; off < bodyLength;) {
      int piece = bodyLength - off < kUploadPiece ? bodyLength - off : kUploadPiece;
      if (tls->Write(bytes + off, piece) <= 0) return kHttpErrorSend;
      off += piece;
      PaceSend(off, bodyStart);
    }
    bytesSent += static_cast<uint64_t>(bodyLength);
  }
  return 0;
}

bool ZHttpClient::PerformTls(const char* method, const char* url, const void* body, int bodyLength,
                             ZHttpUploadReader reader, void* readerContext, const char* contentType,
                             ZHttpResponse* response, uint32_t timeoutMs) {
  ZHttpRequestScope scope(this, timeoutMs);
  return scope.Finish(
      TlsRequest(method, url, body, bodyLength, reader, readerContext, contentType, response, timeoutMs));
}

bool ZHttpClient::TlsRequest(const char* method, const char* url, const void* body, int bodyLength,
                             ZHttpUploadReader reader, void* readerContext, const char* contentType,
                             ZHttpResponse* response, uint32_t timeoutMs) {
  if (!response) return false;
  response->Reset();
  lastError = 0;
  if (!loop || !method || !IsValidMethodAndContentType(method, contentType)) return false;
  uint64_t start = MonotonicMs();
  requestCount++;
  preReadCount = 0;
  if (pool) pool->bypass = 0;
  receivedAny = 0;
  firstByteAt = 0;
  ZString host, target;
  uint16_t port = 443;
  if (!SplitRequestUrl(url, "https://", 443, &host, &port, &target)) return false;
  const char* path = target.IsEmpty() ? "/" : target.Data();

  bool keep = keepAlive && !reader;
  bool h2Allowed = http2Mode != 0 && (keepAlive || !http2RequiresKeepAlive) && !reader;
  bool mayReuse = keep || h2Allowed;
  ZHttp2SharedState* shared = http2Mode != 0 && !reader ? SharedHttp2State() : nullptr;
  const char* connection = keep ? "keep-alive" : "close";
  bool retried = false;
  bool ok = false;

  for (;;) {
    // Choosing the connection.
    AwaitHttp2Connecting(shared, host, port);
    bool busy = Http2SharedBusy(shared);
    if (http2Conn && http2Conn->closed && !busy) CloseTlsConnection();
    bool reused = false;
    bool ownsConnecting = false;
    if (mayReuse && !busy) SwapTlsConnection(host, port);
    if (mayReuse && tlsConn && tlsConnPort == port && SameBytes(tlsConnHost, host) && (keep || http2Conn)) {
      reused = true;
    } else {
      if (shared && !shared->connecting && !shared->readerActive && !shared->requestsHead) {
        shared->connecting = 1;
        shared->host = host;
        shared->port = port;
        ownsConnecting = true;
      }
      if (!busy) CloseTlsConnection();
    }
    ZTlsClient* tls = reused ? tlsConn : nullptr;
    WatchConnection(nullptr, tls);
    auto dropConnection = [&]() {
      if (reused) {
        CloseTlsConnection();
      } else if (tls) {
        Unwatch(tls);
        tls->Close();
        delete tls;
      }
      tls = nullptr;
    };
    auto canRetry = [&]() { return reused && !retried && keep; };
    auto beginRetry = [&](bool afterRead) {
      retried = true;
      DropPooledConnections(host, port);
      if (EnsurePool()) pool->bypass = 1;
      CloseTlsConnection();
      lastError = 0;
      if (afterRead) {
        preReadCount = 0;
        response->Reset();
      }
    };

    if (!tls) {
      tls = new (std::nothrow) ZTlsClient(loop);
      if (!tls) {
        if (ownsConnecting) shared->ReleaseConnecting();
        return false;
      }
      WatchConnection(nullptr, tls);
      ConfigureTls(tls, false);
      uint64_t connectStart = MonotonicMs();
      int oldFamily = SetPreferredAddressFamily(addressFamily);
      // The TLS client waits this long for each of its reads; the watchdog
      // ends a handshake that would run past the deadline in several.
      bool connected = ConnectTlsRoute(tls, host, port, WaitMs(timeoutMs));
      SetPreferredAddressFamily(oldFamily);
      if (!connected) {
        if (ownsConnecting) shared->ReleaseConnecting();
        lastError = tls->errorCode != 0 ? tls->errorCode : kHttpErrorConnect;
        if (lastError == kHttpErrorPeerVerify) response->tlsVerifyError = kHttpErrorPeerVerify;
        NoteTlsFailure(tls);
        Unwatch(tls);
        delete tls;
        return false;
      }
      response->newConnection = 1;
      response->nameLookupMs = static_cast<int32_t>(tls->dnsMs);
      response->connectMs = tls->connectMs;
      response->setupMs = static_cast<int32_t>(MonotonicMs() - connectStart);
      if (ownsConnecting && !(http2Mode == 2 || (http2Mode != 0 && SameBytes(tls->GetAlpn(), "h2")))) {
        shared->ReleaseConnecting();
        ownsConnecting = false;
      }
    }

    if (http2Mode != 0 && !reader &&
        (http2Mode == 2 || (http2Conn && tls == tlsConn) || SameBytes(tls->GetAlpn(), "h2"))) {
      Http2BranchArgs args{method, host, port, path, body, bodyLength, contentType, timeoutMs, start, shared,
                           reused, h2Allowed, mayReuse, retried, ownsConnecting};
      int outcome = RunHttp2Branch(tls, args, response);
      if (outcome == kHttp2BranchRetry) {
        beginRetry(true);
        continue;
      }
      if (pool) pool->bypass = 0;
      return outcome == kHttp2BranchOk;
    }

    // The request head.
    bool hasBody = reader != nullptr || (body && bodyLength >= 1);
    bool expect = expectContinue && hasBody && !HeaderBlockHasLine(extraHeaders, "expect:");
    char hostValue[kHostValueMax + 1];
    FormatHostValue(hostValue, sizeof hostValue, host, port, 443);
    ZHttpHeadStart lines(method, path, hostValue, userAgent.Data(), extraHeaders);
    if (hasBody) lines.SetBody(contentType, reader ? static_cast<long long>(uploadLength) : bodyLength, !reader);
    lines.connection = connection;
    ZString cookie =
        cookiesEnabled ? cookieJar.BuildCookieHeader(host.Data(), path, true, SystemUnixSeconds()) : ZString();
    int room = RequestHeadRoom(kTlsHead, path);
    if (room < 0) NoteTargetTooLong();
    ZHttpHeadBuffer head;
    head.Allocate(room);
    int n = head.capacity > 0 ? FormatHeadStart(head.bytes, head.capacity, lines) : 0;
    auto headFails = [&]() {
      cookie.Wipe();
      dropConnection();
      if (lastError == 0) lastError = kHttpErrorRecv;
      return false;
    };
    if (n < 1 || n >= head.capacity) return headFails();
    if (!FinishTlsHead(&head, &n, &cookie, extraHeaders, expect)) return headFails();

    // Sending.
    response->preTransferMs = static_cast<int32_t>(MonotonicMs() - start);
    if (onTrace) onTrace(1, reinterpret_cast<const uint8_t*>(head.bytes), n, traceUser);
    int written = tls->Write(reinterpret_cast<const uint8_t*>(head.bytes), n);
    SecureZero(head.bytes, static_cast<size_t>(head.capacity));
    if (written != n) {
      if (canRetry()) {
        beginRetry(false);
        continue;
      }
      dropConnection();
      if (lastError == 0) lastError = kHttpErrorSend;
      return false;
    }
    bytesSent += static_cast<uint64_t>(n);

    auto sendFails = [&](int code) {
      dropConnection();
      if (lastError == 0) lastError = code;
      return false;
    };
    bool sendBody = true;
    if (expect) {
      int status = AwaitContinue(tls, expectContinueWaitMs);
      if (status < 0) return sendFails(kHttpErrorRecv);
      if (status >= 200) sendBody = false;
    }
    if (sendBody) {
      int code = SendTlsBody(tls, body, bodyLength, reader, readerContext);
      if (code != 0) return sendFails(code);
    }

    // The response and the connection's fate.
    bool mustClose = false;
    if (!ReadHttp1Response(tls, response, timeoutMs, &mustClose, method)) {
      if (canRetry() && !receivedAny && !reader && !(HasDeadline() && WaitMs(0) <= 1)) {
        beginRetry(true);
        continue;
      }
      if (lastError == 0) lastError = kHttpErrorRecv;
      dropConnection();
      return false;
    }
    if (firstByteAt != 0) response->firstByteMs = static_cast<int32_t>(firstByteAt - start);
    int status = response->status;
    bool knownEnd = response->contentLength >= 0 || response->chunked || std::strcmp(method, "HEAD") == 0 ||
                    status == 204 || status == 304 || (status >= 100 && status <= 199);
    // A body announced and never sent leaves the server's framing unknown.
    bool stays = keep && knownEnd && sendBody && !mustClose && !response->MustClose() && !response->truncated;
    if (stays && !reused) {
      if (!tlsConn) {
        tlsConn = tls;
        tlsConnHost = host;
        tlsConnPort = port;
      } else {
        Unwatch(tls);
        tls->Close();
        delete tls;
      }
    } else if (!stays) {
      dropConnection();
    }
    ok = true;
    break;
  }

  response->totalMs = static_cast<int32_t>(MonotonicMs() - start);
  NoteTlsAnswer(*response, host, port, path);
  if (pool) pool->bypass = 0;
  return ok;
}

void ZHttpClient::NoteTlsAnswer(const ZHttpResponse& response, const ZString& host, uint16_t port, const char* path) {
  if (response.hstsMaxAge > 0) NoteHsts(host.Data(), response.hstsMaxAge, response.hstsIncludeSubDomains != 0);
  if (altSvcEnabled) {
    ZString value;
    response.FindHeader(&value, "Alt-Svc");
    if (!value.IsEmpty()) {
      ZAltSvcCache* cache = GetAltSvcCache();
      if (cache) cache->Store(host.Data(), port, value.Data(), SystemUnixSeconds());
    }
  }
  StoreResponseCookies(response, host.Data(), path, true);
}

bool ZHttpClient::PerformViaTlsProxy(const char* method, const char* url, const void* body, int bodyLength,
                                     const char* contentType, ZHttpResponse* response, uint32_t timeoutMs) {
  ZHttpRequestScope scope(this, timeoutMs);
  return scope.Finish(ViaTlsProxyRequest(method, url, body, bodyLength, contentType, response, timeoutMs));
}

bool ZHttpClient::ViaTlsProxyRequest(const char* method, const char* url, const void* body, int bodyLength,
                                     const char* contentType, ZHttpResponse* response, uint32_t timeoutMs) {
  if (!response) return false;
  response->Reset();
  lastError = 0;
  if (httpsOnly) {
    lastError = kHttpErrorRefused;
    return false;
  }
  requestCount++;
  uint64_t start = MonotonicMs();
  if (!loop || !method || !IsValidMethodAndContentType(method, contentType)) return false;
  ZString host, target;
  uint16_t port = 80;
  if (!SplitRequestUrl(url, "http://", 80, &host, &port, &target)) return false;
  uint32_t ct = connectTimeoutMs > 0 ? static_cast<uint32_t>(connectTimeoutMs) : timeoutMs / 2;
  uint32_t rt = HasDeadline() ? 0 : (ct < timeoutMs ? timeoutMs - ct : timeoutMs);

  ZTlsClient* tls = new (std::nothrow) ZTlsClient(loop);
  if (!tls) return false;
  // Closed and freed on every way out.
  struct Owner {
    ZHttpClient* client;
    ZTlsClient* tls;
    ~Owner() {
      client->Unwatch(tls);
      tls->Close();
      delete tls;
    }
  } owner{this, tls};
  WatchConnection(nullptr, tls);
  ConfigureTls(tls, true);
  uint64_t connectStart = MonotonicMs();
  int oldFamily = SetPreferredAddressFamily(addressFamily);
  bool connected = tls->Connect(httpProxyHost.Data(), httpProxyPort, WaitMs(ct));
  SetPreferredAddressFamily(oldFamily);
  if (!connected) {
    lastError = tls->errorCode != 0 ? tls->errorCode : kHttpErrorConnect;
    if (lastError == kHttpErrorPeerVerify) response->tlsVerifyError = kHttpErrorPeerVerify;
    NoteTlsFailure(tls);
    return false;
  }
  response->newConnection = 1;
  response->connectMs = static_cast<int32_t>(MonotonicMs() - connectStart);

  char hostValue[kHostValueMax + 1];
  FormatHostValue(hostValue, sizeof hostValue, host, port, 80);
  ZHttpHeadStart lines(method, url, hostValue, userAgent.Data(), extraHeaders);
  if (body && bodyLength >= 1) lines.SetBody(contentType, bodyLength, true);
  ZString cookie =
      cookiesEnabled ? cookieJar.BuildCookieHeader(host.Data(), target.Data(), false, SystemUnixSeconds()) : ZString();
  int room = RequestHeadRoom(kTlsHead, url);
  if (room < 0) NoteTargetTooLong();
  ZHttpHeadBuffer head;
  head.Allocate(room);
  int n = head.capacity > 0 ? FormatHeadStart(head.bytes, head.capacity, lines) : 0;
  if (n < 1 || n >= head.capacity) {
    cookie.Wipe();
    return false;
  }
  if (!FinishTlsHead(&head, &n, &cookie, extraHeaders, false)) return false;
  int written = tls->Write(reinterpret_cast<const uint8_t*>(head.bytes), n);
  SecureZero(head.bytes, static_cast<size_t>(head.capacity));
  if (written != n) {
    lastError = kHttpErrorSend;
    return false;
  }
  bytesSent += static_cast<uint64_t>(n);
  if (body && bodyLength >= 1) {
    const auto* bytes = static_cast<const uint8_t*>(body);
    uint64_t bodyStart = MonotonicMs();
    for (int off = 0; off < bodyLength;) {
      int piece = bodyLength - off < kUploadPiece ? bodyLength - off : kUploadPiece;
      if (tls->Write(bytes + off, piece) != piece) {
        lastError = kHttpErrorSend;
        return false;
      }
      off += piece;
      PaceSend(off, bodyStart);
    }
    bytesSent += static_cast<uint64_t>(bodyLength);
  }
  bool mustClose = false;
  if (!ReadHttp1Response(tls, response, rt, &mustClose, method)) {
    if (lastError == 0) lastError = kHttpErrorRecv;
    return false;
  }
  response->totalMs = static_cast<int32_t>(MonotonicMs() - start);
  StoreResponseCookies(*response, host.Data(), target.Data(), false);
  return true;
}

}  // namespace zulvar
