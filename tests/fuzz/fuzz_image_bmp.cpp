// Fuzz target for ZBmpFile: any input parses or fails cleanly; a parsed one
// decodes to nothing or to exactly width x height x 4 bytes, and Describe
// and Serialize work on whatever state Parse left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Image/ZBmpFile.h"
#include "fuzz_image_checks.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kFuzzMaxInput) return 0;
  ZBmpFile f;
  const bool ok = FuzzParse(f, data, size);
  const int64_t want = ok ? static_cast<int64_t>(f.Width()) * (f.Height() < 0 ? -static_cast<int64_t>(f.Height()) : f.Height()) * 4 : 0;
  if (ok && want <= kFuzzMaxDecode) {
    ZByteArray rgba = f.DecodeRgba();
    if (rgba.Size() != 0 && rgba.Size() != want) std::abort();
    f.GetPixel(0, 0);
  }
  FuzzDescribeAndReparse(f, ok);
  return 0;
}
