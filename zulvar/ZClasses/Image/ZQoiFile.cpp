// QOI decoding, encoding and the file class around them.

#include "ZClasses/Image/ZQoiFile.h"

#include <cstring>

namespace zulvar {

namespace {

// Converts between QOI streams and RGBA8 pixels. DecodeStream checks the header and end marker,
// rebuilds the pixels and reports a QoiFault; QoiDecode drops that reason, while ZQoiFile::Parse
// turns it into an error message and keeps the header values and pixels. QoiEncode goes the other
// way, and Serialize feeds it the kept pixels. Both directions carry a previous pixel and a
// 64-entry table addressed by IndexOf, and must update them at matching points, or INDEX chunks
// would name the wrong colours.
constexpr int kHeaderSize = 14;
constexpr int kEndSize = 8;
constexpr int kMinFileSize = kHeaderSize + kEndSize;
constexpr uint8_t kEndMarker[kEndSize] = {0, 0, 0, 0, 0, 0, 0, 1};
// Four output bytes per pixel at this limit make 2147483644 bytes, which still fits the int passed
// to Allocate.
constexpr uint64_t kMaxDecodePixels = 0x1FFFFFFF;
// The worst case of 5 bytes per pixel plus header and end stays below 2^31.
constexpr uint64_t kMaxEncodePixels = 429496725;
// RUN has six length bits, but lengths 63 and 64 would produce the bytes 0xFE and 0xFF, which are
// the RGB and RGBA tags.
constexpr int kMaxRun = 62;

constexpr uint8_t kOpRgb = 0xFE, kOpRgba = 0xFF;
constexpr uint8_t kOpIndex = 0x00, kOpDiff = 0x40, kOpLuma = 0x80, kOpRun = 0xC0;
constexpr uint8_t kMask2 = 0xC0;

uint32_t Be32(const uint8_t* p) {
  // The casts come before the shifts because a byte of 128 or more, promoted to int and shifted by
  // 24, would not fit a signed 32-bit value.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct Rgba {
  uint8_t r, g, b, a;
};
// The start pixel (0, 0, 0, 255) gives 2805 mod 64 = 53. The format fixes this formula, so
// changing it breaks existing files.
inline int IndexOf(Rgba p) { return (p.r * 3 + p.g * 5 + p.b * 7 + p.a * 11) % 64; }
inline bool Same(Rgba x, Rgba y) { return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a; }

bool HasEndMarker(const uint8_t* data, int size) {
  return size >= kMinFileSize && memcmp(data + size - kEndSize, kEndMarker, kEndSize) == 0;
}

// Why a decode gave no image; Parse names each in its message.
enum class QoiFault {
  kNone,
  kNotQoi,        // no magic, or no end marker
  kZeroSize,
  kChannels,      // not 3 or 4
  kColourSpace,   // not 0 or 1
  kOverLimit,     // more pixels than kMaxDecodePixels
  kStreamShort,   // more pixels than the stream could describe at 62 per byte
  kNoMemory,
  kChunkCut,      // a chunk runs into the end marker
  kEndsEarly,     // the chunks end before the last pixel
};

ZByteArray Refused(QoiFault* fault, QoiFault why) {
  *fault = why;
  return {};
}

// Works through the checks from cheap to costly, so the buffer is allocated only once the header
// is plausible for the input's length. On failure *header keeps its old content and the partly
// filled buffer is dropped.
ZByteArray DecodeStream(const uint8_t* data, int size, QoiHeader* header, QoiFault* fault) {
  if (!QoiHasMagic(data, size) || !HasEndMarker(data, size)) return Refused(fault, QoiFault::kNotQoi);
  const uint32_t width = Be32(data + 4);
  const uint32_t height = Be32(data + 8);
  const uint8_t channels = data[12];
  const uint8_t colorSpace = data[13];
  if (width == 0 || height == 0) return Refused(fault, QoiFault::kZeroSize);
  if (channels != 3 && channels != 4) return Refused(fault, QoiFault::kChannels);
  if (colorSpace > 1) return Refused(fault, QoiFault::kColourSpace);
  // Multiplied in 64 bits: 65536 x 65536 would come out as 0 in 32 bits and pass the limit.
  const uint64_t count = static_cast<uint64_t>(width) * height;
  if (count > kMaxDecodePixels) return Refused(fault, QoiFault::kOverLimit);
  // No stream of this length can describe more pixels than 62 per byte.
  if (count > static_cast<uint64_t>(size - kMinFileSize) * kMaxRun) return Refused(fault, QoiFault::kStreamShort);
  ZByteArray out;
  if (!out.Allocate(static_cast<int>(count * 4))) return Refused(fault, QoiFault::kNoMemory);
  uint8_t* dst = out.MutableData();

  Rgba index[64];
  memset(index, 0, sizeof(index));
  Rgba px = {0, 0, 0, 255};
  const int64_t limit = size - kEndSize;  // the chunk stream ends where the marker begins
  int64_t pos = kHeaderSize;
  uint64_t done = 0;
  while (done < count && pos < limit) {
    const uint8_t tag = data[pos++];
    // The full-byte tags must be tested first, since 0xFE and 0xFF also have the two top bits of a
    // RUN.
    if (tag == kOpRgb) {
      if (pos + 3 > limit) return Refused(fault, QoiFault::kChunkCut);
      px.r = data[pos];
      px.g = data[pos + 1];
      px.b = data[pos + 2];
      pos += 3;
    } else if (tag == kOpRgba) {
      if (pos + 4 > limit) return Refused(fault, QoiFault::kChunkCut);
      px.r = data[pos];
      px.g = data[pos + 1];
      px.b = data[pos + 2];
      px.a = data[pos + 3];
      pos += 4;
    } else if ((tag & kMask2) == kOpIndex) {
      px = index[tag & 0x3F];
    } else if ((tag & kMask2) == kOpDiff) {
      // Each 2-bit field stores the change plus 2, so 0 to 3 mean -2 to 1. The cast wraps the
      // channel modulo 256.
      px.r = static_cast<uint8_t>(px.r + ((tag >> 4) & 3) - 2);
      px.g = static_cast<uint8_t>(px.g + ((tag >> 2) & 3) - 2);
      px.b = static_cast<uint8_t>(px.b + (tag & 3) - 2);
    } else if ((tag & kMask2) == kOpLuma) {
      if (pos + 1 > limit) return Refused(fault, QoiFault::kChunkCut);
      const uint8_t second = data[pos++];
      // Green's change is stored plus 32; red and blue are stored relative to it, plus 8. Tag 0xA5
      // with second byte 0x97 gives green +5, red +6 and blue +4.
      const int dg = (tag & 0x3F) - 32;
      px.r = static_cast<uint8_t>(px.r + dg + ((second >> 4) & 0x0F) - 8);
      px.g = static_cast<uint8_t>(px.g + dg);
      px.b = static_cast<uint8_t>(px.b + dg + (second & 0x0F) - 8);
    } else {
      // RUN: the previous pixel again, cut at the image's end.
      uint64_t run = (tag & 0x3F) + 1u;
      // Without this cut a run longer than the rest of the image would write past the end of out.
      if (run > count - done) run = count - done;
      for (uint64_t k = 0; k < run; k++) {
        memcpy(dst + (done + k) * 4, &px, 4);
      }
      done += run;
      // A run skips the table update below. QoiEncode likewise leaves its table alone for repeated
      // pixels.
      continue;
    }
    index[IndexOf(px)] = px;
    memcpy(dst + done * 4, &px, 4);
    done++;
  }
  // The loop also stops when the chunk bytes run out, so the pixel count must be checked. Bytes
  // left over after the last pixel are ignored.
  if (done != count) return Refused(fault, QoiFault::kEndsEarly);
  if (header != nullptr) *header = QoiHeader{width, height, channels, colorSpace};
  *fault = QoiFault::kNone;
  return out;
}

}  // namespace

bool QoiHasMagic(const uint8_t* data, int size) {
  return data != nullptr && size >= kHeaderSize && memcmp(data, "qoif", 4) == 0;
}

ZByteArray QoiDecode(const uint8_t* data, int size, QoiHeader* header) {
  QoiFault fault;
  return DecodeStream(data, size, header, &fault);
}

ZByteArray QoiEncode(const uint8_t* pixels, uint32_t width, uint32_t height, int channels,
                     int colorSpace) {
  if (pixels == nullptr || width == 0 || height == 0 || (channels != 3 && channels != 4) ||
      colorSpace < 0 || colorSpace > 1) {
    return {};
  }
  const uint64_t count = static_cast<uint64_t>(width) * height;
  if (count > kMaxEncodePixels) return {};
  ZByteArray out;
  // Reserves the worst case, an RGBA chunk of 5 bytes for each pixel, so the loop can write
  // without bounds checks.
  if (!out.Allocate(static_cast<int>(count * 5 + kMinFileSize))) return {};
  uint8_t* o = out.MutableData();
  memcpy(o, "qoif", 4);
  PutBe32(o + 4, width);
  PutBe32(o + 8, height);
  o[12] = static_cast<uint8_t>(channels);
  o[13] = static_cast<uint8_t>(colorSpace);
  int64_t n = kHeaderSize;

  Rgba index[64];
  memset(index, 0, sizeof(index));
  Rgba prev = {0, 0, 0, 255};
  int run = 0;
  const uint8_t* src = pixels;
  for (uint64_t i = 0; i < count; i++, src += channels) {
    // Three-channel input gets alpha 255, which equals the starting alpha, so such an image never
    // needs an RGBA chunk.
    Rgba px = {src[0], src[1], src[2], channels == 4 ? src[3] : static_cast<uint8_t>(255)};
    if (Same(px, prev)) {
      // run counts the repeats before this pixel, so 61 pending plus this one make the full 62.
      // The last pixel also closes the run, so none is left pending after the loop.
      if (run == kMaxRun - 1 || i == count - 1) {
        o[n++] = static_cast<uint8_t>(kOpRun | run);  // run + 1 pixels, stored as run
        run = 0;
      } else {
        run++;
      }
      continue;
    }
    if (run > 0) {
      // This pixel ends the run and is not part of it, hence run - 1: three repeats are stored as
      // 2.
      o[n++] = static_cast<uint8_t>(kOpRun | (run - 1));
      run = 0;
    }
    const int at = IndexOf(px);
    if (Same(index[at], px)) {
      o[n++] = static_cast<uint8_t>(kOpIndex | at);
    } else {
      // The slot is replaced whichever chunk follows, because the decoder stores its pixel after
      // DIFF, LUMA, RGB and RGBA alike.
      index[at] = px;
      if (px.a == prev.a) {
        // Plain differences, not wrapped modulo 256.
        const int dr = px.r - prev.r, dg = px.g - prev.g, db = px.b - prev.b;
        const int drg = dr - dg, dbg = db - dg;
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          // Changes of +1, -2 and 0 become the fields 3, 0 and 2, giving the byte 0x72.
          o[n++] = static_cast<uint8_t>(kOpDiff | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2));
        } else if (dg >= -32 && dg <= 31 && drg >= -8 && drg <= 7 && dbg >= -8 && dbg <= 7) {
          // From (10, 10, 10) to (20, 18, 16) green changes by 8, red by 2 more and blue by 2
          // less, which gives the bytes 0xA8 and 0xA6.
          o[n++] = static_cast<uint8_t>(kOpLuma | (dg + 32));
          o[n++] = static_cast<uint8_t>((drg + 8) << 4 | (dbg + 8));
        } else {
          o[n++] = kOpRgb;
          o[n++] = px.r;
          o[n++] = px.g;
          o[n++] = px.b;
        }
      } else {
        o[n++] = kOpRgba;
        o[n++] = px.r;
        o[n++] = px.g;
        o[n++] = px.b;
        o[n++] = px.a;
      }
    }
    prev = px;
  }
  memcpy(o + n, kEndMarker, kEndSize);
  n += kEndSize;
  // Cuts the worst-case buffer down to the bytes written, so the end marker is the last thing in
  // the result.
  out.Truncate(static_cast<unsigned>(n));
  return out;
}

ZQoiFile::ZQoiFile() { Empty(); }

ZQoiFile::~ZQoiFile() { pixels.Release(); }

// Parse calls this first and Fail calls it again, so a failed parse never leaves values of an
// earlier file behind.
void ZQoiFile::Empty() {
  width = height = 0;
  channels = colorSpace = 0;
  pixels = ZByteArray();
  loaded = false;
}

bool ZQoiFile::Fail(int code, const char* message) {
  Empty();
  SetError(code, message);
  return false;
}

bool ZQoiFile::Parse(const uint8_t* data, int size) {
  Empty();
  ClearError();
  if (data == nullptr || size <= 0) return Fail(kImageBadFormat, "null or empty buffer");
  if (size > kImageMaxInput) return Fail(kImageLimit, "QOI file exceeds 1GB limit");
  if (!QoiHasMagic(data, size)) return Fail(kImageBadFormat, "not a QOI (magic mismatch)");
  // QoiHasMagic has already refused fewer than 14 bytes, so inputs of 14 to 21 bytes end here.
  if (size < kMinFileSize) return Fail(kImageTruncated, "QOI too small for header + end marker");
  // A file cut short has lost its end marker.
  if (!HasEndMarker(data, size)) return Fail(kImageTruncated, "QOI truncated (end marker missing)");
  // Every fault of the stream keeps the one code; the message names it.
  QoiHeader h;
  QoiFault fault = QoiFault::kNone;
  ZByteArray decoded = DecodeStream(data, size, &h, &fault);
  // A decoded image has at least one pixel, thus 4 bytes, so an empty array can only mean a fault.
  if (decoded.Size() == 0) {
    ZString why;
    switch (fault) {
      case QoiFault::kZeroSize: why = "QOI header gives a zero width or height"; break;
      // h is filled only on success, so the messages take their values from the header bytes in
      // data.
      case QoiFault::kChannels: why.Format("QOI channel count %u (only 3 or 4)", static_cast<unsigned>(data[12])); break;
      case QoiFault::kColourSpace: why.Format("QOI colour space %u (only 0 or 1)", static_cast<unsigned>(data[13])); break;
      case QoiFault::kOverLimit:
        why = ImageOverLimitText("QOI", Be32(data + 4), Be32(data + 8), kMaxDecodePixels);
        break;
      case QoiFault::kStreamShort:
        why.Format("QOI data too short for %u x %u pixels", Be32(data + 4), Be32(data + 8));
        break;
      case QoiFault::kNoMemory: why = "QOI pixel buffer OOM"; break;
      case QoiFault::kChunkCut: why = "QOI chunk cut by the end marker"; break;
      case QoiFault::kEndsEarly: why = "QOI chunks end before the last pixel"; break;
      default: why = "QOI decode failed"; break;
    }
    return Fail(kImageMalformed, why.Data());
  }
  width = h.width;
  height = h.height;
  channels = h.channels;
  colorSpace = h.colorSpace;
  pixels = decoded;
  loaded = true;
  return true;
}

bool ZQoiFile::Probe(const uint8_t* data, int size) {
  return QoiHasMagic(data, size) && HasEndMarker(data, size);
}

uint32_t ZQoiFile::GetPixel(unsigned x, unsigned y) const {
  if (pixels.Size() == 0 || x >= width || y >= height) return 0;
  // The offset is computed in 64 bits, as y * width * 4 can exceed 32 bits for arbitrary
  // dimensions.
  const uint64_t at = (static_cast<uint64_t>(y) * width + x) * 4;
  if (at + 4 > static_cast<uint64_t>(pixels.Size())) return 0;
  const uint8_t* p = pixels.Data() + at;
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[0]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[2];
}

ZByteArray ZQoiFile::Serialize() {
  const uint64_t bytes = static_cast<uint64_t>(width) * height * 4;
  if (pixels.Size() == 0 || width == 0 || height == 0 || bytes >= 0x7FFFFFFF ||
      static_cast<uint64_t>(pixels.Size()) != bytes) {
    return {};
  }
  // The kept pixels have four bytes each even when the source had three channels, so the stride
  // passed must be 4 and not the channels field.
  return QoiEncode(pixels.Data(), width, height, 4, colorSpace);
}

ZTagMap* ZQoiFile::Describe() {
  ZTagMap* map = ZTagMap::Create(8);
  if (map == nullptr) return nullptr;
  map->SetUInt32(1, width);
  map->SetUInt32(2, height);
  // This is the channel count from the file's header; the pixel bytes under key 5 are RGBA
  // whatever it says.
  map->SetByte(3, channels);
  map->SetByte(4, colorSpace);
  map->SetBytes(5, pixels);
  return map;
}

}  // namespace zulvar
