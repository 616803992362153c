// ZIcoFile: Windows icon (ICO) and cursor (CUR) files.
//
// Layout (little-endian): reserved 0 (2 bytes), type 1 icon / 2 cursor (2),
// image count (2), then 16 bytes per image: width, height (bytes, 0 = 256),
// colour count, reserved, planes or a cursor's hotspot x (2), bits per pixel
// or a cursor's hotspot y (2), image bytes (4), image offset (4). An image is
// a PNG file, a BMP file, or a bitmap without file header (a DIB) whose info
// header's height counts the colour rows and the 1-bit AND mask together.
//
// Parse checks the directory and that every image lies inside the file, and
// keeps the whole file; DecodeEntry turns one image into RGBA8 with the PNG
// or BMP class and applies the icon's transparency (32-bit alpha or the AND
// mask).
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

enum IcoPayloadKind : uint8_t { kIcoPayloadOther = 0, kIcoPayloadDib = 1, kIcoPayloadPng = 2 };

// One directory entry as read.
struct IcoEntry {
  int32_t width;         // 1 to 256
  int32_t height;        // 1 to 256
  uint32_t colorCount;
  uint16_t planes;       // a cursor's hotspot x
  uint16_t bitCount;     // a cursor's hotspot y
  uint32_t bytes;
  uint32_t offset;
  uint8_t kind;          // IcoPayloadKind; decided only for images of 8 bytes
                         // or more that lie inside the file, else 0
};

// data holds at least 6 bytes: reserved 0, type 1 or 2, a non-zero count.
bool IcoProbeHeader(const uint8_t* data, int size);
// The same tests; *type and *count on success.
bool IcoParseHeader(const uint8_t* data, int size, uint16_t* type, uint16_t* count);
// Reads min(count, capacity) directory entries into out; 0 for null input or
// output, count or capacity not positive, or a file shorter than the
// directory of count entries.
int IcoParseEntries(const uint8_t* data, int size, int count, IcoEntry* out, int capacity);

class ZIcoFile : public ZImageFile {
 public:
  static constexpr int kMaxImages = 256;
  static constexpr int64_t kMaxDecodePixels = 0x4000000;

  ZIcoFile();
  ~ZIcoFile() override;

  bool Parse(const uint8_t* data, int size) override;
  // The parsed file unchanged; empty when not loaded.
  ZByteArray Serialize() override;
  bool Probe(const uint8_t* data, int size) override { return IcoProbeHeader(data, size); }
  const char* FormatName() override { return type == 2 ? "CUR" : "ICO"; }
  const char* MimeType() override { return type == 2 ? "image/x-win-bitmap" : "image/vnd.microsoft.icon"; }
  // 1 type (uint32), 2 image count (uint32), 3 the file (bytes).
  ZTagMap* Describe() override;

  // False for an index outside the directory or a null output.
  bool GetEntry(int index, IcoEntry* out) const;
  // The image's bytes; empty when not loaded, out of range or 0 bytes.
  ZByteArray GetEntryData(int index) const;
  // RGBA8 of one image, top row first; empty when it cannot be decoded, and
  // then *why (when not null) tells why: the embedded PNG's or BMP's own
  // refusal, an image over kMaxDecodePixels, a DIB whose geometry does not
  // fit its bytes.
  ZByteArray DecodeEntry(int index, ZString* why = nullptr) const;

  uint16_t Type() const { return type; }
  uint16_t ImageCount() const { return count; }

 private:
  bool Fail(int code, const char* message);
  void Empty();

  uint16_t type;
  uint16_t count;
  ZByteArray entries;  // count IcoEntry records
  ZByteArray raw;      // the whole file
};

}  // namespace zulvar
