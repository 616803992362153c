// The HTTP/2 connection engine alone: server frames made by python3-hyperframe
// and python3-hpack at test time are fed in, and the client's output is read
// back by the same libraries.
#include "ZClasses/Http/ZHttp2Connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Http/Http2RequestFields.h"
#include "Http/HttpTestUtil.h"

using namespace zulvar;
using httptest::Hex;
using httptest::Unhex;

namespace {

std::string Script() { return ztest::ReadFile(ztest::TestScript("Http/h2_frames.py")); }

// One frame (as bytes) per expression line.
std::vector<std::string> Frames(const std::string& lines) {
  std::vector<std::string> out;
  for (const std::string& hex : httptest::PythonLines(Script(), lines)) out.push_back(Unhex(hex));
  return out;
}

// The client's output, one line per frame as h2_frames.py parse prints it
// (and the decoder's table names last when withTable).
std::vector<std::string> Parse(const std::string& bytes, bool withTable = false) {
  ztest::TempDir dir("h2parse");
  ztest::WriteFile(dir.File("p.py"), Script());
  ztest::WriteFile(dir.File("in"), Hex(bytes));
  std::string out;
  int rc = ztest::RunCommand(ztest::Python() + " " + ztest::ShellQuote(dir.File("p.py")) + " parse < " +
                                 ztest::ShellQuote(dir.File("in")),
                             &out);
  EXPECT_EQ(rc, 0);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  if (!withTable && !lines.empty()) lines.pop_back();
  return lines;
}

std::string Drain(ZHttp2Connection* c) {
  std::string all;
  for (ZByteArray chunk = c->PopOutput(); chunk.Size() > 0; chunk = c->PopOutput()) {
    all.append(reinterpret_cast<const char*>(chunk.Data()), static_cast<size_t>(chunk.Size()));
  }
  return all;
}

bool Feed(ZHttp2Connection* c, const std::string& bytes) {
  return c->Feed(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

bool FeedAll(ZHttp2Connection* c, const std::vector<std::string>& frames) {
  for (const std::string& f : frames) {
    if (!Feed(c, f)) return false;
  }
  return true;
}

std::vector<ZHttp2Header> Request(const char* path = "/") {
  return httptest::Http2RequestFields("GET", "https", "example.test", path);
}

// A started engine with its preface and SETTINGS drained.
struct Engine {
  ZHttp2Connection c;
  Engine() {
    c.StartClient();
    Drain(&c);
  }
  int32_t Submit(bool endStream = true) {
    auto f = Request();
    return c.SubmitRequest(f.data(), static_cast<int>(f.size()), endStream);
  }
  std::vector<ZHttp2Event> Events() {
    std::vector<ZHttp2Event> out;
    ZHttp2Event e;
    while (c.PopEvent(&e)) {
      out.emplace_back();
      ZHttp2Event& o = out.back();
      o.kind = e.kind;
      o.stream = e.stream;
      o.data = e.data;
      o.fieldCount = e.fieldCount;
      for (int i = 0; i < e.fieldCount; i++) o.fields[i] = e.fields[i];
      o.endStream = e.endStream;
      o.value = e.value;
    }
    return out;
  }
};

class Http2Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    HTTP_REQUIRE_PYTHON_MODULE("hyperframe");
    HTTP_REQUIRE_PYTHON_MODULE("hpack");
  }
};

TEST_F(Http2Engine, StartsWithPrefaceThenTheOneSettingsFrame) {
  ZHttp2Connection c;
  c.StartClient();
  ZByteArray first = c.PopOutput();
  ZByteArray second = c.PopOutput();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.Data()), static_cast<size_t>(first.Size())),
            "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(second.Data()), static_cast<size_t>(second.Size()))),
            "00001204000000000000040000ffff000300000010000200000000");
  EXPECT_EQ(c.PopOutput().Size(), 0);
}

TEST_F(Http2Engine, AnswersSettingsAndPingAndSplitFramesWaitForTheirBytes) {
  Engine e;
  ASSERT_EQ(e.Submit(), 1);
  Drain(&e.c);
  auto f = Frames("S({3: 100, 1: 0})\nPING(b'abcdefgh')\nH(1, [(':status', '204'), ('x-a', 'b')], ('END_HEADERS', 'END_STREAM'))\n");
  ASSERT_EQ(f.size(), 3u);
  std::string all = f[0] + f[1] + f[2];
  // One byte at a time: nothing happens before a frame is whole.
  for (size_t i = 0; i < all.size(); i++) ASSERT_TRUE(Feed(&e.c, all.substr(i, 1))) << i;
  EXPECT_EQ(Parse(Drain(&e.c)), (std::vector<std::string>{"SETTINGS 0 ACK", "PING 0 ACK 6162636465666768"}));
  auto ev = e.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, kHttp2EventHeaders);
  EXPECT_TRUE(ev[0].endStream);
  ASSERT_EQ(ev[0].fieldCount, 2);
  EXPECT_EQ(httptest::S(ev[0].fields[0].value), "204");
  EXPECT_EQ(httptest::S(ev[0].fields[1].name), "x-a");
  EXPECT_EQ(ev[1].kind, kHttp2EventStreamClosed);
  EXPECT_EQ(ev[1].value, 0);
  EXPECT_EQ(e.c.peerMaxConcurrentStreams, 100u);
  EXPECT_TRUE(e.c.peerSettingsReceived);
  EXPECT_EQ(e.c.ActiveStreamCount(), 0);
}

// Feed handles whole frames where they lie and keeps only an unfinished
// tail: cut anywhere (inside a header, inside a payload, several whole
// frames after a tail), the same output and events come out as from one call.
TEST_F(Http2Engine, AnyCutOfTheInputGivesTheSameFrames) {
  auto f = Frames("S({3: 100})\nH(1, [(':status', '200')])\nD(1, bytes(range(256)) * 64)\nPING(b'abcdefgh')\n"
                  "D(1, b'q' * 16000, pad=7)\nD(1, b'w' * 16384)\nD(1, b'e', ('END_STREAM',))\n");
  ASSERT_EQ(f.size(), 7u);
  std::string all;
  for (const std::string& frame : f) all += frame;
  auto run = [&](size_t first, size_t piece, std::string* out, std::vector<std::string>* events) {
    Engine e;
    if (e.Submit() != 1) return false;
    Drain(&e.c);
    for (size_t at = 0; at < all.size();) {
      size_t n = at == 0 ? first : piece;
      if (n > all.size() - at) n = all.size() - at;
      if (!Feed(&e.c, all.substr(at, n))) return false;
      at += n;
    }
    *out = Drain(&e.c);
    for (const ZHttp2Event& ev : e.Events()) {
      events->push_back(std::to_string(ev.kind) + "/" + std::to_string(ev.stream) + "/" + std::to_string(ev.endStream) +
                        "/" + std::string(reinterpret_cast<const char*>(ev.data.Data()),
                                          static_cast<size_t>(ev.data.Size())));
    }
    return true;
  };
  std::string wholeOut;
  std::vector<std::string> wholeEvents;
  ASSERT_TRUE(run(all.size(), all.size(), &wholeOut, &wholeEvents));
  ASSERT_EQ(wholeEvents.size(), 6u);  // the head, four DATA, the stream's end
  EXPECT_EQ(Parse(wholeOut).size(), 4u);  // SETTINGS ACK, PING ACK, two WINDOW_UPDATE
  // first piece, then the rest in pieces of this size
  const size_t cuts[][2] = {{1, 1}, {5, 9}, {9, 4096}, {10, 16393}, {30, 7}, {16402, 16384}, {3, 50000}};
  for (const auto& cut : cuts) {
    std::string out;
    std::vector<std::string> events;
    ASSERT_TRUE(run(cut[0], cut[1], &out, &events)) << cut[0] << "," << cut[1];
    EXPECT_EQ(out, wholeOut) << cut[0] << "," << cut[1];
    EXPECT_EQ(events, wholeEvents) << cut[0] << "," << cut[1];
  }
}

// Each row: frames fed after a GET on stream 1; Feed must fail, and the
// output then holds exactly the expected GOAWAY (or nothing).
TEST_F(Http2Engine, BadFramesFailFeed) {
  struct Case {
    const char* name;
    const char* frames;
    const char* output;  // parsed client output after the failure; "" none
  } cases[] = {
      {"frame over 16384", "HDR(16385, 0, 0, 1)", "GOAWAY 0 - 1 6"},
      {"over 16384 after a larger MAX_FRAME_SIZE", "S({5: 1048576})\nHDR(16385, 0, 0, 1)",
       "SETTINGS 0 ACK|GOAWAY 0 - 1 6"},
      {"INITIAL_WINDOW_SIZE 2^31", "S({4: 0x80000000})", ""},
      {"MAX_FRAME_SIZE 16383", "S({5: 16383})", ""},
      {"65 fields", "H(1, [(':status', '200')] + [('x-%d' % i, 'v') for i in range(64)])", ""},
      {"CONTINUATION without a block", "C(1, b'')", ""},
      {"PING inside a block", "H(1, [(':status', '200')], ())\nPING()", ""},
      {"pad length past the payload", "HDR(3, 1, 0x0C, 1) + b'\\x05ab'", ""},
      {"DATA on stream 0", "HDR(1, 0, 0, 0) + b'x'", ""},
      {"DATA on an idle stream", "D(3, b'x')", ""},
      {"HEADERS on a finished stream",
       "H(1, [(':status', '200')], ('END_HEADERS', 'END_STREAM'))\nH(1, [(':status', '200')])",
       "GOAWAY 0 - 1 5 HEADERS on closed stream"},
      {"connection window overflow", "WU(0, 0x7FFFFFFF)", "GOAWAY 0 - 1 3 window overflow"},
      {"zero window increment", "WU(1, 0)", ""},
      {"push promise of an odd stream", "PP(1, 3, [(':method', 'GET')])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    ASSERT_EQ(e.Submit(), 1);
    Drain(&e.c);
    auto frames = Frames(std::string(c.frames) + "\n");
    ASSERT_FALSE(frames.empty());
    EXPECT_FALSE(FeedAll(&e.c, frames));
    std::string got;
    for (const std::string& line : Parse(Drain(&e.c))) got += (got.empty() ? "" : "|") + line;
    EXPECT_EQ(got, std::string(c.output));
  }
}

// Hostile sizes: a header block growing past 1 MiB through CONTINUATION,
// and more than 32 MiB handed to Feed at once.
TEST_F(Http2Engine, HeaderBlockAndInputCaps) {
  Engine e;
  ASSERT_EQ(e.Submit(), 1);
  Drain(&e.c);
  std::string lines = "H(1, [], raw=b'\\x00' * 16384, flags=())\n";
  for (int i = 0; i < 63; i++) lines += "C(1, b'\\x00' * 16384, flags=())\n";
  auto f = Frames(lines + "C(1, b'\\x00', flags=())\n");
  ASSERT_EQ(f.size(), 65u);
  for (size_t i = 0; i + 1 < f.size(); i++) ASSERT_TRUE(Feed(&e.c, f[i])) << i;  // exactly 1 MiB so far
  EXPECT_FALSE(Feed(&e.c, f.back()));

  Engine big;
  std::string flood(0x2000001, '\0');
  EXPECT_FALSE(Feed(&big.c, flood));
  EXPECT_EQ(Parse(Drain(&big.c)), (std::vector<std::string>{"GOAWAY 0 - 0 3"}));
  EXPECT_TRUE(big.c.closed);
}

TEST_F(Http2Engine, ReceiveWindowsRefillOnlyAfterHalfIsUsed) {
  Engine e;
  ASSERT_EQ(e.Submit(), 1);
  Drain(&e.c);
  auto f = Frames("H(1, [(':status', '200')])\nD(1, b'a' * 16384)\nD(1, b'b' * 16384)\nD(1, b'c', ('END_STREAM',))\n");
  ASSERT_TRUE(FeedAll(&e.c, {f[0], f[1]}));
  EXPECT_EQ(Drain(&e.c), "");
  ASSERT_TRUE(Feed(&e.c, f[2]));
  EXPECT_EQ(Parse(Drain(&e.c)), (std::vector<std::string>{"WINDOWUPDATE 0 - 32768", "WINDOWUPDATE 1 - 32768"}));
  ASSERT_TRUE(Feed(&e.c, f[3]));
  auto ev = e.Events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1].data.Size(), 16384);
  EXPECT_EQ(ev[3].kind, kHttp2EventData);
  EXPECT_TRUE(ev[3].endStream);
  EXPECT_EQ(ev[4].kind, kHttp2EventStreamClosed);
}

TEST_F(Http2Engine, PaddingIsStrippedAndCountedAgainstTheWindow) {
  Engine e;
  ASSERT_EQ(e.Submit(), 1);
  Drain(&e.c);
  auto f = Frames("H(1, [(':status', '200')], pad=10)\nD(1, b'x' * 100, pad=255)\nD(1, b'y' * 16000, pad=255)\n"
                  "D(1, b'z' * 16000, pad=255)\n");
  ASSERT_TRUE(FeedAll(&e.c, f));
  auto ev = e.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(httptest::S(ev[0].fields[0].value), "200");
  EXPECT_EQ(ev[1].data.Size(), 100);
  EXPECT_EQ(ev[1].data.At(99), 'x');
  // Padding counts: 356 + 2 x 16256 bytes of credit come back.
  EXPECT_EQ(Parse(Drain(&e.c)), (std::vector<std::string>{"WINDOWUPDATE 0 - 32868", "WINDOWUPDATE 1 - 32868"}));
}

TEST_F(Http2Engine, ContinuationCompletesTheBlock) {
  Engine e;
  ASSERT_EQ(e.Submit(), 1);
  Drain(&e.c);
  auto f = Frames("block([(':status', '200'), ('x-long', 'v' * 40000)])\n");
  ASSERT_EQ(f.size(), 1u);
  const std::string& b = f[0];
  std::string lines = "H(1, [], raw=bytes.fromhex('" + Hex(b.substr(0, 16000)) + "'), flags=('END_STREAM',))\n";
  lines += "C(1, bytes.fromhex('" + Hex(b.substr(16000, 16000)) + "'), flags=())\n";
  lines += "C(1, bytes.fromhex('" + Hex(b.substr(32000)) + "'))\n";
  ASSERT_TRUE(FeedAll(&e.c, Frames(lines)));
  auto ev = e.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].fieldCount, 2);
  EXPECT_EQ(ev[0].fields[1].value.Length(), 40000);
  EXPECT_TRUE(ev[0].endStream);
  EXPECT_EQ(ev[1].kind, kHttp2EventStreamClosed);
}

TEST_F(Http2Engine, StreamLimitsAndSlotReuse) {
  Engine e;
  EXPECT_EQ(e.c.StreamLimit(), 1);
  ASSERT_TRUE(FeedAll(&e.c, Frames("S({3: 1000})\n")));
  EXPECT_EQ(e.c.StreamLimit(), 16);
  for (int i = 0; i < 16; i++) ASSERT_EQ(e.Submit(), 1 + 2 * i);
  EXPECT_EQ(e.Submit(), 0);
  ASSERT_TRUE(FeedAll(&e.c, Frames("RST(7, 0)\n")));
  EXPECT_EQ(e.Submit(), 33);
  EXPECT_NE(e.c.FindStream(33), nullptr);
  EXPECT_EQ(e.c.FindStream(7), nullptr);

  Engine one;
  ASSERT_TRUE(FeedAll(&one.c, Frames("S({3: 1})\n")));
  EXPECT_EQ(one.c.StreamLimit(), 1);
  EXPECT_EQ(one.Submit(), 1);
  EXPECT_EQ(one.Submit(), 0);
}

TEST_F(Http2Engine, SendDataStaysInsideTheWindow) {
  Engine e;
  ASSERT_TRUE(FeedAll(&e.c, Frames("S({4: 100})\n")));
  ASSERT_EQ(e.Submit(false), 1);
  Drain(&e.c);
  std::string body(1000, 'q');
  EXPECT_EQ(e.c.SendData(1, reinterpret_cast<const uint8_t*>(body.data()), 1000, true), 100u);
  EXPECT_EQ(e.c.SendData(1, reinterpret_cast<const uint8_t*>(body.data()), 900, true), 0u);
  ASSERT_TRUE(FeedAll(&e.c, Frames("WU(1, 5000)\n")));
  EXPECT_EQ(e.c.SendData(1, reinterpret_cast<const uint8_t*>(body.data()), 900, true), 900u);
  EXPECT_EQ(Parse(Drain(&e.c)), (std::vector<std::string>{"DATA 1 - 100", "DATA 1 END_STREAM 900"}));
  EXPECT_EQ(e.c.sendWindow, 65535 - 1000);
}

TEST_F(Http2Engine, RequestHeaderBlocksDecodeAndKeepSecretsOutOfTheTable) {
  Engine e;
  auto f = Request("/a");
  f.resize(7);
  f[4].name = "authorization";
  f[4].value = "Bearer t";
  f[5].name = "x-secret";
  f[5].value = "s";
  f[5].sensitive = 1;
  f[6].name = "x-big";
  f[6].value = ZString(std::string(40000, 'b').c_str());
  f[6].sensitive = 1;  // indexed, it would empty the table (larger than 4096)
  ASSERT_TRUE(FeedAll(&e.c, Frames("S({5: 20000})\n")));
  Drain(&e.c);
  ASSERT_EQ(e.c.SubmitRequest(f.data(), 7, true), 1);
  ASSERT_EQ(e.c.SubmitRequest(f.data(), 7, false), 3);
  auto lines = Parse(Drain(&e.c), true);
  // 40 KB of header block in frames of the peer's 20000 bytes; credentials
  // stay out of the table, so the second block spells them out again.
  ASSERT_EQ(lines.size(), 7u);
  std::string fields =
      " :method=GET :scheme=https :authority=example.test :path=/a authorization=Bearer t x-secret=s x-big=<40000 bytes>";
  EXPECT_EQ(lines[0], "HEADERS 1 END_STREAM");
  EXPECT_EQ(lines[1], "CONTINUATION 1 -");
  EXPECT_EQ(lines[2], "CONTINUATION 1 END_HEADERS" + fields);
  EXPECT_EQ(lines[3], "HEADERS 3 -");
  EXPECT_EQ(lines[5], "CONTINUATION 3 END_HEADERS" + fields);
  EXPECT_EQ(lines[6], "TABLE :authority,:path");
}

TEST_F(Http2Engine, GoAwayEndsTheConnection) {
  Engine e;
  ASSERT_EQ(e.Submit(), 1);
  ASSERT_TRUE(FeedAll(&e.c, Frames("GA(1, 0)\n")));
  auto ev = e.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, kHttp2EventGoAway);
  EXPECT_EQ(ev[0].stream, 1);
  EXPECT_EQ(ev[0].value, 0);
  EXPECT_TRUE(e.c.closed);
  EXPECT_FALSE(FeedAll(&e.c, Frames("PING()\n")));
  EXPECT_EQ(e.Submit(), 0);
}

TEST_F(Http2Engine, PushPromiseIsAnEventAndHoldsASlot) {
  Engine e;
  ASSERT_EQ(e.Submit(), 1);
  ASSERT_TRUE(FeedAll(&e.c, Frames("PP(1, 2, [(':method', 'GET'), (':scheme', 'https'), (':path', '/p')])\n"
                                   "H(2, [(':status', '200')])\nD(2, b'pushed', ('END_STREAM',))\n")));
  auto ev = e.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, kHttp2EventPushPromise);
  EXPECT_EQ(ev[0].stream, 1);
  EXPECT_EQ(ev[0].value, 2);
  EXPECT_EQ(httptest::S(ev[0].fields[2].value), "/p");
  EXPECT_EQ(ev[1].stream, 2);
  EXPECT_EQ(ev[3].kind, kHttp2EventStreamClosed);
  EXPECT_EQ(ev[3].stream, 2);
}

// Data the server sent before it saw our RST_STREAM still counts against the
// connection window: without the refill a kept connection would stall.
TEST_F(Http2Engine, DataOnAResetStreamRefillsTheConnectionWindow) {
  Engine e;
  ASSERT_TRUE(FeedAll(&e.c, Frames("S({3: 1000})\n")));
  ASSERT_EQ(e.Submit(), 1);
  ASSERT_EQ(e.Submit(), 3);
  e.c.ResetStream(1, kHttp2Cancel);
  EXPECT_EQ(Parse(Drain(&e.c)).back(), "RSTSTREAM 1 - 8");
  auto f = Frames("H(1, [(':status', '200'), ('x-dyn', 'v')])\nD(1, b'a' * 16384)\nD(1, b'a' * 16384)\n"
                  "H(3, [(':status', '200'), ('x-dyn', 'v')])\n");
  ASSERT_TRUE(FeedAll(&e.c, {f[0], f[1], f[2]}));
  EXPECT_EQ(Parse(Drain(&e.c)), (std::vector<std::string>{"WINDOWUPDATE 0 - 32768"}));
  EXPECT_EQ(e.Events().size(), 0u);
  // The dropped head went through the decoder: the next block refers to the
  // table entry it added.
  ASSERT_TRUE(Feed(&e.c, f[3]));
  auto ev = e.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(httptest::S(ev[0].fields[1].name), "x-dyn");
  // The same once the reset stream's slot went to newer requests.
  for (int i = 0; i < 15; i++) ASSERT_GT(e.Submit(), 0);
  ASSERT_EQ(e.c.FindStream(1), nullptr);
  Drain(&e.c);
  ASSERT_TRUE(Feed(&e.c, f[1]));
  ASSERT_TRUE(Feed(&e.c, f[2]));
  EXPECT_EQ(Parse(Drain(&e.c)), (std::vector<std::string>{"WINDOWUPDATE 0 - 32768"}));
}

}  // namespace

// What a hostile server can make the engine do is bounded: push once it was
// turned off, acknowledgements piling up unread, control frames that never
// end, and data past the credit the server can have seen each end the
// connection with the code RFC 9113 names for it.
TEST_F(Http2Engine, HostileServersEndTheConnectionWithTheirCode) {
  auto pings = [](int n) {
    std::string one = Frames("PING(b'abcdefgh')\n")[0];
    std::string all;
    for (int i = 0; i < n; i++) all += one;
    return all;
  };
  struct Row {
    const char* name;
    std::function<bool(Engine*)> attack;  // false once the engine refused
    const char* goaway;                   // the GOAWAY line it queued
  } rows[] = {
      {"push after our SETTINGS were acknowledged",
       [](Engine* e) {
         return FeedAll(&e->c, Frames("S(ack=True)\nPP(1, 2, [(':method', 'GET'), (':path', '/p')])\n"));
       },
       "GOAWAY 0 - 1 1 server push after it was turned off"},
      {"acknowledgements queued and never taken",
       [&](Engine* e) { return Feed(&e->c, pings(kHttp2MaxQueuedAcks + 1)); },
       "GOAWAY 0 - 1 11 acknowledgements queued past their bound"},
      {"control frames without end, each answer taken",
       [&](Engine* e) {
         std::string burst = pings(500);
         for (uint32_t sent = 0; sent <= kHttp2MaxIdleControlFrames; sent += 500) {
           if (!Feed(&e->c, burst)) return false;
           Drain(&e->c);
         }
         return true;
       },
       "GOAWAY 0 - 1 11 control frame flood"},
      {"data past the credit sent",
       [](Engine* e) {
         // 32768 bytes bring a refill; while it is not taken (not sent) the
         // server has 32767 bytes of credit, not 65535.
         auto f = Frames("H(1, [(':status', '200')])\nD(1, b'a' * 16384)\n");
         return FeedAll(&e->c, {f[0], f[1], f[1], f[1], f[1]});
       },
       "GOAWAY 0 - 1 3 data beyond the receive window"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine e;
    ASSERT_EQ(e.Submit(), 1);
    Drain(&e.c);
    EXPECT_FALSE(row.attack(&e));
    EXPECT_TRUE(e.c.closed);
    EXPECT_NE(std::string(e.c.FailureReason()), "");
    std::vector<std::string> out = Parse(Drain(&e.c));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), row.goaway);
  }
  // The same data is fine when each refill is taken before the next read.
  Engine e;
  ASSERT_EQ(e.Submit(), 1);
  Drain(&e.c);
  auto f = Frames("H(1, [(':status', '200')])\nD(1, b'a' * 16384)\n");
  ASSERT_TRUE(Feed(&e.c, f[0]));
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(Feed(&e.c, f[1])) << i;
    Drain(&e.c);
  }
}
