// Alt-Svc header parsing and the cache.
#include "ZClasses/Http/ZAltSvcCache.h"

#include <gtest/gtest.h>

#include <string>

#include "HttpTestUtil.h"

using namespace zulvar;
using httptest::S;

namespace {

// The time is passed to Store and Lookup as an argument, in seconds, so expiry can be tested
// without waiting or reading a clock.
constexpr uint64_t kNow = 1700000000;

TEST(ZAltSvcCacheTest, ParseAlternatives) {
  // Refused rows carry filler after the false. The accepted ones show that ma defaults to 86400,
  // parameter names ignore case, unknown parameters are skipped, and a persist value other than 1
  // is tolerated but leaves the flag off. A bad ma refuses the whole alternative: 4294967295 fits
  // 32 bits, 4294967296 does not.
  const struct {
    const char* text;
    bool ok;
    const char* protocol;
    const char* host;
    int port;
    uint32_t ma;
    bool persist;
  } cases[] = {
      {"h2=\":443\"", true, "h2", "", 443, 86400, false},
      {" h2 = \"Alt:443\"; ma=3600; persist=1 ", true, "h2", "Alt", 443, 3600, true},
      {"h3=\"[::1]:8443\";ma=0", true, "h3", "[::1]", 8443, 0, false},
      {"h2=\"a:00443\"", true, "h2", "a", 443, 86400, false},
      {"h2=\"a:443\"; MA=\"60\"; Persist=\"1\"", true, "h2", "a", 443, 60, true},
      {"h2=\"a:443\"; persist=2; x=\"y;z\"; ma=4294967295", true, "h2", "a", 443, 4294967295u, false},
      {"h2=\"a:443\"; ma=abc", false, "", "", 0, 0, false},
      {"h2=\"a:443\"; ma=4294967296", false, "", "", 0, 0, false},
      {"h2=\"a:443\"; ma", false, "", "", 0, 0, false},
      {"h2=\"a:443\"; ma=", false, "", "", 0, 0, false},
      {"h2=\"a:443\"; ma= 3600", false, "", "", 0, 0, false},
      {"h2=\"a:443\"; x=\"unterminated", false, "", "", 0, 0, false},
      {"h2=\"a:0\"", false, "", "", 0, 0, false},
      {"h2=\"a:65536\"", false, "", "", 0, 0, false},
      {"h2=\"a:\"", false, "", "", 0, 0, false},
      {"h2=\"a\"", false, "", "", 0, 0, false},
      {"h2=\"a:443", false, "", "", 0, 0, false},
      {"h2=a:443", false, "", "", 0, 0, false},
      {"=\"a:443\"", false, "", "", 0, 0, false},
      {"h2", false, "", "", 0, 0, false},
      {"  ", false, "", "", 0, 0, false},
  };
  for (const auto& c : cases) {
    ZAltSvcAlternative a;
    std::string text = c.text;
    bool ok = ParseAltSvcAlternative(text.data(), static_cast<int>(text.size()), &a);
    EXPECT_EQ(ok, c.ok) << c.text;
    // The fields mean something only after a successful parse that was also expected; a wrong
    // verdict has already been reported.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(S(a.protocol), c.protocol) << c.text;
    EXPECT_EQ(S(a.host), c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.ma, c.ma) << c.text;
    EXPECT_EQ(a.persist, c.persist) << c.text;
  }
}

TEST(ZAltSvcCacheTest, HeaderSplittingAndCap) {
  ZAltSvcAlternative items[kAltSvcMaxPerHeader];
  // Starting from true shows that an ordinary header resets the flag.
  bool clear = true;
  // A comma inside a quoted parameter does not split; bad pieces are skipped.
  EXPECT_EQ(ParseAltSvcHeader("h3=\":443\"; x=\"a,b\", bad, h2=\"b:1\"; ma=abc, h2=\":444\"", items, 16, &clear), 2);
  EXPECT_FALSE(clear);
  // Of four pieces, the second has no value and the third has a malformed ma, so the first and the
  // fourth end up next to each other in items.
  EXPECT_EQ(S(items[0].protocol), "h3");
  EXPECT_EQ(items[1].port, 444);
  std::string many;
  // Port numbers equal positions, so port 16 in the last slot shows that the first 16 alternatives
  // are kept in order and the rest dropped.
  for (int i = 1; i <= 20; i++) many += (i > 1 ? ", " : "") + std::string("h2=\":") + std::to_string(i) + "\"";
  EXPECT_EQ(ParseAltSvcHeader(many.c_str(), items, kAltSvcMaxPerHeader, &clear), 16);
  EXPECT_EQ(items[15].port, 16);
  // The clear value is matched without regard to case or surrounding blanks, and it is reported
  // through the flag with a count of 0.
  EXPECT_EQ(ParseAltSvcHeader("  CLEAR \t", items, 16, &clear), 0);
  EXPECT_TRUE(clear);
  // Inside a list the word is just a piece without a value, so it is skipped and the h2
  // alternative counts.
  EXPECT_EQ(ParseAltSvcHeader("clear, h2=\":1\"", items, 16, &clear), 1);  // not the clear value
  EXPECT_FALSE(clear);
  EXPECT_EQ(ParseAltSvcHeader("", items, 16, &clear), 0);
  EXPECT_EQ(ParseAltSvcHeader(nullptr, items, 16, &clear), 0);
}

TEST(ZAltSvcCacheTest, StoreAndLookup) {
  ZAltSvcCache c;
  // The origin key is the lower-cased host with its port. An alternative that names no host takes
  // the origin's, and expiry is the current time plus ma.
  c.Store("Ab", 443, "h2=\":8443\"", kNow);
  ASSERT_EQ(c.Count(), 1);
  EXPECT_EQ(S(c.At(0)->origin), "ab:443");
  EXPECT_EQ(S(c.At(0)->protocol), "h2");
  EXPECT_EQ(S(c.At(0)->host), "ab");
  EXPECT_EQ(c.At(0)->port, 8443);
  EXPECT_EQ(c.At(0)->expiry, kNow + 86400);

  c.Store("ab", 443, "h2=\"Alt:443\"; ma=3600; persist=1", kNow);  // replaces the origin's entries
  ASSERT_EQ(c.Count(), 1);
  EXPECT_EQ(S(c.At(0)->host), "alt");
  EXPECT_EQ(c.At(0)->expiry, kNow + 3600);
  EXPECT_TRUE(c.At(0)->persist);

  c.Store("ab", 443, "nonsense", kNow);  // nothing parsed: nothing changes
  EXPECT_EQ(c.Count(), 1);
  // Text after the word means this is not the clear value, and it does not parse as an alternative
  // either, so the stored entry survives.
  c.Store("ab", 443, "clear something", kNow);
  EXPECT_EQ(c.Count(), 1);

  ZString protocol, host;
  uint16_t port = 0;
  EXPECT_TRUE(c.Lookup("AB", 443, "h2", &protocol, &host, &port, kNow));
  EXPECT_EQ(S(host), "alt");
  EXPECT_FALSE(c.Lookup("ab", 444, "h2", &protocol, &host, &port, kNow));
  // An entry is already stale at the exact second of its expiry, here kNow + 3600. The three
  // outputs may be null when just the answer matters.
  EXPECT_FALSE(c.Lookup("ab", 443, "h2", nullptr, nullptr, nullptr, kNow + 3600));  // expired

  // The protocol argument is a preference, not a filter: h2 picks the second entry, while null or
  // the unmatched h9 falls back to the first one, h3.
  c.Store("o", 443, "h3=\"x:1\", h2=\"y:2\"", kNow);
  EXPECT_TRUE(c.Lookup("o", 443, "h2", &protocol, &host, &port, kNow));
  EXPECT_EQ(S(protocol), "h2");
  EXPECT_EQ(port, 2);
  EXPECT_TRUE(c.Lookup("o", 443, nullptr, &protocol, &host, &port, kNow));
  EXPECT_EQ(S(protocol), "h3");
  EXPECT_TRUE(c.Lookup("o", 443, "h9", &protocol, nullptr, nullptr, kNow));
  EXPECT_EQ(S(protocol), "h3");

  c.Store("o", 443, " Clear ", kNow);  // only this origin's entries go
  EXPECT_FALSE(c.Lookup("o", 443, nullptr, nullptr, nullptr, nullptr, kNow));
  EXPECT_TRUE(c.Lookup("ab", 443, nullptr, nullptr, nullptr, nullptr, kNow));

  c.Store("z", 1, "h2=\":5\"; ma=0", kNow);  // stored, never returned
  // What remains is the entry for ab and the new one for z, whose expiry equals kNow; Count
  // includes entries that Lookup no longer returns.
  EXPECT_EQ(c.Count(), 2);
  EXPECT_FALSE(c.Lookup("z", 1, nullptr, nullptr, nullptr, nullptr, kNow));

  // A null or empty host and a null header value are ignored without touching the cache.
  c.Store(nullptr, 1, "h2=\":5\"", kNow);
  c.Store("", 1, "h2=\":5\"", kNow);
  c.Store("q", 1, nullptr, kNow);
  EXPECT_EQ(c.Count(), 2);
}

TEST(ZAltSvcCacheTest, MaBoundsAndEviction) {
  ZAltSvcCache c;
  // A plain 64-bit sum would wrap to 4294967284, a time long past, and the entry would look
  // expired at once.
  c.Store("h", 1, "h2=\":5\"; ma=4294967295", ~0ull - 10);
  EXPECT_EQ(c.At(0)->expiry, ~0ull);  // overflow saturates
  ZAltSvcCache full;
  // Lifetimes are 1000 + i except for entry 9, which gets 5. It is neither the oldest nor the
  // newest entry, so its loss shows that the victim is chosen by earliest expiry and not by age or
  // position.
  for (int i = 0; i < kAltSvcCapacity; i++) {
    // Origin 9's entry expires first, though none has expired.
    std::string value = "h2=\":1\"; ma=" + std::to_string(i == 9 ? 5 : 1000 + i);
    full.Store(("o" + std::to_string(i)).c_str(), 443, value.c_str(), kNow);
  }
  ASSERT_EQ(full.Count(), kAltSvcCapacity);
  // The cache is full, so this store must push out exactly one entry: the count stays at capacity,
  // o9 disappears and its neighbour o8 remains.
  full.Store("new", 443, "h2=\":1\"", kNow);
  EXPECT_EQ(full.Count(), kAltSvcCapacity);
  EXPECT_FALSE(full.Lookup("o9", 443, nullptr, nullptr, nullptr, nullptr, kNow));
  EXPECT_TRUE(full.Lookup("new", 443, nullptr, nullptr, nullptr, nullptr, kNow));
  EXPECT_TRUE(full.Lookup("o8", 443, nullptr, nullptr, nullptr, nullptr, kNow));
  // One header of 20 alternatives stores 16.
  ZAltSvcCache sixteen;
  std::string many;
  for (int i = 1; i <= 20; i++) many += (i > 1 ? "," : "") + std::string("h2=\":") + std::to_string(i) + "\"";
  // The limit for one header also holds when storing, so a single origin cannot fill the cache
  // with one long value.
  sixteen.Store("m", 443, many.c_str(), kNow);
  EXPECT_EQ(sixteen.Count(), kAltSvcMaxPerHeader);
  // The length is passed explicitly, and characters other than letters come through unchanged.
  EXPECT_EQ(S(AsciiLowerCopy("AbC-9", 5)), "abc-9");
  EXPECT_EQ(S(UInt64ToDecimal(0)), "0");
  // The largest 64-bit value needs 20 digits, the longest result this conversion can produce.
  EXPECT_EQ(S(UInt64ToDecimal(18446744073709551615ull)), "18446744073709551615");
}

}  // namespace
