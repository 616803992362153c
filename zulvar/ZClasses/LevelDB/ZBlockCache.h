// Least-recently-used cache of decoded table blocks, keyed by (file number,
// block offset), with its own lock. Point lookups insert and use blocks in
// place while they hold the store lock (nothing can evict a block then, since
// only store-locked operations insert or erase); iterators only look up and
// copy, so a scan never evicts the blocks of point lookups.
#pragma once

#include <cstdint>

#include "ZClasses/System/ZMutex.h"

namespace zulvar {

struct ZBlockCacheNode {
  uint64_t file;
  uint32_t offset;
  uint32_t length;
  uint8_t* bytes;  // owned by the cache
  ZBlockCacheNode* prev;  // towards the most recently used
  ZBlockCacheNode* next;  // towards the least recently used
  ZBlockCacheNode* chain;  // next in the bucket
};

class ZBlockCache {
 public:
  // Null when the capacity is 0 or memory runs out.
  static ZBlockCache* Create(uint32_t capacity);
  static void Destroy(ZBlockCache* cache);

  // Takes ownership of bytes (ZAlloc'd) on true. False when the block is
  // larger than the capacity or already cached.
  bool Insert(uint64_t file, uint32_t offset, uint8_t* bytes, uint32_t length);
  // Drops every block of one file; counts no eviction.
  void EraseFile(uint64_t file);

  // Lookup for a caller holding the store lock: the cached bytes used in
  // place, counting a hit or a miss. Null on a miss.
  const uint8_t* Lookup(uint64_t file, uint32_t offset, uint32_t* length);
  // Lookup for iterators: a ZAlloc'd copy (or null on a miss or lack of memory).
  uint8_t* LookupCopy(uint64_t file, uint32_t offset, uint32_t* length);

  struct Stats {
    uint64_t hits, misses, evictions;
    uint32_t bytes, capacity;
  };
  Stats ReadStats();

 private:
  ZBlockCache() = default;
  uint32_t Bucket(uint64_t file, uint32_t offset) const;
  ZBlockCacheNode* Find(uint64_t file, uint32_t offset);
  // Find for a lookup: counts the hit or miss and makes a hit most recent.
  ZBlockCacheNode* FindCounted(uint64_t file, uint32_t offset);
  void Unlink(ZBlockCacheNode* n);  // from the use order and its chain
  void LinkFront(ZBlockCacheNode* n);
  void Touch(ZBlockCacheNode* n);

  uint32_t capacity_ = 0;
  uint32_t bytes_ = 0;
  uint32_t bucketCount_ = 0;
  ZBlockCacheNode** buckets_ = nullptr;
  ZBlockCacheNode* mru_ = nullptr;
  ZBlockCacheNode* lru_ = nullptr;
  ZMutex lock_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t evictions_ = 0;
};

}  // namespace zulvar
