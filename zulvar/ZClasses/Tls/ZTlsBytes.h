// Internal: big-endian stores and a bounds-checked cursor over peer bytes
// for the TLS codecs. Every Take/Read checks the remaining length first, so
// a reader never touches a byte past its end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zulvar {
namespace tlsbytes {

inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
inline uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t Get24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | Get24(p + 1); }

struct Cursor {
  const uint8_t* p;
  size_t left;

  // A negative length (a caller's signed count) reads as empty.
  Cursor(const uint8_t* data, int64_t length)
      : p(data), left(data && length > 0 ? static_cast<size_t>(length) : 0) {}
  bool Has(size_t n) const { return n <= left; }
  bool U8(uint32_t* v) { return Fixed(1, v); }
  bool U16(uint32_t* v) { return Fixed(2, v); }
  bool U24(uint32_t* v) { return Fixed(3, v); }
  bool U32(uint32_t* v) { return Fixed(4, v); }
  // n bytes as a span start; false (nothing consumed) when fewer remain.
  bool Take(size_t n, const uint8_t** at) {
    if (!Has(n)) return false;
    *at = p;
    p += n;
    left -= n;
    return true;
  }
  bool Skip(size_t n) {
    const uint8_t* ignored;
    return Take(n, &ignored);
  }

 private:
  bool Fixed(size_t n, uint32_t* v) {
    if (!Has(n)) return false;
    uint32_t x = 0;
    for (size_t i = 0; i < n; i++) x = x << 8 | p[i];
    *v = x;
    p += n;
    left -= n;
    return true;
  }
};

}  // namespace tlsbytes
}  // namespace zulvar
