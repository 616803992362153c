// Writing a decoded or rasterised image for `zdev image` and `zdev glyph`:
// a Netpbm header and the raw samples after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zulvar {

// Writes header then the n bytes at samples to path; false when the file
// cannot be made or a write fails.
inline bool ZDevWriteNetpbm(const char* path, const char* header, const uint8_t* samples, size_t n) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fputs(header, f) >= 0 && (n == 0 || std::fwrite(samples, 1, n, f) == n);
  return std::fclose(f) == 0 && ok;
}

}  // namespace zulvar
