// The client's connection pool: connections of other origins parked while a
// request goes elsewhere, taken back when a request returns to their origin.
// Owned by one ZHttpClient and touched only on its loop's thread.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZAsyncSocket;
class ZTlsClient;
class ZHttp2Connection;

constexpr int kHttpPoolSlots = 8;
// Only the first slots park and hand out connections; every slot is visited
// when connections are dropped.
constexpr int kHttpPoolSlotLimit = 6;
// A connection parked longer ago than this is closed instead of reused.
constexpr uint32_t kHttpPoolIdleMs = 90000;

// Free when both socket and tls are null.
struct ZHttpPoolSlot {
  ZAsyncSocket* socket = nullptr;
  ZTlsClient* tls = nullptr;
  ZHttp2Connection* http2 = nullptr;
  ZString host;  // as SplitHttpAuthority gave it, compared byte for byte
  uint16_t port = 0;
  ZString trust;          // a TLS connection's trust key (ZHttpClient::TrustKey)
  uint64_t parkedMs = 0;  // MonotonicMs when parked

  bool IsFree() const { return !socket && !tls; }
  // Closes and frees what the slot holds and marks it free.
  void Empty();
};

struct ZHttpConnectionPool {
  ZHttpPoolSlot slots[kHttpPoolSlots];
  int32_t slotLimit = kHttpPoolSlotLimit;
  uint32_t idleMs = kHttpPoolIdleMs;  // 0: no expiry
  uint8_t bypass = 0;                 // while set nothing is taken
};

}  // namespace zulvar
