// HSTS store and preload table.
#include "ZClasses/Http/ZHstsStore.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "HttpTestUtil.h"

using namespace zulvar;

namespace {

// The store takes the current time as an argument, so the tests set the clock themselves: an
// expiry is written as kNow plus the max-age, and time passes by handing IsKnownHost a later
// value, not by waiting.
constexpr uint64_t kNow = 1700000000;

TEST(ZHstsStoreTest, NoteReplaceAndRemove) {
  ZHstsStore s;
  s.Note("gone.example", 0, false, kNow);  // absent: nothing happens
  EXPECT_EQ(s.Count(), 0);
  s.Note("A.Example", 100, true, kNow);
  s.Note("a.example", 50, false, kNow);  // the same host: one entry, second directive wins
  ASSERT_EQ(s.Count(), 1);
  EXPECT_EQ(httptest::S(s.At(0)->host), "a.example");
  // The expiry counts from the second Note: 50 replaces 100, even though that shortens the entry's
  // life, and includeSubDomains falls back to false with it.
  EXPECT_EQ(s.At(0)->expiry, kNow + 50);
  EXPECT_FALSE(s.At(0)->includeSubDomains);
  s.Note("b.example", 10, false, kNow);
  s.Note("A.EXAMPLE", -5, false, kNow);  // removes; the last entry fills the hole
  ASSERT_EQ(s.Count(), 1);
  EXPECT_EQ(httptest::S(s.At(0)->host), "b.example");
  // With one entry the valid index is 0, so -1 and 1 are the nearest wrong ones on either side,
  // and neither may remove anything.
  s.RemoveAt(-1);
  s.RemoveAt(1);
  EXPECT_EQ(s.Count(), 1);
  s.Note(nullptr, 10, false, kNow);
  s.Note("", 10, false, kNow);
  EXPECT_EQ(s.Count(), 1);
}

// A parent covers a name only across a dot and only when noted with includeSubDomains:
// "a.h.example" matches "h.example", while "xh.example" merely ends in the same letters and
// "a.only.example" has a parent noted without the flag.
TEST(ZHstsStoreTest, LookupRules) {
  ZHstsStore s;
  s.Note("h.example", 100, true, kNow);
  s.Note("only.example", 100, false, kNow);
  const struct {
    const char* host;
    bool known;
  } cases[] = {
      {"h.example", true},       {"H.EXAMPLE", true},          {"a.h.example", true}, {"x.y.h.example", true},
      {"xh.example", false},     {".h.example", false},        {"example", false},    {"only.example", true},
      {"a.only.example", false}, {"ONLY.example", true},       {"", false},           {"h.example.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.IsKnownHost(c.host, kNow), c.known) << c.host;
  EXPECT_FALSE(s.IsKnownHost(nullptr, kNow));
  // Expired at or before now: ignored, but the slot stays taken.
  EXPECT_TRUE(s.IsKnownHost("h.example", kNow + 99));
  // With a max-age of 100 the last known second is kNow + 99; the comparison is strict.
  EXPECT_FALSE(s.IsKnownHost("h.example", kNow + 100));
  EXPECT_EQ(s.Count(), 2);
}

TEST(ZHstsStoreTest, IpLiteralsRefused) {
  ZHstsStore s;
  for (const char* ip : {"127.0.0.1", "::1", "[::1]", "10.0.0.255", "2001:DB8::1", "fe80::1%eth0", "::ffff:1.2.3.4"}) {
    s.Note(ip, 1000, true, kNow);
    EXPECT_FALSE(s.IsKnownHost(ip, kNow)) << ip;
  }
  EXPECT_EQ(s.Count(), 0);
  s.Note("0.0.1", 1000, true, kNow);  // not a dotted quad: a name
  EXPECT_EQ(s.Count(), 1);
  EXPECT_FALSE(s.IsKnownHost("10.0.0.1", kNow));  // an IP literal, even under a known name
}

TEST(ZHstsStoreTest, MaxAgeOverflowNeverExpires) {
  ZHstsStore s;
  // The sum of this start time and INT64_MAX does not fit in 64 bits. It is held at ~0ull; a
  // wrapped sum would give a small expiry, and the entry would already be dead.
  s.Note("h.example", INT64_MAX, false, ~0ull - 5);
  ASSERT_EQ(s.Count(), 1);
  EXPECT_EQ(s.At(0)->expiry, ~0ull);
  EXPECT_TRUE(s.IsKnownHost("h.example", ~0ull - 1));
  // 3153600000 is above INT32_MAX, so a max-age squeezed through a 32-bit int would show here.
  s.Note("k.example", 3153600000, false, kNow);
  EXPECT_EQ(s.At(1)->expiry, kNow + 3153600000ull);
}

// Host i expires at kNow + 1000 + i, except host 7 at kNow + 10, so the entry to give up sits in
// the middle of the array and neither its first nor its last slot is the right answer.
TEST(ZHstsStoreTest, EvictionTakesTheSmallestExpiry) {
  ZHstsStore s;
  for (int i = 0; i < kHstsStoreCapacity; i++) {
    // Host 7 expires first; nothing has expired yet.
    s.Note(("h" + std::to_string(i) + ".example").c_str(), i == 7 ? 10 : 1000 + i, false, kNow);
  }
  ASSERT_EQ(s.Count(), kHstsStoreCapacity);
  s.Note("new.example", 5000, false, kNow);
  EXPECT_EQ(s.Count(), kHstsStoreCapacity);
  EXPECT_FALSE(s.IsKnownHost("h7.example", kNow));
  EXPECT_TRUE(s.IsKnownHost("new.example", kNow));
  EXPECT_TRUE(s.IsKnownHost("h6.example", kNow));
  EXPECT_TRUE(s.IsKnownHost("h255.example", kNow));
  // Among equal expiries the first in array order goes.
  ZHstsStore t;
  for (int i = 0; i < kHstsStoreCapacity; i++) t.Note(("e" + std::to_string(i)).c_str(), 100, false, kNow);
  t.Note("z", 100, false, kNow);
  EXPECT_FALSE(t.IsKnownHost("e0", kNow));
  EXPECT_TRUE(t.IsKnownHost("e1", kNow));
}

TEST(ZHstsStoreTest, PreloadTable) {
  int withSubdomains = 0;
  std::set<std::string> hosts;
  for (const HstsPreloadEntry& row : kHstsPreloadTable) {
    std::string h = row.host;
    EXPECT_GE(h.size(), 5u) << h;
    EXPECT_LE(h.size(), 25u) << h;
    for (char c : h) EXPECT_FALSE(c >= 'A' && c <= 'Z') << h;
    EXPECT_TRUE(hosts.insert(h).second) << "duplicate " << h;
    if (row.flags & kHstsPreloadIncludeSubDomains) withSubdomains++;
    EXPECT_TRUE(IsHstsPreloaded(row.host)) << h;
  }
  // Both totals are fixed on purpose: a change to the table must be repeated here. 112 rows with
  // 98 flagged leaves 14 that match their exact host only.
  EXPECT_EQ(hosts.size(), 112u);
  EXPECT_EQ(withSubdomains, 98);
  const struct {
    const char* host;
    bool preloaded;
  } cases[] = {
      {"github.com", true},           {"API.GitHub.com", true},    {"xgithub.com", false},
      {"github.com.evil", false},     {"paypal.com", true},        {"www.paypal.com", true},
      {"api.paypal.com", false},      {"mail.google.com", true},   {"x.mail.google.com", true},
      {"google.com", false},          {"example.com", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHstsPreloaded(c.host), c.preloaded) << c.host;
  EXPECT_FALSE(IsHstsPreloaded(nullptr));
}

}  // namespace
