// ZImageCodec: the one entry from the bytes of an image file of any supported
// format to RGBA pixels. The format is recognised from the leading bytes; TGA,
// ICO/CUR and camera raw files without a signature fall back on the file-name
// extension given as a hint. Stateless: every format object lives for one
// call only, so any number of threads may decode at once.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The type numbers SniffType answers and DecodeAs takes.
enum ZImageType : int32_t {
  kImageTypeNone = -1,  // not recognised
  kImageTypeBmp = 0,
  kImageTypeJpeg = 1,
  kImageTypePng = 2,
  kImageTypeGif = 3,
  kImageTypeQoi = 4,
  kImageTypeTga = 5,
  kImageTypeTiff = 6,
  kImageTypeWebp = 7,
  kImageTypeIco = 8,  // ICO and CUR
};

class ZImageCodec {
 public:
  // Decoded images hold at most this many pixels (width x height).
  static constexpr int64_t kMaxImagePixels = 0x4000000;
  // Inputs are 4 bytes to 1 GiB.
  static constexpr int kMinInput = 4;
  static constexpr int64_t kMaxInput = 0x40000000;

  // Sniffs the format (or takes it from nameHint, the lower-cased extension
  // with its dot: ".tga", ".ico", ".cur" or a camera raw extension) and
  // decodes. True when an image was decoded: then *width and *height are
  // positive, their product is at most kMaxImagePixels and *rgba holds at
  // least width x height x 4 bytes (R, G, B, A, top row first, no padding).
  // The outputs may be written on failure too; use them only on true. On
  // failure *reason, when given, receives why, naming the format and what is
  // wrong: the format class's error text when it gave one (prefixed with
  // "FORMAT: " when the text does not name the format; a cut file's says
  // "truncated"), else the front's own ("... image of W x H pixels is over
  // the limit of 67108864 pixels", an unsupported form, a damaged part). On
  // success it is unchanged.
  static bool Decode(const uint8_t* data, int size, const ZString& nameHint, int* width, int* height,
                     ZByteArray* rgba, ZString* reason = nullptr);

  // The format the leading bytes show; kImageTypeNone when none (TGA never).
  static ZImageType SniffType(const uint8_t* data, int size);

  // ".nef", ".cr2", ".dng", ".arw", ".orf" or ".rw2" in any letter case; the
  // whole hint is compared, so a file name or an extension without its dot
  // does not match.
  static bool IsRawCameraExtension(const ZString& hint);

  // The type Decode takes from the hint when the bytes show none: ".tga"
  // kImageTypeTga, ".ico" or ".cur" kImageTypeIco, a camera raw extension
  // kImageTypeTiff (any letter case, the whole hint); else kImageTypeNone.
  static ZImageType TypeFromHint(const ZString& hint);

  // Decodes with the class of the given type, no sniffing; the dimensions a
  // format's header announces are checked against kMaxImagePixels before the
  // class decodes. *reason as for Decode.
  static bool DecodeAs(ZImageType type, const uint8_t* data, int size, int* width, int* height, ZByteArray* rgba,
                       ZString* reason = nullptr);

  // width > 0, height > 0, width x height <= kMaxImagePixels and rgba holds
  // at least width x height x 4 bytes (more is accepted).
  static bool CheckRgba(const ZByteArray& rgba, int width, int height);
};

}  // namespace zulvar
