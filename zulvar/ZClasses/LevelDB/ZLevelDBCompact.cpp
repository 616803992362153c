// Compaction: merges tables into level-1 tables, dropping overwritten
// versions and, where no deeper data can hide behind them, deletion markers.
// The merge streams: one block per merged table in memory, and the output
// written table by table, each ended past a split size.
// It commits through the manifest; a compaction that fails leaves the table
// list, the manifest and every existing file as they were. The merge itself
// runs without the store lock, so writes and flushes go on meanwhile.
#include <atomic>
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZMergeOutputs.h"
#include "ZClasses/LevelDB/ZMergeSource.h"
#include "ZClasses/LevelDB/ZTableFormat.h"
#include "ZClasses/LevelDB/ZTableHandles.h"
#include "ZClasses/LevelDB/ZTableWriter.h"

namespace zulvar {

namespace {

// How often (in merged entries) a merge looks whether the store is closing.
constexpr uint32_t kStopCheckMask = 4095;

// A merge's output table ends at the first key boundary past this size. What
// may follow the split point (one more block, the tail, the filter, the index)
// is each bounded by the format's limits, so the footer stays far below
// kMaxTableOffset; and the writer's memory (index, key hashes) stays bounded
// by the table, whatever the size of the store.
constexpr uint64_t kMergeTableBytes = 256ull << 20;
static_assert(kMergeTableBytes + 2ull * kMaxStoredBlock + kMaxBloomLength + kMaxIndexRegion + kTableFooterSize <
                  kMaxTableOffset,
              "a merge's table must stay within the format's offsets");

// A range end: null pointer = unbounded.
struct Bound {
  const uint8_t* key;
  uint32_t len;
};

// Level 1 holds tables of disjoint key ranges, all older than every level-0
// table. A level-0 merge takes every level-0 table and only the level-1 tables
// their key span overlaps; where that is none and the level-0 tables are
// disjoint too, they just move to level 1 (a sequential load rewrites
// nothing). Past this many small level-1 tables everything at levels 0 and 1
// is merged again, so that lookups and iterators have few tables.
constexpr uint32_t kMaxLevel1Tables = 16;

bool Overlaps(const ZSSTable* a, const uint8_t* lo, uint32_t loLen, const uint8_t* hi, uint32_t hiLen) {
  return LsmKeyCompare(a->largest, a->largestLen, lo, loLen) >= 0 &&
         LsmKeyCompare(a->smallest, a->smallestLen, hi, hiLen) <= 0;
}

std::atomic<uint64_t> g_mergeTableBytes{0};

}  // namespace

void ZLevelDBTestHooks::SetMergeTableBytes(uint64_t bytes) { g_mergeTableBytes.store(bytes); }

uint64_t ZLevelDBEngine::MergeTableBytes() {
  uint64_t set = g_mergeTableBytes.load(std::memory_order_relaxed);
  return set != 0 ? set : kMergeTableBytes;
}

// Picks a level-0 merge as above; false when the key ranges cannot all be
// known or level 1 is full (the caller merges levels 0 and 1 whole).
bool ZLevelDBEngine::SelectLevel0Merge(ZLevelDB* s, uint8_t* selected, uint32_t* picked, bool* move) {
  ZSSTableList* list = s->tables_;
  uint32_t level1 = 0;
  const ZSSTable* lo = nullptr;
  const ZSSTable* hi = nullptr;
  for (uint32_t i = 0; i < list->count; i++) {
    ZSSTable* t = list->items[i];
    if (t->level > 1) continue;
    if (!ZSSTable::LoadKeyRange(s->dir_, t)) return false;
    // A table a merge ended at its split size is as large as level 1's
    // tables get: merging it again would only rewrite it.
    if (t->level == 1 && (uint64_t)t->fileSize < MergeTableBytes() / 2) level1++;
    if (t->level != 0) continue;
    if (lo == nullptr || LsmKeyCompare(t->smallest, t->smallestLen, lo->smallest, lo->smallestLen) < 0) lo = t;
    if (hi == nullptr || LsmKeyCompare(t->largest, t->largestLen, hi->largest, hi->largestLen) > 0) hi = t;
  }
  if (lo == nullptr || level1 >= kMaxLevel1Tables) return false;
  bool disjoint = true;
  bool touchesLevel1 = false;
  for (uint32_t i = 0; i < list->count; i++) {
    ZSSTable* t = list->items[i];
    if (t->level == 0) {
      selected[i] = 1;
      (*picked)++;
      for (uint32_t j = i + 1; disjoint && j < list->count; j++) {
        const ZSSTable* u = list->items[j];
        if (u->level == 0 && Overlaps(u, t->smallest, t->smallestLen, t->largest, t->largestLen)) disjoint = false;
      }
    } else if (t->level == 1 && Overlaps(t, lo->smallest, lo->smallestLen, hi->largest, hi->largestLen)) {
      selected[i] = 1;
      (*picked)++;
      touchesLevel1 = true;
    }
  }
  *move = disjoint && !touchesLevel1;
  return true;
}

// Commits the selected level-0 tables at level 1, unchanged on disk. They
// keep their place in the list: right behind the level-0 tables flushed after
// them.
bool ZLevelDBEngine::MoveToLevel1(ZLevelDB* s, const uint8_t* selected, ZString* error) {
  ZSSTableList* list = s->tables_;
  uint32_t count = list->count;
  ZSSTable** moved = (ZSSTable**)ZAlloc((size_t)count * sizeof(ZSSTable*));
  ZSSTableList* fresh = ZSSTableList::Create(count);
  bool ok = moved != nullptr && fresh != nullptr;
  uint32_t n = 0;
  for (uint32_t i = 0; ok && i < count; i++) {
    if (selected[i]) moved[n++] = list->items[i];
  }
  s->compacting_ = 1;
  BeginManifestTurn(s);
  // The list as it is in this turn: the moved tables, then everything else
  // in order (tables flushed meanwhile are newer and go first).
  list = s->tables_;
  for (uint32_t pass = 0; ok && pass < 2; pass++) {
    for (uint32_t i = 0; ok && i < list->count; i++) {
      ZSSTable* t = list->items[i];
      bool isMoved = false;
      for (uint32_t j = 0; j < n; j++) isMoved = isMoved || moved[j] == t;
      bool takeNow = pass == 0 ? t->level == 0 && !isMoved : t->level != 0 || isMoved;
      if (takeNow) ok = fresh->Append(t);
    }
  }
  for (uint32_t j = 0; ok && j < n; j++) moved[j]->level = 1;
  bool written = ok && ManifestCommit(s, fresh, s->logNumber_);
  if (written) {
    ZSSTableList::Free(s->tables_);
    s->tables_ = fresh;
    s->compactions_++;
  } else {
    for (uint32_t j = 0; ok && j < n; j++) moved[j]->level = 0;
    ZSSTableList::Free(fresh);
    *error = ZString(ok ? "manifest write failed" : "compact OOM");
  }
  EndManifestTurn(s);
  ZFree(moved);
  s->compacting_ = 0;
  s->changed_.WakeAll();
  return written;
}

bool ZLevelDBEngine::CompactTables(ZLevelDB* s, const uint8_t* begin, uint32_t beginLen, const uint8_t* end,
                                   uint32_t endLen, int kind, ZString* error) {
  bool ranged = kind == kCompactRange;
  ZSSTableList* list = s->tables_;
  if (list == nullptr || list->count == 0 || (!ranged && list->count <= 1)) return true;
  uint32_t count = list->count;
  uint8_t* selected = (uint8_t*)ZAlloc(count);
  if (selected == nullptr) {
    *error = ZString("compact OOM");
    return false;
  }
  std::memset(selected, 0, count);
  uint32_t picked = 0;

  // Around a table a merge could not read: only the level-0 tables newer
  // than it are merged, into level-0 tables that take their place in front
  // of it. Nothing older is merged past it (that would put older versions
  // ahead of what it may hold), and the table count stays bounded.
  bool aroundDamage = false;
  if (kind == kCompactLevel0 && s->damagedTable_ != 0) {
    uint32_t at = count;
    for (uint32_t i = 0; i < count; i++) {
      if (list->items[i]->number == s->damagedTable_) at = i;
    }
    aroundDamage = at != count;
    for (uint32_t i = 0; aroundDamage && i < at; i++) {
      if (list->items[i]->level == 0) {
        selected[i] = 1;
        picked++;
      }
    }
    if (aroundDamage && picked < 2) {
      ZFree(selected);
      return true;
    }
  }

  bool move = false;
  if (aroundDamage) {
    // Picked above.
  } else if (kind == kCompactLevel0 && SelectLevel0Merge(s, selected, &picked, &move)) {
    if (move) {
      bool ok = MoveToLevel1(s, selected, error);
      ZFree(selected);
      return ok;
    }
  } else if (!ranged) {
    picked = 0;
    std::memset(selected, 0, count);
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

  // The selected tables are merged as streams: nothing but one block per
  // table is held in memory, whatever the size of the tables. Their records
  // stay in the table list (only a merge removes tables, and this is the only
  // one), so they outlive the lists that flushes replace meanwhile.
  MergeSource* sources = new (std::nothrow) MergeSource[picked];
  ZSSTable** picks = (ZSSTable**)ZAlloc((size_t)picked * sizeof(ZSSTable*));
  if (sources == nullptr || picks == nullptr) {
    delete[] sources;
    ZFree(picks);
    ZFree(selected);
    *error = ZString("compact OOM");
    return false;
  }
  uint32_t npicks = 0;
  bool readable = true;
  for (uint32_t i = count; readable && i-- > 0;) {
    if (!selected[i]) continue;
    ZSSTable* t = list->items[i];
    // Opened and indexed under the lock: these fields never change later.
    int opened = ZSSTable::Open(s->dir_, t);
    ZTablePin pin(t);
    if (opened == kTableOpenOk && pin.Handle() == -1 && pin.LackedHandles()) opened = kTableOpenNoHandle;
    if (opened == kTableOpenNoHandle) {
      // Not damage: the merge waits for a later turn.
      readable = false;
      *error = LsmOpenFilesLimitText(t->number);
      break;
    }
    if (opened != kTableOpenOk || !ZSSTable::Readable(t) || !EnsureTableIndex(t)) {
      readable = false;
      *error = LsmUnreadableTableText(t->number);
      s->damagedTable_ = t->number;
      break;
    }
    picks[npicks] = t;
    sources[npicks].Chain(t, i);
    npicks++;
  }
  if (!readable) {
    delete[] sources;
    ZFree(picks);
    ZFree(selected);
    return false;
  }

  // Survivors: every entry newer than the oldest held snapshot is kept; of the
  // rest only the newest of each key, and a deletion marker only when deeper
  // data (level 2 and below, never merged here) could still hold the key.
  uint64_t oldest = ~0ull;
  for (uint32_t i = 0; i < s->snapshotCount_; i++) {
    if (s->snapshots_[i] < oldest) oldest = s->snapshots_[i];
  }
  bool deeper = aroundDamage;  // the damaged table and what is behind it
  for (uint32_t i = 0; i < count; i++) {
    if (!selected[i] && list->items[i]->level >= 2) deeper = true;
  }
  ZFree(selected);
  ChainLevel1(s->dir_, sources, npicks);
  const uint32_t nsrc = npicks;
  list = nullptr;  // a flush may replace it while the lock is dropped
  s->compacting_ = 1;
  s->lock_.Unlock();

  for (uint32_t i = 0; i < nsrc; i++) {
    if (sources[i].table != nullptr) sources[i].EnterBlock(0);
  }
  // The output goes table by table: each ends at the first key boundary past
  // the split size, so no table reaches the format's offset limit and no key
  // has versions in two tables.
  MergeOutputs outs(s->dir_, s->compression_);
  outs.level = aroundDamage ? 0 : 1;
  const uint64_t splitBytes = MergeTableBytes();
  bool ok = true;
  bool oom = false;
  bool abandoned = false;
  uint64_t unreadable = 0;
  uint64_t unopened = 0;  // a table the process had no file handle for
  KeyBuffer seen;  // the newest key at or below the snapshot so far
  for (uint32_t step = 0; ok; step++) {
    if ((step & kStopCheckMask) == 0 && s->stopRequested_.load(std::memory_order_relaxed) != 0) {
      ok = false;
      abandoned = true;
      break;
    }
    MergeSource* best = nullptr;
    for (uint32_t i = 0; i < nsrc; i++) {
      if (sources[i].failed && ok) {
        ok = false;
        if (sources[i].lackedHandles) unopened = sources[i].table->number;
        else unreadable = sources[i].table->number;
      }
      if (sources[i].valid && (best == nullptr || MergeBefore(sources[i], *best))) best = &sources[i];
    }
    if (!ok || best == nullptr) break;
    const ZBlockEntry& e = best->e;
    bool keep = false;
    if (e.seq > oldest) {
      keep = true;
    } else if (!seen.set || LsmKeyCompare(seen.data, seen.len, e.key, e.keyLen) != 0) {
      if (!seen.Assign(e.key, e.keyLen)) {
        ok = false;
        oom = true;
        break;
      }
      keep = deeper || e.type != kLsmTypeDeletion;
    }
    if (keep) {
      if (outs.writer != nullptr && (uint64_t)outs.writer->FileSize() >= splitBytes &&
          LsmKeyCompare(outs.lastKey.data, outs.lastKey.len, e.key, e.keyLen) != 0) {
        ok = outs.FinishTable(&oom);
      }
      if (ok && outs.writer == nullptr) {
        s->lock_.Lock();
        uint64_t number = s->nextFileNumber_++;
        s->lock_.Unlock();
        ok = outs.StartTable(number, e.key, e.keyLen, &oom);
      }
      ok = ok && outs.writer->Add(e.key, e.keyLen, e.value, e.valueLen, e.seq, e.type);
      ok = ok && outs.lastKey.Assign(e.key, e.keyLen);
    }
    // Other copies of this very version are dropped; the chosen one moves last
    // because e points into its block.
    for (uint32_t i = 0; i < nsrc; i++) {
      MergeSource& m = sources[i];
      if (&m != best) {
        while (m.valid && SameVersion(m.e, e)) m.Advance();
      }
    }
    best->Advance();
  }
  delete[] sources;
  if (ok && outs.writer != nullptr) ok = outs.FinishTable(&oom);
  if (!ok) {
    if (unreadable != 0) *error = LsmUnreadableTableText(unreadable);
    else if (unopened != 0) *error = LsmOpenFilesLimitText(unopened);
    else if (outs.writer != nullptr && !oom && !abandoned && outs.writer->Error()[0] != 0) *error = ZString(outs.writer->Error());
    outs.Discard();
  }
  s->lock_.Lock();
  if (unreadable != 0) s->damagedTable_ = unreadable;

  // The commit, against the table list as it is in this manifest turn:
  // level-0 tables flushed meanwhile are newer than everything merged and
  // stay in front.
  BeginManifestTurn(s);
  ZSSTableList* now = s->tables_;
  ZSSTableList* fresh = ok ? ZSSTableList::Create(now->count + outs.count) : nullptr;
  auto isPicked = [&](ZSSTable* t) {
    for (uint32_t i = 0; i < npicks; i++) {
      if (picks[i] == t) return true;
    }
    return false;
  };
  bool built = fresh != nullptr;
  if (aroundDamage) {
    // The outputs take the place of the merged tables: behind the tables
    // flushed meanwhile, ahead of the damaged one.
    bool placed = false;
    for (uint32_t i = 0; built && i < now->count; i++) {
      if (!isPicked(now->items[i])) {
        built = fresh->Append(now->items[i]);
        continue;
      }
      for (uint32_t j = 0; built && !placed && j < outs.count; j++) built = fresh->Append(outs.tables[j]);
      placed = true;
    }
  } else {
    for (uint32_t i = 0; built && i < now->count; i++) {
      if (now->items[i]->level == 0 && !isPicked(now->items[i])) built = fresh->Append(now->items[i]);
    }
    for (uint32_t i = 0; built && i < outs.count; i++) built = fresh->Append(outs.tables[i]);
    for (uint32_t i = 0; built && i < now->count; i++) {
      if (now->items[i]->level != 0 && !isPicked(now->items[i])) built = fresh->Append(now->items[i]);
    }
  }
  if (ok && !built) oom = true;
  if (built && !ManifestCommit(s, fresh, s->logNumber_)) {
    built = false;
    *error = ZString("manifest write failed");
  }
  if (built) {
    ZSSTableList::Free(s->tables_);
    s->tables_ = fresh;
  }
  EndManifestTurn(s);
  if (!built) {
    ZSSTableList::Free(fresh);
    outs.Discard();
    ZFree(picks);
    if (oom) *error = ZString("compact OOM");
    s->compacting_ = 0;
    s->changed_.WakeAll();
    return false;
  }
  for (uint32_t i = 0; i < npicks; i++) {
    if (s->cache_ != nullptr) s->cache_->EraseFile(picks[i]->number);
  }
  s->compactions_++;
  s->bytesCompacted_ += outs.bytes;
  outs.Keep();
  // The merged tables left the list; removing their (large) files keeps the
  // lock no longer. Iterators may still hold them: the last one deletes. The
  // merge ends (for those waiting on it) once the files are gone.
  s->lock_.Unlock();
  CrashPoint("merge.committed");
  for (uint32_t i = 0; i < npicks; i++) {
    ZString path = LsmNumberedPath(s->dir_, picks[i]->number, "sst");
    ZSSTable::MarkObsoleteAndRelease(picks[i], path.Data());
  }
  ZFree(picks);
  s->lock_.Lock();
  s->compacting_ = 0;
  s->changed_.WakeAll();
  return true;
}

bool ZLevelDBEngine::CompactAroundDamage(ZLevelDB* s, int kind, ZString* error) {
  for (;;) {
    uint64_t before = s->damagedTable_;
    if (CompactTables(s, nullptr, 0, nullptr, 0, kind, error)) return true;
    // A newly found damaged table: merge what is newer than it instead.
    if (s->damagedTable_ == before || s->stopRequested_.load() != 0) return false;
    kind = kCompactLevel0;
  }
}

}  // namespace zulvar
