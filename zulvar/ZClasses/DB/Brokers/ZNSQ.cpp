/*
 * Turns publish, subscribe, ready, finish and NOP calls into commands on one connection and reads
 * length-prefixed frames back. Commands that expect an answer go through SendAndCheck, which
 * sends, then reads past heartbeats to the first other frame; Ready, Finish and Nop only send.
 * ConsumeOnce reads frames under its own deadline until a message turns up. Reads have to start on
 * a frame boundary, so a failure partway through a frame closes the connection. Connect must
 * succeed first, and its timeout is the one restored after ConsumeOnce.
 */
#include "ZClasses/DB/Brokers/ZNSQ.h"

#include "ZClasses/DB/Brokers/ZWireBuffer.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

bool IsHeartbeat(uint32_t type, const ZByteArray& data) {
  static const char kBeat[] = "_heartbeat_";
  if (type != ZNSQ::kFrameResponse || data.Size() != 11) return false;
  for (int i = 0; i < 11; i++) {
    if (data.Data()[i] != static_cast<uint8_t>(kBeat[i])) return false;
  }
  return true;
}

}  // namespace

ZNSQ::ZNSQ() : timeout_(0) {}

ZNSQ::~ZNSQ() {
  ClosePolitely();
  conn_.Drop();
}

void ZNSQ::ClosePolitely() {
  if (conn_.IsConnected()) {
    // Cleared before CLS goes out, so the connection already counts as closed whatever becomes of
    // that send.
    conn_.SetConnected(false);
    conn_.SendQuietly(reinterpret_cast<const uint8_t*>("CLS\n"), 4);
  }
  conn_.Drop();
}

void ZNSQ::HardClose() {
  conn_.Drop();
}

bool ZNSQ::IsValidName(const ZString& text) {
  if (text.IsEmpty()) return false;
  for (int i = 0; i < text.Length(); i++) {
    char c = text.Data()[i];
    if (c == 0 || c == '\n' || c == '\r' || c == ' ') return false;
  }
  return true;
}

bool ZNSQ::Connect(const ZString& host, int port, int timeoutMs) {
  if (conn_.IsConnected()) ClosePolitely();
  if (!conn_.Open(host, port, timeoutMs)) {
    conn_.Fail("tcp connect failed");
    return false;
  }
  if (!conn_.Send(reinterpret_cast<const uint8_t*>("  V2"), 4, "magic send failed")) {
    conn_.Drop();
    return false;
  }
  timeout_ = timeoutMs;
  conn_.SetConnected(true);
  return true;
}

ZByteArray ZNSQ::EncodePub(const ZString& topic, const uint8_t* data, int length) {
  // A zero length is accepted even with null data, because PutBytes ignores empty input before it
  // looks at the pointer.
  if (!IsValidName(topic) || length < 0 || (length > 0 && !data)) return ZByteArray();
  // Summed in 64 bits so that a large length can't wrap past the limits. Topic "t" with a 2-byte
  // body gives 4 + 1 + 1 + 4 + 2 = 12 bytes.
  uint64_t total = 4 + static_cast<uint64_t>(topic.Length()) + 1 + 4 + static_cast<uint64_t>(length);
  if (total > kNsqMaxCommand || total > kWireBufferMaxBytes) return ZByteArray();
  ZWireBuffer out;
  out.PutBytes("PUB ", 4);
  out.PutBytes(topic.Data(), static_cast<uint32_t>(topic.Length()));
  out.PutUInt8('\n');
  out.PutUInt32(static_cast<uint32_t>(length));
  out.PutBytes(data, static_cast<uint32_t>(length));
  return out.ToBytes();
}

ZByteArray ZNSQ::EncodeSub(const ZString& topic, const ZString& channel) {
  if (!IsValidName(topic) || !IsValidName(channel)) return ZByteArray();
  ZWireBuffer out;
  out.PutBytes("SUB ", 4);
  out.PutBytes(topic.Data(), static_cast<uint32_t>(topic.Length()));
  out.PutUInt8(' ');
  out.PutBytes(channel.Data(), static_cast<uint32_t>(channel.Length()));
  out.PutUInt8('\n');
  return out.ToBytes();
}

bool ZNSQ::SendCommand(const ZByteArray& bytes) {
  if (!conn_.IsConnected()) {
    conn_.Fail("not connected");
    return false;
  }
  // The encoders return an empty array for a refused name or size; this is where Subscribe reports
  // a bad topic or channel.
  if (bytes.Size() == 0) {
    conn_.Fail("invalid frame");
    return false;
  }
  if (!conn_.Send(bytes.Data(), static_cast<uint32_t>(bytes.Size()), "send failed")) {
    // Part of the command may already have gone out, and a later command would then be read as its
    // remainder.
    HardClose();
    return false;
  }
  return true;
}

bool ZNSQ::SendText(const char* text) { return SendCommand(ZByteArray(text, ZStrLen(text))); }

// Loops because one receive may return fewer bytes than asked. On failure *got holds the count
// that did arrive and *lastResult the value that stopped the loop, which lets ConsumeOnce tell an
// idle wait from a broken header.
bool ZNSQ::ReceiveExact(uint8_t* buffer, uint32_t n, int* lastResult, uint32_t* got) {
  *got = 0;
  while (*got < n) {
    uint32_t want = n - *got;
    int chunk = static_cast<int>(want > 1048576 ? 1048576 : want);
    int r = conn_.Receive(buffer + *got, chunk);
    *lastResult = r;
    if (r <= 0) return false;
    *got += static_cast<uint32_t>(r);
  }
  return true;
}

bool ZNSQ::ReadFrame(uint32_t* type, ZByteArray* data, bool* gotNothing, int* headerResult) {
  uint8_t header[8];
  uint32_t got = 0;
  *gotNothing = false;
  *headerResult = 1;
  if (!ReceiveExact(header, 8, headerResult, &got)) {
    *gotNothing = got == 0;
    return false;
  }
  // The size counts the 4-byte type but not itself: a message with a 5-byte body has size 4 + 26 +
  // 5 = 35, which leaves n = 31.
  uint32_t size = WireU32(header);
  if (size < 4 || size > kNsqMaxFrame) {
    conn_.Fail("bad resp size");
    HardClose();
    return false;
  }
  *type = WireU32(header + 4);
  uint32_t n = size - 4;
  *data = ZByteArray();
  if (n == 0) return true;
  ZByteArray body(static_cast<int>(n));
  // A wrong size here means the allocation failed. The body is still unread and would be taken for
  // the next header, so the connection can't be kept.
  if (body.Size() != static_cast<int>(n)) {
    conn_.Fail("OOM");
    HardClose();
    return false;
  }
  int result = 0;
  if (!ReceiveExact(body.MutableData(), n, &result, &got)) {
    conn_.Fail("recv body failed");
    HardClose();
    return false;
  }
  *data = body;
  return true;
}

bool ZNSQ::ReadResponse(uint32_t* type, ZByteArray* data) {
  for (int beats = 0;;) {
    bool nothing = false;
    int headerResult = 1;
    if (!ReadFrame(type, data, &nothing, &headerResult)) {
      // Covers header failures only: once the header is whole, headerResult is positive and
      // ReadFrame has already set the error and closed.
      if (headerResult <= 0 && conn_.IsConnected()) {
        conn_.Fail("recv hdr failed");
        HardClose();
      }
      return false;
    }
    if (!IsHeartbeat(*type, *data)) return true;
    // Stops a server that sends nothing but heartbeats from holding the call: 64 are answered, the
    // 65th ends it.
    if (++beats > kNsqMaxOtherFrames) {
      conn_.Fail("too many heartbeats");
      ClosePolitely();
      return false;
    }
    if (!SendText("NOP\n")) return false;
  }
}

bool ZNSQ::SendAndCheck(const ZByteArray& command) {
  answerOverdue_ = false;
  if (!SendCommand(command)) return false;
  uint32_t type = 0;
  ZByteArray answer;
  if (!ReadResponse(&type, &answer)) {
    answerOverdue_ = conn_.DeadlinePassed();
    return false;
  }
  if (type == kFrameError) {
    conn_.Fail(answer.ToString());
    return false;
  }
  return true;
}

bool ZNSQ::Publish(const ZString& topic, const uint8_t* data, int length) {
  ZByteArray command = EncodePub(topic, data, length);
  if (command.Size() == 0) {
    conn_.Fail("encode failed");
    return false;
  }
  return SendAndCheck(command);
}

bool ZNSQ::Subscribe(const ZString& topic, const ZString& channel) {
  return SendAndCheck(EncodeSub(topic, channel));
}

bool ZNSQ::Ready(uint32_t count) {
  char line[32];
  // The longest line, for 4294967295, is 15 characters, so it fits the buffer.
  snprintf(line, sizeof line, "RDY %u\n", count);
  return SendText(line);
}

bool ZNSQ::Finish(const uint8_t* id) {
  if (!id) {
    conn_.Fail("invalid messageId");
    return false;
  }
  for (int i = 0; i < 16; i++) {
    // Limits the id to printable bytes without space, since a space or LF inside it would split or
    // end the command line.
    if (id[i] < 33 || id[i] > 126) {
      conn_.Fail("invalid messageId");
      return false;
    }
  }
  uint8_t line[21] = {'F', 'I', 'N', ' '};
  for (int i = 0; i < 16; i++) line[4 + i] = id[i];
  line[20] = '\n';
  return SendCommand(ZByteArray(line, 21));
}

bool ZNSQ::Nop() { return SendText("NOP\n"); }

bool ZNSQ::ConsumeOnce(ZNSQMessage* message, int timeoutMs) {
  if (!conn_.IsConnected() || !message) {
    conn_.Fail("not connected");
    return false;
  }
  // The wait for a message is a request of its own, bounded by timeoutMs.
  bool timed = conn_.Socket().IsOpen();
  if (timed) conn_.BeginRequest(timeoutMs);
  bool ok = false;
  int others = 0;
  for (;;) {
    uint32_t type = 0;
    ZByteArray data;
    bool nothing = false;
    int headerResult = 1;
    if (!ReadFrame(&type, &data, &nothing, &headerResult)) {
      // No header byte was consumed, so the stream is still on a frame boundary and the connection
      // stays open for another call. A negative result after a partial header closes it below.
      if (headerResult < 0 && nothing) {
        *conn_.MutableLastError() = "recv timeout";
      } else if (headerResult == 0) {
        conn_.Fail("connection closed");
        HardClose();
      } else if (headerResult < 0) {
        conn_.Fail("recv hdr failed");
        HardClose();
      }
      break;
    }
    if (type == kFrameMessage) {
      // The fixed part is 8 bytes of timestamp, 2 of attempts and 16 of id. Exactly 26 bytes is a
      // valid message with an empty body.
      if (data.Size() < 26) {
        conn_.Fail("MSG too short");
        HardClose();
        break;
      }
      const uint8_t* p = data.Data();
      message->timestamp = static_cast<int64_t>(WireU64(p));
      message->attempts = WireU16(p + 8);
      for (int i = 0; i < 16; i++) message->id[i] = p[10 + i];
      message->body = ZByteArray();
      if (data.Size() > 26) data.Slice(&message->body, 26, data.Size());
      if (message->body.Size() != data.Size() - 26) {
        conn_.Fail("OOM");
        break;
      }
      ok = true;
      break;
    }
    if (type == kFrameError) {
      conn_.Fail(data.ToString());
      break;
    }
    bool beat = IsHeartbeat(type, data);
    // Heartbeats and other responses share one count, so a mix of them can't prolong the wait past
    // 64 frames.
    if (++others > kNsqMaxOtherFrames) {
      conn_.Fail(beat ? "too many heartbeats" : "too many non-message frames");
      ClosePolitely();
      break;
    }
    if (beat && !SendText("NOP\n")) break;
  }
  // Replaces the deadline of this wait with the connection's usual timeout for the commands that
  // follow, such as Finish. The error text is put back afterwards so the caller still sees this
  // call's outcome.
  if (timed && conn_.IsConnected()) {
    ZString kept = conn_.LastError();
    conn_.BeginRequest(timeout_);
    *conn_.MutableLastError() = kept;
  }
  return ok;
}

}  // namespace zulvar
