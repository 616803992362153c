// The records one call of the update transport hands to its coroutine, and
// the steps the request and the download share. Internal to the transport's
// files.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Http/ZUpdateTransport.h"

namespace zulvar {

class ZEventLoop;
class ZHttpClient;

// Stack of the one coroutine of every call.
constexpr uint32_t kUpdateCoroutineStack = 262144;
// Download data reaches the file through one buffer of this size, in
// positional writes of at most this many bytes.
constexpr int32_t kDownloadBufferBytes = 262144;

// One Get or Post; lives on the caller's stack.
struct UpdateRequestJob {
  ZEventLoop* loop = nullptr;
  const char* url = nullptr;
  bool post = false;
  ZString body;
  ZString* responseBody = nullptr;
  int32_t status = -1;
  ZString error;
  int32_t timeoutMs = 0;
  int64_t maxResponse = 0;
  ZString userAgent;
  bool allowInsecure = false;
  ZString extraHeader;
};

// One download; lives on the caller's stack.
struct UpdateDownloadJob {
  ZEventLoop* loop = nullptr;
  const char* url = nullptr;
  const char* destination = nullptr;
  int64_t resumeOffset = 0;
  int64_t maxSize = 0;
  ZString ifRange;
  ZString etag;
  int64_t totalSize = -1;
  ZUpdateProgress progress = nullptr;
  void* progressUser = nullptr;
  int32_t timeoutMs = 0;
  ZString userAgent;
  bool allowInsecure = false;
  int32_t status = -1;
  int32_t file = -1;
  int64_t written = 0;  // the file position reached
  bool append = false;  // a 206 was received
  bool headersSeen = false;
  bool failed = false;
  uint8_t* buffer = nullptr;  // kDownloadBufferBytes
  int32_t buffered = 0;
  ZString error;
};

// A 206 answer's Content-Range for a request from resumeOffset: "bytes
// OFFSET-" (any letter case) then a digit, and after the last '/' either "*"
// (*totalSize = -1) or the total in decimal digits (*totalSize = it). False,
// *totalSize unchanged, for anything else.
bool ParseDownloadContentRange(const ZString& header, int64_t resumeOffset, int64_t* totalSize);

// The URL as the client takes it: the scheme letters lower-cased.
ZString ClientUrl(const char* url);
// User-Agent (empty: the default), one request per connection, and the
// verification setting: httpsOnly unless insecure is allowed.
void ConfigureUpdateClient(ZHttpClient* client, const ZString& userAgent, bool allowInsecure);

}  // namespace zulvar
