// Fuzz target for ZTgaFile: any input parses or fails cleanly; a parsed one
// decodes to nothing or to exactly width x height x 4 bytes, and Describe
// and Serialize work on whatever state Parse left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Image/ZTgaFile.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ZTgaFile f;
  bool ok = f.Parse(size == 0 ? nullptr : data, static_cast<int>(size));
  if (!ok && (f.ErrorCode() == 0 || f.IsLoaded())) std::abort();
  const int64_t want = ok ? static_cast<int64_t>(f.Header().width) * f.Header().height * 4 : 0;
  // Headers may claim up to the 64-megapixel limit; decoding those every run
  // would leave the fuzzer little time for anything else.
  if (ok && want <= (int64_t{1} << 22)) {
    ZByteArray rgba = f.DecodeRgba();
    if (rgba.Size() != 0 && rgba.Size() != want) std::abort();
  }
  ZTagMap* map = f.Describe();
  if (map != nullptr) map->Release();
  ZByteArray out = f.Serialize();
  if (!ok && out.Size() != 0) std::abort();
  if (ok && out.Size() > 0) {
    // What Serialize writes parses again.
    ZTgaFile g;
    if (!g.Parse(out.Data(), out.Size())) std::abort();
  }
  return 0;
}
