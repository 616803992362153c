// The ZooKeeper reply reader on arbitrary server bytes: frames, reply
// headers with watch events and ping replies to skip, and the getData,
// getChildren and Stat records.
#include <cstddef>
#include <cstdint>

#include "fuzz_memory_source.h"
#include "ZClasses/DB/Brokers/ZZooKeeper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  ZByteArray record(data, static_cast<int>(size));
  ZZooKeeper decoder;
  ZByteArray bytes;
  ZZooKeeper::Stat stat;
  decoder.DecodeGetData(record, &bytes, &stat);
  if (bytes.Size() > record.Size()) __builtin_trap();
  ZVariantList* children = decoder.DecodeGetChildren(record);
  if (children) children->Release();
  ZZooKeeper::ParseStat(data, static_cast<uint32_t>(size), 0, &stat);

  FuzzMemorySource source{data, size, 0, 17};
  ZZooKeeper client;
  client.AttachSourceForTest(&source, FuzzMemorySource::Receive);
  for (int32_t xid = 1; xid <= 3 && client.IsConnected(); xid++) {
    ZByteArray reply;
    if (client.ReadReply(xid, &reply)) {
      ZVariantList* list = client.DecodeGetChildren(reply);
      if (list) list->Release();
    }
  }
  return 0;
}
