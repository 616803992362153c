// What the JPEG decoders share: the frame's components and geometry, the
// table segments (DQT, DHT, DRI), the choice of colour transform and the
// conversion of component planes to RGBA8. ZJpegFile::DecodeRgba is the
// entry; JpegDecodeBaseline is the sequential decoder behind it.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Image/ZJpegHuffman.h"

namespace zulvar {

class ZJpegFile;

constexpr int kJpegMaxComponents = 4;
constexpr int kJpegTables = 4;

// T.81 zigzag index to natural (row-major) index.
extern const uint8_t kJpegZigzagToNatural[64];

struct JpegComponent {
  int32_t id = 0;
  int32_t h = 1;
  int32_t v = 1;
  int32_t tq = 0;
  int32_t td = 0;  // DC Huffman table from the scan header
  int32_t ta = 0;  // AC Huffman table from the scan header
  uint32_t predictor = 0;  // wraps; only its low 16 bits are used
  ZByteArray plane;        // planeWidth x planeHeight samples
  int32_t planeWidth = 0;
  int32_t planeHeight = 0;
};

struct JpegFrame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t count = 0;
  JpegComponent components[kJpegMaxComponents];
  int32_t hMax = 1;
  int32_t vMax = 1;
  int32_t mcusX = 0;
  int32_t mcusY = 0;
};

// Quantisation tables (zigzag order, signed 16-bit) and Huffman table slots.
struct JpegTables {
  int16_t quant[kJpegTables][64];
  uint8_t quantDefined[kJpegTables];
  JpegHuffmanTable dc[kJpegTables];
  JpegHuffmanTable ac[kJpegTables];
  uint8_t dcPresent[kJpegTables];
  uint8_t acPresent[kJpegTables];
};

// How the components become RGB.
enum JpegColorTransform { kJpegGrey, kJpegYcc, kJpegRgb, kJpegCmyk, kJpegYcck };

// Reads the frame header of the SOF segment's data: components, sampling
// factors (1..4), table selectors (at most 3) and the MCU geometry. False
// when any is out of range or the data is short.
bool JpegReadFrame(const ZJpegFile& file, const ZByteArray& sofData, JpegFrame* frame);
// One segment's entries into the tables; false on a bad entry.
bool JpegReadDqt(const ZByteArray& data, JpegTables* tables);
bool JpegReadDht(const ZByteArray& data, JpegTables* tables);
// The restart interval of a DRI segment's data (0 when shorter than 2).
int JpegReadDri(const ZByteArray& data);
// The transform libjpeg chooses from the segments before the first scan
// (JFIF APP0, Adobe APP14) and the component ids.
JpegColorTransform JpegChooseTransform(const ZJpegFile& file, const JpegFrame& frame);
// Gives every component its plane, filled with 128; false when one cannot
// be allocated.
bool JpegAllocatePlanes(JpegFrame* frame);
// The planes to RGBA8 (nearest-neighbour upsampling); false when the output
// or the tables cannot be allocated.
bool JpegPlanesToRgba(const JpegFrame& frame, JpegColorTransform transform, ZByteArray& out);

// Huffman sequential decoding of an 8-bit SOF0/SOF1 frame.
bool JpegDecodeBaseline(const ZJpegFile& file, ZByteArray& out);

}  // namespace zulvar
