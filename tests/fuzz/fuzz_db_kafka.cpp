// The Kafka response readers on arbitrary broker bytes: the frame reader
// (size and correlation id) and the body parsers of ApiVersions, ListOffsets,
// Fetch and Produce, plus the Metadata dump.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Brokers/ZKafka.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int Receive(void* source, uint8_t* buf, int size) {
  Source* s = static_cast<Source*>(source);
  size_t left = s->size - s->pos;
  if (left == 0) return 0;
  size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
  for (size_t i = 0; i < n; i++) buf[i] = s->data[s->pos + i];
  s->pos += n;
  return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  ZByteArray body(data, static_cast<int>(size));
  ZKafka parser;
  parser.ParseApiVersions(body);
  int64_t offset = 0;
  parser.ParseListOffsets(body, &offset);
  ZByteArray records;
  int64_t highWatermark = 0;
  parser.ParseFetch(body, &records, &highWatermark);
  if (records.Size() > body.Size()) __builtin_trap();
  parser.ParseProduce(body);
  ZKafka::HexDump(body);

  Source source{data, size, 0};
  ZKafka client;
  client.AttachSourceForTest(&source, Receive);
  for (int32_t correlation = 1; correlation <= 3 && client.IsConnected(); correlation++) {
    ZByteArray frame;
    if (client.ReadResponse(correlation, &frame)) client.ParseFetch(frame, &records, &highWatermark);
  }
  return 0;
}
