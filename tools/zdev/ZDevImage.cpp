// zdev image FILE [OUT.pam]: decodes FILE through the image decode front,
// with the file's extension (from its last dot, with the dot) as the hint.
// Prints "TYPE WIDTH HEIGHT" and writes the RGBA pixels as a PAM file
// (TUPLTYPE RGB_ALPHA, depth 4, maxval 255) to OUT.pam when given. Exit 1
// with the reason on standard error when the file does not decode (the
// format's own text when it gives one, "... truncated" for a cut file).
#include <cstdio>
#include <cstring>

#include "ZClasses/Image/ZImageCodec.h"
#include "ZClasses/System/ZFile.h"
#include "ZDevImageFile.h"

using namespace zulvar;

namespace {

int Fail(const char* text) {
  std::fprintf(stderr, "zdev image: %s\n", text);
  return 1;
}

// ".ext" of the path's last component; "" when it has none.
ZString Extension(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* dot = std::strrchr(name, '.');
  return ZString(dot ? dot : "");
}

// The type the front decodes FILE as, by the same order: the bytes first,
// then the hint.
const char* TypeName(const ZByteArray& bytes, const ZString& hint) {
  static const char* const kNames[] = {"BMP", "JPEG", "PNG", "GIF", "QOI", "TGA", "TIFF", "WebP", "ICO"};
  ZImageType type = ZImageCodec::SniffType(bytes.Data(), bytes.Size());
  if (type == kImageTypeNone) type = ZImageCodec::TypeFromHint(hint);
  return type == kImageTypeNone ? "?" : kNames[type];
}

bool WritePam(const char* path, const uint8_t* rgba, int width, int height) {
  char header[128];
  std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                width, height);
  return ZDevWriteNetpbm(path, header, rgba, static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
}

}  // namespace

int ZDevImage(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: zdev image FILE [OUT.pam]\n", stderr);
    return 2;
  }
  const ZByteArray bytes = ReadWholeFile(argv[1]);
  if (bytes.Size() == 0) return Fail("cannot read the file (missing, empty or above 2 GiB)");
  const ZString hint = Extension(argv[1]);
  int width = 0, height = 0;
  ZByteArray rgba;
  ZString reason;
  if (!ZImageCodec::Decode(bytes.Data(), bytes.Size(), hint, &width, &height, &rgba, &reason)) {
    if (reason.Length() == 0) return Fail("the file does not decode as a supported image");
    std::fprintf(stderr, "zdev image: the file does not decode as a supported image: %s\n", reason.Data());
    return 1;
  }
  if (argc == 3 && !WritePam(argv[2], rgba.Data(), width, height)) return Fail("cannot write the PAM file");
  std::printf("%s %d %d\n", TypeName(bytes, hint), width, height);
  return 0;
}
