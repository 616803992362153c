// Bloom filter of one table file: tells whether a key may be in the table so
// that point lookups skip tables that certainly do not hold it.
//
// Serialised form (little-endian), exactly 8 + ceil(m / 8) bytes:
//   u32 m (bit count), u32 k (probes per key), then the bits, bit i being bit
//   (i mod 8) of byte 8 + (i div 8); the unused high bits of the last byte are 0.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZBitSet.h"
#include "ZClasses/Core/ZByteArray.h"

namespace zulvar {

class ZBloomFilter {
 public:
  // Every filter this engine writes has k from 1 to 16; a larger k read from a
  // damaged file would make every probe loop very long, so Load refuses it.
  static constexpr uint32_t kMaxProbes = 16;

  ZBloomFilter() = default;
  ~ZBloomFilter() = default;
  ZBloomFilter(const ZBloomFilter&) = delete;
  ZBloomFilter& operator=(const ZBloomFilter&) = delete;

  // An all-zero filter of m bits and k probes; false unless m > 0, k != 0 and
  // the bits can be allocated.
  bool Init(int32_t m, uint32_t k);
  // Sizes the filter for n keys at false-positive rate p (0 < p < 1).
  bool InitForCapacity(uint32_t n, double p);
  // The bit and probe counts InitForCapacity gives n keys at rate p, without
  // allocating: a table's reader checks its header's entry count against the
  // filter its writer sized from that count. False where InitForCapacity
  // would refuse the sizing.
  static bool SizeForCapacity(uint32_t n, double p, int32_t* m, uint32_t* k);

  void Add(const void* key, uint32_t length);
  // The two hashes of a key; Add(key) equals AddHashes of them. Writers that
  // learn the key count only at the end keep the hashes instead of the keys.
  static void HashKey(const void* key, uint32_t length, uint32_t* h1, uint32_t* h2);
  void AddHashes(uint32_t h1, uint32_t h2);
  // False when any of the key's bits is clear (or the filter is not ready).
  bool MayContain(const void* key, uint32_t length) const;

  // The serialised form; empty when not ready.
  ZByteArray Serialize() const;
  // Replaces the filter by a serialised one; false for any malformed input.
  bool Load(const void* bytes, uint32_t length);

  bool Ready() const { return ready_ != 0; }
  uint32_t Bits() const { return m_; }
  uint32_t Probes() const { return k_; }

 private:
  ZBitSet bits_;
  uint64_t mInverse_ = 0;  // for an exact x mod m without a division
  uint32_t m_ = 0;
  uint32_t k_ = 0;
  uint8_t ready_ = 0;
};

}  // namespace zulvar
