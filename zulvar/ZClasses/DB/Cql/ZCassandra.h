// ZCassandra: blocking client of the CQL native protocol version 4 (Apache
// Cassandra, ScyllaDB) over one plain TCP connection. STARTUP with optional
// SASL PLAIN, QUERY with the server's default page size, paging followed to
// the last page. Never prepares, binds, registers for events or compresses.
//
// Server ERROR replies and result-level failures leave the connection open;
// transport and framing failures close it. The last error says why.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/Cql/ZCqlResult.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

// Frame header: version, flags, stream id (16 bits), opcode, body length.
constexpr uint32_t kCqlHeaderBytes = 9;
constexpr uint8_t kCqlVersion = 0x04;
constexpr uint32_t kCqlMaxBody = 0x1000000;       // 16 MiB
constexpr uint32_t kCqlReaderBudget = 0x2000000;  // 32 MiB
// Header flags honoured on responses.
constexpr uint8_t kCqlFlagTracing = 0x02;
constexpr uint8_t kCqlFlagCustomPayload = 0x04;
constexpr uint8_t kCqlFlagWarning = 0x08;
// Opcodes.
constexpr uint8_t kCqlError = 0x00;
constexpr uint8_t kCqlStartup = 0x01;
constexpr uint8_t kCqlReady = 0x02;
constexpr uint8_t kCqlAuthenticate = 0x03;
constexpr uint8_t kCqlQuery = 0x07;
constexpr uint8_t kCqlResult = 0x08;
constexpr uint8_t kCqlEvent = 0x0C;
constexpr uint8_t kCqlAuthResponse = 0x0F;
constexpr uint8_t kCqlAuthSuccess = 0x10;
// RESULT kinds.
constexpr uint32_t kCqlResultRows = 2;
// Limits of one query.
constexpr uint32_t kCqlMaxPages = 9999;
constexpr uint32_t kCqlMaxRows = 5000000;
constexpr int kCqlMaxEventsPerResponse = 64;
constexpr uint16_t kCqlConsistencyOne = 1;

class ZCassandra {
 public:
  ZCassandra();
  virtual ~ZCassandra();
  ZCassandra(const ZCassandra&) = delete;
  ZCassandra& operator=(const ZCassandra&) = delete;

  // The password is wiped on every outcome.
  bool Connect(const ZString& host, int port, const ZString& user, ZString& password, int timeoutMs);
  void Disconnect();
  bool IsConnected() const { return conn_.IsConnected(); }

  // USE "keyspace" with inner double quotes doubled; refused before sending
  // when empty, longer than 4096 bytes or holding a zero byte.
  bool UseKeyspace(const ZString& keyspace);
  // Runs the statement and follows its pages; null on failure. The caller
  // deletes the result. Once the rows reach the caps of ZResultCaps.h no
  // further page is asked for and the result is marked truncated.
  ZCqlResult* Query(const ZString& statement, uint16_t consistency);

  // The QUERY body: long string, consistency, flags, and the paging state
  // when one is held. Empty when it cannot be built.
  static ZByteArray EncodeQuery(const ZString& statement, uint16_t consistency, const ZByteArray& pagingState);
  // Skips the tracing id, warnings and custom payload that the flags
  // announce; null on success (*offset then at the message body), else the
  // failure text.
  static const char* StripPrefixes(uint8_t flags, const uint8_t* body, uint32_t length, uint32_t* offset);
  // The last-error text of an ERROR body.
  static ZString ErrorText(const uint8_t* body, uint32_t length);
  // The text as a CQL string constant: in single quotes, each single quote
  // inside doubled (the language's only escape in such a constant), so the
  // constant ends where the text does whatever bytes it holds.
  static ZString StringConstant(const ZString& text);

  const ZString& LastError() const { return conn_.LastError(); }
  // The latest statement went out whole and the request's
  // deadline has passed since: a failure then may leave the server still
  // running it.
  bool AnswerOverdue() const { return requestSent_ && conn_.DeadlinePassed(); }
  // The stream id the next request takes.
  int16_t NextStreamId() const { return nextStreamId_; }

 private:
  void Fail(const char* text) { conn_.Fail(text); }
  bool SendFrame(uint8_t opcode, const ZByteArray& body);
  bool ReadFrame(uint8_t* opcode, ZByteArray* body);
  // Closes, but keeps the failure text; false for chaining.
  bool Drop();

  ZWireConnection conn_;
  bool requestSent_ = false;  // the latest request left whole
  int32_t timeoutMs_;
  int16_t nextStreamId_;
};

}  // namespace zulvar
