// Flushes: the full memtable is set aside behind a fresh write-ahead log, a
// background thread writes it to a new level-0 table and the manifest commits
// that table; only then are the set-aside memtable's log and any older one
// deleted, so a crash at any point finds every acknowledged write in a table
// or in a log the next open replays. And the two background threads: one
// writes set-aside memtables, the other merges tables when level 0 fills up.
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZTableWriter.h"
#include "ZClasses/Platform/ZPlatformThread.h"

namespace zulvar {

namespace {

// Level-0 back-pressure while a merge is wanted or under way, in multiples of
// the merge trigger: from the first each write gives the merge a moment, at
// the second writes wait for it.
constexpr uint64_t kLevel0SlowdownFactor = 2;
constexpr uint64_t kLevel0StopFactor = 3;
constexpr int kSlowdownMs = 1;

}  // namespace

uint32_t ZLevelDBEngine::Level0Count(const ZLevelDB* s) {
  uint32_t n = 0;
  for (uint32_t i = 0; s->tables_ != nullptr && i < s->tables_->count; i++) {
    if (s->tables_->items[i]->level == 0) n++;
  }
  return n;
}

bool ZLevelDBEngine::WriteMemtableTable(ZLevelDB* s, const ZMemtable* mem, uint64_t number, ZString* error) {
  ZString path = LsmNumberedPath(s->dir_, number, "sst");
  ZTableWriter w;
  bool ok = w.Create(path.Data(), s->compression_, mem->count);
  for (ZRbNode* n = ok ? mem->tree.First() : nullptr; ok && n != nullptr; n = mem->tree.Next(n)) {
    MemEntry* e = MemEntry::FromNode(n);
    ok = w.Add(e->key, e->keyLen, e->Value(), e->valueLen, e->seq, e->type);
  }
  if (ok) ok = w.Finish();
  if (!ok) {
    *error = ZString(w.Error());
    w.Abandon();
    return false;
  }
  return true;
}

bool ZLevelDBEngine::SwitchMemtable(ZLevelDB* s) {
  // The table number comes first, the log's next, as they always have.
  uint64_t table = s->nextFileNumber_++;
  uint64_t log = s->nextFileNumber_++;
  // Every record of the old log is written (and, with sync on, on disk); the
  // file stays until the table of its memtable is in the manifest.
  s->wal_.Discard();
  ZString path = LsmNumberedPath(s->dir_, log, "log");
  if (!s->wal_.Open(path.Data(), false)) {
    s->sticky_ = 1;
    return s->Fail("open new wal failed");
  }
  // With sync on, the new log's directory entry must outlive a power loss
  // too, or acknowledged writes could vanish with it. Without, the next
  // manifest commit makes it durable with the table that empties the old log.
  if (s->sync_) SyncPath(s->dir_.Data());
  s->walNumber_ = log;
  s->imm_ = s->mem_;
  s->immTable_ = table;
  s->mem_ = s->mem_ == &s->memA_ ? &s->memB_ : &s->memA_;
  s->changed_.WakeAll();
  return true;
}

bool ZLevelDBEngine::RunFlush(ZLevelDB* s) {
  if (s->imm_ == nullptr || s->flushing_) return true;
  if (s->sticky_) return false;
  ZMemtable* imm = s->imm_;
  uint64_t number = s->immTable_;
  s->flushing_ = 1;
  ZString error;
  bool ok = s->tables_ != nullptr;
  if (!ok) error = ZString("manifest write failed");
  // The manifest may name at most kManifestMaxTables tables; merge first
  // rather than commit a store that could not be opened again.
  if (ok && s->tables_->count + 1 > kManifestMaxTables) {
    while (s->compacting_) s->changed_.Wait(ZCondVar::kInfinite);
    ZString ignored;
    CompactAroundDamage(s, kCompactAll, &ignored);
    ok = s->tables_->count + 1 <= kManifestMaxTables;
    if (!ok) error = ZString("too many tables");
  }

  // The set-aside memtable changes no more: it is written without the lock,
  // while writers fill the other one and readers look at both.
  int64_t fileSize = 0;
  if (ok) {
    s->lock_.Unlock();
    ok = WriteMemtableTable(s, imm, number, &error);
    ZString path = LsmNumberedPath(s->dir_, number, "sst");
    ZFileStat st;
    if (ok && StatPath(path.Data(), &st)) fileSize = st.size;
    if (ok) CrashPoint("flush.table");
    s->lock_.Lock();
  }

  ZSSTable* t = nullptr;
  ZSSTableList* list = nullptr;
  if (ok) {
    BeginManifestTurn(s);
    MemEntry* first = MemEntry::FromNode(imm->tree.First());
    MemEntry* last = MemEntry::FromNode(imm->tree.Last());
    t = ZSSTable::Create(number, 0);
    list = ZSSTableList::Create(s->tables_->count + 1);
    ok = t != nullptr && list != nullptr && ZSSTable::SetKeyRange(t, first->key, first->keyLen, last->key, last->keyLen) &&
         list->Append(t);
    for (uint32_t i = 0; ok && i < s->tables_->count; i++) ok = list->Append(s->tables_->items[i]);
    if (!ok) error = ZString("flush OOM");
    // The commit: the new table, and the log after the set-aside memtable's
    // as the oldest one still needed. No switch can happen meanwhile: the
    // set-aside memtable is still there.
    uint64_t nextLog = s->walNumber_;
    if (ok && !ManifestCommit(s, list, nextLog)) {
      ok = false;
      error = ZString("manifest write failed");
    }
    if (ok) {
      ZSSTableList::Free(s->tables_);
      s->tables_ = list;
      s->logNumber_ = nextLog;
    }
    EndManifestTurn(s);
  }
  if (!ok) {
    ZSSTableList::Free(list);
    ZSSTable::Release(t);
    ZString path = LsmNumberedPath(s->dir_, number, "sst");
    DeleteFilePath(path.Data());
    // The memtable stays set aside and readable; with nowhere to put the next
    // one, nothing more is acknowledged.
    s->sticky_ = 1;
    s->bgError_ = error;
  } else {
    s->flushes_++;
    s->bytesFlushed_ += (uint64_t)fileSize;
    if (Level0Count(s) >= s->level0FileTrigger_) s->compactionWanted_ = 1;
    s->changed_.WakeAll();
    // Logs below the committed number are never read again; newer ones are
    // never touched here. Until they are gone the set-aside memtable stays
    // in place (readers find the same entries in it and in the new table).
    uint64_t below = s->logNumber_;
    s->lock_.Unlock();
    CrashPoint("flush.committed");
    DeleteLogsBefore(s, below);
    s->lock_.Lock();
    imm->Clear();
    s->imm_ = nullptr;
  }
  s->flushing_ = 0;
  s->changed_.WakeAll();
  return ok;
}

bool ZLevelDBEngine::MakeRoomForWrite(ZLevelDB* s) {
  bool slowed = false;
  for (;;) {
    if (s->sticky_) return s->FailSticky();
    bool merging = s->compactionWanted_ || s->compacting_;
    uint64_t level0 = merging ? Level0Count(s) : 0;
    if (merging && !slowed && level0 >= kLevel0SlowdownFactor * s->level0FileTrigger_) {
      // Once per write, so that one write is never held up long.
      slowed = true;
      s->lock_.Unlock();
      SleepMs(kSlowdownMs);
      s->lock_.Lock();
      continue;
    }
    if ((int64_t)s->mem_->bytes < s->writeBufferSize_ || s->mem_->count == 0) return true;
    if (s->imm_ != nullptr || (merging && level0 >= kLevel0StopFactor * s->level0FileTrigger_)) {
      s->changed_.Wait(ZCondVar::kInfinite);
      continue;
    }
    if (!SwitchMemtable(s)) return false;
  }
}

bool ZLevelDBEngine::FlushAndWait(ZLevelDB* s, bool settle) {
  while (s->imm_ != nullptr && !s->sticky_) s->changed_.Wait(ZCondVar::kInfinite);
  if (s->sticky_) return s->FailSticky();
  if (s->mem_->count != 0 && !SwitchMemtable(s)) return false;
  while (s->imm_ != nullptr && !s->sticky_) s->changed_.Wait(ZCondVar::kInfinite);
  if (s->sticky_) return s->FailSticky();
  while (settle && (s->compactionWanted_ || s->compacting_) && !s->sticky_) s->changed_.Wait(ZCondVar::kInfinite);
  return true;
}

int64_t ZLevelDBEngine::FlushThreadMain(void* store) {
  ZLevelDB* s = (ZLevelDB*)store;
  ZMutexLock guard(s->lock_);
  while (s->stopRequested_.load() == 0) {
    if (s->imm_ != nullptr && !s->flushing_ && !s->sticky_) RunFlush(s);
    else s->changed_.Wait(ZCondVar::kInfinite);
  }
  return 0;
}

int64_t ZLevelDBEngine::CompactThreadMain(void* store) {
  ZLevelDB* s = (ZLevelDB*)store;
  ZMutexLock guard(s->lock_);
  while (s->stopRequested_.load() == 0) {
    if (s->compactionWanted_ && !s->compacting_ && !s->sticky_) {
      s->compactionWanted_ = 0;
      // A merge that fails leaves the tables as they were; the next flush
      // asks for another. Writers are not refused for it; a table it cannot
      // read is merged around (LastMergeError names it).
      ZString ignored;
      CompactAroundDamage(s, kCompactLevel0, &ignored);
      s->changed_.WakeAll();
    } else {
      s->changed_.Wait(ZCondVar::kInfinite);
    }
  }
  return 0;
}

}  // namespace zulvar
