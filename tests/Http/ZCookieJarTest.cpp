// Cookie jar: the edge cases as one table, cookie dates against GNU date for
// well-formed dates and by the parsing rules for odd ones, the cap, header
// order and replacement.
#include "ZClasses/Http/ZCookieJar.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "HttpTestUtil.h"

using namespace zulvar;
using httptest::S;

namespace {

// The jar takes the present time as an argument, so a fixed value makes the expiry results
// repeatable. The 1994 Expires dates lie before it and therefore delete.
constexpr int64_t kNow = 1700000000;  // 2023-11-14

struct Request {
  const char* host;
  const char* target;
  bool secure;
};

// One row is a short story in a fresh jar: store the setup lines, offer line from one request,
// then build the Cookie value for another.
struct CookieCase {
  const char* what;
  std::vector<const char*> setup;  // stored first, from host "w.x.y" over HTTPS
  const char* line;
  Request from;
  // True also for a line that deletes a stored cookie. False covers refused lines and a delete
  // that finds nothing, so sent is needed to tell what the jar holds.
  bool stored;       // what SetCookie answers
  Request to;        // then this request
  const char* sent;  // gets this Cookie value
};

TEST(ZCookieJarTest, EdgeCases) {
  const Request https{"w.x.y", "/", true};
  const Request http{"w.x.y", "/", false};
  // Without a usable Path the default comes from the request target: "/dir/page?q=1" loses its
  // query, then everything from the last slash, which gives "/dir". That covers "/dir/x" but not
  // "/dirx", because a match has to end at a slash. "/page" gives "/" in the same way. Deletion
  // compares the path too, so "a=2; Max-Age=0" sent from "/" leaves a cookie stored under "/p"
  // alone.
  const CookieCase cases[] = {
      {"no '=' in the pair", {}, "novalue; Path=/", https, false, https, ""},
      {"empty name", {}, "=v", https, false, https, ""},
      {"trimmed name and value", {}, "  a  =  1  ", https, true, https, "a=1"},
      {"name with a control byte", {}, "a\x01=1", https, false, https, ""},
      {"name with a TAB inside", {}, "a\tb=1", https, true, https, "a\tb=1"},
      {"value with DEL", {}, "a=1\x7F", https, false, https, ""},
      {"bytes 0x80 and above", {}, "\xC3\xA9=\xC3\xA9", https, true, https, "\xC3\xA9=\xC3\xA9"},
      {"Max-Age=0 deletes", {"a=1"}, "a=2; Max-Age=0", https, true, https, ""},
      {"Max-Age=-1 deletes", {"a=1"}, "a=2; Max-Age=-1", https, true, https, ""},
      {"delete with nothing to delete", {}, "a=2; Max-Age=0", https, false, https, ""},
      {"delete matches name, domain and path", {"a=1; Path=/p"}, "a=2; Max-Age=0", https, false,
       {"w.x.y", "/p", true}, "a=1"},
      {"Max-Age=abc ignored", {}, "a=1; Max-Age=abc", https, true, https, "a=1"},
      {"Max-Age=- ignored, Expires decides", {"a=1"}, "a=1; Max-Age=-; Expires=Sun, 06 Nov 1994 08:49:37 GMT", https,
       true, https, ""},
      {"Max-Age wins over Expires", {}, "a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=60", https, true, https,
       "a=1"},
      {"unparsable Expires ignored", {}, "a=1; Expires=soon", https, true, https, "a=1"},
      {"Domain=.X.Y from w.x.y", {}, "a=1; Domain=.X.Y", https, true, {"z.x.y", "/", true}, "a=1"},
      {"Domain=.X.Y from w.x.z", {}, "a=1; Domain=.X.Y", {"w.x.z", "/", true}, false, {"w.x.z", "/", true}, ""},
      {"host-only without Domain", {}, "a=1", https, true, {"z.w.x.y", "/", true}, ""},
      {"Domain cannot widen an IP address", {}, "a=1; Domain=0.0.1", {"10.0.0.1", "/", true}, false,
       {"10.0.0.1", "/", true}, ""},
      {"Domain equal to an IP address host", {}, "a=1; Domain=10.0.0.1", {"10.0.0.1", "/", true}, true,
       {"10.0.0.1", "/", true}, "a=1"},
      // A dotless Domain is a top-level label: refused unless it is the host
      // itself, and then the cookie stays with that host (was: accepted for
      // every host under the label).
      {"Domain=y from w.x.y", {}, "a=1; Domain=y", https, false, {"q.y", "/", true}, ""},
      {"Domain=localhost from localhost", {}, "a=1; Domain=localhost", {"localhost", "/", false}, true,
       {"a.localhost", "/", false}, ""},
      {"Domain=localhost, same host", {}, "a=1; Domain=localhost", {"localhost", "/", false}, true,
       {"LocalHost", "/", false}, "a=1"},
      {"Secure over plain HTTP", {}, "a=1; Secure", http, false, https, ""},
      {"Secure over plain HTTP from localhost", {}, "a=1; Secure", {"localhost", "/", false}, true,
       {"localhost", "/", false}, "a=1"},
      {"Secure over plain HTTP from [::1]", {}, "a=1; Secure", {"[::1]", "/", false}, true, {"[::1]", "/", false},
       "a=1"},
      {"Secure cookie not sent over HTTP", {"a=1; Secure"}, "b=2", https, true, http, "b=2"},
      {"__Host- with Secure, no Domain, Path=/", {}, "__Host-id=1; Secure; Path=/", https, true, https,
       "__Host-id=1"},
      {"__Host- with Domain", {}, "__Host-id=1; Secure; Path=/; Domain=w.x.y", https, false, https, ""},
      {"__Host- with Path=/a", {}, "__Host-id=1; Secure; Path=/a", https, false, {"w.x.y", "/a", true}, ""},
      {"__Host- default path not /", {}, "__Host-id=1; Secure", {"w.x.y", "/d/p", true}, false, https, ""},
      {"__Host- without Secure", {}, "__Host-id=1; Path=/", https, false, https, ""},
      {"__secure- in any case without Secure", {}, "__SECURE-x=1", https, false, https, ""},
      {"__Secure- with Secure over HTTPS", {}, "__Secure-x=1; Secure", https, true, https, "__Secure-x=1"},
      {"plain HTTP cannot shadow a secure cookie", {"s=1; Secure"}, "s=2; Path=/sub", http, false,
       {"w.x.y", "/sub", true}, "s=1"},
      {"plain HTTP may set another name", {"s=1; Secure"}, "t=2", http, true, http, "t=2"},
      {"default path from /dir/page?q=1", {}, "a=1", {"w.x.y", "/dir/page?q=1", true}, true,
       {"w.x.y", "/dir/x", true}, "a=1"},
      {"default path /dir not sent to /dirx", {}, "a=1", {"w.x.y", "/dir/page", true}, true,
       {"w.x.y", "/dirx", true}, ""},
      {"default path of /page is /", {}, "a=1", {"w.x.y", "/page", true}, true, {"w.x.y", "/other", true}, "a=1"},
      {"target without '/' gives /", {}, "a=1", {"w.x.y", "page/x", true}, true, https, "a=1"},
      {"Path not starting with '/' ignored", {}, "a=1; Path=x", {"w.x.y", "/d/p", true}, true,
       {"w.x.y", "/d/q", true}, "a=1"},
      {"Path=/p/ matches /p/x, not /p", {}, "a=1; Path=/p/", https, true, {"w.x.y", "/p", true}, ""},
      {"HttpOnly is still sent", {}, "a=1; HttpOnly", https, true, https, "a=1"},
  };
  for (const CookieCase& c : cases) {
    ZCookieJar jar;
    // A setup line that is not stored would make the row's result meaningless, so this is fatal.
    // ASSERT returns from the test, which skips the remaining rows as well.
    for (const char* line : c.setup) ASSERT_TRUE(jar.SetCookie(line, "w.x.y", "/", true, kNow)) << c.what;
    EXPECT_EQ(jar.SetCookie(c.line, c.from.host, c.from.target, c.from.secure, kNow), c.stored) << c.what;
    // Checked for refused lines too: a cookie that was stored in spite of a false answer shows up
    // here. An empty string means no cookie matches.
    EXPECT_EQ(S(jar.BuildCookieHeader(c.to.host, c.to.target, c.to.secure, kNow)), c.sent) << c.what;
  }
}

TEST(ZCookieJarTest, ExpiryArithmetic) {
  ZCookieJar jar;
  // Twenty nines exceed int64_t, whose maximum is about 9.2e18. A wrapped value could come out
  // negative and delete the cookie instead of keeping it for long.
  ASSERT_TRUE(jar.SetCookie("a=1; Max-Age=99999999999999999999", "h", "/", true, kNow));
  // Digits accumulate while the value is below the cap: twelve nines here.
  EXPECT_EQ(jar.At(0)->expiry, kNow + 999999999999LL);
  ZCookieJar late;
  // INT64_MAX - 10 + 60 does not fit in int64_t. A wrapped sum would lie in the past, and the
  // cookie would be dropped at once.
  ASSERT_TRUE(late.SetCookie("b=1; Max-Age=60", "h", "/", true, INT64_MAX - 10));
  ASSERT_EQ(late.Count(), 1);
  EXPECT_EQ(late.At(0)->expiry, INT64_MAX);  // overflow saturates
  ZCookieJar early;
  ASSERT_TRUE(early.SetCookie("c=1; Max-Age=60", "h", "/", true, 0));
  ASSERT_EQ(early.Count(), 1);
  EXPECT_EQ(early.At(0)->expiry, 60);
  // An expired cookie leaves at the next call.
  ZCookieJar j2;
  ASSERT_TRUE(j2.SetCookie("a=1; Max-Age=10", "h", "/", true, kNow));
  // The expiry is kNow + 10 and the bound is exclusive: sent at kNow + 9, gone at kNow + 10.
  EXPECT_EQ(S(j2.BuildCookieHeader("h", "/", true, kNow + 9)), "a=1");
  EXPECT_EQ(S(j2.BuildCookieHeader("h", "/", true, kNow + 10)), "");
  // The header call removed the cookie from the jar; it did not merely leave it out.
  EXPECT_EQ(j2.Count(), 0);
}

TEST(ZCookieJarTest, HeaderOrderAndReplacement) {
  ZCookieJar jar;
  ASSERT_TRUE(jar.SetCookie("b=1; Path=/x", "h", "/", true, kNow));
  ASSERT_TRUE(jar.SetCookie("a=1; Path=/x/y", "h", "/", true, kNow));
  ASSERT_TRUE(jar.SetCookie("c=1; Path=/x", "h", "/", true, kNow));
  ASSERT_TRUE(jar.SetCookie("r=1; Path=/", "h", "/", true, kNow));
  // Longer paths come first, and equal lengths follow creation order. a has "/x/y", b and c share
  // "/x" in the order they were stored, and r has "/".
  EXPECT_EQ(S(jar.BuildCookieHeader("h", "/x/y/z", true, kNow)), "a=1; b=1; c=1; r=1");
  // Replacing b keeps its creation number and slot: still before c.
  ASSERT_TRUE(jar.SetCookie("b=2; Path=/x", "h", "/", true, kNow));
  EXPECT_EQ(jar.Count(), 4);
  EXPECT_EQ(S(jar.At(0)->value), "2");
  EXPECT_EQ(S(jar.BuildCookieHeader("h", "/x/y/z", true, kNow)), "a=1; b=2; c=1; r=1");
  // Hosts compare without regard to case. For "/x" the cookie a drops out, since its path "/x/y"
  // is longer than the request's.
  EXPECT_EQ(S(jar.BuildCookieHeader("H", "/x", true, kNow)), "b=2; c=1; r=1");
  EXPECT_EQ(S(jar.BuildCookieHeader("other", "/x", true, kNow)), "");
  EXPECT_EQ(S(jar.BuildCookieHeader(nullptr, "/x", true, kNow)), "");
}

TEST(ZCookieJarTest, EvictionAtTheCap) {
  ZCookieJar jar;
  // The cookies share one time, so only their creation order can tell which is the oldest.
  for (int i = 0; i < kCookieJarCapacity; i++) {
    ASSERT_TRUE(jar.SetCookie(("c" + std::to_string(i) + "=1").c_str(), "h", "/", true, kNow));
  }
  ASSERT_EQ(jar.Count(), kCookieJarCapacity);
  // Touch c0: replacing keeps its creation number, so it is still the oldest.
  ASSERT_TRUE(jar.SetCookie("c0=2", "h", "/", true, kNow));
  // The jar is full and holds no cookie of this name, so the oldest has to go: c0, in spite of its
  // newer value.
  ASSERT_TRUE(jar.SetCookie("new=1", "h", "/", true, kNow));
  EXPECT_EQ(jar.Count(), kCookieJarCapacity);
  EXPECT_EQ(S(jar.At(0)->name), "new");  // c0's slot, reused in place
  EXPECT_EQ(jar.Find("c0", "h", "/"), -1);
  ASSERT_TRUE(jar.SetCookie("newer=1", "h", "/", true, kNow));
  EXPECT_EQ(S(jar.At(1)->name), "newer");  // then c1, the next oldest
  // Creation numbers keep rising and are not tied to the slot: slot 1 now holds capacity + 2.
  EXPECT_EQ(jar.At(1)->creation, kCookieJarCapacity + 2);
}

TEST(ZCookieJarTest, DomainMatch) {
  EXPECT_TRUE(CookieDomainMatch("a.b.c", "b.c"));
  EXPECT_TRUE(CookieDomainMatch("b.c", "b.c"));
  // The suffix has to begin right after a dot: "ab.c" ends in "b.c", but the character before it
  // is 'a'.
  EXPECT_FALSE(CookieDomainMatch("ab.c", "b.c"));
  EXPECT_FALSE(CookieDomainMatch("b.c", "a.b.c"));
  // An IPv4 address is no name with parent domains, so a shared tail counts for nothing.
  EXPECT_FALSE(CookieDomainMatch("1.2.3.4", "2.3.4"));
  EXPECT_TRUE(CookieDomainMatch("1.2.3.4.5", "3.4.5"));  // four dots: a name
  EXPECT_FALSE(CookieDomainMatch("a::1", ":1"));
  EXPECT_FALSE(CookieDomainMatch("a.b", ""));
  EXPECT_TRUE(StartsWithNoCase("__HOST-x", "__Host-"));
  EXPECT_FALSE(StartsWithNoCase("__Hos", "__Host-"));
}

struct DateCase {
  const char* text;
  bool ok;
  // Seconds since 1970-01-01 00:00:00 UTC, negative before that. Not compared when ok is false.
  int64_t seconds;
};

TEST(ZCookieJarTest, OddDatesByTheRules) {
  // 29 Feb 2000 12:00:00 by hand: 10957 days to 1 January 2000, plus 31 for January and 28 more,
  // is 11016 days; times 86400 plus 43200 gives 951825600. 2000 is a leap year because 400 divides
  // it; 1900 is not, because 100 divides it and 400 does not.
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"6 nOVember 1994 8:49:37", true, 784111777},
      {"08:49:37 1994 Nov 06", true, 784111777},        // any order
      {"06th Nov 1994 08:49:37", true, 784111777},      // digits then a non-digit
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"01 Jan 70 00:00:00", true, 0},                  // 70..99 -> 1970..1999
      {"01 Jan 69 00:00:00", true, 3124224000},          // 0..69 -> 2000..2069
      {"01 Jan 1601 00:00:00", true, -11644473600},
      {"29 Feb 2000 12:00:00", true, 951825600},
      {"29 Feb 2024 00:00:00", true, 1709164800},
      {"31 Dec 9999 23:59:59", true, 253402300799},
      {"30 Feb 2024 00:00:00", false, 0},
      {"29 Feb 1900 00:00:00", false, 0},
      {"29 Feb 2023 00:00:00", false, 0},
      {"31 Apr 2024 00:00:00", false, 0},
      {"01 Jan 1600 00:00:00", false, 0},               // year 1600 or less
      {"01 Jan 12345 00:00:00", false, 0},              // 5-digit year
      {"01 Jan 2024 24:00:00", false, 0},
      {"01 Jan 2024 23:60:00", false, 0},
      {"01 Jan 2024 23:00:60", false, 0},
      {"00 Jan 2024 00:00:00", false, 0},
      {"32 Jan 2024 00:00:00", false, 0},
      {"01 Jan 2024", false, 0},                        // no time
      {"01 2024 00:00:00", false, 0},                   // no month
      {"Jan 2024 00:00:00", false, 0},                  // "2024" is no day; no year left
      {"01 Ja 2024 00:00:00", false, 0},
      {"001 Jan 2024 00:00:00", false, 0},              // "001" is no day; then 2024 no day either
      {"", false, 0},
  };
  for (const DateCase& c : cases) {
    // Starts at -1 because 0 is a valid answer: a t that was never written would otherwise pass
    // for 1970.
    int64_t t = -1;
    EXPECT_EQ(ParseCookieDate(c.text, static_cast<int>(strlen(c.text)), &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.seconds) << c.text;
    }
  }
}

TEST(ZCookieJarTest, WellFormedDatesAgreeWithGnuDate) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::mt19937 rng(6265);
  std::vector<std::string> dates;
  for (int i = 0; i < 300; i++) {
    // 1601 to 9999: the first year the parser takes and the last one with four digits.
    int year = 1601 + static_cast<int>(rng() % 8399);
    int month = static_cast<int>(rng() % 12);
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int days = kMonthDays[month] + (month == 1 && leap ? 1 : 0);
    int day = 1 + static_cast<int>(rng() % static_cast<unsigned>(days));
    char buf[64];
    // The weekday name is not checked by either side, so any one will do.
    if (i % 2 == 0) {
      // C++ leaves the order of the rng() arguments open, so compilers may produce different
      // dates. Both parsers read the same string, so the comparison does not depend on it.
      std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[rng() % 7], day, kMonths[month],
                    year, static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
    } else {
      std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %04d", kDays[rng() % 7], kMonths[month], day,
                    static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60), year);
    }
    dates.push_back(buf);
  }
  std::string dir = ztest::MakeTempDir("cookie-dates");
  std::string input;
  // One date a line, so line n of the output answers date n.
  for (const std::string& d : dates) input += d + "\n";
  ASSERT_TRUE(ztest::WriteFile(dir + "/dates", input));
  std::string out;
  // -f takes the dates from the file and %s prints epoch seconds. UTC matters because half of the
  // dates name no zone and would otherwise be read as local time.
  int rc = ztest::RunCommand("TZ=UTC date -u -f " + ztest::ShellQuote(dir + "/dates") + " +%s", &out);
  // Removed before the ASSERT, which would return and leave the directory behind.
  ztest::RemoveTree(dir);
  // A date that the tool rejects gives a non-zero status; going on would pair later lines with the
  // wrong dates.
  ASSERT_EQ(rc, 0);
  std::istringstream lines(out);
  for (const std::string& d : dates) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    int64_t t = 0;
    ASSERT_TRUE(ParseCookieDate(d.data(), static_cast<int>(d.size()), &t)) << d;
    EXPECT_EQ(std::to_string(t), expected) << d;
  }
}

}  // namespace
