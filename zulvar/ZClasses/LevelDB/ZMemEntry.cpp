/*
 * Creates in-memory entries, keeps them ordered in a memtable and encodes single writes for the
 * write-ahead log. An entry carries its own tree node, so inserting it allocates nothing here, and
 * from then on the memtable owns it until Clear frees it. The order of MemEntryCompare, newer
 * sequences first within a key, is what lets Get find the right version with one lower-bound
 * search.
 */
#include "ZClasses/LevelDB/ZMemEntry.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"

namespace zulvar {

MemEntry* MemEntry::Create(const void* key, uint32_t keyLen, const void* value, uint32_t valueLen, uint8_t type,
                           uint64_t seq) {
  if (keyLen > kLsmMaxFieldLength || valueLen > kLsmMaxFieldLength) return nullptr;
  MemEntry* e = (MemEntry*)ZAlloc(sizeof(MemEntry) + (size_t)keyLen + valueLen);
  if (e == nullptr) return nullptr;
  uint8_t* body = (uint8_t*)(e + 1);
  if (keyLen != 0) std::memcpy(body, key, keyLen);
  // A null value with a length is stored as that many zero bytes.
  if (valueLen != 0 && value != nullptr) std::memcpy(body + keyLen, value, valueLen);
  else if (valueLen != 0) std::memset(body + keyLen, 0, valueLen);
  e->key = body;
  e->keyLen = keyLen;
  e->seq = seq;
  e->node.parent = e->node.left = e->node.right = nullptr;
  // The comparison receives entries through key, and FromNode returns them through user.
  e->node.key = e;
  e->node.user = e;
  e->node.color = 0;
  e->valueLen = valueLen;
  e->type = type;
  e->keep = 0;
  return e;
}

void MemEntry::Free(MemEntry* e) { ZFree(e); }

int MemEntryCompare(const void* a, const void* b) {
  const MemEntry* x = (const MemEntry*)a;
  const MemEntry* y = (const MemEntry*)b;
  int c = LsmKeyCompare(x->key, x->keyLen, y->key, y->keyLen);
  if (c != 0) return c;
  if (x->seq == y->seq) return 0;
  return x->seq > y->seq ? -1 : 1;
}

void EncodeWalHead(uint8_t* head, uint32_t keyLen, uint32_t valueLen, uint8_t type, uint64_t seq) {
  head[0] = type;
  LsmStore64(head + 1, seq);
  LsmStore32(head + 9, keyLen);
  LsmStore32(head + 13, valueLen);
}

ZByteArray EncodeWalPayload(const void* key, uint32_t keyLen, const void* value, uint32_t valueLen, uint8_t type,
                            uint64_t seq) {
  if (keyLen > kLsmMaxFieldLength || valueLen > kLsmMaxFieldLength) return ZByteArray();
  uint64_t total = (uint64_t)kWalSingleHeader + keyLen + valueLen;
  uint8_t* p = (uint8_t*)ZAlloc((size_t)total);
  if (p == nullptr) return ZByteArray();
  EncodeWalHead(p, keyLen, valueLen, type, seq);
  if (keyLen != 0) std::memcpy(p + kWalSingleHeader, key, keyLen);
  if (valueLen != 0) std::memcpy(p + kWalSingleHeader + keyLen, value, valueLen);
  ZByteArray out(p, (int)total);
  ZFree(p);
  // A short copy counts as a failure, so the caller gets the whole payload or an empty one.
  if ((uint64_t)out.Size() != total) return ZByteArray();
  return out;
}

// The probe sets only the three fields the comparison reads. With versions 9, 5 and 2 of a key and
// readSeq 6, the search passes 9 and stops at 5. With readSeq 1 it passes all three and lands on
// another key or the end, hence the key check. A deletion marker is returned like a value; the
// caller must look at type.
MemEntry* ZMemtable::Get(const void* key, uint32_t keyLen, uint64_t readSeq) const {
  MemEntry probe;
  probe.key = (const uint8_t*)key;
  probe.keyLen = keyLen;
  probe.seq = readSeq;
  MemEntry* e = MemEntry::FromNode(tree.LowerBound(&probe));
  if (e == nullptr || LsmKeyCompare(e->key, e->keyLen, probe.key, keyLen) != 0) return nullptr;
  return e;
}

bool ZMemtable::Insert(MemEntry* e) {
  if (tree.Insert(&e->node) != 0) return false;
  count++;
  // A 3-byte key with a 10-byte value counts as 3 + 10 + 96 = 109 bytes.
  bytes += (uint64_t)e->keyLen + e->valueLen + kLsmEntryOverhead;
  return true;
}

void ZMemtable::Clear() {
  tree.Drain([](ZRbNode* n) { MemEntry::Free(MemEntry::FromNode(n)); });
  // The drained nodes are freed memory, so the tree is set up afresh before it is used again.
  tree.Init(MemEntryCompare);
  count = 0;
  bytes = 0;
}

}  // namespace zulvar
