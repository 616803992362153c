// ZVariantList, ZIntHashMap and ZTagMap.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/Core/ZIntHashMap.h"
#include "ZClasses/Core/ZTagMap.h"
#include "ZClasses/Core/ZVariantList.h"
#include "ZClasses/Core/ZWString.h"

using namespace zulvar;

namespace {

// Checks how reference-counted strings, bytes, lists and maps behave inside tagged containers. The
// main probe is the count in a string's header: a container adds one when it takes a shared string
// and drops one when the element is replaced or the container is freed. Lists and tag maps come
// from Create and end with Release, while the plain hash map lives on the stack and needs Init
// before it accepts an insert.
int32_t Refs(const ZString& s) { return s.Header()->refs; }

TEST(ZVariantList, CreateAppendRead) {
  // A capacity of 67108864 is refused with null, while 0 still gives a list that accepts appends.
  EXPECT_EQ(nullptr, ZVariantList::Create(67108864));
  ZVariantList* list = ZVariantList::Create(0);
  ASSERT_NE(nullptr, list);
  ZString a("alpha");
  list->AppendString(a);
  EXPECT_EQ(2, Refs(a));  // the element holds one reference
  list->AppendString(ZString());    // null string: null element
  list->AppendString(ZString(""));  // non-null "": a real empty string
  list->AppendBytes(ZByteArray("\x01\x02", 2));
  ASSERT_EQ(4u, list->Count());
  EXPECT_EQ(kTagString, list->TagAt(1));
  // Null and "" both carry the string tag, so only the stored pointer keeps them apart.
  EXPECT_TRUE(list->StringAt(1).IsNull());
  EXPECT_FALSE(list->StringAt(2).IsNull());
  EXPECT_EQ(0, list->StringAt(2).Length());
  EXPECT_EQ(a.Data(), list->StringAt(0).Data());
  EXPECT_EQ(2, list->BytesAt(3).Size());
  EXPECT_EQ(0, list->BytesAt(0).Size());   // wrong tag
  EXPECT_EQ(0, list->StringAt(3).Length());
  // An index past the end reads as an empty string, not as an error.
  EXPECT_EQ(0, list->StringAt(99).Length());

  // Reading takes a further reference, so three are held here and two remain once the list is
  // gone.
  ZString kept = list->StringAt(0);
  list->Release();
  EXPECT_STREQ("alpha", kept.Data());  // outlives the list
  EXPECT_EQ(2, Refs(a));               // a and kept
}

TEST(ZVariantList, PrivateBuffersAreCopiedNotCounted) {
  ZVariantList* list = ZVariantList::Create(2);
  ZString formatted;
  formatted = "abc";
  // A negative count marks a buffer that can't be shared, so the append must duplicate the text
  // and leave the count alone.
  formatted.Header()->refs = -1;  // a private buffer, as ZString::Format may keep
  list->AppendString(formatted);
  EXPECT_EQ(-1, Refs(formatted));
  EXPECT_NE(formatted.Data(), list->StringAt(0).Data());
  EXPECT_STREQ("abc", list->StringAt(0).Data());
  list->Release();
  EXPECT_STREQ("abc", formatted.Data());
}

TEST(ZVariantList, RemoveAtAndClear) {
  ZVariantList* list = ZVariantList::Create(1);
  for (const char* s : {"one", "two", "three"}) list->AppendString(ZString(s));
  // The index equals the count, one past the last element, and the call changes nothing.
  list->RemoveAt(3);
  EXPECT_EQ(3u, list->Count());
  list->RemoveAt(0);
  ASSERT_EQ(2u, list->Count());
  EXPECT_STREQ("two", list->StringAt(0).Data());
  EXPECT_STREQ("three", list->StringAt(1).Data());
  list->Clear();
  EXPECT_EQ(0u, list->Count());
  list->AppendString(ZString("again"));
  EXPECT_EQ(1u, list->Count());
  // The creator's own reference is still held after this pair, so only the second Release ends the
  // list.
  list->AddRef();
  list->Release();
  EXPECT_STREQ("again", list->StringAt(0).Data());
  list->Release();
}

// Tag 11 holds one reference to a wide text's buffer; destroying the
// element or value drops exactly that one. Nothing here appends such an
// element, so the reference is taken by hand as a container would.
TEST(ZVariantList, WideTextElementsDropTheirReference) {
  ZWString wide(u"wide");
  wide.Header()->refs = 3;  // two containers' references besides our own
  // The element stores the address of the characters, not of the header, and the destroy calls
  // find the count from it.
  char16_t* ref = const_cast<char16_t*>(wide.Data());
  ZVariantList::DestroyElement({kTagWString, ref});
  EXPECT_EQ(2, wide.Header()->refs);
  ZTagMap::DestroyValue({kTagWString, reinterpret_cast<uint64_t>(ref)});
  EXPECT_EQ(1, wide.Header()->refs);
  ZVariantList::DestroyElement({kTagWString, nullptr});  // the null text: nothing held
  ZTagMap::DestroyValue({kTagWString, 0});
  EXPECT_EQ(0, wide.Compare(u"wide"));
}

TEST(ZIntHashMap, GrowthAndOperations) {
  ZIntHashMap m;
  EXPECT_EQ(0, m.Get(1).tag);
  // Insert does not create the array on demand; it fails until Init has run.
  EXPECT_FALSE(m.Insert(1, {5, 1}));  // no array
  EXPECT_FALSE(m.Init(0x8000000));
  ASSERT_TRUE(m.Init(0));
  EXPECT_EQ(5u, m.bucketCount);
  EXPECT_TRUE(m.Insert(1, {5, 10}));
  EXPECT_TRUE(m.Insert(2, {5, 20}));
  EXPECT_TRUE(m.Insert(3, {5, 30}));
  // Growth compares entries times 100 with buckets times 75, so five buckets hold three entries
  // and the fourth takes the table to ten.
  EXPECT_EQ(5u, m.bucketCount);  // 300 < 375
  EXPECT_TRUE(m.Insert(4, {5, 40}));
  EXPECT_EQ(10u, m.bucketCount);  // 400 >= 375
  EXPECT_FALSE(m.Insert(4, {5, 41}));
  // The 1000 keys start at 791900, clear of keys 1 to 4, and force repeated growth; the refused
  // duplicate adds nothing, which leaves 1004 entries.
  for (uint32_t k = 100; k < 1100; k++) ASSERT_TRUE(m.Insert(k * 7919u, {6, k}));
  for (uint32_t k = 100; k < 1100; k++) ASSERT_EQ(k, m.Get(k * 7919u).value);
  EXPECT_EQ(1004u, m.entryCount);
  ZTaggedValue old = m.Replace(2, {6, 99});
  EXPECT_EQ(20u, old.value);
  EXPECT_EQ(99u, m.Get(2).value);
  // Replace hands back the value it displaced; tag 0 means there was none.
  EXPECT_EQ(0, m.Replace(77, {6, 1}).tag);  // absent: inserted
  EXPECT_TRUE(m.Contains(77));
  EXPECT_TRUE(m.Remove(77));
  EXPECT_FALSE(m.Remove(77));
  EXPECT_FALSE(m.Contains(77));
  m.Clear();
  EXPECT_EQ(0u, m.entryCount);
  EXPECT_NE(nullptr, m.buckets);
  m.Reinit(3);
  EXPECT_EQ(3u, m.bucketCount);
  // Clear keeps the bucket array, but Reinit with 0 gives it up, so Destroy then runs on a map
  // without one.
  m.Reinit(0);
  EXPECT_EQ(nullptr, m.buckets);
  EXPECT_EQ(0u, m.bucketCount);
  m.Destroy();
}

// Small capacities give a prime, and 7 gives 11 rather than itself; 250 and 1000 are used
// unchanged.
TEST(ZTagMap, BucketsFromCapacity) {
  struct {
    uint32_t capacity, buckets;
  } cases[] = {{0, 5}, {5, 5}, {6, 7}, {7, 11}, {100, 101}, {249, 251}, {250, 250}, {1000, 1000}};
  for (auto c : cases) EXPECT_EQ(c.buckets, ZTagMap::BucketsForCapacity(c.capacity)) << c.capacity;
  ZTagMap* m = ZTagMap::Create(6);
  EXPECT_EQ(7u, m->BucketCount());
  EXPECT_FALSE(m->Init(0x8000000));
  m->Release();
}

TEST(ZTagMap, SettersKeepFirstOrderAndRelease) {
  ZTagMap* m = ZTagMap::Create(0);
  ASSERT_TRUE(m->HasTable());
  // A new map counts no references, yet a single Release frees it.
  EXPECT_EQ(0, m->RefCount());
  ZString text("value");
  m->SetInt(3, -5);
  m->SetByte(1, 200);
  m->SetUInt16(2, 65535);
  m->SetUInt32(9, 0xFFFFFFFFu);
  EXPECT_EQ(kTagInt32, m->Get(3).tag);
  // The value is the 32-bit pattern widened with zeros: -5 is 0xFFFFFFFB, not a sign-extended
  // 64-bit number.
  EXPECT_EQ(0xFFFFFFFBu, m->Get(3).value);
  m->SetString(3, text);  // replaces the number, keeps key 3 first
  EXPECT_EQ(2, Refs(text));
  ASSERT_EQ(4, m->KeyCount());
  EXPECT_EQ(3u, m->KeyAt(0));
  EXPECT_EQ(kTagString, m->Get(3).tag);
  EXPECT_EQ(text.Data(), m->StringOf(3).Data());
  m->SetString(3, ZString("other"));  // the old text reference is dropped
  EXPECT_EQ(1, Refs(text));
  m->SetString(4, ZString());
  EXPECT_EQ(kTagString, m->Get(4).tag);
  EXPECT_EQ(0u, m->Get(4).value);
  m->SetString(5, ZString(""));
  EXPECT_NE(0u, m->Get(5).value);  // a real empty string
  m->SetCStr(6, "c");
  m->SetBytes(7, ZByteArray("b", 1));
  EXPECT_EQ(1, m->BytesOf(7).Size());
  EXPECT_STREQ("c", m->StringOf(6).Data());

  // A nested list and map are released with the map.
  ZVariantList* list = ZVariantList::Create(1);
  list->AppendString(text);
  EXPECT_EQ(2, Refs(text));
  ZTagMap* inner = ZTagMap::Create(1);
  inner->SetString(1, text);
  EXPECT_EQ(3, Refs(text));
  ZTagMap* holder = ZTagMap::Create(2);
  // The test never releases list or inner itself: freeing holder frees both, and each drops its
  // reference to text, taking the count from 3 to 1.
  holder->SetList(1, list);
  holder->SetMap(2, inner);
  EXPECT_EQ(kTagList, holder->Get(1).tag);
  EXPECT_EQ(kTagMap, holder->Get(2).tag);
  holder->AddRef();
  holder->AddRef();
  holder->Release();  // 2 -> 1: nothing freed
  EXPECT_EQ(3, Refs(text));
  holder->Release();
  EXPECT_EQ(1, Refs(text));
  m->Release();
}

}  // namespace
