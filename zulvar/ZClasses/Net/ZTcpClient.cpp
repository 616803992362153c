#include "ZClasses/Net/ZTcpClient.h"

#include <climits>

#include "ZClasses/Net/ZRequestDeadline.h"

#include "ZClasses/Platform/ZSockAddr.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

ZSocketBase::~ZSocketBase() {
  if (handle_ != kInvalidSocket) SocketClose(handle_);
  handle_ = kInvalidSocket;
  ipv6_ = 0;
}

ZTcpClient::ZTcpClient() {
  EnsureWinsock();
  handle_ = SocketOpen(false, false);
}

ZTcpClient::~ZTcpClient() { Close(); }

bool ZTcpClient::Open(bool ipv6) {
  if (handle_ != kInvalidSocket && (ipv6_ != 0) != ipv6) Close();
  if (handle_ == kInvalidSocket) {
    handle_ = SocketOpen(ipv6, false);
    if (handle_ == kInvalidSocket) return false;
    ipv6_ = ipv6 ? 1 : 0;
  }
  return true;
}

bool ZTcpClient::Reopen() {
  bool ipv6 = ipv6_ != 0;
  Close();
  return Open(ipv6);
}

void ZTcpClient::Close() {
  if (handle_ != kInvalidSocket) SocketClose(handle_);
  handle_ = kInvalidSocket;
  ipv6_ = 0;
  ackArmed_ = false;
}

namespace {

// One attempt on the client's socket, which matches the address's family.
bool ConnectOne(ZSocketHandle s, const ZSockAddr& a, int timeoutMs,
                const volatile uint8_t* cancel) {
  if (timeoutMs > 0) {
    SocketSetTimeouts(s, timeoutMs);
    return SocketConnectTimed(s, a, static_cast<uint32_t>(timeoutMs), cancel);
  }
  if (cancel) return SocketConnectTimed(s, a, 0, cancel);
  return SocketConnect(s, a);
}

}  // namespace

bool ZTcpClient::Connect(const ZString& host, uint16_t port, int timeoutMs,
                         const volatile uint8_t* cancel) {
  if (IsCancelSet(cancel)) return false;
  if (host.Length() > kMaxHostName || host.IsEmpty()) return false;
  EnsureWinsock();
  ZSockAddr literal = ZSockAddr::Parse(host.Data(), port);
  if (literal.kind != ZSockAddr::kNone) {
    if (!Open(literal.kind == ZSockAddr::kIPv6)) return false;
    if (ConnectOne(handle_, literal, timeoutMs, cancel)) return true;
    Close();
    return false;
  }
  ZSockAddrList* list = ResolveHost(host.Data(), port, 0);
  if (!list) return false;
  for (ZSockAddrList* n = list; n; n = n->next) {
    if (IsCancelSet(cancel)) break;
    if (!Open(n->addr.kind == ZSockAddr::kIPv6)) continue;
    if (ConnectOne(handle_, n->addr, timeoutMs, cancel)) {
      FreeSockAddrList(list);
      return true;
    }
    // A failed attempt never leaves a half-connected socket behind.
    Close();
  }
  FreeSockAddrList(list);
  return false;
}

int ZTcpClient::Receive(void* buf, int size) {
  if (handle_ == kInvalidSocket || !buf || size <= 0) return -1;
  // Re-armed after every send, which puts the socket back to delaying. A
  // refusal only costs the delay.
  if (ackAtOnce_ && !ackArmed_) ackArmed_ = SocketSetQuickAck(handle_);
  return SocketRecv(handle_, buf, size);
}

bool ZTcpClient::SetTimeouts(int ms) {
  if (handle_ == kInvalidSocket || ms < 0) return false;
  return SocketSetTimeouts(handle_, ms);
}

bool ZTcpClient::SendAll(const ZByteArray& data) { return SendAllBytes(data.Data(), data.Size()); }

bool ZTcpClient::SendAllBytes(const uint8_t* data, int len) {
  if (handle_ == kInvalidSocket || !data || len <= 0) return false;
  int off = 0;
  while (off < len) {
    int r = SocketSend(handle_, data + off, len - off);
    if (r <= 0) return false;
    ackArmed_ = false;
    off += r;
  }
  return true;
}

bool ZTcpClient::SendAllBefore(const uint8_t* data, int len, ZRequestDeadline* deadline, int maxWaitMs) {
  if (!deadline || !deadline->Armed()) return SendAllBytes(data, len);
  if (handle_ == kInvalidSocket || !data || len <= 0) return false;
  int off = 0;
  while (off < len) {
    // Read again before every send: the system counts a send time-out from
    // the call, so a wait set once would start over after each partial send.
    const uint64_t left = deadline->Left();
    if (left == 0) return false;
    // A wait that both end together (no ms passed since the deadline was
    // armed with maxWaitMs as its span) ends at the deadline: it is cut.
    const bool cut = maxWaitMs <= 0 || left <= static_cast<uint64_t>(maxWaitMs);
    const int wait = !cut ? maxWaitMs : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    if (!SocketSetSendTimeout(handle_, wait)) return false;
    const int r = SocketSend(handle_, data + off, len - off);
    if (r > 0) {
      ackArmed_ = false;
      off += r;
      continue;
    }
    // The system counts the time-out in ticks and may end it a tick before
    // the deadline; what is left is still the request's.
    if (r < 0 && cut && SocketLastWaitTimedOut() && deadline->Left() > 0) continue;
    deadline->NoteFailedWait();
    return false;
  }
  return true;
}

}  // namespace zulvar
