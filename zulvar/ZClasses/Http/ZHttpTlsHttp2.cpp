// The HTTP/2 side of the HTTPS path: waiting for a connection another
// coroutine is opening, the Alt-Svc route, and the HTTP/2 branch that adopts
// the new connection, runs the exchange and decides the connection's fate.
// PerformTls (ZHttpTlsPath.cpp) calls these at its decision points.
#include <new>

#include "ZClasses/Async/ZCoroutine.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Http/ZAltSvcCache.h"
#include "ZClasses/Http/ZHttp2Connection.h"
#include "ZClasses/Http/ZHttp2Request.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/Tls/ZTlsClient.h"

namespace zulvar {

const char* const kAlpnProtocols[2] = {"h2", "http/1.1"};

void ZHttpClient::AwaitHttp2Connecting(ZHttp2SharedState* shared, const ZString& host, uint16_t port) {
  while (shared && shared->connecting && shared->port == port && SameBytes(shared->host, host) &&
         ZCoroutine::Current()) {
    ZWaitRecord wait;
    wait.coroutine = ZCoroutine::Current();
    wait.scheduler = ZScheduler::Current();
    wait.loop = loop;
    ZHttp2Waiter node;
    node.wait = &wait;
    node.next = shared->waiters;
    shared->waiters = &node;
    while (!wait.done) ZCoroutine::Yield();
    for (ZHttp2Waiter** p = &shared->waiters; *p; p = &(*p)->next) {
      if (*p == &node) {
        *p = node.next;
        break;
      }
    }
  }
}

bool ZHttpClient::Http2SharedBusy(const ZHttp2SharedState* shared) const {
  return shared && (shared->readerActive || shared->requestsHead);
}

bool ZHttpClient::LookupAltSvcRoute(const ZString& host, uint16_t port, ZString* altHost, uint16_t* altPort) const {
  if (!options.altSvcEnabled || !altSvc || options.http2Mode == 0) return false;
  ZString protocol;
  if (!altSvc->Lookup(host.Data(), port, "h2", &protocol, altHost, altPort, static_cast<uint64_t>(SystemUnixSeconds()))) {
    return false;
  }
  if (!SameBytes(protocol, "h2") || altHost->IsEmpty() || *altPort == 0) return false;
  return *altPort != port || !SameBytes(*altHost, host);
}

int ZHttpClient::RunHttp2Branch(ZTlsClient* tls, const Http2BranchArgs& a, ZHttpResponse* response) {
  ZHttp2SharedState* shared = a.shared;
  bool owns = a.ownsConnecting;
  auto release = [&]() {
    if (owns && shared) shared->ReleaseConnecting();
    owns = false;
  };
  if (!a.reused && (a.h2Allowed || (shared && shared->waiters)) && !m_conns.tlsConn) {
    m_conns.tlsConn = tls;
    m_conns.tlsConnHost = a.host;
    m_conns.tlsConnPort = a.port;
    m_conns.tlsConnTrust = m_trustKey;
  }
  if (tls == m_conns.tlsConn && !m_conns.http2Conn) {
    m_conns.http2Conn = new (std::nothrow) ZHttp2Connection;
    if (!m_conns.http2Conn) {
      release();
      CloseTlsConnection();
      return kHttp2BranchFailed;
    }
    m_conns.http2Conn->StartClient();
  }
  release();
  // A connection that is (or was) the client's current one belongs to the
  // client: while this coroutine slept, another one may have closed it after
  // a failure, and only tlsConn may be closed here. A private one is ours.
  bool privateConnection = tls != m_conns.tlsConn;
  bool ok = PerformHttp2(tls, a.method, a.host.Data(), a.port, a.path, a.body, a.bodyLength, a.contentType, response,
                         a.timeoutMs);
  response->httpVersion = "2";
  response->totalMs = static_cast<int32_t>(MonotonicMs() - a.start);
  bool busy = Http2SharedBusy(shared);
  if (!ok && a.reused && !a.retried && a.mayReuse && !busy && !m_exchange.receivedAny) return kHttp2BranchRetry;
  if (privateConnection) {
    Unwatch(tls);
    tls->Close();
    delete tls;
  } else if (tls == m_conns.tlsConn) {
    bool stays = (ok && a.h2Allowed && m_conns.http2Conn && !m_conns.http2Conn->closed) || busy;
    if (!stays) CloseTlsConnection();
  }
  return ok ? kHttp2BranchOk : kHttp2BranchFailed;
}

}  // namespace zulvar
