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
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        ZString copy(shared);
        ZString other;
        other = copy;
        if (copy.Data() != shared.Data()) bad.fetch_add(1);
        other.AppendChar(static_cast<char>('0' + t));  // copy on write
        if (other.Length() != shared.Length() + 1) bad.fetch_add(1);
        ZByteArray b(bytes);
        b.WriteAt(0, "X", 1);
        if (b.At(0) != 'X' || bytes.At(0) != 's') bad.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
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
        int k = (i * 7 + t) % 64;
        if (held[k]) {
          if (static_cast<unsigned char*>(held[k])[0] != static_cast<unsigned char>(t)) bad.fetch_add(1);
          ZFree(held[k]);
        }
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
