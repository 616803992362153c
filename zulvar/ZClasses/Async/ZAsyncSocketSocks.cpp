// SOCKS4, SOCKS4a and SOCKS5 handshakes over a ZAsyncSocket: connect to the
// proxy, then Send and Recv in the calling coroutine under one deadline. The
// bytes themselves are ZSocks.h's; this file only drives them. Every failure
// closes the socket, so a half-done handshake is never mistaken for a stream
// to the target.
#include <cstring>

#include "ZClasses/Async/ZAsyncConnect.h"
#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Async/ZDnsResolver.h"
#include "ZClasses/Async/ZSocks.h"
#include "ZClasses/Platform/ZPlatformHeap.h"
#include "ZClasses/Platform/ZPlatformTime.h"

namespace zulvar {

namespace {

// Verdict of the latest handshake on this thread. Both Connect methods reset it on entry, so
// kSocksOk after a false return means that the arguments, the time limit, the name lookup or the
// connection failed, not that the proxy refused or a request could not be built.
thread_local int32_t t_lastSocksError = kSocksOk;

// Bytes of a text, stopping once it is past limit (the caller refuses it).
int BoundedLength(const char* text, int limit) {
  // Looks at no more than limit + 1 characters. With limit 3, "abc" gives 3 and "abcdef" gives 4,
  // which is all the caller's > test needs.
  int n = 0;
  while (n <= limit && text[n]) ++n;
  return n;
}

// Bound address bytes are read and dropped in pieces of this size.
constexpr int kDiscardPiece = 256;

}  // namespace

int32_t LastSocksError() { return t_lastSocksError; }

// Turns the absolute deadline into the time left for the next step. On true, *left is 0 only when
// there is no deadline: a running one leaves at least 1 ms, because now < deadline here. Callers
// pass closeOnExpiry false before Connect and true once the proxy connection is up.
bool ZAsyncSocketConnector::StepTime(ZAsyncSocket* s, uint64_t deadline, bool closeOnExpiry,
                                     uint32_t* left) {
  *left = 0;
  if (!deadline) return true;
  uint64_t now = MonotonicMs();
  if (now >= deadline) {
    s->m_ioError = kIoTimedOut;
    s->m_transferError = kTransferTimedOut;
    if (closeOnExpiry) s->Close();
    return false;
  }
  // Capped, not truncated: a remainder of 0x100000000 ms cut to 32 bits would become 0, the value
  // that stands for no deadline.
  uint64_t l = deadline - now;
  *left = l > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(l);
  return true;
}

// The time left is worked out anew for every Recv, so a peer that sends single bytes cannot
// stretch the deadline. With n = 8, a Recv of 3 bytes is followed by one asking for 5; nothing
// past n is ever requested.
bool ZAsyncSocketConnector::ReadExactly(ZAsyncSocket* s, uint8_t* buf, int n, uint64_t deadline) {
  int have = 0;
  while (have < n) {
    uint32_t left;
    if (!StepTime(s, deadline, true, &left)) return false;
    int r = s->Recv(buf + have, n - have, left);
    if (r <= 0) {
      // The Recv's own time-out is the deadline passing mid-read.
      if (r == kIoTimedOut && deadline) {
        s->m_ioError = kIoTimedOut;
        s->m_transferError = kTransferTimedOut;
      }
      s->Close();
      return false;
    }
    have += r;
  }
  return true;
}

bool ZAsyncSocketConnector::SendAll(ZAsyncSocket* s, const uint8_t* data, int n) {
  // A short count is treated like an error, as the rest of the message is not sent later.
  if (s->Send(data, n) == n) return true;
  s->Close();
  return false;
}

bool ZAsyncSocket::ConnectSocks4(const char* targetHost, uint16_t targetPort,
                                 const char* proxyHost, uint16_t proxyPort, const char* userId,
                                 bool remoteResolution, uint32_t timeoutMs) {
  t_lastSocksError = kSocksOk;
  if (!targetHost || !*targetHost || !proxyHost || !*proxyHost) return false;
  if (BoundedLength(targetHost, kSocksMaxField) > kSocksMaxField) return false;
  if (userId && BoundedLength(userId, kSocksMaxField) > kSocksMaxField) return false;
  // Fixed once and shared by all steps: 5000 ms asked for at 100000 ends at 105000, so a lookup
  // that takes 2000 ms leaves 3000 for Connect.
  uint64_t deadline = timeoutMs ? MonotonicMs() + timeoutMs : 0;
  uint32_t left;

  uint8_t ip[4];
  bool socks4a = false;
  if (!SocksParseDottedQuad(targetHost, ip)) {
    if (remoteResolution) {
      socks4a = true;
    } else {
      // SOCKS4 carries only an IPv4 address: the name is resolved here.
      if (!m_loop) return false;
      if (!ZAsyncSocketConnector::StepTime(this, deadline, false, &left)) return false;
      ZSockAddr found[kMaxConnectAddresses];
      ZDnsRequest request(m_loop);
      // Family 4 asks for IPv4 addresses only, and just the first one found goes into the request.
      int n = request.Resolve(targetHost, found, kMaxConnectAddresses, 4, left);
      request.Release();
      if (n <= 0 || found[0].kind != ZSockAddr::kIPv4) return false;
      std::memcpy(ip, found[0].address, 4);
    }
  }
  if (!ZAsyncSocketConnector::StepTime(this, deadline, false, &left)) return false;
  if (!Connect(proxyHost, proxyPort, left)) return false;
  if (!ZAsyncSocketConnector::StepTime(this, deadline, true, &left)) return false;

  uint8_t request[kSocksMaxRequest];
  // A null address selects the SOCKS4a form, in which the proxy is given the name; ip holds no
  // parsed address in that case.
  int n = SocksBuild4Request(request, sizeof request, targetPort, socks4a ? nullptr : ip, userId,
                             targetHost);
  bool sent = n > 0 && ZAsyncSocketConnector::SendAll(this, request, n);
  // Wiped before the outcome is looked at, so the user id does not stay on the stack on either
  // path.
  SecureZero(request, sizeof request);
  if (!sent) {
    // The builder refused and nothing was sent, so the socket is still open and is closed here.
    // After a failed send, SendAll has already closed it.
    if (n <= 0) {
      t_lastSocksError = kSocksBadArgument;
      Close();
    }
    return false;
  }
  uint8_t reply[kSocks4ReplyLen];
  if (!ZAsyncSocketConnector::ReadExactly(this, reply, kSocks4ReplyLen, deadline)) return false;
  int32_t verdict = SocksCheck4Reply(reply, kSocks4ReplyLen);
  if (verdict != kSocksOk) {
    t_lastSocksError = verdict;
    Close();
    return false;
  }
  return true;
}

bool ZAsyncSocket::ConnectSocks5(const char* targetHost, uint16_t targetPort,
                                 const char* proxyHost, uint16_t proxyPort, const char* user,
                                 const char* password, uint32_t timeoutMs) {
  t_lastSocksError = kSocksOk;
  if (!targetHost || !*targetHost || !proxyHost || !*proxyHost) return false;
  if (BoundedLength(targetHost, kSocksMaxField) > kSocksMaxField) return false;
  // Credentials come as a pair: one null pointer without the other is refused before connecting.
  if ((user == nullptr) != (password == nullptr)) return false;
  // Two empty strings count as no credentials, while a user name with an empty password is still
  // offered.
  bool offer = user && password && (*user || *password);
  uint64_t deadline = timeoutMs ? MonotonicMs() + timeoutMs : 0;
  uint32_t left;
  // For failures found while the socket is still open. The constant false lets a caller record,
  // close and return in one statement.
  auto refuse = [&](int32_t why) {
    t_lastSocksError = why;
    Close();
    return false;
  };

  if (!ZAsyncSocketConnector::StepTime(this, deadline, false, &left)) return false;
  if (!Connect(proxyHost, proxyPort, left)) return false;
  if (!ZAsyncSocketConnector::StepTime(this, deadline, true, &left)) return false;

  uint8_t msg[kSocksMaxRequest];
  int n = SocksBuild5Greeting(msg, offer);
  if (!ZAsyncSocketConnector::SendAll(this, msg, n)) return false;
  // Shared by the method reply, the authentication reply and the head of the connect reply, so
  // each of these has to fit. While the head check below answers kSocksNeedMore, total must stay
  // within this size.
  uint8_t reply[kSocks5ReplyHeadLen + 1];
  if (!ZAsyncSocketConnector::ReadExactly(this, reply, kSocks5MethodReplyLen, deadline)) return false;
  uint8_t method = 0;
  // The check is told whether credentials were offered, so the proxy's choice is judged against
  // the greeting that was sent.
  int32_t verdict = SocksCheck5Method(reply, kSocks5MethodReplyLen, offer, &method);
  if (verdict != kSocksOk) return refuse(verdict);

  if (method == kSocks5MethodUserPass) {
    // The request holds the password: wiped on every way out, sent or not.
    uint8_t auth[kSocks5AuthRequestLen];
    n = SocksBuild5Auth(auth, sizeof auth, user, password);
    if (n <= 0) {
      SecureZero(auth, sizeof auth);
      return refuse(kSocksBadArgument);
    }
    // Send takes no time limit, so the deadline is checked just before it.
    if (!ZAsyncSocketConnector::StepTime(this, deadline, true, &left)) {
      SecureZero(auth, sizeof auth);
      return false;
    }
    bool sent = ZAsyncSocketConnector::SendAll(this, auth, n);
    SecureZero(auth, sizeof auth);
    if (!sent) return false;
    if (!ZAsyncSocketConnector::ReadExactly(this, reply, kSocks5AuthReplyLen, deadline)) return false;
    verdict = SocksCheck5AuthReply(reply, kSocks5AuthReplyLen);
    if (verdict != kSocksOk) return refuse(verdict);
  }

  if (!ZAsyncSocketConnector::StepTime(this, deadline, true, &left)) return false;
  n = SocksBuild5Connect(msg, sizeof msg, targetHost, targetPort);
  if (n <= 0) return refuse(kSocksBadArgument);
  bool sent = ZAsyncSocketConnector::SendAll(this, msg, n);
  SecureZero(msg, sizeof msg);
  if (!sent) return false;

  // Read exactly the reply: its head says how long it is, and whatever
  // follows already belongs to the target.
  int have = 0, total = kSocks5ReplyHeadLen;
  // have counts the bytes in reply and total the bytes wanted. Each pass fills up to total, then
  // lets the check raise it; once the verdict is kSocksOk, total is the length of the whole reply.
  for (;;) {
    if (!ZAsyncSocketConnector::ReadExactly(this, reply + have, total - have, deadline)) return false;
    have = total;
    verdict = SocksCheck5ReplyHead(reply, have, &total);
    if (verdict != kSocksNeedMore) break;
  }
  if (verdict != kSocksOk) return refuse(verdict);
  uint8_t discard[kDiscardPiece];
  while (have < total) {
    // With 257 bytes left, the pieces are 256 and 1. Asking for a full piece the second time would
    // swallow the target's first bytes.
    int piece = total - have < kDiscardPiece ? total - have : kDiscardPiece;
    if (!ZAsyncSocketConnector::ReadExactly(this, discard, piece, deadline)) return false;
    have += piece;
  }
  return true;
}

}  // namespace zulvar
