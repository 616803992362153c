// Fuzz target for ExtractLargestEmbeddedJpeg on TIFF-like inputs: the answer
// is false with an empty result, or a copy of at least 2 bytes starting
// FF D8 that lies inside the input. The chosen stream is then parsed and,
// when small, decoded as the decode front would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Image/ZJpegFile.h"
#include "ZClasses/Image/ZRawPreview.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ZByteArray out;
  const bool ok = ExtractLargestEmbeddedJpeg(size == 0 ? nullptr : data, static_cast<int>(size), &out);
  if (!ok) {
    if (out.Size() != 0) std::abort();
    return 0;
  }
  if (out.Size() < 2 || static_cast<size_t>(out.Size()) > size || out.Data()[0] != 0xFF || out.Data()[1] != 0xD8) {
    std::abort();
  }
  // The copy is one of the input's ranges.
  if (memmem(data, size, out.Data(), static_cast<size_t>(out.Size())) == nullptr) std::abort();
  ZJpegFile f;
  if (f.Parse(out.Data(), out.Size()) && static_cast<int64_t>(f.Width()) * f.Height() <= (int64_t{1} << 20)) {
    ZByteArray rgba;
    f.DecodeRgba(rgba);
  }
  return 0;
}
