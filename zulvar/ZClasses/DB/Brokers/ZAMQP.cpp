/*
 * Speaks the client side of AMQP 0-9-1 over one connection and one channel, with one request
 * outstanding at a time. Requests are assembled in a ZWireBuffer, framed by EncodeMethodFrame and
 * sent through SendBytes; answers climb from ReadFrame through ReadNonHeartbeat and
 * ReadMethodFrame to ExpectMethod, Call or the message readers. Connect has to succeed before the
 * queue, publish and receive calls, which test the connected flag first. Failures leave their text
 * in the connection object, and those that lose the place in the byte stream also drop the
 * connection. A successful Ack closes the connection, so further work needs a new Connect.
 */
#include "ZClasses/DB/Brokers/ZAMQP.h"

#include "ZClasses/DB/Brokers/ZWireBuffer.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Type 8, channel 0, payload size 0, then the end octet 0xCE: seven header bytes plus one, with no
// payload between them.
const uint8_t kHeartbeatFrame[8] = {8, 0, 0, 0, 0, 0, 0, 0xCE};
// Goes out bare, without frame header or end octet, as the first bytes on a new connection.
const uint8_t kProtocolHeader[8] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};

// The capability a client announces in Start-Ok's client properties so
// that a refused login is answered with Connection.Close and its reason.
const char kAuthFailureClose[] = "authentication_failure_close";
// The capability of a broker's Connection.Start that offers Confirm.Select.
const char kPublisherConfirms[] = "publisher_confirms";

// Compares exactly n bytes and does not stop at a zero, so the caller must have matched the
// lengths first. The cast lets bytes above 127 compare equal where char is signed.
bool SameBytes(const uint8_t* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    if (a[i] != static_cast<uint8_t>(b[i])) return false;
  }
  return true;
}

// The size of a field-table value of the given type octet that starts at p
// with `left` bytes of the table after it. Fixed sizes by type; S (long
// string), x (byte array), A (array) and F (table) are led by their 32-bit
// length. False for a type of unknown size or a value past the table.
bool FieldValueSize(uint8_t type, const uint8_t* p, uint32_t left, uint32_t* size) {
  // Fixed-size types set *size and meet the check against `left` after the switch; the length-led
  // types check themselves and return from inside it.
  switch (type) {
    case 'V':
      *size = 0;
      break;
    case 't': case 'b': case 'B':
      *size = 1;
      break;
    case 's': case 'u':
      *size = 2;
      break;
    case 'I': case 'i': case 'f':
      *size = 4;
      break;
    // A decimal: one scale octet and a 32-bit number.
    case 'D':
      *size = 5;
      break;
    case 'l': case 'L': case 'd': case 'T':
      *size = 8;
      break;
    case 'S': case 'x': case 'A': case 'F': {
      if (left < 4) return false;
      uint32_t n = WireU32(p);
      // Compared by subtraction because 4 + n could wrap: n = 0xFFFFFFFF would give 3 and pass.
      // The test above keeps left - 4 from going below zero.
      if (n > left - 4) return false;
      *size = 4 + n;
      return true;
    }
    default:
      // Without a size the next entry cannot be located, so an unknown type ends the whole search.
      return false;
  }
  return *size <= left;
}

// The entry `name` of a field table (its bytes after the 32-bit length):
// each entry is a short-string name, a type octet and the value. *value
// points at the value, *size its bytes.
bool FindField(const uint8_t* table, uint32_t length, const char* name, uint8_t* type, const uint8_t** value,
               uint32_t* size) {
  // The walk goes entry by entry and returns the first match, so of two entries with the same name
  // the earlier wins. A malformed entry ahead of the wanted one makes the search fail; one behind
  // it goes unnoticed.
  uint32_t wanted = static_cast<uint32_t>(ZStrLen(name));
  uint32_t pos = 0;
  while (pos < length) {
    uint32_t k = table[pos];
    // pos < length keeps the subtraction from wrapping. With length 10 and pos 0, a name of 8
    // bytes passes (type octet at 9, no value bytes left) and one of 9 is refused.
    if (k >= length - pos - 1) return false;  // the name and a type octet after it
    const uint8_t* key = table + pos + 1;
    pos += 1 + k;
    uint8_t t = table[pos++];
    uint32_t n = 0;
    if (!FieldValueSize(t, table + pos, length - pos, &n)) return false;
    if (k == wanted && SameBytes(key, name, k)) {
      *type = t;
      *value = table + pos;
      *size = n;
      return true;
    }
    // FieldValueSize has checked n against the rest of the table, so pos can reach length but not
    // pass it.
    pos += n;
  }
  return false;
}

}  // namespace

// The reader limits are set before any bytes can arrive. timeout_ stays 0 until Connect has
// succeeded.
ZAMQP::ZAMQP() : channel_(1), frameMax_(kAmqpDefaultFrameMax), timeout_(0) {
  conn_.SetReaderLimits(kAmqpMaxFrameBytes, kAmqpReaderBudget);
}

// Destroying a connected object still sends Connection.Close, through Close.
ZAMQP::~ZAMQP() { Close(); }

// Marks the connection as up without any handshake, so the public calls can run against the bytes
// that fn supplies.
void ZAMQP::AttachSourceForTest(void* source, ZFrameReader::ReceiveFn fn) {
  conn_.AttachSource(source, fn);
  conn_.SetConnected(true);
}

void ZAMQP::Drop() { conn_.Drop(); }

// Says goodbye only on an established connection, and does not wait for Close-Ok. In any other
// state it just drops, which makes repeated calls harmless to the protocol.
void ZAMQP::Close() {
  if (conn_.IsConnected()) {
    conn_.SetConnected(false);
    // The last error is saved here and put back after the send, so closing after a failure leaves
    // that failure's text for the caller to read.
    ZString kept = conn_.LastError();
    ZWireBuffer args;
    args.PutUInt16(200);
    args.PutShortString(ZString("Goodbye"));
    // Class 0 and method 0: no method caused this close.
    args.PutUInt16(0);
    args.PutUInt16(0);
    ZByteArray frame = EncodeMethodFrame(0, 10, 50, args.ToBytes());
    if (frame.Size() > 0) conn_.SendQuietly(frame.Data(), static_cast<uint32_t>(frame.Size()));
    conn_.Fail(kept);
  }
  conn_.Drop();
}

// Returns the complete frame, or an empty array when the arguments are too large; the senders take
// an empty array as failure. Empty arguments are legal here and give a 12-byte frame.
ZByteArray ZAMQP::EncodeMethodFrame(uint16_t channel, uint16_t classId, uint16_t methodId,
                                    const ZByteArray& arguments) {
  uint32_t n = static_cast<uint32_t>(arguments.Size());
  if (n > kWireBufferMaxBytes) return ZByteArray();
  ZWireBuffer frame;
  frame.PutUInt8(1);
  frame.PutUInt16(channel);
  // The size field counts the two 16-bit ids as well as the arguments, but not the header or end
  // octet: 20 argument bytes give 24 here and 32 bytes on the wire.
  frame.PutUInt32(n + 4);
  frame.PutUInt16(classId);
  frame.PutUInt16(methodId);
  frame.PutBytes(arguments.Data(), n);
  frame.PutUInt8(0xCE);
  return frame.ToBytes();
}

// Looks for capabilities.<name> as a true boolean in the server properties. Malformed or absent
// data reads as "not announced" and is no connection error.
bool ZAMQP::StartAnnounces(const ZByteArray& startArgs, const char* name) {
  // Version major and minor octets, then the server properties.
  const uint8_t* p = startArgs.Data();
  uint32_t size = static_cast<uint32_t>(startArgs.Size());
  // Two version octets and the table's 32-bit length make the 6 bytes that must be there before p
  // + 2 can be read.
  if (!p || size < 6) return false;
  uint32_t n = WireU32(p + 2);
  if (n > size - 6) return false;
  uint8_t type = 0;
  const uint8_t* value = nullptr;
  uint32_t valueSize = 0;
  if (!FindField(p + 6, n, "capabilities", &type, &value, &valueSize) || type != 'F') return false;
  uint32_t inner = WireU32(value);  // FieldValueSize checked it against the table
  // The nested search starts past the inner table's own length field, and reuses the three result
  // variables because the outer match is no longer needed.
  if (!FindField(value + 4, inner, name, &type, &value, &valueSize) || type != 't') return false;
  // FieldValueSize gave type 't' one byte inside the table, so value[0] is in range.
  return value[0] != 0;
}

// SendBytes wipes the buffer it sends, so constant frames such as the heartbeat go through a copy.
bool ZAMQP::SendFrame(const uint8_t* bytes, uint32_t length) {
  if (!bytes || length == 0) {
    Fail("encode failed");
    return false;
  }
  ZByteArray copy(bytes, static_cast<int>(length));
  if (copy.Size() != static_cast<int>(length)) {
    Fail("OOM");
    return false;
  }
  return SendBytes(copy);
}

// Uses up the caller's buffer. A failed send drops the connection, since part of a frame may
// already be out and nothing sent after it could be parsed.
bool ZAMQP::SendBytes(ZByteArray& bytes) {
  if (bytes.Size() == 0) {
    Fail("encode failed");
    return false;
  }
  if (!conn_.SendAndWipe(&bytes, "tcp send")) {
    Drop();
    return false;
  }
  return true;
}

bool ZAMQP::SendMethod(uint16_t channel, uint16_t classId, uint16_t methodId, const ZByteArray& arguments) {
  ZByteArray frame = EncodeMethodFrame(channel, classId, methodId, arguments);
  if (frame.Size() == 0) {
    Fail("OOM");
    return false;
  }
  return SendBytes(frame);
}

// Sends both frames or neither: if either is empty, nothing is written, so the server does not get
// half of a pair.
bool ZAMQP::SendTogether(const ZByteArray& first, const ZByteArray& second) {
  if (first.Size() == 0 || second.Size() == 0) {
    Fail("OOM");
    return false;
  }
  ZWireBuffer both;
  both.PutBytes(first.Data(), static_cast<uint32_t>(first.Size()));
  both.PutBytes(second.Data(), static_cast<uint32_t>(second.Size()));
  ZByteArray bytes = both.ToBytes();
  return SendBytes(bytes);
}

// Reads one whole frame of any type and copies its payload out of the reader. The outputs are
// written only on success. A wrong size, end octet or failed copy drops the connection, because
// the start of the next frame is then not known or not reached.
bool ZAMQP::ReadFrame(uint8_t* type, uint16_t* channel, ZByteArray* payload) {
  // The frame header: type (1 byte), channel (2) and payload size (4).
  if (!conn_.Ensure(7)) return false;
  const uint8_t* p = conn_.Data();
  uint8_t frameType = p[0];
  uint16_t frameChannel = WireU16(p + 1);
  uint32_t size = WireU32(p + 3);
  // The bound comes before size + 8 is formed: a size of 0xFFFFFFFF would wrap the sum to 7.
  if (size > kAmqpMaxFrameBytes) {
    Fail("frame too big");
    Drop();
    return false;
  }
  if (!conn_.Ensure(size + 8)) return false;
  // The pointer is taken afresh after the second Ensure, so nothing relies on the reader's buffer
  // staying in place. For a payload of 4 bytes, 12 are needed and the end octet is at index 11.
  p = conn_.Data();
  if (p[size + 7] != 0xCE) {
    Fail("bad frame end");
    Drop();
    return false;
  }
  ZByteArray body;
  if (size > 0) {
    body = ZByteArray(p + 7, static_cast<int>(size));
    if (body.Size() != static_cast<int>(size)) {
      Fail("OOM");
      Drop();
      return false;
    }
  }
  // Must follow the copy above, since p points into the bytes given up here.
  conn_.Consume(size + 8);
  // Heartbeats are answered at this lowest level, so each reader built on ReadFrame replies to
  // them without code of its own.
  if (frameType == 8 && !SendFrame(kHeartbeatFrame, sizeof kHeartbeatFrame)) {
    Drop();
    return false;
  }
  *type = frameType;
  if (channel) *channel = frameChannel;
  *payload = body;
  return true;
}

bool ZAMQP::ReadNonHeartbeat(uint8_t* type, ZByteArray* payload) {
  // The count is per call, and keeps a peer that sends nothing but heartbeats from holding the
  // caller here. A limit of 3, say, would let three pass and fail at the fourth.
  for (int beats = 0;; beats++) {
    uint16_t channel = 0;
    if (!ReadFrame(type, &channel, payload)) return false;
    if (*type != 8) return true;
    if (beats + 1 > kAmqpMaxHeartbeats) {
      Fail("too many heartbeat frames");
      Drop();
      return false;
    }
  }
}

void ZAMQP::FailUnexpected(uint16_t gotClass, uint16_t gotMethod, uint16_t wantClass, uint16_t wantMethod) {
  // The longest result, with four ids of five digits, is 48 characters and fits.
  char text[96];
  snprintf(text, sizeof text, "unexpected method %u.%u (want %u.%u)", static_cast<unsigned>(gotClass),
           static_cast<unsigned>(gotMethod), static_cast<unsigned>(wantClass), static_cast<unsigned>(wantMethod));
  Fail(text);
}

// True means the payload was Channel.Close (20.40) or Connection.Close (10.50), its reason is
// recorded and the connection is dropped. False changes nothing, so callers then report their own
// error. Code 404 with the text NOT_FOUND becomes "server closed the channel: 404 NOT_FOUND".
bool ZAMQP::FailOnServerClose(const ZByteArray& payload) {
  if (payload.Size() < 4) return false;
  const uint8_t* p = payload.Data();
  uint32_t size = static_cast<uint32_t>(payload.Size());
  uint16_t gotClass = WireU16(p);
  uint16_t gotMethod = WireU16(p + 2);
  bool channel = gotClass == 20 && gotMethod == 40;
  if (!channel && !(gotClass == 10 && gotMethod == 50)) return false;
  // Reply code, then the reply text (a short string); the failing class and
  // method after it add nothing the text does not say.
  ZString text(channel ? "server closed the channel: " : "server closed the connection: ");
  if (size >= 6) {
    char code[16];
    snprintf(code, sizeof code, "%u", static_cast<unsigned>(WireU16(p + 4)));
    text.AppendCStr(code);
    if (size >= 7) {
      uint32_t n = p[6];
      // A text length that runs past the payload is cut to what arrived, so a damaged close still
      // yields a reason.
      if (n > size - 7) n = size - 7;
      if (n > 0) {
        text.AppendChar(' ');
        text.Append(ZString(reinterpret_cast<const char*>(p + 7), static_cast<int>(n)));
      }
    }
  } else {
    text.AppendCStr("no reason given");
  }
  conn_.Fail(text);
  Drop();
  return true;
}

// The payload is handed back with its class and method ids still in front, so arguments start at
// offset 4. FailOnServerClose relies on that layout.
bool ZAMQP::ReadMethodFrame(ZByteArray* payload, uint16_t* classId, uint16_t* methodId) {
  uint8_t type = 0;
  if (!ReadNonHeartbeat(&type, payload)) return false;
  if (type != 1 || payload->Size() < 4) {
    Fail("expected method frame");
    Drop();
    return false;
  }
  *classId = WireU16(payload->Data());
  *methodId = WireU16(payload->Data() + 2);
  return true;
}

bool ZAMQP::ExpectMethod(uint16_t classId, uint16_t methodId, ZByteArray* args) {
  ZByteArray payload;
  uint16_t gotClass = 0, gotMethod = 0;
  if (!ReadMethodFrame(&payload, &gotClass, &gotMethod)) return false;
  // A server may answer a request with a close instead of the reply, so a mismatch is tried as a
  // close first; its reason tells more than "unexpected method".
  if (gotClass != classId || gotMethod != methodId) {
    if (FailOnServerClose(payload)) return false;
    FailUnexpected(gotClass, gotMethod, classId, methodId);
    Drop();
    return false;
  }
  // Cleared before the slice, so a reply without arguments does not leave old bytes in *args.
  if (args) {
    *args = ZByteArray();
    if (payload.Size() > 4) payload.Slice(args, 4, payload.Size());
  }
  return true;
}

// One request and its reply from the same class. After false, answerOverdue_ tells whether the
// deadline passed while waiting for the reply, in which case the server may still have carried out
// the request.
bool ZAMQP::Call(uint16_t classId, uint16_t methodId, const ZByteArray& arguments, uint16_t replyMethod,
                 ZByteArray* replyArgs) {
  answerOverdue_ = false;
  // Each caller writes at least one argument byte, so an empty array here means the buffer could
  // not be produced.
  if (arguments.Size() == 0) {
    Fail("OOM");
    return false;
  }
  if (!SendMethod(channel_, classId, methodId, arguments)) return false;
  if (ExpectMethod(classId, replyMethod, replyArgs)) return true;
  answerOverdue_ = conn_.DeadlinePassed();
  return false;
}

// A short string's length is a single octet. Checking before anything is sent leaves the
// connection usable after a refusal.
bool ZAMQP::CheckName(const ZString& name) {
  if (name.Length() > kAmqpMaxNameBytes) {
    Fail("name longer than 255 bytes");
    return false;
  }
  return true;
}

bool ZAMQP::Connect(const ZString& host, int port, const ZString& user, ZString& password, const ZString& vhost,
                    int timeoutMs) {
  // Placed ahead of the first return, so the guard covers every way out of Connect.
  ZCredentialGuard wipe(&password);
  Close();
  // Confirm mode and publish numbering belong to one channel of one connection; values left from
  // an earlier connection would make ReadConfirm wait for the wrong tag.
  serverConfirms_ = false;
  confirming_ = false;
  publishSeq_ = 0;
  if (!CheckName(vhost)) return false;
  if (!conn_.Open(host, port, timeoutMs)) {
    Fail("tcp connect");
    return false;
  }
  // Until the handshake ends, a failure must not send Connection.Close.
  bool ok = Handshake(user, password, vhost);
  if (!ok) {
    Close();
    return false;
  }
  // Kept so that ReceiveOne can put the normal time limit back after its own wait.
  timeout_ = timeoutMs;
  conn_.SetConnected(true);
  return true;
}

// The order is fixed: protocol header, Start, Start-Ok, Tune, Tune-Ok with Open, Open-Ok, then
// Channel.Open and its Open-Ok. The first failing step returns false and Connect does the cleanup.
bool ZAMQP::Handshake(const ZString& user, const ZString& password, const ZString& vhost) {
  if (!SendFrame(kProtocolHeader, sizeof kProtocolHeader)) return false;
  ZByteArray start;
  if (!ExpectMethod(10, 10, &start)) return false;
  serverConfirms_ = StartAnnounces(start, kPublisherConfirms);
  {
    // Client properties: {"capabilities": {authentication_failure_close: true}}.
    // A table entry is a short-string name, a type octet and the value.
    ZString capabilities("capabilities"), capability(kAuthFailureClose);
    // Both sizes leave out their own 4-byte length field. Inner is 1 + 28 + 1 + 1 = 31; outer is 1
    // + 12 + 1 + 4 + 31 = 49, where the 4 is the inner table's length field.
    uint32_t inner = 1 + static_cast<uint32_t>(capability.Length()) + 1 + 1;
    uint32_t outer = 1 + static_cast<uint32_t>(capabilities.Length()) + 1 + 4 + inner;
    ZWireBuffer args;
    args.PutUInt32(outer);
    args.PutShortString(capabilities);
    args.PutUInt8('F');
    args.PutUInt32(inner);
    args.PutShortString(capability);
    args.PutUInt8('t');
    args.PutUInt8(1);
    args.PutShortString(ZString("PLAIN"));
    // The PLAIN response is a zero byte, the user, a zero byte and the password. A 5-byte user and
    // an 8-byte password give 15.
    uint32_t n = static_cast<uint32_t>(user.Length()) + static_cast<uint32_t>(password.Length()) + 2;
    args.PutUInt32(n);
    args.PutUInt8(0);
    args.PutBytes(user.Data(), static_cast<uint32_t>(user.Length()));
    args.PutUInt8(0);
    args.PutBytes(password.Data(), static_cast<uint32_t>(password.Length()));
    args.PutShortString(ZString("en_US"));
    ZByteArray bytes = args.ToBytes();
    if (bytes.Size() == 0) {
      Fail("OOM");
      return false;
    }
    ZByteArray frame = EncodeMethodFrame(0, 10, 11, bytes);
    // These bytes hold the password. They are wiped before the frame is tested, so the failure
    // path is covered too; SendBytes sees to the frame's copy.
    bytes.Wipe();
    if (frame.Size() == 0) {
      Fail("OOM");
      return false;
    }
    if (!SendBytes(frame)) return false;
  }
  ZByteArray tune;
  if (!ExpectMethod(10, 30, &tune)) return false;
  // These values stand when Tune carries fewer than the 8 bytes its three fields take.
  uint16_t channelMax = 2047;
  uint32_t serverFrameMax = kAmqpDefaultFrameMax;
  uint16_t heartbeat = 0;
  if (tune.Size() >= 8) {
    channelMax = WireU16(tune.Data());
    serverFrameMax = WireU32(tune.Data() + 2);
    heartbeat = WireU16(tune.Data() + 6);
  }
  // A server value of 0, which means no limit in AMQP, and one above the accepted maximum both
  // fall back to the default. The result goes into Tune-Ok and also bounds the body in
  // PublishBytes, so the two must stay the same number.
  uint32_t accepted = (serverFrameMax >= 1 && serverFrameMax <= static_cast<uint32_t>(kAmqpMaxAcceptedFrameMax))
                          ? serverFrameMax
                          : static_cast<uint32_t>(kAmqpDefaultFrameMax);
  frameMax_ = static_cast<int32_t>(accepted);
  ZWireBuffer tuneOk;
  // Channel maximum and heartbeat interval go back just as the server proposed them.
  tuneOk.PutUInt16(channelMax);
  tuneOk.PutUInt32(accepted);
  tuneOk.PutUInt16(heartbeat);
  ZWireBuffer open;
  open.PutShortString(vhost);
  // An empty short string and a zero octet fill the reserved fields of Connection.Open.
  open.PutShortString(ZString());
  open.PutUInt8(0);
  // Tune-Ok has no answer: Connection.Open follows it in the same write.
  if (!SendTogether(EncodeMethodFrame(0, 10, 31, tuneOk.ToBytes()), EncodeMethodFrame(0, 10, 40, open.ToBytes()))) {
    return false;
  }
  if (!ExpectMethod(10, 41, nullptr)) return false;
  ZWireBuffer channelOpen;
  channelOpen.PutShortString(ZString());
  if (!SendMethod(channel_, 20, 10, channelOpen.ToBytes())) return false;
  return ExpectMethod(20, 11, nullptr);
}

// Returns the queue's name as the server reports it, which matters when `queue` is empty and the
// server picks one. An empty result means failure.
ZString ZAMQP::DeclareQueue(const ZString& queue, bool durable, bool autoDelete) {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return ZString();
  }
  if (!CheckName(queue)) return ZString();
  ZWireBuffer args;
  args.PutUInt16(0);
  args.PutShortString(queue);
  // Bit 1 is durable and bit 3 auto-delete, so both together give 0x0A. Passive, exclusive and
  // no-wait stay clear; with no-wait set, no Declare-Ok would come and Call would wait in vain.
  args.PutUInt8(static_cast<uint8_t>((durable ? 0x02 : 0) | (autoDelete ? 0x08 : 0)));
  // An arguments table of length 0.
  args.PutUInt32(0);
  ZByteArray reply;
  if (!Call(50, 10, args.ToBytes(), 11, &reply)) return ZString();
  if (reply.Size() < 1) return ZString();
  uint32_t n = reply.Data()[0];
  // The name must lie inside the reply; the two counts that follow it are not used.
  if (static_cast<uint32_t>(reply.Size()) < 1 + n) return ZString();
  return ZString(reinterpret_cast<const char*>(reply.Data()) + 1, static_cast<int>(n));
}

bool ZAMQP::DeclareExchange(const ZString& exchange, const ZString& type, bool durable) {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  if (!CheckName(exchange) || !CheckName(type)) return false;
  ZWireBuffer args;
  args.PutUInt16(0);
  args.PutShortString(exchange);
  args.PutShortString(type);
  // Bit 1 is durable, as in DeclareQueue; no-wait stays clear because Call waits for Declare-Ok.
  args.PutUInt8(durable ? 0x02 : 0);
  args.PutUInt32(0);
  return Call(40, 10, args.ToBytes(), 11, nullptr);
}

bool ZAMQP::BindQueue(const ZString& queue, const ZString& exchange, const ZString& routingKey) {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  if (!CheckName(queue) || !CheckName(exchange) || !CheckName(routingKey)) return false;
  ZWireBuffer args;
  args.PutUInt16(0);
  args.PutShortString(queue);
  args.PutShortString(exchange);
  args.PutShortString(routingKey);
  // No-wait clear, so the server answers with Bind-Ok.
  args.PutUInt8(0);
  args.PutUInt32(0);
  return Call(50, 20, args.ToBytes(), 21, nullptr);
}

// Once this succeeds the server may send Basic.Deliver at any moment, and ReceiveOne is the reader
// for it. A call waiting for some other reply treats a delivery as an unexpected method and drops
// the connection.
bool ZAMQP::Consume(const ZString& queue, const ZString& consumerTag, bool noAck, ZString* serverTag) {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  if (!CheckName(queue) || !CheckName(consumerTag)) return false;
  ZWireBuffer args;
  args.PutUInt16(0);
  args.PutShortString(queue);
  args.PutShortString(consumerTag);
  args.PutUInt8(noAck ? 0x02 : 0);
  args.PutUInt32(0);
  ZByteArray reply;
  if (!Call(60, 20, args.ToBytes(), 21, &reply)) {
    Fail("no Consume-Ok");
    return false;
  }
  // The tag is optional for the caller, and *serverTag is written only when the reply holds all of
  // it.
  if (serverTag && reply.Size() >= 1) {
    uint32_t n = reply.Data()[0];
    if (static_cast<uint32_t>(reply.Size()) >= 1 + n) {
      *serverTag = ZString(reinterpret_cast<const char*>(reply.Data()) + 1, static_cast<int>(n));
    }
  }
  return true;
}

bool ZAMQP::Publish(const ZString& exchange, const ZString& routingKey, const ZString& body,
                    const ZString& contentType) {
  ZByteArray bytes(body.Data(), body.Length());
  if (bytes.Size() != body.Length()) {
    Fail("OOM");
    return false;
  }
  return PublishBytes(exchange, routingKey, bytes, contentType);
}

// Publishes one message and waits until the broker has dealt with it, by a publisher confirm where
// the server announced them and by a Basic.Qos round trip otherwise.
bool ZAMQP::PublishBytes(const ZString& exchange, const ZString& routingKey, const ZByteArray& body,
                         const ZString& contentType) {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  if (!CheckName(exchange) || !CheckName(routingKey) || !CheckName(contentType)) return false;
  // The body travels in a single frame, whose header and end octet take 8 bytes: a frame maximum
  // of 4096 allows a body of 4088.
  if (frameMax_ <= 7 || body.Size() > frameMax_ - 8) {
    Fail("payload exceeds frame size — chunked publish 未实装");
    return false;
  }
  answerOverdue_ = false;
  // Confirm.Select goes out once per connection, with the first publish, so connections that only
  // receive skip it.
  if (serverConfirms_ && !confirming_) {
    ZWireBuffer select;
    select.PutUInt8(0);  // no-wait clear: Select-Ok says the channel confirms
    if (!Call(85, 10, select.ToBytes(), 11, nullptr)) {
      answerOverdue_ = false;  // nothing of the message went out
      return false;
    }
    confirming_ = true;
  }
  ZWireBuffer args;
  args.PutUInt16(0);
  args.PutShortString(exchange);
  args.PutShortString(routingKey);
  // Mandatory and immediate clear: the broker does not send back a message it cannot route, so no
  // Basic.Return comes ahead of the awaited answer.
  args.PutUInt8(0);
  // The method, header and body frames (and, without confirms, the round
  // trip's Basic.Qos) leave in one write: apart, the socket's small-packet
  // delay holds the later ones back until the first is acknowledged, and
  // the publish waits for the broker's answer.
  ZByteArray method = EncodeMethodFrame(channel_, 60, 40, args.ToBytes());
  ZWireBuffer frames;
  frames.PutBytes(method.Data(), static_cast<uint32_t>(method.Size()));
  frames.PutUInt8(2);
  frames.PutUInt16(channel_);
  // Class, weight, 64-bit body size and property flags take 2 + 2 + 8 + 2 = 14 bytes; the content
  // type adds its length octet and text. "text/plain" makes it 25.
  uint32_t headerSize = 14 + (contentType.IsEmpty() ? 0 : 1 + static_cast<uint32_t>(contentType.Length()));
  frames.PutUInt32(headerSize);
  frames.PutUInt16(60);
  frames.PutUInt16(0);
  frames.PutUInt64(static_cast<uint64_t>(body.Size()));
  // The top flag bit announces the content type. Flag and string must appear together, or the
  // server would misread the header.
  frames.PutUInt16(contentType.IsEmpty() ? 0 : 0x8000);
  if (!contentType.IsEmpty()) frames.PutShortString(contentType);
  frames.PutUInt8(0xCE);
  // A message of size 0 ends with its header frame, so no body frame may follow.
  if (body.Size() > 0) {
    frames.PutUInt8(3);
    frames.PutUInt16(channel_);
    frames.PutUInt32(static_cast<uint32_t>(body.Size()));
    frames.PutBytes(body.Data(), static_cast<uint32_t>(body.Size()));
    frames.PutUInt8(0xCE);
  }
  ZByteArray roundTrip;
  if (!confirming_) {
    // Basic.Qos with no limits changes nothing; its Qos-Ok comes after the
    // broker handled the publish before it, or a Channel.Close instead.
    ZWireBuffer qos;
    qos.PutUInt32(0);
    qos.PutUInt16(0);
    qos.PutUInt8(0);
    roundTrip = EncodeMethodFrame(channel_, 60, 10, qos.ToBytes());
    frames.PutBytes(roundTrip.Data(), static_cast<uint32_t>(roundTrip.Size()));
  }
  ZByteArray bytes = frames.ToBytes();
  // Tested before the send because an empty piece adds nothing to `frames`: without this check the
  // message would go out with its method or round trip missing.
  if (method.Size() == 0 || bytes.Size() == 0 || (!confirming_ && roundTrip.Size() == 0)) {
    Fail("OOM");
    return false;
  }
  if (!SendBytes(bytes)) {
    // Part of the message may have gone out: the channel is mid-message.
    Close();
    return false;
  }
  // Raised once the message is out and before its answer is read, so a refused message uses up a
  // number too. The broker counts the same way, starting at 1 after Confirm.Select.
  publishSeq_++;
  return AwaitPublished();
}

bool ZAMQP::AwaitPublished() {
  if (confirming_) return ReadConfirm(publishSeq_);
  // Waits for Qos-Ok, the answer to the round trip sent behind the message.
  if (ExpectMethod(60, 11, nullptr)) return true;
  answerOverdue_ = conn_.DeadlinePassed();
  return false;
}

bool ZAMQP::ReadConfirm(uint64_t deliveryTag) {
  ZByteArray payload;
  uint16_t gotClass = 0, gotMethod = 0;
  if (!ReadMethodFrame(&payload, &gotClass, &gotMethod)) {
    answerOverdue_ = conn_.DeadlinePassed();
    return false;
  }
  // Basic.Ack and Basic.Nack: 64-bit delivery tag, an octet whose bit 0 is
  // "multiple" (every tag up to this one).
  bool ack = gotClass == 60 && gotMethod == 80;
  bool nack = gotClass == 60 && gotMethod == 120;
  if (!ack && !nack) {
    if (FailOnServerClose(payload)) return false;
    FailUnexpected(gotClass, gotMethod, 60, 80);
    Drop();
    return false;
  }
  // Four bytes of ids, eight of delivery tag and the flags octet, which is therefore at index 12.
  if (payload.Size() < 4 + 9) {
    Fail(ack ? "short Basic.Ack" : "short Basic.Nack");
    Drop();
    return false;
  }
  uint64_t tag = WireU64(payload.Data() + 4);
  bool multiple = (payload.Data()[12] & 1) != 0;
  // Waiting for 5, tag 5 is accepted, and so is tag 7 with "multiple", as it covers 5. Tag 7
  // alone, or tag 3 with "multiple", does not settle the message.
  if (tag != deliveryTag && !(multiple && tag > deliveryTag)) {
    Fail("confirm for another message");
    Drop();
    return false;
  }
  // A refusal is a complete answer, so the connection stays open and can publish again.
  if (nack) {
    Fail("the broker refused the message (Basic.Nack)");
    return false;
  }
  return true;
}

// False can also mean that no message came in time; the connection is then still up and the call
// may be repeated. After other failures, fields of *message may already be overwritten.
bool ZAMQP::ReceiveOne(ZAMQPMessage* message, int timeoutMs) {
  if (!conn_.IsConnected() || !message) {
    Fail("not connected");
    return false;
  }
  // The wait for a message is a request of its own, bounded by timeoutMs.
  bool timed = conn_.Socket().IsOpen();
  // The time limit applies to a real socket; a source attached for tests has none open.
  if (timed) conn_.BeginRequest(timeoutMs);
  uint8_t type = 0;
  ZByteArray payload;
  bool ok = false;
  ZString quiet;
  for (int beats = 0;; beats++) {
    // Nothing arriving in time is no failure of the connection: only a cut
    // frame or another error ends it.
    if (!conn_.Reader().Ensure(7)) {
      ZString why = conn_.Reader().LastError();
      // Both conditions matter: no byte of a frame has been taken in, and the reader reports a
      // plain receive failure. The comparison depends on the reader's exact wording. With part of
      // a header buffered, the stream is cut mid-frame and the connection goes.
      if (conn_.Length() == 0 && why.Compare("recv failed") == 0) {
        quiet = why;
      } else {
        conn_.Fail(why);
        Drop();
      }
      break;
    }
    uint16_t channel = 0;
    // The 7 header bytes are already buffered, so from here on a failure concerns a frame that has
    // begun, and ReadFrame reports it.
    if (!ReadFrame(&type, &channel, &payload)) break;
    if (type != 8) {
      ok = true;
      break;
    }
    if (beats + 1 > kAmqpMaxHeartbeats) {
      Fail("too many heartbeat frames");
      Drop();
      break;
    }
  }
  // Puts the connection's usual time limit back, so the content frames read below and later
  // requests do not run on what is left of timeoutMs.
  if (timed && conn_.IsConnected()) conn_.BeginRequest(timeout_);
  if (!quiet.IsEmpty()) conn_.Fail(quiet);
  if (!ok) return false;
  if (type != 1 || payload.Size() < 4) {
    Fail("expected method frame");
    Drop();
    return false;
  }
  const uint8_t* p = payload.Data();
  uint32_t size = static_cast<uint32_t>(payload.Size());
  if (WireU16(p) != 60 || WireU16(p + 2) != 60) {
    if (FailOnServerClose(payload)) return false;
    Fail("expected Basic.Deliver");
    Drop();
    return false;
  }
  // consumer-tag, delivery-tag, redelivered, exchange, routing-key
  uint32_t pos = 4;
  if (size < pos + 1) {
    Drop();
    return false;
  }
  uint32_t g = p[pos];
  // Covers the tag's length octet and bytes, the delivery tag, the redelivered octet and the
  // exchange's length octet. A 3-byte tag needs 4 + 14 = 18 bytes in all.
  if (size < pos + 1 + g + 8 + 1 + 1) {
    Drop();
    return false;
  }
  message->consumerTag = ZString(reinterpret_cast<const char*>(p + pos + 1), static_cast<int>(g));
  pos += 1 + g;
  message->deliveryTag = WireU64(p + pos);
  pos += 8;
  message->redelivered = p[pos] & 1;
  pos += 1;
  uint32_t f = p[pos];
  // The last 1 is the routing key's length octet, read further down.
  if (size < pos + 1 + f + 1) {
    Drop();
    return false;
  }
  message->exchange = ZString(reinterpret_cast<const char*>(p + pos + 1), static_cast<int>(f));
  pos += 1 + f;
  uint32_t e = p[pos];
  if (size < pos + 1 + e) {
    Drop();
    return false;
  }
  message->routingKey = ZString(reinterpret_cast<const char*>(p + pos + 1), static_cast<int>(e));
  return ReadContent(message);
}

// Reads the header frame and body frames that follow a Deliver or Get-Ok. They have to be taken
// off the stream right after the method, or the next reply would be mistaken. message->body is set
// only once the whole body is in.
bool ZAMQP::ReadContent(ZAMQPMessage* message) {
  uint8_t type = 0;
  ZByteArray payload;
  if (!ReadNonHeartbeat(&type, &payload)) return false;
  // The fixed part of a content header is 14 bytes, with the body size at offset 4. Properties
  // after it are not read.
  if (type != 2 || payload.Size() <= 13) {
    if (type == 1 && FailOnServerClose(payload)) return false;
    Fail("expected header frame");
    Drop();
    return false;
  }
  uint64_t bodySize = WireU64(payload.Data() + 4);
  // Checked while still 64 bits wide, ahead of the casts to int and the allocation.
  if (bodySize > kAmqpMaxBodyBytes) {
    Fail("body too large");
    Drop();
    return false;
  }
  if (bodySize == 0) {
    message->body = ZByteArray();
    return true;
  }
  ZByteArray body(static_cast<int>(bodySize));
  if (body.Size() != static_cast<int>(bodySize)) {
    Fail("OOM");
    Drop();
    return false;
  }
  uint64_t filled = 0;
  while (filled < bodySize) {
    if (!ReadNonHeartbeat(&type, &payload)) return false;
    // An empty body frame brings the body no closer: a peer could send them
    // without end.
    if (type != 3 || payload.Size() == 0) {
      if (type == 1 && FailOnServerClose(payload)) return false;
      Fail("expected body frame");
      Drop();
      return false;
    }
    // Checked before the write, which would otherwise run past the buffer: with 6 of 10 bytes
    // filled, a frame of 5 is refused and one of 4 completes the body.
    if (filled + static_cast<uint64_t>(payload.Size()) > bodySize) {
      Fail("body overflow");
      Drop();
      return false;
    }
    body.WriteAt(static_cast<int>(filled), payload.Data(), payload.Size());
    filled += static_cast<uint64_t>(payload.Size());
  }
  message->body = body;
  return true;
}

// Asks for one message without subscribing. True with *empty set means the queue had none. Call
// does not fit here, because either of two methods, Get-Ok or Get-Empty, is a proper reply.
bool ZAMQP::Get(const ZString& queue, ZAMQPMessage* message, bool* empty) {
  if (!conn_.IsConnected() || !message || !empty) {
    Fail("not connected");
    return false;
  }
  if (!CheckName(queue)) return false;
  *empty = false;
  ZWireBuffer args;
  args.PutUInt16(0);
  args.PutShortString(queue);
  args.PutUInt8(0);  // no-ack clear: the message stays the server's until Ack
  ZByteArray bytes = args.ToBytes();
  if (bytes.Size() == 0) {
    Fail("OOM");
    return false;
  }
  if (!SendMethod(channel_, 60, 70, bytes)) return false;
  return ReadGetReply(message, empty);
}

bool ZAMQP::ReadGetReply(ZAMQPMessage* message, bool* empty) {
  *empty = false;
  ZByteArray payload;
  uint16_t gotClass = 0, gotMethod = 0;
  if (!ReadMethodFrame(&payload, &gotClass, &gotMethod)) return false;
  const uint8_t* p = payload.Data();
  uint32_t size = static_cast<uint32_t>(payload.Size());
  // Get-Empty carries one reserved short string, not read.
  if (gotClass == 60 && gotMethod == 72) {
    *empty = true;
    return true;
  }
  if (gotClass != 60 || gotMethod != 71) {
    if (FailOnServerClose(payload)) return false;
    FailUnexpected(gotClass, gotMethod, 60, 71);
    Drop();
    return false;
  }
  // Get-Ok: delivery tag (8 bytes), an octet whose bit 0 is redelivered,
  // exchange and routing key (short strings), message count (4 bytes).
  uint32_t pos = 4;
  if (size < pos + 8 + 1 + 1) {
    Fail("short Basic.Get-Ok");
    Drop();
    return false;
  }
  // No consumer is involved in a Get, so a tag left from an earlier use of *message is cleared.
  message->consumerTag = ZString();
  message->deliveryTag = WireU64(p + pos);
  pos += 8;
  message->redelivered = p[pos] & 1;
  pos += 1;
  // A short string at pos (its length byte, then its bytes), with at least
  // `after` bytes of the method still behind it.
  auto shortString = [&](ZString* out, uint32_t after) {
    // The octet at pos is in range because the check before it reserved it: the size test above
    // for the exchange, `after` = 1 for the routing key.
    uint32_t n = p[pos];
    if (size < pos + 1 + n + after) {
      Fail("short Basic.Get-Ok");
      Drop();
      return false;
    }
    *out = ZString(reinterpret_cast<const char*>(p + pos + 1), static_cast<int>(n));
    pos += 1 + n;
    return true;
  };
  // The 4 stands for the message count, which has to be present but is not used.
  if (!shortString(&message->exchange, 1) || !shortString(&message->routingKey, 4)) return false;
  return ReadContent(message);
}

// Acknowledges one delivery and ends the connection, since the channel is closed to learn that the
// ack was handled. Other deliveries still unacknowledged on the channel go back to their queues.
bool ZAMQP::Ack(uint64_t deliveryTag) {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  ZWireBuffer ack;
  ack.PutUInt64(deliveryTag);
  ack.PutUInt8(0);  // multiple clear: this delivery only
  ZByteArray bytes = ack.ToBytes();
  if (bytes.Size() == 0) {
    Fail("OOM");
    return false;
  }
  // Basic.Ack has no reply; the channel's Close-Ok, sent with it, comes
  // after the server handled everything sent on the channel before it.
  ZWireBuffer close;
  close.PutUInt16(200);
  close.PutShortString(ZString("Goodbye"));
  close.PutUInt16(0);
  close.PutUInt16(0);
  answerOverdue_ = false;
  if (!SendTogether(EncodeMethodFrame(channel_, 60, 80, bytes), EncodeMethodFrame(channel_, 20, 40, close.ToBytes()))) {
    return false;
  }
  // A tag the server does not know brings its own Channel.Close instead of Close-Ok, and
  // ExpectMethod records that reason. If the deadline passed, it is open whether the ack took
  // effect, and answerOverdue_ says so.
  if (!ExpectMethod(20, 41, nullptr)) {
    answerOverdue_ = conn_.DeadlinePassed();
    return false;
  }
  // The channel is gone by now, so the connection, which uses just that one, is closed as well.
  Close();
  return true;
}

}  // namespace zulvar
