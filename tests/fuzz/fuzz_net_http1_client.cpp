// Fuzzes the HTTP/1 response parser in the HTTP client's reading on arbitrary
// bytes: fed at once and fed in pieces (sizes from the first byte), with the
// body going to a sink, both must reach the same state, failure cause,
// status, head and body. The second byte picks the options: a bodiless
// answer (HEAD), a small head budget, a small body limit, the peer's close.
// A body never passes its limit, and a complete one never holds more bytes
// than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ZClasses/Net/ZHttp1ResponseParser.h"

namespace {

struct Result {
  int state = 0;
  int fault = 0;
  int status = 0;
  std::string head;
  std::string body;
};

bool Append(void* context, const uint8_t* data, uint32_t len) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), len);
  return true;
}

Result Run(const uint8_t* in, size_t n, size_t step, uint8_t options) {
  Result r;
  zulvar::ZHttp1ResponseParser p;
  p.SetClientReading((options & 2) ? 96 : 65536);
  p.SetBodySink(Append, &r.body);
  int64_t maxBody = (options & 4) ? 16 : 0;
  for (size_t off = 0; off < n; off += step) {
    size_t len = n - off < step ? n - off : step;
    p.Feed(in + off, static_cast<uint32_t>(len));
    if (p.State() == zulvar::ZHttp1ResponseParser::kHeadReady) p.BeginBody((options & 1) != 0, maxBody);
  }
  if (options & 8) p.FinishAtEof();
  r.state = p.State();
  r.fault = p.FailReason();
  r.status = p.Status();
  const zulvar::ZByteArray& head = p.Head();
  r.head.assign(reinterpret_cast<const char*>(head.Data()), static_cast<size_t>(head.Size()));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const size_t step = 1 + data[0] % 29;
  const uint8_t options = data[1];
  const uint8_t* in = data + 2;
  const size_t n = size - 2;
  Result whole = Run(in, n, n ? n : 1, options);
  Result pieces = Run(in, n, step, options);
  if (whole.state != pieces.state || whole.fault != pieces.fault || whole.status != pieces.status ||
      whole.head != pieces.head) {
    abort();
  }
  // A failed parse may stop its two runs at different points of the body.
  if (whole.state != zulvar::ZHttp1ResponseParser::kFailed && whole.body != pieces.body) abort();
  if ((options & 4) && whole.body.size() > 16) abort();
  if (whole.body.size() > n) abort();
  return 0;
}
