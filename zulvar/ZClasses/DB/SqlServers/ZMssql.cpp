#include "ZClasses/DB/SqlServers/ZMssql.h"

namespace zulvar {

namespace {

constexpr uint32_t kReaderMaxMessage = 0x10000;   // one packet at a time
constexpr uint32_t kReaderBudget = 0x1000000;
// Replies that neither end the batch nor acknowledge the attention, read
// and dropped at most this many times while the acknowledgement is awaited.
constexpr int kMaxRepliesBeforeAck = 64;

}  // namespace

ZMSSQL::ZMSSQL() { conn_.SetReaderLimits(kReaderMaxMessage, kReaderBudget); }

bool ZMSSQL::AttentionAtDeadline(void* self) {
  ZMSSQL* client = static_cast<ZMSSQL*>(self);
  TdsBuffer packet;
  if (!TdsFrameMessage(kTdsPacketAttention, nullptr, 0, &client->packetId_, &packet)) return false;
  // Sent beside the reply being read: the socket stays as it is whatever
  // happens, and the receive that called goes on.
  return client->conn_.Send(packet.Data(), packet.Length(), "attention not sent");
}

bool ZMSSQL::AwaitAttentionAck(const TdsBuffer& reply) {
  uint16_t status = 0;
  bool ended = TdsFinalDone(reply.Data(), reply.Length(), &status);
  if (ended && (status & kTdsDoneAttn)) {
    stop_ = ZStatementStop::kCancelled;
    return false;
  }
  // A reply whose last DONE says no more follows is the batch's own, whole
  // outcome; the acknowledgement still comes after it.
  bool whole = ended && !(status & kTdsDoneMore);
  for (int i = 0; i < kMaxRepliesBeforeAck; ++i) {
    TdsBuffer next;
    bool cut = false;
    if (!ReceiveMessage(&next, &cut) || cut) break;
    if (TdsFinalDone(next.Data(), next.Length(), &status) && (status & kTdsDoneAttn)) {
      stop_ = whole ? ZStatementStop::kFinished : ZStatementStop::kCancelled;
      return whole;
    }
  }
  stop_ = whole ? ZStatementStop::kFinished : ZStatementStop::kUnknown;
  return whole;
}

ZMSSQL::~ZMSSQL() { DropConnection(); }

void ZMSSQL::DropConnection() {
  conn_.Drop();
  packetId_ = 0;
}

void ZMSSQL::Close() { DropConnection(); }

bool ZMSSQL::SendMessage(uint8_t type, const uint8_t* payload, uint32_t length) {
  TdsBuffer packets;
  if (!TdsFrameMessage(type, payload, length, &packetId_, &packets)) {
    DropConnection();
    return Fail("out of memory");
  }
  if (!conn_.Send(packets.Data(), packets.Length(), "send failed")) {
    DropConnection();
    return false;
  }
  return true;  // packets wipes itself
}

bool ZMSSQL::ReceiveMessage(TdsBuffer* message, bool* cut) {
  for (;;) {
    if (!conn_.Ensure(kTdsHeaderBytes)) {
      DropConnection();
      return false;
    }
    const uint8_t* h = conn_.Data();
    uint32_t length = (static_cast<uint32_t>(h[2]) << 8) | h[3];
    bool last = (h[1] & 1) != 0;
    if (length < static_cast<uint32_t>(kTdsHeaderBytes)) {
      DropConnection();
      return Fail("bad packet len");
    }
    if (!conn_.Ensure(length)) {
      DropConnection();
      return false;
    }
    uint32_t payload = length - kTdsHeaderBytes;
    if (payload > kTdsMaxMessage - message->Length()) {
      DropConnection();
      if (cut) {
        // The caller keeps the rows of what came so far.
        *cut = true;
        return true;
      }
      return Fail("message too large");
    }
    message->Append(conn_.Data() + kTdsHeaderBytes, payload);
    conn_.Consume(length);
    if (!message->Ok()) {
      DropConnection();
      return Fail("out of memory");
    }
    if (last) return true;
  }
}

bool ZMSSQL::ParseTokenStream(const uint8_t* data, uint32_t length, ZMssqlResult* result) {
  if (TdsParseTokenStream(data, length, result)) return true;
  return Fail("TDS response parse failed");
}

bool ZMSSQL::Prelogin() {
  ZByteArray payload = TdsBuildPrelogin();
  if (!SendMessage(kTdsPacketPrelogin, payload.Data(), static_cast<uint32_t>(payload.Size()))) return false;
  TdsBuffer reply;
  if (!ReceiveMessage(&reply)) return Fail("PRELOGIN no response");
  if (reply.Length() == 0) return Fail("PRELOGIN response empty");
  if (TdsPreloginRequiresTls(reply.Data(), reply.Length())) {
    return Fail("server requires TLS encryption (not supported)");
  }
  packetId_ = 0;
  return true;
}

bool ZMSSQL::Login7(const ZString& user, const ZString& password, const ZString& database) {
  ZByteArray login;
  int built = TdsBuildLogin7(user, password, database, &login);
  if (built == 0) return Fail("login field too long");
  if (built < 0) return Fail("out of memory");
  bool sent = SendMessage(kTdsPacketLogin7, login.Data(), static_cast<uint32_t>(login.Size()));
  login.Wipe();
  if (!sent) return false;
  TdsBuffer reply;
  if (!ReceiveMessage(&reply)) return Fail("LOGIN7 no response");
  ZMssqlResult answer;
  if (!ParseTokenStream(reply.Data(), reply.Length(), &answer)) return false;
  if (answer.IsError()) {
    conn_.Fail(answer.Message());
    lastServerError_ = answer.ErrorCode();
    return false;
  }
  return true;
}

bool ZMSSQL::Connect(const ZString& host, uint16_t port, const ZString& user, const ZString& password,
                     const ZString& database, int timeoutMs) {
  DropConnection();
  if (!conn_.Open(host, port, timeoutMs)) {
    DropConnection();
    return Fail("tcp connect failed");
  }
  conn_.SetConnected(true);
  packetId_ = 0;
  if (!Prelogin() || !Login7(user, password, database)) {
    DropConnection();
    return false;
  }
  return true;
}

bool ZMSSQL::Query(const ZString& sql, ZMssqlResult* result) {
  if (!conn_.IsConnected()) return Fail("not connected");
  if (result) result->Clear();
  TdsBuffer payload;
  if (!TdsBuildBatch(sql, &payload)) {
    return Fail(payload.Ok() ? "query too large" : "out of memory");
  }
  stop_ = ZStatementStop::kNone;
  if (!SendMessage(kTdsPacketBatch, payload.Data(), payload.Length())) return false;
  ZWireConnection::StatementWatch watch(&conn_, this, &ZMSSQL::AttentionAtDeadline, kStatementStopGraceMs);
  TdsBuffer reply;
  bool cut = false;
  bool received = ReceiveMessage(&reply, &cut);
  if (conn_.StopRequested()) {
    // The request's time is over: whatever the server says now, nothing
    // further goes on this session.
    bool whole = received && !cut && AwaitAttentionAck(reply);
    if (!received || cut) stop_ = ZStatementStop::kUnknown;
    DropConnection();
    if (!whole) {
      ZString text = conn_.DeadlineText();
      text.AppendCStr(stop_ == ZStatementStop::kCancelled
                          ? ": cancelled, the server acknowledged the attention"
                          : ": the server did not acknowledge the attention and may still complete the batch");
      *conn_.MutableLastError() = text;
      return false;
    }
  }
  if (!received) return false;
  ZMssqlResult scratch;
  ZMssqlResult* answer = result ? result : &scratch;
  // A reply cut at the size cap ends inside a token: the rows before it
  // stand, the rest is unread.
  // A reply cut at the size cap cannot give the true total: its rows past
  // the cap are not walked over for a count that would still be a bound.
  if (!TdsParseTokenStream(reply.Data(), reply.Length(), answer, !cut) && !(cut && answer->ColumnCount() > 0)) {
    DropConnection();
    return Fail(cut ? "reply exceeds the 64 MiB cap" : "TDS response parse failed");
  }
  if (cut) {
    // The rows past the cap were never received: their count is unknown.
    answer->SetTruncated(true);
    answer->SetRowTotal(answer->RowTotal(), false);
  }
  if (answer->IsError()) {
    conn_.Fail(answer->Message());
    lastServerError_ = answer->ErrorCode();
    return false;
  }
  return true;
}

}  // namespace zulvar
