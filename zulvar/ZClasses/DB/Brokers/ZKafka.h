// ZKafka: blocking single-connection client of the Kafka wire protocol over
// plain TCP. Five operations, each one request and exactly one response:
// ApiVersions v0, Metadata v0, ListOffsets v1, Fetch v4 and Produce v3 (one
// record, null key, acks 1, magic-2 record batch with CRC-32C). Every request
// names one topic and one partition; fetched batches come back raw.
#pragma once

#include <cstdint>

#include "ZClasses/Net/ZFrameReader.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/DB/ZWireConnection.h"

namespace zulvar {

constexpr uint32_t kKafkaMaxResponse = 268435456;  // 256 MiB
constexpr uint32_t kKafkaReaderBudget = 536870912;
constexpr uint32_t kKafkaMaxValue = 67108864;      // 64 MiB per produced record
constexpr int kKafkaMaxTopic = 32767;

class ZKafka {
 public:
  ZKafka();
  ~ZKafka();
  ZKafka(const ZKafka&) = delete;
  ZKafka& operator=(const ZKafka&) = delete;

  // TCP only; no request is sent.
  bool Connect(const ZString& host, int port, const ZString& clientId, int timeoutMs);
  void Disconnect();
  bool ApiVersions();
  // Hex dump ("%02x " per byte) of at most 256 bytes of the response body,
  // "..." when longer; empty on failure.
  ZString Metadata(const ZString& topic);
  bool ListOffsets(const ZString& topic, int32_t partition, int64_t timestamp, int64_t* offset);
  // *records: the partition's record set as sent (the caller owns it).
  bool Fetch(const ZString& topic, int32_t partition, int64_t offset, int32_t maxBytes, int32_t maxWaitMs,
             int32_t minBytes, ZByteArray* records, int64_t* highWatermark);
  bool Produce(const ZString& topic, const uint8_t* value, uint32_t length, int32_t partition);

  bool IsConnected() const { return conn_.IsConnected(); }
  const ZString& LastError() const { return conn_.LastError(); }
  // The latest request (a Produce among them) went out whole and the
  // request's deadline came before its answer: the server may still act on it.
  bool AnswerOverdue() const { return answerOverdue_; }
  int32_t NextCorrelationId() const { return nextCorrelation_; }

  // Encoders (size-prefixed requests; empty when refused).
  ZByteArray EncodeApiVersions(int32_t correlation) const;
  ZByteArray EncodeMetadata(int32_t correlation, const ZString& topic) const;
  ZByteArray EncodeListOffsets(int32_t correlation, const ZString& topic, int32_t partition, int64_t timestamp) const;
  ZByteArray EncodeFetch(int32_t correlation, const ZString& topic, int32_t partition, int64_t offset,
                         int32_t maxBytes, int32_t maxWaitMs, int32_t minBytes) const;
  ZByteArray EncodeProduce(int32_t correlation, const ZString& topic, const uint8_t* value, uint32_t length,
                           int32_t partition) const;
  static ZByteArray EncodeRecordBatch(const uint8_t* value, uint32_t length);

  // Response body parsers (exposed for tests and fuzzing).
  bool ParseApiVersions(const ZByteArray& body);
  bool ParseListOffsets(const ZByteArray& body, int64_t* offset);
  bool ParseFetch(const ZByteArray& body, ZByteArray* records, int64_t* highWatermark);
  bool ParseProduce(const ZByteArray& body);
  static ZString HexDump(const ZByteArray& body);
  // Reads from any source as if connected (tests and fuzzing).
  void AttachSourceForTest(void* source, ZFrameReader::ReceiveFn fn);
  bool ReadResponse(int32_t correlation, ZByteArray* body);

 private:
  bool Exchange(const ZByteArray& request, int32_t correlation, ZByteArray* body);
  void Fail(const char* text) { conn_.Fail(text); }
  void FailCode(const char* format, int code);

  ZWireConnection conn_;
  bool answerOverdue_ = false;
  ZString clientId_;
  int32_t nextCorrelation_;
};

}  // namespace zulvar
