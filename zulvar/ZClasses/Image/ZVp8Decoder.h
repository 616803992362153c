// The WebP lossy ("VP8 ") key-frame decoder.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

// Decodes the data of a "VP8 " chunk into width x height x 4 bytes of RGBA8
// (opaque). Not built yet: always false, `out` unchanged.
bool Vp8DecodeKeyFrame(const uint8_t* data, int64_t size, ZByteArray& out, int32_t& width, int32_t& height);

}  // namespace zulvar
