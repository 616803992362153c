#include "ZClasses/Net/ZHttp1ResponseParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

using zulvar::ZByteArray;
using zulvar::ZHttp1ResponseParser;
using zulvar::ZString;

namespace {

struct Outcome {
  int state = -1;
  int status = 0;
  std::string reason;
  std::string headers;  // "name=value;" for each header
  std::string body;
  std::string remainder;
};

std::string Str(const ZByteArray& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(b.Size()));
}

Outcome Collect(const ZHttp1ResponseParser& p) {
  Outcome o;
  o.state = p.State();
  o.status = p.Status();
  o.reason = p.Reason().Data();
  for (int i = 0; i < p.HeaderCount(); ++i) {
    o.headers += std::string(p.HeaderName(i).Data()) + "=" + p.HeaderValue(i).Data() + ";";
  }
  o.body = Str(p.Body());
  o.remainder = Str(p.Remainder());
  return o;
}

Outcome FeedWhole(const std::string& in, bool eof) {
  ZHttp1ResponseParser p;
  p.Feed(in.data(), static_cast<uint32_t>(in.size()));
  if (eof) p.FinishAtEof();
  return Collect(p);
}

Outcome FeedBytewise(const std::string& in, bool eof) {
  ZHttp1ResponseParser p;
  for (char c : in) p.Feed(&c, 1);
  if (eof) p.FinishAtEof();
  return Collect(p);
}

constexpr int kOk = ZHttp1ResponseParser::kComplete;
constexpr int kBad = ZHttp1ResponseParser::kFailed;

struct Case {
  const char* name;
  std::string input;
  bool eof;
  int state;
  int status;
  const char* body;
  const char* headers;  // null: not checked
};

// Each case runs fed at once and fed byte by byte; both must agree with the
// expectation.
const Case kCases[] = {
    {"length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, kOk, 200, "hello",
     "Content-Length=5;"},
    {"no reason", "HTTP/1.1 204\r\n\r\n", false, kOk, 204, "", ""},
    {"reason trimmed", "HTTP/1.0 404  Not Found \t\r\nContent-Length: 0\r\n\r\n", false, kOk, 404,
     "", nullptr},
    {"http2 refused", "HTTP/2.0 200 OK\r\n\r\n", false, kBad, 0, "", nullptr},
    {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, kBad, 0, "", nullptr},
    {"status below 100", "HTTP/1.1 099 OK\r\n\r\n", false, kBad, 0, "", nullptr},
    {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx", false, kBad, 200, "",
     nullptr},
    {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", false, kBad, 200, "", nullptr},
    {"204 ignores length", "HTTP/1.1 204 No\r\nContent-Length: 10\r\n\r\n", false, kOk, 204, "",
     nullptr},
    {"repeated equal length", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nabcde", false, kOk,
     200, "abcde", nullptr},
    {"differing length list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nabcde", false, kBad,
     200, "", nullptr},
    {"two differing lengths",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", false, kBad, 200,
     "", nullptr},
    {"length with sign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nabcde", false, kBad, 200,
     "", nullptr},
    {"length too big", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", false, kBad, 200,
     "", nullptr},
    {"gzip then chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
     kOk, 200, "abc", nullptr},
    {"chunked then gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false,
     kBad, 200, "", nullptr},
    {"gzip alone reads to close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxyz", true,
     kOk, 200, "xyz", nullptr},
    {"te without chunked plus length",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nxyz", false, kBad,
     200, "", nullptr},
    {"chunked drops content-length",
     "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nX: y\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\nab\r\n0\r\n\r\n",
     false, kOk, 200, "ab", "X=y;Transfer-Encoding=chunked;"},
    {"chunk extension and trailers",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n"
     "abcdefghijklmnopqrstuvwxyz\r\n0;last\r\nTrailer-One: 1\r\nTrailer-Two: 2\r\n\r\n",
     false, kOk, 200, "abcdefghijklmnopqrstuvwxyz", nullptr},
    {"chunk size then space", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a \r\n", false,
     kBad, 200, "", nullptr},
    {"chunk size missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n", false,
     kBad, 200, "", nullptr},
    {"chunk without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY", false,
     kBad, 200, "", nullptr},
    {"chunk size too big", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n",
     false, kBad, 200, "", nullptr},
    {"close during length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, kBad,
     200, "", nullptr},
    {"close during chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
     true, kBad, 200, "", nullptr},
    {"close ends http/1.0 body", "HTTP/1.0 200 OK\r\n\r\nuntil close", true, kOk, 200,
     "until close", nullptr},
    {"interim response", "HTTP/1.1 100 Continue\r\n\r\n", false, kOk, 100, "",
     nullptr},
    {"bare LF refused", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", false, kBad, 0, "", nullptr},
    {"NUL in header", std::string("HTTP/1.1 200 OK\r\nA: \0b\r\n\r\n", 26), false, kBad, 200, "",
     nullptr},
    {"CR without LF", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", false, kBad, 200, "", nullptr},
};

TEST(ZHttp1ResponseParserTest, WholeAndBytewiseAgree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome whole = FeedWhole(c.input, c.eof);
    Outcome bytes = FeedBytewise(c.input, c.eof);
    EXPECT_EQ(whole.state, c.state);
    EXPECT_EQ(bytes.state, c.state);
    if (c.state == kOk) {
      EXPECT_EQ(whole.status, c.status);
      EXPECT_EQ(whole.body, c.body);
      if (c.headers) EXPECT_EQ(whole.headers, c.headers);
      EXPECT_EQ(bytes.status, whole.status);
      EXPECT_EQ(bytes.reason, whole.reason);
      EXPECT_EQ(bytes.headers, whole.headers);
      EXPECT_EQ(bytes.body, whole.body);
      EXPECT_EQ(bytes.remainder, whole.remainder);
    }
  }
}

TEST(ZHttp1ResponseParserTest, ReasonIsTrimmed) {
  Outcome o = FeedWhole("HTTP/1.0 404  Not Found \t\r\nContent-Length: 0\r\n\r\n", false);
  EXPECT_EQ(o.reason, "Not Found");
  EXPECT_EQ(FeedWhole("HTTP/1.1 204\r\n\r\n", false).reason, "");
}

TEST(ZHttp1ResponseParserTest, RemainderIsTheNextResponse) {
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::string next = "HTTP/1.1 404 N";
  Outcome o = FeedWhole(first + next, false);
  EXPECT_EQ(o.state, kOk);
  EXPECT_EQ(o.body, "ok");
  EXPECT_EQ(o.remainder, next);
}

TEST(ZHttp1ResponseParserTest, HeaderCountLimit) {
  auto build = [](int n) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
    return s + "Content-Length: 0\r\n\r\n";
  };
  EXPECT_EQ(FeedWhole(build(63), false).state, kOk);    // 64 with Content-Length
  EXPECT_EQ(FeedWhole(build(64), false).state, kBad);   // 65
}

TEST(ZHttp1ResponseParserTest, LineLengthLimit) {
  // The header line is exactly 8192 bytes.
  std::string line = "X: " + std::string(8192 - 3, 'a');
  std::string head = "HTTP/1.1 200 OK\r\n" + line;
  std::string tail = "\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(FeedWhole(head + tail, false).state, kOk);
  // With its CR arriving alone, 8193 unparsed bytes wait: refused.
  ZHttp1ResponseParser p;
  p.Feed(head.data(), static_cast<uint32_t>(head.size()));
  p.Feed("\r", 1);
  EXPECT_EQ(p.State(), kBad);
  // One byte longer fails however it arrives.
  std::string longer = "HTTP/1.1 200 OK\r\nX: " + std::string(8192 - 2, 'a') + tail;
  EXPECT_EQ(FeedWhole(longer, false).state, kBad);
}

TEST(ZHttp1ResponseParserTest, TrailerBudget) {
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  std::string trailers;
  // 100 lines of 5000 + 2 bytes: 500200, under 524288.
  for (int i = 0; i < 100; ++i) trailers += "T: " + std::string(4997, 'x') + "\r\n";
  EXPECT_EQ(FeedWhole(head + trailers + "\r\n", false).state, kOk);
  for (int i = 0; i < 5; ++i) trailers += "T: " + std::string(4997, 'x') + "\r\n";
  EXPECT_EQ(FeedWhole(head + trailers + "\r\n", false).state, kBad);
}

TEST(ZHttp1ResponseParserTest, FinalStatesIgnoreFeed) {
  ZHttp1ResponseParser p;
  std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(p.Feed(r.data(), static_cast<uint32_t>(r.size())), r.size());
  EXPECT_EQ(p.Feed("x", 1), 0u);
  EXPECT_EQ(p.Feed(nullptr, 5), 0u);
  ZHttp1ResponseParser bad;
  EXPECT_EQ(bad.Feed("junk\r\n", 6), 0u);
  EXPECT_TRUE(bad.IsFailed());
}

TEST(ZHttp1ResponseParserTest, LargeBodyInPieces) {
  // Past the compaction threshold, so the input moves while parsing.
  std::string body(300000, 'q');
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t off = 0; off < body.size(); off += 1000) {
    char size[16];
    std::snprintf(size, sizeof(size), "%zx\r\n", std::min<size_t>(1000, body.size() - off));
    chunked += size + body.substr(off, 1000) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ZHttp1ResponseParser p;
  for (size_t off = 0; off < chunked.size(); off += 4093) {
    size_t n = std::min<size_t>(4093, chunked.size() - off);
    p.Feed(chunked.data() + off, static_cast<uint32_t>(n));
  }
  ASSERT_TRUE(p.IsComplete());
  EXPECT_EQ(Str(p.Body()), body);
}

}  // namespace
