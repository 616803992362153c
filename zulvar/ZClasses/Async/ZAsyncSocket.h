// ZAsyncSocket: the TCP stream socket of the asynchronous stack. Its
// operations run on the loop's thread; those that wait (Recv, Send, the
// connects) run inside a coroutine and read like blocking calls: they suspend
// the coroutine until the socket's watch callback (OnEvent) or a timer
// completes them, following the scheduler's wait protocol.
//
// Life: new (no handle) -> connecting -> connected -> closed. End of stream
// and every socket error close the socket; a closed socket is never
// reconnected. At most one Recv and one Send wait at a time.
//
// Results are byte counts or the negative I/O codes of ZIoError.h. The
// connect operations also leave a transfer error (kTransfer*) for the TLS and
// HTTP layers to pass on.
#pragma once

#include <cstdint>

#include "ZClasses/Platform/ZIoError.h"
#include "ZClasses/Platform/ZSockAddr.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZEventLoop;
struct ZWaitRecord;

// Transfer errors of the connect operations.
constexpr int kTransferHostNotResolved = 6;
constexpr int kTransferConnectFailed = 7;
constexpr int kTransferTimedOut = 28;
constexpr int kTransferBindFailed = 45;

// The preferred address family (0 any, 4, 6) of sockets constructed later on
// the calling thread; returns the previous value.
int SetPreferredAddressFamily(int family);

class ZAsyncSocket {
 public:
  // Internal hooks: Recv installs its own data and close callbacks for the
  // length of one wait; the connects install the connect-completion one.
  // Outside a Recv incoming bytes go to the receive buffer.
  using DataCallback = void (*)(ZAsyncSocket* s, uint8_t* bytes, int length, void* user);
  using CloseCallback = void (*)(ZAsyncSocket* s, void* user);
  using ConnectCallback = void (*)(ZAsyncSocket* s, bool ok, void* user);

  // One readable event reads at most this much.
  static constexpr int kReadChunk = 262144;
  // Connection attempts of one race, and the pause between their starts.
  static constexpr int kMaxConnectAddresses = 16;
  static constexpr uint32_t kConnectStaggerMs = 250;

  explicit ZAsyncSocket(ZEventLoop* loop);
  // Stops every dispatch of this socket that is still on the stack (so a
  // coroutine may destroy the socket from inside a completion), then closes.
  ~ZAsyncSocket();
  ZAsyncSocket(const ZAsyncSocket&) = delete;
  ZAsyncSocket& operator=(const ZAsyncSocket&) = delete;

  // Terminal. Unwatches and closes the handle and drops the send queue; a
  // waiting Send ends with the I/O error (else -10), a waiting Recv with the
  // I/O error (else 0). Unread received bytes stay readable.
  void Close();

  // Coroutine. Bytes (> 0, at most length), 0 at end of stream, or -22 (no
  // coroutine, null buffer, length <= 0), -3 cancelled (bytes that reached
  // the cancelled wait stay buffered), -2 time-out (the socket stays usable;
  // later bytes are kept for the next Recv), -31, or the socket's recorded
  // I/O error. timeoutMs 0 waits without limit.
  int Recv(void* buffer, int length, uint32_t timeoutMs);
  // Coroutine. length once every byte has left (queued bytes drained), or
  // -22, -3, -31, -10 closed, or the recorded I/O error (-5 for a peer reset).
  int Send(const void* data, int length);
  // Never waits: sends what the kernel takes and queues the rest (all of it
  // while connecting). length, 0 for length 0, -1 (closed, no handle, bad
  // argument, a failed send: the socket is closed then), or -31.
  int SendOrQueue(const void* data, int length);
  // TCP_NODELAY; false without a handle.
  bool SetNoDelay(bool on);

  // Takes over a connected stream socket (made non-blocking, watched for
  // reading). False when this socket already has a handle, is closed or has
  // no loop, and when the watch fails; the handle is closed on every failure
  // after the first three.
  bool Adopt(int handle);

  // Connection establishment (coroutine): resolves host with the resolver,
  // then connects to the one address or races up to 16 of them, IPv6 and
  // IPv4 interleaved, a new attempt every 250 ms or as soon as one fails.
  // timeoutMs 0 = none. False with the transfer error 6, 7, 28 or 45.
  bool Connect(const char* host, uint16_t port, uint32_t timeoutMs);
  bool ConnectAddress(const ZSockAddr& addr, uint32_t timeoutMs);
  bool ConnectRace(const ZSockAddr* addrs, int count, uint32_t timeoutMs);
  // Binds handle to the local bind address and port, when any is set.
  bool BindLocal(int handle, bool ipv6);
  // Watches the handle with OnEvent. On failure the handle is closed, the
  // connect state cleared and the transfer error set to 7.
  bool WatchHandle(int interest);

  // Through a SOCKS proxy (coroutine), one deadline for the whole operation.
  // False with the socket closed on a refusal or a misbehaving proxy; a
  // passed deadline records -2 and transfer error 28.
  bool ConnectSocks4(const char* targetHost, uint16_t targetPort, const char* proxyHost,
                     uint16_t proxyPort, const char* userId, bool remoteResolution,
                     uint32_t timeoutMs);
  bool ConnectSocks5(const char* targetHost, uint16_t targetPort, const char* proxyHost,
                     uint16_t proxyPort, const char* user, const char* password,
                     uint32_t timeoutMs);

  ZEventLoop* Loop() const { return m_loop; }
  int Handle() const { return m_handle; }
  bool IsConnecting() const { return m_connecting; }
  bool IsClosed() const { return m_closed; }
  bool ReadSideEnded() const { return m_readEnded; }
  int IoError() const { return m_ioError; }
  int TransferError() const { return m_transferError; }
  int LookupTimeMs() const { return m_lookupMs; }
  // Bytes accepted by SendOrQueue and not yet sent; received and not read.
  int QueuedSendBytes() const { return m_sendEnd - m_sendStart; }
  int BufferedRecvBytes() const { return m_recvLength - m_recvStart; }
  // Set before connecting: the local address literal (empty: any) and port
  // (0: any) every connection attempt binds to.
  void SetLocalBind(const ZString& address, uint16_t port) {
    m_localAddress = address;
    m_localPort = port;
  }
  uint32_t PreferredFamily() const { return m_family; }
  void SetPreferredFamily(uint32_t family) { m_family = family; }

 private:
  // The connect and proxy code keep their helpers (connect state, the race,
  // the handshake steps) in a struct of this name, so those helpers may
  // record the socket's errors and callbacks.
  friend struct ZAsyncSocketConnector;
  struct RecvWait;

  static void OnEvent(int socket, int ready, void* user);
  static void OnRecvData(ZAsyncSocket* s, uint8_t* bytes, int length, void* user);
  static void OnRecvClosed(ZAsyncSocket* s, void* user);
  static void OnRecvTimeout(void* user);
  void FlushSendQueue();
  bool QueueSend(const uint8_t* data, int length);
  // front: the bytes come before those already buffered.
  bool AppendReceived(const uint8_t* bytes, int length, bool front = false);
  void RecordIoError(int code) { m_ioError = code; }
  // Destroyed sentinel: see the destructor. Each dispatcher that calls out
  // installs its own byte and restores the outer one afterwards.
  bool EnterDispatch(uint8_t* mine, uint8_t** saved);
  static bool LeaveDispatch(ZAsyncSocket* s, uint8_t* mine, uint8_t* saved);

  ZEventLoop* m_loop;
  int m_handle = -1;
  bool m_connecting = false;
  bool m_closed = false;
  int32_t m_ioError = 0;
  int32_t m_transferError = 0;
  int32_t m_lookupMs = 0;
  ZString m_localAddress;
  uint16_t m_localPort = 0;
  DataCallback m_onData = nullptr;
  void* m_onDataUser = nullptr;
  CloseCallback m_onClose = nullptr;
  void* m_onCloseUser = nullptr;
  ConnectCallback m_onConnect = nullptr;
  void* m_onConnectUser = nullptr;
  uint8_t* m_sendBuf = nullptr;
  int32_t m_sendCapacity = 0;
  int32_t m_sendStart = 0;
  int32_t m_sendEnd = 0;
  uint8_t* m_recvBuf = nullptr;
  int32_t m_recvCapacity = 0;
  int32_t m_recvLength = 0;
  int32_t m_recvStart = 0;
  uint8_t* m_pendingRecv = nullptr;
  int32_t m_pendingRecvLength = 0;
  bool m_writeArmed = false;
  bool m_readEnded = false;
  ZWaitRecord* m_sendWait = nullptr;
  uint8_t* m_destroyed = nullptr;
  uint32_t m_family = 0;
};

}  // namespace zulvar
