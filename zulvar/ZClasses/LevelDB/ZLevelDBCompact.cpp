// Compaction: merges tables into level-1 tables, dropping overwritten
// versions and, where no deeper data can hide behind them, deletion markers.
// The merge streams: one block per merged table in memory, and the output
// written table by table, each ended past a split size.
// It commits through the manifest; a compaction that fails leaves the table
// list, the manifest and every existing file as they were. The merge itself
// runs without the store lock, so writes and flushes go on meanwhile.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZTableFormat.h"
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

// A growable copy of one key.
struct KeyBuffer {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  uint32_t cap = 0;
  bool set = false;

  ~KeyBuffer() { ZFree(data); }
  bool Assign(const uint8_t* k, uint32_t n) {
    if (n > cap || data == nullptr) {
      uint32_t c = n < 64 ? 64 : n;
      uint8_t* p = (uint8_t*)ZAlloc(c);
      if (p == nullptr) return false;
      ZFree(data);
      data = p;
      cap = c;
    }
    if (n) std::memcpy(data, k, n);
    len = n;
    set = true;
    return true;
  }
};

// One selected table read entry by entry, in its stored order (which is the
// merge order: keys ascending, versions newest first). Blocks lie back to back
// in the file, so they are read in windows of several blocks at once.
struct MergeSource {
  static constexpr uint32_t kWindow = 256 * 1024;

  ZSSTable* table = nullptr;
  uint32_t listPos = 0;
  // Further tables read after this one, in key order (level-1 tables of
  // disjoint ranges), with their list positions; the source then holds one
  // block of them all at a time.
  ZSSTable** next = nullptr;
  uint32_t* nextPos = nullptr;
  uint32_t nextCount = 0;
  uint32_t nextAt = 0;
  uint32_t block = 0;
  uint8_t* window = nullptr;  // stored bytes of blocks [winFirst, winEnd)
  uint32_t winCap = 0;
  uint32_t winFirst = 0;
  uint32_t winEnd = 0;
  uint32_t winOffset = 0;  // file offset of the window's first byte
  uint8_t* decoded = nullptr;  // the current block when it was compressed
  const uint8_t* buf = nullptr;
  uint32_t len = 0;
  uint32_t pos = 0;
  ZBlockEntry e{};
  bool valid = false;
  bool failed = false;

  ~MergeSource() {
    ZFree(window);
    ZFree(decoded);
    ZFree(next);
    ZFree(nextPos);
  }

  void Chain(ZSSTable* t, uint32_t pos) {
    table = t;
    listPos = pos;
  }

  bool FillWindow(uint32_t b) {
    const ZTableIndex& idx = table->index;
    uint64_t start = idx.BlockOffset(b);
    uint64_t end = start + idx.StoredLength(b);
    uint32_t last = b + 1;
    // Extend over following blocks that continue exactly where this one ends.
    while (last < idx.blockCount && idx.BlockOffset(last) == end && end - start + idx.StoredLength(last) <= kWindow) {
      end += idx.StoredLength(last);
      last++;
    }
    uint64_t n = end - start;
    if (n > kMaxStoredBlock) return false;
    if (n > winCap) {
      uint8_t* p = (uint8_t*)ZAlloc((size_t)n);
      if (p == nullptr) return false;
      ZFree(window);
      window = p;
      winCap = (uint32_t)n;
    }
    if (ReadFileAt(table->handle, window, (int)n, (int64_t)start) != (int)n) return false;
    winFirst = b;
    winEnd = last;
    winOffset = (uint32_t)start;
    return true;
  }

  // Moves to the first entry of block b or a later one, going on into the
  // next table of the chain at the end of this one.
  void EnterBlock(uint32_t b) {
    valid = false;
    for (;; b = 0) {
      if (EnterBlockOfTable(b) || failed || nextAt == nextCount) return;
      table = next[nextAt];
      listPos = nextPos[nextAt++];
      winFirst = winEnd = 0;  // the window held the previous table's blocks
    }
  }

  bool EnterBlockOfTable(uint32_t b) {
    const ZTableIndex& idx = table->index;
    for (; b < idx.blockCount; b++) {
      ZFree(decoded);
      decoded = nullptr;
      if ((b < winFirst || b >= winEnd || window == nullptr) && !FillWindow(b)) {
        failed = true;
        return false;
      }
      const uint8_t* stored = window + (idx.BlockOffset(b) - winOffset);
      if (!DecodeTableBlock(stored, idx.StoredLength(b), table->formatTag, &buf, &len, &decoded)) {
        failed = true;
        return false;
      }
      block = b;
      pos = 0;
      if (ParseBlockEntry(buf, len, 0, &e)) {
        valid = true;
        return true;
      }
    }
    return false;
  }

  void Advance() {
    pos += e.size;
    if (ParseBlockEntry(buf, len, pos, &e)) return;
    EnterBlock(block + 1);
  }
};

// Merge order; equal (key, sequence) copies go to the table loaded first,
// the one furthest back in the list.
bool Before(const MergeSource& a, const MergeSource& b) {
  int c = LsmKeyCompare(a.e.key, a.e.keyLen, b.e.key, b.e.keyLen);
  if (c != 0) return c < 0;
  if (a.e.seq != b.e.seq) return a.e.seq > b.e.seq;
  return a.listPos > b.listPos;
}

bool SameVersion(const ZBlockEntry& a, const ZBlockEntry& b) {
  return a.seq == b.seq && LsmKeyCompare(a.key, a.keyLen, b.key, b.keyLen) == 0;
}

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

// The tables a merge has written so far and the one it is writing. Runs
// without the store lock except to take each table's file number.
struct MergeOutputs {
  MergeOutputs(const ZString& d, uint32_t c) : dir(d), compression(c) {}

  const ZString& dir;
  const uint32_t compression;
  ZSSTable** tables = nullptr;  // finished, in key order
  uint32_t count = 0;
  uint32_t cap = 0;
  uint64_t bytes = 0;
  ZTableWriter* writer = nullptr;
  uint64_t number = 0;  // the table being written
  KeyBuffer firstKey;
  KeyBuffer lastKey;

  ~MergeOutputs() {
    delete writer;
    ZFree(tables);
  }

  bool StartTable(uint64_t fileNumber, const uint8_t* key, uint32_t keyLen, bool* oom) {
    if (count == cap) {
      uint32_t n = cap ? cap * 2 : 8;
      ZSSTable** p = (ZSSTable**)ZAlloc((size_t)n * sizeof(ZSSTable*));
      if (p == nullptr) return *oom = true, false;
      if (count != 0) std::memcpy(p, tables, (size_t)count * sizeof(ZSSTable*));
      ZFree(tables);
      tables = p;
      cap = n;
    }
    number = fileNumber;
    writer = new (std::nothrow) ZTableWriter();
    if (writer == nullptr || !firstKey.Assign(key, keyLen)) return *oom = true, false;
    ZString path = LsmNumberedPath(dir, number, "sst");
    return writer->Create(path.Data(), compression, ZTableWriter::kCountAtFinish);
  }

  // Finishes the table being written and records it (at level 1, with its
  // key range). On failure the writer stays for its error text.
  bool FinishTable(bool* oom) {
    if (!writer->Finish()) return false;
    int64_t size = writer->FileSize();
    delete writer;
    writer = nullptr;
    ZSSTable* t = ZSSTable::Create(number, 1);
    if (t == nullptr || !ZSSTable::SetKeyRange(t, firstKey.data, firstKey.len, lastKey.data, lastKey.len)) {
      ZSSTable::Release(t);
      DeleteFilePath(LsmNumberedPath(dir, number, "sst").Data());
      return *oom = true, false;
    }
    tables[count++] = t;
    bytes += (uint64_t)size;
    ZLevelDBEngine::CrashPoint("merge.table");
    return true;
  }

  // Deletes every table written (the merge did not commit).
  void Discard() {
    if (writer != nullptr) {
      writer->Abandon();
      delete writer;
      writer = nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
      uint64_t n = tables[i]->number;
      ZSSTable::Release(tables[i]);
      DeleteFilePath(LsmNumberedPath(dir, n, "sst").Data());
    }
    count = 0;
  }

  // The tables are the store's now (the new list holds them).
  void Keep() { count = 0; }
};

// Reads the level-1 tables among the n sources (one table each so far) as
// one chained source when their key ranges are known and disjoint, as level
// 1 keeps them: the merge then holds one block per level-0 table and one for
// all of level 1, however many tables level 1 has. The sources chained into
// the first are left without a table. Called with the store lock held (key
// ranges load under it); without memory nothing is chained.
void ChainLevel1(const ZString& dir, MergeSource* src, uint32_t n) {
  uint32_t* ids = (uint32_t*)ZAlloc((size_t)n * sizeof(uint32_t));
  if (ids == nullptr) return;
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (src[i].table->level == 1 && ZSSTable::LoadKeyRange(dir, src[i].table)) ids[m++] = i;
  }
  auto smaller = [&](uint32_t a, uint32_t b) {
    const ZSSTable* x = src[a].table;
    const ZSSTable* y = src[b].table;
    return LsmKeyCompare(x->smallest, x->smallestLen, y->smallest, y->smallestLen) < 0;
  };
  std::sort(ids, ids + m, smaller);
  bool disjoint = m >= 2;
  for (uint32_t k = 1; disjoint && k < m; k++) {
    const ZSSTable* prev = src[ids[k - 1]].table;
    const ZSSTable* cur = src[ids[k]].table;
    disjoint = LsmKeyCompare(prev->largest, prev->largestLen, cur->smallest, cur->smallestLen) < 0;
  }
  MergeSource& head = src[disjoint ? ids[0] : 0];
  if (disjoint) {
    head.next = (ZSSTable**)ZAlloc((size_t)(m - 1) * sizeof(ZSSTable*));
    head.nextPos = (uint32_t*)ZAlloc((size_t)(m - 1) * sizeof(uint32_t));
    disjoint = head.next != nullptr && head.nextPos != nullptr;
  }
  if (disjoint) {
    for (uint32_t k = 1; k < m; k++) {
      head.next[k - 1] = src[ids[k]].table;
      head.nextPos[k - 1] = src[ids[k]].listPos;
      src[ids[k]].table = nullptr;
    }
    head.nextCount = m - 1;
  }
  ZFree(ids);
}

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

  bool move = false;
  if (kind == kCompactLevel0 && SelectLevel0Merge(s, selected, &picked, &move)) {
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
    ZSSTable::Open(s->dir_, t);
    if (t->handle == -1 || t->blockCount == 0 || t->fileSize < (int64_t)kTableFooterSize || !EnsureTableIndex(t)) {
      readable = false;
      *error = LsmUnreadableTableText(t->number);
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
  bool deeper = false;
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
  const uint64_t splitBytes = MergeTableBytes();
  bool ok = true;
  bool oom = false;
  bool abandoned = false;
  uint64_t unreadable = 0;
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
        unreadable = sources[i].table->number;
      }
      if (sources[i].valid && (best == nullptr || Before(sources[i], *best))) best = &sources[i];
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
    else if (outs.writer != nullptr && !oom && !abandoned && outs.writer->Error()[0] != 0) *error = ZString(outs.writer->Error());
    outs.Discard();
  }
  s->lock_.Lock();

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
  for (uint32_t i = 0; built && i < now->count; i++) {
    if (now->items[i]->level == 0 && !isPicked(now->items[i])) built = fresh->Append(now->items[i]);
  }
  for (uint32_t i = 0; built && i < outs.count; i++) built = fresh->Append(outs.tables[i]);
  for (uint32_t i = 0; built && i < now->count; i++) {
    if (now->items[i]->level != 0 && !isPicked(now->items[i])) built = fresh->Append(now->items[i]);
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

}  // namespace zulvar
