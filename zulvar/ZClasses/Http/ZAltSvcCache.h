// ZAltSvcCache: the alternative services origins advertise in Alt-Svc
// headers (RFC 7838), at most kAltSvcCapacity for all origins together, in
// memory only. Unparsable alternatives are skipped and nothing is reported.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

constexpr int kAltSvcCapacity = 128;
constexpr int kAltSvcMaxPerHeader = 16;
constexpr uint32_t kAltSvcDefaultMaxAge = 86400;

struct ZAltSvcEntry {
  ZString origin;    // origin host lower-cased + ":" + port
  ZString protocol;  // protocol-id as written (not percent-decoded)
  ZString host;      // alternative host, lower-cased; the origin host when none was given
  uint16_t port = 0;
  uint64_t expiry = 0;  // Unix seconds; all ones when now + ma overflowed
  bool persist = false;  // stored only
};

struct ZAltSvcAlternative {
  ZString protocol;
  ZString host;  // may be empty
  uint16_t port = 0;
  uint32_t ma = kAltSvcDefaultMaxAge;
  bool persist = false;
};

class ZAltSvcCache {
 public:
  ZAltSvcCache() = default;
  ZAltSvcCache(const ZAltSvcCache&) = delete;
  ZAltSvcCache& operator=(const ZAltSvcCache&) = delete;

  // Applies one Alt-Svc value received from originHost:originPort at time
  // now: "clear" drops the origin's entries; a value with at least one good
  // alternative replaces them; anything else changes nothing.
  void Store(const char* originHost, uint16_t originPort, const char* headerValue, uint64_t now);
  // The first unexpired entry of the origin whose protocol-id equals
  // preferred, else (or with preferred null) the first unexpired one. Out
  // pointers may be null.
  bool Lookup(const char* originHost, uint16_t originPort, const char* preferred, ZString* protocol,
              ZString* host, uint16_t* port, uint64_t now) const;

  int Count() const { return count_; }
  const ZAltSvcEntry* At(int i) const { return (i >= 0 && i < count_) ? &entries_[i] : nullptr; }

 private:
  void RemoveAt(int index);

  ZAltSvcEntry entries_[kAltSvcCapacity];
  int32_t count_ = 0;
};

// Splits a header value at commas outside quotes and parses up to capacity
// alternatives into items; *clear is set for the "clear" value (result 0).
int ParseAltSvcHeader(const char* headerValue, ZAltSvcAlternative* items, int capacity, bool* clear);
// One alternative: protocol-id="[host]:port" followed by ";"-separated
// parameters (ma, persist; others ignored). False when it is malformed.
bool ParseAltSvcAlternative(const char* text, int length, ZAltSvcAlternative* out);

ZString AsciiLowerCopy(const char* bytes, int length);
ZString UInt64ToDecimal(uint64_t value);

}  // namespace zulvar
