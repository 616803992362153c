// The bytes of the SOCKS4, SOCKS4a and SOCKS5 (RFC 1928, RFC 1929 username
// and password) client handshakes: request builders and reply checks, no
// I/O. ZAsyncSocket::ConnectSocks4 and ConnectSocks5 drive them over a
// connected socket; the fuzz target feeds the checks arbitrary proxy bytes.
//
// A proxy is a peer like any other: every reply is checked field by field,
// and the SOCKS5 reply check says how many bytes the reply occupies in all,
// so the caller reads exactly the reply and never a byte of the target's
// stream behind it.
#pragma once

#include <cstdint>

namespace zulvar {

// SOCKS4 / SOCKS4a (client to proxy): version, command, port (big-endian),
// IPv4 address, user id, 0, [SOCKS4a: host name, 0]. Reply: 8 bytes, byte 0
// is 0, byte 1 the decision.
constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocksCmdConnect = 1;
constexpr int kSocks4ReplyLen = 8;
constexpr uint8_t kSocks4Granted = 0x5A;
constexpr uint8_t kSocks4Rejected = 0x5B;
constexpr uint8_t kSocks4NoIdentd = 0x5C;
constexpr uint8_t kSocks4IdentMismatch = 0x5D;

// SOCKS5: greeting {5, count, methods}, method selection {5, method},
// username/password {1, ulen, user, plen, password} answered by {1, status},
// connect {5, 1, 0, atyp, address, port} answered by {5, code, 0, atyp,
// bound address, bound port}.
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kSocks5MethodNone = 0;
constexpr uint8_t kSocks5MethodUserPass = 2;
constexpr uint8_t kSocks5MethodRefused = 0xFF;
constexpr uint8_t kSocks5AuthVersion = 1;
constexpr uint8_t kSocks5AtypIPv4 = 1;
constexpr uint8_t kSocks5AtypName = 3;
constexpr uint8_t kSocks5AtypIPv6 = 4;
constexpr int kSocks5MethodReplyLen = 2;
constexpr int kSocks5AuthReplyLen = 2;
// Version, code, reserved, address type: enough to know the reply's length,
// except for a name, whose length byte follows.
constexpr int kSocks5ReplyHeadLen = 4;

// Host names, user ids, user names and passwords: at most 255 bytes (one
// length byte on the wire).
constexpr int kSocksMaxField = 255;
// Large enough for any request built here: a SOCKS4a request with a 255-byte
// user id and a 255-byte host (520), the username/password request (513).
constexpr int kSocksMaxRequest = 522;
constexpr int kSocks5AuthRequestLen = 513;

// The outcome of a builder or a reply check. 0 is success; a reply check
// that needs more bytes first answers kSocksNeedMore. Every failure has a
// fixed English text (SocksErrorText).
enum ZSocksError : int32_t {
  kSocksOk = 0,
  kSocksNeedMore = 1,
  kSocksBadArgument = -1,        // a host, user id or credential out of range
  kSocksBadVersion = -2,         // a reply with the wrong version byte
  kSocks4RequestRejected = -3,   // 0x5B
  kSocks4IdentdUnreachable = -4, // 0x5C
  kSocks4IdentdMismatch = -5,    // 0x5D
  kSocks4UnknownReply = -6,      // any other decision byte
  kSocks5NoAcceptableMethod = -7,  // method 0xFF
  kSocks5UnofferedMethod = -8,     // a method the greeting did not offer
  kSocks5AuthRejected = -9,        // status other than 0
  kSocks5BadAuthVersion = -10,     // username/password reply version not 1
  kSocks5GeneralFailure = -11,     // reply code 1
  kSocks5NotAllowed = -12,         // 2
  kSocks5NetUnreachable = -13,     // 3
  kSocks5HostUnreachable = -14,    // 4
  kSocks5ConnRefused = -15,        // 5
  kSocks5TtlExpired = -16,         // 6
  kSocks5CommandUnsupported = -17, // 7
  kSocks5AddressUnsupported = -18, // 8
  kSocks5UnknownReply = -19,       // 9 to 255
  kSocks5BadAddressType = -20,     // a bound address type other than 1, 3, 4
};

// The fixed text of a result ("SOCKS5 proxy: connection refused", ...).
const char* SocksErrorText(int32_t error);

// Exactly four '.'-separated parts of one or more decimal digits, each at most
// 255 (leading zeros allowed, read as decimal); the bytes to out when given.
// Anything else (five parts, 256, a sign, a space) is a name.
bool SocksParseDottedQuad(const char* text, uint8_t out[4]);

// The SOCKS4 request for an IPv4 address, or the SOCKS4a request (address
// 0.0.0.1 and the host appended) when ipv4 is null. userId may be null (no
// bytes). Returns the length written to out (capacity cap), or
// kSocksBadArgument for a user id above 255 bytes, a SOCKS4a host of 0 or
// above 255 bytes, or too small a buffer.
int SocksBuild4Request(uint8_t* out, int cap, uint16_t port, const uint8_t* ipv4,
                       const char* userId, const char* host);
// 8 reply bytes: kSocksOk when granted, else the decision's failure.
int32_t SocksCheck4Reply(const uint8_t* reply, int len);

// The greeting offering "none", and also username/password when
// credentials; 3 or 4 bytes written (out holds at least 4).
int SocksBuild5Greeting(uint8_t* out, bool credentials);
// The method selection: kSocksOk with *method 0 or 2, else the failure (a
// wrong version, 0xFF, method 2 when no credentials were offered, any other).
int32_t SocksCheck5Method(const uint8_t* reply, int len, bool credentialsOffered,
                          uint8_t* method);
// The username/password request into out (at least kSocks5AuthRequestLen
// bytes): its length, or kSocksBadArgument unless both are 1 to 255 bytes.
// The caller wipes out after sending.
int SocksBuild5Auth(uint8_t* out, int cap, const char* user, const char* password);
// {1, 0} is kSocksOk; another version or a non-zero status fails.
int32_t SocksCheck5AuthReply(const uint8_t* reply, int len);
// The connect request: address type 1 for a dotted quad, 4 for an IPv6
// literal (brackets accepted, a zone ignored), else 3 with the name (1 to
// 255 bytes). Its length, or kSocksBadArgument.
int SocksBuild5Connect(uint8_t* out, int cap, const char* host, uint16_t port);
// The first have bytes of the connect reply. kSocksNeedMore with *total the
// byte count needed to decide (4, or 5 for a name); kSocksOk with *total the
// whole reply's length (head, bound address, 2 port bytes); else the
// failure (version, reply code, address type).
int32_t SocksCheck5ReplyHead(const uint8_t* reply, int have, int* total);

}  // namespace zulvar
