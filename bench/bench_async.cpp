// Coroutine switch cost: one Resume plus one Yield (two switches) through
// ZCoroutine, against the same round trip with swapcontext.
//
// Echo over loopback: N connections each making R round trips of a 64-byte
// message, once with a coroutine per connection end (client coroutines on
// one loop thread, echo coroutines on another, all ZAsyncSocket), once with
// one blocking thread per connection end. Real time of the whole run; the
// per-round-trip figures are the counters "ns_per_trip" (real time) and
// "cpu_ns_per_trip" (processor time of all threads together: the coroutines
// run on two threads, the blocking version on every core).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Async/ZCoroutine.h"
#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"

using zulvar::ZAsyncSocket;
using zulvar::ZCoroutine;
using zulvar::ZEventLoop;
using zulvar::ZScheduler;

namespace {

// Reads the flag through the pointer before each Yield, so every Resume costs one switch in and
// one switch back, and the first Resume after the flag turns true makes the function return
// instead of yielding.
uint64_t YieldForever(void* stop) {
  while (!*static_cast<bool*>(stop)) ZCoroutine::Yield();
  return 0;
}

void BM_CoroutineResumeYield(benchmark::State& state) {
  bool stop = false;
  ZCoroutine co;
  ZCoroutine::Init(&co, YieldForever, &stop, 0);
  for (auto _ : state) ZCoroutine::Resume(&co);
  // The extra Resume lets YieldForever see the flag and return, so Destroy gets a coroutine that
  // has run to its end and no longer needs the local stop flag.
  stop = true;
  ZCoroutine::Resume(&co);
  ZCoroutine::Destroy(&co);
}
BENCHMARK(BM_CoroutineResumeYield);

// Globals, because makecontext hands its function only int arguments and SwapForever needs both
// contexts and the flag.
ucontext_t g_main, g_fiber;
bool g_stop = false;

void SwapForever() {
  while (!g_stop) swapcontext(&g_fiber, &g_main);
}

void BM_SwapcontextRoundTrip(benchmark::State& state) {
  std::vector<char> stack(65536);
  getcontext(&g_fiber);
  g_fiber.uc_stack.ss_sp = stack.data();
  g_fiber.uc_stack.ss_size = stack.size();
  // When SwapForever returns, control goes on in g_main; with a null link the thread would exit
  // instead.
  g_fiber.uc_link = &g_main;
  makecontext(&g_fiber, SwapForever, 0);
  // The library may call this function several times with growing iteration counts, and the
  // previous call left the flag true.
  g_stop = false;
  for (auto _ : state) swapcontext(&g_main, &g_fiber);
  g_stop = true;
  // This last swap stores the return point in g_main. SwapForever then sees the flag, returns, and
  // uc_link brings control back here, all before the stack vector is freed.
  swapcontext(&g_main, &g_fiber);
}
BENCHMARK(BM_SwapcontextRoundTrip);

constexpr int kMessage = 64;

// Processor time of the whole process (every thread), in seconds.
double ProcessCpuSeconds() {
  rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  // User and system time are added, seconds and microseconds apart: 2 s 500000 us of user time and
  // 1 s 250000 us of system time give 3 + 0.75 = 3.75. Callers use only the difference of two
  // readings.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// count connected loopback pairs (client end, server end), TCP_NODELAY on
// both; false when descriptors run out.
bool MakePairs(int count, std::vector<int>* clients, std::vector<int>* servers) {
  rlimit rl;
  // Each pair takes two descriptors in this one process, so 1000 connections need over 2000, more
  // than a common soft limit of 1024. The soft limit may be raised to the hard one without
  // privileges.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still 0, so bind lets the kernel choose a free one; getsockname writes it
  // back into sa, which the connects below then use.
  socklen_t len = sizeof sa;
  if (lst < 0 || bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(lst, 128) != 0 || getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (lst >= 0) close(lst);
    return false;
  }
  int one = 1;
  for (int i = 0; i < count; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect works here although the same thread accepts afterwards: the kernel
    // completes the handshake in the listen backlog. With one pair made at a time, clients[i] and
    // servers[i] are the two ends of one connection.
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (c >= 0) close(c);
      close(lst);
      return false;
    }
    int a = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) {
      close(c);
      close(lst);
      return false;
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients->push_back(c);
    servers->push_back(a);
  }
  close(lst);
  return true;
}

// One coroutine's argument. left is shared by all ends of a side and needs no atomic, since they
// all run on that side's single loop thread.
struct EchoEnd {
  ZAsyncSocket* socket;
  int trips;
  int* left;
  ZEventLoop* loop;
  bool ok;
};

uint64_t EchoServe(void* p) {
  auto* e = static_cast<EchoEnd*>(p);
  char buf[kMessage];
  for (;;) {
    // Sends back whatever part of a message arrived without waiting for all 64 bytes; the client
    // does the reassembly. The loop ends when the client closes its end or a call fails.
    int r = e->socket->Recv(buf, sizeof buf, 0);
    if (r <= 0 || e->socket->Send(buf, r) != r) break;
  }
  // The last coroutine of the side to finish stops the loop, which lets RunSide's Run return.
  if (--*e->left == 0) e->loop->Stop();
  return 0;
}

uint64_t EchoClient(void* p) {
  auto* e = static_cast<EchoEnd*>(p);
  char msg[kMessage] = {1};
  char back[kMessage];
  e->ok = true;
  for (int t = 0; t < e->trips && e->ok; ++t) {
    if (e->socket->Send(msg, kMessage) != kMessage) e->ok = false;
    // TCP may deliver the echo in pieces: after 40 bytes the next Recv asks for the remaining 24
    // at back + 40. A result of 0 or less clears ok, which ends both loops before got is used
    // again. Only the byte count is checked, not the content.
    for (int got = 0; got < kMessage && e->ok;) {
      int r = e->socket->Recv(back + got, kMessage - got, 0);
      if (r <= 0) e->ok = false;
      got += r;
    }
  }
  // Closing ends the matching EchoServe, whose Recv then reports the end of the stream.
  e->socket->Close();
  if (--*e->left == 0) e->loop->Stop();
  return 0;
}

// One loop thread serving every end of one side.
void RunSide(const std::vector<int>& fds, int trips, bool client, bool* allOk) {
  ZEventLoop loop;
  ZScheduler sched(&loop);
  int left = static_cast<int>(fds.size());
  std::vector<ZAsyncSocket*> sockets;
  // Sized once up front: the coroutines keep pointers to these elements, so the vector must not
  // reallocate while they run.
  std::vector<EchoEnd> ends(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    sockets.push_back(new ZAsyncSocket(&loop));
    sockets.back()->Adopt(fds[i]);
    ends[i] = EchoEnd{sockets.back(), trips, &left, &loop, false};
    sched.Spawn(client ? EchoClient : EchoServe, &ends[i], 0);
  }
  loop.Run();
  bool ok = true;
  // EchoServe never sets ok, so the server side's flags are ignored and only client ends can fail
  // the run.
  for (auto& e : ends) ok = ok && (!client || e.ok);
  // Deleted only after Run has returned, when no coroutine uses them, and before loop, which they
  // were built on, goes out of scope.
  for (ZAsyncSocket* s : sockets) delete s;
  if (allOk) *allOk = ok;
}

void BM_EchoCoroutines(benchmark::State& state) {
  int conns = static_cast<int>(state.range(0));
  int trips = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::vector<int> clients, servers;
    if (!MakePairs(conns, &clients, &servers)) {
      state.SkipWithError("out of descriptors");
      return;
    }
    // Taken after MakePairs, so connecting is not timed, while starting the server thread,
    // spawning the coroutines and freeing the sockets are.
    auto start = std::chrono::steady_clock::now();
    double cpu0 = ProcessCpuSeconds();
    std::thread server([&] { RunSide(servers, trips, false, nullptr); });
    bool ok = false;
    RunSide(clients, trips, true, &ok);
    // Joined before the clock is read, so the time covers both sides and the captured servers
    // vector outlives its thread.
    server.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    double trips_total = static_cast<double>(conns) * trips;
    // With 1000 connections of 1000 trips, a run of 2 s gives 2e9 / 1e6 = 2000 ns per trip. Trips
    // of different connections overlap, so this is throughput and not the latency of one trip.
    state.counters["ns_per_trip"] = secs * 1e9 / trips_total;
    state.counters["cpu_ns_per_trip"] = (ProcessCpuSeconds() - cpu0) * 1e9 / trips_total;
    if (!ok) state.SkipWithError("an echo failed");
  }
}
// UseManualTime makes the library report the value given to SetIterationTime, which leaves out
// MakePairs.
BENCHMARK(BM_EchoCoroutines)->Args({1000, 1000})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A thread with a small stack: 2,000 of them at once.
void StartThread(std::vector<pthread_t>* threads, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 131072);
  pthread_t t;
  // A thread that could not be made is left out of the list; the caller notices by comparing the
  // list's size with the number of ends.
  if (pthread_create(&t, &attr, fn, arg) == 0) threads->push_back(t);
  pthread_attr_destroy(&attr);
}

struct BlockingEnd {
  int fd;
  int trips;
  bool ok;
};

void* BlockingServe(void* p) {
  auto* e = static_cast<BlockingEnd*>(p);
  char buf[kMessage];
  for (;;) {
    ssize_t r = recv(e->fd, buf, sizeof buf, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole benchmark.
    if (r <= 0 || send(e->fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) break;
  }
  close(e->fd);
  return nullptr;
}

void* BlockingClient(void* p) {
  auto* e = static_cast<BlockingEnd*>(p);
  char msg[kMessage] = {1};
  char back[kMessage];
  e->ok = true;
  for (int t = 0; t < e->trips && e->ok; ++t) {
    if (send(e->fd, msg, kMessage, MSG_NOSIGNAL) != kMessage) e->ok = false;
    for (int got = 0; got < kMessage && e->ok;) {
      ssize_t r = recv(e->fd, back + got, static_cast<size_t>(kMessage - got), 0);
      if (r <= 0) e->ok = false;
      got += static_cast<int>(r);
    }
  }
  // The close gives the matching BlockingServe a recv of 0, so its thread ends and can be joined.
  close(e->fd);
  return nullptr;
}

void BM_EchoBlockingThreads(benchmark::State& state) {
  int conns = static_cast<int>(state.range(0));
  int trips = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::vector<int> clients, servers;
    if (!MakePairs(conns, &clients, &servers)) {
      state.SkipWithError("out of descriptors");
      return;
    }
    std::vector<BlockingEnd> ends;
    ends.reserve(2 * static_cast<size_t>(conns));
    // Server ends land on even indexes and client ends on odd ones, which the choice by i % 2
    // below relies on. A server end starts as ok because BlockingServe never writes the flag; a
    // client end must earn it.
    for (int i = 0; i < conns; ++i) {
      ends.push_back(BlockingEnd{servers[i], trips, true});
      ends.push_back(BlockingEnd{clients[i], trips, false});
    }
    std::vector<pthread_t> threads;
    auto start = std::chrono::steady_clock::now();
    double cpu0 = ProcessCpuSeconds();
    for (size_t i = 0; i < ends.size(); ++i) {
      StartThread(&threads, i % 2 ? BlockingClient : BlockingServe, &ends[i]);
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    double trips_total = static_cast<double>(conns) * trips;
    state.counters["ns_per_trip"] = secs * 1e9 / trips_total;
    state.counters["cpu_ns_per_trip"] = (ProcessCpuSeconds() - cpu0) * 1e9 / trips_total;
    // A missing thread counts as a failure too, even if the ends that ran were fine.
    bool ok = threads.size() == ends.size();
    for (auto& e : ends) ok = ok && e.ok;
    if (!ok) state.SkipWithError("an echo failed");
  }
}
BENCHMARK(BM_EchoBlockingThreads)->Args({1000, 1000})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
