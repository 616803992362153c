// TIFF structure readers, parsing, strip and tile expansion, and conversion
// of the first image to RGBA8.

#include "ZClasses/Image/ZTiffFile.h"

#include <cstring>

#include "ZClasses/Compress/ZInflate.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Image/ZLzw.h"

namespace zulvar {

namespace {

// Reads TIFF directories with bounds checks, keeps the file, and turns its first image into RGBA.
// The free functions work on plain buffers; Parse uses them to build tables of entries and byte
// ranges that point into one held copy, raw, so raw has to be filled before LoadStrips and
// ReadChain run. DecodeRgba checks the fields of the first directory, expands its strips or tiles
// into one packed image, undoes the predictor and converts the samples. Later directories are
// collected but play no part in decoding. Clear releases the tables, and Fail goes through it, so
// a refused file leaves nothing behind.
constexpr uint16_t kTagBits = 258, kTagPredictor = 317;
constexpr uint16_t kTagStripOffsets = 273, kTagStripCounts = 279;
constexpr uint16_t kTagTileWidth = 322, kTagTileLength = 323, kTagTileOffsets = 324, kTagTileCounts = 325;
// These caps all lie below the int maximum, so a size checked against one of them can be cast to
// int for an allocation.
constexpr int64_t kMaxDataBytes = 0x40000000;
constexpr int64_t kMaxPixels = 0x4000000;
constexpr int64_t kMaxTileBytes = 0x10000000;

// The memory is zeroed, and Parse relies on that: a range it never fills stays {0, 0}. T must be
// plain data, since no constructor runs. The caller owns the result and releases it with ZFree.
template <typename T>
T* AllocArray(int64_t n) {
  if (n <= 0) return nullptr;
  void* p = ZAlloc(static_cast<size_t>(n) * sizeof(T));
  if (p != nullptr) memset(p, 0, static_cast<size_t>(n) * sizeof(T));
  return static_cast<T*>(p);
}

// Expands until the expected size is reached or the input ends. Input that ends between runs gives
// a shorter result, while a run that overshoots the input or the output fails the whole strip. An
// empty array means failure.
ZByteArray PackBits(const uint8_t* in, int size, int64_t expected) {
  if (expected > kMaxDataBytes) return {};
  ZByteArray out;
  if (!out.Allocate(static_cast<int>(expected))) return {};
  uint8_t* o = out.MutableData();
  int64_t n = 0;
  int pos = 0;
  while (n < expected && pos < size) {
    const int c = in[pos++];
    // A control byte of 2 copies the next 3 bytes, and 253 repeats the next byte 257 - 253 = 4
    // times. 128 matches neither branch and is skipped.
    if (c < 128) {
      const int run = c + 1;
      if (run > size - pos || run > expected - n) return {};
      memcpy(o + n, in + pos, static_cast<size_t>(run));
      pos += run;
      n += run;
    } else if (c > 128) {
      const int run = 257 - c;
      if (pos >= size || run > expected - n) return {};
      memset(o + n, in[pos++], static_cast<size_t>(run));
      n += run;
    }
  }
  if (n == 0) return {};
  // Drops the unwritten tail, so that the size tells the caller how much was really expanded.
  out.Truncate(static_cast<unsigned>(n));
  return out;
}

}  // namespace

// Gives the bytes per value, or 0 for an unknown type, which callers must test for before they use
// the size.
int TiffTypeSize(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

uint32_t TiffReadU32(const uint8_t* p, bool bigEndian) {
  if (bigEndian) {
    // The casts come before the shifts because a byte promotes to signed int, where a value of 128
    // or more shifted by 24 would not fit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
  }
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         p[0];
}

uint16_t TiffReadU16(const uint8_t* p, bool bigEndian) {
  return static_cast<uint16_t>(bigEndian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
}

bool TiffHasSignature(const uint8_t* data, int size) {
  if (data == nullptr || size < 8) return false;
  return (data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42);
}

bool TiffParseHeader(const uint8_t* data, int size, TiffHeader* out) {
  if (data == nullptr || size < 8 || size > kImageMaxInput || !TiffHasSignature(data, size)) return false;
  const bool big = data[0] == 'M';
  const uint32_t first = TiffReadU32(data + 4, big);
  // The header takes 8 bytes, and even an empty directory needs 6: a 2-byte count and a 4-byte
  // link. The sum is made in 64 bits so that an offset near the 32-bit limit cannot wrap.
  if (first < 8 || static_cast<int64_t>(first) + 6 > size) return false;
  if (out != nullptr) {
    out->bigEndian = big ? 1 : 0;
    out->firstIfd = first;
  }
  return true;
}

// Returns the entry count, 0 for an empty or unreadable directory, and -1 when it has more than
// maxEntries. With out null it only checks and counts, so a caller can size its table first and
// call again to fill it. *nextOffset is written on success alone.
int TiffReadIfd(const uint8_t* data, int size, int offset, bool bigEndian, TiffEntry* out, int maxEntries,
                uint32_t* nextOffset) {
  if (data == nullptr || offset < 0 || size < 0 || static_cast<int64_t>(offset) + 2 > size || maxEntries <= 0 ||
      size > kImageMaxInput) {
    return 0;
  }
  const int n = TiffReadU16(data + offset, bigEndian);
  if (n == 0) return 0;
  if (n > maxEntries) return -1;
  // A directory of 10 entries at offset 8 needs 8 + 6 + 120 = 134 bytes of file.
  if (static_cast<int64_t>(offset) + 6 + 12LL * n > size) return 0;
  if (out != nullptr) {
    for (int i = 0; i < n; i++) {
      const uint8_t* e = data + offset + 2 + 12 * i;
      out[i].tag = TiffReadU16(e, bigEndian);
      out[i].type = TiffReadU16(e + 2, bigEndian);
      out[i].count = TiffReadU32(e + 4, bigEndian);
      // The field is loaded as one 32-bit number whatever the type, so a shorter value sits in its
      // high or low part depending on byte order. TiffEntryValue and ReadEntryArray take it apart
      // again.
      out[i].value = TiffReadU32(e + 8, bigEndian);
    }
  }
  if (nextOffset != nullptr) *nextOffset = TiffReadU32(data + offset + 2 + 12 * n, bigEndian);
  return n;
}

// The first match wins when a tag occurs twice. FindIndex keeps the same rule, so both lookups
// agree on the entry.
bool TiffFindEntry(const TiffEntry* entries, int count, uint16_t tag, TiffEntry* out) {
  if (entries == nullptr || count <= 0) return false;
  for (int i = 0; i < count; i++) {
    if (entries[i].tag == tag) {
      if (out != nullptr) *out = entries[i];
      return true;
    }
  }
  return false;
}

// Values sit at the front of the 4-byte field. A 16-bit 8 loads as 0x00080000 from a big-endian
// file, hence the shift, and as 0x00000008 from a little-endian one, hence the mask. Signed types
// are returned as raw bits without sign extension.
bool TiffEntryValue(const TiffEntry& e, bool bigEndian, uint32_t* out) {
  if (e.count != 1) return false;
  uint32_t v;
  switch (e.type) {
    case 1: case 6: case 7: v = bigEndian ? e.value >> 24 : e.value & 0xFF; break;
    case 3: case 8: v = bigEndian ? e.value >> 16 : e.value & 0xFFFF; break;
    case 4: case 9: v = e.value; break;
    default: return false;
  }
  if (out != nullptr) *out = v;
  return true;
}

// Each sample was stored as the difference from the same sample of the pixel to its left, so a
// running sum along the row restores it. Other depths than 8 and 16 bits return true with the
// buffer unchanged. False means that the dimensions do not fit the buffer.
bool TiffUndoPredictor(uint8_t* buffer, int64_t bufferSize, int width, int rows, int64_t rowBytes, int samples,
                       int bits, bool bigEndian) {
  if (buffer == nullptr || width <= 0 || rows <= 0 || samples <= 0 || rowBytes <= 0) return false;
  if (bits != 8 && bits != 16) return true;
  const int64_t perRow = static_cast<int64_t>(width) * samples;
  if (perRow * (bits / 8) > rowBytes || rowBytes * rows > bufferSize) return false;
  for (int y = 0; y < rows; y++) {
    // Sums restart on every row, whose first pixel is stored as it is. Bytes between perRow and
    // rowBytes are left alone.
    uint8_t* row = buffer + rowBytes * y;
    if (bits == 8 && (samples == 3 || samples == 4)) {
      // Running sums in registers rather than a load of the byte just stored.
      uint8_t a = row[0], b = row[1], c = row[2], d = samples == 4 ? row[3] : 0;
      // With RGB pixels 10 20 30 and 5 0 255 the second becomes 15 20 29, because 30 + 255 wraps
      // modulo 256.
      for (int64_t i = samples; i < perRow; i += samples) {
        row[i] = a = static_cast<uint8_t>(a + row[i]);
        row[i + 1] = b = static_cast<uint8_t>(b + row[i + 1]);
        row[i + 2] = c = static_cast<uint8_t>(c + row[i + 2]);
        if (samples == 4) row[i + 3] = d = static_cast<uint8_t>(d + row[i + 3]);
      }
    } else if (bits == 8) {
      // Going left to right matters: the sample one pixel back must already be restored when it is
      // added.
      for (int64_t i = samples; i < perRow; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - samples]);
    } else if (bigEndian) {
      for (int64_t i = samples; i < perRow; i++) {
        // The index counts samples, so a sample's bytes lie at 2 * i. Only the low 16 bits of the
        // sum are stored: 0xFFFF + 2 becomes 0x0001.
        const int v = ((row[2 * i] << 8 | row[2 * i + 1]) + (row[2 * (i - samples)] << 8 | row[2 * (i - samples) + 1]));
        row[2 * i] = static_cast<uint8_t>(v >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(v);
      }
    } else {
      for (int64_t i = samples; i < perRow; i++) {
        const int v = ((row[2 * i + 1] << 8 | row[2 * i]) + (row[2 * (i - samples) + 1] << 8 | row[2 * (i - samples)]));
        row[2 * i] = static_cast<uint8_t>(v);
        row[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
  return true;
}

// The pointers start out null because Clear, which both Parse and the destructor call, frees any
// that are set.
ZTiffFile::ZTiffFile()
    : header{0, 0},
      entries(nullptr),
      entryData(nullptr),
      entryCount(0),
      entryCapacity(0),
      extraIfds(nullptr),
      extraCounts(nullptr),
      extraCount(0),
      strips(nullptr),
      stripCount(0),
      hasStrips(0),
      tiled(0) {}

ZTiffFile::~ZTiffFile() { Clear(); }

// Also wipes the error, so a code has to be set after this call, as Fail does.
void ZTiffFile::Clear() {
  header = TiffHeader{0, 0};
  if (entries != nullptr) ZFree(entries);
  if (entryData != nullptr) ZFree(entryData);
  entries = nullptr;
  entryData = nullptr;
  entryCount = entryCapacity = 0;
  raw = ZByteArray();
  // The tables go before the array that holds them. extraCount covers just the tables already
  // stored, so a chain abandoned halfway is released in full too.
  for (int i = 0; i < extraCount; i++) {
    if (extraIfds[i] != nullptr) ZFree(extraIfds[i]);
  }
  if (extraIfds != nullptr) ZFree(extraIfds);
  if (extraCounts != nullptr) ZFree(extraCounts);
  extraIfds = nullptr;
  extraCounts = nullptr;
  extraCount = 0;
  if (strips != nullptr) ZFree(strips);
  strips = nullptr;
  stripCount = 0;
  hasStrips = tiled = 0;
  loaded = false;
  ClearError();
}

bool ZTiffFile::Fail(int code, const char* message) {
  Clear();
  SetError(code, message);
  return false;
}

bool ZTiffFile::Parse(const uint8_t* data, int size) {
  Clear();
  if (data == nullptr || size < 8) return Fail(kImageBadFormat, "not TIFF (too small or NULL)");
  if (size > kImageMaxInput) return Fail(kImageLimit, "TIFF file exceeds 1GB limit");
  if (!TiffHasSignature(data, size)) return Fail(kImageBadFormat, "not TIFF (magic mismatch)");
  if (!TiffParseHeader(data, size, &header)) {
    // Writers put the directory after the pixel data: a cut file loses it.
    const uint32_t first = TiffReadU32(data + 4, data[0] == 'M');
    if (first >= 8 && static_cast<int64_t>(first) + 6 > size) {
      return Fail(kImageTruncated, "TIFF truncated (first IFD past the end)");
    }
    // The earlier checks leave one cause for this: a first directory offset below 8, inside the
    // header itself.
    return Fail(kImageMalformed, "TIFF header parse failed");
  }
  const bool big = header.bigEndian != 0;
  uint32_t next = 0;
  // The first pass only counts, so both arrays get exactly n elements. The cast is sound because
  // TiffParseHeader has already placed the offset inside the file.
  const int n = TiffReadIfd(data, size, static_cast<int>(header.firstIfd), big, nullptr, kMaxEntries, nullptr);
  if (n < 0) return Fail(kImageLimit, "TIFF IFD entry count > kMaxEntries (200)");
  if (n == 0) return Fail(kImageMalformed, "TIFF IFD parse failed");
  entries = AllocArray<TiffEntry>(n);
  if (entries == nullptr) return Fail(kImageNoMemory, "OOM allocating entry array");
  entryCapacity = n;
  entryData = AllocArray<TiffRange>(n);
  if (entryData == nullptr) return Fail(kImageNoMemory, "OOM allocating entry data array");
  // This repeats the read that succeeded above on the same bytes, so its result needs no second
  // test.
  TiffReadIfd(data, size, static_cast<int>(header.firstIfd), big, entries, kMaxEntries, &next);
  entryCount = n;
  ZByteArray copy(data, size);
  if (copy.Size() != size) return Fail(kImageNoMemory, "OOM allocating raw buffer");
  // LoadStrips and ReadChain read through raw, so the copy has to be in place before they are
  // called.
  raw.Swap(copy);
  // Out-of-line data stays in the held copy; entries pointing outside the
  // file are emptied rather than failing the parse.
  for (int i = 0; i < n; i++) {
    TiffEntry& e = entries[i];
    const int typeSize = TiffTypeSize(e.type);
    const int64_t bytes = static_cast<int64_t>(typeSize) * e.count;
    // Data of up to 4 bytes lives in the entry itself: two 16-bit values are inline, three take 6
    // bytes and lie elsewhere. Inline entries and those of unknown type keep the zero range.
    if (typeSize == 0 || bytes <= 4) continue;
    if (bytes > kMaxDataBytes || static_cast<int64_t>(e.value) + bytes > size) {
      // A count of 0 makes TiffEntryValue and ReadEntryArray refuse the entry, so a field with
      // lost data reads as missing.
      e.count = 0;
      e.value = 0;
      continue;
    }
    entryData[i] = TiffRange{e.value, static_cast<uint32_t>(bytes)};
  }
  bool cut = false;
  if (!LoadStrips(&cut)) {
    return cut ? Fail(kImageTruncated, "TIFF strip/tile data truncated")
               : Fail(kImageMalformed, "strip/tile offsets invalid or truncated");
  }
  // A chain that becomes unreadable is accepted as far as it went; a loop or a failed allocation
  // refuses the file.
  if (next != 0 && !ReadChain(next)) return Fail(kImageMalformed, "additional IFD chain parse failed");
  loaded = true;
  return true;
}

// Follows the links from directory to directory and stores a table for each. A chain longer than
// kMaxChain is cut off there without an error.
bool ZTiffFile::ReadChain(uint32_t next) {
  extraIfds = AllocArray<TiffEntry*>(kMaxChain);
  extraCounts = AllocArray<int32_t>(kMaxChain);
  if (extraIfds == nullptr || extraCounts == nullptr) return false;
  // One slot for the first directory and one for each pass of the loop, which runs at most
  // kMaxChain times.
  uint32_t visited[kMaxChain + 1];
  int visitedCount = 0;
  visited[visitedCount++] = header.firstIfd;
  const bool big = header.bigEndian != 0;
  while (next != 0 && extraCount < kMaxChain) {
    for (int i = 0; i < visitedCount; i++) {
      // Links 8, 200, 8 are caught on the third offset, which is already in the list.
      if (visited[i] == next) return false;  // a loop
    }
    visited[visitedCount++] = next;
    // Tested before the cast, since an offset above the int maximum would turn negative.
    if (next > static_cast<uint32_t>(raw.Size())) break;
    const int offset = static_cast<int>(next);
    const int n = TiffReadIfd(raw.Data(), raw.Size(), offset, big, nullptr, kMaxEntries, nullptr);
    if (n <= 0) break;  // an unreadable IFD simply ends the chain
    TiffEntry* table = AllocArray<TiffEntry>(n);
    if (table == nullptr) return false;
    uint32_t after = 0;
    TiffReadIfd(raw.Data(), raw.Size(), offset, big, table, kMaxEntries, &after);
    extraIfds[extraCount] = table;
    extraCounts[extraCount] = n;
    extraCount++;
    next = after;
  }
  return true;
}

// Returns a position rather than a copy because entryData runs parallel to entries and is reached
// with the same index.
int ZTiffFile::FindIndex(uint16_t tag) const {
  for (int i = 0; i < entryCount; i++) {
    if (entries[i].tag == tag) return i;
  }
  return -1;
}

// An absent tag, several values and an unsupported type all give 0, so callers cannot tell them
// from a stored 0. DecodeRgba puts its own defaults in place of that 0.
uint32_t ZTiffFile::Field(uint16_t tag) const {
  TiffEntry e;
  uint32_t v = 0;
  if (!TiffFindEntry(entries, entryCount, tag, &e) || !TiffEntryValue(e, header.bigEndian != 0, &v)) return 0;
  return v;
}

uint32_t ZTiffFile::GetBitsPerSample() const {
  const int at = FindIndex(kTagBits);
  if (at < 0) return 0;
  const TiffEntry& e = entries[at];
  if (e.count == 1) {
    uint32_t v = 0;
    return TiffEntryValue(e, header.bigEndian != 0, &v) ? v : 0;
  }
  uint32_t values[8];
  // ReadEntryArray insists on the exact count, so an entry with more than 8 values ends up as 0.
  // For 8, 8, 8 the first value stands for all samples.
  const int want = e.count > 8 ? 8 : static_cast<int>(e.count);
  if (want < 2 || !ReadEntryArray(at, values, want)) return 0;
  return values[0];
}

// Reads 16- or 32-bit values, inline or from the held file, into an array of exactly the entry's
// count.
bool ZTiffFile::ReadEntryArray(int index, uint32_t* values, int count) const {
  if (index < 0 || index >= entryCount || values == nullptr || count < 1) return false;
  const TiffEntry& e = entries[index];
  const int typeSize = TiffTypeSize(e.type);
  if ((typeSize != 2 && typeSize != 4) || e.count != static_cast<uint32_t>(count)) return false;
  const bool big = header.bigEndian != 0;
  const int64_t bytes = static_cast<int64_t>(typeSize) * count;
  // Splitting the loaded number back into bytes lets one loop serve both cases. Two big-endian
  // values of 8, held as 0x00080008, become 00 08 00 08 and read back as 8 and 8.
  uint8_t inlineBytes[4];
  const uint8_t* p;
  if (bytes <= 4) {
    // The value field's 4 bytes in file order.
    for (int i = 0; i < 4; i++) {
      inlineBytes[i] = static_cast<uint8_t>(big ? e.value >> (24 - 8 * i) : e.value >> (8 * i));
    }
    p = inlineBytes;
  } else {
    const TiffRange r = entryData[index];
    // An entry whose data was never located has a range of size 0 and is refused here.
    if (r.size < bytes || static_cast<int64_t>(r.offset) + r.size > raw.Size()) return false;
    p = raw.Data() + r.offset;
  }
  for (int i = 0; i < count; i++) {
    values[i] = typeSize == 2 ? TiffReadU16(p + 2 * i, big) : TiffReadU32(p + 4 * i, big);
  }
  return true;
}

// Builds the table of byte ranges that the decoder reads. True does not promise pixels: with the
// tags missing or empty the file still loads, but hasStrips stays 0 and DecodeRgba returns empty.
// Strips are preferred when a file names both strips and tiles.
bool ZTiffFile::LoadStrips(bool* cut) {
  int offsetsAt = FindIndex(kTagStripOffsets);
  int countsAt = -1;
  bool isTiled = false;
  if (offsetsAt >= 0) {
    countsAt = FindIndex(kTagStripCounts);
  } else {
    offsetsAt = FindIndex(kTagTileOffsets);
    countsAt = FindIndex(kTagTileCounts);
    isTiled = true;
  }
  if (offsetsAt < 0 || countsAt < 0) return true;
  const uint32_t n = entries[offsetsAt].count;
  if (n == 0 || n > 0x7FFFFFFF) return true;  // a count of 0 or less as int32: nothing to decode
  // Offsets and lengths are paired by index, so their counts must agree.
  if (entries[countsAt].count != n || n > kMaxStrips) return false;
  uint32_t* offsets = AllocArray<uint32_t>(n);
  uint32_t* counts = AllocArray<uint32_t>(n);
  TiffRange* table = AllocArray<TiffRange>(n);
  bool ok = offsets != nullptr && counts != nullptr && table != nullptr &&
            ReadEntryArray(offsetsAt, offsets, static_cast<int>(n)) &&
            ReadEntryArray(countsAt, counts, static_cast<int>(n));
  int64_t sum = 0;
  for (uint32_t i = 0; ok && i < n; i++) {
    // Bounds the total length as well, since several strips may name the same bytes and still pass
    // the range check below.
    sum += counts[i];
    if (sum > kMaxDataBytes) ok = false;
  }
  for (uint32_t i = 0; ok && i < n; i++) {
    if (static_cast<int64_t>(offsets[i]) + counts[i] > raw.Size()) {
      ok = false;
      *cut = true;  // a strip that runs past the end of the file
    } else {
      table[i] = TiffRange{offsets[i], counts[i]};
    }
  }
  if (offsets != nullptr) ZFree(offsets);
  if (counts != nullptr) ZFree(counts);
  if (!ok) {
    if (table != nullptr) ZFree(table);
    return false;
  }
  // The object takes over the table here, and Clear frees it. The two temporary arrays are gone on
  // either path.
  strips = table;
  stripCount = static_cast<int32_t>(n);
  hasStrips = 1;
  tiled = isTiled ? 1 : 0;
  return true;
}

// Expands one strip or tile, with expected as the output size asked for. An empty result means
// failure, and a shorter one is left to the caller.
ZByteArray ZTiffFile::DecompressStrip(const uint8_t* strip, int size, uint32_t compression, int64_t expected) {
  if (strip == nullptr || size <= 0 || expected <= 0) return {};
  switch (compression) {
    // 0 is what an absent compression tag reads as, so it is treated like 1, plain data.
    case 0:
    case 1:
      return ZByteArray(strip, static_cast<int>(size < expected ? size : expected));
    case 5: {
      ZByteArray out;
      LzwDecodeTiff(out, strip, size, expected);
      return out;
    }
    case 8:
    case 32946: {
      ZByteArray out = ZlibInflateData(strip, size, expected);
      // Some writers leave out the zlib wrapper, so a stream that yields nothing is tried again as
      // bare deflate data.
      if (out.Size() == 0) out = InflateRawData(strip, size, expected);
      return out;
    }
    case 32773:
      return PackBits(strip, size, expected);
    default:
      return {};
  }
}

// Expands each tile into a scratch buffer and copies the part that lies inside the image to its
// place.
bool ZTiffFile::Tile(ZByteArray& image, int64_t rowBytes, uint32_t compression, int predictor, int width,
                     int height, int samples, int bits) const {
  const uint32_t tw = Field(kTagTileWidth), tl = Field(kTagTileLength);
  if (tw < 1 || tw > 0xFFFF || tl < 1 || tl > 0xFFFF) return false;
  // Both counts round up: a width of 100 with tiles of 64 gives 163 / 64 = 2 across.
  const int64_t across = (width + tw - 1) / tw, down = (height + tl - 1) / tl;
  if (across * down == 0 || across * down > stripCount) return false;
  // Tile rows are padded to whole bytes, so 20 one-bit pixels take 3 bytes.
  const int64_t tileRowBytes = (static_cast<int64_t>(tw) * bits * samples + 7) / 8;
  const int64_t tileBytes = tl * tileRowBytes;
  if (tileBytes < 1 || tileBytes > kMaxTileBytes) return false;
  const bool big = header.bigEndian != 0;
  ZByteArray buffer;
  if (!buffer.Allocate(static_cast<int>(tileBytes))) return false;
  uint8_t* dst = image.MutableData();
  for (int64_t ty = 0; ty < down; ty++) {
    for (int64_t tx = 0; tx < across; tx++) {
      const TiffRange r = strips[ty * across + tx];
      ZByteArray t = DecompressStrip(raw.Data() + r.offset, static_cast<int>(r.size), compression, tileBytes);
      if (t.Size() == 0) return false;
      uint8_t* b = buffer.MutableData();
      memcpy(b, t.Data(), static_cast<size_t>(t.Size()));
      // The buffer is shared by all tiles; without the zeros a short tile would show pixels of the
      // one before it.
      if (t.Size() < tileBytes) memset(b + t.Size(), 0, static_cast<size_t>(tileBytes - t.Size()));
      // Differences restart at the tile's left edge, so they must be undone here, before its rows
      // become pieces of longer image rows.
      if (predictor == 2) TiffUndoPredictor(b, tileBytes, static_cast<int>(tw), static_cast<int>(tl), tileRowBytes,
                                            samples, bits, big);
      const int64_t top = ty * tl, left = tx * tw;
      // Tiles at the right and bottom edges are stored full size. With height 100 and tile length
      // 64 the second row of tiles supplies 36 rows.
      const int64_t rows = tl < height - top ? tl : height - top;
      const int64_t cols = tw < width - left ? tw : width - left;
      for (int64_t y = 0; y < rows; y++) {
        const uint8_t* src = b + y * tileRowBytes;
        uint8_t* row = dst + (top + y) * rowBytes;
        if (bits >= 8) {
          const int64_t pixelBytes = static_cast<int64_t>(bits / 8) * samples;
          memcpy(row + left * pixelBytes, src, static_cast<size_t>(cols * pixelBytes));
        } else {
          for (int64_t x = 0; x < cols; x++) {
            // DecodeRgba lets only one-sample, 1-bit images reach this branch. Bits are moved
            // singly because a tile need not start on a byte: with tiles 20 wide the second starts
            // at bit 4 of byte 2, mask 0x08.
            const int bit = (src[x >> 3] >> (7 - (x & 7))) & 1;
            const int64_t at = left + x;
            const uint8_t mask = static_cast<uint8_t>(0x80 >> (at & 7));
            row[at >> 3] = static_cast<uint8_t>(bit ? row[at >> 3] | mask : row[at >> 3] & ~mask);
          }
        }
      }
    }
  }
  return true;
}

// Settles format and sizes before it allocates anything. Refusals return empty without setting an
// error, as the method is const.
ZByteArray ZTiffFile::DecodeRgba() const {
  if (!loaded) return {};
  const uint32_t w = GetWidth(), h = GetHeight();
  if (w < 1 || w > 0xFFFF || h < 1 || h > 0xFFFF) return {};
  const int64_t pixels = static_cast<int64_t>(w) * h;
  if (pixels > kMaxPixels || pixels * 4 > kMaxDataBytes) return {};
  const uint32_t compression = GetCompression();
  // This list has to stay in step with the cases of DecompressStrip.
  if (compression > 1 && compression != 5 && compression != 8 && compression != 32946 && compression != 32773) {
    return {};
  }
  int predictor = 1;
  TiffEntry pe;
  uint32_t pv = 0;
  if (TiffFindEntry(entries, entryCount, kTagPredictor, &pe) && TiffEntryValue(pe, header.bigEndian != 0, &pv) &&
      pv != 0) {
    if (pv != 1 && pv != 2) return {};
    predictor = static_cast<int>(pv);
  }
  uint32_t samples = GetSamplesPerPixel();
  // A missing sample count or bit depth counts as 1, so a file without these tags is read as a
  // one-bit image.
  if (samples == 0) samples = 1;
  uint32_t bits = GetBitsPerSample();
  if (bits == 0) bits = 1;
  const uint32_t photometric = GetPhotometric();
  if (GetPlanarConfig() > 1) return {};
  if (photometric <= 1) {
    // Grey has one sample of 1, 8 or 16 bits, or two of 8 or 16, the second used as alpha.
    if (samples == 1 ? (bits != 1 && bits != 8 && bits != 16) : samples != 2 || (bits != 8 && bits != 16)) return {};
  } else if (photometric == 2) {
    if ((samples != 3 && samples != 4) || (bits != 8 && bits != 16)) return {};
  } else {
    return {};
  }
  if (predictor == 2 && bits != 8 && bits != 16) return {};
  if (!hasStrips || stripCount == 0) return {};
  const int width = static_cast<int>(w), height = static_cast<int>(h);
  // Rows start on a byte boundary: 10 one-bit pixels take 2 bytes.
  const int64_t rowBytes = (static_cast<int64_t>(samples) * bits * w + 7) / 8;
  const int64_t total = rowBytes * h;
  if (total < 1 || total > kMaxDataBytes) return {};
  ZByteArray image(static_cast<int>(total));
  if (image.Size() != total) return {};
  const bool big = header.bigEndian != 0;
  if (tiled) {
    if (!Tile(image, rowBytes, compression, predictor, width, height, static_cast<int>(samples),
              static_cast<int>(bits))) {
      return {};
    }
  } else {
    int64_t filled = 0;
    uint8_t* dst = image.MutableData();
    // Strips are joined end to end, so the number of rows in each is not needed. Each is asked for
    // no more than what is still missing, and strips beyond a full image are skipped.
    for (int i = 0; i < stripCount && filled < total; i++) {
      const TiffRange r = strips[i];
      const int64_t missing = total - filled;
      ZByteArray s = DecompressStrip(raw.Data() + r.offset, static_cast<int>(r.size), compression, missing);
      if (s.Size() == 0) return {};
      const int64_t take = s.Size() < missing ? s.Size() : missing;
      memcpy(dst + filled, s.Data(), static_cast<size_t>(take));
      filled += take;
    }
    // Done once over the joined image, which works because the sums restart on each row and no
    // strip border enters into them.
    if (predictor == 2) {
      TiffUndoPredictor(dst, total, width, height, rowBytes, static_cast<int>(samples), static_cast<int>(bits), big);
    }
  }

  ZByteArray rgba;
  if (!rgba.Allocate(static_cast<int>(pixels * 4))) return {};
  uint8_t* o = rgba.MutableData();
  const uint8_t* src = image.Data();
  const int bytesPerSample = bits == 16 ? 2 : 1;
  const int high = bits == 16 && !big ? 1 : 0;  // where the high byte of a 16-bit sample lies
  const int stride = bytesPerSample * static_cast<int>(samples);
  const bool invert = photometric == 0;
  for (int y = 0; y < height; y++) {
    const uint8_t* row = src + rowBytes * y;
    if (bits == 1) {
      for (int x = 0; x < width; x++, o += 4) {
        const int bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
        // Photometric 0 means that zero is white, so there a clear bit gives 255 and a set bit 0.
        const uint8_t v = static_cast<uint8_t>((bit != 0) != invert ? 255 : 0);
        o[0] = o[1] = o[2] = v;
        o[3] = 255;
      }
      continue;
    }
    // Output takes just the high byte of a 16-bit sample. 0x1234 in a little-endian file lies as
    // 34 12, so starting one byte in yields 0x12, and the stride keeps p on high bytes.
    const uint8_t* p = row + high;
    if (photometric == 2) {
      for (int x = 0; x < width; x++, o += 4, p += stride) {
        o[0] = p[0];
        o[1] = p[bytesPerSample];
        o[2] = p[2 * bytesPerSample];
        o[3] = samples == 4 ? p[3 * bytesPerSample] : 255;
      }
    } else {
      for (int x = 0; x < width; x++, o += 4, p += stride) {
        // Inversion applies to the grey sample only; alpha is copied as stored.
        const uint8_t v = invert ? static_cast<uint8_t>(255 - p[0]) : p[0];
        o[0] = o[1] = o[2] = v;
        o[3] = samples == 2 ? p[bytesPerSample] : 255;
      }
    }
  }
  return rgba;
}

ZByteArray ZTiffFile::Serialize() {
  if (!loaded) return {};
  // These are the bytes Parse was given: entries it emptied were changed in the table, not in raw.
  return raw;
}

ZTagMap* ZTiffFile::Describe() {
  ZTagMap* map = ZTagMap::Create(8);
  if (map == nullptr) return nullptr;
  map->SetUInt32(1, GetWidth());
  map->SetUInt32(2, GetHeight());
  map->SetUInt32(3, GetCompression());
  map->SetUInt32(4, GetBitsPerSample());
  map->SetByte(5, header.bigEndian);
  map->SetUInt32(6, header.firstIfd);
  // Counts the first directory only, including entries that Parse emptied.
  map->SetUInt32(7, static_cast<uint32_t>(entryCount));
  map->SetBytes(8, raw);
  return map;
}

}  // namespace zulvar
