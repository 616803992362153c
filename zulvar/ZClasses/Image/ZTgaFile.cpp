// TGA header checks, run-length expansion and pixel conversion.

#include "ZClasses/Image/ZTgaFile.h"

#include <cstring>

namespace zulvar {

namespace {

// Checks a TGA header, keeps a copy of the whole file and later expands its pixels to RGBA.
// TgaParseHeader is the common gate: TgaProbe uses it for a yes or no, and Parse adds size checks
// before it stores the header and the file. DecodeRgba works from those two alone: it first
// unpacks the pixel values in stored order, then converts them row by row into top-down output. A
// failed Parse leaves the object empty, so DecodeRgba and Serialize give data only after a
// successful one.
constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 18;
constexpr uint8_t kRightToLeft = 0x10;  // descriptor bit 4
constexpr char kFooterSignature[kFooterSize + 1] = "TRUEVISION-XFILE.";  // with its NUL: 18 bytes
constexpr int64_t kMax31 = 0x7FFFFFFF;
constexpr int64_t kMaxPacket = 128;  // pixels one run-length packet covers

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Bytes of the colour map that follow the image ID.
int64_t ColorMapBytes(const TgaHeader& h) {
  // Entry sizes are in bits and round up to whole bytes, so 256 entries of 15 bits take 256 x 2 =
  // 512 bytes. Without a declared map the result is 0, whatever the length field says.
  if (h.colorMapType != 1 || h.entrySize == 0) return 0;
  return static_cast<int64_t>(h.colorMapLength) * ((h.entrySize + 7) / 8);
}

// 5-5-5 channel widened as (x x 255 + 15) / 31.
uint8_t Scale5(uint32_t x) { return static_cast<uint8_t>((x * 255 + 15) / 31); }

}  // namespace

bool TgaParseHeader(const uint8_t* data, int size, TgaHeader* out, ZString* why) {
  // Formats the reason only when the caller wants one, and returns false so that each check below
  // is a single return. Messages without a %u pass 0 as a filler.
  auto refuse = [why](const char* format, unsigned value) {
    if (why != nullptr) why->Format(format, value);
    return false;
  };
  if (data == nullptr || size < kHeaderSize) return refuse("TGA needs ≥ 18-byte header", 0);
  TgaHeader h;
  // Fields are read at fixed byte offsets rather than by copying the struct, so neither its
  // padding nor the host's byte order matters.
  h.idLength = data[0];
  h.colorMapType = data[1];
  h.imageType = data[2];
  h.firstEntry = Le16(data + 3);
  h.colorMapLength = Le16(data + 5);
  h.entrySize = data[7];
  h.xOrigin = Le16(data + 8);
  h.yOrigin = Le16(data + 10);
  h.width = Le16(data + 12);
  h.height = Le16(data + 14);
  h.pixelDepth = data[16];
  h.descriptor = data[17];
  h.topDown = (h.descriptor >> 5) & 1;
  // Set before the type is checked: a type such as 12 also gets 1 here, but it is refused below
  // and *out is then left unwritten.
  h.rle = h.imageType >= 9 ? 1 : 0;
  if (h.colorMapType > 1) return refuse("TGA colour-map type %u (only 0 or 1)", h.colorMapType);
  switch (h.imageType) {
    case 0: case 1: case 2: case 3: case 9: case 10: case 11: break;
    default: return refuse("TGA image type %u (only 0 to 3 and 9 to 11)", h.imageType);
  }
  switch (h.pixelDepth) {
    case 8: case 15: case 16: case 24: case 32: break;
    default: return refuse("TGA pixel depth %u (only 8, 15, 16, 24 or 32)", h.pixelDepth);
  }
  // Type 0 means no image, so zero dimensions are accepted for it; DecodeRgba returns empty in
  // that case.
  if (h.imageType != 0) {
    if (h.width == 0 || h.height == 0) return refuse("TGA image of zero width or height", 0);
    if ((h.imageType == 1 || h.imageType == 9) && h.colorMapType != 1) {
      return refuse("TGA colour-mapped image type %u without a colour map", h.imageType);
    }
  }
  // The entry size matters only when the map has entries. An image that is not colour-mapped may
  // still carry a map, and its size is then needed to find the pixels behind it.
  if (h.colorMapType == 1 && h.colorMapLength != 0 && h.entrySize != 15 && h.entrySize != 16 &&
      h.entrySize != 24 && h.entrySize != 32) {
    return refuse("TGA colour-map entry size %u (only 15, 16, 24 or 32)", h.entrySize);
  }
  if (out != nullptr) *out = h;
  return true;
}

bool TgaProbe(const uint8_t* data, int size) { return TgaParseHeader(data, size, nullptr); }

bool TgaHasFooter(const uint8_t* data, int size) {
  // The signature closes a 26-byte footer that starts with two 4-byte offsets, so a shorter file
  // cannot hold one. The 18 bytes compared include the final NUL.
  return data != nullptr && size > 25 &&
         memcmp(data + size - kFooterSize, kFooterSignature, kFooterSize) == 0;
}

ZTgaFile::ZTgaFile() { Empty(); }

ZTgaFile::~ZTgaFile() { raw.Release(); }

// Leaves the error state alone, which is why Parse calls ClearError itself.
void ZTgaFile::Empty() {
  memset(&header, 0, sizeof(header));
  footer = 0;
  raw = ZByteArray();
  loaded = false;
}

bool ZTgaFile::Fail(int code, const char* message) {
  Empty();
  SetError(code, message);
  return false;
}

// Empties the object first, so a refused file leaves no earlier image behind, and sets the members
// only after the last check.
bool ZTgaFile::Parse(const uint8_t* data, int size) {
  Empty();
  ClearError();
  if (data == nullptr || size < kHeaderSize) return Fail(kImageTruncated, "TGA needs ≥ 18-byte header");
  if (size > kImageMaxInput) return Fail(kImageLimit, "TGA file exceeds 1GB limit");
  TgaHeader h;
  ZString why;
  if (!TgaParseHeader(data, size, &h, &why)) return Fail(kImageMalformed, why.Data());
  if (size < kHeaderSize + h.idLength + ColorMapBytes(h)) {
    return Fail(kImageTruncated, "TGA truncated before pixel data");
  }
  // The pixel data the header announces must fit the file: all of it when
  // stored plain, and at least one packet per 128 pixels when run-length
  // encoded; a cut file is refused before any pixel buffer exists.
  if (h.imageType != 0) {
    const int64_t bytesPerPixel = (h.pixelDepth + 7) / 8;
    const int64_t n = static_cast<int64_t>(h.width) * h.height;
    // For 100 x 100 pixels of 24 bits, plain data needs 30000 bytes. Run-length data needs at
    // least 79 packets (10127 / 128) of 1 + 3 bytes, so 316.
    const int64_t least = h.rle ? (n + kMaxPacket - 1) / kMaxPacket * (1 + bytesPerPixel) : n * bytesPerPixel;
    if (size - (kHeaderSize + h.idLength + ColorMapBytes(h)) < least) {
      return Fail(kImageTruncated, "TGA pixel data truncated");
    }
  }
  raw = ZByteArray(data, size);
  if (raw.Size() != size) return Fail(kImageNoMemory, "TGA raw buffer OOM");
  header = h;
  footer = TgaHasFooter(data, size) ? 1 : 0;
  loaded = true;
  return true;
}

// The kept file is only read, so calls can be repeated. Cut pixel data sets an error code; the
// other refusals just return empty.
ZByteArray ZTgaFile::DecodeRgba() {
  const TgaHeader& h = header;
  if (!loaded || h.width == 0 || h.height == 0) return {};
  const int bytesPerPixel = (h.pixelDepth + 7) / 8;
  if (bytesPerPixel < 1 || bytesPerPixel > 4) return {};
  const uint8_t* file = raw.Data();
  const int64_t size = raw.Size();
  const int64_t mapStart = kHeaderSize + h.idLength;
  const int64_t start = mapStart + (h.colorMapType == 1 ? ColorMapBytes(h) : 0);
  if (size < start) return {};
  const int64_t n = static_cast<int64_t>(h.width) * h.height;
  // The 64-bit product cannot wrap, and the pixel cap holds the values to 268,435,456 bytes at 4
  // bytes each, which fits the int that Allocate is given.
  if (n > kMaxDecodePixels || n * bytesPerPixel > kMax31) return {};
  ZByteArray values;
  if (!values.Allocate(static_cast<int>(n * bytesPerPixel))) return {};
  uint8_t* v = values.MutableData();
  const int64_t total = n * bytesPerPixel;

  int64_t filledBytes = 0;
  if (h.rle) {
    int64_t pos = start;
    int64_t filled = 0;  // pixel values
    while (filled < n && pos < size) {
      const uint8_t packet = file[pos++];
      // A packet byte of 0x83 gives count 4 with bit 7 set: one value follows and is repeated four
      // times. 0x03 announces four separate values.
      const int64_t count = (packet & 0x7F) + 1;
      if (packet & 0x80) {
        if (pos + bytesPerPixel > size) break;
        // A run longer than the rest of the image is clipped. Pixels are counted over the whole
        // image, so a packet may cross from one row into the next.
        const int64_t times = count < n - filled ? count : n - filled;
        uint8_t* d = v + filled * bytesPerPixel;
        for (int64_t k = 0; k < times; k++, d += bytesPerPixel) {
          for (int c = 0; c < bytesPerPixel; c++) d[c] = file[pos + c];
        }
        filled += times;
        pos += bytesPerPixel;
      } else {
        // The whole values that fit both the image and the file; a packet
        // cut short by either ends the decoding.
        int64_t take = count;
        if (take > n - filled) take = n - filled;
        if (take > (size - pos) / bytesPerPixel) take = (size - pos) / bytesPerPixel;
        memcpy(v + filled * bytesPerPixel, file + pos, static_cast<size_t>(take * bytesPerPixel));
        pos += take * bytesPerPixel;
        filled += take;
        // This stops for a full image as well as for a short file; the comparison of filledBytes
        // with total below tells the two apart.
        if (take < count) break;
      }
    }
    filledBytes = filled * bytesPerPixel;
  } else {
    const int64_t avail = size - start;
    // Bytes after the last pixel, such as a footer, are left out of the copy.
    const int64_t copy = total < avail ? total : avail;
    if (copy > 0) memcpy(v, file + start, static_cast<size_t>(copy));
    filledBytes = copy > 0 ? copy : 0;
  }
  // Packets (or plain data) that end before the last pixel: a cut file.
  if (filledBytes < total) {
    SetError(kImageTruncated, "TGA pixel data truncated");
    return {};
  }

  if (n * 4 >= 0x80000000LL) return {};
  ZByteArray out;
  if (!out.Allocate(static_cast<int>(n * 4))) return {};
  uint8_t* dst = out.MutableData();
  const int entryBytes = (h.entrySize + 7) / 8;
  const bool mapped = h.imageType == 1 || h.imageType == 9;
  const bool grey = h.imageType == 3 || h.imageType == 11;
  const bool mirrored = (h.descriptor & kRightToLeft) != 0;
  const int64_t w = h.width;
  // One branch per row, not per pixel: the pixel kind is fixed by the header.
  for (int64_t stored = 0; stored < h.height; stored++) {
    const uint8_t* p = v + stored * w * bytesPerPixel;
    // In a bottom-up file of height 10, stored row 0 goes to output row 9.
    uint8_t* o = dst + (h.topDown ? stored : h.height - 1 - stored) * w * 4;
    if (mapped) {
      for (int64_t x = 0; x < w; x++, p += bytesPerPixel, o += 4) {
        const uint32_t index = bytesPerPixel == 2 ? Le16(p) : p[0];
        uint8_t r = 0, g = 0, b = 0, a = 255;
        // 15- and 16-bit entries are 5-5-5 words as in true-colour pixels;
        // entries outside the map or the file give opaque black.
        if (entryBytes >= 2 && index >= h.firstEntry &&
            index < static_cast<uint32_t>(h.firstEntry) + h.colorMapLength) {
          // The file stores the map from firstEntry on. With firstEntry 16 and 3-byte entries,
          // index 18 is read at mapStart + 6.
          const int64_t at = mapStart + static_cast<int64_t>(index - h.firstEntry) * entryBytes;
          if (at + entryBytes <= size && entryBytes == 2) {
            const uint32_t word = Le16(file + at);
            r = Scale5((word >> 10) & 31);
            g = Scale5((word >> 5) & 31);
            b = Scale5(word & 31);
          } else if (at + entryBytes <= size) {
            b = file[at];
            g = file[at + 1];
            r = file[at + 2];
            if (entryBytes == 4) a = file[at + 3];
          }
        }
        o[0] = r;
        o[1] = g;
        o[2] = b;
        o[3] = a;
      }
    } else if (grey || bytesPerPixel == 1) {
      // A 16-bit grey value is grey, then alpha.
      for (int64_t x = 0; x < w; x++, p += bytesPerPixel, o += 4) {
        // Unmapped 8-bit pixels come here whatever their image type, so they are shown as grey.
        o[0] = o[1] = o[2] = p[0];
        o[3] = bytesPerPixel == 2 ? p[1] : 255;
      }
    } else if (bytesPerPixel == 2) {
      for (int64_t x = 0; x < w; x++, p += 2, o += 4) {
        const uint32_t word = Le16(p);  // 5-5-5, bit 15 ignored
        o[0] = Scale5((word >> 10) & 31);
        o[1] = Scale5((word >> 5) & 31);
        o[2] = Scale5(word & 31);
        o[3] = 255;
      }
    } else if (bytesPerPixel == 3) {
      for (int64_t x = 0; x < w; x++, p += 3, o += 4) {
        o[0] = p[2];
        o[1] = p[1];
        o[2] = p[0];
        o[3] = 255;
      }
    } else {
      // B G R A to R G B A: swap the first and third byte of each word.
      for (int64_t x = 0; x < w; x++, p += 4, o += 4) {
        uint32_t word;
        memcpy(&word, p, 4);
        // On a little-endian host the bytes 11 22 33 80 load as 0x80332211. Green and alpha stay
        // in place while red and blue trade ends, giving 0x80112233, stored as 33 22 11 80.
        word = (word & 0xFF00FF00u) | (word >> 16 & 0xFFu) | (word & 0xFFu) << 16;
        memcpy(o, &word, 4);
      }
    }
    if (mirrored) {  // stored right to left
      // The row start is computed again because o has moved to the row's end. Swapping finished
      // RGBA pixels serves all pixel kinds alike, and the middle pixel of an odd width stays put.
      uint8_t* row = dst + (h.topDown ? stored : h.height - 1 - stored) * w * 4;
      for (int64_t x = 0; x < w / 2; x++) {
        uint8_t t[4];
        memcpy(t, row + x * 4, 4);
        memcpy(row + x * 4, row + (w - 1 - x) * 4, 4);
        memcpy(row + (w - 1 - x) * 4, t, 4);
      }
    }
  }
  return out;
}

ZByteArray ZTgaFile::Serialize() { return loaded ? raw : ZByteArray(); }

ZTagMap* ZTgaFile::Describe() {
  // The capacity matches the keys 1 to 7 set below. Before a successful Parse the header fields
  // are all zero.
  ZTagMap* map = ZTagMap::Create(7);
  if (map == nullptr) return nullptr;
  map->SetUInt32(1, header.width);
  map->SetUInt32(2, header.height);
  map->SetByte(3, header.pixelDepth);
  map->SetByte(4, header.imageType);
  map->SetByte(5, header.topDown);
  map->SetByte(6, header.rle);
  map->SetBytes(7, raw);
  return map;
}

}  // namespace zulvar
