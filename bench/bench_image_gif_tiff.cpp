// GIF and TIFF decode throughput in megapixels per second, ours against the
// reference libraries in the same run: giflib (DGifSlurp of the whole file
// plus the palette lookup of frame 0 into RGBA8) and libtiff (every strip
// through TIFFReadEncodedStrip, from memory). Each of our decodes is checked
// against the reference before it is timed.
//   bench_image_gif_tiff GIF TIFF_LZW_PREDICTOR TIFF_DEFLATE [runs]
#include <gif_lib.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ZClasses/Image/ZGifFile.h"
#include "ZClasses/Image/ZTiffFile.h"
#include "bench_image_util.h"

using namespace zulvar;
using namespace bench_image;

namespace {

// ---- giflib from memory

struct Cursor {
  // Borrowed: the string must outlive the decoder that reads through this cursor.
  const std::string* data;
  size_t at;
};

// Gives giflib at most what is left: with 10 bytes left and 16 asked for, it copies 10 and returns
// 10, and the next call returns 0.
int ReadGif(GifFileType* gif, GifByteType* buf, int n) {
  Cursor* c = static_cast<Cursor*>(gif->UserData);
  size_t left = c->data->size() - c->at;
  size_t k = size_t(n) < left ? size_t(n) : left;
  memcpy(buf, c->data->data() + c->at, k);
  c->at += k;
  return int(k);
}

// Decodes frame 0 to RGBA8 at the frame's own size, not the screen's. An empty vector means
// failure, and w and h are set only once the file has been read.
std::vector<uint8_t> GiflibRgba(const std::string& file, int* w, int* h) {
  Cursor c{&file, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&c, ReadGif, &err);
  std::vector<uint8_t> out;
  if (gif == nullptr) return out;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
    const SavedImage& im = gif->SavedImages[0];
    // A frame's own palette takes precedence over the global one.
    const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
    GraphicsControlBlock gcb;
    // No palette index equals -1, so without a graphics control block every pixel stays opaque.
    int transparent = -1;
    if (DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    *w = im.ImageDesc.Width;
    *h = im.ImageDesc.Height;
    const size_t n = size_t(*w) * *h;
    out.resize(n * 4);
    // All 256 entries exist, so any raster byte can be looked up without a range check. Indices
    // beyond the palette come out as opaque black.
    uint8_t lut[256][4] = {};
    for (int i = 0; map && i < map->ColorCount && i < 256; i++) {
      lut[i][0] = map->Colors[i].Red;
      lut[i][1] = map->Colors[i].Green;
      lut[i][2] = map->Colors[i].Blue;
    }
    for (int i = 0; i < 256; i++) lut[i][3] = i == transparent ? 0 : 255;
    // DGifSlurp leaves interlaced rows in stream order.
    std::vector<int> rows(static_cast<size_t>(*h));
    // Builds the map from stream row to picture row. For a height of 10 the four passes give 0, 8,
    // then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (im.ImageDesc.Interlace) {
      int r = 0;
      const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; p++) {
        for (int y = start[p]; y < *h; y += step[p]) rows[size_t(r++)] = y;
      }
    } else {
      for (int y = 0; y < *h; y++) rows[size_t(y)] = y;
    }
    for (int r = 0; r < *h; r++) {
      const uint8_t* src = im.RasterBits + size_t(r) * *w;
      // The source advances in stream order while the target row comes from the map; in the 10-row
      // example, stream row 1 lands on picture row 8.
      uint8_t* dst = out.data() + size_t(rows[size_t(r)]) * *w * 4;
      for (int x = 0; x < *w; x++) memcpy(dst + x * 4, lut[src[x]], 4);
    }
  }
  // Frees the raster and palettes that im and map point into, so it has to follow the copy. It
  // also runs when the slurp failed.
  DGifCloseFile(gif, &err);
  return out;
}

// ---- libtiff from memory

struct Mem {
  const std::string* data;
  toff_t at;
};
tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t n) {
  Mem* m = static_cast<Mem*>(h);
  // The offset is unsigned and a seek may put it past the end, so it is compared before
  // subtracting; otherwise the difference would wrap to a huge count.
  toff_t left = m->data->size() > m->at ? m->data->size() - m->at : 0;
  tsize_t k = tsize_t(n) < tsize_t(left) ? n : tsize_t(left);
  memcpy(buf, m->data->data() + m->at, size_t(k));
  m->at += toff_t(k);
  return k;
}
// The file is opened for reading only; this just fills the slot in TIFFClientOpen's callback list.
tsize_t MemWrite(thandle_t, tdata_t, tsize_t) { return 0; }
// Any whence other than SEEK_SET and SEEK_CUR counts from the end. The position is not clamped
// here; MemRead copes with one past the end.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  Mem* m = static_cast<Mem*>(h);
  if (whence == SEEK_SET) m->at = off;
  else if (whence == SEEK_CUR) m->at += off;
  else m->at = m->data->size() + off;
  return m->at;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<Mem*>(h)->data->size(); }
// Returning 0 tells libtiff that no mapping is available, so the data comes through MemRead.
int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void MemUnmap(thandle_t, tdata_t, toff_t) {}

// Every strip decoded into one buffer of the raw samples.
std::vector<uint8_t> LibtiffStrips(const std::string& file) {
  Mem m{&file, 0};
  TIFF* t = TIFFClientOpen("mem", "rm", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
  std::vector<uint8_t> out;
  if (t == nullptr) return out;
  const tstrip_t n = TIFFNumberOfStrips(t);
  const tmsize_t strip = TIFFStripSize(t);
  // Room for n full strips, though the last may be shorter. With 300-byte rows, 100 rows and 16
  // rows a strip, 7 strips reserve 33,600 bytes and fill 30,000.
  out.resize(size_t(strip) * n);
  size_t at = 0;
  for (tstrip_t s = 0; s < n; s++) {
    // Strips are packed by the size actually returned, which is at most strip, so the write stays
    // inside the buffer.
    tmsize_t k = TIFFReadEncodedStrip(t, s, out.data() + at, strip);
    if (k < 0) {
      out.clear();
      break;
    }
    at += size_t(k);
  }
  out.resize(at);
  TIFFClose(t);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bench_image_gif_tiff GIF TIFF_LZW_PREDICTOR TIFF_DEFLATE [runs]\n");
    return 2;
  }
  const int runs = argc > 4 ? atoi(argv[4]) : 10;
  // Keeps libtiff's warnings out of the table and their printing out of the timings.
  TIFFSetWarningHandler(nullptr);
  const std::string gif = Load(argv[1]), lzw = Load(argv[2]), zip = Load(argv[3]);

  int w = 0, h = 0;
  std::vector<uint8_t> ref = GiflibRgba(gif, &w, &h);
  ZGifFile g;
  if (!g.Parse(U(gif), int(gif.size()))) return fprintf(stderr, "GIF does not parse\n"), 1;
  ZByteArray ours = g.DecodeFrame(0);
  // The whole RGBA8 buffer has to match, alpha included; the sizes are compared first so that
  // memcmp stays within both buffers.
  if (ref.empty() || size_t(ours.Size()) != ref.size() || memcmp(ours.Data(), ref.data(), ref.size()) != 0) {
    return fprintf(stderr, "GIF differs from giflib\n"), 1;
  }
  const double gifMp = w * double(h) / 1e6;
  printf("%-34s %10s %10s %9s\n", "megapixels per second", "ours", "reference", "ours/ref");
  // Each run starts again from the file bytes on both sides, so parsing is timed along with
  // decoding.
  Row("GIF 256 colours (giflib)", gifMp, Best(runs, [&] {
        ZGifFile f;
        return f.Parse(U(gif), int(gif.size())) && f.DecodeFrame(0).Size() > 0;
      }), Best(runs, [&] {
        int a, b;
        return !GiflibRgba(gif, &a, &b).empty();
      }));
  struct {
    const char* label;
    const std::string* file;
  } tiffs[] = {{"TIFF LZW + predictor (libtiff)", &lzw}, {"TIFF Deflate (libtiff)", &zip}};
  for (const auto& t : tiffs) {
    ZTiffFile f;
    if (!f.Parse(U(*t.file), int(t.file->size()))) return fprintf(stderr, "%s does not parse\n", t.label), 1;
    ZByteArray rgba = f.DecodeRgba();
    std::vector<uint8_t> samples = LibtiffStrips(*t.file);
    const size_t pixels = size_t(f.GetWidth()) * f.GetHeight();
    // Our output has 4 bytes a pixel, while libtiff's raw samples are taken as 8-bit RGB, 3 bytes
    // a pixel.
    if (size_t(rgba.Size()) != pixels * 4 || samples.size() < pixels * 3) {
      return fprintf(stderr, "%s: sizes differ\n", t.label), 1;
    }
    for (size_t i = 0; i < pixels; i++) {
      // Compares colour only, as the samples are read without alpha: pixel 5 is at byte 20 of ours
      // and byte 15 of libtiff's.
      if (memcmp(rgba.Data() + i * 4, samples.data() + i * 3, 3) != 0) {
        return fprintf(stderr, "%s differs from libtiff at pixel %zu\n", t.label, i), 1;
      }
    }
    // Our time includes the expansion to RGBA8, whereas libtiff's covers only the raw strips.
    Row(t.label, pixels / 1e6, Best(runs, [&] {
          ZTiffFile x;
          return x.Parse(U(*t.file), int(t.file->size())) && x.DecodeRgba().Size() > 0;
        }), Best(runs, [&] { return !LibtiffStrips(*t.file).empty(); }));
  }
  return 0;
}
