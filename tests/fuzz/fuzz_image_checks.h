// The checks the image file fuzz targets share: a parse of any input either
// succeeds or fails cleanly (an error code, nothing loaded), and Describe and
// Serialize work on whatever state Parse left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/Core/ZByteArray.h"

// Inputs above this are skipped.
constexpr size_t kFuzzMaxInput = size_t{1} << 20;

// Decodes claiming more than this (pixels or bytes, as each target counts)
// are not run: headers may claim up to the 64-megapixel limit, and decoding
// those every run would leave the fuzzer little time for anything else.
constexpr int64_t kFuzzMaxDecode = int64_t{1} << 22;

// Parses the input with F; aborts when a refusal leaves no error code or
// something loaded.
template <typename F>
bool FuzzParse(F& f, const uint8_t* data, size_t size) {
  const bool ok = f.Parse(size == 0 ? nullptr : data, static_cast<int>(size));
  if (!ok && (f.ErrorCode() == 0 || f.IsLoaded())) std::abort();
  return ok;
}

// Describe, then Serialize: nothing after a failed parse, and for a parsed
// file bytes that a fresh F parses again.
template <typename F>
void FuzzDescribeAndReparse(F& f, bool ok) {
  auto* map = f.Describe();
  if (map != nullptr) map->Release();
  zulvar::ZByteArray out = f.Serialize();
  if (!ok && out.Size() != 0) std::abort();
  if (ok && out.Size() > 0) {
    F g;
    if (!g.Parse(out.Data(), out.Size())) std::abort();
  }
}
