/*
 * Sends single datagrams over a socket that Open creates for one address family and Close gives
 * back.
 */
#include "ZClasses/Net/ZUdpSocket.h"

#include "ZClasses/Platform/ZSockAddr.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

bool ZUdpSocket::Open(bool ipv6) {
  // A socket serves one family, so one of the other family is replaced rather than reused.
  if (handle_ != kInvalidSocket && (ipv6_ != 0) != ipv6) Close();
  if (handle_ == kInvalidSocket) {
    EnsureWinsock();
    handle_ = SocketOpen(ipv6, true);
    if (handle_ == kInvalidSocket) return false;
    ipv6_ = ipv6 ? 1 : 0;
  }
  return true;
}

void ZUdpSocket::Close() {
  if (handle_ != kInvalidSocket) SocketClose(handle_);
  handle_ = kInvalidSocket;
  ipv6_ = 0;
}

bool ZUdpSocket::SendTo(const ZString& host, uint16_t port, const ZByteArray& data) {
  if (handle_ == kInvalidSocket || data.Size() <= 0) return false;
  ZSockAddr a = ZSockAddr::Parse(host.Data(), port);
  if (a.kind == ZSockAddr::kNone) return false;
  // Size is above 0 here, so a negative error result cannot equal it.
  return SocketSendTo(handle_, data.Data(), data.Size(), a) == data.Size();
}

}  // namespace zulvar
