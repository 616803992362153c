/*
 * Front half of the HTTP client: it turns a call into one or more hops and leaves the exchange on
 * the wire to PerformPlain, PerformTls and PerformViaTlsProxy. Get and Perform run PerformHops
 * under a request scope, which upgrades HSTS hosts, applies httpsOnly, picks the path and follows
 * redirects; Post makes a single hop through PostHops. Failures travel as false plus lastError and
 * lastErrorText in m_results. The helpers further down decode bodies, store cookies and record
 * HSTS hosts in state the client keeps between requests, so one client serves one request at a
 * time.
 */
#include "ZClasses/Http/ZHttpClient.h"

#include <new>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Async/ZCoroutine.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Http/ZAltSvcCache.h"
#include "ZClasses/Http/ZHttpPool.h"
#include "ZClasses/Http/ZHttpProxyRoute.h"
#include "ZClasses/Http/ZHttpRequestClock.h"
#include "ZClasses/Http/ZHttpRequestSetup.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Longest max-age recorded for a host: 100 years.
constexpr int64_t kMaxHstsAgeSeconds = 3153600000LL;

// Null and empty lines count as unclean. Bytes from 0x80 up pass, which needs the unsigned cast:
// where char is signed they would be negative and fail the 0x20 test.
bool IsCleanLine(const char* line) {
  if (!line || !*line) return false;
  for (const char* p = line; *p; p++) {
    auto c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Removes every line of headers that begins with one of the credential
// names; a line runs to the next CR or LF with the run of CR and LF after it.
void StripCredentialLines(ZString* headers) {
  ZString kept;
  const char* p = headers->Data();
  int length = headers->Length();
  int pos = 0;
  while (pos < length) {
    int end = pos;
    while (end < length && p[end] != '\r' && p[end] != '\n') end++;
    while (end < length && (p[end] == '\r' || p[end] == '\n')) end++;
    // n includes the line's ending, so a kept line is copied with its own CRLF. With "A:
    // 1\r\nCookie: x\r\n" the first pass takes bytes 0 to 5 and keeps them, the second takes the
    // 11 bytes from 6 and drops them.
    int n = end - pos;
    bool credential = HasHeaderPrefix(p + pos, n, "Authorization:") || HasHeaderPrefix(p + pos, n, "Cookie:") ||
                      HasHeaderPrefix(p + pos, n, "Proxy-Authorization:");
    if (!credential) kept.AppendN(p + pos, n);
    pos = end;
  }
  // Both the old text and the working copy hold header text, so each is wiped rather than just
  // released.
  headers->Wipe();
  *headers = kept;
  kept.Wipe();
}

}  // namespace

ZHttpClient::ZHttpClient(ZEventLoop* l) : loop(l) {}

// The parked connections are closed before the pool record that lists them is deleted. All
// connections must go in this body, because the TLS settings they refer to are members and are
// destroyed after it.
ZHttpClient::~ZHttpClient() {
  ClosePooledConnections();
  delete m_conns.pool;
  m_conns.pool = nullptr;
  delete altSvc;
  altSvc = nullptr;
  ClosePlainConnection();
  ReleaseTlsState();
  ClearClientCertificate();
}

// Null or empty input resets only the count and leaves the old bytes in preRead, so preReadCount
// alone says whether there is something to consume.
void ZHttpClient::PreloadResponseBytes(const uint8_t* bytes, int count) {
  if (count <= 0 || !bytes) {
    m_exchange.preReadCount = 0;
    return;
  }
  m_exchange.preRead = ZByteArray(bytes, count);
  m_exchange.preReadCount = m_exchange.preRead.Size();
}

void ZHttpClient::NoteFirstByte() {
  // Zero stands for "no byte yet", so repeated calls during one exchange keep the first time.
  if (m_exchange.firstByteAt == 0) m_exchange.firstByteAt = MonotonicMs();
}

// The texts have static storage: a caller may keep the pointer and must not free it.
const char* HttpErrorReason(int error) {
  switch (error) {
    case kHttpErrorRefused:
      return "the response's framing cannot be read";
    case kHttpErrorUrlMalformed:
      return kHttpUrlMalformedText;
    case kHttpErrorHostNotResolved:
      return "the host name could not be resolved";
    case kHttpErrorConnect:
      return "the connection could not be made";
    case kHttpErrorPartialBody:
      return "the response body ended before its announced length";
    case kHttpErrorNoMemory:
      return "out of memory";
    case kHttpErrorTimedOut:
      return "the request timed out";
    case kHttpErrorTlsHandshake:
      return "the TLS handshake failed";
    case kHttpErrorBadRequest:
      return "the request cannot be formed";
    case kHttpErrorBind:
      return "the local address could not be bound";
    case kHttpErrorNothingReceived:
      return kHttpNothingReceivedText;
    case kHttpErrorSend:
      return "sending the request failed";
    case kHttpErrorRecv:
      return "receiving the response failed";
    case kHttpErrorPeerVerify:
      return "the server's certificate could not be verified";
    case kHttpErrorBadContentEncoding:
      return "a content coding could not be undone";
    case kHttpErrorBodyTooLarge:
      return "the response body passed the limit";
    case kHttpErrorBadTrustAnchor:
      return "an own trust anchor holds nothing usable";
    case kHttpErrorPinMismatch:
      return "the server's key matches no pin";
    case kHttpErrorCertStatus:
      return "no good certificate status";
    default:
      return "";
  }
}

bool ZHttpClient::CheckMethodAndContentType(const char* method, const char* contentType) {
  if (IsValidMethodAndContentType(method, contentType)) return true;
  // The method is not echoed: it may hold the very control bytes refused.
  bool badMethod = !IsValidMethodAndContentType(method, nullptr);
  // The check was repeated without a content type to learn which argument failed; when both are
  // bad, the method is the one reported.
  NoteFailure(kHttpErrorBadRequest, badMethod ? "the request method must be a token: one or more letters, digits "
                                                "or !#$%&'*+-.^_`|~"
                                              : "the content type holds a control byte");
  return false;
}

// The CRLF is added here and IsCleanLine refuses CR and LF, so one call adds exactly one header
// line and cannot smuggle in a second.
bool ZHttpClient::AddHeader(const char* line) {
  if (!IsCleanLine(line)) return false;
  options.extraHeaders.AppendCStr(line);
  options.extraHeaders.AppendCStr("\r\n");
  return true;
}

void ZHttpClient::SetUserAgent(const char* text) {
  // A refused text leaves the previous user agent in place.
  if (IsCleanLine(text)) options.userAgent = text;
}

bool ZHttpClient::Get(const char* url, ZHttpResponse* response, uint32_t timeoutMs) {
  return Perform("GET", url, nullptr, 0, nullptr, nullptr, -1, nullptr, response, timeoutMs);
}

bool ZHttpClient::Post(const char* url, const void* body, int length, const char* contentType,
                       ZHttpResponse* response, uint32_t timeoutMs) {
  ZHttpRequestScope scope(this, timeoutMs);
  return scope.Finish(PostHops(url, body, length, contentType, response, timeoutMs));
}

// Takes the TLS path for an https URL, or for an http URL whose host is known to HSTS. Everything
// else, a URL that did not parse included, goes to PerformPlain.
bool ZHttpClient::PostHops(const char* url, const void* body, int length, const char* contentType,
                           ZHttpResponse* response, uint32_t timeoutMs) {
  if (!response) return false;
  ZHttpRequestUrl at;
  if (at.Parse(url)) {
    if (at.https) return PerformTls("POST", at, body, length < 0 ? 0 : length, nullptr, nullptr, contentType, response,
                                    timeoutMs);
    if (IsHstsHost(at.host.Data())) {
      ZString upgraded = UpgradeToHttpsUrl(url);
      return PostTls(upgraded.Data(), body, length, contentType, response, timeoutMs);
    }
  }
  response->Reset();
  return PerformPlain("POST", at, body, length < 0 ? 0 : length, nullptr, nullptr, contentType, response, timeoutMs);
}

bool ZHttpClient::PostTls(const char* url, const void* body, int length, const char* contentType,
                          ZHttpResponse* response, uint32_t timeoutMs) {
  ZHttpRequestUrl at;
  at.Parse(url);
  return PerformTls("POST", at, body, length < 0 ? 0 : length, nullptr, nullptr, contentType, response, timeoutMs);
}

bool ZHttpClient::Perform(const char* method, const char* url, const void* body, int bodyLength,
                          ZHttpUploadReader reader, void* readerContext, int64_t uploadLen, const char* contentType,
                          ZHttpResponse* response, uint32_t timeoutMs) {
  // One deadline for every hop and the retry together.
  ZHttpRequestScope scope(this, timeoutMs);
  return scope.Finish(
      PerformHops(method, url, body, bodyLength, reader, readerContext, uploadLen, contentType, response, timeoutMs));
}

// Each pass of the loop sends one hop. It ends with true when an answer is final or its redirect
// is not followed, the response then being that answer, and with false when a hop fails or is
// refused.
bool ZHttpClient::PerformHops(const char* method, const char* url, const void* body, int bodyLength,
                              ZHttpUploadReader reader, void* readerContext, int64_t uploadLen,
                              const char* contentType, ZHttpResponse* response, uint32_t timeoutMs) {
  // A negative length is refused only together with a body; with a null body it passes.
  if (!loop || !method || !url || !response || (body && bodyLength < 0)) {
    NoteFailure(kHttpErrorBadRequest, "the request lacks its loop, method, URL, response record or body length");
    return false;
  }
  // Refused before any connection, whichever path the URL takes.
  if (!CheckMethodAndContentType(method, contentType)) return false;
  // A negative limit sends nothing; reporting that as a response would pass
  // an unfilled record off as an answer.
  if (options.maxRedirects < 0) {
    NoteFailure(kHttpErrorBadRequest, "maxRedirects is negative");
    return false;
  }
  // Credential stripping lasts for the remaining hops of this call only.
  struct Restore {
    ZHttpClient* client;
    ZString saved;
    // Runs on every return below, so lines stripped for a cross-origin hop are back for the next
    // request. It also discards whatever else was changed in extraHeaders during the call.
    ~Restore() {
      client->options.extraHeaders.Wipe();
      client->options.extraHeaders = saved;
      saved.Wipe();
    }
  } restore{this, options.extraHeaders};
  ZString currentMethod(method), type(contentType ? contentType : "");
  // Each URL is taken apart once: the first here, each redirect's target
  // where it is resolved, an HSTS upgrade where it is made.
  ZHttpRequestUrl at;
  at.Parse(url);
  int redirects = 0;
  int32_t redirectSum = 0;
  for (;;) {
    response->Reset();
    // Done on every hop, and before the httpsOnly test, so an http URL of a known HSTS host is
    // upgraded instead of refused.
    if (at.parsed && !at.https && IsHstsHost(at.host.Data())) {
      ZString upgraded = UpgradeToHttpsUrl(at.text.Data());
      at.Parse(upgraded.Data());
    }
    // Tested before the malformed case, so under httpsOnly a URL that does not parse is reported
    // as refused.
    if (options.httpsOnly && !(at.parsed && at.https)) {
      NoteFailure(kHttpErrorRefused, kHttpHttpsOnlyText);
      return false;
    }
    if (!at.parsed) {
      m_results.lastError = kHttpErrorUrlMalformed;
      m_results.lastErrorText = ZString(kHttpUrlMalformedText);
      return false;
    }
    const char* typeArg = type.IsEmpty() ? nullptr : type.Data();
    bool ok;
    if (ZHttpProxyRoute::TakesTlsProxy(options)) {
      if (at.https || reader) {
        NoteFailure(kHttpErrorConnect, "the HTTP proxy over TLS carries plain http requests without a streamed body only");
        return false;
      }
      ok = PerformViaTlsProxy(currentMethod.Data(), at, body, bodyLength, typeArg, response, timeoutMs);
    } else {
      // The upload length reaches the exchange through the options, not as an argument. It is set
      // for each hop and put back to -1 afterwards, whether the hop succeeded or not.
      options.uploadLength = uploadLen;
      ok = at.https ? PerformTls(currentMethod.Data(), at, body, bodyLength, reader, readerContext, typeArg, response,
                                 timeoutMs)
                    : PerformPlain(currentMethod.Data(), at, body, bodyLength, reader, readerContext, typeArg, response,
                                   timeoutMs);
      options.uploadLength = -1;
    }
    if (!ok) return false;
    // Both numbers cover the hops before this answer, because the sum grows only once a redirect
    // is followed. With hops of 40, 60 and 25 ms the last response gets redirectCount 2 and
    // redirectMs 100.
    response->redirectCount = redirects;
    response->redirectMs = redirectSum;
    int s = response->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // The whole Location line: the response's field keeps only its first
    // 1023 bytes, and a cut address is another address.
    ZString location;
    if (redirect) response->FindHeader(&location, "Location");
    // Reaching the limit is not an error: the redirect answer itself is returned. With
    // maxRedirects 0 that is the first one.
    if (!redirect || location.IsEmpty() || redirects >= options.maxRedirects) return true;
    if (s == 307 || s == 308) {
      // 307 and 308 repeat the method and body, but a reader has no way to rewind, so a streamed
      // upload stops here with the redirect answer.
      if (reader) return true;
    } else {
      // The other codes continue as a GET without body, reader or type. These locals stay changed,
      // so a later 307 repeats the GET and not the original request.
      currentMethod = "GET";
      body = nullptr;
      bodyLength = 0;
      reader = nullptr;
      readerContext = nullptr;
      type = ZString();
      uploadLen = -1;
    }
    // Resolved against the URL really requested, after any HSTS upgrade, so a relative Location
    // stays on https.
    ZString nextText = ResolveRedirectTarget(at.text.Data(), location.Data());
    if (nextText.IsEmpty()) return true;
    ZHttpRequestUrl next;
    next.Parse(nextText.Data());
    // This stop is a failure, while an unusable target without httpsOnly, or one CheckRedirect
    // turns down, hands back the redirect answer with true.
    if (options.httpsOnly && !(next.parsed && next.https)) {
      NoteFailure(kHttpErrorRefused, kHttpHttpsOnlyText);
      return false;
    }
    if (!CheckRedirect(at, next)) return true;
    // Must follow CheckRedirect, which compares the two URLs to decide about credentials.
    at = next;
    redirectSum += response->totalMs;
    redirects++;
  }
}

// False means the redirect is not followed: a URL that did not parse, or a step from https down to
// http. A true result may have changed extraHeaders.
bool ZHttpClient::CheckRedirect(const ZHttpRequestUrl& current, const ZHttpRequestUrl& next) {
  if (!current.parsed || !next.parsed) return false;
  if (current.https && !next.https) return false;
  if (options.trustRedirectCredentials) return true;
  // Same origin means equal scheme, port and host, so even http to https on one host loses the
  // credential lines. CompareNoCase gets a bare char pointer, hence the separate length test.
  if (current.https == next.https && current.port == next.port &&
      current.host.CompareNoCase(next.host.Data()) == 0 && current.host.Length() == next.host.Length()) {
    return true;
  }
  // Nothing puts the lines back between hops, so a chain that returns to the first origin goes on
  // without them.
  StripCredentialLines(&options.extraHeaders);
  return true;
}

bool ZHttpClient::IsHstsHost(const char* host) const {
  if (!host || !*host) return false;
  if (options.hstsPreload && IsHstsPreloaded(host)) return true;
  // Entries are noted and looked up with the same wall clock; mixing in MonotonicMs would make
  // their ages meaningless.
  return hsts.IsKnownHost(host, static_cast<uint64_t>(SystemUnixSeconds()));
}

void ZHttpClient::NoteHsts(const char* host, int64_t maxAge, bool includeSubDomains) {
  if (!host || !*host || maxAge <= 0) return;
  // An oversized age is cut down, not refused: 9000000000 seconds is stored as 3153600000.
  if (maxAge > kMaxHstsAgeSeconds) maxAge = kMaxHstsAgeSeconds;
  hsts.Note(host, maxAge, includeSubDomains, static_cast<uint64_t>(SystemUnixSeconds()));
}

// Having nothing to decode counts as success. On failure the body and contentEncoding are left
// untouched, since the result goes into a separate array first.
bool ZHttpClient::DecodeResponseBody(ZHttpResponse* response) {
  if (!options.decodeContent || !response || response->contentEncoding.IsEmpty() || response->body.Size() == 0)
    return true;
  // The decoded body is held in memory like any other: the same limit
  // bounds every stage, so a small compressed body cannot grow past it.
  int64_t limit = BodyLimit(false);
  bool ok = false;
  ZContentDecodeFault fault;
  ZByteArray decoded = DecodeContentEncoding(response->contentEncoding, response->body, limit, &ok, &fault);
  if (!ok) {
    // The precisions in the formats bound the server's text: the longest message, for an unknown
    // coding, comes to 195 characters plus the terminator.
    char text[240];
    const char* list = response->contentEncoding.Data();
    const char* stage = fault.coding.Data();
    switch (fault.kind) {
      case ZContentDecodeFault::kOverLimit:
        zulvar::snprintf(text, sizeof text, "content coding \"%.80s\" could not be undone within the limit of %lld bytes",
                         list, static_cast<long long>(limit));
        break;
      case ZContentDecodeFault::kDamaged:
        zulvar::snprintf(text, sizeof text, "content coding \"%.80s\" could not be undone: its %.40s data is damaged",
                         list, stage);
        break;
      case ZContentDecodeFault::kUnknownCoding:
        zulvar::snprintf(text, sizeof text,
                         "content coding \"%.80s\" could not be undone: \"%.40s\" is not a coding this client knows",
                         list, stage);
        break;
      default:
        zulvar::snprintf(text, sizeof text, "content coding \"%.80s\" names no coding", list);
        break;
    }
    m_results.lastError = kHttpErrorBadContentEncoding;
    m_results.lastErrorText = ZString(text);
    return false;
  }
  response->body = decoded;
  // An empty list marks the body as decoded, so a second call returns early instead of decoding
  // plain data.
  response->contentEncoding = ZString();
  return true;
}

// Walks the raw header text so that every Set-Cookie line is handed over, one SetCookie call each.
// All cookies of a response share one time.
void ZHttpClient::StoreResponseCookies(const ZHttpResponse& response, const char* host, const char* path,
                                       bool secure) {
  if (!options.cookiesEnabled || !host) return;
  const char* p = response.rawHeaders.Data();
  int length = response.rawHeaders.Length();
  int64_t now = SystemUnixSeconds();
  int pos = 0;
  while (pos < length) {
    int end = pos;
    while (end < length && p[end] != '\r' && p[end] != '\n') end++;
    if (HasHeaderPrefix(p + pos, end - pos, "Set-Cookie:")) {
      // 11 is the length of "Set-Cookie:". For "Set-Cookie: a=b" v moves from 11 to 12 and end is
      // 15, which leaves the 3 bytes "a=b".
      int v = pos + 11;
      while (v < end && (p[v] == ' ' || p[v] == '\t')) v++;
      ZString value(p + v, end - v);
      cookieJar.SetCookie(value.Data(), host, path, secure, now);
      value.Wipe();
    }
    pos = end;
    while (pos < length && (p[pos] == '\r' || p[pos] == '\n')) pos++;
  }
}

// Closes the TLS connection as well, even when there is no plain one.
void ZHttpClient::ClosePlainConnection() {
  if (m_conns.plainConn) {
    // Must come before the delete: a request clock may still hold this pointer for its watchdog.
    Unwatch(m_conns.plainConn);
    m_conns.plainConn->Close();
    delete m_conns.plainConn;
    m_conns.plainConn = nullptr;
  }
  // Host, trust key and port describe the connection just closed, so they are cleared with it.
  m_conns.plainConnHost = ZString();
  m_conns.plainConnTrust = ZString();
  m_conns.plainConnPort = 0;
  CloseTlsConnection();
}

// Created on first use and owned by the client. The result is null when memory runs out, so
// callers must check it.
ZAltSvcCache* ZHttpClient::GetAltSvcCache() {
  if (!altSvc) altSvc = new (std::nothrow) ZAltSvcCache();
  return altSvc;
}

void (*g_httpSleepHook)(uint32_t ms) = nullptr;

void SleepInCoroutine(ZEventLoop* loop, uint32_t ms) {
  // Called before the early return, so a test sees the requested pause even outside a coroutine,
  // where no sleep follows.
  if (g_httpSleepHook && ms > 0) g_httpSleepHook(ms);
  if (!loop || ms == 0 || !ZCoroutine::Current()) return;
  ZScheduler::Sleep(ms);
}

}  // namespace zulvar
