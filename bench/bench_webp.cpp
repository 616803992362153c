// WebP lossless decode throughput in megapixels per second, ours against
// libwebp's WebPDecodeRGBA in the same process on the same files. Every
// decode is compared with libwebp's before it is timed.
//   bench_webp FILE... [-runs N]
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

#include "ZClasses/Image/ZWebpFile.h"
#include "bench_image_util.h"

using namespace zulvar;
using namespace bench_image;

namespace {

std::vector<uint8_t> LibwebpRgba(const std::string& file, int* w, int* h) {
  uint8_t* p = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(file.data()), file.size(), w, h);
  if (p == nullptr) return {};
  std::vector<uint8_t> out(p, p + size_t(*w) * size_t(*h) * 4);
  WebPFree(p);
  return out;
}

ZByteArray Ours(const std::string& file) {
  ZWebpFile f;
  ZByteArray out;
  int32_t w = 0, h = 0;
  if (!f.Parse(reinterpret_cast<const uint8_t*>(file.data()), static_cast<int>(file.size()))) return out;
  f.DecodeRgba(out, w, h);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::vector<const char*> paths;
  if (!ReadFileArgs(argc, argv, "bench_webp FILE... [-runs N]", &runs, &paths)) return 2;
  return CompareDecodes(paths, runs, "libwebp", Ours, LibwebpRgba);
}
