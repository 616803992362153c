// ZHttpProxyRoute: how one request reaches its origin, decided in one place
// from the client's options, and the connected stream it opens for the
// request's path.
//
// The routes, first that applies: an HTTP proxy reached over TLS (requests
// of Perform to http:// URLs only; SOCKS5 set switches it off), SOCKS5,
// SOCKS4/4a, an HTTP proxy (a CONNECT tunnel for https, the absolute form
// for http), else directly, to a connect-to override or (https) to an
// Alt-Svc alternative while the request keeps its own host.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZAsyncSocket;
class ZHttpClient;
class ZTlsClient;
struct ZHttpClientOptions;
struct ZHttpRequestUrl;
struct ZHttpResponse;

class ZHttpProxyRoute {
 public:
  enum Kind { kDirect, kSocks5, kSocks4, kHttpProxy, kHttpProxyOverTls };
  // Which routes the request may take: Perform's http:// requests may go
  // to an HTTP proxy over TLS; every other request goes by TCP.
  enum Use { kAnyRoute, kTcpRoutes };

  // The route of url for client's options. The client and url must outlive
  // the route.
  ZHttpProxyRoute(ZHttpClient* client, const ZHttpRequestUrl& url, Use use);

  // The options send http:// requests of Perform to the HTTP proxy over TLS.
  static bool TakesTlsProxy(const ZHttpClientOptions& options);

  Kind kind() const { return m_kind; }
  // The far end of the connection: the HTTP proxy, the connect-to or
  // Alt-Svc address, else the origin (the SOCKS proxies reach the origin
  // itself). A plain connection is kept under this key.
  const ZString& PeerHost() const { return m_peerHost; }
  uint16_t PeerPort() const { return m_peerPort; }
  // The request line carries the whole URL: an HTTP proxy forwards it.
  bool AbsoluteTarget() const;

  // A plain TCP connection by the route, connecting within connectMs (and
  // the request's deadline); the connect times in response. Null with the
  // client's lastError set when it failed.
  ZAsyncSocket* OpenPlain(uint32_t connectMs, ZHttpResponse* response);
  // A TLS connection by the route: to the origin through the route's
  // tunnel, or for kHttpProxyOverTls to the proxy itself; each TLS read
  // waits at most waitMs. Its times in response; null with the client's
  // lastError (and text) set when it failed.
  ZTlsClient* OpenTls(uint32_t waitMs, ZHttpResponse* response);

 private:
  bool ConnectTls(ZTlsClient* tls, uint32_t waitMs);
  // Names a connect that failed with transfer error 6, 7, 28 or 45 in the
  // client's text (unless one is there): the address the route went to, the
  // proxy it went through, and the system's reason (ioError, a ZIoCode) when
  // one is known.
  void NoteConnectFailure(int error, int ioError) const;

  ZHttpClient* m_client;
  const ZHttpRequestUrl& m_url;
  Kind m_kind = kDirect;
  ZString m_peerHost;
  uint16_t m_peerPort = 0;
  bool m_overridden = false;  // a connect-to or Alt-Svc address in place of the origin
};

}  // namespace zulvar
