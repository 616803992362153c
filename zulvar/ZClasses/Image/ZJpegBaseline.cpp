// Huffman sequential (SOF0, SOF1) decoding of the first scan.
//
// All DQT segments of the file are read first, then all DHT segments (a
// table defined after the scan still replaces an earlier one), then the first
// DRI. Restart markers only mark where each interval's bits begin. An error
// inside the entropy-coded data ends decoding without failing it: the blocks
// not reached keep the mid-grey 128 their planes start with.
//
// A scan of one component is non-interleaved: its blocks come in raster
// order over the component's own block grid, not in the MCU order of an
// interleaved scan (which differs as soon as H or V is above 1).

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Image/ZJpegDecoder.h"
#include "ZClasses/Image/ZJpegFile.h"
#include "ZClasses/Image/ZJpegIdct.h"

namespace zulvar {

namespace {

constexpr uint8_t kDqt = 0xDB, kDht = 0xC4, kDri = 0xDD, kSos = 0xDA;
constexpr int kMaxDcCategory = 11;

// The bits of one restart interval, read through a 64-bit window. It gives
// what JpegBitReader and JpegHuffmanDecode give over the same byte-aligned
// interval (the tables are valid canonical codes, so the lookahead and the
// bit-by-bit search agree), with a refill every few bytes instead of a
// bounds check per read.
class IntervalBits {
 public:
  void Start(const uint8_t* begin, const uint8_t* stop) {
    p = begin;
    end = stop;
    window = 0;
    count = 0;
    Fill();
  }

  bool Decode(const JpegHuffmanTable& t, uint8_t* symbol) {
    if (count < 16) Fill();
    const uint32_t look = static_cast<uint32_t>(window >> 56);
    const int length = t.lookLength[look];
    if (length != 0 && length <= count) {
      Consume(length);
      *symbol = t.lookSymbol[look];
      return true;
    }
    const uint32_t bits = static_cast<uint32_t>(window >> 48);
    for (int n = 1; n <= 16 && n <= count; n++) {
      const uint32_t code = bits >> (16 - n);
      if (t.valPtr[n] != 0 && code >= t.minCode[n] && code <= t.maxCode[n]) {
        const uint32_t index = t.valPtr[n] - 1u + (code - t.minCode[n]);
        if (index >= static_cast<uint32_t>(t.count)) return false;
        Consume(n);
        *symbol = t.entries[index].symbol;
        return true;
      }
    }
    return false;
  }

  // The next n (1..16) bits as an unsigned value; false when fewer remain.
  bool Receive(int n, int* value) {
    if (count < n) {
      Fill();
      if (count < n) return false;
    }
    *value = static_cast<int>(window >> (64 - n));
    Consume(n);
    return true;
  }

 private:
  void Fill() {
    while (count <= 56 && p < end) {
      window |= static_cast<uint64_t>(*p++) << (56 - count);
      count += 8;
    }
  }
  void Consume(int n) {
    window <<= n;
    count -= n;
  }

  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  uint64_t window = 0;  // the next bits, most significant first; zeros past the interval
  int count = 0;        // bits of the interval in the window
};

// Coefficient x quantiser, both signed 16-bit, kept in 16 bits.
inline int16_t Dequantise(int coefficient, int16_t q) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(coefficient * q)));
}

// One block into `block` (natural order, dequantised; zeroed by the caller);
// *acSeen tells whether any AC coefficient was stored. False when the
// entropy-coded data ends or breaks inside the block.
inline bool DecodeBlock(IntervalBits& br, const JpegHuffmanTable& dc, const JpegHuffmanTable& ac,
                        uint32_t* predictor, const int16_t* q, int16_t* block, bool* acSeen) {
  uint8_t s = 0;
  if (!br.Decode(dc, &s) || s > kMaxDcCategory) return false;
  int diff = 0;
  if (s != 0) {
    int bits = 0;
    if (!br.Receive(s, &bits)) return false;
    diff = JpegExtend(bits, s);
  }
  *predictor += static_cast<uint32_t>(diff);
  block[0] = Dequantise(static_cast<int16_t>(static_cast<uint16_t>(*predictor)), q[0]);
  for (int k = 1; k < 64;) {
    uint8_t rs = 0;
    if (!br.Decode(ac, &rs)) return false;
    const int r = rs >> 4, size = rs & 15;
    if (size != 0) {
      k += r;
      if (k > 63) break;
      int bits = 0;
      if (!br.Receive(size, &bits)) return false;
      block[kJpegZigzagToNatural[k]] = Dequantise(JpegExtend(bits, size), q[k]);
      *acSeen = true;
      k++;
    } else if (r < 15) {
      break;  // EOB
    } else {
      k += 16;  // ZRL
    }
  }
  return true;
}

struct Decoder {
  JpegFrame frame;
  JpegTables tables;
};

bool ReadTables(const ZJpegFile& file, JpegTables* t, int* restartInterval) {
  for (int i = 0; i < file.SegmentCount(); i++) {
    if (file.Segment(i).marker == kDqt && !JpegReadDqt(file.Segment(i).data, t)) return false;
  }
  for (int i = 0; i < file.SegmentCount(); i++) {
    if (file.Segment(i).marker == kDht && !JpegReadDht(file.Segment(i).data, t)) return false;
  }
  const JpegSegment* dri = file.FindSegment(kDri);
  *restartInterval = dri != nullptr ? JpegReadDri(dri->data) : 0;
  return true;
}

// The scan header of the first SOS: every frame component named, its tables
// chosen and present.
bool ReadScanHeader(const ZJpegFile& file, JpegFrame* f, const JpegTables& t) {
  const JpegSegment* sos = file.FindSegment(kSos);
  if (sos == nullptr || sos->data.Size() == 0) return false;
  const uint8_t* d = sos->data.Data();
  const int ns = d[0];
  if (ns != f->count || sos->data.Size() < 2 * ns + 4) return false;
  for (int i = 0; i < ns; i++) {
    for (int c = 0; c < f->count; c++) {
      if (f->components[c].id == d[1 + 2 * i]) {
        f->components[c].td = d[2 + 2 * i] >> 4;
        f->components[c].ta = d[2 + 2 * i] & 15;
      }
    }
  }
  for (int c = 0; c < f->count; c++) {
    const JpegComponent& k = f->components[c];
    if (!t.quantDefined[k.tq] || k.td > 3 || k.ta > 3) return false;
    if (!t.dcPresent[k.td] || !t.dc[k.td].valid || !t.acPresent[k.ta] || !t.ac[k.ta].valid) return false;
  }
  return true;
}

// Decodes every unit of the scan into the planes; stops at the first block
// that does not decode.
void DecodeScan(Decoder& d, const ZByteArray& scan, int restartInterval, int intervals, const int32_t* offsets,
                const uint8_t* range) {
  JpegFrame& f = d.frame;
  const bool single = f.count == 1;
  // One component: raster order over its own blocks (the whole frame's).
  const int64_t blocksWide = (f.width + 7) / 8, blocksHigh = (f.height + 7) / 8;
  const int64_t total = single ? blocksWide * blocksHigh : static_cast<int64_t>(f.mcusX) * f.mcusY;
  const int64_t perInterval = restartInterval > 0 ? restartInterval : total;
  IntervalBits br;
  alignas(16) int16_t block[64];
  memset(block, 0, sizeof(block));
  int64_t unit = 0;
  for (int64_t k = 0; unit < total; k++) {
    const int64_t a = k < intervals ? k : intervals, b = k + 1 < intervals ? k + 1 : intervals;
    // Offsets come from JpegUnstuffScan: ascending, within the data.
    br.Start(scan.Data() + offsets[a], scan.Data() + offsets[b]);
    for (int c = 0; c < f.count; c++) f.components[c].predictor = 0;
    const int64_t end = unit + perInterval < total ? unit + perInterval : total;
    for (; unit < end; unit++) {
      for (int c = 0; c < f.count; c++) {
        JpegComponent& comp = f.components[c];
        const JpegHuffmanTable& dc = d.tables.dc[comp.td];
        const JpegHuffmanTable& ac = d.tables.ac[comp.ta];
        const int16_t* q = d.tables.quant[comp.tq];
        const int rows = single ? 1 : comp.v, cols = single ? 1 : comp.h;
        const int64_t bx0 = single ? unit % blocksWide : (unit % f.mcusX) * comp.h;
        const int64_t by0 = single ? unit / blocksWide : (unit / f.mcusX) * comp.v;
        for (int r = 0; r < rows; r++) {
          for (int cc = 0; cc < cols; cc++) {
            bool acSeen = false;
            if (!DecodeBlock(br, dc, ac, &comp.predictor, q, block, &acSeen)) return;
            uint8_t* at = comp.plane.MutableData() + ((by0 + r) * 8) * comp.planeWidth + (bx0 + cc) * 8;
            if (acSeen) {
              JpegIdct(block, at, comp.planeWidth, range);
              memset(block, 0, sizeof(block));
            } else {
              // DC only: both passes reduce to one flat value.
              const uint8_t v = range[kJpegRangeIdctView + (((block[0] * 4 + 16) >> 5) & 1023)];
              for (int i = 0; i < 8; i++) memset(at + static_cast<int64_t>(i) * comp.planeWidth, v, 8);
              block[0] = 0;
            }
          }
        }
      }
    }
  }
}

}  // namespace

bool JpegDecodeBaseline(const ZJpegFile& file, ZByteArray& out) {
  out = ZByteArray();
  const JpegSegment* sof = file.FindSegment(file.SofMarker());
  if (sof == nullptr) return false;
  void* raw = ZAlloc(sizeof(Decoder));
  if (raw == nullptr) return false;
  Decoder* d = new (raw) Decoder();
  memset(d->tables.quant, 0, sizeof(d->tables.quant));
  memset(d->tables.quantDefined, 0, sizeof(d->tables.quantDefined));
  memset(d->tables.dcPresent, 0, sizeof(d->tables.dcPresent));
  memset(d->tables.acPresent, 0, sizeof(d->tables.acPresent));
  bool ok = false;
  int restartInterval = 0;
  ZByteArray unstuffed, offsets;
  const uint8_t* range = JpegRangeLimitTable();
  if (range != nullptr && JpegReadFrame(file, sof->data, &d->frame) && ReadTables(file, &d->tables, &restartInterval) &&
      ReadScanHeader(file, &d->frame, d->tables) && JpegAllocatePlanes(&d->frame)) {
    const ZByteArray& scan = file.FirstScanData();
    const int intervals = JpegUnstuffScan(scan.Data(), scan.Size(), &unstuffed, &offsets);
    if (intervals > 0) {
      DecodeScan(*d, unstuffed, restartInterval, intervals, reinterpret_cast<const int32_t*>(offsets.Data()), range);
      ok = JpegPlanesToRgba(d->frame, JpegChooseTransform(file, d->frame), out);
    }
  }
  d->~Decoder();
  ZFree(raw);
  return ok;
}

}  // namespace zulvar
