/*
 * Keeps each block in one node that sits in two structures at once: a bucket chain that finds it
 * by file and offset, and a doubly linked use order from mru_ to lru_. A hit moves its node to the
 * front, and an insert evicts from the back until the new block fits the byte budget. The methods
 * that work on a live cache take lock_ themselves, and the private helpers count on it being held.
 * Create and Destroy take no lock.
 */
#include "ZClasses/LevelDB/ZBlockCache.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {
constexpr uint32_t kSmallCacheBuckets = 64;
constexpr uint32_t kSmallCacheLimit = 0x80000;  // below 512 KiB: 64 buckets
constexpr uint32_t kBytesPerBucket = 8192;      // else one bucket per 8 KiB
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
}  // namespace

ZBlockCache* ZBlockCache::Create(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  void* mem = ZAlloc(sizeof(ZBlockCache));
  if (mem == nullptr) return nullptr;
  ZBlockCache* c = new (mem) ZBlockCache();
  c->capacity_ = capacity;
  // The two sizes meet at the limit: 0x80000 / 8192 is 64, and 1 MiB gives 128. The count is never
  // 0, which the modulo in Bucket needs.
  c->bucketCount_ = capacity < kSmallCacheLimit ? kSmallCacheBuckets : capacity / kBytesPerBucket;
  c->buckets_ = (ZBlockCacheNode**)ZAlloc((size_t)c->bucketCount_ * sizeof(ZBlockCacheNode*));
  if (c->buckets_ == nullptr) {
    c->~ZBlockCache();
    ZFree(mem);
    return nullptr;
  }
  std::memset(c->buckets_, 0, (size_t)c->bucketCount_ * sizeof(ZBlockCacheNode*));
  c->lock_.Init();
  return c;
}

void ZBlockCache::Destroy(ZBlockCache* c) {
  if (c == nullptr) return;
  ZBlockCacheNode* n = c->mru_;
  while (n != nullptr) {
    ZBlockCacheNode* next = n->next;
    ZFree(n->bytes);
    ZFree(n);
    n = next;
  }
  ZFree(c->buckets_);
  c->~ZBlockCache();
  ZFree(c);
}

uint32_t ZBlockCache::Bucket(uint64_t file, uint32_t offset) const {
  uint64_t h = ((file ^ kFnvBasis) * kFnvPrime ^ offset) * kFnvPrime;
  return (uint32_t)(h % bucketCount_);
}

ZBlockCacheNode* ZBlockCache::Find(uint64_t file, uint32_t offset) {
  for (ZBlockCacheNode* n = buckets_[Bucket(file, offset)]; n != nullptr; n = n->chain) {
    if (n->file == file && n->offset == offset) return n;
  }
  return nullptr;
}

void ZBlockCache::Unlink(ZBlockCacheNode* n) {
  if (n->prev) n->prev->next = n->next;
  else mru_ = n->next;
  if (n->next) n->next->prev = n->prev;
  else lru_ = n->prev;
  // Walking the links rather than the nodes treats the bucket head like any other position. The
  // loop has no null check, so n must be in its chain.
  ZBlockCacheNode** link = &buckets_[Bucket(n->file, n->offset)];
  while (*link != n) link = &(*link)->chain;
  *link = n->chain;
}

void ZBlockCache::LinkFront(ZBlockCacheNode* n) {
  n->prev = nullptr;
  n->next = mru_;
  if (mru_) mru_->prev = n;
  mru_ = n;
  if (lru_ == nullptr) lru_ = n;
}

// The bucket chain stays as it is, since the key does not change. With order A, B, C, touching C
// makes B the lru_ and gives C, A, B.
void ZBlockCache::Touch(ZBlockCacheNode* n) {
  if (mru_ == n) return;
  n->prev->next = n->next;
  if (n->next) n->next->prev = n->prev;
  else lru_ = n->prev;
  LinkFront(n);
}

// On false the caller still owns bytes.
bool ZBlockCache::Insert(uint64_t file, uint32_t offset, uint8_t* bytes, uint32_t length) {
  if (length > capacity_) return false;
  ZMutexLock guard(lock_);
  if (Find(file, offset) != nullptr) return false;
  // Allocated before evicting, so running out of memory here costs no cached block.
  ZBlockCacheNode* n = (ZBlockCacheNode*)ZAlloc(sizeof(ZBlockCacheNode));
  if (n == nullptr) return false;
  // With capacity 100, 90 bytes held and a new block of 30, this evicts until at most 70 remain.
  // The 64-bit sum cannot wrap.
  while (lru_ != nullptr && (uint64_t)bytes_ + length > capacity_) {
    ZBlockCacheNode* victim = lru_;
    Unlink(victim);
    bytes_ -= victim->length;
    ZFree(victim->bytes);
    ZFree(victim);
    evictions_++;
  }
  n->file = file;
  n->offset = offset;
  n->length = length;
  n->bytes = bytes;
  uint32_t b = Bucket(file, offset);
  n->chain = buckets_[b];
  buckets_[b] = n;
  LinkFront(n);
  bytes_ += length;
  return true;
}

void ZBlockCache::EraseFile(uint64_t file) {
  ZMutexLock guard(lock_);
  ZBlockCacheNode* n = mru_;
  while (n != nullptr) {
    // Read before n may be freed.
    ZBlockCacheNode* next = n->next;
    if (n->file == file) {
      Unlink(n);
      bytes_ -= n->length;
      ZFree(n->bytes);
      ZFree(n);
    }
    n = next;
  }
}

ZBlockCacheNode* ZBlockCache::FindCounted(uint64_t file, uint32_t offset) {
  ZBlockCacheNode* n = Find(file, offset);
  if (n == nullptr) {
    misses_++;
    return nullptr;
  }
  Touch(n);
  hits_++;
  return n;
}

const uint8_t* ZBlockCache::Lookup(uint64_t file, uint32_t offset, uint32_t* length) {
  ZMutexLock guard(lock_);
  ZBlockCacheNode* n = FindCounted(file, offset);
  if (n == nullptr) return nullptr;
  *length = n->length;
  return n->bytes;
}

uint8_t* ZBlockCache::LookupCopy(uint64_t file, uint32_t offset, uint32_t* length) {
  ZMutexLock guard(lock_);
  ZBlockCacheNode* n = FindCounted(file, offset);
  if (n == nullptr) return nullptr;
  // An empty block still gets one byte, so null keeps meaning a miss or a failed allocation.
  uint8_t* copy = (uint8_t*)ZAlloc(n->length ? n->length : 1);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, n->bytes, n->length);
  *length = n->length;
  return copy;
}

ZBlockCache::Stats ZBlockCache::ReadStats() {
  ZMutexLock guard(lock_);
  return Stats{hits_, misses_, evictions_, bytes_, capacity_};
}

}  // namespace zulvar
