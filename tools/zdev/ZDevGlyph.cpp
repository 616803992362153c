// zdev glyph FONT CODEPOINT PIXELS [OUT.pgm]: rasterises one code point
// (decimal or U+XXXX) of a font file at PIXELS pixels per em with the glyph
// engine. Prints "WIDTH HEIGHT LEFT TOP ADVANCE" (LEFT and TOP: the bitmap's
// top-left corner from the glyph origin, TOP downwards positive; ADVANCE in
// pixels) and writes the coverage as a binary PGM (maxval 255) to OUT.pgm
// when given. A glyph without an outline (a space) prints a 0 x 0 box and
// writes an empty image. Exit 1 with the reason on standard error when the
// font or the glyph cannot be read.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/System/ZFile.h"
#include "ZulvarUI/Glyph/ZFontTables.h"
#include "ZulvarUI/Glyph/ZGlyphRaster.h"
#include "ZDevImageFile.h"

using namespace zulvar;

namespace {

int Fail(const char* text) {
  std::fprintf(stderr, "zdev glyph: %s\n", text);
  return 1;
}

// Decimal, or U+ followed by hexadecimal digits; -1 when neither.
long ParseCodepoint(const char* s) {
  int base = 10;
  if ((s[0] == 'U' || s[0] == 'u') && s[1] == '+') {
    s += 2;
    base = 16;
  }
  if (!*s) return -1;
  char* end = nullptr;
  long v = std::strtol(s, &end, base);
  if (*end || v < 0 || v > 0x10FFFF || *s == '-' || *s == '+') return -1;
  return v;
}

bool WritePgm(const char* path, const uint8_t* pixels, int width, int height) {
  char header[64];
  std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", width, height);
  return ZDevWriteNetpbm(path, header, pixels, static_cast<size_t>(width) * static_cast<size_t>(height));
}

}  // namespace

int ZDevGlyph(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: zdev glyph FONT CODEPOINT PIXELS [OUT.pgm]\n", stderr);
    return 2;
  }
  long codepoint = ParseCodepoint(argv[2]);
  if (codepoint < 0) return Fail("CODEPOINT must be decimal or U+XXXX, at most U+10FFFF");
  char* end = nullptr;
  double pixels = std::strtod(argv[3], &end);
  if (*end || !std::isfinite(pixels) || pixels <= 0 || pixels > kGlyphMaxBitmap) {
    return Fail("PIXELS must be a number above 0 and at most 4096");
  }
  ZByteArray file = ReadWholeFile(argv[1]);
  if (file.Size() == 0) return Fail("cannot read the font file");
  ZFontFace face;
  const char* error = nullptr;
  if (!LoadFontFace(file.Data(), file.Size(), &face, &error)) return Fail(error);
  int unitsPerEm = FontUnitsPerEm(&face);
  if (unitsPerEm == 0) return Fail("the font's head table gives 0 units per em");
  float scale = static_cast<float>(pixels / unitsPerEm);
  int glyph = FontCmapLookup(&face, static_cast<int>(codepoint));
  int width = 0, height = 0, left = 0, top = 0;
  uint8_t* bitmap = RasterizeGlyph(&face, scale, scale, glyph, &width, &height, &left, &top);
  // No bitmap is a failure unless the glyph has no outline data at all.
  if (!bitmap && FontGlyfLocation(&face, glyph, nullptr) >= 0) {
    return Fail("the glyph's outline cannot be read or rasterised");
  }
  if (!bitmap && glyph >= face.numGlyphs) return Fail("the glyph is outside the font");
  int advance = 0;
  FontGlyphHorizontalMetrics(&face, glyph, &advance, nullptr);
  std::printf("%d %d %d %d %g\n", width, height, left, top, static_cast<double>(advance * scale));
  bool written = argc < 5 || WritePgm(argv[4], bitmap, width, height);
  ZFree(bitmap);
  if (!written) return Fail("cannot write the image file");
  return 0;
}
