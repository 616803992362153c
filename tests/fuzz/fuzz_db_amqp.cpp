// The AMQP frame reader on arbitrary server bytes: a delivery (method,
// content header, body frames, heartbeats between them) and then awaited
// replies, read through the client's own frame reader in small pieces.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Brokers/ZAMQP.h"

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
  if (n > 13) n = 13;  // pieces, so every length check meets a partial frame
  for (size_t i = 0; i < n; i++) buf[i] = s->data[s->pos + i];
  s->pos += n;
  return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  Source source{data, size, 0};
  ZAMQP client;
  client.AttachSourceForTest(&source, Receive);
  ZAMQPMessage message;
  client.ReceiveOne(&message, 0);
  source.pos = 0;
  ZAMQP second;
  second.AttachSourceForTest(&source, Receive);
  ZByteArray args;
  for (int i = 0; i < 4 && second.IsConnected(); i++) second.ExpectMethod(50, 11, &args);
  return 0;
}
