// HTTP Strict Transport Security (RFC 6797): the hosts learned at run time
// from Strict-Transport-Security headers (ZHstsStore, at most
// kHstsStoreCapacity, in memory only) and the built-in preload table of
// well-known sites. The client asks the preload table first, then the store.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

constexpr int kHstsStoreCapacity = 256;
constexpr int kHstsPreloadCount = 112;
constexpr uint64_t kHstsPreloadIncludeSubDomains = 1;  // bit 0 of a row's flags

struct ZHstsEntry {
  ZString host;  // A-Z lower-cased, other bytes as given
  uint64_t expiry = 0;  // Unix seconds; all ones when now + max-age overflowed
  bool includeSubDomains = false;
};

class ZHstsStore {
 public:
  ZHstsStore() = default;
  ZHstsStore(const ZHstsStore&) = delete;
  ZHstsStore& operator=(const ZHstsStore&) = delete;

  // Records a directive received from host at Unix time now. A max-age of 0
  // or below removes the host. IP literals are never recorded. When the
  // store is full, the entry with the smallest expiry (expired or not) goes.
  void Note(const char* host, int64_t maxAgeSeconds, bool includeSubDomains, uint64_t now);
  // True when an unexpired entry names host, or a parent of it with
  // includeSubDomains. Always false for IP literals.
  bool IsKnownHost(const char* host, uint64_t now) const;
  // Ignored for an index outside 0..count-1; the last entry fills the hole.
  void RemoveAt(int index);

  int Count() const { return count_; }
  const ZHstsEntry* At(int i) const { return (i >= 0 && i < count_) ? &entries_[i] : nullptr; }

 private:
  ZHstsEntry entries_[kHstsStoreCapacity];
  int32_t count_ = 0;
};

struct HstsPreloadEntry {
  const char* host;  // lower case
  uint64_t flags;    // kHstsPreloadIncludeSubDomains
};
extern const HstsPreloadEntry kHstsPreloadTable[kHstsPreloadCount];

// True when host (A-Z compared without case) is a preload row, or ends in
// "." + a row that includes subdomains. No IP-literal guard: no row is one.
bool IsHstsPreloaded(const char* host);

}  // namespace zulvar
