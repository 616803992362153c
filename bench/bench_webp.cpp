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

using namespace zulvar;

namespace {

std::string Load(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

double Best(int runs, const std::function<bool()>& call) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call()) return -1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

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
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) {
    fprintf(stderr, "usage: bench_webp FILE... [-runs N]\n");
    return 2;
  }
  printf("%-24s %10s %10s %9s %8s\n", "megapixels per second", "ours", "libwebp", "ours/ref", "same");
  for (const char* path : paths) {
    const std::string file = Load(path);
    int w = 0, h = 0;
    std::vector<uint8_t> ref = LibwebpRgba(file, &w, &h);
    ZByteArray ours = Ours(file);
    if (ref.empty() || ours.Size() == 0) {
      fprintf(stderr, "%s: decode failed\n", path);
      return 1;
    }
    const bool same = size_t(ours.Size()) == ref.size() && memcmp(ours.Data(), ref.data(), ref.size()) == 0;
    const double mp = double(w) * h / 1e6;
    const double a = Best(runs, [&] { return Ours(file).Size() > 0; });
    const double b = Best(runs, [&] {
      int x = 0, y = 0;
      return !LibwebpRgba(file, &x, &y).empty();
    });
    const char* base = strrchr(path, '/');
    printf("%-24s %10.1f %10.1f %8.2fx %8s\n", base != nullptr ? base + 1 : path, mp / a, mp / b, b / a,
           same ? "yes" : "NO");
  }
  return 0;
}
