// JPEG baseline decode throughput in megapixels per second, ours against
// libjpeg-turbo in the same process on the same files: jpeg_read_scanlines
// into RGBA (JCS_EXT_RGBA), the integer IDCT (JDCT_ISLOW) and no fancy
// upsampling, which is what our decoder computes. Every decode is compared
// with libjpeg-turbo's before it is timed. libjpeg-turbo reads
// JSIMD_FORCENONE=1 once per process: bench_jpeg_compare.sh runs this program
// with and without it.
//   bench_jpeg FILE... [-runs N]
#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ZClasses/Image/ZJpegFile.h"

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

// libjpeg-turbo's decode to RGBA8; empty on error.
std::vector<uint8_t> TurboRgba(const std::string& file, int* w, int* h) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
  std::vector<uint8_t> out;
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
    cinfo.out_color_space = JCS_EXT_RGBA;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    *w = static_cast<int>(cinfo.output_width);
    *h = static_cast<int>(cinfo.output_height);
    out.resize(size_t(*w) * size_t(*h) * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out.data() + size_t(cinfo.output_scanline) * size_t(*w) * 4;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return out;
}

ZByteArray Ours(const std::string& file) {
  ZJpegFile f;
  ZByteArray out;
  if (!f.Parse(reinterpret_cast<const uint8_t*>(file.data()), static_cast<int>(file.size()))) return out;
  f.DecodeRgba(out);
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
    fprintf(stderr, "usage: bench_jpeg FILE... [-runs N]\n");
    return 2;
  }
  const char* simd = getenv("JSIMD_FORCENONE");
  printf("libjpeg-turbo SIMD %s\n", simd != nullptr && strcmp(simd, "1") == 0 ? "off" : "on");
  printf("%-24s %10s %10s %9s %8s\n", "megapixels per second", "ours", "turbo", "ours/ref", "same");
  for (const char* path : paths) {
    const std::string file = Load(path);
    int w = 0, h = 0;
    std::vector<uint8_t> ref = TurboRgba(file, &w, &h);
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
      return !TurboRgba(file, &x, &y).empty();
    });
    const char* base = strrchr(path, '/');
    printf("%-24s %10.1f %10.1f %8.2fx %8s\n", base != nullptr ? base + 1 : path, mp / a, mp / b, b / a,
           same ? "yes" : "NO");
  }
  return 0;
}
