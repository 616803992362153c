// ZHttpClient: the asynchronous HTTP client. It holds the user's options
// (options, a ZHttpClientOptions value), the connections it keeps open, its
// cookie jar, HSTS table and Alt-Svc cache, and the state of the exchange
// running now (private), and answers requests with a ZHttpResponse.
//
// Every request operation runs inside a coroutine of a ZScheduler on the
// client's loop, on the loop's thread: connects, sends, receives and pacing
// sleeps suspend the coroutine (the scheduler's ZWaitRecord protocol). One
// request at a time per client.
//
// Failures are false results with lastError holding the transfer error
// number (kHttpError*, never 0) and lastErrorText the reason.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Http/ZContentDecoding.h"
#include "ZClasses/Http/ZCookieJar.h"
#include "ZClasses/Http/ZHstsStore.h"
#include "ZClasses/Http/ZHttpClientOptions.h"
#include "ZClasses/Http/ZHttpResponse.h"
#include "ZClasses/Tls/ZTlsConfig.h"

namespace zulvar {

class ZEventLoop;
class ZAsyncSocket;
class ZAltSvcCache;
class ZTlsClient;
class ZTlsSessionCache;
struct ZTlsClientKey;
class ZHttp2Connection;
struct ZHttp2SharedState;
struct ZHttp2Request;
struct ZHttp2Event;
struct ZHttpConnectionPool;
struct ZHttpRequestClock;
struct ZHttpRequestUrl;

// The ALPN list offered when http2Mode is not 0.
extern const char* const kAlpnProtocols[2];

// Transfer error numbers (lastError).
constexpr int kHttpErrorRefused = 1;           // scheme refused, unreadable response framing
constexpr int kHttpErrorUrlMalformed = 3;      // the URL (or a redirect's Location) cannot be used
constexpr int kHttpErrorHostNotResolved = 6;
constexpr int kHttpErrorConnect = 7;
constexpr int kHttpErrorPartialBody = 18;      // body shorter than announced
constexpr int kHttpErrorNoMemory = 27;
constexpr int kHttpErrorTimedOut = 28;
constexpr int kHttpErrorTlsHandshake = 35;
constexpr int kHttpErrorBadRequest = 43;        // the request cannot be formed: a method or content type unfit to send
constexpr int kHttpErrorBind = 45;
constexpr int kHttpErrorNothingReceived = 52;
constexpr int kHttpErrorSend = 55;
constexpr int kHttpErrorRecv = 56;
constexpr int kHttpErrorPeerVerify = 60;
constexpr int kHttpErrorBadContentEncoding = 61;  // a listed coding unknown, damaged or past the body limit
constexpr int kHttpErrorBodyTooLarge = 63;        // the body passed the client's limit (http and https alike)
constexpr int kHttpErrorBadTrustAnchor = 77;      // an own trust anchor holds nothing usable
constexpr int kHttpErrorPinMismatch = 90;
constexpr int kHttpErrorCertStatus = 91;

// The reason of 52 on every path: the connection ended (or was cut) before
// a byte of the response came.
constexpr char kHttpNothingReceivedText[] = "the connection ended before any response byte";

// The reason of a transfer error number where no step said more (0 and
// unknown numbers: the empty text).
const char* HttpErrorReason(int error);
// Why a URL (or a redirect's target) was refused.
constexpr char kHttpUrlMalformedText[] =
    "URL malformed: it needs http:// or https://, a host of at most 255 bytes, no user part, a port of 1 to 65535, "
    "and no space, control byte or DEL";
// Why httpsOnly refused a request.
constexpr char kHttpHttpsOnlyText[] = "httpsOnly refuses a plain http URL";

// The largest body kept in memory when maxBodyBytes is not set. A body
// handed to onData is not bounded by it; maxBodyBytes replaces it.
constexpr int64_t kHttpDefaultMaxBodyBytes = 64LL * 1024 * 1024;

// Reads the body of a streamed upload: bytes produced (<= capacity), 0 at
// the end, negative on failure.
using ZHttpUploadReader = int (*)(uint8_t* buffer, int capacity, void* context);

// Where the plain response reader takes its bytes from: the connection, or
// a buffer in the fuzz target. Same results as ZAsyncSocket::Recv.
struct ZHttpByteSource {
  int (*recv)(void* context, void* buffer, int capacity, uint32_t timeoutMs) = nullptr;
  void* context = nullptr;
};

// What the plain reader leaves for the connection decision.
struct ZHttpReadOutcome {
  bool aborted = false;        // onHeaders or onData said stop
  bool endedByClose = false;   // the body ran to the end of the connection
  bool toOnData = false;       // the body went to onData
};

// The state of one exchange (one request and its response on one
// connection): reset when the exchange starts, read by its steps, never by
// the client's user.
struct ZHttpExchangeState {
  ZByteArray preRead;  // bytes read while waiting for 100, read first by the response reader
  int32_t preReadCount = 0;
  uint8_t receivedAny = 0;   // a byte of the response came (no retry after that)
  uint64_t firstByteAt = 0;  // MonotonicMs of the first byte, 0 before
  uint8_t reusedConnection = 0;
  // The connection key (host and port connected to) of a plain exchange,
  // for the stale-connection retry.
  ZString connHost;
  uint16_t connPort = 0;
};

// The connections a client keeps between requests: the current plain and
// TLS ones (with the origin each was opened for), the HTTP/2 engine on the
// TLS one, the record coroutines share it through, and the pool of parked
// connections. Owned and closed by the client.
struct ZHttpConnections {
  ZTlsClient* tlsConn = nullptr;
  ZString tlsConnHost;
  uint16_t tlsConnPort = 0;
  // The trust key (ZHttpClient::TrustKey) the TLS connection was made
  // under: it carries a request only under the same key.
  ZString tlsConnTrust;
  ZHttp2Connection* http2Conn = nullptr;
  ZHttp2SharedState* http2Shared = nullptr;
  ZAsyncSocket* plainConn = nullptr;
  ZString plainConnHost;
  uint16_t plainConnPort = 0;
  ZString plainConnTrust;  // the route's key (TrustKey) it was opened under
  ZHttpConnectionPool* pool = nullptr;
};

// What the client's requests came to: counters over its life, and the
// error of the last request.
struct ZHttpClientResults {
  uint64_t requestCount = 0;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  int32_t lastError = 0;
  // Why the last request failed where a text says more than lastError (the
  // deadline, the body limit, a redirect refused); "" otherwise.
  ZString lastErrorText;
};

class ZHttpClient {
 public:
  using HeadersCallback = ZHttpHeadersCallback;
  using DataCallback = ZHttpDataCallback;
  using TraceCallback = ZHttpTraceCallback;
  using ProgressCallback = ZHttpProgressCallback;

  explicit ZHttpClient(ZEventLoop* loop);
  ~ZHttpClient();
  ZHttpClient(const ZHttpClient&) = delete;
  ZHttpClient& operator=(const ZHttpClient&) = delete;

  // What the user decides; the client's steps read it.
  ZHttpClientOptions options;

  // The cookie jar (cookiesEnabled sends and fills it).
  ZCookieJar& Cookies() { return cookieJar; }
  // The Alt-Svc alternatives learned, or null before the first one.
  const ZAltSvcCache* AltSvc() const { return altSvc; }
  // The client made its own resumption cache (no shared one given).
  bool HasOwnSessionCache() const { return sessionCache != nullptr; }
  // Part of a client certificate is kept (SetClientCertificate).
  bool HasClientCertificate() const { return clientCertSet != 0 || clientKey != nullptr; }
  // What the requests came to (read only; the client's steps write it).
  const ZHttpClientResults& Results() const { return m_results; }
  // Records a transfer error number of the current request (kHttpError*).
  void NoteError(int32_t error) { m_results.lastError = error; }
  // Records why the current request failed: the number when none is set
  // yet, the text when none is. Every failure of a request ends with a text:
  // where no step wrote one, the request's scope writes the number's
  // reason (HttpErrorReason).
  void NoteFailure(int32_t error, const char* text) {
    if (m_results.lastError == 0) m_results.lastError = error;
    if (m_results.lastErrorText.IsEmpty() && text) m_results.lastErrorText = ZString(text);
  }

  // The last plain exchange ran on a connection kept from an earlier one.
  bool ReusedConnection() const { return m_exchange.reusedConnection != 0; }

  // For the reader and head helpers of the client's own files: the current
  // exchange received bytes (no silent retry after this); the first call of
  // a TLS exchange sets its first-byte time; what a wait of at most bound
  // ms (0: no bound) may take under the request's deadline
  // (ZHttpRequestClock.h: what the deadline leaves, at least 1 ms, else
  // bound); the text of a request target over kHttpMaxRequestTarget.
  void NoteReceived() { m_exchange.receivedAny = 1; }
  void NoteFirstByte();
  uint32_t WaitMs(uint32_t bound);
  void NoteTargetTooLong();

  // Appends line + CRLF to extraHeaders; false (nothing added) for null,
  // empty, or a byte below 0x20 other than TAB, or 0x7F.
  bool AddHeader(const char* line);
  // Ignored under the same conditions as AddHeader.
  void SetUserAgent(const char* text);

  // GET with redirects (maxRedirects). True when a response was received.
  bool Get(const char* url, ZHttpResponse* response, uint32_t timeoutMs);
  // One POST, no redirects; a negative length counts as no body.
  bool Post(const char* url, const void* body, int length, const char* contentType, ZHttpResponse* response,
            uint32_t timeoutMs);
  bool PostTls(const char* url, const void* body, int length, const char* contentType, ZHttpResponse* response,
               uint32_t timeoutMs);
  // The request driver: HSTS upgrade, httpsOnly, path choice, redirects.
  bool Perform(const char* method, const char* url, const void* body, int bodyLength, ZHttpUploadReader reader,
               void* readerContext, int64_t uploadLen, const char* contentType, ZHttpResponse* response,
               uint32_t timeoutMs);
  bool IsHstsHost(const char* host) const;
  void NoteHsts(const char* host, int64_t maxAge, bool includeSubDomains);
  // Undoes the response's content codings (decodeContent) within the body
  // limit. False, with lastError 61 and the reason in lastErrorText, when a
  // coding is unknown, does not decode or passes the limit; the body then
  // stays as received and contentEncoding keeps the list.
  bool DecodeResponseBody(ZHttpResponse* response);
  void StoreResponseCookies(const ZHttpResponse& response, const char* host, const char* path, bool secure);

  void ClosePooledConnections();
  void CloseTlsConnection();
  void ClosePlainConnection();
  void ClearClientCertificate();
  // Keeps a copy of the DER chain and of the key (clientKey, wiped and freed
  // by ClearClientCertificate) for the TLS connections made from now on;
  // closes the connections already open and drops the own resumption
  // tickets (ClearClientCertificate too). False (nothing kept) for an empty
  // chain, a key of type 0 or no memory.
  bool SetClientCertificate(const uint8_t* chain, int length, const ZTlsClientKey& key);
  ZAltSvcCache* GetAltSvcCache();

 private:
  friend struct ZHttpRequestClock;
  friend class ZHttpProxyRoute;
  friend class ZHttpRequestScope;
  // Tests and fuzz targets reach the steps below through this one struct
  // (tests/Http/ZHttpClientTestAccess.h).
  friend struct ZHttpClientTestAccess;

  ZEventLoop* loop;

  // May the redirect from current to next be followed? Strips credential
  // lines from extraHeaders for a cross-origin hop.
  bool CheckRedirect(const ZHttpRequestUrl& current, const ZHttpRequestUrl& next);
  // Bytes already taken from the connection that the next response read
  // consumes before receiving (an interim answer's surplus; the fuzz
  // targets' pre-read bytes).
  void PreloadResponseBytes(const uint8_t* bytes, int count);
  // The coroutine runs a request with a deadline.
  bool HasDeadline();
  // The method is a token and the content type (null: none) holds no
  // control byte; else false with lastError 43 and the reason.
  bool CheckMethodAndContentType(const char* method, const char* contentType);
  // The connection the current request uses now, for the watchdog; null
  // clears it. Unwatch forgets an object about to be freed, in every clock.
  void WatchConnection(ZAsyncSocket* socket, ZTlsClient* tls);
  void Unwatch(const void* connection);
  // The limit of a body kept in memory (maxBodyBytes, else the default); 0
  // for a body handed to onData without maxBodyBytes.
  int64_t BodyLimit(bool toOnData) const;
  // Records the text of a body over limit.
  void NoteBodyLimit(int64_t limit);
  // A response head whose Content-Length cannot be read: 1 and its text, on
  // every path (the head was at fault, not the connection).
  void NoteBadContentLength();

  // The plain HTTP/1.1 path: one retry of a stale kept connection.
  bool PerformPlain(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                    ZHttpUploadReader reader, void* readerContext, const char* contentType, ZHttpResponse* response,
                    uint32_t timeoutMs);
  bool ExchangePlain(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                     ZHttpUploadReader reader, void* readerContext, const char* contentType, ZHttpResponse* response,
                     uint32_t timeoutMs);
  // The TLS path: one https request over HTTP/1.1, directly, through a
  // SOCKS or HTTP proxy or a connect-to override.
  bool PerformTls(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                  ZHttpUploadReader reader, void* readerContext, const char* contentType, ZHttpResponse* response,
                  uint32_t timeoutMs);
  bool PerformViaTlsProxy(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                          const char* contentType, ZHttpResponse* response, uint32_t timeoutMs);
  bool LookupConnectTo(const char* host, uint16_t port, ZString* outHost, uint16_t* outPort) const;

  // Steps after the request went out: response head, body, completion
  // numbers. startMs and uploadEndMs are MonotonicMs times.
  bool ReadPlainResponse(ZHttpByteSource source, ZHttpResponse* response, const char* method, uint32_t recvTimeoutMs,
                         uint64_t startMs, uint64_t uploadEndMs, ZHttpReadOutcome* outcome);
  // Waits up to waitMs for an interim answer on a plain connection: the
  // status of the head found (bytes kept in preRead), 0 when none came in
  // time, negative when the connection failed.
  int AwaitContinue(ZAsyncSocket* socket, uint32_t waitMs);
  // The same on a TLS connection: the status of the head found (-1 when its
  // first line has none), 0 when nothing came in time, negative when the
  // connection failed.
  int AwaitContinue(ZTlsClient* tls, uint32_t waitMs);
  // One HTTP/1.1 response from a TLS connection: head (interim heads
  // skipped), body by its framing, the body decoded. *mustClose (when given)
  // says the connection must not carry another request.
  bool ReadHttp1Response(ZTlsClient* tls, ZHttpResponse* response, uint32_t timeoutMs, bool* mustClose,
                         const char* method);
  // The reader over any byte source with ZTlsClient::Read's results (the
  // fuzz target feeds a buffer).
  bool ReadHttp1ResponseFrom(ZHttpByteSource source, ZHttpResponse* response, uint32_t timeoutMs, bool* mustClose,
                             const char* method);
  // The client's resumption cache for a new TLS connection, or null.
  ZTlsSessionCache* TlsSessionCache();
  // Parks the current TLS connection when it belongs to another origin and
  // takes a parked one of host:port (unless the pool is bypassed).
  void SwapTlsConnection(const ZString& host, uint16_t port);
  void PaceSend(int64_t sent, uint64_t startMs);
  void PaceReceive(int64_t received, uint64_t startMs);

  // HTTP/2 (ZHttp2Exchange.cpp, ZHttp2Request.cpp). The client's shared
  // record of its HTTP/2 connection, created on first use; null when out of
  // memory (the request then runs without sharing).
  ZHttp2SharedState* SharedHttp2State();
  // One request over HTTP/2 on tls: the client's engine when tls is tlsConn,
  // else a temporary one.
  bool PerformHttp2(ZTlsClient* tls, const char* method, const char* host, uint16_t port, const char* path,
                    const void* body, int bodyLength, const char* contentType, ZHttpResponse* response,
                    uint32_t timeoutMs);
  // Runs the records until each is finished (this coroutine reads the
  // connection, or sleeps while another one does): true when all succeeded.
  bool RunHttp2Exchange(ZTlsClient* tls, ZHttp2Connection* connection, ZHttp2Request** records, int count,
                        uint32_t timeoutMs);
  // Submits what the stream limit allows, sends bodies within the windows and
  // writes the engine's output: false only when a write failed.
  bool PumpHttp2(ZTlsClient* tls, ZHttp2Connection* connection, ZHttp2SharedState* shared);
  // The record's header list handed to the engine: the stream id, or 0.
  int32_t SubmitHttp2Request(ZHttp2Connection* connection, ZHttp2Request* record);
  // Finishes a record whose stream ended (or failed) into its response and
  // wakes its owner after its last record; nothing for a finished record.
  void CompleteHttp2Request(ZHttp2SharedState* shared, ZHttp2Request* record, bool success, int error);
  // The reason of a body cut short: before its announced length, or
  // (contentLength negative) a TLS connection ended without close_notify.
  void NotePartialBody(const ZHttpResponse& response);
  // The reason of an HTTP/2 body longer than its Content-Length.
  void NoteOverlongBody(const ZHttpResponse& response);
  // The reason of an HTTP/2 failure the server caused into lastErrorText,
  // unless one is there: "HTTP/2: what, stream N", or with the code of its
  // GOAWAY or RST_STREAM, "HTTP/2: what NAME (0xC), stream N".
  void NoteHttp2Failure(const char* what, int32_t stream);
  void NoteHttp2Failure(const char* what, uint32_t code, int32_t stream);
  // Fails every record still in the list: error, or when 0, 56 after
  // something was received (or the record's head came), else 52.
  void FailHttp2Requests(ZHttp2SharedState* shared, int error, bool received);
  void DispatchHttp2Event(ZHttp2Connection* connection, ZHttp2SharedState* shared, ZHttp2Event* event,
                          int recordCount);

  // The HTTPS path's HTTP/2 decision points (ZHttpTlsHttp2.cpp). Sleeps
  // while another coroutine opens a connection to host:port.
  void AwaitHttp2Connecting(ZHttp2SharedState* shared, const ZString& host, uint16_t port);
  // Another coroutine reads the shared connection or has requests on it.
  bool Http2SharedBusy(const ZHttp2SharedState* shared) const;
  // An h2 alternative for host:port that differs from the origin.
  bool LookupAltSvcRoute(const ZString& host, uint16_t port, ZString* altHost, uint16_t* altPort) const;
  struct Http2BranchArgs {
    const char* method;
    const ZString& host;
    uint16_t port;
    const char* path;
    const void* body;
    int bodyLength;
    const char* contentType;
    uint32_t timeoutMs;
    uint64_t start;
    ZHttp2SharedState* shared;
    bool reused;
    bool h2Allowed;
    bool mayReuse;
    bool retried;
    bool ownsConnecting;
  };
  static constexpr int kHttp2BranchOk = 0;
  static constexpr int kHttp2BranchFailed = 1;
  static constexpr int kHttp2BranchRetry = 2;
  // Adopts tls as the current connection where it may carry more requests,
  // creates its engine, releases the connecting claim, runs the request and
  // keeps or closes the connection (a retry leaves that to the caller).
  int RunHttp2Branch(ZTlsClient* tls, const Http2BranchArgs& args, ZHttpResponse* response);

  // Connection pool.
  bool EnsurePool();
  int AcquirePoolSlot();
  void SwapPlainConnection(const ZString& host, uint16_t port);
  void DropPooledConnections(const ZString& host, uint16_t port);

  // The clock of the coroutine running now, or null.
  ZHttpRequestClock* CurrentClock();
  // The request driver's hops (Perform without its deadline scope).
  bool PerformHops(const char* method, const char* url, const void* body, int bodyLength, ZHttpUploadReader reader,
                   void* readerContext, int64_t uploadLen, const char* contentType, ZHttpResponse* response,
                   uint32_t timeoutMs);
  bool PostHops(const char* url, const void* body, int length, const char* contentType, ZHttpResponse* response,
                uint32_t timeoutMs);
  // PerformTls and PerformViaTlsProxy without their deadline scopes.
  bool TlsRequest(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                  ZHttpUploadReader reader, void* readerContext, const char* contentType, ZHttpResponse* response,
                  uint32_t timeoutMs);
  bool ViaTlsProxyRequest(const char* method, const ZHttpRequestUrl& url, const void* body, int bodyLength,
                          const char* contentType, ZHttpResponse* response, uint32_t timeoutMs);
  // The client's TLS settings for a new TLS connection, rebuilt from the
  // options: the origin's (verification, pins, client certificate, tickets,
  // ALPN), or with forProxy those of the TLS connection to the HTTP proxy.
  // Kept in the client, so they outlive every connection made with them.
  const ZTlsConfig& ConfigureTls(bool forProxy);
  // A digest (hex) of every option that decides whether a TLS connection or
  // ticket may be trusted: the verification switches, the anchors, the
  // pins, the status requirement, the client certificate and the route
  // (proxies, their own verification, connect-to overrides). Connections
  // and tickets are kept under it and serve only requests with the same key.
  ZString TrustKey() const;
  // Every own trust anchor (options.trustAnchors) can anchor a chain; else
  // false with lastError 77 and the reason naming the anchor.
  bool CheckOwnTrustAnchors();
  // A failed TLS connection's text into lastErrorText.
  void NoteTlsFailure(ZTlsClient* tls);
  // A new TLS connection to url's origin by its route (ZHttpProxyRoute),
  // its timings in response; null with lastError set when it failed. The
  // connecting claim (*ownsConnecting) is released on failure and when the
  // connection will not carry HTTP/2.
  ZTlsClient* OpenTlsConnection(const ZHttpRequestUrl& url, uint32_t timeoutMs, ZHttp2SharedState* shared,
                                bool* ownsConnecting, ZHttpResponse* response);
  // Takes the kept connection to host:port when it may serve (true), else
  // closes the current one unless other coroutines use it, claiming the
  // HTTP/2 connect for this coroutine where nobody else holds it.
  bool ChooseTlsConnection(const ZString& host, uint16_t port, ZHttp2SharedState* shared, bool mayReuse, bool keep,
                           bool* ownsConnecting);
  // What a request sends after its head: a body held in memory, or a
  // streamed upload read by reader (options.uploadLength bytes, or chunked
  // when that is negative).
  struct RequestBody {
    const void* bytes;
    int length;
    ZHttpUploadReader reader;
    void* readerContext;
    const char* contentType;
  };
  // One try of an https request over HTTP/1.1 on a chosen connection.
  struct TlsAttempt {
    const char* method;
    const ZHttpRequestUrl& url;
    const char* path;
    RequestBody body;
    uint32_t timeoutMs;
    uint64_t start;
    bool keep;      // the connection may carry further requests
    bool reused;    // it is the kept connection (tlsConn)
    bool mayRetry;  // a stale kept connection may be replaced once
  };
  static constexpr int kTlsAttemptOk = 0;
  static constexpr int kTlsAttemptFailed = 1;
  static constexpr int kTlsAttemptRetry = 2;           // the head could not be written
  static constexpr int kTlsAttemptRetryAfterRead = 3;  // nothing of a response came
  // The head, the body and the response on tls, then the connection kept or
  // closed; a retry leaves the connection to the caller. lastError set on
  // failure.
  int ExchangeHttp1OverTls(ZTlsClient* tls, const TlsAttempt& attempt, ZHttpResponse* response);
  // The plain request's head and body on conn (ExchangePlain's step); false
  // when a step failed. *sentBody false when a final answer came while
  // waiting for 100-continue.
  bool SendPlainRequest(ZAsyncSocket* conn, const char* method, const char* requestTarget, const ZHttpRequestUrl& url,
                        const RequestBody& body, uint64_t start, ZHttpResponse* response, bool* sentBody);
  // After the head went out: waits for 100-continue when asked, then sends
  // the body unless a final answer came first (*sentBody false). 0, or the
  // transfer error.
  int SendAfterTlsHead(ZTlsClient* tls, bool expect, const void* body, int bodyLength, ZHttpUploadReader reader,
                       void* readerContext, bool* sentBody);
  // After an HTTP/1.1 exchange on tls: keeps it as the current connection
  // when it stays (and is new), else closes it (reused: the current one).
  void KeepOrCloseTls(ZTlsClient* tls, bool reused, bool stays, const ZString& host, uint16_t port);
  // What a TLS answer teaches the client: HSTS, Alt-Svc, cookies.
  void NoteTlsAnswer(const ZHttpResponse& response, const ZString& host, uint16_t port, const char* path);
  int SendTlsBody(ZTlsClient* tls, const void* body, int bodyLength, ZHttpUploadReader reader, void* readerContext);
  bool SendPlainBody(ZAsyncSocket* conn, const void* body, int bodyLength, ZHttpUploadReader reader,
                     void* readerContext);
  // Frees the TLS connection, session cache and HTTP/2 shared record.
  void ReleaseTlsState();
  // Frees the client's own resumption cache (its tickets wiped); a caller's
  // shared cache is left alone.
  void DropOwnSessionCache();

  // What the client learns and keeps for its requests: cookies, HSTS,
  // Alt-Svc alternatives, its own resumption tickets; and the client
  // certificate (SetClientCertificate).
  ZCookieJar cookieJar;
  ZHstsStore hsts;
  ZAltSvcCache* altSvc = nullptr;
  ZTlsSessionCache* sessionCache = nullptr;
  uint8_t clientCertSet = 0;
  ZByteArray clientCertChain;
  ZTlsClientKey* clientKey = nullptr;
  // What ConfigureTls builds (declared before m_conns: the connections that
  // refer to them go first).
  ZTlsConfig m_tlsConfig;
  ZTlsConfig m_proxyTlsConfig;
  ZHttpConnections m_conns;
  ZHttpExchangeState m_exchange;
  ZHttpClientResults m_results;
  // TrustKey() of the options the running request was started with.
  ZString m_trustKey;
  // One per coroutine running a request (ZHttpRequestClock.h).
  ZHttpRequestClock* m_clocks = nullptr;
};

// Suspends the current coroutine for ms milliseconds on the scheduler's
// timer wait; returns at once outside a coroutine, without a loop or for 0.
void SleepInCoroutine(ZEventLoop* loop, uint32_t ms);
// Tests: when set, every pause SleepInCoroutine is asked for is reported
// here (before it sleeps).
extern void (*g_httpSleepHook)(uint32_t ms);

// Closes and frees the TLS objects of a connection (the TLS path owns their
// types).
void DestroyTlsConnection(ZTlsClient* tls, ZHttp2Connection* http2);

}  // namespace zulvar
