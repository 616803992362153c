// ZJpegFile: JPEG interchange-format files (ITU-T T.81).
//
// Layout: SOI (FF D8), then marker segments: 0xFF, a marker code, a 2-byte
// big-endian length that counts itself, and length - 2 bytes of parameters.
// After each SOS segment come entropy-coded bytes in which a data byte 0xFF
// is stuffed as FF 00 and restart markers FF D0..D7 separate the intervals;
// they run up to the next marker. EOI (FF D9) ends the file. Any marker may
// be preceded by extra 0xFF fill bytes.
//
// Parse keeps every segment with its data and, after each SOS, its
// entropy-coded bytes exactly as stored; SOI, EOI, fill bytes and restart
// markers outside a scan are not kept. Only SOF0, SOF1 and SOF2 set the frame
// header (one per file); other SOF kinds are plain segments. EOI is optional.
// Nothing is decoded at parse time: DecodeRgba decodes 8-bit Huffman
// sequential frames (SOF0, SOF1) with 1, 3 or 4 components and progressive
// frames (SOF2) with 1 or 3 components.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

// One marker segment; the object owns the bytes.
struct JpegSegment {
  uint8_t marker = 0;
  ZByteArray data;      // the bytes after the length field (length - 2)
  ZByteArray scanData;  // SOS only: the entropy-coded bytes as stored
};

class ZJpegFile : public ZImageFile {
 public:
  static constexpr int kMaxSegments = 65536;
  // Decodes are refused above these sizes.
  static constexpr int64_t kMaxDecodePixels = 0x4000000;
  static constexpr int64_t kMaxDecodeBytes = 0x40000000;

  ZJpegFile();
  ~ZJpegFile() override;

  bool Parse(const uint8_t* data, int size) override;
  // SOI, every kept segment (with its scan data after an SOS) and EOI: the
  // parsed file without fill bytes, top-level restart markers and bytes after
  // EOI. Empty when not loaded, without segments, when a segment holds more
  // than 0xFFFD bytes or the file would pass 1 GiB.
  ZByteArray Serialize() override;
  // At least 4 bytes starting with FF D8.
  bool Probe(const uint8_t* data, int size) override;
  const char* FormatName() override { return "JPEG"; }
  const char* MimeType() override { return "image/jpeg"; }
  // Keys: 1 width (uint16), 2 height (uint16), 3 precision, 4 components,
  // 5 frame marker (uint8), 6 segment count (uint32), 7 first scan's data;
  // per segment i: 100 + i its data, 200 + i its marker (later segments
  // overwrite earlier ones past 100).
  ZTagMap* Describe() override;

  // RGBA8 of the whole image into out (cleared first). False, without a
  // message, when not loaded, the frame is too large, not 8-bit, not
  // SOF0/1/2, or its tables or scan header are unusable. An error inside the
  // entropy-coded data is not a failure: the blocks from there on stay
  // mid-grey. The object is not changed.
  bool DecodeRgba(ZByteArray& out) const;
  ZByteArray DecodeRgbaBytes() const;
  // The SOF2 decode behind DecodeRgba: 1 or 3 components, tables applied in
  // file order, at most 512 scans. False, without a message, on a bad scan
  // header or table; damaged entropy-coded data leaves blocks unfinished.
  bool DecodeProgressive(ZByteArray& out) const;

  // The first kept segment with that marker code, or null. The non-const
  // form lets a caller edit a segment before Serialize.
  const JpegSegment* FindSegment(uint8_t marker) const;
  JpegSegment* FindSegment(uint8_t marker);

  // Back to the empty state (error cleared too).
  void Clear();

  uint16_t Width() const { return width; }
  uint16_t Height() const { return height; }
  uint8_t Precision() const { return precision; }
  uint8_t NumComponents() const { return numComponents; }
  uint8_t SofMarker() const { return sofMarker; }
  int SegmentCount() const { return segmentCount; }
  const JpegSegment& Segment(int i) const { return segments[i]; }
  const ZByteArray& FirstScanData() const { return firstScanData; }

 private:
  bool Fail(int code, const char* message);
  bool GrowSegments();
  bool ReadFrameHeader(const JpegSegment& sof);

  uint16_t width;
  uint16_t height;
  uint8_t precision;
  uint8_t numComponents;
  uint8_t sofMarker;
  JpegSegment* segments;
  int32_t segmentCount;
  int32_t segmentCapacity;
  ZByteArray firstScanData;
};

}  // namespace zulvar
