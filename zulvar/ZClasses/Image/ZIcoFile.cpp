// Icon directory checks, and the three ways an icon image is stored.
//
// A DIB is decoded by wrapping it in a BMP file header with its height halved
// (the BMP class then reads only the colour rows); the transparency is laid
// on afterwards from the payload itself. All geometry of the payload (colour
// rows, mask rows) is computed in 64 bits and checked against its length.

#include "ZClasses/Image/ZIcoFile.h"

#include <cstring>

#include "ZClasses/Image/ZBmpFile.h"
#include "ZClasses/Image/ZPngFile.h"

namespace zulvar {

namespace {

constexpr int kHeaderSize = 6;
constexpr int kEntrySize = 16;
constexpr int kBmpFileHeader = 14;
constexpr uint32_t kDibMinHeader = 40;
constexpr uint32_t kDibV4Header = 108;
constexpr uint32_t kDibV5Header = 124;
constexpr uint32_t kBitfields = 3;
constexpr int kBitfieldMasks = 12;  // after a 40-byte header with BITFIELDS
constexpr int64_t kMax31 = 0x7FFFFFFF;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t PayloadKind(const uint8_t* data, int size, uint32_t offset, uint32_t bytes) {
  if (bytes < 8 || static_cast<int64_t>(offset) + bytes > size) return kIcoPayloadOther;
  const uint8_t* image = data + offset;
  if (PngHasSignature(image, static_cast<int>(bytes))) return kIcoPayloadPng;
  if (bytes < kDibMinHeader) return kIcoPayloadOther;
  const uint32_t header = Le32(image);
  if (header == kDibMinHeader || ((header == kDibV4Header || header == kDibV5Header) && header <= bytes)) {
    return kIcoPayloadDib;
  }
  return kIcoPayloadOther;
}

// Alpha from the fourth byte of 32-bit pixels when any of them is non-zero,
// else from the AND mask when the payload has room for it.
struct DibGeometry {
  int64_t colourStart;  // J
  int64_t stride;       // S
  int64_t maskStride;   // M
  int64_t width;
  int64_t rows;
  bool bottomUp;
};

void ApplyTransparency(const uint8_t* p, int64_t size, const DibGeometry& g, uint16_t bpp, uint32_t compression,
                       uint8_t* rgba) {
  const int64_t colourEnd = g.colourStart + g.stride * g.rows;
  auto payloadRow = [&g](int64_t k) { return g.bottomUp ? g.rows - 1 - k : k; };
  if (bpp == 32 && compression == 0 && colourEnd <= size) {
    bool anyAlpha = false;
    for (int64_t r = 0; r < g.rows && !anyAlpha; r++) {
      const uint8_t* row = p + g.colourStart + r * g.stride;
      for (int64_t x = 0; x < g.width; x++) {
        if (row[4 * x + 3] != 0) {
          anyAlpha = true;
          break;
        }
      }
    }
    if (anyAlpha) {
      for (int64_t k = 0; k < g.rows; k++) {
        const uint8_t* row = p + g.colourStart + payloadRow(k) * g.stride;
        uint8_t* out = rgba + k * g.width * 4;
        for (int64_t x = 0; x < g.width; x++) out[4 * x + 3] = row[4 * x + 3];
      }
      return;
    }
  }
  if (colourEnd + g.maskStride * g.rows > size) return;
  for (int64_t k = 0; k < g.rows; k++) {
    const uint8_t* mask = p + colourEnd + payloadRow(k) * g.maskStride;
    uint8_t* out = rgba + k * g.width * 4;
    for (int64_t x = 0; x < g.width; x++) {
      if ((mask[x >> 3] >> (7 - (x & 7))) & 1) out[4 * x + 3] = 0;
    }
  }
}

// A class's refusal, prefixed with its format unless it names it already.
ZString Named(const char* format, const char* message, const char* otherwise) {
  const char* text = message[0] != '\0' ? message : otherwise;
  if (std::strstr(text, format) != nullptr) return ZString(text);
  ZString named;
  named.Format("%s: %s", format, text);
  return named;
}

// Sets *why (when given) and returns an empty array.
ZByteArray Refuse(ZString* why, const char* text) {
  if (why != nullptr) *why = text;
  return {};
}

ZByteArray DecodeDib(const uint8_t* p, int size, ZString* why) {
  if (size < static_cast<int>(kDibMinHeader)) return Refuse(why, "DIB shorter than its 40-byte header");
  const uint32_t headerSize = Le32(p);
  if (headerSize < kDibMinHeader || headerSize > static_cast<uint32_t>(size)) {
    return Refuse(why, "DIB header size outside 40 to the image's length");
  }
  const uint16_t bpp = Le16(p + 14);
  const uint32_t compression = Le32(p + 16);
  const uint32_t coloursUsed = Le32(p + 32);
  const int64_t masks = compression == kBitfields && headerSize == kDibMinHeader ? kBitfieldMasks : 0;
  int64_t paletteEntries = coloursUsed;
  if (paletteEntries == 0 && bpp <= 8) paletteEntries = int64_t(1) << bpp;
  const int64_t colourStart = headerSize + masks + 4 * paletteEntries;
  if (static_cast<int64_t>(size) - headerSize < 4 * paletteEntries + masks) {
    return Refuse(why, "DIB palette or colour masks run past the image's bytes");
  }
  if (static_cast<int64_t>(size) + kBmpFileHeader > kMax31) return Refuse(why, "DIB of 2 GiB or more");

  // The payload behind a BMP file header, with the height halved.
  ZByteArray file;
  if (!file.Allocate(size + kBmpFileHeader)) return Refuse(why, "DIB copy OOM");
  uint8_t* f = file.MutableData();
  f[0] = 'B';
  f[1] = 'M';
  Put32(f + 2, static_cast<uint32_t>(size + kBmpFileHeader));
  Put32(f + 6, 0);
  Put32(f + 10, static_cast<uint32_t>(kBmpFileHeader + colourStart));
  memcpy(f + kBmpFileHeader, p, static_cast<size_t>(size));
  const int32_t halved = static_cast<int32_t>(Le32(p + 8)) / 2;
  Put32(f + kBmpFileHeader + 8, static_cast<uint32_t>(halved));

  ZBmpFile bmp;
  if (!bmp.Parse(file.Data(), file.Size())) {
    if (why != nullptr) *why = Named("DIB", bmp.ErrorMessage().Data(), "header does not parse");
    return {};
  }
  const int64_t width = bmp.Width();
  const int64_t rows = halved < 0 ? -static_cast<int64_t>(halved) : halved;
  if (width <= 0 || rows == 0) return Refuse(why, "DIB of zero width or height");
  if (rows > kMax31 || width * rows > ZIcoFile::kMaxDecodePixels) {
    if (why != nullptr) *why = ImageOverLimitText("DIB", width, rows, ZIcoFile::kMaxDecodePixels);
    return {};
  }
  ZByteArray rgba = bmp.DecodeRgba();
  if (rgba.Size() != width * rows * 4) {
    if (why != nullptr) *why = Named("DIB", bmp.ErrorMessage().Data(), "pixel format unsupported");
    return {};
  }

  const DibGeometry g = {colourStart, bmp.RowStride(), (width + 31) / 32 * 4, width, rows, halved > 0};
  // Colour rows and mask together must be addressable by the 32-bit sizes
  // the format uses; larger claims are refused rather than wrapped.
  if (g.stride == 0 || g.colourStart + (g.stride + g.maskStride) * g.rows > 0xFFFFFFFFll) {
    return Refuse(why, "DIB colour rows and mask pass 4 GiB");
  }
  if (!rgba.MakeUnique()) return Refuse(why, "DIB pixels OOM");
  ApplyTransparency(p, size, g, bpp, compression, rgba.MutableData());
  return rgba;
}

ZByteArray DecodedPixels(ZPngFile& png) { return png.DecodeRgbaBytes(); }
ZByteArray DecodedPixels(ZBmpFile& bmp) { return bmp.DecodeRgba(); }

// An embedded PNG or BMP file, by its own class, with the icon's pixel limit
// checked on its header before any pixel buffer exists.
template <typename File>
ZByteArray DecodeEmbedded(File& file, int64_t width, int64_t height, ZString* why) {
  if (width <= 0 || height <= 0) return Refuse(why, "image of zero width or height");
  if (width > ZIcoFile::kMaxDecodePixels || height > ZIcoFile::kMaxDecodePixels / width) {
    if (why != nullptr) *why = ImageOverLimitText(file.FormatName(), width, height, ZIcoFile::kMaxDecodePixels);
    return {};
  }
  ZByteArray rgba = DecodedPixels(file);
  if (rgba.Size() == 0 && why != nullptr) {
    *why = Named(file.FormatName(), file.ErrorMessage().Data(), "pixel data does not decode");
  }
  return rgba;
}

}  // namespace

bool IcoProbeHeader(const uint8_t* data, int size) {
  if (data == nullptr || size < kHeaderSize) return false;
  const uint16_t type = Le16(data + 2);
  return Le16(data) == 0 && (type == 1 || type == 2) && Le16(data + 4) != 0;
}

bool IcoParseHeader(const uint8_t* data, int size, uint16_t* type, uint16_t* count) {
  if (!IcoProbeHeader(data, size) || type == nullptr || count == nullptr) return false;
  *type = Le16(data + 2);
  *count = Le16(data + 4);
  return true;
}

int IcoParseEntries(const uint8_t* data, int size, int count, IcoEntry* out, int capacity) {
  if (data == nullptr || out == nullptr || count <= 0 || capacity <= 0) return 0;
  if (static_cast<int64_t>(size) < kHeaderSize + static_cast<int64_t>(kEntrySize) * count) return 0;
  const int n = count < capacity ? count : capacity;
  for (int i = 0; i < n; i++) {
    const uint8_t* e = data + kHeaderSize + kEntrySize * i;
    IcoEntry& entry = out[i];
    entry.width = e[0] == 0 ? 256 : e[0];
    entry.height = e[1] == 0 ? 256 : e[1];
    entry.colorCount = e[2];
    entry.planes = Le16(e + 4);
    entry.bitCount = Le16(e + 6);
    entry.bytes = Le32(e + 8);
    entry.offset = Le32(e + 12);
    entry.kind = PayloadKind(data, size, entry.offset, entry.bytes);
  }
  return n;
}

ZIcoFile::ZIcoFile() : type(0), count(0) {}

ZIcoFile::~ZIcoFile() = default;

void ZIcoFile::Empty() {
  type = 0;
  count = 0;
  entries = ZByteArray();
  raw = ZByteArray();
  loaded = false;
}

bool ZIcoFile::Fail(int code, const char* message) {
  Empty();
  SetError(code, message);
  return false;
}

bool ZIcoFile::Parse(const uint8_t* data, int size) {
  Empty();
  ClearError();
  if (data == nullptr || size < kHeaderSize) return Fail(kImageTruncated, "ICO needs ≥ 6-byte header");
  if (size > kImageMaxInput) return Fail(kImageLimit, "ICO file exceeds 1GB limit");
  if (!IcoProbeHeader(data, size)) {
    // The magic is the reserved 0 and the type; a directory of no images
    // has both right and says so (the same code: no image is recognised).
    const uint16_t kind = Le16(data + 2);
    if (Le16(data) == 0 && (kind == 1 || kind == 2) && Le16(data + 4) == 0) {
      return Fail(kImageBadFormat, kind == 2 ? "CUR directory holds no image (count 0)"
                                             : "ICO directory holds no image (count 0)");
    }
    return Fail(kImageBadFormat, "not ICO/CUR (magic mismatch)");
  }
  uint16_t t = 0, n = 0;
  if (!IcoParseHeader(data, size, &t, &n)) return Fail(kImageMalformed, "ICO header parse failed");
  if (n > kMaxImages) return Fail(kImageMalformed, "ICO image count exceeds limit (256)");
  ZByteArray table;
  if (!table.Allocate(static_cast<int>(sizeof(IcoEntry)) * n)) return Fail(kImageNoMemory, "ICO dir entries OOM");
  IcoEntry* list = reinterpret_cast<IcoEntry*>(table.MutableData());
  if (IcoParseEntries(data, size, n, list, n) < n) return Fail(kImageMalformed, "ICO dir entries parse failed");
  const int64_t directoryEnd = kHeaderSize + static_cast<int64_t>(kEntrySize) * n;
  for (int i = 0; i < n; i++) {
    if (list[i].bytes == 0) continue;
    if (list[i].offset < directoryEnd) return Fail(kImageMalformed, "ICO entry imageOffset overlaps directory");
    if (static_cast<int64_t>(list[i].offset) + list[i].bytes > size) {
      return Fail(kImageMalformed, "ICO entry image data out of range");
    }
  }
  ZByteArray copy(data, size);
  if (copy.Size() != size) return Fail(kImageNoMemory, "ICO raw buffer OOM");
  type = t;
  count = n;
  entries = table;
  raw = copy;
  loaded = true;
  return true;
}

ZByteArray ZIcoFile::Serialize() { return loaded ? raw : ZByteArray(); }

ZTagMap* ZIcoFile::Describe() {
  ZTagMap* map = ZTagMap::Create(4);
  if (map == nullptr) return nullptr;
  map->SetUInt32(1, type);
  map->SetUInt32(2, count);
  map->SetBytes(3, raw);
  return map;
}

bool ZIcoFile::GetEntry(int index, IcoEntry* out) const {
  if (out == nullptr || index < 0 || index >= count) return false;
  if (entries.Size() < static_cast<int64_t>(index + 1) * static_cast<int64_t>(sizeof(IcoEntry))) return false;
  memcpy(out, entries.Data() + sizeof(IcoEntry) * index, sizeof(IcoEntry));
  return true;
}

ZByteArray ZIcoFile::GetEntryData(int index) const {
  IcoEntry e;
  if (!loaded || !GetEntry(index, &e) || e.bytes == 0) return {};
  if (static_cast<int64_t>(e.offset) + e.bytes > raw.Size()) return {};
  ZByteArray out;
  raw.Slice(&out, static_cast<int>(e.offset), static_cast<int>(e.offset + e.bytes));
  return out;
}

ZByteArray ZIcoFile::DecodeEntry(int index, ZString* why) const {
  const ZByteArray payload = GetEntryData(index);
  const uint8_t* p = payload.Data();
  const int size = payload.Size();
  if (size == 0) return Refuse(why, "entry holds no image bytes");
  if (PngHasSignature(p, size)) {
    ZPngFile png;
    if (png.Parse(p, size)) return DecodeEmbedded(png, png.Width(), png.Height(), why);
    // A PNG signature never starts a DIB: the PNG's refusal is the answer.
    if (why != nullptr) *why = Named("PNG", png.ErrorMessage().Data(), "chunk structure does not parse");
    return {};
  }
  ZString bmpWhy;
  if (ZBmpFile::IsBmpSignature(p, size)) {
    ZBmpFile bmp;
    if (bmp.Parse(p, size)) {
      const int64_t rows = bmp.Height() < 0 ? -static_cast<int64_t>(bmp.Height()) : bmp.Height();
      return DecodeEmbedded(bmp, bmp.Width(), rows, why);
    }
    bmpWhy = Named("BMP", bmp.ErrorMessage().Data(), "header does not parse");
  }
  // A payload that does not parse as a BMP file is tried as a DIB; when it
  // began like a BMP file, the BMP's refusal says why.
  ZByteArray rgba = DecodeDib(p, size, bmpWhy.IsEmpty() ? why : nullptr);
  if (rgba.Size() == 0 && !bmpWhy.IsEmpty() && why != nullptr) *why = bmpWhy;
  return rgba;
}

}  // namespace zulvar
