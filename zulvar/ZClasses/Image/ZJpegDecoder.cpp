// Frame header, table segments, colour transform and plane conversion,
// shared by the JPEG decoders.

#include "ZClasses/Image/ZJpegDecoder.h"

#include <cstring>

#include "ZClasses/Image/ZJpegFile.h"
#include "ZClasses/Image/ZJpegIdct.h"

namespace zulvar {

// Maps a coefficient's position in the stream to row x 8 + column in the block: position 2 gives
// 8, which is row 1, column 0.
const uint8_t kJpegZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

constexpr uint8_t kApp0 = 0xE0, kApp14 = 0xEE, kSos = 0xDA;
constexpr int kJfifMinData = 14;   // "JFIF\0", version, units, densities, thumbnail size
constexpr int kAdobeMinData = 12;  // "Adobe", version, flags0, flags1, transform
constexpr int kAdobeTransformAt = 11;
constexpr int kMaxPlaneBytes = 0x40000000;

// (a x b + 127) / 255 for a, b in 0..255: libjpeg's rounding of a product of
// two inverted samples.
inline uint8_t MulDiv255(uint32_t a, uint32_t b) { return static_cast<uint8_t>((a * b + 127) / 255); }

}  // namespace

// Width, height and component count come from the file object, the per-component fields from the
// segment bytes. A false result can leave the frame partly filled, so it must not be used then.
bool JpegReadFrame(const ZJpegFile& file, const ZByteArray& sof, JpegFrame* f) {
  const int nf = file.NumComponents();
  if (nf != 1 && nf != 3 && nf != 4) return false;
  // Six fixed bytes, then three per component: three components need 15 bytes, and the last read
  // below is d[14].
  if (sof.Size() < 6 + 3 * nf) return false;
  f->width = file.Width();
  f->height = file.Height();
  f->count = nf;
  f->hMax = f->vMax = 1;
  const uint8_t* d = sof.Data();
  for (int i = 0; i < nf; i++) {
    JpegComponent& c = f->components[i];
    c.id = d[6 + 3 * i];
    c.h = d[7 + 3 * i] >> 4;
    c.v = d[7 + 3 * i] & 15;
    c.tq = d[8 + 3 * i];
    c.td = c.ta = 0;
    c.predictor = 0;
    // Checked here because tq later indexes the quantiser tables and the factors size the planes
    // and the MCU grid.
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return false;
    if (c.h > f->hMax) f->hMax = c.h;
    if (c.v > f->vMax) f->vMax = c.v;
  }
  // Rounds up to whole MCUs: width 100 with hMax 2 gives 115 / 16 = 7 MCUs, covering 112 pixels.
  f->mcusX = (f->width + 8 * f->hMax - 1) / (8 * f->hMax);
  f->mcusY = (f->height + 8 * f->vMax - 1) / (8 * f->vMax);
  return f->width > 0 && f->height > 0;
}

// One segment may hold several tables back to back, and a later definition of the same number
// replaces the earlier one. Tables read before a bad one stay stored although the result is false.
bool JpegReadDqt(const ZByteArray& data, JpegTables* t) {
  const uint8_t* d = data.Data();
  const int size = data.Size();
  int at = 0;
  while (at < size) {
    const int pq = d[at] >> 4, tq = d[at] & 15;
    if (tq > 3) return false;
    // One byte of precision and table number, then 64 values of two bytes or one.
    const int need = pq != 0 ? 129 : 65;
    if (size - at < need) return false;
    for (int i = 0; i < 64; i++) {
      const uint32_t v = pq != 0 ? (static_cast<uint32_t>(d[at + 1 + 2 * i]) << 8 | d[at + 2 + 2 * i]) : d[at + 1 + i];
      // Values stay in stream order, which is why DecodeBlock indexes q by k and not by the
      // natural position. A 16-bit value above 32767 turns negative (40000 becomes -25536), but
      // Dequantise keeps only the low 16 bits of the product, and those are the same either way.
      t->quant[tq][i] = static_cast<int16_t>(static_cast<uint16_t>(v));
    }
    t->quantDefined[tq] = 1;
    at += need;
  }
  return true;
}

// A segment too short for one table header is accepted and defines nothing; likewise fewer than 17
// bytes left after the last table are ignored.
bool JpegReadDht(const ZByteArray& data, JpegTables* t) {
  const uint8_t* d = data.Data();
  const int size = data.Size();
  if (size <= 16) return true;
  int at = 0;
  while (size - at >= 17) {
    const int tc = d[at] >> 4, th = d[at] & 15;
    if (th > 3) return false;
    const uint8_t* counts = d + at + 1;
    int total = 0;
    for (int i = 0; i < 16; i++) total += counts[i];
    // A symbol is one byte, so a table has at most 256 of them, and they must all lie inside the
    // segment before the build reads them.
    if (total > 256 || size - at - 17 < total) return false;
    JpegHuffmanTable* table = tc == 0 ? &t->dc[th] : &t->ac[th];
    // The build's outcome is not examined here: ReadScanHeader requires both the present flag and
    // the table's own valid flag, and only for tables the scan uses.
    JpegHuffmanBuild(table, th, counts, 16, d + at + 17, total);
    (tc == 0 ? t->dcPresent : t->acPresent)[th] = 1;
    at += 17 + total;
  }
  return true;
}

// Big-endian count of units per restart interval: bytes 1 and 4 give 260. Zero, also returned for
// short data, makes DecodeScan treat the whole scan as one interval.
int JpegReadDri(const ZByteArray& data) {
  if (data.Size() < 2) return 0;
  return data.Data()[0] << 8 | data.Data()[1];
}

// With three components a JFIF marker outranks an Adobe one, and the component ids decide only
// when neither is there. Markers after the first SOS are not considered.
JpegColorTransform JpegChooseTransform(const ZJpegFile& file, const JpegFrame& f) {
  if (f.count == 1) return kJpegGrey;
  bool jfif = false, adobe = false;
  int transform = 0;
  for (int i = 0; i < file.SegmentCount(); i++) {
    const JpegSegment& s = file.Segment(i);
    if (s.marker == kSos) break;
    const uint8_t* d = s.data.Data();
    if (s.marker == kApp0 && s.data.Size() >= kJfifMinData && memcmp(d, "JFIF\0", 5) == 0) jfif = true;
    if (s.marker == kApp14 && s.data.Size() >= kAdobeMinData && memcmp(d, "Adobe", 5) == 0) {
      adobe = true;
      transform = d[kAdobeTransformAt];
    }
  }
  // Four components count as YCCK only when an Adobe marker says so with a nonzero transform; JFIF
  // plays no part.
  if (f.count == 4) return adobe && transform != 0 ? kJpegYcck : kJpegCmyk;
  if (jfif) return kJpegYcc;
  if (adobe) return transform == 0 ? kJpegRgb : kJpegYcc;
  const JpegComponent* c = f.components;
  return c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B' ? kJpegRgb : kJpegYcc;
}

bool JpegAllocatePlanes(JpegFrame* f) {
  for (int i = 0; i < f->count; i++) {
    JpegComponent& c = f->components[i];
    // Planes cover whole MCUs, not the visible size, so DecodeScan can write full 8 x 8 blocks at
    // the right and bottom edges without clipping. With 7 MCUs across, a component with h = 1 is
    // 56 samples wide.
    c.planeWidth = c.h * f->mcusX * 8;
    c.planeHeight = c.v * f->mcusY * 8;
    const int64_t bytes = static_cast<int64_t>(c.planeWidth) * c.planeHeight;
    if (bytes <= 0 || bytes > kMaxPlaneBytes) return false;
    if (!c.plane.Allocate(static_cast<int>(bytes))) return false;
    memset(c.plane.MutableData(), 128, static_cast<size_t>(bytes));
  }
  return true;
}

bool JpegPlanesToRgba(const JpegFrame& f, JpegColorTransform transform, ZByteArray& out) {
  const int w = f.width, h = f.height;
  // The cast needs a pixel count bounded beforehand: 0x4000000 pixels make 268435456 bytes, which
  // fits an int.
  if (!out.Allocate(static_cast<int>(static_cast<int64_t>(w) * h * 4))) return false;
  uint8_t* o = out.MutableData();
  // Sampling factors are ignored here, because DecodeScan lays a lone component's blocks out in
  // raster order at full resolution.
  if (transform == kJpegGrey) {
    const JpegComponent& c = f.components[0];
    for (int y = 0; y < h; y++) {
      const uint8_t* row = c.plane.Data() + static_cast<int64_t>(y) * c.planeWidth;
      for (int x = 0; x < w; x++, o += 4) {
        o[0] = o[1] = o[2] = row[x];
        o[3] = 255;
      }
    }
    return true;
  }
  const JpegYccTables* t = JpegYccTablesGet();
  const uint8_t* range = JpegRangeLimitTable();
  if (t == nullptr || range == nullptr) {
    out = ZByteArray();
    return false;
  }
  const uint8_t* s = range + kJpegRangeSampleView;
  // Column maps once per image (x x H / Hmax: replication of each sample),
  // and per row each subsampled component's samples spread to full width,
  // so that the pixel loops read straight rows.
  const int64_t mapBytes = static_cast<int64_t>(w) * f.count * sizeof(int32_t);
  ZByteArray maps, spread;
  if (!maps.Allocate(static_cast<int>(mapBytes)) || !spread.Allocate(w * f.count)) {
    out = ZByteArray();
    return false;
  }
  int32_t* map[kJpegMaxComponents];
  for (int i = 0; i < f.count; i++) {
    map[i] = reinterpret_cast<int32_t*>(maps.MutableData()) + static_cast<int64_t>(i) * w;
    // With h = 1 and hMax = 2, columns 0, 1, 2, 3 read samples 0, 0, 1, 1.
    for (int x = 0; x < w; x++) map[i][x] = x * f.components[i].h / f.hMax;
  }
  for (int y = 0; y < h; y++) {
    const uint8_t* row[kJpegMaxComponents] = {};
    for (int i = 0; i < f.count; i++) {
      const JpegComponent& c = f.components[i];
      // Rows are replicated the same way: with v = 1 and vMax = 2, output rows 4 and 5 both read
      // plane row 2.
      const uint8_t* src = c.plane.Data() + static_cast<int64_t>(y * c.v / f.vMax) * c.planeWidth;
      // A full-width component is read in place; its plane is at least w samples wide because the
      // MCU count was rounded up.
      if (c.h == f.hMax) {
        row[i] = src;
        continue;
      }
      // Each component spreads into its own w-byte slice, so all the row pointers stay valid
      // together in the pixel loops.
      uint8_t* wide = spread.MutableData() + static_cast<int64_t>(i) * w;
      const int32_t* m = map[i];
      for (int x = 0; x < w; x++) wide[x] = src[m[x]];
      row[i] = wide;
    }
    const uint8_t *r0 = row[0], *r1 = row[1], *r2 = row[2], *r3 = f.count > 3 ? row[3] : nullptr;
    switch (transform) {
      case kJpegRgb:
        for (int x = 0; x < w; x++, o += 4) {
          o[0] = r0[x];
          o[1] = r1[x];
          o[2] = r2[x];
          o[3] = 255;
        }
        break;
      // Samples are taken as inverted ink, 255 meaning none, so colour times k is already RGB: 200
      // with k = 128 gives 25727 / 255 = 100.
      case kJpegCmyk:
        for (int x = 0; x < w; x++, o += 4) {
          const uint32_t k = r3[x];
          o[0] = MulDiv255(r0[x], k);
          o[1] = MulDiv255(r1[x], k);
          o[2] = MulDiv255(r2[x], k);
          o[3] = 255;
        }
        break;
      case kJpegYcck:
        for (int x = 0; x < w; x++, o += 4) {
          uint8_t rgb[3];
          JpegYccToRgb(*t, s, r0[x], r1[x], r2[x], rgb);
          // k is not part of the colour transform and is used as stored. The converted values are
          // complemented first to reach the inverted form of the CMYK case: 55 becomes 200, and k
          // = 128 then gives 100.
          const uint32_t k = r3[x];
          o[0] = MulDiv255(255u - rgb[0], k);
          o[1] = MulDiv255(255u - rgb[1], k);
          o[2] = MulDiv255(255u - rgb[2], k);
          o[3] = 255;
        }
        break;
      default:
        for (int x = 0; x < w; x++, o += 4) {
          JpegYccToRgb(*t, s, r0[x], r1[x], r2[x], o);
          o[3] = 255;
        }
        break;
    }
  }
  return true;
}

}  // namespace zulvar
