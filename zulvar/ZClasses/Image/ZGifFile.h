// ZGifFile: GIF87a and GIF89a files.
//
// Layout: "GIF87a" or "GIF89a", the logical screen descriptor (width, height
// little-endian, packed flags, background index, aspect byte), the global
// colour table when flag bit 7 is set (3 x 2^((flags & 7) + 1) bytes), then
// blocks: 0x2C image descriptors with their LZW data, 0x21 extensions, and the
// 0x3B trailer. Data after an image descriptor or an extension label comes in
// sub-blocks (a length byte 1..255 and that many bytes) ended by a zero byte.
//
// Parse keeps the header, the global table and every block with its
// sub-blocks joined; nothing is decompressed. A frame decodes on demand at its
// own rectangle: it is never placed on the logical screen or composed over
// earlier frames. Serialize writes the blocks back in 255-byte sub-blocks.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

struct GifBlock {
  uint8_t introducer;  // 0x2C image, 0x21 extension, 0x3B trailer
  uint8_t label;       // extension label; 0 for images and the trailer
  // Image: the 9 descriptor bytes, the local table, the minimum code size
  // and the joined LZW bytes. Extension: its sub-blocks joined. Trailer: empty.
  ZByteArray data;
};

struct GifGraphicControl {
  uint8_t disposal;      // bits 2-4 of the packed byte
  uint8_t transparent;   // bit 0: the transparent index applies
  uint16_t delayMs;      // hundredths x 10, at most 65535
  uint8_t transparentIndex;
};

class ZGifFile : public ZImageFile {
 public:
  static constexpr int kMaxBlocks = 65536;
  static constexpr int64_t kMaxFramePixels = 0x4000000;

  ZGifFile();
  ~ZGifFile() override;

  bool Parse(const uint8_t* data, int size) override;
  ZByteArray Serialize() override;
  // "GIF87a" or "GIF89a" and more than 12 bytes.
  bool Probe(const uint8_t* data, int size) override;
  const char* FormatName() override { return "GIF"; }
  const char* MimeType() override { return "image/gif"; }
  ZTagMap* Describe() override;

  // Frames count image blocks only, from 0. Null out pointers are allowed.
  bool GetFrameRect(int frame, uint16_t* left, uint16_t* top, uint16_t* width, uint16_t* height) const;
  // The graphic control extension between the frame and the image before it.
  bool GetGraphicControl(int frame, GifGraphicControl* out) const;
  // width x height palette indices in stream order (interlace not undone).
  ZByteArray DecodeFrameIndices(int frame) const;
  // RGBA8 of the frame's own rectangle, rows de-interlaced.
  ZByteArray DecodeFrame(int frame) const;
  void Clear();

  // Joins the sub-blocks in data[start, end) into out. The position after
  // the zero terminator, or -1 (a sub-block past end, bad arguments), -2 (no
  // terminator), -3 (memory or more than 1 GiB).
  static int ReadSubBlocks(const uint8_t* data, int start, int end, ZByteArray* out);

  uint16_t ScreenWidth() const { return screenWidth; }
  uint16_t ScreenHeight() const { return screenHeight; }
  uint8_t ScreenFlags() const { return screenFlags; }
  uint8_t Version() const { return version; }
  const ZByteArray& GlobalColorTable() const { return globalColorTable; }
  int BlockCount() const { return blockCount; }
  const GifBlock& Block(int i) const { return blocks[i]; }

 private:
  bool Fail(int code, const char* message);
  bool GrowBlocks();
  bool Append(uint8_t introducer, uint8_t label, ZByteArray& data);
  int FindImage(int frame) const;

  uint16_t screenWidth;
  uint16_t screenHeight;
  uint8_t screenFlags;
  uint8_t backgroundIndex;
  uint8_t aspectRatio;
  uint8_t version;
  ZByteArray globalColorTable;
  GifBlock* blocks;
  int32_t blockCount;
  int32_t blockCapacity;
};

}  // namespace zulvar
