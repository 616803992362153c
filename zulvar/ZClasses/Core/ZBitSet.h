// ZBitSet: fixed-size bit array (the key-value engine's bloom filters).
// Bit n lives in word n / 32 at bit n % 32, counted from the least
// significant bit. An empty set has no words and both counts 0.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZBitSet {
  uint32_t* words = nullptr;
  uint32_t bitCount = 0;
  uint32_t wordCount = 0;

  ZBitSet() = default;
  ~ZBitSet();
  ZBitSet(const ZBitSet&) = delete;
  ZBitSet& operator=(const ZBitSet&) = delete;

  // 0 frees the words. Any other size reallocates to (bits + 31) / 32 words
  // and clears every bit (old bits are not kept); false when the memory
  // cannot be had, leaving the set as it was.
  bool Resize(uint32_t bits);
  // Out-of-range bits are ignored by Set and read as false by Test.
  void Set(uint32_t bit);
  bool Test(uint32_t bit) const;
};

}  // namespace zulvar
