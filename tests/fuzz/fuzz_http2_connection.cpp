// libFuzzer target for the HTTP/2 connection engine: after StartClient and
// one submitted request, the input is fed as a server's bytes, in pieces whose
// size the first byte chooses, with output and events drained after each
// piece as the exchange does. Whatever happens, the windows stay in range,
// no more than 16 slots are active and no event holds more than 64 fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../Http/Http2RequestFields.h"
#include "ZClasses/Http/ZHttp2Connection.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = data[0] == 0 ? size : data[0];
  data++;
  size--;
  ZHttp2Connection c;
  c.StartClient();
  const auto fields = httptest::Http2RequestFields("POST", "https", "fuzz.test", "/");
  int32_t id = c.SubmitRequest(fields.data(), 4, false);
  if (id != 1) abort();
  static const uint8_t body[40000] = {};
  ZHttp2Event event;
  for (size_t at = 0; at < size; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    bool ok = c.Feed(data + at, static_cast<uint32_t>(n));
    while (c.PopOutput().Size() > 0) {
    }
    while (c.PopEvent(&event)) {
      if (event.fieldCount < 0 || event.fieldCount > kHpackMaxFieldsPerBlock) abort();
      if (event.kind == kHttp2EventPushPromise) c.ResetStream(event.value, kHttp2Cancel);
    }
    if (c.ActiveStreamCount() > kHttp2StreamSlots) abort();
    if (c.recvWindow < 0 || c.recvWindow > kHttp2DefaultWindow || c.sendWindow > kHttp2MaxWindow) abort();
    if (!ok) break;
    c.SendData(id, body, sizeof body, true);
    c.SubmitRequest(fields.data(), 4, true);
  }
  return 0;
}
