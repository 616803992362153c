/*
 * Runs CQL statements over one connection in the native binary protocol. SendFrame and ReadFrame
 * carry the frames; Connect uses them for startup and login, and Query uses them to fetch a result
 * page by page into one ZCqlResult. Connect has to succeed before Query or UseKeyspace, which is
 * itself a Query. A failed read or a broken frame disconnects, while an error reported by the
 * server for a statement leaves the connection usable.
 */
#include "ZClasses/DB/Cql/ZCassandra.h"

#include <cstring>
#include <new>

#include "ZClasses/DB/ZResultCaps.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// These limits also keep the size sums in range: the largest query body is 268435456 + 16777216 +
// 11 bytes, which still fits a signed int.
constexpr uint32_t kMaxStatement = 0x10000000;     // 256 MiB
constexpr uint32_t kMaxPagingState = 0x1000000;    // 16 MiB
constexpr uint32_t kMaxKeyspace = 4096;
constexpr uint32_t kMaxCredentials = 65536;
// The lengths are written by hand: 0x0B counts the 11 letters of the key and 0x05 the 5 characters
// of the value. Change them together with the text.
const uint8_t kStartupBody[] = {0x00, 0x01, 0x00, 0x0B, 'C', 'Q', 'L', '_', 'V', 'E', 'R',
                                'S',  'I',  'O',  'N',  0x00, 0x05, '3', '.', '0', '.', '0'};

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

ZCassandra::ZCassandra() : timeoutMs_(0), nextStreamId_(1) { conn_.SetReaderLimits(kCqlMaxBody, kCqlReaderBudget); }

ZCassandra::~ZCassandra() { Disconnect(); }

// Stream numbering starts again at 1, since ids only have meaning within one connection.
void ZCassandra::Disconnect() {
  conn_.Drop();
  nextStreamId_ = 1;
}

// Returns false so that a failing step can disconnect and report in one statement.
bool ZCassandra::Drop() {
  Disconnect();
  return false;
}

// Builds header and body in one array, with the big-endian body length at offsets 5 to 8. Running
// out of memory does not disconnect, because nothing has been sent and no stream id used; a failed
// send does.
bool ZCassandra::SendFrame(uint8_t opcode, const ZByteArray& body) {
  uint32_t n = static_cast<uint32_t>(body.Size());
  ZByteArray frame(static_cast<int>(kCqlHeaderBytes + n));
  if (frame.Size() != static_cast<int>(kCqlHeaderBytes + n)) {
    Fail("OOM");
    return false;
  }
  int16_t stream = nextStreamId_;
  // Ids run from 1 to 32767 and stay positive as signed 16-bit values: 32767 + 1 gives 0 after the
  // modulo, which becomes 1.
  nextStreamId_ = static_cast<int16_t>((nextStreamId_ + 1) % 0x8000);
  if (nextStreamId_ == 0) nextStreamId_ = 1;
  uint8_t* p = frame.MutableData();
  p[0] = kCqlVersion;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(static_cast<uint16_t>(stream) >> 8);
  p[3] = static_cast<uint8_t>(stream);
  p[4] = opcode;
  PutU32(p + 5, n);
  if (n) memcpy(p + kCqlHeaderBytes, body.Data(), n);
  // Frames may carry the authentication token.
  if (!conn_.SendAndWipe(&frame, "tcp send")) return Drop();
  return true;
}

// Finds where the real body starts behind the optional parts, which come in this fixed order.
// Returns null on success, else the error text, and sets *offset only on success. pos never passes
// length, so length - pos cannot wrap. Tracing plus one 5-byte warning gives 16 + 2 + 2 + 5 = 25.
const char* ZCassandra::StripPrefixes(uint8_t flags, const uint8_t* body, uint32_t length, uint32_t* offset) {
  uint32_t pos = 0;
  if (flags & kCqlFlagTracing) {
    if (length < 16) return "truncated tracing header";
    pos = 16;
  }
  if (flags & kCqlFlagWarning) {
    if (length - pos < 2) return "truncated warning list";
    uint16_t count = ReadU16(body + pos);
    pos += 2;
    for (uint16_t i = 0; i < count; i++) {
      if (length - pos < 2) return "truncated warning string";
      uint16_t n = ReadU16(body + pos);
      pos += 2;
      if (length - pos < n) return "truncated warning string";
      pos += n;
    }
  }
  if (flags & kCqlFlagCustomPayload) {
    if (length - pos < 2) return "truncated custom payload";
    uint16_t count = ReadU16(body + pos);
    pos += 2;
    for (uint16_t i = 0; i < count; i++) {
      if (length - pos < 2) return "truncated custom payload key";
      uint16_t keyLength = ReadU16(body + pos);
      pos += 2;
      // The extra 4 is the value's length field, so the key and that field are checked in one go.
      if (length - pos < static_cast<uint32_t>(keyLength) + 4) return "truncated custom payload entry";
      pos += keyLength;
      int32_t n = static_cast<int32_t>(ReadU32(body + pos));
      pos += 4;
      // A negative length marks a null value, which has no bytes to skip.
      if (n > 0) {
        if (length - pos < static_cast<uint32_t>(n)) return "truncated custom payload value";
        pos += static_cast<uint32_t>(n);
      }
    }
  }
  *offset = pos;
  return nullptr;
}

// The body is a 4-byte code, a 2-byte message length and the message. A length that is too large
// is cut to what is there, so a damaged error still gives some text: a 10-byte body claiming 50
// shows 4 bytes.
ZString ZCassandra::ErrorText(const uint8_t* body, uint32_t length) {
  if (!body || length < 6) return ZString("error frame too short");
  uint32_t code = ReadU32(body);
  uint32_t n = ReadU16(body + 4);
  if (n > length - 6) n = length - 6;
  char head[24];
  snprintf(head, sizeof head, "[%u] ", code);
  ZString text(head);
  text.AppendN(reinterpret_cast<const char*>(body + 6), static_cast<int>(n));
  return text;
}

// Waits for the header, then for the whole frame, and consumes it only after the body is copied.
// Every failure disconnects, because the position in the stream can no longer be relied on.
bool ZCassandra::ReadFrame(uint8_t* opcode, ZByteArray* body) {
  if (!conn_.Ensure(kCqlHeaderBytes)) return Drop();
  const uint8_t* h = conn_.Data();
  // The top bit only tells a response from a request, so it is masked off before comparing.
  if ((h[0] & 0x7F) != kCqlVersion) {
    Fail("bad frame version");
    return Drop();
  }
  uint32_t length = ReadU32(h + 5);
  if (length > kCqlMaxBody) {
    Fail("frame too big");
    return Drop();
  }
  if (!conn_.Ensure(kCqlHeaderBytes + length)) return Drop();
  // The second Ensure may have moved the buffer, so the header pointer is fetched again.
  h = conn_.Data();
  uint8_t flags = h[1];
  *opcode = h[4];
  uint32_t offset = 0;
  const char* bad = StripPrefixes(flags, h + kCqlHeaderBytes, length, &offset);
  if (bad) {
    Fail(bad);
    return Drop();
  }
  uint32_t rest = length - offset;
  *body = rest ? ZByteArray(h + kCqlHeaderBytes + offset, static_cast<int>(rest)) : ZByteArray();
  if (body->Size() != static_cast<int>(rest)) {
    Fail("OOM");
    return Drop();
  }
  conn_.Consume(kCqlHeaderBytes + length);
  return true;
}

// The guard takes the caller's password before anything can fail, so its destructor covers every
// return. The server may answer the startup with ready, an error or a demand to authenticate, and
// only the last uses the credentials.
bool ZCassandra::Connect(const ZString& host, int port, const ZString& user, ZString& password, int timeoutMs) {
  ZCredentialGuard wipe(&password);
  Disconnect();
  if (!conn_.Open(host, port, timeoutMs)) {
    Fail("tcp connect");
    return false;
  }
  if (!SendFrame(kCqlStartup, ZByteArray(kStartupBody, sizeof kStartupBody))) return false;
  uint8_t opcode = 0;
  ZByteArray body;
  if (!ReadFrame(&opcode, &body)) return false;
  if (opcode == kCqlAuthenticate) {
    if (user.IsEmpty()) {
      Fail("server requires authentication");
      return Drop();
    }
    // Added in 64 bits so the sum cannot wrap before it is compared with the limit.
    uint64_t credentials = static_cast<uint64_t>(user.Length()) + static_cast<uint64_t>(password.Length());
    if (credentials > kMaxCredentials) {
      Fail("encode failed");
      return Drop();
    }
    // SASL PLAIN without an authorisation identity, as a [bytes] value.
    uint32_t tokenLength = static_cast<uint32_t>(credentials) + 2;
    // For user "bob" and password "pw" the token length is 3 + 2 + 2 = 7 and the array has 11
    // bytes: length at 0, zero at 4, user at 5, zero at 8, password at 9.
    ZByteArray token(static_cast<int>(4 + tokenLength));
    if (token.Size() != static_cast<int>(4 + tokenLength)) {
      Fail("encode failed");
      return Drop();
    }
    uint8_t* p = token.MutableData();
    PutU32(p, tokenLength);
    p[4] = 0;
    memcpy(p + 5, user.Data(), static_cast<size_t>(user.Length()));
    p[5 + user.Length()] = 0;
    memcpy(p + 6 + user.Length(), password.Data(), static_cast<size_t>(password.Length()));
    // The outcome is kept so that the token is wiped before either way out.
    bool sent = SendFrame(kCqlAuthResponse, token);
    token.Wipe();
    if (!sent || !ReadFrame(&opcode, &body)) return false;
    if (opcode == kCqlError) {
      conn_.Fail(ErrorText(body.Data(), static_cast<uint32_t>(body.Size())));
      return Drop();
    }
    // The login is a single exchange: a further challenge from the server ends it here.
    if (opcode != kCqlAuthSuccess) {
      Fail("unexpected auth response");
      return Drop();
    }
  } else if (opcode == kCqlError) {
    conn_.Fail(ErrorText(body.Data(), static_cast<uint32_t>(body.Size())));
    return Drop();
  } else if (opcode != kCqlReady) {
    Fail("unexpected startup response");
    return Drop();
  }
  timeoutMs_ = timeoutMs;
  // Set last, so Query refuses to run until the login is complete.
  conn_.SetConnected(true);
  return true;
}

// Statement length and text, consistency, a flags byte, then the paging state if there is one. An
// empty array means failure, which is unambiguous because a valid body has at least 7 bytes. A
// 10-byte statement gives 17 bytes, and 41 with a 20-byte state.
ZByteArray ZCassandra::EncodeQuery(const ZString& statement, uint16_t consistency, const ZByteArray& pagingState) {
  uint32_t n = static_cast<uint32_t>(statement.Length());
  uint32_t state = static_cast<uint32_t>(pagingState.Size());
  if (n > kMaxStatement || state > kMaxPagingState) return ZByteArray();
  uint32_t total = 4 + n + 2 + 1 + (state ? 4 + state : 0);
  ZByteArray body(static_cast<int>(total));
  if (body.Size() != static_cast<int>(total)) return ZByteArray();
  uint8_t* p = body.MutableData();
  PutU32(p, n);
  if (n) memcpy(p + 4, statement.Data(), n);
  p += 4 + n;
  p[0] = static_cast<uint8_t>(consistency >> 8);
  p[1] = static_cast<uint8_t>(consistency);
  p[2] = state ? 0x08 : 0x00;  // with paging state
  if (state) {
    PutU32(p + 3, state);
    memcpy(p + 7, pagingState.Data(), state);
  }
  return body;
}

// The caller owns the returned result and deletes it. Null means failure, and the pages already
// read are discarded with it.
ZCqlResult* ZCassandra::Query(const ZString& statement, uint16_t consistency) {
  requestSent_ = false;
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return nullptr;
  }
  ZCqlResult* result = new (std::nothrow) ZCqlResult();
  if (!result) {
    Fail("OOM");
    return nullptr;
  }
  ZByteArray pagingState;
  uint32_t pagesWithMore = 0;
  uint64_t pageBytes = 0;
  for (;;) {
    // Encoded anew for each page, because the paging state changes and the previous body has been
    // wiped.
    ZByteArray body = EncodeQuery(statement, consistency, pagingState);
    if (body.Size() == 0) {
      Fail("encode failed");
      delete result;
      return nullptr;
    }
    bool sent = SendFrame(kCqlQuery, body);
    body.Wipe();
    if (!sent) {
      delete result;
      return nullptr;
    }
    // Stays set through later failures, so a request that went out can be told from one that never
    // did.
    requestSent_ = true;
    uint8_t opcode = 0;
    ZByteArray reply;
    int events = 0;
    for (;;) {
      if (!ReadFrame(&opcode, &reply)) {
        delete result;
        return nullptr;
      }
      if (opcode != kCqlEvent) break;
      // The answer is still to come at this point. Without the disconnect it would be taken for
      // the reply to the next query.
      if (++events > kCqlMaxEventsPerResponse) {
        Fail("too many EVENT frames");
        Disconnect();
        delete result;
        return nullptr;
      }
    }
    if (opcode == kCqlError) {
      conn_.Fail(ErrorText(reply.Data(), static_cast<uint32_t>(reply.Size())));
      delete result;
      return nullptr;
    }
    if (opcode != kCqlResult) {
      Fail("expected RESULT");
      delete result;
      return nullptr;
    }
    if (reply.Size() < 4) {
      Fail("RESULT too short");
      delete result;
      return nullptr;
    }
    // A statement that yields no rows, such as USE, succeeds with an empty result; UseKeyspace
    // relies on this.
    if (ReadU32(reply.Data()) != kCqlResultRows) return result;
    bool hasMore = false;
    ZByteArray nextState;
    if (!CqlParseRows(reply.Data() + 4, static_cast<uint32_t>(reply.Size()) - 4, result, &nextState,
                               &hasMore)) {
      Fail("Rows parse failed");
      delete result;
      return nullptr;
    }
    pageBytes += static_cast<uint64_t>(reply.Size());
    // The caps matter only while more pages are waiting; a last page that reaches the byte limit
    // is returned as usual.
    if (hasMore && (result->Truncated() || pageBytes >= kResultMaxRowBytes)) {
      // Enough for the caps: the pages left are not asked for.
      result->SetTruncated(true);
      return result;
    }
    if (!hasMore) {
      // The last page: its row count completes the total.
      if (result->Truncated()) result->SetRowTotal(result->RowTotal(), true);
      return result;
    }
    // Ends a result whose pages keep announcing another one, even if they carry few rows or none.
    if (++pagesWithMore > kCqlMaxPages || result->RowCount() > kCqlMaxRows) {
      Fail("paging limit exceeded");
      delete result;
      return nullptr;
    }
    pagingState = nextState;
  }
}

// Doubles each single quote, the only character that needs escaping inside a CQL string: it's
// becomes 'it''s'.
ZString ZCassandra::StringConstant(const ZString& text) {
  ZString out("'");
  for (int i = 0; i < text.Length(); i++) {
    out.AppendChar(text.Data()[i]);
    if (text.Data()[i] == '\'') out.AppendChar('\'');
  }
  out.AppendChar('\'');
  return out;
}

// The name is sent as a quoted identifier, which keeps its upper and lower case, with inner double
// quotes doubled: my"ks becomes "my""ks". Empty names, names over 4096 bytes and names with a zero
// byte are refused before anything is sent.
bool ZCassandra::UseKeyspace(const ZString& keyspace) {
  int n = keyspace.Length();
  if (n == 0 || static_cast<uint32_t>(n) > kMaxKeyspace || memchr(keyspace.Data(), 0, static_cast<size_t>(n))) {
    Fail("invalid keyspace name");
    return false;
  }
  ZString statement("USE \"");
  for (int i = 0; i < n; i++) {
    statement.AppendChar(keyspace.Data()[i]);
    if (keyspace.Data()[i] == '"') statement.AppendChar('"');
  }
  statement.AppendChar('"');
  // Only success or failure matters here; the result itself is empty, and deleting null is
  // harmless.
  ZCqlResult* result = Query(statement, kCqlConsistencyOne);
  delete result;
  return result != nullptr;
}

}  // namespace zulvar
