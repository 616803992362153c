// WebP lossless decoding: the chunk header, the transform list and the
// entropy-coded image streams.

#include "ZClasses/Image/ZVp8lDecoder.h"

#include <cstring>
#include <new>

namespace zulvar {

namespace {

// Green symbols share one number line: 0..255 are literal green values, 256..279 are copy lengths,
// and from 280 on they are colour cache indices.
constexpr int kLiterals = 256;
constexpr int kLengthCodes = 24;
constexpr int kDistanceCodes = 40;
constexpr int kCodesPerGroup = 5;
enum { kGreen = 0, kRed = 1, kBlue = 2, kAlpha = 3, kDistance = 4 };
constexpr int kMaxTransforms = 4;
constexpr int kMinCacheBits = 1, kMaxCacheBits = 11;
constexpr uint32_t kCacheMultiplier = 0x1E35A7BD;
constexpr int kPaletteEntries = 256;
// Fewest bits one group of five codes can take (five one-symbol simple codes
// of 4 bits each): a stream with fewer bits left than its groups need runs
// out before the first pixel, so it is refused before any memory is taken.
constexpr int64_t kMinGroupBits = 20;
// Prefix-code memory allowed per byte of input, plus a fixed allowance.
constexpr int64_t kBudgetPerByte = 256;
// The allowance keeps tiny inputs decodable: 1000 bytes of input give 256000 + 16777216 = 17033216
// bytes.
constexpr int64_t kBudgetBase = int64_t{16} << 20;

// Owns a new[] array of pixels.
struct PixelBuffer {
  uint32_t* p = nullptr;
  PixelBuffer() = default;
  explicit PixelBuffer(uint32_t* q) : p(q) {}
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer() { delete[] p; }
  void Reset(uint32_t* q) {
    delete[] p;
    p = q;
  }
  // Hands the array to the caller, who must delete[] it; the destructor then finds null and frees
  // nothing.
  uint32_t* Take() {
    uint32_t* q = p;
    p = nullptr;
    return q;
  }
};

// Owns the prefix-code groups of one image stream.
struct CodeGroups {
  Vp8lHuffmanCode* codes = nullptr;
  // The destructor passes this many records to Vp8lFreeHuffmanCode, also ones never read, so it is
  // set only once the array has been zeroed.
  int64_t count = 0;  // codes, not groups
  CodeGroups() = default;
  CodeGroups(const CodeGroups&) = delete;
  CodeGroups& operator=(const CodeGroups&) = delete;
  ~CodeGroups() {
    for (int64_t i = 0; i < count; i++) Vp8lFreeHuffmanCode(&codes[i]);
    delete[] codes;
  }
};

// Owns the data array of each listed transform. The list is zeroed so that a transform without
// data, or one whose reading failed, leaves a null pointer to delete.
struct Transforms {
  Vp8lTransform list[kMaxTransforms];
  int count = 0;
  Transforms() { memset(list, 0, sizeof(list)); }
  Transforms(const Transforms&) = delete;
  Transforms& operator=(const Transforms&) = delete;
  ~Transforms() {
    for (int i = 0; i < count; i++) delete[] list[i].data;
  }
};

// Number of blocks of 1 << bits pixels that cover v pixels, counting a partial last one: v = 10,
// bits = 2 gives 13 >> 2 = 3.
inline int32_t DivRoundUp(int32_t v, int bits) { return (v + (1 << bits) - 1) >> bits; }

// Length and distance prefix codes: a prefix below 4 is the value - 1 itself;
// above, (prefix - 2) / 2 extra bits follow.
inline int32_t ReadPrefixValue(int prefix, ZBitReader* reader) {
  if (prefix < 4) return prefix + 1;
  const int extra = (prefix - 2) >> 1;
  // Prefix 5 has one extra bit and offset 3 << 1 = 6, so it yields 7 or 8. The largest length
  // prefix, 23, has ten and ends at 3072 + 1023 + 1 = 4096.
  const int32_t offset = (2 + (prefix & 1)) << extra;
  return offset + static_cast<int32_t>(reader->Read(extra)) + 1;
}

// The product wraps at 32 bits and its top bits pick the slot. With shift = 32 - cacheBits the
// index stays below the cache size; without a cache the shift would be 32, which is undefined, so
// callers test cacheSize first.
inline void CacheInsert(uint32_t* cache, int shift, uint32_t argb) { cache[(argb * kCacheMultiplier) >> shift] = argb; }

// Reads the parameters of one transform whose type is already set. t->width keeps the width the
// transform's output has, while *width becomes the width of what is still to be read; only the
// palette case narrows it. Sub-images come from Vp8lDecodeImageStream with main false.
bool ReadTransform(ZBitReader* reader, int32_t* width, int32_t height, Vp8lTransform* t, Vp8lBudget* budget) {
  t->width = *width;
  switch (t->type) {
    case kVp8lPredictor:
    case kVp8lCrossColor:
      t->sizeBits = static_cast<int32_t>(reader->Read(3)) + 2;
      t->blockColumns = DivRoundUp(*width, t->sizeBits);
      t->blockRows = DivRoundUp(height, t->sizeBits);
      t->data = Vp8lDecodeImageStream(reader, t->blockColumns, t->blockRows, false, budget);
      return t->data != nullptr;
    case kVp8lSubtractGreen:
      return true;
    default: {
      t->paletteSize = static_cast<int32_t>(reader->Read(8)) + 1;
      PixelBuffer colors(Vp8lDecodeImageStream(reader, t->paletteSize, 1, false, budget));
      if (colors.p == nullptr) return false;
      // The table has all 256 entries whatever the palette size, so an 8-bit index stays inside
      // the array and one past the palette finds zero.
      t->data = new (std::nothrow) uint32_t[kPaletteEntries];
      if (t->data == nullptr) return false;
      memset(t->data, 0, sizeof(uint32_t) * kPaletteEntries);
      // Stored as differences from the previous entry.
      t->data[0] = colors.p[0];
      for (int i = 1; i < t->paletteSize; i++) t->data[i] = Vp8lAddPixels(colors.p[i], t->data[i - 1]);
      const int n = t->paletteSize;
      // Small palettes pack several indices into one coded pixel: 8 for up to 2 colours, 4 for up
      // to 4, 2 for up to 16. With 2 colours a width of 10 becomes (10 + 7) >> 3 = 2.
      t->sizeBits = n <= 2 ? 3 : (n <= 4 ? 2 : (n <= 16 ? 1 : 0));
      *width = DivRoundUp(*width, t->sizeBits);
      return true;
    }
  }
}

}  // namespace

// Builds the table of nearby offsets that short distance codes refer to, dx pixels to the left and
// dy rows up. The candidates are 8 on the current row and 16 on each of the 7 rows above, 120 in
// all, sorted by distance.
void Vp8lBuildDistanceMap(uint8_t map[kVp8lDistanceMapSize]) {
  struct Offset {
    int dx, dy;
  };
  Offset all[kVp8lDistanceMapSize];
  int n = 0;
  for (int dx = 1; dx <= 8; dx++) all[n++] = {dx, 0};
  for (int dy = 1; dy <= 7; dy++) {
    for (int dx = -7; dx <= 8; dx++) all[n++] = {dx, dy};
  }
  // Insertion sort: nearer first, then the larger dy, then dx >= 0 first.
  auto before = [](const Offset& a, const Offset& b) {
    const int da = a.dx * a.dx + a.dy * a.dy, db = b.dx * b.dx + b.dy * b.dy;
    if (da != db) return da < db;
    if (a.dy != b.dy) return a.dy > b.dy;
    // Here distance and dy are equal, so the two dx can differ only in sign.
    return a.dx >= 0 && b.dx < 0;
  };
  for (int i = 1; i < n; i++) {
    const Offset v = all[i];
    int j = i;
    while (j > 0 && before(v, all[j - 1])) {
      all[j] = all[j - 1];
      j--;
    }
    all[j] = v;
  }
  // The row goes in the high four bits and 8 - dx, which runs from 0 to 15, in the low four. The
  // first two entries are (0, 1) as 0x18 and (1, 0) as 0x07.
  for (int i = 0; i < n; i++) map[i] = static_cast<uint8_t>(all[i].dy << 4 | (8 - all[i].dx));
}

const uint8_t* Vp8lDistanceMap() {
  // A function-local static is initialised exactly once, also when two
  // decodes start together.
  struct Map {
    uint8_t entries[kVp8lDistanceMapSize];
    Map() { Vp8lBuildDistanceMap(entries); }
  };
  static const Map map;
  return map.entries;
}

// Decodes one entropy-coded image: cache size, optional map of code groups, the prefix codes, then
// the pixels. It calls itself for the group map with main false, which cannot have a map of its
// own, so the nesting stops there. Returns a new[] array the caller must delete[], or null; the
// reader is then left wherever decoding stopped.
uint32_t* Vp8lDecodeImageStream(ZBitReader* reader, int32_t width, int32_t height, bool main,
                                Vp8lBudget* budget) {
  if (width <= 0 || height <= 0 || reader == nullptr || budget == nullptr) return nullptr;
  const int64_t total = int64_t(width) * height;
  if (total > kVp8lMaxPixels) return nullptr;

  int cacheBits = 0;
  if (reader->Read(1) == 1) {
    cacheBits = static_cast<int>(reader->Read(4));
    // A stored size of 0 is refused, so cacheBits == 0 can stand for no cache below.
    if (cacheBits < kMinCacheBits || cacheBits > kMaxCacheBits) return nullptr;
  }
  const int cacheSize = cacheBits > 0 ? 1 << cacheBits : 0;

  PixelBuffer meta;
  int metaBits = 0;
  int32_t metaWidth = 0;
  int64_t groups = 1;
  // The order of the test matters: a sub-image has no bit for the group map, so none may be read
  // when main is false.
  if (main && reader->Read(1) == 1) {
    metaBits = static_cast<int>(reader->Read(3)) + 2;
    metaWidth = DivRoundUp(width, metaBits);
    const int32_t metaHeight = DivRoundUp(height, metaBits);
    meta.Reset(Vp8lDecodeImageStream(reader, metaWidth, metaHeight, false, budget));
    if (meta.p == nullptr) return nullptr;
    const int64_t metaCount = int64_t(metaWidth) * metaHeight;
    uint32_t largest = 0;
    for (int64_t i = 0; i < metaCount; i++) {
      meta.p[i] = (meta.p[i] >> 8) & 0xFFFF;  // keep the group number only
      if (meta.p[i] > largest) largest = meta.p[i];
    }
    groups = int64_t(largest) + 1;
    // A map of 4 blocks can use at most 4 groups, so a higher group number is refused before codes
    // are allocated for it.
    if (groups > metaCount || reader->Overrun()) return nullptr;
  }
  if (groups * kMinGroupBits > reader->BitsLeft()) return nullptr;

  CodeGroups codes;
  const int64_t codeCount = groups * kCodesPerGroup;
  const int64_t recordBytes = codeCount * int64_t(sizeof(Vp8lHuffmanCode));
  if (recordBytes > budget->left) return nullptr;
  // The budget is shared by all streams of a picture and never refunded, even when a sub-image's
  // codes are freed. Pixel arrays are not charged to it; kVp8lMaxPixels bounds them.
  budget->left -= recordBytes;
  codes.codes = new (std::nothrow) Vp8lHuffmanCode[size_t(codeCount)];
  if (codes.codes == nullptr) return nullptr;
  memset(codes.codes, 0, size_t(recordBytes));
  codes.count = codeCount;
  // Only the green alphabet grows with the cache: 10 cache bits give 256 + 24 + 1024 = 1304
  // symbols. The order must match kGreen to kDistance, since the loop below picks the size by i %
  // kCodesPerGroup.
  const int alphabet[kCodesPerGroup] = {kLiterals + kLengthCodes + cacheSize, kLiterals, kLiterals, kLiterals,
                                        kDistanceCodes};
  for (int64_t i = 0; i < codeCount; i++) {
    if (!Vp8lReadHuffmanCode(&codes.codes[i], alphabet[i % kCodesPerGroup], reader)) return nullptr;
    budget->left -= Vp8lHuffmanCodeBytes(codes.codes[i]);
    if (budget->left < 0 || reader->Overrun()) return nullptr;
  }

  PixelBuffer pixels(new (std::nothrow) uint32_t[size_t(total)]);
  if (pixels.p == nullptr) return nullptr;
  PixelBuffer cache;
  if (cacheSize > 0) {
    cache.Reset(new (std::nothrow) uint32_t[size_t(cacheSize)]);
    if (cache.p == nullptr) return nullptr;
    // A cache index may name a slot not yet written, which must then read as 0.
    memset(cache.p, 0, sizeof(uint32_t) * size_t(cacheSize));
  }
  const int cacheShift = 32 - cacheBits;
  const uint8_t* distanceMap = Vp8lDistanceMap();
  const uint32_t metaMask = metaBits > 0 ? (1u << metaBits) - 1 : 0;

  uint32_t* out = pixels.p;
  int64_t pos = 0;
  int32_t x = 0, y = 0;
  const Vp8lHuffmanCode* group = codes.codes;
  bool regroup = false;
  while (pos < total) {
    // The group can change only at a block border. Single pixels step onto each border, where the
    // masked x is 0, but a copy can land in the middle of another block, so it sets regroup to
    // force the lookup.
    if (meta.p != nullptr && ((static_cast<uint32_t>(x) & metaMask) == 0 || regroup)) {
      group = codes.codes + kCodesPerGroup * meta.p[int64_t(y >> metaBits) * metaWidth + (x >> metaBits)];
      regroup = false;
    }
    const int s = Vp8lReadSymbol(group[kGreen], reader);
    if (s < 0 || reader->Overrun()) return nullptr;
    if (s < kLiterals) {
      // The green symbol s is already read; red, blue and alpha follow in this order in the
      // stream.
      const int red = Vp8lReadSymbol(group[kRed], reader);
      const int blue = Vp8lReadSymbol(group[kBlue], reader);
      const int alpha = Vp8lReadSymbol(group[kAlpha], reader);
      if (red < 0 || blue < 0 || alpha < 0) return nullptr;
      const uint32_t argb = static_cast<uint32_t>(alpha) << 24 | static_cast<uint32_t>(red) << 16 |
                            static_cast<uint32_t>(s) << 8 | static_cast<uint32_t>(blue);
      out[pos++] = argb;
      if (cacheSize > 0) CacheInsert(cache.p, cacheShift, argb);
      if (++x == width) {
        x = 0;
        y++;
      }
    } else if (s < kLiterals + kLengthCodes) {
      // The length's extra bits come before the distance symbol, so this value must be complete
      // before the next read.
      const int32_t length = ReadPrefixValue(s - kLiterals, reader);
      const int distanceSymbol = Vp8lReadSymbol(group[kDistance], reader);
      if (distanceSymbol < 0) return nullptr;
      const int32_t code = ReadPrefixValue(distanceSymbol, reader);
      int64_t distance;
      if (code > kVp8lDistanceMapSize) {
        distance = code - kVp8lDistanceMapSize;
      } else {
        const int e = distanceMap[code - 1];
        // Turns the offset into a count of pixels back in raster order: at width 10, entry 0x17
        // (one left, one up) gives 10 + 1 = 11.
        distance = int64_t(e >> 4) * width + (8 - (e & 0x0F));
        // In narrow images an offset to the right can point at or past the current pixel: width 1
        // with dy = 1 and dx = -7 gives -6, which counts as 1.
        if (distance < 1) distance = 1;
      }
      // The source would start before the first pixel.
      if (distance > pos) return nullptr;
      // A copy that runs past the last pixel completes the image.
      const int64_t n = length < total - pos ? length : total - pos;
      uint32_t* dst = out + pos;
      const uint32_t* src = dst - distance;
      // Must run forwards one pixel at a time: with distance 1 each step reads the pixel just
      // written, repeating it n times.
      for (int64_t k = 0; k < n; k++) dst[k] = src[k];  // overlapping on purpose
      if (cacheSize > 0) {
        for (int64_t k = 0; k < n; k++) CacheInsert(cache.p, cacheShift, dst[k]);
      }
      pos += n;
      const int64_t xs = int64_t(x) + n;
      // A copy may span rows: at width 10, x = 7 and n = 25 give 32, so y moves by 3 and x becomes
      // 2.
      y += static_cast<int32_t>(xs / width);
      x = static_cast<int32_t>(xs % width);
      regroup = true;
    } else {
      const int index = s - kLiterals - kLengthCodes;
      if (cacheSize == 0 || index >= cacheSize) return nullptr;
      const uint32_t argb = cache.p[index];
      out[pos++] = argb;
      // A written slot already holds its own hash, so this matters for untouched ones: their value
      // 0 hashes to slot 0 and overwrites what was there.
      CacheInsert(cache.p, cacheShift, argb);
      if (++x == width) {
        x = 0;
        y++;
      }
    }
  }
  return pixels.Take();
}

namespace {

// The transforms and the main image stream of a w x h picture, transforms
// undone: a new[] ARGB array of w x h pixels, or null.
uint32_t* DecodeArgb(ZBitReader* reader, int32_t w, int32_t h, Vp8lBudget* budget) {
  Transforms transforms;
  bool seen[kMaxTransforms] = {false, false, false, false};
  int32_t codedWidth = w;
  // A 1 bit announces each further transform and a 0 bit ends the list. Each of the four types may
  // appear once.
  while (reader->Read(1) == 1) {
    if (transforms.count == kMaxTransforms) return nullptr;
    const int type = static_cast<int>(reader->Read(2));
    if (seen[type]) return nullptr;
    seen[type] = true;
    // Counted before it is read, so the destructor also frees its data when ReadTransform fails
    // midway.
    Vp8lTransform* t = &transforms.list[transforms.count++];
    t->type = type;
    if (!ReadTransform(reader, &codedWidth, h, t, budget)) return nullptr;
  }

  PixelBuffer image(Vp8lDecodeImageStream(reader, codedWidth, h, true, budget));
  if (image.p == nullptr) return nullptr;
  // Undone in reverse order of reading, because each transform works at the width left by those
  // before it. If a 2-colour palette comes first on a 10-pixel-wide picture, later transforms are
  // undone at width 2 before the palette widens the rows to 10.
  for (int i = transforms.count - 1; i >= 0; i--) {
    const Vp8lTransform& t = transforms.list[i];
    switch (t.type) {
      case kVp8lPredictor: Vp8lUndoPredictor(t, image.p, h); break;
      case kVp8lCrossColor: Vp8lUndoCrossColor(t, image.p, h); break;
      case kVp8lSubtractGreen: Vp8lUndoSubtractGreen(image.p, int64_t(t.width) * h); break;
      default: {
        uint32_t* full = Vp8lUndoColorIndexing(t, image.p, h);
        if (full == nullptr) return nullptr;
        // The widened picture replaces the packed one, which is freed here.
        image.Reset(full);
        break;
      }
    }
  }
  return image.Take();
}

}  // namespace

// Checks the 5-byte header, lets DecodeArgb produce the pixels and reorders them into RGBA bytes.
// width and height are written only on success; out is also emptied when its allocation fails.
bool Vp8lDecode(const uint8_t* data, int64_t size, ZByteArray& out, int32_t& width, int32_t& height,
                const char** why) {
  auto refuse = [why](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  Vp8lDistanceMap();
  if (data == nullptr || size > 0x40000000) return refuse("VP8L image missing or over 1 GiB");
  // The header takes 8 + 14 + 14 + 1 + 3 = 40 bits, exactly 5 bytes.
  if (size < 5) return refuse("VP8L image truncated");
  if (data[0] != kVp8lSignature) return refuse("VP8L signature byte is not 0x2F");
  ZBitReader reader;
  reader.Init(data, static_cast<int32_t>(size), false);
  reader.Read(8);
  // Sizes are stored less one, so 14 bits cover 1 to 16384 and zero cannot occur.
  const int32_t w = static_cast<int32_t>(reader.Read(14)) + 1;
  const int32_t h = static_cast<int32_t>(reader.Read(14)) + 1;
  reader.Read(1);  // alpha hint: the pixels say what the alpha is
  if (reader.Read(3) != 0) return refuse("VP8L version bits are not 0 (unsupported version)");
  if (int64_t(w) * h > kVp8lMaxPixels) return refuse("VP8L image over the pixel limit");

  Vp8lBudget budget{size * kBudgetPerByte + kBudgetBase};
  // The result is not judged yet: running out of data can also make it null, and testing Overrun
  // first reports that as truncated rather than damaged.
  PixelBuffer image(DecodeArgb(&reader, w, h, &budget));
  // A stream that ran past its end decoded its last pixels from zero bits.
  if (reader.Overrun()) return refuse("VP8L image data truncated");
  if (image.p == nullptr) return refuse("VP8L bitstream damaged (bad transform, prefix code or reference)");

  const int64_t count = int64_t(w) * h;
  ZByteArray rgba;
  // Sides of at most 16384 give at most 2^30 bytes, which fits an int.
  if (!rgba.Allocate(static_cast<int>(count * 4)) || rgba.Size() != count * 4) {
    out = ZByteArray();
    return refuse("VP8L pixels could not be allocated");
  }
  uint8_t* dst = rgba.MutableData();
  for (int64_t i = 0; i < count; i++) {
    const uint32_t argb = image.p[i];
    dst[0] = static_cast<uint8_t>(argb >> 16);
    dst[1] = static_cast<uint8_t>(argb >> 8);
    dst[2] = static_cast<uint8_t>(argb);
    dst[3] = static_cast<uint8_t>(argb >> 24);
    dst += 4;
  }
  out = rgba;
  width = w;
  height = h;
  return true;
}

// Decodes a stream that has no header of its own, so the caller supplies the size, and alpha must
// have room for width * height bytes. It is written only after the whole stream has decoded.
bool Vp8lDecodeAlpha(const uint8_t* data, int64_t size, int32_t width, int32_t height, uint8_t* alpha,
                     const char** why) {
  auto refuse = [why](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  Vp8lDistanceMap();
  if (data == nullptr || alpha == nullptr || size <= 0 || size > 0x40000000 || width <= 0 || height <= 0 ||
      int64_t(width) * height > kVp8lMaxPixels) {
    return refuse("ALPH lossless stream missing or out of range");
  }
  ZBitReader reader;
  reader.Init(data, static_cast<int32_t>(size), false);
  Vp8lBudget budget{size * kBudgetPerByte + kBudgetBase};
  PixelBuffer image(DecodeArgb(&reader, width, height, &budget));
  if (reader.Overrun()) return refuse("ALPH lossless stream truncated");
  if (image.p == nullptr) return refuse("ALPH lossless stream damaged");
  const int64_t count = int64_t(width) * height;
  // The transparency values travel in the green channel, bits 8 to 15; the other channels are
  // ignored.
  for (int64_t i = 0; i < count; i++) alpha[i] = static_cast<uint8_t>(image.p[i] >> 8);
  return true;
}

}  // namespace zulvar
