// GIF parsing into blocks, first-frame (or any frame) decoding, and writing
// the blocks back.

#include "ZClasses/Image/ZGifFile.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Image/ZLzw.h"

namespace zulvar {

namespace {

// Turns a GIF byte stream into a flat table of blocks in file order, and answers the later queries
// from that table. Parse reads the header and optional global color table, then appends one block
// per image, extension and final trailer, with sub-block chains joined by ReadSubBlocks. The frame
// methods locate the nth image block through FindImage; DecodeFrame combines the indices from
// DecodeFrameIndices with a palette and the graphic control that precedes the image. Serialize
// walks the same table and cuts the joined bytes into sub-blocks again. A failed Parse leaves the
// object empty with its error set.
constexpr int kHeaderSize = 13;
// Does not count the 0x2C introducer, which is why the bounds checks in Parse add 1 to it.
constexpr int kDescriptorSize = 9;
constexpr int kFirstBlockCapacity = 8;
// 1 GiB, the cap on one joined sub-block chain and on a serialized file. It lies below the int
// maximum, so totals checked against it can be cast to int.
constexpr int64_t kMaxJoined = 0x40000000;
constexpr uint8_t kImage = 0x2C, kExtension = 0x21, kTrailer = 0x3B, kGraphicControl = 0xF9;

// Low byte first: the bytes 0x2C 0x01 give 300.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The low three bits hold the entry count as a power of two, less one: 0 gives 2 entries (6
// bytes), 7 gives 256 entries (768 bytes).
int TableBytes(uint8_t packed) { return 3 * (1 << ((packed & 7) + 1)); }

bool HasSignature(const uint8_t* data, int size) {
  return data != nullptr && size >= 6 && memcmp(data, "GIF8", 4) == 0 && (data[4] == '7' || data[4] == '9') &&
         data[5] == 'a';
}

// Appends data cut into sub-blocks of at most 255 bytes and the terminator.
uint8_t* PutSubBlocks(uint8_t* o, const uint8_t* data, int64_t n) {
  // With n = 0 the loop is skipped and the terminator alone is written, so data is not touched for
  // an empty block.
  while (n > 0) {
    // 300 bytes become a chunk of 255 and one of 45, each behind its length byte, then the 0.
    const int chunk = n > 255 ? 255 : static_cast<int>(n);
    *o++ = static_cast<uint8_t>(chunk);
    memcpy(o, data, static_cast<size_t>(chunk));
    o += chunk;
    data += chunk;
    n -= chunk;
  }
  *o++ = 0;
  // Points just past the terminator, where the caller writes the next block.
  return o;
}

// The size PutSubBlocks writes for n bytes: the data, one length byte per started 255 bytes, and
// the terminator. 255 gives 257, 256 gives 259, and 0 gives 1. Serialize sizes its buffer with
// this, so the two must change together.
int64_t SubBlockBytes(int64_t n) { return n + (n + 254) / 255 + 1; }

}  // namespace

// The table fields are set before Clear runs, because Clear walks and frees whatever they
// describe.
ZGifFile::ZGifFile() : blocks(nullptr), blockCount(0), blockCapacity(0) { Clear(); }

ZGifFile::~ZGifFile() { Clear(); }

void ZGifFile::Clear() {
  screenWidth = screenHeight = 0;
  screenFlags = backgroundIndex = aspectRatio = version = 0;
  globalColorTable = ZByteArray();
  // The table is raw ZAlloc memory with blocks built by placement new, so each one is destroyed by
  // hand before the memory is freed. Only the first blockCount slots hold constructed objects.
  for (int i = 0; i < blockCount; i++) blocks[i].~GifBlock();
  if (blocks != nullptr) ZFree(blocks);
  blocks = nullptr;
  blockCount = blockCapacity = 0;
  loaded = false;
  ClearError();
}

// Clear also clears the error, so it has to run before SetError or the code would be lost.
// Returning false lets Parse fail in a single statement.
bool ZGifFile::Fail(int code, const char* message) {
  Clear();
  SetError(code, message);
  return false;
}

// Ensures one free slot, doubling from 8 up to kMaxBlocks. False means the limit is reached or
// allocation failed; the old table is then still intact.
bool ZGifFile::GrowBlocks() {
  if (blockCount < blockCapacity) return true;
  if (blockCapacity >= kMaxBlocks) return false;
  // 2LL makes the doubling 64-bit, so it cannot overflow before the clamp below.
  int64_t capacity = blockCapacity == 0 ? kFirstBlockCapacity : blockCapacity * 2LL;
  if (capacity > kMaxBlocks) capacity = kMaxBlocks;
  void* raw = ZAlloc(static_cast<size_t>(capacity) * sizeof(GifBlock));
  if (raw == nullptr) return false;
  GifBlock* table = static_cast<GifBlock*>(raw);
  for (int i = 0; i < blockCount; i++) {
    new (&table[i]) GifBlock{blocks[i].introducer, blocks[i].label, ZByteArray()};
    // The bytes change owner by swap, which leaves an empty array in the old slot to be destroyed.
    table[i].data.Swap(blocks[i].data);
    blocks[i].~GifBlock();
  }
  if (blocks != nullptr) ZFree(blocks);
  blocks = table;
  blockCapacity = static_cast<int32_t>(capacity);
  return true;
}

// Takes the bytes out of data by swap, leaving the caller with an empty array. If no slot can be
// had, data keeps its contents.
bool ZGifFile::Append(uint8_t introducer, uint8_t label, ZByteArray& data) {
  if (!GrowBlocks()) return false;
  GifBlock* b = new (&blocks[blockCount]) GifBlock{introducer, label, ZByteArray()};
  b->data.Swap(data);
  // Counted only after the block is constructed, since Clear and GrowBlocks destroy every slot
  // below blockCount.
  blockCount++;
  return true;
}

// Joins the chain starting at the length byte at start and returns the position after its
// terminator. Failures are -1 for a bad argument or a sub-block running past end, -2 for a chain
// that reaches end without a terminator, and -3 for a chain that is too long or cannot be
// allocated. On failure out is left unchanged.
int ZGifFile::ReadSubBlocks(const uint8_t* data, int start, int end, ZByteArray* out) {
  if (data == nullptr || out == nullptr || start < 0 || end < 0 || end < start) return -1;
  // One pass to check the chain and size it, one to copy: the joined bytes
  // are allocated once.
  int64_t total = 0;
  int64_t pos = start;
  for (;;) {
    if (pos >= end) return -2;
    const int n = data[pos];
    if (n == 0) break;
    // A sub-block ending exactly at end passes here; the next turn of the loop then reports the
    // missing terminator as -2.
    if (pos + 1 + n > end) return -1;
    total += n;
    if (total > kMaxJoined) return -3;
    pos += 1 + n;
  }
  ZByteArray joined;
  if (total > 0) {
    if (!joined.Allocate(static_cast<int>(total))) return -3;
    uint8_t* o = joined.MutableData();
    // Needs no bounds checks, because the first pass has already followed the same length bytes to
    // the terminator.
    for (int64_t p = start; data[p] != 0; p += 1 + data[p]) {
      memcpy(o, data + p + 1, data[p]);
      o += data[p];
    }
  }
  out->Swap(joined);
  return static_cast<int>(pos + 1);
}

// Checks the signature and that the 13-byte header is present, the same minimum Parse asks for.
// Nothing after the header is examined and no member changes.
bool ZGifFile::Probe(const uint8_t* data, int size) { return HasSignature(data, size) && size > 12; }

// Succeeds only on reaching a trailer; each other exit goes through Fail and drops the blocks
// gathered so far.
bool ZGifFile::Parse(const uint8_t* data, int size) {
  // Drops the result of an earlier Parse, so an object can be reused.
  Clear();
  if (!HasSignature(data, size)) return Fail(kImageBadFormat, "not a GIF (signature mismatch)");
  if (size <= 12) return Fail(kImageTruncated, "GIF too small for header");
  if (size > kImageMaxInput) return Fail(kImageLimit, "GIF file exceeds 1GB limit");
  version = data[4] == '7' ? 87 : 89;
  screenWidth = Le16(data + 6);
  screenHeight = Le16(data + 8);
  screenFlags = data[10];
  backgroundIndex = data[11];
  aspectRatio = data[12];
  if (screenWidth == 0 || screenHeight == 0) return Fail(kImageMalformed, "LSD width/height cannot be 0");
  int pos = kHeaderSize;
  if (screenFlags & 0x80) {
    const int g = TableBytes(screenFlags);
    if (size < kHeaderSize + g) return Fail(kImageTruncated, "GCT truncated");
    ZByteArray table(data + pos, g);
    // The constructor has no return value, so a failed allocation shows up as a wrong size.
    if (table.Size() != g) return Fail(kImageNoMemory, "alloc failed for GCT");
    globalColorTable.Swap(table);
    pos += g;
  }
  for (;;) {
    if (pos >= size) return Fail(kImageMalformed, "GIF missing trailer (0x3B)");
    // Tested before the introducer is read, so the trailer needs a slot too: a file with
    // kMaxBlocks blocks ahead of its trailer is refused.
    if (blockCount >= kMaxBlocks) return Fail(kImageLimit, "too many blocks (> 65536)");
    const uint8_t introducer = data[pos];
    // The trailer is stored as an empty block, which lets Serialize write it in the ordinary walk.
    // Bytes after it are ignored.
    if (introducer == kTrailer) {
      ZByteArray none;
      if (!Append(kTrailer, 0, none)) return Fail(kImageNoMemory, "alloc failed");
      loaded = true;
      return true;
    }
    if (introducer == kImage) {
      if (size - pos < 1 + kDescriptorSize) return Fail(kImageMalformed, "image desc truncated");
      const uint8_t* desc = data + pos + 1;
      const uint8_t packed = desc[8];
      const int local = (packed & 0x80) ? TableBytes(packed) : 0;
      const int tableAt = pos + 1 + kDescriptorSize;
      // Compared by subtraction, with tableAt already known to be no larger than size, so the
      // table is proven to fit before any position beyond it is formed.
      if (local > size - tableAt) return Fail(kImageMalformed, "LCT truncated");
      const int codeSizeAt = tableAt + local;
      if (codeSizeAt >= size) return Fail(kImageMalformed, "minCodeSize missing");
      ZByteArray lzw;
      const int next = ReadSubBlocks(data, codeSizeAt + 1, size, &lzw);
      if (next == -3) return Fail(kImageNoMemory, "OOM in image sub-block");
      if (next == -2) return Fail(kImageMalformed, "image sub-block missing terminator");
      if (next < 0) return Fail(kImageMalformed, "image sub-block truncated");
      // Layout of a stored image block: 9 descriptor bytes, the local color table if there is one,
      // the minimum code size byte, then the joined LZW bytes. DecodeFrameIndices, DecodeFrame and
      // Serialize rely on these offsets.
      const int64_t total = int64_t{kDescriptorSize} + local + 1 + lzw.Size();
      if (total > ZByteArray::kMaxSize) return Fail(kImageNoMemory, "OOM building image block data");
      ZByteArray block;
      if (!block.Allocate(static_cast<int>(total))) return Fail(kImageNoMemory, "OOM building image block data");
      uint8_t* o = block.MutableData();
      // Descriptor, local table and code size byte are adjacent in the file, so one copy takes all
      // three. With a 4-entry table that is 9 + 12 + 1 = 22 bytes.
      memcpy(o, desc, kDescriptorSize + static_cast<size_t>(local) + 1);
      if (lzw.Size() > 0) memcpy(o + kDescriptorSize + local + 1, lzw.Data(), static_cast<size_t>(lzw.Size()));
      if (!Append(kImage, 0, block)) return Fail(kImageNoMemory, "alloc failed");
      pos = next;
      continue;
    }
    if (introducer == kExtension) {
      if (version == 87) return Fail(kImageLimit, "Extension block not allowed in GIF87a");
      if (pos + 1 >= size) return Fail(kImageMalformed, "ext label missing");
      const uint8_t label = data[pos + 1];
      ZByteArray body;
      const int next = ReadSubBlocks(data, pos + 2, size, &body);
      if (next == -3) return Fail(kImageNoMemory, "OOM in ext sub-block");
      if (next == -2) return Fail(kImageMalformed, "ext sub-block missing terminator");
      if (next < 0) return Fail(kImageMalformed, "ext sub-block truncated");
      if (!Append(kExtension, label, body)) return Fail(kImageNoMemory, "alloc failed");
      pos = next;
      continue;
    }
    return Fail(kImageMalformed, "unknown block introducer");
  }
}

// Maps a zero-based frame number to an index in blocks, or -1 when there is no such frame.
int ZGifFile::FindImage(int frame) const {
  if (frame < 0) return -1;
  for (int i = 0; i < blockCount; i++) {
    // The && lets frame count down at image blocks only. For frame 1 the first image compares 1
    // and lowers it to 0, and the second image matches.
    if (blocks[i].introducer == kImage && frame-- == 0) return i;
  }
  return -1;
}

// Each output pointer may be null if that value is not wanted. On false none of them is written.
bool ZGifFile::GetFrameRect(int frame, uint16_t* left, uint16_t* top, uint16_t* width, uint16_t* height) const {
  const int at = FindImage(frame);
  if (at < 0 || blocks[at].data.Size() < kDescriptorSize) return false;
  const uint8_t* d = blocks[at].data.Data();
  if (left != nullptr) *left = Le16(d);
  if (top != nullptr) *top = Le16(d + 2);
  if (width != nullptr) *width = Le16(d + 4);
  if (height != nullptr) *height = Le16(d + 6);
  return true;
}

// Searches backwards from the image, so the nearest graphic control wins. The search stops at the
// previous image, because a control placed before that one does not belong to this frame. When the
// result is false, out is not written.
bool ZGifFile::GetGraphicControl(int frame, GifGraphicControl* out) const {
  const int at = FindImage(frame);
  if (at < 0 || out == nullptr) return false;
  for (int i = at - 1; i >= 0; i--) {
    const GifBlock& b = blocks[i];
    if (b.introducer == kImage) return false;
    if (b.introducer != kExtension || b.label != kGraphicControl) continue;
    if (b.data.Size() < 4) return false;
    const uint8_t* d = b.data.Data();
    // For a flags byte of 9 (binary 1001), disposal is 2 and transparent is 1.
    out->disposal = static_cast<uint8_t>((d[0] >> 2) & 7);
    out->transparent = static_cast<uint8_t>(d[0] & 1);
    // The file counts hundredths of a second. A stored 10 becomes 100 ms; 6554 would be 65540 ms
    // and is held at 65535 to fit the field.
    const uint32_t ms = static_cast<uint32_t>(Le16(d + 1)) * 10;
    out->delayMs = static_cast<uint16_t>(ms > 65535 ? 65535 : ms);
    out->transparentIndex = d[3];
    return true;
  }
  return false;
}

// Gives one palette index per pixel in the order the file stores the rows; interlaced rows are put
// in place by DecodeFrame. Any failure gives an empty array.
ZByteArray ZGifFile::DecodeFrameIndices(int frame) const {
  const int at = FindImage(frame);
  if (at < 0) return {};
  const ZByteArray& data = blocks[at].data;
  if (data.Size() < kDescriptorSize + 1) return {};
  const uint8_t* d = data.Data();
  const uint8_t packed = d[8];
  int local = 0;
  if (packed & 0x80) {
    local = TableBytes(packed);
    if (data.Size() < local + kDescriptorSize + 1) return {};
  }
  const int codeSizeAt = kDescriptorSize + local;
  const int minCodeSize = d[codeSizeAt];
  const int lzwBytes = data.Size() - codeSizeAt - 1;
  if (minCodeSize < 2 || minCodeSize > 8 || lzwBytes < 1) return {};
  // Two 16-bit sizes can multiply beyond 32 bits, hence the 64-bit product.
  const int64_t pixels = static_cast<int64_t>(Le16(d + 4)) * Le16(d + 6);
  if (pixels < 1 || pixels > kMaxFramePixels) return {};
  ZByteArray indices;
  if (!LzwDecodeGif(indices, d + codeSizeAt + 1, lzwBytes, minCodeSize, pixels + 4096)) return {};
  // A frame with too few pixels is rejected rather than padded, while surplus output is cut off,
  // so a non-empty result has exactly width x height indices.
  if (indices.Size() < pixels) return {};
  if (indices.Size() > pixels) indices.Truncate(static_cast<unsigned>(pixels));
  return indices;
}

// The RGBA result covers the frame's own rectangle, not the whole screen: the offset, the disposal
// and earlier frames are not applied. Interlaced rows are returned in top-to-bottom order.
ZByteArray ZGifFile::DecodeFrame(int frame) const {
  if (!loaded) return {};
  const int at = FindImage(frame);
  if (at < 0 || blocks[at].data.Size() < kDescriptorSize) return {};
  const ZByteArray& data = blocks[at].data;
  const uint8_t* d = data.Data();
  const int width = Le16(d + 4), height = Le16(d + 6);
  const uint8_t packed = d[8];
  if (width == 0 || height == 0 || static_cast<int64_t>(width) * height > kMaxFramePixels) return {};
  ZByteArray indices = DecodeFrameIndices(frame);
  if (indices.Size() < static_cast<int64_t>(width) * height) return {};

  const uint8_t* palette = nullptr;
  int entries = 0;
  // A local table takes precedence over the global one. With neither, the frame cannot be colored
  // and the result is empty.
  if ((packed & 0x80) && data.Size() >= kDescriptorSize + TableBytes(packed)) {
    palette = d + kDescriptorSize;
    entries = TableBytes(packed) / 3;
  } else if ((screenFlags & 0x80) && globalColorTable.Size() > 0) {
    palette = globalColorTable.Data();
    entries = 1 << ((screenFlags & 7) + 1);
    if (entries * 3 > globalColorTable.Size()) entries = globalColorTable.Size() / 3;
  }
  if (palette == nullptr || entries == 0) return {};
  // Every index maps through one 256-entry table; indices past the palette
  // are opaque black.
  uint8_t lut[256][4];
  for (int i = 0; i < 256; i++) {
    const bool inside = i < entries;
    lut[i][0] = inside ? palette[i * 3] : 0;
    lut[i][1] = inside ? palette[i * 3 + 1] : 0;
    lut[i][2] = inside ? palette[i * 3 + 2] : 0;
    lut[i][3] = 255;
  }
  GifGraphicControl gc;
  // Has to follow the loop above, which sets each alpha to 255. Only alpha is zeroed; the entry
  // keeps its color.
  if (GetGraphicControl(frame, &gc) && gc.transparent) lut[gc.transparentIndex][3] = 0;

  ZByteArray rgba;
  if (!rgba.Allocate(width * height * 4)) return {};
  uint8_t* out = rgba.MutableData();
  const uint8_t* in = indices.Data();
  // Interlaced rows come in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
  // every 2nd from 1. A height of 5 stores rows 0, 4, 2, 1, 3.
  static const int kStart[4] = {0, 4, 2, 1};
  static const int kStep[4] = {8, 8, 4, 2};
  const bool interlaced = (packed & 0x40) != 0;
  int pass = 0, row = 0;
  for (int r = 0; r < height; r++) {
    if (interlaced) {
      // A loop rather than a single step, because a short image can have empty passes. With height
      // 2, row 8 moves on through starts 4 and 2 to row 1. The passes together cover each row
      // once, so pass stays within 3 while r is below height.
      while (row >= height) {
        pass++;
        row = kStart[pass];
      }
    } else {
      row = r;
    }
    // r counts rows as stored, row is where each belongs in the picture; they differ only for
    // interlaced frames.
    uint8_t* o = out + static_cast<int64_t>(row) * width * 4;
    const uint8_t* src = in + static_cast<int64_t>(r) * width;
    for (int x = 0; x < width; x++) memcpy(o + x * 4, lut[src[x]], 4);
    if (interlaced) row += kStep[pass];
  }
  return rgba;
}

// Runs over the blocks twice, first to add up the size and then to write. Both passes must skip
// the same blocks and count the same bytes, or the writes would not match the buffer.
ZByteArray ZGifFile::Serialize() {
  if (!loaded || screenWidth == 0 || screenHeight == 0) return {};
  int64_t total = kHeaderSize + globalColorTable.Size();
  for (int i = 0; i < blockCount; i++) {
    const GifBlock& b = blocks[i];
    const int64_t n = b.data.Size();
    if (b.introducer == kTrailer) {
      total += 1;
    } else if (b.introducer == kExtension) {
      total += 2 + SubBlockBytes(n);
    } else if (b.introducer == kImage && n >= kDescriptorSize + 1) {
      const int local = (b.data.Data()[8] & 0x80) ? TableBytes(b.data.Data()[8]) : 0;
      if (n < kDescriptorSize + local + 1) continue;
      // Everything up to the code size byte is written as it is; only the LZW bytes after it are
      // cut into sub-blocks.
      total += 1 + kDescriptorSize + local + 1 + SubBlockBytes(n - kDescriptorSize - local - 1);
    }
  }
  if (total > kMaxJoined) return {};
  ZByteArray file;
  if (!file.Allocate(static_cast<int>(total))) return {};
  uint8_t* o = file.MutableData();
  memcpy(o, version == 87 ? "GIF87a" : "GIF89a", 6);
  o[6] = static_cast<uint8_t>(screenWidth);
  o[7] = static_cast<uint8_t>(screenWidth >> 8);
  o[8] = static_cast<uint8_t>(screenHeight);
  o[9] = static_cast<uint8_t>(screenHeight >> 8);
  o[10] = screenFlags;
  o[11] = backgroundIndex;
  o[12] = aspectRatio;
  o += kHeaderSize;
  if (globalColorTable.Size() > 0) {
    memcpy(o, globalColorTable.Data(), static_cast<size_t>(globalColorTable.Size()));
    o += globalColorTable.Size();
  }
  for (int i = 0; i < blockCount; i++) {
    const GifBlock& b = blocks[i];
    const int64_t n = b.data.Size();
    if (b.introducer == kTrailer) {
      *o++ = kTrailer;
    } else if (b.introducer == kExtension) {
      *o++ = kExtension;
      *o++ = b.label;
      o = PutSubBlocks(o, b.data.Data(), n);
    } else if (b.introducer == kImage && n >= kDescriptorSize + 1) {
      const int local = (b.data.Data()[8] & 0x80) ? TableBytes(b.data.Data()[8]) : 0;
      if (n < kDescriptorSize + local + 1) continue;
      *o++ = kImage;
      // Bytes of the stored block that go out unchanged; the LZW data starts at this offset.
      const int head = kDescriptorSize + local + 1;
      memcpy(o, b.data.Data(), static_cast<size_t>(head));
      o += head;
      o = PutSubBlocks(o, b.data.Data() + head, n - head);
    }
  }
  file.Truncate(static_cast<unsigned>(o - file.Data()));
  return file;
}

// Returns null if the map cannot be created. An object with nothing loaded still gives a map, with
// zero fields and a block count of 0.
ZTagMap* ZGifFile::Describe() {
  if (blocks == nullptr && blockCount != 0) return nullptr;
  // Room for two tags per block, plus 16 for the fixed tags below.
  ZTagMap* map = ZTagMap::Create(static_cast<uint32_t>(2 * blockCount + 16));
  if (map == nullptr) return nullptr;
  map->SetUInt16(1, screenWidth);
  map->SetUInt16(2, screenHeight);
  map->SetByte(3, screenFlags);
  map->SetByte(4, backgroundIndex);
  map->SetByte(5, aspectRatio);
  map->SetByte(6, version);
  map->SetBytes(7, globalColorTable);
  map->SetUInt32(8, static_cast<uint32_t>(blockCount));
  for (int i = 0; i < blockCount; i++) {
    // Block i has its data under 100 + i and its introducer under 100000 + i. The two ranges would
    // meet only from block 99900 on.
    map->SetBytes(100 + static_cast<uint32_t>(i), blocks[i].data);
    map->SetByte(100000 + static_cast<uint32_t>(i), blocks[i].introducer);
  }
  return map;
}

}  // namespace zulvar
