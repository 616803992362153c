/*
 * Nodes hang from an array of bucket heads in doubly linked chains, and key % bucketCount picks
 * the one chain a lookup has to walk. Lookups, replacements and removals all go through FindNode,
 * so a map without an array simply behaves as empty. Insert links at the head of a chain and then
 * lets Grow double the array and relink the same nodes. Init or Reinit must have supplied an array
 * before Insert can succeed.
 */
#include "ZClasses/Core/ZIntHashMap.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"

namespace zulvar {

namespace {

// Grow when entries * 100 reach buckets * 75, while the table is below this.
constexpr uint32_t kGrowLimit = 0x4000000;
constexpr uint64_t kLoadPercent = 75;

ZIntHashNode** NewBuckets(uint32_t n) {
  // Zeroed memory makes every bucket head start as an empty chain.
  return static_cast<ZIntHashNode**>(ZCalloc(static_cast<int>(n), sizeof(ZIntHashNode*)));
}

}  // namespace

void ZIntHashMap::FreeNodes() {
  if (buckets == nullptr) return;
  for (uint32_t b = bucketCount; b-- > 0;) {
    ZIntHashNode* node = buckets[b];
    while (node != nullptr) {
      // Read before the node is freed, since the link lives inside it.
      ZIntHashNode* next = node->next;
      ZFree(node);
      node = next;
    }
    buckets[b] = nullptr;
  }
  entryCount = 0;
}

bool ZIntHashMap::Init(uint32_t n) {
  if (n > kMaxBuckets) {
    if (buckets == nullptr) bucketCount = entryCount = 0;
    return false;
  }
  if (n < kMinBuckets) n = kMinBuckets;
  ZIntHashNode** fresh = NewBuckets(n);
  if (fresh == nullptr) {
    if (buckets == nullptr) bucketCount = entryCount = 0;
    return false;
  }
  // The old table goes only now that the new array exists, which is why a failed allocation can
  // return with the old entries intact.
  Destroy();
  buckets = fresh;
  bucketCount = n;
  entryCount = 0;
  return true;
}

// Unlike Init, this drops the old table first and applies no minimum size. Destroy has already set
// bucketCount to 0, so a refused size or failed allocation leaves a consistent empty map.
void ZIntHashMap::Reinit(uint32_t n) {
  Destroy();
  if (n >= 1 && n <= kMaxBuckets) {
    buckets = NewBuckets(n);
    if (buckets != nullptr) bucketCount = n;
  }
}

ZIntHashNode* ZIntHashMap::FindNode(uint32_t key) const {
  if (buckets == nullptr || bucketCount == 0) return nullptr;
  for (ZIntHashNode* node = buckets[key % bucketCount]; node != nullptr; node = node->next) {
    if (node->key == key) return node;
  }
  return nullptr;
}

// Allocates only the new array; the nodes are relinked in place, so their addresses survive. With
// 5 buckets, keys 3 and 8 share bucket 3; with 10 they separate into buckets 3 and 8.
void ZIntHashMap::Grow() {
  uint32_t n = bucketCount * 2;
  ZIntHashNode** fresh = NewBuckets(n);
  if (fresh == nullptr) return;  // keep the old size
  // Old buckets in order, each from its head; every node to its new head.
  for (uint32_t b = 0; b < bucketCount; b++) {
    ZIntHashNode* node = buckets[b];
    while (node != nullptr) {
      ZIntHashNode* next = node->next;
      ZIntHashNode** head = &fresh[node->key % n];
      node->prev = nullptr;
      node->next = *head;
      if (*head != nullptr) (*head)->prev = node;
      *head = node;
      node = next;
    }
  }
  ZFree(buckets);
  buckets = fresh;
  bucketCount = n;
}

bool ZIntHashMap::Insert(uint32_t key, ZTaggedValue value) {
  if (buckets == nullptr || bucketCount == 0 || FindNode(key) != nullptr) return false;
  ZIntHashNode* node = static_cast<ZIntHashNode*>(ZAlloc(sizeof(ZIntHashNode)));
  if (node == nullptr) return false;
  ZIntHashNode** head = &buckets[key % bucketCount];
  node->key = key;
  node->value = value;
  node->prev = nullptr;
  node->next = *head;
  if (*head != nullptr) (*head)->prev = node;
  *head = node;
  entryCount++;
  // With 5 buckets the third entry gives 300 against 375 and nothing happens; the fourth gives 400
  // and the table grows to 10. The products are 64-bit because entryCount * 100 could wrap in 32
  // bits.
  if (static_cast<uint64_t>(entryCount) * 100 >= static_cast<uint64_t>(bucketCount) * kLoadPercent &&
      bucketCount < kGrowLimit) {
    Grow();
  }
  return true;
}

bool ZIntHashMap::Contains(uint32_t key) const { return FindNode(key) != nullptr; }

ZTaggedValue ZIntHashMap::Get(uint32_t key) const {
  ZIntHashNode* node = FindNode(key);
  return node != nullptr ? node->value : ZTaggedValue{0, 0};
}

ZTaggedValue ZIntHashMap::Replace(uint32_t key, ZTaggedValue value) {
  ZIntHashNode* node = FindNode(key);
  if (node == nullptr) {
    Insert(key, value);
    return ZTaggedValue{0, 0};
  }
  // Handed back so that the caller can release whatever the old value points to.
  ZTaggedValue old = node->value;
  node->value = value;
  return old;
}

bool ZIntHashMap::Remove(uint32_t key) {
  ZIntHashNode* node = FindNode(key);
  if (node == nullptr) return false;
  // No predecessor means the node is the head of its chain, so the bucket itself must be moved on
  // to the next node.
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    buckets[key % bucketCount] = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
  ZFree(node);
  entryCount--;
  return true;
}

void ZIntHashMap::Clear() { FreeNodes(); }

void ZIntHashMap::Destroy() {
  FreeNodes();
  ZFree(buckets);
  buckets = nullptr;
  bucketCount = 0;
  entryCount = 0;
}

}  // namespace zulvar
