// libFuzzer target for the response-head parsers a server controls: the
// header block (ParseResponseHeaders), and the status-line and chunk-size-line
// readings the response parser lends it. Beyond not crashing, the parsed fields keep their caps and
// a refused Content-Length leaves -1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Http/ZHttpClient.h"
#include "ZClasses/Http/ZHttpResponseHead.h"
#include "ZClasses/Net/ZHttp1ResponseParser.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  int length = static_cast<int>(size);
  ZHttpResponse r;
  bool bad = false;
  ParseResponseHeaders(text, length, &r, &bad);
  if (bad && r.contentLength != -1) abort();
  if (r.contentType.Length() > 127 || r.setCookie.Length() > 511 || r.location.Length() > 1023 ||
      r.contentEncoding.Length() > 31 || r.server.Length() > 63 || r.lastModified.Length() > 63) {
    abort();
  }
  if (r.hstsMaxAge < -1 || (r.hstsMaxAge == -1 && r.hstsIncludeSubDomains)) abort();
  int32_t status = ReadLenientStatus(text, length);
  if (status < -1 || status > 999) abort();
  int64_t chunk = -1;
  constexpr int64_t kMaxChunk = ZHttp1ResponseParser::kClientMaxChunkSize;
  if (ReadLenientChunkSize(text, length, kMaxChunk, &chunk) && (chunk < 0 || chunk > kMaxChunk)) abort();
  r.SetVersionFromStatusLine(text, length);
  if (r.httpVersion.Length() > 8) abort();
  ZString v;
  r.rawHeaders = ZString(text, length);
  r.FindHeader(&v, "Content-Type");
  if (v.Length() > length) abort();
  return 0;
}
