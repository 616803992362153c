// Prefix codes of the WebP lossless format: reading a code's lengths from the
// bit stream, building the canonical code, and decoding symbols.
//
// A code is stored compactly because an image may hold millions of them: a
// single-symbol code has no table at all, and a table has 2^min(longest
// length, 8) entries (symbol | length << 12), with the symbols sorted by
// length only kept for codes longer than 8 bits.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZBitReader.h"

namespace zulvar {

constexpr int kVp8lMaxCodeLength = 15;
constexpr int kVp8lTableBits = 8;

struct Vp8lHuffmanCode {
  uint16_t counts[kVp8lMaxCodeLength + 1];  // symbols per code length
  uint16_t* table;   // 1 << tableBits entries, 0 = a longer or unused code
  uint16_t* sorted;  // by length then value; only when maxLength > tableBits
  int32_t single;    // one symbol, read with no bits
  int32_t singleSymbol;
  uint8_t tableBits;
  uint8_t maxLength;
  int32_t sortedCount;
};

// Zeroes a code that owns nothing.
void Vp8lInitHuffmanCode(Vp8lHuffmanCode* code);
// Releases what the code owns and zeroes it.
void Vp8lFreeHuffmanCode(Vp8lHuffmanCode* code);
// Bytes the code holds beyond its own record.
int64_t Vp8lHuffmanCodeBytes(const Vp8lHuffmanCode& code);

// Canonical code from `count` lengths (0 = unused). Fails on a length above
// 15, on no used symbol, on an over-subscribed set of lengths and when the
// tables cannot be allocated; an incomplete set is accepted. Frees what the
// code held before.
bool Vp8lBuildHuffmanCode(Vp8lHuffmanCode* code, const uint8_t* lengths, int count);
// Reads a simple or normal code of `alphabetSize` symbols (at most 2328).
bool Vp8lReadHuffmanCode(Vp8lHuffmanCode* code, int alphabetSize, ZBitReader* reader);

// Slow path of Vp8lReadSymbol: a code longer than the table, bit by bit.
int Vp8lReadLongSymbol(const Vp8lHuffmanCode& code, ZBitReader* reader);

// The next symbol, or -1 when the bits match no code.
inline int Vp8lReadSymbol(const Vp8lHuffmanCode& code, ZBitReader* reader) {
  if (code.single) return code.singleSymbol;
  reader->Fill();
  const uint16_t entry = code.table[reader->PeekFast(code.tableBits)];
  if (entry != 0) {
    reader->Consume(entry >> 12);
    return entry & 0x0FFF;
  }
  return Vp8lReadLongSymbol(code, reader);
}

}  // namespace zulvar
