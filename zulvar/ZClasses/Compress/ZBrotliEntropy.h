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
  // A root table of 2^rootBits entries (at most 256) indexed by the next
  // bits, then second-level tables for the longer codes: a small table per
  // code keeps the many literal codes of a meta-block in the cache. An entry
  // is symbol | length << 16, or for a root slot whose codes are longer,
  // kBrotliLink | sub-table bits << 16 | the sub-table's first index.
  uint32_t* entries;
  int32_t tableBits;  // the longest code: bits to have at hand for a lookup
  int32_t rootBits;
  uint8_t valid;
};

constexpr uint32_t kBrotliLink = 0x80000000u;

// The entry for the next bits (at least tableBits of them valid).
__attribute__((always_inline)) inline uint32_t BrotliLookup(const uint32_t* entries, int rootBits,
                                                            uint64_t bits) {
  uint32_t e = entries[bits & ((1u << rootBits) - 1)];
  if (e & kBrotliLink) {
    e = entries[(e & 0xFFFF) + ((bits >> rootBits) & ((1u << ((e >> 16) & 31)) - 1))];
  }
  return e;
}

void BrotliFreeCode(BrotliPrefixCode* code);
bool BrotliAllocCodeTable(BrotliPrefixCode* code, int tableBits);
// A canonical code from count code lengths (one non-zero length: 0 bits).
bool BrotliBuildCodeTable(BrotliPrefixCode* code, const uint8_t* lengths, int count);
// kind: for four symbols, 0 = lengths 2,2,2,2, 1 = lengths 1,2,3,3.
bool BrotliBuildSimpleCode(BrotliPrefixCode* code, const uint16_t* symbols, int count, int kind);
bool BrotliReadPrefixCode(BrotliBitReader* r, int alphabetSize, int symbolLimit,
                          BrotliPrefixCode* out);

__attribute__((always_inline)) inline uint32_t BrotliDecodeSymbol(BrotliBitReader* r, const BrotliPrefixCode* code) {
  uint32_t e = BrotliLookup(code->entries, code->rootBits, BrotliPeekBits(r, code->tableBits));
  BrotliDropBits(r, static_cast<int>((e >> 16) & 31));
  return e & 0xFFFF;
}

uint32_t BrotliReadBlockCount(BrotliBitReader* r, const BrotliPrefixCode* code);

// *map (size bytes, from ZAlloc, owned by the caller) and the tree count.
bool BrotliReadContextMap(BrotliBitReader* r, int size, int* trees, uint8_t** map);

}  // namespace zulvar
