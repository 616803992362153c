// The entropy-decoding toolkit of the JPEG decoders: removing byte stuffing
// and finding the restart intervals (JpegUnstuffScan), reading bits
// (JpegBitReader), Huffman tables (JpegHuffmanTable, JpegHuffmanDecode) and
// the sign extension of T.81 (JpegExtend).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

// The entropy-coded bytes of a scan without stuffing and restart markers into
// *out, and in *restartOffsets n + 1 int32 byte offsets (native order):
// interval k is [offset k, offset k + 1) of *out. A restart marker FF D0..D7
// only starts the next interval; its number plays no part. Returns n (at
// least 1), or 0 when an allocation fails. Bytes after a marker other than
// RST, or after a lone trailing 0xFF, are not part of the scan.
int JpegUnstuffScan(const uint8_t* scan, int length, ZByteArray* out, ZByteArray* restartOffsets);

// Up to 32 bits of one multi-bit read, most significant first.
struct BitAccumulator {
  uint32_t value = 0;
  uint16_t count = 0;
};

// Reads bits from a byte array between a position and a limit (in bits).
// Only order 0 is offered (each byte from its most significant bit down,
// values gathered most significant first), the order both JPEG decoders use.
// The reader shares the array; it does not copy it.
class JpegBitReader {
 public:
  static constexpr uint32_t kAllBits = 0xFFFFFFFFu;

  // Position 0, limit 8 x size (all ones for 2^29 bytes or more), order 0.
  void Init(const ZByteArray& bytes);
  void Release();
  // 0 only; other values are ignored.
  void SetOrder(int order);
  // Both clamped to the data's bit count.
  void SetPosition(uint32_t bit);
  void SetLimit(uint32_t bit);
  // False at the limit.
  bool ReadBit(uint8_t* out);
  // acc = the next n bits (0..32); false, not moving, when n is out of range
  // or fewer than n bits remain before the limit.
  bool ReadBits(int n, BitAccumulator* acc);
  // ReadBits without moving.
  bool PeekBits(int n, BitAccumulator* acc);
  // Moves n bits on; with fewer left, moves to the limit and returns false.
  bool Skip(uint32_t n);
  uint32_t Remaining() const { return position < limit ? limit - position : 0; }
  bool AtEnd() const { return position >= limit; }
  uint32_t Position() const { return position; }

  // The next 16 bits, zero-filled past the data; the caller has checked
  // that they lie before the limit when it relies on them.
  inline uint32_t Peek16() const {
    const uint32_t at = position >> 3;
    uint32_t word;
    if (at + 4 <= size) {
      word = static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
             static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    } else {
      word = 0;
      for (uint32_t i = 0; i < 4; i++) word = word << 8 | (at + i < size ? bytes[at + i] : 0u);
    }
    return (word << (position & 7)) >> 16;
  }
  // Moves on n bits that the caller has checked lie before the limit.
  inline void Advance(uint32_t n) { position += n; }

 private:
  ZByteArray data;
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t position = 0;
  uint32_t limit = 0;
  int order = 0;
};

// One Huffman table: the symbols in DHT order with their canonical codes,
// the per-length search bounds and an 8-bit lookahead.
struct JpegHuffmanTable {
  struct Entry {
    uint8_t symbol;
    uint8_t length;
    uint16_t code;
  };
  int32_t id = 0;
  Entry entries[256];
  int32_t count = 0;
  uint16_t minCode[17];  // index 1..16 by code length
  uint16_t maxCode[17];
  uint16_t valPtr[17];  // 1 + the first entry of that length; 0: none
  uint8_t lookLength[256];
  uint8_t lookSymbol[256];
  uint8_t valid = 0;
};

// Fills *table from a DHT entry's 16 counts and its symbols. False (and an
// empty, invalid table) when the counts pass 256 symbols, fewer symbols are
// given, or the codes cannot be assigned canonically.
bool JpegHuffmanBuild(JpegHuffmanTable* table, int id, const uint8_t* counts, int countsLength,
                      const uint8_t* symbols, int symbolsLength);

// The next symbol; false when the bits run out or no code matches. Codes of
// up to 8 bits come from the lookahead, longer ones (and the last bits of an
// interval) from the canonical search.
bool JpegHuffmanDecodeSlow(const JpegHuffmanTable& table, JpegBitReader* reader, uint8_t* symbol);
inline bool JpegHuffmanDecode(const JpegHuffmanTable& table, JpegBitReader* reader, uint8_t* symbol) {
  if (reader->Remaining() >= 16) {
    const uint32_t look = reader->Peek16() >> 8;
    if (table.lookLength[look] != 0) {
      reader->Advance(table.lookLength[look]);
      *symbol = table.lookSymbol[look];
      return true;
    }
  }
  return JpegHuffmanDecodeSlow(table, reader, symbol);
}

// T.81 EXTEND: an n-bit magnitude category value v to a signed value.
inline int JpegExtend(int v, int n) {
  if (n > 15 || n <= 0) return n <= 0 ? 0 : v;
  return v < (1 << (n - 1)) ? v - (1 << n) + 1 : v;
}

}  // namespace zulvar
