// The response-head parsers on their own: status lines, chunk-size lines,
// Content-Length forms, the header cuts, and ZGrowBuffer's growth.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Http/HttpClientHarness.h"
#include "ZClasses/Http/ZHttpResponseHead.h"

using namespace zulvar;
using httptest::Str;

namespace {

TEST(HttpResponseHead, ContentLengthAndCuts) {
  struct Case {
    std::string lines;
    // -1 stands both for no Content-Length and for a refused one; the bad flag tells them apart.
    int64_t length;
    bool bad;
  } cases[] = {
      {"Content-Length:  42 ", 42, false},
      {"content-length: 42\r\nContent-Length: 42", 42, false},
      {"Content-Length: 42\r\nContent-Length: 43", -1, true},
      {"Content-Length: 4 2", -1, true},
      {"Content-Length:", -1, true},
      {"Content-Length: 99999999999999999999", -1, true},
      {"Content-Length: 9223372036854775807", INT64_MAX, false},
      {"X-Other: 1", -1, false},
  };
  // Equal duplicates count as one value, while 42 followed by 43 is bad. INT64_MAX still fits, and
  // the 20-digit number must be refused, not wrapped.
  for (const Case& k : cases) {
    ZHttpResponse r;
    bool bad = false;
    ParseResponseHeaders(k.lines.data(), static_cast<int>(k.lines.size()), &r, &bad);
    EXPECT_EQ(r.contentLength, k.length) << k.lines;
    EXPECT_EQ(bad, k.bad) << k.lines;
  }
  // Values longer than the parser keeps: 200 bytes of type are cut to 127, 40 of encoding to 31.
  std::string longType = "Content-Type: " + std::string(200, 't') + "\r\nContent-Encoding: " + std::string(40, 'e') +
                         "\r\nServer:\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nTransfer-Encoding: gzip, CHUNKED";
  ZHttpResponse r;
  r.server = "kept";
  bool bad = false;
  ParseResponseHeaders(longType.data(), static_cast<int>(longType.size()), &r, &bad);
  EXPECT_EQ(r.contentType.Length(), 127);
  EXPECT_EQ(r.contentEncoding.Length(), 31);
  EXPECT_EQ(Str(r.server), "kept");  // an empty value changes nothing
  // Of two Set-Cookie lines the last one stays.
  EXPECT_EQ(Str(r.setCookie), "b=2");
  // The coding is found without regard to case and behind another one in the list.
  EXPECT_EQ(r.chunked, 1);
}

TEST(HttpResponseHead, HeaderPrefix) {
  EXPECT_TRUE(HasHeaderPrefix("content-TYPE: x", 15, "Content-Type:"));
  EXPECT_FALSE(HasHeaderPrefix("Content-Typ", 11, "Content-Type:"));
  ZHttpResponse r;
  // X-A is a prefix of X-AB, so a lookup must compare the whole name. With two X-AB lines the
  // first one wins, unlike setCookie above.
  r.rawHeaders = "X-A:  \tone\r\nX-AB: two\r\nx-ab: three";
  ZString v;
  r.FindHeader(&v, "x-ab");
  EXPECT_EQ(Str(v), "two");
  r.FindHeader(&v, "X-A");
  EXPECT_EQ(Str(v), "one");
  r.FindHeader(&v, "X-None");
  // A missing header empties v, which still held "one" from the lookup before.
  EXPECT_EQ(v.Length(), 0);
}

TEST(HttpResponseHead, GrowBuffer) {
  ZGrowBuffer b;
  EXPECT_TRUE(b.Append("x", 0));
  // Appending nothing allocates nothing.
  EXPECT_EQ(b.capacity, 0);
  EXPECT_TRUE(b.Append("x", 1));
  EXPECT_EQ(b.capacity, 1024);
  std::string more(1500, 'y');
  EXPECT_TRUE(b.Append(more.data(), static_cast<int>(more.size())));
  // 1 + 1500 = 1501 bytes no longer fit in 1024, so the capacity doubles to 2048.
  EXPECT_EQ(b.capacity, 2048);
  EXPECT_EQ(b.size, 1501);
  EXPECT_EQ(b.data[1500], 'y');
  // A size past 0x7FFFFFFF is refused before anything is allocated.
  EXPECT_FALSE(b.Reserve(0x7FFFFFFFLL));
  // The refused Reserve leaves the contents as they were.
  EXPECT_EQ(b.size, 1501);
  // Drops bytes from the front: 1501 - 1000 = 501 remain, and the leading 'x' is among those gone.
  b.Consume(1000);
  EXPECT_EQ(b.size, 501);
  EXPECT_EQ(b.data[0], 'y');
}

}  // namespace
