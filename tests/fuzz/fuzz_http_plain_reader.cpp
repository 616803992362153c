// libFuzzer target for the whole plain response reader: the input is what a
// hostile server sends, handed to the reader through a byte-source double in
// pieces whose sizes the input chooses. The first two bytes pick options
// (method, limits, onData, pre-read bytes). The reader must end (the source
// reports the end of the stream once the input is used up), keep bodies
// within maxBodyBytes, and never report more body than arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../Http/ZHttpClientTestAccess.h"
#include "ZClasses/Http/ZHttpClient.h"
#include "fuzz_http_reader_feed.h"

using namespace zulvar;
using namespace fuzz_http_reader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 17) return 0;
  uint8_t a = data[0], b = data[1];
  data += 2;
  size -= 2;
  ZHttpClient client(nullptr);
  size_t pre = Configure(&client, a, b, data, size);
  Feed feed{data + pre, size - pre, 0, b, 7, 97, 0};
  ZHttpByteSource source = SourceOf(&feed);
  ZHttpResponse r;
  ZHttpReadOutcome outcome;
  bool ok = ZHttpClientTestAccess::ReadPlainResponse(client, source, &r, (a & 16) ? "HEAD" : "GET", 0, 0, 0, &outcome);
  if (ok && client.options.maxBodyBytes > 0 && r.body.Size() > client.options.maxBodyBytes) abort();
  if (static_cast<size_t>(r.body.Size()) > size) abort();
  if (r.contentLength >= 0 && !r.chunked && ok && !r.truncated && !outcome.aborted && !outcome.toOnData &&
      (a & 16) == 0 && r.status >= 200 && r.status != 204 && r.status != 304 && r.body.Size() != r.contentLength) {
    abort();
  }
  return 0;
}
