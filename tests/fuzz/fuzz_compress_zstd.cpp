// Fuzz target for the Zstandard decoder: any input is refused or decoded
// without reading or writing out of bounds or allocating past the cap, and
// where both we and libzstd accept a frame the outputs are the same bytes.
// (Each side refuses some frames the other takes: libzstd caps block sizes
// and windows, we refuse offsets beyond the window; so only joint
// acceptances are compared.)
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Compress/ZZstd.h"

using namespace zulvar;

namespace {
constexpr int64_t kMaxOutput = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ZByteArray ours = ZstdDecodeFrames(data, static_cast<int64_t>(size), kMaxOutput);
  if (ours.Size() == 0) return 0;
  static std::vector<uint8_t> ref(kMaxOutput);  // one buffer for the whole run
  size_t n = ZSTD_decompress(ref.data(), ref.size(), data, size);
  if (ZSTD_isError(n)) return 0;
  if (n != static_cast<size_t>(ours.Size()) || memcmp(ref.data(), ours.Data(), n) != 0) std::abort();
  return 0;
}
