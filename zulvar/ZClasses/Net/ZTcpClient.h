// The blocking TCP client every wire-protocol client embeds. One object per
// thread at a time; no error text of its own (callers turn a false or
// negative result into theirs).
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZPlatformSocket.h"

namespace zulvar {

class ZByteArray;
class ZRequestDeadline;
class ZString;

// The socket and its family. Invariant: whenever the handle is
// kInvalidSocket the IPv6 flag is 0.
class ZSocketBase {
 public:
  ZSocketBase() : handle_(kInvalidSocket), ipv6_(0) {}
  virtual ~ZSocketBase();
  ZSocketBase(const ZSocketBase&) = delete;
  ZSocketBase& operator=(const ZSocketBase&) = delete;

  ZSocketHandle Handle() const { return handle_; }
  bool IsOpen() const { return handle_ != kInvalidSocket; }
  bool IsIPv6() const { return ipv6_ != 0; }

 protected:
  ZSocketHandle handle_;
  uint8_t ipv6_;
};

class ZTcpClient : public ZSocketBase {
 public:
  // Opens an IPv4 stream socket at once (handle invalid when that fails).
  ZTcpClient();
  ~ZTcpClient() override;

  // Keeps an open socket of the requested family, closes one of the other
  // family, then opens one when closed. False when none can be created.
  bool Open(bool ipv6);
  // Closes and opens a fresh socket of the current family; clients call it
  // before every Connect so each connection starts on a new socket.
  bool Reopen();
  // Closes when open; handle invalid, flag 0.
  void Close();
  // Connects to an IP literal, or to each resolved address of a host name in
  // turn (reopening the socket when the family changes), each attempt bounded
  // by timeoutMs; a positive time-out also becomes the socket's receive and
  // send time-out. Another thread cancels with SetCancelFlag (the wait looks
  // at the flag every 20 ms). False at once when *cancel is set, for a host
  // longer than kMaxHostName (never cut: a cut name is another name), and
  // when every address failed (the socket is then closed).
  bool Connect(const ZString& host, uint16_t port, int timeoutMs,
               const volatile uint8_t* cancel = nullptr);
  // The byte count, 0 when the peer closed, negative on an error or expired
  // time-out; -1 without a system call when closed, buf is null or size <= 0.
  int Receive(void* buf, int size);
  // Whether the first Receive after each send asks the system to
  // acknowledge at once (SocketSetQuickAck). A relay that keeps the
  // small-packet delay holds a server's second small answer until the first
  // is acknowledged, so a delayed acknowledgement would cost every such
  // answer the system's timer. Only a send puts the socket back to
  // delaying, so the receives of one answer need it once. Kept across Close
  // and Reopen; off by default.
  void SetAckAtOnce(bool on) { ackAtOnce_ = on; }
  // Sends every byte, looping over partial sends. False when closed, the data
  // is empty, or a send fails (bytes sent so far are not reported).
  bool SendAll(const ZByteArray& data);
  // Same over a raw span.
  bool SendAllBytes(const uint8_t* data, int len);
  // Sends every byte before an armed deadline. Each send() waits at most
  // what is left of it (and at most maxWaitMs when that is positive), so a
  // peer that takes a few bytes per wait cannot add partial sends up past
  // the deadline. False as SendAllBytes, when a whole maxWaitMs passes with
  // nothing taken, and once the deadline has come (deadline->Passed() then
  // says so). Leaves the send time-out at the last wait it set. A null or
  // unarmed deadline: SendAllBytes.
  bool SendAllBefore(const uint8_t* data, int len, ZRequestDeadline* deadline, int maxWaitMs);
  // Receive and send time-outs in ms (0: none); false when closed or the
  // system refuses them.
  bool SetTimeouts(int ms);

 private:
  bool ackAtOnce_ = false;
  // Set since the last send (or since the socket opened).
  bool ackArmed_ = false;
};

}  // namespace zulvar
