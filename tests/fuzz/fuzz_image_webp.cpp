// Fuzz target for ZWebpFile: parse, DecodeRgba, Describe and Serialize on any
// input. A decode gives exactly width x height x 4 bytes or nothing; a failed
// parse leaves nothing loaded. Differential: wherever both libwebp and we
// decode the top-level lossless chunk of a parsed file, the size and the RGBA
// bytes are the same. (libwebp refuses incomplete prefix codes, which
// this decoder accepts, so those streams never reach the comparison.)
// Headers may claim up to 64 megapixels; decoding is bounded to 2^22 pixels
// here so that a run explores inputs rather than filling planes.
#include <webp/decode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Image/ZWebpFile.h"

using namespace zulvar;

namespace {

constexpr int64_t kMaxPixels = int64_t{1} << 22;

// The size a lossless stream's header claims, in pixels.
int64_t LosslessPixels(const uint8_t* stream) {
  uint32_t bits;
  memcpy(&bits, stream + 1, 4);
  return int64_t((bits & 0x3FFF) + 1) * (((bits >> 14) & 0x3FFF) + 1);
}

// The size a lossy frame's header claims, in pixels.
int64_t LossyPixels(const uint8_t* frame) {
  return int64_t((frame[6] | (frame[7] << 8)) & 0x3FFF) * ((frame[8] | (frame[9] << 8)) & 0x3FFF);
}

// libwebp reads a lossless stream on into whatever bytes follow its chunk,
// where this decoder reads zeros past the chunk's end; so libwebp gets a file
// holding that chunk alone (with a zero pad byte), and both see the same bits.
void CompareWithLibwebp(const uint8_t* data, const RiffChunk& chunk, bool ours, const ZByteArray& rgba, int32_t w,
                        int32_t h) {
  const size_t padded = chunk.size + (chunk.size & 1);
  static uint8_t file[(1u << 20) + 32];
  if (padded + 20 > sizeof(file)) return;
  const uint32_t riffSize = uint32_t(12 + padded);
  memcpy(file, "RIFF", 4);
  for (int i = 0; i < 4; i++) file[4 + i] = uint8_t(riffSize >> (8 * i));
  memcpy(file + 8, "WEBPVP8L", 8);
  for (int i = 0; i < 4; i++) file[16 + i] = uint8_t(chunk.size >> (8 * i));
  memcpy(file + 20, data + chunk.dataOffset, chunk.size);
  if (chunk.size & 1) file[20 + chunk.size] = 0;
  const size_t size = 20 + padded;
  int lw = 0, lh = 0;
  if (!WebPGetInfo(file, size, &lw, &lh) || int64_t(lw) * lh > kMaxPixels) return;
  uint8_t* ref = WebPDecodeRGBA(file, size, &lw, &lh);
  if (ref == nullptr) return;
  // Where only libwebp decodes, the stream breaks a rule libwebp lets pass
  // (a simple-code symbol outside a 40-symbol distance alphabet, which
  // libwebp drops silently); those are not compared.
  if (ours && (w != lw || h != lh || rgba.Size() != int64_t(lw) * lh * 4 ||
               memcmp(rgba.Data(), ref, size_t(rgba.Size())) != 0)) {
    std::abort();
  }
  WebPFree(ref);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ZWebpFile f;
  const bool ok = f.Parse(size == 0 ? nullptr : data, static_cast<int>(size));
  if (!ok && (f.ErrorCode() == 0 || f.IsLoaded() || f.Serialize().Size() != 0)) std::abort();
  if (ok) {
    // The size the decoder will claim: the lossless chunk's header, else the
    // canvas of the summary.
    int64_t pixels = int64_t(f.Width()) * f.Height();
    RiffChunk c;
    const bool lossless = RiffFindChunk(data, int64_t(size), "VP8L", &c);
    if (lossless && c.size >= 5) {
      pixels = LosslessPixels(data + c.dataOffset);
    } else {
      // An animation frame is decoded before it is placed on the canvas.
      WebpAnimInfo anim{};
      WebpFrameInfo frame{};
      if (WebpReadAnimation(data, int64_t(size), &anim, &frame, 1) && anim.frameCount > 0) {
        int64_t framePixels = 0;
        if (frame.imageKind == kWebpFrameLossless && frame.dataSize >= 5) {
          framePixels = LosslessPixels(data + frame.dataOffset);
        } else if (frame.imageKind == kWebpFrameLossy && frame.dataSize >= 10) {
          framePixels = LossyPixels(data + frame.dataOffset);
        }
        if (framePixels > pixels) pixels = framePixels;
      }
    }
    if (pixels <= kMaxPixels) {
      ZByteArray rgba;
      int32_t w = 0, h = 0;
      const bool decoded = f.DecodeRgba(rgba, w, h);
      if (decoded != (rgba.Size() > 0)) std::abort();
      if (decoded && rgba.Size() != int64_t(w) * h * 4) std::abort();
      if (!f.IsLoaded()) std::abort();
      if (lossless && !RiffFindChunk(data, int64_t(size), "ANMF", nullptr)) {
        CompareWithLibwebp(data, c, decoded, rgba, w, h);
      }
    }
    ZByteArray again = f.Serialize();
    if (again.Size() != static_cast<int>(size) || memcmp(again.Data(), data, size) != 0) std::abort();
  }
  ZTagMap* map = f.Describe();
  if (map != nullptr) map->Release();
  return 0;
}
