// The Kafka response readers on arbitrary broker bytes: the frame reader
// (size and correlation id) and the body parsers of ApiVersions, ListOffsets,
// Fetch and Produce, plus the Metadata dump.
#include <cstddef>
#include <cstdint>

#include "fuzz_memory_source.h"
#include "ZClasses/DB/Brokers/ZKafka.h"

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

  FuzzMemorySource source{data, size, 0, 0};
  ZKafka client;
  client.AttachSourceForTest(&source, FuzzMemorySource::Receive);
  for (int32_t correlation = 1; correlation <= 3 && client.IsConnected(); correlation++) {
    ZByteArray frame;
    if (client.ReadResponse(correlation, &frame)) client.ParseFetch(frame, &records, &highWatermark);
  }
  return 0;
}
