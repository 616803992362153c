// The allocation front end, the heap allocator, the block pool and the
// size-class pool.
#include "ZClasses/Core/ZAlloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

#include "ZClasses/Core/ZBlockPool.h"
#include "ZClasses/Core/ZHeapAllocator.h"
#include "ZClasses/Core/ZPoolAllocator.h"

using namespace zulvar;

namespace {

// Counts what the pool hands to its parent.
class CountingParent final : public ZAllocator {
 public:
  // The heap has to be created here, because a ZHeapAllocator without one answers each request
  // with null and the pools under test could not get their slabs.
  CountingParent() { heap.Create(0, 4096, 0); }
  void* Alloc(size_t n) override {
    ++allocs;
    return heap.Alloc(n);
  }
  void* Realloc(void* p, size_t n) override {
    ++reallocs;
    return heap.Realloc(p, n);
  }
  // Calloc is forwarded without being counted, so the counters cover Alloc, Realloc and Free
  // alone.
  void* Calloc(int count, size_t size) override { return heap.Calloc(count, size); }
  void Free(void* p) override {
    ++frees;
    heap.Free(p);
  }
  // Public so that a test can take a block the pool has never seen without changing the counters.
  ZHeapAllocator heap;
  int allocs = 0, reallocs = 0, frees = 0;
};

// Puts the calling thread on a slot for the scope.
struct OnSlot {
  // The old slot is read in the initializer, before the body changes it. The destructor also runs
  // when a failed ASSERT returns early, so the slot does not leak into later tests.
  explicit OnSlot(uint32_t slot) : old(ZAllocCurrentSlot()) { ZAllocSelectSlot(slot); }
  ~OnSlot() { ZAllocSelectSlot(old); }
  uint32_t old;
};

}  // namespace

TEST(ZAlloc, FrontEndEdges) {
  void* p = ZAlloc(0);
  ASSERT_NE(p, nullptr);
  ZFree(p);
  EXPECT_EQ(ZCalloc(0, 8), nullptr);
  EXPECT_EQ(ZCalloc(-1, 8), nullptr);
  EXPECT_EQ(ZCalloc(4, 0), nullptr);
  // The product does not fit in size_t. Without an overflow check the wrapped product could yield
  // a block far too small.
  EXPECT_EQ(ZCalloc(0x7FFFFFFF, SIZE_MAX / 2), nullptr);
  uint8_t* z = static_cast<uint8_t*>(ZCalloc(4, 8));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
  ZFree(z);
  void* r = ZRealloc(nullptr, 10);
  ASSERT_NE(r, nullptr);
  std::memset(r, 7, 10);
  r = ZRealloc(r, 1000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(r)[9], 7);
  // Resizing to zero gives the block up and returns null, so r must not be freed again.
  EXPECT_EQ(ZRealloc(r, 0), nullptr);
  ZFree(nullptr);
  char* one = new char[0];
  EXPECT_NE(one, nullptr);
  delete[] one;
}

TEST(ZAlloc, SlotSelection) {
  EXPECT_EQ(ZAllocCurrentSlot(), 0u);
  ZAllocSelectSlot(3);
  // Slot 3 is out of range and does not become current. Slot 0 was already current, so this holds
  // whether the bad value is ignored or mapped to 0.
  EXPECT_EQ(ZAllocCurrentSlot(), 0u);
  ZAllocSelectSlot(2);
  EXPECT_EQ(ZAllocCurrentSlot(), 2u);
  ZAllocSelectSlot(0);
  for (uint32_t s = 0; s < kHeapSlotCount; ++s) EXPECT_NE(ZAllocSlotAllocator(s), nullptr) << s;
  EXPECT_EQ(ZAllocSlotAllocator(3), nullptr);

  // Every slot serves and frees its own blocks; slot 2 also frees slot-0 ones.
  for (uint32_t s = 0; s < kHeapSlotCount; ++s) {
    OnSlot on(s);
    // The two sizes lie on either side of 2048, the largest pooled size, so on slot 2 both the
    // pooled and the parent route are used, unless passthrough is on.
    void* small = ZAlloc(24);
    void* large = ZAlloc(5000);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    std::memset(small, 1, 24);
    std::memset(large, 2, 5000);
    ZFree(small);
    ZFree(large);
  }
  void* fromSlot0 = ZAlloc(40);
  {
    OnSlot on(2);
    ZFree(fromSlot0);
  }
}

TEST(ZHeapAllocator, WithoutHeap) {
  ZHeapAllocator h;
  EXPECT_EQ(h.Alloc(8), nullptr);
  EXPECT_EQ(h.Realloc(nullptr, 8), nullptr);
  EXPECT_EQ(h.Calloc(1, 8), nullptr);
  h.Free(nullptr);
  EXPECT_TRUE(h.Destroy());
  ASSERT_TRUE(h.Create(0, 4096, 0));
  EXPECT_EQ(h.Calloc(0, 8), nullptr);
  // 2 * SIZE_MAX wraps to SIZE_MAX - 1, so the count and size must be checked before they are
  // multiplied.
  EXPECT_EQ(h.Calloc(2, SIZE_MAX), nullptr);
  void* p = h.Alloc(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(h.Realloc(p, 0), nullptr);
  EXPECT_TRUE(h.Destroy());
}

TEST(ZBlockPool, InitRefusals) {
  CountingParent parent;
  ZBlockPool pool;
  EXPECT_FALSE(pool.Init(nullptr, 4, 16));
  EXPECT_FALSE(pool.Init(&parent, 0, 16));
  // In 32 bits 0xFFFFFFF0 + 32 wraps to 16, which would pass for a tiny block.
  EXPECT_FALSE(pool.Init(&parent, 4, 0xFFFFFFF0u));       // block size + 32 overflows
  // Each block takes 16 + 32 = 48 bytes, so 0x10000000 blocks need 0x300000000 bytes, whose low 32
  // bits are zero.
  EXPECT_FALSE(pool.Init(&parent, 0x10000000u, 16));      // slab above 32 bits
  // Refusals must come before the parent is asked for memory.
  EXPECT_EQ(parent.allocs, 0);
}

TEST(ZBlockPool, LayoutTagsAndParentFallback) {
  CountingParent parent;
  ZBlockPool pool;
  ASSERT_TRUE(pool.Init(&parent, 3, 16));
  EXPECT_EQ(parent.allocs, 1);
  uint8_t* a = static_cast<uint8_t*>(pool.Alloc(16));
  uint8_t* b = static_cast<uint8_t*>(pool.Alloc(1));
  uint8_t* c = static_cast<uint8_t*>(pool.Alloc(10));
  // The last block of the slab is handed out first.
  EXPECT_EQ(a - b, 48);
  EXPECT_EQ(b - c, 48);
  EXPECT_TRUE(pool.IsLiveBlock(a));
  uint32_t tag;
  // The tag is the 32-bit word 16 bytes before the payload. It is copied out with memcpy, which
  // avoids reading it through a cast pointer.
  std::memcpy(&tag, a - 16, 4);
  EXPECT_EQ(tag, ZBlockPool::kTagUsed);
  void* d = pool.Alloc(8);  // exhausted: the parent serves it
  EXPECT_FALSE(pool.Owns(d));
  EXPECT_EQ(parent.allocs, 2);
  // 17 exceeds the block size of 16, and the pool is exhausted as well; either is reason enough to
  // go to the parent.
  void* big = pool.Alloc(17);
  EXPECT_FALSE(pool.Owns(big));

  pool.Free(a);
  std::memcpy(&tag, a - 16, 4);
  EXPECT_EQ(tag, ZBlockPool::kTagFree);
  pool.Free(a);      // second free: ignored
  pool.Free(a + 1);  // not a payload start: ignored
  // With b and c still live, a is the one free block, so this request must get it back.
  EXPECT_EQ(pool.Alloc(4), a);
  EXPECT_EQ(pool.Realloc(a + 1, 8), nullptr);
  EXPECT_EQ(pool.Realloc(b, 12), b);  // fits: unchanged
  // 40 bytes cannot fit in a 16-byte block, so the data moves to the parent and c is released.
  uint8_t* moved = static_cast<uint8_t*>(pool.Realloc(c, 40));
  ASSERT_NE(moved, nullptr);
  EXPECT_FALSE(pool.Owns(moved));
  EXPECT_FALSE(pool.IsLiveBlock(c));
  EXPECT_EQ(pool.Realloc(c, 40), nullptr);  // dead block
  int frees = parent.frees;
  pool.Free(d);
  pool.Free(big);
  pool.Free(moved);
  // The three blocks came from the parent, and each must go back to it with exactly one Free.
  EXPECT_EQ(parent.frees, frees + 3);
  pool.Release();
  // After Release the address is only compared, never read, because its slab is gone.
  EXPECT_FALSE(pool.Owns(a));
}

TEST(ZPoolAllocator, SizeClasses) {
  CountingParent parent;
  ZPoolAllocator pool;
  EXPECT_EQ(pool.Alloc(8), nullptr);  // no parent
  pool.SetParent(&parent);
  void* p1 = pool.Alloc(1);
  ASSERT_TRUE(pool.PoolsCreated());
  // The first request creates the slabs of all classes, not just the one it needs.
  EXPECT_EQ(parent.allocs, 8);  // the eight slabs at once
  EXPECT_TRUE(pool.Pool(0).Owns(p1));
  void* p17 = pool.Alloc(17);
  EXPECT_TRUE(pool.Pool(1).Owns(p17));
  void* p2048 = pool.Alloc(2048);
  EXPECT_TRUE(pool.Pool(7).Owns(p2048));
  void* p2049 = pool.Alloc(2049);
  // 2049 is above the largest class, so it costs one parent allocation on top of the eight slabs.
  EXPECT_EQ(parent.allocs, 9);
  for (int c = 0; c < 8; ++c) EXPECT_FALSE(pool.Pool(c).Owns(p2049));
  EXPECT_EQ(pool.InUse(0), 1);
  EXPECT_EQ(pool.InUse(1), 1);
  EXPECT_EQ(ZPoolAllocator::ClassOf(0), 0);
  // The results fit class sizes doubling from 16: 33 is more than 32 and lands in class 2, while
  // 2048 is 16 << 7, the last class.
  EXPECT_EQ(ZPoolAllocator::ClassOf(33), 2);
  EXPECT_EQ(ZPoolAllocator::ClassOf(2049), -1);
  pool.Free(p1);
  pool.Free(p1);  // twice: the pool is unchanged
  EXPECT_EQ(pool.InUse(0), 0);
  pool.Free(p17);
  pool.Free(p2048);
  int frees = parent.frees;
  pool.Free(p2049);
  EXPECT_EQ(parent.frees, frees + 1);
}

TEST(ZPoolAllocator, ExhaustedClassUsesParent) {
  CountingParent parent;
  ZPoolAllocator pool;
  pool.SetParent(&parent);
  std::vector<void*> blocks;
  // 1024 requests use up class 0 exactly, so the next one has to overflow to the parent.
  for (int i = 0; i < 1024; ++i) blocks.push_back(pool.Alloc(16));
  EXPECT_EQ(pool.InUse(0), 1024);
  int allocs = parent.allocs;
  void* extra = pool.Alloc(16);
  EXPECT_EQ(parent.allocs, allocs + 1);
  EXPECT_FALSE(pool.Pool(0).Owns(extra));
  // Blocks served by the parent do not count as in use in the class.
  EXPECT_EQ(pool.InUse(0), 1024);
  int frees = parent.frees;
  pool.Free(extra);
  EXPECT_EQ(parent.frees, frees + 1);
  for (void* b : blocks) pool.Free(b);
  EXPECT_EQ(pool.InUse(0), 0);
}

TEST(ZPoolAllocator, ReallocAndCalloc) {
  CountingParent parent;
  ZPoolAllocator pool;
  pool.SetParent(&parent);
  uint8_t* p = static_cast<uint8_t*>(pool.Alloc(16));
  for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(i + 1);
  uint8_t* q = static_cast<uint8_t*>(pool.Realloc(p, 100));
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(pool.Pool(3).Owns(q));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], i + 1);
  EXPECT_FALSE(pool.Pool(0).IsLiveBlock(p));
  EXPECT_EQ(pool.Realloc(p, 100), nullptr);  // dead block
  // Shrinking from 100 to 10 bytes moves the data to another block too. The first ten bytes must
  // survive, so r[9] holds 9 + 1 = 10.
  uint8_t* r = static_cast<uint8_t*>(pool.Realloc(q, 10));  // always a new block
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, q);
  EXPECT_EQ(r[9], 10);
  EXPECT_EQ(pool.Realloc(r, 0), nullptr);
  EXPECT_FALSE(pool.Pool(0).IsLiveBlock(r));
  // Taken straight from the heap, this block belongs to no class, so the pool must pass the resize
  // on to the parent's Realloc.
  void* outside = parent.heap.Alloc(5000);
  void* grown = pool.Realloc(outside, 6000);
  EXPECT_NE(grown, nullptr);
  EXPECT_EQ(parent.reallocs, 1);
  pool.Free(grown);
  uint8_t* z = static_cast<uint8_t*>(pool.Calloc(3, 10));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(z[i], 0);
  pool.Free(z);
  EXPECT_EQ(pool.Calloc(-1, 4), nullptr);
  pool.ResetPools();
  EXPECT_FALSE(pool.PoolsCreated());
}

TEST(ZPoolAllocator, PassthroughCreatesNoPools) {
  CountingParent parent;
  ZPoolAllocator pool;
  pool.SetParent(&parent);
  // Passthrough is set before the first Alloc, since that call would otherwise create the slabs.
  pool.SetPassthrough(true);
  void* p = pool.Alloc(16);
  EXPECT_FALSE(pool.PoolsCreated());
  EXPECT_EQ(parent.allocs, 1);
  pool.Free(p);
  EXPECT_EQ(parent.frees, 1);
}

TEST(ZAlloc, Slot2UsesPoolUnlessPassthrough) {
  OnSlot on(2);
  // The cast is unchecked and relies on slot 2 being served by a ZPoolAllocator.
  ZPoolAllocator* pool = static_cast<ZPoolAllocator*>(ZAllocSlotAllocator(2));
  void* p = ZAlloc(20);
  ASSERT_NE(p, nullptr);
#ifdef ZULVAR_POOL_PASSTHROUGH
  EXPECT_FALSE(pool->Pool(1).Owns(p));
#else
  EXPECT_TRUE(pool->Pool(1).Owns(p));
#endif
  // 3000 bytes is beyond the pooled sizes, so the block leaves class 1 and the ZFree below must
  // cope with a block no class owns.
  p = ZRealloc(p, 3000);
  ASSERT_NE(p, nullptr);
  ZFree(p);
}

// One allocation rule: the no-throw forms report failure with null; the
// throwing forms never return null, they end the process with a message.
TEST(ZAllocDeathTest, ThrowingNewNeverReturnsNull) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process itself on a refused size";
#endif
  // 2^62 fits in a 64-bit size_t but is far more than can be supplied, so the failure comes from
  // the allocation and not from a wrapped size.
  const size_t huge = static_cast<size_t>(1) << 62;
  void* p = ::operator new(huge, std::nothrow);
  EXPECT_EQ(p, nullptr);
  void* q = ::operator new[](huge, std::nothrow);
  EXPECT_EQ(q, nullptr);
  // The statement runs in a child process, whose error output must match the message. If new
  // returned at all, even null, the child would survive and the check would fail.
  EXPECT_DEATH(
      {
        void* r = ::operator new(huge);
        ::operator delete(r);
      },
      "out of memory");
  EXPECT_DEATH(
      {
        void* r = ::operator new[](huge);
        ::operator delete[](r);
      },
      "out of memory");
}
