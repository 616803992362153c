// Progressive (SOF2) decoding.
//
// Unlike the sequential decoder, the segments are walked in file order and
// each table segment takes effect where it stands: a DRI between two scans
// changes only the scans after it. Each scan adds to per-component
// coefficient buffers (16-bit, zigzag order, 128 bytes per block); after the
// last segment every block is dequantised and transformed once, so that any
// number of scans costs one IDCT per block. Blocks that no scan reached keep
// all-zero coefficients and come out mid-grey.
//
// Scan headers are checked strictly (a violation fails the decode); the
// entropy-coded data is not: a symbol that does not decode ends that block's
// band, and an interval whose bits are used up with no EOB run pending skips
// its remaining units.

#include "ZClasses/Image/ZJpegProgressive.h"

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
constexpr int kLastCoefficient = 63;
constexpr int kBlockBytes = 64 * sizeof(int16_t);
constexpr int64_t kMaxCoefficientBytes = 0x40000000;
constexpr int kScanHeaderFixed = 4;  // Ns, then Ss, Se and Ah/Al after the selectors

// v x 2^al kept in 16 bits; done unsigned so that no value overflows.
inline int16_t Shifted(uint32_t v, int al) { return static_cast<int16_t>(static_cast<uint16_t>(v << al)); }

// c + delta kept in 16 bits.
inline int16_t Add16(int16_t c, int delta) { return static_cast<int16_t>(static_cast<uint16_t>(c + delta)); }

struct Progressive {
  JpegFrame frame;
  JpegTables tables;
  ZByteArray coefficients[kJpegMaxComponents];
  // Per block, bit k set when coefficient k (zigzag) is non-zero: lets a
  // refinement EOB run visit only the coefficients it can change.
  ZByteArray nonZero[kJpegMaxComponents];
  int32_t blocksPerLine[kJpegMaxComponents] = {};
  int32_t blockRows[kJpegMaxComponents] = {};
  int32_t restartInterval = 0;
  int32_t scans = 0;
  bool processed = false;
};

// Refinement of the coefficients of mask (all non-zero) by one bit each.
void RefineNonZero(JpegBitReader* reader, int16_t* block, uint64_t mask, int al);

struct ScanComponent {
  int index;  // into the frame's components
  int td;
  int ta;
};

bool AllocateCoefficients(Progressive* p) {
  JpegFrame& f = p->frame;
  for (int c = 0; c < f.count; c++) {
    p->blocksPerLine[c] = f.mcusX * f.components[c].h;
    p->blockRows[c] = f.mcusY * f.components[c].v;
    const int64_t bytes = static_cast<int64_t>(p->blocksPerLine[c]) * p->blockRows[c] * kBlockBytes;
    if (bytes <= 0 || bytes > kMaxCoefficientBytes || bytes > ZByteArray::kMaxSize) return false;
    const int64_t maskBytes = bytes / kBlockBytes * static_cast<int64_t>(sizeof(uint64_t));
    if (!p->coefficients[c].Allocate(static_cast<int>(bytes)) || !p->nonZero[c].Allocate(static_cast<int>(maskBytes))) {
      return false;
    }
    memset(p->coefficients[c].MutableData(), 0, static_cast<size_t>(bytes));
    memset(p->nonZero[c].MutableData(), 0, static_cast<size_t>(maskBytes));
  }
  return true;
}

inline uint32_t BitOffset(const int32_t* offsets, int64_t i) {
  const uint64_t bits = static_cast<uint64_t>(offsets[i]) * 8;
  return bits > JpegBitReader::kAllBits ? JpegBitReader::kAllBits : static_cast<uint32_t>(bits);
}

// One SOS segment; false when its header breaks the rules (the decode fails).
bool DecodeScan(Progressive* p, const JpegSegment& sos) {
  JpegFrame& f = p->frame;
  const JpegTables& t = p->tables;
  if (++p->scans > kJpegMaxScans) return false;
  const uint8_t* d = sos.data.Data();
  const int size = sos.data.Size();
  if (size == 0) return false;
  const int ns = d[0];
  if (ns < 1 || ns > f.count || size < 2 * ns + kScanHeaderFixed) return false;
  ScanComponent sc[kJpegMaxComponents];
  for (int i = 0; i < ns; i++) {
    int index = -1;
    for (int c = 0; c < f.count && index < 0; c++) {
      if (f.components[c].id == d[1 + 2 * i]) index = c;
    }
    if (index < 0) return false;
    sc[i] = {index, d[2 + 2 * i] >> 4, d[2 + 2 * i] & 15};
    if (sc[i].td >= kJpegTables || sc[i].ta >= kJpegTables) return false;
  }
  const int ss = d[2 * ns + 1], se = d[2 * ns + 2], ah = d[2 * ns + 3] >> 4, al = d[2 * ns + 3] & 15;
  if (ss > kLastCoefficient || se > kLastCoefficient || ss > se) return false;
  if (ss == 0 && se != 0) return false;  // DC and AC never share a scan
  if (ss > 0 && ns != 1) return false;   // an AC scan holds one component
  if (ah > kJpegMaxApprox || al > kJpegMaxApprox) return false;
  for (int i = 0; i < ns; i++) {
    // A DC refinement reads no symbol, yet its table must exist.
    if (ss == 0 && (!t.dcPresent[sc[i].td] || !t.dc[sc[i].td].valid)) return false;
    if (se != 0 && (!t.acPresent[sc[i].ta] || !t.ac[sc[i].ta].valid)) return false;
  }
  p->processed = true;
  if (sos.scanData.Size() == 0) return true;

  ZByteArray unstuffed, offsetBytes;
  const int intervals = JpegUnstuffScan(sos.scanData.Data(), sos.scanData.Size(), &unstuffed, &offsetBytes);
  if (intervals <= 0) return false;
  const int32_t* offsets = reinterpret_cast<const int32_t*>(offsetBytes.Data());
  JpegBitReader reader;
  reader.Init(unstuffed);
  reader.SetOrder(0);

  const bool single = ns == 1;
  int64_t blocksWide = 0;
  int64_t total;
  if (single) {
    const JpegComponent& c = f.components[sc[0].index];
    const int64_t sampleWidth = (static_cast<int64_t>(f.width) * c.h + f.hMax - 1) / f.hMax;
    const int64_t sampleHeight = (static_cast<int64_t>(f.height) * c.v + f.vMax - 1) / f.vMax;
    blocksWide = (sampleWidth + 7) / 8;
    total = blocksWide * ((sampleHeight + 7) / 8);
  } else {
    total = static_cast<int64_t>(f.mcusX) * f.mcusY;
  }
  const int64_t perInterval = p->restartInterval > 0 ? p->restartInterval : total;
  const bool dc = ss == 0;
  const uint64_t band = (~uint64_t{0} >> (kLastCoefficient - se)) & (~uint64_t{0} << ss);
  int64_t unit = 0;
  for (int64_t k = 0; unit < total; k++) {
    // Intervals past the last restart marker hold no bits, and each starts
    // without an EOB run: nothing in the rest of the scan changes a block.
    if (k >= intervals) break;
    const int64_t a = k, b = k + 1;
    reader.SetLimit(JpegBitReader::kAllBits);
    reader.SetPosition(BitOffset(offsets, a));
    reader.SetLimit(BitOffset(offsets, b));
    int32_t eobRun = 0;
    int32_t predictors[kJpegMaxComponents] = {};
    const int64_t end = total - unit > perInterval ? unit + perInterval : total;
    for (; unit < end; unit++) {
      if (reader.AtEnd() && eobRun == 0) {
        unit = end;
        break;
      }
      if (!dc && eobRun > 0) {
        // A run of blocks that end at once, taken together: a first scan
        // leaves them as they are, a refinement only corrects their
        // non-zero coefficients (and past the end of the bits not even
        // those). An AC scan has one component.
        const int64_t n = eobRun < end - unit ? eobRun : end - unit;
        if (ah != 0 && !reader.AtEnd()) {
          const int ci = sc[0].index;
          int16_t* base = reinterpret_cast<int16_t*>(p->coefficients[ci].MutableData());
          const uint64_t* masks = reinterpret_cast<const uint64_t*>(p->nonZero[ci].Data());
          int64_t x = unit % blocksWide, y = unit / blocksWide;
          for (int64_t u = 0; u < n; u++) {
            const int64_t index = y * p->blocksPerLine[ci] + x;
            const uint64_t m = masks[index] & band;
            if (m != 0) RefineNonZero(&reader, base + index * 64, m, al);
            if (++x == blocksWide) {
              x = 0;
              y++;
            }
          }
        }
        eobRun -= static_cast<int32_t>(n);
        unit += n - 1;  // the loop adds the last one
        continue;
      }
      for (int i = 0; i < ns; i++) {
        const int ci = sc[i].index;
        const JpegComponent& comp = f.components[ci];
        const int rows = single ? 1 : comp.v, cols = single ? 1 : comp.h;
        const int64_t bx0 = single ? unit % blocksWide : (unit % f.mcusX) * comp.h;
        const int64_t by0 = single ? unit / blocksWide : (unit / f.mcusX) * comp.v;
        int16_t* base = reinterpret_cast<int16_t*>(p->coefficients[ci].MutableData());
        uint64_t* masks = reinterpret_cast<uint64_t*>(p->nonZero[ci].MutableData());
        for (int r = 0; r < rows; r++) {
          for (int cc = 0; cc < cols; cc++) {
            const int64_t index = (by0 + r) * p->blocksPerLine[ci] + bx0 + cc;
            int16_t* block = base + index * 64;
            if (dc && ah == 0) {
              JpegDecodeDcFirst(&reader, t.dc[sc[i].td], block, al, &predictors[i]);
            } else if (dc) {
              uint8_t bit = 0;
              if (reader.ReadBit(&bit) && bit != 0) block[0] = static_cast<int16_t>(block[0] | (1 << al));
            } else if (ah == 0) {
              JpegDecodeAcFirst(&reader, t.ac[sc[i].ta], block, ss, se, al, &eobRun, &masks[index]);
            } else {
              JpegDecodeAcRefine(&reader, t.ac[sc[i].ta], block, ss, se, al, &eobRun, &masks[index]);
            }
          }
        }
      }
    }
  }
  reader.Release();
  return true;
}

// Dequantise, transform and store every block of every component.
bool Finish(Progressive* p, const uint8_t* range) {
  JpegFrame& f = p->frame;
  for (int c = 0; c < f.count; c++) {
    if (!p->tables.quantDefined[f.components[c].tq]) return false;
  }
  if (!JpegAllocatePlanes(&f)) return false;
  alignas(16) int16_t natural[64];
  for (int c = 0; c < f.count; c++) {
    JpegComponent& comp = f.components[c];
    const int16_t* q = p->tables.quant[comp.tq];
    const int16_t* coefficients = reinterpret_cast<const int16_t*>(p->coefficients[c].Data());
    for (int64_t by = 0; by < p->blockRows[c]; by++) {
      for (int64_t bx = 0; bx < p->blocksPerLine[c]; bx++) {
        const int16_t* z = coefficients + (by * p->blocksPerLine[c] + bx) * 64;
        bool ac = false;
        for (int i = 1; i < 64 && !ac; i++) ac = z[i] != 0;
        if (!ac && z[0] == 0) continue;  // the plane already holds 128
        uint8_t* at = comp.plane.MutableData() + by * 8 * comp.planeWidth + bx * 8;
        const int16_t dc = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(z[0] * q[0])));
        if (!ac) {
          // DC only: both IDCT passes reduce to one flat value.
          const uint8_t v = range[kJpegRangeIdctView + (((dc * 4 + 16) >> 5) & 1023)];
          for (int i = 0; i < 8; i++) memset(at + static_cast<int64_t>(i) * comp.planeWidth, v, 8);
          continue;
        }
        for (int i = 0; i < 64; i++) {
          natural[kJpegZigzagToNatural[i]] =
              static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(z[i] * q[i])));
        }
        JpegIdct(natural, at, comp.planeWidth, range);
      }
    }
    p->coefficients[c] = ZByteArray();  // its planes are all that is left to read
    p->nonZero[c] = ZByteArray();
  }
  return true;
}

}  // namespace

void JpegDecodeAcFirst(JpegBitReader* reader, const JpegHuffmanTable& ac, int16_t* block, int ss, int se, int al,
                       int32_t* eobRun, uint64_t* nonZero) {
  uint64_t unused = 0;
  if (nonZero == nullptr) nonZero = &unused;
  if (*eobRun > 0) {
    (*eobRun)--;
    return;
  }
  for (int k = ss; k <= se;) {
    uint8_t rs = 0;
    if (!JpegHuffmanDecode(ac, reader, &rs)) return;
    const int r = rs >> 4, s = rs & 15;
    if (s == 0) {
      if (r < 15) {
        *eobRun = (1 << r) - 1 + static_cast<int32_t>(JpegReceiveBits(reader, r));
        return;
      }
      k += 16;  // sixteen zeros
      continue;
    }
    k += r;
    if (k > se) return;
    const int v = JpegExtend(static_cast<int>(JpegReceiveBits(reader, s)), s);
    block[k] = Shifted(static_cast<uint32_t>(v), al);
    // A hostile file may overwrite a coefficient: the mask follows it.
    *nonZero = block[k] != 0 ? *nonZero | uint64_t{1} << k : *nonZero & ~(uint64_t{1} << k);
    k++;
  }
}

namespace {

void RefineNonZero(JpegBitReader* reader, int16_t* block, uint64_t mask, int al) {
  const int p1 = 1 << al;
  while (mask != 0) {
    int16_t* c = &block[__builtin_ctzll(mask)];
    mask &= mask - 1;
    if (JpegReceiveBits(reader, 1) != 0 && (*c & p1) == 0) *c = Add16(*c, *c >= 0 ? p1 : -p1);
  }
}

}  // namespace

// nonZero: the block's mask of non-zero coefficients, kept up to date; null
// when there is none (every coefficient of the band is then looked at).
void JpegDecodeAcRefine(JpegBitReader* reader, const JpegHuffmanTable& ac, int16_t* block, int ss, int se, int al,
                        int32_t* eobRun, uint64_t* nonZero) {
  const int p1 = 1 << al, m1 = -p1;
  // A coefficient already non-zero takes one correction bit.
  auto refine = [&](int16_t* c) {
    if (JpegReceiveBits(reader, 1) != 0 && (*c & p1) == 0) *c = Add16(*c, *c >= 0 ? p1 : m1);
  };
  if (*eobRun > 0) {
    (*eobRun)--;
    // Past the end every correction bit reads as 0 and changes nothing.
    if (reader->AtEnd()) return;
    if (nonZero != nullptr) {
      RefineNonZero(reader, block, *nonZero & (~uint64_t{0} >> (kLastCoefficient - se)) & (~uint64_t{0} << ss), al);
      return;
    }
    for (int k = ss; k <= se; k++) {
      if (block[k] != 0) refine(&block[k]);
    }
    return;
  }
  for (int k = ss; k <= se;) {
    uint8_t rs = 0;
    if (!JpegHuffmanDecode(ac, reader, &rs)) return;
    int r = rs >> 4;
    const int s = rs & 15;
    bool hasValue = false;
    int value = 0;
    if (s != 0) {
      // Only 1 is a valid size here; any other is read as 1.
      value = JpegReceiveBits(reader, 1) != 0 ? p1 : m1;
      hasValue = true;
    } else if (r < 15) {
      *eobRun = (1 << r) - 1 + static_cast<int32_t>(JpegReceiveBits(reader, r));
      r = 64;  // more than any band: the walk refines up to se and stops
    }
    for (; k <= se; k++) {
      int16_t* c = &block[k];
      if (*c != 0) {
        refine(c);
      } else if (r == 0) {
        if (hasValue) {
          *c = static_cast<int16_t>(value);
          if (nonZero != nullptr) *nonZero |= uint64_t{1} << k;
        }
        k++;
        break;
      } else {
        r--;
      }
    }
  }
}

uint32_t JpegReceiveBits(JpegBitReader* reader, int n) {
  if (n <= 0) return 0;
  if (n <= 16 && reader->Remaining() >= static_cast<uint32_t>(n)) {
    // The n bits lie before the limit; Peek16's bits after them are unused.
    const uint32_t v = reader->Peek16() >> (16 - n);
    reader->Advance(static_cast<uint32_t>(n));
    return v;
  }
  BitAccumulator acc;
  if (reader->ReadBits(n, &acc)) return acc.value;
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    uint8_t bit = 0;
    if (!reader->ReadBit(&bit)) bit = 0;
    v = v << 1 | bit;
  }
  return v;
}

void JpegDecodeDcFirst(JpegBitReader* reader, const JpegHuffmanTable& dc, int16_t* block, int al, int32_t* predictor) {
  uint8_t s = 0;
  if (!JpegHuffmanDecode(dc, reader, &s) || s > kMaxDcCategory) return;
  const int diff = s != 0 ? JpegExtend(static_cast<int>(JpegReceiveBits(reader, s)), s) : 0;
  // The predictor of a hostile file grows without bound: it wraps.
  const uint32_t sum = static_cast<uint32_t>(*predictor) + static_cast<uint32_t>(diff);
  *predictor = static_cast<int32_t>(sum);
  block[0] = Shifted(sum, al);
}

bool ZJpegFile::DecodeProgressive(ZByteArray& out) const {
  out = ZByteArray();
  if (!loaded || width == 0 || height == 0 || precision != 8) return false;
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (pixels > kMaxDecodePixels || pixels * 4 > kMaxDecodeBytes) return false;
  if (numComponents != 1 && numComponents != 3) return false;
  const JpegSegment* sof = FindSegment(sofMarker);
  const uint8_t* range = JpegRangeLimitTable();
  if (sof == nullptr || range == nullptr) return false;
  void* raw = ZAlloc(sizeof(Progressive));
  if (raw == nullptr) return false;
  Progressive* p = new (raw) Progressive();
  memset(&p->tables.quant, 0, sizeof(p->tables.quant));
  memset(p->tables.quantDefined, 0, sizeof(p->tables.quantDefined));
  memset(p->tables.dcPresent, 0, sizeof(p->tables.dcPresent));
  memset(p->tables.acPresent, 0, sizeof(p->tables.acPresent));
  bool ok = JpegReadFrame(*this, sof->data, &p->frame) && AllocateCoefficients(p);
  for (int i = 0; ok && i < segmentCount; i++) {
    const JpegSegment& s = segments[i];
    switch (s.marker) {
      case kDqt: ok = JpegReadDqt(s.data, &p->tables); break;
      case kDht: ok = JpegReadDht(s.data, &p->tables); break;
      case kDri:
        if (s.data.Size() >= 2) p->restartInterval = JpegReadDri(s.data);
        break;
      case kSos: ok = DecodeScan(p, s); break;
      default: break;
    }
  }
  ok = ok && p->processed && Finish(p, range) &&
       JpegPlanesToRgba(p->frame, JpegChooseTransform(*this, p->frame), out);
  if (!ok) out = ZByteArray();
  p->~Progressive();
  ZFree(raw);
  return ok;
}

}  // namespace zulvar
