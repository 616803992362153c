// Request-target and header text helpers.
#include "ZClasses/Http/ZHttpText.h"

#include <gtest/gtest.h>

#include "ZClasses/Http/ZHttpRequestSetup.h"

#include <string>

#include "HttpTestUtil.h"

using namespace zulvar;
using httptest::S;

namespace {

// One input and what it must split into. For a refused text the host, port and target are
// placeholders that the loop does not compare.
struct AuthorityCase {
  const char* text;
  bool ok;
  const char* host;
  int port;  // -1: not given (the preset 443 stays)
  const char* target;
};

TEST(ZHttpTextTest, SplitHttpAuthority) {
  // One name well past the 255-byte limit and one exactly on it.
  const std::string longName(300, 'a');
  const std::string maxName(255, 'b');
  const AuthorityCase cases[] = {
      {"[2001:db8::1]:444/x", true, "2001:db8::1", 444, "/x"},
      {"[::1]", true, "::1", -1, "/"},
      {"[::1]x", false, "", -1, ""},
      {"[::1", false, "", -1, ""},
      {"[]:80/", false, "", -1, ""},
      {"host:0", false, "", -1, ""},
      {"host:65536", false, "", -1, ""},
      {"host:65535", true, "host", 65535, "/"},
      {"host:", false, "", -1, ""},
      {"host:/x", false, "", -1, ""},
      {":80/x", false, "", -1, ""},
      {"", false, "", -1, ""},
      {"Host.Example/p?q", true, "Host.Example", -1, "/p?q"},
      // The authority ends at '?' and '#' as well as '/': the query is not
      // part of the host, a missing path becomes "/", the fragment goes.
      {"host?q=1", true, "host", -1, "/?q=1"},
      {"host:8080?q", true, "host", 8080, "/?q"},
      {"host#frag", true, "host", -1, "/"},
      {"host/a/b?c#d", true, "host", -1, "/a/b?c"},
      {"[::1]:81?q", true, "::1", 81, "/?q"},
      // Anything after the port digits is refused (was: ignored).
      {"host:81abc", false, "", -1, ""},
      {"host:81 /", false, "", -1, ""},
      // Userinfo is refused: "a:80@b" must not connect to a.
      {"a.example:80@b.example/", false, "", -1, ""},
      {"user@host/", false, "", -1, ""},
      {"host/x@y", true, "host", -1, "/x@y"},
  };
  for (const AuthorityCase& c : cases) {
    // The outputs start with wrong or preset values, so a field the splitter forgets to write
    // shows up. The port is the exception: the caller presets its scheme's default, and it must
    // survive when the text names none.
    ZString host("old");
    bool given = true;
    uint16_t port = 443;
    ZString target("old");
    bool ok = SplitHttpAuthority(c.text, &host, &given, &port, &target);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(S(host), c.host) << c.text;
    // given tells a port that was written out from the preset one; the number alone could not, as
    // "host:443" would also end in 443.
    EXPECT_EQ(given, c.port >= 0) << c.text;
    EXPECT_EQ(port, c.port >= 0 ? c.port : 443) << c.text;
    EXPECT_EQ(S(target), c.target) << c.text;
  }
  // Host names longer than 255 bytes are refused, not cut (a cut name is
  // another host).
  ZString host;
  bool given = false;
  uint16_t port = 80;
  // The target may be null when the caller wants just the host and port.
  EXPECT_FALSE(SplitHttpAuthority((longName + "/x").c_str(), &host, &given, &port, nullptr));
  EXPECT_TRUE(SplitHttpAuthority((maxName + "/x").c_str(), &host, &given, &port, nullptr));
  EXPECT_EQ(host.Length(), 255);
  // A name with a non-ASCII letter becomes its IDNA form.
  ASSERT_TRUE(SplitHttpAuthority("b\xC3\xBC" "cher.example:8443/", &host, &given, &port, nullptr));
  // The literal above is in two pieces because a hex escape takes in all hex digits that follow,
  // and the 'c' of "cher" is one.
  EXPECT_EQ(S(host), "xn--bcher-kva.example");
  EXPECT_EQ(port, 8443);
  EXPECT_FALSE(SplitHttpAuthority("bad\xC3.example/", &host, &given, &port, nullptr));
}

TEST(ZHttpTextTest, ResolveRedirectTarget) {
  // Relative locations resolve against the directory /a/c/, so "../b" gives /a/b and "e" gives
  // /a/c/e. "?z" keeps the path and replaces the query. "//o.example" keeps the scheme but not
  // port 8443, which belonged to the old host.
  const char* base = "https://h.example:8443/a/c/d?x#y";
  const struct {
    const char* location;
    const char* target;
  } cases[] = {
      {"../b", "https://h.example:8443/a/b"},
      {"e#frag", "https://h.example:8443/a/c/e"},
      {"HTTP://Other.Example", "http://Other.Example/"},
      {"//o.example?q", "https://o.example/?q"},
      {"ftp://h/", ""},
      {"mailto:x@y", ""},
      {"http:///nohost", ""},
      {"?z", "https://h.example:8443/a/c/d?z"},
  };
  // An empty result means the location cannot be followed: another scheme, or no host.
  for (const auto& c : cases) EXPECT_EQ(S(ResolveRedirectTarget(base, c.location)), c.target) << c.location;
  EXPECT_EQ(S(ResolveRedirectTarget(nullptr, "/x")), "");
  EXPECT_EQ(S(ResolveRedirectTarget(base, nullptr)), "");
}

TEST(ZHttpTextTest, UpgradeToHttpsUrl) {
  const struct {
    const char* url;
    const char* upgraded;
  } cases[] = {
      {"http://h.example:80/p?q", "https://h.example/p?q"},
      {"http://h.example:81/p", "https://h.example:81/p"},
      {"HTTP://h.example:80", "https://h.example"},
      {"http://h.example:80?q", "https://h.example?q"},
      {"http://:80/", "https://:80/"},  // 3 bytes only: nothing dropped
      {"h.example/x", "https://h.example/x"},
      {"http:/h", "https://http:/h"},
  };
  for (const auto& c : cases) EXPECT_EQ(S(UpgradeToHttpsUrl(c.url)), c.upgraded) << c.url;
  EXPECT_EQ(S(UpgradeToHttpsUrl(nullptr)), "");
}

TEST(ZHttpTextTest, MethodContentTypeAndTokens) {
  EXPECT_TRUE(IsValidMethodAndContentType("GET", nullptr));
  // The punctuation a method token may hold, and a tab, which is allowed in the content type.
  EXPECT_TRUE(IsValidMethodAndContentType("M-SEARCH!#$%&'*+.^_`|~9", "text/plain; charset=utf-8\t"));
  EXPECT_FALSE(IsValidMethodAndContentType("G ET", nullptr));
  EXPECT_FALSE(IsValidMethodAndContentType("", nullptr));
  EXPECT_FALSE(IsValidMethodAndContentType(nullptr, nullptr));
  // A line break in either value would end its line and let the rest pass as a header of its own.
  EXPECT_FALSE(IsValidMethodAndContentType("GET\r\nX: y", nullptr));
  EXPECT_FALSE(IsValidMethodAndContentType("GET", "text/plain\nX-Injected: 1"));
  EXPECT_FALSE(IsValidMethodAndContentType("GET", "a\x7F"));
  // An empty content type is as acceptable as a null one; an empty method is not.
  EXPECT_TRUE(IsValidMethodAndContentType("GET", ""));

  // The names asked for are in lower case with their colon, and the block's lines match in either
  // case.
  ZString block("X-A: 1\r\nAccept: */*\r\nexpect: 100-continue\r\n");
  EXPECT_TRUE(HeaderBlockHasLine(block, "accept:"));
  EXPECT_TRUE(HeaderBlockHasLine(block, "expect:"));
  // "A:" does occur in the block, but inside "X-A:"; a match must begin at the start of a line.
  EXPECT_FALSE(HeaderBlockHasLine(block, "a:"));
  EXPECT_FALSE(HeaderBlockHasLine(ZString("X-Accept: 1"), "accept:"));
  // An empty prefix matches any line, so it asks whether the block has one at all.
  EXPECT_TRUE(HeaderBlockHasLine(block, ""));
  EXPECT_FALSE(HeaderBlockHasLine(ZString(), ""));

  // A token must fill a whole comma-separated element: blanks, tabs and a trailing CR around it
  // are ignored, but "xchunked" does not count. An empty token is never found.
  const struct {
    const char* value;
    const char* token;
    bool has;
  } tokens[] = {
      {"gzip, chunked", "chunked", true}, {"xchunked", "chunked", false}, {"chunkedx", "chunked", false},
      {"Chunked\r", "chunked", true},     {"a,\tCHUNKED ,b", "chunked", true}, {"chunk", "chunked", false},
      {"", "x", false},                   {"close", "", false},
  };
  for (const auto& t : tokens) {
    EXPECT_EQ(HeaderValueHasToken(t.value, static_cast<int>(strlen(t.value)), t.token), t.has) << t.value;
  }
  EXPECT_TRUE(TokenEqualsNoCase("GZip", 4, "gzip"));
  // The given length must equal the token's, so neither a longer text nor a shorter one passes.
  EXPECT_FALSE(TokenEqualsNoCase("gzip2", 5, "gzip"));
  EXPECT_FALSE(TokenEqualsNoCase("gzi", 3, "gzip"));
}

// The opening lines of a request head for each kind of body, and a buffer
// one byte short of any of them reported as too small.
TEST(ZHttpTextTest, FormatHeadStart) {
  const std::string start = "POST /p HTTP/1.1\r\nHost: h:81\r\nUser-Agent: ua\r\n";
  struct Case {
    const char* extra;
    const char* type;
    // -2 is this table's own mark and never reaches SetBody; -1 does and means a length not known,
    // sent as chunked. 5000000000 checks that the length is not cut to 32 bits.
    long long length;  // -2: no body
    // Puts Content-Length before Content-Type. The chunked row sets it too, and there Content-Type
    // still comes first.
    bool lengthFirst;
    const char* connection;
    std::string want;
  } cases[] = {
      {"", nullptr, -2, false, nullptr, start + "Accept: */*\r\nConnection: close\r\n"},
      {"Accept: text/x\r\n", nullptr, -2, false, "keep-alive", start + "Connection: keep-alive\r\n"},
      {"", "text/plain", 7, true, nullptr,
       start + "Accept: */*\r\nContent-Length: 7\r\nContent-Type: text/plain\r\nConnection: close\r\n"},
      {"", "", 7, false, nullptr,
       start + "Accept: */*\r\nContent-Type: application/octet-stream\r\nContent-Length: 7\r\nConnection: close\r\n"},
      {"", "t/u", 5000000000LL, false, nullptr,
       start + "Accept: */*\r\nContent-Type: t/u\r\nContent-Length: 5000000000\r\nConnection: close\r\n"},
      {"", nullptr, -1, true, nullptr,
       start + "Accept: */*\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
               "Connection: close\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ZHttpHeadStart lines("POST", "/p", "h:81", "ua", ZString(c.extra));
    // A null or empty type becomes application/octet-stream.
    if (c.length != -2) lines.SetBody(c.type, c.length, c.lengthFirst);
    // Left alone, the connection field yields "close".
    if (c.connection) lines.connection = c.connection;
    char out[512];
    int n = FormatHeadStart(out, sizeof out, lines);
    ASSERT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), c.want);
    // A result at or above the capacity means the head did not fit. Even capacity n is too small
    // for n characters, so a buffer needs one byte more than the text.
    for (int capacity = 1; capacity <= n; capacity++) EXPECT_GE(FormatHeadStart(out, capacity, lines), capacity);
  }
}

}  // namespace
