// Windows bitmap parsing, pixel reading and writing.
//
// Offsets and sizes taken from the headers are combined in 64-bit integers
// before they are compared with the input size, so no header value can wrap
// a check.

#include "ZClasses/Image/ZBmpFile.h"

#include <cstring>

namespace zulvar {

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kMinHeaders = 54;          // file header + 40-byte info header
constexpr uint32_t kMinInfoSize = 40;
constexpr uint32_t kMaxInfoSize = 4096;
constexpr uint32_t kAlphaInfoSize = 108;  // the header Serialize writes for alpha masks
constexpr int32_t kMaxDimension = 0x40000000;
constexpr int64_t kMax31 = 0x7FFFFFFF;
constexpr uint32_t kMaxPaletteEntries = 65536;
constexpr uint32_t kLcsSrgb = 0x73524742;  // colour-space type "BGRs"

enum : uint32_t {
  kCompressNone = 0,
  kCompressRle8 = 1,
  kCompressRle4 = 2,
  kCompressBitfields = 3,
  kCompressJpeg = 4,
  kCompressPng = 5,
};

// Putting the value together byte by byte makes it independent of the host's byte order and of the
// alignment of p.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Finds the lowest set bit of mask and the length of the run of ones starting there: 0x07E0 gives
// shift 5 and bits 6. A zero mask has to return early, because the first loop ends only on a set
// bit.
void MaskShift(uint32_t mask, int32_t* shift, int32_t* bits) {
  *shift = 0;
  *bits = 0;
  if (mask == 0) return;
  while (((mask >> *shift) & 1) == 0) ++*shift;
  while (*shift + *bits < 32 && ((mask >> (*shift + *bits)) & 1) != 0) ++*bits;
}

}  // namespace

// Widens or narrows a channel of the given number of bits to 8, so that the largest input becomes
// 255. Zero bits, as an absent mask has, give 0.
uint8_t ScaleChannelBits(uint32_t value, int bits) {
  if (bits <= 0) return 0;
  // Wide channels keep their top 8 bits: with 10 bits, 1023 >> 2 is 255.
  if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
  if (bits >= 4) {
    // The free low bits are filled with the top bits of the value. With 5 bits, 31 becomes 248 | 7
    // = 255 and 16 becomes 128 | 4 = 132.
    return static_cast<uint8_t>((value << (8 - bits)) | (value >> (2 * bits - 8)));
  }
  // 1 to 3 bits: repeat the pattern downwards until 8 bits are filled.
  uint32_t v = value & ((1u << bits) - 1);
  uint32_t r = 0;
  int filled = 0;
  // With 3 bits, binary 101 is repeated to 101101101, nine bits, and the final shift by one leaves
  // 10110110, which is 182.
  while (filled < 8) {
    r = (r << bits) | v;
    filled += bits;
  }
  return static_cast<uint8_t>(r >> (filled - 8));
}

ZBmpFile::ZBmpFile() { Clear(); }

ZBmpFile::~ZBmpFile() {
  pixelData.Release();
  palette.Release();
}

// Returns every field to the state of an object that holds no bitmap. The defaults are not all
// zero: signature, infoSize and planes hold values valid in a file.
void ZBmpFile::Clear() {
  signature = 0x4D42;  // "BM"
  fileSize = 0;
  reserved1 = reserved2 = 0;
  dataOffset = 0;
  infoSize = kMinInfoSize;
  width = height = 0;
  planes = 1;
  bpp = 0;
  compression = 0;
  imageSize = 0;
  xPixelsPerMetre = yPixelsPerMetre = 0;
  colorsUsed = colorsImportant = 0;
  redMask = greenMask = blueMask = alphaMask = 0;
  redShift = redBits = greenShift = greenBits = blueShift = blueBits = alphaShift = alphaBits = 0;
  palette = ZByteArray();
  pixelData = ZByteArray();
  loaded = false;
  ClearError();
}

// Clear runs first because it ends with ClearError and would wipe an error set before it. No
// header field read so far survives a failure, and the constant false lets callers return the call
// itself.
bool ZBmpFile::Fail(int code, const char* message) {
  Clear();
  SetError(code, message);
  return false;
}

// Shifts and widths are derived from the masks and used together with them in PixelInRow, so this
// must run again whenever a mask changes.
void ZBmpFile::ComputeMaskShifts() {
  MaskShift(redMask, &redShift, &redBits);
  MaskShift(greenMask, &greenShift, &greenBits);
  MaskShift(blueMask, &blueShift, &blueBits);
  MaskShift(alphaMask, &alphaShift, &alphaBits);
}

bool ZBmpFile::IsBmpSignature(const uint8_t* data, int size) {
  return data != nullptr && size >= 2 && data[0] == 'B' && data[1] == 'M';
}

// A cheap look at length, signature and info header size only. Parse can still refuse data that
// passes here.
bool ZBmpFile::Probe(const uint8_t* data, int size) {
  if (data == nullptr || size <= 53 || !IsBmpSignature(data, size)) return false;
  uint32_t info = Le32(data + 14);
  return info >= kMinInfoSize && info <= kMaxInfoSize;
}

// Bytes per stored row, rounded up to a multiple of four: 5 pixels of 24 bits are 120 bits, (120 +
// 31) / 32 = 4 words, 16 bytes. A result of 0 means there is no usable stride, and Parse refuses
// the bitmap then.
uint32_t ZBmpFile::RowStride() const {
  if (width <= 0) return 0;
  int64_t stride = (static_cast<int64_t>(width) * bpp + 31) / 32 * 4;
  if (stride > kMax31) return 0;
  return static_cast<uint32_t>(stride);
}

// Reads headers, masks, palette and pixels in that order, because each part's position depends on
// the sizes before it. Each length check must stay ahead of the reads it covers. The loaded flag
// is set last, so a bitmap that fails any check is never decoded.
bool ZBmpFile::Parse(const uint8_t* data, int size) {
  Clear();
  if (data == nullptr || size <= 0) return Fail(kImageBadFormat, "null or empty buffer");
  if (size > kImageMaxInput) return Fail(kImageLimit, "BMP exceeds 1GB limit");
  if (!IsBmpSignature(data, size)) return Fail(kImageBadFormat, "not a BMP (missing 'BM' magic)");
  // These 54 bytes cover all the fixed fields read below, the last being colorsImportant at 50 to
  // 53.
  if (size < kMinHeaders) return Fail(kImageTruncated, "BMP too small for headers");

  fileSize = Le32(data + 2);
  reserved1 = Le16(data + 6);
  reserved2 = Le16(data + 8);
  dataOffset = Le32(data + 10);
  infoSize = Le32(data + 14);
  if (infoSize < kMinInfoSize) return Fail(kImageLimit, "BITMAPINFOHEADER too small (need >= 40)");
  if (infoSize > kMaxInfoSize) return Fail(kImageLimit, "BITMAPINFOHEADER too large (> 4096 byte)");
  const int64_t headersEnd = kFileHeaderSize + static_cast<int64_t>(infoSize);
  if (size < headersEnd) return Fail(kImageTruncated, "info header truncated");
  if (dataOffset > kMax31) return Fail(kImageLimit, "dataOffset > 2GB");
  // An offset of 0 is let through and means that the pixels follow directly after the headers,
  // masks and palette.
  if (dataOffset != 0 && dataOffset < headersEnd) return Fail(kImageLimit, "dataOffset overlaps headers");

  width = static_cast<int32_t>(Le32(data + 18));
  height = static_cast<int32_t>(Le32(data + 22));
  planes = Le16(data + 26);
  bpp = Le16(data + 28);
  compression = Le32(data + 30);
  imageSize = Le32(data + 34);
  xPixelsPerMetre = static_cast<int32_t>(Le32(data + 38));
  yPixelsPerMetre = static_cast<int32_t>(Le32(data + 42));
  colorsUsed = Le32(data + 46);
  colorsImportant = Le32(data + 50);
  if (width < 1 || width > kMaxDimension) return Fail(kImageLimit, "width invalid (must be 1..2^30)");
  // A negative height is valid and marks a bitmap whose rows are stored from the top down.
  if (height == 0 || height < -kMaxDimension || height > kMaxDimension) {
    return Fail(kImageLimit, "height invalid (0 / INT_MIN / > 2^30)");
  }
  if (planes != 1) return Fail(kImageLimit, "planes must be 1 (BMP spec)");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return Fail(kImageLimit, "bpp must be 1/4/8/16/24/32");
  }
  if (compression > kCompressPng) return Fail(kImageLimit, "compression must be 0..5");
  if (compression == kCompressBitfields && bpp != 16 && bpp != 32) {
    return Fail(kImageLimit, "BITFIELDS requires bpp=16 or 32");
  }
  if (compression == kCompressRle8 && bpp != 8) return Fail(kImageLimit, "RLE8 requires bpp=8");
  if (compression == kCompressRle4 && bpp != 4) return Fail(kImageLimit, "RLE4 requires bpp=4");

  // Masks: inside an info header that has room for them, else 12 bytes after it.
  int64_t maskBytes = 0;
  if (compression == kCompressBitfields) {
    // The masks start at 54, the end of a 40-byte info header. With 56 bytes the header ends at 14
    // + 56 = 70, just past the alpha mask at 66; with 52 it ends at 66, which leaves room for
    // three masks.
    if (infoSize >= 56) {
      redMask = Le32(data + 54);
      greenMask = Le32(data + 58);
      blueMask = Le32(data + 62);
      alphaMask = Le32(data + 66);
    } else if (infoSize >= 52) {
      redMask = Le32(data + 54);
      greenMask = Le32(data + 58);
      blueMask = Le32(data + 62);
    } else {
      // Only three masks follow a short header, so alphaMask stays 0 and the pixels come out
      // opaque. For a 40-byte header they take bytes 54 to 65, and a nonzero dataOffset must be at
      // least 66.
      if (size < headersEnd + 12) return Fail(kImageTruncated, "BITFIELDS masks truncated");
      redMask = Le32(data + headersEnd);
      greenMask = Le32(data + headersEnd + 4);
      blueMask = Le32(data + headersEnd + 8);
      maskBytes = 12;
    }
    ComputeMaskShifts();
    if (dataOffset != 0 && dataOffset < headersEnd + maskBytes) {
      return Fail(kImageLimit, "dataOffset overlaps BITFIELDS masks");
    }
  }

  int64_t entries = 0;
  if (bpp <= 8) {
    // A count of 0 stands for the full palette of the depth: 16 entries, 64 bytes, at 4 bits per
    // pixel.
    entries = colorsUsed != 0 ? colorsUsed : (1u << bpp);
    if (entries > kMaxPaletteEntries) return Fail(kImageLimit, "colorsUsed too large (> 65536)");
    const int64_t paletteStart = headersEnd + maskBytes;
    if (paletteStart + entries * 4 > size) return Fail(kImageTruncated, "palette truncated");
    palette = ZByteArray(data + paletteStart, static_cast<int>(entries * 4));
    // The size comparison is how a failed allocation shows itself; the same test follows for the
    // pixels.
    if (palette.Size() != entries * 4) return Fail(kImageNoMemory, "palette allocation failed");
  }

  // With an 8-bit image, a 40-byte info header, a full palette and offset 0, the pixels start at
  // 54 + 1024 = 1078.
  const int64_t pixelOffset =
      dataOffset != 0 ? dataOffset : headersEnd + maskBytes + entries * 4;
  if (pixelOffset > kMax31) return Fail(kImageLimit, "computed pixel offset > 2GB");
  const uint32_t stride = RowStride();
  if (stride == 0) return Fail(kImageLimit, "rowStride compute failed (width × bpp overflow)");
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  // The image size field counts only for compressed data, and for BITFIELDS the next step still
  // raises it to the row total. An uncompressed bitmap ignores it.
  int64_t count = (compression != kCompressNone && imageSize != 0)
                      ? static_cast<int64_t>(imageSize)
                      : static_cast<int64_t>(stride) * rows;
  // A decodable bitmap keeps at least the rows it announces, whatever its
  // image size field says.
  const bool decodable = compression == kCompressNone || compression == kCompressBitfields;
  const int64_t rowBytes = static_cast<int64_t>(stride) * rows;
  if (decodable && count < rowBytes) count = rowBytes;
  if (count > kMax31) return Fail(kImageLimit, "pixel size > 2GB");
  // Cuts the count to what the input holds, or to 0 when the offset lies at or past its end. This
  // matters for the compressed kinds, which may be kept short.
  if (pixelOffset + count > size) count = pixelOffset < size ? size - pixelOffset : 0;
  if (count <= 0) return Fail(kImageTruncated, "pixel data missing");
  // The rows a decodable bitmap announces must all be in the file: a cut
  // file is refused, not decoded with blank rows. (Compressed bitmaps do not
  // decode; their data is kept as far as it goes.)
  if (decodable && pixelOffset + rowBytes > size) return Fail(kImageTruncated, "BMP pixel data truncated");
  pixelData = ZByteArray(data + pixelOffset, static_cast<int>(count));
  if (pixelData.Size() != count) return Fail(kImageNoMemory, "pixel buffer allocation failed");
  loaded = true;
  return true;
}

// The pixel at column x of a stored row of which `available` bytes exist.
uint32_t ZBmpFile::PixelInRow(const uint8_t* row, uint32_t available, unsigned x) const {
  // Bytes of the row needed to reach pixel x: at 4 bits, x = 5 needs 5 / 2 + 1 = 3; at 24 bits, x
  // = 2 needs 9. The 1ull makes the product 64-bit. A pixel that is not there yields 0,
  // transparent black.
  uint64_t needed = bpp < 8 ? x / (8u / bpp) + 1ull : ((bpp + 7u) / 8u) * (x + 1ull);
  if (needed > available) return 0;
  if (bpp <= 8) {
    unsigned index;
    if (bpp == 1) {
      // The leftmost pixel sits in the highest bit of the byte, and likewise in the high nibble at
      // 4 bits.
      index = (row[x / 8] >> (7 - x % 8)) & 1;
    } else if (bpp == 4) {
      index = (x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
    } else {
      index = row[x];
    }
    // An index may exceed a palette shorter than the depth allows, so it is checked before the
    // entry is read.
    if (index >= static_cast<unsigned>(palette.Size()) / 4) return 0;
    const uint8_t* e = palette.Data() + index * 4;  // blue, green, red, unused
    return 0xFF000000u | static_cast<uint32_t>(e[2]) << 16 | static_cast<uint32_t>(e[1]) << 8 | e[0];
  }
  uint32_t v;
  if (bpp == 24) {
    const uint8_t* p = row + 3 * x;
    return 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
  }
  if (bpp == 16) {
    v = Le16(row + 2 * x);
    // This scaling truncates and is not interchangeable with ScaleChannelBits: a 5-bit 16 becomes
    // 16 * 255 / 31 = 131 here and 132 there.
    if (compression != kCompressBitfields) {
      // Plain 16-bit is 5-5-5; the top bit is ignored.
      uint32_t r = ((v >> 10) & 31) * 255 / 31;
      uint32_t g = ((v >> 5) & 31) * 255 / 31;
      uint32_t b = (v & 31) * 255 / 31;
      return 0xFF000000u | r << 16 | g << 8 | b;
    }
  } else {
    const uint8_t* p = row + 4 * x;
    if (compression != kCompressBitfields) {
      // Without masks the fourth byte is not alpha.
      return 0xFF000000u | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
    }
    v = Le32(p);
  }
  uint32_t r = ScaleChannelBits((v & redMask) >> redShift, redBits);
  uint32_t g = ScaleChannelBits((v & greenMask) >> greenShift, greenBits);
  uint32_t b = ScaleChannelBits((v & blueMask) >> blueShift, blueBits);
  // Without an alpha mask the pixel is opaque; ScaleChannelBits would give 0 for it.
  uint32_t a = alphaMask != 0 ? ScaleChannelBits((v & alphaMask) >> alphaShift, alphaBits) : 255;
  return a << 24 | r << 16 | g << 8 | b;
}

// Rows count in file order, so with a positive height row 0 is the bottom one. The result is
// 0xAARRGGBB. It is 0 for anything out of range or not decodable, which a fully transparent black
// pixel also gives.
uint32_t ZBmpFile::GetPixel(unsigned x, unsigned storedRow) {
  if (!loaded || x >= static_cast<unsigned>(width)) return 0;
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  if (storedRow >= rows) return 0;
  if (compression != kCompressNone && compression != kCompressBitfields) return 0;
  const int64_t rowStart = static_cast<int64_t>(storedRow) * RowStride();
  if (rowStart >= pixelData.Size()) return 0;
  return PixelInRow(pixelData.Data() + rowStart, static_cast<uint32_t>(pixelData.Size() - rowStart), x);
}

// Produces tightly packed R, G, B, A bytes with the top row first, whichever way the rows are
// stored. An empty array is the answer when nothing is loaded, the data is compressed, the image
// is over the limits or memory runs out.
ZByteArray ZBmpFile::DecodeRgba() {
  if (!loaded || (compression != kCompressNone && compression != kCompressBitfields)) return {};
  if (width <= 0 || height == 0) return {};
  const int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  const int64_t pixels = static_cast<int64_t>(width) * rows;
  if (pixels * 4 > kMax31 || pixels > kMaxDecodePixels) return {};
  ZByteArray out;
  if (!out.Allocate(static_cast<int>(pixels * 4))) return {};
  uint8_t* dst = out.MutableData();
  const int64_t stride = RowStride();
  // Palette images: every index looked up once, as the R G B A bytes out.
  uint8_t lookup[256][4];
  if (bpp <= 8) {
    for (unsigned i = 0; i < 256; i++) {
      // Indices without a palette entry become four zero bytes, the same as PixelInRow gives, so
      // both paths agree.
      const uint32_t p = i < static_cast<unsigned>(palette.Size()) / 4
                             ? 0xFF000000u | palette.Data()[i * 4 + 2] << 16 | palette.Data()[i * 4 + 1] << 8 |
                                   palette.Data()[i * 4]
                             : 0;
      lookup[i][0] = static_cast<uint8_t>(p >> 16);
      lookup[i][1] = static_cast<uint8_t>(p >> 8);
      lookup[i][2] = static_cast<uint8_t>(p);
      lookup[i][3] = static_cast<uint8_t>(p >> 24);
    }
  }
  // Bytes a row needs for all its pixels; a shorter (last) row takes the
  // per-pixel path, which reads its missing pixels as 0.
  const int64_t fullRow = (static_cast<int64_t>(width) * bpp + 7) / 8;
  for (int64_t i = 0; i < rows; i++) {
    // With a positive height the last stored row is the top one: of 3 rows, output row 0 comes
    // from stored row 2.
    const int64_t stored = height > 0 ? rows - 1 - i : i;
    const int64_t rowStart = stored * stride;
    // A row that starts past the data gets the buffer start as a harmless pointer and an available
    // count of 0, which keeps PixelInRow from reading through it.
    const uint8_t* row = pixelData.Data() + (rowStart < pixelData.Size() ? rowStart : 0);
    const uint32_t available =
        rowStart < pixelData.Size() ? static_cast<uint32_t>(pixelData.Size() - rowStart) : 0;
    if (available >= fullRow) {
      // The fast loops move dst on by a whole row themselves, so each must end in continue or the
      // general loop below would write the row a second time.
      if (bpp == 24) {
        for (int32_t x = 0; x < width; x++, row += 3, dst += 4) {
          dst[0] = row[2];
          dst[1] = row[1];
          dst[2] = row[0];
          dst[3] = 255;
        }
        continue;
      }
      // Only bitmaps without masks have the fixed blue, green, red order; 32-bit BITFIELDS rows go
      // through PixelInRow.
      if (bpp == 32 && compression == kCompressNone) {
        for (int32_t x = 0; x < width; x++, row += 4, dst += 4) {
          dst[0] = row[2];
          dst[1] = row[1];
          dst[2] = row[0];
          dst[3] = 255;
        }
        continue;
      }
      if (bpp == 8) {
        for (int32_t x = 0; x < width; x++, dst += 4) memcpy(dst, lookup[row[x]], 4);
        continue;
      }
    }
    for (int32_t x = 0; x < width; x++) {
      // PixelInRow answers with alpha in the top byte, so the bytes are taken out in the order 16,
      // 8, 0, 24 to give R, G, B, A.
      uint32_t p = PixelInRow(row, available, static_cast<unsigned>(x));
      dst[0] = static_cast<uint8_t>(p >> 16);
      dst[1] = static_cast<uint8_t>(p >> 8);
      dst[2] = static_cast<uint8_t>(p);
      dst[3] = static_cast<uint8_t>(p >> 24);
      dst += 4;
    }
  }
  return out;
}

// Writes the bitmap in a normalised layout, so the file size, pixel offset and info header size
// are computed here and may differ from the parsed ones. Gaps and extra header fields of the
// source are not carried over.
ZByteArray ZBmpFile::Serialize() {
  if (!loaded && width == 0 && height == 0) return {};
  // An alpha mask needs the longer header, since Parse takes alpha only from an info header of 56
  // bytes or more. The pixels then start at 14 + 108 = 122 plus the palette; with three masks
  // only, at 54 + 12 = 66 plus the palette.
  const bool alphaHeader = compression == kCompressBitfields && alphaMask != 0;
  const int64_t headerBytes = alphaHeader ? kFileHeaderSize + kAlphaInfoSize : kMinHeaders;
  const int64_t maskBytes = (!alphaHeader && compression == kCompressBitfields) ? 12 : 0;
  const int64_t pixelOffset = headerBytes + maskBytes + palette.Size();
  const int64_t total = pixelOffset + pixelData.Size();
  if (total > kMax31) return {};
  ZByteArray out(static_cast<int>(total));
  if (out.Size() != total) return {};
  uint8_t* p = out.MutableData();
  p[0] = 'B';
  p[1] = 'M';
  Put32(p + 2, static_cast<uint32_t>(total));
  Put16(p + 6, reserved1);
  Put16(p + 8, reserved2);
  Put32(p + 10, static_cast<uint32_t>(pixelOffset));
  Put32(p + 14, alphaHeader ? kAlphaInfoSize : kMinInfoSize);
  Put32(p + 18, static_cast<uint32_t>(width));
  Put32(p + 22, static_cast<uint32_t>(height));
  Put16(p + 26, planes != 0 ? planes : 1);
  Put16(p + 28, bpp);
  Put32(p + 30, compression);
  // A nonzero size field is written back as it was; only 0 is replaced by the number of bytes
  // held.
  Put32(p + 34, imageSize != 0 ? imageSize : static_cast<uint32_t>(pixelData.Size()));
  Put32(p + 38, static_cast<uint32_t>(xPixelsPerMetre));
  Put32(p + 42, static_cast<uint32_t>(yPixelsPerMetre));
  Put32(p + 46, colorsUsed);
  Put32(p + 50, colorsImportant);
  // One set of offsets serves both layouts: 54 is directly behind the 40-byte header and also the
  // place of the masks inside the 108-byte one.
  if (compression == kCompressBitfields) {
    Put32(p + 54, redMask);
    Put32(p + 58, greenMask);
    Put32(p + 62, blueMask);
    if (alphaHeader) {
      Put32(p + 66, alphaMask);
      Put32(p + 70, kLcsSrgb);
    }
  }
  // The palette must land between the masks and pixelOffset, where Parse looks for it.
  if (palette.Size() > 0) memcpy(p + headerBytes + maskBytes, palette.Data(), palette.Size());
  if (pixelData.Size() > 0) memcpy(p + pixelOffset, pixelData.Data(), pixelData.Size());
  return out;
}

// The numbers 1 to 22 are the keys under which a reader finds each field, so they must stay fixed.
// The values are the fields as they stand, without a check of loaded: after Clear they show its
// defaults. Returns null when no map can be created.
ZTagMap* ZBmpFile::Describe() {
  ZTagMap* map = ZTagMap::Create(24);
  if (map == nullptr) return nullptr;
  map->SetUInt16(1, signature);
  map->SetUInt32(2, fileSize);
  map->SetUInt16(3, reserved1);
  map->SetUInt16(4, reserved2);
  map->SetUInt32(5, dataOffset);
  map->SetUInt32(6, infoSize);
  map->SetInt(7, width);
  map->SetInt(8, height);
  map->SetUInt16(9, planes);
  map->SetUInt16(10, bpp);
  map->SetUInt32(11, compression);
  map->SetUInt32(12, imageSize);
  map->SetInt(13, xPixelsPerMetre);
  map->SetInt(14, yPixelsPerMetre);
  map->SetUInt32(15, colorsUsed);
  map->SetUInt32(16, colorsImportant);
  map->SetBytes(17, palette);
  map->SetBytes(18, pixelData);
  map->SetUInt32(19, redMask);
  map->SetUInt32(20, greenMask);
  map->SetUInt32(21, blueMask);
  map->SetUInt32(22, alphaMask);
  return map;
}

}  // namespace zulvar
