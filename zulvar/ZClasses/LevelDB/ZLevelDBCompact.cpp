// Compaction: merges tables into one level-1 table, dropping overwritten
// versions and, where no deeper data can hide behind them, deletion markers.
// It commits through the manifest; a compaction that fails leaves the table
// list, the manifest and every existing file as they were.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZTableFormat.h"
#include "ZClasses/LevelDB/ZTableWriter.h"

namespace zulvar {

namespace {

void FreeMergeSet(ZRbTree* tree) {
  ZRbNode* n;
  while ((n = tree->First()) != nullptr) {
    tree->Remove(n);
    MemEntry::Free(MemEntry::FromNode(n));
  }
}

// A range end: null pointer = unbounded.
struct Bound {
  const uint8_t* key;
  uint32_t len;
};

// Loads every entry of one table into the merge set. 1 ok, 0 unreadable,
// -1 out of memory.
int LoadTable(const ZString& dir, ZSSTable* t, ZRbTree* set) {
  ZSSTable::Open(dir, t);
  if (t->handle == -1 || t->blockCount == 0 || t->fileSize < (int64_t)kTableFooterSize) return 0;
  if (!EnsureTableIndex(t)) return 0;
  for (uint32_t b = 0; b < t->index.blockCount; b++) {
    uint8_t* block = nullptr;
    uint32_t len = 0;
    if (!ReadTableBlock(t->handle, t->index.BlockOffset(b), t->index.StoredLength(b), &block, &len, t->formatTag)) {
      return 0;
    }
    ZBlockEntry e;
    for (uint32_t pos = 0; ParseBlockEntry(block, len, pos, &e); pos += e.size) {
      MemEntry* m = MemEntry::Create(e.key, e.keyLen, e.value, e.valueLen, e.type, e.seq);
      if (m == nullptr) {
        ZFree(block);
        return -1;
      }
      // The first loaded copy of a (key, sequence) stays.
      if (set->Insert(&m->node) != 0) MemEntry::Free(m);
    }
    ZFree(block);
  }
  return 1;
}

}  // namespace

bool ZLevelDBEngine::CompactTables(ZLevelDB* s, const uint8_t* begin, uint32_t beginLen, const uint8_t* end,
                                   uint32_t endLen, bool ranged) {
  ZSSTableList* list = s->tables_;
  if (list == nullptr || list->count == 0 || (!ranged && list->count <= 1)) return true;
  uint32_t count = list->count;
  uint8_t* selected = (uint8_t*)ZAlloc(count);
  if (selected == nullptr) return false;
  std::memset(selected, 0, count);
  uint32_t picked = 0;

  if (!ranged) {
    for (uint32_t i = 0; i < count; i++) {
      if (list->items[i]->level <= 1) {
        selected[i] = 1;
        picked++;
      }
    }
  } else {
    for (uint32_t i = 0; i < count; i++) ZSSTable::LoadKeyRange(s->dir_, list->items[i]);
    Bound lo{begin, beginLen};
    Bound hi{end, endLen};
    auto widen = [&](ZSSTable* t) {
      if (lo.key == nullptr || LsmKeyCompare(t->smallest, t->smallestLen, lo.key, lo.len) < 0) {
        lo = Bound{t->smallest, t->smallestLen};
      }
      if (hi.key == nullptr || LsmKeyCompare(t->largest, t->largestLen, hi.key, hi.len) > 0) {
        hi = Bound{t->largest, t->largestLen};
      }
    };
    // The first pass tests against the requested range and may leave a side
    // unbounded; widening takes the table's key for an unbounded side.
    for (uint32_t i = 0; i < count; i++) {
      ZSSTable* t = list->items[i];
      if (!t->rangeKnown) {
        selected[i] = 1;
        picked++;
        continue;
      }
      bool overlaps = (begin == nullptr || LsmKeyCompare(t->largest, t->largestLen, begin, beginLen) >= 0) &&
                      (end == nullptr || LsmKeyCompare(t->smallest, t->smallestLen, end, endLen) <= 0);
      if (overlaps) {
        selected[i] = 1;
        picked++;
        widen(t);
      }
    }
    bool unboundedLo = begin == nullptr;
    bool unboundedHi = end == nullptr;
    for (bool grew = picked != 0; grew;) {
      grew = false;
      for (uint32_t i = 0; i < count; i++) {
        ZSSTable* t = list->items[i];
        if (selected[i] || !t->rangeKnown) continue;
        bool overlaps = (unboundedLo || lo.key == nullptr || LsmKeyCompare(t->largest, t->largestLen, lo.key, lo.len) >= 0) &&
                        (unboundedHi || hi.key == nullptr || LsmKeyCompare(t->smallest, t->smallestLen, hi.key, hi.len) <= 0);
        if (overlaps) {
          selected[i] = 1;
          picked++;
          widen(t);
          grew = true;
        }
      }
    }
  }
  if (picked == 0) {
    ZFree(selected);
    return true;
  }

  ZRbTree set;
  set.Init(MemEntryCompare);
  for (uint32_t i = count; i-- > 0;) {
    if (!selected[i]) continue;
    int r = LoadTable(s->dir_, list->items[i], &set);
    if (r != 1) {
      FreeMergeSet(&set);
      ZFree(selected);
      return r < 0 ? s->Fail("compact OOM") : false;
    }
  }

  // Survivors. Every entry newer than the oldest held snapshot is kept; of the
  // rest only the newest of each key, and a deletion marker only when deeper
  // data (level 2 and below, never merged here) could still hold the key.
  uint64_t oldest = ~0ull;
  for (uint32_t i = 0; i < s->snapshotCount_; i++) {
    if (s->snapshots_[i] < oldest) oldest = s->snapshots_[i];
  }
  bool deeper = false;
  for (uint32_t i = 0; i < count; i++) {
    if (!selected[i] && list->items[i]->level >= 2) deeper = true;
  }
  uint32_t kept = 0;
  const MemEntry* lastSeen = nullptr;  // the newest entry at or below the snapshot, per key
  for (ZRbNode* n = set.First(); n != nullptr; n = set.Next(n)) {
    MemEntry* e = MemEntry::FromNode(n);
    e->keep = 0;
    if (e->seq > oldest) {
      e->keep = 1;
    } else if (lastSeen == nullptr || LsmKeyCompare(lastSeen->key, lastSeen->keyLen, e->key, e->keyLen) != 0) {
      lastSeen = e;
      e->keep = (deeper || e->type != kLsmTypeDeletion) ? 1 : 0;
    }
    if (e->keep) kept++;
  }

  ZSSTable* out = nullptr;
  uint64_t outNumber = 0;
  ZString outPath;
  if (kept != 0) {
    outNumber = s->nextFileNumber_++;
    outPath = LsmNumberedPath(s->dir_, outNumber, "sst");
    ZTableWriter w;
    bool ok = w.Create(outPath.Data(), s->compression_, kept);
    uint8_t* firstKey = nullptr;
    uint32_t firstLen = 0;
    uint8_t* lastKey = nullptr;
    uint32_t lastLen = 0;
    ZRbNode* n = set.First();
    while (n != nullptr) {
      ZRbNode* next = set.Next(n);
      MemEntry* e = MemEntry::FromNode(n);
      if (ok && e->keep) {
        ok = w.Add(e->key, e->keyLen, e->Value(), e->valueLen, e->seq, e->type);
        if (firstKey == nullptr) {
          firstKey = (uint8_t*)ZAlloc(e->keyLen ? e->keyLen : 1);
          if (firstKey == nullptr) ok = false;
          else if (e->keyLen) std::memcpy(firstKey, e->key, e->keyLen);
          firstLen = e->keyLen;
        }
        ZFree(lastKey);
        lastKey = (uint8_t*)ZAlloc(e->keyLen ? e->keyLen : 1);
        if (lastKey == nullptr) ok = false;
        else if (e->keyLen) std::memcpy(lastKey, e->key, e->keyLen);
        lastLen = e->keyLen;
      }
      set.Remove(n);
      MemEntry::Free(e);
      n = next;
    }
    if (ok) ok = w.Finish();
    if (ok) {
      out = ZSSTable::Create(outNumber, 1);
      ok = out != nullptr && ZSSTable::SetKeyRange(out, firstKey, firstLen, lastKey, lastLen);
    }
    ZFree(firstKey);
    ZFree(lastKey);
    if (!ok) {
      w.Abandon();
      ZSSTable::Release(out);
      DeleteFilePath(outPath.Data());
      ZFree(selected);
      return false;
    }
  } else {
    FreeMergeSet(&set);
  }

  ZSSTableList* fresh = ZSSTableList::Create(count + 1);
  bool built = fresh != nullptr;
  for (uint32_t i = 0; built && i < count; i++) {
    if (!selected[i] && list->items[i]->level == 0) built = fresh->Append(list->items[i]);
  }
  if (built && out != nullptr) built = fresh->Append(out);
  for (uint32_t i = 0; built && i < count; i++) {
    if (!selected[i] && list->items[i]->level != 0) built = fresh->Append(list->items[i]);
  }
  if (!built) {
    ZSSTableList::Free(fresh);
    ZSSTable::Release(out);
    if (out != nullptr || kept != 0) DeleteFilePath(outPath.Data());
    ZFree(selected);
    return false;
  }
  s->tables_ = fresh;
  if (!ManifestWrite(s)) {
    s->tables_ = list;
    ZSSTableList::Free(fresh);
    ZSSTable::Release(out);
    if (kept != 0) DeleteFilePath(outPath.Data());
    ZFree(selected);
    return s->Fail("manifest write failed");
  }
  for (uint32_t i = 0; i < count; i++) {
    if (!selected[i]) continue;
    ZSSTable* t = list->items[i];
    if (s->cache_ != nullptr) s->cache_->EraseFile(t->number);
    ZString path = LsmNumberedPath(s->dir_, t->number, "sst");
    ZSSTable::MarkObsoleteAndRelease(t, path.Data());
  }
  ZSSTableList::Free(list);
  ZFree(selected);
  s->compactions_++;
  if (out != nullptr) {
    ZFileStat st;
    if (StatPath(outPath.Data(), &st)) s->bytesCompacted_ += (uint64_t)st.size;
  }
  return true;
}

}  // namespace zulvar
