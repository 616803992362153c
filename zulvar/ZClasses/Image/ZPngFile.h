// ZPngFile: PNG files.
//
// Layout: the 8-byte signature 89 50 4E 47 0D 0A 1A 0A, then chunks of a
// big-endian data length, a 4-byte type, the data and a big-endian CRC-32
// over type and data. IHDR (13 bytes: width, height, bit depth, colour type,
// compression, filter and interlace method) comes first; the IDAT chunks
// joined form one zlib stream of filtered rows (one filter-type byte per
// row), in seven Adam7 passes when interlaced.
//
// Parse checks the signature and every chunk's CRC, keeps every chunk as read
// (bytes after IEND are dropped) and checks the header and palette rules.
// Decoding is lazy: the first decode inflates and unfilters into imageData,
// which later decodes reuse; each pixel then becomes RGBA8. Serialize writes
// the kept chunks back with their stored CRCs.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

// One kept chunk; the object owns the data.
struct PngChunk {
  char type[5];     // 4 characters and a terminating zero
  ZByteArray data;  // empty for length 0
  uint32_t crc;     // as stored in the file
};

// At least 8 bytes and the PNG signature.
bool PngHasSignature(const uint8_t* data, int size);

class ZPngFile : public ZImageFile {
 public:
  static constexpr int kMaxChunks = 65536;
  // Decodes are refused above these sizes.
  static constexpr int64_t kMaxDecodePixels = 0x4000000;
  static constexpr int64_t kMaxDecodeBytes = 0x40000000;

  ZPngFile();
  ~ZPngFile() override;

  bool Parse(const uint8_t* data, int size) override;
  // The signature and every kept chunk with its stored CRC; empty when not
  // loaded or without chunks.
  ZByteArray Serialize() override;
  // The signature and more than 44 bytes.
  bool Probe(const uint8_t* data, int size) override;
  const char* FormatName() override { return "PNG"; }
  const char* MimeType() override { return "image/png"; }
  ZTagMap* Describe() override;

  // RGBA8 of the whole image into out. The first call fills imageData; a
  // failure leaves the object loaded with imageData empty.
  bool DecodeRgba(ZByteArray& out);
  ZByteArray DecodeRgbaBytes();
  // 0xAARRGGBB from imageData; 0 when it cannot be read.
  uint32_t GetPixel(unsigned x, unsigned y) const;
  // The two steps that fill imageData: join and inflate the IDAT data, then
  // undo the filters (and the interlace).
  bool InflateImageData();
  bool Unfilter(const ZByteArray& inflated);

  // Back to the empty state.
  void Clear();
  // Bytes per unfiltered row; 0 for an unknown colour type or above 2^30.
  int RowBytes() const;

  int32_t Width() const { return width; }
  int32_t Height() const { return height; }
  uint8_t BitDepth() const { return bitDepth; }
  uint8_t ColorType() const { return colorType; }
  uint8_t InterlaceMethod() const { return interlaceMethod; }
  int ChunkCount() const { return chunkCount; }
  const PngChunk& Chunk(int i) const { return chunks[i]; }
  const ZByteArray& ImageData() const { return imageData; }
  int PaletteCount() const { return paletteCount; }
  bool HasTransparency() const { return hasTransparency != 0; }

 private:
  bool Fail(int code, const char* message);
  bool ReadHeader(const PngChunk& ihdr);
  void LoadPalette();
  bool GrowChunks();
  int FindChunk(const char* type) const;
  bool ScatterPasses(const uint8_t* inflated, int64_t length);
  int64_t InflateCap() const;

  int32_t width;
  int32_t height;
  uint8_t bitDepth;
  uint8_t colorType;
  uint8_t compressionMethod;
  uint8_t filterMethod;
  uint8_t interlaceMethod;
  PngChunk* chunks;
  int32_t chunkCount;
  int32_t chunkCapacity;
  ZByteArray imageData;  // height x RowBytes() unfiltered bytes
  uint8_t palette[256 * 3];
  uint8_t paletteAlpha[256];
  int32_t paletteCount;
  uint8_t hasTransparency;
  uint16_t transparentGray;
  uint16_t transparentRed, transparentGreen, transparentBlue;
};

}  // namespace zulvar
