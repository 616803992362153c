/*
 * Keeps a hash map from key to tagged value beside an array of the keys in first-set order; both
 * must hold the same keys. The setters pack their argument into a tag and a number or pointer and
 * hand it to Set, which from then on owns any reference in it and passes it to DestroyValue on the
 * paths that do not store it. Release walks the key array to find the values, so teardown recurses
 * through nested lists and maps before the object frees itself.
 */
#include "ZClasses/Core/ZTagMap.h"

#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZVariantList.h"

namespace zulvar {

namespace {

constexpr uint32_t kSmallCapacities = 250;

constexpr bool IsPrime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; d++) {
    if (n % d == 0) return false;
  }
  return true;
}

// Bucket counts for the capacities 0..249: 5 up to 5, then the smallest
// prime strictly greater than the capacity.
struct SmallBucketTable {
  uint32_t buckets[kSmallCapacities];
  constexpr SmallBucketTable() : buckets() {
    for (uint32_t c = 0; c < kSmallCapacities; c++) {
      if (c <= 5) {
        buckets[c] = 5;
        continue;
      }
      // Starting above c means a prime capacity is not its own bucket count: 7 gives 11, and so
      // does 10.
      uint32_t p = c + 1;
      while (!IsPrime(p)) p++;
      buckets[c] = p;
    }
  }
};
constexpr SmallBucketTable kSmallBuckets;

}  // namespace

// Count, hash map and key order: one 40-byte object.
static_assert(sizeof(ZTagMap) == 40, "tag map object layout");

// From 250 up the capacity is used as it stands, prime or not: 249 gives 251 buckets, 250 gives
// 250.
uint32_t ZTagMap::BucketsForCapacity(uint32_t capacity) {
  return capacity < kSmallCapacities ? kSmallBuckets.buckets[capacity] : capacity;
}

void* ZTagMap::Allocate(size_t size) { return ZAlloc(size); }

ZTagMap::ZTagMap(uint32_t capacity) { Init(capacity); }

ZTagMap* ZTagMap::Create(uint32_t capacity) {
  void* raw = Allocate(sizeof(ZTagMap));
  if (raw == nullptr) return nullptr;
  return new (raw) ZTagMap(capacity);
}

bool ZTagMap::Init(uint32_t capacity) {
  if (capacity > kMaxCapacity) return false;
  if (!map_.Init(BucketsForCapacity(capacity))) return false;
  // An existing key array is kept. If a new one cannot be made the table goes too, so HasTable
  // reports the failure after Create, which cannot return it.
  if (keys_.items == nullptr && !keys_.Init(static_cast<int>(capacity))) {
    map_.Destroy();
    return false;
  }
  return true;
}

void ZTagMap::DestroyValue(ZTaggedValue value) {
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(value.value));
  if (p == nullptr) return;
  switch (value.tag) {
    case kTagWString: ZDropWStringRef(static_cast<char16_t*>(p)); break;
    case kTagString: ZDropStringRef(static_cast<char*>(p)); break;
    case kTagBytes: ZDropBytesRef(static_cast<uint8_t*>(p)); break;
    case kTagList: static_cast<ZVariantList*>(p)->Release(); break;
    case kTagMap: static_cast<ZTagMap*>(p)->Release(); break;
    default: break;
  }
}

void ZTagMap::Set(uint32_t key, ZTaggedValue value) {
  // Insert gives false both for a key already present and for a lack of memory; Contains below
  // tells the two apart.
  if (map_.Insert(key, value)) {
    if (!keys_.Push(static_cast<int32_t>(key))) {
      // Release finds values only through keys_, so an entry without its key there would leak.
      map_.Remove(key);
      DestroyValue(value);
    }
    return;
  }
  if (map_.Contains(key)) {
    DestroyValue(map_.Replace(key, value));
    return;
  }
  DestroyValue(value);  // no memory or no table
}

void ZTagMap::SetByte(uint32_t key, uint8_t value) { Set(key, {kTagUInt8, value}); }
void ZTagMap::SetUInt16(uint32_t key, uint16_t value) { Set(key, {kTagUInt16, value}); }
// The cast to uint32_t prevents sign extension: -1 is stored as 4294967295.
void ZTagMap::SetInt(uint32_t key, int32_t value) { Set(key, {kTagInt32, static_cast<uint32_t>(value)}); }
void ZTagMap::SetUInt32(uint32_t key, uint32_t value) { Set(key, {kTagUInt32, value}); }

void ZTagMap::SetString(uint32_t key, ZString value) {
  bool ok;
  char* ref = ZTakeStringRef(value, &ok);
  // Without a reference there is nothing to store, and an older value under the key stays.
  if (!ok) return;
  Set(key, {kTagString, reinterpret_cast<uintptr_t>(ref)});
}

void ZTagMap::SetCStr(uint32_t key, const char* text) { SetString(key, ZString(text)); }

void ZTagMap::SetBytes(uint32_t key, ZByteArray value) {
  bool ok;
  uint8_t* ref = ZTakeBytesRef(value, &ok);
  if (!ok) return;
  Set(key, {kTagBytes, reinterpret_cast<uintptr_t>(ref)});
}

void ZTagMap::SetList(uint32_t key, ZVariantList* list) {
  if (list != nullptr) Set(key, {kTagList, reinterpret_cast<uintptr_t>(list)});
}

void ZTagMap::SetMap(uint32_t key, ZTagMap* map) {
  if (map != nullptr && map != this) Set(key, {kTagMap, reinterpret_cast<uintptr_t>(map)});
}

ZString ZTagMap::StringOf(uint32_t key) const {
  ZTaggedValue v = map_.Get(key);
  if (v.tag != kTagString) return ZString();
  return ZStringFromRef(reinterpret_cast<char*>(static_cast<uintptr_t>(v.value)));
}

ZByteArray ZTagMap::BytesOf(uint32_t key) const {
  ZTaggedValue v = map_.Get(key);
  if (v.tag != kTagBytes) return ZByteArray();
  return ZBytesFromRef(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(v.value)));
}

void ZTagMap::Release() {
  // Tests the count before the decrement: 2 becomes 1 and returns, while 1 and 0 go on to the
  // teardown.
  if (refs_-- > 1) return;
  for (int i = 0; i < keys_.Count(); i++) DestroyValue(map_.Get(static_cast<uint32_t>(keys_.At(static_cast<uint32_t>(i)))));
  keys_.FreeItems();
  map_.Destroy();
  this->~ZTagMap();
  ZFree(this);
}

}  // namespace zulvar
