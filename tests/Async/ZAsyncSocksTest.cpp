// The SOCKS handshakes of ZAsyncSocket: against the lab's real proxies
// (microsocks with and without a password for SOCKS5, dante for SOCKS4,
// OpenSSH's ssh -D for SOCKS4a) reaching an echo server of the test on
// loopback, and against scripted proxies for every refusal, malformed reply
// and the deadline. The scripted bytes are the ones curl reads the same way
// (ZSocksTest.cpp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZClasses/Async/ZAsyncConnect.h"
#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Async/ZSocks.h"
#include "support/ZAsyncHarness.h"
#include "support/ZLab.h"
#include "support/ZScriptedPeer.h"

using namespace zulvar;

namespace {

// Turns a list of byte values into a string that may hold zeros anywhere: each one is pushed
// singly, where building from a C string would stop at the first 0. Values above 127, such as
// 0xFF, keep their bit pattern through the cast.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// Echoes every connection on 127.0.0.1 until destroyed, and on [::1] at the
// same port where the machine has IPv6 loopback: a proxy that resolves the
// name "localhost" may connect to either address, whichever /etc/hosts lists
// first.
class EchoServer {
 public:
  // Binds to port 0 so that the kernel picks a free port, then reads the number back with
  // getsockname. IPv4 is required, IPv6 is optional. On false no thread has started, and the
  // destructor still closes the descriptor.
  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return false;
    }
    // Kept in host byte order, the form the Connect calls take.
    port_ = ntohs(a.sin_port);
    fd6_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd6_ >= 0) {
      int one = 1;
      setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      // The port number is already fixed by the IPv4 bind, so this bind fails if something else
      // holds it on the IPv6 side. The server then goes on with IPv4 alone.
      a6.sin6_port = htons(static_cast<uint16_t>(port_));
      if (bind(fd6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 || listen(fd6_, 16) != 0) {
        close(fd6_);
        fd6_ = -1;
      }
    }
    // Started last: Loop reads fd_ and fd6_ without a lock, which works because both are settled
    // before the thread exists.
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  // The order matters: the thread must be joined before the listeners are closed, since it may
  // still be polling them. The wait is short because Loop looks at stop_ again after at most one
  // 50 ms poll. After a failed Start there is no thread to join.
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    if (fd6_ >= 0) close(fd6_);
  }
  uint16_t Port() const { return static_cast<uint16_t>(port_); }
  bool ListensOnIPv6() const { return fd6_ >= 0; }

 private:
  // One thread serves all connections. The poll array is rebuilt every round with the listeners
  // first and the connections after them, so with IPv6 present p[0] and p[1] are listeners and
  // conns[0] sits at p[2]. Without IPv6, conns[0] is at p[1].
  void Loop() {
    std::vector<int> conns;
    const size_t listeners = fd6_ >= 0 ? 2 : 1;
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      if (fd6_ >= 0) p.push_back({fd6_, POLLIN, 0});
      for (int c : conns) p.push_back({c, POLLIN, 0});
      // The timeout bounds how long a stop request goes unnoticed when no traffic comes. A timeout
      // and a poll error both lead back to the stop_ check.
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < listeners; ++i) {
        if (p[i].revents & POLLIN) {
          int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          // Joins conns but not p, so the new connection is first polled in the next round and the
          // loop below stays within the polled entries.
          if (c >= 0) conns.push_back(c);
        }
      }
      for (size_t i = listeners; i < p.size(); ++i) {
        // Any event counts, not just POLLIN: after a hang-up or an error recv returns 0 or -1,
        // which leads to the close below.
        if (!p[i].revents) continue;
        char buf[4096];
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          // MSG_NOSIGNAL because a client that has already gone would otherwise raise SIGPIPE and
          // end the whole test process.
          send(p[i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        } else {
          close(p[i].fd);
          conns.erase(std::find(conns.begin(), conns.end(), p[i].fd));
          // Other connections that were ready in this round are not lost: their data is still
          // unread, so the next poll reports them again.
          break;
        }
      }
    }
    for (int c : conns) close(c);
  }
  int fd_ = -1;
  int fd6_ = -1;
  int port_ = 0;
  // Atomic because the destroying thread sets it while Loop reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// True when the name "localhost" resolves to an IPv6 address here. A proxy
// resolving it may then connect to [::1], which this machine cannot serve when
// it has no IPv6 loopback: the name's half of a test is skipped, never failed.
bool LocalhostHasIPv6() {
  // The address family stays unspecified, so the lookup returns both IPv4 and IPv6 results. A
  // failed lookup counts as "no IPv6", which makes the caller go ahead with the name rather than
  // skip it.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &res) != 0) return false;
  bool v6 = false;
  for (addrinfo* r = res; r; r = r->ai_next) v6 = v6 || r->ai_family == AF_INET6;
  freeaddrinfo(res);
  return v6;
}

// Whether a test may send the name "localhost" to a proxy that resolves it.
bool CanReachLocalhostByName(const EchoServer& echo) {
  // Only one combination skips: the name has an IPv6 address and the echo server has no IPv6
  // listener.
  if (echo.ListensOnIPv6() || !LocalhostHasIPv6()) return true;
  std::printf("[  SKIPPED ] the name \"localhost\" resolves to ::1, which has no loopback here\n");
  return false;
}

// After a handshake: the socket is a byte stream to the echo target.
void ExpectEcho(ZAsyncSocket& s, const char* text) {
  // Must be called from within a coroutine, as Send and Recv refuse to work outside one. The echo
  // may come back in several pieces, so it is collected until the length matches. The final
  // comparison also catches handshake bytes left unread in the stream, since they would come
  // before the text.
  int n = static_cast<int>(std::strlen(text));
  ASSERT_EQ(s.Send(text, n), n);
  std::string got;
  char buf[64];
  while (static_cast<int>(got.size()) < n) {
    int r = s.Recv(buf, sizeof buf, 5000);
    ASSERT_GT(r, 0);
    got.append(buf, static_cast<size_t>(r));
  }
  EXPECT_EQ(got, text);
}

class SocksTest : public ztest::AsyncHarness {};

TEST_P(SocksTest, Socks5ThroughMicrosocks) {
  int proxy;
  ZTEST_LAB_PORT("ZULVAR_LAB_MICROSOCKS_PORT", proxy);
  EchoServer echo;
  ASSERT_TRUE(echo.Start());
  // The same route is tried with an address and with a name, as SOCKS5 carries them in different
  // request forms. Each target gets its own socket, because one socket holds one connection.
  for (const char* target : {"127.0.0.1", "localhost"}) {
    if (std::strcmp(target, "localhost") == 0 && !CanReachLocalhostByName(echo)) continue;
    ZAsyncSocket s(loop_);
    Run({[&] {
      // With neither user nor password the greeting offers only the method without authentication.
      // A failed assertion leaves just this lambda, so the echo is skipped but the next target
      // still runs.
      ASSERT_TRUE(s.ConnectSocks5(target, echo.Port(), "127.0.0.1", static_cast<uint16_t>(proxy), nullptr,
                                  nullptr, 5000))
          << target << ": " << SocksErrorText(LastSocksError()) << " io " << s.IoError();
      ExpectEcho(s, target);
    }});
  }
}

TEST_P(SocksTest, Socks5WithPasswordThroughMicrosocks) {
  int proxy;
  ZTEST_LAB_PORT("ZULVAR_LAB_MICROSOCKS_AUTH_PORT", proxy);
  const char* user = std::getenv("ZULVAR_LAB_MICROSOCKS_AUTH_USER");
  const char* password = std::getenv("ZULVAR_LAB_MICROSOCKS_AUTH_PASSWORD");
  ASSERT_TRUE(user && password) << "the lab's env file names the proxy's user and password";
  EchoServer echo;
  ASSERT_TRUE(echo.Start());
  // The three rows differ only in credentials: the right pair, a wrong password, and none at all.
  // The last must fail while the method is chosen, before any login is attempted, hence its
  // different code.
  struct Case { const char* user; const char* password; int32_t want; } cases[] = {
      {user, password, kSocksOk},
      {user, "not-the-password", kSocks5AuthRejected},
      {nullptr, nullptr, kSocks5NoAcceptableMethod},  // offers no credentials
  };
  for (const Case& c : cases) {
    ZAsyncSocket s(loop_);
    Run({[&] {
      bool ok = s.ConnectSocks5("127.0.0.1", echo.Port(), "127.0.0.1", static_cast<uint16_t>(proxy),
                                c.user, c.password, 5000);
      // The return value and the error code must agree: true exactly when the code is kSocksOk.
      EXPECT_EQ(ok, c.want == kSocksOk);
      EXPECT_EQ(LastSocksError(), c.want) << SocksErrorText(LastSocksError());
      if (ok) {
        ExpectEcho(s, "with a password");
      } else {
        EXPECT_TRUE(s.IsClosed());
      }
    }});
  }
}

TEST_P(SocksTest, Socks4ThroughDante) {
  int proxy;
  ZTEST_LAB_PORT("ZULVAR_LAB_DANTE_PORT", proxy);
  EchoServer echo;
  ASSERT_TRUE(echo.Start());
  // An address, and a name resolved here (SOCKS4 carries only IPv4).
  for (const char* target : {"127.0.0.1", "localhost"}) {
    // The check for a reachable "localhost" is not needed here: the name is resolved on this side
    // to an IPv4 address, which the echo server always listens on.
    ZAsyncSocket s(loop_);
    Run({[&] {
      // The false argument asks for resolution on this side, so the proxy receives a plain SOCKS4
      // request with an address in it.
      ASSERT_TRUE(s.ConnectSocks4(target, echo.Port(), "127.0.0.1", static_cast<uint16_t>(proxy), "zulvar",
                                  false, 5000))
          << target << ": " << SocksErrorText(LastSocksError());
      ExpectEcho(s, target);
    }});
  }
  // dante passes loopback targets only: anything else is refused (0x5B).
  ZAsyncSocket s(loop_);
  Run({[&] {
    EXPECT_FALSE(s.ConnectSocks4("10.255.255.1", 80, "127.0.0.1", static_cast<uint16_t>(proxy), nullptr, false,
                                 5000));
    EXPECT_EQ(LastSocksError(), kSocks4RequestRejected);
    EXPECT_TRUE(s.IsClosed());
  }});
}

TEST_P(SocksTest, Socks4aThroughSshDynamicForwarding) {
  int proxy;
  ZTEST_LAB_PORT("ZULVAR_LAB_SSHSOCKS_PORT", proxy);
  EchoServer echo;
  ASSERT_TRUE(echo.Start());
  ZAsyncSocket s(loop_);
  Run({[&] {
    // Here the flag is true: the name itself travels in the request and the proxy looks it up,
    // which is the SOCKS4a form.
    ASSERT_TRUE(s.ConnectSocks4("localhost", echo.Port(), "127.0.0.1", static_cast<uint16_t>(proxy), nullptr,
                                true, 5000))
        << SocksErrorText(LastSocksError());
    ExpectEcho(s, "resolved by the proxy");
  }});
}

// ---- scripted proxies ----

const std::string kGreet = B({5, 1, 0});
// Version 5, then a count of two methods: 0 for no authentication and 2 for user and password. It
// is expected whenever a case supplies a user.
const std::string kGreetAuth = B({5, 2, 0, 2});
// Version 5, command 1 (connect), a reserved 0, address type 1 (IPv4), the four address bytes,
// then port 7 in network order as 0, 7.
const std::string kConnect7 = B({5, 1, 0, 1, 127, 0, 0, 1, 0, 7});
// SOCKS4 puts the port before the address: version 4, command 1, port 0, 7, the four address
// bytes. The last 0 ends an empty user id.
const std::string kS4 = B({4, 1, 0, 7, 127, 0, 0, 1, 0});

// One handshake seen from the proxy's side. A script step marked true holds bytes the proxy must
// receive, one marked false holds bytes it sends. A null user or password means none is given,
// which differs from an empty string. SOCKS4 cases ignore the password.
struct Scripted {
  const char* name;
  bool socks4;
  const char* target;
  const char* user;
  const char* password;
  std::vector<std::pair<bool, std::string>> script;  // (expect?, bytes)
  int32_t want;                                       // LastSocksError
  std::string after;                                  // target bytes read after success
};

TEST_P(SocksTest, ScriptedRepliesEveryFailureCode) {
  std::vector<Scripted> cases = {
      {"socks4 granted", true, "127.0.0.1", nullptr, nullptr,
       {{true, kS4}, {false, B({0, 0x5A, 0, 0, 0, 0, 0, 0}) + "hi"}}, kSocksOk, "hi"},
      {"socks4 5b", true, "127.0.0.1", nullptr, nullptr, {{true, kS4}, {false, B({0, 0x5B, 0, 0, 0, 0, 0, 0})}},
       kSocks4RequestRejected, ""},
      {"socks4 5c", true, "127.0.0.1", nullptr, nullptr, {{true, kS4}, {false, B({0, 0x5C, 0, 0, 0, 0, 0, 0})}},
       kSocks4IdentdUnreachable, ""},
      {"socks4 5d", true, "127.0.0.1", nullptr, nullptr, {{true, kS4}, {false, B({0, 0x5D, 0, 0, 0, 0, 0, 0})}},
       kSocks4IdentdMismatch, ""},
      {"socks4 unknown", true, "127.0.0.1", nullptr, nullptr, {{true, kS4}, {false, B({0, 0x42, 0, 0, 0, 0, 0, 0})}},
       kSocks4UnknownReply, ""},
      {"socks4 version", true, "127.0.0.1", nullptr, nullptr, {{true, kS4}, {false, B({4, 0x5A, 0, 0, 0, 0, 0, 0})}},
       kSocksBadVersion, ""},
      {"socks4 short reply", true, "127.0.0.1", nullptr, nullptr, {{true, kS4}, {false, B({0, 0x5A, 0})}},
       kSocksOk, ""},  // end of stream: a transport failure, no SOCKS code
      {"socks4a request", true, "db.test", "u", nullptr,
       {{true, B({4, 1, 0, 7, 0, 0, 0, 1, 'u', 0}) + "db.test" + std::string(1, '\0')},
        {false, B({0, 0x5A, 0, 0, 0, 0, 0, 0})}},
       kSocksOk, ""},
      {"socks5 no method", false, "127.0.0.1", nullptr, nullptr, {{true, kGreet}, {false, B({5, 0xFF})}},
       kSocks5NoAcceptableMethod, ""},
      {"socks5 unoffered method", false, "127.0.0.1", nullptr, nullptr, {{true, kGreet}, {false, B({5, 2})}},
       kSocks5UnofferedMethod, ""},
      {"socks5 method version", false, "127.0.0.1", nullptr, nullptr, {{true, kGreet}, {false, B({4, 0})}},
       kSocksBadVersion, ""},
      // A user with an empty password offers method 2, but cannot send it:
      // the operation ends before any credential leaves.
      {"socks5 empty password", false, "127.0.0.1", "ann", "", {{true, kGreetAuth}, {false, B({5, 2})}},
       kSocksBadArgument, ""},
      {"socks5 auth refused", false, "127.0.0.1", "ann", "pw",
       {{true, kGreetAuth}, {false, B({5, 2})}, {true, B({1, 3, 'a', 'n', 'n', 2, 'p', 'w'})}, {false, B({1, 1})}},
       kSocks5AuthRejected, ""},
      {"socks5 auth version", false, "127.0.0.1", "ann", "pw",
       {{true, kGreetAuth}, {false, B({5, 2})}, {true, B({1, 3, 'a', 'n', 'n', 2, 'p', 'w'})}, {false, B({5, 0})}},
       kSocks5BadAuthVersion, ""},
      {"socks5 credentials not asked for", false, "127.0.0.1", "ann", "pw",
       {{true, kGreetAuth}, {false, B({5, 0})}, {true, kConnect7}, {false, B({5, 0, 0, 1, 1, 2, 3, 4, 0, 9})}},
       kSocksOk, ""},
      {"socks5 bound name of length 0", false, "127.0.0.1", nullptr, nullptr,
       {{true, kGreet}, {false, B({5, 0})}, {true, kConnect7}, {false, B({5, 0, 0, 3, 0, 0x1F, 0x90}) + "target"}},
       kSocksOk, "target"},
      {"socks5 bound ipv6", false, "[::1]", nullptr, nullptr,
       {{true, kGreet},
        {false, B({5, 0})},
        {true, B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7})},
        {false, B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7}) + "six"}},
       kSocksOk, "six"},
      {"socks5 bad address type", false, "127.0.0.1", nullptr, nullptr,
       {{true, kGreet}, {false, B({5, 0})}, {true, kConnect7}, {false, B({5, 0, 0, 2, 0, 0, 0, 0})}},
       kSocks5BadAddressType, ""},
      {"socks5 reply version", false, "127.0.0.1", nullptr, nullptr,
       {{true, kGreet}, {false, B({5, 0})}, {true, kConnect7}, {false, B({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}},
       kSocksBadVersion, ""},
  };
  // The error constants for replies 1 to 8 run downwards one by one: code 1 gives
  // kSocks5GeneralFailure itself, code 3 gives that value minus 2, code 8 minus 7. Renumbering
  // them breaks this formula. Code 9 lies just past the known range and must give
  // kSocks5UnknownReply.
  for (int code = 1; code <= 9; ++code) {
    cases.push_back({"socks5 reply code", false, "127.0.0.1", nullptr, nullptr,
                     {{true, kGreet}, {false, B({5, 0})}, {true, kConnect7}, {false, B({5, code, 0, 1, 0, 0, 0, 0, 0, 0})}},
                     code <= 8 ? kSocks5GeneralFailure - (code - 1) : kSocks5UnknownReply, ""});
  }
  for (const Scripted& c : cases) {
    // Puts the case name into each failure message. The nine generated reply cases share one name,
    // so there the expected code tells them apart.
    SCOPED_TRACE(c.name);
    ztest::ScriptedPeer peer;
    for (const auto& step : c.script) {
      if (step.first) {
        peer.Expect(step.second);
      } else {
        peer.Send(step.second);
      }
    }
    // Every script ends by closing the connection. That gives the read loop below its end of
    // stream, and in the short reply case it cuts the eight-byte answer off after three bytes.
    peer.Close();
    ASSERT_TRUE(peer.Start());
    ZAsyncSocket s(loop_);
    bool ok = false;
    std::string after;
    Run({[&] {
      // Target port 7 is fixed because the scripted requests contain it as 0, 7. The true flag
      // allows sending a name, but a literal IPv4 target still produces the plain kS4 request;
      // only "db.test" takes the longer form.
      ok = c.socks4 ? s.ConnectSocks4(c.target, 7, "127.0.0.1", static_cast<uint16_t>(peer.Port()), c.user,
                                      true, 5000)
                    : s.ConnectSocks5(c.target, 7, "127.0.0.1", static_cast<uint16_t>(peer.Port()), c.user,
                                      c.password, 5000);
      // Exactly the reply was consumed: what follows is the target's.
      char buf[64];
      int r;
      while (ok && (r = s.Recv(buf, sizeof buf, 5000)) > 0) after.append(buf, static_cast<size_t>(r));
    }});
    // The one case where the code stays kSocksOk although the connect fails, because the stream
    // ended before the proxy gave a verdict. Success therefore cannot be derived from the expected
    // code alone.
    bool shortReply = std::string(c.name) == "socks4 short reply";
    EXPECT_EQ(ok, c.want == kSocksOk && !shortReply);
    EXPECT_EQ(LastSocksError(), c.want) << SocksErrorText(LastSocksError());
    EXPECT_EQ(after, c.after);
    if (!ok) {
      EXPECT_TRUE(s.IsClosed());
      EXPECT_EQ(s.TransferError(), 0) << "a protocol failure sets no transfer error";
    }
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Error());
  }
}

// A proxy that never answers: the deadline ends the handshake with -2 and
// transfer error 28, the socket closed.
TEST_P(SocksTest, SilentProxyMeetsTheDeadline) {
  for (bool socks4 : {true, false}) {
    ztest::ScriptedPeer peer;
    // Counts the request's bytes instead of comparing them: nine for SOCKS4, three for the SOCKS5
    // greeting. The peer then holds the connection open without answering until Release.
    peer.ExpectBytes(socks4 ? kS4.size() : kGreet.size()).WaitRelease().Close();
    ASSERT_TRUE(peer.Start());
    ZAsyncSocket s(loop_);
    // Starts as true so that the check below passes only if the connect call really returned
    // false.
    bool ok = true;
    Run({[&] {
      ok = socks4 ? s.ConnectSocks4("127.0.0.1", 7, "127.0.0.1", static_cast<uint16_t>(peer.Port()), nullptr,
                                    false, 300)
                  : s.ConnectSocks5("127.0.0.1", 7, "127.0.0.1", static_cast<uint16_t>(peer.Port()), nullptr,
                                    nullptr, 300);
    }});
    // Comes only after the coroutine has finished. An earlier release would let the peer close,
    // and the handshake would end by end of stream instead of by the 300 ms deadline.
    peer.Release();
    EXPECT_FALSE(ok);
    EXPECT_EQ(s.IoError(), kIoTimedOut);
    EXPECT_EQ(s.TransferError(), kTransferTimedOut);
    EXPECT_TRUE(s.IsClosed());
    EXPECT_TRUE(peer.Finish()) << testing::PrintToString(peer.Error());
  }
}

TEST_P(SocksTest, BadArgumentsFailBeforeConnecting) {
  // One more than 255, the longest name that the single length byte of a SOCKS5 request can
  // describe. The SOCKS4 calls must refuse it too, both as target and as user.
  std::string long256(256, 'h');
  ZAsyncSocket s(loop_);
  // The calls run in a coroutine so that a refusal comes from the arguments and not from the
  // missing coroutine. They can share one socket because a refused call leaves it unconnected and
  // still open.
  Run({[&] {
    EXPECT_FALSE(s.ConnectSocks4("", 1, "127.0.0.1", 1, nullptr, true, 100));
    EXPECT_FALSE(s.ConnectSocks4("h", 1, "", 1, nullptr, true, 100));
    EXPECT_FALSE(s.ConnectSocks4(long256.c_str(), 1, "127.0.0.1", 1, nullptr, true, 100));
    EXPECT_FALSE(s.ConnectSocks4("h", 1, "127.0.0.1", 1, long256.c_str(), true, 100));
    EXPECT_FALSE(s.ConnectSocks5(long256.c_str(), 1, "127.0.0.1", 1, nullptr, nullptr, 100));
    // User and password must come together: either one without the other is refused at once. An
    // empty password is different, as it passes this check and fails only when the proxy picks
    // method 2.
    EXPECT_FALSE(s.ConnectSocks5("h", 1, "127.0.0.1", 1, "user", nullptr, 100));
    EXPECT_FALSE(s.ConnectSocks5("h", 1, "127.0.0.1", 1, nullptr, "pw", 100));
  }});
  EXPECT_LT(s.Handle(), 0);
  EXPECT_FALSE(s.IsClosed()) << "nothing was connected, so nothing was closed";
}

// Runs each SocksTest case once per backend name, so both must give the same codes and the same
// bytes.
INSTANTIATE_TEST_SUITE_P(Backends, SocksTest, ::testing::Values("iocp", "select"));

}  // namespace
