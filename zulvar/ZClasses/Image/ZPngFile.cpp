// PNG parsing, inflating, unfiltering, deinterlacing and pixel conversion.
//
// Sizes computed from IHDR fields are combined in 64-bit integers before
// any comparison or allocation.

#include "ZClasses/Image/ZPngFile.h"

#include <cstring>
#include <new>

#include "ZClasses/Compress/ZInflate.h"
#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZChecksum.h"
#include "ZClasses/Image/ZPngFilter.h"

namespace zulvar {

namespace {

// The non-letter bytes hold a high bit and both line-ending styles, so a text-mode transfer that
// alters them breaks the match. Parse compares these eight bytes and Serialize writes them back.
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int kMinFile = 20;          // signature + an empty chunk's 12 bytes
constexpr int kProbeMin = 44;
constexpr int kIhdrSize = 13;
constexpr int64_t kMaxChunkLength = 0x7FFFFFFF;
// Shared ceiling for width, height, row bytes and whole-image bytes. Anything that passed it fits
// an int, which is what the narrowing casts below rely on.
constexpr int64_t kMax30 = 1 << 30;
constexpr int kFirstChunkCapacity = 8;
// Adam7 streams may carry trailing bytes after the seventh pass; real files
// have a few. The inflate cap leaves this much room for them.
constexpr int64_t kAdam7Slack = 1 << 20;

// First column and row of a pass and the distance to its next ones, in pixels of the full image.
struct Pass {
  int xStart, yStart, xStep, yStep;
};
// The order is the order of the passes in the inflated stream, so entries cannot be moved. On an 8
// x 8 image they hold 1, 1, 2, 4, 8, 16 and 32 pixels, 64 together, so each pixel belongs to
// exactly one pass.
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The bytes are widened before shifting: a plain p[0] << 24 would work on a signed int and
// overflow from 0x80 upwards. The caller must have checked that four bytes are there.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Samples per pixel; a palette index counts as one. 0 marks an unknown colour type, which RowBytes
// turns into a row size of 0.
int PngChannelCount(int colorType) {
  switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

// Sample depends on this check: with depths of 1, 2, 4, 8 or 16 a sample below 8 bits lies within
// one byte, and 8 / depth leaves no remainder.
bool ValidDepth(int colorType, int depth) {
  switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    default: return false;
  }
}

// Sample i of a row at the given bit depth; 0 past the row.
inline uint32_t Sample(const uint8_t* row, int64_t rowBytes, int depth, int64_t i) {
  if (depth == 8) return i < rowBytes ? row[i] : 0;
  if (depth == 16) return 2 * i + 1 < rowBytes ? static_cast<uint32_t>(row[2 * i] << 8 | row[2 * i + 1]) : 0;
  const int perByte = 8 / depth;
  const int64_t at = i / perByte;
  if (at >= rowBytes) return 0;
  // The leftmost sample sits in the highest bits. At depth 2, sample 5 is in byte 1 as its second
  // sample, so the shift is 8 - 2 * 2 = 4 and bits 5..4 are taken.
  const int shift = 8 - depth * (static_cast<int>(i % perByte) + 1);
  return (row[at] >> shift) & ((1u << depth) - 1);
}

// Spreads the sample over 0..255 so that full scale becomes 255: 3 * 85 at two bits, 15 * 17 at
// four. A 16-bit sample keeps its high byte.
inline uint32_t Grey8(uint32_t g, int depth) {
  switch (depth) {
    case 1: return g ? 255 : 0;
    case 2: return g * 85;
    case 4: return g * 17;
    case 16: return g >> 8;
    default: return g;
  }
}

}  // namespace

bool PngHasSignature(const uint8_t* data, int size) {
  return data != nullptr && size >= 8 && memcmp(data, kSignature, 8) == 0;
}

// The table fields are set before Clear runs because Clear reads them to destroy and free the old
// chunks.
ZPngFile::ZPngFile() : chunks(nullptr), chunkCount(0), chunkCapacity(0) { Clear(); }

ZPngFile::~ZPngFile() {
  Clear();
  imageData.Release();
}

// Puts the object back to the unloaded state. Slots from chunkCount to chunkCapacity are raw
// memory with no object in them, so the destructor loop must stop at chunkCount.
void ZPngFile::Clear() {
  width = height = 0;
  bitDepth = colorType = compressionMethod = filterMethod = interlaceMethod = 0;
  for (int i = 0; i < chunkCount; i++) chunks[i].~PngChunk();
  if (chunks != nullptr) ZFree(chunks);
  chunks = nullptr;
  chunkCount = chunkCapacity = 0;
  imageData = ZByteArray();
  memset(palette, 0, sizeof(palette));
  // Opaque by default, so palette entries beyond the end of a short tRNS chunk keep full alpha.
  memset(paletteAlpha, 255, sizeof(paletteAlpha));
  paletteCount = 0;
  hasTransparency = 0;
  transparentGray = transparentRed = transparentGreen = transparentBlue = 0;
  loaded = false;
  ClearError();
}

// Clear also wipes the error, so the error has to be set after it. Clear frees the chunk table
// too: any reference or pointer into a chunk is dead once this returns.
bool ZPngFile::Fail(int code, const char* message) {
  Clear();
  SetError(code, message);
  return false;
}

// Makes room for one more chunk, going 8, 16, 32 and so on up to kMaxChunks. The caller must
// refuse a table already at kMaxChunks, since the capped capacity would then add no slot. If the
// allocation fails, the old table is left as it was.
bool ZPngFile::GrowChunks() {
  if (chunkCount < chunkCapacity) return true;
  int64_t capacity = chunkCapacity == 0 ? kFirstChunkCapacity : chunkCapacity * 2LL;
  if (capacity > kMaxChunks) capacity = kMaxChunks;
  void* raw = ZAlloc(static_cast<size_t>(capacity) * sizeof(PngChunk));
  if (raw == nullptr) return false;
  PngChunk* table = static_cast<PngChunk*>(raw);
  for (int i = 0; i < chunkCount; i++) {
    // The new memory is raw, so an object is built in each slot before anything is assigned to it.
    // The chunk bytes then change hands by swap instead of being copied, and the emptied old
    // object is destroyed.
    new (&table[i]) PngChunk{};
    memcpy(table[i].type, chunks[i].type, sizeof(table[i].type));
    table[i].data.Swap(chunks[i].data);
    table[i].crc = chunks[i].crc;
    chunks[i].~PngChunk();
  }
  if (chunks != nullptr) ZFree(chunks);
  chunks = table;
  chunkCapacity = static_cast<int32_t>(capacity);
  return true;
}

// Index of the first chunk of that type, or -1. With duplicates of PLTE or tRNS the later ones are
// therefore ignored; IDAT chunks are gathered by a loop of their own in InflateImageData.
int ZPngFile::FindChunk(const char* type) const {
  for (int i = 0; i < chunkCount; i++) {
    if (memcmp(chunks[i].type, type, 4) == 0) return i;
  }
  return -1;
}

// Replaces whatever was loaded before, even when the new data is refused. Each chunk is copied, so
// the object does not refer to data afterwards. First the chunks are collected and their CRCs
// checked, then the header is read, because the palette checks need its colour type and depth.
// Pixels are not inflated here.
bool ZPngFile::Parse(const uint8_t* data, int size) {
  Clear();
  if (!PngHasSignature(data, size)) return Fail(kImageBadFormat, "not a PNG (signature mismatch)");
  if (size < kMinFile) return Fail(kImageTruncated, "PNG too small for sig + IEND");
  if (size > kImageMaxInput) return Fail(kImageLimit, "PNG exceeds 1GB limit");

  int64_t offset = 8;
  while (offset < size) {
    // Guards the reads of the length and type fields alone. The body and the CRC after it are
    // covered by the check on offset + 12 + length.
    if (size - offset < 8) return Fail(kImageMalformed, "chunk header truncated");
    const int64_t length = Be32(data + offset);
    if (length > kMaxChunkLength) return Fail(kImageLimit, "chunk length > 2^31 (spec violation)");
    if (offset + 12 + length > size) return Fail(kImageMalformed, "chunk data truncated");
    if (chunkCount == kMaxChunks) return Fail(kImageLimit, "too many chunks (> 65536)");
    if (!GrowChunks()) return Fail(kImageNoMemory, "alloc failed");
    const uint8_t* type = data + offset + 4;
    const uint8_t* body = type + 4;
    ZByteArray copy(body, static_cast<int>(length));
    // The constructor reports no failure itself, so a size that differs from the request is taken
    // as a failed allocation.
    if (copy.Size() != length) return Fail(kImageNoMemory, "alloc failed for chunk data");
    // The CRC covers the type and the data, ancillary chunks included.
    const uint32_t crc = Crc32Update(body, static_cast<int>(length), Crc32Update(type, 4, 0));
    const uint32_t stored = Be32(body + length);
    if (crc != stored) return Fail(kImageMalformed, "chunk CRC32 mismatch");
    PngChunk* c = new (&chunks[chunkCount]) PngChunk{};
    memcpy(c->type, type, 4);
    // Describe hands the type on as a C string, which needs this terminator.
    c->type[4] = '\0';
    c->data.Swap(copy);
    c->crc = stored;
    // Counted only once the slot holds a finished object, so that a Fail on a later chunk destroys
    // exactly the objects that exist.
    chunkCount++;
    // Bytes after IEND are not part of the image.
    if (memcmp(type, "IEND", 4) == 0) break;
    // Length, type and CRC take 12 bytes besides the data: a 13-byte IHDR at offset 8 puts the
    // next chunk at 33.
    offset += 12 + length;
  }

  if (chunkCount < 2 || memcmp(chunks[0].type, "IHDR", 4) != 0) {
    return Fail(kImageMalformed, "first chunk must be IHDR");
  }
  if (!ReadHeader(chunks[0])) return false;
  if (FindChunk("IDAT") < 0) return Fail(kImageMalformed, "no IDAT chunk (PNG spec requires pixel data)");
  const int plte = FindChunk("PLTE");
  if ((colorType == 0 || colorType == 4) && plte >= 0) {
    return Fail(kImageLimit, "PLTE not allowed for grayscale (colorType 0/4)");
  }
  if (plte >= 0) {
    const int n = chunks[plte].data.Size();
    if (n == 0 || n % 3 != 0 || n / 3 > 256) return Fail(kImageLimit, "PLTE size invalid (1..256 RGB triplets)");
    // A pixel of bitDepth bits cannot address more than 1 << bitDepth entries, for example 16 at
    // depth 4.
    if (colorType == 3 && n / 3 > (1 << bitDepth)) {
      return Fail(kImageLimit, "PLTE has more entries than bitDepth allows");
    }
  }
  LoadPalette();
  loaded = true;
  return true;
}

// Checks the 13 header bytes and stores them in the fields. The argument lives in the chunk table,
// which Fail frees, so neither ihdr nor d may be touched after a Fail; each failing path returns
// at once.
bool ZPngFile::ReadHeader(const PngChunk& ihdr) {
  if (ihdr.data.Size() != kIhdrSize) return Fail(kImageMalformed, "IHDR must be 13 bytes");
  const uint8_t* d = ihdr.data.Data();
  const uint32_t w = Be32(d), h = Be32(d + 4);
  if (w == 0 || h == 0) return Fail(kImageMalformed, "IHDR width/height cannot be 0");
  // Compared while still unsigned: a value from 2^31 up would turn negative in the int32_t fields
  // and slip past an upper bound.
  if (w > kMax30 || h > kMax30) return Fail(kImageLimit, "width/height > 2^30");
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  bitDepth = d[8];
  colorType = d[9];
  compressionMethod = d[10];
  filterMethod = d[11];
  interlaceMethod = d[12];
  if (!ValidDepth(colorType, bitDepth)) {
    return Fail(kImageLimit, "invalid ColorType × BitDepth combination (PNG spec Table 11.1)");
  }
  if (compressionMethod != 0) return Fail(kImageLimit, "compressionMethod must be 0 (PNG spec)");
  if (filterMethod != 0) return Fail(kImageLimit, "filterMethod must be 0 (PNG spec)");
  if (interlaceMethod >= 2) return Fail(kImageLimit, "interlaceMethod must be 0 or 1");
  return true;
}

// Fills palette and transparency from the first PLTE and tRNS. It runs after Parse has checked the
// PLTE size. A tRNS too short for its colour type is ignored, as is one with colour types 4 and 6,
// whose pixels carry their own alpha.
void ZPngFile::LoadPalette() {
  const int plte = FindChunk("PLTE");
  if (plte >= 0) {
    int n = chunks[plte].data.Size() / 3;
    if (n > 256) n = 256;
    memcpy(palette, chunks[plte].data.Data(), static_cast<size_t>(n) * 3);
    paletteCount = n;
  }
  const int trns = FindChunk("tRNS");
  if (trns < 0 || chunks[trns].data.Size() == 0) return;
  const uint8_t* t = chunks[trns].data.Data();
  const int n = chunks[trns].data.Size();
  if (colorType == 3) {
    memcpy(paletteAlpha, t, static_cast<size_t>(n < 256 ? n : 256));
    hasTransparency = 1;
  } else if (colorType == 2 && n >= 6) {
    // Kept as the full 16-bit values of the file, because GetPixel compares them with raw samples
    // before any scaling.
    transparentRed = static_cast<uint16_t>(t[0] << 8 | t[1]);
    transparentGreen = static_cast<uint16_t>(t[2] << 8 | t[3]);
    transparentBlue = static_cast<uint16_t>(t[4] << 8 | t[5]);
    hasTransparency = 1;
  } else if (colorType == 0 && n >= 2) {
    transparentGray = static_cast<uint16_t>(t[0] << 8 | t[1]);
    hasTransparency = 1;
  }
}

// Bytes of one unfiltered row, rounded up to a whole byte: 10 pixels of 1 bit take (10 + 7) / 8 =
// 2. 0 means the header gives no usable row, and the callers treat it as a refusal.
int ZPngFile::RowBytes() const {
  const int channels = PngChannelCount(colorType);
  if (channels == 0 || bitDepth == 0 || width <= 0) return 0;
  const int64_t bytes = (static_cast<int64_t>(bitDepth) * width * channels + 7) / 8;
  return bytes > kMax30 ? 0 : static_cast<int>(bytes);
}

// The most inflated bytes a decode can use: exactly the filtered rows (plus
// one byte, so a stream one byte too long still fails in the unfilter step
// as it always did), or for Adam7 the seven passes plus room for trailing
// bytes. 0 when the header makes every decode fail anyway.
int64_t ZPngFile::InflateCap() const {
  const int64_t rowBytes = RowBytes();
  if (rowBytes == 0 || rowBytes * height > kMax30) return 0;
  // One filter byte precedes each row. Two rows of 3 bytes give 2 * 4 + 1 = 9.
  if (interlaceMethod == 0) return height * (rowBytes + 1) + 1;
  const int64_t bits = static_cast<int64_t>(PngChannelCount(colorType)) * bitDepth;
  int64_t total = 0;
  for (const Pass& p : kAdam7) {
    // Counts the columns xStart, xStart + xStep, ... that lie below width. For the second pass a
    // width of 5 gives (5 + 8 - 4 - 1) / 8 = 1 and a width of 4 gives 0.
    const int64_t pw = (width + p.xStep - p.xStart - 1) / p.xStep;
    const int64_t ph = (height + p.yStep - p.yStart - 1) / p.yStep;
    if (pw == 0 || ph == 0) continue;
    total += ph * ((pw * bits + 7) / 8 + 1);
  }
  return total + kAdam7Slack;
}

// Joins the IDAT chunks, inflates them and passes the result to Unfilter, which fills imageData.
// The IDAT chunks are pieces of a single zlib stream that may be cut at any byte, so they cannot
// be inflated one by one. The sizes are summed first so that one allocation is enough.
bool ZPngFile::InflateImageData() {
  if (!loaded) {
    SetError(kImageNotLoaded, "ZPngFile not loaded");
    return false;
  }
  int64_t sum = 0;
  for (int i = 0; i < chunkCount; i++) {
    if (memcmp(chunks[i].type, "IDAT", 4) == 0) sum += chunks[i].data.Size();
  }
  if (sum == 0) {
    SetError(kImageMalformed, "no IDAT chunks");
    return false;
  }
  if (sum > kImageMaxInput) {
    SetError(kImageLimit, "IDAT concat exceeds 1GB limit");
    return false;
  }
  const int64_t cap = InflateCap();
  // A header every unfilter refuses needs no inflating: Unfilter says why.
  if (cap == 0) return Unfilter(ZByteArray());
  ZByteArray joined;
  if (!joined.Allocate(static_cast<int>(sum))) {
    SetError(kImageNoMemory, "OOM concatenating IDAT");
    return false;
  }
  int64_t at = 0;
  for (int i = 0; i < chunkCount; i++) {
    if (memcmp(chunks[i].type, "IDAT", 4) != 0) continue;
    const ZByteArray& d = chunks[i].data;
    if (d.Size() == 0) continue;
    if (at + d.Size() > sum) {
      SetError(kImageMalformed, "corrupt IDAT chunk");
      return false;
    }
    memcpy(joined.MutableData() + at, d.Data(), static_cast<size_t>(d.Size()));
    at += d.Size();
  }
  // Capped: a small IDAT cannot make the decoder write far more than the
  // image can use (a 1 MB stream of zeros inflates to 1 GiB).
  ZByteArray inflated = ZlibInflateData(joined.Data(), joined.Size(), cap);
  // The compressed bytes are not needed any more, and Unfilter is about to allocate the whole
  // image.
  joined.Release();
  // An empty result cannot be a valid image: even one row of one byte needs a filter byte and a
  // data byte.
  if (inflated.Size() == 0) {
    SetError(kImageLimit, "IDAT inflate failed (bad zlib header / Adler-32 mismatch / reserved BTYPE)");
    return false;
  }
  return Unfilter(inflated);
}

// Turns the filtered stream into packed rows in imageData. On failure imageData is left empty,
// which GetPixel and DecodeRgba read as "no pixels yet". The empty array InflateImageData passes
// for a cap of 0 gets no further than the two size checks, as they refuse the same headers.
bool ZPngFile::Unfilter(const ZByteArray& inflated) {
  if (!loaded) {
    SetError(kImageNotLoaded, "ZPngFile not loaded");
    return false;
  }
  const int64_t rowBytes = RowBytes();
  const int bits = PngChannelCount(colorType) * bitDepth;
  // Distance in bytes to the matching byte of the pixel on the left, as the row filters need it: 6
  // for 16-bit RGB, and 1 when a pixel is smaller than a byte.
  const int unit = bits / 8 > 0 ? bits / 8 : 1;
  if (rowBytes == 0) {
    SetError(kImageLimit, "unsupported color type / bit depth");
    return false;
  }
  const int64_t total = rowBytes * height;
  if (total < 1 || total > kMax30) {
    SetError(kImageLimit, "decoded pixel size exceeds 1GB limit or zero");
    return false;
  }
  imageData = ZByteArray();
  if (!imageData.Allocate(static_cast<int>(total))) {
    imageData = ZByteArray();
    SetError(kImageNoMemory, "OOM allocating decoded pixel buffer");
    return false;
  }
  if (interlaceMethod == 0) {
    // The inflated length must be exactly the filtered rows; trailing bytes fail.
    if (!PngUnfilterRows(inflated.Data(), inflated.Size(), static_cast<int>(rowBytes), height, unit,
                         imageData.MutableData())) {
      imageData = ZByteArray();
      SetError(kImageMalformed, "row unfilter failed (length mismatch / bad filter type)");
      return false;
    }
    return true;
  }
  if (!ScatterPasses(inflated.Data(), inflated.Size())) {
    imageData = ZByteArray();
    return false;
  }
  return true;
}

// Each pass is a small image with its own filtered rows. It is unfiltered into a temporary buffer,
// and its pixels are then spread over imageData, which the caller has allocated at full size. On
// false the caller drops the partly filled image.
bool ZPngFile::ScatterPasses(const uint8_t* inflated, int64_t length) {
  const int64_t bits = static_cast<int64_t>(PngChannelCount(colorType)) * bitDepth;
  if (bits <= 0) {
    SetError(kImageLimit, "invalid pixel bit count");
    return false;
  }
  const int unit = bits / 8 > 0 ? static_cast<int>(bits / 8) : 1;
  const int64_t rowBytes = RowBytes();
  uint8_t* image = imageData.MutableData();
  // Pixels below 8 bits are merged into their bytes, and the unused bits at the end of a row are
  // written by no pass; zeroing gives both a defined start.
  memset(image, 0, static_cast<size_t>(imageData.Size()));
  int64_t pos = 0;
  for (const Pass& p : kAdam7) {
    const int64_t pw = (width + p.xStep - p.xStart - 1) / p.xStep;
    const int64_t ph = (height + p.yStep - p.yStart - 1) / p.yStep;
    if (pw == 0 || ph == 0) continue;  // an empty pass has no bytes at all
    if (pw > kMax30 || ph > kMax30) {
      SetError(kImageLimit, "Adam7 pass dimension overflow");
      return false;
    }
    const int64_t passRow = (pw * bits + 7) / 8;
    if (passRow < 1 || passRow > kMax30) {
      SetError(kImageLimit, "Adam7 pass rowBytes overflow");
      return false;
    }
    const int64_t need = ph * (passRow + 1);
    // Checked before the cast of need to int and before any row is read, so the pass stays inside
    // the inflated data.
    if (length - pos < need) {
      SetError(kImageMalformed, "Adam7: IDAT 数据不够这一遍用");
      return false;
    }
    if (passRow * ph > kMax30) {
      SetError(kImageLimit, "Adam7 pass buffer overflow");
      return false;
    }
    ZByteArray pass;
    if (!pass.Allocate(static_cast<int>(passRow * ph))) {
      SetError(kImageNoMemory, "Adam7: OOM");
      return false;
    }
    uint8_t* sub = pass.MutableData();
    if (!PngUnfilterRows(inflated + pos, static_cast<int>(need), static_cast<int>(passRow),
                         static_cast<int>(ph), unit, sub)) {
      SetError(kImageMalformed, "Adam7: 子图 unfilter 失败");
      return false;
    }
    for (int64_t r = 0; r < ph; r++) {
      const uint8_t* src = sub + r * passRow;
      // Row r and column i of the pass land at yStart + r * yStep and xStart + i * xStep. In the
      // sixth pass, row 3 and column 2 become y = 6 and x = 5.
      uint8_t* dst = image + (p.yStart + r * p.yStep) * rowBytes;
      if (bits >= 8) {
        const int64_t b = bits / 8;
        for (int64_t i = 0; i < pw; i++) {
          memcpy(dst + (p.xStart + i * p.xStep) * b, src + i * b, static_cast<size_t>(b));
        }
      } else {
        // Sub-byte pixels, most significant bits first in both rows.
        const int depth = static_cast<int>(bits);
        // Below 8 bits a pixel is a single sample, so bits per pixel and sample depth are the same
        // number here.
        const int perByte = 8 / depth;
        const uint32_t mask = (1u << depth) - 1;
        for (int64_t i = 0; i < pw; i++) {
          const uint32_t v = (src[i / perByte] >> (8 - depth * (i % perByte + 1))) & mask;
          const int64_t x = p.xStart + i * p.xStep;
          const int shift = 8 - depth * (static_cast<int>(x % perByte) + 1);
          uint8_t& t = dst[x / perByte];
          // The byte may already hold neighbours from earlier passes, so only this pixel's bits
          // are replaced. At depth 1 in the second pass, i = 1 is read with shift 6 from byte 0
          // and written to x = 12, which is byte 1 with shift 3.
          t = static_cast<uint8_t>((t & ~(mask << shift)) | v << shift);
        }
      }
    }
    // Skips the filter bytes as well as the pixel bytes, so the next pass starts at its first
    // filter byte.
    pos += need;
  }
  // Bytes after the seventh pass are ignored.
  return true;
}

// Returns the pixel as 0xAARRGGBB with 8 bits per channel. It does not inflate anything: before a
// decode, or outside the image, the answer is 0, the same value as transparent black.
uint32_t ZPngFile::GetPixel(unsigned x, unsigned y) const {
  const int64_t rowBytes = RowBytes();
  if (imageData.Size() == 0 || x >= static_cast<unsigned>(width) || y >= static_cast<unsigned>(height) ||
      rowBytes == 0 || imageData.Size() < (static_cast<int64_t>(y) + 1) * rowBytes) {
    return 0;
  }
  const uint8_t* row = imageData.Data() + static_cast<int64_t>(y) * rowBytes;
  const int d = bitDepth;
  uint32_t r, g, b, a = 255;
  switch (colorType) {
    case 0: {
      const uint32_t s = Sample(row, rowBytes, d, x);
      r = g = b = Grey8(s, d);
      // The raw sample is compared, not the scaled grey: at depth 4 a key of 5 matches sample 5,
      // which is shown as 85.
      if (hasTransparency && s == transparentGray) a = 0;
      break;
    }
    case 2: {
      const uint32_t sr = Sample(row, rowBytes, d, 3LL * x), sg = Sample(row, rowBytes, d, 3LL * x + 1),
                     sb = Sample(row, rowBytes, d, 3LL * x + 2);
      const int shift = d == 16 ? 8 : 0;
      r = sr >> shift;
      g = sg >> shift;
      b = sb >> shift;
      // All three full samples must match. Comparing after the shift would also hit 16-bit colours
      // that differ from the key only in their low bytes.
      if (hasTransparency && sr == transparentRed && sg == transparentGreen && sb == transparentBlue) a = 0;
      break;
    }
    case 3: {
      const uint32_t index = Sample(row, rowBytes, d, x);
      // Entries past the loaded palette are unset, so such an index gives transparent black.
      // Without a PLTE chunk paletteCount is 0 and this applies to every pixel.
      if (index >= static_cast<uint32_t>(paletteCount)) return 0;
      r = palette[index * 3];
      g = palette[index * 3 + 1];
      b = palette[index * 3 + 2];
      a = hasTransparency ? paletteAlpha[index] : 255;
      break;
    }
    case 4: {
      const int shift = d == 16 ? 8 : 0;
      r = g = b = Sample(row, rowBytes, d, 2LL * x) >> shift;
      a = Sample(row, rowBytes, d, 2LL * x + 1) >> shift;
      break;
    }
    case 6: {
      const int shift = d == 16 ? 8 : 0;
      r = Sample(row, rowBytes, d, 4LL * x) >> shift;
      g = Sample(row, rowBytes, d, 4LL * x + 1) >> shift;
      b = Sample(row, rowBytes, d, 4LL * x + 2) >> shift;
      a = Sample(row, rowBytes, d, 4LL * x + 3) >> shift;
      break;
    }
    default:
      return 0;
  }
  return a << 24 | r << 16 | g << 8 | b;
}

// Writes R, G, B, A bytes, row after row from the top. The result is built in a local array and
// swapped in at the end, so out is empty whenever this returns false. Rows left in imageData by an
// earlier call are used again without inflating.
bool ZPngFile::DecodeRgba(ZByteArray& out) {
  out = ZByteArray();
  // Not loaded: the inflate step reports it.
  if (imageData.Size() == 0 && !loaded) return InflateImageData();
  // The size limits come before inflating, so an image the decode refuses
  // is never inflated.
  const int64_t pixels = static_cast<int64_t>(width) * height;
  // width and height are at most 2^30, so pixels * 4 stays within 2^62 and cannot overflow before
  // the comparison.
  if (width <= 0 || height <= 0 || pixels > kMaxDecodePixels || pixels * 4 > kMaxDecodeBytes) return false;
  if (imageData.Size() == 0 && !InflateImageData()) return false;
  ZByteArray rgba;
  if (!rgba.Allocate(static_cast<int>(pixels * 4))) return false;
  uint8_t* dst = rgba.MutableData();
  const int64_t rowBytes = RowBytes();
  for (int32_t y = 0; y < height; y++) {
    const uint8_t* row = imageData.Data() + static_cast<int64_t>(y) * rowBytes;
    // The stored row already has the output layout and can be copied whole.
    if (bitDepth == 8 && colorType == 6) {
      memcpy(dst, row, static_cast<size_t>(width) * 4);
      dst += static_cast<int64_t>(width) * 4;
      continue;
    }
    // With a transparent colour each pixel has to be compared with it, so those images take the
    // GetPixel path below.
    if (bitDepth == 8 && colorType == 2 && !hasTransparency) {
      for (int32_t x = 0; x < width; x++, dst += 4, row += 3) {
        dst[0] = row[0];
        dst[1] = row[1];
        dst[2] = row[2];
        dst[3] = 255;
      }
      continue;
    }
    for (int32_t x = 0; x < width; x++, dst += 4) {
      const uint32_t p = GetPixel(static_cast<unsigned>(x), static_cast<unsigned>(y));
      // GetPixel has alpha in the top byte while the output wants it last, hence the reordering.
      dst[0] = static_cast<uint8_t>(p >> 16);
      dst[1] = static_cast<uint8_t>(p >> 8);
      dst[2] = static_cast<uint8_t>(p);
      dst[3] = static_cast<uint8_t>(p >> 24);
    }
  }
  out.Swap(rgba);
  return true;
}

// An empty array stands for any failure, since a decoded image has at least 4 bytes.
ZByteArray ZPngFile::DecodeRgbaBytes() {
  ZByteArray out;
  DecodeRgba(out);
  return out;
}

// Writes the signature and the chunks in their stored order. The CRCs are those read from the
// file, not computed again, so code that changes a chunk's data must update its crc too. Bytes
// that followed IEND in the input are not reproduced. Returns an empty array when nothing is
// loaded, the total is over the limit or the allocation fails.
ZByteArray ZPngFile::Serialize() {
  if (!loaded || chunkCount == 0) return {};
  int64_t total = 8;
  // Chunks of 13, 10 and 0 bytes make 8 + 25 + 22 + 12 = 67 bytes.
  for (int i = 0; i < chunkCount; i++) total += 12 + chunks[i].data.Size();
  if (total > kImageMaxInput) return {};
  ZByteArray out;
  if (!out.Allocate(static_cast<int>(total))) return {};
  uint8_t* p = out.MutableData();
  memcpy(p, kSignature, 8);
  p += 8;
  for (int i = 0; i < chunkCount; i++) {
    const PngChunk& c = chunks[i];
    PutBe32(p, static_cast<uint32_t>(c.data.Size()));
    memcpy(p + 4, c.type, 4);
    if (c.data.Size() > 0) memcpy(p + 8, c.data.Data(), static_cast<size_t>(c.data.Size()));
    PutBe32(p + 8 + c.data.Size(), c.crc);
    p += 12 + c.data.Size();
  }
  return out;
}

// Looks at the signature and the size alone; true does not mean that Parse will accept the data.
bool ZPngFile::Probe(const uint8_t* data, int size) {
  return PngHasSignature(data, size) && size > kProbeMin;
}

// Exports the header and the chunks under numeric keys: 1 to 9 for the header values, the chunk
// count and the raw IHDR, 100 + i for the data of chunk i and 200 + i for its type. Returns null
// when the map cannot be created.
ZTagMap* ZPngFile::Describe() {
  // Two entries per chunk plus the nine fixed ones, with a few to spare.
  ZTagMap* map = ZTagMap::Create(static_cast<uint32_t>(2 * chunkCount + 16));
  if (map == nullptr) return nullptr;
  map->SetUInt32(1, static_cast<uint32_t>(width));
  map->SetUInt32(2, static_cast<uint32_t>(height));
  map->SetByte(3, bitDepth);
  map->SetByte(4, colorType);
  map->SetByte(5, compressionMethod);
  map->SetByte(6, filterMethod);
  map->SetByte(7, interlaceMethod);
  map->SetUInt32(8, static_cast<uint32_t>(chunkCount));
  if (chunkCount > 0) map->SetBytes(9, chunks[0].data);
  // Past 100 chunks the keys 100 + i and 200 + j meet; the later write wins.
  for (int i = 0; i < chunkCount; i++) {
    map->SetBytes(static_cast<uint32_t>(100 + i), chunks[i].data);
    map->SetCStr(static_cast<uint32_t>(200 + i), chunks[i].type);
  }
  return map;
}

}  // namespace zulvar
