#include "ZClasses/Platform/ZSockAddr.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformSocket.h"

namespace zulvar {

ZSockAddr ZSockAddr::Parse(const char* text, uint16_t port) {
  ZSockAddr out;
  out.Clear();
  if (!text) return out;
  const char* p = text;
  bool bracket = false;
  if (*p == '[') {
    bracket = true;
    ++p;
  }
  // The literal is copied into a work buffer so that the system parser sees
  // it without brackets or zone; anything longer is no literal.
  char work[kMaxLiteral + 1];
  int n = 0;
  while (*p && *p != ']' && *p != '%') {
    if (n == kMaxLiteral) return out;
    work[n++] = *p++;
  }
  work[n] = 0;
  if (*p == '%') {
    // The zone names an interface; a scope id is not kept.
    while (*p && *p != ']') ++p;
  }
  if (bracket) {
    if (*p != ']') return out;
    ++p;
  } else if (*p == ']') {
    return out;
  }
  if (*p || n == 0) return out;
  if (SocketInetPton(false, work, out.address)) {
    out.kind = kIPv4;
  } else if (SocketInetPton(true, work, out.address)) {
    out.kind = kIPv6;
  } else {
    std::memset(out.address, 0, sizeof(out.address));
    return out;
  }
  out.port = port;
  return out;
}

ZSockAddr ZSockAddr::Any(bool ipv6, uint16_t port) {
  ZSockAddr out;
  out.Clear();
  out.kind = ipv6 ? kIPv6 : kIPv4;
  out.port = port;
  return out;
}

bool ZSockAddr::SameHost(const ZSockAddr& a, const ZSockAddr& b) {
  if (a.kind != b.kind || a.kind == kNone) return false;
  return std::memcmp(a.address, b.address, a.kind == kIPv4 ? 4 : 16) == 0;
}

}  // namespace zulvar
