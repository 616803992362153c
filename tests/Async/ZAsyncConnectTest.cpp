// Connection establishment of ZAsyncSocket on both poller backends: the
// race over up to 16 addresses (black holes that never answer, refusals,
// one that answers), its 250 ms stagger measured from the attempts' recorded
// start times, time-outs, cancellation, local binding, and that every loser
// is closed (counted in /proc/self/fd).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ZClasses/Async/ZAsyncConnect.h"
#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Async/ZDnsResolver.h"
#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Platform/ZPlatformSocket.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "support/ZAsyncHarness.h"

using namespace zulvar;

namespace {

int OpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

sockaddr_in Loopback(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A listener on ip:port (port 0: any, *port gets it). backlog -1 makes a black
// hole: the accept queue is filled with connections never accepted, so a
// further connect's SYN is dropped and the connect hangs.
struct Listener {
  int fd = -1;
  std::vector<int> fillers;
  ~Listener() {
    for (int f : fillers) close(f);
    if (fd >= 0) close(fd);
  }
  bool Open(const char* ip, int* port, bool blackHole) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(ip, *port);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, blackHole ? 0 : 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    *port = ntohs(a.sin_port);
    if (!blackHole) return true;
    for (int i = 0; i < 16; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers.push_back(c);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      if (errno != EINPROGRESS) return false;
      pollfd p{c, POLLOUT, 0};
      if (poll(&p, 1, 50) == 0) return true;  // this one hangs: the queue is full
    }
    return false;
  }
  // The next connection, -1 when none comes in 5 s.
  int AcceptOne() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // The peer address of the next connection, "" when none comes in 5 s.
  std::string AcceptPeer() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int c = accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (c < 0) return "";
    close(c);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
  }
};

// A port that refuses connections: held for the rest of the run by a socket
// that is bound but never listens. A port merely closed again could be taken
// meanwhile by a listener of another test running in parallel.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback("127.0.0.1", 0);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  return ntohs(a.sin_port);
}

ZSockAddr V4(const char* ip, int port) { return ZSockAddr::Parse(ip, static_cast<uint16_t>(port)); }

// Everything the peer sends on c until it closes (or 5 s pass); c is closed.
std::string ReadToEnd(int c) {
  std::string got;
  char buf[256];
  for (;;) {
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    ssize_t r = read(c, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  close(c);
  return got;
}

// Attempt start times, recorded by the race's test hook.
struct Starts {
  std::vector<uint64_t> at;
  std::vector<int> index;
  static void Record(int i, const ZSockAddr&, void* user) {
    auto* s = static_cast<Starts*>(user);
    s->at.push_back(MonotonicMs());
    s->index.push_back(i);
  }
};

// The names the tests resolve, answered without the system resolver.
struct FakeNames {
  std::vector<ZSockAddr> race;  // "race.test"
  static int Lookup(const char* host, ZSockAddr* out, int max, void* user) {
    auto* f = static_cast<FakeNames*>(user);
    if (std::strcmp(host, "race.test") != 0) return 0;
    int n = 0;
    for (const ZSockAddr& a : f->race) {
      if (n == max) break;
      out[n++] = a;
    }
    return n;
  }
};

class ConnectTest : public ztest::AsyncHarness {
 protected:
  void SetUp() override {
    ztest::AsyncHarness::SetUp();
    ZDnsResolver::ClearCache();
    ZDnsResolver::SetLookupFunction(&FakeNames::Lookup, &names_);
    SetRaceAttemptObserver(&Starts::Record, &starts_);
  }
  void TearDown() override {
    SetRaceAttemptObserver(nullptr, nullptr);
    ZDnsResolver::SetLookupFunction(nullptr, nullptr);
    ZDnsResolver::ClearCache();
    ztest::AsyncHarness::TearDown();
  }
  FakeNames names_;
  Starts starts_;
};

TEST(ZAsyncConnect, InterleavesFamilies) {
  ZSockAddr a = ZSockAddr::Parse("::a", 0), b = ZSockAddr::Parse("::b", 0), e = ZSockAddr::Parse("::e", 0);
  ZSockAddr c = V4("10.0.0.3", 0), d = V4("10.0.0.4", 0);
  struct Case { std::vector<ZSockAddr> in; bool v6First; std::vector<ZSockAddr> want; } cases[] = {
      {{a, b, c, d}, true, {a, c, b, d}},
      {{a, b, c, d}, false, {c, a, d, b}},
      {{a, b, e, c}, true, {a, c, b, e}},
      {{c, a, b, e}, false, {c, a, b, e}},
      {{c, d}, true, {c, d}},  // one family keeps the resolver's order
      {{b, a}, false, {b, a}},
  };
  for (auto& k : cases) {
    InterleaveAddressFamilies(k.in.data(), static_cast<int>(k.in.size()), k.v6First);
    for (size_t i = 0; i < k.want.size(); ++i) {
      EXPECT_TRUE(ZSockAddr::SameHost(k.in[i], k.want[i])) << "position " << i;
    }
  }
}

// 16 addresses: six black holes first, then one that answers, then nine more
// black holes that are never needed. The attempts start 250 ms apart while
// the earlier ones stay in flight; the seventh wins and everything else is
// closed.
TEST_P(ConnectTest, RaceOfSixteenBlackHolesThenOneAnswers) {
  int port = 0;
  std::vector<Listener> holes(16);
  char ip[32];
  ASSERT_TRUE(holes[0].Open("127.0.0.2", &port, true));
  for (int i = 1; i < 16; ++i) {
    snprintf(ip, sizeof ip, "127.0.0.%d", 2 + i);
    ASSERT_TRUE(holes[i].Open(ip, &port, i != 6)) << ip;
  }
  for (int i = 0; i < 16; ++i) {
    snprintf(ip, sizeof ip, "127.0.0.%d", 2 + i);
    names_.race.push_back(V4(ip, 0));
  }
  int before = OpenFds();
  ZAsyncSocket s(loop_);
  bool ok = false;
  int fdsConnected = 0;
  Run({[&] {
    ok = s.Connect("race.test", static_cast<uint16_t>(port), 10000);
    fdsConnected = OpenFds();
  }});
  ASSERT_TRUE(ok) << "transfer " << s.TransferError() << " io " << s.IoError();
  EXPECT_EQ(holes[6].AcceptPeer(), "127.0.0.1");
  ASSERT_EQ(starts_.index, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  for (size_t i = 1; i < starts_.at.size(); ++i) {
    uint64_t gap = starts_.at[i] - starts_.at[i - 1];
    EXPECT_GE(gap, ZAsyncSocket::kConnectStaggerMs - 5) << "attempt " << i;
    EXPECT_LE(gap, ZAsyncSocket::kConnectStaggerMs + 150) << "attempt " << i;
  }
  // The six losers were closed; only the winner is left, until Close.
  EXPECT_EQ(fdsConnected, before + 1);
  s.Close();
  EXPECT_EQ(OpenFds(), before);
}

// Refusals do not wait for the stagger: the next attempt starts at once.
TEST_P(ConnectTest, ARefusalStartsTheNextAttemptAtOnce) {
  int live = 0;
  Listener answer;
  ASSERT_TRUE(answer.Open("127.0.0.1", &live, false));
  std::vector<ZSockAddr> addrs = {V4("127.0.0.1", ClosedPort()), V4("127.0.0.1", ClosedPort()),
                                  V4("127.0.0.1", ClosedPort()), V4("127.0.0.1", live)};
  ZAsyncSocket s(loop_);
  bool ok = false;
  Run({[&] { ok = s.ConnectRace(addrs.data(), 4, 5000); }});
  ASSERT_TRUE(ok) << s.TransferError();
  ASSERT_EQ(starts_.at.size(), 4u);
  EXPECT_LT(starts_.at[3] - starts_.at[0], ZAsyncSocket::kConnectStaggerMs);
  EXPECT_EQ(answer.AcceptPeer(), "127.0.0.1");
}

// Both families through Connect: the IPv6 address has no listener (or no
// IPv6 at all), the IPv4 one answers, whichever comes first in the order.
TEST_P(ConnectTest, MixedFamiliesReachTheAnsweringOne) {
  int port = 0;
  Listener answer;
  ASSERT_TRUE(answer.Open("127.0.0.1", &port, false));
  names_.race = {ZSockAddr::Parse("::1", 0), V4("127.0.0.1", 0)};
  ZAsyncSocket s(loop_);
  bool ok = false;
  Run({[&] { ok = s.Connect("race.test", static_cast<uint16_t>(port), 5000); }});
  ASSERT_TRUE(ok) << s.TransferError();
  EXPECT_EQ(answer.AcceptPeer(), "127.0.0.1");
  // With an IPv6 route the refused ::1 goes first and the next starts at once.
  EXPECT_EQ(starts_.at.size(), HasIPv6Route() ? 2u : 1u);
}

TEST_P(ConnectTest, FailuresSetTheTransferError) {
  int hole = 0;
  Listener h;
  ASSERT_TRUE(h.Open("127.0.0.1", &hole, true));
  int refused = ClosedPort();
  int before = OpenFds();
  struct Case {
    const char* name;
    std::function<bool(ZAsyncSocket&)> run;
    int transfer;
    int io;  // 0: not checked
  } cases[] = {
      {"all refused", [&](ZAsyncSocket& s) {
         ZSockAddr a[] = {V4("127.0.0.1", refused), V4("127.0.0.1", refused)};
         return s.ConnectRace(a, 2, 5000);
       }, kTransferConnectFailed, kIoRefused},
      {"one refused", [&](ZAsyncSocket& s) { return s.ConnectAddress(V4("127.0.0.1", refused), 5000); },
       kTransferConnectFailed, kIoRefused},
      {"race time-out", [&](ZAsyncSocket& s) {
         ZSockAddr a[] = {V4("127.0.0.1", hole), V4("127.0.0.1", hole)};
         return s.ConnectRace(a, 2, 400);
       }, kTransferTimedOut, 0},
      {"single time-out", [&](ZAsyncSocket& s) { return s.ConnectAddress(V4("127.0.0.1", hole), 300); },
       kTransferTimedOut, 0},
      {"unknown name", [&](ZAsyncSocket& s) { return s.Connect("nowhere.test", 1, 1000); },
       kTransferHostNotResolved, 0},
      {"no address of the preferred family", [&](ZAsyncSocket& s) {
         names_.race = {V4("127.0.0.1", 0), V4("127.0.0.2", 0)};
         s.SetPreferredFamily(6);
         return s.Connect("race.test", static_cast<uint16_t>(refused), 1000);
       }, kTransferHostNotResolved, 0},
      {"local bind of the other family, race", [&](ZAsyncSocket& s) {
         s.SetLocalBind(ZString("::1"), 0);
         ZSockAddr a[] = {V4("127.0.0.1", refused), V4("127.0.0.1", refused)};
         return s.ConnectRace(a, 2, 1000);
       }, kTransferBindFailed, 0},
      {"local bind of the other family, single", [&](ZAsyncSocket& s) {
         s.SetLocalBind(ZString("::1"), 0);
         return s.ConnectAddress(V4("127.0.0.1", refused), 1000);
       }, kTransferBindFailed, 0},
      {"no addresses of any kind", [&](ZAsyncSocket& s) {
         ZSockAddr a[2];
         a[0].Clear();
         a[1].Clear();
         return s.ConnectRace(a, 2, 1000);
       }, kTransferConnectFailed, 0},
  };
  for (auto& c : cases) {
    ZAsyncSocket s(loop_);
    bool ok = true;
    uint64_t t0 = MonotonicMs();
    Run({[&] { ok = c.run(s); }});
    uint64_t took = MonotonicMs() - t0;
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(s.TransferError(), c.transfer) << c.name;
    if (c.io) {
      EXPECT_EQ(s.IoError(), c.io) << c.name;
    }
    EXPECT_LT(s.Handle(), 0) << c.name;
    EXPECT_EQ(OpenFds(), before) << c.name << ": a socket was left open";
    if (c.transfer == kTransferTimedOut) {
      EXPECT_LT(took, 2000u) << c.name;
    }
  }
}

TEST_P(ConnectTest, LocalBindAddressIsUsed) {
  int port = 0;
  Listener l;
  ASSERT_TRUE(l.Open("127.0.0.1", &port, false));
  for (int race = 0; race < 2; ++race) {
    ZAsyncSocket s(loop_);
    s.SetLocalBind(ZString("127.0.0.5"), 0);
    bool ok = false;
    ZSockAddr a[] = {V4("127.0.0.1", port), V4("127.0.0.1", port)};
    Run({[&] { ok = race ? s.ConnectRace(a, 2, 5000) : s.ConnectAddress(a[0], 5000); }});
    ASSERT_TRUE(ok) << s.TransferError();
    EXPECT_EQ(l.AcceptPeer(), "127.0.0.5");
  }
  // The race's first attempt answered at once: no second one was started.
  EXPECT_EQ(starts_.at.size(), 1u);
}

// A cancelled token ends a race in flight: false, transfer error 7, nothing
// left open.
TEST_P(ConnectTest, CancellingARaceClosesEveryAttempt) {
  int hole = 0;
  Listener h;
  ASSERT_TRUE(h.Open("127.0.0.1", &hole, true));
  int before = OpenFds();
  // The token is cancelled as the second attempt starts, while the first is
  // in flight: an event of the race, not a clock of the test that a slow
  // start could let the stagger overtake.
  struct CancelAtSecond {
    Starts* starts = nullptr;
    ZCancelToken token;
    static void Record(int i, const ZSockAddr& a, void* user) {
      auto* c = static_cast<CancelAtSecond*>(user);
      Starts::Record(i, a, c->starts);
      if (i == 1) c->token.Cancel();
    }
  } cancel;
  cancel.starts = &starts_;
  SetRaceAttemptObserver(&CancelAtSecond::Record, &cancel);
  ZAsyncSocket s(loop_);
  bool ok = true;
  Run({[&] {
    ZCoroutine::Current()->SetToken(&cancel.token, &ZCancelToken::IsCancelled);
    ZSockAddr a[] = {V4("127.0.0.1", hole), V4("127.0.0.1", hole), V4("127.0.0.1", hole)};
    ok = s.ConnectRace(a, 3, 0);
    ZCoroutine::Current()->SetToken(nullptr, nullptr);
  }});
  SetRaceAttemptObserver(&Starts::Record, &starts_);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.TransferError(), kTransferConnectFailed);
  EXPECT_EQ(starts_.index, (std::vector<int>{0, 1}));  // the third never starts
  EXPECT_EQ(OpenFds(), before);
}

// Bytes handed over while the connect is still in progress are queued, all of
// them, and leave once it is established; a connect that fails instead ends
// the waiting Send with the connect's error.
TEST_P(ConnectTest, SendingDuringAConnect) {
  int live = 0;
  Listener answer;
  ASSERT_TRUE(answer.Open("127.0.0.1", &live, false));
  int refused = ClosedPort();
  for (bool answers : {true, false}) {
    ZAsyncSocket s(loop_);
    bool connected = !answers;
    int queued = -100, sent = -100, queuedBytes = -1;
    bool wasConnecting = false;
    Run({[&] { connected = s.ConnectAddress(V4("127.0.0.1", answers ? live : refused), 5000); },
         [&] {
           // Starts once the first coroutine waits for its connect.
           wasConnecting = s.IsConnecting();
           queued = s.SendOrQueue("hello", 5);
           queuedBytes = s.QueuedSendBytes();
           sent = s.Send(" world", 6);
         }});
    EXPECT_TRUE(wasConnecting) << answers;
    EXPECT_EQ(queued, 5) << answers;
    EXPECT_EQ(queuedBytes, 5) << answers;
    EXPECT_EQ(s.QueuedSendBytes(), 0) << answers;
    if (answers) {
      EXPECT_TRUE(connected);
      EXPECT_EQ(sent, 6);
      s.Close();
      int c = answer.AcceptOne();
      ASSERT_GE(c, 0);
      EXPECT_EQ(ReadToEnd(c), "hello world");
    } else {
      EXPECT_FALSE(connected);
      EXPECT_EQ(s.TransferError(), kTransferConnectFailed);
      EXPECT_EQ(sent, kIoRefused);
      EXPECT_TRUE(s.IsClosed());
    }
  }
}

// The kernel has completed the first attempt's connection, but the loop
// reaches the race's time-out before it looks at the socket: the race ends
// as timed out and the finished connection is closed, never adopted.
TEST_P(ConnectTest, AConnectionCompletingAfterTheRaceTimedOutIsClosed) {
  int port = 0;
  Listener l;
  ASSERT_TRUE(l.Open("127.0.0.1", &port, false));
  int before = OpenFds();
  ZAsyncSocket s(loop_);
  bool ok = true;
  Run({[&] {
         ZSockAddr a[] = {V4("127.0.0.1", port), V4("127.0.0.1", port)};
         ok = s.ConnectRace(a, 2, 1);
       },
       [&] {
         // Runs in the turn the race started in, before the loop polls:
         // wait for the connection to be established (the listener holds
         // it) and for the 1 ms time-out to be due.
         pollfd p{l.fd, POLLIN, 0};
         ASSERT_EQ(poll(&p, 1, 5000), 1);
         ASSERT_EQ(starts_.at.size(), 1u);
         while (MonotonicMs() <= starts_.at[0] + 1) poll(nullptr, 0, 1);
       }});
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.TransferError(), kTransferTimedOut);
  ztest::SpareTurns(loop_);
  EXPECT_LT(s.Handle(), 0);
  EXPECT_FALSE(s.IsConnecting());
  EXPECT_EQ(OpenFds(), before);
  // The listener's side of it sees the close, and no byte.
  int c = l.AcceptOne();
  ASSERT_GE(c, 0);
  EXPECT_EQ(ReadToEnd(c), "");
  EXPECT_EQ(starts_.at.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConnectTest, ::testing::Values("iocp", "select"));

}  // namespace
