/*
 * Parses IPv6 text in one left-to-right scan into 16-bit groups, kept in two lists: those before
 * the "::" and those after it. Nothing is written to the result until the whole text has been
 * accepted, so a refusal at any step simply gives the empty array. The head list then fills the
 * address from the front and the tail list is set against its end. A dotted IPv4 tail goes through
 * the ZIPv4 functions and counts as two groups.
 */
#include "ZClasses/Net/ZIPv6Text.h"

#include <cstdint>
#include <cstring>

#include "ZClasses/Core/ZIPv4.h"

namespace zulvar {

namespace {

constexpr int kGroups = 8;
// The longest dotted IPv4 tail considered.
constexpr int kMaxIPv4Tail = 63;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups before and after the "::".
struct GroupLists {
  uint16_t head[kGroups];
  uint16_t tail[kGroups];
  int headCount = 0;
  int tailCount = 0;
  bool doubleColon = false;
  // Once doubleColon is set, later groups land in tail, so the scan needs no separate code for the
  // two sides.
  uint16_t* Current() { return doubleColon ? tail : head; }
  int& CurrentCount() { return doubleColon ? tailCount : headCount; }
};

}  // namespace

ZByteArray ParseIPv6(const char* text) {
  if (!text || !*text) return ZByteArray();
  GroupLists g;
  const char* p = text;
  if (*p == ':') {
    if (p[1] != ':') return ZByteArray();
    g.doubleColon = true;
    p += 2;
  }
  // p is at a group position unless the text was "::" alone or "::%zone".
  bool atGroup = !(g.doubleColon && (*p == 0 || *p == '%'));
  while (atGroup) {
    if (*p == '%') break;
    // A dot before the next ':' or '%' or the end: a dotted IPv4 tail.
    const char* q = p;
    while (*q && *q != ':' && *q != '%' && *q != '.') ++q;
    if (*q == '.') {
      const char* e = q;
      while (*e && *e != '%') ++e;
      // The piece runs to the zone or the end, not just to the next ':', so IsIPv4Literal judges
      // everything that follows the first group of digits.
      int n = static_cast<int>(e - p);
      if (n > kMaxIPv4Tail) return ZByteArray();
      char v4[kMaxIPv4Tail + 1];
      std::memcpy(v4, p, static_cast<size_t>(n));
      v4[n] = 0;
      if (!IsIPv4Literal(v4)) return ZByteArray();
      uint32_t a = ParseIPv4(v4);  // first number in the lowest byte
      const uint8_t b0 = static_cast<uint8_t>(a), b1 = static_cast<uint8_t>(a >> 8);
      const uint8_t b2 = static_cast<uint8_t>(a >> 16), b3 = static_cast<uint8_t>(a >> 24);
      int& count = g.CurrentCount();
      if (count + 2 > kGroups) return ZByteArray();
      g.Current()[count++] = static_cast<uint16_t>((b0 << 8) | b1);
      g.Current()[count++] = static_cast<uint16_t>((b2 << 8) | b3);
      p = e;
      break;
    }
    int digits = 0;
    uint32_t v = 0;
    while (HexDigit(*p) >= 0) {
      // The limit is on digits, not on the value: "00001" is refused although it would fit.
      if (++digits > 4) return ZByteArray();
      v = v * 16 + static_cast<uint32_t>(HexDigit(*p));
      ++p;
    }
    // Also ends a text with three colons, as in "1:::2": after the "::" is skipped, p stands on a
    // ':' where a digit is due.
    if (digits == 0) return ZByteArray();
    int& count = g.CurrentCount();
    if (count >= kGroups) return ZByteArray();
    g.Current()[count++] = static_cast<uint16_t>(v);
    if (*p == 0 || *p == '%') break;
    if (*p != ':') return ZByteArray();
    if (p[1] == ':') {
      if (g.doubleColon) return ZByteArray();
      g.doubleColon = true;
      p += 2;
      if (*p == 0 || *p == '%') break;
      continue;
    }
    // A single colon must be followed by a group, so "1:" is refused while "1::" was taken above.
    if (p[1] == 0 || p[1] == '%') return ZByteArray();
    ++p;
  }
  if (*p == '%') {
    if (p[1] == 0) return ZByteArray();  // the zone must name something
  } else if (*p != 0) {
    return ZByteArray();
  }
  int groups = g.headCount + g.tailCount;
  // A "::" must stand for at least one group, so at most 7 may be written beside it; without it
  // exactly 8 are needed.
  if (g.doubleColon ? groups > kGroups - 1 : groups != kGroups) return ZByteArray();
  ZByteArray out(16);
  if (out.Size() != 16) return ZByteArray();
  uint8_t* o = out.MutableData();
  for (int i = 0; i < g.headCount; ++i) {
    o[2 * i] = static_cast<uint8_t>(g.head[i] >> 8);
    o[2 * i + 1] = static_cast<uint8_t>(g.head[i]);
  }
  // For "fe80::1" the tail holds one group, start is 7, and the 1 lands in bytes 14 and 15.
  int start = kGroups - g.tailCount;
  for (int i = 0; i < g.tailCount; ++i) {
    o[2 * (start + i)] = static_cast<uint8_t>(g.tail[i] >> 8);
    o[2 * (start + i) + 1] = static_cast<uint8_t>(g.tail[i]);
  }
  return out;
}

bool IsIPv6Literal(const char* text) { return ParseIPv6(text).Size() == 16; }

}  // namespace zulvar
