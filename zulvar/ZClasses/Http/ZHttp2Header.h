// One HTTP/2 header field as the request exchange hands it to the connection
// engine and as the HPACK decoder gives it back.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

struct ZHttp2Header {
  ZString name;
  ZString value;
  // Sent: 1 keeps the field out of both HPACK tables (a secret). Received:
  // 1 when the peer sent the field in the never-indexed form.
  uint8_t sensitive = 0;
};

}  // namespace zulvar
