// Little-endian load and store helpers shared by every file format of the
// key-value engine (write-ahead frames, table files, manifest, bloom filter).
// All on-disk integers of the engine are little-endian whatever the host.
#pragma once

#include <cstdint>
#include <cstring>

namespace zulvar {

inline uint32_t LsmLoad32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint64_t LsmLoad64(const uint8_t* p) {
  return (uint64_t)LsmLoad32(p) | ((uint64_t)LsmLoad32(p + 4) << 32);
}

inline void LsmStore32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

inline void LsmStore64(uint8_t* p, uint64_t v) {
  LsmStore32(p, (uint32_t)v);
  LsmStore32(p + 4, (uint32_t)(v >> 32));
}

// The engine's key order: unsigned bytes over the shorter length, then the
// shorter key first. Every comparison of keys in the engine goes through it,
// so it compares eight bytes at a time (as big-endian words, which order like
// their bytes) before falling back to single bytes.
inline int LsmKeyCompare(const uint8_t* a, uint32_t aLen, const uint8_t* b, uint32_t bLen) {
  uint32_t n = aLen < bLen ? aLen : bLen;
  uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
#endif
  for (; i < n; i++) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (aLen == bLen) return 0;
  return aLen < bLen ? -1 : 1;
}

}  // namespace zulvar
