// A scripted TCP peer for client tests: listens on 127.0.0.1 on a free port,
// accepts one connection and runs a script of steps in its own thread,
// recording every byte it received. Build the script, Start, point the client
// at Port(), then Finish to join and read the outcome.
//
//   ztest::ScriptedPeer peer;
//   peer.ExpectUntil("\r\n\r\n").Send("HTTP/1.1 200 OK\r\n...").Close();
//   ASSERT_TRUE(peer.Start());
//   ... client talks to 127.0.0.1:peer.Port() ...
//   EXPECT_TRUE(peer.Finish()) << peer.Error();
//
// The peer uses the system's sockets directly, independent of the code under
// test.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ztest {

class ScriptedPeer {
 public:
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Reads until exactly these bytes have arrived next; a difference fails the
  // script.
  ScriptedPeer& Expect(const std::string& bytes);
  // Reads until the received bytes (since the last expect step) end with the
  // marker, e.g. "\r\n\r\n" for a request head.
  ScriptedPeer& ExpectUntil(const std::string& marker);
  // Reads exactly n more bytes, whatever they are.
  ScriptedPeer& ExpectBytes(size_t n);
  // As Expect, and the bytes must come in one read: what a client writes at
  // once arrives so on loopback, while pieces written apart come apart (the
  // later ones held by the small-packet delay).
  ScriptedPeer& ExpectInOneRead(const std::string& bytes);
  // Reads until the client closes its sending side.
  ScriptedPeer& ExpectClose();
  ScriptedPeer& Send(const std::string& bytes);
  ScriptedPeer& Sleep(int ms);
  // shutdown(SHUT_WR): the client reads end of stream, the peer still reads.
  ScriptedPeer& HalfClose();
  ScriptedPeer& Close();
  // Closes with an RST (SO_LINGER 0) instead of a FIN.
  ScriptedPeer& Reset();
  // Closes the current connection (if any) and accepts the next one.
  ScriptedPeer& Accept();
  // Blocks the script until Release() is called from the test.
  ScriptedPeer& WaitRelease();

  // Listens and starts the script thread; false when the socket cannot be set
  // up. The first step runs on the first accepted connection.
  // ipv6 listens on ::1 instead of 127.0.0.1.
  bool Start(bool ipv6 = false);
  int Port() const { return port_; }
  void Release();
  // Joins the thread (the script gives up after a bounded wait on any read
  // or accept); true when every step succeeded.
  bool Finish();
  std::string Error() const;
  // Every byte received, over all connections.
  std::string Received() const;
  // How many connections were accepted.
  int Accepted() const { return accepted_.load(); }

  // Bound on each blocking wait inside the script.
  static constexpr int kStepTimeoutMs = 10000;

 private:
  struct Step {
    enum Kind { kExpect, kExpectInOneRead, kExpectUntil, kExpectBytes, kExpectClose, kSend, kSleep, kHalfClose,
                kClose, kReset, kAccept, kWaitRelease } kind;
    std::string data;
    size_t n;
  };
  ScriptedPeer& Add(Step::Kind kind, const std::string& data, size_t n);
  void Run();
  bool AcceptOne();
  // Reads more bytes into pending_; false on close, error or time-out.
  bool ReadMore(std::string* why);
  void SetError(const std::string& e);

  std::vector<Step> steps_;
  int listenFd_;
  int fd_;
  int port_;
  std::thread thread_;
  std::atomic<bool> released_;
  std::atomic<int> accepted_;
  mutable std::mutex mu_;
  std::string received_;
  std::string pending_;
  std::string error_;
  bool ok_;
};

// A port on 127.0.0.1 that refuses every connection for as long as this
// object lives: a socket bound to it that never listens. A port that was
// listening and is closed again could be taken meanwhile by a listener of a
// test running in parallel.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // 0 when no socket could be bound.
  int Port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// A listener whose accept queue is full, so that a connect to it is never
// answered (its SYN is dropped): for connect time-out and cancel tests.
class BlackHoleListener {
 public:
  BlackHoleListener();
  ~BlackHoleListener();
  // False when the queue could not be filled.
  bool Start();
  int Port() const { return port_; }

 private:
  int listenFd_;
  int port_;
  std::vector<int> fillers_;
};

}  // namespace ztest
