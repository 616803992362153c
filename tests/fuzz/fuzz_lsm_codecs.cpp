// Fuzz target for the key-value engine's block decoders: Snappy and LZ4 must
// refuse or decode any input without reading or writing out of bounds, and a
// block they accept must round-trip through the matching compressor.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZClasses/Compress/ZLz4.h"
#include "ZClasses/Compress/ZSnappy.h"

using namespace zulvar;

namespace {
// Keeps every decode small enough for the fuzzer's memory limit.
constexpr int64_t kMaxOutput = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  // The first byte picks the decoder; for LZ4 the next two bytes give the
  // expected size, as the table file's length prefix does.
  uint8_t mode = data[0];
  const uint8_t* in = data + 1;
  uint32_t n = (uint32_t)(size - 1);
  uint8_t ok = 0;
  if (mode & 1) {
    ZByteArray out = SnappyDecompress(in, n, &ok, kMaxOutput);
    if (ok) {
      ZByteArray again = SnappyCompress(out.Data(), (uint32_t)out.Size());
      ZByteArray back = SnappyDecompress(again.Data(), (uint32_t)again.Size(), &ok, 0);
      if (!ok || back.Size() != out.Size() || (out.Size() && std::memcmp(back.Data(), out.Data(), out.Size()) != 0)) {
        __builtin_trap();
      }
    }
  } else {
    if (n < 2) return 0;
    uint32_t expected = (uint32_t)in[0] | ((uint32_t)in[1] << 8);
    if (mode & 2) expected <<= 4;
    ZByteArray out = LZ4Decompress(in + 2, n - 2, expected, &ok, kMaxOutput);
    if (ok && out.Size() != 0) {
      ZByteArray again = LZ4Compress(out.Data(), (uint32_t)out.Size());
      ZByteArray back = LZ4Decompress(again.Data(), (uint32_t)again.Size(), (uint32_t)out.Size(), &ok, 0);
      if (!ok || back.Size() != out.Size() || std::memcmp(back.Data(), out.Data(), out.Size()) != 0) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
