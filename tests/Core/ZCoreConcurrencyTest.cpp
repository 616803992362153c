// Threads sharing string and byte-array buffers, and threads allocating on
// the size-class pool. Run under ThreadSanitizer by the test script.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

using namespace zulvar;

TEST(ZCoreConcurrency, SharedStringsCopiedAcrossThreads) {
  ZString shared("a text that every thread copies and changes");
  ZByteArray bytes("shared bytes", 12);
  const int kThreads = 8, kRounds = 2000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it; the rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ZString copy(shared);
        ZString other;
        other = copy;
        // Two steps of copying must still lead to the original buffer. The threads never write to
        // shared itself, only raise and lower its count.
        if (copy.Data() != shared.Data()) bad.fetch_add(1);
        other.AppendChar(static_cast<char>('0' + t));  // copy on write
        if (other.Length() != shared.Length() + 1) bad.fetch_add(1);
        ZByteArray b(bytes);
        b.WriteAt(0, "X", 1);
        // The write must land in a detached buffer: b sees its new byte while the common array
        // still starts with 's'.
        if (b.At(0) != 'X' || bytes.At(0) != 's') bad.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Read after the joins, when the copies are gone. An increment or decrement lost to a race would
  // leave a count other than 1.
  EXPECT_EQ(shared.Header()->refs, 1);
  EXPECT_EQ(bytes.Header()->refs, 1);
  EXPECT_STREQ(shared.Data(), "a text that every thread copies and changes");
}

TEST(ZCoreConcurrency, PoolSlotUnderContention) {
  const int kThreads = 8;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ZAllocSelectSlot(2);
      void* held[64] = {};
      for (int i = 0; i < 4000; ++i) {
        // 7 and 64 have no common factor, so 64 rounds visit every entry once and a block stays
        // held for 64 rounds before it is checked and freed.
        int k = (i * 7 + t) % 64;
        if (held[k]) {
          // The first byte carries the owner's thread number. Another value means the block was
          // handed to two threads or overwritten.
          if (static_cast<unsigned char*>(held[k])[0] != static_cast<unsigned char>(t)) bad.fetch_add(1);
          ZFree(held[k]);
        }
        // Sizes run from 1 to 3000, never 0, so writing the last byte at n - 1 is valid.
        size_t n = static_cast<size_t>(1 + (i * 37 + t * 11) % 3000);
        held[k] = ZAlloc(n);
        if (!held[k]) {
          bad.fetch_add(1);
          continue;
        }
        static_cast<unsigned char*>(held[k])[0] = static_cast<unsigned char>(t);
        static_cast<unsigned char*>(held[k])[n - 1] = static_cast<unsigned char>(t);
      }
      for (void* p : held) ZFree(p);
      ZAllocSelectSlot(0);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// The pool's own spin lock and lists, raced directly (the slot-2 pool of a
// sanitizer build hands every block to malloc, so this instance is the one
// that exercises the slabs there).
#include "ZClasses/Core/ZHeapAllocator.h"
#include "ZClasses/Core/ZPoolAllocator.h"

TEST(ZCoreConcurrency, PoolAllocatorInstance) {
  // Declared before the pool, so it is destroyed after it and outlives the pool that draws on it.
  ZHeapAllocator parent;
  ASSERT_TRUE(parent.Create(0, 4096, 0));
  ZPoolAllocator pool;
  pool.SetParent(&parent);
  const int kThreads = 8;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      void* held[32] = {};
      for (int i = 0; i < 3000; ++i) {
        int k = (i * 5 + t) % 32;
        if (held[k]) {
          if (static_cast<unsigned char*>(held[k])[0] != static_cast<unsigned char>(t)) bad.fetch_add(1);
          // On every third round an occupied entry is resized instead of freed. The mark is not
          // written again, so the next visit also checks that Realloc kept the first byte.
          if (i % 3 == 0) {
            held[k] = pool.Realloc(held[k], static_cast<size_t>(16 + i % 200));
            if (!held[k]) bad.fetch_add(1);
            continue;
          }
          pool.Free(held[k]);
        }
        held[k] = pool.Alloc(static_cast<size_t>(1 + (i * 13 + t) % 2100));
        if (held[k]) static_cast<unsigned char*>(held[k])[0] = static_cast<unsigned char>(t);
        else bad.fetch_add(1);
      }
      for (void* p : held) pool.Free(p);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Every block has been freed by now, so each size class must count none in use; a leftover
  // points to a lost update.
  for (int c = 0; c < ZPoolAllocator::kClassCount; ++c) EXPECT_EQ(pool.InUse(c), 0) << c;
}
