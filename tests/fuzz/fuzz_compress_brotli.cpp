// Fuzz target for the Brotli decoder: any input is refused or decoded without
// reading or writing out of bounds or allocating past the cap, and where both
// we and libbrotli accept a stream the outputs are the same bytes.
#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZClasses/Compress/ZBrotli.h"

using namespace zulvar;

namespace {
constexpr int64_t kMaxOutput = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  ZByteArray ours = BrotliDecodeStream(data, static_cast<int>(size), kMaxOutput);
  if (ours.Size() == 0) return 0;
  static std::vector<uint8_t> ref(kMaxOutput);  // one buffer for the whole run
  size_t n = ref.size();
  if (BrotliDecoderDecompress(size, data, &n, ref.data()) != BROTLI_DECODER_RESULT_SUCCESS) return 0;
  if (n != static_cast<size_t>(ours.Size()) || memcmp(ref.data(), ours.Data(), n) != 0) std::abort();
  return 0;
}
