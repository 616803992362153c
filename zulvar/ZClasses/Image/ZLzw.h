// LZW decoders of GIF image data and TIFF strips and tiles.
//
// Both variants share one code table and one string writer; they differ in
// bit order, root codes and when the code width grows:
//   GIF:  least significant bit first; roots 0 .. 2^min - 1, clear 2^min,
//         end 2^min + 1; first width min + 1, which grows when the next free
//         code reaches 2^width.
//   TIFF: most significant bit first; roots 0..255, clear 256, end 257; first
//         width 9, which grows when the next free code reaches 2^width - 1
//         (511, 1023, 2047): the "early change" every TIFF LZW writer uses.
// Codes are at most 12 bits. Once the table holds 4096 codes nothing is added
// and the width stays 12 until a clear code. Running out of input mid-code
// ends the decode with what was produced; every other fault (a code that
// cannot be in the table, output past the limit, memory) gives an empty
// result, never a partial one.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

constexpr int kLzwMaxCodes = 4096;
constexpr uint16_t kLzwRoot = 0xFFFF;

struct LzwCodeTable {
  uint16_t prefixes[kLzwMaxCodes];  // the code of the string minus its last byte; kLzwRoot for a root
  uint8_t suffixes[kLzwMaxCodes];   // the last byte of the string
  // String lengths of the codes the decoder defined (0: unknown, counted by
  // walking the prefixes), so a string is written without a counting walk.
  uint16_t lengths[kLzwMaxCodes];
  // Where the decoder last saw a code's whole string in the output (-1:
  // nowhere), so it is copied from there instead of walked.
  int32_t offsets[kLzwMaxCodes];
  // The first 8 bytes of each string the decoder defined, first byte lowest,
  // so that a short string is written with one 8-byte store.
  uint64_t heads[kLzwMaxCodes];
  ZByteArray output;      // its size is the capacity
  int32_t outputLength;   // bytes produced so far
  int32_t capacity;
  int64_t limit;          // 0 or less: none

  // Every code a root of length `roots`; the output starts with the capacity
  // the input length suggests (1024 below 128 bytes, else 8 bytes per input
  // byte), no more than a positive limit. False when that allocation fails.
  bool Reset(int roots, int inputLength, int64_t limit);
};

// Appends the string of code to the table's output. False for a code of 4096
// or above, a prefix chain that does not end at a root within 4096 steps,
// output past the limit, or a failed allocation.
bool LzwEmitCode(LzwCodeTable& table, int code);

// GIF LZW of data[0, length) with the given minimum code size (2..8). True
// with out holding the bytes produced (possibly none); false with out empty
// on bad arguments or any decoding fault. limit 0 means none.
bool LzwDecodeGif(ZByteArray& out, const uint8_t* data, int length, int minCodeSize, int64_t limit);
// TIFF LZW (MSB first, early change) of data[0, length). The pre-1991 LSB-first
// variant (its first bytes 0x00 then an odd byte: a clear code written
// backwards) is refused, as it would otherwise decode to wrong bytes.
bool LzwDecodeTiff(ZByteArray& out, const uint8_t* data, int length, int64_t limit);

}  // namespace zulvar
