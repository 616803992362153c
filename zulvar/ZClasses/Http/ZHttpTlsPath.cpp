// The client's TLS side: the TLS connection, its HTTP/2 engine, the session
// caches and the client key. Objects of these types are created only by the
// TLS request path, which is not built yet: until it is, every pointer
// below stays null, and an https request fails with error 1 (scheme
// refused) rather than going out in plain text.
#include "ZClasses/Http/ZHttpClient.h"

namespace zulvar {

void DestroyTlsConnection(ZTlsClient* tls, ZHttp2Connection* http2) {
  (void)tls;
  (void)http2;
}

void ZHttpClient::CloseTlsConnection() {
  DestroyTlsConnection(tlsConn, http2Conn);
  tlsConn = nullptr;
  http2Conn = nullptr;
  tlsConnHost = ZString();
  tlsConnPort = 0;
}

void ZHttpClient::ReleaseTlsState() {
  CloseTlsConnection();
  sessionCache = nullptr;
  http2Shared = nullptr;
}

void ZHttpClient::ClearClientCertificate() {
  clientKey = nullptr;
  clientCertChain = ZByteArray();
  if (clientCertSet) {
    clientCertSet = 0;
    CloseTlsConnection();
    ClosePooledConnections();
  }
}

bool ZHttpClient::PerformTls(const char*, const char*, const void*, int, ZHttpUploadReader, void*, const char*,
                             ZHttpResponse* response, uint32_t) {
  if (response) response->Reset();
  lastError = kHttpErrorRefused;
  return false;
}

bool ZHttpClient::PerformViaTlsProxy(const char*, const char*, const void*, int, const char*,
                                     ZHttpResponse* response, uint32_t) {
  if (response) response->Reset();
  lastError = kHttpErrorRefused;
  return false;
}

}  // namespace zulvar
