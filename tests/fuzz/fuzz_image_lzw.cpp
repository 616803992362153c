// Fuzz target for the LZW decoders. The first byte picks the variant (bit 7:
// TIFF) and for GIF the minimum code size (2 + (byte & 7), so 9 and 10 test
// the refusal); the second byte a small output limit (0 = none). A decode
// either fails with an empty result or stays within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Image/ZLzw.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 18)) return 0;
  const bool tiff = (data[0] & 0x80) != 0;
  const int minCodeSize = 2 + (data[0] & 7);
  const int64_t limit = static_cast<int64_t>(data[1]) * 64;
  ZByteArray out;
  const uint8_t* in = data + 2;
  const int n = static_cast<int>(size - 2);
  bool ok = tiff ? LzwDecodeTiff(out, n == 0 ? nullptr : in, n, limit)
                 : LzwDecodeGif(out, n == 0 ? nullptr : in, n, minCodeSize, limit);
  if (!ok && out.Size() != 0) std::abort();
  if (limit > 0 && out.Size() > limit) std::abort();
  if (!tiff && minCodeSize > 8 && ok) std::abort();
  return 0;
}
