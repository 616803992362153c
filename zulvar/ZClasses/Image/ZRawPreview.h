// Ready-made JPEG previews inside TIFF-based camera raw files (and any TIFF
// whose own image does not decode): ExifIfdSet reads the header, IFD0 and
// its EXIF and GPS IFDs; ExtractLargestEmbeddedJpeg walks every IFD the file
// links to and copies out the largest JPEG stream one of them points to.
//
// A candidate is found in an IFD by two forms: JPEGInterchangeFormat (513)
// with JPEGInterchangeFormatLength (514), or Compression (259) 6 or 7 in a
// single strip (StripOffsets 273 and StripByteCounts 279 with one value
// each). A stream is chosen by its location and its first two bytes (FF D8)
// only; whether it decodes is for ZJpegFile to say.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Image/ZTiffFile.h"

namespace zulvar {

// The result of a header walk over TIFF/EXIF data.
struct ExifIfdSet {
  static constexpr int kMaxIfd0Entries = 256;
  static constexpr int kMaxExifEntries = 128;
  static constexpr int kMaxGpsEntries = 64;

  ZByteArray data;  // a copy of the whole input
  uint8_t bigEndian = 0;
  uint8_t parsed = 0;
  TiffEntry ifd0[kMaxIfd0Entries];
  int32_t ifd0Count = 0;  // 1..256 once parsed
  TiffEntry exif[kMaxExifEntries];
  int32_t exifCount = 0;  // 0 when absent or unreadable
  TiffEntry gps[kMaxGpsEntries];
  int32_t gpsCount = 0;

  // Copies the input (8 bytes to 1 GiB, a TIFF signature and header) and
  // reads IFD0 with at most 256 entries, then the EXIF and GPS IFDs it names.
  // False, the set cleared, when the header or IFD0 cannot be read.
  bool Parse(const uint8_t* input, int size);
  // Releases the copy; flags and counts back to 0.
  void Clear();
};

// Limits of the IFD walk.
constexpr int kRawPreviewMaxIfds = 64;
constexpr int kRawPreviewMaxEntries = 256;

// True with *out holding a copy of the largest embedded JPEG stream (on
// equal lengths the one found first: IFD order, then 513/514 before the
// strip); false, *out emptied, when there is none or the input is not a
// usable TIFF.
bool ExtractLargestEmbeddedJpeg(const uint8_t* data, int size, ZByteArray* out);

}  // namespace zulvar
