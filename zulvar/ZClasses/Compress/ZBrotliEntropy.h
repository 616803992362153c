// The entropy layer of the Brotli decoder (RFC 7932): the bit reader, prefix
// codes in their simple and complex forms with one-level decoding tables,
// block counts and context maps.
//
// Tables are heap buffers from ZAlloc; BrotliFreeCode releases them. Running
// out of input shows up as the reader's sticky error flag when bits are
// consumed, never as a read past the input.
#pragma once

#include <cstdint>

#include "ZClasses/Compress/ZDecodeBits.h"

namespace zulvar {

// Bits are taken least significant first (refill invariant in ZDecodeBits.h).
struct BrotliBitReader {
  const uint8_t* in;
  int32_t size;
  int32_t pos;  // next input byte not yet counted into the accumulator
  uint64_t acc;
  int32_t count;
  uint8_t error;
};

void BrotliInitReader(BrotliBitReader* r, const uint8_t* data, int32_t size);

__attribute__((always_inline)) inline void BrotliRefill(BrotliBitReader* r) {
  LsbRefill(r->in, r->size, r->pos, r->acc, r->count);
}

// The next n bits (0..32) without consuming them; past the input they read 0.
__attribute__((always_inline)) inline uint32_t BrotliPeekBits(BrotliBitReader* r, int n) {
  if (r->count < n) BrotliRefill(r);
  return static_cast<uint32_t>(r->acc & ((uint64_t{1} << n) - 1));
}

// Consumes n bits; when they are not all there, sets the error flag and
// clears the accumulator.
__attribute__((always_inline)) inline void BrotliDropBits(BrotliBitReader* r, int n) {
  if (r->count < n) {
    BrotliRefill(r);
    if (r->count < n) {
      r->error = 1;
      r->acc = 0;
      r->count = 0;
      return;
    }
  }
  r->acc >>= n;
  r->count -= n;
}

__attribute__((always_inline)) inline uint32_t BrotliReadBits(BrotliBitReader* r, int n) {
  uint32_t v = BrotliPeekBits(r, n);
  BrotliDropBits(r, n);
  return v;
}

// 0..255 (the variable-length count of block types and trees).
uint32_t BrotliReadVarLenUint8(BrotliBitReader* r);

// Entry i serves every bit pattern whose first `length[i]` stream bits (first
// bit lowest) equal the low bits of i.
struct BrotliPrefixCode {
  // Per index: symbol | length << 10, one 2-byte load per symbol (every
  // alphabet of the format has at most 704 symbols).
  uint16_t* entries;
  int32_t tableBits;
  uint8_t valid;
};

void BrotliFreeCode(BrotliPrefixCode* code);
bool BrotliAllocCodeTable(BrotliPrefixCode* code, int tableBits);
// A canonical code from count code lengths (one non-zero length: 0 bits).
bool BrotliBuildCodeTable(BrotliPrefixCode* code, const uint8_t* lengths, int count);
// kind: for four symbols, 0 = lengths 2,2,2,2, 1 = lengths 1,2,3,3.
bool BrotliBuildSimpleCode(BrotliPrefixCode* code, const uint16_t* symbols, int count, int kind);
bool BrotliReadPrefixCode(BrotliBitReader* r, int alphabetSize, int symbolLimit,
                          BrotliPrefixCode* out);

__attribute__((always_inline)) inline uint32_t BrotliDecodeSymbol(BrotliBitReader* r, const BrotliPrefixCode* code) {
  uint32_t e = code->entries[BrotliPeekBits(r, code->tableBits)];
  BrotliDropBits(r, static_cast<int>(e >> 10));
  return e & 0x3FF;
}

uint32_t BrotliReadBlockCount(BrotliBitReader* r, const BrotliPrefixCode* code);

// *map (size bytes, from ZAlloc, owned by the caller) and the tree count.
bool BrotliReadContextMap(BrotliBitReader* r, int size, int* trees, uint8_t** map);

}  // namespace zulvar
