/*
 * Checks ZHttp1ResponseParser in its two readings. The strict one takes input through Feed and
 * keeps the body itself; the client one is switched on by SetClientReading, pauses at kHeadReady
 * until BeginBody is called, and passes the body to a sink. In both, FinishAtEof reports the end
 * of the connection. Tables of messages run once in one piece and once byte by byte, because the
 * result must not depend on how the input was cut. Separate tests cover the limits and the two
 * lenient line readers.
 */
#include "ZClasses/Net/ZHttp1ResponseParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// Built from pointer and size, so a NUL byte inside the data does not cut the text short.
std::string Str(const ZByteArray& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(b.Size()));
}

// Copies everything out of the parser, so the result outlives the local parser in the functions
// below.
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
  // Only the end of the connection completes a body that has neither a length nor chunks; the same
  // call turns an unfinished length or chunked body into a failure.
  if (eof) p.FinishAtEof();
  return Collect(p);
}

Outcome FeedBytewise(const std::string& in, bool eof) {
  ZHttp1ResponseParser p;
  // With one byte per call, the parser has to hold on to partial lines, sizes and line ends
  // between calls.
  for (char c : in) p.Feed(&c, 1);
  if (eof) p.FinishAtEof();
  return Collect(p);
}

constexpr int kOk = ZHttp1ResponseParser::kComplete;
constexpr int kBad = ZHttp1ResponseParser::kFailed;

// One message and what the strict reading must make of it. Sizes are tried at the edge of a signed
// 32-bit integer: 2147483648 as a length and 80000000 in hex as a chunk size are both 2^31, one
// past the maximum, and both fail.
struct Case {
  const char* name;
  // A std::string rather than a C string, so that the NUL row can give its length of 26 and keep
  // the bytes after the NUL.
  std::string input;
  bool eof;
  int state;
  // Status, body and headers are compared only for rows that end in kOk; in failing rows they are
  // not checked.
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
    // After a failure only the state has to match, since the two runs may have got a different
    // distance before stopping.
    if (c.state == kOk) {
      EXPECT_EQ(whole.status, c.status);
      EXPECT_EQ(whole.body, c.body);
      // An empty string is a real expectation, namely no headers at all; only null skips the
      // check.
      if (c.headers) {
        EXPECT_EQ(whole.headers, c.headers);
      }
      EXPECT_EQ(bytes.status, whole.status);
      EXPECT_EQ(bytes.reason, whole.reason);
      EXPECT_EQ(bytes.headers, whole.headers);
      EXPECT_EQ(bytes.body, whole.body);
      // The completing rows carry nothing after their message. If they did, the bytewise run would
      // have the extra bytes refused by Feed, and the two remainders would differ.
      EXPECT_EQ(bytes.remainder, whole.remainder);
    }
  }
}

TEST(ZHttp1ResponseParserTest, ReasonIsTrimmed) {
  Outcome o = FeedWhole("HTTP/1.0 404  Not Found \t\r\nContent-Length: 0\r\n\r\n", false);
  // Blanks are cut at both ends only; the one between the words stays.
  EXPECT_EQ(o.reason, "Not Found");
  EXPECT_EQ(FeedWhole("HTTP/1.1 204\r\n\r\n", false).reason, "");
}

TEST(ZHttp1ResponseParserTest, RemainderIsTheNextResponse) {
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::string next = "HTTP/1.1 404 N";
  // Both parts go in with one Feed. The parser stops after the two body bytes and hands back the
  // rest unparsed, even though it is only a fragment of a status line.
  Outcome o = FeedWhole(first + next, false);
  EXPECT_EQ(o.state, kOk);
  EXPECT_EQ(o.body, "ok");
  EXPECT_EQ(o.remainder, next);
}

TEST(ZHttp1ResponseParserTest, HeaderCountLimit) {
  // Produces n headers plus Content-Length, so the total is n + 1.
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
  // The line is left without its CRLF here, so that the end can arrive together with it in one run
  // and separately in the other.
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
  // Now 105 lines of 5002 bytes make 525210, just over the budget.
  for (int i = 0; i < 5; ++i) trailers += "T: " + std::string(4997, 'x') + "\r\n";
  EXPECT_EQ(FeedWhole(head + trailers + "\r\n", false).state, kBad);
}

TEST(ZHttp1ResponseParserTest, FinalStatesIgnoreFeed) {
  ZHttp1ResponseParser p;
  std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // Feed returns the number of bytes it took, here the whole message.
  EXPECT_EQ(p.Feed(r.data(), static_cast<uint32_t>(r.size())), r.size());
  EXPECT_EQ(p.Feed("x", 1), 0u);
  // The parser is already complete, so the null pointer is not read.
  EXPECT_EQ(p.Feed(nullptr, 5), 0u);
  ZHttp1ResponseParser bad;
  // The line fails as a status line, and none of its bytes are reported as taken.
  EXPECT_EQ(bad.Feed("junk\r\n", 6), 0u);
  EXPECT_TRUE(bad.IsFailed());
}

TEST(ZHttp1ResponseParserTest, LargeBodyInPieces) {
  // Past the compaction threshold, so the input moves while parsing.
  std::string body(300000, 'q');
  // Changes every seventh byte so that a lost, repeated or shifted stretch shows up; a body of
  // equal letters would hide a shift.
  for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t off = 0; off < body.size(); off += 1000) {
    char size[16];
    // A full chunk gives "3e8", which is 1000 in hex; sizes go on the wire without a prefix.
    std::snprintf(size, sizeof(size), "%zx\r\n", std::min<size_t>(1000, body.size() - off));
    chunked += size + body.substr(off, 1000) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ZHttp1ResponseParser p;
  // A full chunk takes 5 + 1000 + 2 = 1007 bytes with its framing, so cuts at every 4093 bytes
  // drift through the chunks and also fall inside size lines and line ends.
  for (size_t off = 0; off < chunked.size(); off += 4093) {
    size_t n = std::min<size_t>(4093, chunked.size() - off);
    p.Feed(chunked.data() + off, static_cast<uint32_t>(n));
  }
  ASSERT_TRUE(p.IsComplete());
  EXPECT_EQ(Str(p.Body()), body);
}

// The client's reading: the same message fed at once and byte by byte, the
// body through a sink, BeginBody called once the head is read.
struct ClientRun {
  int state = -1;
  // The value of FailReason; the tests compare it only when the state is kFailed.
  int fault = 0;
  int status = 0;
  std::string head;
  std::string body;
  std::string remainder;
};

// The sink may be called many times for one body, so each piece is appended in order of arrival.
bool CollectBody(void* context, const uint8_t* data, uint32_t len) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), len);
  return true;
}

// Feeds the input in steps of the given size, which must be above zero or the loop would not
// advance. The whole input is fed in one step by passing its own length.
ClientRun RunClient(const std::string& in, size_t piece, bool noBody, int64_t maxHead, int64_t maxBody,
                    bool eof) {
  ZHttp1ResponseParser p;
  ClientRun o;
  // Set before the first Feed, so that the first line is already read under the client rules.
  p.SetClientReading(maxHead);
  // The parser keeps a pointer to o.body, so o has to stay in place while input is being fed.
  p.SetBodySink(CollectBody, &o.body);
  for (size_t off = 0; off < in.size(); off += piece) {
    p.Feed(in.data() + off, static_cast<uint32_t>(std::min(piece, in.size() - off)));
    // The parser waits at kHeadReady for the caller to say whether a body follows. When everything
    // came in one Feed there is no later call, so BeginBody itself has to read the body bytes
    // already held.
    if (p.State() == ZHttp1ResponseParser::kHeadReady) p.BeginBody(noBody, maxBody);
  }
  if (eof) p.FinishAtEof();
  o.state = p.State();
  o.fault = p.FailReason();
  o.status = p.Status();
  o.head = Str(p.Head());
  o.remainder = Str(p.Remainder());
  return o;
}

constexpr int kHeadTooLarge = ZHttp1ResponseParser::kHeadTooLarge;
constexpr int kBodyTooLarge = ZHttp1ResponseParser::kBodyTooLarge;
constexpr int kBadLength = ZHttp1ResponseParser::kBadLength;
constexpr int kFraming = ZHttp1ResponseParser::kBadFraming;

struct ClientCase {
  const char* name;
  std::string input;
  // Set for the answer to a HEAD request, which may announce a length but carries no body.
  bool noBody;
  // Covers more than the final head: skipped interim heads count against it, and trailers are held
  // to it as well.
  int64_t maxHead;
  // Zero means no limit, as the completing rows with a body show.
  int64_t maxBody;
  bool eof;
  // Not necessarily a final state: the row announcing 4294967296 bytes delivers two and has to
  // remain in kLengthBody.
  int state;
  int fault;  // when failed
  // Compared even for failed rows. It is 0 when the failure comes before a final head was
  // accepted, and 200 when the head was fine and the length, framing or body failed.
  int status;
  const char* body;
  const char* remainder;
};

// The same input can end differently than in the strict table. Folded lines and a blank before the
// colon are kept here, "HTTP/2 404" gives a status, and 100 Continue is skipped instead of
// completing. A length list such as "3, 3" goes the other way: refused here, while the strict
// reading accepts "5, 5". With a body limit of 5, a first chunk of 3 leaves 2, so the second chunk
// of 3 is refused and only "abc" is delivered.
const ClientCase kClientCases[] = {
    {"interim heads skipped",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokNEXT",
     false, 65536, 0, false, kOk, 0, 200, "ok", "NEXT"},
    {"101 is final and bodiless", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nraw", false, 65536, 0, false, kOk, 0,
     101, "", "raw"},
    {"204 and 304 bodiless", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, 65536, 0, false, kOk,
     0, 304, "", ""},
    {"HEAD answer bodiless", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 65536, 0, false, kOk, 0, 200, "",
     ""},
    {"lenient lines kept",
     "HTTP/1.1 200 whatever\r\nno colon\r\nA : b\r\n c\r\nN: " + std::string(1, '\0') +
         "x\nz\r\nContent-Length: 1\r\n\r\nx",
     false, 65536, 0, false, kOk, 0, 200, "x", ""},
    {"status from the first token", "HTTP/2 404\r\n\r\n", false, 65536, 0, true, kOk, 0, 404, "", ""},
    {"four-digit status refused", "HTTP/1.1 2000 OK\r\n\r\n", false, 65536, 0, false, kBad, kFraming, 0, "", ""},
    {"chunked anywhere in the value",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: x-CHUNKED-y\r\n\r\n3 ;e=1\r\nabc\r\n0\r\n\r\nN", false, 65536, 0, false,
     kOk, 0, 200, "abc", "N"},
    {"chunked wins over a length",
     "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", false, 65536, 0,
     false, kOk, 0, 200, "a", ""},
    {"length with blanks", "HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabc", false, 65536, 0, false, kOk, 0, 200,
     "abc", ""},
    {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", false, 65536, 0,
     false, kBad, kBadLength, 200, "", ""},
    {"length list is not a length", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", false, 65536, 0, false, kBad,
     kBadLength, 200, "", ""},
    {"length past int32 with a sink", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nab", false, 65536, 0,
     false, ZHttp1ResponseParser::kLengthBody, 0, 200, "ab", ""},
    {"trailers dropped",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nT: 1\r\nU: 2\r\n\r\nNEXT", false, 65536, 0,
     false, kOk, 0, 200, "ab", "NEXT"},
    {"chunk data without CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY", false, 65536, 0,
     false, kBad, kFraming, 200, "ab", ""},
    {"chunk size past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFE\r\n", false, 65536, 0,
     false, kBad, kFraming, 200, "", ""},
    {"size line too long",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1030, 'e') + "\r\na\r\n0\r\n\r\n", false,
     65536, 0, false, kBad, kFraming, 200, "", ""},
    {"close ends the body", "HTTP/1.0 200 OK\r\n\r\nto the end", false, 65536, 0, true, kOk, 0, 200, "to the end", ""},
    {"close inside chunked fails", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, 65536, 0,
     true, kBad, kFraming, 200, "ab", ""},
    // 26 + 35 bytes of heads: the second ends past a budget of 60.
    {"interim heads count against the head budget",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 60, 0, false, kBad,
     kHeadTooLarge, 0, "", ""},
    {"head without end past the budget", "HTTP/1.1 200 OK\r\nX: " + std::string(80, 'x'), false, 60, 0, false, kBad,
     kHeadTooLarge, 0, "", ""},
    {"trailers past the budget",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(100, 't') + "\r\n", false, 90, 0,
     false, kBad, kHeadTooLarge, 200, "", ""},
    {"trailers past the budget, ended",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(100, 't') + "\r\n\r\n", false, 90,
     0, false, kBad, kHeadTooLarge, 200, "", ""},
    {"announced length over the body limit", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef", false, 65536, 5,
     false, kBad, kBodyTooLarge, 200, "", ""},
    {"chunk over what the limit leaves",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", false, 65536, 5, false,
     kBad, kBodyTooLarge, 200, "abc", ""},
    {"close-delimited body over the limit", "HTTP/1.0 200 OK\r\n\r\nabcdef", false, 65536, 5, true, kBad,
     kBodyTooLarge, 200, "", ""},
};

TEST(ZHttp1ResponseParserTest, ClientReading) {
  for (const ClientCase& c : kClientCases) {
    SCOPED_TRACE(c.name);
    ClientRun whole = RunClient(c.input, c.input.size(), c.noBody, c.maxHead, c.maxBody, c.eof);
    ClientRun bytes = RunClient(c.input, 1, c.noBody, c.maxHead, c.maxBody, c.eof);
    EXPECT_EQ(whole.state, c.state);
    EXPECT_EQ(bytes.state, c.state);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(bytes.status, c.status);
    // Failed rows are compared by state, status and fault only; their body, head and remainder
    // columns are not checked.
    if (c.state == kBad) {
      EXPECT_EQ(whole.fault, c.fault);
      EXPECT_EQ(bytes.fault, c.fault);
      continue;
    }
    EXPECT_EQ(whole.body, c.body);
    EXPECT_EQ(bytes.body, c.body);
    // Fed byte by byte, what follows the message is refused by Feed.
    EXPECT_EQ(whole.remainder, c.remainder);
    // The head has no column of its own in the table, so the two runs are compared with each
    // other.
    EXPECT_EQ(bytes.head, whole.head);
  }
}

TEST(ZHttp1ResponseParserTest, ClientHeadIsTheFinalOne) {
  // Steps of 7 bytes cut across the border between the interim and the final head. The answer has
  // no length, so it is the end of input that completes it.
  ClientRun o = RunClient("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n", 7, false, 65536, 0, true);
  // The interim head is gone, and the text stops before the CRLF of the last header line and the
  // blank line after it.
  EXPECT_EQ(o.head, "HTTP/1.1 200 OK\r\nA: b");
  EXPECT_EQ(o.state, kOk);
}

TEST(ZHttp1ResponseParserTest, LenientStatusLines) {
  struct Case {
    const char* line;
    // -1 stands for no status. Exactly three digits must follow the first blank: "200OK" passes
    // because the fourth character is not a digit, while "2000" and a second blank before the
    // number are refused.
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200}, {"HTTP/1.0 404", 404},    {"HTTP/1.1 200OK", 200}, {"HTTP/1.1", -1},
      {"HTTP/1.1 ", -1},        {"HTTP/1.1 20 OK", -1},   {"HTTP/1.1 2000 OK", -1}, {"HTTP/1.1  200 OK", -1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(zulvar::ReadLenientStatus(k.line, static_cast<int>(std::strlen(k.line))), k.status) << k.line;
  }
}

TEST(ZHttp1ResponseParserTest, LenientChunkSizeLines) {
  struct Case {
    const char* line;
    bool ok;
    // The largest accepted size is 0x7FFFFFFD, or 2147483645, and one more is refused. Blanks may
    // follow the digits, but more digits after a blank, a sign or an "0x" prefix make the line
    // invalid.
    int64_t size;
  } cases[] = {
      {"1a", true, 26},       {"1A \t", true, 26},       {"ff;name=v", true, 255}, {"0", true, 0},
      {"7ffffffd", true, 0x7FFFFFFD}, {"7ffffffe", false, 0}, {"", false, 0},       {"; x", false, 0},
      {"1 2", false, 0},      {"-1", false, 0},          {"0x10", false, 0},
  };
  for (const Case& k : cases) {
    // Starts at a value that no row expects, so a success that leaves the size unwritten is
    // caught, even in the row for size 0.
    int64_t size = -1;
    int length = static_cast<int>(std::strlen(k.line));
    EXPECT_EQ(zulvar::ReadLenientChunkSize(k.line, length, ZHttp1ResponseParser::kClientMaxChunkSize, &size), k.ok)
        << k.line;
    // For refused lines only the return value is checked, not what is left in size.
    if (k.ok) {
      EXPECT_EQ(size, k.size) << k.line;
    }
  }
}

}  // namespace
