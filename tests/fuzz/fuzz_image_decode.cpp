// Fuzz target for the image decode front: the first byte picks the name hint
// ("", ".tga", ".ico", ".cur", ".nef"), the rest is the file. Any input
// decodes or is refused; a decoded one has a positive size within the pixel
// limit and at least width x height x 4 bytes of pixels, and no reason text;
// a refused one always has its reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Image/ZImageCodec.h"
#include "fuzz_image_checks.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kFuzzMaxInput) return 0;
  static const char* const kHints[] = {"", ".tga", ".ico", ".cur", ".nef"};
  const ZString hint(kHints[data[0] % 5]);
  int width = 0, height = 0;
  ZByteArray rgba;
  ZString reason;
  const bool ok = ZImageCodec::Decode(data + 1, static_cast<int>(size - 1), hint, &width, &height, &rgba, &reason);
  if (!ok) {
    if (reason.Length() == 0) std::abort();  // no refusal without its reason
    return 0;
  }
  if (reason.Length() != 0) std::abort();  // a reason only comes with a refusal
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (width <= 0 || height <= 0 || pixels > ZImageCodec::kMaxImagePixels || rgba.Size() < pixels * 4) std::abort();
  if (!ZImageCodec::CheckRgba(rgba, width, height)) std::abort();
  return 0;
}
