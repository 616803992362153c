// The block-level steps of progressive JPEG decoding (ITU-T T.81 Annex G,
// Huffman coding): first DC scans, first AC scans and AC refinement scans
// over one block of 64 coefficients in zigzag order. ZJpegFile's
// DecodeProgressive drives them over the scans of a SOF2 frame.
//
// Coefficients are signed 16-bit values; every shift by Al is done on
// unsigned 32-bit values and the result kept in 16 bits, so that a hostile
// file whose DC predictor grows without bound wraps instead of overflowing.
// A symbol that cannot be decoded ends that block's band without failing:
// the caller goes on with the next block.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZJpegHuffman.h"

namespace zulvar {

// Scan limits: at most 512 SOS segments per file, Ah and Al at most 13.
constexpr int kJpegMaxScans = 512;
constexpr int kJpegMaxApprox = 13;

// The next n bits (0..16), most significant first; bits past the reader's
// limit count as 0 (the reader then stands at its limit).
uint32_t JpegReceiveBits(JpegBitReader* reader, int n);

// First DC scan: category, extra bits, predictor += difference, coefficient
// 0 = predictor x 2^Al. A failed decode or a category above 11 changes
// neither the block nor the predictor.
void JpegDecodeDcFirst(JpegBitReader* reader, const JpegHuffmanTable& dc, int16_t* block, int al, int32_t* predictor);

// First AC scan of coefficients ss..se (1..63); *eobRun is the pending count
// of blocks that end at once. nonZero, when given, is the block's mask of
// non-zero coefficients (bit k for coefficient k), kept up to date.
void JpegDecodeAcFirst(JpegBitReader* reader, const JpegHuffmanTable& ac, int16_t* block, int ss, int se, int al,
                       int32_t* eobRun, uint64_t* nonZero = nullptr);

// AC refinement of coefficients ss..se: one correction bit per coefficient
// already non-zero, new coefficients of magnitude 2^Al. nonZero as above;
// without it every coefficient of the band is looked at.
void JpegDecodeAcRefine(JpegBitReader* reader, const JpegHuffmanTable& ac, int16_t* block, int ss, int se, int al,
                        int32_t* eobRun, uint64_t* nonZero = nullptr);

}  // namespace zulvar
