// Colour glyph images. Resampling works in double precision with one
// division per box edge, so its results are reproducible by any model that
// sums the same products in the same order (rows, then columns).

#include "ZulvarUI/Glyph/ZGlyphImage.h"

#include <cmath>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Image/ZImageCodec.h"

namespace zulvar {

namespace {

// The decode front's name hint: no extension is spelt like this, so only
// formats recognised by their signature decode (a colour glyph is a PNG).
constexpr const char* kColorGlyphHint = "png";

// A target side: the scaled source side rounded to nearest, halves away from
// zero; 0 when it is refused.
int TargetSide(int side, float scale) {
  float scaled = static_cast<float>(side) * scale;
  if (!(scaled <= static_cast<float>(kColorGlyphMaxTarget))) return 0;
  int rounded = static_cast<int>(std::round(scaled));
  return rounded < 1 ? 1 : rounded;
}

}  // namespace

uint8_t* DecodeColorGlyphImage(const uint8_t* bytes, int size, float scale, int* width, int* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!bytes || size <= 0) return nullptr;
  int w = 0, h = 0;
  ZByteArray rgba;
  if (!ZImageCodec::Decode(bytes, size, ZString(kColorGlyphHint), &w, &h, &rgba)) return nullptr;
  if (w < 1 || w > kColorGlyphMaxSource || h < 1 || h > kColorGlyphMaxSource || rgba.Size() != w * h * 4 ||
      !(scale > 0) || !std::isfinite(scale)) {
    return nullptr;
  }
  int dw = TargetSide(w, scale), dh = TargetSide(h, scale);
  if (dw == 0 || dh == 0) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(ZAlloc(static_cast<size_t>(dw) * static_cast<size_t>(dh) * 4));
  if (!out) return nullptr;
  ResampleRgba(rgba.Data(), w, h, out, dw, dh);
  if (width) *width = dw;
  if (height) *height = dh;
  return out;
}

void ResampleRgba(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight) {
  if (!src || !dst || srcWidth < 1 || srcHeight < 1 || dstWidth < 1 || dstHeight < 1) return;
  const double sw = srcWidth, sh = srcHeight, dw = dstWidth, dh = dstHeight;
  for (int i = 0; i < dstHeight; ++i) {
    double top = i * sh / dh, bottom = (i + 1) * sh / dh;
    int firstRow = static_cast<int>(top);
    int lastRow = static_cast<int>(bottom);
    if (lastRow > srcHeight - 1) lastRow = srcHeight - 1;
    for (int k = 0; k < dstWidth; ++k) {
      double left = k * sw / dw, right = (k + 1) * sw / dw;
      int firstColumn = static_cast<int>(left);
      int lastColumn = static_cast<int>(right);
      if (lastColumn > srcWidth - 1) lastColumn = srcWidth - 1;
      double red = 0, green = 0, blue = 0, weights = 0, area = 0;
      for (int y = firstRow; y <= lastRow; ++y) {
        double overlapY = std::fmin(bottom, y + 1.0) - std::fmax(top, static_cast<double>(y));
        if (!(overlapY > 0)) continue;
        const uint8_t* row = src + (static_cast<size_t>(y) * static_cast<size_t>(srcWidth)) * 4;
        for (int x = firstColumn; x <= lastColumn; ++x) {
          double overlapX = std::fmin(right, x + 1.0) - std::fmax(left, static_cast<double>(x));
          if (!(overlapX > 0)) continue;
          const uint8_t* p = row + 4 * static_cast<size_t>(x);
          double overlap = overlapX * overlapY;
          double weight = p[3] * overlap;
          red += p[0] * weight;
          green += p[1] * weight;
          blue += p[2] * weight;
          weights += weight;
          area += overlap;
        }
      }
      uint8_t* out = dst + (static_cast<size_t>(i) * static_cast<size_t>(dstWidth) + static_cast<size_t>(k)) * 4;
      if (!(weights > 0) || !(area > 0)) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      double channels[3] = {red / weights, green / weights, blue / weights};
      for (int c = 0; c < 3; ++c) {
        double v = channels[c] + 0.5;
        out[c] = static_cast<uint8_t>(v >= 255 ? 255 : v);
      }
      double alpha = weights / area;
      out[3] = alpha > 254.5 ? 255 : static_cast<uint8_t>(alpha + 0.5);
    }
  }
}

}  // namespace zulvar
