#include "ZClasses/Http/ZHttpRequestSetup.h"

#include <gtest/gtest.h>

#include <string>

using namespace zulvar;

// The one splitter of a request's URL: what the scheme, the ports, the
// control bytes and the fragment come to. The authority's own rules are
// SplitHttpAuthority's (ZHttpTextTest).
TEST(ZHttpRequestUrl, ParseTable) {
  struct Case {
    const char* url;
    bool parsed;
    bool https;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"http://example.test", true, false, "example.test", 80, "/"},
      {"https://example.test", true, true, "example.test", 443, "/"},
      {"https://example.test:80/a", true, true, "example.test", 80, "/a"},
      {"http://example.test:443/a", true, false, "example.test", 443, "/a"},
      {"http://h/p?q=1#frag", true, false, "h", 80, "/p?q=1"},
      {"https://h?q", true, true, "h", 443, "/?q"},
      {"https://[::1]:8443/x", true, true, "::1", 8443, "/x"},
      {"http://[::1]/", true, false, "::1", 80, "/"},
      // The scheme is matched as written.
      {"HTTP://h/", false, false, "", 0, ""},
      {"Https://h/", false, false, "", 0, ""},
      {"ftp://h/", false, false, "", 0, ""},
      {"//h/", false, false, "", 0, ""},
      {"https:/h/", false, false, "", 0, ""},
      // No control byte, blank or DEL anywhere, the path included.
      {"http://h/a b", false, false, "", 0, ""},
      {"http://h/a\tb", false, false, "", 0, ""},
      {"https://h/\x7F", false, false, "", 0, ""},
      {"http://h/#a b", false, false, "", 0, ""},
      // What the authority refuses: userinfo, port 0, an empty port or host.
      {"http://user:pw@h/", false, false, "", 0, ""},
      {"https://h:0/", false, false, "", 0, ""},
      {"https://h:/", false, false, "", 0, ""},
      {"https:///p", false, false, "", 0, ""},
      {"", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ZHttpRequestUrl u;
    EXPECT_EQ(u.Parse(c.url), c.parsed);
    EXPECT_EQ(u.parsed, c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(u.https, c.https);
    EXPECT_EQ(std::string(u.host.Data()), c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(std::string(u.target.Data()), c.target);
    // The whole text stays for an HTTP proxy's request line.
    EXPECT_EQ(std::string(u.text.Data()), c.url);
  }
  ZHttpRequestUrl none;
  EXPECT_FALSE(none.Parse(nullptr));
}

// A value reused for a redirect's target takes none of the first URL's
// parts along when the second is refused.
TEST(ZHttpRequestUrl, ReparseClearsTheVerdict) {
  ZHttpRequestUrl u;
  ASSERT_TRUE(u.Parse("https://a.test/x"));
  EXPECT_FALSE(u.Parse("http://a.test/ x"));
  EXPECT_FALSE(u.parsed);
  EXPECT_FALSE(u.https);
  ASSERT_TRUE(u.Parse("http://b.test:8080/y"));
  EXPECT_FALSE(u.https);
  EXPECT_EQ(u.port, 8080);
  EXPECT_EQ(std::string(u.host.Data()), "b.test");
}
