// Fuzzes chunked decoding: the input is the body of a chunked response (size
// lines, data, trailers). Checks against a small independent decoder written
// from the framing rules: same verdict and the same joined body when the
// stream completes; piecewise feeding agrees with whole feeding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZClasses/Net/ZHttp1ResponseParser.h"

namespace {

const char kHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// 1 complete (body filled), 0 needs more bytes, -1 malformed.
int Reference(const std::string& s, std::string* body) {
  size_t pos = 0;
  auto line = [&](std::string* out) -> int {
    size_t i = pos;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\0' || c == '\n') return -1;
      if (c == '\r') {
        if (i + 1 == s.size()) return 0;
        if (s[i + 1] != '\n') return -1;
        if (i - pos > 8192) return -1;
        *out = s.substr(pos, i - pos);
        pos = i + 2;
        return 1;
      }
    }
    return 0;
  };
  for (;;) {
    std::string l;
    int r = line(&l);
    if (r <= 0) return r;
    size_t semi = l.find(';');
    std::string digits = l.substr(0, semi);
    if (digits.empty()) return -1;
    unsigned long long size = 0;
    for (char c : digits) {
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) return -1;
      size = size * 16 + static_cast<unsigned>(v);
      if (size > 0x7FFFFFFFull) return -1;
    }
    if (size == 0) break;
    if (s.size() - pos < size + 2) return 0;
    if (s[pos + size] != '\r' || s[pos + size + 1] != '\n') return -1;
    body->append(s, pos, size);
    pos += size + 2;
  }
  long long trailers = 0;
  for (;;) {
    std::string l;
    int r = line(&l);
    if (r <= 0) return r;
    if (l.empty()) return 1;
    trailers += static_cast<long long>(l.size()) + 2;
    if (trailers > 0x80000) return -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const size_t step = 1 + data[0] % 13;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);

  zulvar::ZHttp1ResponseParser whole;
  whole.Feed(kHead, sizeof(kHead) - 1);
  if (!in.empty()) whole.Feed(in.data(), static_cast<uint32_t>(in.size()));
  zulvar::ZHttp1ResponseParser pieces;
  pieces.Feed(kHead, sizeof(kHead) - 1);
  for (size_t off = 0; off < in.size(); off += step) {
    size_t k = in.size() - off < step ? in.size() - off : step;
    pieces.Feed(in.data() + off, static_cast<uint32_t>(k));
  }
  std::string refBody;
  int ref = Reference(in, &refBody);
  // Inputs stay below the 8192-byte line limit, so the verdicts match
  // exactly.
  int got = whole.IsComplete() ? 1 : whole.IsFailed() ? -1 : 0;
  if (got != ref) abort();
  if (got == 1) {
    std::string b(reinterpret_cast<const char*>(whole.Body().Data()), whole.Body().Size());
    if (b != refBody) abort();
  }
  if (pieces.State() != whole.State()) abort();
  return 0;
}
