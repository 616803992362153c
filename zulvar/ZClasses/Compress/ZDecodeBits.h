// The refill shared by the least-significant-bit-first readers (DEFLATE,
// Brotli): bytes enter the 64-bit accumulator just above the bits it holds.
#pragma once

#include <cstdint>
#include <cstring>

namespace zulvar {

// Tops the accumulator up to at least 57 bits while input remains. With 8 or
// more bytes left it loads 8 at once and counts only the whole bytes that fit:
// the bits above `count` are then either 0 or exactly the input bits that will
// be counted next, so masked reads only ever see the stream and a later
// byte-wise refill ORs in the same values.
__attribute__((always_inline)) inline void LsbRefill(const uint8_t* in, int32_t length,
                                                     int32_t& pos, uint64_t& acc,
                                                     int32_t& count) {
  if (length - pos >= 8) {
    uint64_t w;
    memcpy(&w, in + pos, 8);
    acc |= w << count;
    int n = (63 - count) >> 3;
    pos += n;
    count += n << 3;
    return;
  }
  while (count <= 56 && pos < length) {
    acc |= static_cast<uint64_t>(in[pos++]) << count;
    count += 8;
  }
}

}  // namespace zulvar
