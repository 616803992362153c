/*
 * Runs one SQL Server session over plain TCP: Connect opens the socket and goes through PRELOGIN
 * and LOGIN7, then Query sends a batch and reads its answer. Requests leave through SendMessage,
 * which frames them into packets; answers return through ReceiveMessage, which joins packet
 * payloads into one message for the token parser. The connected flag, the packet id and the
 * reader's buffered bytes belong to the current socket, so DropConnection resets them together.
 * Transport and parse failures of a batch close the connection, while a server ERROR answer leaves
 * it open.
 */
#include "ZClasses/DB/Sql/ZMssql.h"

namespace zulvar {

namespace {

constexpr uint32_t kReaderMaxMessage = 0x10000;   // one packet at a time
constexpr uint32_t kReaderBudget = 0x1000000;

}  // namespace

ZMSSQL::ZMSSQL() {
  reader_.Attach(&socket_);
  reader_.SetLimits(kReaderMaxMessage, kReaderBudget);
}

ZMSSQL::~ZMSSQL() { DropConnection(); }

bool ZMSSQL::Fail(const char* text) {
  lastError_ = text;
  return false;
}

// Resets the reader along with the socket, so bytes left from the old connection cannot be taken
// for the next reply. Attach and SetLimits then repeat the constructor's setup. lastError_ is left
// alone.
void ZMSSQL::DropConnection() {
  connected_ = false;
  socket_.Close();
  reader_.Reset();
  reader_.Attach(&socket_);
  reader_.SetLimits(kReaderMaxMessage, kReaderBudget);
  packetId_ = 0;
}

void ZMSSQL::Close() { DropConnection(); }

bool ZMSSQL::SendMessage(uint8_t type, const uint8_t* payload, uint32_t length) {
  TdsBuffer packets;
  if (!TdsFrameMessage(type, payload, length, &packetId_, &packets)) {
    DropConnection();
    return Fail("out of memory");
  }
  if (!socket_.SendAllBytes(packets.Data(), static_cast<int>(packets.Length()))) {
    DropConnection();
    return Fail("send failed");
  }
  return true;  // packets wipes itself
}

bool ZMSSQL::ReceiveMessage(TdsBuffer* message) {
  for (;;) {
    if (!reader_.Ensure(kTdsHeaderBytes)) {
      // The text is copied first because DropConnection resets the reader that holds it.
      lastError_ = reader_.LastError();
      DropConnection();
      return false;
    }
    const uint8_t* h = reader_.Data();
    // The length is big-endian and includes the header: bytes 01 2C give 300, of which 292 are
    // payload.
    uint32_t length = (static_cast<uint32_t>(h[2]) << 8) | h[3];
    bool last = (h[1] & 1) != 0;
    if (length < static_cast<uint32_t>(kTdsHeaderBytes)) {
      DropConnection();
      return Fail("bad packet len");
    }
    if (!reader_.Ensure(length)) {
      lastError_ = reader_.LastError();
      DropConnection();
      return false;
    }
    uint32_t payload = length - kTdsHeaderBytes;
    // Tested as a subtraction so a sum cannot wrap; earlier passes kept the message within the
    // limit.
    if (payload > kTdsMaxMessage - message->Length()) {
      DropConnection();
      return Fail("message too large");
    }
    message->Append(reader_.Data() + kTdsHeaderBytes, payload);
    reader_.Consume(length);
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
  // Wiped before the send result is looked at, so the password bytes go on both paths.
  login.Wipe();
  if (!sent) return false;
  TdsBuffer reply;
  if (!ReceiveMessage(&reply)) return Fail("LOGIN7 no response");
  ZMssqlResult answer;
  if (!ParseTokenStream(reply.Data(), reply.Length(), &answer)) return false;
  if (answer.isError) {
    lastError_ = answer.message;
    lastServerError_ = answer.errorNumber;
    return false;
  }
  return true;
}

bool ZMSSQL::Connect(const ZString& host, uint16_t port, const ZString& user, const ZString& password,
                     const ZString& database, int timeoutMs) {
  DropConnection();
  if (!socket_.Reopen() || !socket_.Connect(host, port, timeoutMs, nullptr)) {
    DropConnection();
    return Fail("tcp connect failed");
  }
  connected_ = true;
  packetId_ = 0;
  // The text set by the failing step survives the DropConnection below.
  if (!Prelogin() || !Login7(user, password, database)) {
    DropConnection();
    return false;
  }
  return true;
}

bool ZMSSQL::Query(const ZString& sql, ZMssqlResult* result) {
  if (!connected_) return Fail("not connected");
  if (result) result->Clear();
  TdsBuffer payload;
  if (!TdsBuildBatch(sql, &payload)) {
    return Fail(payload.Ok() ? "query too large" : "out of memory");
  }
  if (!SendMessage(kTdsPacketBatch, payload.Data(), payload.Length())) return false;
  TdsBuffer reply;
  if (!ReceiveMessage(&reply)) return false;
  ZMssqlResult scratch;
  // A caller that passes null still needs the reply parsed, since a server error is found only
  // there.
  ZMssqlResult* answer = result ? result : &scratch;
  if (!ParseTokenStream(reply.Data(), reply.Length(), answer)) {
    // After a failed parse the session is not reused, unlike after the server error handled below.
    DropConnection();
    return false;
  }
  if (answer->isError) {
    lastError_ = answer->message;
    lastServerError_ = answer->errorNumber;
    return false;
  }
  return true;
}

}  // namespace zulvar
