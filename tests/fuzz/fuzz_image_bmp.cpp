// Fuzz target for ZBmpFile: any input parses or fails cleanly; a parsed one
// decodes to nothing or to exactly width x height x 4 bytes, and Describe
// and Serialize work on whatever state Parse left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Image/ZBmpFile.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ZBmpFile f;
  bool ok = f.Parse(size == 0 ? nullptr : data, static_cast<int>(size));
  if (!ok && (f.ErrorCode() == 0 || f.IsLoaded())) std::abort();
  const int64_t want = ok ? static_cast<int64_t>(f.Width()) * (f.Height() < 0 ? -static_cast<int64_t>(f.Height()) : f.Height()) * 4 : 0;
  // Headers may claim up to the 64-megapixel limit; decoding those every run
  // would leave the fuzzer little time for anything else.
  if (ok && want <= (int64_t{1} << 22)) {
    ZByteArray rgba = f.DecodeRgba();
    if (rgba.Size() != 0 && rgba.Size() != want) std::abort();
    f.GetPixel(0, 0);
  }
  ZTagMap* map = f.Describe();
  if (map != nullptr) map->Release();
  ZByteArray out = f.Serialize();
  if (!ok && out.Size() != 0) std::abort();
  if (ok && out.Size() > 0) {
    // What Serialize writes parses again.
    ZBmpFile g;
    if (!g.Parse(out.Data(), out.Size())) std::abort();
  }
  return 0;
}
