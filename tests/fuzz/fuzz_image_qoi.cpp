// Fuzz target for ZQoiFile: any input parses or fails cleanly; a parsed one
// decodes to nothing or to exactly width x height x 4 bytes, and Describe
// and Serialize work on whatever state Parse left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Image/ZQoiFile.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ZQoiFile f;
  bool ok = f.Parse(size == 0 ? nullptr : data, static_cast<int>(size));
  if (!ok && (f.ErrorCode() == 0 || f.IsLoaded())) std::abort();
  if (ok) {
    if (f.Pixels().Size() != static_cast<int64_t>(f.Width()) * f.Height() * 4) std::abort();
    f.GetPixel(0, 0);
  }
  ZTagMap* map = f.Describe();
  if (map != nullptr) map->Release();
  ZByteArray out = f.Serialize();
  if (!ok && out.Size() != 0) std::abort();
  if (ok && out.Size() > 0) {
    // What Serialize writes parses again.
    ZQoiFile g;
    if (!g.Parse(out.Data(), out.Size())) std::abort();
  }
  return 0;
}
