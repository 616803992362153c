// ZWebpFile: WebP files (RIFF container, lossless "VP8L" and lossy "VP8 "
// images, the first frame of a lossless animation).
//
// Container: "RIFF" (or "RIFX", whose RIFF size alone is big-endian), the
// RIFF size, "WEBP", then chunks of fourcc, little-endian data size, data and
// one pad byte after odd data (none when the buffer ends right after it).
// Parse keeps a copy of the file and a header summary; nothing is decoded
// until DecodeRgba.
//
// The container functions take the whole file as (data, length) and accept
// nothing above 0x40000000 bytes or below 12.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

enum WebpKind : int32_t { kWebpNone = 0, kWebpLossy = 1, kWebpLossless = 2, kWebpExtended = 3 };
enum WebpFrameKind : uint8_t { kWebpFrameNone = 0, kWebpFrameLossy = 1, kWebpFrameLossless = 2 };

// A located chunk; offsets from the start of the file.
struct RiffChunk {
  uint8_t fourcc[4];
  uint32_t size;        // data size as stored
  int64_t dataOffset;   // chunk start + 8
  int64_t nextOffset;   // after the data and its pad byte
};

struct WebpHeaderInfo {
  int32_t kind;
  int32_t width;
  int32_t height;
  uint8_t hasAlpha;
  uint8_t hasAnimation;
  uint8_t hasIccProfile;
  uint8_t hasExif;
  uint8_t hasXmp;
};

struct WebpAnimInfo {
  uint32_t canvasWidth;   // 0 without a "VP8X" chunk
  uint32_t canvasHeight;
  uint32_t backgroundColor;  // bits 0-7 blue, 8-15 green, 16-23 red, 24-31 alpha
  uint16_t loopCount;
  uint32_t frameCount;
};

struct WebpFrameInfo {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  int32_t duration;
  uint8_t blend;
  uint8_t dispose;
  uint8_t hasAlphaChunk;
  uint8_t imageKind;  // WebpFrameKind
  int64_t dataOffset;
  uint32_t dataSize;
  int64_t alphaOffset;  // the last "ALPH" sub-chunk before the image's, 0 when none
  uint32_t alphaSize;
};

constexpr int kWebpMaxFrameRecords = 65536;

// At least 12 bytes starting "RIFF" or "RIFX".
bool RiffHasSignature(const uint8_t* data, int64_t size);
// Non-null, 12 to 0x40000000 bytes, a RIFF signature and "WEBP" at 8.
bool WebpHasSignature(const uint8_t* data, int64_t size);
// The RIFF size (big-endian for "RIFX"); false when it claims more than 2
// bytes past the buffer.
bool RiffReadHeader(const uint8_t* data, int64_t size, uint32_t* riffSize);
// The first top-level chunk of that fourcc whose data lies in the buffer.
bool RiffFindChunk(const uint8_t* data, int64_t size, const char* fourcc, RiffChunk* chunk);
// The chunk at `position`, whose data must end inside the buffer.
bool RiffReadChunkHeader(const uint8_t* data, int64_t size, int64_t position, RiffChunk* chunk);
// The header summary: "VP8X" decides when present, else "VP8 ", else "VP8L".
bool WebpReadHeaderInfo(const uint8_t* data, int64_t size, WebpHeaderInfo* info);
// Canvas, "ANIM" values and up to maxFrames frame records (frames may be
// null); true only when an "ANIM" chunk was found.
bool WebpReadAnimation(const uint8_t* data, int64_t size, WebpAnimInfo* anim, WebpFrameInfo* frames,
                       int maxFrames);
// Decodes a frame's image: lossless, or lossy with its "ALPH" sub-chunk's
// alpha when it has one. *truncated, when given, says whether a refusal was
// for image data that ends too early; *why, when given, receives a static
// text naming what was refused (here and in the two functions below).
bool WebpDecodeFirstFrame(const uint8_t* data, int64_t size, const WebpFrameInfo& frame, ZByteArray& out,
                          int32_t& width, int32_t& height, bool* truncated = nullptr, const char** why = nullptr);
// The alpha plane of an "ALPH" chunk's data for a width x height picture,
// into the width x height bytes at alpha. The header byte: bits 0-1 the
// compression (0 none, 1 a lossless image stream whose green channel is the
// alpha), bits 2-3 the prediction filter (none, horizontal, vertical,
// gradient), bits 4-5 the pre-processing (0, or 1: levels reduced, which
// asks nothing of a decoder), bits 6-7 reserved (0). False for any other
// value or data that does not decode; *truncated, when given, is set when
// the data ends too early.
bool WebpDecodeAlpha(const uint8_t* data, int64_t size, int32_t width, int32_t height, uint8_t* alpha,
                     bool* truncated = nullptr, const char** why = nullptr);
// A lossy image ("VP8 " data) with the alpha of an "ALPH" chunk's data
// (alpha null: opaque), as RGBA8.
bool WebpDecodeLossy(const uint8_t* frame, int64_t frameSize, const uint8_t* alpha, int64_t alphaSize,
                     ZByteArray& out, int32_t& width, int32_t& height, bool* truncated = nullptr,
                     const char** why = nullptr);

class ZWebpFile : public ZImageFile {
 public:
  ZWebpFile();
  ~ZWebpFile() override;

  bool Parse(const uint8_t* data, int size) override;
  // The held file bytes; empty when not loaded.
  ZByteArray Serialize() override;
  bool Probe(const uint8_t* data, int size) override;
  const char* FormatName() override { return "WebP"; }
  const char* MimeType() override { return "image/webp"; }
  ZTagMap* Describe() override;

  // RGBA8 of the top-level image (a lossy one with the alpha of the last
  // "ALPH" chunk before it, as libwebp takes it), or of the first animation
  // frame placed on the canvas. False leaves out unchanged and sets an error
  // whose text names the refusal: code 3 (kImageTruncated) for image data
  // that ends too early or a file shorter than its RIFF size once nothing
  // decodes, code 6 (kImageLimit) for an unsupported form or a size over
  // the limit, code 5 (kImageMalformed) for a damaged structure.
  bool DecodeRgba(ZByteArray& out, int32_t& outWidth, int32_t& outHeight);
  void Clear();

  int32_t Kind() const { return kind; }
  int32_t Width() const { return width; }
  int32_t Height() const { return height; }
  bool HasAlpha() const { return hasAlpha != 0; }
  bool HasAnimation() const { return hasAnimation != 0; }
  const ZByteArray& FileBytes() const { return fileBytes; }

 private:
  bool Fail(int code, const char* message);
  // Sets the error of a failed decode (the image stays loaded); false.
  bool DecodeFailed(int code, const char* message);

  int32_t kind = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t hasAlpha = 0;
  uint8_t hasAnimation = 0;
  uint8_t hasIccProfile = 0;
  uint8_t hasExif = 0;
  uint8_t hasXmp = 0;
  ZByteArray fileBytes;
};

}  // namespace zulvar
