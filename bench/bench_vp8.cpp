// WebP lossy (VP8 key frame) decode throughput in megapixels per second, ours
// against libwebp in the same process on the same files: WebPDecode to RGBA
// with the loop filter and no fancy upsampling, which is the work our decoder
// does. Every decode is compared with libwebp's before it is timed (libwebp
// uses its SSE2/SSE4.1 code here).
//   bench_vp8 FILE.webp... [-runs N]
#include <webp/decode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ZClasses/Image/ZVp8KeyFrame.h"
#include "bench_image_util.h"

using namespace zulvar;
using namespace bench_image;

namespace {

// The "VP8 " chunk's data inside a RIFF WebP file.
bool Vp8Chunk(const std::string& f, const uint8_t** data, size_t* size) {
  size_t at = 12;
  while (at + 8 <= f.size()) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data()) + at;
    const size_t n = p[4] | (p[5] << 8) | (p[6] << 16) | (size_t(p[7]) << 24);
    if (memcmp(p, "VP8 ", 4) == 0 && at + 8 + n <= f.size()) {
      *data = p + 8;
      *size = n;
      return true;
    }
    at += 8 + n + (n & 1);
  }
  return false;
}

bool LibwebpRgba(const std::string& file, std::vector<uint8_t>* out) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.options.no_fancy_upsampling = 1;
  config.output.colorspace = MODE_RGBA;
  if (WebPDecode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &config) != VP8_STATUS_OK) return false;
  const WebPRGBABuffer& b = config.output.u.RGBA;
  out->assign(b.rgba, b.rgba + size_t(config.output.height) * size_t(b.stride));
  WebPFreeDecBuffer(&config.output);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  std::vector<const char*> files;
  if (!ReadFileArgs(argc, argv, "bench_vp8 FILE.webp... [-runs N]", &runs, &files)) return 2;
  printf("%-16s %9s %10s %10s %8s\n", "file", "pixels", "ours MP/s", "libwebp", "ratio");
  for (const char* path : files) {
    const std::string file = Load(path);
    const uint8_t* frame = nullptr;
    size_t frameSize = 0;
    if (!Vp8Chunk(file, &frame, &frameSize)) {
      fprintf(stderr, "%s: no VP8 chunk\n", path);
      return 1;
    }
    ZByteArray ours;
    int32_t w = 0, h = 0;
    std::vector<uint8_t> theirs;
    if (!Vp8DecodeKeyFrame(frame, int64_t(frameSize), ours, w, h) || !LibwebpRgba(file, &theirs) ||
        theirs.size() != size_t(ours.Size()) || memcmp(theirs.data(), ours.Data(), theirs.size()) != 0) {
      fprintf(stderr, "%s: our decode differs from libwebp's\n", path);
      return 1;
    }
    const double oursS = Best(runs, [&] {
      ZByteArray out;
      int32_t ow = 0, oh = 0;
      return Vp8DecodeKeyFrame(frame, int64_t(frameSize), out, ow, oh);
    });
    const double theirsS = Best(runs, [&] {
      std::vector<uint8_t> out;
      return LibwebpRgba(file, &out);
    });
    const double mp = double(w) * h / 1e6;
    printf("%-16s %9d %10.1f %10.1f %8.2f\n", BaseName(path), w * h, mp / oursS, mp / theirsS, theirsS / oursS);
  }
  return 0;
}
