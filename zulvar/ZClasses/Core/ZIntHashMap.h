// ZIntHashMap: chained hash map from unsigned 32-bit keys to small tagged
// values (ZValueTags.h). A key's bucket is key modulo the bucket count; each
// key occurs at most once; a new node goes to the head of its bucket. The
// table doubles once the load reaches 3/4.
//
// The map stores values as they are and never releases what a value points
// to: that is the owner's business (ZTagMap). Not synchronised. A plain record
// living inside its owner, which ends it with Destroy (after Clear when the
// owner first destroys the values).
#pragma once

#include <cstdint>

namespace zulvar {

struct ZTaggedValue {
  int32_t tag;
  uint64_t value;  // a number (zero-extended) or a pointer
};

struct ZIntHashNode {
  uint32_t key;
  ZTaggedValue value;
  ZIntHashNode* prev;
  ZIntHashNode* next;
};

struct ZIntHashMap {
  static constexpr uint32_t kMaxBuckets = 0x7FFFFFF;
  static constexpr uint32_t kMinBuckets = 5;

  ZIntHashNode** buckets = nullptr;
  uint32_t bucketCount = 0;
  uint32_t entryCount = 0;

  // max(5, buckets) zeroed buckets (refused above kMaxBuckets). On success
  // the old nodes and array are freed; on failure the old table stays.
  bool Init(uint32_t buckets);
  // Frees every node and the array, then exactly buckets zeroed buckets for
  // 1..kMaxBuckets; anything else (or no memory) leaves no array.
  void Reinit(uint32_t buckets);
  // False when there is no array, the key exists or no memory.
  bool Insert(uint32_t key, ZTaggedValue value);
  bool Contains(uint32_t key) const;
  // A copy of the value; {0, 0} when absent.
  ZTaggedValue Get(uint32_t key) const;
  // Stores value and returns the previous one; an absent key is inserted (a
  // failed insert is silent) and {0, 0} returned.
  ZTaggedValue Replace(uint32_t key, ZTaggedValue value);
  bool Remove(uint32_t key);
  // Frees every node; the array stays.
  void Clear();
  // Frees every node and the array.
  void Destroy();

 private:
  ZIntHashNode* FindNode(uint32_t key) const;
  void FreeNodes();
  void Grow();
};

}  // namespace zulvar
