// The HTTPS path with HTTP/1.1: connection choice (current, pooled or new,
// the new one opened by its route, ZHttpProxyRoute), the TLS client's
// configuration, the request head and body, the response, what happens to
// the connection, and one retry of a kept connection that turned out stale.
//
// HTTP/2 is chosen here and run by ZHttpTlsHttp2.cpp and ZHttp2Exchange.cpp.
// PerformViaTlsProxy carries an http:// request to an HTTP proxy that is
// itself reached over TLS.
#include <cstring>
#include <new>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Crypto/ZSha256.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZAltSvcCache.h"
#include "ZClasses/Http/ZHttp2Connection.h"
#include "ZClasses/Http/ZHttp2Request.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpPool.h"
#include "ZClasses/Http/ZHttpProxyRoute.h"
#include "ZClasses/Http/ZHttpRequestClock.h"
#include "ZClasses/Http/ZHttpRequestSetup.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Http/ZHttpTrustAnchor.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"
#include "ZClasses/Tls/ZTlsClient.h"
#include "ZClasses/Tls/ZTlsSessionCache.h"

namespace zulvar {

namespace {

// The request head's room (RequestHeadRoom adds a long target's bytes).
constexpr int kTlsHead = 8192;
// A host of kMaxHttpHostLength (255) bytes followed by ":65535" takes 261, within this limit.
constexpr int kHostValueMax = 299;
constexpr int kUploadPiece = 16384;
constexpr int kChunkPiece = 8192;

// Ends a head of n bytes: the Cookie line (left out when it does not fit),
// the caller's extra header lines, "Expect: 100-continue" when asked and the
// blank line. The cookie is wiped. False when the extra lines, the Expect
// line or the blank line do not fit.
bool FinishTlsHead(ZHttpHeadBuffer* head, int* n, ZString* cookie, const ZString& extraHeaders, bool expect) {
  // put checks nothing itself; a test that the bytes fit must come before each use.
  auto put = [&](const char* bytes, int length) {
    std::memcpy(head->bytes + *n, bytes, static_cast<size_t>(length));
    *n += length;
  };
  const int room = head->capacity;
  // The line adds 10 bytes around the cookie. Testing with 12 also keeps 2 free for the blank
  // line, so when no other lines follow, the cookie cannot make the head fail.
  if (!cookie->IsEmpty() && *n + cookie->Length() + 12 < room) {
    put("Cookie: ", 8);
    put(cookie->Data(), cookie->Length());
    put("\r\n", 2);
  }
  cookie->Wipe();
  if (!extraHeaders.IsEmpty()) {
    // The block is copied as it stands, so it must end in its own CRLF, or the next line would run
    // on from its last header.
    if (*n + extraHeaders.Length() + 2 >= room) return false;
    put(extraHeaders.Data(), extraHeaders.Length());
  }
  if (expect) {
    // 22 bytes for this line and 2 for the blank line after it.
    if (*n + 24 >= room) return false;
    put("Expect: 100-continue\r\n", 22);
  }
  if (*n + 2 >= room) return false;
  put("\r\n", 2);
  return true;
}

// What a TLS request head says besides the client's options.
struct TlsHeadParts {
  // The pointers are borrowed and must stay valid until FormatTlsHead returns.
  const char* method;
  const char* path;
  const char* contentType;
  const char* connection;
  bool hasBody;
  bool fixedBody;  // a block of known length, not a streamed upload
  bool expect;
  int64_t announced;  // the body's length (negative: chunked)
};

// The whole request head of a TLS exchange in head: its length, or 0 when
// it does not fit (or head has no memory). The cookie line is wiped after.
int FormatTlsHead(ZHttpClient& c, ZHttpHeadBuffer* head, const ZString& host, uint16_t port, const TlsHeadParts& p) {
  const ZHttpClientOptions& o = c.options;
  char hostValue[kHostValueMax + 1];
  // 443 is the default port of https; ViaTlsProxyRequest passes 80 for its http URLs.
  FormatHostValue(hostValue, sizeof hostValue, host, port, 443);
  ZHttpHeadStart lines(p.method, p.path, hostValue, o.userAgent.Data(), o.extraHeaders);
  if (p.hasBody) lines.SetBody(p.contentType, static_cast<long long>(p.announced), p.fixedBody);
  lines.connection = p.connection;
  ZString cookie =
      o.cookiesEnabled ? c.Cookies().BuildCookieHeader(host.Data(), p.path, true, SystemUnixSeconds()) : ZString();
  // A result of capacity or more counts as a head that did not fit, and a buffer without memory
  // gives 0. In both cases FinishTlsHead is skipped.
  int n = head->capacity > 0 ? FormatHeadStart(head->bytes, head->capacity, lines) : 0;
  bool ok = n >= 1 && n < head->capacity && FinishTlsHead(head, &n, &cookie, o.extraHeaders, p.expect);
  // FinishTlsHead wipes the cookie when it runs; this covers the case where it was skipped.
  cookie.Wipe();
  return ok ? n : 0;
}

}  // namespace

// Either pointer may be null. The HTTP/2 state goes before the TLS client it ran on.
void DestroyTlsConnection(ZTlsClient* tls, ZHttp2Connection* http2) {
  delete http2;
  if (!tls) return;
  tls->Close();
  delete tls;
}

// These fields describe one connection and are cleared together; a leftover host or trust key
// would describe a connection that is gone. Unwatch comes first, while the pointer is still valid.
void ZHttpClient::CloseTlsConnection() {
  Unwatch(m_conns.tlsConn);
  DestroyTlsConnection(m_conns.tlsConn, m_conns.http2Conn);
  m_conns.tlsConn = nullptr;
  m_conns.http2Conn = nullptr;
  m_conns.tlsConnHost = ZString();
  m_conns.tlsConnPort = 0;
  m_conns.tlsConnTrust = ZString();
}

// Concerns the client's own cache alone; options.sharedSessionCache is not owned here and is left
// as it is. The next TlsSessionCache call makes a new one if it is needed.
void ZHttpClient::DropOwnSessionCache() {
  // The cache's destructor wipes every ticket's secret.
  delete sessionCache;
  sessionCache = nullptr;
}

void ZHttpClient::ReleaseTlsState() {
  // ConfigureTls puts the cache's pointer into the connection's configuration, so the connection
  // is closed before the cache is deleted.
  CloseTlsConnection();
  DropOwnSessionCache();
  delete m_conns.http2Shared;
  m_conns.http2Shared = nullptr;
}

// Stores copies of chain and key. The old certificate is cleared before the arguments are checked,
// so a false return leaves the client without one. For the same reason chain and key must not
// refer to the client's own stored copies, which are gone by then.
bool ZHttpClient::SetClientCertificate(const uint8_t* chain, int length, const ZTlsClientKey& key) {
  ClearClientCertificate();
  if (!chain || length < 1 || key.keyType == kTlsClientKeyNone) return false;
  auto* copy = new (std::nothrow) ZTlsClientKey;
  if (!copy) return false;
  copy->CopyFrom(key);
  ZByteArray bytes(chain, length);
  // A size other than the one asked for means there was no memory for the chain. The key copy is
  // wiped before it is freed.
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
  // ClearClientCertificate closes connections just when a certificate had been set, so those
  // opened without one are still there and are closed here.
  ClosePooledConnections();
  DropOwnSessionCache();
  return true;
}

void ZHttpClient::ClearClientCertificate() {
  // The private key is wiped before its memory is given back.
  if (clientKey) {
    clientKey->Wipe();
    delete clientKey;
  }
  clientKey = nullptr;
  clientCertChain = ZByteArray();
  // With no certificate set, the open connections were made without one and still fit, so they are
  // kept.
  if (clientCertSet) {
    clientCertSet = 0;
    CloseTlsConnection();
    ClosePooledConnections();
    // A resumed session would still carry the certificate's identity.
    DropOwnSessionCache();
  }
}

// Picks the cache for the next connection: none with resumption off, else the shared one, else an
// own one made on first use. Null is a normal answer, and ConfigureTls passes it on.
ZTlsSessionCache* ZHttpClient::TlsSessionCache() {
  if (!options.sessionResumption) return nullptr;
  if (options.sharedSessionCache) return options.sharedSessionCache;
  // When the allocation fails this connection goes without; the next tries
  // again.
  if (!sessionCache) sessionCache = new (std::nothrow) ZTlsSessionCache();
  return sessionCache;
}

// Tries to make the current connection one that matches host, port and m_trustKey, which must be
// up to date. A current one that differs is parked in the pool, then a matching parked one is
// taken out. If none is found, tlsConn ends null and the caller opens a new connection.
void ZHttpClient::SwapTlsConnection(const ZString& host, uint16_t port) {
  if (m_conns.tlsConn && (m_conns.tlsConnPort != port || !SameBytes(m_conns.tlsConnHost, host) ||
                          !SameBytes(m_conns.tlsConnTrust, m_trustKey))) {
    int slot = AcquirePoolSlot();
    // Without a slot the connection is closed rather than left in place, where it would stop the
    // search below.
    if (slot < 0) {
      CloseTlsConnection();
    } else {
      ZHttpPoolSlot& s = m_conns.pool->slots[slot];
      s.socket = nullptr;
      s.tls = m_conns.tlsConn;
      s.http2 = m_conns.http2Conn;
      s.host = m_conns.tlsConnHost;
      s.port = m_conns.tlsConnPort;
      s.trust = m_conns.tlsConnTrust;
      // Starts the idle time that the search below measures.
      s.parkedMs = MonotonicMs();
      // The slot owns the connection now; if it were also left here, it would be freed twice.
      m_conns.tlsConn = nullptr;
      m_conns.http2Conn = nullptr;
      m_conns.tlsConnHost = ZString();
      m_conns.tlsConnPort = 0;
      m_conns.tlsConnTrust = ZString();
    }
  }
  // A connection that is still current here already matches. bypass is set for a retry, which has
  // to open a new connection instead of taking a parked one.
  if (m_conns.tlsConn || !m_conns.pool || m_conns.pool->slotLimit <= 0 || m_conns.pool->bypass) return;
  int limit = m_conns.pool->slotLimit < kHttpPoolSlots ? m_conns.pool->slotLimit : kHttpPoolSlots;
  uint64_t now = MonotonicMs();
  for (int i = 0; i < limit; i++) {
    ZHttpPoolSlot& s = m_conns.pool->slots[i];
    if (!s.tls || s.port != port || !SameBytes(s.host, host) || !SameBytes(s.trust, m_trustKey)) continue;
    // An idleMs of 0 means no limit. With 30000, a connection parked at 1000 is still taken at
    // 31000 and dropped at 31001; the search then goes on with the next slot.
    if (m_conns.pool->idleMs != 0 && now - s.parkedMs > m_conns.pool->idleMs) {
      s.Empty();
      continue;
    }
    m_conns.tlsConn = s.tls;
    m_conns.http2Conn = s.http2;
    m_conns.tlsConnHost = s.host;
    m_conns.tlsConnPort = s.port;
    m_conns.tlsConnTrust = s.trust;
    // Cleared so that the slot no longer owns what the client has just taken.
    s.tls = nullptr;
    s.http2 = nullptr;
    s.host = ZString();
    s.port = 0;
    s.trust = ZString();
    return;
  }
}

// A fingerprint of the settings that decide how a connection's peer is verified and by which route
// it is reached. A kept connection is reused for a request when the keys are equal, so a new
// setting of that kind must be hashed here, or a connection opened under its old value would serve
// requests made under the new one.
ZString ZHttpClient::TrustKey() const {
  // Each field is written with its length, so no two settings give the
  // same byte string.
  ZSha256Context digest;
  Sha256Init(&digest);
  auto number = [&](int64_t v) { Sha256Update(&digest, &v, sizeof v); };
  auto bytes = [&](const void* p, int n) {
    // Without the length, the pair "ab", "c" would hash like the pair "a", "bc".
    number(n);
    if (n > 0) Sha256Update(&digest, p, n);
  };
  auto text = [&](const ZString& s) { bytes(s.Data(), s.Length()); };
  const ZHttpClientOptions& o = options;
  number(o.skipVerify);
  number(o.requireCertStatus);
  text(o.pinnedPublicKeys);
  // Held to 0 to 8, so the key covers the same anchors that ConfigureTls loads.
  int anchors = o.trustAnchorCount < 0 ? 0 : o.trustAnchorCount < 8 ? o.trustAnchorCount : 8;
  number(anchors);
  for (int i = 0; i < anchors; i++) bytes(o.trustAnchors[i].Data(), o.trustAnchors[i].Size());
  number(clientCertSet && clientKey);
  if (clientCertSet && clientKey) bytes(clientCertChain.Data(), clientCertChain.Size());
  text(o.httpProxyHost);
  number(o.httpProxyPort);
  number(o.proxyOverTls);
  number(o.proxySkipVerify);
  text(o.socks5Host);
  number(o.socks5Port);
  text(o.socks5User);
  text(o.socks4Host);
  number(o.socks4Port);
  text(o.socks4UserId);
  number(o.socks4RemoteResolve);
  text(o.connectTo);
  Sha256Final(&digest);
  static const char kHex[] = "0123456789abcdef";
  char hex[64];
  for (int i = 0; i < 32; i++) {
    // The high half comes first: a byte of 0xA7 becomes "a7", and 32 bytes give the 64 characters.
    hex[2 * i] = kHex[digest.state[i] >> 4];
    hex[2 * i + 1] = kHex[digest.state[i] & 15];
  }
  return ZString(hex, 64);
}

// Returns a member that the next call for the same side overwrites. Origin and proxy have one
// each, so setting up one leaves the other as it was. For the origin, m_trustKey must be current,
// as it becomes the session scope.
const ZTlsConfig& ZHttpClient::ConfigureTls(bool forProxy) {
  ZTlsConfig& c = forProxy ? m_proxyTlsConfig : m_tlsConfig;
  // Several settings below are written just under a condition, so without the reset a value from
  // the previous request would stay in force.
  c.Reset();
  c.offerHybridKeyShare = options.hybridKeyShare != 0;
  if (options.cipherSuiteCount >= 1) c.SetCipherSuites(options.cipherSuites, options.cipherSuiteCount);
  c.localBindAddress = options.localAddress;
  c.localBindPort = options.localPort;
  if (forProxy) {
    // The proxy's own connection: the system store and its own verification
    // switch, nothing of the origin's (anchors, pins, client certificate,
    // tickets, ALPN): those vouch for the origin, not for the proxy.
    c.skipVerify = options.proxySkipVerify != 0;
    c.useSystemStore = !options.proxySkipVerify;
    return c;
  }
  // A negative count loads nothing and counts below as having no own anchors.
  int anchors = options.trustAnchorCount < 8 ? options.trustAnchorCount : 8;
  for (int i = 0; i < anchors; i++) c.AddTrustAnchor(options.trustAnchors[i].Data(), options.trustAnchors[i].Size());
  c.sessionCache = TlsSessionCache();
  c.sessionScope = m_trustKey;
  c.skipVerify = options.skipVerify != 0;
  // Own anchors replace the system store: were none of them loaded, an
  // empty own store must refuse, not fall back to the system's.
  c.useSystemStore = !options.skipVerify && anchors <= 0;
  if (!options.pinnedPublicKeys.IsEmpty()) c.SetPinnedPublicKey(options.pinnedPublicKeys.Data());
  c.requireCertificateStatus = options.requireCertStatus != 0;
  // A certificate the TLS client refuses leaves the connection without one;
  // the server decides whether that is enough.
  if (clientCertSet && clientKey) c.SetClientCertificate(clientCertChain.Data(), clientCertChain.Size(), *clientKey);
  if (options.http2Mode != 0) c.SetAlpn(kAlpnProtocols, 2);
  return c;
}

// Stops at the first anchor that cannot be used. Positions in the message count from 1, so index 1
// of three reads "trust anchor 2 of 3". Without own anchors the result is true.
bool ZHttpClient::CheckOwnTrustAnchors() {
  int anchors = options.trustAnchorCount < 8 ? options.trustAnchorCount : 8;
  for (int i = 0; i < anchors; i++) {
    ZString why;
    if (CheckTrustAnchor(options.trustAnchors[i].Data(), options.trustAnchors[i].Size(), &why)) continue;
    char text[160];
    zulvar::snprintf(text, sizeof text, "trust anchor %d of %d cannot be used: %s", i + 1, anchors, why.Data());
    m_results.lastError = kHttpErrorBadTrustAnchor;
    m_results.lastErrorText = ZString(text);
    return false;
  }
  return true;
}

// Reads from tls, so it has to run before KeepOrCloseTls, which may delete it.
void ZHttpClient::NoteTlsFailure(ZTlsClient* tls) {
  // The TLS client's own words (the alert and the check) unless the
  // request's deadline already said why it ended.
  if (m_results.lastErrorText.IsEmpty() && !tls->ErrorText().IsEmpty()) m_results.lastErrorText = tls->ErrorText();
}

// The request body after the head: a streamed upload of known length in
// 16 KiB pieces, one of unknown length in chunks of at most 8192 bytes ended
// by "0\r\n\r\n", or a body held in memory in 16 KiB pieces; sends are
// paced. 0, or the error number of the failure.
int ZHttpClient::SendTlsBody(ZTlsClient* tls, const void* body, int bodyLength, ZHttpUploadReader reader,
                             void* readerContext) {
  if (reader && options.uploadLength >= 0) {
    ZByteArray piece(kUploadPiece);
    if (piece.Size() != kUploadPiece) return kHttpErrorRecv;
    int64_t done = 0;
    uint64_t bodyStart = MonotonicMs();
    while (done < options.uploadLength) {
      int64_t remaining = options.uploadLength - done;
      // An upload of 40000 bytes asks for 16384, 16384 and then 7232.
      int ask = remaining < kUploadPiece ? static_cast<int>(remaining) : kUploadPiece;
      int got = reader(piece.MutableData(), ask, readerContext);
      // The head announced uploadLength bytes, so a reader that ends early is a failure and not
      // the end of the body.
      if (got <= 0) return kHttpErrorRecv;
      // A reader that reports more than it was asked for must not make Write read past the piece.
      if (got > ask) got = ask;
      if (tls->Write(piece.MutableData(), got) != got) return kHttpErrorSend;
      done += got;
      m_results.bytesSent += static_cast<uint64_t>(got);
      PaceSend(done, bodyStart);
    }
  } else if (reader) {
    // Leaves space for the size line in front of the data, so size, data and CRLF go out in one
    // Write without moving the data.
    constexpr int kFront = 16;
    ZByteArray frame(kFront + kChunkPiece + 2);
    if (frame.Size() != kFront + kChunkPiece + 2) return kHttpErrorRecv;
    for (;;) {
      int got = reader(frame.MutableData() + kFront, kChunkPiece, readerContext);
      if (got < 0) return kHttpErrorSend;
      // A chunk of size 0 ends the body on the wire, so it is sent when the reader is finished and
      // at no other time.
      if (got == 0) {
        if (tls->Write(reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 5) != 5) return kHttpErrorSend;
        m_results.bytesSent += 5;
        break;
      }
      if (got > kChunkPiece) got = kChunkPiece;
      char size[kFront];
      int sizeLength = snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(got));
      // The size line is set directly against the data. 8192 bytes give "2000\r\n", 6 long, so the
      // frame starts at offset 10 and is 8200 bytes in all.
      uint8_t* at = frame.MutableData() + kFront - sizeLength;
      std::memcpy(at, size, static_cast<size_t>(sizeLength));
      std::memcpy(frame.MutableData() + kFront + got, "\r\n", 2);
      int total = sizeLength + got + 2;
      if (tls->Write(at, total) != total) return kHttpErrorSend;
      m_results.bytesSent += static_cast<uint64_t>(total);
    }
  } else if (body && bodyLength >= 1) {
    if (options.onTrace) options.onTrace(0, static_cast<const uint8_t*>(body), bodyLength, options.traceUser);
    const auto* bytes = static_cast<const uint8_t*>(body);
    uint64_t bodyStart = MonotonicMs();
    for (int off = 0; off < bodyLength;) {
      int piece = bodyLength - off < kUploadPiece ? bodyLength - off : kUploadPiece;
      if (tls->Write(bytes + off, piece) <= 0) return kHttpErrorSend;
      off += piece;
      PaceSend(off, bodyStart);
    }
    // Counted after the last piece, so a body that fails midway adds nothing, unlike a streamed
    // one, which is counted piece by piece.
    m_results.bytesSent += static_cast<uint64_t>(bodyLength);
  }
  return 0;
}

// Opens a connection by the url's route. If this request holds the connecting mark, it must be
// released on each path, or the coroutines in AwaitHttp2Connecting would go on waiting. That
// happens here when opening fails or HTTP/1.1 follows, and in RunHttp2Branch when HTTP/2 follows.
ZTlsClient* ZHttpClient::OpenTlsConnection(const ZHttpRequestUrl& url, uint32_t timeoutMs, ZHttp2SharedState* shared,
                                           bool* ownsConnecting, ZHttpResponse* response) {
  ZHttpProxyRoute route(this, url, ZHttpProxyRoute::kTcpRoutes);
  ZTlsClient* tls = route.OpenTls(timeoutMs, response);
  if (!tls) {
    if (*ownsConnecting) shared->ReleaseConnecting();
    return nullptr;
  }
  // Mode 2 means HTTP/2 whatever ALPN gave. TlsRequest applies the same rule when it picks the
  // branch, and the two must agree, or the mark would be released by nobody.
  if (*ownsConnecting && !(options.http2Mode == 2 || (options.http2Mode != 0 && SameBytes(tls->GetAlpn(), "h2")))) {
    shared->ReleaseConnecting();
    *ownsConnecting = false;
  }
  return tls;
}

// Settles what happens to tls after an HTTP/1.1 exchange and takes it over, so the caller must not
// use it afterwards unless it was kept. reused says that tls is the client's current connection.
void ZHttpClient::KeepOrCloseTls(ZTlsClient* tls, bool reused, bool stays, const ZString& host, uint16_t port) {
  if (!stays) {
    // CloseTlsConnection also clears the fields that describe the connection. A new one is not
    // recorded there yet and is closed directly.
    if (reused) {
      CloseTlsConnection();
    } else {
      Unwatch(tls);
      tls->Close();
      delete tls;
    }
    return;
  }
  if (reused) return;
  if (!m_conns.tlsConn) {
    m_conns.tlsConn = tls;
    m_conns.tlsConnHost = host;
    m_conns.tlsConnPort = port;
    m_conns.tlsConnTrust = m_trustKey;
    return;
  }
  // The current place can be taken, since ChooseTlsConnection leaves a busy HTTP/2 connection
  // there. A second connection has no place to stay and is closed.
  Unwatch(tls);
  tls->Close();
  delete tls;
}

// True means tlsConn can carry the request; false tells the caller to open a connection, with
// *ownsConnecting set if this request holds the connecting mark. The wait comes first because it
// yields to other coroutines, which may change tlsConn meanwhile; the state is read after it.
bool ZHttpClient::ChooseTlsConnection(const ZString& host, uint16_t port, ZHttp2SharedState* shared, bool mayReuse,
                                      bool keep, bool* ownsConnecting) {
  AwaitHttp2Connecting(shared, host, port);
  bool busy = Http2SharedBusy(shared);
  // A connection that other requests are still using is left alone, here and below, even if it
  // does not fit this one.
  if (m_conns.http2Conn && m_conns.http2Conn->closed && !busy) CloseTlsConnection();
  if (mayReuse && !busy) SwapTlsConnection(host, port);
  // With keep false an HTTP/1.1 connection does not qualify, but an HTTP/2 one does, since
  // h2Allowed can hold without keep-alive.
  if (mayReuse && m_conns.tlsConn && m_conns.tlsConnPort == port && SameBytes(m_conns.tlsConnHost, host) &&
      SameBytes(m_conns.tlsConnTrust, m_trustKey) && (keep || m_conns.http2Conn)) {
    return true;
  }
  // Claims the opening, so later requests for the same host and port wait in AwaitHttp2Connecting
  // instead of opening a second connection.
  if (shared && !shared->connecting && !shared->readerActive && !shared->requestsHead) {
    shared->connecting = 1;
    shared->host = host;
    shared->port = port;
    *ownsConnecting = true;
  }
  if (!busy) CloseTlsConnection();
  return false;
}

// With expect, the body waits for the server's word. A status of 200 or more is already the final
// answer: the body stays unsent, the result is 0 so that the answer gets read, and *sentBody false
// makes ExchangeHttp1OverTls give up the connection. A status from 0 to 199 lets the body go out.
int ZHttpClient::SendAfterTlsHead(ZTlsClient* tls, bool expect, const void* body, int bodyLength,
                                  ZHttpUploadReader reader, void* readerContext, bool* sentBody) {
  *sentBody = true;
  if (expect) {
    int status = AwaitContinue(tls, options.expectContinueWaitMs);
    if (status < 0) return kHttpErrorRecv;
    if (status >= 200) {
      *sentBody = false;
      return 0;
    }
  }
  return SendTlsBody(tls, body, bodyLength, reader, readerContext);
}

bool ZHttpClient::PerformTls(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                             ZHttpUploadReader reader, void* readerContext, const char* contentType,
                             ZHttpResponse* response, uint32_t timeoutMs) {
  ZHttpRequestScope scope(this, timeoutMs);
  return scope.Finish(
      TlsRequest(method, url, body, bodyLength, reader, readerContext, contentType, response, timeoutMs));
}

// Runs the checks, computes the trust key, then goes through rounds of choosing or opening a
// connection and making one exchange on it. HTTP/2 ends through RunHttp2Branch, HTTP/1.1 through
// ExchangeHttp1OverTls. Both ask for a retry just while retried is false, so the loop runs at most
// twice.
bool ZHttpClient::TlsRequest(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                             ZHttpUploadReader reader, void* readerContext, const char* contentType,
                             ZHttpResponse* response, uint32_t timeoutMs) {
  if (!response) return false;
  response->Reset();
  m_results.lastError = 0;
  if (!loop || !method || !CheckMethodAndContentType(method, contentType)) return false;
  uint64_t start = MonotonicMs();
  m_results.requestCount++;
  m_exchange.preReadCount = 0;
  // An earlier request that failed after its retry can have left bypass set.
  if (m_conns.pool) m_conns.pool->bypass = 0;
  m_exchange.receivedAny = 0;
  m_exchange.firstByteAt = 0;
  if (!url.parsed || !url.https) {
    NoteFailure(kHttpErrorUrlMalformed, kHttpUrlMalformedText);
    return false;
  }
  // Before any connection: an anchor that loads nothing must not leave
  // verification to the system store.
  if (!CheckOwnTrustAnchors()) return false;
  // Needed before a connection is chosen, which compares it, and before ConfigureTls, which uses
  // it as the session scope.
  m_trustKey = TrustKey();
  const ZString& host = url.host;
  uint16_t port = url.port;
  const char* path = url.target.IsEmpty() ? "/" : url.target.Data();

  // Nothing here can rewind a reader for a second attempt, so a streamed upload gets a new
  // connection, HTTP/1.1 and "Connection: close".
  bool keep = options.keepAlive && !reader;
  bool h2Allowed = options.http2Mode != 0 && (options.keepAlive || !options.http2RequiresKeepAlive) && !reader;
  bool mayReuse = keep || h2Allowed;
  ZHttp2SharedState* shared = options.http2Mode != 0 && !reader ? SharedHttp2State() : nullptr;
  bool retried = false;

  for (;;) {
    // Choosing the connection.
    bool ownsConnecting = false;
    bool reused = ChooseTlsConnection(host, port, shared, mayReuse, keep, &ownsConnecting);
    ZTlsClient* tls = reused ? m_conns.tlsConn : nullptr;
    WatchConnection(nullptr, tls);
    // A kept connection the server closed meanwhile: once more on a new one.
    auto beginRetry = [&](bool afterRead) {
      // Other kept connections to this host may be just as stale, so they are dropped too, and
      // bypass makes the next round open a new one. The first attempt's error is cleared so that
      // it does not show after a second one that succeeds.
      retried = true;
      DropPooledConnections(host, port);
      if (EnsurePool()) m_conns.pool->bypass = 1;
      CloseTlsConnection();
      m_results.lastError = 0;
      m_results.lastErrorText = ZString();
      // Reading may have filled part of the response and left bytes of the old connection behind.
      // After a failed write of the head, nothing was read.
      if (afterRead) {
        m_exchange.preReadCount = 0;
        response->Reset();
      }
    };

    if (!tls) {
      tls = OpenTlsConnection(url, timeoutMs, shared, &ownsConnecting, response);
      if (!tls) return false;
    }

    if (options.http2Mode != 0 && !reader &&
        (options.http2Mode == 2 || (m_conns.http2Conn && tls == m_conns.tlsConn) || SameBytes(tls->GetAlpn(), "h2"))) {
      Http2BranchArgs args{method, host, port, path, body, bodyLength, contentType, timeoutMs, start, shared,
                           reused, h2Allowed, mayReuse, retried, ownsConnecting};
      int outcome = RunHttp2Branch(tls, args, response);
      if (outcome == kHttp2BranchRetry) {
        beginRetry(true);
        continue;
      }
      if (m_conns.pool) m_conns.pool->bypass = 0;
      return outcome == kHttp2BranchOk;
    }

    // The last value permits a retry for a kept connection alone; one opened just now has had no
    // time to go stale.
    TlsAttempt attempt{method, url, path, {body, bodyLength, reader, readerContext, contentType},
                       timeoutMs, start, keep, reused, reused && !retried && keep};
    int outcome = ExchangeHttp1OverTls(tls, attempt, response);
    if (outcome == kTlsAttemptRetry || outcome == kTlsAttemptRetryAfterRead) {
      beginRetry(outcome == kTlsAttemptRetryAfterRead);
      continue;
    }
    if (outcome == kTlsAttemptFailed) return false;
    break;
  }

  response->totalMs = static_cast<int32_t>(MonotonicMs() - start);
  NoteTlsAnswer(*response, host, port, path);
  if (m_conns.pool) m_conns.pool->bypass = 0;
  return true;
}

// Carries one HTTP/1.1 request and its answer over tls. KeepOrCloseTls has settled the connection
// before each return except the two retry results; on those tls is the client's current
// connection, and beginRetry closes it.
int ZHttpClient::ExchangeHttp1OverTls(ZTlsClient* tls, const TlsAttempt& a, ZHttpResponse* response) {
  const RequestBody& b = a.body;
  // The request head.
  bool hasBody = b.reader != nullptr || (b.bytes && b.length >= 1);
  // A caller that put its own Expect line into extraHeaders gets neither a second line nor the
  // wait for the server's word.
  bool expect = options.expectContinue && hasBody && !HeaderBlockHasLine(options.extraHeaders, "expect:");
  int room = RequestHeadRoom(kTlsHead, a.path);
  if (room < 0) NoteTargetTooLong();
  ZHttpHeadBuffer head;
  head.Allocate(room);
  int64_t announced = b.reader ? options.uploadLength : b.length;
  const char* connection = a.keep ? "keep-alive" : "close";
  TlsHeadParts parts{a.method, a.path, b.contentType, connection, hasBody, !b.reader, expect, announced};
  int n = FormatTlsHead(*this, &head, a.url.host, a.url.port, parts);
  if (n < 1) {
    KeepOrCloseTls(tls, a.reused, false, a.url.host, a.url.port);
    // Set just when still 0, so a more exact reason noted earlier is kept. The failures below do
    // the same.
    if (m_results.lastError == 0) m_results.lastError = kHttpErrorRecv;
    return kTlsAttemptFailed;
  }

  // Sending.
  response->preTransferMs = static_cast<int32_t>(MonotonicMs() - a.start);
  if (options.onTrace) options.onTrace(1, reinterpret_cast<const uint8_t*>(head.bytes), n, options.traceUser);
  int written = tls->Write(reinterpret_cast<const uint8_t*>(head.bytes), n);
  // The head holds the cookie and the caller's header lines, so it is wiped before the result is
  // looked at; a failed write then leaves none of it in the buffer.
  SecureZero(head.bytes, static_cast<size_t>(head.capacity));
  if (written != n) {
    if (a.mayRetry) return kTlsAttemptRetry;
    NoteTlsFailure(tls);
    KeepOrCloseTls(tls, a.reused, false, a.url.host, a.url.port);
    if (m_results.lastError == 0) m_results.lastError = kHttpErrorSend;
    return kTlsAttemptFailed;
  }
  m_results.bytesSent += static_cast<uint64_t>(n);

  bool sendBody = true;
  int code = SendAfterTlsHead(tls, expect, b.bytes, b.length, b.reader, b.readerContext, &sendBody);
  // A failure while sending the body is not retried, even on a kept connection.
  if (code != 0) {
    NoteTlsFailure(tls);
    KeepOrCloseTls(tls, a.reused, false, a.url.host, a.url.port);
    if (m_results.lastError == 0) m_results.lastError = code;
    return kTlsAttemptFailed;
  }

  // The response and the connection's fate.
  bool mustClose = false;
  if (!ReadHttp1Response(tls, response, a.timeoutMs, &mustClose, a.method)) {
    // An answer that has begun shows that the connection was not stale, so it is not retried. Nor
    // is there a second attempt when a deadline is set and WaitMs(0) gives 1 or less.
    if (a.mayRetry && !m_exchange.receivedAny && !b.reader && !(HasDeadline() && WaitMs(0) <= 1)) {
      return kTlsAttemptRetryAfterRead;
    }
    if (m_results.lastError == 0) m_results.lastError = kHttpErrorRecv;
    KeepOrCloseTls(tls, a.reused, false, a.url.host, a.url.port);
    return kTlsAttemptFailed;
  }
  if (m_exchange.firstByteAt != 0) response->firstByteMs = static_cast<int32_t>(m_exchange.firstByteAt - a.start);
  int status = response->status;
  // Without one of these the body ends where the server closes, so the connection cannot carry
  // another request. Answers to HEAD and those with status 1xx, 204 or 304 have no body, whatever
  // their headers say.
  bool knownEnd = response->contentLength >= 0 || response->chunked || std::strcmp(a.method, "HEAD") == 0 ||
                  status == 204 || status == 304 || (status >= 100 && status <= 199);
  // A body announced and never sent leaves the server's framing unknown.
  bool stays = a.keep && knownEnd && sendBody && !mustClose && !response->MustClose() && !response->truncated;
  KeepOrCloseTls(tls, a.reused, stays, a.url.host, a.url.port);
  return kTlsAttemptOk;
}

// Records what a completed HTTP/1.1 answer says about later requests. ParseResponseHeaders does
// not store Alt-Svc, so its first line is looked up in the raw headers.
void ZHttpClient::NoteTlsAnswer(const ZHttpResponse& response, const ZString& host, uint16_t port, const char* path) {
  if (response.hstsMaxAge > 0) NoteHsts(host.Data(), response.hstsMaxAge, response.hstsIncludeSubDomains != 0);
  if (options.altSvcEnabled) {
    ZString value;
    response.FindHeader(&value, "Alt-Svc");
    if (!value.IsEmpty()) {
      ZAltSvcCache* cache = GetAltSvcCache();
      if (cache) cache->Store(host.Data(), port, value.Data(), SystemUnixSeconds());
    }
  }
  StoreResponseCookies(response, host.Data(), path, true);
}

bool ZHttpClient::PerformViaTlsProxy(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                                     const char* contentType, ZHttpResponse* response, uint32_t timeoutMs) {
  ZHttpRequestScope scope(this, timeoutMs);
  return scope.Finish(ViaTlsProxyRequest(method, url, body, bodyLength, contentType, response, timeoutMs));
}

bool ZHttpClient::ViaTlsProxyRequest(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                                     const char* contentType, ZHttpResponse* response, uint32_t timeoutMs) {
  if (!response) return false;
  response->Reset();
  m_results.lastError = 0;
  // The way from the proxy to the origin is plain HTTP, so httpsOnly refuses the request although
  // the link to the proxy is encrypted.
  if (options.httpsOnly) {
    NoteFailure(kHttpErrorRefused, kHttpHttpsOnlyText);
    return false;
  }
  m_results.requestCount++;
  uint64_t start = MonotonicMs();
  if (!loop || !method || !CheckMethodAndContentType(method, contentType)) return false;
  if (!url.parsed || url.https) {
    NoteFailure(kHttpErrorUrlMalformed, kHttpUrlMalformedText);
    return false;
  }
  const ZString& host = url.host;
  const ZString& target = url.target;
  uint16_t port = url.port;
  uint32_t ct = options.connectTimeoutMs > 0 ? static_cast<uint32_t>(options.connectTimeoutMs) : timeoutMs / 2;
  // With a timeout of 30000 and no connect timeout, ct and rt are 15000 each. A connect timeout of
  // 40000 is not below the whole, so rt is 30000 instead of an unsigned difference that wraps.
  uint32_t rt = HasDeadline() ? 0 : (ct < timeoutMs ? timeoutMs - ct : timeoutMs);

  ZHttpProxyRoute route(this, url, ZHttpProxyRoute::kAnyRoute);
  if (route.kind() != ZHttpProxyRoute::kHttpProxyOverTls) {
    m_results.lastError = kHttpErrorConnect;
    return false;
  }
  ZTlsClient* tls = route.OpenTls(ct, response);
  if (!tls) return false;
  // Closed and freed on every way out.
  struct Owner {
    ZHttpClient* client;
    ZTlsClient* tls;
    // Unwatch and Close need a live client, so the delete comes last.
    ~Owner() {
      client->Unwatch(tls);
      tls->Close();
      delete tls;
    }
  } owner{this, tls};

  char hostValue[kHostValueMax + 1];
  FormatHostValue(hostValue, sizeof hostValue, host, port, 80);
  ZHttpHeadStart lines(method, url.text.Data(), hostValue, options.userAgent.Data(), options.extraHeaders);
  if (body && bodyLength >= 1) lines.SetBody(contentType, bodyLength, true);
  // Cookies are chosen by the origin's host and path, although the request travels to the proxy.
  ZString cookie = options.cookiesEnabled
                       ? cookieJar.BuildCookieHeader(host.Data(), target.Data(), false, SystemUnixSeconds())
                       : ZString();
  int room = RequestHeadRoom(kTlsHead, url.text.Data());
  if (room < 0) NoteTargetTooLong();
  ZHttpHeadBuffer head;
  head.Allocate(room);
  int n = head.capacity > 0 ? FormatHeadStart(head.bytes, head.capacity, lines) : 0;
  if (n < 1 || n >= head.capacity) {
    // FinishTlsHead, which wipes the cookie otherwise, is not reached on this path.
    cookie.Wipe();
    return false;
  }
  if (!FinishTlsHead(&head, &n, &cookie, options.extraHeaders, false)) return false;
  int written = tls->Write(reinterpret_cast<const uint8_t*>(head.bytes), n);
  SecureZero(head.bytes, static_cast<size_t>(head.capacity));
  if (written != n) {
    m_results.lastError = kHttpErrorSend;
    return false;
  }
  m_results.bytesSent += static_cast<uint64_t>(n);
  if (body && bodyLength >= 1) {
    const auto* bytes = static_cast<const uint8_t*>(body);
    uint64_t bodyStart = MonotonicMs();
    for (int off = 0; off < bodyLength;) {
      int piece = bodyLength - off < kUploadPiece ? bodyLength - off : kUploadPiece;
      // The head announced bodyLength bytes, so a short write ends the request as a failure.
      if (tls->Write(bytes + off, piece) != piece) {
        m_results.lastError = kHttpErrorSend;
        return false;
      }
      off += piece;
      PaceSend(off, bodyStart);
    }
    m_results.bytesSent += static_cast<uint64_t>(bodyLength);
  }
  // Required by ReadHttp1Response but not looked at afterwards, since owner closes the connection
  // in any case.
  bool mustClose = false;
  if (!ReadHttp1Response(tls, response, rt, &mustClose, method)) {
    if (m_results.lastError == 0) m_results.lastError = kHttpErrorRecv;
    return false;
  }
  response->totalMs = static_cast<int32_t>(MonotonicMs() - start);
  StoreResponseCookies(*response, host.Data(), target.Data(), false);
  return true;
}

}  // namespace zulvar
