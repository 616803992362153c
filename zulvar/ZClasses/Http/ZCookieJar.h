// ZCookieJar: the HTTP client's cookie store (RFC 6265 storage model, with
// the __Secure-/__Host- name prefixes and the rule that plain-HTTP responses
// cannot shadow secure cookies). In memory only, at most kCookieJarCapacity
// cookies; when full, the oldest-created cookie gives up its slot. Every
// rejection is a silent false.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

constexpr int kCookieJarCapacity = 400;
// Max-Age digits stop accumulating at this value (about 3170 years).
constexpr int64_t kCookieMaxAgeCap = 100000000000LL;

struct ZCookie {
  ZString name;    // as received, trimmed, case kept
  ZString value;   // trimmed
  ZString domain;  // lower case: the Domain attribute without its dot, or the host
  ZString path;
  int64_t expiry = 0;    // Unix seconds; 0 = no expiry (kept for the jar's life)
  int64_t creation = 0;  // from the jar's counter; kept when replaced
  bool hostOnly = false;
  bool secure = false;
  bool httpOnly = false;  // stored; does not change what is sent

  void Assign(const ZCookie& other);
  // Empties every field; the value is wiped first (it may be a session key).
  void Clear();
};

class ZCookieJar {
 public:
  ZCookieJar() = default;
  ~ZCookieJar();
  ZCookieJar(const ZCookieJar&) = delete;
  ZCookieJar& operator=(const ZCookieJar&) = delete;

  // Applies one Set-Cookie value received for requestHost / requestTarget
  // (path and query; may be null) over a secure channel or not, at Unix time
  // now. True when a cookie was stored, replaced or deleted.
  bool SetCookie(const char* setCookieValue, const char* requestHost, const char* requestTarget,
                 bool secureChannel, int64_t now);
  // The Cookie header value for a request: "name=value" pairs joined by
  // "; ", longest paths first, then oldest first. Empty when none applies.
  ZString BuildCookieHeader(const char* requestHost, const char* requestTarget, bool secureChannel,
                            int64_t now);

  int Count() const { return count_; }
  // Slot i (0..Count()-1), for inspection.
  const ZCookie* At(int i) const { return (i >= 0 && i < count_) ? &cookies_[i] : nullptr; }

  // Internal steps, public for the tests that pin them down.
  int Find(const ZString& name, const ZString& domain, const ZString& path) const;
  void PurgeExpired(int64_t now);
  void RemoveAt(int index);
  // A cleared slot for a new cookie: the next free one, or with a full jar
  // the one of the oldest creation number. Null when the array cannot be
  // allocated.
  ZCookie* AllocSlot();

 private:
  ZCookie* cookies_ = nullptr;  // kCookieJarCapacity slots once allocated
  int32_t count_ = 0;
  int64_t counter_ = 0;
};

// Parses a cookie date (RFC 6265 section 5.1.1) from text[0..length) into
// Unix seconds. False when a part is missing or out of range.
bool ParseCookieDate(const char* text, int length, int64_t* seconds);

// RFC 6265 domain matching of a lower-case host against a cookie domain;
// never true for an IP-address host unless the two are equal.
bool CookieDomainMatch(const char* host, const char* domain);

// True when text begins with prefix, ASCII letters compared without case.
bool StartsWithNoCase(const char* text, const char* prefix);

}  // namespace zulvar
