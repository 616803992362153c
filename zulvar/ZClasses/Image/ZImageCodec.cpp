// Sniffing, the extension hint and the per-format decode steps.
//
// The first format whose signature matches is the one tried; a file that
// fails there is not retried as another format, so a damaged file never
// decodes as something it does not claim to be. Pixel limits are checked on
// the dimensions a header announces before the class allocates its pixels,
// and once more on the result.

#include "ZClasses/Image/ZImageCodec.h"

#include "ZClasses/Image/ZBmpFile.h"
#include "ZClasses/Image/ZGifFile.h"
#include "ZClasses/Image/ZIcoFile.h"
#include "ZClasses/Image/ZJpegFile.h"
#include "ZClasses/Image/ZPngFile.h"
#include "ZClasses/Image/ZQoiFile.h"
#include "ZClasses/Image/ZRawPreview.h"
#include "ZClasses/Image/ZTgaFile.h"
#include "ZClasses/Image/ZTiffFile.h"
#include "ZClasses/Image/ZWebpFile.h"

namespace zulvar {

namespace {

constexpr int kIcoHeaderSize = 6;
constexpr int kIcoEntrySize = 16;
constexpr int kIcoMinSniff = kIcoHeaderSize + kIcoEntrySize;
constexpr uint32_t kDibMinHeader = 40;
constexpr int kQoiHeaderSize = 14;
constexpr int kBmpHeaderSize = 14 + 40;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

bool Starts(const uint8_t* data, int size, const char* magic, int n) {
  if (size < n) return false;
  for (int i = 0; i < n; i++) {
    if (data[i] != static_cast<uint8_t>(magic[i])) return false;
  }
  return true;
}

// Dimensions come from headers (a QOI file's are two uint32): the product is
// taken only once the height is known to keep it within range.
bool WithinPixelLimit(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || width > ZImageCodec::kMaxImagePixels) return false;
  return height <= ZImageCodec::kMaxImagePixels / width;
}

// Keeps the format object's error text for the caller; false.
bool Refused(const ZImageFile& file, ZString* reason) {
  if (reason != nullptr && file.ErrorMessage().Length() > 0) *reason = file.ErrorMessage();
  return false;
}

// An icon directory whose first entry points at a PNG or a DIB inside the
// file: ICO has no magic of its own beyond two small numbers, so the first
// image is looked at too (by a looser rule than the ICO class's own, which
// names only the three DIB header sizes it decodes).
bool LooksLikeIco(const uint8_t* data, int size) {
  uint16_t type = 0, count = 0;
  IcoEntry first;
  if (size < kIcoMinSniff || !IcoParseHeader(data, size, &type, &count)) return false;
  if (IcoParseEntries(data, size, count, &first, 1) != 1) return false;  // the directory leaves the file
  const int64_t directoryEnd = static_cast<int64_t>(count) * kIcoEntrySize + kIcoHeaderSize;
  const int64_t bytes = first.bytes;
  const int64_t offset = first.offset;
  if (offset < directoryEnd || offset + bytes > size) return false;
  const uint8_t* image = data + offset;
  if (bytes >= 8 && image[0] == 0x89 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G') return true;
  if (bytes < kDibMinHeader) return false;
  const uint32_t header = Le32(image);
  return header >= kDibMinHeader && header <= bytes;
}

// The whole hint against one extension, A-Z folded; a NUL inside the hint
// never matches, since the extensions hold none.
bool HintIs(const ZString& hint, const char* extension) {
  return hint.Length() == ZStrLen(extension) && hint.CompareNoCase(extension) == 0;
}

bool DecodeBmp(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZBmpFile bmp;
  if (!bmp.Parse(data, size)) return Refused(bmp, reason);
  *width = bmp.Width();
  const int64_t rows = bmp.Height() < 0 ? -static_cast<int64_t>(bmp.Height()) : bmp.Height();
  if (!WithinPixelLimit(bmp.Width(), rows)) return false;
  *height = static_cast<int>(rows);
  *rgba = bmp.DecodeRgba();
  return ZImageCodec::CheckRgba(*rgba, *width, *height);
}

bool DecodeJpeg(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZJpegFile jpeg;
  if (!jpeg.Parse(data, size) || !jpeg.DecodeRgba(*rgba)) return Refused(jpeg, reason);
  *width = jpeg.Width();
  *height = jpeg.Height();
  return ZImageCodec::CheckRgba(*rgba, *width, *height);
}

bool DecodePng(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZPngFile png;
  if (!png.Parse(data, size) || !png.DecodeRgba(*rgba)) return Refused(png, reason);
  *width = png.Width();
  *height = png.Height();
  return ZImageCodec::CheckRgba(*rgba, *width, *height);
}

// The first frame at its own size, which must lie within the screen's.
bool DecodeGif(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZGifFile gif;
  if (!gif.Parse(data, size)) return Refused(gif, reason);
  if (!WithinPixelLimit(gif.ScreenWidth(), gif.ScreenHeight())) return false;
  uint16_t left = 0, top = 0, frameWidth = 0, frameHeight = 0;
  if (!gif.GetFrameRect(0, &left, &top, &frameWidth, &frameHeight)) return false;
  if (frameWidth == 0 || frameHeight == 0 || frameWidth > gif.ScreenWidth() || frameHeight > gif.ScreenHeight()) {
    return false;
  }
  *width = frameWidth;
  *height = frameHeight;
  *rgba = gif.DecodeFrame(0);
  return ZImageCodec::CheckRgba(*rgba, *width, *height);
}

// The QOI class decodes inside Parse, so the header's dimensions are checked
// first: one long run can announce half a gigapixel in a few bytes.
bool DecodeQoi(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  if (!QoiHasMagic(data, size) || size < kQoiHeaderSize) return false;
  if (!WithinPixelLimit(Be32(data + 4), Be32(data + 8))) return false;
  ZQoiFile qoi;
  if (!qoi.Parse(data, size)) return Refused(qoi, reason);
  if (!WithinPixelLimit(qoi.Width(), qoi.Height())) return false;
  *width = static_cast<int>(qoi.Width());
  *height = static_cast<int>(qoi.Height());
  // The class keeps its pixels as R, G, B, A rows, top first: the same bytes
  // a pixel-by-pixel copy through GetPixel would give, shared instead.
  const int64_t bytes = static_cast<int64_t>(*width) * *height * 4;
  if (qoi.Pixels().Size() != bytes) return false;
  *rgba = qoi.Pixels();
  return true;
}

bool DecodeTga(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZTgaFile tga;
  if (!tga.Parse(data, size)) return Refused(tga, reason);
  *width = tga.Header().width;
  *height = tga.Header().height;
  if (!WithinPixelLimit(*width, *height)) return false;
  *rgba = tga.DecodeRgba();
  if (rgba->Size() == 0) return Refused(tga, reason);
  return ZImageCodec::CheckRgba(*rgba, *width, *height);
}

// A TIFF the decoder cannot read (a camera raw file, an unsupported pixel
// format) is served by its largest embedded JPEG.
bool DecodeTiff(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  {
    ZTiffFile tiff;
    if (!tiff.Parse(data, size)) Refused(tiff, reason);
    if (tiff.IsLoaded()) {
      ZByteArray pixels = tiff.DecodeRgba();
      if (pixels.Size() > 0) {
        const uint32_t w = tiff.GetWidth(), h = tiff.GetHeight();
        if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) return false;
        *width = static_cast<int>(w);
        *height = static_cast<int>(h);
        rgba->Swap(pixels);
        return ZImageCodec::CheckRgba(*rgba, *width, *height);
      }
    }
  }
  ZByteArray preview;
  if (!ExtractLargestEmbeddedJpeg(data, size, &preview) || preview.Size() <= 1) return false;
  const bool ok = ZImageCodec::DecodeAs(kImageTypeJpeg, preview.Data(), preview.Size(), width, height, rgba, reason);
  // The TIFF's own refusal no longer stands once its preview decoded.
  if (ok && reason != nullptr) *reason = ZString();
  return ok;
}

bool DecodeWebp(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZWebpFile webp;
  int32_t w = 0, h = 0;
  if (!webp.Parse(data, size) || !webp.DecodeRgba(*rgba, w, h)) return Refused(webp, reason);
  *width = w;
  *height = h;
  return ZImageCodec::CheckRgba(*rgba, *width, *height);
}

// Entry 0 at the size its own image header gives: the directory's bytes
// say 0 for 256 and may disagree with the image they point at.
bool DecodeIco(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZIcoFile ico;
  if (!ico.Parse(data, size) || ico.ImageCount() == 0) return Refused(ico, reason);
  *rgba = ico.DecodeEntry(0);
  IcoEntry entry;
  if (!ico.GetEntry(0, &entry)) return false;
  *width = entry.width;
  *height = entry.height;
  const ZByteArray image = ico.GetEntryData(0);
  const uint8_t* p = image.Data();
  const int n = image.Size();
  int64_t w = 0, h = 0;
  if (n >= 24 && PngHasSignature(p, n)) {
    ZPngFile png;
    if (png.Parse(p, n) && png.Width() != 0 && png.Height() != 0) {
      *width = png.Width();
      *height = png.Height();
    }
  } else if (n >= static_cast<int>(kDibMinHeader) && Le32(p) >= kDibMinHeader && Le32(p) <= static_cast<uint32_t>(n)) {
    w = static_cast<int32_t>(Le32(p + 4));
    h = static_cast<int32_t>(Le32(p + 8)) / 2;
  } else if (n >= kBmpHeaderSize && p[0] == 'B' && p[1] == 'M') {
    // A whole BMP file: its own header, by the same rule as a DIB's.
    w = static_cast<int32_t>(Le32(p + 18));
    h = static_cast<int32_t>(Le32(p + 22));
  }
  if (h < 0) h = -h;
  if (w > 0 && h > 0 && rgba->Size() == w * h * 4) {
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
  }
  return ZImageCodec::CheckRgba(*rgba, *width, *height);
}

}  // namespace

ZImageType ZImageCodec::SniffType(const uint8_t* data, int size) {
  if (data == nullptr || size < kMinInput || size > kMaxInput) return kImageTypeNone;
  if (Starts(data, size, "BM", 2)) return kImageTypeBmp;
  if (Starts(data, size, "\xFF\xD8\xFF", 3)) return kImageTypeJpeg;
  if (size >= 8 && Starts(data, size, "\x89PNG", 4)) return kImageTypePng;
  if (size >= 6 && Starts(data, size, "GIF8", 4)) return kImageTypeGif;
  if (Starts(data, size, "qoif", 4)) return kImageTypeQoi;
  if (size >= 12 && Starts(data, size, "RIFF", 4) && Starts(data + 8, size - 8, "WEBP", 4)) return kImageTypeWebp;
  if (Starts(data, size, "II\x2A\x00", 4) || Starts(data, size, "MM\x00\x2A", 4)) return kImageTypeTiff;
  if (LooksLikeIco(data, size)) return kImageTypeIco;
  return kImageTypeNone;
}

bool ZImageCodec::IsRawCameraExtension(const ZString& hint) {
  static const char* const kRawExtensions[] = {".nef", ".cr2", ".dng", ".arw", ".orf", ".rw2"};
  for (const char* extension : kRawExtensions) {
    if (HintIs(hint, extension)) return true;
  }
  return false;
}

ZImageType ZImageCodec::TypeFromHint(const ZString& hint) {
  if (HintIs(hint, ".tga")) return kImageTypeTga;
  if (HintIs(hint, ".ico") || HintIs(hint, ".cur")) return kImageTypeIco;
  if (IsRawCameraExtension(hint)) return kImageTypeTiff;
  return kImageTypeNone;
}

bool ZImageCodec::CheckRgba(const ZByteArray& rgba, int width, int height) {
  if (!WithinPixelLimit(width, height) || rgba.Size() <= 0) return false;
  return rgba.Size() >= static_cast<int64_t>(width) * height * 4;
}

bool ZImageCodec::DecodeAs(ZImageType type, const uint8_t* data, int size, int* width, int* height,
                           ZByteArray* rgba, ZString* reason) {
  if (data == nullptr || size <= 0 || width == nullptr || height == nullptr || rgba == nullptr) return false;
  switch (type) {
    case kImageTypeBmp: return DecodeBmp(data, size, width, height, rgba, reason);
    case kImageTypeJpeg: return DecodeJpeg(data, size, width, height, rgba, reason);
    case kImageTypePng: return DecodePng(data, size, width, height, rgba, reason);
    case kImageTypeGif: return DecodeGif(data, size, width, height, rgba, reason);
    case kImageTypeQoi: return DecodeQoi(data, size, width, height, rgba, reason);
    case kImageTypeTga: return DecodeTga(data, size, width, height, rgba, reason);
    case kImageTypeTiff: return DecodeTiff(data, size, width, height, rgba, reason);
    case kImageTypeWebp: return DecodeWebp(data, size, width, height, rgba, reason);
    case kImageTypeIco: return DecodeIco(data, size, width, height, rgba, reason);
    default: return false;
  }
}

bool ZImageCodec::Decode(const uint8_t* data, int size, const ZString& nameHint, int* width, int* height,
                         ZByteArray* rgba, ZString* reason) {
  if (data == nullptr || size < kMinInput || size > kMaxInput) return false;
  if (width == nullptr || height == nullptr || rgba == nullptr) return false;
  ZImageType type = SniffType(data, size);
  if (type == kImageTypeNone) type = TypeFromHint(nameHint);
  if (type == kImageTypeNone) return false;
  return DecodeAs(type, data, size, width, height, rgba, reason);
}

}  // namespace zulvar
