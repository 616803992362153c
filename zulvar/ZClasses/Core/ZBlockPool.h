// A pool of equal-sized blocks carved from one slab taken from a parent
// allocator. Requests the pool cannot take (too large, pool exhausted, no slab)
// go to the parent, and pointers outside the slab are freed through it.
//
// Slab layout: blockCount blocks back to back, each a 32-byte header followed
// by blockSize payload bytes; payload i starts at slab + 32 + i * (blockSize + 32).
// Header: previous block (8 bytes), next block (8 bytes), 32-bit tag, 12 zero
// bytes. The tag says whether the block is handed out or free, which is how a
// second free of the same block is recognised and ignored.
//
// No lock of its own: the owner (ZPoolAllocator) serialises every call.
#pragma once

#include "ZClasses/Core/ZAllocator.h"

namespace zulvar {

class ZBlockPool final : public ZAllocator {
 public:
  static constexpr uint32_t kHeaderSize = 32;
  static constexpr uint32_t kTagUsed = 0x55534544;  // "USED" read as a little-endian word
  static constexpr uint32_t kTagFree = 0x46524545;  // "FREE"

  ZBlockPool() = default;
  ~ZBlockPool() override;  // Release
  ZBlockPool(const ZBlockPool&) = delete;
  ZBlockPool& operator=(const ZBlockPool&) = delete;

  // Releases any slab, then takes a slab of count blocks of blockSize payload
  // bytes from parent. False for a null parent, count 0, a block or slab size
  // that overflows 32 bits, or when the parent cannot give the slab.
  bool Init(ZAllocator* parent, uint32_t count, uint32_t blockSize);
  // Returns the slab to the parent and clears every field but the parent.
  void Release();

  void* Alloc(size_t n) override;
  void* Realloc(void* p, size_t n) override;
  void* Calloc(int count, size_t size) override;
  void Free(void* p) override;

  // Frees a pointer inside the slab when it is a live block; true when it was.
  bool FreeOwned(void* p);

  // p lies inside the slab (strictly after its start, before its end).
  bool Owns(const void* p) const {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    return slab_ && q > slab_ && q < slab_ + slabSize_;
  }
  // p is a payload start inside the slab and the block is handed out.
  bool IsLiveBlock(const void* p) const;

  uint32_t BlockSize() const { return blockSize_; }
  uint32_t BlockCount() const { return blockCount_; }
  ZAllocator* Parent() const { return parent_; }

 private:
  struct BlockHeader {
    BlockHeader* prev;
    BlockHeader* next;
    uint32_t tag;
    uint8_t zeros[12];
  };
  static_assert(sizeof(BlockHeader) == kHeaderSize, "block header is 32 bytes");

  // The header of the block whose payload starts at p, or null when p is not
  // exactly a payload start inside the slab.
  BlockHeader* HeaderOf(const void* p) const;
  void Unlink(BlockHeader** list, BlockHeader* b);
  void PushFront(BlockHeader** list, BlockHeader* b);

  BlockHeader* used_ = nullptr;
  BlockHeader* free_ = nullptr;
  ZAllocator* parent_ = nullptr;
  uint8_t* slab_ = nullptr;
  uint32_t blockSize_ = 0;
  uint32_t slabSize_ = 0;
  uint32_t blockCount_ = 0;
};

}  // namespace zulvar
