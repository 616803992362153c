// ZQoiFile: QOI ("Quite OK Image", specification 1.0) files.
//
// Layout: "qoif", width and height (big-endian uint32), channels (3 or 4),
// colour space (0 sRGB with linear alpha, 1 all linear), a chunk stream, and
// the end marker of seven 0x00 bytes and one 0x01. Chunks: 0xFE RGB, 0xFF
// RGBA, 00iiiiii INDEX, 01rrggbb DIFF, 10gggggg+byte LUMA, 11rrrrrr RUN
// (1..62). The 8-bit tags win over the 2-bit ones. Decoding starts from the
// pixel (0, 0, 0, 255) and an index of 64 zero entries; a pixel's index
// position is (r x 3 + g x 5 + b x 7 + a x 11) mod 64.
//
// Unlike the other formats the file is decoded at parse time: the object
// keeps the four header values and the RGBA8 pixels only.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

struct QoiHeader {
  uint32_t width;
  uint32_t height;
  uint8_t channels;
  uint8_t colorSpace;
};

// RGBA8 of the whole image (four bytes per pixel also for 3-channel files);
// empty on any error. *header (when not null) is filled only on success.
ZByteArray QoiDecode(const uint8_t* data, int size, QoiHeader* header);
// A complete QOI file from rows of `channels` bytes per pixel (R, G, B and
// for 4 channels A), top row first; empty on bad arguments or allocation
// failure. Channel differences are taken without wrapping, so 255 -> 0 is
// never a DIFF; the stream is still valid QOI.
ZByteArray QoiEncode(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                     int colorSpace);
// Data not null, at least 14 bytes, starting with "qoif".
bool QoiHasMagic(const uint8_t* data, int size);

class ZQoiFile : public ZImageFile {
 public:
  ZQoiFile();
  ~ZQoiFile() override;

  bool Parse(const uint8_t* data, int size) override;
  // The kept pixels encoded with 4 channels and the kept colour space.
  ZByteArray Serialize() override;
  bool Probe(const uint8_t* data, int size) override;
  const char* FormatName() override { return "QOI"; }
  const char* MimeType() override { return "image/qoi"; }
  ZTagMap* Describe() override;

  // 0xAARRGGBB at column x of row y (row 0 on top); 0 when outside.
  uint32_t GetPixel(unsigned x, unsigned y) const;

  uint32_t Width() const { return width; }
  uint32_t Height() const { return height; }
  uint8_t Channels() const { return channels; }
  uint8_t ColorSpace() const { return colorSpace; }
  const ZByteArray& Pixels() const { return pixels; }

 private:
  bool Fail(int code, const char* message);
  void Empty();

  uint32_t width;
  uint32_t height;
  uint8_t channels;
  uint8_t colorSpace;
  ZByteArray pixels;
};

}  // namespace zulvar
