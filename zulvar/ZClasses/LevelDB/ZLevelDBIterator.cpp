#include "ZClasses/LevelDB/ZLevelDBIterator.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZMemEntry.h"
#include "ZClasses/LevelDB/ZSSTable.h"
#include "ZClasses/LevelDB/ZTableFormat.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

namespace zulvar {

struct ZLevelDBIterator::Source {
  uint8_t isMem;
  uint8_t valid;
  uint8_t failed;  // a read or parse of this table failed
  uint8_t lackedHandles;  // failed opening the file for lack of handles: not damage
  // What of the table cannot be read: a table refused at open (its
  // possible range, ZSSTable::MayHold), or the rest of it from a block that
  // failed its check (that block's first key on). The source then yields
  // nothing more, and the walk fails once it reaches those keys.
  uint8_t damaged;
  uint8_t wallAnyKey;
  uint8_t wallHighKnown;
  const uint8_t* wallLow;
  uint32_t wallLowLen;
  const uint8_t* wallHigh;
  uint32_t wallHighLen;
  // A walk from the table's first entry counts its entries; at its end the
  // count must be the header's.
  uint8_t counting;
  uint32_t counted;
  uint8_t type;
  uint64_t seq;
  const uint8_t* key;
  uint32_t keyLen;
  const uint8_t* value;
  uint32_t valueLen;
  // Memtable copy.
  ZRbNode* node;
  ZRbTree* tree;
  // Table.
  ZSSTable* table;
  uint64_t number;
  uint8_t formatTag;
  ZBlockCache* cache;
  const ZTableIndex* index;  // the table's checked index, or null
  int64_t blockIndex;  // -1 = none
  uint8_t* block;
  uint32_t pos;
  uint32_t blockLen;

  void SetFromNode() {
    MemEntry* e = MemEntry::FromNode(node);
    valid = e != nullptr;
    if (!valid) return;
    type = e->type;
    seq = e->seq;
    key = e->key;
    keyLen = e->keyLen;
    value = e->valueLen ? e->Value() : nullptr;
    valueLen = e->valueLen;
  }

  void DropBlock() {
    ZFree(block);
    block = nullptr;
    blockIndex = -1;
    pos = 0;
    blockLen = 0;
  }

  // True when block b was loaded (from the cache or the file).
  bool LoadBlock(int64_t b) {
    DropBlock();
    if (index == nullptr || b < 0 || b >= (int64_t)index->blockCount) return false;
    uint32_t off = index->BlockOffset((uint32_t)b);
    uint32_t len = 0;
    uint8_t* bytes = cache != nullptr ? cache->LookupCopy(number, off, &len) : nullptr;
    // A block read here is never offered to the cache: scans must not evict
    // the blocks of point lookups.
    if (bytes == nullptr) {
      ZTablePin pin(table);
      if (pin.Handle() == -1) {
        lackedHandles = pin.LackedHandles() ? 1 : 0;
        failed = 1;
        return false;
      }
      if (!ReadTableBlock(pin.Handle(), off, index->StoredLength((uint32_t)b), &bytes, &len, formatTag)) {
        // Blocks hold ascending keys: what this one and the ones after it
        // hold starts at its first key.
        damaged = 1;
        counting = 0;
        wallLow = index->FirstKey((uint32_t)b, &wallLowLen);
        wallHighKnown = 0;
        return false;
      }
    }
    block = bytes;
    blockLen = len;
    blockIndex = b;
    pos = 0;
    return true;
  }

  bool Parse() {
    ZBlockEntry e;
    if (block == nullptr) return false;
    if (!ParseBlockEntry(block, blockLen, pos, &e)) {
      if (pos < blockLen) failed = 1;  // bytes left that are no entry
      return false;
    }
    type = e.type;
    seq = e.seq;
    key = e.key;
    keyLen = e.keyLen;
    value = e.valueLen ? e.value : nullptr;
    valueLen = e.valueLen;
    if (counting) counted++;
    return true;
  }

  // The walk passed the table's last entry.
  void Ended() {
    if (!counting || failed) return;
    counting = 0;
    if (counted != table->entryCount) {
      table->countsWrong.store(1, std::memory_order_relaxed);
      failed = 1;
    }
  }

  // Takes the first entry of block b, or of the block after it when b was
  // read but is empty.
  void TakeBlockStart(int64_t b) {
    valid = 0;
    if (!LoadBlock(b)) return;
    if (Parse()) {
      valid = 1;
      return;
    }
    if (LoadBlock(b + 1) && Parse()) valid = 1;
  }

  void First() {
    if (isMem) {
      node = tree->First();
      SetFromNode();
      return;
    }
    valid = 0;
    if (index == nullptr || index->blockCount == 0) return;
    counting = 1;
    counted = 0;
    TakeBlockStart(0);
    if (!valid) Ended();
  }

  void Advance() {
    if (!valid) return;
    if (isMem) {
      node = tree->Next(node);
      SetFromNode();
      return;
    }
    pos += kEntryHeadSize + keyLen + valueLen;
    if (Parse()) return;
    valid = 0;
    if (blockIndex + 1 < (int64_t)index->blockCount) TakeBlockStart(blockIndex + 1);
    else DropBlock();
    if (!valid) Ended();
  }

  void SeekTo(const uint8_t* target, uint32_t targetLen) {
    if (isMem) {
      MemEntry probe;
      probe.key = target;
      probe.keyLen = targetLen;
      probe.seq = ~0ull;
      node = tree->LowerBound(&probe);
      SetFromNode();
      return;
    }
    valid = 0;
    counting = 0;  // entries before the target are never seen
    if (index == nullptr || index->blockCount == 0) return;
    uint32_t b = index->FirstBlockAtOrAfter(target, targetLen);
    int64_t start = b == 0 ? 0 : (int64_t)b - 1;
    if (LoadBlock(start)) {
      while (Parse()) {
        if (LsmKeyCompare(key, keyLen, target, targetLen) >= 0) {
          valid = 1;
          return;
        }
        pos += kEntryHeadSize + keyLen + valueLen;
      }
    }
    if (start + 1 < (int64_t)index->blockCount) TakeBlockStart(start + 1);
  }
};

ZLevelDBIterator::ZLevelDBIterator(ZLevelDB* store, uint64_t snapshot)
    : store_(store), snapshot_(snapshot), sources_(nullptr), count_(0), valid_(0) {
  uint32_t tables = store->tables_ ? store->tables_->count : 0;
  Source* src = (Source*)ZAlloc(sizeof(Source) * ((size_t)tables + 1));
  if (src == nullptr) {
    failed_ = 1;
    return;
  }
  std::memset((void*)src, 0, sizeof(Source) * ((size_t)tables + 1));

  Source& mem = src[0];
  mem.isMem = 1;
  mem.blockIndex = -1;
  void* treeMem = ZAlloc(sizeof(ZRbTree));
  if (treeMem == nullptr) {
    ZFree(src);
    failed_ = 1;
    return;
  }
  mem.tree = new (treeMem) ZRbTree();
  mem.tree->Init(MemEntryCompare);
  // Both memtables, the one taking writes and the one being written out, go
  // into the one private tree: their sequences never overlap.
  const ZMemtable* mems[2] = {store->mem_, store->imm_};
  for (const ZMemtable* from : mems) {
    for (ZRbNode* n = from != nullptr ? from->tree.First() : nullptr; n != nullptr; n = from->tree.Next(n)) {
      MemEntry* e = MemEntry::FromNode(n);
      if (e->seq > snapshot) continue;
      MemEntry* c = MemEntry::Create(e->key, e->keyLen, e->Value(), e->valueLen, e->type, e->seq);
      if (c == nullptr) {
        ZRbNode* m;
        while ((m = mem.tree->First()) != nullptr) {
          mem.tree->Remove(m);
          MemEntry::Free(MemEntry::FromNode(m));
        }
        ZFree(treeMem);
        ZFree(src);
        failed_ = 1;
        return;
      }
      if (mem.tree->Insert(&c->node) != 0) MemEntry::Free(c);
    }
  }

  for (uint32_t i = 0; i < tables; i++) {
    Source& s = src[i + 1];
    ZSSTable* t = store->tables_->items[i];
    ZSSTable::Retain(t);
    const int opened = ZSSTable::Open(store->dir_, t);
    s.table = t;
    s.number = t->number;
    s.cache = store->cache_;
    s.blockIndex = -1;
    bool lacked = opened == kTableOpenNoHandle;
    if (opened == kTableOpenOk && ZSSTable::Readable(t) && EnsureTableIndex(t)) {
      s.index = &t->index;
    } else if (!lacked && ZSSTable::LoadPossibleRange(t, &lacked)) {
      s.damaged = 1;  // a table the store lists but that cannot be read
      s.wallAnyKey = t->mayState == kMayBounded ? 0 : 1;
      s.wallLow = t->mayLow;
      s.wallLowLen = t->mayLowLen;
      s.wallHighKnown = t->mayHighKnown;
      s.wallHigh = t->mayHigh;
      s.wallHighLen = t->mayHighLen;
    } else {
      s.failed = 1;
      s.lackedHandles = lacked ? 1 : 0;
    }
    s.formatTag = t->formatTag;
  }
  sources_ = src;
  count_ = tables + 1;
}

ZLevelDBIterator::~ZLevelDBIterator() {
  for (uint32_t i = 0; i < count_; i++) {
    Source& s = sources_[i];
    s.DropBlock();
    if (s.isMem && s.tree != nullptr) {
      ZRbNode* n;
      while ((n = s.tree->First()) != nullptr) {
        s.tree->Remove(n);
        MemEntry::Free(MemEntry::FromNode(n));
      }
      s.tree->~ZRbTree();
      ZFree(s.tree);
    }
    if (s.table != nullptr) ZSSTable::Release(s.table);
  }
  ZFree(sources_);
}

void ZLevelDBIterator::Fail(const Source& s) {
  failed_ = 1;
  if (s.lackedHandles) lackedHandles_ = 1;
  if (failedTable_ == 0) failedTable_ = s.number;
}

bool ZLevelDBIterator::Reaches(const Source& s, const Source* best) const {
  if (s.wallAnyKey) return true;
  // The step covers the keys from where the walk stands to the next key it
  // shows (or to the limit, or to the end).
  if (fromSet_ && s.wallHighKnown) {
    const ZByteArray& from = fromPassed_ ? key_ : from_;
    int c = LsmKeyCompare(s.wallHigh, s.wallHighLen, from.Data(), (uint32_t)from.Size());
    if (c < 0 || (c == 0 && fromPassed_)) return false;
  }
  if (best != nullptr) return LsmKeyCompare(s.wallLow, s.wallLowLen, best->key, best->keyLen) <= 0;
  if (limit_.Size() != 0) return LsmKeyCompare(s.wallLow, s.wallLowLen, limit_.Data(), (uint32_t)limit_.Size()) < 0;
  return true;
}

void ZLevelDBIterator::Select() {
  valid_ = 0;
  for (;;) {
    Source* best = nullptr;
    for (uint32_t i = 0; i < count_; i++) {
      Source& s = sources_[i];
      while (s.valid && s.seq > snapshot_) s.Advance();
      if (s.failed) {
        Fail(s);
        return;
      }
      if (!s.valid) continue;
      if (best == nullptr) {
        best = &s;
        continue;
      }
      int c = LsmKeyCompare(s.key, s.keyLen, best->key, best->keyLen);
      if (c < 0 || (c == 0 && s.seq > best->seq)) best = &s;
    }
    if (best != nullptr && limit_.Size() != 0 &&
        LsmKeyCompare(best->key, best->keyLen, limit_.Data(), (uint32_t)limit_.Size()) >= 0) {
      best = nullptr;  // past the limit: the walk ends here
    }
    // A damaged table may hold a newer version of any key of its possible
    // range: the walk does not go into that range.
    for (uint32_t i = 0; i < count_; i++) {
      if (sources_[i].damaged && Reaches(sources_[i], best)) {
        Fail(sources_[i]);
        return;
      }
    }
    if (best == nullptr) return;
    key_ = ZByteArray(best->key, (int)best->keyLen);
    if ((uint32_t)key_.Size() != best->keyLen) return;
    fromSet_ = 1;
    fromPassed_ = 1;  // the walk stands past key_ from now on
    bool isDeletion = best->type == kLsmTypeDeletion;
    bool valueOk = true;
    if (!isDeletion) {
      value_ = best->valueLen ? ZByteArray(best->value, (int)best->valueLen) : ZByteArray();
      valueOk = (uint32_t)value_.Size() == best->valueLen;
    }
    // Every version of this key, in every source, is behind us now.
    const uint8_t* k = key_.Data();
    uint32_t kLen = (uint32_t)key_.Size();
    for (uint32_t i = 0; i < count_; i++) {
      Source& s = sources_[i];
      while (s.valid && LsmKeyCompare(s.key, s.keyLen, k, kLen) == 0) s.Advance();
      if (s.failed) {
        Fail(s);
        return;
      }
    }
    if (!isDeletion) {
      valid_ = valueOk ? 1 : 0;
      return;
    }
  }
}

void ZLevelDBIterator::SeekToFirst() {
  fromSet_ = 0;
  fromPassed_ = 0;
  for (uint32_t i = 0; i < count_; i++) sources_[i].First();
  Select();
}

void ZLevelDBIterator::Seek(ZByteArray target) {
  if (target.Size() == 0) {
    SeekToFirst();
    return;
  }
  for (uint32_t i = 0; i < count_; i++) sources_[i].SeekTo(target.Data(), (uint32_t)target.Size());
  from_ = static_cast<ZByteArray&&>(target);
  fromSet_ = (uint32_t)from_.Size() != 0 ? 1 : 0;  // a copy that failed: from the start
  fromPassed_ = 0;
  Select();
}

void ZLevelDBIterator::SetLimit(ZByteArray limit) { limit_ = static_cast<ZByteArray&&>(limit); }

ZByteArray ZLevelDBIterator::PrefixLimit(const uint8_t* prefix, uint32_t len) {
  while (len > 0 && prefix[len - 1] == 0xFF) len--;
  if (len == 0) return ZByteArray();
  ZByteArray limit(prefix, (int)len);
  if ((uint32_t)limit.Size() != len) return ZByteArray();
  limit.MutableData()[len - 1]++;
  return limit;
}

void ZLevelDBIterator::Next() {
  if (!valid_) return;
  // Select already moved every source past the current key.
  Select();
}

}  // namespace zulvar
