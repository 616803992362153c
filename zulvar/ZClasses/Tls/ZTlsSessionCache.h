// ZTlsSessionCache: TLS 1.3 session tickets kept per server name and port,
// so a later connection to the same server can resume with a PSK. A small
// fixed table owned by one HTTP client; not synchronised (its connections
// share one event-loop thread). A ticket is single-use: taking it removes it.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Tls/ZTlsBuffer.h"

namespace zulvar {

constexpr int kTlsSessionCacheEntries = 32;
constexpr int kTlsMaxTicketBytes = 4096;
constexpr uint32_t kTlsMaxTicketLifetime = 604800;
constexpr int kTlsSessionMaxHost = 255;

struct ZTlsSession {
  ZTlsSession() = default;
  ~ZTlsSession() { Clear(); ticket.Free(); }
  ZTlsSession(const ZTlsSession&) = delete;
  ZTlsSession& operator=(const ZTlsSession&) = delete;
  // Empties key and ticket, wipes the PSK and zeroes the numbers.
  void Clear();
  // A full copy (false when the ticket copy fails; this entry is then clear).
  bool CopyFrom(const ZTlsSession& other);

  ZString key;
  ZTlsBuffer ticket;
  uint8_t psk[48] = {};
  int32_t pskLength = 0;  // 0 = empty entry
  int32_t suite = 0;
  uint32_t lifetime = 0;
  uint32_t ageAdd = 0;
  uint64_t issueTime = 0;  // monotonic ms when stored
};

class ZTlsSessionCache {
 public:
  ZTlsSessionCache() = default;
  ~ZTlsSessionCache();
  ZTlsSessionCache(const ZTlsSessionCache&) = delete;
  ZTlsSessionCache& operator=(const ZTlsSessionCache&) = delete;

  // False (cache unchanged) for an empty host, a ticket of 0 or more than
  // 4096 bytes, a PSK length other than 32 or 48, a lifetime of 0 or more
  // than 604800 s. A new key in a full table evicts the oldest issue time.
  // scope (null or empty: none) keeps the tickets of one trust setting
  // apart from those of another for the same server (ZTlsConfig::
  // sessionScope).
  bool Store(const char* host, uint16_t port, const uint8_t* ticket, int ticketLength,
             const uint8_t* psk, int pskLength, int suite, uint32_t lifetime, uint32_t ageAdd,
             uint64_t nowMs, const char* scope = nullptr);
  // True and the entry copied to out when a fresh entry exists; an entry
  // found is removed either way.
  bool Take(const char* host, uint16_t port, uint64_t nowMs, ZTlsSession* out, const char* scope = nullptr);
  int32_t Find(const ZString& key) const;
  void RemoveAt(int32_t index);
  // The key: host up to 255 bytes with only A-Z folded, ":" and the port,
  // then "#" and the scope when there is one.
  static ZString MakeKey(const char* host, uint16_t port, const char* scope = nullptr);

  ZTlsSession entries[kTlsSessionCacheEntries];
  int32_t count = 0;
};

}  // namespace zulvar
