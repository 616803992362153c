// libFuzzer target for the HPACK decoder. The input is a run of header blocks
// (each a 2-byte big-endian length and that many bytes) decoded with one
// decoder table, as a connection would. Whatever decodes must re-encode and
// decode to the same fields, the table must stay within its maximum, and a
// Huffman string that decodes must encode back to the same bytes (the code
// is prefix-free and the padding fixed, so there is exactly one coding).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Http/ZHpack.h"
#include "ZClasses/Http/ZHpackHuffman.h"

using namespace zulvar;

namespace {

bool Same(const ZString& a, const ZString& b) {
  return a.Length() == b.Length() && std::memcmp(a.Data(), b.Data(), static_cast<size_t>(a.Length())) == 0;
}

void CheckRoundTrip(const ZHttp2Header* fields, int count) {
  static uint8_t buffer[1 << 20];
  // A Huffman code is at most 30 bits per byte; blocks that could not fit
  // the buffer (only with inputs far above the default length) are skipped.
  uint64_t bound = 0;
  for (int i = 0; i < count; i++) bound += 4ull * (fields[i].name.Length() + fields[i].value.Length()) + 16;
  if (bound > sizeof buffer) return;
  ZHpackTable encoder;
  ZHpackWriter w;
  w.huffman = (count & 1) != 0;
  w.buffer = buffer;
  w.capacity = sizeof buffer;
  for (int i = 0; i < count; i++) {
    if (!HpackEncodeField(&encoder, fields[i].name, fields[i].value, fields[i].sensitive == 0, &w)) abort();
  }
  ZHpackTable decoder;
  ZHttp2Header again[kHpackMaxFieldsPerBlock];
  int n = 0;
  if (!HpackDecodeBlock(&decoder, buffer, w.position, again, kHpackMaxFieldsPerBlock, &n) || n != count) abort();
  for (int i = 0; i < n; i++) {
    if (!Same(again[i].name, fields[i].name) || !Same(again[i].value, fields[i].value)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZHpackTable decoder;
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    ZHttp2Header fields[kHpackMaxFieldsPerBlock];
    int count = -1;
    bool ok = HpackDecodeBlock(&decoder, data + pos, static_cast<uint32_t>(n), fields, kHpackMaxFieldsPerBlock, &count);
    if (decoder.Size() > decoder.MaxSize() || decoder.MaxSize() > kHpackDefaultTableSize) abort();
    if (ok) {
      if (count < 0 || count > kHpackMaxFieldsPerBlock) abort();
      CheckRoundTrip(fields, count);
    }
    pos += n;
  }

  static uint8_t out[2 * 65536 + 32];
  uint32_t outLength = 0;
  uint32_t codeLength = size > 65536 ? 65536 : static_cast<uint32_t>(size);
  if (HuffmanDecode(data, codeLength, out, sizeof out, &outLength) && outLength > 0) {
    ZByteArray again = HuffmanEncode(out, static_cast<int>(outLength));
    if (static_cast<uint32_t>(again.Size()) != codeLength || std::memcmp(again.Data(), data, codeLength) != 0) abort();
  }
  return 0;
}
