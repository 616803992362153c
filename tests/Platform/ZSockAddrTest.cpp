/*
 * Checks numeric address parsing, host name lookup in both directions and the mapping of system
 * error numbers to I/O codes. Parsing yields an address whose kind is 4, 6 or 0, and 0 marks text
 * that was not recognised; the comparison and reverse lookup tests then feed such addresses on.
 * The last test opens real loopback sockets, so the error codes are also seen coming from a failed
 * connect and not just from constants.
 */
#include "ZClasses/Platform/ZSockAddr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <netdb.h>

#include "ZClasses/Platform/ZIoError.h"
#include "ZClasses/Platform/ZPlatformSocket.h"

using zulvar::ZSockAddr;

namespace {

TEST(ZSockAddrTest, Literals) {
  struct {
    const char* text;
    int kind;
  } cases[] = {
      {"127.0.0.1", 4},     {"::1", 6},      {"[::1]", 6},      {"[fe80::1%eth0]", 6},
      {"[10.0.0.1]", 4},    {"fe80::1%eth0", 6}, {"[::1", 0},   {"::1]", 0},
      {"localhost", 0},     {"", 0},         {"[]", 0},         {"[::1]x", 0},
      {"1.2.3", 0},         {"256.0.0.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ZSockAddr a = ZSockAddr::Parse(c.text, 5432);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind) {
      EXPECT_EQ(a.port, 5432);
    }
  }
  ZSockAddr v4 = ZSockAddr::Parse("10.1.2.3", 1);
  EXPECT_EQ(v4.address[0], 10);
  EXPECT_EQ(v4.address[3], 3);
  // An IPv4 address fills the first four bytes; the byte after them stays zero.
  EXPECT_EQ(v4.address[4], 0);
  EXPECT_EQ(ZSockAddr::Parse(nullptr, 1).kind, 0);
  // A literal longer than 63 characters is not recognised.
  std::string longV6 = "0000:0000:0000:0000:0000:0000:0000:0001";  // 39
  EXPECT_EQ(ZSockAddr::Parse(longV6.c_str(), 1).kind, 6);
  std::string padded = "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0001";
  // Thirteen groups of four digits and twelve colons make 64 characters, one past the limit.
  EXPECT_EQ(ZSockAddr::Parse(padded.c_str(), 1).kind, 0);
}

TEST(ZSockAddrTest, SameHostIgnoresPorts) {
  EXPECT_TRUE(ZSockAddr::SameHost(ZSockAddr::Parse("10.0.0.1", 80), ZSockAddr::Parse("10.0.0.1", 81)));
  EXPECT_FALSE(ZSockAddr::SameHost(ZSockAddr::Parse("10.0.0.1", 80), ZSockAddr::Parse("10.0.0.2", 80)));
  // Two unrecognised addresses are not the same host, even when parsed from equal text.
  EXPECT_FALSE(ZSockAddr::SameHost(ZSockAddr::Parse("x", 80), ZSockAddr::Parse("x", 80)));
  ZSockAddr any6 = ZSockAddr::Any(true, 7);
  EXPECT_EQ(any6.kind, 6);
  EXPECT_NE(any6.IPv6Bytes(), nullptr);
  EXPECT_EQ(ZSockAddr::Any(false, 7).IPv6Bytes(), nullptr);
}

TEST(ZSockAddrTest, ResolveLocalhost) {
  zulvar::ZSockAddrList* list = zulvar::ResolveHost("localhost", 99);
  ASSERT_NE(list, nullptr);
  bool loop4 = false;
  for (auto* n = list; n; n = n->next) {
    EXPECT_EQ(n->addr.port, 99);
    // The name may also resolve to an IPv6 loopback entry, so one 127.x entry anywhere in the list
    // is enough.
    if (n->addr.kind == 4 && n->addr.address[0] == 127) loop4 = true;
  }
  EXPECT_TRUE(loop4);
  zulvar::FreeSockAddrList(list);
  int gai = 0;
  // The .invalid domain is reserved and does not resolve; the lookup's own error code comes back
  // through the last argument.
  EXPECT_EQ(zulvar::ResolveHost("no-such-host.invalid", 1, 0, &gai), nullptr);
  EXPECT_EQ(zulvar::GaiErrorToIo(gai), zulvar::kIoHostLookupFailed);
  EXPECT_EQ(zulvar::ResolveHost(nullptr, 1), nullptr);
}

TEST(ZSockAddrTest, ReverseLookupOfLoopback) {
  char name[256];
  ZSockAddr a = ZSockAddr::Parse("127.0.0.1", 0);
  ASSERT_TRUE(zulvar::ReverseLookup(a, name, sizeof(name), false));
  EXPECT_GT(std::string(name).size(), 0u);
  // Cut to the buffer with its terminator.
  char tiny[4];
  ASSERT_TRUE(zulvar::ReverseLookup(a, tiny, sizeof(tiny), false));
  // Four bytes hold three characters and the terminator, so "localhost" would be cut to "loc" and
  // the call still succeeds.
  EXPECT_EQ(std::string(tiny), std::string(name).substr(0, 3));
  EXPECT_FALSE(zulvar::ReverseLookup(a, nullptr, 10, false));
  ZSockAddr none = ZSockAddr::Parse("not an address", 0);
  EXPECT_FALSE(zulvar::ReverseLookup(none, name, sizeof(name), false));
  // The buffer held the name from the first lookup, so an empty string here shows that the failed
  // call cleared it.
  EXPECT_EQ(name[0], 0);
}

TEST(ZIoErrorTest, Mapping) {
  EXPECT_EQ(zulvar::OsErrorToIo(ECONNREFUSED), -4);
  EXPECT_EQ(zulvar::OsErrorToIo(ECONNRESET), -5);
  EXPECT_EQ(zulvar::OsErrorToIo(ETIMEDOUT), -2);
  EXPECT_EQ(zulvar::OsErrorToIo(EAGAIN), -20);
  EXPECT_EQ(zulvar::OsErrorToIo(EPIPE), -14);
  EXPECT_EQ(zulvar::OsErrorToIo(ENOBUFS), -31);
  // Zero and an unknown number both fall back to the general code -1.
  EXPECT_EQ(zulvar::OsErrorToIo(0), -1);
  EXPECT_EQ(zulvar::OsErrorToIo(99999), -1);
  EXPECT_EQ(zulvar::SocketErrorToIo(0), -1);
  EXPECT_EQ(zulvar::SocketErrorToIo(-1), -1);
  EXPECT_EQ(zulvar::SocketErrorToIo(ECONNREFUSED), -4);
  EXPECT_EQ(zulvar::GaiErrorToIo(EAI_NONAME), -50);
  EXPECT_EQ(zulvar::GaiErrorToIo(EAI_AGAIN), -50);
  EXPECT_EQ(zulvar::GaiErrorToIo(EAI_MEMORY), -31);
  errno = EHOSTUNREACH;
  EXPECT_EQ(zulvar::LastIoError(), -7);
}

// A failed socket call leaves its reason in SocketLastError, which the I/O
// code of LastIoError reads: a connect to a loopback port nobody listens on
// (one just bound and closed) is refused.
TEST(ZIoErrorTest, SocketLastErrorAfterARefusedConnect) {
  zulvar::ZSocketHandle probe = zulvar::SocketOpen(false, false);
  ASSERT_GE(probe, 0);
  // Port 0 lets the system pick a free port, which must be read back before the socket is closed.
  ASSERT_TRUE(zulvar::SocketBind(probe, ZSockAddr::Parse("127.0.0.1", 0)));
  const int port = zulvar::SocketLocalPort(probe);
  zulvar::SocketClose(probe);
  ASSERT_GT(port, 0);
  zulvar::ZSocketHandle s = zulvar::SocketOpen(false, false);
  ASSERT_GE(s, 0);
  EXPECT_FALSE(zulvar::SocketConnect(s, ZSockAddr::Parse("127.0.0.1", static_cast<uint16_t>(port))));
  // The reason is read before SocketClose, since a later system call may overwrite it.
  EXPECT_EQ(zulvar::SocketLastError(), ECONNREFUSED);
  EXPECT_EQ(zulvar::LastIoError(), -4);
  zulvar::SocketClose(s);
}

}  // namespace
