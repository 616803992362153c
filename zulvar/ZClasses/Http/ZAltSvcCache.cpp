/*
 * Parses Alt-Svc header values and keeps the resulting alternatives in a fixed table keyed by
 * origin. Store has ParseAltSvcHeader cut the value at its commas, ParseAltSvcAlternative reads
 * the single pieces, and the origin's old entries give way once the value has proved usable.
 * Lookup builds its key with the same OriginKey as Store, so the case of the host does not matter,
 * and it passes over expired entries without removing them. The live entries fill the first count_
 * slots, and nothing here locks them.
 */
#include "ZClasses/Http/ZAltSvcCache.h"

#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Lookup wants expiry greater than now, so an entry with this value outlasts any smaller clock
// value.
constexpr uint64_t kNeverExpires = ~0ull;
constexpr uint32_t kMaxPort = 65535;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

ZString OriginKey(const char* host, uint16_t port) {
  ZString key = AsciiLowerCopy(host, strlen(host));
  key.AppendChar(':');
  key.Append(UInt64ToDecimal(port));
  return key;
}

// Digits only, at least one, value within max.
bool ParseDecimal(const char* p, int n, uint64_t max, uint64_t* out) {
  if (n <= 0) return false;
  uint64_t v = 0;
  for (int i = 0; i < n; i++) {
    if (!IsAsciiDigit(p[i])) return false;
    v = v * 10 + static_cast<uint64_t>(p[i] - '0');
    // Checking after each digit keeps v within max before the next multiplication, so a long digit
    // string cannot overflow: with max 65535, "65536" passes 6553 and fails on the last digit.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

}  // namespace

ZString AsciiLowerCopy(const char* bytes, int length) {
  ZString s(bytes, length);
  // The loop below writes into the string's own buffer, so the buffer must not be shared; if
  // MakeUnique fails, the text comes back with its case unchanged.
  if (!s.MakeUnique()) return s;
  char* p = const_cast<char*>(s.Data());
  for (int i = 0; i < s.Length(); i++) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + ('a' - 'A'));
  }
  return s;
}

ZString UInt64ToDecimal(uint64_t value) { return ZString::FromUInt64(value); }

// Reads from left to right: h3="alt.example:8443"; ma=60 gives protocol h3, host alt.example, port
// 8443 and ma 60. *out is reset first but may be half filled when the result is false, so use it
// only after true.
bool ParseAltSvcAlternative(const char* text, int length, ZAltSvcAlternative* out) {
  *out = ZAltSvcAlternative();
  int b = 0;
  int e = length;
  while (b < e && IsBlank(text[b])) b++;
  while (e > b && IsBlank(text[e - 1])) e--;
  if (b == e) return false;
  const char* p = text + b;
  const int n = e - b;
  int eq = 0;
  while (eq < n && p[eq] != '=') eq++;
  if (eq == n) return false;
  int protoEnd = eq;
  while (protoEnd > 0 && p[protoEnd - 1] == ' ') protoEnd--;
  if (protoEnd == 0) return false;
  out->protocol = ZString(p, protoEnd);

  int i = eq + 1;
  while (i < n && IsBlank(p[i])) i++;
  if (i >= n || p[i] != '"') return false;
  int start = ++i;
  while (i < n && p[i] != '"') i++;
  if (i >= n) return false;
  const char* auth = p + start;
  const int authLength = i - start;
  i++;
  // Searching from the right leaves the colons of a bracketed IPv6 host alone: "[::1]:443" splits
  // at index 5. ":443" splits at 0 and leaves the host empty, which Store replaces with the
  // origin's host.
  int colon = authLength - 1;
  while (colon >= 0 && auth[colon] != ':') colon--;
  if (colon < 0) return false;
  uint64_t port = 0;
  if (!ParseDecimal(auth + colon + 1, authLength - colon - 1, kMaxPort, &port) || port == 0) return false;
  out->host = ZString(auth, colon);
  out->port = static_cast<uint16_t>(port);

  while (i < n) {
    while (i < n && (IsBlank(p[i]) || p[i] == ';')) i++;
    if (i >= n) break;
    int nameStart = i;
    while (i < n && p[i] != ';' && p[i] != '=') i++;
    int nameEnd = i;
    while (nameEnd > nameStart && IsBlank(p[nameEnd - 1])) nameEnd--;
    const char* value = nullptr;
    int valueLength = 0;
    bool hasValue = false;
    if (i < n && p[i] == '=') {
      hasValue = true;
      i++;
      // The value starts right after "=": a blank there ends an empty token.
      if (i < n && p[i] == '"') {
        int vs = ++i;
        while (i < n && p[i] != '"') i++;
        if (i >= n) return false;
        value = p + vs;
        valueLength = i - vs;
        i++;
      } else {
        int vs = i;
        while (i < n && !IsBlank(p[i]) && p[i] != ';') i++;
        value = p + vs;
        valueLength = i - vs;
      }
    }
    const int nameLength = nameEnd - nameStart;
    if (TokenEqualsNoCase(p + nameStart, nameLength, "ma")) {
      uint64_t ma = 0;
      // An ma without a readable number rejects the whole alternative, while an odd persist value
      // merely leaves the flag false. ma=0 is accepted, but its expiry equals now, so Lookup does
      // not return it.
      if (!hasValue || !ParseDecimal(value, valueLength, 0xFFFFFFFFu, &ma)) return false;
      out->ma = static_cast<uint32_t>(ma);
    } else if (TokenEqualsNoCase(p + nameStart, nameLength, "persist")) {
      out->persist = hasValue && valueLength == 1 && value[0] == '1';
    }
  }
  return true;
}

int ParseAltSvcHeader(const char* headerValue, ZAltSvcAlternative* items, int capacity, bool* clear) {
  *clear = false;
  if (headerValue == nullptr) return 0;
  const char* p = headerValue;
  while (IsBlank(*p)) p++;
  if (*p == 0) return 0;
  int tokenEnd = 0;
  while (p[tokenEnd] && !IsBlank(p[tokenEnd]) && p[tokenEnd] != ',') tokenEnd++;
  // The word counts only when it stands alone. In a longer list such as "clear, h3=..." it falls
  // through to the loop below, where it has no '=' and is skipped.
  if (TokenEqualsNoCase(p, tokenEnd, "clear")) {
    int k = tokenEnd;
    while (IsBlank(p[k])) k++;
    if (p[k] == 0) {
      *clear = true;
      return 0;
    }
  }
  int count = 0;
  int start = 0;
  bool quoted = false;
  // The terminating zero acts as the last separator, so the final piece is parsed before the
  // break. A piece that fails leaves count as it is, and the next one reuses its slot.
  for (int i = 0; count < capacity; i++) {
    char c = p[i];
    if (c == '"') quoted = !quoted;
    if (c != 0 && (c != ',' || quoted)) continue;
    if (ParseAltSvcAlternative(p + start, i - start, &items[count])) count++;
    if (c == 0) break;
    start = i + 1;
  }
  return count;
}

// Fills the gap with the last entry instead of shifting the rest, so the order of entries is not
// kept. The vacated last slot is then reset.
void ZAltSvcCache::RemoveAt(int index) {
  if (index < 0 || index >= count_) return;
  if (index != count_ - 1) {
    ZAltSvcEntry& dst = entries_[index];
    ZAltSvcEntry& src = entries_[count_ - 1];
    dst.origin.Swap(src.origin);
    dst.protocol.Swap(src.protocol);
    dst.host.Swap(src.host);
    dst.port = src.port;
    dst.expiry = src.expiry;
    dst.persist = src.persist;
  }
  entries_[count_ - 1] = ZAltSvcEntry();
  count_--;
}

void ZAltSvcCache::Store(const char* originHost, uint16_t originPort, const char* headerValue, uint64_t now) {
  if (originHost == nullptr || *originHost == 0 || headerValue == nullptr) return;
  const ZString key = OriginKey(originHost, originPort);
  ZAltSvcAlternative items[kAltSvcMaxPerHeader];
  bool clear = false;
  const int parsed = ParseAltSvcHeader(headerValue, items, kAltSvcMaxPerHeader, &clear);
  if (!clear && parsed == 0) return;
  // Runs backwards because RemoveAt moves the last entry into the gap: that entry has been checked
  // already, so none is missed.
  for (int i = count_ - 1; i >= 0; i--) {
    if (SameBytes(entries_[i].origin, key)) RemoveAt(i);
  }
  if (clear) return;
  for (int k = 0; k < parsed; k++) {
    // A full table gives up the entry with the smallest expiry, whichever origin it belongs to, so
    // entries that have already expired go first.
    if (count_ == kAltSvcCapacity) {
      int smallest = 0;
      for (int i = 1; i < count_; i++) {
        if (entries_[i].expiry < entries_[smallest].expiry) smallest = i;
      }
      RemoveAt(smallest);
    }
    const ZAltSvcAlternative& a = items[k];
    ZAltSvcEntry& e = entries_[count_++];
    e.origin = key;
    e.protocol = a.protocol;
    e.host = a.host.IsEmpty() ? AsciiLowerCopy(originHost, strlen(originHost))
                              : AsciiLowerCopy(a.host.Data(), a.host.Length());
    e.port = a.port;
    // The unsigned sum wraps on overflow and then falls below now, which is what the test detects.
    // With now 1000 and ma 60 the expiry is 1060.
    e.expiry = now + a.ma < now ? kNeverExpires : now + a.ma;
    e.persist = a.persist;
  }
}

bool ZAltSvcCache::Lookup(const char* originHost, uint16_t originPort, const char* preferred, ZString* protocol,
                          ZString* host, uint16_t* port, uint64_t now) const {
  if (originHost == nullptr || *originHost == 0) return false;
  const ZString key = OriginKey(originHost, originPort);
  const ZAltSvcEntry* first = nullptr;
  const ZAltSvcEntry* chosen = nullptr;
  // Stops at the first match for preferred; until then the first live entry is remembered as the
  // fallback. When neither exists, the out values stay untouched.
  for (int i = 0; i < count_ && chosen == nullptr; i++) {
    const ZAltSvcEntry& e = entries_[i];
    if (!SameBytes(e.origin, key) || !(e.expiry > now)) continue;
    if (first == nullptr) first = &e;
    if (preferred != nullptr && SameBytes(e.protocol, preferred)) {
      chosen = &e;
    }
  }
  if (chosen == nullptr) chosen = first;
  if (chosen == nullptr) return false;
  if (protocol) *protocol = chosen->protocol;
  if (host) *host = chosen->host;
  if (port) *port = chosen->port;
  return true;
}

}  // namespace zulvar
