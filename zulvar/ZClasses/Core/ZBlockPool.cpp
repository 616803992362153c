/*
 * Hands out equal-sized blocks from one slab and passes what it cannot serve to the parent
 * allocator. A block sits on either the free list or the used list, and its tag changes with each
 * move between them. Alloc takes the head of the free list and Free puts the block back at the
 * head, so the block freed last is reused first. The parent must outlive the pool, since Release
 * returns the slab to it.
 */
#include "ZClasses/Core/ZBlockPool.h"

#include <cstring>

namespace zulvar {

ZBlockPool::~ZBlockPool() { Release(); }

void ZBlockPool::Release() {
  if (slab_ && parent_) parent_->Free(slab_);
  used_ = nullptr;
  free_ = nullptr;
  slab_ = nullptr;
  blockSize_ = 0;
  slabSize_ = 0;
  blockCount_ = 0;
}

bool ZBlockPool::Init(ZAllocator* parent, uint32_t count, uint32_t blockSize) {
  Release();
  parent_ = parent;
  if (!parent || count == 0) return false;
  uint32_t stride = 0;
  if (__builtin_add_overflow(blockSize, kHeaderSize, &stride)) return false;
  // Four blocks of 64 bytes have a stride of 96 and need a 384-byte slab.
  uint64_t slabSize = static_cast<uint64_t>(count) * stride;
  if (slabSize > 0xFFFFFFFFull) return false;
  uint8_t* slab = static_cast<uint8_t*>(parent->Alloc(static_cast<size_t>(slabSize)));
  if (!slab) return false;
  slab_ = slab;
  blockSize_ = blockSize;
  slabSize_ = static_cast<uint32_t>(slabSize);
  blockCount_ = count;
  // Each block in slab order becomes the new head, so the last block of the
  // slab is the first one handed out.
  for (uint32_t i = 0; i < count; ++i) {
    BlockHeader* b = reinterpret_cast<BlockHeader*>(slab + static_cast<size_t>(i) * stride);
    std::memset(b, 0, sizeof(BlockHeader));
    b->tag = kTagFree;
    PushFront(&free_, b);
  }
  return true;
}

void ZBlockPool::PushFront(BlockHeader** list, BlockHeader* b) {
  b->prev = nullptr;
  b->next = *list;
  if (*list) (*list)->prev = b;
  *list = b;
}

void ZBlockPool::Unlink(BlockHeader** list, BlockHeader* b) {
  // A block without a predecessor is the head, so the list pointer itself must move on.
  if (b->prev) b->prev->next = b->next;
  else *list = b->next;
  if (b->next) b->next->prev = b->prev;
  b->prev = nullptr;
  b->next = nullptr;
}

ZBlockPool::BlockHeader* ZBlockPool::HeaderOf(const void* p) const {
  if (!Owns(p)) return nullptr;
  // The slab is below 4 GiB, so 32-bit arithmetic covers every offset.
  uint32_t off = static_cast<uint32_t>(static_cast<const uint8_t*>(p) - slab_);
  uint32_t stride = blockSize_ + kHeaderSize;
  // With a stride of 96, payloads start at offsets 32, 128 and 224. Offset 130 leaves a remainder
  // of 2 and is rejected.
  if (off < kHeaderSize || (off - kHeaderSize) % stride != 0) return nullptr;
  return reinterpret_cast<BlockHeader*>(slab_ + off - kHeaderSize);
}

bool ZBlockPool::IsLiveBlock(const void* p) const {
  BlockHeader* b = HeaderOf(p);
  return b && b->tag == kTagUsed;
}

void* ZBlockPool::Alloc(size_t n) {
  if (n <= blockSize_ && slab_ && free_) {
    BlockHeader* b = free_;
    Unlink(&free_, b);
    PushFront(&used_, b);
    b->tag = kTagUsed;
    return reinterpret_cast<uint8_t*>(b) + kHeaderSize;
  }
  return parent_ ? parent_->Alloc(n) : nullptr;
}

void ZBlockPool::Free(void* p) {
  if (!p) return;
  if (!Owns(p)) {
    if (parent_) parent_->Free(p);
    return;
  }
  FreeOwned(p);
}

bool ZBlockPool::FreeOwned(void* p) {
  BlockHeader* b = HeaderOf(p);
  if (!b || b->tag != kTagUsed) return false;  // not a block start, or freed already
  Unlink(&used_, b);
  PushFront(&free_, b);
  b->tag = kTagFree;
  return true;
}

void* ZBlockPool::Realloc(void* p, size_t n) {
  if (!p) return Alloc(n);
  if (Owns(p)) {
    BlockHeader* b = HeaderOf(p);
    if (!b) return nullptr;
    bool live = b->tag == kTagUsed;
    if (n == 0) {
      if (live) Free(p);
      return nullptr;
    }
    if (!live) return nullptr;
    // The requested size is not recorded, so any n up to the block size stays in place.
    if (n <= blockSize_) return p;
    void* q = parent_ ? parent_->Alloc(n) : nullptr;
    if (!q) return nullptr;
    // The whole payload is copied because its used length is unknown. It fits, as n is larger than
    // blockSize_ here, and the old block is freed only afterwards.
    std::memcpy(q, p, blockSize_);
    Free(p);
    return q;
  }
  if (!parent_) return nullptr;
  if (n == 0) {
    parent_->Free(p);
    return nullptr;
  }
  return parent_->Realloc(p, n);
}

void* ZBlockPool::Calloc(int count, size_t size) { return ZAllocatorCallocBody(this, count, size); }

}  // namespace zulvar
