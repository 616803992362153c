// ZBitReader: reads bit fields of up to 32 bits from a byte buffer, least
// significant bit first (the WebP lossless format) or most significant bit
// first. Bytes are loaded into a 64-bit accumulator as they are needed.
//
// Running past the end never reads outside the buffer: the missing bits read
// as 0 and the `overrun` flag stays set, so a caller checks it once at the
// points where missing input matters instead of after every field.
#pragma once

#include <cstdint>

namespace zulvar {

class ZBitReader {
 public:
  void Clear();
  // A null data or a size of 0 or less gives an empty source.
  void Init(const uint8_t* source, int32_t length, bool mostSignificantFirst);

  // The next n bits (n < 1: 0, n > 32: 32) as a number, consumed. When fewer
  // than n bits were left, sets `overrun`, returns what was there (padded
  // with zeros) and drops everything held.
  uint32_t Read(int n);
  // The same value as Read without consuming and without touching `overrun`.
  uint32_t Peek(int n);
  // Consumes n bits in steps of at most 32; stops at the first overrun.
  void Skip(int n);

  // For the lossless decoder's inner loop (least significant first only):
  // makes at least 32 bits available when the source still has them.
  inline void Fill() {
    if (bitCount < 32) Refill();
  }
  // Valid after Fill: the low n (1..32) bits held, not consumed.
  inline uint32_t PeekFast(int n) const {
    return static_cast<uint32_t>(accumulator & ((uint64_t{1} << n) - 1));
  }
  // Consumes n bits after a PeekFast; sets `overrun` when fewer were held.
  inline void Consume(int n) {
    if (n > bitCount) {
      overrun = true;
      accumulator = 0;
      bitCount = 0;
      return;
    }
    accumulator >>= n;
    bitCount -= n;
  }

  bool Overrun() const { return overrun; }
  // Whole bytes not yet loaded plus bits held, in bits.
  int64_t BitsLeft() const { return int64_t(size - position) * 8 + bitCount; }

 private:
  void Refill();

  const uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t position = 0;
  uint64_t accumulator = 0;
  int32_t bitCount = 0;
  bool msbFirst = false;
  bool overrun = false;
};

}  // namespace zulvar
