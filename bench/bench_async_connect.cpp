// Connections established per second over loopback: ZAsyncSocket's connect
// of one address and its race of two, each in a coroutine on an event loop,
// against a plain blocking connect. A thread accepts and closes every
// connection; the counter "conns_per_s" is the figure.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"

using zulvar::ZAsyncSocket;
using zulvar::ZEventLoop;
using zulvar::ZScheduler;
using zulvar::ZSockAddr;

namespace {

// Accepts and closes until stopped.
class Acceptor {
 public:
  Acceptor() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads it back, and port_ keeps it in
    // host byte order.
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The long backlog lets the kernel finish handshakes while the thread is still busy accepting
    // and closing earlier connections.
    listen(fd_, 4096);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once fd_ is listening, because the thread uses it at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long the thread takes to notice stop_ when no connection
        // comes in.
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
      }
    });
  }
  // The order matters: the flag ends the loop, join waits for it, and only then is the descriptor
  // closed, so the thread never polls a closed or reused number.
  ~Acceptor() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Report(benchmark::State& state) {
  // kIsRate divides the iteration count by the elapsed time, which is wall time because the
  // benchmarks here register with UseRealTime.
  state.counters["conns_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The benchmark's own loop runs inside one coroutine on the loop's thread.
template <typename ConnectOnce>
void RunInCoroutine(benchmark::State& state, ConnectOnce connect) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  // Spawn takes a plain function and one pointer, so the lambda can capture nothing and gets its
  // values through this struct. It stays valid because RunInCoroutine does not return before
  // loop.Run does.
  struct Ctx {
    benchmark::State* state;
    ConnectOnce* connect;
    ZEventLoop* loop;
  } ctx{&state, &connect, &loop};
  sched.Spawn(
      [](void* p) -> uint64_t {
        auto* c = static_cast<Ctx*>(p);
        for (auto _ : *c->state) {
          // A new socket per iteration, destroyed at the end of the body, so its setup and
          // teardown are part of the measured cost, as socket and close are in BM_BlockingConnect.
          ZAsyncSocket s(c->loop);
          if (!(*c->connect)(s)) {
            c->state->SkipWithError("connect failed");
            // Leaves by break and not by return, so that Stop below is still reached and loop.Run
            // can end.
            break;
          }
        }
        c->loop->Stop();
        return 0;
      },
      &ctx, 262144);
  loop.Run();
}

void BM_AsyncConnectAddress(benchmark::State& state) {
  Acceptor acc;
  ZSockAddr a = ZSockAddr::Parse("127.0.0.1", acc.Port());
  RunInCoroutine(state, [&](ZAsyncSocket& s) { return s.ConnectAddress(a, 5000); });
  Report(state);
}
BENCHMARK(BM_AsyncConnectAddress)->UseRealTime();

void BM_AsyncConnectRaceOfTwo(benchmark::State& state) {
  Acceptor acc;
  // Both entries name the same listener, so either attempt can succeed; the difference from
  // BM_AsyncConnectAddress is what the race itself adds.
  ZSockAddr a[2] = {ZSockAddr::Parse("127.0.0.1", acc.Port()), ZSockAddr::Parse("127.0.0.1", acc.Port())};
  RunInCoroutine(state, [&](ZAsyncSocket& s) { return s.ConnectRace(a, 2, 5000); });
  Report(state);
}
BENCHMARK(BM_AsyncConnectRaceOfTwo)->UseRealTime();

void BM_BlockingConnect(benchmark::State& state) {
  Acceptor acc;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port() gives host byte order, so it is turned back into network order here.
  a.sin_port = htons(acc.Port());
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      state.SkipWithError("connect failed");
      break;
    }
    close(fd);
  }
  Report(state);
}
BENCHMARK(BM_BlockingConnect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
