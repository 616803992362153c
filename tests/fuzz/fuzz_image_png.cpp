// Fuzz target for ZPngFile: parse, DecodeRgba, GetPixel, Describe and
// Serialize on any input. An input refused only for its CRCs is tried again
// with every chunk's CRC recomputed, so mutations reach the header, palette,
// transparency, zlib and filter checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/Image/ZPngFile.h"
#include "fuzz_image_checks.h"

using namespace zulvar;

namespace {

void FixCrcs(std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
    if (length > png.size() - at - 12) break;
    uint32_t crc = Crc32(png.data() + at + 4, static_cast<int>(length + 4), 0);
    for (int i = 0; i < 4; i++) png[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
}

void Check(const uint8_t* data, size_t size, bool* crcOnly) {
  ZPngFile f;
  const bool ok = FuzzParse(f, data, size);
  *crcOnly = !ok && f.ErrorCode() == kImageMalformed;
  if (ok && static_cast<int64_t>(f.Width()) * f.Height() <= kFuzzMaxDecode) {
    ZByteArray rgba;
    bool decoded = f.DecodeRgba(rgba);
    if (decoded != (rgba.Size() == static_cast<int64_t>(f.Width()) * f.Height() * 4)) std::abort();
    if (!decoded && (!f.IsLoaded() || f.ImageData().Size() != 0)) std::abort();
    f.GetPixel(0, 0);
    f.GetPixel(static_cast<unsigned>(f.Width()) - 1, static_cast<unsigned>(f.Height()) - 1);
  }
  ZTagMap* map = f.Describe();
  if (map != nullptr) map->Release();
  ZByteArray out = f.Serialize();
  if (ok && out.Size() > 0) {
    ZPngFile g;
    if (!g.Parse(out.Data(), out.Size())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kFuzzMaxInput) return 0;
  bool crcOnly = false;
  Check(data, size, &crcOnly);
  if (crcOnly && size >= 8) {
    std::vector<uint8_t> fixed(data, data + size);
    FixCrcs(fixed);
    Check(fixed.data(), fixed.size(), &crcOnly);
  }
  return 0;
}
