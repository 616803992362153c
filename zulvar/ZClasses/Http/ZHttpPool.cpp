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
}

bool ZHttpClient::EnsurePool() {
  if (!pool) pool = new (std::nothrow) ZHttpConnectionPool();
  return pool != nullptr;
}

int ZHttpClient::AcquirePoolSlot() {
  if (!EnsurePool() || pool->slotLimit <= 0) return -1;
  int limit = pool->slotLimit < kHttpPoolSlots ? pool->slotLimit : kHttpPoolSlots;
  for (int i = 0; i < limit; i++) {
    if (pool->slots[i].IsFree()) return i;
  }
  // Invariant: every slot below the limit is taken; the one parked longest
  // ago (the lowest index on ties) makes room.
  int oldest = 0;
  for (int i = 1; i < limit; i++) {
    if (pool->slots[i].parkedMs < pool->slots[oldest].parkedMs) oldest = i;
  }
  pool->slots[oldest].Empty();
  return oldest;
}

void ZHttpClient::SwapPlainConnection(const ZString& host, uint16_t port) {
  if (plainConn && (plainConnPort != port || !SameBytes(plainConnHost, host))) {
    int slot = AcquirePoolSlot();
    if (slot < 0) {
      plainConn->Close();
      delete plainConn;
    } else {
      ZHttpPoolSlot& s = pool->slots[slot];
      s.socket = plainConn;
      s.tls = nullptr;
      s.http2 = nullptr;
      s.host = plainConnHost;
      s.port = plainConnPort;
      s.parkedMs = MonotonicMs();
    }
    plainConn = nullptr;
    plainConnHost = ZString();
    plainConnPort = 0;
  }
  if (plainConn || !pool || pool->slotLimit <= 0 || pool->bypass) return;
  int limit = pool->slotLimit < kHttpPoolSlots ? pool->slotLimit : kHttpPoolSlots;
  uint64_t now = MonotonicMs();
  for (int i = 0; i < limit; i++) {
    ZHttpPoolSlot& s = pool->slots[i];
    if (!s.socket || s.port != port || !SameBytes(s.host, host)) continue;
    if (pool->idleMs != 0 && now - s.parkedMs > pool->idleMs) {
      s.Empty();
      continue;
    }
    plainConn = s.socket;
    plainConnHost = s.host;
    plainConnPort = s.port;
    s.socket = nullptr;
    s.host = ZString();
    s.port = 0;
    return;
  }
}

void ZHttpClient::DropPooledConnections(const ZString& host, uint16_t port) {
  if (!pool) return;
  for (ZHttpPoolSlot& s : pool->slots) {
    if (!s.IsFree() && s.port == port && SameBytes(s.host, host)) s.Empty();
  }
}

void ZHttpClient::ClosePooledConnections() {
  if (!pool) return;
  for (ZHttpPoolSlot& s : pool->slots) {
    s.Empty();
    s.parkedMs = 0;
  }
}

}  // namespace zulvar
