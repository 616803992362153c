#include "ZClasses/LevelDB/ZLevelDB.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZSSTable.h"
#include "ZClasses/LevelDB/ZTableHandles.h"
#include "ZClasses/Platform/ZPlatformThread.h"
#include "ZClasses/System/ZThread.h"

namespace zulvar {

namespace {

constexpr uint32_t kInitialListRoom = 20;
// A crash while a memtable was being written out leaves its log and the next.
constexpr uint32_t kLogsOfOneFlush = 2;

// The process-wide open-path registry: two objects of one process never open
// the same path text at once. Paths match byte for byte (no normalisation).
struct OpenPathRegistry {
  ZString* paths = nullptr;
  uint32_t count = 0;
  uint32_t cap = 0;
};

ZMutex g_registryLock;
OpenPathRegistry g_registry;

bool RegistryAdd(const ZString& dir) {
  ZMutexLock guard(g_registryLock);
  OpenPathRegistry& r = g_registry;
  for (uint32_t i = 0; i < r.count; i++) {
    if (r.paths[i].Length() == dir.Length() && std::memcmp(r.paths[i].Data(), dir.Data(), (size_t)dir.Length()) == 0) {
      return false;
    }
  }
  if (r.count == r.cap) {
    uint32_t n = r.cap ? r.cap * 2 : kInitialListRoom;
    ZString* p = (ZString*)ZAlloc((size_t)n * sizeof(ZString));
    if (p == nullptr) return false;
    for (uint32_t i = 0; i < r.count; i++) {
      new (&p[i]) ZString(static_cast<ZString&&>(r.paths[i]));
      r.paths[i].~ZString();
    }
    ZFree(r.paths);
    r.paths = p;
    r.cap = n;
  }
  new (&r.paths[r.count]) ZString(dir);
  if (r.paths[r.count].Length() != dir.Length()) {
    r.paths[r.count].~ZString();
    return false;
  }
  r.count++;
  return true;
}

void RegistryRemove(const ZString& dir) {
  ZMutexLock guard(g_registryLock);
  OpenPathRegistry& r = g_registry;
  for (uint32_t i = 0; i < r.count; i++) {
    if (r.paths[i].Length() == dir.Length() && std::memcmp(r.paths[i].Data(), dir.Data(), (size_t)dir.Length()) == 0) {
      r.paths[i].~ZString();
      for (uint32_t j = i + 1; j < r.count; j++) {
        new (&r.paths[j - 1]) ZString(static_cast<ZString&&>(r.paths[j]));
        r.paths[j].~ZString();
      }
      r.count--;
      break;
    }
  }
  if (r.count == 0) {
    ZFree(r.paths);
    r.paths = nullptr;
    r.cap = 0;
  }
}

}  // namespace

ZLevelDB::ZLevelDB()
    : writeBufferSize_(0x400000),
      level0FileTrigger_(4),
      sync_(0),
      compression_(0),
      cache_(nullptr),
      flushes_(0),
      compactions_(0),
      bytesFlushed_(0),
      bytesCompacted_(0),
      gets_(0),
      puts_(0),
      deletes_(0),
      writeBatches_(0),
      iteratorsCreated_(0),
      open_(0),
      sticky_(0),
      readFailed_(0),
      readLackedHandles_(0),
      mem_(&memA_),
      imm_(nullptr),
      immTable_(0),
      logNumber_(0),
      walNumber_(0),
      tables_(nullptr),
      nextFileNumber_(1),
      lastSequence_(0),
      lockHandle_(-1),
      registered_(0),
      snapshots_(nullptr),
      snapshotCount_(0),
      flushing_(0),
      compacting_(0),
      manifestBusy_(0),
      compactionWanted_(0),
      replayedLogs_(0),
      damagedTable_(0),
      stopRequested_(0),
      flushThread_(0),
      compactThread_(0) {
  lock_.Init();
  changed_.Init(lock_);
}

ZLevelDB::~ZLevelDB() {
  Close();
  wal_.Close();
  memA_.Clear();
  memB_.Clear();
}

namespace {
std::atomic<void (*)(const char*)> g_crashHook{nullptr};
}  // namespace

void ZLevelDBTestHooks::SetCrashHook(void (*hook)(const char* point)) { g_crashHook.store(hook); }

void ZLevelDBEngine::CrashPoint(const char* point) {
  void (*hook)(const char*) = g_crashHook.load(std::memory_order_relaxed);
  if (hook != nullptr) hook(point);
}

bool ZLevelDB::IsStoreFolder(const char* dir, bool* lackedHandles) {
  if (lackedHandles != nullptr) *lackedHandles = false;
  ZFileStat st;
  if (dir == nullptr || !StatPath(dir, &st) || !st.isDirectory) return false;
  void* listing = ZTableHandles::OpenListing(dir);
  if (listing == nullptr) {
    if (lackedHandles != nullptr) *lackedHandles = LastOpenLackedHandles();
    return false;
  }
  bool manifest = false;
  bool others = false;
  ZOsDirEntry e;
  while (NextDirListing(listing, &e)) {
    if (std::strcmp(e.name, "MANIFEST") == 0 && !e.isDirectory) manifest = true;
    else if (e.isDirectory || !LsmIsYoungStoreFileName(e.name)) others = true;
  }
  CloseDirListing(listing);
  return manifest || !others;
}

bool ZLevelDB::Fail(const char* text) {
  lastError_ = ZString(text);
  return false;
}

bool ZLevelDB::FailSticky() {
  if (bgError_.IsEmpty()) return Fail("sticky WAL/background error");
  lastError_ = bgError_;
  return false;
}

bool ZLevelDB::Open(const char* dir, const ZLevelDBOptions* options) {
  if (OpenStore(dir, options)) return true;
  // Each open of a file or folder records whether it lacked handles, so the
  // flag tells about the open the failure followed.
  if (LastOpenLackedHandles()) {
    lastError_ = ZString(kLsmOpenFilesLimit);
    readLackedHandles_ = 1;
  }
  return false;
}

bool ZLevelDB::OpenStore(const char* dir, const ZLevelDBOptions* options) {
  Close();
  readLackedHandles_ = 0;
  if (dir == nullptr || dir[0] == 0) return Fail("empty dir");
  ZLevelDBOptions defaults;
  if (options == nullptr) options = &defaults;
  writeBufferSize_ = options->writeBufferSize;
  level0FileTrigger_ = (uint32_t)options->level0FileTrigger;
  sync_ = options->sync;
  compression_ = (uint32_t)options->compression;
  dir_ = ZString(dir);

  ZFileStat st;
  if (StatPath(dir, &st)) {
    if (options->errorIfExists) return Fail("dir already exists (errorIfExists)");
    if (!st.isDirectory) return Fail("path is not a directory");
    // Another store's files are never replayed, truncated or deleted as ours.
    if (ZLevelDBEngine::HoldsForeignStore(dir_)) return Fail("dir holds another store's files");
    // Nor is a folder that is not quite a store written into, not even LOCK.
    ZString refusal;
    if (!ZLevelDBEngine::CheckYoungFolder(dir_, &refusal)) return Fail(refusal.Data());
  } else {
    if (!options->createIfMissing) return Fail("dir not found (createIfMissing=false)");
    if (!CreateDirectoryPath(dir)) return Fail("mkdir failed");
  }

  if (!RegistryAdd(dir_)) return Fail("DB already open in this process");
  registered_ = 1;

  ZString lockPath = LsmJoinPath(dir_, "/LOCK");
  lockHandle_ = ZTableHandles::OpenFile(lockPath.Data(), kFileWrite | kFileCreate);
  if (lockHandle_ == -1) {
    RegistryRemove(dir_);
    registered_ = 0;
    return Fail("cannot create LOCK file");
  }
  if (!TryLockFileHandle(lockHandle_)) {
    CloseFileHandle(lockHandle_);
    lockHandle_ = -1;
    RegistryRemove(dir_);
    registered_ = 0;
    return Fail("DB already open by another process");
  }

  ZLevelDBEngine::CrashPoint("open.locked");

  if (tables_ == nullptr) tables_ = ZSSTableList::Create(kInitialListRoom);
  bool found = false;
  ZString refusal;
  if (tables_ == nullptr || !ZLevelDBEngine::ManifestLoad(this, &found, &refusal) ||
      !ZLevelDBEngine::CheckFolder(this, found, &refusal)) {
    Close();
    return refusal.IsEmpty() ? Fail("manifest load failed") : Fail(refusal.Data());
  }
  const char* why = nullptr;
  if (!ZLevelDBEngine::ReplayLogs(this, &why)) {
    Close();
    return Fail(why);
  }
  // A store is a store from its first open: once its manifest exists, a
  // crash at any later point leaves a folder that opens as this one. The
  // manifest names the oldest log replayed, so nothing replayed is dropped.
  if (!found && !ZLevelDBEngine::ManifestWrite(this)) {
    Close();
    return Fail("manifest write failed");
  }
  ZLevelDBEngine::CrashPoint("open.manifest");
  // Only now, with the folder found to agree with the manifest, every log
  // that still counts replayed and the manifest in place, may what a crash
  // left behind go.
  ZLevelDBEngine::RemoveObsoleteFiles(this);

  if (options->blockCacheSize != 0) cache_ = ZBlockCache::Create(options->blockCacheSize);

  open_ = 1;
  sticky_ = 0;
  damagedTable_ = 0;
  lastError_ = ZString("");
  bgError_ = ZString("");
  stopRequested_.store(0);
  flushing_ = 0;
  compacting_ = 0;
  manifestBusy_ = 0;
  {
    ZMutexLock guard(lock_);
    compactionWanted_ = ZLevelDBEngine::Level0Count(this) >= level0FileTrigger_ ? 1 : 0;
  }
  if (!ZThread::Start(ZLevelDBEngine::FlushThreadMain, this, &flushThread_) ||
      !ZThread::Start(ZLevelDBEngine::CompactThreadMain, this, &compactThread_)) {
    Close();
    return Fail("cannot start background thread");
  }
  FoldReplayedLogs();
  return true;
}

void ZLevelDB::FoldReplayedLogs() {
  ZMutexLock guard(lock_);
  // More logs than a crash during a flush leaves, or more replayed than a
  // memtable holds: sessions whose flush was refused (a full disk, a table
  // the merges could not read). Their writes go into a table now, while
  // there may be room, so the logs do not pile up.
  if (mem_->count == 0 || (replayedLogs_ <= kLogsOfOneFlush && (int64_t)mem_->bytes < writeBufferSize_)) return;
  if (ZLevelDBEngine::FlushAndWait(this, false) || imm_ == nullptr || mem_->count != 0) return;
  // No room yet: the replayed writes stay where they were, in the memtable
  // and their logs, and the store goes on as before the attempt (the fresh
  // log the attempt opened takes the writes from now on).
  mem_ = imm_;
  imm_ = nullptr;
  sticky_ = 0;
  bgError_ = ZString("");
  lastError_ = ZString("");
  changed_.WakeAll();
}

ZString ZLevelDB::LastMergeError() {
  ZMutexLock guard(lock_);
  return damagedTable_ != 0 ? LsmUnreadableTableText(damagedTable_) : ZString("");
}

ZString ZLevelDB::UnreadableTable() {
  ZMutexLock guard(lock_);
  readLackedHandles_ = 0;
  for (uint32_t i = 0; open_ && tables_ != nullptr && i < tables_->count; i++) {
    ZSSTable* t = tables_->items[i];
    const int opened = ZSSTable::Open(dir_, t);
    if (opened == kTableOpenNoHandle) {
      readLackedHandles_ = 1;
      return LsmOpenFilesLimitText(t->number);
    }
    if (opened != kTableOpenOk || !ZSSTable::Readable(t)) return LsmUnreadableTableText(t->number);
  }
  return ZString("");
}

void ZLevelDB::Close() {
  if (!open_ && tables_ == nullptr && dir_.IsEmpty()) return;
  {
    ZMutexLock guard(lock_);
    stopRequested_.store(1);
    changed_.WakeAll();
  }
  // A table being written is finished; a merge under way is abandoned.
  if (flushThread_ != 0) ZThread::Join((int)flushThread_, ZThread::kInfinite);
  if (compactThread_ != 0) ZThread::Join((int)compactThread_, ZThread::kInfinite);
  flushThread_ = 0;
  compactThread_ = 0;
  {
    ZMutexLock guard(lock_);
    // The threads are gone; the flag only told their merge to stop. A merge
    // the close-time flush needs (the table list at its limit) must run to
    // its end, or every later session would be refused its flush.
    stopRequested_.store(0);
    if (open_ && !sticky_) {
      if (imm_ != nullptr) ZLevelDBEngine::RunFlush(this);
      if (!sticky_ && mem_->count != 0 && ZLevelDBEngine::SwitchMemtable(this)) ZLevelDBEngine::RunFlush(this);
    }
    if (open_ && tables_ != nullptr) ZLevelDBEngine::ManifestWrite(this);
    wal_.Close();
    // Logs opened for flushes that were refused and never written to hold
    // nothing; the manifest names an older one, whose writes the next open
    // replays. Left in place, each refused session would add one.
    if (open_) ZLevelDBEngine::DeleteEmptyLogsAfter(this, logNumber_);
    ZSSTableList::ReleaseAll(tables_);
    tables_ = nullptr;
    ZFree(snapshots_);
    snapshots_ = nullptr;
    snapshotCount_ = 0;
    ZBlockCache::Destroy(cache_);
    cache_ = nullptr;
    if (lockHandle_ != -1) {
      UnlockFileHandle(lockHandle_);
      CloseFileHandle(lockHandle_);
      lockHandle_ = -1;
    }
    if (registered_) {
      RegistryRemove(dir_);
      registered_ = 0;
    }
    memA_.Clear();
    memB_.Clear();
    mem_ = &memA_;
    imm_ = nullptr;
    open_ = 0;
    sticky_ = 0;
    compactionWanted_ = 0;
    lastError_ = ZString("");
    bgError_ = ZString("");
  }
}

bool ZLevelDB::Write(ZByteArray& key, const uint8_t* value, uint32_t valueLen, uint8_t type) {
  ZMutexLock guard(lock_);
  if (!ZLevelDBEngine::MakeRoomForWrite(this)) return false;
  if (type == kLsmTypeValue) puts_++;
  else deletes_++;
  uint64_t seq = lastSequence_ + 1;
  uint32_t keyLen = (uint32_t)key.Size();
  MemEntry* e = MemEntry::Create(key.Data(), keyLen, value, valueLen, type, seq);
  if (e == nullptr) return Fail("OOM mem entry");
  // The payload goes to the log in pieces (head, key, value), without an
  // encoded copy of its own.
  uint8_t head[kWalSingleHeader];
  EncodeWalHead(head, keyLen, valueLen, type, seq);
  lastSequence_ = seq;
  const uint8_t* parts[3] = {head, key.Data(), value};
  uint32_t lengths[3] = {kWalSingleHeader, keyLen, value != nullptr ? valueLen : 0};
  if (!wal_.AppendParts(parts, lengths, 3)) {
    MemEntry::Free(e);
    return Fail("wal append");
  }
  if (sync_ && !wal_.Sync()) {
    // After a failed flush to disk the kernel may have dropped the written
    // pages: nothing more may be acknowledged on this log.
    sticky_ = 1;
    MemEntry::Free(e);
    return Fail("wal sync");
  }
  if (!mem_->Insert(e)) {
    MemEntry::Free(e);
    return Fail("memtree insert (dup seq?)");
  }
  return true;
}

bool ZLevelDB::Put(ZByteArray key, ZByteArray value) {
  if (!open_) return Fail("not open");
  if (key.Size() == 0) return Fail("empty key");
  return Write(key, value.Data(), (uint32_t)value.Size(), kLsmTypeValue);
}

bool ZLevelDB::Delete(ZByteArray key) {
  if (!open_) return Fail("not open");
  if (key.Size() == 0) return false;
  return Write(key, nullptr, 0, kLsmTypeDeletion);
}

bool ZLevelDB::PutString(ZString key, ZString value) {
  ZByteArray k(key.Data(), key.Length());
  ZByteArray v(value.Data(), value.Length());
  if (k.Size() != key.Length() || v.Size() != value.Length()) return Fail("OOM");
  return Put(static_cast<ZByteArray&&>(k), static_cast<ZByteArray&&>(v));
}

bool ZLevelDB::DeleteString(ZString key) {
  ZByteArray k(key.Data(), key.Length());
  if (k.Size() != key.Length()) return Fail("OOM");
  return Delete(static_cast<ZByteArray&&>(k));
}

bool ZLevelDB::Get(ZByteArray key, ZByteArray* value, const uint64_t* snapshot) {
  if (!open_ || value == nullptr || key.Size() == 0) return false;
  ZMutexLock guard(lock_);
  readFailed_ = 0;
  readLackedHandles_ = 0;
  gets_++;
  uint64_t readSeq = snapshot ? *snapshot : ~0ull;
  const uint8_t* k = key.Data();
  uint32_t kLen = (uint32_t)key.Size();
  MemEntry* e = mem_->Get(k, kLen, readSeq);
  if (e == nullptr && imm_ != nullptr) e = imm_->Get(k, kLen, readSeq);
  if (e != nullptr) {
    if (e->type == kLsmTypeDeletion) return false;
    if (e->valueLen == 0) {
      *value = ZByteArray();
      return true;
    }
    *value = ZByteArray(e->Value(), (int)e->valueLen);
    return (uint32_t)value->Size() == e->valueLen;
  }
  for (uint32_t i = 0; tables_ != nullptr && i < tables_->count; i++) {
    ZSSTable* t = tables_->items[i];
    uint8_t type = 0;
    int r = TableGet(dir_, cache_, t, k, kLen, readSeq, &type, value);
    if (r == kTableGetFound) return type != kLsmTypeDeletion;
    if (r == kTableGetError || r == kTableGetNoHandle) {
      // An older table may hold an outdated version: answering from it would
      // resurrect overwritten or deleted data, so the lookup stops here.
      readFailed_ = 1;
      readLackedHandles_ = r == kTableGetNoHandle ? 1 : 0;
      lastError_ = r == kTableGetNoHandle ? LsmOpenFilesLimitText(t->number) : LsmUnreadableTableText(t->number);
      return false;
    }
  }
  return false;
}

bool ZLevelDB::Flush() {
  if (!open_) return false;
  ZMutexLock guard(lock_);
  return ZLevelDBEngine::FlushAndWait(this, true);
}

bool ZLevelDB::CompactRange(const char* begin, int beginLen, const char* end, int endLen) {
  if (!open_ || beginLen < 0 || endLen < 0) return false;
  if ((begin == nullptr && beginLen != 0) || (end == nullptr && endLen != 0)) return false;
  if (begin != nullptr && end != nullptr &&
      LsmKeyCompare((const uint8_t*)begin, (uint32_t)beginLen, (const uint8_t*)end, (uint32_t)endLen) > 0) {
    return false;
  }
  ZMutexLock guard(lock_);
  if ((mem_->count != 0 || imm_ != nullptr) && !ZLevelDBEngine::FlushAndWait(this, false)) return false;
  while (compacting_) changed_.Wait(ZCondVar::kInfinite);
  ZString error;
  bool ok = ZLevelDBEngine::CompactTables(this, (const uint8_t*)begin, (uint32_t)beginLen, (const uint8_t*)end,
                                          (uint32_t)endLen, ZLevelDBEngine::kCompactRange, &error);
  if (!ok && !error.IsEmpty()) lastError_ = error;
  return ok;
}

ZLevelDBIterator* ZLevelDB::NewIterator() {
  if (!open_) return nullptr;
  ZMutexLock guard(lock_);
  iteratorsCreated_++;
  return new (std::nothrow) ZLevelDBIterator(this, ~0ull);
}

int ZLevelDB::NumFilesAtLevel(int level) {
  if (level < 0) return 0;
  ZMutexLock guard(lock_);
  int n = 0;
  for (uint32_t i = 0; tables_ != nullptr && i < tables_->count; i++) {
    if (tables_->items[i]->level == (uint32_t)level) n++;
  }
  return n;
}

uint32_t ZLevelDB::NumTables() {
  ZMutexLock guard(lock_);
  return tables_ ? tables_->count : 0;
}

}  // namespace zulvar
