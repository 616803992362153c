/*
 * Settles how one request reaches its origin and opens the connection along that path. The
 * constructor fixes the kind and the peer address from the client's options, and the later steps
 * only read them. OpenPlain and OpenTls share one sequence: create the connection, let the
 * request's clock watch it, connect within what the deadline leaves, and on failure record a
 * number and text, unwatch and delete. On success the caller gets a raw pointer that is still
 * being watched, with the timing fields of the response filled in.
 */
#include "ZClasses/Http/ZHttpProxyRoute.h"

#include <new>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpRequestSetup.h"
#include "ZClasses/Platform/ZIoError.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Text/ZStdLib.h"
#include "ZClasses/Tls/ZTlsClient.h"

namespace zulvar {

namespace {

// Lets an unset option reach the connect calls as null instead of "". The pointer belongs to text,
// which must stay alive and unchanged during the call.
const char* OrNull(const ZString& text) { return text.IsEmpty() ? nullptr : text.Data(); }

// The system's reason for a failed connect, or null when it says nothing a
// user can act on.
const char* ConnectIoReason(int ioError) {
  switch (ioError) {
    case kIoRefused:
      return "connection refused";
    case kIoReset:
      return "connection reset";
    case kIoHostUnreachable:
      return "host unreachable";
    case kIoNetUnreachable:
      return "network unreachable";
    case kIoNetDown:
      return "network down";
    case kIoAddrNotAvailable:
      return "address not available";
    case kIoAccessDenied:
      return "access denied";
    default:
      return nullptr;
  }
}

// "host:port", an IPv6 literal in brackets.
void AppendHostPort(ZString* out, const ZString& host, uint16_t port) {
  // "::1" with port 443 becomes "[::1]:443", while "[::1]" is not bracketed twice and
  // "example.com" stays as it is.
  bool ipv6 = host.Length() > 0 && host.At(0) != '[' && host.Find(':') >= 0;
  char text[300];
  // The longest result is 255 host bytes, two brackets, a colon, five digits and the terminator,
  // 264 in all, so the 300 bytes never cut the port.
  zulvar::snprintf(text, sizeof text, ipv6 ? "[%.255s]:%u" : "%.255s:%u", host.Data(), static_cast<unsigned>(port));
  out->AppendCStr(text);
}

}  // namespace

void ZHttpProxyRoute::NoteConnectFailure(int error, int ioError) const {
  ZHttpClient& c = *m_client;
  // The first text wins. OpenTls calls NoteTlsFailure before this method, so whatever that wrote
  // is kept.
  if (!c.m_results.lastErrorText.IsEmpty()) return;
  const bool socks = m_kind == kSocks5 || m_kind == kSocks4;
  const bool httpProxy = m_kind == kHttpProxy || m_kind == kHttpProxyOverTls;
  // kDirect also ends up with "HTTP" here, but only the branches for a proxy print the name.
  const char* proxyName = m_kind == kSocks5 ? "SOCKS5" : m_kind == kSocks4 ? "SOCKS4" : "HTTP";
  ZString text;
  if (error == kHttpErrorHostNotResolved) {
    // The name resolved here: the proxy's for an HTTP proxy or a SOCKS
    // proxy (a SOCKS proxy that resolves the target reports 7).
    const ZString& name = socks ? (m_kind == kSocks5 ? c.options.socks5Host : c.options.socks4Host) : m_peerHost;
    text.AppendCStr(socks || httpProxy ? "could not resolve the proxy host \"" : "could not resolve host \"");
    text.AppendN(name.Data(), name.Length() > 255 ? 255 : name.Length());
    text.AppendCStr("\"");
  } else {
    // A timeout through SOCKS5 reads "connecting to example.com:443 through the SOCKS5 proxy
    // p:1080 timed out": the opening is chosen here and the ending is added after the addresses.
    text.AppendCStr(error == kHttpErrorTimedOut ? "connecting to " : error == kHttpErrorBind
                                                                         ? "could not bind the local address to connect to "
                                                                         : "could not connect to ");
    if (m_kind == kHttpProxyOverTls || (m_kind == kHttpProxy && !m_url.https)) {
      // The connection goes to the proxy itself.
      text.AppendCStr("the HTTP proxy ");
      AppendHostPort(&text, m_peerHost, m_peerPort);
    } else if (socks || httpProxy) {
      // Here the proxy only carries a connection meant for the origin, so both ends are named. An
      // https URL over kHttpProxy lands here too, because it uses a tunnel.
      AppendHostPort(&text, m_url.host, m_url.port);
      text.AppendCStr(" through the ");
      text.AppendCStr(proxyName);
      text.AppendCStr(" proxy ");
      if (socks) {
        AppendHostPort(&text, m_kind == kSocks5 ? c.options.socks5Host : c.options.socks4Host,
                       m_kind == kSocks5 ? c.options.socks5Port : c.options.socks4Port);
      } else {
        AppendHostPort(&text, m_peerHost, m_peerPort);
      }
    } else {
      AppendHostPort(&text, m_peerHost, m_peerPort);
    }
    if (error == kHttpErrorTimedOut) text.AppendCStr(" timed out");
    // The system's reason is added only to a plain connect failure; a timeout or a failed bind is
    // already explained by the opening words.
    const char* reason = error == kHttpErrorConnect ? ConnectIoReason(ioError) : nullptr;
    if (reason) {
      text.AppendCStr(": ");
      text.AppendCStr(reason);
    }
  }
  c.m_results.lastErrorText = text;
}

// Looks at the options alone and not at the URL's scheme, so it is the caller's choice of
// kAnyRoute that keeps other requests off this route.
bool ZHttpProxyRoute::TakesTlsProxy(const ZHttpClientOptions& options) {
  return options.proxyOverTls && !options.httpProxyHost.IsEmpty() && options.socks5Host.IsEmpty();
}

// With kTcpRoutes the proxyOverTls option has no effect: the same httpProxyHost then gives
// kHttpProxy, provided no SOCKS host is set. The order of the tests is the order of precedence.
ZHttpProxyRoute::ZHttpProxyRoute(ZHttpClient* client, const ZHttpRequestUrl& url, Use use)
    : m_client(client), m_url(url), m_peerHost(url.host), m_peerPort(url.port) {
  const ZHttpClientOptions& o = client->options;
  // A SOCKS4 proxy does not take precedence over the TLS one.
  if (use == kAnyRoute && TakesTlsProxy(o)) {
    m_kind = kHttpProxyOverTls;
  } else if (!o.socks5Host.IsEmpty()) {
    m_kind = kSocks5;
  } else if (!o.socks4Host.IsEmpty()) {
    m_kind = kSocks4;
  } else if (!o.httpProxyHost.IsEmpty()) {
    m_kind = kHttpProxy;
  }
  if (m_kind == kHttpProxy || m_kind == kHttpProxyOverTls) {
    m_peerHost = o.httpProxyHost;
    // Only a direct route looks for another address. A connect-to entry wins, because the || then
    // skips the Alt-Svc lookup.
    m_peerPort = o.httpProxyPort;
  } else if (m_kind == kDirect) {
    // An Alt-Svc alternative serves HTTP/2 over TLS only.
    m_overridden = client->LookupConnectTo(url.host.Data(), url.port, &m_peerHost, &m_peerPort) ||
                   (url.https && client->LookupAltSvcRoute(url.host, url.port, &m_peerHost, &m_peerPort));
    // Both lookups write through pointers to the peer fields, so the origin is set again after a
    // miss and the result does not depend on what they left there.
    if (!m_overridden) {
      m_peerHost = url.host;
      m_peerPort = url.port;
    }
  }
}

// An https request travels inside the proxy's tunnel and is read by the origin, so it keeps the
// short path form.
bool ZHttpProxyRoute::AbsoluteTarget() const {
  return !m_url.https && (m_kind == kHttpProxy || m_kind == kHttpProxyOverTls);
}

ZAsyncSocket* ZHttpProxyRoute::OpenPlain(uint32_t connectMs, ZHttpResponse* response) {
  ZHttpClient& c = *m_client;
  const ZHttpClientOptions& o = c.options;
  auto* conn = new (std::nothrow) ZAsyncSocket(c.loop);
  // No number is set here; ZHttpRequestScope::Finish turns a failure that left 0 into
  // kHttpErrorNoMemory.
  if (!conn) return nullptr;
  // Must come before the connect, so that the watchdog has a socket to close if the connect itself
  // hangs.
  c.WatchConnection(conn, nullptr);
  uint32_t ct = c.WaitMs(connectMs);
  conn->SetLocalBind(o.localAddress, o.localPort);
  // The preference is changed for this connect only and put back before either outcome is handled,
  // so the early return cannot leave it changed.
  int oldFamily = SetPreferredAddressFamily(o.addressFamily);
  conn->SetPreferredFamily(static_cast<uint32_t>(o.addressFamily));
  uint64_t connectStart = MonotonicMs();
  bool ok;
  if (m_kind == kSocks5) {
    ok = conn->ConnectSocks5(m_url.host.Data(), m_url.port, o.socks5Host.Data(), o.socks5Port, OrNull(o.socks5User),
                             OrNull(o.socks5Password), ct);
  } else if (m_kind == kSocks4) {
    ok = conn->ConnectSocks4(m_url.host.Data(), m_url.port, o.socks4Host.Data(), o.socks4Port,
                             o.socks4UserId.Data(), o.socks4RemoteResolve != 0, ct);
  } else {
    ok = conn->Connect(m_peerHost.Data(), m_peerPort, ct);
  }
  SetPreferredAddressFamily(oldFamily);
  if (!ok) {
    // A socket that reports 0 still failed, so the general connect error stands in and the caller
    // never sees a failure numbered 0.
    c.m_results.lastError = conn->TransferError() != 0 ? conn->TransferError() : kHttpErrorConnect;
    NoteConnectFailure(c.m_results.lastError, conn->IoError());
    // The clock holds a bare pointer that OnTimer would follow, so it is cleared before the
    // delete. The socket's errors were read above for the same reason.
    c.Unwatch(conn);
    delete conn;
    return nullptr;
  }
  response->newConnection = 1;
  response->nameLookupMs = conn->LookupTimeMs();
  // Measured around the whole connect call, so the name lookup is part of this time and not in
  // addition to it.
  response->connectMs = static_cast<int32_t>(MonotonicMs() - connectStart);
  if (o.tcpNoDelay) conn->SetNoDelay(true);
  return conn;
}

// Makes the one connect call that fits the route and leaves errors, times and ownership to
// OpenTls.
bool ZHttpProxyRoute::ConnectTls(ZTlsClient* tls, uint32_t waitMs) {
  const ZHttpClientOptions& o = m_client->options;
  const char* host = m_url.host.Data();
  uint16_t port = m_url.port;
  // The proxies carry the handshake for the request's host, which stays the
  // name the certificate is checked against.
  switch (m_kind) {
    case kHttpProxyOverTls:
      // The TLS session ends at the proxy here, so the proxy's own name is passed and the
      // request's host plays no part.
      return tls->Connect(m_peerHost.Data(), m_peerPort, waitMs);
    case kSocks5:
      return tls->ConnectViaSocks5(host, port, o.socks5Host.Data(), o.socks5Port, OrNull(o.socks5User),
                                   OrNull(o.socks5Password), waitMs);
    case kSocks4:
      return tls->ConnectViaSocks4(host, port, o.socks4Host.Data(), o.socks4Port, o.socks4UserId.Data(),
                                   o.socks4RemoteResolve != 0, waitMs);
    case kHttpProxy:
      return tls->ConnectViaHttpProxy(host, port, o.httpProxyHost.Data(), o.httpProxyPort,
                                      OrNull(o.httpProxyAuthorization), waitMs);
    case kDirect:
      break;
  }
  // Dials the override's address but still passes the request's host, so a connection to
  // edge.example.net is made in the name of example.com.
  if (m_overridden) return tls->ConnectTo(m_peerHost.Data(), m_peerPort, host, waitMs);
  return tls->Connect(host, port, waitMs);
}

ZTlsClient* ZHttpProxyRoute::OpenTls(uint32_t waitMs, ZHttpResponse* response) {
  ZHttpClient& c = *m_client;
  bool toProxy = m_kind == kHttpProxyOverTls;
  // toProxy selects the TLS settings as well, since the other end is then the proxy and not the
  // origin.
  ZTlsClient* tls = new (std::nothrow) ZTlsClient(c.loop, c.ConfigureTls(toProxy));
  if (!tls) return nullptr;
  c.WatchConnection(nullptr, tls);
  uint64_t connectStart = MonotonicMs();
  int oldFamily = SetPreferredAddressFamily(c.options.addressFamily);
  // The TLS client waits this long for each of its reads; the watchdog
  // ends a handshake that would run past the deadline in several.
  bool connected = ConnectTls(tls, c.WaitMs(waitMs));
  SetPreferredAddressFamily(oldFamily);
  if (!connected) {
    c.m_results.lastError = tls->ErrorCode() != 0 ? tls->ErrorCode() : kHttpErrorConnect;
    if (c.m_results.lastError == kHttpErrorPeerVerify) response->tlsVerifyError = kHttpErrorPeerVerify;
    c.NoteTlsFailure(tls);
    int error = c.m_results.lastError;
    // These four numbers concern reaching an address, which NoteConnectFailure can name. Others,
    // such as a failed certificate check, keep what NoteTlsFailure recorded.
    if (error == kHttpErrorHostNotResolved || error == kHttpErrorConnect || error == kHttpErrorTimedOut ||
        error == kHttpErrorBind) {
      NoteConnectFailure(error, tls->ConnectIoError());
    }
    c.Unwatch(tls);
    if (toProxy) tls->Close();
    delete tls;
    return nullptr;
  }
  response->newConnection = 1;
  // For the proxy, connectMs covers connect and handshake together, and nameLookupMs and setupMs
  // are left untouched.
  if (toProxy) {
    response->connectMs = static_cast<int32_t>(MonotonicMs() - connectStart);
    return tls;
  }
  response->nameLookupMs = static_cast<int32_t>(tls->DnsMs());
  response->connectMs = tls->ConnectMs();
  // Counted from before the connect to the end of the handshake, so it includes connectMs.
  response->setupMs = static_cast<int32_t>(MonotonicMs() - connectStart);
  return tls;
}

}  // namespace zulvar
