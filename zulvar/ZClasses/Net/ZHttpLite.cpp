/*
 * Runs HTTP/1.1 exchanges one at a time over a single kept TCP connection. Connect opens the
 * socket and stores host, port and time-outs; Request then builds the bytes, arms one deadline,
 * sends, and reads the answer with ReadHead for HEAD or ReadResponse otherwise. Both readers share
 * buffer_, where buffered_ counts the bytes received beyond the previous response, and the next
 * read starts from those. A failure while sending or receiving goes through Fail, which sets the
 * error text and closes, so Connect must come before the next request.
 */
#include "ZClasses/Net/ZHttpLite.h"

#include <cstring>

#include "ZClasses/Net/ZHttp1ResponseParser.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZBase64.h"

namespace zulvar {

namespace {

bool IsToken(const char* s, int n) {
  if (!s || n <= 0) return false;
  for (int i = 0; i < n; ++i) {
    if (!IsHttpTokenChar(static_cast<uint8_t>(s[i]))) return false;
  }
  return true;
}

// Header values, tokens and content types: no control byte but tab, no DEL.
bool IsValueText(const char* s, int n) {
  for (int i = 0; i < n; ++i) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Paths and hosts: nothing up to 0x20 and no DEL.
bool IsTargetText(const char* s, int n) {
  if (!s || n <= 0) return false;
  for (int i = 0; i < n; ++i) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Non-empty lines of tab, 0x20-0x7E and 0x80-0xFF, each ending in CR LF.
bool AreHeaderLines(const ZString& lines) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(lines.Data());
  int n = lines.Length();
  int lineStart = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '\r') {
      // A CR must be followed by LF, and a line may not be empty: an empty line would end the
      // request head early and turn the header lines after it into body bytes.
      if (i + 1 >= n || p[i + 1] != '\n' || i == lineStart) return false;
      ++i;
      lineStart = i + 1;
      continue;
    }
    // A bare LF is refused here too, since the branch above steps over the LF of each valid pair.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  // Fails when the last line lacks its CR LF, which would let the next header line run into it. An
  // empty block passes, as 0 == 0.
  return lineStart == n;
}

// Folds only A-Z, so the result does not depend on the locale. Both pointers need n readable
// bytes; callers compare the lengths first.
bool LowerEquals(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i) {
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<uint8_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<uint8_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether one header line [p, p + n) (no CR LF) is "name:...".
bool LineIsNamed(const char* p, int n, const char* name, int nameLen) {
  // The length test comes first so that p[nameLen] lies inside the line. For the name "Host",
  // "Host: a" has ':' at index 4 and matches, while "Hostname: a" has 'n' there and does not.
  return n > nameLen && p[nameLen] == ':' && LowerEquals(p, name, nameLen);
}

// Where the header line starting at i ends: the index of its CR LF, or n.
int LineEnd(const char* p, int n, int i) {
  while (i < n && !(p[i] == '\r' && i + 1 < n && p[i + 1] == '\n')) ++i;
  return i;
}

// Wipes then releases a text that may hold a secret. A buffer another holder
// still shares is that holder's to wipe (wiping here would only zero a copy).
void WipeText(ZString* s) {
  if (!s->IsNull() && s->Header()->refs < 2) s->Wipe();
  s->Release();
}

}  // namespace

bool HeaderLinesContain(const ZString& lines, const char* name) {
  if (!name) return false;
  int nameLen = ZStrLen(name);
  const char* p = lines.Data();
  int n = lines.Length();
  int i = 0;
  while (i < n) {
    int e = LineEnd(p, n, i);
    if (LineIsNamed(p + i, e - i, name, nameLen)) return true;
    // Steps over the CR LF. For a last line without one, e is n and i lands past n, which ends the
    // loop.
    i = e + 2;
  }
  return false;
}

ZByteArray BuildHttpLiteRequest(const char* method, const char* path, const ZString& host,
                                uint16_t port, const char* contentType, const ZString* extraLines,
                                const uint8_t* body, int bodyLen) {
  // These checks keep the caller's text from adding lines to the head or splitting the request
  // line. An empty array is the only failure sign, and Request reports it as "encode".
  if (!method || !IsToken(method, ZStrLen(method))) return ZByteArray();
  if (bodyLen < 0 || (!body && bodyLen > 0)) return ZByteArray();
  if (!path || !IsTargetText(path, ZStrLen(path))) return ZByteArray();
  if (!IsTargetText(host.Data(), host.Length())) return ZByteArray();
  if (contentType && !IsValueText(contentType, ZStrLen(contentType))) return ZByteArray();
  if (extraLines && !extraLines->IsEmpty() && !AreHeaderLines(*extraLines)) return ZByteArray();

  ZString head;
  head.Format("%s %s HTTP/1.1\r\n", method, path);
  bool hasExtra = extraLines && !extraLines->IsEmpty();
  // A Host line among the extra lines takes the place of the generated one, so the request never
  // carries both.
  if (!(hasExtra && HeaderLinesContain(*extraLines, "Host"))) {
    ZString line;
    // The default port is left out: host "db" gives "Host: db" on port 80 and "Host: db:8086" on
    // port 8086.
    if (port == 80) {
      line.Format("Host: %s\r\n", host.Data());
    } else {
      line.Format("Host: %s:%u\r\n", host.Data(), static_cast<unsigned>(port));
    }
    head.Append(line);
  }
  head.AppendCStr("User-Agent: Zulvar/1.0\r\n");
  if (!(hasExtra && HeaderLinesContain(*extraLines, "Accept"))) head.AppendCStr("Accept: */*\r\n");
  ZString line;
  // Content-Type is sent only along with a body. With no body, POST and PUT still state a length
  // of 0, so the server does not wait for one; other methods send neither line.
  if (bodyLen > 0) {
    if (contentType) {
      line.Format("Content-Type: %s\r\n", contentType);
      head.Append(line);
    }
    line.Format("Content-Length: %u\r\n", static_cast<unsigned>(bodyLen));
    head.Append(line);
  } else if (std::strcmp(method, "POST") == 0 || std::strcmp(method, "PUT") == 0) {
    head.AppendCStr("Content-Length: 0\r\n");
  }
  // The extra lines each end in CR LF, as checked above, so they can be appended as they are. The
  // literal after them closes the head with the blank line.
  if (hasExtra) head.Append(*extraLines);
  head.AppendCStr("Connection: keep-alive\r\n\r\n");

  // Added in 64 bits, because a head plus a bodyLen near the int maximum would overflow an int
  // before the size check.
  int64_t total = static_cast<int64_t>(head.Length()) + bodyLen;
  ZByteArray out;
  if (total <= ZByteArray::kMaxSize && out.Allocate(static_cast<int>(total))) {
    std::memcpy(out.MutableData(), head.Data(), static_cast<size_t>(head.Length()));
    if (bodyLen > 0) std::memcpy(out.MutableData() + head.Length(), body, static_cast<size_t>(bodyLen));
  } else {
    out = ZByteArray();
  }
  // The header text carried the extra lines, credentials included.
  WipeText(&head);
  return out;
}

bool HasConnectionClose(const ZHttpLiteResponse& response) {
  const char* p = response.headers.Data();
  int n = response.headers.Length();
  int i = 0;
  while (i < n) {
    int e = LineEnd(p, n, i);
    if (e >= n) break;  // only complete lines count
    int len = e - i;
    // "connection:" is 11 characters, so a longer line has at least one byte of value to split
    // into tokens.
    if (len > 11 && LineIsNamed(p + i, len, "connection", 10)) {
      int j = i + 11;
      while (j < e) {
        while (j < e && (p[j] == ' ' || p[j] == '\t' || p[j] == ',')) ++j;
        int t = j;
        while (j < e && p[j] != ' ' && p[j] != '\t' && p[j] != ',') ++j;
        // Compares whole tokens: "keep-alive, close" splits into lengths 10 and 5 and the second
        // matches, while "closed" has length 6 and does not.
        if (j - t == 5 && LowerEquals(p + t, "close", 5)) return true;
      }
    }
    i = e + 2;
  }
  return false;
}

void FillHttpLiteResponse(const ZHttp1ResponseParser& parser, ZHttpLiteResponse* response,
                          bool head) {
  response->status = parser.Status();
  response->reason = parser.Reason();
  ZString lines;
  for (int i = 0; i < parser.HeaderCount(); ++i) {
    lines.Append(parser.HeaderName(i));
    lines.AppendCStr(": ");
    lines.Append(parser.HeaderValue(i));
    lines.AppendCStr("\r\n");
  }
  response->headers = lines;
  // When ReadResponse collects a body in memory, MoveInto replaces this one afterwards, so it has
  // to run after this call.
  response->body = head ? ZByteArray() : parser.Body();
}

int ParseHttpLiteResponse(const uint8_t* data, uint32_t len, ZHttpLiteResponse* response) {
  uint32_t end = 0;
  bool found = false;
  // Written as i + 3 < len because len - 3 would wrap around for an unsigned len below 3.
  for (uint32_t i = 0; i + 3 < len; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
      end = i + 4;
      found = true;
      break;
    }
  }
  ZHttp1ResponseParser parser;
  if (!found) {
    // Fed only to notice a malformed head early.
    if (len) parser.Feed(data, len);
    return parser.IsFailed() ? -1 : 0;
  }
  // Feeds just the head, up to and including the blank line. The parser need not be complete: a
  // HEAD answer may announce a Content-Length with no body behind it, so only a failure counts.
  // "HTTP/1.1 200 OK" plus two CR LF has its blank line found at i = 15 and returns 19.
  parser.Feed(data, end);
  if (parser.IsFailed()) return -1;
  FillHttpLiteResponse(parser, response, true);
  return static_cast<int>(end);
}

ZHttpLite::ZHttpLite()
    : buffer_(nullptr),
      capacity_(0),
      buffered_(0),
      port_(0),
      connected_(0),
      maxResponse_(kMaxResponseBytes),
      sink_(nullptr),
      sinkContext_(nullptr),
      receiveTimeoutMs_(0),
      deadlineSpanMs_(kDefaultDeadlineMs) {}

ZHttpLite::~ZHttpLite() {
  Close();
  connected_ = 0;
  buffered_ = 0;
  WipeText(&extraHeaders_);
  ZFree(buffer_);
  buffer_ = nullptr;
}

// Allocates on first use and keeps whatever buffer exists, including one that KeepRemainder or
// ReadHead has enlarged. Capacity is therefore not always kBufferSize.
bool ZHttpLite::EnsureBuffer() {
  if (buffer_) return true;
  buffer_ = static_cast<uint8_t*>(ZAlloc(kBufferSize));
  if (!buffer_) {
    lastError_ = "OOM";
    return false;
  }
  capacity_ = kBufferSize;
  buffered_ = 0;
  return true;
}

bool ZHttpLite::Connect(const ZString& host, uint16_t port, int timeoutMs) {
  if (connected_) {
    Close();
    connected_ = 0;
  }
  // Leftover bytes belong to the old connection; kept, they would be read as the start of the
  // first answer on the new one.
  buffered_ = 0;
  if (!EnsureBuffer()) return false;
  Reopen();
  if (!ZTcpClient::Connect(host, port, timeoutMs, nullptr)) {
    lastError_ = "connect failed (DNS/timeout/connect)";
    return false;
  }
  SocketSetNoDelay(handle_, true);
  receiveTimeoutMs_ = timeoutMs > 0 ? timeoutMs : 0;
  // Each successful Connect sets the span again, so a SetRequestDeadline has to come after it to
  // last. A time-out of 5000 gives 5000 for both values; 0 gives no separate receive limit and the
  // default span.
  deadlineSpanMs_ = timeoutMs > 0 ? timeoutMs : kDefaultDeadlineMs;
  // Stored only once the connection stands, because Request builds the Host line from these two.
  host_ = host;
  port_ = port;
  connected_ = 1;
  lastError_.Clear();
  return true;
}

void ZHttpLite::Disconnect() {
  Close();
  connected_ = 0;
  buffered_ = 0;
}

// Ends an exchange that cannot go on. The connection is dropped because the stream may stand in
// the middle of a message, where a later request would read the wrong bytes. Returns false so that
// callers can return its result directly.
bool ZHttpLite::Fail(const char* text) {
  // Whatever failed after the deadline failed because of it.
  lastError_ = deadline_.Passed() ? deadline_.Text() : ZString(text);
  Disconnect();
  return false;
}

int ZHttpLite::ReceiveBeforeDeadline(void* buf, int size) {
  for (;;) {
    const uint64_t left = deadline_.Left();
    if (left == 0) return -1;
    // The socket time-out is an int, so a longer remaining time is clamped rather than cut to a
    // wrong or negative value.
    int wait = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    // Only a wait that ends at the deadline ends for the deadline's reason;
    // one whose own receive time-out ends first is the plain receive
    // failure. A wait that both end together (the deadline armed in the
    // same millisecond, with the connect's time-out as its span) is the
    // deadline's.
    bool cut = receiveTimeoutMs_ <= 0 || wait <= receiveTimeoutMs_;
    // With a receive time-out of 5000 and 8000 ms left, the wait is 5000 and cut is false; with
    // 3000 ms left, the wait is 3000 and cut is true.
    if (!cut) wait = receiveTimeoutMs_;
    SetTimeouts(wait);
    int r = Receive(buf, size);
    // Data, an orderly close (0) and a failure within the plain receive time-out are returned as
    // they are. Only a failed wait that was bounded by the deadline goes on.
    if (r >= 0 || !cut) return r;
    // A socket time-out may end a tick before the deadline: wait out the rest.
    if (SocketLastWaitTimedOut() && deadline_.Left() > 0) continue;
    deadline_.NoteFailedWait();
    return r;
  }
}

bool ZHttpLite::SetHeader(const ZString& name, ZString value) {
  if (!IsToken(name.Data(), name.Length()) || !IsValueText(value.Data(), value.Length())) {
    WipeText(&value);
    return false;
  }
  // Runs after the checks, so a refused name or value leaves the present lines untouched.
  RemoveHeader(name);
  ZString line(name);
  line.AppendCStr(": ");
  line.Append(value);
  line.AppendCStr("\r\n");
  ZString joined(extraHeaders_);
  joined.Append(line);
  // After the swap joined holds the previous lines, so wiping it clears the old text, which may
  // contain credentials.
  extraHeaders_.Swap(joined);
  WipeText(&joined);
  WipeText(&line);
  WipeText(&value);
  return true;
}

void ZHttpLite::RemoveHeader(const ZString& name) {
  if (name.IsEmpty() || extraHeaders_.IsEmpty()) return;
  const char* p = extraHeaders_.Data();
  int n = extraHeaders_.Length();
  ZString kept;
  int i = 0;
  while (i < n) {
    int e = LineEnd(p, n, i);
    // Includes the CR LF, so kept lines are copied with their ending and the block remains valid
    // for AreHeaderLines.
    int next = e < n ? e + 2 : n;
    if (!LineIsNamed(p + i, e - i, name.Data(), name.Length())) kept.AppendN(p + i, next - i);
    i = next;
  }
  extraHeaders_.Swap(kept);
  WipeText(&kept);
}

void ZHttpLite::ClearHeaders() { WipeText(&extraHeaders_); }

// Encodes "user:password" and stores it through SetHeader, replacing any earlier Authorization
// line, a Bearer one included. User "a" with password "b" gives "a:b" and so "Basic YTpi". Control
// bytes in the password do no harm to the header line, since only the Base64 text reaches it.
void ZHttpLite::SetBasicAuth(const ZString& user, ZString password) {
  ZString joined(user);
  joined.AppendChar(':');
  joined.Append(password);
  ZString encoded = Base64EncodeBytes(reinterpret_cast<const uint8_t*>(joined.Data()), joined.Length());
  ZString value("Basic ");
  value.Append(encoded);
  SetHeader(ZString("Authorization"), value);
  // Comes after SetHeader has let go of its own copy: WipeText overwrites a buffer only when no
  // other holder shares it.
  WipeText(&value);
  WipeText(&encoded);
  WipeText(&joined);
  WipeText(&password);
}

bool ZHttpLite::SetBearerToken(ZString token) {
  // The empty token is tested here because SetHeader would accept the value "Bearer " with nothing
  // after it.
  if (token.IsEmpty() || !IsValueText(token.Data(), token.Length())) {
    WipeText(&token);
    return false;
  }
  ZString value("Bearer ");
  value.Append(token);
  bool ok = SetHeader(ZString("Authorization"), value);
  WipeText(&value);
  WipeText(&token);
  return ok;
}

bool ZHttpLite::KeepRemainder(const uint8_t* p, uint32_t n) {
  if (n == 0) {
    buffered_ = 0;
    return true;
  }
  // A remainder larger than the buffer gets a new block of exactly n bytes, copied before the old
  // block is freed. The response cap bounds it, as these bytes count towards the next response.
  if (n > capacity_) {
    if (n > maxResponse_) return Fail("response too large");
    uint8_t* block = static_cast<uint8_t*>(ZAlloc(n));
    if (!block) return Fail("OOM");
    std::memcpy(block, p, n);
    ZFree(buffer_);
    buffer_ = block;
    capacity_ = n;
  } else {
    std::memmove(buffer_, p, n);
  }
  buffered_ = n;
  return true;
}

// Where a response's body goes: the caller's sink, or one block that becomes
// the response's body. The block grows geometrically as bytes arrive (never
// ahead of them past its first megabyte, whatever a Content-Length claims),
// to the exact claimed size at the end, and a Content-Length body is
// received straight into its spare room.
struct ZHttpLite::BodyCollector {
  static constexpr uint64_t kFirstRoom = 1048576;

  ZHttpLite* self = nullptr;
  const ZHttp1ResponseParser* parser = nullptr;
  ZByteArray block;  // its size is the room; filled the bytes in use
  uint32_t filled = 0;
  uint8_t tooLarge = 0;
  uint8_t oom = 0;
  uint8_t sinkFailed = 0;

  // Room for at least `actual` bytes in all; `claimed` (0: unknown) is the
  // final size a Content-Length announced.
  bool Reserve(uint64_t actual, uint64_t claimed) {
    uint64_t size = static_cast<uint64_t>(block.Size());
    if (actual <= size) return true;
    // The lower of the response cap and kMaxSize applies, which also keeps the cast to int in
    // Resize within range.
    uint64_t limit = self->maxResponse_;
    if (limit > static_cast<uint64_t>(ZByteArray::kMaxSize)) limit = ZByteArray::kMaxSize;
    if (actual > limit) {
      tooLarge = 1;
      return false;
    }
    // Doubles the room, starting at one megabyte. For a claimed 3000000 bytes the steps are
    // 1048576, 2097152 and then 3000000, as 4194304 is trimmed to the claim. A claim of 0
    // (unknown) fails the claimed >= actual test and trims nothing.
    uint64_t room = size * 2 > kFirstRoom ? size * 2 : kFirstRoom;
    if (room < actual) room = actual;
    if (claimed >= actual && room > claimed) room = claimed;
    if (room > limit) room = limit;
    if (!block.Resize(static_cast<int>(room))) {
      oom = 1;
      return false;
    }
    return true;
  }

  // The collected bytes become the response's body (nothing with a sink).
  void MoveInto(ZHttpLiteResponse* response) {
    if (self->sink_) return;
    // Drops the unused room, so the body's size is the number of bytes received.
    block.Truncate(filled);
    response->body.Swap(block);
    block = ZByteArray();
    filled = 0;
  }
};

// Receives decoded body pieces from the parser while it is fed. Returning false makes the parser
// fail, and the flag set in the collector tells ReadResponse which error text to give.
bool ZHttpLite::CollectBody(void* context, const uint8_t* data, uint32_t len) {
  BodyCollector* c = static_cast<BodyCollector*>(context);
  if (c->self->sink_) {
    if (c->self->sink_(c->self->sinkContext_, data, len)) return true;
    c->sinkFailed = 1;
    return false;
  }
  uint64_t actual = static_cast<uint64_t>(c->filled) + len;
  // Only a Content-Length body has a known final size: the bytes so far plus those the parser
  // still expects. Other framings pass 0 and grow by doubling.
  bool known = c->parser->State() == ZHttp1ResponseParser::kLengthBody;
  if (!c->Reserve(actual, known ? actual + c->parser->BodyRemaining() : 0)) return false;
  std::memcpy(c->block.MutableData() + c->filled, data, len);
  c->filled += len;
  return true;
}

bool ZHttpLite::ReadResponse(ZHttpLiteResponse* response) {
  if (!EnsureBuffer()) return Fail("OOM");
  // Bytes left from the previous exchange count towards this response's cap.
  uint64_t total = buffered_;
  ZByteArray pending;
  // Copied out of buffer_, which the receives below overwrite.
  if (buffered_) pending = ZByteArray(buffer_, static_cast<int>(buffered_));
  if (buffered_ && pending.Size() != static_cast<int>(buffered_)) return Fail("OOM");
  buffered_ = 0;
  BodyCollector collector;
  collector.self = this;
  for (;;) {
    // Each response, interim or final, gets a fresh parser, while the collector and the running
    // total last for the whole call.
    ZHttp1ResponseParser parser;
    collector.parser = &parser;
    parser.SetBodySink(&ZHttpLite::CollectBody, &collector);
    if (pending.Size()) parser.Feed(pending.Data(), static_cast<uint32_t>(pending.Size()));
    pending = ZByteArray();
    for (;;) {
      if (parser.IsFailed()) {
        if (collector.tooLarge) return Fail("response too large");
        if (collector.oom) return Fail("OOM");
        if (collector.sinkFailed) return Fail("write failed");
        // The parser's own reason, so a caller can tell the faults apart.
        switch (parser.FailReason()) {
          case ZHttp1ResponseParser::kBadLength:
            return Fail("malformed response: unreadable or conflicting Content-Length");
          case ZHttp1ResponseParser::kHeadTooLarge:
            return Fail("malformed response: head or trailers too large");
          default:
            return Fail("malformed response: bad status line, header or body framing");
        }
      }
      if (parser.IsComplete()) break;
      int r;
      uint32_t rest = parser.BodyRemaining();
      // Takes the direct path only when the parser has used up all its input; otherwise newly
      // received bytes would overtake body bytes it still holds.
      if (rest && !parser.HasPendingInput() && total + rest <= maxResponse_) {
        // A Content-Length body within the cap: the rest is received where it
        // ends up (the body block or, for a sink, the receive buffer), never
        // past its end.
        uint8_t* dest = buffer_;
        uint32_t room = rest < capacity_ ? rest : capacity_;
        if (!sink_) {
          uint64_t filled = collector.filled;
          // Asks for a single byte more than is filled, so that the block grows in steps as data
          // arrives, with the announced size as the ceiling.
          if (!collector.Reserve(filled + 1, filled + rest)) {
            return Fail(collector.tooLarge ? "response too large" : "OOM");
          }
          uint64_t spare = static_cast<uint64_t>(collector.block.Size()) - filled;
          dest = collector.block.MutableData() + filled;
          room = spare < rest ? static_cast<uint32_t>(spare) : rest;
        }
        r = ReceiveBeforeDeadline(dest, static_cast<int>(room));
        if (r > 0) {
          total += static_cast<uint64_t>(r);
          // These bytes bypass Feed, so the parser is only told their number. CollectBody does not
          // see them, which is why the sink call or the update of filled is done here.
          parser.SkipBody(static_cast<uint32_t>(r));
          if (sink_) {
            if (!sink_(sinkContext_, dest, static_cast<uint32_t>(r))) return Fail("write failed");
          } else {
            collector.filled += static_cast<uint32_t>(r);
          }
          continue;
        }
        // The connection closed or the wait failed before the announced length arrived; a
        // shortened body is not passed off as a complete one.
        return Fail("recv closed");
      }
      // Used for heads, chunked bodies and bodies that run until close. One read may go beyond the
      // end of the response; the surplus comes back through Remainder.
      r = ReceiveBeforeDeadline(buffer_, static_cast<int>(capacity_));
      if (r > 0) {
        if (total + static_cast<uint64_t>(r) > maxResponse_) return Fail("response too large");
        total += static_cast<uint64_t>(r);
        parser.Feed(buffer_, static_cast<uint32_t>(r));
        continue;
      }
      // A close (0) is a valid end only for a body without other framing. A failed receive (-1)
      // never is, as the body may be cut short.
      if (r == 0 && parser.ReadsUntilClose()) {
        parser.FinishAtEof();
        if (!parser.IsComplete()) continue;  // reports the failure above
        FillHttpLiteResponse(parser, response, false);
        collector.MoveInto(response);
        Disconnect();
        return true;
      }
      return Fail("recv closed");
    }
    int status = parser.Status();
    if (status >= 100 && status <= 199 && status != 101) {
      // An interim answer (100 Continue, 103 Early Hints): the final response
      // follows on the same connection. Returning the interim one would leave
      // the final one to be read as the answer to the next request.
      pending = parser.Remainder();
      // One read can bring both answers: "HTTP/1.1 100 Continue" with its blank line is 25 bytes,
      // and whatever follows them becomes the input of the next parser.
      continue;
    }
    FillHttpLiteResponse(parser, response, false);
    collector.MoveInto(response);
    // After "close" no further response will come on this connection, so bytes beyond this one are
    // dropped with it.
    if (HasConnectionClose(*response)) {
      Disconnect();
      return true;
    }
    ZByteArray rest = parser.Remainder();
    return KeepRemainder(rest.Data(), static_cast<uint32_t>(rest.Size()));
  }
}

// Reads a head and stops there, since a HEAD answer may announce a length that ReadResponse would
// wait for. It parses in place from the front of buffer_ and starts over after each receive. The
// local record keeps the caller's response untouched until the final head is in.
bool ZHttpLite::ReadHead(ZHttpLiteResponse* response) {
  if (!EnsureBuffer()) return Fail("OOM");
  uint32_t have = buffered_;
  buffered_ = 0;
  ZHttpLiteResponse head;
  for (;;) {
    int used = ParseHttpLiteResponse(buffer_, have, &head);
    if (used < 0) return Fail("parse");
    if (used > 0) {
      uint32_t u = static_cast<uint32_t>(used);
      if (head.status >= 100 && head.status <= 199 && head.status != 101) {
        // Moves the bytes after the interim head to the front and parses again before receiving,
        // since the final head may already be there.
        std::memmove(buffer_, buffer_ + u, have - u);
        have -= u;
        continue;
      }
      *response = head;
      if (HasConnectionClose(*response)) {
        Disconnect();
        return true;
      }
      std::memmove(buffer_, buffer_ + u, have - u);
      buffered_ = have - u;
      return true;
    }
    // The buffer is full and the head still incomplete. Doubling from 65536 reaches the default
    // cap of 16777216 after eight steps, and the next step fails. A cap of 100000 fails at the
    // first, as 131072 exceeds it.
    if (have == capacity_) {
      uint64_t cap = capacity_ ? static_cast<uint64_t>(capacity_) * 2 : kBufferSize;
      // The header block alone never needs more than the default cap.
      uint64_t limit = maxResponse_ < kMaxResponseBytes ? maxResponse_ : kMaxResponseBytes;
      if (cap > limit) return Fail("response too large");
      uint8_t* block = static_cast<uint8_t*>(ZRealloc(buffer_, static_cast<size_t>(cap)));
      // The result goes into a local first, so a failed allocation does not overwrite buffer_ with
      // null.
      if (!block) return Fail("OOM");
      buffer_ = block;
      capacity_ = static_cast<uint32_t>(cap);
    }
    // The growth above guarantees room for at least one byte, so a result of 0 means a closed
    // connection and not an empty request.
    int r = ReceiveBeforeDeadline(buffer_ + have, static_cast<int>(capacity_ - have));
    if (r <= 0) return Fail("recv closed");
    have += static_cast<uint32_t>(r);
  }
}

bool ZHttpLite::Request(const char* method, const ZString& path, const ZByteArray& body,
                        const char* contentType, ZHttpLiteResponse* response) {
  // Cleared before any early return, so the flag never describes an older request.
  answerOverdue_ = false;
  if (!connected_ || !response) {
    lastError_ = "not connected";
    return false;
  }
  ZByteArray request = BuildHttpLiteRequest(method, path.Data(), host_, port_, contentType,
                                            &extraHeaders_, body.Data(), body.Size());
  // Nothing has been sent yet, so the connection stays open and usable.
  if (request.Size() == 0) {
    lastError_ = "encode";
    return false;
  }
  // Armed once for sending and receiving together: time spent on the send is taken from the time
  // left for the answer.
  deadline_.Arm(deadlineSpanMs_);
  bool sent = SendAllBefore(request.Data(), request.Size(), &deadline_, receiveTimeoutMs_);
  // Wiped before the send result is looked at, so the credentials in the head are cleared on the
  // failure path too.
  request.Wipe();
  if (!sent) return Fail("send failed");
  bool answered = std::strcmp(method, "HEAD") == 0 ? ReadHead(response) : ReadResponse(response);
  // Reached only after the whole request was sent, so a deadline that passes during the send
  // leaves the flag false.
  answerOverdue_ = !answered && deadline_.Passed();
  return answered;
}

bool ZHttpLite::Get(const ZString& path, ZHttpLiteResponse* response) {
  return Request("GET", path, ZByteArray(), nullptr, response);
}

bool ZHttpLite::Head(const ZString& path, ZHttpLiteResponse* response) {
  return Request("HEAD", path, ZByteArray(), nullptr, response);
}

bool ZHttpLite::Delete(const ZString& path, ZHttpLiteResponse* response) {
  return Request("DELETE", path, ZByteArray(), nullptr, response);
}

bool ZHttpLite::Post(const ZString& path, const ZByteArray& body, const char* contentType,
                     ZHttpLiteResponse* response) {
  // With an empty body contentType is not sent; the request carries "Content-Length: 0" instead.
  // Put behaves the same way.
  return Request("POST", path, body, contentType, response);
}

bool ZHttpLite::Put(const ZString& path, const ZByteArray& body, const char* contentType,
                    ZHttpLiteResponse* response) {
  return Request("PUT", path, body, contentType, response);
}

}  // namespace zulvar
