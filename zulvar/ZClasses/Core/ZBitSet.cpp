/*
 * Keeps a bit array in 32-bit words, where Resize decides the size and wipes the contents, and Set
 * and Test check their index against it.
 */
#include "ZClasses/Core/ZBitSet.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

ZBitSet::~ZBitSet() { ZFree(words); }

bool ZBitSet::Resize(uint32_t bits) {
  if (bits == 0) {
    ZFree(words);
    words = nullptr;
    bitCount = 0;
    wordCount = 0;
    return true;
  }
  // In 64 bits: (bits + 31) would wrap for the largest counts.
  uint32_t count = static_cast<uint32_t>((static_cast<uint64_t>(bits) + 31) / 32);
  uint32_t* p = static_cast<uint32_t*>(ZRealloc(words, static_cast<size_t>(count) * sizeof(uint32_t)));
  if (p == nullptr) return false;
  // ZRealloc can carry old bits over and leaves added words unset, so the whole buffer is cleared.
  std::memset(p, 0, static_cast<size_t>(count) * sizeof(uint32_t));
  words = p;
  bitCount = bits;
  wordCount = count;
  return true;
}

void ZBitSet::Set(uint32_t bit) {
  if (words == nullptr || bit >= bitCount) return;
  // Bit 37 lands in word 1 at bit 5, mask 0x20.
  words[bit / 32] |= uint32_t(1) << (bit % 32);
}

bool ZBitSet::Test(uint32_t bit) const {
  if (words == nullptr || bit >= bitCount) return false;
  return (words[bit / 32] >> (bit % 32)) & 1;
}

}  // namespace zulvar
