#include "ZClasses/Net/ZTcpClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <vector>
#include <string>
#include <thread>

#include "ZClasses/Net/ZRequestDeadline.h"
#include "ZClasses/Net/ZUdpSocket.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "support/ZHostilePeer.h"
#include "support/ZScriptedPeer.h"

using zulvar::ZByteArray;
using zulvar::ZString;
using zulvar::ZTcpClient;
using zulvar::ZUdpSocket;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(ZTcpClientTest, ConnectSendReceive) {
  ztest::ScriptedPeer peer;
  peer.Expect("ping").Send("pong").ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZTcpClient c;
  ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 2000));
  EXPECT_FALSE(c.IsIPv6());
  ASSERT_TRUE(c.SendAll(ZByteArray("ping", 4)));
  char buf[8];
  int got = 0;
  while (got < 4) {
    int r = c.Receive(buf + got, 4 - got);
    ASSERT_GT(r, 0);
    got += r;
  }
  EXPECT_EQ(std::string(buf, 4), "pong");
  c.Close();
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(ZTcpClientTest, BadSizesFailWithoutTouchingTheSocket) {
  ztest::ScriptedPeer peer;
  peer.Send("data").ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZTcpClient c;
  ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 2000));
  char buf[4];
  EXPECT_EQ(c.Receive(buf, 0), -1);
  EXPECT_EQ(c.Receive(buf, -5), -1);
  EXPECT_EQ(c.Receive(nullptr, 4), -1);
  EXPECT_EQ(zulvar::SocketRecv(c.Handle(), buf, -1), -1);
  EXPECT_EQ(zulvar::SocketSend(c.Handle(), "x", 0), -1);
  EXPECT_EQ(zulvar::SocketSend(c.Handle(), "x", -1), -1);
  EXPECT_FALSE(c.SendAll(ZByteArray()));
  // The bytes are still there for a real receive.
  int r = c.Receive(buf, 4);
  EXPECT_GT(r, 0);
  c.Close();
  EXPECT_EQ(c.Receive(buf, 4), -1);
  EXPECT_FALSE(c.SendAll(ZByteArray("x", 1)));
  peer.Finish();
}

TEST(ZTcpClientTest, RefusedPortFails) {
  ztest::RefusingPort refusing;
  int port = refusing.Port();
  ASSERT_GT(port, 0);
  ZTcpClient c;
  auto t0 = Clock::now();
  EXPECT_FALSE(c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(port), 3000));
  EXPECT_LT(MsSince(t0), 2500);  // refused at once, not after the time-out
  EXPECT_FALSE(c.IsOpen());      // a failed attempt leaves no socket behind
}

TEST(ZTcpClientTest, BlackHoleTimesOut) {
  ztest::BlackHoleListener hole;
  ASSERT_TRUE(hole.Start());
  ZTcpClient c;
  auto t0 = Clock::now();
  EXPECT_FALSE(c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(hole.Port()), 300));
  long long ms = MsSince(t0);
  EXPECT_GE(ms, 290);
  EXPECT_LT(ms, 5000);
}

// Races a thread against the connect: the thread-sanitizer stage runs it.
TEST(ZTcpClientConcurrencyTest, CancelFlagEndsTheWait) {
  ztest::BlackHoleListener hole;
  ASSERT_TRUE(hole.Start());
  volatile uint8_t cancel = 0;
  std::atomic<bool> done{false};
  std::atomic<long long> endedAt{0};
  auto t0 = Clock::now();
  std::thread t([&] {
    ZTcpClient c;
    // No time-out with a cancel flag waits up to 15 s unless cancelled.
    c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(hole.Port()), 0, &cancel);
    endedAt = MsSince(t0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  long long setAt = MsSince(t0);
  zulvar::SetCancelFlag(&cancel);
  t.join();
  // The flag is looked at every 20 ms; the bound is for a loaded machine
  // (or ThreadSanitizer) and still far below the 15 s an ignored flag costs.
  EXPECT_LT(endedAt.load() - setAt, 5000);
  // A set flag refuses at once.
  ZTcpClient c;
  EXPECT_FALSE(c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(hole.Port()), 1000, &cancel));
}

TEST(ZTcpClientTest, SendToResetPeerDoesNotKillTheProcess) {
  ztest::ScriptedPeer peer;
  // The reset waits until the connect has returned: a reset landing while
  // the connect is still being confirmed fails the connect instead.
  peer.WaitRelease().Reset();
  ASSERT_TRUE(peer.Start());
  ZTcpClient c;
  bool connected = c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 2000);
  peer.Release();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(peer.Finish()) << peer.Error();
  std::string block(65536, 'x');
  bool failed = false;
  // Without MSG_NOSIGNAL the second send after the reset raises SIGPIPE.
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = !c.SendAll(ZByteArray(block.data(), static_cast<int>(block.size())));
  }
  EXPECT_TRUE(failed);
}

// A peer that stops reading: the send ends at the deadline, named as the
// reason; a wait of the client's own that runs out first with nothing taken
// ends it earlier, for its own reason.
TEST(ZTcpClientTest, SendAllBeforeEndsAtTheDeadline) {
  struct Case {
    int deadlineMs;
    int maxWaitMs;
    bool deadlinePassed;
  };
  const Case cases[] = {
      {300, 0, true},      // no wait of its own
      {300, 5000, true},   // its own wait is longer than what is left
      {3000, 100, false},  // its own wait runs out long before the deadline
  };
  const std::string block(8 << 20, 'x');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.maxWaitMs);
    ztest::HostilePeer peer([](ztest::HostileConn& c) { c.HoldUnread(); });
    ASSERT_TRUE(peer.Start());
    ZTcpClient c;
    ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 2000));
    zulvar::ZRequestDeadline deadline;
    deadline.Arm(k.deadlineMs);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(c.SendAllBefore(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(block.size()),
                                 &deadline, k.maxWaitMs));
    const long long took = MsSince(start);
    EXPECT_EQ(deadline.Passed(), k.deadlinePassed);
    if (k.deadlinePassed) {
      EXPECT_GE(took, k.deadlineMs - 50);
      EXPECT_LT(took, k.deadlineMs + 2000);
    } else {
      EXPECT_LT(took, k.deadlineMs);
    }
  }
}

TEST(ZTcpClientTest, Ipv6LiteralSwitchesFamily) {
  ztest::ScriptedPeer peer;
  peer.ExpectClose();
  if (!peer.Start(true)) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ZTcpClient c;
  EXPECT_FALSE(c.IsIPv6());
  ASSERT_TRUE(c.Connect(ZString("[::1]"), static_cast<uint16_t>(peer.Port()), 2000));
  EXPECT_TRUE(c.IsIPv6());
  c.Close();
  EXPECT_FALSE(c.IsIPv6());
  EXPECT_TRUE(peer.Finish()) << peer.Error();
}

TEST(ZTcpClientTest, HostNames) {
  ztest::ScriptedPeer peer;
  peer.ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZTcpClient c;
  // localhost may resolve to ::1 first: the IPv4 listener is reached on a
  // later address of the list.
  EXPECT_TRUE(c.Connect(ZString("localhost"), static_cast<uint16_t>(peer.Port()), 2000));
  c.Close();
  peer.Finish();
  // A name longer than 255 bytes is refused, never cut to another name.
  std::string longName(250, 'a');
  longName += ".localhost";
  EXPECT_FALSE(c.Connect(ZString(longName.c_str()), 80, 500));
  EXPECT_EQ(zulvar::ResolveHost(longName.c_str(), 80), nullptr);
  EXPECT_FALSE(c.Connect(ZString("no-such-host.invalid"), 80, 500));
}

void NoteSignal(int) {}

TEST(ZTcpClientTest, InterruptedReceiveIsRetried) {
  // A handler without SA_RESTART makes a blocked recv return EINTR.
  struct sigaction sa {}, old {};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  ztest::ScriptedPeer peer;
  peer.WaitRelease().Send("late").ExpectClose();
  ASSERT_TRUE(peer.Start());
  ZTcpClient c;
  ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 5000));
  std::atomic<int> got{-100};
  std::atomic<bool> started{false};
  pthread_t reader{};
  std::thread t([&] {
    reader = pthread_self();
    started = true;
    char buf[8];
    got = c.Receive(buf, sizeof(buf));
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) {
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got.load(), -100);  // still waiting, not failed by the signals
  peer.Release();
  t.join();
  EXPECT_EQ(got.load(), 4);
  c.Close();
  peer.Finish();
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(ZTcpClientTest, DescriptorsAbove1023) {
  // Fill the low descriptor numbers so the client's socket lands above 1023,
  // where an fd_set could not hold it.
  std::vector<int> fillers;
  for (int i = 0; i < 1100; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  {
    ztest::BlackHoleListener hole;
    ZTcpClient c;
    if (c.Handle() > 1023 && hole.Start()) {
      EXPECT_FALSE(c.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(hole.Port()), 300));
      ztest::ScriptedPeer peer;
      peer.ExpectClose();
      ASSERT_TRUE(peer.Start());
      ZTcpClient d;
      EXPECT_GT(d.Handle(), 1023);
      EXPECT_TRUE(d.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(peer.Port()), 2000));
      d.Close();
      peer.Finish();
    } else {
      ADD_FAILURE() << "descriptor limit too low for this test: " << c.Handle();
    }
  }
  for (int fd : fillers) ::close(fd);
}

TEST(ZUdpSocketTest, SendsToLiteralsOnly) {
  ZUdpSocket u;
  EXPECT_FALSE(u.SendTo(ZString("127.0.0.1"), 9, ZByteArray("x", 1)));  // not open
  ASSERT_TRUE(u.Open(false));
  // A bound receiver to check the datagram arrives whole.
  ZUdpSocket rx;
  ASSERT_TRUE(rx.Open(false));
  ASSERT_TRUE(zulvar::SocketBind(rx.Handle(), zulvar::ZSockAddr::Parse("127.0.0.1", 0)));
  int port = zulvar::SocketLocalPort(rx.Handle());
  ASSERT_GT(port, 0);
  EXPECT_TRUE(u.SendTo(ZString("127.0.0.1"), static_cast<uint16_t>(port), ZByteArray("metric:1|c", 10)));
  char buf[32];
  EXPECT_EQ(zulvar::SocketRecv(rx.Handle(), buf, sizeof(buf)), 10);
  EXPECT_FALSE(u.SendTo(ZString("localhost"), static_cast<uint16_t>(port), ZByteArray("x", 1)));
  EXPECT_FALSE(u.SendTo(ZString("127.0.0.1"), static_cast<uint16_t>(port), ZByteArray()));
  u.Close();
  rx.Close();
  EXPECT_EQ(u.Handle(), zulvar::kInvalidSocket);
}

}  // namespace
