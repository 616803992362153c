// The plain and the TLS path's HTTP/1.1 response readers, and the blocking
// client's parser (ZHttp1ResponseParser), on the same seeded random response
// byte streams: valid and damaged framing, each stream cut into two reads at
// every point and into random pieces. The two readers must give the same
// answer however the bytes arrive, and for valid framing all three the
// generator's status and body.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Http/ZHttpClientTestAccess.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Net/ZHttp1ResponseParser.h"
#include "support/ZTestSupport.h"

using namespace zulvar;

namespace {

struct Stream {
  std::string bytes;
  bool valid;         // framing the generator vouches for
  int status;
  std::string body;   // the body a valid stream carries
  bool interim;       // starts with a 1xx head (the blocking parser reads it as final)
};

std::string Hex(size_t n) {
  char text[32];
  snprintf(text, sizeof text, "%zx", n);
  return text;
}

// One response: a Content-Length, chunked or close-delimited body, maybe an
// interim head first; damaged in one of several ways when damage is set.
Stream Generate(std::mt19937& rng, bool damage) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Stream s;
  s.valid = !damage;
  s.interim = pick(4) == 0;
  s.status = 200 + pick(3);
  std::string body;
  int bodyLength = pick(3) == 0 ? 0 : 1 + pick(120);
  for (int i = 0; i < bodyLength; i++) body += static_cast<char>('a' + pick(26));
  s.body = body;
  if (s.interim) s.bytes += "HTTP/1.1 100 Continue\r\n\r\n";
  s.bytes += "HTTP/1.1 " + std::to_string(s.status) + " OK\r\nServer: gen\r\n";
  int framing = pick(3);
  int fault = damage ? pick(3) : -1;
  if (framing == 0) {
    size_t announced = body.size() + (fault == 0 ? 1 + pick(5) : 0);  // 0: the body comes short
    s.bytes += "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
    if (fault > 0) s.valid = true;  // no other damage for this framing
  } else if (framing == 1) {
    s.bytes += "Transfer-Encoding: chunked\r\n\r\n";
    if (fault == 0) s.valid = true;  // a damage of the other framing
    size_t at = 0;
    while (at < body.size()) {
      size_t n = 1 + static_cast<size_t>(pick(40));
      if (n > body.size() - at) n = body.size() - at;
      s.bytes += Hex(n) + (pick(4) == 0 ? ";ext=1" : "") + "\r\n" + body.substr(at, n);
      s.bytes += (fault == 1 && at == 0) ? "XX" : "\r\n";  // 1: data not followed by CR LF
      at += n;
    }
    if (fault == 1 && body.empty()) s.bytes += "zz\r\n";  // a size line without a digit
    if (fault != 2) s.bytes += std::string("0\r\n") + (pick(2) ? "X-Trailer: t\r\n" : "") + "\r\n";  // 2: never ends
  } else {
    s.bytes += "\r\n" + body;  // to the end of the connection
    s.valid = true;
  }
  return s;
}

struct Answer {
  bool ok;
  int status;
  std::string body;
  int truncated;
};

// Hands out the pieces in order, each at most what the reader asks for,
// then the clean end of the stream.
struct Pieces {
  std::vector<std::string> parts;
  size_t part = 0;
  size_t offset = 0;
};

int Receive(void* context, void* buffer, int capacity, uint32_t) {
  auto* p = static_cast<Pieces*>(context);
  while (p->part < p->parts.size() && p->offset == p->parts[p->part].size()) {
    p->part++;
    p->offset = 0;
  }
  if (p->part == p->parts.size()) return 0;
  const std::string& piece = p->parts[p->part];
  size_t n = piece.size() - p->offset;
  if (n > static_cast<size_t>(capacity)) n = static_cast<size_t>(capacity);
  std::memcpy(buffer, piece.data() + p->offset, n);
  p->offset += n;
  return static_cast<int>(n);
}

Answer Read(const std::vector<std::string>& parts, bool tlsPath) {
  ZHttpClient client(nullptr);
  Pieces pieces{parts};
  ZHttpByteSource source;
  source.recv = Receive;
  source.context = &pieces;
  ZHttpResponse r;
  bool ok;
  if (tlsPath) {
    bool mustClose = false;
    ok = ZHttpClientTestAccess::ReadHttp1ResponseFrom(client, source, &r, 0, &mustClose, "GET");
  } else {
    ZHttpReadOutcome outcome;
    ok = ZHttpClientTestAccess::ReadPlainResponse(client, source, &r, "GET", 0, 0, 0, &outcome) && !r.truncated;
  }
  return {ok, r.status, std::string(reinterpret_cast<const char*>(r.body.Data()), static_cast<size_t>(r.body.Size())),
          r.truncated};
}

Answer ParseBlocking(const std::vector<std::string>& parts) {
  ZHttp1ResponseParser parser;
  for (const std::string& piece : parts) {
    if (!piece.empty()) parser.Feed(piece.data(), static_cast<uint32_t>(piece.size()));
  }
  if (!parser.IsComplete()) parser.FinishAtEof();
  const ZByteArray& body = parser.Body();
  return {parser.IsComplete(), parser.Status(),
          std::string(reinterpret_cast<const char*>(body.Data()), static_cast<size_t>(body.Size())), 0};
}

void Compare(const Stream& s, const std::vector<std::string>& parts, const std::string& how) {
  Answer plain = Read(parts, false);
  Answer tls = Read(parts, true);
  ASSERT_EQ(plain.ok, tls.ok) << how;
  ASSERT_EQ(plain.status, tls.status) << how;
  ASSERT_EQ(plain.truncated, tls.truncated) << how;
  if (plain.ok) {
    ASSERT_EQ(plain.body, tls.body) << how;
  }
  if (!s.valid) {
    ASSERT_FALSE(plain.ok) << how;
    return;
  }
  ASSERT_TRUE(plain.ok) << how;
  ASSERT_EQ(plain.status, s.status) << how;
  ASSERT_EQ(plain.body, s.body) << how;
  if (s.interim) return;
  Answer blocking = ParseBlocking(parts);
  ASSERT_TRUE(blocking.ok) << how;
  ASSERT_EQ(blocking.status, s.status) << how;
  ASSERT_EQ(blocking.body, s.body) << how;
}

TEST(HttpReaderDifferential, SeededStreamsSplitEverywhere) {
  std::mt19937 rng(20261217);
  for (int n = 0; n < ztest::Rounds(300); n++) {
    Stream s = Generate(rng, n % 3 == 2);
    SCOPED_TRACE("stream " + std::to_string(n) + ": " + s.bytes);
    for (size_t cut = 0; cut <= s.bytes.size(); cut++) {
      Compare(s, {s.bytes.substr(0, cut), s.bytes.substr(cut)}, "cut at " + std::to_string(cut));
      if (HasFatalFailure()) return;
    }
    std::vector<std::string> parts;
    for (size_t at = 0; at < s.bytes.size();) {
      size_t n = 1 + rng() % 7;
      parts.push_back(s.bytes.substr(at, n));
      at += n;
    }
    Compare(s, parts, "random pieces");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
