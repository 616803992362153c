/*
 * Answers whether a host is known to demand HTTPS, from learned entries or from a fixed table;
 * both answers rest on CoversHost. Note and IsKnownHost first put the name through NormaliseHost,
 * so stored and queried names meet in one form and address literals drop out on either side. Note
 * keeps one entry per host in the dense front of the array, overwrites a repeat, and uses RemoveAt
 * for both removal and eviction. Lookups skip expired entries without removing them.
 */
#include "ZClasses/Http/ZHstsStore.h"

#include "ZClasses/Net/ZIPv6Text.h"
#include "ZClasses/Core/ZIPv4.h"
#include "ZClasses/Http/ZHttpText.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr uint64_t kNeverExpires = ~0ull;

// The lower-cased host, or false for null, empty and IP literals.
bool NormaliseHost(const char* host, ZString* out) {
  if (host == nullptr || *host == 0) return false;
  ZString h(host);
  h.MakeLower();
  if (h.Find(':') >= 0 || h.Find('[') >= 0 || h.Find(']') >= 0) return false;
  if (IsIPv4Literal(h.Data()) || IsIPv6Literal(h.Data())) return false;
  out->Swap(h);
  return true;
}

// host equals name, or (when subdomains count) ends with "." + name.
bool CoversHost(const char* host, int hostLength, const char* name, int nameLength, bool subdomains) {
  if (hostLength == nameLength) {
    for (int i = 0; i < nameLength; i++) {
      if (AsciiLower(host[i]) != name[i]) return false;
    }
    return true;
  }
  // The 2 stands for the dot and at least one byte before it. For name "example.com" (11),
  // "a.example.com" (13) passes with a dot before the tail, "notexample.com" fails on the 't', and
  // ".example.com" (12) is too short.
  if (!subdomains || hostLength < nameLength + 2) return false;
  const char* tail = host + hostLength - nameLength;
  if (tail[-1] != '.') return false;
  for (int i = 0; i < nameLength; i++) {
    if (AsciiLower(tail[i]) != name[i]) return false;
  }
  return true;
}

}  // namespace

void ZHstsStore::RemoveAt(int index) {
  if (index < 0 || index >= count_) return;
  if (index != count_ - 1) {
    entries_[index].host.Swap(entries_[count_ - 1].host);
    entries_[index].expiry = entries_[count_ - 1].expiry;
    entries_[index].includeSubDomains = entries_[count_ - 1].includeSubDomains;
  }
  // Resetting the vacated last slot releases its host string, so slots from count_ on hold
  // nothing.
  entries_[count_ - 1] = ZHstsEntry();
  count_--;
}

void ZHstsStore::Note(const char* host, int64_t maxAgeSeconds, bool includeSubDomains, uint64_t now) {
  ZString h;
  if (!NormaliseHost(host, &h)) return;
  int found = -1;
  for (int i = 0; i < count_ && found < 0; i++) {
    if (SameBytes(entries_[i].host, h)) found = i;
  }
  if (maxAgeSeconds <= 0) {
    // An unknown host leaves found at -1, which RemoveAt ignores.
    RemoveAt(found);
    return;
  }
  uint64_t age = static_cast<uint64_t>(maxAgeSeconds);
  // Unsigned addition wraps on overflow, so a sum below now reveals it: now = 2^64 - 6 and age =
  // 10 give 4.
  uint64_t expiry = now + age < now ? kNeverExpires : now + age;
  if (found >= 0) {
    entries_[found].expiry = expiry;
    entries_[found].includeSubDomains = includeSubDomains;
    return;
  }
  if (count_ == kHstsStoreCapacity) {
    int smallest = 0;
    for (int i = 1; i < count_; i++) {
      if (entries_[i].expiry < entries_[smallest].expiry) smallest = i;
    }
    RemoveAt(smallest);
  }
  ZHstsEntry& e = entries_[count_++];
  e.host.Swap(h);
  e.expiry = expiry;
  e.includeSubDomains = includeSubDomains;
}

bool ZHstsStore::IsKnownHost(const char* host, uint64_t now) const {
  ZString h;
  if (!NormaliseHost(host, &h)) return false;
  for (int i = 0; i < count_; i++) {
    const ZHstsEntry& e = entries_[i];
    if (!(now < e.expiry) || e.host.IsEmpty()) continue;
    if (CoversHost(h.Data(), h.Length(), e.host.Data(), e.host.Length(), e.includeSubDomains)) return true;
  }
  return false;
}

bool IsHstsPreloaded(const char* host) {
  if (host == nullptr || *host == 0) return false;
  const int n = strlen(host);
  for (const HstsPreloadEntry& row : kHstsPreloadTable) {
    bool subdomains = (row.flags & kHstsPreloadIncludeSubDomains) != 0;
    if (CoversHost(host, n, row.host, strlen(row.host), subdomains)) return true;
  }
  return false;
}

}  // namespace zulvar
