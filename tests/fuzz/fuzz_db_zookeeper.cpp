// The ZooKeeper reply reader on arbitrary server bytes: frames, reply
// headers with watch events and ping replies to skip, and the getData,
// getChildren and Stat records.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Brokers/ZZooKeeper.h"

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
  if (n > 17) n = 17;
  for (size_t i = 0; i < n; i++) buf[i] = s->data[s->pos + i];
  s->pos += n;
  return static_cast<int>(n);
}

}  // namespace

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

  Source source{data, size, 0};
  ZZooKeeper client;
  client.AttachSourceForTest(&source, Receive);
  for (int32_t xid = 1; xid <= 3 && client.IsConnected(); xid++) {
    ZByteArray reply;
    if (client.ReadReply(xid, &reply)) {
      ZVariantList* list = client.DecodeGetChildren(reply);
      if (list) list->Release();
    }
  }
  return 0;
}
