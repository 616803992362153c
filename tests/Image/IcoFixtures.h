// Hand-built icon files for the ICO and decode-front tests.
#pragma once

#include <cstdint>
#include <vector>

#include "Image/ImageTestUtil.h"

namespace itest {

// A bitmap without file header: a 40-byte info header whose height is twice
// HEIGHT (negative for rows stored top-down), then PALETTE, PIXELS (the
// colour rows as stored, padded) and MASK (the AND rows as stored).
inline Bytes Dib(int32_t width, int32_t height, uint16_t bpp, uint32_t coloursUsed, const Bytes& palette,
                 const Bytes& pixels, const Bytes& mask) {
  Bytes b;
  Le32(b, 40);
  Le32(b, uint32_t(width));
  Le32(b, uint32_t(height * 2));
  Le16(b, 1);
  Le16(b, bpp);
  Le32(b, 0);  // compression
  Le32(b, 0);  // image size
  Le32(b, 0);
  Le32(b, 0);
  Le32(b, coloursUsed);
  Le32(b, 0);
  b.insert(b.end(), palette.begin(), palette.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  b.insert(b.end(), mask.begin(), mask.end());
  return b;
}

struct IcoImage {
  uint8_t width;
  uint8_t height;
  uint16_t planes;  // hotspot x of a cursor
  uint16_t bits;    // hotspot y of a cursor
  Bytes data;
};

// TYPE 1 (icon) or 2 (cursor) with the images stored after the directory in
// order.
inline Bytes Ico(uint16_t type, const std::vector<IcoImage>& images) {
  Bytes b;
  Le16(b, 0);
  Le16(b, type);
  Le16(b, uint32_t(images.size()));
  uint32_t offset = uint32_t(6 + 16 * images.size());
  for (const IcoImage& i : images) {
    b.push_back(i.width);
    b.push_back(i.height);
    b.push_back(0);
    b.push_back(0);
    Le16(b, i.planes);
    Le16(b, i.bits);
    Le32(b, uint32_t(i.data.size()));
    Le32(b, offset);
    offset += uint32_t(i.data.size());
  }
  for (const IcoImage& i : images) b.insert(b.end(), i.data.begin(), i.data.end());
  return b;
}

// 2 x 2, 24 bits, bottom-up: stored rows (1,2,3)(4,5,6) then (7,8,9)(10,11,12)
// as B, G, R; the AND mask marks the bottom row's second pixel and the top
// row's first.
inline Bytes Dib24(bool withMask) {
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  const Bytes mask = {0x40, 0, 0, 0, 0x80, 0, 0, 0};
  return Dib(2, 2, 24, 0, {}, pixels, withMask ? mask : Bytes());
}

}  // namespace itest
