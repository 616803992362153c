// ZMSSQL: one plain-TCP connection speaking TDS 7.4 (the SQL Server
// protocol): PRELOGIN without encryption, LOGIN7 with SQL Server
// authentication, SQL batches. Servers that require encryption are refused.
// One client per request: Connect, one Query into a ZMssqlResult, destroy.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/SqlServers/ZMssqlWire.h"
#include "ZClasses/DB/SqlServers/ZStatementStop.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

class ZMSSQL {
 public:
  ZMSSQL();
  ~ZMSSQL();
  ZMSSQL(const ZMSSQL&) = delete;
  ZMSSQL& operator=(const ZMSSQL&) = delete;

  // TCP connect, PRELOGIN, LOGIN7. An empty database means the login's
  // default. The password is read in place; its UTF-16 forms are wiped.
  bool Connect(const ZString& host, uint16_t port, const ZString& user, const ZString& password,
               const ZString& database, int timeoutMs);
  // One SQL batch. False with the server's message for an ERROR token (the
  // connection stays usable) or with a transport/parse text (closed). Rows
  // past the caps (ZResultCaps.h, kTdsMaxMessage) are dropped and the result
  // marked truncated.
  //
  // At the deadline an attention is sent and the replies are read for
  // kStatementStopGraceMs more, up to the DONE that acknowledges it;
  // DeadlineStop() then says what became of the batch. Cancelled: false.
  // Finished (its reply came whole before the acknowledgement): the batch's
  // own outcome. Unknown: false; the server may still complete it. The
  // connection is closed after any of them.
  bool Query(const ZString& sql, ZMssqlResult* result);
  ZStatementStop DeadlineStop() const { return stop_; }
  // Closes the socket; nothing is sent.
  void Close();

  bool IsConnected() const { return conn_.IsConnected(); }
  const ZString& LastError() const { return conn_.LastError(); }
  int32_t LastServerErrorNumber() const { return lastServerError_; }
  uint8_t PacketId() const { return packetId_; }

  // Internal steps, public for tests.
  bool SendMessage(uint8_t type, const uint8_t* payload, uint32_t length);
  // One whole message. With cut given, a message that outgrows
  // kTdsMaxMessage ends there: *cut set, the connection closed, what fitted
  // kept, true.
  bool ReceiveMessage(TdsBuffer* message, bool* cut = nullptr);
  bool ParseTokenStream(const uint8_t* data, uint32_t length, ZMssqlResult* result);
  bool Prelogin();
  bool Login7(const ZString& user, const ZString& password, const ZString& database);

 private:
  bool Fail(const char* text) { return conn_.Fail(text); }
  void DropConnection();
  // The deadline handler: the attention, on this connection.
  static bool AttentionAtDeadline(void* self);
  // After the attention: reads on to the acknowledgement. True when the
  // reply held is the batch's whole outcome (it ended first).
  bool AwaitAttentionAck(const TdsBuffer& reply);

  ZWireConnection conn_;
  ZStatementStop stop_ = ZStatementStop::kNone;
  int32_t lastServerError_ = 0;
  uint8_t packetId_ = 0;
};

}  // namespace zulvar
