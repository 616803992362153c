// ZArray, ZIntArray, ZPtrList and the pair helpers.
#include "ZClasses/Core/ZArray.h"
#include "ZClasses/Core/ZPtrList.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

using namespace zulvar;

namespace {

struct Twelve {
  int32_t a, b, c;
};

}  // namespace

TEST(ZArray, GrowthKeepsElements) {
  ZArray arr;
  ASSERT_TRUE(arr.Init(sizeof(Twelve), 0));
  uint32_t seen[4] = {};
  int k = 0;
  for (int i = 0; i < 21; ++i) {
    // Each new capacity is recorded once. Growth goes 5, 10, 20, 40, and the 21st push is the
    // first that needs 40, so the four entries are just enough.
    Twelve t{i, i * 2, i * 3};
    ASSERT_TRUE(arr.Push(&t));
    if (k == 0 || seen[k - 1] != arr.capacity) seen[k++] = arr.capacity;
  }
  EXPECT_EQ(seen[0], 5u);
  EXPECT_EQ(seen[1], 10u);
  EXPECT_EQ(seen[2], 20u);
  EXPECT_EQ(seen[3], 40u);
  for (int i = 0; i < 21; ++i) {
    Twelve* t = static_cast<Twelve*>(arr.ItemAt(i));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->c, i * 3);
  }
  // Index 21 lies within the capacity of 40 but past the count, and the count is the bound that
  // matters.
  EXPECT_EQ(arr.ItemAt(21), nullptr);
  EXPECT_EQ(arr.ItemAt(-1), nullptr);
  EXPECT_FALSE(arr.Push(nullptr));
  arr.FreeItems();
}

TEST(ZArray, PushOwnElementWhileGrowing) {
  ZArray arr;
  ASSERT_TRUE(arr.Init(sizeof(Twelve), 0));
  for (int i = 0; i < 5; ++i) {
    Twelve t{i + 100, 0, 0};
    arr.Push(&t);
  }
  ASSERT_EQ(arr.count, arr.capacity);  // the next push must grow
  // The source lies in the buffer that is about to be replaced, so Push must not read it from the
  // old block after that block is gone.
  ASSERT_TRUE(arr.Push(arr.ItemAt(0)));
  EXPECT_EQ(static_cast<Twelve*>(arr.ItemAt(5))->a, 100);
  arr.FreeItems();
}

TEST(ZArray, RemoveRangeAndInit) {
  ZArray arr;
  ASSERT_TRUE(arr.Init(sizeof(int), 8));
  EXPECT_EQ(arr.capacity, 8u);
  for (int i = 0; i < 5; ++i) arr.Push(&i);
  // Takes a start and a count: dropping two elements from index 1 turns 0 1 2 3 4 into 0 3 4. A
  // range that runs past the end, as 2 + 2 does with three left, is refused whole.
  ASSERT_TRUE(arr.RemoveRange(1, 2));
  ASSERT_EQ(arr.Count(), 3u);
  EXPECT_EQ(*static_cast<int*>(arr.ItemAt(0)), 0);
  EXPECT_EQ(*static_cast<int*>(arr.ItemAt(1)), 3);
  EXPECT_EQ(*static_cast<int*>(arr.ItemAt(2)), 4);
  EXPECT_FALSE(arr.RemoveRange(2, 2));
  EXPECT_FALSE(arr.RemoveRange(0, 0));
  EXPECT_FALSE(arr.RemoveRange(0x80000000u, 1));
  EXPECT_FALSE(arr.Init(4, 4));  // already has a buffer
  // Clear drops the elements but keeps the buffer and its capacity, so FreeItems is still needed.
  arr.Clear();
  EXPECT_EQ(arr.Count(), 0u);
  EXPECT_EQ(arr.capacity, 8u);
  arr.FreeItems();

  ZArray five;
  // Init runs on every pass, but once the array has a buffer it is refused and leaves the elements
  // alone.
  for (int i = 0; i < 5; ++i) five.Init(sizeof(int), 0), five.Push(&i);
  EXPECT_FALSE(five.RemoveRange(4, 2));
  five.FreeItems();

  ZArray zero;
  EXPECT_FALSE(zero.Init(0, 4));
  ZArray huge;
  // 0x10000 times 0x10000 is 2^32, which would wrap to 0 in 32 bits, so the size has to be checked
  // before allocating.
  EXPECT_FALSE(huge.Init(0x10000, 0x10000));
}

TEST(ZIntArray, PushAndAt) {
  ZIntArray a;
  ASSERT_TRUE(a.Init(0));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.Push(i * i));
  EXPECT_EQ(a.Count(), 20);
  EXPECT_EQ(a.capacity, 32);
  EXPECT_EQ(a.At(19), 361);
  // An index past the end reads as 0, which a caller can't tell from a stored zero such as element
  // 0 here.
  EXPECT_EQ(a.At(20), 0);
  EXPECT_FALSE(a.Init(4));
  a.FreeItems();
  ZIntArray b;
  EXPECT_FALSE(b.Init(-1));
  // 0x20000000 four-byte elements take 2^31 bytes, one more than a signed 32-bit size can hold.
  EXPECT_FALSE(b.Init(0x20000000));
}

namespace {

int g_destroyed = 0;
struct Tracked {
  int v;
};

}  // namespace

TEST(ZPtrList, FreeAllReleasesOwnedPointersOnly) {
  ZPtrList list;
  list.Init();
  EXPECT_TRUE(list.IsEmpty());
  int notOwned = 5;
  void* byZFree = ZAlloc(32);
  Tracked* byDelete = new Tracked{7};
  ASSERT_NE(list.Add(&notOwned, 1, kPtrNotOwned), nullptr);
  ASSERT_NE(list.Add(byZFree, 2, kPtrZFree), nullptr);
  ASSERT_NE(list.Add(byDelete, 3, kPtrDelete), nullptr);
  // Push is the short form of Add: value 0 and not owned, so the address of a static variable may
  // be stored.
  ZPtrListNode* pushed = list.Push(&g_destroyed);
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->kind, kPtrNotOwned);
  EXPECT_EQ(pushed->value, 0);
  EXPECT_EQ(list.Tail(), pushed);
  EXPECT_EQ(list.count, 4);
  int values[4], i = 0;
  for (ZPtrListNode* n = list.head; n; n = n->next) values[i++] = n->value;
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(values[2], 3);
  list.FreeAll();  // frees byZFree and byDelete (AddressSanitizer checks leaks and frees)
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(notOwned, 5);
}

TEST(Pairs, Helpers) {
  ZPair p{ZAlloc(8), 9};
  FreePair(&p);
  EXPECT_EQ(p.first, nullptr);
  EXPECT_EQ(p.second, 0u);
  // Address 1 is no real block, so the test survives only if ClearPair zeroes the fields without
  // freeing.
  ZPair q{reinterpret_cast<void*>(1), 2};
  ClearPair(&q);
  EXPECT_EQ(q.first, nullptr);
  FreeIfNotNull(nullptr);
  FreeIfNotNull(ZAlloc(4));
}
