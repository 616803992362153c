// One write of the store as it lives in memory (the memtable, the merge set of
// a compaction, an iterator's private copy) and as it is framed in the
// write-ahead log.
//
// Write-ahead payload, single form (little-endian):
//   0 type (1 value, 2 deletion marker) | 1 u64 sequence | 9 u32 key length k
//   13 u32 value length v (0 for a marker) | 17 key | 17+k value
// Batch form (read on replay only; this engine writes none):
//   0 0xFF | 1 u32 record count c | 5 u64 base sequence s (record i has s+i)
//   13 c records: type, u32 key length (not 0), u32 value length, key, value
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/LevelDB/ZRbTree.h"

namespace zulvar {

enum : uint8_t { kLsmTypeValue = 1, kLsmTypeDeletion = 2 };

constexpr uint32_t kLsmMaxFieldLength = 0x3FFFFFFF;  // key or value
constexpr uint32_t kLsmEntryOverhead = 96;  // memtable accounting per entry
constexpr uint32_t kWalSingleHeader = 17;
constexpr uint32_t kWalBatchHeader = 13;
constexpr uint8_t kWalBatchTag = 0xFF;

// One allocation: this header, then the key bytes, then the value bytes.
// The first three fields double as the search record of lookups.
struct MemEntry {
  const uint8_t* key;
  uint32_t keyLen;
  uint64_t seq;
  ZRbNode node;  // key record and user pointer are the entry itself
  uint32_t valueLen;
  uint8_t type;
  uint8_t keep;  // compaction's survivor mark

  const uint8_t* Value() const { return key + keyLen; }

  // Null for a length above kLsmMaxFieldLength or lack of memory.
  static MemEntry* Create(const void* key, uint32_t keyLen, const void* value, uint32_t valueLen, uint8_t type,
                          uint64_t seq);
  static void Free(MemEntry* e);
  static MemEntry* FromNode(ZRbNode* n) { return n ? (MemEntry*)n->user : nullptr; }
};

// Keys ascending (unsigned bytes, shorter first), then newer sequence first.
int MemEntryCompare(const void* a, const void* b);

// The 17-byte head of the single form.
void EncodeWalHead(uint8_t* head, uint32_t keyLen, uint32_t valueLen, uint8_t type, uint64_t seq);
// The single-form payload; empty when a length is too large or memory runs out.
ZByteArray EncodeWalPayload(const void* key, uint32_t keyLen, const void* value, uint32_t valueLen, uint8_t type,
                            uint64_t seq);

// A memtable: the tree with its entry and byte counts.
struct ZMemtable {
  ZRbTree tree;
  uint32_t count = 0;
  uint64_t bytes = 0;

  ZMemtable() { tree.Init(MemEntryCompare); }
  // The newest entry of exactly this key at or below readSeq, or null.
  MemEntry* Get(const void* key, uint32_t keyLen, uint64_t readSeq) const;
  // Inserts e and counts it; false (e untouched) for a duplicate (key, seq).
  bool Insert(MemEntry* e);
  // Removes and frees every entry.
  void Clear();
};

}  // namespace zulvar
