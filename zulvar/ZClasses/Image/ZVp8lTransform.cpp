// Undoing the lossless transforms, and the predictors they use.

#include "ZClasses/Image/ZVp8lTransform.h"

#include <cstddef>
#include <new>

namespace zulvar {

namespace {

// Reverses the lossless transforms on decoded ARGB pixels and computes the predictions this takes.
// Vp8lUndoPredictor goes in raster order and feeds Vp8lPredict with neighbours it has already
// restored, so its rows cannot be reordered. Cross-colour and subtract green treat each pixel
// alone, the former taking its multipliers from the block image in t.data. Colour indexing goes
// from a packed width to the full one, so it needs a separate output.
constexpr uint32_t kOpaqueBlack = 0xFF000000;

inline uint32_t AddPixels(uint32_t a, uint32_t b) { return Vp8lAddPixels(a, b); }
inline int32_t DivRoundUp(int32_t v, int bits) { return (v + (1 << bits) - 1) >> bits; }

// Averages four channels at once, rounding down: shared bits plus half the differing ones. The
// mask drops each channel's lowest differing bit, which the shift would otherwise push into the
// channel below. For 5 and 8: (13 & 0xFE) >> 1 = 6, plus 0.
inline uint32_t Average2(uint32_t a, uint32_t b) { return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b); }

inline int Channel(uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xFF); }
inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline int Abs(int v) { return v < 0 ? -v : v; }

uint32_t Select(uint32_t left, uint32_t top, uint32_t topLeft) {
  int pLeft = 0, pTop = 0;  // distances of the gradient estimate from L and from T
  for (int s = 0; s < 32; s += 8) {
    pLeft += Abs(Channel(top, s) - Channel(topLeft, s));
    pTop += Abs(Channel(left, s) - Channel(topLeft, s));
  }
  // The estimate is left + top - topLeft, so its distance from left is |top - topLeft|. With left
  // 10, top 50 and topLeft 12 in one channel, pLeft is 38 and pTop 2, so top wins. A tie also goes
  // to top.
  return pTop <= pLeft ? top : left;
}

uint32_t ClampAddSubtractFull(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t out = 0;
  for (int s = 0; s < 32; s += 8) {
    out |= static_cast<uint32_t>(Clamp255(Channel(a, s) + Channel(b, s) - Channel(c, s))) << s;
  }
  return out;
}

uint32_t ClampAddSubtractHalf(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  for (int s = 0; s < 32; s += 8) {
    const int x = Channel(a, s);
    // For x = 10 and b = 13, -3 / 2 is -1 and gives 9; a right shift would give -2 and 8.
    out |= static_cast<uint32_t>(Clamp255(x + (x - Channel(b, s)) / 2)) << s;  // C division: toward zero
  }
  return out;
}

}  // namespace

uint32_t Vp8lPredict(int mode, uint32_t left, uint32_t top, uint32_t topLeft, uint32_t topRight) {
  switch (mode) {
    case 1: return left;
    case 2: return top;
    case 3: return topRight;
    case 4: return topLeft;
    // Each average rounds down, so the nesting order matters: left 1, topRight 2, top 3 give 1,
    // then 2.
    case 5: return Average2(Average2(left, topRight), top);
    case 6: return Average2(left, topLeft);
    case 7: return Average2(left, top);
    case 8: return Average2(topLeft, top);
    case 9: return Average2(top, topRight);
    case 10: return Average2(Average2(left, topLeft), Average2(top, topRight));
    case 11: return Select(left, top, topLeft);
    case 12: return ClampAddSubtractFull(left, top, topLeft);
    case 13: return ClampAddSubtractHalf(Average2(left, top), topLeft);
    default: return kOpaqueBlack;  // 0, 14, 15
  }
}

void Vp8lUndoSubtractGreen(uint32_t* img, int64_t count) {
  for (int64_t i = 0; i < count; i++) {
    const uint32_t green = (img[i] >> 8) & 0xFF;
    // Green is added to red and blue only; alpha and green get 0.
    img[i] = AddPixels(img[i], green << 16 | green);
  }
}

void Vp8lUndoCrossColor(const Vp8lTransform& t, uint32_t* img, int32_t height) {
  const int32_t w = t.width;
  for (int32_t y = 0; y < height; y++) {
    const uint32_t* row = t.data + int64_t(y >> t.sizeBits) * t.blockColumns;
    uint32_t* p = img + int64_t(y) * w;
    for (int32_t x = 0; x < w; x++) {
      const uint32_t e = row[x >> t.sizeBits];
      // Multipliers are signed with 5 fraction bits: 0xF0 is -16, and with green 64 the change is
      // -1024 >> 5 = -32.
      const int g2r = static_cast<int8_t>(e & 0xFF);
      const int g2b = static_cast<int8_t>((e >> 8) & 0xFF);
      const int r2b = static_cast<int8_t>((e >> 16) & 0xFF);
      const uint32_t argb = p[x];
      const int green = static_cast<int8_t>((argb >> 8) & 0xFF);
      int red = static_cast<int>((argb >> 16) & 0xFF);
      int blue = static_cast<int>(argb & 0xFF);
      red = (red + ((g2r * green) >> 5)) & 0xFF;
      blue = (blue + ((g2b * green) >> 5)) & 0xFF;
      // Uses the red just restored, so red must be finished first.
      blue = (blue + ((r2b * static_cast<int8_t>(red)) >> 5)) & 0xFF;
      p[x] = (argb & 0xFF00FF00u) | static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(blue);
    }
  }
}

void Vp8lUndoPredictor(const Vp8lTransform& t, uint32_t* img, int32_t height) {
  const int32_t w = t.width;
  // The first pixel and the top row ignore the block modes. img[0] is touched unconditionally, so
  // the image must hold at least one pixel.
  img[0] = AddPixels(img[0], kOpaqueBlack);
  for (int32_t x = 1; x < w; x++) img[x] = AddPixels(img[x], img[x - 1]);
  for (int32_t y = 1; y < height; y++) {
    const uint32_t* modes = t.data + int64_t(y >> t.sizeBits) * t.blockColumns;
    uint32_t* p = img + int64_t(y) * w;
    const uint32_t* up = p - w;
    // The left column is predicted from above whatever its mode, and before the loop, since the
    // last column reads p[0] too.
    p[0] = AddPixels(p[0], up[0]);
    for (int32_t x = 1; x < w; x++) {
      const int mode = static_cast<int>((modes[x >> t.sizeBits] >> 8) & 0x0F);
      // For the last column up[x + 1] is p[0], the first pixel of this row.
      p[x] = AddPixels(p[x], Vp8lPredict(mode, p[x - 1], up[x], up[x - 1], up[x + 1]));
    }
  }
}

// Expands the bundled indices into full-width palette colours; a new array.
uint32_t* Vp8lUndoColorIndexing(const Vp8lTransform& t, const uint32_t* packed, int32_t height) {
  const int32_t w = t.width;
  uint32_t* out = new (std::nothrow) uint32_t[size_t(int64_t(w) * height)];
  if (out == nullptr) return nullptr;
  const int bits = t.sizeBits;
  const int32_t packedWidth = DivRoundUp(w, bits);
  // Bundling bits 0, 1, 2, 3 give indices of 8, 4, 2, 1 bits.
  const int indexBits = 8 >> bits;
  const uint32_t mask = (1u << indexBits) - 1;
  const uint32_t xMask = (1u << bits) - 1;
  for (int32_t y = 0; y < height; y++) {
    const uint32_t* src = packed + int64_t(y) * packedWidth;
    uint32_t* dst = out + int64_t(y) * w;
    for (int32_t x = 0; x < w; x++) {
      const uint32_t green = (src[x >> bits] >> 8) & 0xFF;
      // With bits = 1, x = 5 reads src[2] and shifts by 4, so green 0xA3 gives index 10. The mask
      // keeps the index within the 256 palette entries.
      const uint32_t index = (green >> ((static_cast<uint32_t>(x) & xMask) * indexBits)) & mask;
      // Entries past the palette size are 0: transparent black.
      dst[x] = t.data[index];
    }
  }
  return out;
}

}  // namespace zulvar
