// Placeholder until the lossy decoder lands: lossy WebP does not decode yet.

#include "ZClasses/Image/ZVp8Decoder.h"

namespace zulvar {

bool Vp8DecodeKeyFrame(const uint8_t* data, int64_t size, ZByteArray& out, int32_t& width, int32_t& height) {
  (void)data;
  (void)size;
  (void)out;
  (void)width;
  (void)height;
  return false;
}

}  // namespace zulvar
