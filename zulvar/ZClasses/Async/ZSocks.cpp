/*
 * Turns the steps of a SOCKS handshake into bytes and judges the proxy's answers, keeping no state
 * between calls: the caller owns every buffer and picks the next step. Builders that take a
 * capacity measure their texts with FieldLength, work out the whole length and compare it with cap
 * before the first write, so a refused call leaves out untouched. Their result is a positive
 * length or a negative error. Reply checks test the length before they read. SOCKS4 is one request
 * and one reply; SOCKS5 goes greeting, method, credentials if method 2 was chosen, then connect.
 */
#include "ZClasses/Async/ZSocks.h"

#include <cstring>

#include "ZClasses/Platform/ZSockAddr.h"

namespace zulvar {

// The texts are string literals, so the pointer stays valid and must not be freed. A value outside
// the enum gets the default text, not null.
const char* SocksErrorText(int32_t error) {
  switch (error) {
    case kSocksOk: return "ok";
    case kSocksNeedMore: return "SOCKS reply incomplete";
    case kSocksBadArgument: return "SOCKS request field out of range";
    case kSocksBadVersion: return "SOCKS proxy answered with a wrong version";
    case kSocks4RequestRejected: return "SOCKS4 proxy: request rejected or failed";
    case kSocks4IdentdUnreachable: return "SOCKS4 proxy: cannot reach the client's identd";
    case kSocks4IdentdMismatch: return "SOCKS4 proxy: user id does not match identd";
    case kSocks4UnknownReply: return "SOCKS4 proxy: unknown reply code";
    case kSocks5NoAcceptableMethod: return "SOCKS5 proxy: no acceptable authentication method";
    case kSocks5UnofferedMethod: return "SOCKS5 proxy chose a method that was not offered";
    case kSocks5AuthRejected: return "SOCKS5 proxy: username or password rejected";
    case kSocks5BadAuthVersion: return "SOCKS5 proxy: bad authentication reply version";
    case kSocks5GeneralFailure: return "SOCKS5 proxy: general failure";
    case kSocks5NotAllowed: return "SOCKS5 proxy: connection not allowed by ruleset";
    case kSocks5NetUnreachable: return "SOCKS5 proxy: network unreachable";
    case kSocks5HostUnreachable: return "SOCKS5 proxy: host unreachable";
    case kSocks5ConnRefused: return "SOCKS5 proxy: connection refused";
    case kSocks5TtlExpired: return "SOCKS5 proxy: TTL expired";
    case kSocks5CommandUnsupported: return "SOCKS5 proxy: command not supported";
    case kSocks5AddressUnsupported: return "SOCKS5 proxy: address type not supported";
    case kSocks5UnknownReply: return "SOCKS5 proxy: unknown reply code";
    case kSocks5BadAddressType: return "SOCKS5 proxy: bad bound address type";
    default: return "SOCKS: unknown error";
  }
}

bool SocksParseDottedQuad(const char* text, uint8_t out[4]) {
  if (!text) return false;
  uint8_t bytes[4];
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    // Leading zeros are allowed, so the digit count is unbounded; the value
    // check after each digit keeps it from overflowing.
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (value > 255) return false;
      ++p;
    }
    bytes[part] = static_cast<uint8_t>(value);
  }
  // Text behind the fourth number, such as a trailing dot, means this is no address.
  if (*p) return false;
  if (out) std::memcpy(out, bytes, 4);
  return true;
}

namespace {

// strlen bounded to limit + 1, so an unterminated giant never gets walked.
int FieldLength(const char* text, int limit) {
  // A null text counts as empty. A result of limit + 1 means "too long" and is not the real
  // length, so callers compare it with the limit before using it as a size.
  if (!text) return 0;
  int n = 0;
  while (n <= limit && text[n]) ++n;
  return n;
}

void PutPort(uint8_t* out, uint16_t port) {
  out[0] = static_cast<uint8_t>(port >> 8);
  out[1] = static_cast<uint8_t>(port & 0xFF);
}

}  // namespace

// With an IPv4 address and a 3-byte user id the length is 8 + 3 + 1 = 12; with a 4-byte host
// instead it is 12 + 5 = 17. The host is ignored when ipv4 is given.
int SocksBuild4Request(uint8_t* out, int cap, uint16_t port, const uint8_t* ipv4,
                       const char* userId, const char* host) {
  if (!out) return kSocksBadArgument;
  int userLen = FieldLength(userId, kSocksMaxField);
  if (userLen > kSocksMaxField) return kSocksBadArgument;
  int hostLen = 0;
  if (!ipv4) {
    hostLen = FieldLength(host, kSocksMaxField);
    if (hostLen < 1 || hostLen > kSocksMaxField) return kSocksBadArgument;
  }
  int len = 8 + userLen + 1 + (ipv4 ? 0 : hostLen + 1);
  if (cap < len) return kSocksBadArgument;
  out[0] = kSocks4Version;
  out[1] = kSocksCmdConnect;
  PutPort(out + 2, port);
  if (ipv4) {
    std::memcpy(out + 4, ipv4, 4);
  } else {
    // 0.0.0.x with x non-zero tells a SOCKS4a proxy that a name follows.
    out[4] = 0;
    out[5] = 0;
    out[6] = 0;
    out[7] = 1;
  }
  int at = 8;
  // A null userId has length 0, and memcpy must not get a null pointer even for zero bytes.
  if (userLen) std::memcpy(out + at, userId, userLen);
  at += userLen;
  out[at++] = 0;
  if (!ipv4) {
    std::memcpy(out + at, host, hostLen);
    at += hostLen;
    out[at++] = 0;
  }
  return at;
}

int32_t SocksCheck4Reply(const uint8_t* reply, int len) {
  if (!reply || len < kSocks4ReplyLen) return kSocksNeedMore;
  // The reply's version byte is 0 (not 4); bytes 2 to 7 carry a bound
  // address that a connect does not need.
  if (reply[0] != 0) return kSocksBadVersion;
  switch (reply[1]) {
    case kSocks4Granted: return kSocksOk;
    case kSocks4Rejected: return kSocks4RequestRejected;
    case kSocks4NoIdentd: return kSocks4IdentdUnreachable;
    case kSocks4IdentMismatch: return kSocks4IdentdMismatch;
    default: return kSocks4UnknownReply;
  }
}

int SocksBuild5Greeting(uint8_t* out, bool credentials) {
  out[0] = kSocks5Version;
  // The count must equal the number of method bytes that follow.
  out[1] = credentials ? 2 : 1;
  out[2] = kSocks5MethodNone;
  if (!credentials) return 3;
  out[3] = kSocks5MethodUserPass;
  return 4;
}

int32_t SocksCheck5Method(const uint8_t* reply, int len, bool credentialsOffered,
                          uint8_t* method) {
  if (!reply || len < kSocks5MethodReplyLen) return kSocksNeedMore;
  if (reply[0] != kSocks5Version) return kSocksBadVersion;
  uint8_t m = reply[1];
  if (m == kSocks5MethodRefused) return kSocks5NoAcceptableMethod;
  // Username/password passes only if the greeting offered it; otherwise the caller could be sent
  // into a login it has no credentials for. On failure *method keeps its old value.
  if (m != kSocks5MethodNone && !(m == kSocks5MethodUserPass && credentialsOffered)) {
    return kSocks5UnofferedMethod;
  }
  if (method) *method = m;
  return kSocksOk;
}

int SocksBuild5Auth(uint8_t* out, int cap, const char* user, const char* password) {
  int userLen = FieldLength(user, kSocksMaxField);
  int passLen = FieldLength(password, kSocksMaxField);
  if (!out || userLen < 1 || userLen > kSocksMaxField || passLen < 1 ||
      passLen > kSocksMaxField) {
    return kSocksBadArgument;
  }
  // Version byte and two length bytes make the 3: a 3-byte user and a 2-byte password take 8
  // bytes.
  int len = 3 + userLen + passLen;
  if (cap < len) return kSocksBadArgument;
  out[0] = kSocks5AuthVersion;
  out[1] = static_cast<uint8_t>(userLen);
  std::memcpy(out + 2, user, userLen);
  out[2 + userLen] = static_cast<uint8_t>(passLen);
  std::memcpy(out + 3 + userLen, password, passLen);
  return len;
}

int32_t SocksCheck5AuthReply(const uint8_t* reply, int len) {
  if (!reply || len < kSocks5AuthReplyLen) return kSocksNeedMore;
  if (reply[0] != kSocks5AuthVersion) return kSocks5BadAuthVersion;
  return reply[1] == 0 ? kSocksOk : kSocks5AuthRejected;
}

int SocksBuild5Connect(uint8_t* out, int cap, const char* host, uint16_t port) {
  int hostLen = FieldLength(host, kSocksMaxField);
  // Must stay ahead of the parsing below, which would otherwise get a null, empty or overlong
  // host.
  if (!out || hostLen < 1 || hostLen > kSocksMaxField) return kSocksBadArgument;
  uint8_t quad[4];
  ZSockAddr v6 = ZSockAddr::Parse(host, port);
  int addrLen;
  uint8_t atyp;
  // What neither parser recognises is sent as a name for the proxy to resolve. A 4-byte name gives
  // addrLen 5 and a request of 4 + 5 + 2 = 11 bytes.
  if (SocksParseDottedQuad(host, quad)) {
    atyp = kSocks5AtypIPv4;
    addrLen = 4;
  } else if (v6.kind == ZSockAddr::kIPv6) {
    atyp = kSocks5AtypIPv6;
    addrLen = 16;
  } else {
    atyp = kSocks5AtypName;
    addrLen = 1 + hostLen;
  }
  int len = 4 + addrLen + 2;
  if (cap < len) return kSocksBadArgument;
  out[0] = kSocks5Version;
  out[1] = kSocksCmdConnect;
  out[2] = 0;
  out[3] = atyp;
  if (atyp == kSocks5AtypIPv4) {
    std::memcpy(out + 4, quad, 4);
  } else if (atyp == kSocks5AtypIPv6) {
    std::memcpy(out + 4, v6.address, 16);
  } else {
    out[4] = static_cast<uint8_t>(hostLen);
    std::memcpy(out + 5, host, hostLen);
  }
  PutPort(out + 4 + addrLen, port);
  return len;
}

// kSocksOk judges only the head, so it can come back while have is still below *total; the caller
// must then read up to *total. The reply code is tested before the address type, so a refusal is
// reported whatever address it carries.
int32_t SocksCheck5ReplyHead(const uint8_t* reply, int have, int* total) {
  if (total) *total = kSocks5ReplyHeadLen;
  if (!reply || have < kSocks5ReplyHeadLen) return kSocksNeedMore;
  if (reply[0] != kSocks5Version) return kSocksBadVersion;
  uint8_t code = reply[1];
  if (code != 0) {
    if (code > 8) return kSocks5UnknownReply;
    // Codes 1 to 8 map in order onto kSocks5GeneralFailure and below.
    return kSocks5GeneralFailure - (code - 1);
  }
  int addrLen;
  switch (reply[3]) {
    case kSocks5AtypIPv4: addrLen = 4; break;
    case kSocks5AtypIPv6: addrLen = 16; break;
    case kSocks5AtypName:
      // The name's length byte lies just behind the 4-byte head, so reply[4] may be read only with
      // 5 bytes at hand.
      if (have < kSocks5ReplyHeadLen + 1) {
        if (total) *total = kSocks5ReplyHeadLen + 1;
        return kSocksNeedMore;
      }
      // A name of length 0 is odd but well-formed: just the 2 port bytes.
      addrLen = 1 + reply[4];
      break;
    default: return kSocks5BadAddressType;
  }
  // 10 bytes for IPv4, 22 for IPv6, and 4 + 10 + 2 = 16 for a 9-byte name.
  if (total) *total = kSocks5ReplyHeadLen + addrLen + 2;
  return kSocksOk;
}

}  // namespace zulvar
