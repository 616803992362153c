// The WebP container: chunk walking, the header summary, animation frames,
// and the choice of the image that DecodeRgba decodes.

#include "ZClasses/Image/ZWebpFile.h"

#include <cstring>

#include "ZClasses/Image/ZVp8KeyFrame.h"
#include "ZClasses/Image/ZVp8lDecoder.h"

namespace zulvar {

namespace {

constexpr int64_t kMinFile = 12;
constexpr int64_t kMaxFile = 0x40000000;
constexpr int64_t kChunkHeader = 8;
constexpr int64_t kFirstChunk = 12;
// A RIFF size may claim up to this many bytes past the end of the buffer.
constexpr int64_t kRiffSizeSlack = 2;
constexpr uint32_t kMinVp8xData = 10;   // flags (4) + canvas size (6)
constexpr uint32_t kMinVp8Data = 10;    // frame tag (3) + start code (3) + sizes (4)
constexpr uint32_t kMinVp8lData = 5;    // signature + 32 bits of header
constexpr uint32_t kMinAnimData = 6;    // background colour + loop count
constexpr uint32_t kMinAnmfData = 16;   // the frame header
constexpr uint32_t kMinAnmfWithImage = 24;
constexpr int64_t kMinAnimationFile = 20;
constexpr int64_t kMaxCanvasPixels = 0x4000000;
// "ALPH" header values.
constexpr int kAlphaRaw = 0, kAlphaLossless = 1;
constexpr int kAlphaLevelsReduced = 1;
constexpr int kAlphaFilterNone = 0, kAlphaFilterHorizontal = 1, kAlphaFilterVertical = 2;
// "VP8X" flag bits.
constexpr uint8_t kFlagIcc = 0x20, kFlagAlpha = 0x10, kFlagExif = 0x08, kFlagXmp = 0x04, kFlagAnimation = 0x02;

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
inline uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
inline uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Keeps the static text naming a refusal for the caller; false.
bool Refuse(const char** why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

bool SizeOk(const uint8_t* data, int64_t size) { return data != nullptr && size >= kMinFile && size <= kMaxFile; }

// After the data: one pad byte for odd data, unless the buffer ends there.
int64_t NextOffset(int64_t dataEnd, uint32_t chunkSize, int64_t size) {
  return dataEnd + ((chunkSize & 1) != 0 && dataEnd < size ? 1 : 0);
}

// Header checks shared by the summary and the animation reader.
bool HeaderOk(const uint8_t* data, int64_t size) {
  uint32_t riffSize;
  return WebpHasSignature(data, size) && RiffReadHeader(data, size, &riffSize);
}

// The text of every refusal of a file cut short.
constexpr const char* kWebpTruncated = "WebP truncated (RIFF size past the end)";

// The RIFF size claims more bytes than the buffer holds (within the slack
// the header check lets pass) and a top-level chunk, or its header, runs
// past the end: a cut file. A last chunk of odd size whose pad byte alone is
// missing is whole.
bool FileIsShort(const uint8_t* data, int64_t size) {
  uint32_t riffSize = 0;
  if (!RiffReadHeader(data, size, &riffSize) || int64_t(riffSize) + kChunkHeader <= size) return false;
  int64_t at = kFirstChunk;
  while (at + kChunkHeader <= size) {
    const int64_t n = Le32(data + at + 4);
    if (at + kChunkHeader + n > size) return true;
    at += kChunkHeader + n + (n & 1);
  }
  return at < size;
}

// The last top-level chunk of that fourcc whose data starts before `limit`:
// of several "ALPH" chunks before the image, libwebp takes the last.
bool FindLastChunkBefore(const uint8_t* data, int64_t size, const char* fourcc, int64_t limit, RiffChunk* chunk) {
  bool found = false;
  int64_t offset = kFirstChunk;
  RiffChunk c;
  while (offset <= size - kChunkHeader && RiffReadChunkHeader(data, size, offset, &c) && c.dataOffset < limit) {
    if (memcmp(c.fourcc, fourcc, 4) == 0) {
      *chunk = c;
      found = true;
    }
    if (c.nextOffset <= offset) break;
    offset = c.nextOffset;
  }
  return found;
}

}  // namespace

bool RiffHasSignature(const uint8_t* data, int64_t size) {
  return data != nullptr && size >= kMinFile && (memcmp(data, "RIFF", 4) == 0 || memcmp(data, "RIFX", 4) == 0);
}

bool WebpHasSignature(const uint8_t* data, int64_t size) {
  return SizeOk(data, size) && RiffHasSignature(data, size) && memcmp(data + 8, "WEBP", 4) == 0;
}

bool RiffReadHeader(const uint8_t* data, int64_t size, uint32_t* riffSize) {
  if (!SizeOk(data, size) || !RiffHasSignature(data, size)) return false;
  const uint32_t v = memcmp(data, "RIFX", 4) == 0 ? Be32(data + 4) : Le32(data + 4);
  if (int64_t(v) + kChunkHeader > size + kRiffSizeSlack) return false;
  if (riffSize != nullptr) *riffSize = v;
  return true;
}

bool RiffReadChunkHeader(const uint8_t* data, int64_t size, int64_t position, RiffChunk* chunk) {
  if (!SizeOk(data, size) || position < 0 || position > size - kChunkHeader) return false;
  const uint32_t chunkSize = Le32(data + position + 4);
  const int64_t dataEnd = position + kChunkHeader + chunkSize;
  if (dataEnd > size) return false;
  if (chunk != nullptr) {
    memcpy(chunk->fourcc, data + position, 4);
    chunk->size = chunkSize;
    chunk->dataOffset = position + kChunkHeader;
    chunk->nextOffset = NextOffset(dataEnd, chunkSize, size);
  }
  return true;
}

bool RiffFindChunk(const uint8_t* data, int64_t size, const char* fourcc, RiffChunk* chunk) {
  if (!SizeOk(data, size) || fourcc == nullptr) return false;
  int64_t offset = kFirstChunk;
  while (offset <= size - kChunkHeader) {
    RiffChunk c;
    if (!RiffReadChunkHeader(data, size, offset, &c)) return false;
    if (memcmp(c.fourcc, fourcc, 4) == 0) {
      if (chunk != nullptr) *chunk = c;
      return true;
    }
    if (c.nextOffset <= offset) return false;
    offset = c.nextOffset;
  }
  return false;
}

bool WebpReadHeaderInfo(const uint8_t* data, int64_t size, WebpHeaderInfo* info) {
  if (!HeaderOk(data, size)) return false;
  WebpHeaderInfo h;
  memset(&h, 0, sizeof(h));
  RiffChunk c;
  if (RiffFindChunk(data, size, "VP8X", &c)) {
    // An extended header too short to hold the canvas spoils the file, even
    // when a good image chunk follows.
    if (c.size < kMinVp8xData) return false;
    const uint8_t* d = data + c.dataOffset;
    h.kind = kWebpExtended;
    h.width = int32_t(Le24(d + 4)) + 1;
    h.height = int32_t(Le24(d + 7)) + 1;
    h.hasIccProfile = (d[0] & kFlagIcc) != 0;
    h.hasAlpha = (d[0] & kFlagAlpha) != 0;
    h.hasExif = (d[0] & kFlagExif) != 0;
    h.hasXmp = (d[0] & kFlagXmp) != 0;
    h.hasAnimation = (d[0] & kFlagAnimation) != 0;
  } else if (RiffFindChunk(data, size, "VP8 ", &c)) {
    const uint8_t* d = data + c.dataOffset;
    if (c.size < kMinVp8Data || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return false;
    h.kind = kWebpLossy;
    h.width = int32_t(Le16(d + 6) & 0x3FFF);
    h.height = int32_t(Le16(d + 8) & 0x3FFF);
  } else if (RiffFindChunk(data, size, "VP8L", &c) && c.size >= kMinVp8lData &&
             data[c.dataOffset] == kVp8lSignature) {
    const uint32_t bits = Le32(data + c.dataOffset + 1);
    h.kind = kWebpLossless;
    h.width = int32_t(bits & 0x3FFF) + 1;
    h.height = int32_t((bits >> 14) & 0x3FFF) + 1;
    h.hasAlpha = (bits >> 28) & 1;
  } else {
    return false;
  }
  if (info != nullptr) *info = h;
  return true;
}

bool WebpReadAnimation(const uint8_t* data, int64_t size, WebpAnimInfo* anim, WebpFrameInfo* frames,
                       int maxFrames) {
  if (!HeaderOk(data, size) || size < kMinAnimationFile) return false;
  WebpAnimInfo a;
  memset(&a, 0, sizeof(a));
  RiffChunk c;
  if (RiffFindChunk(data, size, "VP8X", &c) && c.size >= kMinVp8xData) {
    a.canvasWidth = Le24(data + c.dataOffset + 4) + 1;
    a.canvasHeight = Le24(data + c.dataOffset + 7) + 1;
  }
  if (frames == nullptr || maxFrames < 0) maxFrames = 0;
  if (maxFrames > kWebpMaxFrameRecords) maxFrames = kWebpMaxFrameRecords;
  bool foundAnim = false;
  int64_t offset = kFirstChunk, farthest = kFirstChunk;
  while (RiffReadChunkHeader(data, size, offset, &c)) {
    const uint8_t* d = data + c.dataOffset;
    if (memcmp(c.fourcc, "ANIM", 4) == 0 && c.size >= kMinAnimData) {
      a.backgroundColor = Le32(d);
      a.loopCount = static_cast<uint16_t>(Le16(d + 4));
      foundAnim = true;
    } else if (memcmp(c.fourcc, "ANMF", 4) == 0 && c.size >= kMinAnmfData) {
      WebpFrameInfo f;
      memset(&f, 0, sizeof(f));
      f.x = int32_t(Le24(d)) * 2;
      f.y = int32_t(Le24(d + 3)) * 2;
      f.width = int32_t(Le24(d + 6)) + 1;
      f.height = int32_t(Le24(d + 9)) + 1;
      f.duration = int32_t(Le24(d + 12));
      f.blend = (d[15] & 0x02) == 0;
      f.dispose = d[15] & 0x01;
      if (c.size >= kMinAnmfWithImage) {
        // Sub-chunks, each inside both the buffer and this frame's data.
        const int64_t end = c.dataOffset + c.size;
        int64_t sub = c.dataOffset + kMinAnmfData;
        while (sub + kChunkHeader <= end) {
          const uint32_t subSize = Le32(data + sub + 4);
          const int64_t subEnd = sub + kChunkHeader + subSize;
          if (subEnd > end) break;
          if (memcmp(data + sub, "ALPH", 4) == 0) {
            f.hasAlphaChunk = 1;
            // As libwebp does: of several planes before the image, the last.
            if (f.imageKind == kWebpFrameNone) {
              f.alphaOffset = sub + kChunkHeader;
              f.alphaSize = subSize;
            }
          } else if (memcmp(data + sub, "VP8L", 4) == 0 || memcmp(data + sub, "VP8 ", 4) == 0) {
            f.imageKind = data[sub + 3] == 'L' ? kWebpFrameLossless : kWebpFrameLossy;
            f.dataOffset = sub + kChunkHeader;
            f.dataSize = subSize;
          }
          sub = subEnd + ((subSize & 1) != 0 ? 1 : 0);
        }
      }
      if (a.frameCount < uint32_t(maxFrames)) frames[a.frameCount] = f;
      a.frameCount++;
    }
    if (c.nextOffset <= farthest) break;
    farthest = c.nextOffset;
    if (size - c.nextOffset < kChunkHeader) break;
    offset = c.nextOffset;
  }
  if (anim != nullptr) *anim = a;
  return foundAnim;
}

bool WebpDecodeFirstFrame(const uint8_t* data, int64_t size, const WebpFrameInfo& frame, ZByteArray& out,
                          int32_t& width, int32_t& height, bool* truncated, const char** why) {
  if (truncated != nullptr) *truncated = false;
  if (!SizeOk(data, size)) return Refuse(why, "WebP buffer missing or out of range");
  if (frame.dataSize == 0 || frame.dataOffset < 0 || frame.dataOffset + int64_t(frame.dataSize) > size) {
    return Refuse(why, "WebP animation frame holds no image");
  }
  if (frame.imageKind == kWebpFrameLossless) {
    return Vp8lDecode(data + frame.dataOffset, frame.dataSize, out, width, height, why);
  }
  if (frame.imageKind != kWebpFrameLossy) return Refuse(why, "WebP animation frame holds no image");
  const bool alpha = frame.alphaOffset > 0 && frame.alphaOffset + int64_t(frame.alphaSize) <= size;
  return WebpDecodeLossy(data + frame.dataOffset, frame.dataSize, alpha ? data + frame.alphaOffset : nullptr,
                         alpha ? frame.alphaSize : 0, out, width, height, truncated, why);
}

bool WebpDecodeAlpha(const uint8_t* data, int64_t size, int32_t width, int32_t height, uint8_t* alpha,
                     bool* truncated, const char** why) {
  if (truncated != nullptr) *truncated = false;
  if (alpha == nullptr || width <= 0 || height <= 0 || size < 0) return Refuse(why, "ALPH plane out of range");
  if (data == nullptr || size < 1) {
    if (truncated != nullptr) *truncated = true;
    return Refuse(why, "ALPH data truncated");
  }
  const int compression = data[0] & 3, filter = (data[0] >> 2) & 3, preprocessing = (data[0] >> 4) & 3;
  if ((data[0] >> 6) != 0) return Refuse(why, "ALPH reserved header bits are not 0");
  if (compression > kAlphaLossless) return Refuse(why, "ALPH compression method 2 or 3 (unsupported)");
  if (preprocessing > kAlphaLevelsReduced) return Refuse(why, "ALPH pre-processing 2 or 3 (unsupported)");
  const int64_t count = int64_t(width) * height;
  if (compression == kAlphaRaw) {
    if (size - 1 < count) {
      if (truncated != nullptr) *truncated = true;
      return Refuse(why, "ALPH data truncated");
    }
    memcpy(alpha, data + 1, size_t(count));
  } else if (!Vp8lDecodeAlpha(data + 1, size - 1, width, height, alpha, why)) {
    return false;
  }
  // Undo the prediction: each value was stored as its difference (mod 256)
  // from a predictor of pixels already decoded. The first pixel's predictor
  // is 0; the rest of the top row predicts from the left, the rest of the
  // left column from above, for every filter.
  if (filter == kAlphaFilterNone) return true;
  for (int32_t x = 1; x < width; x++) alpha[x] = uint8_t(alpha[x] + alpha[x - 1]);
  for (int32_t y = 1; y < height; y++) {
    uint8_t* row = alpha + int64_t(y) * width;
    const uint8_t* up = row - width;
    row[0] = uint8_t(row[0] + up[0]);
    if (filter == kAlphaFilterHorizontal) {
      for (int32_t x = 1; x < width; x++) row[x] = uint8_t(row[x] + row[x - 1]);
    } else if (filter == kAlphaFilterVertical) {
      for (int32_t x = 1; x < width; x++) row[x] = uint8_t(row[x] + up[x]);
    } else {  // gradient: left + above - above-left, clamped to 0..255
      for (int32_t x = 1; x < width; x++) {
        const int g = row[x - 1] + up[x] - up[x - 1];
        row[x] = uint8_t(row[x] + (g < 0 ? 0 : (g > 255 ? 255 : g)));
      }
    }
  }
  return true;
}

bool WebpDecodeLossy(const uint8_t* frame, int64_t frameSize, const uint8_t* alpha, int64_t alphaSize,
                     ZByteArray& out, int32_t& width, int32_t& height, bool* truncated, const char** why) {
  bool cut = false;
  ZByteArray rgba;
  int32_t w = 0, h = 0;
  bool ok = Vp8DecodeKeyFrame(frame, frameSize, rgba, w, h, &cut, why);
  if (ok && alpha != nullptr) {
    ZByteArray plane;
    ok = plane.Allocate(w * h) && rgba.MakeUnique();
    if (!ok) Refuse(why, "WebP alpha plane could not be allocated");
    ok = ok && WebpDecodeAlpha(alpha, alphaSize, w, h, plane.MutableData(), &cut, why);
    if (ok) {
      uint8_t* px = rgba.MutableData();
      const uint8_t* a = plane.Data();
      for (int64_t i = 0; i < int64_t(w) * h; i++) px[i * 4 + 3] = a[i];
    }
  }
  if (truncated != nullptr) *truncated = !ok && cut;
  if (!ok) return false;
  out = rgba;
  width = w;
  height = h;
  return true;
}

ZWebpFile::ZWebpFile() = default;

ZWebpFile::~ZWebpFile() { fileBytes.Release(); }

void ZWebpFile::Clear() {
  kind = width = height = 0;
  hasAlpha = hasAnimation = hasIccProfile = hasExif = hasXmp = 0;
  fileBytes = ZByteArray();
  loaded = false;
  ClearError();
}

bool ZWebpFile::Fail(int code, const char* message) {
  Clear();
  SetError(code, message);
  return false;
}

bool ZWebpFile::Parse(const uint8_t* data, int size) {
  // The old bytes stay referenced until the end, so data pointing into them
  // stays valid.
  ZByteArray previous = fileBytes;
  Clear();
  if (data == nullptr || size < kMinFile || size > kMaxFile) {
    return Fail(kImageBadFormat, "not WebP (invalid buffer size or NULL)");
  }
  if (!WebpHasSignature(data, size)) return Fail(kImageBadFormat, "not WebP (RIFF + WEBP magic mismatch)");
  // The signature is good, so only the size can fail here: a file cut short.
  if (!RiffReadHeader(data, size, nullptr)) return Fail(kImageTruncated, kWebpTruncated);
  WebpHeaderInfo info;
  if (!WebpReadHeaderInfo(data, size, &info)) {
    // A file cut by the one or two bytes the RIFF size may overstate fails
    // here, its last chunk running past the end.
    if (FileIsShort(data, size)) return Fail(kImageTruncated, kWebpTruncated);
    return Fail(kImageMalformed, "WebP sub-chunk header parse failed");
  }
  ZByteArray copy(data, size);
  if (copy.Size() != size) return Fail(kImageNoMemory, "WebP raw buffer OOM");
  kind = info.kind;
  width = info.width;
  height = info.height;
  hasAlpha = info.hasAlpha;
  hasAnimation = info.hasAnimation;
  hasIccProfile = info.hasIccProfile;
  hasExif = info.hasExif;
  hasXmp = info.hasXmp;
  fileBytes = copy;
  loaded = true;
  return true;
}

bool ZWebpFile::Probe(const uint8_t* data, int size) { return WebpHasSignature(data, size); }

ZByteArray ZWebpFile::Serialize() {
  if (!loaded) return {};
  return fileBytes;
}

bool ZWebpFile::DecodeFailed(int code, const char* message) {
  SetError(code, message);
  return false;
}

bool ZWebpFile::DecodeRgba(ZByteArray& out, int32_t& outWidth, int32_t& outHeight) {
  if (!loaded) return DecodeFailed(kImageNotLoaded, "WebP not loaded");
  const uint8_t* data = fileBytes.Data();
  const int64_t size = fileBytes.Size();
  if (!SizeOk(data, size)) return DecodeFailed(kImageNotLoaded, "WebP not loaded");
  RiffChunk c;
  bool truncated = false;
  const char* why = nullptr;
  // Where nothing decodes, a file shorter than its RIFF size (by the slack the
  // header check allows) was cut inside its last chunk.
  auto failed = [&](int code, const char* text) {
    if (FileIsShort(data, size)) return DecodeFailed(kImageTruncated, kWebpTruncated);
    if (truncated) return DecodeFailed(kImageTruncated, "WebP image data truncated");
    ZString message("WebP ");
    message.AppendCStr(text);
    return DecodeFailed(code, message.Data());
  };
  // The decoders' texts say "truncated" for data that ends too early,
  // "unsupported" or "pixel limit" for a form this decoder does not take;
  // the rest name damage.
  auto decoderFailed = [&]() {
    if (why == nullptr) return failed(kImageMalformed, "image does not decode");
    if (std::strstr(why, "truncated") != nullptr) return failed(kImageTruncated, why);
    const bool limit = std::strstr(why, "unsupported") != nullptr || std::strstr(why, "pixel limit") != nullptr;
    return failed(limit ? kImageLimit : kImageMalformed, why);
  };
  if (RiffFindChunk(data, size, "VP8L", &c)) {
    if (c.size < kMinVp8lData) return failed(kImageMalformed, "VP8L chunk too short for its header");
    if (Vp8lDecode(data + c.dataOffset, c.size, out, outWidth, outHeight, &why)) return true;
    return decoderFailed();
  }
  if (RiffFindChunk(data, size, "VP8 ", &c)) {
    // The alpha of an extended file: its "ALPH" chunk comes before the image.
    RiffChunk a;
    const bool alpha = kind == kWebpExtended && FindLastChunkBefore(data, size, "ALPH", c.dataOffset, &a);
    if (WebpDecodeLossy(data + c.dataOffset, c.size, alpha ? data + a.dataOffset : nullptr, alpha ? a.size : 0, out,
                        outWidth, outHeight, &truncated, &why)) {
      return true;
    }
    return decoderFailed();
  }
  WebpAnimInfo anim;
  WebpFrameInfo frame;
  if (!WebpReadAnimation(data, size, &anim, &frame, 1) || anim.frameCount == 0) {
    return failed(kImageMalformed, "holds no image chunk and no animation frame");
  }
  const int64_t cw = anim.canvasWidth, ch = anim.canvasHeight;
  if (cw == 0 || ch == 0) return failed(kImageMalformed, "animation without a canvas (VP8X)");
  if (cw * ch > kMaxCanvasPixels) return failed(kImageLimit, "canvas over the pixel limit");
  ZByteArray pixels;
  int32_t fw = 0, fh = 0;
  if (!WebpDecodeFirstFrame(data, size, frame, pixels, fw, fh, &truncated, &why)) return decoderFailed();
  if (frame.x == 0 && frame.y == 0 && fw == cw && fh == ch) {
    out = pixels;
    outWidth = fw;
    outHeight = fh;
    return true;
  }
  if (frame.x + int64_t(fw) > cw || frame.y + int64_t(fh) > ch) {
    return failed(kImageMalformed, "first frame outside the canvas");
  }
  ZByteArray canvas;
  if (!canvas.Allocate(static_cast<int>(cw * ch * 4))) return DecodeFailed(kImageNoMemory, "WebP canvas OOM");
  const uint32_t bg = anim.backgroundColor;
  const uint8_t fill[4] = {uint8_t(bg >> 16), uint8_t(bg >> 8), uint8_t(bg), uint8_t(bg >> 24)};
  uint8_t* dst = canvas.MutableData();
  for (int64_t i = 0; i < cw * ch; i++) memcpy(dst + i * 4, fill, 4);
  // Copied as they are: no blending with the background, no disposal.
  for (int32_t row = 0; row < fh; row++) {
    memcpy(dst + ((frame.y + row) * cw + frame.x) * 4, pixels.Data() + int64_t(row) * fw * 4, size_t(fw) * 4);
  }
  out = canvas;
  outWidth = static_cast<int32_t>(cw);
  outHeight = static_cast<int32_t>(ch);
  return true;
}

ZTagMap* ZWebpFile::Describe() {
  ZTagMap* map = ZTagMap::Create(9);
  if (map == nullptr) return nullptr;
  map->SetUInt32(1, uint32_t(width));
  map->SetUInt32(2, uint32_t(height));
  map->SetByte(3, uint8_t(kind));
  map->SetByte(4, hasAlpha ? 1 : 0);
  map->SetByte(5, hasAnimation);
  map->SetByte(6, hasIccProfile);
  map->SetByte(7, hasExif);
  map->SetByte(8, hasXmp);
  map->SetBytes(9, fileBytes);
  return map;
}

}  // namespace zulvar
