// Byte copies of the decoders' inner loops. Most literal runs and matches are
// a few bytes long, where a call into the C library's memcpy costs more than
// the copy; these copy 16 (or 8) bytes per step instead and may write up to
// kCopySlack bytes past the end, which the caller must own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zulvar {

constexpr int64_t kCopySlack = 16;

// n bytes from src to dst, which do not overlap within 16 bytes; writes (and
// reads) up to kCopySlack bytes past n.
inline void CopyWild(uint8_t* dst, const uint8_t* src, int64_t n) {
  do {
    memcpy(dst, src, 16);
    dst += 16;
    src += 16;
    n -= 16;
  } while (n > 0);
}

// A match: length bytes from distance bytes back, front to back, so that a
// distance below the length repeats the last `distance` bytes. With slack the
// copy may write up to kCopySlack bytes past the match.
inline void CopyMatch(uint8_t* dst, int64_t distance, int64_t length, bool slack) {
  const uint8_t* src = dst - distance;
  if (slack && distance >= 16) {
    CopyWild(dst, src, length);
  } else if (slack && distance >= 8) {
    for (int64_t i = 0; i < length; i += 8) memcpy(dst + i, src + i, 8);
  } else if (slack && distance > 0) {
    // A short period (runs): the first 8 bytes one by one, then 8 at a time
    // from a whole number of periods back that is at least 8 bytes, which
    // repeats the same pattern.
    for (int i = 0; i < 8; ++i) dst[i] = src[i];
    const int64_t back = distance * ((8 + distance - 1) / distance);
    for (int64_t i = 8; i < length; i += 8) memcpy(dst + i, dst + i - back, 8);
  } else if (distance >= length) {
    memcpy(dst, src, static_cast<size_t>(length));
  } else {
    for (int64_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

}  // namespace zulvar
