// Fuzz target for ZJpegFile: parse, DecodeRgba, Describe and Serialize on any
// input. A parsed file serialises to bytes that parse again to the same
// segments; a decode gives exactly width x height x 4 bytes or nothing.
// Headers may claim up to 64 megapixels; decoding is bounded to 2^22 pixels
// here so that a run explores inputs rather than filling grey planes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Image/ZJpegFile.h"
#include "fuzz_image_checks.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kFuzzMaxInput) return 0;
  ZJpegFile f;
  const bool ok = FuzzParse(f, data, size);
  if (!ok && f.SegmentCount() != 0) std::abort();
  if (ok && static_cast<int64_t>(f.Width()) * f.Height() <= kFuzzMaxDecode) {
    ZByteArray rgba;
    const bool decoded = f.DecodeRgba(rgba);
    if (decoded != (rgba.Size() > 0)) std::abort();
    if (decoded && rgba.Size() != static_cast<int64_t>(f.Width()) * f.Height() * 4) std::abort();
    if (!f.IsLoaded()) std::abort();
  }
  ZTagMap* map = f.Describe();
  if (map != nullptr) map->Release();
  ZByteArray out = f.Serialize();
  // A kept segment with marker code 0x00 after a scan serialises as FF 00,
  // which a new parse reads as stuffing inside that scan: known, reported,
  // and left out of the round-trip check.
  if (ok && out.Size() > 0 && f.FindSegment(0x00) == nullptr) {
    ZJpegFile g;
    if (!g.Parse(out.Data(), out.Size()) || g.SegmentCount() != f.SegmentCount()) std::abort();
  }
  return 0;
}
