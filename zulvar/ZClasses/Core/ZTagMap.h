// ZTagMap: reference-counted map from numeric tags to typed values (small
// integers, texts, byte buffers, nested lists and maps), remembering the
// order in which keys were first set. The image-file classes describe a
// decoded file's metadata with one.
//
// Built with Create (or Allocate and the constructor) with a reference count
// of 0 and filled with setters; nothing here raises the count, so a holder
// that shares a map raises it itself (AddRef) before a second holder calls
// Release. Not synchronised; the count is a plain integer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Core/ZArray.h"
#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZIntHashMap.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZValueTags.h"

namespace zulvar {

class ZTagMap {
 public:
  static constexpr uint32_t kMaxCapacity = 0x7FFFFFF;

  // Raw storage for a map object.
  static void* Allocate(size_t size);
  // An empty map sized by Init(capacity), reference count 0.
  explicit ZTagMap(uint32_t capacity);
  // Allocate and construct; null when memory runs out. The map may still be
  // without a table (HasTable) when Init failed.
  static ZTagMap* Create(uint32_t capacity);

  // Bucket count from the capacity, then the key array with room for it;
  // false above kMaxCapacity or when memory runs out (no table then).
  bool Init(uint32_t capacity);
  bool HasTable() const { return map_.buckets != nullptr; }

  // Each setter stores a new value under key (a new key goes to the end of the
  // key order, an existing one keeps its place and its old value is
  // destroyed). When memory runs out the map is left as it was.
  void SetByte(uint32_t key, uint8_t value);
  void SetUInt16(uint32_t key, uint16_t value);
  void SetInt(uint32_t key, int32_t value);
  void SetUInt32(uint32_t key, uint32_t value);
  // Tag 12 sharing the text's buffer (null pointer for the null string).
  void SetString(uint32_t key, ZString value);
  void SetCStr(uint32_t key, const char* text);
  // Tag 13 sharing the bytes' buffer.
  void SetBytes(uint32_t key, ZByteArray value);
  // Tags 14 and 15: the map takes over one reference the caller holds (and
  // releases it at once when the value cannot be stored).
  void SetList(uint32_t key, class ZVariantList* list);
  void SetMap(uint32_t key, ZTagMap* map);

  // Reading back (for dumps and tests): the stored value or {0, 0}, the keys
  // in first-set order, and shared copies of text and byte values.
  ZTaggedValue Get(uint32_t key) const { return map_.Get(key); }
  int KeyCount() const { return keys_.Count(); }
  uint32_t KeyAt(int i) const { return static_cast<uint32_t>(keys_.At(static_cast<uint32_t>(i))); }
  ZString StringOf(uint32_t key) const;
  ZByteArray BytesOf(uint32_t key) const;
  uint32_t BucketCount() const { return map_.bucketCount; }

  // Releases what a value holds: 11, 12 and 13 drop a buffer reference, 14
  // releases a list, 15 a map; numbers and null pointers need nothing.
  static void DestroyValue(ZTaggedValue value);

  void AddRef() { refs_++; }
  int32_t RefCount() const { return refs_; }
  // Drops one reference. When the count was 1 (or 0: a map nobody added a
  // reference to has no other holder), every value is destroyed in key order
  // and the key array, nodes, buckets and object are freed.
  void Release();

  // Bucket count Init uses for a capacity.
  static uint32_t BucketsForCapacity(uint32_t capacity);

 private:
  void Set(uint32_t key, ZTaggedValue value);

  int32_t refs_ = 0;
  ZIntHashMap map_;
  ZIntArray keys_;
};

}  // namespace zulvar
