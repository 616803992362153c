// ZTgaFile: Truevision TGA files.
//
// Layout (little-endian): an 18-byte header (ID length, colour-map type,
// image type, first colour-map entry, colour-map length, entry size in bits,
// x and y origin, width, height, pixel depth, descriptor), the image ID, the
// colour map (only when the colour-map type is 1), the pixel data, and
// optionally the 18-byte TGA 2.0 footer signature "TRUEVISION-XFILE.\0" at
// the very end. Image types: 0 none, 1 colour-mapped, 2 true-colour, 3 grey,
// and 9, 10, 11 the same run-length encoded (a packet header byte h: count
// (h & 0x7F) + 1; with bit 7 one value repeated, else count literal values).
// Descriptor bit 5 set = rows stored top to bottom, bit 4 set = columns
// stored right to left; the alpha bit count is kept but not applied.
//
// Parse validates the header and keeps the whole file; DecodeRgba expands
// the pixels; Serialize gives the kept file back byte for byte.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

struct TgaHeader {
  uint8_t idLength;
  uint8_t colorMapType;
  uint8_t imageType;
  uint16_t firstEntry;
  uint16_t colorMapLength;
  uint8_t entrySize;
  uint16_t xOrigin;
  uint16_t yOrigin;
  uint16_t width;
  uint16_t height;
  uint8_t pixelDepth;
  uint8_t descriptor;
  uint8_t topDown;  // descriptor bit 5
  uint8_t rle;      // image type 9, 10 or 11
};

// Header validation; fills *out (when not null) on success, else *why (when
// not null) names the field at fault.
bool TgaParseHeader(const uint8_t* data, int size, TgaHeader* out, ZString* why = nullptr);
// TgaParseHeader without output.
bool TgaProbe(const uint8_t* data, int size);
// The last 18 bytes are the TGA 2.0 footer signature.
bool TgaHasFooter(const uint8_t* data, int size);

class ZTgaFile : public ZImageFile {
 public:
  // Decodes are refused above this many pixels.
  static constexpr int64_t kMaxDecodePixels = 0x4000000;

  ZTgaFile();
  ~ZTgaFile() override;

  bool Parse(const uint8_t* data, int size) override;
  ZByteArray Serialize() override;
  bool Probe(const uint8_t* data, int size) override { return TgaProbe(data, size); }
  const char* FormatName() override { return "TGA"; }
  const char* MimeType() override { return "image/x-tga"; }
  ZTagMap* Describe() override;

  // RGBA8, top row first; empty when not loaded or not decodable. Pixel data
  // that ends before the last pixel (a cut file) sets code 3 (truncated).
  ZByteArray DecodeRgba();

  const TgaHeader& Header() const { return header; }
  bool HasFooter() const { return footer != 0; }

 private:
  bool Fail(int code, const char* message);
  void Empty();

  TgaHeader header;
  uint8_t footer;
  ZByteArray raw;  // the whole file
};

}  // namespace zulvar
