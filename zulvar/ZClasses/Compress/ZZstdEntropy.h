// The entropy layer of the Zstandard decoder (RFC 8878): the forward and
// backward bit readers, FSE decoding tables (sequence codes and Huffman
// weights) and the Huffman table and streams of the literals.
//
// Tables are heap buffers from ZAlloc, owned by the table and released by
// ZstdResetFseTable / ZstdResetHuffmanTable. Every builder and reader reports
// failure as false or -1; a failed build leaves its table empty and invalid.
#pragma once

#include <cstdint>

namespace zulvar {

// Header fields and table descriptions: bits least significant first across
// bytes. The error flag is sticky.
struct ZstdBitReader {
  const uint8_t* next;
  int64_t left;       // bytes left, the partly read one included
  int32_t bitOffset;  // bits already taken from *next (0..7)
  uint8_t error;
};

void ZstdInitReader(ZstdBitReader* r, const uint8_t* data, int64_t size);
// n bits (1..64); 0 with the error flag set when the flag is already set, n is
// out of range or the bits are not there.
uint64_t ZstdReadBits(ZstdBitReader* r, int n);
// n whole bytes (n >= 0) from a byte-aligned reader; null with the error flag
// set when unaligned or short.
const uint8_t* ZstdTakeBytes(ZstdBitReader* r, int64_t n);

// A backward bitstream: the last byte's highest set bit is a marker; reads
// take the bits just below the position. Reading below bit 0 yields zeros for
// the missing low bits and makes the position negative.
struct ZstdBackwardReader {
  const uint8_t* data;
  int64_t size;
  int64_t position;  // bits left below the read point
};

// False when the stream is empty or its last byte is 0.
bool ZstdInitBackward(ZstdBackwardReader* r, const uint8_t* data, int64_t size);
// The n bits (0..56) just below bit `high` of data, zeros below bit 0.
uint64_t ZstdBackwardBitsAt(const uint8_t* data, int64_t high, int n);
uint64_t ZstdReadBackwardSlow(ZstdBackwardReader* r, int n);
// The same read on a position held by the caller (kept in a register by the
// hot loops).
__attribute__((always_inline)) inline uint64_t ZstdReadBackwardAt(const uint8_t* data,
                                                                  int64_t size,
                                                                  int64_t& position, int n) {
  int64_t low = position - n;
  uint64_t v;
  if (low >= 0 && (low >> 3) + 8 <= size) {
    uint64_t w;
    __builtin_memcpy(&w, data + (low >> 3), 8);
    v = (w >> (low & 7)) & ((uint64_t{1} << n) - 1);
  } else {
    v = ZstdBackwardBitsAt(data, position, n);
  }
  position = low;
  return v;
}
// n bits (0..56).
inline uint64_t ZstdReadBackward(ZstdBackwardReader* r, int n) {
  int64_t low = r->position - n;
  if (low >= 0 && (low >> 3) + 8 <= r->size) {
    uint64_t w;
    __builtin_memcpy(&w, r->data + (low >> 3), 8);
    r->position = low;
    return (w >> (low & 7)) & ((uint64_t{1} << n) - 1);
  }
  return ZstdReadBackwardSlow(r, n);
}

struct ZstdFseTable {
  uint8_t* symbol;     // per state
  uint8_t* bitCount;   // per state
  uint16_t* baseline;  // per state
  uint32_t* entry;     // per state: symbol | bit count << 8 | baseline << 16
  int32_t accuracyLog;
  uint8_t valid;
};

struct ZstdHuffmanTable {
  uint8_t* symbol;    // per entry, 2^largestBits entries
  uint8_t* bitCount;  // per entry
  uint16_t* entry;    // per entry: symbol | bit count << 8 (one load per symbol)
  int32_t largestBits;
  uint8_t valid;
};

enum : int { kZstdLiteralLengths = 0, kZstdOffsets = 1, kZstdMatchLengths = 2 };

void ZstdResetFseTable(ZstdFseTable* t);
void ZstdResetHuffmanTable(ZstdHuffmanTable* t);

// counts: normalised, -1 = probability below one.
bool ZstdBuildFseTable(ZstdFseTable* t, const int16_t* counts, int symbolCount, int accuracyLog);
void ZstdBuildRleTable(ZstdFseTable* t, uint8_t symbol);
// mode 0 predefined, 1 RLE, 2 FSE compressed, 3 repeat.
bool ZstdSetupSequenceTable(ZstdFseTable* t, ZstdBitReader* r, int kind, int mode);
bool ZstdReadFseTable(ZstdFseTable* t, ZstdBitReader* r, int maxAccuracyLog);

bool ZstdReadHuffmanTree(ZstdHuffmanTable* t, ZstdBitReader* r);
// Two interleaved states over a backward stream; weights has 256 entries.
int ZstdDecodeHuffmanWeights(const ZstdFseTable* t, uint8_t* weights, const uint8_t* stream,
                             int64_t size);
bool ZstdWeightsToTable(ZstdHuffmanTable* t, const uint8_t* weights, int count);
bool ZstdBuildHuffmanTable(ZstdHuffmanTable* t, const uint8_t* lengths, int count);

// Decodes one stream into out[start..capacity); returns the position after
// the last symbol, or -1.
int64_t ZstdDecodeHuffmanStream(const ZstdHuffmanTable* t, uint8_t* out, int64_t capacity,
                                int64_t start, const uint8_t* stream, int64_t size);
// The jump table (three 16-bit sizes) and four streams, all the reader has
// left, decoded side by side: the first three streams hold (capacity + 3) / 4
// symbols each, the fourth the rest, and each must end exactly with its
// share. Returns the symbols written (capacity), or -1.
int64_t ZstdDecodeHuffman4Streams(const ZstdHuffmanTable* t, uint8_t* out, int64_t capacity,
                                  ZstdBitReader* r);

}  // namespace zulvar
