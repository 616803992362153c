// The connection pool: parking, eviction of the connection parked longest
// ago, expiry at exactly the idle limit, bypass, and dropping every slot.
// Unconnected sockets stand in for parked connections.
#include <gtest/gtest.h>

#include "Http/ZHttpClientTestAccess.h"
#include "Http/HttpClientHarness.h"
#include "ZClasses/Async/ZAsyncSocket.h"
#include "ZClasses/Http/ZHttpPool.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "support/ZHttpPeer.h"

using namespace zulvar;
using httptest::Str;

namespace {

// Makes a fresh socket current for host:1 and parks it by swapping to next.
void Park(ZHttpClient* c, ZEventLoop* loop, const char* host, const char* next) {
  // The old pointer is overwritten without being closed, so plainConn must be null on entry. The
  // new socket is left to the client; no test deletes it.
  ZHttpClientTestAccess::Connections(*c).plainConn = new ZAsyncSocket(loop);
  ZHttpClientTestAccess::Connections(*c).plainConnHost = host;
  ZHttpClientTestAccess::Connections(*c).plainConnPort = 1;
  // next must differ from host and match no parked connection. Then the swap parks the socket and
  // leaves plainConn null, ready for another Park.
  ZHttpClientTestAccess::SwapPlainConnection(*c, ZString(next), 1);
}

TEST(HttpPool, SeventhOriginEvictsTheOldest) {
  ZEventLoop loop;
  ZHttpClient c(&loop);
  const char* hosts[] = {"h0", "h1", "h2", "h3", "h4", "h5", "h6"};
  // Nothing is ever parked under "elsewhere", so each round adds one connection, and host hN lands
  // in slot N. The slot checks below rely on that order.
  for (int i = 0; i < 6; i++) Park(&c, &loop, hosts[i], "elsewhere");
  ASSERT_NE(ZHttpClientTestAccess::Connections(c).pool, nullptr);
  // Slot 3 parked longest ago.
  uint64_t base = MonotonicMs() - 1000;
  // Slot 3 gets base, 1000 ms ago, and the others base + 10 to base + 15. All are far younger than
  // the 90000 ms idle limit, so age order alone decides which one goes.
  for (int i = 0; i < 6; i++)
    ZHttpClientTestAccess::Connections(c).pool->slots[i].parkedMs = base + static_cast<uint64_t>(i == 3 ? 0 : 10 + i);
  ZAsyncSocket* seventh = new ZAsyncSocket(&loop);
  ZHttpClientTestAccess::Connections(c).plainConn = seventh;
  ZHttpClientTestAccess::Connections(c).plainConnHost = "h6";
  ZHttpClientTestAccess::Connections(c).plainConnPort = 1;
  ZHttpClientTestAccess::SwapPlainConnection(c, ZString("elsewhere"), 1);
  EXPECT_EQ(ZHttpClientTestAccess::Connections(c).pool->slots[3].socket, seventh);
  EXPECT_EQ(Str(ZHttpClientTestAccess::Connections(c).pool->slots[3].host), "h6");
  for (int i = 0; i < 6; i++) {
    if (i != 3) {
      EXPECT_EQ(Str(ZHttpClientTestAccess::Connections(c).pool->slots[i].host), hosts[i]);
    }
  }
  // Slots 6 and 7 were free all along, yet parking the seventh connection replaced slot 3: parking
  // holds six at most.
  EXPECT_TRUE(ZHttpClientTestAccess::Connections(c).pool->slots[6].IsFree());
  EXPECT_TRUE(ZHttpClientTestAccess::Connections(c).pool->slots[7].IsFree());
  // Coming back to h2 takes its connection; hosts compare byte for byte.
  ZHttpClientTestAccess::SwapPlainConnection(c, ZString("H2"), 1);
  EXPECT_EQ(ZHttpClientTestAccess::Connections(c).plainConn, nullptr);
  ZHttpClientTestAccess::SwapPlainConnection(c, ZString("h2"), 1);
  EXPECT_NE(ZHttpClientTestAccess::Connections(c).plainConn, nullptr);
  // Taking a connection moves it out of its slot, so the pool and plainConn never both hold it.
  EXPECT_TRUE(ZHttpClientTestAccess::Connections(c).pool->slots[2].IsFree());
}

TEST(HttpPool, IdleLimitIsInclusive) {
  ZEventLoop loop;
  ZHttpClient c(&loop);
  struct Case {
    uint64_t age;
    bool taken;
  } cases[] = {{90000, true}, {90001, false}};
  for (const Case& k : cases) {
    bool settled = false;
    // The age the swap sees is exact only if the clock stays on one millisecond from reading now
    // to the check after the swap. Otherwise 90000 could be seen as 90001 and fail wrongly, so
    // such an attempt is discarded and repeated, up to 20 times.
    for (int attempt = 0; attempt < 20 && !settled; attempt++) {
      Park(&c, &loop, "h", "other");
      uint64_t now = MonotonicMs();
      // The pool is empty when each attempt starts, so Park has used slot 0.
      ZHttpClientTestAccess::Connections(c).pool->slots[0].parkedMs = now - k.age;
      ZHttpClientTestAccess::SwapPlainConnection(c, ZString("h"), 1);
      settled = MonotonicMs() == now;  // the clock did not move meanwhile
      // Releases a connection the discarded attempt may have taken, since the next Park would
      // overwrite the pointer. A settled attempt keeps it for the checks below.
      if (!settled) c.ClosePlainConnection();
    }
    ASSERT_TRUE(settled);
    EXPECT_EQ(ZHttpClientTestAccess::Connections(c).plainConn != nullptr, k.taken) << k.age;
    EXPECT_TRUE(ZHttpClientTestAccess::Connections(c).pool->slots[0].IsFree()) << k.age;  // taken or closed
    c.ClosePlainConnection();
  }
}

TEST(HttpPool, BypassAndDrop) {
  ZEventLoop loop;
  ZHttpClient c(&loop);
  Park(&c, &loop, "h", "other");
  ZHttpClientTestAccess::Connections(c).pool->bypass = 1;
  ZHttpClientTestAccess::SwapPlainConnection(c, ZString("h"), 1);
  EXPECT_EQ(ZHttpClientTestAccess::Connections(c).plainConn, nullptr);
  // With bypass set, the swap neither hands out the matching connection nor closes it; it stays
  // parked.
  EXPECT_FALSE(ZHttpClientTestAccess::Connections(c).pool->slots[0].IsFree());
  ZHttpClientTestAccess::Connections(c).pool->bypass = 0;
  // Slots 7 and 8 are never filled by parking, but dropping visits them.
  ZHttpClientTestAccess::Connections(c).pool->slots[6].socket = new ZAsyncSocket(&loop);
  ZHttpClientTestAccess::Connections(c).pool->slots[6].host = "h";
  ZHttpClientTestAccess::Connections(c).pool->slots[6].port = 1;
  ZHttpClientTestAccess::Connections(c).pool->slots[7].socket = new ZAsyncSocket(&loop);
  ZHttpClientTestAccess::Connections(c).pool->slots[7].host = "h";
  ZHttpClientTestAccess::Connections(c).pool->slots[7].port = 1;
  // Same host but port 2: it must survive the drop for h:1, which shows that host and port both
  // have to match.
  ZHttpClientTestAccess::Connections(c).pool->slots[5].socket = new ZAsyncSocket(&loop);
  ZHttpClientTestAccess::Connections(c).pool->slots[5].host = "h";
  ZHttpClientTestAccess::Connections(c).pool->slots[5].port = 2;
  ZHttpClientTestAccess::DropPooledConnections(c, ZString("h"), 1);
  EXPECT_TRUE(ZHttpClientTestAccess::Connections(c).pool->slots[0].IsFree());
  EXPECT_TRUE(ZHttpClientTestAccess::Connections(c).pool->slots[6].IsFree());
  EXPECT_TRUE(ZHttpClientTestAccess::Connections(c).pool->slots[7].IsFree());
  EXPECT_FALSE(ZHttpClientTestAccess::Connections(c).pool->slots[5].IsFree());
  // Slot 5 is still occupied here, so this shows that closing the pool ignores host and port.
  c.ClosePooledConnections();
  for (const ZHttpPoolSlot& s : ZHttpClientTestAccess::Connections(c).pool->slots) EXPECT_TRUE(s.IsFree());
}

// A kept plain connection serves only requests of the same route: a
// changed route (here one more connect-to line) opens a new connection.
TEST(HttpPool, ChangedRouteOpensANewConnection) {
  for (bool change : {false, true}) {
    SCOPED_TRACE(change);
    ztest::HttpPeer peer;
    peer.OnCall("GET", "/a", ztest::HttpPeer::kExact, [](const ztest::HttpPeerRequest&) {
      ztest::HttpPeerResponse out;
      // The explicit Content-Length lets the client find the end of the body without the
      // connection closing, which reuse depends on.
      out.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      return out;
    });
    ASSERT_TRUE(peer.Start());
    httptest::RunInCoroutine([&](ZEventLoop* loop) {
      ZHttpClient c(loop);
      c.options.keepAlive = 1;
      std::string url = httptest::LocalUrl(peer.Port(), "/a");
      ZHttpResponse r;
      ASSERT_TRUE(c.Get(url.c_str(), &r, 5000)) << c.Results().lastError;
      // The added line is for elsewhere:1, so the second request still goes to the same peer; only
      // the route setting differs from the one the connection was opened under.
      if (change) c.options.connectTo = ZString("elsewhere\t1\t127.0.0.1\t1\n");
      ASSERT_TRUE(c.Get(url.c_str(), &r, 5000)) << c.Results().lastError;
      EXPECT_EQ(c.ReusedConnection(), !change);
    });
    // The peer's own count backs up the client's report: one accepted connection serves both
    // requests when nothing changed, two when the route did.
    EXPECT_EQ(peer.AcceptedCount(), change ? 2 : 1);
  }
}

}  // namespace
