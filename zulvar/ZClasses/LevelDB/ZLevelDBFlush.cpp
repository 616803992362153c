// The flush: the memtable becomes a new level-0 table, the manifest commits
// it, and a fresh write-ahead log replaces the old one. And the background
// thread that runs a flush when a writer asked for one.
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZTableWriter.h"

namespace zulvar {

namespace {
constexpr int kBackgroundWakeMs = 100;
}  // namespace

bool ZLevelDBEngine::WriteMemtableTable(ZLevelDB* s, uint64_t number) {
  ZString path = LsmNumberedPath(s->dir_, number, "sst");
  ZTableWriter w;
  bool ok = w.Create(path.Data(), s->compression_, s->mem_.count);
  for (ZRbNode* n = ok ? s->mem_.tree.First() : nullptr; ok && n != nullptr; n = s->mem_.tree.Next(n)) {
    MemEntry* e = MemEntry::FromNode(n);
    ok = w.Add(e->key, e->keyLen, e->Value(), e->valueLen, e->seq, e->type);
  }
  if (ok) ok = w.Finish();
  if (!ok) {
    w.Abandon();
    return s->Fail(w.Error());
  }
  return true;
}

bool ZLevelDBEngine::FlushMemtable(ZLevelDB* s) {
  if (s->sticky_) return s->Fail("sticky WAL/background error");
  if (s->mem_.count == 0) return true;
  if (s->tables_ == nullptr) return s->Fail("manifest write failed");
  // The manifest may name at most kManifestMaxTables tables; merge first
  // rather than commit a store that could not be opened again.
  if (s->tables_->count + 1 > kManifestMaxTables) {
    CompactTables(s, nullptr, 0, nullptr, 0, false);
    if (s->tables_->count + 1 > kManifestMaxTables) return s->Fail("too many tables");
  }
  uint64_t number = s->nextFileNumber_++;
  if (!WriteMemtableTable(s, number)) return false;
  ZString path = LsmNumberedPath(s->dir_, number, "sst");
  s->flushes_++;
  ZFileStat st;
  if (StatPath(path.Data(), &st)) s->bytesFlushed_ += (uint64_t)st.size;

  MemEntry* first = MemEntry::FromNode(s->mem_.tree.First());
  MemEntry* last = MemEntry::FromNode(s->mem_.tree.Last());
  ZSSTable* t = ZSSTable::Create(number, 0);
  ZSSTableList* list = ZSSTableList::Create(s->tables_->count + 1);
  bool built = t != nullptr && list != nullptr &&
               ZSSTable::SetKeyRange(t, first->key, first->keyLen, last->key, last->keyLen) && list->Append(t);
  for (uint32_t i = 0; built && i < s->tables_->count; i++) built = list->Append(s->tables_->items[i]);
  if (!built) {
    ZSSTableList::Free(list);
    ZSSTable::Release(t);
    DeleteFilePath(path.Data());
    return false;
  }

  uint64_t oldLog = s->logNumber_;
  ZSSTableList* oldList = s->tables_;
  s->tables_ = list;
  s->logNumber_ = s->nextFileNumber_++;
  if (!ManifestWrite(s)) {
    s->logNumber_ = oldLog;
    s->tables_ = oldList;
    ZSSTableList::Free(list);
    ZSSTable::Release(t);
    DeleteFilePath(path.Data());
    return s->Fail("manifest write failed");
  }
  ZSSTableList::Free(oldList);
  // The old log's records are in table n, which the manifest now names; the
  // log is deleted below, so flushing it to disk first would buy nothing.
  s->wal_.Discard();
  ZString newLog = LsmNumberedPath(s->dir_, s->logNumber_, "log");
  bool walOk = s->wal_.Open(newLog.Data(), false);
  // The new log's directory entry must outlive a power loss too, or writes
  // acknowledged with sync on could vanish with it.
  if (walOk) SyncPath(s->dir_.Data());
  ZString oldLogPath = LsmNumberedPath(s->dir_, oldLog, "log");
  DeleteFilePath(oldLogPath.Data());
  s->mem_.Clear();
  if (!walOk) {
    s->sticky_ = 1;
    return s->Fail("open new wal failed");
  }

  uint32_t level0 = 0;
  for (uint32_t i = 0; i < s->tables_->count; i++) {
    if (s->tables_->items[i]->level == 0) level0++;
  }
  if (level0 >= s->level0FileTrigger_) CompactTables(s, nullptr, 0, nullptr, 0, false);
  return true;
}

int64_t ZLevelDBEngine::BackgroundThreadMain(void* store) {
  ZLevelDB* s = (ZLevelDB*)store;
  while (s->stopRequested_.load() == 0) {
    s->wake_.Wait(kBackgroundWakeMs);
    if (s->stopRequested_.load() != 0) break;
    if (s->flushRequested_.exchange(0) != 0) {
      ZMutexLock guard(s->lock_);
      if ((int64_t)s->mem_.bytes >= s->writeBufferSize_ && s->mem_.count != 0) FlushMemtable(s);
    }
  }
  s->running_.store(0);
  return 0;
}

}  // namespace zulvar
