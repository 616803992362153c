// The NATS reply parsers on arbitrary server bytes: protocol lines parsed
// one after another as the client parses its buffer (INFO, +OK, -ERR, PING,
// PONG, MSG with its payload), and the JSON of every INFO line read for its
// login and payload fields.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Brokers/ZNATS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > 0x7FFFFFFF) return 0;
  const uint32_t length = static_cast<uint32_t>(size);
  uint32_t cursor = 0;
  for (;;) {
    uint32_t before = cursor;
    ZString text;
    ZNATSMessage message;
    int code = ZNATS::ParseLine(data, length, &cursor, &text, &message);
    if (code == ZNATS::kNeedMore || code == ZNATS::kBad) break;
    // Every line that is understood moves the cursor on, inside the buffer.
    if (cursor <= before || cursor > length) __builtin_trap();
    if (code == ZNATS::kMsg && message.payload.Size() > static_cast<int>(kNatsMaxPayload)) __builtin_trap();
    if (code == ZNATS::kInfo) {
      bool authRequired = false;
      uint32_t maxPayload = 0;
      ZNATS::ParseInfo(text, &authRequired, &maxPayload);
      if (maxPayload > kNatsMaxPayload) __builtin_trap();
    }
  }
  return 0;
}
