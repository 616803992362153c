// Size-class pool allocator (heap slot 2): blocks of up to 2048 bytes come
// from eight block pools of 16, 32, ..., 2048 bytes (1024 blocks each, all
// created together on the first pooled request); larger requests, requests of
// an exhausted class and pointers no pool owns go to the parent allocator.
// One spin lock covers the pools, the in-use counts and the created flag.
#pragma once

#include "ZClasses/Core/ZBlockPool.h"

namespace zulvar {

class ZPoolAllocator final : public ZAllocator {
 public:
  static constexpr int kClassCount = 8;
  static constexpr uint32_t kSmallestClass = 16;
  static constexpr uint32_t kLargestClass = 2048;
  static constexpr uint32_t kBlocksPerClass = 1024;

  ZPoolAllocator() = default;
  ~ZPoolAllocator() override;
  ZPoolAllocator(const ZPoolAllocator&) = delete;
  ZPoolAllocator& operator=(const ZPoolAllocator&) = delete;

  // ResetPools, then stores the parent; always true.
  bool SetParent(ZAllocator* parent);
  // When the pools exist: every slab goes back to the parent, counts cleared.
  void ResetPools();

  // Passthrough: every request goes straight to the parent and no pool is
  // ever created, so a sanitizer sees each block as the parent's (malloc's).
  void SetPassthrough(bool on) { passthrough_ = on; }

  void* Alloc(size_t n) override;
  void* Realloc(void* p, size_t n) override;
  void* Calloc(int count, size_t size) override;
  void Free(void* p) override;

  // For tests and statistics (read without the lock).
  bool PoolsCreated() const { return created_; }
  int InUse(int cls) const { return cls >= 0 && cls < kClassCount ? inUse_[cls] : 0; }
  const ZBlockPool& Pool(int cls) const { return pools_[cls]; }
  // The class serving n bytes (n below 16 counts as 16), -1 above 2048.
  static int ClassOf(size_t n);

 private:
  void Lock();
  void Unlock();
  void* AllocFromPool(size_t n);
  void FreeToPool(void* p);

  ZAllocator* parent_ = nullptr;
  ZBlockPool pools_[kClassCount];
  bool created_ = false;
  int32_t inUse_[kClassCount] = {};
  int32_t lock_ = 0;
  bool passthrough_ = false;
};

}  // namespace zulvar
