// ZBmpFile: Windows bitmap files.
//
// Parse validates the 14-byte file header and the info header strictly and
// keeps every header field, the palette and the stored pixel rows as they are
// in the file; all six compression codes parse, but pixels are read only for
// uncompressed (0) and BITFIELDS (3) images. Serialize writes a file back
// with a 40-byte info header, or a 108-byte one when a BITFIELDS image has an
// alpha mask.
//
// File layout (little-endian): "BM", file size (4), two reserved words,
// dataOffset (4: the pixel rows; 0 = right after headers, masks and palette),
// then the info header: its size (40..4096), width, height (positive =
// bottom-up rows, negative = top-down), planes, bpp, compression, image size,
// two pixels-per-metre values, colorsUsed, important colours, and inside a
// header of 52 (56) bytes the red, green, blue (alpha) masks. A shorter
// header with compression 3 is followed by 12 bytes of masks. Then the
// palette (4 bytes per entry: blue, green, red, unused) and the rows, each
// RowStride bytes (a multiple of 4).
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

// A channel of `bits` bits widened to 8 by replicating its bits from the left
// (1 bit: 0 or 255; 2 bits: x 85); 8 or more bits keep the top 8.
uint8_t ScaleChannelBits(uint32_t value, int bits);

class ZBmpFile : public ZImageFile {
 public:
  // Decodes are refused above this many pixels (64 Mi), so a tiny file whose
  // header claims a huge image cannot make the decoder allocate gigabytes.
  static constexpr int64_t kMaxDecodePixels = 0x4000000;

  ZBmpFile();
  ~ZBmpFile() override;

  bool Parse(const uint8_t* data, int size) override;
  ZByteArray Serialize() override;
  bool Probe(const uint8_t* data, int size) override;
  const char* FormatName() override { return "BMP"; }
  const char* MimeType() override { return "image/bmp"; }
  ZTagMap* Describe() override;

  // Back to the empty state: "BM", info size 40, planes 1, all else 0.
  void Clear();
  // RGBA8 of the whole image, or empty (not loaded, compressed, too large).
  ZByteArray DecodeRgba();
  // 0xAARRGGBB of a pixel of the stored rows (row 0 is the first in the
  // file); 0 when not available. Pixels past the stored bytes read as 0.
  uint32_t GetPixel(unsigned x, unsigned storedRow);
  // Bytes per stored row; 0 for a width below 1 or a stride above 2^31 - 1.
  uint32_t RowStride() const;
  static bool IsBmpSignature(const uint8_t* data, int size);

  int32_t Width() const { return width; }
  int32_t Height() const { return height; }
  uint16_t Bpp() const { return bpp; }
  uint32_t Compression() const { return compression; }
  uint32_t AlphaMask() const { return alphaMask; }
  uint32_t InfoSize() const { return infoSize; }
  const ZByteArray& Palette() const { return palette; }
  const ZByteArray& PixelData() const { return pixelData; }

 private:
  bool Fail(int code, const char* message);
  void ComputeMaskShifts();
  uint32_t PixelInRow(const uint8_t* row, uint32_t available, unsigned x) const;

  uint16_t signature;
  uint32_t fileSize;
  uint16_t reserved1;
  uint16_t reserved2;
  uint32_t dataOffset;
  uint32_t infoSize;
  int32_t width;
  int32_t height;
  uint16_t planes;
  uint16_t bpp;
  uint32_t compression;
  uint32_t imageSize;
  int32_t xPixelsPerMetre;
  int32_t yPixelsPerMetre;
  uint32_t colorsUsed;
  uint32_t colorsImportant;
  uint32_t redMask, greenMask, blueMask, alphaMask;
  int32_t redShift, redBits, greenShift, greenBits, blueShift, blueBits, alphaShift, alphaBits;
  ZByteArray palette;    // raw 4-byte entries
  ZByteArray pixelData;  // the stored rows from the pixel offset
};

}  // namespace zulvar
