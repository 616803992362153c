// BSD sockets behind the blocking network half.
//
// Every send passes MSG_NOSIGNAL: a peer that reset the connection must give
// an error, never end the process with SIGPIPE. Every call that a signal can
// interrupt is retried on EINTR. The connect wait uses poll rather than
// select, whose fd_set cannot hold descriptors from 1024 up.
#include "ZClasses/Platform/ZPlatformSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

namespace {

// The connect wait looks at the cancel flag at least this often.
constexpr uint32_t kCancelSliceMs = 20;

// Fills a system address from the record; the length, or 0 for kind 0.
socklen_t ToSystem(const ZSockAddr& a, sockaddr_storage* out) {
  // Clearing the storage first leaves the fields not set below at 0, such as the IPv6 flow label
  // and scope id. The address bytes are copied as they stand, so the record must hold them in
  // network order; only the port is converted, for example 80 becomes the bytes 0x00 0x50.
  std::memset(out, 0, sizeof(*out));
  if (a.kind == ZSockAddr::kIPv4) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port);
    std::memcpy(&in->sin_addr, a.address, 4);
    return sizeof(sockaddr_in);
  }
  if (a.kind == ZSockAddr::kIPv6) {
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(a.port);
    std::memcpy(&in6->sin6_addr, a.address, 16);
    return sizeof(sockaddr_in6);
  }
  // Callers test for this 0 and fail before any system call sees the empty address.
  return 0;
}

// connect(2) retried on EINTR. A connect interrupted by a signal keeps going
// in the background, so the retry sees EALREADY or EISCONN: both are folded
// into the result the caller expects.
int ConnectRetry(ZSocketHandle s, const sockaddr* sa, socklen_t len) {
  // The first result stands unless a signal cut it short. EISCONN therefore counts as success only
  // on a retry; on the first try it means the socket was connected before this call and stays an
  // error.
  int r = ::connect(s, sa, len);
  if (r == 0 || errno != EINTR) return r;
  for (;;) {
    r = ::connect(s, sa, len);
    if (r == 0) return 0;
    if (errno == EISCONN) return 0;
    if (errno == EALREADY) {
      // Reported as EINPROGRESS so SocketConnectTimed goes on to its poll loop, as for a connect
      // that was never interrupted.
      errno = EINPROGRESS;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace

bool EnsureWinsock() { return true; }

ZSocketHandle SocketOpen(bool ipv6, bool datagram) {
  // SOCK_CLOEXEC sets the flag in the same step as the creation, so a fork and exec on another
  // thread cannot inherit the descriptor in between.
  int s = ::socket(ipv6 ? AF_INET6 : AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                   datagram ? IPPROTO_UDP : IPPROTO_TCP);
  return s < 0 ? kInvalidSocket : s;
}

int SocketClose(ZSocketHandle s) {
  if (s < 0) return -1;
  // Linux releases the descriptor even when close is interrupted: never retry.
  return ::close(s);
}

// Uses the socket in whatever mode it is in: on a non-blocking one a connect still pending also
// returns false.
bool SocketConnect(ZSocketHandle s, const ZSockAddr& addr) {
  sockaddr_storage ss;
  socklen_t len = ToSystem(addr, &ss);
  if (len == 0 || s < 0) return false;
  return ConnectRetry(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

bool SocketConnectTimed(ZSocketHandle s, const ZSockAddr& addr, uint32_t timeoutMs,
                        const volatile uint8_t* cancel) {
  if (IsCancelSet(cancel)) return false;
  // With neither a limit nor a flag there is nothing to watch for, so the plain blocking connect
  // does the job.
  if (timeoutMs == 0 && !cancel) return SocketConnect(s, addr);
  sockaddr_storage ss;
  socklen_t len = ToSystem(addr, &ss);
  if (len == 0 || s < 0) return false;
  if (!SocketSetNonBlocking(s, true)) return SocketConnect(s, addr);

  // A non-blocking connect may finish at once, as it does for a datagram socket, and then needs no
  // wait.
  if (ConnectRetry(s, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    SocketSetNonBlocking(s, false);
    return true;
  }
  if (errno != EINPROGRESS && errno != EAGAIN) {
    SocketSetNonBlocking(s, false);
    return false;
  }
  // A limit of 0 gets here only together with a cancel flag, and then becomes 15000 ms.
  const uint64_t limit = timeoutMs ? timeoutMs : kDefaultConnectWaitMs;
  const uint64_t start = MonotonicMs();
  bool ok = false;
  for (;;) {
    if (IsCancelSet(cancel)) break;
    uint64_t now = MonotonicMs();
    // The guard keeps the unsigned subtraction from wrapping to a huge elapsed time, which would
    // end the wait at once.
    uint64_t elapsed = now > start ? now - start : 0;
    if (elapsed >= limit) break;
    // Waits for the rest of the limit, but at most one slice, so the flag is looked at between
    // polls. With a limit of 50 ms and no event the slices are about 20, 20 and 10 ms.
    uint64_t slice = limit - elapsed;
    if (slice > kCancelSliceMs) slice = kCancelSliceMs;
    pollfd p;
    p.fd = s;
    p.events = POLLOUT;
    p.revents = 0;
    int r = ::poll(&p, 1, static_cast<int>(slice));
    if (r < 0) {
      // The elapsed time is worked out afresh on each pass, so repeated signals cannot stretch the
      // limit.
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    // Writable, or an error or hang-up condition: SO_ERROR says which.
    int err = SocketPendingError(s);
    // Writability alone is no proof, because a refused connect also wakes the poll. Success needs
    // a pending error of 0 as well; the -1 of an unreadable SO_ERROR counts as failure.
    ok = err == 0 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
    break;
  }
  // Time-out, cancel, poll failure and a finished connect all leave through here. The socket stays
  // open even on failure, so closing it is up to the caller.
  SocketSetNonBlocking(s, false);
  return ok;
}

// With port 0 the system picks a free port, which SocketLocalPort can then read back.
bool SocketBind(ZSocketHandle s, const ZSockAddr& addr) {
  sockaddr_storage ss;
  socklen_t len = ToSystem(addr, &ss);
  if (len == 0 || s < 0) return false;
  return ::bind(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

int SocketRecv(ZSocketHandle s, void* buf, int size) {
  // A size of 0 or less is refused: widening it would let the kernel write
  // past the caller's buffer.
  if (s < 0 || !buf || size <= 0) return -1;
  for (;;) {
    ssize_t r = ::recv(s, buf, static_cast<size_t>(size), 0);
    // The count cannot exceed size, so it fits an int.
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return -1;
  }
}

// The count may be less than len, for instance when a send time-out expires midway; a caller that
// needs everything sent must loop over the rest.
int SocketSend(ZSocketHandle s, const void* data, int len) {
  if (s < 0 || !data || len <= 0) return -1;
  for (;;) {
    ssize_t r = ::send(s, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return -1;
  }
}

int SocketSendTo(ZSocketHandle s, const void* data, int len, const ZSockAddr& addr) {
  sockaddr_storage ss;
  socklen_t alen = ToSystem(addr, &ss);
  if (alen == 0 || s < 0 || !data || len <= 0) return -1;
  for (;;) {
    ssize_t r = ::sendto(s, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&ss), alen);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR) return -1;
  }
}

bool SocketSetNonBlocking(ZSocketHandle s, bool on) {
  // The flags are read first and only O_NONBLOCK is changed, since F_SETFL replaces the whole set
  // and would drop others such as O_APPEND.
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

bool SocketSetNoDelay(ZSocketHandle s, bool on) {
  // Turning it on stops the kernel from holding back small writes until earlier data is
  // acknowledged.
  int v = on ? 1 : 0;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) == 0;
}

bool SocketSetQuickAck(ZSocketHandle s) {
  // TCP_QUICKACK is not kept: the kernel returns to delayed acknowledgements
  // when the socket sends soon after receiving (its interactive mode).
  int v = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &v, sizeof(v)) == 0;
}

bool SocketSetTimeouts(ZSocketHandle s, int ms) {
  if (ms < 0) ms = 0;
  timeval tv;
  tv.tv_sec = ms / 1000;
  // The remainder goes into microseconds, which must stay below one million: 1500 ms gives 1 s and
  // 500000 us.
  tv.tv_usec = (ms % 1000) * 1000;
  // If the second call fails, the receive time-out set here stays in force.
  if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return false;
  return ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

bool SocketSetSendTimeout(ZSocketHandle s, int ms) {
  if (ms < 0) ms = 0;
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

bool SocketShutdownSend(ZSocketHandle s) { return s >= 0 && ::shutdown(s, SHUT_WR) == 0; }

// Read it right after the failed call, because later library calls may overwrite errno.
int SocketLastError() { return errno; }

// A non-blocking socket with nothing ready sets the same codes, so the answer means a time-out
// only for a socket in blocking mode.
bool SocketLastWaitTimedOut() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int SocketLocalPort(ZSocketHandle s) {
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

// Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come up.
int SocketPendingError(ZSocketHandle s) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

bool SocketInetPton(bool ipv6, const char* text, uint8_t* out) {
  if (!text || !out) return false;
  // Parsing into a local array leaves out untouched when the text is bad, and a buffer of 4 bytes
  // is enough for IPv4.
  uint8_t tmp[16];
  if (::inet_pton(ipv6 ? AF_INET6 : AF_INET, text, tmp) != 1) return false;
  std::memcpy(out, tmp, ipv6 ? 16 : 4);
  return true;
}

ZSockAddrList* ResolveHost(const char* host, uint16_t port, int family, int* gaiError) {
  // Preset to 0 so that a host refused before the lookup does not leave an old code behind. A null
  // list with code 0 thus means no resolver error was reported.
  if (gaiError) *gaiError = 0;
  if (!host || !*host) return nullptr;
  if (static_cast<int>(std::strlen(host)) > kMaxHostName) return nullptr;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  // Naming one socket type keeps the resolver from returning each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &res);
  if (gaiError) *gaiError = rc;
  if (rc != 0) return nullptr;
  ZSockAddrList* head = nullptr;
  // Points at the link to fill next, first head and then the last node's next, so appending keeps
  // the resolver's order without walking the list.
  ZSockAddrList** tail = &head;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    ZSockAddr a;
    a.Clear();
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      a.kind = ZSockAddr::kIPv4;
      std::memcpy(a.address, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      a.kind = ZSockAddr::kIPv6;
      std::memcpy(a.address, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // The lookup was made without a service, so the resolver's own port is not useful and the
    // caller's is stored instead.
    a.port = port;
    ZSockAddrList* node = static_cast<ZSockAddrList*>(ProcessHeapAlloc(sizeof(ZSockAddrList)));
    if (!node) {
      // Running out of memory drops the nodes built so far: the caller gets the full list or none.
      FreeSockAddrList(head);
      ::freeaddrinfo(res);
      return nullptr;
    }
    node->addr = a;
    node->next = nullptr;
    *tail = node;
    tail = &node->next;
  }
  ::freeaddrinfo(res);
  return head;
}

void FreeSockAddrList(ZSockAddrList* list) {
  while (list) {
    // The link must be read before the node is freed. An empty list passes straight through.
    ZSockAddrList* next = list->next;
    ProcessHeapFree(list);
    list = next;
  }
}

bool ReverseLookup(const ZSockAddr& addr, char* out, int size, bool nameRequired) {
  if (!out || size <= 0) return false;
  // Emptied first, so each failure below leaves a valid empty text.
  out[0] = 0;
  sockaddr_storage ss;
  socklen_t len = ToSystem(addr, &ss);
  if (len == 0) return false;
  char host[1025];
  // Without NI_NAMEREQD an address that has no name yields its numeric text and counts as success.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0,
                    nameRequired ? NI_NAMEREQD : 0) != 0) {
    return false;
  }
  int n = static_cast<int>(std::strlen(host));
  // Leaves room for the terminator: "localhost" with size 8 is cut to the 7 characters "localho".
  if (n > size - 1) n = size - 1;
  std::memcpy(out, host, static_cast<size_t>(n));
  out[n] = 0;
  return n > 0;
}

bool HasIPv6Route() {
  ZSocketHandle s = SocketOpen(true, true);
  if (s == kInvalidSocket) return false;
  // A public resolver's address; a datagram connect only asks for a route.
  ZSockAddr a;
  a.Clear();
  a.kind = ZSockAddr::kIPv6;
  a.port = 53;
  if (!SocketInetPton(true, "2001:4860:4860::8888", a.address)) {
    SocketClose(s);
    return false;
  }
  // With no matching route the connect fails at once. The answer is not stored, so each call asks
  // the system again.
  bool ok = SocketConnect(s, a);
  SocketClose(s);
  return ok;
}

}  // namespace zulvar
