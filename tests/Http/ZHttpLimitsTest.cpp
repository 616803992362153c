// The client's limits against servers without end: a body kept in memory
// stops at the default limit (or maxBodyBytes) with the limit named, while a
// body handed to onData is not bounded by it; and a redirect target longer
// than any fixed request head room is followed whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HttpClientHarness.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "support/ZHostilePeer.h"
#include "support/ZHttpPeer.h"

using namespace zulvar;
using httptest::LocalUrl;
using httptest::RunInCoroutine;
using httptest::Str;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Sends head, then 64 KiB pieces (each a chunk when chunked) until the
// client goes.
ztest::HostilePeer::Handler Endless(bool chunked) {
  return [chunked](ztest::HostileConn& c) {
    c.ReadExact(16);
    std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" : "HTTP/1.1 200 OK\r\n\r\n";
    std::string piece(65536, 'e');
    if (chunked) piece = "10000\r\n" + piece + "\r\n";
    if (!c.Send(head)) return;
    while (c.Send(piece)) {
    }
  };
}

struct Sink {
  int64_t bytes = 0;
  int64_t stopAt = 0;
};

#if defined(__SANITIZE_ADDRESS__)
#define ZTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZTEST_ASAN 1
#endif
#endif

TEST(HttpLimits, EndlessBodies) {
  struct Row {
    const char* name;
    bool chunked;
    int64_t maxBody;  // 0: the default
    bool toOnData;
    const char* text;  // "" when the transfer must succeed
  } rows[] = {
      {"close-delimited, default limit", false, 0, false, "response body over the limit of 67108864 bytes"},
      {"chunked, default limit", true, 0, false, "response body over the limit of 67108864 bytes"},
      {"chunked, maxBodyBytes above the default", true, 80 * kMiB, false,
       "response body over the limit of 83886080 bytes"},
      {"close-delimited to onData, past the default", false, 0, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ztest::HostilePeer peer(Endless(row.chunked));
    ASSERT_TRUE(peer.Start());
    ztest::RssWatch memory;
    RunInCoroutine([&](ZEventLoop* loop) {
      auto c = std::make_unique<ZHttpClient>(loop);
      c->options.maxBodyBytes = row.maxBody;
      Sink sink{0, 80 * kMiB};
      if (row.toOnData) {
        c->options.callbackUser = &sink;
        c->options.onData = [](const uint8_t*, int length, void* user) {
          auto* s = static_cast<Sink*>(user);
          s->bytes += length;
          return s->bytes < s->stopAt;
        };
      }
      ZHttpResponse r;
      bool ok = c->Get(LocalUrl(peer.Port(), "/").c_str(), &r, 20000);
      if (*row.text == 0) {
        EXPECT_TRUE(ok) << c->Results().lastError << " " << Str(c->Results().lastErrorText);
        EXPECT_GE(sink.bytes, sink.stopAt);
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(Str(c->Results().lastErrorText), row.text);
        EXPECT_EQ(r.body.Size(), 0);
      }
    });
    // At most the limit while the buffer grows into its last size, and the
    // receive buffers. Under AddressSanitizer freed buffers stay in its
    // quarantine, so the process's peak says nothing of the client there.
#if !defined(ZTEST_ASAN)
    int64_t limit = row.maxBody > 0 ? row.maxBody : 64 * kMiB;
    EXPECT_LT(memory.PeakGrowth(), static_cast<uint64_t>(limit * 2 + 16 * kMiB));
#endif
  }
}

// Location values far past the response field's 1023 bytes and the request
// head's fixed room: the next request carries the whole target.
TEST(HttpLimits, LongRedirectTargetFollowedWhole) {
  ztest::HttpPeer peer;
  peer.On("GET", "/L", 200, "arrived", ztest::HttpPeer::kPrefix);
  for (int length : {1100, 4000, 20000}) {
    std::string target = "/L" + std::string(static_cast<size_t>(length - 2), 'x');
    peer.On("GET", "/start" + std::to_string(length), 302, "", ztest::HttpPeer::kExact, {{"Location", target}});
  }
  ASSERT_TRUE(peer.Start());
  RunInCoroutine([&](ZEventLoop* loop) {
    for (int length : {1100, 4000, 20000}) {
      SCOPED_TRACE(length);
      auto c = std::make_unique<ZHttpClient>(loop);
      ZHttpResponse r;
      ASSERT_TRUE(c->Get(LocalUrl(peer.Port(), "/start" + std::to_string(length)).c_str(), &r, 10000))
          << c->Results().lastError;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(httptest::Body(r), "arrived");
      EXPECT_EQ(r.redirectCount, 1);
      ASSERT_FALSE(peer.Requests().empty());
      EXPECT_EQ(peer.Requests().back().target.size(), static_cast<size_t>(length));
    }
  });
}

}  // namespace
