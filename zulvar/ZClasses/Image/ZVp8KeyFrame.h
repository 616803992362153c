// The WebP lossy ("VP8 ") key-frame decoder: one intra-only VP8 key frame
// (RFC 6386), loop filter included, to RGBA8. The pieces are exposed so the
// tests can reach the bitstream steps one by one.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

// The boolean entropy decoder. Reads past `size` see zero bytes and never
// move beyond `size`, so the next partition's bytes never leak in; `eof`
// records that a read needed a bit the data does not hold, which a frame
// decode refuses as a cut partition.
struct Vp8BoolDecoder {
  const uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t position = 0;
  int32_t range = 255;   // 128..255 between calls
  int32_t value = 0;     // a 16-bit window, the split compared in its top byte
  int32_t bitCount = 0;  // shifts since the last byte load
  int32_t missing = 0;   // zero bytes loaded in place of bytes past the end
  bool eof = false;      // a read started beyond the last bit of the data
};

// Starts a decoder on size bytes (the first two bytes preloaded; missing ones
// read as zero).
void Vp8BoolInit(Vp8BoolDecoder& d, const uint8_t* data, int32_t size);

// One boolean whose probability of being 0 is p / 256.
bool Vp8ReadBool(Vp8BoolDecoder& d, int p);
// n booleans at probability 128, most significant first.
uint32_t Vp8ReadLiteral(Vp8BoolDecoder& d, int n);

// The 11 token probabilities of one block type: [band][context][node].
using Vp8TokenProbs = uint8_t[8][3][11];

// Decodes one 4x4 block's tokens from position `first` (0 or 1): values
// dequantised (dcFactor at position 0, acFactor elsewhere) and stored as
// int16 in raster order into out (which the caller zeroes). True when the
// block was not empty: its first token was not end-of-block, which is the
// non-zero context its neighbours see.
bool Vp8DecodeBlockCoefficients(Vp8BoolDecoder& d, const Vp8TokenProbs& probs, int context, int first,
                                int dcFactor, int acFactor, int16_t out[16]);

// The inverse 4x4 DCT (residuals, final rounding (x + 4) >> 3, added to the
// prediction unclamped) and the inverse Walsh-Hadamard transform of the
// second-order block (16 luma DC values, kept as int16 like coefficients).
void Vp8InverseDct(const int16_t in[16], int32_t out[16]);
void Vp8InverseWht(const int16_t in[16], int16_t out[16]);

// Predicts the size x size block at (x, y) of a plane whose width is stride
// (a whole number of macroblocks) from its reconstructed pixels. Sizes 16
// and 8 take the whole-block modes (0 DC, 1 V, 2 H, 3 TM); size 4 takes the
// ten sub-block modes (0 B_DC, 1 B_TM, 2 B_VE, 3 B_HE, 4 B_LD, 5 B_RD,
// 6 B_VR, 7 B_VL, 8 B_HD, 9 B_HU). Pixels above the frame read 127, left
// of it 129 (127 above-left of the top row). out is size x size.
void Vp8PredictBlock(const uint8_t* plane, int stride, int x, int y, int size, int mode, uint8_t* out);

// The reconstructed planes of a key frame, cropped to the picture: Y is
// width x height, U and V ((width + 1) / 2) x ((height + 1) / 2).
struct Vp8Planes {
  int32_t width = 0;
  int32_t height = 0;
  ZByteArray y, u, v;
};

// Decodes the frame's planes (loop-filtered); false (planes untouched) for a
// refused or malformed frame. *truncated, when given, is set to whether the
// refusal was for data that ends too early; *why, when given, receives on a
// refusal a static text naming what was refused ("VP8 ...").
bool Vp8DecodeKeyFramePlanes(const uint8_t* data, int64_t size, Vp8Planes& planes, bool* truncated = nullptr,
                             const char** why = nullptr);

// Decodes the data of a "VP8 " chunk into width x height x 4 bytes of RGBA8
// (opaque), chroma point-sampled. False, out and the sizes unchanged, for an
// inter frame, colour space 1, a bad start code, a zero or too large picture,
// a partition starting with 0xFF (which no encoder writes: the decoder's
// state would start outside its range), data that ends too early (a first
// partition or partition-size table past the end, an empty last partition,
// or a partition that runs out of bits before the last macroblock that reads
// it: *truncated is then set), or an allocation failure.
bool Vp8DecodeKeyFrame(const uint8_t* data, int64_t size, ZByteArray& out, int32_t& width, int32_t& height,
                       bool* truncated = nullptr, const char** why = nullptr);

}  // namespace zulvar
