/*
 * Small requests are rounded up to a power-of-two class and served from that class's pool, while
 * the parent allocator takes the rest. A freed or reallocated pointer carries no class, so its
 * owner is found by asking each pool in turn. AllocFromPool and FreeToPool expect the lock to be
 * held already, which lets Realloc allocate, copy and free as one locked step. SetParent has to
 * come before the first request, because Alloc returns null without a parent.
 */
#include "ZClasses/Core/ZPoolAllocator.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformProcess.h"

namespace zulvar {

ZPoolAllocator::~ZPoolAllocator() {
  ResetPools();
  for (int i = kClassCount - 1; i >= 0; --i) pools_[i].Release();
}

bool ZPoolAllocator::SetParent(ZAllocator* parent) {
  // The slabs came from the old parent, so they must go back before parent_ changes. Neither this
  // nor ResetPools takes the lock, so no other thread may be using the allocator meanwhile.
  ResetPools();
  parent_ = parent;
  created_ = false;
  for (int i = 0; i < kClassCount; ++i) inUse_[i] = 0;
  return true;
}

void ZPoolAllocator::ResetPools() {
  if (!created_) return;
  for (int i = 0; i < kClassCount; ++i) {
    pools_[i].Release();
    inUse_[i] = 0;
  }
  created_ = false;
}

// The lock does not nest: a holder that called Alloc or Free would spin for ever.
void ZPoolAllocator::Lock() {
  while (__atomic_exchange_n(&lock_, 1, __ATOMIC_ACQUIRE) != 0) {
    // Yield, and try the exchange again only once the word looks free, so
    // waiting threads do not keep bouncing its cache line.
    do PlatformYield();
    while (__atomic_load_n(&lock_, __ATOMIC_RELAXED) != 0);
  }
}

void ZPoolAllocator::Unlock() { __atomic_store_n(&lock_, 0, __ATOMIC_RELEASE); }

int ZPoolAllocator::ClassOf(size_t n) {
  if (n < kSmallestClass) n = kSmallestClass;
  if (n > kLargestClass) return -1;
  int cls = 0;
  size_t size = kSmallestClass;
  // For 100 bytes the size goes 16, 32, 64, 128, giving class 3.
  while (size < n) {
    size <<= 1;
    ++cls;
  }
  return cls;
}

void* ZPoolAllocator::AllocFromPool(size_t n) {
  if (!parent_) return nullptr;
  // Realloc comes here without passing through Alloc, so the size limits are applied again.
  if (n < kSmallestClass) n = kSmallestClass;
  if (n > kLargestClass || passthrough_) return parent_->Alloc(n);
  int cls = ClassOf(n);
  if (!created_) {
    // All eight slabs at once: 1024 * (4080 + 8 * 32) bytes from the parent.
    for (int i = 0; i < kClassCount; ++i) pools_[i].Init(parent_, kBlocksPerClass, kSmallestClass << i);
    created_ = true;
  }
  void* p = pools_[cls].Alloc(n);
  // A block from outside the slab is not counted, which matches FreeToPool, where only owned
  // blocks lower the count.
  if (p && pools_[cls].Owns(p)) ++inUse_[cls];
  return p;
}

void ZPoolAllocator::FreeToPool(void* p) {
  if (!parent_) return;
  if (!created_) {
    parent_->Free(p);
    return;
  }
  for (int i = 0; i < kClassCount; ++i) {
    if (pools_[i].Owns(p)) {
      if (pools_[i].FreeOwned(p) && inUse_[i] > 0) --inUse_[i];
      return;
    }
  }
  parent_->Free(p);
}

void* ZPoolAllocator::Alloc(size_t n) {
  if (!parent_) return nullptr;
  if (n < kSmallestClass) n = kSmallestClass;
  if (n > kLargestClass) return parent_->Alloc(n);
  Lock();
  void* p = AllocFromPool(n);
  Unlock();
  return p;
}

void* ZPoolAllocator::Calloc(int count, size_t size) { return ZAllocatorCallocBody(this, count, size); }

void ZPoolAllocator::Free(void* p) {
  if (!p) return;
  Lock();
  FreeToPool(p);
  Unlock();
}

void* ZPoolAllocator::Realloc(void* p, size_t n) {
  if (!p) return Alloc(n);
  if (n == 0) {
    Lock();
    FreeToPool(p);
    Unlock();
    return nullptr;
  }
  if (!parent_) return nullptr;
  Lock();
  if (created_) {
    for (int i = 0; i < kClassCount; ++i) {
      if (!pools_[i].Owns(p)) continue;
      void* q = nullptr;
      // An address inside a slab that is not a live block yields null and never reaches the
      // parent.
      if (pools_[i].IsLiveBlock(p)) {
        // Always a new block, even when the old one would hold n bytes.
        q = AllocFromPool(n);
        if (q) {
          // The size first asked for is not recorded, so the block size bounds the copy: 64 to 200
          // bytes copies 64, 128 to 40 copies 40. If the allocation fails, the old block stays
          // valid.
          size_t keep = pools_[i].BlockSize();
          std::memcpy(q, p, n < keep ? n : keep);
          FreeToPool(p);
        }
      }
      Unlock();
      return q;
    }
  }
  Unlock();
  return parent_->Realloc(p, n);
}

}  // namespace zulvar
