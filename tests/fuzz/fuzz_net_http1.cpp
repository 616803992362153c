// Fuzzes the HTTP/1 response parser on arbitrary bytes: the input fed at once
// and fed in pieces (cut where the first byte says) must reach the same state,
// status, headers and body, and a closed connection must do the same to both.
// A third parser hands its body to a sink, piece by piece: it must reach the
// same state and its sink the same body.
// Inputs stay far below the 8192-byte line limit, the one place where the
// piece sizes may legitimately change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZClasses/Net/ZHttp1ResponseParser.h"

namespace {

struct Result {
  int state;
  int status;
  std::string headers;
  std::string body;
  std::string remainder;
};

Result Collect(const zulvar::ZHttp1ResponseParser& p) {
  Result r;
  r.state = p.State();
  r.status = p.Status();
  for (int i = 0; i < p.HeaderCount(); ++i) {
    r.headers += p.HeaderName(i).Data();
    r.headers += '\n';
    r.headers += p.HeaderValue(i).Data();
    r.headers += '\n';
  }
  r.body.assign(reinterpret_cast<const char*>(p.Body().Data()), p.Body().Size());
  zulvar::ZByteArray rest = p.Remainder();
  r.remainder.assign(reinterpret_cast<const char*>(rest.Data()), rest.Size());
  return r;
}

bool Append(void* context, const uint8_t* data, uint32_t len) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), len);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t step = 1 + data[0] % 17;
  const bool eof = (data[0] & 0x80) != 0;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;

  zulvar::ZHttp1ResponseParser whole;
  whole.Feed(in, static_cast<uint32_t>(n));
  zulvar::ZHttp1ResponseParser pieces;
  zulvar::ZHttp1ResponseParser sunk;
  std::string sinkBody;
  sunk.SetBodySink(&Append, &sinkBody);
  for (size_t off = 0; off < n; off += step) {
    size_t k = n - off < step ? n - off : step;
    pieces.Feed(in + off, static_cast<uint32_t>(k));
    sunk.Feed(in + off, static_cast<uint32_t>(k));
  }
  if (eof) {
    whole.FinishAtEof();
    pieces.FinishAtEof();
    sunk.FinishAtEof();
  }
  Result a = Collect(whole), b = Collect(pieces), c = Collect(sunk);
  if (a.state != b.state || a.state != c.state) abort();
  if (c.body.size() != 0) abort();
  if (a.state == zulvar::ZHttp1ResponseParser::kComplete && sinkBody != a.body) abort();
  if (a.state == zulvar::ZHttp1ResponseParser::kFailed) return 0;
  if (a.status != b.status || a.headers != b.headers || a.body != b.body) abort();
  // Pieces that arrive after completion are ignored, so the piecewise
  // remainder is a prefix of the whole one.
  if (a.remainder.compare(0, b.remainder.size(), b.remainder) != 0) abort();
  if (a.body.size() > n) abort();
  return 0;
}
