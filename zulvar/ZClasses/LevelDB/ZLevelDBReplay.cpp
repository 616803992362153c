// Rebuilding the memtable from the write-ahead logs at Open, the deletion of
// logs whose writes are all in tables, the folder's check and clean-up at
// Open (what a crash left behind), and the check that keeps the store away
// from directories of another store's layout.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/LevelDB/ZLevelDBEngine.h"
#include "ZClasses/LevelDB/ZLsmBytes.h"
#include "ZClasses/LevelDB/ZLsmFiles.h"
#include "ZClasses/LevelDB/ZSSTable.h"
#include "ZClasses/LevelDB/ZTableFormat.h"
#include "ZClasses/LevelDB/ZTableHandles.h"

namespace zulvar {

namespace {
constexpr uint32_t kBatchRecordHead = 9;  // type, u32 key length, u32 value length
constexpr uint32_t kInitialLogRoom = 16;
// Names of the first few files a refusal lists.
constexpr uint32_t kNamedInRefusal = 3;

}  // namespace

bool ZLevelDBEngine::ApplyReplayedWrite(ZLevelDB* s, const uint8_t* key, uint32_t keyLen, const uint8_t* value,
                                        uint32_t valueLen, uint8_t type, uint64_t seq) {
  if (seq > s->lastSequence_) s->lastSequence_ = seq;
  MemEntry* e = MemEntry::Create(key, keyLen, value, valueLen, type, seq);
  if (e == nullptr) return s->Fail("OOM mem entry");
  if (!s->mem_->Insert(e)) {
    MemEntry::Free(e);
    return s->Fail("memtree insert (dup seq?)");
  }
  return true;
}

void ZLevelDBEngine::ReplayCallback(const uint8_t* p, uint32_t length, void* context) {
  ZReplayContext* ctx = (ZReplayContext*)context;
  if (ctx->failed || length == 0) return;
  if (p[0] == kWalBatchTag) {
    if (length < kWalBatchHeader) return;
    uint32_t count = LsmLoad32(p + 1);
    uint64_t base = LsmLoad64(p + 5);
    if (count != 0 && base + (count - 1) < base) return;  // sequences would wrap
    // Every record is checked before any is applied: a batch is all or nothing.
    uint64_t pos = kWalBatchHeader;
    for (uint32_t i = 0; i < count; i++) {
      if (pos + kBatchRecordHead > length) return;
      uint8_t type = p[pos];
      uint32_t k = LsmLoad32(p + pos + 1);
      uint32_t v = LsmLoad32(p + pos + 5);
      if (k == 0 || (type != kLsmTypeValue && type != kLsmTypeDeletion)) return;
      if (type == kLsmTypeDeletion && v != 0) return;
      pos += kBatchRecordHead;
      if (pos + k + v > length) return;
      pos += (uint64_t)k + v;
    }
    pos = kWalBatchHeader;
    for (uint32_t i = 0; i < count; i++) {
      uint8_t type = p[pos];
      uint32_t k = LsmLoad32(p + pos + 1);
      uint32_t v = LsmLoad32(p + pos + 5);
      const uint8_t* key = p + pos + kBatchRecordHead;
      if (!ApplyReplayedWrite(ctx->store, key, k, key + k, v, type, base + i)) {
        ctx->failed = 1;
        return;
      }
      pos += kBatchRecordHead + (uint64_t)k + v;
    }
    return;
  }
  if (length < kWalSingleHeader) return;
  uint8_t type = p[0];
  uint64_t seq = LsmLoad64(p + 1);
  uint32_t k = LsmLoad32(p + 9);
  uint32_t v = LsmLoad32(p + 13);
  if ((uint64_t)kWalSingleHeader + k + v != length) return;
  const uint8_t* key = p + kWalSingleHeader;
  if (!ApplyReplayedWrite(ctx->store, key, k, key + k, v, type, seq)) ctx->failed = 1;
}

namespace {

// The numbers of the logs from `from` on, ascending, in a list that grows as
// needed: however many logs refused writes or failed flushes left, each is
// replayed, so no count of them shuts the store out of its own writes.
struct LogNumbers {
  uint64_t* items = nullptr;
  uint32_t count = 0;
  uint32_t cap = 0;
  ~LogNumbers() { ZFree(items); }
  bool Insert(uint64_t number) {
    if (count == cap) {
      uint32_t n = cap ? cap * 2 : kInitialLogRoom;
      if (n <= cap) return false;
      uint64_t* p = (uint64_t*)ZAlloc((size_t)n * sizeof(uint64_t));
      if (p == nullptr) return false;
      if (count != 0) std::memcpy(p, items, (size_t)count * sizeof(uint64_t));
      ZFree(items);
      items = p;
      cap = n;
    }
    uint32_t at = count++;
    for (; at > 0 && items[at - 1] > number; at--) items[at] = items[at - 1];
    items[at] = number;
    return true;
  }
};

}  // namespace

bool ZLevelDBEngine::ReplayLogs(ZLevelDB* s, const char** why) {
  // The logs to replay: from the manifest's on (every one when there is no
  // manifest yet), ascending. More than two means sessions whose flush could
  // not complete (a full disk, a crash); Open folds them into a table.
  LogNumbers logs;
  void* listing = ZTableHandles::OpenListing(s->dir_.Data());
  if (listing != nullptr) {
    ZOsDirEntry e;
    while (NextDirListing(listing, &e)) {
      uint64_t number = LsmFileNumberOf(e.name, "log");
      if (number == 0 || e.isDirectory || number < s->logNumber_) continue;
      if (!logs.Insert(number)) {
        CloseDirListing(listing);
        *why = "OOM log list";
        return false;
      }
    }
    CloseDirListing(listing);
  }
  if (logs.count == 0 && !logs.Insert(s->logNumber_ != 0 ? s->logNumber_ : s->nextFileNumber_++)) {
    *why = "OOM log list";
    return false;
  }
  const uint64_t* numbers = logs.items;
  const uint32_t count = logs.count;
  s->replayedLogs_ = count;
  if (s->logNumber_ == 0) s->logNumber_ = numbers[0];
  for (uint32_t i = 0; i < count; i++) {
    if (numbers[i] >= s->nextFileNumber_) s->nextFileNumber_ = numbers[i] + 1;
  }

  ZReplayContext ctx{s, 0};
  for (uint32_t i = 0; i + 1 < count; i++) {
    // An older log is only read; a tear in it ends its records, the next log
    // goes on with later sequences.
    ZRecordLog older;
    ZString path = LsmNumberedPath(s->dir_, numbers[i], "log");
    if (!older.Open(path.Data(), false)) {
      *why = "WAL open failed";
      return false;
    }
    int n = older.Replay(ReplayCallback, &ctx);
    older.Discard();
    if (n < 0 || ctx.failed) {
      *why = "WAL replay failed";
      return false;
    }
  }
  s->walNumber_ = numbers[count - 1];
  ZString logPath = LsmNumberedPath(s->dir_, s->walNumber_, "log");
  if (!s->wal_.Open(logPath.Data(), false)) {
    *why = "WAL open failed";
    return false;
  }
  SyncPath(s->dir_.Data());  // a newly created log's directory entry is durable
  CrashPoint("open.log");
  int n = s->wal_.Replay(ReplayCallback, &ctx);
  if (n < 0 || ctx.failed) {
    *why = "WAL replay failed";
    return false;
  }
  // Records appended behind a damaged frame would never be replayed, so the
  // log is cut there (its cut-off bytes kept beside it) before any new write.
  if (s->wal_.TornOffset() >= 0) {
    if (!s->wal_.TruncateTail()) {
      *why = "WAL truncate failed";
      return false;
    }
    SyncPath(s->dir_.Data());
  }
  return true;
}

namespace {

// Calls use(number, path) for each log of the folder (a file named as the
// store names its logs).
template <class Use>
void ForEachLog(const ZString& dir, Use&& use) {
  void* listing = ZTableHandles::OpenListing(dir.Data());
  if (listing == nullptr) return;
  ZOsDirEntry e;
  while (NextDirListing(listing, &e)) {
    uint64_t n = LsmFileNumberOf(e.name, "log");
    if (n == 0 || e.isDirectory) continue;
    use(n, LsmNumberedPath(dir, n, "log"));
  }
  CloseDirListing(listing);
}

// "<what> (000012.sst, 000014.sst, ...)": the refusal text with the first few
// names it is about.
void AppendNames(ZString* text, const ZString& names, uint32_t count) {
  text->AppendCStr(" (");
  text->Append(names);
  if (count > kNamedInRefusal) text->AppendCStr(", ...");
  text->AppendCStr(")");
}

void NoteName(ZString* names, uint32_t* count, const char* name) {
  if (*count < kNamedInRefusal) {
    if (*count != 0) names->AppendCStr(", ");
    names->AppendCStr(name);
  }
  (*count)++;
}

}  // namespace

void ZLevelDBEngine::DeleteLogsBefore(ZLevelDB* s, uint64_t number) {
  ForEachLog(s->dir_, [&](uint64_t n, const ZString& path) {
    if (n < number) DeleteFilePath(path.Data());
  });
}

void ZLevelDBEngine::DeleteEmptyLogsAfter(ZLevelDB* s, uint64_t number) {
  ForEachLog(s->dir_, [&](uint64_t n, const ZString& path) {
    ZFileStat st;
    if (n > number && StatPath(path.Data(), &st) && !st.isDirectory && st.size == 0) DeleteFilePath(path.Data());
  });
}

bool ZLevelDBEngine::CheckYoungFolder(const ZString& dir, ZString* why) {
  ZString manifest = LsmJoinPath(dir, "/MANIFEST");
  ZFileStat st;
  if (StatPath(manifest.Data(), &st)) return true;  // loaded (and checked) after the lock
  void* listing = ZTableHandles::OpenListing(dir.Data());
  if (listing == nullptr) return true;
  ZString tables;
  uint32_t tableCount = 0;
  ZString foreign;
  uint32_t foreignCount = 0;
  ZOsDirEntry e;
  while (NextDirListing(listing, &e)) {
    if (e.isDirectory || !LsmIsYoungStoreFileName(e.name)) NoteName(&foreign, &foreignCount, e.name);
    else if (LsmFileNumberOf(e.name, "sst") != 0) NoteName(&tables, &tableCount, e.name);
  }
  CloseDirListing(listing);
  if (foreignCount != 0) {
    // Not a store, nor one a crash left before its first manifest: a user's
    // folder, which is never written into.
    *why = ZString("dir holds files that are not a store's");
    AppendNames(why, foreign, foreignCount);
    return false;
  }
  if (tableCount != 0) {
    // The open writes the manifest before the first table can exist, so a
    // table without one means the manifest was lost (a partial copy, a
    // deletion): what the tables hold is described nowhere, and guessing
    // would either drop them or bring back what they superseded.
    *why = ZString("manifest missing beside its tables, nothing was changed");
    AppendNames(why, tables, tableCount);
    return false;
  }
  return true;
}

bool ZLevelDBEngine::CheckFolder(ZLevelDB* s, bool manifestFound, ZString* why) {
  void* listing = ZTableHandles::OpenListing(s->dir_.Data());
  if (listing == nullptr) return true;
  bool anyLog = false;
  bool namedLog = false;
  ZString missing;
  uint32_t missingCount = 0;
  uint32_t present = 0;
  uint32_t named = s->tables_ != nullptr ? s->tables_->count : 0;
  uint8_t* seen = named != 0 ? (uint8_t*)ZAlloc(named) : nullptr;
  if (named != 0 && seen == nullptr) {
    CloseDirListing(listing);
    *why = ZString("OOM folder check");
    return false;
  }
  if (seen != nullptr) std::memset(seen, 0, named);
  ZOsDirEntry e;
  while (NextDirListing(listing, &e)) {
    if (e.isDirectory) continue;
    uint64_t log = LsmFileNumberOf(e.name, "log");
    uint64_t table = LsmFileNumberOf(e.name, "sst");
    uint64_t number = log != 0 ? log : table;
    if (number == 0) continue;
    if (number >= s->nextFileNumber_) s->nextFileNumber_ = number + 1;
    if (log != 0) anyLog = true;
    if (log != 0 && log == s->logNumber_) namedLog = true;
    for (uint32_t i = 0; table != 0 && i < named; i++) {
      if (!seen[i] && s->tables_->items[i]->number == table) {
        seen[i] = 1;
        present++;
      }
    }
  }
  CloseDirListing(listing);
  for (uint32_t i = 0; present != named && i < named; i++) {
    if (seen[i]) continue;
    char name[32];
    int n = LsmFormatDecimal(name, s->tables_->items[i]->number, 6);
    std::memcpy(name + n, ".sst", 5);
    NoteName(&missing, &missingCount, name);
  }
  ZFree(seen);
  if (missingCount != 0) {
    // A partial copy, a table renamed or removed, or a damaged number: the
    // data of the missing table is nowhere else, and the tables the manifest
    // does not name may be exactly where it went. Nothing is deleted.
    *why = ZString("manifest names missing tables, nothing was changed");
    AppendNames(why, missing, missingCount);
    return false;
  }
  // The log the manifest names stays until a later manifest names a newer
  // one; logs beside it are a crash's leftovers (older) or a switch's
  // (newer). Without it, the number is wrong or the manifest is older than
  // the folder (put back, or copied apart from the files): the other logs
  // may hold the only copy of acknowledged writes, and the tables the
  // manifest does not name those of flushes it never saw. Only a folder
  // with no log at all gets the named log anew.
  if (manifestFound && s->logNumber_ != 0 && anyLog && !namedLog) {
    *why = ZString("manifest log number names no log, nothing was changed");
    return false;
  }
  return true;
}

namespace {

// What RemoveObsoleteFiles would delete of the entry: its path, or empty.
ZString ObsoletePath(const ZString& dir, const ZSSTableList* tables, uint64_t logNumber, const ZOsDirEntry& e) {
  if (e.isDirectory) return ZString("");
  if (std::strcmp(e.name, "MANIFEST.tmp") == 0) {
    // Only a manifest write makes it, under the lock this open holds; the
    // rename that commits it never happened.
    return LsmJoinPath(dir, "/MANIFEST.tmp");
  }
  if (uint64_t table = LsmFileNumberOf(e.name, "sst")) {
    // A table counts from the commit that names it: any other is a flush's
    // or a merge's output that never committed (its data is still in the
    // logs or the merged tables) or a merged table not yet deleted.
    for (uint32_t i = 0; i < tables->count; i++) {
      if (tables->items[i]->number == table) return ZString("");
    }
    return LsmNumberedPath(dir, table, "sst");
  }
  // Below the manifest's log number every write is in a table; the rest
  // were just replayed and stay until a flush commits their writes.
  uint64_t log = LsmFileNumberOf(e.name, "log");
  if (log != 0 && log < logNumber) return LsmNumberedPath(dir, log, "log");
  return ZString("");
}

// True when the table's header, footer and index read back whole. Checked
// on a record of its own, so no table of the list holds a handle for it.
bool TableReadsWhole(const ZString& dir, uint64_t number) {
  ZSSTable* t = ZSSTable::Create(number, 0);
  if (t == nullptr) return false;
  bool whole = ZSSTable::Open(dir, t) == kTableOpenOk && t->blockCount != 0 && t->fileSize >= (int64_t)kTableMinSize && EnsureTableIndex(t);
  ZSSTable::Release(t);
  return whole;
}

}  // namespace

void ZLevelDBEngine::RemoveObsoleteFiles(ZLevelDB* s) {
  void* listing = ZTableHandles::OpenListing(s->dir_.Data());
  if (listing == nullptr) return;
  bool any = false;
  ZOsDirEntry e;
  while (!any && NextDirListing(listing, &e)) any = !ObsoletePath(s->dir_, s->tables_, s->logNumber_, e).IsEmpty();
  CloseDirListing(listing);
  if (!any) return;
  // The leftovers go only when the tables that replace them are whole. A
  // named table cut short (a copy taken while it was being written, a sync
  // tool that stopped) may be exactly what the merged tables and the old
  // logs still hold; they stay, and reads of the damaged table say so.
  for (uint32_t i = 0; i < s->tables_->count; i++) {
    if (!TableReadsWhole(s->dir_, s->tables_->items[i]->number)) return;
  }
  listing = ZTableHandles::OpenListing(s->dir_.Data());
  if (listing == nullptr) return;
  while (NextDirListing(listing, &e)) {
    ZString path = ObsoletePath(s->dir_, s->tables_, s->logNumber_, e);
    if (!path.IsEmpty()) DeleteFilePath(path.Data());
  }
  CloseDirListing(listing);
}

bool ZLevelDBEngine::HoldsForeignStore(const ZString& dir) {
  void* listing = ZTableHandles::OpenListing(dir.Data());
  if (listing == nullptr) return false;
  bool foreign = false;
  ZOsDirEntry e;
  while (!foreign && NextDirListing(listing, &e)) {
    const char* name = e.name;
    size_t n = std::strlen(name);
    if (std::strcmp(name, "CURRENT") == 0) foreign = true;
    else if (n > 9 && std::memcmp(name, "MANIFEST-", 9) == 0) foreign = true;
    else if (n > 4 && std::strcmp(name + n - 4, ".ldb") == 0) foreign = true;
  }
  CloseDirListing(listing);
  return foreign;
}

}  // namespace zulvar
