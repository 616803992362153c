// The four transforms of the WebP lossless format, undone after the main
// image is decoded: predictor, cross-colour, subtract green and colour
// indexing. Pixels are uint32 ARGB (alpha in bits 24-31, red 16-23, green
// 8-15, blue 0-7); channel arithmetic is modulo 256.
#pragma once

#include <cstdint>

namespace zulvar {

enum Vp8lTransformType { kVp8lPredictor = 0, kVp8lCrossColor = 1, kVp8lSubtractGreen = 2, kVp8lColorIndexing = 3 };

struct Vp8lTransform {
  int32_t type;
  int32_t sizeBits;     // block size 2^bits (predictor, cross-colour); bundling bits (colour indexing)
  int32_t blockColumns;
  int32_t blockRows;
  int32_t paletteSize;
  int32_t width;        // the image width this transform works on
  uint32_t* data;       // the block image, or 256 palette entries (unused ones 0)
};

// Predictor modes 0-15 over ARGB pixels.
uint32_t Vp8lPredict(int mode, uint32_t left, uint32_t top, uint32_t topLeft, uint32_t topRight);

// Per-channel sum modulo 256.
inline uint32_t Vp8lAddPixels(uint32_t a, uint32_t b) {
  const uint32_t ag = (a & 0xFF00FF00u) + (b & 0xFF00FF00u);
  const uint32_t rb = (a & 0x00FF00FFu) + (b & 0x00FF00FFu);
  return (ag & 0xFF00FF00u) | (rb & 0x00FF00FFu);
}

// Each undo works in place on `height` rows of t.width pixels, except colour
// indexing, which returns a new[] full-width array (null when out of memory).
void Vp8lUndoSubtractGreen(uint32_t* img, int64_t count);
void Vp8lUndoCrossColor(const Vp8lTransform& t, uint32_t* img, int32_t height);
void Vp8lUndoPredictor(const Vp8lTransform& t, uint32_t* img, int32_t height);
uint32_t* Vp8lUndoColorIndexing(const Vp8lTransform& t, const uint32_t* packed, int32_t height);

}  // namespace zulvar
