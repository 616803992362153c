/*
 * Keeps idle connections in a fixed array of slots so that a later request to the same peer can
 * skip connecting. A plain exchange first swaps: the client's current connection, if its host,
 * port or trust key differs, moves into a slot, then a matching parked one moves out. Each socket
 * has one owner at a time, the client or a slot. Dropping by host and port clears the way for a
 * retry on a new connection.
 */
#include "ZClasses/Http/ZHttpPool.h"

#include <new>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

void ZHttpPoolSlot::Empty() {
  if (socket) {
    socket->Close();
    delete socket;
    socket = nullptr;
  }
  if (tls || http2) DestroyTlsConnection(tls, http2);
  tls = nullptr;
  http2 = nullptr;
  host = ZString();
  port = 0;
  trust = ZString();
}

bool ZHttpClient::EnsurePool() {
  // Failed allocation leaves the pool null; callers then work without parking.
  if (!m_conns.pool) m_conns.pool = new (std::nothrow) ZHttpConnectionPool();
  return m_conns.pool != nullptr;
}

int ZHttpClient::AcquirePoolSlot() {
  if (!EnsurePool() || m_conns.pool->slotLimit <= 0) return -1;
  int limit = m_conns.pool->slotLimit < kHttpPoolSlots ? m_conns.pool->slotLimit : kHttpPoolSlots;
  for (int i = 0; i < limit; i++) {
    if (m_conns.pool->slots[i].IsFree()) return i;
  }
  // Invariant: every slot below the limit is taken; the one parked longest
  // ago (the lowest index on ties) makes room.
  int oldest = 0;
  for (int i = 1; i < limit; i++) {
    if (m_conns.pool->slots[i].parkedMs < m_conns.pool->slots[oldest].parkedMs) oldest = i;
  }
  m_conns.pool->slots[oldest].Empty();
  return oldest;
}

void ZHttpClient::SwapPlainConnection(const ZString& host, uint16_t port) {
  // A kept connection serves only requests of the same route: a proxy
  // switched on or off (a SOCKS proxy keys by the origin too) means another.
  if (m_conns.plainConn && (m_conns.plainConnPort != port || !SameBytes(m_conns.plainConnHost, host) ||
                            !SameBytes(m_conns.plainConnTrust, m_trustKey))) {
    int slot = AcquirePoolSlot();
    // With no pool or a limit of zero or less there is nowhere to park, so the connection is
    // closed here.
    if (slot < 0) {
      m_conns.plainConn->Close();
      delete m_conns.plainConn;
    } else {
      ZHttpPoolSlot& s = m_conns.pool->slots[slot];
      s.socket = m_conns.plainConn;
      s.tls = nullptr;
      s.http2 = nullptr;
      s.host = m_conns.plainConnHost;
      s.port = m_conns.plainConnPort;
      s.trust = m_conns.plainConnTrust;
      s.parkedMs = MonotonicMs();
    }
    m_conns.plainConn = nullptr;
    m_conns.plainConnHost = ZString();
    m_conns.plainConnPort = 0;
    m_conns.plainConnTrust = ZString();
  }
  // A connection still held at this point already matches the route. Bypass stops only the taking,
  // so a retry gets a new connection while parking above still works.
  if (m_conns.plainConn || !m_conns.pool || m_conns.pool->slotLimit <= 0 || m_conns.pool->bypass) return;
  int limit = m_conns.pool->slotLimit < kHttpPoolSlots ? m_conns.pool->slotLimit : kHttpPoolSlots;
  uint64_t now = MonotonicMs();
  for (int i = 0; i < limit; i++) {
    ZHttpPoolSlot& s = m_conns.pool->slots[i];
    if (!s.socket || s.port != port || !SameBytes(s.host, host) || !SameBytes(s.trust, m_trustKey)) continue;
    // With idleMs 90000, a socket parked at 10000 is still reused at 100000 and closed at 100001.
    if (m_conns.pool->idleMs != 0 && now - s.parkedMs > m_conns.pool->idleMs) {
      s.Empty();
      continue;
    }
    m_conns.plainConn = s.socket;
    m_conns.plainConnHost = s.host;
    m_conns.plainConnPort = s.port;
    m_conns.plainConnTrust = s.trust;
    // Ownership has moved to the client; a pointer left here would let a later Empty() delete the
    // live socket.
    s.socket = nullptr;
    s.host = ZString();
    s.port = 0;
    s.trust = ZString();
    return;
  }
}

void ZHttpClient::DropPooledConnections(const ZString& host, uint16_t port) {
  if (!m_conns.pool) return;
  // Trust keys are not compared, and slots past slotLimit are visited too.
  for (ZHttpPoolSlot& s : m_conns.pool->slots) {
    if (!s.IsFree() && s.port == port && SameBytes(s.host, host)) s.Empty();
  }
}

void ZHttpClient::ClosePooledConnections() {
  if (!m_conns.pool) return;
  for (ZHttpPoolSlot& s : m_conns.pool->slots) {
    s.Empty();
    s.parkedMs = 0;
  }
}

}  // namespace zulvar
