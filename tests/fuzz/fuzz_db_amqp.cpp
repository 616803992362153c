// The AMQP frame reader on arbitrary server bytes: a delivery (method,
// content header, body frames, heartbeats between them), the answer to
// Basic.Get (Get-Ok with its content, or Get-Empty), then awaited replies
// and a publish's confirm, read through the client's own frame reader in
// small pieces; and the bytes as the arguments of a Connection.Start whose
// capabilities table is searched.
#include <cstddef>
#include <cstdint>

#include "fuzz_memory_source.h"
#include "ZClasses/DB/Brokers/ZAMQP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  FuzzMemorySource source{data, size, 0, 13};
  ZAMQP client;
  client.AttachSourceForTest(&source, FuzzMemorySource::Receive);
  ZAMQPMessage message;
  client.ReceiveOne(&message, 0);
  source.pos = 0;
  ZAMQP taker;
  taker.AttachSourceForTest(&source, FuzzMemorySource::Receive);
  bool empty = false;
  ZAMQPMessage taken;
  if (taker.ReadGetReply(&taken, &empty) && empty && taken.body.Size() != 0) __builtin_trap();
  source.pos = 0;
  ZAMQP second;
  second.AttachSourceForTest(&source, FuzzMemorySource::Receive);
  ZByteArray args;
  for (int i = 0; i < 4 && second.IsConnected(); i++) second.ExpectMethod(50, 11, &args);
  source.pos = 0;
  ZAMQP confirmed;
  confirmed.AttachSourceForTest(&source, FuzzMemorySource::Receive);
  for (uint64_t tag = 1; tag <= 3 && confirmed.IsConnected(); tag++) confirmed.ReadConfirm(tag);
  ZByteArray start(data, static_cast<int>(size));
  ZAMQP::StartAnnounces(start, "publisher_confirms");
  return 0;
}
