// ZHttpResponse: the answer of one request of ZHttpClient (HTTP/1.x or
// HTTP/2), owned by the caller and filled by the client.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The answer record, owned by the caller. Text fields keep at most the
// bytes their comments name; a longer value is cut.
struct ZHttpResponse {
  int32_t status = -1;          // final status; -1 when none was read
  ZString contentType;          // <= 127 bytes
  ZString setCookie;            // last Set-Cookie, <= 511 bytes
  int64_t contentLength = -1;   // -1 when absent or unusable
  ZString location;             // <= 1023 bytes
  ZString contentRange;         // <= 127 bytes
  ZString etag;                 // <= 127 bytes
  ZString lastModified;         // <= 63 bytes
  ZString contentEncoding;      // <= 31 bytes; emptied once the body was decoded
  ZString server;               // <= 63 bytes
  ZString rawHeaders;           // header lines of the final response, CRLF between them
  int32_t connectMs = 0;
  int32_t nameLookupMs = 0;
  int32_t setupMs = 0;
  int32_t preTransferMs = 0;
  int32_t redirectMs = 0;       // sum of totalMs of the earlier hops
  int32_t firstByteMs = 0;
  int32_t serverWaitMs = 0;
  int32_t totalMs = 0;
  uint8_t chunked = 0;
  uint8_t connectionClose = 0;
  uint8_t connectionKeepAlive = 0;
  int32_t redirectCount = 0;
  int64_t hstsMaxAge = -1;
  uint8_t hstsIncludeSubDomains = 0;
  ZByteArray body;
  ZString httpVersion;          // "1.1", "1.0" (<= 8 characters) or "2"
  int32_t newConnection = 0;
  int32_t tlsVerifyError = 0;
  uint8_t truncated = 0;

  ZHttpResponse() = default;
  ZHttpResponse(const ZHttpResponse&) = delete;
  ZHttpResponse& operator=(const ZHttpResponse&) = delete;
  // Exchanges the strings and the body with the source, copies the numbers.
  ZHttpResponse& operator=(ZHttpResponse&& other) noexcept;
  // Back to the initial values.
  void Reset();

  // The value of the first rawHeaders line that begins with name and ':'
  // (ASCII case ignored), blanks after the colon removed; "" when none.
  void FindHeader(ZString* value, const char* name) const;
  // Connection: close, or HTTP/1.0 without keep-alive.
  bool MustClose() const;
  // httpVersion from the text after "HTTP/" of a status line.
  void SetVersionFromStatusLine(const char* line, int length);
};

}  // namespace zulvar
