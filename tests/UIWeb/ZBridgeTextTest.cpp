/*
 * Pins down the text helpers between page and shell with small tables of inputs and exact results.
 * Malformed input has a defined outcome too: a false return, an empty or partial string, or -1.
 */
#include <gtest/gtest.h>

#include "ZulvarUI/UIWeb/ZBridgeText.h"
#include "ZulvarUI/UIWeb/ZWindowHost.h"

using namespace zulvar;

TEST(BridgeText, FindsOnlyTopLevelMembers) {
  int pos = -1;
  EXPECT_FALSE(FindTopLevelJsonKey("{\"x\":{\"t\":\"req\"}}", "t", &pos));
  EXPECT_FALSE(FindTopLevelJsonKey("{\"a\":\"t\"}", "t", &pos));  // a value, not a key
  EXPECT_TRUE(FindTopLevelJsonKey("{\"x\":[{\"t\":1}], \"t\" : \"req\"}", "t", &pos));
  // The position lies just past the colon, 21 here, so the space before the value is still
  // included and a caller has to skip it.
  EXPECT_EQ(std::string("{\"x\":[{\"t\":1}], \"t\" : \"req\"}").substr(pos), " \"req\"}");
  // A name counts as a key only when a colon follows it.
  EXPECT_FALSE(FindTopLevelJsonKey("{\"t\"}", "t", &pos));
  EXPECT_FALSE(FindTopLevelJsonKey("{\"te\":1}", "t", &pos));
}

// A surrogate pair joins into one character: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, four UTF-8 bytes.
TEST(BridgeText, DecodesTopLevelStrings) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"{\"m\":\"db.execute\"}", "db.execute"},
      {"{\"m\":\"a\\\"b\\\\c\\/d\\n\"}", "a\"b\\c/d\n"},
      {"{\"m\":\"\\u00e9\"}", "\xC3\xA9"},                   // two-byte character
      {"{\"m\":\"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80"},   // surrogate pair
      {"{\"m\":\"\\ud83dx\"}", "\xED\xA0\xBDx"},            // lone surrogate, own value
      {"{\"m\":\"\\uzz\"}", "uzz"},                          // not four hex digits
      {"{\"m\":\"a\\u0000b\"}", "ab"},                       // code point 0 adds nothing
      {"{\"m\":\"open", "open"},                             // unterminated
      {"{\"m\":5}", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    // The comparison stops at a NUL, so a stored code point 0 would read as "a" and fail against
    // "ab".
    EXPECT_STREQ(GetTopLevelJsonString(c.json, "m").Data(), c.want) << c.json;
  }
}

// The host must match in full, and a colon after it needs a port: 65535 passes, while 0, 65536 and
// an empty port are refused.
TEST(BridgeText, TrustedUrls) {
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"", true},
      {"about:blank", true},
      {"FILE:///home/u/web/index.html", true},
      {"zulvar://x", true},
      {"http://localhost:8080/path?q=1", true},
      {"HTTPS://[::1]/", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:65535/", true},
      {"http://localhost.evil.com/", false},
      {"http://user@localhost/", false},
      {"http://localhost:0/", false},
      {"http://localhost:/", false},
      {"http://localhost:123456/", false},
      {"http://localhost:65536/", false},
      {"http://[::1]x:80/", false},
      {"http://[::1/", false},
      {"http:///", false},
      {"https://example.com/", false},
      {"data:text/html,<b>x</b>", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTrustedUrl(c.url), c.trusted) << c.url;
  EXPECT_TRUE(IsTrustedUrl(nullptr));
}

// The match is on compact JSON: one space after the colon already yields -1.
TEST(BridgeText, EdgeNames) {
  struct Case {
    const char* args;
    int edge;
  } cases[] = {
      {"{\"edge\":\"l\"}", 1}, {"{\"edge\":\"tl\"}", 5}, {"{\"edge\":\"br\"}", 8},
      {"{\"edge\": \"l\"}", -1}, {"{\"edge\":\"left\"}", -1}, {"{}", -1}, {"{\"edge\":\"\"}", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEdgeName(c.args), c.edge) << c.args;
}
