// Fuzz target for the DEFLATE decoder and its zlib and gzip framings: any
// input is refused or decoded without reading or writing out of bounds, and
// wherever zlib's own inflate accepts a raw or zlib stream the output is the
// same bytes (differential against the reference implementation).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Compress/ZInflate.h"

using namespace zulvar;

namespace {

// Keeps every decode small enough for the fuzzer's memory limit.
constexpr int64_t kMaxOutput = 1 << 20;

// zlib's answer: true with the output when the stream ends properly within
// the output limit. windowBits -15 = raw, 15 = zlib.
bool ZlibReference(const uint8_t* data, size_t size, int windowBits, std::vector<uint8_t>* out,
                   bool* endsAtInputEnd) {
  z_stream s;
  memset(&s, 0, sizeof(s));
  if (inflateInit2(&s, windowBits) != Z_OK) return false;
  // One buffer for the whole run: clearing a fresh megabyte per input would
  // cost more than the decoding.
  static std::vector<uint8_t> buffer(kMaxOutput + 1);
  s.next_in = const_cast<Bytef*>(data);
  s.avail_in = static_cast<uInt>(size);
  s.next_out = buffer.data();
  s.avail_out = static_cast<uInt>(buffer.size());
  int rc = inflate(&s, Z_FINISH);
  bool ok = rc == Z_STREAM_END;
  out->assign(buffer.begin(), buffer.begin() + s.total_out);
  *endsAtInputEnd = s.avail_in == 0;
  inflateEnd(&s);
  return ok && out->size() <= static_cast<size_t>(kMaxOutput);
}

void Same(const ZByteArray& ours, const std::vector<uint8_t>& ref) {
  if (static_cast<size_t>(ours.Size()) != ref.size() ||
      (!ref.empty() && memcmp(ours.Data(), ref.data(), ref.size()) != 0)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  // The first byte picks the framing; the rest is the stream.
  uint8_t mode = data[0];
  const uint8_t* p = data + 1;
  int n = static_cast<int>(size - 1);
  ZByteArray in(p, n);
  std::vector<uint8_t> ref;
  bool atEnd = false;
  switch (mode % 3) {
    case 0: {
      ZByteArray ours = InflateRaw(in, kMaxOutput);
      if (ZlibReference(p, static_cast<size_t>(n), -15, &ref, &atEnd)) Same(ours, ref);
      break;
    }
    case 1: {
      ZByteArray ours = ZlibInflate(in, kMaxOutput);
      // Our trailer is the end of the input; zlib's follows the data.
      if (ZlibReference(p, static_cast<size_t>(n), 15, &ref, &atEnd) && atEnd) Same(ours, ref);
      break;
    }
    default: {
      ZByteArray ours = Gunzip(in, kMaxOutput);
      (void)ours;
      break;
    }
  }
  return 0;
}
