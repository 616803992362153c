#include "ZClasses/Async/ZAsyncSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/Async/ZEventLoop.h"
#include "ZClasses/Async/ZScheduler.h"
#include "ZClasses/Platform/ZPlatformPoller.h"
#include "support/ZAsyncHarness.h"

using zulvar::ZAsyncSocket;
using zulvar::ZCancelToken;
using zulvar::ZCoroutine;
using zulvar::ZEventLoop;
using zulvar::ZPoller;
using zulvar::ZScheduler;

namespace {

// A connected loopback TCP pair. bufBytes > 0 shrinks both directions'
// kernel buffers so that large transfers go in many partial pieces.
bool MakePair(int* ours, int* peer, int bufBytes) {
  *ours = *peer = -1;
  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lst < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bufBytes > 0) {
    for (int fd : {lst, cli}) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
    }
  }
  bool ok = cli >= 0 && bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            listen(lst, 1) == 0 &&
            getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
            connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  int acc = ok ? accept4(lst, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(lst);
  if (acc < 0) {
    if (cli >= 0) close(cli);
    return false;
  }
  *ours = cli;
  *peer = acc;
  return true;
}

// s takes over one end of a new pair; *peer is the other.
bool AdoptPair(ZAsyncSocket* s, int* peer, int bufBytes) {
  int ours;
  return MakePair(&ours, peer, bufBytes) && s->Adopt(ours);
}

void ResetOnClose(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

uint8_t PatternByte(size_t i) { return static_cast<uint8_t>((i * 131u + (i >> 9)) & 0xFF); }

std::vector<uint8_t> Pattern(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = PatternByte(from + i);
  return v;
}

// Every case runs on both poller backends with the same results.
class SocketTest : public ztest::AsyncHarness {};

TEST_P(SocketTest, BufferedBytesComeFirstAndAtMostTheAskedLength) {
  int peer;
  ZAsyncSocket s(loop_);
  ASSERT_TRUE(AdoptPair(&s, &peer, 0));
  ASSERT_EQ(write(peer, "hello world", 11), 11);
  Run({[&] {
    char buf[64] = {};
    ASSERT_EQ(s.Recv(buf, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The rest came with the same event: no wait for it.
    EXPECT_EQ(s.BufferedRecvBytes(), 6);
    ASSERT_EQ(s.Recv(buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), " world");
    EXPECT_EQ(s.BufferedRecvBytes(), 0);
  }});
  close(peer);
}

TEST_P(SocketTest, ARecvTimeOutLeavesTheSocketUsable) {
  int peer;
  ZAsyncSocket s(loop_);
  ASSERT_TRUE(AdoptPair(&s, &peer, 0));
  Run({[&] {
    char buf[16];
    EXPECT_EQ(s.Recv(buf, sizeof buf, 20), zulvar::kIoTimedOut);
    EXPECT_FALSE(s.IsClosed());
    ASSERT_EQ(write(peer, "late", 4), 4);
    ASSERT_EQ(s.Recv(buf, sizeof buf, 5000), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
  }});
  close(peer);
}

TEST_P(SocketTest, HalfCloseDeliversEveryByteThenEndOfStream) {
  int peer;
  ZAsyncSocket s(loop_);
  ASSERT_TRUE(AdoptPair(&s, &peer, 4096));
  const size_t total = 300000;
  std::vector<uint8_t> sent = Pattern(total);
  // The peer writes everything, then shuts its sending side only.
  std::thread writer([&] {
    size_t off = 0;
    while (off < total) {
      ssize_t r = write(peer, sent.data() + off, total - off);
      ASSERT_GT(r, 0);
      off += static_cast<size_t>(r);
    }
    shutdown(peer, SHUT_WR);
  });
  std::vector<uint8_t> got;
  Run({[&] {
    uint8_t buf[1000];
    for (;;) {
      int r = s.Recv(buf, 1 + static_cast<int>(got.size() % 997), 0);
      ASSERT_GE(r, 0);
      if (r == 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    EXPECT_EQ(s.Recv(buf, sizeof buf, 0), 0);  // and again
    EXPECT_TRUE(s.ReadSideEnded());
    // End of stream ends the socket.
    EXPECT_TRUE(s.IsClosed());
    EXPECT_EQ(s.Send("x", 1), zulvar::kIoNotConnected);
  }});
  writer.join();
  EXPECT_TRUE(got == sent);
  close(peer);
}

TEST_P(SocketTest, LargeTransfersGoInPiecesAndArriveInOrder) {
  int a, b;
  ASSERT_TRUE(MakePair(&a, &b, 4096));
  ZAsyncSocket tx(loop_), rx(loop_);
  ASSERT_TRUE(tx.Adopt(a));
  ASSERT_TRUE(rx.Adopt(b));
  const size_t piece = 1 << 20;
  std::vector<uint8_t> all = Pattern(3 * piece);
  std::vector<uint8_t> got;
  Run({[&] {
         // Two pieces queued without waiting, the third sent with a wait:
         // Send returns only once all three have left.
         EXPECT_EQ(tx.SendOrQueue(all.data(), static_cast<int>(piece)), static_cast<int>(piece));
         EXPECT_GT(tx.QueuedSendBytes(), 0);
         EXPECT_EQ(tx.SendOrQueue(all.data() + piece, static_cast<int>(piece)),
                   static_cast<int>(piece));
         EXPECT_EQ(tx.Send(all.data() + 2 * piece, static_cast<int>(piece)),
                   static_cast<int>(piece));
         EXPECT_EQ(tx.QueuedSendBytes(), 0);
         tx.Close();
       },
       [&] {
         std::vector<uint8_t> buf(70000);
         for (;;) {
           int want = 1 + static_cast<int>((got.size() * 7919) % buf.size());
           int r = rx.Recv(buf.data(), want, 0);
           ASSERT_GE(r, 0);
           if (r == 0) break;
           ASSERT_LE(r, want);
           got.insert(got.end(), buf.data(), buf.data() + r);
         }
       }});
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
}

TEST_P(SocketTest, APeerResetMidSendEndsTheSendWithTheResetCode) {
  int peer;
  ZAsyncSocket s(loop_);
  ASSERT_TRUE(AdoptPair(&s, &peer, 4096));
  std::vector<uint8_t> big = Pattern(8 << 20);
  int result = 0;
  Run({[&] { result = s.Send(big.data(), static_cast<int>(big.size())); },
       [&] {
         // Starts once the sender waits: read a little, then reset.
         ASSERT_GT(ZScheduler::WaitIo(peer, zulvar::kPollReadable, 0), 0);
         char buf[1024];
         ASSERT_GT(read(peer, buf, sizeof buf), 0);
         ResetOnClose(peer);
         close(peer);
       }});
  EXPECT_EQ(result, zulvar::kIoReset);
  EXPECT_EQ(s.IoError(), zulvar::kIoReset);
  EXPECT_TRUE(s.IsClosed());
  char buf[4];
  Run({[&] { EXPECT_EQ(s.Recv(buf, 4, 0), zulvar::kIoReset); }});
}

// A local Close ends both waits at once: the sender with "closed", the
// receiver with end of stream (no error was recorded).
TEST_P(SocketTest, CloseEndsAWaitingSendAndAWaitingRecv) {
  int peer;
  ZAsyncSocket s(loop_);
  ASSERT_TRUE(AdoptPair(&s, &peer, 4096));
  std::vector<uint8_t> big = Pattern(4 << 20);
  int sent = 0, received = -100;
  Run({[&] { sent = s.Send(big.data(), static_cast<int>(big.size())); },
       [&] {
         char buf[8];
         received = s.Recv(buf, sizeof buf, 0);
       },
       [&] {
         EXPECT_GT(s.QueuedSendBytes(), 0);  // the sender is waiting
         s.Close();
       }});
  EXPECT_EQ(sent, zulvar::kIoNotConnected);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(s.QueuedSendBytes(), 0);
  close(peer);
}

// Sending on after the peer has closed: its kernel answers with a reset,
// the send reports it and the socket closes, and no send raises SIGPIPE (its
// default action would end the test run).
TEST_P(SocketTest, SendingIntoAClosedPeerEndsWithTheResetCode) {
  int peer;
  ZAsyncSocket s(loop_);
  ASSERT_TRUE(AdoptPair(&s, &peer, 0));
  close(peer);
  int last = 0;
  Run({[&] {
    // No turn of the loop in between: the end of stream is not seen, each
    // call reaches the kernel until one fails.
    char block[1024] = {};
    for (int i = 0; i < 10000 && last >= 0; ++i) last = s.Send(block, sizeof block);
  }});
  EXPECT_TRUE(last == zulvar::kIoReset || last == zulvar::kIoBrokenPipe) << last;
  EXPECT_EQ(s.IoError(), last);
  EXPECT_TRUE(s.IsClosed());
}

// The waiting coroutine deletes its socket from inside the completion that
// woke it: every dispatcher on the stack must stop without touching it.
TEST_P(SocketTest, DestroyingTheSocketFromItsOwnCompletionIsSafe) {
  struct Case {
    const char* name;
    bool peerCloses;  // else the peer writes
  } cases[] = {{"data", false}, {"end of stream", true}};
  for (const Case& c : cases) {
    int ours, peer;
    ASSERT_TRUE(MakePair(&ours, &peer, 0));
    auto* s = new ZAsyncSocket(loop_);
    ASSERT_TRUE(s->Adopt(ours));
    int result = -100;
    Run({[&] {
           char buf[4];
           result = s->Recv(buf, sizeof buf, 0);
           delete s;
         },
         [&] {
           if (c.peerCloses) {
             close(peer);
             peer = -1;
           } else {
             ASSERT_EQ(write(peer, "0123456789", 10), 10);
           }
         }});
    EXPECT_EQ(result, c.peerCloses ? 0 : 4) << c.name;
    if (peer >= 0) close(peer);
  }
}

TEST_P(SocketTest, BadArgumentsAndClosedSockets) {
  ZAsyncSocket none(loop_);
  char buf[8];
  EXPECT_EQ(none.Recv(buf, 8, 0), zulvar::kIoInvalidArgument);  // no coroutine
  EXPECT_EQ(none.Send("x", 1), zulvar::kIoInvalidArgument);
  EXPECT_EQ(none.SendOrQueue("x", 1), -1);  // no handle
  EXPECT_FALSE(none.SetNoDelay(true));
  EXPECT_FALSE(none.Adopt(-1));
  int peer;
  ZAsyncSocket s(loop_);
  ASSERT_TRUE(AdoptPair(&s, &peer, 0));
  EXPECT_TRUE(s.SetNoDelay(true));
  EXPECT_FALSE(s.Adopt(peer));  // already has a handle
  EXPECT_EQ(s.SendOrQueue("x", 0), 0);
  EXPECT_EQ(s.SendOrQueue(nullptr, 3), -1);
  EXPECT_EQ(s.SendOrQueue("x", -1), -1);
  ASSERT_EQ(write(peer, "abcdef", 6), 6);
  Run({[&] {
    EXPECT_EQ(s.Recv(nullptr, 4, 0), zulvar::kIoInvalidArgument);
    EXPECT_EQ(s.Recv(buf, 0, 0), zulvar::kIoInvalidArgument);
    EXPECT_EQ(s.Send(buf, 0), zulvar::kIoInvalidArgument);
    EXPECT_EQ(none.Send("x", 1), zulvar::kIoNotConnected);
    EXPECT_EQ(none.Recv(buf, 8, 0), -1);
    ASSERT_EQ(s.Recv(buf, 2, 0), 2);
    // Closing keeps what was received and not yet read.
    s.Close();
    EXPECT_EQ(s.Handle(), -1);
    ASSERT_EQ(s.Recv(buf, 8, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(s.Recv(buf, 8, 0), -1);
    EXPECT_EQ(s.Send("x", 1), zulvar::kIoNotConnected);
    EXPECT_EQ(s.SendOrQueue("x", 1), -1);
  }});
  EXPECT_FALSE(s.Adopt(peer));  // closed for good
  close(peer);
}

INSTANTIATE_TEST_SUITE_P(Backends, SocketTest, ::testing::Values("iocp", "select"));

class SocketConcurrencyTest : public SocketTest {};

TEST_P(SocketConcurrencyTest, CancelWhileWaitingOnRecvKeepsLaterBytes) {
  int peer;
  ZAsyncSocket s(loop_);
  ASSERT_TRUE(AdoptPair(&s, &peer, 0));
  ZCancelToken token;
  std::atomic<int> armed{0};
  std::thread canceller = ztest::WhenArmed(armed, [&token] { token.Cancel(); });
  Run({[&] {
    ZCoroutine::Current()->SetToken(&token, &ZCancelToken::IsCancelled);
    char buf[8];
    armed.store(1);
    EXPECT_EQ(s.Recv(buf, sizeof buf, 0), zulvar::kIoCancelled);
    EXPECT_EQ(s.Recv(buf, sizeof buf, 0), zulvar::kIoCancelled);  // before it waits
    ZCoroutine::Current()->SetToken(nullptr, nullptr);
    ASSERT_EQ(write(peer, "after", 5), 5);
    ASSERT_EQ(s.Recv(buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "after");
  }});
  canceller.join();
  close(peer);
}

// Bytes that arrive while a cancellation wins the wait stay in the socket
// for the next Recv: none is lost, none is handed out twice.
TEST_P(SocketConcurrencyTest, CancelRacingArrivingBytesLosesNone) {
  int delivered = 0, cancelled = 0;
  for (int i = 0; i < 100; ++i) {
    int peer;
    ZAsyncSocket s(loop_);
    ASSERT_TRUE(AdoptPair(&s, &peer, 0));
    ZCancelToken token;
    std::atomic<int> armed{0};
    std::thread writer = ztest::WhenArmed(armed, [peer] {
      ASSERT_EQ(write(peer, "0123456789abcdef", 16), 16);
    });
    std::thread canceller = ztest::WhenArmed(armed, [&token] { token.Cancel(); });
    std::string got;
    int resumes = 0;
    int first = 0;
    Run({[&] {
      ZCoroutine::Current()->SetToken(&token, &ZCancelToken::IsCancelled);
      char buf[16];
      armed.store(1);
      first = s.Recv(buf, sizeof buf, 0);
      ++resumes;
      if (first > 0) got.append(buf, static_cast<size_t>(first));
      ZCoroutine::Current()->SetToken(nullptr, nullptr);
      while (got.size() < 16) {
        int r = s.Recv(buf, sizeof buf, 5000);
        ASSERT_GT(r, 0);
        got.append(buf, static_cast<size_t>(r));
      }
    }});
    writer.join();
    canceller.join();
    ASSERT_EQ(resumes, 1);
    ASSERT_EQ(got, "0123456789abcdef");
    (first > 0 ? delivered : cancelled)++;
    // A reset, not a FIN: a hundred closed pairs per backend would otherwise
    // hold as many ports in TIME_WAIT, and on a machine that runs many such
    // tests at once the ephemeral ports run out and a later pair fails.
    ResetOnClose(peer);
    close(peer);
  }
  EXPECT_EQ(delivered + cancelled, 100);
}

INSTANTIATE_TEST_SUITE_P(Backends, SocketConcurrencyTest, ::testing::Values("iocp", "select"));

}  // namespace
