// The head of the HTTP database clients: the percent-encoder families, the
// JSON escapes, the path-name check, and the request-and-check operations
// against a scripted HTTP peer.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ZClasses/DB/Http/ZRestClient.h"
#include "support/ZHttpPeer.h"
#include "support/ZScriptedPeer.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

ZString Z(const std::string& s) { return ZString(s.data(), static_cast<int>(s.size())); }
std::string S(const ZString& z) { return std::string(z.Data(), z.Length()); }

}  // namespace

TEST(RestText, EncoderFamilies) {
  const std::string nul("a\0b", 3);
  struct Case {
    std::string in;
    std::string segment, query, service, bucket, keyNulRefused, keyNulKept;
  } cases[] = {
      {"", "", "", "", "", "", ""},
      {".", "%2E", ".", "", "", "", ""},
      {"..", "%2E%2E", "..", "", "", "", ""},
      {"...", "...", "...", "...", "...", "...", "..."},
      {"a b/c", "a%20b%2Fc", "a%20b%2Fc", "a%20b%2Fc", "a%20b%2Fc", "a%20b/c", "a%20b/c"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"~x_y-z.1", "~x_y-z.1", "~x_y-z.1", "~x_y-z.1", "~x_y-z.1", "~x_y-z.1", "~x_y-z.1"},
      {"a=b&c", "a%3Db%26c", "a%3Db%26c", "a%3Db%26c", "a%3Db%26c", "a%3Db%26c", "a%3Db%26c"},
      {nul, "a%00b", "a%00b", "a%00b", "", "", "a%00b"},
      {"/a/b c", "%2Fa%2Fb%20c", "%2Fa%2Fb%20c", "%2Fa%2Fb%20c", "%2Fa%2Fb%20c", "/a/b%20c", "/a/b%20c"},
      {"a/../b", "a%2F..%2Fb", "a%2F..%2Fb", "a%2F..%2Fb", "a%2F..%2Fb", "", ""},
      {"a/.../b", "a%2F...%2Fb", "a%2F...%2Fb", "a%2F...%2Fb", "a%2F...%2Fb", "a/.../b", "a/.../b"},
      {"/", "%2F", "%2F", "%2F", "%2F", "/", "/"},
      {"a//b/", "a%2F%2Fb%2F", "a%2F%2Fb%2F", "a%2F%2Fb%2F", "a%2F%2Fb%2F", "a//b/", "a//b/"},
      {"./x", ".%2Fx", ".%2Fx", ".%2Fx", ".%2Fx", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(S(EncodePathSegment(Z(c.in))), c.segment) << c.in;
    EXPECT_EQ(S(EncodeQueryValue(Z(c.in))), c.query) << c.in;
    EXPECT_EQ(S(EncodeServiceName(Z(c.in))), c.service) << c.in;
    EXPECT_EQ(S(EncodeBucketName(Z(c.in))), c.bucket) << c.in;
    EXPECT_EQ(S(EncodeKeyPath(Z(c.in), true)), c.keyNulRefused) << c.in;
    EXPECT_EQ(S(EncodeKeyPath(Z(c.in), false)), c.keyNulKept) << c.in;
  }
}

TEST(RestText, PercentEncodingMatchesPython) {
  // 300 random byte strings (all 256 byte values), encoded by us and by
  // urllib.parse.quote with the unreserved set as safe.
  std::mt19937 rng(7);
  std::string dir = ztest::MakeTempDir("rest_quote");
  std::string input, expected;
  for (int i = 0; i < 300; i++) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; k++) s += static_cast<char>(rng() % 256);
    if (s == "." || s == "..") continue;
    std::string hex;
    for (unsigned char c : s) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    input += hex + "\n";
    expected += S(EncodePathSegment(Z(s))) + "\n";
  }
  ztest::WriteFile(dir + "/in.txt", input);
  std::string out;
  ASSERT_EQ(ztest::RunCommand(ztest::ShellQuote(ztest::Python()) +
                                  " -c 'import sys,urllib.parse\n"
                                  "for l in open(sys.argv[1]): print(urllib.parse.quote(bytes.fromhex(l.strip()), "
                                  "safe=\"-._~\"))' " +
                                  ztest::ShellQuote(dir + "/in.txt"),
                              &out),
            0);
  EXPECT_EQ(out, expected);
  ztest::RemoveTree(dir);
}

TEST(RestText, PathNameCheckAndJsonEscapes) {
  EXPECT_FALSE(IsSafePathSegment(Z("")));
  EXPECT_FALSE(IsSafePathSegment(Z(".")));
  EXPECT_FALSE(IsSafePathSegment(Z("..")));
  EXPECT_FALSE(IsSafePathSegment(Z(std::string("a\0b", 3))));
  EXPECT_TRUE(IsSafePathSegment(Z("...")));
  EXPECT_TRUE(IsSafePathSegment(Z("a/b")));

  std::string in = std::string("\"\\\b\t\n\f\r\x1b\x7f\xc3\xa9", 11);
  EXPECT_EQ(S(EscapeJsonString(Z(in))), "\\\"\\\\\\b\\t\\n\\f\\r\\u001b\x7f\xc3\xa9");
  EXPECT_EQ(S(EscapeJsonStringUpperHex(Z(in))), "\\\"\\\\\\b\\t\\n\\f\\r\\u001B\x7f\xc3\xa9");
  EXPECT_EQ(S(EscapeJsonStringPlain(Z(in))), "\\\"\\\\\\u0008\\t\\n\\u000c\\r\\u001b\x7f\xc3\xa9");
}

TEST(RestClient, RequestAndCheckOperations) {
  ztest::HttpPeer peer;
  peer.On("GET", "/empty", 204, "")
      .On("GET", "/ok", 200, "body")
      .On("POST", "/bad", 400, R"({"error":"x"})")
      .On("POST", "/bad-empty", 400, "")
      .On("DELETE", "/gone", 404, "nope")
      .On("PUT", "/doc", 201, R"({"ok":true})")
      .On("GET", "/version", 200, "1.2.3");
  ASSERT_TRUE(peer.Start());
  ZRestClient c;
  ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
  EXPECT_EQ(S(c.GetChecked(ZString("/empty"))), "");
  EXPECT_EQ(S(c.LastError()), "");
  EXPECT_EQ(S(c.GetChecked(ZString("/ok"))), "body");
  EXPECT_EQ(S(c.PostJsonCheckedDetail(ZString("/bad"), ZString("{}"))), "");
  EXPECT_EQ(S(c.LastError()), R"(HTTP 400: {"error":"x"})");
  EXPECT_EQ(S(c.PostJsonCheckedDetail(ZString("/bad-empty"), ZString(""))), "");
  EXPECT_EQ(S(c.LastError()), "HTTP 400");
  EXPECT_FALSE(c.DeleteChecked(ZString("/gone")));
  EXPECT_EQ(S(c.LastError()), "HTTP 404");
  EXPECT_EQ(S(c.PutJsonChecked(ZString("/doc"), ZString(R"({"a":1})"))), R"({"ok":true})");
  EXPECT_EQ(S(c.GetCheckedClearError(ZString("/ok"))), "body");
  EXPECT_EQ(S(c.LastError()), "");
  EXPECT_EQ(S(c.GetVersion()), "1.2.3");
  EXPECT_TRUE(c.CheckStatus(299, "PutDoc"));
  EXPECT_FALSE(c.CheckStatus(300, "PutDoc"));
  EXPECT_EQ(S(c.LastError()), "PutDoc: HTTP 300");

  std::vector<ztest::HttpPeerRequest> seen = peer.Requests();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[5].method, "PUT");
  EXPECT_EQ(seen[5].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[5].body, R"({"a":1})");
  // An empty JSON text goes out with a zero length and no content type.
  EXPECT_EQ(seen[3].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[3].HasHeader("Content-Type"));
}

TEST(RestClient, ConnectFailureAndAuthorization) {
  ZRestClient refused;
  ztest::RefusingPort closed;
  int port = closed.Port();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(refused.Connect(ZString("127.0.0.1"), port, 2000));
  EXPECT_EQ(S(refused.LastError()), "connect failed (DNS/timeout/connect)");

  ztest::HttpPeer peer;
  peer.On("GET", "/", 200, "x", ztest::HttpPeer::kPrefix);
  ASSERT_TRUE(peer.Start());
  ZRestClient c;
  ASSERT_TRUE(c.Connect(ZString("127.0.0.1"), peer.Port(), 5000));
  c.SetBasicAuth(ZString("user"), ZString("pa:ss"));
  c.GetChecked(ZString("/a"));
  c.SetBearerToken(ZString("tok\x01"));  // refused: the Basic header stays
  c.GetChecked(ZString("/b"));
  c.SetBearerToken(ZString("tok"));
  c.GetChecked(ZString("/c"));
  std::vector<ztest::HttpPeerRequest> seen = peer.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(seen[1].Header("Authorization"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(seen[2].Header("Authorization"), "Bearer tok");
}
