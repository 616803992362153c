// The IFD walk behind ExtractLargestEmbeddedJpeg.
//
// IFDs are reached through a queue of at most 64 offsets: IFD0 first, then
// every next-IFD offset and SubIFDs (330) entry in the order they are met.
// Each offset is read once, so chains that loop or IFDs named twice cost one
// read each; at most 64 IFDs are read in all. All reading is done on the
// ExifIfdSet's copy of the input.

#include "ZClasses/Image/ZRawPreview.h"

#include <new>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

constexpr int kMinInput = 8;
constexpr int64_t kMaxInput = 0x40000000;
constexpr uint16_t kTagCompression = 259;
constexpr uint16_t kTagStripOffsets = 273;
constexpr uint16_t kTagStripByteCounts = 279;
constexpr uint16_t kTagSubIfds = 330;
constexpr uint16_t kTagJpegOffset = 513;  // JPEGInterchangeFormat
constexpr uint16_t kTagJpegLength = 514;  // JPEGInterchangeFormatLength
constexpr uint16_t kTagExifIfd = 34665;
constexpr uint16_t kTagGpsIfd = 34853;
constexpr uint32_t kCompressionOldJpeg = 6;
constexpr uint32_t kCompressionJpeg = 7;
constexpr uint32_t kMaxSubIfds = 64;

// Reads the IFD the entry points to into entries (at most max); the count
// read, 0 when absent or unreadable.
int ReadPointedIfd(const ExifIfdSet& set, const TiffEntry* ifd0, int ifd0Count, uint16_t tag, TiffEntry* entries,
                   int max) {
  TiffEntry e;
  uint32_t offset = 0;
  if (!TiffFindEntry(ifd0, ifd0Count, tag, &e) || !TiffEntryValue(e, set.bigEndian != 0, &offset)) return 0;
  if (offset > static_cast<uint32_t>(set.data.Size())) return 0;
  const int n = TiffReadIfd(set.data.Data(), set.data.Size(), static_cast<int>(offset), set.bigEndian != 0, entries,
                            max, nullptr);
  return n > 0 ? n : 0;
}

struct Walk {
  const uint8_t* data;
  int size;
  bool big;
  uint32_t queue[kRawPreviewMaxIfds];
  int queued = 0;
  uint32_t read[kRawPreviewMaxIfds];
  int readCount = 0;
  int64_t bestOffset = -1;
  int64_t bestLength = 0;
  TiffEntry entries[kRawPreviewMaxEntries];

  void Enqueue(uint32_t offset) {
    if (queued < kRawPreviewMaxIfds) queue[queued++] = offset;
  }
  bool WasRead(uint32_t offset) const {
    for (int i = 0; i < readCount; i++) {
      if (read[i] == offset) return true;
    }
    return false;
  }
  void Offer(uint32_t offset, uint32_t length) {
    if (length < 2 || static_cast<int64_t>(offset) + length > size) return;
    if (data[offset] != 0xFF || data[offset + 1] != 0xD8) return;
    if (length <= bestLength) return;  // on equal lengths the earlier one stays
    bestOffset = offset;
    bestLength = length;
  }
  bool Value(int n, uint16_t tag, uint32_t* out, TiffEntry* entry = nullptr) const {
    TiffEntry e;
    if (!TiffFindEntry(entries, n, tag, &e)) return false;
    if (entry != nullptr) *entry = e;
    return TiffEntryValue(e, big, out);
  }
  void ReadOne(uint32_t offset);
};

void Walk::ReadOne(uint32_t offset) {
  read[readCount++] = offset;
  uint32_t next = 0;
  const int n = TiffReadIfd(data, size, static_cast<int>(offset), big, entries, kRawPreviewMaxEntries, &next);
  if (n <= 0) return;
  uint32_t a = 0, b = 0;
  if (Value(n, kTagJpegOffset, &a) && Value(n, kTagJpegLength, &b)) Offer(a, b);
  uint32_t compression = 0, stripOffset = 0, stripLength = 0;
  if (Value(n, kTagCompression, &compression) &&
      (compression == kCompressionOldJpeg || compression == kCompressionJpeg) &&
      Value(n, kTagStripOffsets, &stripOffset) && Value(n, kTagStripByteCounts, &stripLength)) {
    Offer(stripOffset, stripLength);
  }
  if (next != 0) Enqueue(next);
  TiffEntry sub;
  if (!TiffFindEntry(entries, n, kTagSubIfds, &sub) || sub.count < 1 || sub.count > kMaxSubIfds) return;
  if (sub.count == 1) {
    Enqueue(sub.value);  // the value field itself is the one offset
    return;
  }
  // The value field is the offset of count 32-bit offsets.
  const int64_t at = static_cast<int32_t>(sub.value);
  if (at < 0 || at + 4LL * sub.count > size) return;
  for (uint32_t i = 0; i < sub.count; i++) {
    const uint32_t o = TiffReadU32(data + at + 4 * i, big);
    if (o != 0) Enqueue(o);
  }
}

}  // namespace

void ExifIfdSet::Clear() {
  data = ZByteArray();
  bigEndian = parsed = 0;
  ifd0Count = exifCount = gpsCount = 0;
}

bool ExifIfdSet::Parse(const uint8_t* input, int size) {
  Clear();
  TiffHeader header;
  if (input == nullptr || size < kMinInput || size > kMaxInput || !TiffHasSignature(input, size) ||
      !TiffParseHeader(input, size, &header)) {
    return false;
  }
  bigEndian = header.bigEndian;
  data = ZByteArray(input, size);
  if (data.Size() != size) {
    Clear();
    return false;
  }
  const int n = TiffReadIfd(data.Data(), size, static_cast<int>(header.firstIfd), bigEndian != 0, ifd0,
                            kMaxIfd0Entries, nullptr);
  if (n <= 0) {
    Clear();
    return false;
  }
  ifd0Count = n;
  exifCount = ReadPointedIfd(*this, ifd0, ifd0Count, kTagExifIfd, exif, kMaxExifEntries);
  gpsCount = ReadPointedIfd(*this, ifd0, ifd0Count, kTagGpsIfd, gps, kMaxGpsEntries);
  parsed = 1;
  return true;
}

bool ExtractLargestEmbeddedJpeg(const uint8_t* data, int size, ZByteArray* out) {
  if (out == nullptr) return false;
  *out = ZByteArray();
  if (data == nullptr || size < kMinInput || size > kMaxInput) return false;
  void* raw = ZAlloc(sizeof(ExifIfdSet) + sizeof(Walk));
  if (raw == nullptr) return false;
  ExifIfdSet* set = new (raw) ExifIfdSet();
  Walk* w = new (static_cast<uint8_t*>(raw) + sizeof(ExifIfdSet)) Walk();
  bool ok = false;
  TiffHeader header;
  if (set->Parse(data, size) && set->parsed != 0 && set->data.Size() > 7 &&
      TiffParseHeader(set->data.Data(), set->data.Size(), &header)) {
    w->data = set->data.Data();
    w->size = set->data.Size();
    w->big = header.bigEndian != 0;
    w->Enqueue(header.firstIfd);
    for (int i = 0; i < w->queued && w->readCount < kRawPreviewMaxIfds; i++) {
      const uint32_t offset = w->queue[i];
      if (offset == 0 || static_cast<int64_t>(offset) + 2 > w->size || w->WasRead(offset)) continue;
      w->ReadOne(offset);
    }
    if (w->bestOffset >= 0) {
      *out = ZByteArray(w->data + w->bestOffset, static_cast<int>(w->bestLength));
      ok = out->Size() == w->bestLength;
      if (!ok) *out = ZByteArray();
    }
  }
  w->~Walk();
  set->~ExifIfdSet();
  ZFree(raw);
  return ok;
}

}  // namespace zulvar
