// Fuzz target for ZTiffFile and the structure readers: parse, DecodeRgba
// (empty or exactly width x height x 4 bytes), the field queries, Describe,
// and Serialize (the input unchanged).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Image/ZTiffFile.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const uint8_t* p = size == 0 ? nullptr : data;
  const int n = static_cast<int>(size);
  TiffHeader h;
  if (TiffParseHeader(p, n, &h)) {
    TiffEntry entries[64];
    uint32_t next = 0;
    int count = TiffReadIfd(p, n, static_cast<int>(h.firstIfd), h.bigEndian != 0, entries, 64, &next);
    for (int i = 0; i < count; i++) {
      uint32_t v;
      TiffEntryValue(entries[i], h.bigEndian != 0, &v);
    }
    TiffFindEntry(entries, count, 273, nullptr);
  }
  ZTiffFile f;
  bool ok = f.Parse(p, n);
  if (!ok && (f.ErrorCode() == 0 || f.IsLoaded() || f.EntryCount() != 0)) std::abort();
  ZByteArray rgba = f.DecodeRgba();
  if (!ok && rgba.Size() != 0) std::abort();
  if (rgba.Size() != 0 && rgba.Size() != static_cast<int64_t>(f.GetWidth()) * f.GetHeight() * 4) std::abort();
  f.GetBitsPerSample();
  f.GetPhotometric();
  ZTagMap* map = f.Describe();
  if (map != nullptr) map->Release();
  ZByteArray out = f.Serialize();
  if (ok && (out.Size() != n || memcmp(out.Data(), data, size) != 0)) std::abort();
  if (!ok && out.Size() != 0) std::abort();
  return 0;
}
