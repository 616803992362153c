/*
 * Runs statements over one Bolt connection and returns the rows as raw PackStream cells. Connect
 * does the handshake and HELLO, and marks the connection as connected only when the server answers
 * SUCCESS; Run refuses to work before that. Run sends RUN and PULL in one write through
 * SendMessages, then takes the replies in order from ReadMessage and turns RECORDs into rows until
 * SUCCESS or FAILURE ends the stream. Replies are matched to requests by order alone, so those
 * still owed must be read before the next request, or the connection closed.
 */
#include "ZClasses/DB/Bolt/ZNeo4j.h"

#include <cstring>
#include <new>

#include "ZClasses/DB/Bolt/ZPackStream.h"

namespace zulvar {

namespace {

// Magic, then four proposals: 4.4, 4.3, 4.2, 5.0.
const uint8_t kHandshake[20] = {0x60, 0x60, 0xB0, 0x17, 0, 0, 4, 4, 0, 0, 3, 4, 0, 0, 2, 4, 0, 0, 0, 5};
// PULL {"n": -1}: every record.
const uint8_t kPull[] = {0xB1, kBoltPull, 0xA1, 0x81, 'n', 0xFF};
const uint8_t kResetMessage[] = {0xB0, kBoltReset};
const uint8_t kGoodbyeMessage[] = {0xB0, kBoltGoodbye};
constexpr uint32_t kInitialMessageBuffer = 1024;

// The high half of the first byte marks a structure and the low half is its field count, which is
// not checked; the second byte is the signature. The size test comes first, so an empty message is
// refused here.
bool IsStruct(const ZByteArray& m, uint8_t signature) {
  return m.Size() >= 2 && (m.Data()[0] & 0xF0) == 0xB0 && m.Data()[1] == signature;
}
bool IsAnyStruct(const ZByteArray& m) { return m.Size() >= 2 && (m.Data()[0] & 0xF0) == 0xB0; }

uint64_t ReadBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// A list, map or string header at *pos (tiny or with a 1/2/4-byte size);
// base8 is the marker with one size byte. False when it is not one or the
// size bytes are missing.
bool ReadHeader(const uint8_t* d, uint32_t length, uint32_t* pos, uint8_t tiny, uint8_t base8, uint64_t* count) {
  if (*pos >= length) return false;
  uint8_t m = d[*pos];
  if ((m & 0xF0) == tiny) {
    *count = m & 0x0F;
    *pos += 1;
    return true;
  }
  // D5 with a base8 of D4 has two size bytes, so D5 01 00 means 256 and moves *pos by 3. The
  // subtraction on the next line cannot wrap because *pos is below length.
  int k = m == base8 ? 1 : m == base8 + 1 ? 2 : m == base8 + 2 ? 4 : 0;
  if (k == 0 || length - *pos - 1 < static_cast<uint32_t>(k)) return false;
  *count = ReadBE(d + *pos + 1, k);
  *pos += 1 + static_cast<uint32_t>(k);
  return true;
}

bool Append(ZByteArray* out, int* used, const ZByteArray& part) {
  // The encoders return an empty array when they fail, and even an empty text encodes to one byte,
  // so an empty part means failure. Callers can pass encoder results straight in and test only the
  // outcome of Append.
  if (part.Size() == 0) return false;
  if (static_cast<uint64_t>(*used) + static_cast<uint64_t>(part.Size()) > kBoltMaxEncoded) return false;
  if (*used + part.Size() > out->Size()) {
    // Capacity starts at 256 and doubles, so 300 bytes take 512. It cannot pass kBoltMaxEncoded,
    // which is 256 doubled 18 times, because the total was checked above.
    int capacity = out->Size() ? out->Size() : 256;
    while (capacity < *used + part.Size()) capacity *= 2;
    ZByteArray grown(capacity);
    if (grown.Size() != capacity) return false;
    if (*used) memcpy(grown.MutableData(), out->Data(), static_cast<size_t>(*used));
    // The old block may already hold parameter values of a RUN, so it is wiped before the larger
    // one replaces it.
    out->Wipe();
    *out = grown;
  }
  memcpy(out->MutableData() + *used, part.Data(), static_cast<size_t>(part.Size()));
  *used += part.Size();
  return true;
}

// The first used bytes of a buffer; the buffer is wiped.
ZByteArray Finish(ZByteArray* buffer, int used) {
  ZByteArray out(buffer->Data(), used);
  buffer->Wipe();
  return out.Size() == used ? out : ZByteArray();
}

}  // namespace

// ---- rows and results

bool ZNeo4jRow::Resize(uint32_t count) {
  // Old cells go first, so a failed allocation leaves an empty row. count_ is set only once the
  // array exists, because Cell trusts it as the bound.
  Clear();
  if (count == 0) return true;
  cells_ = new (std::nothrow) ZByteArray[count];
  if (!cells_) return false;
  count_ = count;
  return true;
}

bool ZNeo4jRow::SetCell(uint32_t i, const uint8_t* bytes, uint32_t size) {
  if (i >= count_) return false;
  cells_[i] = ZByteArray(bytes, static_cast<int>(size));
  return cells_[i].Size() == static_cast<int>(size);
}

void ZNeo4jRow::Clear() {
  delete[] cells_;
  cells_ = nullptr;
  count_ = 0;
}

int64_t ZNeo4jRow::GetInt(const ZNeo4jRow* row, uint32_t i) {
  // A null row is accepted, so the result of RowAt can be passed on unchecked: an index past the
  // last row reads as 0.
  const ZByteArray* c = row ? row->Cell(i) : nullptr;
  return c ? PackStreamValueInt(c->Data(), static_cast<uint32_t>(c->Size())) : 0;
}

void ZNeo4jRow::GetString(const ZNeo4jRow* row, ZString* out, uint32_t i) {
  const ZByteArray* c = row ? row->Cell(i) : nullptr;
  *out = c ? PackStreamValueString(c->Data(), static_cast<uint32_t>(c->Size())) : ZString("");
}

bool ZNeo4jRow::IsNull(const ZNeo4jRow* row, uint32_t i) {
  const ZByteArray* c = row ? row->Cell(i) : nullptr;
  return !c || c->Size() == 0 || PackStreamValueIsNull(c->Data(), static_cast<uint32_t>(c->Size()));
}

void ZNeo4jResult::Clear() {
  delete[] fields_;
  fields_ = nullptr;
  fieldCount_ = 0;
  for (uint32_t i = 0; i < rowCount_; i++) delete rows_[i];
  delete[] rows_;
  rows_ = nullptr;
  rowCount_ = rowCapacity_ = 0;
  summary_ = "";
}

void ZNeo4jResult::FieldName(ZString* out, uint32_t i) const { *out = i < fieldCount_ ? fields_[i] : ZString(""); }

bool ZNeo4jResult::AppendRow(ZNeo4jRow* row) {
  if (rowCount_ == rowCapacity_) {
    // Room grows 20, 40, 80 and so on. Only pointers move, so rows handed out by RowAt stay valid
    // when the array is replaced.
    uint32_t capacity = rowCapacity_ ? rowCapacity_ * 2 : 20;
    ZNeo4jRow** grown = new (std::nothrow) ZNeo4jRow*[capacity];
    if (!grown) {
      delete row;
      return false;
    }
    for (uint32_t i = 0; i < rowCount_; i++) grown[i] = rows_[i];
    delete[] rows_;
    rows_ = grown;
    rowCapacity_ = capacity;
  }
  rows_[rowCount_++] = row;
  return true;
}

bool ZNeo4jResult::ParseRunSuccess(const uint8_t* d, uint32_t length, ZNeo4jResult* result) {
  if (!d || length < 2) return false;
  uint32_t pos = 0;
  uint64_t fields = 0;
  uint8_t m = d[0];
  // The field count sits in the low half of a one-byte header, or in one or two bytes after DC or
  // DD. B1 puts the signature at offset 1, DC 01 puts it at 2.
  if ((m & 0xF0) == 0xB0) {
    fields = m & 0x0F;
    pos = 1;
  } else if ((m == 0xDC || m == 0xDD) && length >= static_cast<uint32_t>(m == 0xDC ? 2 : 3)) {
    int k = m == 0xDC ? 1 : 2;
    fields = ReadBE(d + 1, k);
    pos = 1 + static_cast<uint32_t>(k);
  } else {
    return false;
  }
  if (pos >= length || d[pos] != kBoltSuccess) return false;
  pos++;
  if (fields == 0) return true;
  uint64_t entries = 0;
  // An entry needs at least one byte for its key and one for its value, so a count above half the
  // remaining bytes cannot be true. The list of names is bounded the same way before its array is
  // allocated.
  if (!ReadHeader(d, length, &pos, 0xA0, 0xD8, &entries) || entries > (length - pos) / 2) return false;
  for (uint64_t e = 0; e < entries; e++) {
    ZString key;
    if (!PackStreamReadString(d, length, &pos, &key)) return false;
    if (key.Compare("fields") == 0 && key.Length() == 6) {
      uint64_t count = 0;
      if (!ReadHeader(d, length, &pos, 0x90, 0xD4, &count) || count > 65535 || count > length - pos) return false;
      ZString* names = count ? new (std::nothrow) ZString[count] : nullptr;
      if (count && !names) return false;
      for (uint64_t i = 0; i < count; i++) {
        if (!PackStreamReadString(d, length, &pos, &names[i])) {
          delete[] names;
          return false;
        }
      }
      // The names are stored only after the whole list was read. A second "fields" entry takes the
      // place of the first.
      delete[] result->fields_;
      result->fields_ = names;
      result->fieldCount_ = static_cast<uint32_t>(count);
    } else {
      uint32_t next = PackStreamSkip(d, length, pos, 0);
      if (next == kPackSkipFailed) return false;
      pos = next;
    }
  }
  return true;
}

// ---- client

ZNeo4j::ZNeo4j() : database_("neo4j") { conn_.SetReaderLimits(kBoltReaderLimit, kBoltReaderBudget); }

ZNeo4j::~ZNeo4j() { Disconnect(); }

void ZNeo4j::Drop() { conn_.Drop(); }

void ZNeo4j::Disconnect() {
  if (conn_.IsConnected()) {
    // With the flag cleared first, a repeated call goes straight to Drop. The last error is saved
    // because a GOODBYE that cannot be sent would overwrite it, and LastError should still name
    // the failure that led here.
    conn_.SetConnected(false);
    ZString kept = conn_.LastError();
    SendMessages(ZByteArray(kGoodbyeMessage, sizeof kGoodbyeMessage), nullptr);
    conn_.Fail(kept);
  }
  Drop();
}

bool ZNeo4j::SendRaw(const uint8_t* data, uint32_t length) {
  // The handshake goes out without chunk headers, so it does not use SendMessages. The bytes are
  // copied because SendAndWipe clears the buffer it sends, while kHandshake is constant and needed
  // again by the next Connect.
  ZByteArray copy = data && length ? ZByteArray(data, static_cast<int>(length)) : ZByteArray();
  if (copy.Size() == 0) {
    Fail("OOM");
    return false;
  }
  bool sent = conn_.SendAndWipe(&copy, "tcp send");
  if (!sent) Drop();
  return sent;
}

namespace {

// The bytes of a message on the wire: chunks of at most kBoltMaxChunk bytes,
// each led by its two-byte size, then the end marker 00 00 (an empty
// message is the end marker alone).
uint64_t ChunkedSize(const ZByteArray& message) {
  // The division rounds up: 70000 bytes need 2 chunks, so the result is 70000 + 4 + 2 = 70006.
  // WriteChunked has to write exactly this many, since SendMessages sizes the buffer from it.
  uint64_t n = static_cast<uint64_t>(message.Size());
  uint64_t chunks = (n + kBoltMaxChunk - 1) / kBoltMaxChunk;
  return n + 2 * chunks + 2;
}

// Writes the chunked message at out + at; the new end.
int WriteChunked(ZByteArray* out, int at, const ZByteArray& message) {
  uint32_t total = static_cast<uint32_t>(message.Size());
  for (uint32_t done = 0; done < total;) {
    // 70000 bytes go out as FF FF with 65535 bytes, then 11 71 with the remaining 4465, then 00
    // 00.
    uint32_t n = total - done > kBoltMaxChunk ? kBoltMaxChunk : total - done;
    const uint8_t head[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out->WriteAt(at, head, 2);
    out->WriteAt(at + 2, message.Data() + done, static_cast<int>(n));
    at += 2 + static_cast<int>(n);
    done += n;
  }
  const uint8_t end[2] = {0, 0};
  out->WriteAt(at, end, 2);
  return at + 2;
}

}  // namespace

bool ZNeo4j::SendMessages(const ZByteArray& first, const ZByteArray* second) {
  uint64_t size = ChunkedSize(first) + (second ? ChunkedSize(*second) : 0);
  // The sum is kept in 64 bits and compared before the cast to int, so it cannot wrap into a
  // buffer that is too small.
  if (size > static_cast<uint64_t>(ZByteArray::kMaxSize)) {
    Fail("encode failed");
    return false;
  }
  ZByteArray wire(static_cast<int>(size), false);
  if (wire.Size() != static_cast<int>(size)) {
    Fail("OOM");
    return false;
  }
  int at = WriteChunked(&wire, 0, first);
  if (second) WriteChunked(&wire, at, *second);
  // A HELLO carries the credentials.
  if (!conn_.SendAndWipe(&wire, "tcp send")) {
    Drop();
    return false;
  }
  return true;
}

// Joins chunks until a zero size and gives the message without its chunk headers. The failure
// paths close the connection, because the reader may stand in the middle of a message. A zero size
// at the very start yields an empty message, which IsStruct and IsAnyStruct refuse.
bool ZNeo4j::ReadMessage(ZByteArray* message) {
  ZByteArray buffer;
  uint32_t used = 0;
  for (;;) {
    if (!conn_.Ensure(2)) {
      buffer.Wipe();
      Drop();
      return false;
    }
    uint32_t n = static_cast<uint32_t>(conn_.Data()[0]) << 8 | conn_.Data()[1];
    conn_.Consume(2);
    if (n == 0) break;
    // Checked on the announced size, before the chunk is waited for or room is made for it.
    if (static_cast<uint64_t>(used) + n > kBoltMaxMessage) {
      Fail("Bolt message too large");
      buffer.Wipe();
      Drop();
      return false;
    }
    if (!conn_.Ensure(n)) {
      buffer.Wipe();
      Drop();
      return false;
    }
    if (used + n > static_cast<uint32_t>(buffer.Size())) {
      // A first chunk of 3000 bytes takes the room from 1024 over 2048 to 4096.
      uint32_t capacity = buffer.Size() ? static_cast<uint32_t>(buffer.Size()) : kInitialMessageBuffer;
      while (capacity < used + n) capacity *= 2;
      ZByteArray grown(static_cast<int>(capacity));
      if (grown.Size() != static_cast<int>(capacity)) {
        Fail("OOM");
        buffer.Wipe();
        Drop();
        return false;
      }
      if (used) memcpy(grown.MutableData(), buffer.Data(), used);
      buffer.Wipe();
      buffer = grown;
    }
    memcpy(buffer.MutableData() + used, conn_.Data(), n);
    conn_.Consume(n);
    used += n;
  }
  *message = used ? ZByteArray(buffer.Data(), static_cast<int>(used)) : ZByteArray();
  buffer.Wipe();
  return true;
}

ZByteArray ZNeo4j::BuildHello(const ZString& user, ZString& password) {
  // One field, a map of four entries: the low half of A4 has to match the number of key and value
  // pairs appended below.
  const uint8_t head[] = {0xB1, kBoltHello, 0xA4};
  ZByteArray out;
  int used = 0;
  ZByteArray secret = PackStreamEncodeString(password);
  bool ok = Append(&out, &used, ZByteArray(head, sizeof head)) &&
            Append(&out, &used, PackStreamEncodeString(ZString("user_agent"))) &&
            Append(&out, &used, PackStreamEncodeString(ZString("ZZulvar/1.0"))) &&
            Append(&out, &used, PackStreamEncodeString(ZString("scheme"))) &&
            Append(&out, &used, PackStreamEncodeString(ZString("basic"))) &&
            Append(&out, &used, PackStreamEncodeString(ZString("principal"))) &&
            Append(&out, &used, PackStreamEncodeString(user)) &&
            Append(&out, &used, PackStreamEncodeString(ZString("credentials"))) && Append(&out, &used, secret);
  secret.Wipe();
  if (!ok) {
    out.Wipe();
    return ZByteArray();
  }
  return Finish(&out, used);
}

ZByteArray ZNeo4j::BuildRun(const ZString& statement, const ZString* names, const ZValue* values, uint32_t count) {
  // Three fields follow in fixed order: the statement, the parameter map and a map of extras that
  // names the database.
  const uint8_t head[] = {0xB3, kBoltRun};
  ZByteArray out;
  int used = 0;
  bool ok = Append(&out, &used, ZByteArray(head, sizeof head)) &&
            Append(&out, &used, PackStreamEncodeString(statement)) &&
            Append(&out, &used, PackStreamEncodeMapHeader(count));
  for (uint32_t i = 0; ok && i < count; i++) {
    ok = Append(&out, &used, PackStreamEncodeString(names[i]));
    const ZValue& v = values[i];
    ZByteArray encoded;
    uint8_t one[9];
    // A tag without a case of its own goes out as null, so the map keeps as many pairs as its
    // header announced.
    switch (v.tag) {
      case ZValue::kInteger:
        encoded = PackStreamEncodeInt(v.integer);
        break;
      case ZValue::kDouble: {
        double d = v.ToDouble();
        uint64_t bits;
        memcpy(&bits, &d, 8);
        one[0] = kPackFloat;
        // Most significant byte first: 1.0 becomes the marker, 3F F0 and six zero bytes.
        for (int k = 0; k < 8; k++) one[1 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
        encoded = ZByteArray(one, 9);
        break;
      }
      case ZValue::kBool:
        one[0] = v.ToBool() ? kPackTrue : kPackFalse;
        encoded = ZByteArray(one, 1);
        break;
      case ZValue::kText:
        encoded = PackStreamEncodeString(v.ToString());
        break;
      default:
        one[0] = kPackNull;
        encoded = ZByteArray(one, 1);
        break;
    }
    ok = ok && Append(&out, &used, encoded);
    encoded.Wipe();
  }
  if (ok && database_.IsEmpty()) {
    const uint8_t emptyMap = kPackTinyMap;
    ok = Append(&out, &used, ZByteArray(&emptyMap, 1));
  } else if (ok) {
    const uint8_t oneEntry = kPackTinyMap + 1;
    ok = Append(&out, &used, ZByteArray(&oneEntry, 1)) && Append(&out, &used, PackStreamEncodeString(ZString("db"))) &&
         Append(&out, &used, PackStreamEncodeString(database_));
  }
  if (!ok) {
    out.Wipe();
    return ZByteArray();
  }
  return Finish(&out, used);
}

bool ZNeo4j::Connect(const ZString& host, int port, const ZString& user, ZString& password, const ZString& database,
                     int timeoutMs) {
  ZCredentialGuard wipe(&password);
  Disconnect();
  if (!conn_.Open(host, port, timeoutMs)) {
    Fail("tcp connect");
    return false;
  }
  if (!SendRaw(kHandshake, sizeof kHandshake)) return false;
  if (!conn_.Reader().Ensure(4)) {
    Fail("handshake recv");
    Drop();
    return false;
  }
  const uint8_t* v = conn_.Data();
  // Four zero bytes mean that the server accepts none of the proposals.
  bool none = v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0;
  conn_.Consume(4);
  if (none) {
    Fail("no agreed Bolt version");
    Drop();
    return false;
  }
  database_ = database.IsEmpty() ? ZString("neo4j") : database;
  ZByteArray hello = BuildHello(user, password);
  if (hello.Size() == 0) {
    Fail("encode failed");
    Drop();
    return false;
  }
  bool sent = SendMessages(hello, nullptr);
  hello.Wipe();
  ZByteArray reply;
  if (!sent || !ReadMessage(&reply)) {
    Drop();
    return false;
  }
  if (!IsStruct(reply, kBoltSuccess)) {
    Fail("HELLO failed");
    Drop();
    return false;
  }
  conn_.SetConnected(true);
  return true;
}

void ZNeo4j::FailWithServerText(const char* text, const ZByteArray& failure) {
  // The bare text is set first, so the early returns below, taken when the metadata cannot be
  // read, still leave an error.
  conn_.Fail(text);
  // FAILURE {code, message}: the server's words help more than the tag.
  const uint8_t* d = failure.Data();
  uint32_t length = static_cast<uint32_t>(failure.Size());
  uint32_t pos = 2;
  uint64_t entries = 0;
  if (!ReadHeader(d, length, &pos, 0xA0, 0xD8, &entries)) return;
  for (uint64_t e = 0; e < entries && e < 16; e++) {
    ZString key, value;
    if (!PackStreamReadString(d, length, &pos, &key)) return;
    // If the value is not a string, PackStreamReadString leaves pos alone and the entry is skipped
    // like the others.
    if (key.Compare("message") == 0 && PackStreamReadString(d, length, &pos, &value)) {
      ZString full(text);
      full.AppendCStr(": ");
      full.Append(value);
      conn_.Fail(full);
      return;
    }
    uint32_t next = PackStreamSkip(d, length, pos, 0);
    if (next == kPackSkipFailed) return;
    pos = next;
  }
}

// Replies to earlier requests have to be read before this, or the message read here would be one
// of those instead of the answer to RESET.
bool ZNeo4j::ResetAfterFailure() {
  ZByteArray reply;
  return SendMessages(ZByteArray(kResetMessage, sizeof kResetMessage), nullptr) && ReadMessage(&reply) &&
         IsStruct(reply, kBoltSuccess);
}

ZNeo4jRow* ZNeo4j::ParseRecord(const uint8_t* d, uint32_t length, const char** error) {
  *error = "bad RECORD";
  if (!d || length < 3) return nullptr;
  // B1 71 92 01 81 61 holds a list of two after marker and signature: cell 0 becomes 01 and cell 1
  // becomes 81 61. The markers stay in the cells because the getters of ZNeo4jRow tell the type
  // from them.
  uint32_t pos = 2;
  uint64_t count = 0;
  if (!ReadHeader(d, length, &pos, 0x90, 0xD4, &count) || count > 65535 || count > length - pos) return nullptr;
  ZNeo4jRow* row = new (std::nothrow) ZNeo4jRow();
  if (!row || !row->Resize(static_cast<uint32_t>(count))) {
    *error = "OOM";
    delete row;
    return nullptr;
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t end = PackStreamSkip(d, length, pos, 0);
    if (end == kPackSkipFailed || end > length) {
      *error = "corrupt PackStream in RECORD";
      delete row;
      return nullptr;
    }
    if (!row->SetCell(i, d + pos, end - pos)) {
      *error = "OOM";
      delete row;
      return nullptr;
    }
    pos = end;
  }
  return row;
}

ZNeo4jResult* ZNeo4j::Run(const ZString& statement, const ZString* names, const ZValue* values, uint32_t count) {
  // Cleared before the checks, so that AnswerOverdue does not speak of an earlier statement when
  // this one is refused.
  requestSent_ = false;
  if (count > kBoltMaxParameters || (count && (!names || !values))) {
    Fail("invalid parameters");
    return nullptr;
  }
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return nullptr;
  }
  ZByteArray run = BuildRun(statement, names, values, count);
  ZByteArray pull(kPull, sizeof kPull);
  if (run.Size() == 0 || pull.Size() == 0) {
    Fail("encode failed");
    return nullptr;
  }
  // RUN's answer is read only after PULL went out: both leave in one write.
  bool sent = SendMessages(run, &pull);
  run.Wipe();
  if (!sent) return nullptr;
  requestSent_ = true;
  ZNeo4jResult* result = new (std::nothrow) ZNeo4jResult();
  if (!result) {
    Fail("OOM");
    Disconnect();
    return nullptr;
  }
  ZByteArray reply;
  if (!ReadMessage(&reply)) {
    delete result;
    return nullptr;
  }
  if (!IsAnyStruct(reply)) {
    Fail("RUN response malformed");
    Disconnect();
    delete result;
    return nullptr;
  }
  if (IsStruct(reply, kBoltFailure)) {
    FailWithServerText("RUN FAILURE", reply);
    // The pipelined PULL is answered (IGNORED) before RESET clears the failure.
    ZByteArray ignored;
    // If either step fails, the connection is closed and the error text is put back. Otherwise it
    // stays open for the next Run, although this one returns null.
    if (!ReadMessage(&ignored) || !ResetAfterFailure()) {
      ZString kept = conn_.LastError();
      Disconnect();
      conn_.Fail(kept);
    }
    delete result;
    return nullptr;
  }
  if (!IsStruct(reply, kBoltSuccess)) {
    Fail("unexpected RUN response tag");
    Disconnect();
    delete result;
    return nullptr;
  }
  if (!ZNeo4jResult::ParseRunSuccess(reply.Data(), static_cast<uint32_t>(reply.Size()), result)) {
    Fail("RUN SUCCESS metadata malformed");
    Disconnect();
    delete result;
    return nullptr;
  }
  for (;;) {
    if (result->RowCount() >= kBoltMaxRows) {
      // More replies are still on their way and would be taken for answers to the next statement,
      // so the connection is closed.
      Fail("result set exceeds 1000000 rows");
      Disconnect();
      delete result;
      return nullptr;
    }
    if (!ReadMessage(&reply)) {
      delete result;
      return nullptr;
    }
    if (!IsAnyStruct(reply)) {
      Fail("PULL response malformed");
      Disconnect();
      delete result;
      return nullptr;
    }
    if (IsStruct(reply, kBoltRecord)) {
      const char* error = nullptr;
      ZNeo4jRow* row = ParseRecord(reply.Data(), static_cast<uint32_t>(reply.Size()), &error);
      if (!row) {
        Fail(error);
        // A broken RECORD leaves the stream unusable: no GOODBYE on it.
        if (row == nullptr && error[0] == 'O') {
          Disconnect();
        } else {
          Drop();
        }
        delete result;
        return nullptr;
      }
      if (!result->AppendRow(row)) {
        Fail("OOM");
        Disconnect();
        delete result;
        return nullptr;
      }
      continue;
    }
    if (IsStruct(reply, kBoltSuccess)) return result;
    if (IsStruct(reply, kBoltFailure)) {
      FailWithServerText("PULL FAILURE", reply);
      // No other reply is outstanding after PULL's, so RESET can follow at once. Rows already read
      // are thrown away with the result.
      if (!ResetAfterFailure()) {
        ZString kept = conn_.LastError();
        Disconnect();
        conn_.Fail(kept);
      }
      delete result;
      return nullptr;
    }
    Fail("unexpected PULL response tag");
    Disconnect();
    delete result;
    return nullptr;
  }
}

}  // namespace zulvar
