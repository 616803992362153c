/*
 * Stores cookies from Set-Cookie values and builds the Cookie header for a request. SetCookie
 * parses the pair and its attributes into a local cookie, settles expiry, domain and path, applies
 * the rules for secure cookies, and then replaces, adds or removes an entry. BuildCookieHeader
 * filters the same array by host, path and channel and sorts what is left. Both drop expired
 * cookies first, so building a header also changes the jar. The array is allocated on first use,
 * and its first count_ slots are the live ones.
 */
#include "ZClasses/Http/ZCookieJar.h"

#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr int64_t kInt64Max = 0x7FFFFFFFFFFFFFFFLL;

ZString Trimmed(const char* p, int n) {
  ZString s(p, n);
  s.Trim();
  return s;
}

// A name may hold no control byte but TAB, no ';', '=' or DEL.
bool NameIsValid(const ZString& s) {
  if (s.IsEmpty()) return false;
  for (int i = 0; i < s.Length(); i++) {
    unsigned char c = static_cast<unsigned char>(s.Data()[i]);
    if ((c < 0x20 && c != '\t') || c == ';' || c == '=' || c == 0x7F) return false;
  }
  return true;
}

// Unlike a name, a value may be empty and may contain '=': "a=b=c" is the name a with the value
// "b=c".
bool ValueIsValid(const ZString& s) {
  for (int i = 0; i < s.Length(); i++) {
    unsigned char c = static_cast<unsigned char>(s.Data()[i]);
    if ((c < 0x20 && c != '\t') || c == ';' || c == 0x7F) return false;
  }
  return true;
}

// Max-Age: an optional '-' and one or more digits, nothing else.
bool ParseMaxAge(const ZString& v, int64_t* out) {
  const char* p = v.Data();
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p++;
  }
  if (!IsAsciiDigit(*p)) return false;
  int64_t value = 0;
  for (; *p; p++) {
    if (!IsAsciiDigit(*p)) return false;
    // The number stops growing once it reaches kCookieMaxAgeCap, so a long run of digits cannot
    // keep multiplying it; the remaining characters are still checked. The result may lie above
    // the cap, by the last digit taken in.
    if (value < kCookieMaxAgeCap) value = value * 10 + (*p - '0');
  }
  *out = negative ? -value : value;
  return true;
}

// The request path: the target up to '?' or '#', "/" for none.
ZString RequestPath(const char* target) {
  if (target == nullptr || *target == 0) return ZString("/");
  int n = 0;
  while (target[n] && target[n] != '?' && target[n] != '#') n++;
  if (n == 0) return ZString("/");
  return ZString(target, n);
}

// The directory of the request path, without its final slash: "/a/b?x=1" gives "/a". "/a" gives
// "/", and so does a target that does not begin with a slash.
ZString DefaultPath(const char* target) {
  ZString path = RequestPath(target);
  if (path.At(0) != '/') return ZString("/");
  int slash = path.ReverseFind('/');
  if (slash <= 0) return ZString("/");
  return path.Left(slash);
}

// Loopback hosts count as secure even over a plain channel. The comparison is exact, so host must
// already be in lower case, as both callers make it.
bool IsSecureContext(bool secureChannel, const ZString& host) {
  return secureChannel || host.Compare("localhost") == 0 || host.Compare("127.0.0.1") == 0 ||
         host.Compare("::1") == 0 || host.Compare("[::1]") == 0;
}

// RFC 6265 path-match: requestPath begins with cookiePath and either they are
// equal, the cookie path ends with '/', or the next request byte is '/'.
bool PathMatch(const ZString& requestPath, const ZString& cookiePath) {
  int n = cookiePath.Length();
  if (n == 0 || requestPath.Length() < n) return false;
  if (memcmp(requestPath.Data(), cookiePath.Data(), static_cast<size_t>(n)) != 0) return false;
  // Without this test a bare prefix would be enough: "/docs" should cover "/docs/x" but not
  // "/docsets".
  return requestPath.Length() == n || cookiePath.At(n - 1) == '/' || requestPath.At(n) == '/';
}

bool IsIpAddressHost(const char* host) {
  int dots = 0;
  for (const char* p = host; *p; p++) {
    if (*p == ':') return true;
    if (*p == '.') {
      dots++;
    } else if (!IsAsciiDigit(*p)) {
      return false;
    }
  }
  return dots == 3;
}

// Days from 1970-01-01 to the given date. Years are counted from March, which puts the leap day at
// the end, and grouped into eras of 400 years with 146097 days each. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The colon is left out on purpose of these ranges, so that a time such as 10:20:30 stays one
// token for MatchTime.
bool IsDateDelimiter(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Reads 1 or 2 digits at p (within n bytes); the count, 0 when none.
int ReadDigits(const char* p, int n, int most, int* value) {
  int i = 0;
  *value = 0;
  while (i < n && i < most && IsAsciiDigit(p[i])) *value = *value * 10 + (p[i++] - '0');
  return i;
}

// Refuses a number that goes on after the digits taken, so "123" is not read as day 12.
bool EndsOrNonDigit(const char* p, int n, int i) { return i >= n || !IsAsciiDigit(p[i]); }

// Takes one or two digits for each part, so "8:05:9" is valid. Ranges are not checked here;
// ParseCookieDate does that once it has all the parts.
bool MatchTime(const char* p, int n, int* h, int* m, int* s) {
  int i = ReadDigits(p, n, 2, h);
  if (i == 0 || i >= n || p[i] != ':') return false;
  int j = ReadDigits(p + i + 1, n - i - 1, 2, m);
  if (j == 0) return false;
  i += 1 + j;
  if (i >= n || p[i] != ':') return false;
  j = ReadDigits(p + i + 1, n - i - 1, 2, s);
  if (j == 0) return false;
  i += 1 + j;
  return EndsOrNonDigit(p, n, i);
}

// Compares three letters and ignores the rest, so "Nov" and "November" both give 11.
bool MatchMonth(const char* p, int n, int* month) {
  static const char kMonths[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  if (n < 3) return false;
  char a = AsciiLower(p[0]), b = AsciiLower(p[1]), c = AsciiLower(p[2]);
  for (int i = 0; i < 12; i++) {
    if (kMonths[3 * i] == a && kMonths[3 * i + 1] == b && kMonths[3 * i + 2] == c) {
      *month = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

void ZCookie::Assign(const ZCookie& other) {
  name = other.name;
  value = other.value;
  domain = other.domain;
  path = other.path;
  expiry = other.expiry;
  creation = other.creation;
  hostOnly = other.hostOnly;
  secure = other.secure;
  httpOnly = other.httpOnly;
}

void ZCookie::Clear() {
  value.Wipe();
  *this = ZCookie();
}

ZCookieJar::~ZCookieJar() {
  if (cookies_ != nullptr) {
    for (int i = 0; i < count_; i++) cookies_[i].value.Wipe();
    delete[] cookies_;
  }
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (int i = 0; prefix[i]; i++) {
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

// Expects both names in lower case. The domain must equal the host or be a suffix of it that
// starts after a dot: for "a.example.com" and "example.com" the dot is at 13 - 11 - 1 = 1, while
// "badexample.com" has a 'd' in that place and fails.
bool CookieDomainMatch(const char* host, const char* domain) {
  if (host == nullptr || domain == nullptr) return false;
  if (strcmp(host, domain) == 0) return true;
  int h = strlen(host);
  int d = strlen(domain);
  if (d == 0 || d >= h) return false;
  if (host[h - d - 1] != '.' || strcmp(host + h - d, domain) != 0) return false;
  return !IsIpAddressHost(host);
}

// Name, domain and path together identify a cookie; SetCookie replaces or removes the one that
// agrees in all three.
int ZCookieJar::Find(const ZString& name, const ZString& domain, const ZString& path) const {
  for (int i = 0; i < count_; i++) {
    const ZCookie& c = cookies_[i];
    if (SameBytes(c.name, name) && SameBytes(c.domain, domain) && SameBytes(c.path, path)) return i;
  }
  return -1;
}

// Shifts the later cookies down by one, which keeps their order and leaves no gap. Indexes and
// pointers to later slots are stale afterwards.
void ZCookieJar::RemoveAt(int index) {
  if (index < 0 || index >= count_) return;
  cookies_[index].value.Wipe();
  for (int i = index; i + 1 < count_; i++) cookies_[i].Assign(cookies_[i + 1]);
  cookies_[count_ - 1] = ZCookie();
  count_--;
}

void ZCookieJar::PurgeExpired(int64_t now) {
  // Going backwards, the shift in RemoveAt moves only cookies that were checked already. An expiry
  // of 0 marks a cookie without an end time, which stays.
  for (int i = count_ - 1; i >= 0; i--) {
    if (cookies_[i].expiry != 0 && cookies_[i].expiry <= now) RemoveAt(i);
  }
}

// Returns a cleared slot that the caller must fill, or null when the array cannot be allocated. In
// a full jar it recycles the cookie with the lowest creation number and leaves count_ alone.
ZCookie* ZCookieJar::AllocSlot() {
  if (cookies_ == nullptr) {
    cookies_ = new (std::nothrow) ZCookie[kCookieJarCapacity];
    if (cookies_ == nullptr) return nullptr;
  }
  if (count_ < kCookieJarCapacity) {
    ZCookie* slot = &cookies_[count_++];
    slot->Clear();
    return slot;
  }
  int oldest = 0;
  for (int i = 1; i < count_; i++) {
    if (cookies_[i].creation < cookies_[oldest].creation) oldest = i;
  }
  cookies_[oldest].Clear();
  return &cookies_[oldest];
}

namespace {

// What the attributes after a Set-Cookie pair say; Secure and HttpOnly go
// straight into the cookie.
struct CookieAttributes {
  // The flags are needed because 0 is a meaningful value for both: Max-Age=0 asks for removal, and
  // an expiry of 0 is the start of 1970.
  bool hasExpires = false;
  bool hasMaxAge = false;
  int64_t expires = 0;
  int64_t maxAge = 0;
  ZString domain;  // lower case, without a leading dot; empty when none
  ZString path;    // only a value that begins with '/'
};

// Reads the ";"-separated attributes from p (at the first ';' or the end);
// unknown attributes and unreadable values are ignored, a later one wins.
void ReadCookieAttributes(const char* p, CookieAttributes* out, ZCookie* c) {
  // On each round p stands on a ';' and end is the distance from the character after it to the
  // next ';' or the terminator, so the last step lands on one of the two.
  while (*p == ';') {
    p++;
    int end = 0;
    while (p[end] && p[end] != ';') end++;
    int aeq = 0;
    while (aeq < end && p[aeq] != '=') aeq++;
    ZString attr = Trimmed(p, aeq);
    attr.MakeLower();
    ZString val = aeq < end ? Trimmed(p + aeq + 1, end - aeq - 1) : ZString();
    if (attr.Compare("expires") == 0) {
      int64_t t = 0;
      if (ParseCookieDate(val.Data(), val.Length(), &t)) {
        out->expires = t;
        out->hasExpires = true;
      }
    } else if (attr.Compare("max-age") == 0) {
      int64_t a = 0;
      if (ParseMaxAge(val, &a)) {
        out->maxAge = a;
        out->hasMaxAge = true;
      }
    } else if (attr.Compare("domain") == 0) {
      // One leading dot is dropped: ".Example.com" becomes "example.com". An empty Domain is
      // ignored and leaves an earlier one in force.
      ZString d = val.At(0) == '.' ? val.MidFrom(1) : val;
      d.MakeLower();
      if (!d.IsEmpty()) out->domain = d;
    } else if (attr.Compare("path") == 0) {
      if (val.At(0) == '/') out->path = val;
    } else if (attr.Compare("secure") == 0) {
      c->secure = true;
    } else if (attr.Compare("httponly") == 0) {
      c->httpOnly = true;
    }
    p += end;
  }
}

}  // namespace

// True when the jar stored or removed a cookie; false when the cookie was refused, when there was
// nothing to remove, or when memory ran out. The refusals all come before PurgeExpired, so a
// refused cookie leaves the jar as it was.
bool ZCookieJar::SetCookie(const char* v, const char* requestHost, const char* target, bool secureChannel,
                           int64_t now) {
  if (v == nullptr || requestHost == nullptr || *requestHost == 0) return false;
  int pairEnd = 0;
  while (v[pairEnd] && v[pairEnd] != ';') pairEnd++;
  int eq = 0;
  while (eq < pairEnd && v[eq] != '=') eq++;
  if (eq == pairEnd) return false;
  ZCookie c;
  c.name = Trimmed(v, eq);
  c.value = Trimmed(v + eq + 1, pairEnd - eq - 1);
  if (!NameIsValid(c.name) || !ValueIsValid(c.value)) {
    c.value.Wipe();
    return false;
  }

  CookieAttributes attrs;
  ReadCookieAttributes(v + pairEnd, &attrs, &c);
  const bool hasExpires = attrs.hasExpires, hasMaxAge = attrs.hasMaxAge;
  const int64_t expires = attrs.expires, maxAge = attrs.maxAge;
  const ZString& domainAttr = attrs.domain;
  const ZString& pathAttr = attrs.path;

  bool remove = false;
  // Max-Age wins over Expires when both are present. Zero, a negative age or a date not after now
  // turns the call into a removal.
  if (hasMaxAge) {
    if (maxAge <= 0) {
      remove = true;
    } else {
      // Clamps instead of overflowing. With now 1000, Max-Age=60 gives 1060.
      c.expiry = (now > 0 && maxAge > kInt64Max - now) ? kInt64Max : now + maxAge;
    }
  } else if (hasExpires) {
    if (expires <= now) {
      remove = true;
    } else {
      c.expiry = expires;
    }
  }

  ZString host(requestHost);
  host.MakeLower();
  if (domainAttr.IsEmpty()) {
    c.domain = host;
    c.hostOnly = true;
  } else if (domainAttr.Find('.') < 0) {
    // A dotless domain names a top-level label: accepted only as the host
    // itself, and then for that host alone, never for every name under it.
    if (!SameBytes(domainAttr, host)) return false;
    c.domain = host;
    c.hostOnly = true;
  } else {
    if (!CookieDomainMatch(host.Data(), domainAttr.Data())) return false;
    c.domain = domainAttr;
    c.hostOnly = false;
  }
  c.path = pathAttr.IsEmpty() ? DefaultPath(target) : pathAttr;

  const bool secureContext = IsSecureContext(secureChannel, host);
  if (c.secure && !secureContext) return false;
  if (StartsWithNoCase(c.name.Data(), "__Secure-") && !(c.secure && secureContext)) return false;
  // A __Host- cookie is tied to a single host, so it may carry no Domain, and its path must be
  // "/".
  if (StartsWithNoCase(c.name.Data(), "__Host-") &&
      !(c.secure && secureContext && domainAttr.IsEmpty() && c.path.Compare("/") == 0)) {
    return false;
  }
  // An insecure context must not replace, remove or shadow a live secure cookie of the same name.
  // Domains are compared in both directions, because a cookie of the parent domain and one of a
  // subdomain can reach the same host. A secure cookie at "/shop" blocks a new one at "/shop/cart"
  // but not one at "/".
  if (!secureContext) {
    for (int i = 0; i < count_; i++) {
      const ZCookie& old = cookies_[i];
      if (!old.secure || !SameBytes(old.name, c.name)) continue;
      // Expired cookies have not been purged yet at this point, so they are skipped by hand.
      if (old.expiry != 0 && old.expiry <= now) continue;
      if (!CookieDomainMatch(old.domain.Data(), c.domain.Data()) &&
          !CookieDomainMatch(c.domain.Data(), old.domain.Data())) {
        continue;
      }
      if (PathMatch(c.path, old.path)) return false;
    }
  }

  // Must come before Find: purging shifts the array and would make the found index wrong. It also
  // means that an expired cookie set again counts as new.
  PurgeExpired(now);
  int found = Find(c.name, c.domain, c.path);
  if (remove) {
    c.value.Wipe();
    if (found < 0) return false;
    RemoveAt(found);
    return true;
  }
  ZCookie* slot = nullptr;
  if (found >= 0) {
    slot = &cookies_[found];
    // A replaced cookie keeps its creation number, so an update changes neither its place in the
    // header nor its turn to be dropped from a full jar.
    c.creation = slot->creation;
    slot->value.Wipe();
  } else {
    slot = AllocSlot();
    if (slot == nullptr) return false;
    c.creation = ++counter_;
  }
  slot->Assign(c);
  return true;
}

// Gives text such as "a=1; b=2", or an empty string when nothing matches or the index array cannot
// be allocated.
ZString ZCookieJar::BuildCookieHeader(const char* requestHost, const char* target, bool secureChannel,
                                      int64_t now) {
  if (count_ == 0 || requestHost == nullptr) return ZString();
  PurgeExpired(now);
  ZString host(requestHost);
  host.MakeLower();
  const ZString path = RequestPath(target);
  const bool secureContext = IsSecureContext(secureChannel, host);
  // Holds indexes into cookies_, so the jar itself is not reordered. The purge above may have
  // emptied it, hence the minimum of one element.
  int* order = static_cast<int*>(ZAlloc(sizeof(int) * static_cast<size_t>(count_ > 0 ? count_ : 1)));
  if (order == nullptr) return ZString();
  int n = 0;
  for (int i = 0; i < count_; i++) {
    const ZCookie& c = cookies_[i];
    // A host-only cookie needs the exact host; one set with a dotted Domain also goes to the names
    // below it.
    bool domainOk = c.hostOnly ? SameBytes(host, c.domain) : CookieDomainMatch(host.Data(), c.domain.Data());
    if (!domainOk || !PathMatch(path, c.path) || (c.secure && !secureContext)) continue;
    // Insertion keeps longer paths first, then smaller creation numbers.
    int at = n;
    // Cookies stored with the paths "/", "/a/b" and "/a" take order through 0, then 1 0, then 1 2
    // 0.
    while (at > 0) {
      const ZCookie& prev = cookies_[order[at - 1]];
      bool before = c.path.Length() > prev.path.Length() ||
                    (c.path.Length() == prev.path.Length() && c.creation < prev.creation);
      if (!before) break;
      order[at] = order[at - 1];
      at--;
    }
    order[at] = i;
    n++;
  }
  ZString out;
  for (int k = 0; k < n; k++) {
    const ZCookie& c = cookies_[order[k]];
    if (k > 0) out.AppendCStr("; ");
    out.Append(c.name);
    out.AppendChar('=');
    out.Append(c.value);
  }
  ZFree(order);
  return out;
}

// Splits the text into tokens and gives each to the first part still open that it fits, in the
// order time, day, month, year. "Wed, 01 Jan 2020 00:00:00 GMT" gives 1577836800; "Wed" and "GMT"
// fit nothing and are ignored, so the time is taken as UTC whatever zone is named.
bool ParseCookieDate(const char* text, int length, int64_t* seconds) {
  if (text == nullptr || length <= 0) return false;
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  int i = 0;
  while (i < length) {
    while (i < length && IsDateDelimiter(static_cast<unsigned char>(text[i]))) i++;
    int start = i;
    while (i < length && !IsDateDelimiter(static_cast<unsigned char>(text[i]))) i++;
    const char* tok = text + start;
    const int n = i - start;
    if (n == 0) continue;
    int value = 0;
    int digits = 0;
    // The order of the tests matters: in "01 Jan 21" the first number becomes the day, and "21"
    // can then only be the year. A four-digit year cannot pass as a day, since a digit follows its
    // first two.
    if (!haveTime && MatchTime(tok, n, &hour, &minute, &second)) {
      haveTime = true;
    } else if (!haveDay && (digits = ReadDigits(tok, n, 2, &value)) > 0 && EndsOrNonDigit(tok, n, digits)) {
      day = value;
      haveDay = true;
    } else if (!haveMonth && MatchMonth(tok, n, &month)) {
      haveMonth = true;
    } else if (!haveYear && (digits = ReadDigits(tok, n, 4, &value)) >= 2 && EndsOrNonDigit(tok, n, digits)) {
      year = value;
      haveYear = true;
    }
  }
  if (!(haveTime && haveDay && haveMonth && haveYear)) return false;
  // Two-digit years fall between 1970 and 2069: 94 becomes 1994 and 21 becomes 2021.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is between 1 and 12 here, because haveMonth was required above, so the index is in
  // range. 29 February passes for 2020 and fails for 2021.
  int monthDays = kMonthDays[month - 1] + ((month == 2 && leap) ? 1 : 0);
  if (day < 1 || day > 31 || year <= 1600 || hour > 23 || minute > 59 || second > 59 || day > monthDays) {
    return false;
  }
  *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace zulvar
