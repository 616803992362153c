// The socket address record of both network halves, and the list that name
// resolution returns. A plain value: copy it freely.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZSockAddr {
  static constexpr uint8_t kNone = 0;
  static constexpr uint8_t kIPv4 = 4;
  static constexpr uint8_t kIPv6 = 6;
  // A literal longer than this is not recognised as one.
  static constexpr int kMaxLiteral = 63;

  uint8_t kind;          // kNone, kIPv4 or kIPv6
  uint16_t port;         // host byte order
  uint8_t address[16];   // network byte order; IPv4 fills the first 4 bytes

  // Kind 0, port 0, address zero. Inline: the Linux layer fills records too.
  void Clear() {
    kind = kNone;
    port = 0;
    for (uint8_t& b : address) b = 0;
  }
  // An IPv4 or IPv6 literal, optionally in brackets ("[::1]", "[10.0.0.1]"),
  // an IPv6 zone ("%eth0") accepted and ignored. Kind 0 when the text is not
  // a literal (host names are never resolved here). The port is stored as
  // given.
  static ZSockAddr Parse(const char* text, uint16_t port);
  // The wildcard address of the family (0.0.0.0 or ::) and the port.
  static ZSockAddr Any(bool ipv6, uint16_t port);
  // Both kinds equal and non-zero and the same 4 or 16 address bytes; ports
  // are not compared.
  static bool SameHost(const ZSockAddr& a, const ZSockAddr& b);
  // The 16 address bytes of an IPv6 record, else null.
  const uint8_t* IPv6Bytes() const { return kind == kIPv6 ? address : nullptr; }
};

// A singly linked list of addresses in the order the system resolver gave
// them. ResolveHost (Platform/ZPlatformSocket.h) allocates it; the caller
// releases it with FreeSockAddrList.
struct ZSockAddrList {
  ZSockAddr addr;
  ZSockAddrList* next;
};

}  // namespace zulvar
