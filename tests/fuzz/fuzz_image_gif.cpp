// Fuzz target for ZGifFile: parse, every frame's rectangle, graphic control,
// indices and RGBA (each empty or exactly the frame's size), Describe and
// Serialize, whose output parses again and decodes frame 0 the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Image/ZGifFile.h"
#include "fuzz_image_checks.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kFuzzMaxInput) return 0;
  ZGifFile f;
  const bool ok = FuzzParse(f, data, size);
  if (!ok && f.BlockCount() != 0) std::abort();
  ZByteArray first;
  for (int frame = 0; ok && frame < 4; frame++) {
    uint16_t w = 0, h = 0;
    if (!f.GetFrameRect(frame, nullptr, nullptr, &w, &h)) break;
    GifGraphicControl gc;
    f.GetGraphicControl(frame, &gc);
    ZByteArray idx = f.DecodeFrameIndices(frame);
    if (idx.Size() != 0 && idx.Size() != static_cast<int64_t>(w) * h) std::abort();
    ZByteArray rgba = f.DecodeFrame(frame);
    if (rgba.Size() != 0 && rgba.Size() != static_cast<int64_t>(w) * h * 4) std::abort();
    if (frame == 0) first = rgba;
  }
  ZTagMap* map = f.Describe();
  if (map != nullptr) map->Release();
  ZByteArray out = f.Serialize();
  if (!ok && out.Size() != 0) std::abort();
  if (ok && out.Size() > 0) {
    ZGifFile g;
    if (!g.Parse(out.Data(), out.Size())) std::abort();
    ZByteArray again = g.DecodeFrame(0);
    if (again.Size() != first.Size()) std::abort();
    for (int i = 0; i < again.Size(); i++) {
      if (again.Data()[i] != first.Data()[i]) std::abort();
    }
  }
  return 0;
}
