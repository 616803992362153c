/*
 * Encodes Kafka requests as big-endian byte strings, sends them over one blocking connection and
 * reads the answers by computed offset. An operation takes the next correlation id and gives the
 * encoder's bytes to Exchange, which sends them and lets ReadResponse cut out the body. Except for
 * Metadata, which only dumps it, the body then goes to the matching parser. An encoder refuses by
 * returning an empty array, and Exchange turns that into an error before anything is sent. A
 * failed send, a bad size or a foreign correlation id ends the connection, while an error code
 * from the broker leaves it up.
 */
#include "ZClasses/DB/Brokers/ZKafka.h"

#include "ZClasses/Core/ZByteBuilder.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/DB/Brokers/ZWireBuffer.h"
#include "ZClasses/DB/ZDbSocket.h"
#include "ZClasses/Core/ZVarint.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Big-endian request builder with a sticky failure flag and the response
// ceiling as its own (a 64 MiB value plus its framing passes 64 MiB).
class KafkaWriter {
 public:
  KafkaWriter() : b_(kKafkaMaxResponse) {}
  void I8(int8_t v) { b_.PutUInt8(static_cast<uint8_t>(v)); }
  void I16(int16_t v) { b_.PutUInt16(static_cast<uint16_t>(v)); }
  void I32(int32_t v) { b_.PutUInt32(static_cast<uint32_t>(v)); }
  void I64(int64_t v) { b_.PutUInt64(static_cast<uint64_t>(v)); }
  void Bytes(const void* p, uint32_t n) { b_.PutBytes(p, n); }
  // The length goes out as a signed 16-bit number, whose maximum is the limit tested here. A
  // longer string writes nothing and sets failed_, so Take returns an empty array instead of a
  // request with a wrapped length.
  void String(const ZString& s) {
    if (s.Length() > kKafkaMaxTopic) {
      failed_ = true;
      return;
    }
    I16(static_cast<int16_t>(s.Length()));
    Bytes(s.Data(), static_cast<uint32_t>(s.Length()));
  }
  // Zigzag keeps numbers near zero short whatever their sign: 0 becomes byte 0, -1 becomes 1 and 1
  // becomes 2. Ten bytes hold the longest 64-bit varint.
  void ZigZag(int64_t v) {
    uint8_t tmp[10];
    int32_t n = WriteZigZagVarint(v, tmp, sizeof tmp);
    if (n <= 0) failed_ = true;
    Bytes(tmp, static_cast<uint32_t>(n > 0 ? n : 0));
  }
  bool Ok() const { return !failed_ && b_.Ok(); }
  ZByteArray Take() const { return Ok() ? b_.ToBytes() : ZByteArray(); }

 private:
  ZWireBuffer b_;
  bool failed_ = false;
};

bool ValidTopic(const ZString& topic) { return topic.Length() >= 1 && topic.Length() <= kKafkaMaxTopic; }

int16_t I16At(const uint8_t* p) { return static_cast<int16_t>(WireU16(p)); }
int32_t I32At(const uint8_t* p) { return static_cast<int32_t>(WireU32(p)); }
int64_t I64At(const uint8_t* p) { return static_cast<int64_t>(WireU64(p)); }

}  // namespace

ZKafka::ZKafka() : nextCorrelation_(1) { conn_.SetReaderLimits(kKafkaMaxResponse, kKafkaReaderBudget); }

ZKafka::~ZKafka() { conn_.Drop(); }

void ZKafka::AttachSourceForTest(void* source, ZFrameReader::ReceiveFn fn) {
  conn_.AttachSource(source, fn);
  conn_.SetConnected(true);
}

void ZKafka::FailCode(const char* format, int code) {
  char text[64];
  snprintf(text, sizeof text, format, code);
  conn_.Fail(text);
}

void ZKafka::Disconnect() { conn_.Drop(); }

// The correlation counter is not reset here, so ids go on rising across reconnects of the same
// object.
bool ZKafka::Connect(const ZString& host, int port, const ZString& clientId, int timeoutMs) {
  Disconnect();
  if (!conn_.Open(host, port, timeoutMs)) {
    Fail("tcp connect");
    return false;
  }
  clientId_ = clientId;
  conn_.SetConnected(true);
  return true;
}

// Header and body behind the int32 size.
static ZByteArray Frame(int16_t apiKey, int16_t apiVersion, int32_t correlation, const ZString& clientId,
                        const ZByteArray& body, bool bodyOk) {
  // An empty body is valid, as ApiVersions has none, so a failed body writer must be reported by
  // this flag and cannot be told from the size.
  if (!bodyOk) return ZByteArray();
  KafkaWriter w;
  if (clientId.Length() > kKafkaMaxTopic) return ZByteArray();
  // The size leaves out its own four bytes. With client id "app" and no body it is 2 + 2 + 4 + 2 +
  // 3 = 13, and 17 bytes go out.
  uint64_t size = 2 + 2 + 4 + 2 + static_cast<uint64_t>(clientId.Length()) + static_cast<uint64_t>(body.Size());
  w.I32(static_cast<int32_t>(size));
  w.I16(apiKey);
  w.I16(apiVersion);
  w.I32(correlation);
  w.String(clientId);
  w.Bytes(body.Data(), static_cast<uint32_t>(body.Size()));
  return w.Take();
}

ZByteArray ZKafka::EncodeApiVersions(int32_t correlation) const {
  return Frame(18, 0, correlation, clientId_, ZByteArray(), true);
}

// The array count of 1 limits the answer to this topic; in version 0 an empty array would ask for
// all topics.
ZByteArray ZKafka::EncodeMetadata(int32_t correlation, const ZString& topic) const {
  if (!ValidTopic(topic)) return ZByteArray();
  KafkaWriter w;
  w.I32(1);
  w.String(topic);
  return Frame(3, 0, correlation, clientId_, w.Take(), w.Ok());
}

ZByteArray ZKafka::EncodeListOffsets(int32_t correlation, const ZString& topic, int32_t partition,
                                     int64_t timestamp) const {
  if (!ValidTopic(topic)) return ZByteArray();
  KafkaWriter w;
  // Replica id -1 marks an ordinary client rather than a follower broker.
  w.I32(-1);
  w.I32(1);
  w.String(topic);
  w.I32(1);
  w.I32(partition);
  w.I64(timestamp);
  return Frame(2, 1, correlation, clientId_, w.Take(), w.Ok());
}

ZByteArray ZKafka::EncodeFetch(int32_t correlation, const ZString& topic, int32_t partition, int64_t offset,
                               int32_t maxBytes, int32_t maxWaitMs, int32_t minBytes) const {
  if (!ValidTopic(topic)) return ZByteArray();
  KafkaWriter w;
  w.I32(-1);
  w.I32(maxWaitMs);
  w.I32(minBytes);
  // maxBytes is written twice: here as the limit of the whole response and below as that of the
  // single partition.
  w.I32(maxBytes);
  // Isolation level 0 reads uncommitted data, so records of open transactions are returned as
  // well.
  w.I8(0);
  w.I32(1);
  w.String(topic);
  w.I32(1);
  w.I32(partition);
  w.I64(offset);
  w.I32(maxBytes);
  return Frame(1, 4, correlation, clientId_, w.Take(), w.Ok());
}

// Built from the inside out, because each layer needs the size or checksum of the one within:
// record, then tail, then batch header. For the value "hi" the record is 8 bytes, the tail 40 + 1
// + 8 = 49, batchLength 58 and the whole batch 70.
ZByteArray ZKafka::EncodeRecordBatch(const uint8_t* value, uint32_t length) {
  if (length > kKafkaMaxValue || (!value && length > 0)) return ZByteArray();
  // The record: attributes, timestampDelta, offsetDelta, key (null), value,
  // header count.
  KafkaWriter record;
  record.I8(0);
  record.ZigZag(0);
  record.ZigZag(0);
  // Length -1 means a null key, and no key bytes follow. An empty value differs from that: it has
  // length 0 and is not null.
  record.ZigZag(-1);
  record.ZigZag(static_cast<int64_t>(length));
  record.Bytes(value, length);
  record.ZigZag(0);
  ZByteArray recordBytes = record.Take();
  if (recordBytes.Size() == 0) return ZByteArray();
  // From attributes (offset 21) to the end: the part the CRC covers.
  KafkaWriter tail;
  tail.I16(0);
  tail.I32(0);
  tail.I64(0);
  tail.I64(0);
  // Producer id, epoch and sequence are all -1, so this is no idempotent producer. The broker
  // cannot recognise a repeat, and resending after an overdue answer may store the value twice.
  tail.I64(-1);
  tail.I16(-1);
  tail.I32(-1);
  tail.I32(1);
  tail.ZigZag(recordBytes.Size());
  tail.Bytes(recordBytes.Data(), static_cast<uint32_t>(recordBytes.Size()));
  ZByteArray tailBytes = tail.Take();
  if (tailBytes.Size() == 0) return ZByteArray();
  uint32_t crc = Crc32cUpdate(tailBytes.Data(), tailBytes.Size(), 0);
  KafkaWriter batch;
  batch.I64(0);
  batch.I32(4 + 1 + 4 + tailBytes.Size());  // bytes after batchLength
  // The leader epoch stands ahead of the CRC and outside its range, so a broker can fill it in
  // without computing the checksum again.
  batch.I32(-1);
  batch.I8(2);
  batch.I32(static_cast<int32_t>(crc));
  batch.Bytes(tailBytes.Data(), static_cast<uint32_t>(tailBytes.Size()));
  return batch.Take();
}

ZByteArray ZKafka::EncodeProduce(int32_t correlation, const ZString& topic, const uint8_t* value, uint32_t length,
                                 int32_t partition) const {
  if (!ValidTopic(topic)) return ZByteArray();
  ZByteArray batch = EncodeRecordBatch(value, length);
  if (batch.Size() == 0) return ZByteArray();
  KafkaWriter w;
  w.I16(-1);
  // With acks 1 the leader answers after its own write, without waiting for followers. Acks 0
  // would bring no response at all, and Exchange would wait for one in vain.
  w.I16(1);
  w.I32(30000);
  w.I32(1);
  w.String(topic);
  w.I32(1);
  w.I32(partition);
  // This is the byte size of the record set, not a count of batches or records.
  w.I32(batch.Size());
  w.Bytes(batch.Data(), static_cast<uint32_t>(batch.Size()));
  return Frame(0, 3, correlation, clientId_, w.Take(), w.Ok());
}

// Nothing is consumed until the whole response is buffered. The size includes the correlation id,
// hence the minimum of 4: a size of 10 means 14 buffered bytes and a body of 6 starting at offset
// 8.
bool ZKafka::ReadResponse(int32_t correlation, ZByteArray* body) {
  if (!conn_.Ensure(4)) return false;
  int32_t size = I32At(conn_.Data());
  if (size < 4 || static_cast<uint32_t>(size) > kKafkaMaxResponse) {
    Fail("bad response size");
    Disconnect();
    return false;
  }
  if (!conn_.Ensure(static_cast<uint32_t>(size) + 4)) return false;
  // With one request in flight at a time, another id means requests and answers are out of step.
  // Later answers could not be trusted to match either, so the connection goes.
  if (I32At(conn_.Data() + 4) != correlation) {
    conn_.Consume(static_cast<uint32_t>(size) + 4);
    Fail("correlation id mismatch");
    Disconnect();
    return false;
  }
  *body = ZByteArray();
  if (size > 4) {
    *body = ZByteArray(conn_.Data() + 8, size - 4);
    if (body->Size() != size - 4) {
      Fail("OOM");
      Disconnect();
      return false;
    }
  }
  conn_.Consume(static_cast<uint32_t>(size) + 4);
  return true;
}

// The flag is cleared first so that it speaks of this request only, and it is set only once the
// send has succeeded. A request refused by its encoder leaves the connection as it was, though its
// correlation id is spent.
bool ZKafka::Exchange(const ZByteArray& request, int32_t correlation, ZByteArray* body) {
  answerOverdue_ = false;
  if (request.Size() == 0) {
    Fail("encode request failed");
    return false;
  }
  if (!conn_.Send(request.Data(), static_cast<uint32_t>(request.Size()), "tcp send")) {
    Disconnect();
    return false;
  }
  if (ReadResponse(correlation, body)) return true;
  answerOverdue_ = conn_.DeadlinePassed();
  return false;
}

// Only the error code is read. The list of supported versions is ignored, so true does not mean
// that the broker supports the versions used by the other requests.
bool ZKafka::ParseApiVersions(const ZByteArray& body) {
  if (body.Size() < 2) {
    Fail("ApiVersions response too short");
    return false;
  }
  int16_t code = I16At(body.Data());
  if (code != 0) {
    FailCode("ApiVersions err %d", code);
    return false;
  }
  return true;
}

bool ZKafka::ApiVersions() {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  int32_t correlation = nextCorrelation_++;
  ZByteArray body;
  if (!Exchange(EncodeApiVersions(correlation), correlation, &body)) return false;
  return ParseApiVersions(body);
}

// Each byte takes three characters, so a body of 300 bytes gives 256 * 3 + 3 = 771.
ZString ZKafka::HexDump(const ZByteArray& body) {
  ZString out;
  int n = body.Size() < 256 ? body.Size() : 256;
  char cell[4];
  for (int i = 0; i < n; i++) {
    snprintf(cell, sizeof cell, "%02x ", body.Data()[i]);
    out.AppendN(cell, 3);
  }
  if (body.Size() > 256) out.AppendCStr("...");
  return out;
}

// Checking the topic here gives a clearer error than the encoder's empty array would. Error codes
// inside the response are not examined; they only appear in the dump.
ZString ZKafka::Metadata(const ZString& topic) {
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return ZString();
  }
  if (!ValidTopic(topic)) {
    Fail("invalid topic");
    return ZString();
  }
  int32_t correlation = nextCorrelation_++;
  ZByteArray body;
  if (!Exchange(EncodeMetadata(correlation, topic), correlation, &body)) return ZString();
  return HexDump(body);
}

// T, the topic length, shifts all later fields, so each bound is tested before the read that needs
// it. For the topic "logs" T is 4: the error code is at 18, the offset at 28, and the body needs
// 36 bytes.
bool ZKafka::ParseListOffsets(const ZByteArray& body, int64_t* offset) {
  const uint8_t* p = body.Data();
  int64_t n = body.Size();
  if (n < 4 || I32At(p) < 1 || n <= 6) return false;
  int64_t T = I16At(p + 4);
  if (T < 0 || n < T + 6 || n <= T + 10) return false;
  if (I32At(p + T + 6) < 1 || n < T + 32) return false;
  int16_t code = I16At(p + T + 14);
  if (code != 0) {
    FailCode("ListOffsets err %d", code);
    return false;
  }
  if (offset) *offset = I64At(p + T + 24);
  return true;
}

bool ZKafka::ListOffsets(const ZString& topic, int32_t partition, int64_t timestamp, int64_t* offset) {
  if (offset) *offset = -1;
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  int32_t correlation = nextCorrelation_++;
  ZByteArray body;
  if (!Exchange(EncodeListOffsets(correlation, topic, partition, timestamp), correlation, &body)) return false;
  return ParseListOffsets(body, offset);
}

// A throttle time comes first, so fields sit four bytes later than in ParseListOffsets. The
// aborted-transaction list, 16 bytes an entry, lies before the records. With T = 4 and two entries
// P is 4 + 40 + 32 = 76, and the records start at 80.
bool ZKafka::ParseFetch(const ZByteArray& body, ZByteArray* records, int64_t* highWatermark) {
  const uint8_t* p = body.Data();
  int64_t n = body.Size();
  if (n < 8 || I32At(p + 4) < 1 || n <= 10) return false;
  int64_t T = I16At(p + 8);
  if (T < 0 || n < T + 10 || n <= T + 14) return false;
  if (I32At(p + T + 10) < 1 || n < T + 40) return false;
  int64_t A = I32At(p + T + 36);
  if (A < -1) return false;
  // Bounds the count by the bytes that are left: with 40 remaining, at most two entries can be
  // real. A count of -1 is a null list and takes no space.
  if (A > 0 && A > (n - (T + 40)) / 16) return false;
  int16_t code = I16At(p + T + 18);
  if (code != 0) {
    FailCode("Fetch err %d", code);
    return false;
  }
  int64_t P = T + 40 + 16 * (A > 0 ? A : 0);
  if (n < P + 4) return false;
  int64_t R = I32At(p + P);
  int64_t hw = I64At(p + T + 20);
  // A null record set is a success without data; *records keeps the empty value that Fetch gave
  // it.
  if (R == -1) {
    if (highWatermark) *highWatermark = hw;
    return true;
  }
  if (R < -1 || P + 4 + R > n) return false;
  if (highWatermark) *highWatermark = hw;
  if (R > 0 && records) {
    *records = ZByteArray(p + P + 4, static_cast<int>(R));
    if (records->Size() != R) {
      *records = ZByteArray();
      Fail("OOM");
      return false;
    }
  }
  return true;
}

bool ZKafka::Fetch(const ZString& topic, int32_t partition, int64_t offset, int32_t maxBytes, int32_t maxWaitMs,
                   int32_t minBytes, ZByteArray* records, int64_t* highWatermark) {
  if (records) *records = ZByteArray();
  if (highWatermark) *highWatermark = -1;
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  int32_t correlation = nextCorrelation_++;
  ZByteArray body;
  if (!Exchange(EncodeFetch(correlation, topic, partition, offset, maxBytes, maxWaitMs, minBytes), correlation,
                &body)) {
    return false;
  }
  return ParseFetch(body, records, highWatermark);
}

bool ZKafka::ParseProduce(const ZByteArray& body) {
  const uint8_t* p = body.Data();
  int64_t n = body.Size();
  if (n < 4) {
    Fail("Produce resp too short");
    return false;
  }
  // T stays -1 when the body ends before the topic length, and the chain below then stops before
  // it reads any offset built on T. Unlike Fetch, this response does not begin with a throttle
  // time.
  int64_t T = n > 6 ? I16At(p + 4) : -1;
  if (I32At(p) >= 1 && n > 6 && T >= 0 && n >= T + 6 && n > T + 10 && I32At(p + T + 6) >= 1 && n >= T + 16) {
    int16_t code = I16At(p + T + 14);
    if (code == 0) return true;
    FailCode("Produce err %d", code);
    return false;
  }
  Fail("Produce malformed response");
  return false;
}

// The limits are checked before a correlation id is taken. A null pointer is accepted only with
// length 0, which produces an empty value.
bool ZKafka::Produce(const ZString& topic, const uint8_t* value, uint32_t length, int32_t partition) {
  if (length > kKafkaMaxValue || (!value && length > 0)) {
    Fail("payload exceeds limit");
    return false;
  }
  if (!conn_.IsConnected()) {
    Fail("not connected");
    return false;
  }
  int32_t correlation = nextCorrelation_++;
  ZByteArray body;
  if (!Exchange(EncodeProduce(correlation, topic, value, length, partition), correlation, &body)) return false;
  return ParseProduce(body);
}

}  // namespace zulvar
