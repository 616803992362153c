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
#include "bench_image_util.h"

using namespace zulvar;
using namespace bench_image;

namespace {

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
  if (!ReadFileArgs(argc, argv, "bench_jpeg FILE... [-runs N]", &runs, &paths)) return 2;
  const char* simd = getenv("JSIMD_FORCENONE");
  printf("libjpeg-turbo SIMD %s\n", simd != nullptr && strcmp(simd, "1") == 0 ? "off" : "on");
  return CompareDecodes(paths, runs, "turbo", Ours, TurboRgba);
}
