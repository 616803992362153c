// Connection establishment of ZAsyncSocket (ZAsyncSocket::Connect,
// ConnectAddress, ConnectRace, BindLocal) and the SOCKS handshakes driven
// over it (ConnectSocks4, ConnectSocks5) are defined in
// ZAsyncSocketConnect.cpp and ZAsyncSocketSocks.cpp. This header holds what
// they share beyond ZAsyncSocket.h: the address interleaving and a test hook
// that reports each attempt of a race as it starts.
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZSockAddr.h"

namespace zulvar {

class ZAsyncSocket;
class ZEventLoop;

// Reorders addrs in place: alternately one address of each family in their
// given order, starting with IPv6 when ipv6First, else IPv4; once a family
// runs out the rest of the other follows. One family only: unchanged. At
// most ZAsyncSocket::kMaxConnectAddresses addresses are considered.
void InterleaveAddressFamilies(ZSockAddr* addrs, int count, bool ipv6First);

// Tests: called on the loop thread each time a race attempt starts its
// connect (index in the race, the address). Null removes it.
using ZRaceAttemptObserver = void (*)(int index, const ZSockAddr& addr, void* user);
void SetRaceAttemptObserver(ZRaceAttemptObserver fn, void* user);

// Why the calling thread's last ConnectSocks4 or ConnectSocks5 failed in the
// handshake itself: a ZSocksError (SocksErrorText gives its text), kSocksOk
// after a success or when the failure came before the handshake (the proxy
// connection, a passed deadline: see the socket's transfer and I/O errors).
int32_t LastSocksError();

// The friend of ZAsyncSocket that holds the helpers of the connect and proxy
// code (their state types are defined where they are used).
struct ZAsyncSocketConnector {
  struct Single;
  struct Attempt;
  struct Race;

  static void Complete(Single* st, bool ok);
  static void OnConnectComplete(ZAsyncSocket* s, bool ok, void* user);
  static void OnConnectTimeout(void* user);
  static void CloseRaceAttempt(Attempt* a);
  static void CancelStagger(Race* r);
  static void FinishRace(Race* r, bool won);
  static void WinRace(Attempt* a);
  static void FailAttempt(Attempt* a);
  static void StartNextRaceAttempt(Race* r);
  static void OnRaceStagger(void* user);
  static void OnRaceAttemptEvent(int handle, int ready, void* user);
  static void OnRaceTimeout(void* user);

  // The proxy handshakes' deadline: the time left for the next step (0 when
  // there is no deadline), or false once it has passed, with I/O error -2
  // and transfer error 28 recorded and the socket closed when closeOnExpiry.
  static bool StepTime(ZAsyncSocket* s, uint64_t deadline, bool closeOnExpiry, uint32_t* left);
  // Receives exactly n bytes within the deadline; false with the socket
  // closed on end of stream, an error or the deadline.
  static bool ReadExactly(ZAsyncSocket* s, uint8_t* buf, int n, uint64_t deadline);
  // Sends all of data; false with the socket closed otherwise.
  static bool SendAll(ZAsyncSocket* s, const uint8_t* data, int n);
};

}  // namespace zulvar
