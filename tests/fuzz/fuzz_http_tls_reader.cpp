// libFuzzer target for the TLS path's response reader: the input is the
// plaintext a hostile server sends, handed over by a double of
// ZTlsClient::Read in pieces whose sizes the input chooses, ended the way
// the input chooses (close_notify, a cut connection, a fatal alert or a
// time-out). The reader must end, keep bodies within maxBodyBytes, never
// report more body than arrived, and never call a close-delimited body
// whole unless it ended with close_notify.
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
  static const int kEnds[4] = {0, -1, -51, -2};
  ZHttpClient client(nullptr);
  client.options.decodeContent = (a & 32) ? 1 : 0;
  size_t pre = Configure(&client, a, b, data, size);
  Feed feed{data + pre, size - pre, 0, b, 13, 211, kEnds[(a >> 6) & 3]};
  ZHttpByteSource source = SourceOf(&feed);
  ZHttpResponse r;
  bool mustClose = false;
  bool ok = ZHttpClientTestAccess::ReadHttp1ResponseFrom(client, source, &r, 0, &mustClose, (a & 16) ? "HEAD" : "GET");
  if (ok && client.options.maxBodyBytes > 0 && client.options.decodeContent == 0 && r.body.Size() > client.options.maxBodyBytes) abort();
  if (client.options.decodeContent == 0 && static_cast<size_t>(r.body.Size()) > size) abort();
  if (ok && r.truncated) abort();
  bool closeDelimited = !r.chunked && r.contentLength < 0 && (a & 20) == 0 && r.status >= 200 && r.status != 204 &&
                        r.status != 304;
  if (ok && closeDelimited && feed.end != 0) abort();
  return 0;
}
