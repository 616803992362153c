// ZNeo4j: Bolt client of Neo4j over one plain TCP connection. Handshake with
// a fixed list of versions, HELLO with basic credentials, RUN followed at
// once by PULL of every record, RESET after a server FAILURE, GOODBYE before
// closing a healthy connection. Messages travel in chunks of at most 65535
// bytes, each message ended by a zero-size chunk.
//
// A result keeps the field names of RUN's summary and one row per RECORD,
// each cell the raw PackStream bytes of one field.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZValue.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

constexpr uint32_t kBoltMaxChunk = 65535;
constexpr uint32_t kBoltMaxMessage = 0x1000000;       // 16 MiB received
constexpr uint32_t kBoltMaxEncoded = 0x4000000;       // 64 MiB sent
constexpr uint32_t kBoltReaderLimit = 0x10000;        // one chunk at a time
constexpr uint32_t kBoltReaderBudget = 0x1000000;
constexpr uint32_t kBoltMaxRows = 1000000;
constexpr uint32_t kBoltMaxParameters = 10000;
// Message signatures.
constexpr uint8_t kBoltHello = 0x01;
constexpr uint8_t kBoltGoodbye = 0x02;
constexpr uint8_t kBoltReset = 0x0F;
constexpr uint8_t kBoltRun = 0x10;
constexpr uint8_t kBoltPull = 0x3F;
constexpr uint8_t kBoltSuccess = 0x70;
constexpr uint8_t kBoltRecord = 0x71;
constexpr uint8_t kBoltIgnored = 0x7E;
constexpr uint8_t kBoltFailure = 0x7F;

class ZNeo4jRow {
 public:
  ZNeo4jRow() = default;
  ~ZNeo4jRow() { Clear(); }
  ZNeo4jRow(const ZNeo4jRow&) = delete;
  ZNeo4jRow& operator=(const ZNeo4jRow&) = delete;

  // Takes count cells; false when memory runs out.
  bool Resize(uint32_t count);
  bool SetCell(uint32_t i, const uint8_t* bytes, uint32_t size);
  void Clear();
  uint32_t CellCount() const { return count_; }
  const ZByteArray* Cell(uint32_t i) const { return i < count_ ? &cells_[i] : nullptr; }

  // 0 out of range or when the cell is not an integer.
  static int64_t GetInt(const ZNeo4jRow* row, uint32_t i);
  // Empty out of range or when the cell is not a string.
  static void GetString(const ZNeo4jRow* row, ZString* out, uint32_t i);
  // True out of range or for a PackStream null.
  static bool IsNull(const ZNeo4jRow* row, uint32_t i);

 private:
  ZByteArray* cells_ = nullptr;
  uint32_t count_ = 0;
};

class ZNeo4jResult {
 public:
  ZNeo4jResult() = default;
  ~ZNeo4jResult() { Clear(); }
  ZNeo4jResult(const ZNeo4jResult&) = delete;
  ZNeo4jResult& operator=(const ZNeo4jResult&) = delete;

  static void Delete(ZNeo4jResult* result) { delete result; }
  void Clear();

  uint32_t FieldCount() const { return fieldCount_; }
  void FieldName(ZString* out, uint32_t i) const;
  uint32_t RowCount() const { return rowCount_; }
  const ZNeo4jRow* RowAt(uint32_t i) const { return i < rowCount_ ? rows_[i] : nullptr; }
  // Left empty by the client; the caller shows its own summary then.
  const ZString& SummaryText() const { return summary_; }

  // Takes the row; false (row deleted) when it cannot be held.
  bool AppendRow(ZNeo4jRow* row);
  // Reads RUN's SUCCESS message: its "fields" list becomes the field names.
  static bool ParseRunSuccess(const uint8_t* message, uint32_t length, ZNeo4jResult* result);

 private:
  ZString* fields_ = nullptr;
  uint32_t fieldCount_ = 0;
  ZNeo4jRow** rows_ = nullptr;
  uint32_t rowCount_ = 0;
  uint32_t rowCapacity_ = 0;
  ZString summary_;
};

class ZNeo4j {
 public:
  ZNeo4j();
  ~ZNeo4j();
  ZNeo4j(const ZNeo4j&) = delete;
  ZNeo4j& operator=(const ZNeo4j&) = delete;

  // The password is wiped on every outcome. An empty database means "neo4j".
  bool Connect(const ZString& host, int port, const ZString& user, ZString& password, const ZString& database,
               int timeoutMs);
  // GOODBYE when connected, then closes.
  void Disconnect();
  bool IsConnected() const { return conn_.IsConnected(); }

  ZNeo4jResult* Query(const ZString& statement) { return Run(statement, nullptr, nullptr, 0); }
  // Null on failure; the caller deletes the result.
  ZNeo4jResult* Run(const ZString& statement, const ZString* names, const ZValue* values, uint32_t count);

  // The RECORD's fields as a row; null with *error set when malformed.
  static ZNeo4jRow* ParseRecord(const uint8_t* message, uint32_t length, const char** error);

  const ZString& LastError() const { return conn_.LastError(); }
  // The latest statement went out whole and the request's
  // deadline has passed since: a failure then may leave the server still
  // running it.
  bool AnswerOverdue() const { return requestSent_ && conn_.DeadlinePassed(); }
  const ZString& Database() const { return database_; }

 private:
  void Fail(const char* text) { conn_.Fail(text); }
  // Closes without GOODBYE.
  void Drop();
  bool SendRaw(const uint8_t* data, uint32_t length);
  // One message, or two, chunked, in one write: a second write before the
  // answer would wait in the socket's small-packet delay for the server's
  // delayed acknowledgement of the first (about 40 ms).
  bool SendMessages(const ZByteArray& first, const ZByteArray* second);
  bool ReadMessage(ZByteArray* message);
  ZByteArray BuildHello(const ZString& user, ZString& password);
  ZByteArray BuildRun(const ZString& statement, const ZString* names, const ZValue* values, uint32_t count);
  // The text, then ": " and the FAILURE's "message" when it has one.
  void FailWithServerText(const char* text, const ZByteArray& failure);
  // Sends RESET and reads its reply; true when that reply is SUCCESS.
  bool ResetAfterFailure();

  ZWireConnection conn_;
  bool requestSent_ = false;  // the latest request left whole
  ZString database_;
};

}  // namespace zulvar
