// Sniffing, the extension hint and the per-format decode steps.
//
// The first format whose signature matches is the one tried; a file that
// fails there is not retried as another format, so a damaged file never
// decodes as something it does not claim to be. Pixel limits are checked on
// the dimensions a header announces before the class allocates its pixels,
// and once more on the result.

#include "ZClasses/Image/ZImageCodec.h"

#include <cstring>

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

// Every refusal names the format and what is wrong: "FORMAT: text", or the
// text alone when it already names the format (or no format is known, null).
// Returns false.
bool Refuse(ZString* reason, const char* format, const char* text) {
  if (reason == nullptr) return false;
  if (format == nullptr || std::strstr(text, format) != nullptr) {
    *reason = ZString(text);
  } else {
    reason->Format("%s: %s", format, text);
  }
  return false;
}

// An image over the pixel limit, with the size its header gives.
bool RefuseSize(ZString* reason, const char* format, int64_t width, int64_t height) {
  if (reason != nullptr) *reason = ImageOverLimitText(format, width, height, ZImageCodec::kMaxImagePixels);
  return false;
}

// The format object's error text when it gave one, else `otherwise`.
bool Refused(ZImageFile& file, ZString* reason, const char* otherwise) {
  const char* format = file.FormatName();
  const ZString& message = file.ErrorMessage();
  return Refuse(reason, format, message.Length() > 0 ? message.Data() : otherwise);
}

// The result's final check, named when it fails (a class that handed back
// fewer pixels than its size needs).
bool Checked(const ZByteArray& rgba, int width, int height, ZString* reason, const char* format) {
  if (ZImageCodec::CheckRgba(rgba, width, height)) return true;
  if (!WithinPixelLimit(width, height)) {
    if (width > 0 && height > 0) return RefuseSize(reason, format, width, height);
    return Refuse(reason, format, "image of zero width or height");
  }
  return Refuse(reason, format, "image data does not decode");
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
  if (!bmp.Parse(data, size)) return Refused(bmp, reason, "header does not parse");
  *width = bmp.Width();
  const int64_t rows = bmp.Height() < 0 ? -static_cast<int64_t>(bmp.Height()) : bmp.Height();
  if (!WithinPixelLimit(bmp.Width(), rows)) return RefuseSize(reason, "BMP", bmp.Width(), rows);
  *height = static_cast<int>(rows);
  // Only uncompressed and bit-field bitmaps decode.
  static const char* const kCompressed[] = {nullptr, "BMP RLE8 compression (unsupported)",
                                            "BMP RLE4 compression (unsupported)", nullptr,
                                            "BMP with an embedded JPEG (unsupported)",
                                            "BMP with an embedded PNG (unsupported)"};
  const uint32_t compression = bmp.Compression();
  if (compression < 6 && kCompressed[compression] != nullptr) return Refuse(reason, "BMP", kCompressed[compression]);
  *rgba = bmp.DecodeRgba();
  return Checked(*rgba, *width, *height, reason, "BMP");
}

bool DecodeJpeg(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZJpegFile jpeg;
  if (!jpeg.Parse(data, size)) return Refused(jpeg, reason, "marker structure does not parse");
  if (!WithinPixelLimit(jpeg.Width(), jpeg.Height())) {
    if (jpeg.Width() == 0 || jpeg.Height() == 0) return Refuse(reason, "JPEG", "JPEG without a frame size (SOF)");
    return RefuseSize(reason, "JPEG", jpeg.Width(), jpeg.Height());
  }
  if (!jpeg.DecodeRgba(*rgba)) {
    const uint8_t sof = jpeg.SofMarker();
    if (sof != 0xC0 && sof != 0xC1 && sof != 0xC2) {
      if (reason != nullptr) reason->Format("JPEG frame type SOF%d (arithmetic or lossless coding, unsupported)", sof & 15);
      return false;
    }
    if (jpeg.Precision() != 8) {
      if (reason != nullptr) reason->Format("JPEG sample precision of %d bits (only 8 decodes)", jpeg.Precision());
      return false;
    }
    if (sof == 0xC2) return Refuse(reason, "JPEG", "JPEG progressive scans damaged or inconsistent");
    return Refuse(reason, "JPEG", "JPEG tables or scan data damaged");
  }
  *width = jpeg.Width();
  *height = jpeg.Height();
  return Checked(*rgba, *width, *height, reason, "JPEG");
}

bool DecodePng(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZPngFile png;
  if (!png.Parse(data, size)) return Refused(png, reason, "chunk structure does not parse");
  if (!WithinPixelLimit(png.Width(), png.Height())) return RefuseSize(reason, "PNG", png.Width(), png.Height());
  if (!png.DecodeRgba(*rgba)) return Refused(png, reason, "image data does not decode");
  *width = png.Width();
  *height = png.Height();
  return Checked(*rgba, *width, *height, reason, "PNG");
}

// The first frame at its own size, which must lie within the screen's.
bool DecodeGif(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZGifFile gif;
  if (!gif.Parse(data, size)) return Refused(gif, reason, "block structure does not parse");
  if (!WithinPixelLimit(gif.ScreenWidth(), gif.ScreenHeight())) {
    return RefuseSize(reason, "GIF", gif.ScreenWidth(), gif.ScreenHeight());
  }
  uint16_t left = 0, top = 0, frameWidth = 0, frameHeight = 0;
  if (!gif.GetFrameRect(0, &left, &top, &frameWidth, &frameHeight)) {
    return Refuse(reason, "GIF", "GIF holds no image frame");
  }
  if (frameWidth == 0 || frameHeight == 0) return Refuse(reason, "GIF", "GIF frame of zero width or height");
  if (frameWidth > gif.ScreenWidth() || frameHeight > gif.ScreenHeight()) {
    return Refuse(reason, "GIF", "GIF frame larger than the logical screen");
  }
  *width = frameWidth;
  *height = frameHeight;
  *rgba = gif.DecodeFrame(0);
  if (rgba->Size() == 0) return Refuse(reason, "GIF", "GIF frame LZW data damaged (no pixel decoded)");
  return Checked(*rgba, *width, *height, reason, "GIF");
}

// The QOI class decodes inside Parse, so the header's dimensions are checked
// first: one long run can announce half a gigapixel in a few bytes.
bool DecodeQoi(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  if (!QoiHasMagic(data, size)) return Refuse(reason, "QOI", "not a QOI (magic mismatch)");
  if (size < kQoiHeaderSize) return Refuse(reason, "QOI", "QOI too small for header + end marker");
  const uint32_t w = Be32(data + 4), h = Be32(data + 8);
  if (w == 0 || h == 0) return Refuse(reason, "QOI", "QOI header gives a zero width or height");
  if (!WithinPixelLimit(w, h)) return RefuseSize(reason, "QOI", w, h);
  ZQoiFile qoi;
  if (!qoi.Parse(data, size)) return Refused(qoi, reason, "data does not decode");
  if (!WithinPixelLimit(qoi.Width(), qoi.Height())) return RefuseSize(reason, "QOI", qoi.Width(), qoi.Height());
  *width = static_cast<int>(qoi.Width());
  *height = static_cast<int>(qoi.Height());
  // The class keeps its pixels as R, G, B, A rows, top first: the same bytes
  // a pixel-by-pixel copy through GetPixel would give, shared instead.
  const int64_t bytes = static_cast<int64_t>(*width) * *height * 4;
  if (qoi.Pixels().Size() != bytes) return Refuse(reason, "QOI", "QOI pixels do not fill the image");
  *rgba = qoi.Pixels();
  return true;
}

bool DecodeTga(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZTgaFile tga;
  if (!tga.Parse(data, size)) return Refused(tga, reason, "header does not parse");
  *width = tga.Header().width;
  *height = tga.Header().height;
  if (!WithinPixelLimit(*width, *height)) return RefuseSize(reason, "TGA", *width, *height);
  *rgba = tga.DecodeRgba();
  if (rgba->Size() == 0) return Refused(tga, reason, "pixel data does not decode");
  return Checked(*rgba, *width, *height, reason, "TGA");
}

// A TIFF the decoder cannot read (a camera raw file, an unsupported pixel
// format, one over the pixel limit) is served by its largest embedded JPEG;
// when there is none, the TIFF's own refusal stands.
bool DecodeTiff(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZString own;
  {
    ZTiffFile tiff;
    if (!tiff.Parse(data, size)) {
      Refused(tiff, &own, "directory does not parse");
    } else if (!WithinPixelLimit(tiff.GetWidth(), tiff.GetHeight())) {
      if (tiff.GetWidth() == 0 || tiff.GetHeight() == 0) {
        Refuse(&own, "TIFF", "TIFF image of zero width or height");
      } else {
        RefuseSize(&own, "TIFF", tiff.GetWidth(), tiff.GetHeight());
      }
    } else {
      ZByteArray pixels = tiff.DecodeRgba();
      if (pixels.Size() > 0) {
        *width = static_cast<int>(tiff.GetWidth());
        *height = static_cast<int>(tiff.GetHeight());
        rgba->Swap(pixels);
        return Checked(*rgba, *width, *height, reason, "TIFF");
      }
      Refused(tiff, &own, "pixel format unsupported or strip data damaged");
    }
  }
  ZByteArray preview;
  if (!ExtractLargestEmbeddedJpeg(data, size, &preview) || preview.Size() <= 1) {
    if (reason != nullptr) *reason = own;
    return false;
  }
  ZString previewReason;
  if (ZImageCodec::DecodeAs(kImageTypeJpeg, preview.Data(), preview.Size(), width, height, rgba, &previewReason)) {
    return true;
  }
  if (reason != nullptr) reason->Format("%s; its embedded preview: %s", own.Data(), previewReason.Data());
  return false;
}

bool DecodeWebp(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZWebpFile webp;
  if (!webp.Parse(data, size)) return Refused(webp, reason, "container does not parse");
  // A zero size is left to the decoder, which names it.
  if (webp.Width() > 0 && webp.Height() > 0 && !WithinPixelLimit(webp.Width(), webp.Height())) {
    return RefuseSize(reason, "WebP", webp.Width(), webp.Height());
  }
  int32_t w = 0, h = 0;
  if (!webp.DecodeRgba(*rgba, w, h)) return Refused(webp, reason, "image does not decode");
  *width = w;
  *height = h;
  return Checked(*rgba, *width, *height, reason, "WebP");
}

// Entry 0 at the size its own image header gives: the directory's bytes
// say 0 for 256 and may disagree with the image they point at.
bool DecodeIco(const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba, ZString* reason) {
  ZIcoFile ico;
  if (!ico.Parse(data, size)) return Refused(ico, reason, "directory does not parse");
  const char* format = ico.FormatName();
  if (ico.ImageCount() == 0) return Refuse(reason, format, "directory holds no image");
  ZString entryWhy;
  *rgba = ico.DecodeEntry(0, &entryWhy);
  IcoEntry entry;
  if (!ico.GetEntry(0, &entry)) return Refuse(reason, format, "directory entry 0 unreadable");
  if (rgba->Size() == 0) {
    // The entry's own refusal, as the same image would give alone.
    ZString text("image of entry 0");
    text.AppendCStr(entryWhy.IsEmpty() ? " does not decode" : ": ");
    text.Append(entryWhy);
    return Refuse(reason, format, text.Data());
  }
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
  // The header's size is compared only once it is known to be within the
  // limit, so its product cannot overflow.
  if (WithinPixelLimit(w, h) && rgba->Size() == w * h * 4) {
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
  }
  return Checked(*rgba, *width, *height, reason, format);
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
  if (width == nullptr || height == nullptr || rgba == nullptr) return Refuse(reason, nullptr, "no place for the result");
  if (data == nullptr || size <= 0) return Refuse(reason, nullptr, "empty input");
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
    default: return Refuse(reason, nullptr, "unknown image type");
  }
}

bool ZImageCodec::Decode(const uint8_t* data, int size, const ZString& nameHint, int* width, int* height,
                         ZByteArray* rgba, ZString* reason) {
  if (data == nullptr || size < kMinInput) return Refuse(reason, nullptr, "input shorter than 4 bytes");
  if (size > kMaxInput) return Refuse(reason, nullptr, "input over 1 GiB");
  if (width == nullptr || height == nullptr || rgba == nullptr) return Refuse(reason, nullptr, "no place for the result");
  ZImageType type = SniffType(data, size);
  if (type == kImageTypeNone) type = TypeFromHint(nameHint);
  if (type == kImageTypeNone) {
    return Refuse(reason, nullptr, "not a recognised image format (no known signature, and the extension names none)");
  }
  return DecodeAs(type, data, size, width, height, rgba, reason);
}

}  // namespace zulvar
