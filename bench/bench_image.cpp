// Image decode (and QOI encode) throughput in megapixels per second, ours
// against the reference libraries on the same files in the same run: qoi.h
// for QOI, libpng (simplified API, RGBA8 out) for PNG. BMP and TGA have no
// library here; bench_image_compare.sh times Pillow's C decoders on them.
// Every decode is checked against the reference (or for BMP/TGA against the
// QOI image of the same picture) before it is timed. The decode front
// (ZImageCodec::Decode: one sniff and one object more per call) is timed
// beside its classes on the same files; its ratio should stay at 1.00x.
//   bench_image BMP TGA QOI PNG8 PNG16 PNGADAM7 [runs]
#define QOI_IMPLEMENTATION
#include <qoi.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "ZClasses/Image/ZBmpFile.h"
#include "ZClasses/Image/ZImageCodec.h"
#include "ZClasses/Image/ZPngFile.h"
#include "ZClasses/Image/ZQoiFile.h"
#include "ZClasses/Image/ZTgaFile.h"
#include "bench_image_util.h"

using namespace zulvar;
using namespace bench_image;

namespace {

ZByteArray LibpngRgba(const std::string& file) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  ZByteArray out;
  if (!out.Allocate(static_cast<int>(PNG_IMAGE_SIZE(image)))) return {};
  if (!png_image_finish_read(&image, nullptr, out.MutableData(), 0, nullptr)) return {};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: bench_image BMP TGA QOI PNG8 PNG16 PNGADAM7 [runs]\n");
    return 2;
  }
  const int runs = argc > 7 ? atoi(argv[7]) : 10;
  const std::string bmp = Load(argv[1]), tga = Load(argv[2]), qoi = Load(argv[3]);
  const std::string png8 = Load(argv[4]), png16 = Load(argv[5]), pngi = Load(argv[6]);

  // The reference picture: qoi.h's decode of the QOI file.
  qoi_desc desc;
  void* ref = qoi_decode(qoi.data(), static_cast<int>(qoi.size()), &desc, 4);
  if (ref == nullptr) return 1;
  const double mp = desc.width * double(desc.height) / 1e6;
  const size_t bytes = size_t(desc.width) * desc.height * 4;
  auto same = [&](const ZByteArray& a, const void* b) {
    return size_t(a.Size()) == bytes && memcmp(a.Data(), b, bytes) == 0;
  };
  {
    ZBmpFile f;
    ZTgaFile t;
    ZQoiFile q;
    if (!f.Parse(U(bmp), int(bmp.size())) || !same(f.DecodeRgba(), ref)) return fprintf(stderr, "BMP differs\n"), 1;
    if (!t.Parse(U(tga), int(tga.size())) || !same(t.DecodeRgba(), ref)) return fprintf(stderr, "TGA differs\n"), 1;
    if (!q.Parse(U(qoi), int(qoi.size())) || !same(q.Pixels(), ref)) return fprintf(stderr, "QOI differs\n"), 1;
    for (const std::string* p : {&png8, &png16, &pngi}) {
      ZPngFile g;
      ZByteArray theirs = LibpngRgba(*p);
      if (!g.Parse(U(*p), int(p->size())) || !same(g.DecodeRgbaBytes(), theirs.Data())) {
        return fprintf(stderr, "PNG differs from libpng\n"), 1;
      }
    }
  }

  printf("%-34s %10s %10s %9s\n", "megapixels per second", "ours", "reference", "ours/ref");
  Row("BMP 24-bit decode", mp, Best(runs, [&] {
        ZBmpFile f;
        return f.Parse(U(bmp), int(bmp.size())) && f.DecodeRgba().Size() > 0;
      }), 0);
  Row("TGA 32-bit RLE decode", mp, Best(runs, [&] {
        ZTgaFile f;
        return f.Parse(U(tga), int(tga.size())) && f.DecodeRgba().Size() > 0;
      }), 0);
  Row("QOI decode (qoi.h)", mp, Best(runs, [&] {
        ZQoiFile f;
        return f.Parse(U(qoi), int(qoi.size()));
      }), Best(runs, [&] {
        qoi_desc d;
        void* p = qoi_decode(qoi.data(), int(qoi.size()), &d, 4);
        free(p);
        return p != nullptr;
      }));
  Row("QOI encode (qoi.h)", mp, Best(runs, [&] {
        return QoiEncode(static_cast<const uint8_t*>(ref), desc.width, desc.height, 4, 0).Size() > 0;
      }), Best(runs, [&] {
        qoi_desc d = {desc.width, desc.height, 4, 0};
        int n = 0;
        void* p = qoi_encode(ref, &d, &n);
        free(p);
        return p != nullptr;
      }));
  struct {
    const char* label;
    const std::string* file;
  } pngs[] = {{"PNG 8-bit RGB decode (libpng)", &png8},
              {"PNG 16-bit RGBA decode (libpng)", &png16},
              {"PNG Adam7 palette decode (libpng)", &pngi}};
  for (const auto& p : pngs) {
    Row(p.label, mp, Best(runs, [&] {
          ZPngFile f;
          return f.Parse(U(*p.file), int(p.file->size())) && f.DecodeRgbaBytes().Size() > 0;
        }), Best(runs, [&] { return LibpngRgba(*p.file).Size() > 0; }));
  }

  printf("\n%-34s %10s %10s %9s\n", "megapixels per second", "front", "class", "front/cls");
  struct {
    const char* label;
    const std::string* file;
    const char* hint;
    std::function<bool()> direct;
  } fronts[] = {
      {"BMP through ZImageCodec", &bmp, "", [&] {
         ZBmpFile f;
         return f.Parse(U(bmp), int(bmp.size())) && f.DecodeRgba().Size() > 0;
       }},
      {"TGA through ZImageCodec", &tga, ".tga", [&] {
         ZTgaFile f;
         return f.Parse(U(tga), int(tga.size())) && f.DecodeRgba().Size() > 0;
       }},
      {"QOI through ZImageCodec", &qoi, "", [&] {
         ZQoiFile f;
         return f.Parse(U(qoi), int(qoi.size()));
       }},
      {"PNG 8-bit through ZImageCodec", &png8, "", [&] {
         ZPngFile f;
         ZByteArray out;
         return f.Parse(U(png8), int(png8.size())) && f.DecodeRgba(out);
       }},
  };
  for (const auto& f : fronts) {
    int w = 0, h = 0;
    ZByteArray check;
    if (!ZImageCodec::Decode(U(*f.file), int(f.file->size()), f.hint, &w, &h, &check) ||
        !same(check, ref)) {
      return fprintf(stderr, "%s differs\n", f.label), 1;
    }
    // Interleaved, so that both see the same machine state.
    double front = 1e30, direct = 1e30;
    for (int i = 0; i < 3; i++) {
      front = std::min(front, Best(runs, [&] {
                         int w = 0, h = 0;
                         ZByteArray rgba;
                         return ZImageCodec::Decode(U(*f.file), int(f.file->size()), f.hint, &w, &h, &rgba);
                       }));
      direct = std::min(direct, Best(runs, f.direct));
    }
    Row(f.label, mp, front, direct);
  }
  free(ref);
  return 0;
}
