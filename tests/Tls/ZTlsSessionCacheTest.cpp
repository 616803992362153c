// The session-ticket cache: keys, eviction, single use, expiry, refusals.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/Tls/ZTlsSessionCache.h"

using namespace zulvar;

namespace {

const uint8_t kPsk[48] = {1, 2, 3};
const uint8_t kTicket[4097] = {7};

bool Put(ZTlsSessionCache* c, const char* host, uint16_t port, uint64_t now, int ticket = 16,
         int psk = 32, uint32_t lifetime = 100) {
  return c->Store(host, port, kTicket, ticket, kPsk, psk, 0x1301, lifetime, 5, now);
}

TEST(TlsSessionCache, Table) {
  ZTlsSessionCache c;
  // 33 servers: the oldest issue time (here the 3rd stored) goes, the rest
  // keep their order.
  for (int i = 0; i < 32; i++)
    ASSERT_TRUE(Put(&c, ("h" + std::to_string(i)).c_str(), 443, i == 2 ? 1 : 10 + i));
  EXPECT_EQ(c.count, 32);
  ASSERT_TRUE(Put(&c, "new", 443, 100));
  EXPECT_EQ(c.count, 32);
  EXPECT_EQ(c.Find("h2:443"), -1);
  EXPECT_EQ(c.Find("h1:443"), 1);
  EXPECT_EQ(c.Find("h3:443"), 2);
  EXPECT_EQ(c.Find("new:443"), 31);

  // Same host and port (letter case folded): replaced in place.
  ASSERT_TRUE(Put(&c, "H5", 443, 200, 20));
  EXPECT_EQ(c.count, 32);
  EXPECT_EQ(c.Find("h5:443"), 4);
  EXPECT_EQ(c.entries[4].ticket.fill, 20);
  EXPECT_EQ(c.entries[4].issueTime, 200u);

  ZTlsSessionCache t;
  ASSERT_TRUE(Put(&t, "Example.COM", 443, 1000));
  ASSERT_TRUE(Put(&t, "example.com", 8443, 1000));
  EXPECT_EQ(t.count, 2);
  ZTlsSession out;
  EXPECT_TRUE(t.Take("EXAMPLE.com", 443, 1000, &out));
  EXPECT_EQ(std::string(out.key.Data()), "example.com:443");
  EXPECT_EQ(out.pskLength, 32);
  EXPECT_EQ(out.psk[1], 2);
  EXPECT_EQ(out.ageAdd, 5u);
  EXPECT_FALSE(t.Take("example.com", 443, 1000, &out));  // single use
  EXPECT_EQ(t.count, 1);
  // Expiry: fresh while now - issue < lifetime x 1000; expired is removed too.
  EXPECT_TRUE(t.Take("example.com", 8443, 1000 + 99999, &out));
  ASSERT_TRUE(Put(&t, "example.com", 8443, 1000));
  EXPECT_FALSE(t.Take("example.com", 8443, 1000 + 100000, &out));
  EXPECT_EQ(t.count, 0);
  // A clock before the issue time is not fresh.
  ASSERT_TRUE(Put(&t, "a", 1, 1000));
  EXPECT_FALSE(t.Take("a", 1, 999, &out));

  // Refused sizes leave the cache unchanged.
  EXPECT_FALSE(Put(&t, "a", 1, 0, 16, 32, 604801));
  EXPECT_FALSE(Put(&t, "a", 1, 0, 16, 32, 0));
  EXPECT_FALSE(Put(&t, "a", 1, 0, 4097));
  EXPECT_FALSE(Put(&t, "a", 1, 0, 0));
  EXPECT_FALSE(Put(&t, "a", 1, 0, 16, 40));
  EXPECT_FALSE(Put(&t, "", 1, 0));
  EXPECT_TRUE(Put(&t, "a", 1, 0, 4096, 48, 604800));
  EXPECT_EQ(t.count, 1);

  // Only the first 255 bytes of the host form the key; only A-Z is folded.
  std::string longHost(300, 'x');
  ASSERT_TRUE(Put(&t, longHost.c_str(), 443, 0));
  EXPECT_GE(t.Find((std::string(255, 'x') + ":443").c_str()), 0);
  EXPECT_EQ(ZTlsSessionCache::MakeKey("\xC3\x84Z", 65535).Length(), 9);
  EXPECT_EQ(std::string(ZTlsSessionCache::MakeKey("\xC3\x84Z", 65535).Data()), "\xC3\x84z:65535");
}

// A ticket stored under one scope (the trust settings of its connection) is
// offered under that scope only; a long host keeps its scope whole.
TEST(TlsSessionCache, Scopes) {
  ZTlsSessionCache c;
  ZTlsSession out;
  ASSERT_TRUE(c.Store("h", 443, kTicket, 16, kPsk, 32, 0x1301, 100, 5, 0, "anchors-a"));
  EXPECT_FALSE(c.Take("h", 443, 0, &out));
  EXPECT_FALSE(c.Take("h", 443, 0, &out, "anchors-b"));
  EXPECT_TRUE(c.Take("h", 443, 0, &out, "anchors-a"));
  std::string longHost(300, 'x');
  EXPECT_EQ(std::string(ZTlsSessionCache::MakeKey(longHost.c_str(), 1, "s").Data()), std::string(255, 'x') + ":1#s");
  EXPECT_EQ(std::string(ZTlsSessionCache::MakeKey("h", 1, "").Data()), "h:1");
}

}  // namespace
