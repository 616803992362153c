/*
 * Speaks the NATS text protocol over one blocking connection, with ParseLine reading lines and
 * messages from the connection's buffer. Connect waits for INFO and then checks the login with a
 * PING; Publish and SubscribeQueue likewise append a PING to their command, so that the PONG shows
 * it was handled and an -ERR before it means refusal. Messages reach their callbacks from Pump,
 * and also from AwaitPong while a reply is awaited. The list of subscriptions holds pointers to
 * records owned by this class. Disconnect frees those records and restarts the ids, so a new
 * connection begins without subscriptions.
 */
#include "ZClasses/DB/Brokers/ZNATS.h"

#include <new>

#include "ZClasses/Json/ZJson.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// The extra 4 KiB hold the PUB line and the closing CRLF. The PING that Publish appends is not
// counted.
constexpr uint32_t kMaxPubBytes = 67112960;  // 64 MiB + 4 KiB

// With verbose off the server sends no +OK for each command. No credentials are included, so a
// server that demands them answers with -ERR, which Connect reports as a failure.
const char kConnectLine[] =
    "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":false,\"name\":\"ZZulvar\",\"lang\":\"cpp\","
    "\"version\":\"1.0\"}\r\nPING\r\n";
const char kPingLine[] = "PING\r\n";
constexpr uint32_t kPingLength = sizeof kPingLine - 1;

bool StartsWith(const uint8_t* p, uint32_t n, const char* word) {
  uint32_t k = static_cast<uint32_t>(ZStrLen(word));
  if (n < k) return false;
  for (uint32_t i = 0; i < k; i++) {
    if (p[i] != static_cast<uint8_t>(word[i])) return false;
  }
  return true;
}

bool IsExactly(const uint8_t* p, uint32_t n, const char* word) {
  return n == static_cast<uint32_t>(ZStrLen(word)) && StartsWith(p, n, word);
}

}  // namespace

ZNATS::ZNATS() : timeout_(5000), nextSid_(1), subscriptions_(ZVariantList::Create(20)) {
  conn_.SetReaderLimits(kNatsMaxPayload, kNatsReaderBudget);
}

// The records must be deleted before the list is released, since the list holds only the bytes of
// their pointers and cannot free them.
ZNATS::~ZNATS() {
  Disconnect();
  FreeSubscriptions();
  if (subscriptions_) subscriptions_->Release();
}

// A list cell is a byte array, so the pointer is copied out byte by byte, with no demand on the
// cell's alignment. A cell of the wrong size gives nullptr, which the loops over the list must
// allow for.
ZNATS::Subscription* ZNATS::SubscriptionAt(uint32_t i) const {
  ZByteArray cell = subscriptions_->BytesAt(i);
  if (cell.Size() != static_cast<int>(sizeof(Subscription*))) return nullptr;
  Subscription* s = nullptr;
  const uint8_t* p = cell.Data();
  uint8_t* q = reinterpret_cast<uint8_t*>(&s);
  for (size_t k = 0; k < sizeof s; k++) q[k] = p[k];
  return s;
}

uint32_t ZNATS::SubscriptionCount() const { return subscriptions_ ? subscriptions_->Count() : 0; }

void ZNATS::FreeSubscriptions() {
  if (!subscriptions_) return;
  for (uint32_t i = 0; i < subscriptions_->Count(); i++) delete SubscriptionAt(i);
  subscriptions_->Clear();
}

// Subscription ids belong to one connection, so the counter and the records go together. After any
// disconnect the caller has to subscribe again.
void ZNATS::Disconnect() {
  conn_.Drop();
  nextSid_ = 1;
  FreeSubscriptions();
}

// Commands are split at whitespace and ended by CRLF. A space in a subject would turn its rest
// into another argument, and a line break would begin a new command. Dots and wildcards are left
// for the server to judge.
bool ZNATS::IsValidToken(const ZString& text, bool allowEmpty) {
  if (text.IsEmpty()) return allowEmpty;
  for (int i = 0; i < text.Length(); i++) {
    char c = text.Data()[i];
    if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ') return false;
  }
  return true;
}

// The cursor moves only when a whole line, or a MSG with its whole payload, has been parsed. On
// kNeedMore and kBad it stays, so the caller can read more and parse again from the same place.
int ZNATS::ParseLine(const uint8_t* buffer, uint32_t length, uint32_t* cursor, ZString* text,
                     ZNATSMessage* message) {
  uint32_t c = *cursor;
  if (!buffer || c >= length) return kNeedMore;
  const uint8_t* line = buffer + c;
  uint32_t avail = length - c;
  uint32_t L = 0;
  bool found = false;
  // Both bytes of the CRLF must be in the buffer, so a lone CR at its end counts as incomplete.
  // The longest line accepted is one byte shorter than kNatsMaxLine; the bound also ends the
  // search when a peer never sends a CRLF.
  for (; L + 1 < avail && L <= static_cast<uint32_t>(kNatsMaxLine); L++) {
    if (line[L] == '\r' && line[L + 1] == '\n') {
      found = true;
      break;
    }
  }
  if (!found) return L > static_cast<uint32_t>(kNatsMaxLine) ? kBad : kNeedMore;
  if (L >= static_cast<uint32_t>(kNatsMaxLine)) return kBad;
  uint32_t next = c + L + 2;
  if (StartsWith(line, L, "INFO") || StartsWith(line, L, "-ERR")) {
    // Both words have four letters, so a fifth character must be a separator; "INFOX" is refused.
    // For "-ERR 'x'" L is 8 and the text is the last 3 characters, quotes included.
    if (L > 4 && line[4] != ' ' && line[4] != '\t') return kBad;
    if (text) *text = L >= 6 ? ZString(reinterpret_cast<const char*>(line + 5), static_cast<int>(L - 5)) : ZString();
    *cursor = next;
    return line[0] == 'I' ? kInfo : kErr;
  }
  if (IsExactly(line, L, "+OK")) {
    *cursor = next;
    return kOk;
  }
  if (IsExactly(line, L, "PING")) {
    *cursor = next;
    return kPing;
  }
  if (IsExactly(line, L, "PONG")) {
    *cursor = next;
    return kPong;
  }
  if (!StartsWith(line, L, "MSG ")) return kBad;
  // Tokens after "MSG ", separated by runs of spaces.
  uint32_t starts[5], ends[5];
  int count = 0;
  uint32_t i = 4;
  while (i < L) {
    while (i < L && line[i] == ' ') i++;
    if (i >= L) break;
    if (count == 5) return kBad;
    starts[count] = i;
    while (i < L && line[i] != ' ') i++;
    ends[count] = i;
    count++;
  }
  // Three tokens are subject, sid and size; four have the reply subject before the size. The size
  // is therefore always the last one, as in "MSG a.b 7 5" and "MSG a.b 7 in.1 5".
  if (count < 3 || count > 4) return kBad;
  uint64_t sid = 0;
  for (uint32_t k = starts[1]; k < ends[1]; k++) {
    uint8_t d = line[k];
    if (d < '0' || d > '9') return kBad;
    // The test is rearranged so that it cannot overflow itself. After 1844674407370955161 the
    // digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (sid > (UINT64_MAX - (d - '0')) / 10) return kBad;
    sid = sid * 10 + (d - '0');
  }
  int sizeIndex = count - 1;
  uint64_t size = 0;
  for (uint32_t k = starts[sizeIndex]; k < ends[sizeIndex]; k++) {
    uint8_t d = line[k];
    if (d < '0' || d > '9') return kBad;
    size = size * 10 + (d - '0');
    // Testing after each digit stops a long number well before it could overflow.
    if (size > kNatsMaxPayload) return kBad;
  }
  // Computed in 64 bits so that the sum cannot wrap. For "MSG a.b 7 5" at the start of the buffer
  // next is 13 and needed is 13 + 5 + 2 = 20.
  uint64_t needed = static_cast<uint64_t>(next) + size + 2;
  if (needed > length) return kNeedMore;
  const uint8_t* payload = buffer + next;
  // The payload's end comes from the announced size and not from a search, because a payload may
  // itself contain CRLF. Anything else at this place means the stream is out of step.
  if (payload[size] != '\r' || payload[size + 1] != '\n') return kBad;
  if (message) {
    message->subject = ZString(reinterpret_cast<const char*>(line + starts[0]), static_cast<int>(ends[0] - starts[0]));
    message->sid = sid;
    message->replyTo = count == 4 ? ZString(reinterpret_cast<const char*>(line + starts[2]),
                                            static_cast<int>(ends[2] - starts[2]))
                                  : ZString();
    message->payload = ZByteArray();
    if (size > 0) {
      message->payload = ZByteArray(payload, static_cast<int>(size));
      if (message->payload.Size() != static_cast<int>(size)) return kBad;
    }
  }
  *cursor = static_cast<uint32_t>(needed);
  return kMsg;
}

// A failed read is quiet, and keeps the connection, if the reader says "recv failed" and either
// nothing was buffered or timeoutMs is 0. A poll may thus leave half a message for the next call,
// while a longer wait that ends in the middle of one is an error. The rule depends on that exact
// text. timeoutMs sets no wait here; the deadline was set by the caller.
bool ZNATS::ReadMore(int timeoutMs) {
  uint32_t had = conn_.Length();
  if (conn_.Reader().Ensure(had + 1)) return true;
  ZString why = conn_.Reader().LastError();
  // Nothing at all within the wait is no failure: the connection stays.
  bool quiet = !((had > 0 && timeoutMs != 0) || why.Compare("recv failed") != 0);
  if (!quiet && conn_.DeadlinePassed()) why = conn_.DeadlineText();
  *conn_.MutableLastError() = why;
  if (!quiet) Disconnect();
  return false;
}

bool ZNATS::SendRaw(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) {
    conn_.Fail("OOM");
    return false;
  }
  // A failed send may have left part of a command on the wire, and anything sent after it would be
  // read as its continuation.
  if (!conn_.Send(bytes, length, "send failed")) {
    Disconnect();
    return false;
  }
  return true;
}

bool ZNATS::ParseInfo(const ZString& json, bool* authRequired, uint32_t* maxPayload) {
  *authRequired = false;
  *maxPayload = 0;
  ZJson info;
  if (ZJson::Parse(&info, json.Data()) != ZJson::kOk) return false;
  bool object = ZJson::Type(&info) == ZJson::kObject;
  if (object) {
    *authRequired = ZJson::Type(ZJson::Find(&info, "auth_required")) == ZJson::kTrue;
    const ZJson* max = ZJson::Find(&info, "max_payload");
    if (ZJson::Type(max) == ZJson::kNumber) {
      double v = ZJson::Number(max);
      // The range is settled before the cast, since converting a double too large for uint32_t is
      // undefined. Values below 1 or with a fraction, such as 1000.5, leave the limit at 0, which
      // Publish takes as unknown.
      if (v >= kNatsMaxPayload) {
        *maxPayload = kNatsMaxPayload;
      } else if (v >= 1 && static_cast<double>(static_cast<uint32_t>(v)) == v) {
        *maxPayload = static_cast<uint32_t>(v);
      }
    }
  }
  ZJson::Free(&info);
  return object;
}

bool ZNATS::Connect(const ZString& host, int port, int timeoutMs) {
  Disconnect();
  refused_ = false;
  answerOverdue_ = false;
  answerLost_ = false;
  authRequired_ = false;
  maxPayload_ = 0;
  if (!conn_.Open(host, port, timeoutMs)) {
    conn_.Fail("tcp connect failed");
    return false;
  }
  timeout_ = timeoutMs;
  uint32_t cursor = 0;
  ZString info;
  // Parsed until the INFO line. A line before it (a PING, +OK) is passed
  // over and more is read before parsing on: the INFO may still be on its
  // way. When bytes after the line are already here, they are parsed
  // first, since a read would wait for bytes the server sends only after
  // our CONNECT. A bound on lines before INFO, so a chatty peer cannot keep
  // us here.
  for (int lines = 0;; lines++) {
    int code = ParseLine(conn_.Data(), conn_.Length(), &cursor, &info, nullptr);
    if (code == kInfo) break;
    if (code == kBad || lines > 64) {
      conn_.Fail("bad INFO");
      Disconnect();
      return false;
    }
    const bool readFirst = code == kNeedMore || cursor == conn_.Length();
    // ReadMore keeps the connection after a quiet timeout, but without an INFO it cannot be used,
    // so it is dropped here.
    if (readFirst && !ReadMore(timeoutMs)) {
      Disconnect();
      return false;
    }
  }
  // Until now only the cursor moved; this removes the INFO together with the lines passed over
  // before it.
  conn_.Consume(cursor);
  // An INFO that is no JSON object says nothing we need: the round trip
  // below still tells whether the server takes us.
  ParseInfo(info, &authRequired_, &maxPayload_);
  bool sentWhole = false;
  if (!RoundTrip(reinterpret_cast<const uint8_t*>(kConnectLine), sizeof kConnectLine - 1, &sentWhole)) {
    Disconnect();
    return false;
  }
  conn_.SetConnected(true);
  return true;
}

// The bytes must end with a PING, or AwaitPong would wait for a PONG that never comes. *sentWhole
// tells the caller whether the server can have seen the whole command when the round trip fails.
bool ZNATS::RoundTrip(const uint8_t* bytes, uint32_t length, bool* sentWhole) {
  *sentWhole = false;
  refused_ = false;
  // The request and its PING leave in one send: a second small send would
  // wait for the first one's acknowledgement.
  if (!SendRaw(bytes, length)) return false;
  *sentWhole = true;
  return AwaitPong();
}

// A refusal followed by its PONG returns false with the connection still up. When the stream ends
// or breaks after an -ERR, the refusal is still reported rather than the transport error, but the
// connection is dropped.
bool ZNATS::AwaitPong() {
  // An -ERR is kept while the PONG is still awaited, so that no later round
  // trip takes this one's PONG for its own; a server that closes after its
  // -ERR (a refused login, a payload past its maximum) ends the wait too.
  ZString refusal;
  for (;;) {
    uint32_t cursor = 0;
    ZString text;
    ZNATSMessage message;
    int code = ParseLine(conn_.Data(), conn_.Length(), &cursor, &text, &message);
    if (code == kNeedMore) {
      if (conn_.Reader().Ensure(conn_.Length() + 1)) continue;
      if (!refusal.IsEmpty()) break;
      conn_.Fail(conn_.DeadlinePassed() ? conn_.DeadlineText() : conn_.Reader().LastError());
      Disconnect();
      return false;
    }
    if (code == kBad) {
      if (!refusal.IsEmpty()) break;
      conn_.Fail("bad frame");
      Disconnect();
      return false;
    }
    conn_.Consume(cursor);
    if (code == kPong) {
      if (refusal.IsEmpty()) return true;
      // The server's words, even when the deadline passed while its PONG
      // was awaited.
      *conn_.MutableLastError() = refusal;
      refused_ = true;
      return false;
    }
    if (code == kErr) {
      // Only the first -ERR is kept. An empty one gets a text of its own, because an empty refusal
      // stands for none.
      if (refusal.IsEmpty()) refusal = text.IsEmpty() ? ZString("-ERR") : text;
      continue;
    }
    if (!HandleLine(code, message)) return false;
  }
  *conn_.MutableLastError() = refusal;
  refused_ = true;
  Disconnect();
  return false;
}

// False means that the PONG could not be sent, and SendRaw has then already disconnected. Messages
// with an unknown sid are dropped; they may still arrive after an Unsubscribe.
bool ZNATS::HandleLine(int code, const ZNATSMessage& message) {
  if (code == kMsg) {
    for (uint32_t i = 0; i < subscriptions_->Count(); i++) {
      Subscription* s = SubscriptionAt(i);
      if (s && s->sid == message.sid) {
        if (s->callback) s->callback(&message, s->user);
        // The search ends as soon as the callback returns: it may have called Unsubscribe, which
        // deletes s and removes its cell.
        break;
      }
    }
  } else if (code == kPing) {
    return SendRaw(reinterpret_cast<const uint8_t*>("PONG\r\n"), 6);
  }
  return true;
}

// The announced size covers the payload alone. Subject "a.b" with payload "hi" gives "PUB a.b 2"
// and CRLF, 11 bytes, then 2 of payload and 2 of CRLF, 15 in all. An empty payload is valid.
ZByteArray ZNATS::EncodePub(const ZString& subject, const ZString& replyTo, const uint8_t* payload,
                            uint32_t length) {
  if (!IsValidToken(subject, false) || !IsValidToken(replyTo, true)) return ZByteArray();
  if (length > kNatsMaxPayload || (length > 0 && !payload)) return ZByteArray();
  ZString head("PUB ");
  head.Append(subject);
  if (!replyTo.IsEmpty()) {
    head.AppendChar(' ');
    head.Append(replyTo);
  }
  char size[24];
  snprintf(size, sizeof size, " %u\r\n", length);
  head.AppendCStr(size);
  uint64_t total = static_cast<uint64_t>(head.Length()) + length + 2;
  if (total > kMaxPubBytes) return ZByteArray();
  ZByteArray out(static_cast<int>(total));
  if (out.Size() != static_cast<int>(total)) return ZByteArray();
  out.WriteAt(0, head.Data(), head.Length());
  if (length > 0) out.WriteAt(head.Length(), payload, static_cast<int>(length));
  out.WriteAt(head.Length() + static_cast<int>(length), "\r\n", 2);
  return out;
}

bool ZNATS::Publish(const ZString& subject, const ZString& payload) {
  answerOverdue_ = false;
  answerLost_ = false;
  refused_ = false;
  if (!conn_.IsConnected()) {
    conn_.Fail("not connected");
    return false;
  }
  uint32_t length = static_cast<uint32_t>(payload.Length());
  // Refusing here keeps the connection, which the server would close over such a payload. A
  // maxPayload_ of 0 means that INFO gave no usable limit, and the check is skipped.
  if (maxPayload_ > 0 && length > maxPayload_) {
    char text[128];
    snprintf(text, sizeof text, "payload of %u bytes exceeds the server's max_payload of %u bytes", length,
             maxPayload_);
    conn_.Fail(text);
    refused_ = true;
    return false;
  }
  ZByteArray bytes = EncodePub(subject, ZString(), reinterpret_cast<const uint8_t*>(payload.Data()), length);
  int pubSize = bytes.Size();
  if (pubSize == 0 || !bytes.Resize(pubSize + static_cast<int>(kPingLength))) {
    conn_.Fail("encode failed");
    return false;
  }
  bytes.WriteAt(pubSize, kPingLine, static_cast<int>(kPingLength));
  bool sentWhole = false;
  if (RoundTrip(bytes.Data(), static_cast<uint32_t>(bytes.Size()), &sentWhole)) return true;
  // Every failure of the wait but a refusal ends the connection.
  answerOverdue_ = sentWhole && !refused_ && conn_.DeadlinePassed();
  // The command went out whole, but the wait ended for another reason than the deadline, so the
  // server may or may not have taken the message. After a failure at most one of refused_,
  // answerOverdue_ and answerLost_ is set.
  answerLost_ = sentWhole && !refused_ && !answerOverdue_;
  return false;
}

uint64_t ZNATS::Subscribe(const ZString& subject, MessageCallback callback, void* user) {
  return SubscribeQueue(subject, ZString(), callback, user);
}

uint64_t ZNATS::SubscribeQueue(const ZString& subject, const ZString& queueGroup, MessageCallback callback,
                               void* user) {
  if (!conn_.IsConnected()) {
    conn_.Fail("not connected");
    return 0;
  }
  if (!subscriptions_) {
    conn_.Fail("OOM");
    return 0;
  }
  if (!IsValidToken(subject, false) || !IsValidToken(queueGroup, true)) {
    conn_.Fail("encode failed");
    return 0;
  }
  uint64_t sid = nextSid_;
  ZString line("SUB ");
  line.Append(subject);
  if (!queueGroup.IsEmpty()) {
    line.AppendChar(' ');
    line.Append(queueGroup);
  }
  char number[32];
  snprintf(number, sizeof number, " %llu\r\n", static_cast<unsigned long long>(sid));
  line.AppendCStr(number);
  Subscription* record = new (std::nothrow) Subscription{sid, subject, queueGroup, callback, user};
  if (!record) {
    conn_.Fail("OOM");
    return 0;
  }
  // The cell takes the bytes of the pointer itself, hence &record; the record stays on the heap
  // until Forget or FreeSubscriptions deletes it.
  ZByteArray cell(&record, static_cast<int>(sizeof record));
  if (cell.Size() != static_cast<int>(sizeof record)) {
    delete record;
    conn_.Fail("OOM");
    return 0;
  }
  // The id is spent before the server answers, so a refused one is not used again on this
  // connection. Ids start at 1, which leaves 0 free to mean failure.
  nextSid_++;
  uint32_t before = subscriptions_->Count();
  subscriptions_->AppendBytes(cell);
  // A failed append shows only in the unchanged count. The record is then in no list and must be
  // deleted here.
  if (subscriptions_->Count() == before) {
    delete record;
    conn_.Fail("OOM");
    return 0;
  }
  // Listed before the round trip: a message may come before the PONG.
  line.AppendCStr(kPingLine);
  bool sentWhole = false;
  if (RoundTrip(reinterpret_cast<const uint8_t*>(line.Data()), static_cast<uint32_t>(line.Length()), &sentWhole)) {
    return sid;
  }
  // Refused, the subscription is not the server's; otherwise the connection
  // is gone and its records with it.
  if (conn_.IsConnected()) Forget(sid);
  return 0;
}

void ZNATS::Forget(uint64_t sid) {
  for (uint32_t i = 0; i < subscriptions_->Count(); i++) {
    Subscription* s = SubscriptionAt(i);
    if (s && s->sid == sid) {
      delete s;
      subscriptions_->RemoveAt(i);
      return;
    }
  }
}

// No PING goes along, so true means only that the command was sent; an -ERR would surface in a
// later read. With max above 0 the server goes on delivering up to that number, so the record
// stays for its callback until Disconnect or an Unsubscribe with max 0.
bool ZNATS::Unsubscribe(uint64_t sid, uint32_t max) {
  if (!conn_.IsConnected()) {
    conn_.Fail("not connected");
    return false;
  }
  char line[64];
  int n = max > 0 ? snprintf(line, sizeof line, "UNSUB %llu %u\r\n", static_cast<unsigned long long>(sid), max)
                  : snprintf(line, sizeof line, "UNSUB %llu\r\n", static_cast<unsigned long long>(sid));
  if (!SendRaw(reinterpret_cast<const uint8_t*>(line), static_cast<uint32_t>(n))) return false;
  if (max == 0) Forget(sid);
  return true;
}

int ZNATS::Pump(int timeoutMs) {
  if (!conn_.IsConnected()) {
    conn_.Fail("not connected");
    return -1;
  }
  // The wait for one event is a request of its own, however the bytes come.
  bool timed = conn_.Socket().IsOpen();
  // A timeoutMs of 0 becomes a deadline of 1 ms, while PumpOne still receives the 0 and so accepts
  // half a message as quiet.
  if (timed) conn_.BeginRequest(timeoutMs == 0 ? 1 : timeoutMs);
  int outcome = PumpOne(timeoutMs);
  if (timed && conn_.IsConnected()) {
    // The connection gets its usual timeout back for the requests that follow, and the error text
    // of this pump is kept across that call.
    ZString kept = conn_.LastError();
    conn_.BeginRequest(timeout_);
    *conn_.MutableLastError() = kept;
  }
  return outcome;
}

// Returns 1 after one line of whatever kind, so a PING or +OK counts as much as a message. 0 means
// the wait passed quietly. An -ERR gives -1 but leaves the connection up, so the caller must ask
// IsConnected to tell it from a lost one.
int ZNATS::PumpOne(int timeoutMs) {
  for (;;) {
    uint32_t cursor = 0;
    ZString text;
    ZNATSMessage message;
    int code = ParseLine(conn_.Data(), conn_.Length(), &cursor, &text, &message);
    if (code == kNeedMore) {
      if (!ReadMore(timeoutMs)) return conn_.IsConnected() ? 0 : -1;
      continue;
    }
    if (code == kBad) {
      conn_.Fail("bad frame");
      Disconnect();
      return -1;
    }
    // Consumed before the callback runs, so that a callback which publishes on this client finds
    // the buffer at the next line.
    conn_.Consume(cursor);
    if (code == kErr) {
      conn_.Fail(text);
      return -1;
    }
    return HandleLine(code, message) ? 1 : -1;
  }
}

}  // namespace zulvar
