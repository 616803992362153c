// BSD sockets for the blocking network half: opening, connecting with a
// time-out and a cancel flag, sending, receiving, options, name resolution.
// Every call is blocking and reports by its result only (bool, a byte count
// or -1, a null list); callers turn failures into their own texts. Sends
// never raise SIGPIPE and calls interrupted by a signal are retried.
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZSockAddr.h"

namespace zulvar {

// A socket descriptor; kInvalidSocket when none.
using ZSocketHandle = int;
constexpr ZSocketHandle kInvalidSocket = -1;

// The host names the resolver accepts are at most this long (the limit of a
// DNS name); a longer one is refused rather than cut, since cutting would
// resolve a different name.
constexpr int kMaxHostName = 255;

// Connect waits this long when asked for no time-out but given a cancel flag.
constexpr uint32_t kDefaultConnectWaitMs = 15000;

// Nothing to start on this system; kept so callers read the same everywhere.
// Always true.
bool EnsureWinsock();

// A TCP stream socket (datagram false) or a UDP socket, IPv6 or IPv4, closed
// on exec. kInvalidSocket on failure.
ZSocketHandle SocketOpen(bool ipv6, bool datagram);
int SocketClose(ZSocketHandle s);
// One blocking connect; false for kind 0.
bool SocketConnect(ZSocketHandle s, const ZSockAddr& addr);
// A cancel flag is a byte that another thread sets while a connect waits:
// both sides go through these two, so the byte is read and written
// atomically (a plain volatile access is a data race between threads).
inline bool IsCancelSet(const volatile uint8_t* flag) {
  return flag && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}
inline void SetCancelFlag(volatile uint8_t* flag, bool on = true) {
  __atomic_store_n(flag, static_cast<uint8_t>(on ? 1 : 0), __ATOMIC_RELEASE);
}

// Connect bounded by timeoutMs (0: kDefaultConnectWaitMs when a cancel flag is
// given, else one blocking connect) and abandoned within 20 ms of *cancel
// becoming non-zero. The wait uses poll, so any descriptor number works.
// Blocking mode is restored on every way out.
bool SocketConnectTimed(ZSocketHandle s, const ZSockAddr& addr, uint32_t timeoutMs,
                        const volatile uint8_t* cancel);
bool SocketBind(ZSocketHandle s, const ZSockAddr& addr);
// One receive: the byte count, 0 when the peer closed the stream, -1 on an
// error, an expired receive time-out, a null buffer or a size of 0 or less.
int SocketRecv(ZSocketHandle s, void* buf, int size);
// One send: the byte count or -1 (also for a null buffer or a length of 0 or
// less).
int SocketSend(ZSocketHandle s, const void* data, int len);
// One datagram to addr; -1 without sending for kind 0 or a length of 0 or
// less.
int SocketSendTo(ZSocketHandle s, const void* data, int len, const ZSockAddr& addr);
bool SocketSetNonBlocking(ZSocketHandle s, bool on);
bool SocketSetNoDelay(ZSocketHandle s, bool on);
// Acknowledges what arrives at once, and sends an acknowledgement now owed,
// rather than waiting for the delayed-acknowledgement timer (about 40 ms)
// in the hope of riding on the next send. The system falls back to delaying
// once the socket has sent again, so a caller that wants it for every
// answer sets it before each wait. False when the system refuses it.
bool SocketSetQuickAck(ZSocketHandle s);
// Receive then send time-out, both ms (0: none); false at the first failure.
bool SocketSetTimeouts(ZSocketHandle s, int ms);
// The send time-out alone, ms (0: none): a send that runs it out returns the
// bytes it placed so far, or -1 with SocketLastWaitTimedOut when none.
bool SocketSetSendTimeout(ZSocketHandle s, int ms);
// Shuts down the sending direction (the peer reads end of stream).
bool SocketShutdownSend(ZSocketHandle s);
// The local port a socket is bound to; -1 when it cannot be read.
int SocketLocalPort(ZSocketHandle s);
// The calling thread's errno.
int SocketLastError();
// Whether the last failed receive or send on this thread ran out its
// socket time-out (rather than failing on the connection).
bool SocketLastWaitTimedOut();
// SO_ERROR of the socket; -1 when it cannot be read.
int SocketPendingError(ZSocketHandle s);

// Text to address bytes with the system parser (4 bytes for IPv4, 16 for
// IPv6 written to out); false when the text is not such an address.
bool SocketInetPton(bool ipv6, const char* text, uint8_t* out);

// System name resolution of a host name or literal (family 0 any, 4, 6): the
// addresses in the resolver's order, each with the given port. Null for a null
// or empty host, a host longer than kMaxHostName, a failed lookup or no usable
// address. *gaiError (when given) receives getaddrinfo's result.
ZSockAddrList* ResolveHost(const char* host, uint16_t port, int family = 0,
                           int* gaiError = nullptr);
void FreeSockAddrList(ZSockAddrList* list);
// The host name of an address (getnameinfo; NI_NAMEREQD when nameRequired),
// cut to size - 1 bytes. False for a null buffer, size <= 0, kind 0 or a
// failed lookup (the buffer then holds an empty text when size > 0).
bool ReverseLookup(const ZSockAddr& addr, char* out, int size, bool nameRequired);
// Whether the system has a route for IPv6 (a datagram connect to a public
// IPv6 address; nothing is sent).
bool HasIPv6Route();

}  // namespace zulvar
