// JPEG marker-segment parsing, serialising and the decode entry.
//
// Every length read from the file is checked against the bytes left before
// it is used; segment and scan bytes are copied, so the object never points
// into the caller's buffer.

#include "ZClasses/Image/ZJpegFile.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Image/ZJpegDecoder.h"

namespace zulvar {

namespace {

// Splits a JPEG byte stream into a table of owned segments, writes that table back as a file, and
// picks the pixel decoder. Parse walks the markers, gets room from GrowSegments, passes frame
// headers to ReadFrameHeader and uses ScanEnd to find where entropy-coded bytes stop. Its errors
// go through Fail, which empties the object, so a failed parse leaves just the code and message.
// Serialize and DecodeRgba work from the stored segments and need a successful Parse first. The
// table is raw memory in which exactly the first segmentCount slots hold constructed objects.
constexpr uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA;
constexpr uint8_t kSof0 = 0xC0, kSof1 = 0xC1, kSof2 = 0xC2;
constexpr uint8_t kRst0 = 0xD0, kRst7 = 0xD7;
constexpr int kMinFile = 4;
constexpr int kFirstSegmentCapacity = 8;
constexpr int kMaxSegmentData = 0xFFFD;  // a 16-bit length counts its own 2 bytes
constexpr int64_t kMaxSerialized = 0x40000000;

inline bool IsRst(uint8_t b) { return b >= kRst0 && b <= kRst7; }
inline bool IsFrameHeader(uint8_t m) { return m == kSof0 || m == kSof1 || m == kSof2; }

// Where the entropy-coded bytes that start at `from` end: at the first 0xFF
// followed by anything but a stuffed 0x00 or an RST marker. A 0xFF that is
// the file's last byte still belongs to the scan.
int ScanEnd(const uint8_t* data, int size, int from) {
  int i = from;
  while (i < size) {
    const uint8_t* ff = static_cast<const uint8_t*>(memchr(data + i, 0xFF, static_cast<size_t>(size - i)));
    if (ff == nullptr) return size;
    i = static_cast<int>(ff - data);
    if (i + 1 >= size) return size;
    const uint8_t next = data[i + 1];
    if (next != 0x00 && !IsRst(next)) return i;
    // Both bytes of the pair are consumed, so the second is not examined as data.
    i += 2;
  }
  return size;
}

}  // namespace

// The table fields are set before the body runs because Clear walks and frees whatever they
// describe.
ZJpegFile::ZJpegFile() : segments(nullptr), segmentCount(0), segmentCapacity(0) { Clear(); }

ZJpegFile::~ZJpegFile() {
  Clear();
  firstScanData.Release();
}

void ZJpegFile::Clear() {
  width = height = 0;
  precision = numComponents = sofMarker = 0;
  // The slots were built with placement new, so their destructors must run by hand before the raw
  // block is freed.
  for (int i = 0; i < segmentCount; i++) segments[i].~JpegSegment();
  if (segments != nullptr) ZFree(segments);
  segments = nullptr;
  segmentCount = segmentCapacity = 0;
  firstScanData = ZByteArray();
  loaded = false;
  ClearError();
}

// Clear also resets the error, so SetError has to come after it. The segment table is gone on
// return: callers must not touch a segment reference afterwards.
bool ZJpegFile::Fail(int code, const char* message) {
  Clear();
  SetError(code, message);
  return false;
}

// Makes room for one more segment, doubling from 8. On a failed allocation the old table is
// untouched. At kMaxSegments the capacity can no longer rise, so Parse must reject a further
// segment before calling this. Pointers to segments do not survive a growth.
bool ZJpegFile::GrowSegments() {
  if (segmentCount < segmentCapacity) return true;
  int64_t capacity = segmentCapacity == 0 ? kFirstSegmentCapacity : segmentCapacity * 2LL;
  if (capacity > kMaxSegments) capacity = kMaxSegments;
  void* raw = ZAlloc(static_cast<size_t>(capacity) * sizeof(JpegSegment));
  if (raw == nullptr) return false;
  JpegSegment* table = static_cast<JpegSegment*>(raw);
  for (int i = 0; i < segmentCount; i++) {
    new (&table[i]) JpegSegment{};
    table[i].marker = segments[i].marker;
    // Swapping with the fresh empty arrays hands the contents over, so the old slot can be
    // destroyed straight away.
    table[i].data.Swap(segments[i].data);
    table[i].scanData.Swap(segments[i].scanData);
    segments[i].~JpegSegment();
  }
  if (segments != nullptr) ZFree(segments);
  segments = table;
  segmentCapacity = static_cast<int32_t>(capacity);
  return true;
}

// Frame header: P, Y, X, Nf, then 3 bytes per component (read by the
// decoders).
bool ZJpegFile::ReadFrameHeader(const JpegSegment& sof) {
  // A nonzero sofMarker doubles as the flag that a frame header has been accepted, which is why it
  // is reset in Clear.
  if (sofMarker != 0) return Fail(kImageMalformed, "duplicate SOF in stream");
  const uint8_t* d = sof.data.Data();
  const int n = sof.data.Size();
  if (n < 6) return Fail(kImageMalformed, "SOF too short");
  const uint8_t p = d[0];
  // Height precedes width in the segment. Bytes 01 2C give 1 << 8 | 0x2C = 300.
  const uint16_t y = static_cast<uint16_t>(d[1] << 8 | d[2]);
  const uint16_t x = static_cast<uint16_t>(d[3] << 8 | d[4]);
  const uint8_t nf = d[5];
  // 12-bit frames parse and serialize, but DecodeRgba refuses them.
  if (p != 8 && p != 12) return Fail(kImageLimit, "SOF precision must be 8 or 12");
  if (x == 0 || y == 0) return Fail(kImageMalformed, "SOF width/height cannot be 0");
  if (nf != 1 && nf != 3 && nf != 4) return Fail(kImageLimit, "SOF numComponents must be 1/3/4");
  // Three components need 6 + 9 = 15 bytes; longer data is accepted.
  if (n < 6 + 3 * nf) return Fail(kImageMalformed, "SOF data truncated (need 6 + 3*nc byte)");
  width = x;
  height = y;
  precision = p;
  numComponents = nf;
  sofMarker = sof.marker;
  return true;
}

bool ZJpegFile::Parse(const uint8_t* data, int size) {
  Clear();
  if (data == nullptr || size < kMinFile) return Fail(kImageTruncated, "JPEG too small");
  if (size > kImageMaxInput) return Fail(kImageLimit, "JPEG file exceeds 1GB limit");
  if (data[0] != 0xFF || data[1] != kSoi) return Fail(kImageBadFormat, "not a JPEG (missing SOI 0xFFD8)");
  bool sawScan = false, sawEoi = false;
  int at = 2;
  while (at < size) {
    if (data[at] != 0xFF) return Fail(kImageMalformed, "expected 0xFF marker prefix");
    while (at < size && data[at] == 0xFF) at++;  // the prefix and any fill
    // Trailing 0xFF bytes with no marker code are tolerated once a scan has been read, since EOI
    // is optional.
    if (at >= size) {
      if (sawScan) break;
      return Fail(kImageMalformed, "marker truncated");
    }
    const uint8_t marker = data[at++];
    if (marker == kSoi) return Fail(kImageMalformed, "duplicate SOI in stream");
    if (marker == kEoi) {
      sawEoi = true;
      break;
    }
    // Restart markers carry no length field, so the length read below must not run for them.
    if (IsRst(marker)) continue;
    if (size - at < 2) return Fail(kImageMalformed, "marker length truncated");
    const int length = data[at] << 8 | data[at + 1];
    if (length < 2) return Fail(kImageMalformed, "marker length < 2");
    // Comparing against the bytes left, instead of adding length to at, cannot overflow. The check
    // above ensures that size - at - 2 is not negative.
    if (length - 2 > size - at - 2) return Fail(kImageMalformed, "marker data truncated");
    if (segmentCount >= kMaxSegments) return Fail(kImageLimit, "too many segments (> 65536)");
    if (!GrowSegments()) return Fail(kImageNoMemory, "alloc failed");
    JpegSegment* s = new (&segments[segmentCount]) JpegSegment{};
    // Counted as soon as it is constructed, so that a Fail further down destroys this segment too.
    segmentCount++;
    s->marker = marker;
    if (length > 2) {
      s->data = ZByteArray(data + at + 2, length - 2);
      // A size that differs from the request is how a failed copy shows itself here.
      if (s->data.Size() != length - 2) return Fail(kImageNoMemory, "alloc failed for segment data");
    }
    // The length includes its own two bytes: for 17, 15 bytes were copied from at + 2 and at moves
    // on 17 to the next marker or scan byte.
    at += length;
    // On false, Fail has already run and s points into freed memory, so return at once.
    if (IsFrameHeader(marker) && !ReadFrameHeader(*s)) return false;
    if (marker == kSos) {
      const int end = ScanEnd(data, size, at);
      if (end > at) {
        s->scanData = ZByteArray(data + at, end - at);
        if (s->scanData.Size() != end - at) return Fail(kImageNoMemory, "alloc failed for scan data");
      }
      if (!sawScan) firstScanData = s->scanData;
      sawScan = true;
      at = end;
    }
  }
  // SOI directly followed by EOI still loads, with no segments; a file holding nothing but restart
  // markers after SOI does not.
  if (!sawEoi && !sawScan && segmentCount == 0) return Fail(kImageMalformed, "no segments parsed");
  loaded = true;
  return true;
}

// Sizes everything in a first pass, then writes exactly that many bytes, so the two loops must
// agree on what each segment takes.
ZByteArray ZJpegFile::Serialize() {
  if (!loaded || segmentCount == 0) return {};
  // Two bytes each for SOI and EOI; the 4 added per segment are the 0xFF, the marker and the
  // length field.
  int64_t total = 4;
  for (int i = 0; i < segmentCount; i++) {
    // Parse cannot produce such a segment, but a caller can through the non-const FindSegment.
    // 0xFFFD + 2 is 0xFFFF, the largest length the field can hold.
    if (segments[i].data.Size() > kMaxSegmentData) return {};
    total += 4 + segments[i].data.Size() + segments[i].scanData.Size();
  }
  if (total > kMaxSerialized) return {};
  ZByteArray out;
  if (!out.Allocate(static_cast<int>(total))) return {};
  uint8_t* o = out.MutableData();
  *o++ = 0xFF;
  *o++ = kSoi;
  for (int i = 0; i < segmentCount; i++) {
    const JpegSegment& s = segments[i];
    const int length = s.data.Size() + 2;
    *o++ = 0xFF;
    *o++ = s.marker;
    *o++ = static_cast<uint8_t>(length >> 8);
    *o++ = static_cast<uint8_t>(length);
    // Skipping empty arrays keeps a possible null pointer out of memcpy.
    if (s.data.Size() > 0) memcpy(o, s.data.Data(), static_cast<size_t>(s.data.Size()));
    o += s.data.Size();
    if (s.scanData.Size() > 0) memcpy(o, s.scanData.Data(), static_cast<size_t>(s.scanData.Size()));
    o += s.scanData.Size();
  }
  *o++ = 0xFF;
  *o++ = kEoi;
  return out;
}

bool ZJpegFile::Probe(const uint8_t* data, int size) {
  return data != nullptr && size >= kMinFile && data[0] == 0xFF && data[1] == kSoi;
}

ZTagMap* ZJpegFile::Describe() {
  // Each segment adds two entries, and the seven fixed keys fit in the extra 16.
  ZTagMap* map = ZTagMap::Create(static_cast<uint32_t>(2 * segmentCount + 16));
  if (map == nullptr) return nullptr;
  map->SetUInt16(1, width);
  map->SetUInt16(2, height);
  map->SetByte(3, precision);
  map->SetByte(4, numComponents);
  map->SetByte(5, sofMarker);
  map->SetUInt32(6, static_cast<uint32_t>(segmentCount));
  map->SetBytes(7, firstScanData);
  for (int i = 0; i < segmentCount; i++) {
    map->SetBytes(100 + static_cast<uint32_t>(i), segments[i].data);
    map->SetByte(200 + static_cast<uint32_t>(i), segments[i].marker);
  }
  return map;
}

const JpegSegment* ZJpegFile::FindSegment(uint8_t marker) const {
  for (int i = 0; i < segmentCount; i++) {
    if (segments[i].marker == marker) return &segments[i];
  }
  return nullptr;
}

JpegSegment* ZJpegFile::FindSegment(uint8_t marker) {
  // Dropping const is valid because this overload is called on a non-const object.
  return const_cast<JpegSegment*>(static_cast<const ZJpegFile*>(this)->FindSegment(marker));
}

bool ZJpegFile::DecodeRgba(ZByteArray& out) const {
  out = ZByteArray();
  // Without an accepted frame header the width is 0, so such a file stops here, with out already
  // emptied.
  if (!loaded || width == 0 || height == 0 || precision != 8) return false;
  // Computed in 64 bits because 65535 x 65535 overflows a 32-bit int. A frame of 8192 x 8192 is
  // exactly kMaxDecodePixels and still passes.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (pixels > kMaxDecodePixels || pixels * 4 > kMaxDecodeBytes) return false;
  if (sofMarker == kSof0 || sofMarker == kSof1) return JpegDecodeBaseline(*this, out);
  if (sofMarker == kSof2) return DecodeProgressive(out);
  return false;
}

ZByteArray ZJpegFile::DecodeRgbaBytes() const {
  ZByteArray out;
  DecodeRgba(out);
  return out;
}

}  // namespace zulvar
