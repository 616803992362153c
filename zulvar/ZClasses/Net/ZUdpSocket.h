// The datagram sender of the metric clients: IP literals only, no names.
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZPlatformSocket.h"

namespace zulvar {

class ZByteArray;
class ZString;

// Datagram sender to IP literals. Opens nothing until Open; the owner calls
// Close (there is no other teardown).
class ZUdpSocket {
 public:
  ZUdpSocket() : handle_(kInvalidSocket), ipv6_(0) {}
  ZUdpSocket(const ZUdpSocket&) = delete;
  ZUdpSocket& operator=(const ZUdpSocket&) = delete;

  bool Open(bool ipv6);
  void Close();
  // One datagram; true only when all bytes were sent. False when no socket is
  // open, the data is empty, or the host is not an IP literal.
  bool SendTo(const ZString& host, uint16_t port, const ZByteArray& data);

  ZSocketHandle Handle() const { return handle_; }
  bool IsIPv6() const { return ipv6_ != 0; }

 private:
  ZSocketHandle handle_;
  uint8_t ipv6_;
};

}  // namespace zulvar
