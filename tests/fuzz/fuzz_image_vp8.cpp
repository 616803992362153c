// Fuzz target for the VP8 key-frame decoder: any bytes as the data of a
// "VP8 " chunk. A decode gives exactly width x height x 4 opaque bytes or
// nothing. Differential: libwebp decodes the same raw frame to YUV, loop
// filter included, with its portable code (its SIMD transforms differ from
// its C ones on out-of-range coefficients); wherever it accepts the frame
// our planes must be equal. Both refuse a frame whose partitions run out of
// bits; libwebp refuses more (hidden frames, profiles above 3) and accepts
// colour space 1 and partitions starting with 0xFF, which we refuse.
// Pictures above 2^22 pixels are not decoded, so a run explores inputs
// rather than filling grey planes.
#include <webp/decode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ZClasses/Image/ZVp8KeyFrame.h"

using namespace zulvar;

// libwebp's processor-feature hook: null selects its portable code.
extern "C" {
extern int (*VP8GetCPUInfo)(int feature);
}

namespace {

// True when the first partition's first boolean (the colour space) is 1.
bool ColourSpaceOne(const uint8_t* data, size_t size) {
  const uint32_t firstSize = (data[0] | (data[1] << 8) | (data[2] << 16)) >> 5;
  if (size <= 10 || 10 + uint64_t(firstSize) > size) return false;
  Vp8BoolDecoder d;
  Vp8BoolInit(d, data + 10, int32_t(firstSize));
  return Vp8ReadBool(d, 128);
}

// True when some partition may start with 0xFF, which we refuse as corrupt
// and libwebp decodes: the first partition, or a token partition under any
// of the four partition counts.
bool CorruptPartitionStart(const uint8_t* data, size_t size) {
  const uint64_t firstSize = (data[0] | (data[1] << 8) | (data[2] << 16)) >> 5;
  if (data[10] == 0xFF) return true;
  for (int n : {1, 2, 4, 8}) {
    const uint64_t sizes = 10 + firstSize;
    uint64_t start = sizes + 3 * uint64_t(n - 1);
    for (int i = 0; i < n && start < size; i++) {
      if (data[start] == 0xFF) return true;
      if (i < n - 1) {
        const uint8_t* s = data + sizes + 3 * i;
        start += uint64_t(s[0] | (s[1] << 8) | (s[2] << 16));
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  if (size >= 10) {
    const int64_t w = (data[6] | (data[7] << 8)) & 0x3FFF, h = (data[8] | (data[9] << 8)) & 0x3FFF;
    if (w * h > (int64_t{1} << 22)) return 0;
  }
  ZByteArray rgba;
  int32_t width = -1, height = -1;
  const bool ok = Vp8DecodeKeyFrame(size == 0 ? nullptr : data, int64_t(size), rgba, width, height);
  if (ok) {
    if (width <= 0 || height <= 0 || rgba.Size() != int64_t(width) * height * 4) std::abort();
    for (int i = 3; i < rgba.Size(); i += 4)
      if (rgba.Data()[i] != 255) std::abort();
  } else if (width != -1 || height != -1 || rgba.Size() != 0) {
    std::abort();
  }

  static bool portable = [] {
    VP8GetCPUInfo = nullptr;
    return true;
  }();
  (void)portable;
  WebPDecoderConfig config;
  if (size < 10 || !WebPInitDecoderConfig(&config)) return 0;
  config.options.no_fancy_upsampling = 1;
  config.output.colorspace = MODE_YUV;
  if (WebPDecode(data, size, &config) != VP8_STATUS_OK) return 0;
  Vp8Planes planes;
  const bool ours = Vp8DecodeKeyFramePlanes(data, int64_t(size), planes);
  const WebPYUVABuffer& yuv = config.output.u.YUVA;
  if (!ours) {
    if (!ColourSpaceOne(data, size) && !CorruptPartitionStart(data, size)) std::abort();
  } else {
    const int w = config.output.width, h = config.output.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    if (planes.width != w || planes.height != h) std::abort();
    for (int y = 0; y < h; y++)
      if (memcmp(planes.y.Data() + y * w, yuv.y + y * yuv.y_stride, w) != 0) std::abort();
    for (int y = 0; y < ch; y++) {
      if (memcmp(planes.u.Data() + y * cw, yuv.u + y * yuv.u_stride, cw) != 0) std::abort();
      if (memcmp(planes.v.Data() + y * cw, yuv.v + y * yuv.v_stride, cw) != 0) std::abort();
    }
  }
  WebPFreeDecBuffer(&config.output);
  return 0;
}
