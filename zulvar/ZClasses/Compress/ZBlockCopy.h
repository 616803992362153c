// Byte helpers of the block codecs (Snappy, LZ4): a little-endian load and
// the overlapping back-reference copy both formats use.
#pragma once

#include <cstdint>
#include <cstring>

namespace zulvar {

inline uint32_t BlockLoad32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Copies n bytes from offset bytes back, where the source may overlap the
// destination: the last offset bytes repeat as a pattern. Each pass copies
// everything between the source start and the write point, so the chunks
// double in size and a run costs a few memcpy calls instead of one step per
// byte.
inline void BlockRepeatCopy(uint8_t* dst, uint64_t offset, uint64_t n) {
  const uint8_t* src = dst - offset;
  while (n > 0) {
    uint64_t chunk = static_cast<uint64_t>(dst - src);
    if (chunk > n) chunk = n;
    std::memcpy(dst, src, static_cast<size_t>(chunk));
    dst += chunk;
    n -= chunk;
  }
}

}  // namespace zulvar
