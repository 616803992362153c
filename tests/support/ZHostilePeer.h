// A server that misbehaves on purpose, for the caps and deadline tests of the
// wire clients: it listens on 127.0.0.1, accepts one connection and hands it
// to a handler running in its own thread. The handler speaks just enough of a
// protocol to get the client to its read loop, then streams without end
// (Send fails once the client closed) or drips a byte at a time.
//
//   ztest::HostilePeer peer([](ztest::HostileConn& c) {
//     c.ReadExact(4);
//     while (c.Send(row)) {}
//   });
//   ASSERT_TRUE(peer.Start());
//   ... client connects to 127.0.0.1:peer.Port() ...
//
// The destructor stops the handler (every wait inside gives up once stopped)
// and joins it. Uses the system's sockets directly, independent of the code
// under test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace ztest {

class HostileConn {
 public:
  HostileConn(int fd, const std::atomic<bool>* stop) : fd_(fd), stop_(stop) {}
  // Exactly n bytes; empty when the client closed, the peer was stopped or
  // nothing came for 10 s.
  std::string ReadExact(size_t n);
  // Every byte; false once the client is gone or the peer was stopped.
  bool Send(const std::string& bytes);
  // One byte every intervalMs, cycling through bytes, until the client goes.
  void Drip(const std::string& bytes, int intervalMs);
  // Takes in at most `bytes` every intervalMs through a small receive window,
  // until the client goes: each of the client's sends makes some headway,
  // but a large request never fits. *firstByteMs (when given) gets the
  // steady clock's ms at the first byte taken in.
  void DrainSlowly(size_t bytes, int intervalMs, std::atomic<int64_t>* firstByteMs = nullptr);
  // Waits (at most 10 s) until the client closes its end.
  void AwaitClose();
  // Reads nothing until the client hangs up or the peer is stopped, so
  // the client's sends fill the socket's buffers and then block.
  void HoldUnread();
  bool Stopped() const { return stop_->load(); }

 private:
  int fd_;
  const std::atomic<bool>* stop_;
};

class HostilePeer {
 public:
  using Handler = std::function<void(HostileConn&)>;
  explicit HostilePeer(Handler handler);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  bool Start();
  int Port() const { return port_; }

 private:
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The growth of the process's resident memory while it runs: a thread
// samples /proc/self/statm every few ms; PeakGrowth is the largest resident
// size seen minus the size at construction.
class RssWatch {
 public:
  RssWatch();
  ~RssWatch();
  uint64_t PeakGrowth();

 private:
  static uint64_t Resident();
  uint64_t base_;
  std::atomic<uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ztest
