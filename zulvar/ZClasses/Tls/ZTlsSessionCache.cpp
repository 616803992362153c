/*
 * Keeps resumption tickets in a packed table: slots 0 to count - 1 are in use, and a stored key
 * occupies one slot. Store and Take both build the key with MakeKey and look it up with Find, so
 * the same host, port and scope meet in the same slot. RemoveAt closes the gap by copying later
 * entries down, so an index or reference into the table is stale after it. Dropped and overwritten
 * entries go through ZTlsSession::Clear, which wipes the PSK.
 */
#include "ZClasses/Tls/ZTlsSessionCache.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

void ZTlsSession::Clear() {
  key = ZString();
  ticket.Wipe();
  SecureZero(psk, sizeof psk);
  pskLength = 0;
  suite = 0;
  lifetime = 0;
  ageAdd = 0;
  issueTime = 0;
}

bool ZTlsSession::CopyFrom(const ZTlsSession& other) {
  Clear();
  // The ticket goes first because it is the one step that reports failure; returning here leaves
  // pskLength at 0.
  if (!ticket.Assign(other.ticket.data, other.ticket.fill)) return false;
  key = other.key;
  memcpy(psk, other.psk, sizeof psk);
  pskLength = other.pskLength;
  suite = other.suite;
  lifetime = other.lifetime;
  ageAdd = other.ageAdd;
  issueTime = other.issueTime;
  return true;
}

ZTlsSessionCache::~ZTlsSessionCache() {
  for (int i = 0; i < count; i++) entries[i].Clear();
  count = 0;
}

ZString ZTlsSessionCache::MakeKey(const char* host, uint16_t port, const char* scope) {
  char buffer[kTlsSessionMaxHost + 8];
  int n = 0;
  while (n < kTlsSessionMaxHost && host[n] != 0) {
    char c = host[n];
    buffer[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    n++;
  }
  // The 8 spare bytes of the buffer hold the colon and at most 5 port digits. Digits are produced
  // lowest first and then reversed: "Example.COM" with port 443 gives "example.com:443".
  buffer[n++] = ':';
  char digits[6];
  int d = 0;
  unsigned value = port;
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (d > 0) buffer[n++] = digits[--d];
  ZString key(buffer, n);
  if (scope && scope[0] != 0) {
    key.AppendChar('#');
    key.AppendCStr(scope);
  }
  return key;
}

int32_t ZTlsSessionCache::Find(const ZString& key) const {
  for (int i = 0; i < count; i++) {
    const ZString& k = entries[i].key;
    if (k.Length() == key.Length() &&
        memcmp(k.Data(), key.Data(), static_cast<size_t>(key.Length())) == 0)
      return i;
  }
  return -1;
}

void ZTlsSessionCache::RemoveAt(int32_t index) {
  if (index < 0 || index >= count) return;
  for (int i = index; i + 1 < count; i++) {
    // A failed copy leaves a slot with an empty key, which no key from MakeKey matches, and issue
    // time 0, which puts it first in line for eviction.
    if (!entries[i].CopyFrom(entries[i + 1])) entries[i].Clear();
  }
  entries[count - 1].Clear();
  count--;
}

bool ZTlsSessionCache::Store(const char* host, uint16_t port, const uint8_t* ticket,
                             int ticketLength, const uint8_t* psk, int pskLength, int suite,
                             uint32_t lifetime, uint32_t ageAdd, uint64_t nowMs, const char* scope) {
  if (!host || host[0] == 0 || !ticket || ticketLength <= 0 || ticketLength > kTlsMaxTicketBytes ||
      !psk || (pskLength != 32 && pskLength != 48) || lifetime == 0 ||
      lifetime > kTlsMaxTicketLifetime)
    return false;
  // Copied before the table is touched, so a failure here evicts nothing.
  ZTlsBuffer copy;
  if (!copy.Assign(ticket, ticketLength)) return false;
  ZString key = MakeKey(host, port, scope);
  int index = Find(key);
  if (index < 0) {
    if (count == kTlsSessionCacheEntries) {
      int oldest = 0;
      for (int i = 1; i < count; i++)
        if (entries[i].issueTime < entries[oldest].issueTime) oldest = i;
      RemoveAt(oldest);
    }
    index = count++;
  }
  ZTlsSession& e = entries[index];
  e.Clear();
  if (!e.ticket.Assign(copy.data, copy.fill)) {
    // Only a failed allocation gets here: drop the slot rather than keep a
    // half-written entry.
    RemoveAt(index);
    return false;
  }
  e.key = key;
  memcpy(e.psk, psk, static_cast<size_t>(pskLength));
  e.pskLength = pskLength;
  e.suite = suite;
  e.lifetime = lifetime;
  e.ageAdd = ageAdd;
  e.issueTime = nowMs;
  return true;
}

bool ZTlsSessionCache::Take(const char* host, uint16_t port, uint64_t nowMs, ZTlsSession* out, const char* scope) {
  if (!host || !out) return false;
  int index = Find(MakeKey(host, port, scope));
  if (index < 0) return false;
  const ZTlsSession& e = entries[index];
  // The >= test keeps the unsigned subtraction from wrapping. With a lifetime of 7200 s, an age of
  // 7199999 ms is fresh and 7200000 ms is not.
  bool fresh = e.pskLength != 0 && e.lifetime != 0 && nowMs >= e.issueTime &&
               nowMs - e.issueTime < static_cast<uint64_t>(e.lifetime) * 1000u;
  // The copy must precede RemoveAt, which overwrites the slot e refers to.
  if (fresh && !out->CopyFrom(e)) fresh = false;
  RemoveAt(index);
  return fresh;
}

}  // namespace zulvar
