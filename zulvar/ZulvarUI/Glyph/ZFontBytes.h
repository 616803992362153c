// Big-endian reads of font data. The caller has checked that the bytes lie
// inside their table.
#pragma once

#include <cstdint>

namespace zulvar {

inline int FontU16(const uint8_t* p) { return p[0] << 8 | p[1]; }
inline int FontS16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])); }
inline uint32_t FontU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace zulvar
