// Compaction: merges tables into one level-1 table, dropping overwritten
// versions and, where no deeper data can hide behind them, deletion markers.
// It commits through the manifest; a compaction that fails leaves the table
// list, the manifest and every existing file as they were. The merge itself
// runs without the store lock, so writes and flushes go on meanwhile.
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

  // Moves to the first entry of block b or a later one.
  void EnterBlock(uint32_t b) {
    valid = false;
    const ZTableIndex& idx = table->index;
    for (; b < idx.blockCount; b++) {
      ZFree(decoded);
      decoded = nullptr;
      if ((b < winFirst || b >= winEnd || window == nullptr) && !FillWindow(b)) {
        failed = true;
        return;
      }
      const uint8_t* stored = window + (idx.BlockOffset(b) - winOffset);
      if (!DecodeTableBlock(stored, idx.StoredLength(b), table->formatTag, &buf, &len, &decoded)) {
        failed = true;
        return;
      }
      block = b;
      pos = 0;
      if (ParseBlockEntry(buf, len, 0, &e)) {
        valid = true;
        return;
      }
    }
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

}  // namespace

bool ZLevelDBEngine::CompactTables(ZLevelDB* s, const uint8_t* begin, uint32_t beginLen, const uint8_t* end,
                                   uint32_t endLen, bool ranged, ZString* error) {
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
  uint32_t nsrc = 0;
  bool readable = true;
  for (uint32_t i = count; readable && i-- > 0;) {
    if (!selected[i]) continue;
    ZSSTable* t = list->items[i];
    // Opened and indexed under the lock: these fields never change later.
    ZSSTable::Open(s->dir_, t);
    if (t->handle == -1 || t->blockCount == 0 || t->fileSize < (int64_t)kTableFooterSize || !EnsureTableIndex(t)) {
      readable = false;
      break;
    }
    picks[nsrc] = t;
    MergeSource& m = sources[nsrc++];
    m.table = t;
    m.listPos = i;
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
  list = nullptr;  // a flush may replace it while the lock is dropped
  uint64_t outNumber = s->nextFileNumber_++;
  ZString outPath = LsmNumberedPath(s->dir_, outNumber, "sst");
  s->compacting_ = 1;
  s->lock_.Unlock();

  for (uint32_t i = 0; i < nsrc; i++) sources[i].EnterBlock(0);
  ZTableWriter w;
  bool writing = false;
  bool ok = true;
  bool oom = false;
  bool abandoned = false;
  KeyBuffer seen;  // the newest key at or below the snapshot so far
  KeyBuffer firstKey;
  KeyBuffer lastKey;
  for (uint32_t step = 0; ok; step++) {
    if ((step & kStopCheckMask) == 0 && s->stopRequested_.load(std::memory_order_relaxed) != 0) {
      ok = false;
      abandoned = true;
      break;
    }
    MergeSource* best = nullptr;
    for (uint32_t i = 0; i < nsrc; i++) {
      if (sources[i].failed) ok = false;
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
      if (!writing) {
        writing = true;
        ok = w.Create(outPath.Data(), s->compression_, ZTableWriter::kCountAtFinish) &&
             firstKey.Assign(e.key, e.keyLen);
      }
      ok = ok && w.Add(e.key, e.keyLen, e.value, e.valueLen, e.seq, e.type) && lastKey.Assign(e.key, e.keyLen);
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

  ZSSTable* out = nullptr;
  int64_t outSize = 0;
  if (ok && writing) {
    ok = w.Finish();
    if (ok) {
      out = ZSSTable::Create(outNumber, 1);
      ok = out != nullptr && ZSSTable::SetKeyRange(out, firstKey.data, firstKey.len, lastKey.data, lastKey.len);
      oom = !ok;
      ZFileStat st;
      if (ok && StatPath(outPath.Data(), &st)) outSize = st.size;
    }
  }
  if (!ok && writing) {
    if (!oom && !abandoned && w.Error()[0] != 0) *error = ZString(w.Error());
    w.Abandon();
    DeleteFilePath(outPath.Data());
  }
  s->lock_.Lock();

  // The commit, against the table list as it is now: level-0 tables flushed
  // meanwhile are newer than everything merged and stay in front.
  ZSSTableList* now = s->tables_;
  ZSSTableList* fresh = ok ? ZSSTableList::Create(now->count + 1) : nullptr;
  auto isPicked = [&](ZSSTable* t) {
    for (uint32_t i = 0; i < nsrc; i++) {
      if (picks[i] == t) return true;
    }
    return false;
  };
  bool built = fresh != nullptr;
  for (uint32_t i = 0; built && i < now->count; i++) {
    if (now->items[i]->level == 0 && !isPicked(now->items[i])) built = fresh->Append(now->items[i]);
  }
  if (built && out != nullptr) built = fresh->Append(out);
  for (uint32_t i = 0; built && i < now->count; i++) {
    if (now->items[i]->level != 0 && !isPicked(now->items[i])) built = fresh->Append(now->items[i]);
  }
  if (ok && !built) oom = true;
  if (built) {
    s->tables_ = fresh;
    if (!ManifestWrite(s)) {
      s->tables_ = now;
      built = false;
      *error = ZString("manifest write failed");
    }
  }
  if (!built) {
    ZSSTableList::Free(fresh);
    ZSSTable::Release(out);
    if (out != nullptr) DeleteFilePath(outPath.Data());
    ZFree(picks);
    if (oom) *error = ZString("compact OOM");
    s->compacting_ = 0;
    s->changed_.WakeAll();
    return false;
  }
  for (uint32_t i = 0; i < nsrc; i++) {
    ZSSTable* t = picks[i];
    if (s->cache_ != nullptr) s->cache_->EraseFile(t->number);
    ZString path = LsmNumberedPath(s->dir_, t->number, "sst");
    ZSSTable::MarkObsoleteAndRelease(t, path.Data());
  }
  ZSSTableList::Free(now);
  ZFree(picks);
  s->compactions_++;
  s->bytesCompacted_ += (uint64_t)outSize;
  s->compacting_ = 0;
  s->changed_.WakeAll();
  return true;
}

}  // namespace zulvar
