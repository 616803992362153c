// sqlite3's locks, hot-journal rollback and the journaled in-place save.
#include "ZClasses/SQLite/Storage/ZSqlJournal.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Platform/ZPlatformFileLock.h"
#include "ZClasses/Platform/ZPlatformRandom.h"
#include "ZClasses/Platform/ZPlatformThread.h"
#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlStorageIo.h"

namespace zulvar {

const char* const kSqlLockedText = "database is locked";

bool SqlRetryForRaw(int waitMs, bool (*attempt)(void*), void* context) {
  uint64_t start = NowMonotonicMs();
  int pause = 1;
  for (;;) {
    if (attempt(context)) return true;
    uint64_t spent = NowMonotonicMs() - start;
    if (waitMs <= 0 || spent >= static_cast<uint64_t>(waitMs)) return false;
    uint64_t left = static_cast<uint64_t>(waitMs) - spent;
    SleepMs(static_cast<int>(left < static_cast<uint64_t>(pause) ? left : static_cast<uint64_t>(pause)));
    if (pause < 10) pause *= 2;
  }
}

namespace {

// The lock-byte page of the database file (never holds data: sqlite3 skips
// the page that contains these bytes).
constexpr int64_t kPendingByte = kSqlPendingByte;
constexpr int64_t kReservedByte = kPendingByte + 1;
constexpr int64_t kSharedFirst = kPendingByte + 2;
constexpr int64_t kSharedSize = 510;
// "-shm": every live WAL connection holds this byte shared; whoever gets it
// exclusive knows no WAL connection is open.
constexpr int64_t kShmDeadManByte = 128;
// The journal header fills one sector; 512 is the smallest sqlite3 accepts
// from any file system and what its own journals on such systems use.
constexpr int32_t kJournalSector = 512;

bool PowerOfTwoIn(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi && (v & (v - 1)) == 0; }

template <typename F>
bool WithWait(int waitMs, F attempt) {
  return SqlRetryFor(waitMs, attempt);
}

uint32_t PageChecksum(uint32_t nonce, const uint8_t* page, int32_t pageSize) {
  // sqlite3's journal checksum: the nonce plus every 200th byte, from the
  // end of the page backwards.
  uint32_t sum = nonce;
  for (int32_t i = pageSize - 200; i > 0; i -= 200) sum += page[i];
  return sum;
}

ZString ParentFolder(const ZString& path) {
  const char* s = path.Data();
  int cut = -1;
  for (int i = 0; i < path.Length(); i++)
    if (s[i] == '/') cut = i;
  if (cut < 0) return ZString(".");
  if (cut == 0) return ZString("/");
  return ZString(s, cut);
}

int64_t JournalHeaderAt(int64_t offset, int32_t sector) { return (offset + sector - 1) / sector * sector; }

struct PlayBackTarget {
  int handle;
  bool failed;
};

bool WriteBackPage(int32_t page, const uint8_t* bytes, int32_t pageSize, void* context) {
  PlayBackTarget* t = static_cast<PlayBackTarget*>(context);
  if (WriteFileAt(t->handle, bytes, pageSize, static_cast<int64_t>(page - 1) * pageSize) == pageSize) return true;
  t->failed = true;
  return false;
}

// Plays the journal at `journalPath` back into the file open on `handle`
// (EXCLUSIVE held), cuts the file to its original size and syncs it. The
// journal itself is left for the caller to delete.
bool PlayBack(int handle, const ZString& journalPath, ZString* error) {
  ZByteArray j = StorageReadFile(journalPath.Data());
  PlayBackTarget target{handle, false};
  int64_t origPages = -1;
  int32_t pageSize = 0;
  SqlJournalRecords(j.Data(), j.Size(), &origPages, &pageSize, WriteBackPage, &target);
  if (target.failed) {
    *error = "could not write the journal's pages back into the database file";
    return false;
  }
  if (origPages >= 0 && !SetFileSizeOfHandle(handle, origPages * pageSize)) {
    *error = "could not restore the database file's size from the journal";
    return false;
  }
  if (!SyncFileHandle(handle)) {
    *error = "could not flush the rolled-back database file";
    return false;
  }
  return true;
}

bool ReadHeaderStamp(int handle, int64_t* size, uint32_t* counter) {
  *size = FileSizeOfHandle(handle);
  *counter = 0;
  uint8_t head[kSqlHeaderSize];
  if (*size >= 28 && ReadFileAt(handle, head, 28, 0) == 28) *counter = Get32(head + kSqlOffChangeCounter);
  return *size >= 0;
}

// Buffered sequential writer of the journal.
class JournalWriter {
 public:
  explicit JournalWriter(int handle) : handle_(handle), buffer_(kChunk, false) {}
  bool Append(const uint8_t* bytes, int n) {
    while (n > 0) {
      int room = kChunk - used_;
      int take = n < room ? n : room;
      memcpy(buffer_.MutableData() + used_, bytes, static_cast<size_t>(take));
      used_ += take;
      bytes += take;
      n -= take;
      if (used_ == kChunk && !Flush()) return false;
    }
    return true;
  }
  bool Flush() {
    if (used_ == 0) return true;
    bool ok = WriteFileAt(handle_, buffer_.Data(), used_, offset_) == used_;
    offset_ += used_;
    used_ = 0;
    return ok;
  }
  bool Ready() const { return buffer_.Size() == kChunk; }

 private:
  static constexpr int kChunk = 1 << 20;
  int handle_;
  ZByteArray buffer_;
  int used_ = 0;
  int64_t offset_ = 0;
};

// Pages to write, as a growing list of page numbers.
class PageList {
 public:
  bool Add(int32_t page) {
    if (count_ * 4 + 4 > data_.Size()) {
      ZByteArray bigger(data_.Size() < 1024 ? 1024 : data_.Size() * 2, false);
      if (bigger.Size() == 0) return false;
      if (count_ > 0) memcpy(bigger.MutableData(), data_.Data(), static_cast<size_t>(count_) * 4);
      data_ = bigger;
    }
    memcpy(data_.MutableData() + count_ * 4, &page, 4);
    count_++;
    return true;
  }
  int32_t Count() const { return count_; }
  int32_t At(int32_t i) const {
    int32_t v;
    memcpy(&v, data_.Data() + i * 4, 4);
    return v;
  }

 private:
  ZByteArray data_;
  int32_t count_ = 0;
};

// Writes the listed pages, each from pageOf, consecutive pages gathered
// into one write of up to 256 pages.
bool WritePagesFrom(int handle, const uint8_t* (*pageOf)(void*, int32_t), void* context, int32_t pageSize,
                    const PageList& pages) {
  constexpr int32_t kRun = 256;
  ZByteArray run(pageSize * kRun, false);
  if (run.Size() != pageSize * kRun) return false;
  int32_t i = 0;
  while (i < pages.Count()) {
    int32_t first = pages.At(i), n = 0;
    while (i < pages.Count() && n < kRun && pages.At(i) == first + n) {
      const uint8_t* p = pageOf(context, pages.At(i));
      if (p == nullptr) return false;
      memcpy(run.MutableData() + static_cast<int64_t>(n) * pageSize, p, static_cast<size_t>(pageSize));
      n++;
      i++;
    }
    int bytes = n * pageSize;
    if (WriteFileAt(handle, run.Data(), bytes, static_cast<int64_t>(first - 1) * pageSize) != bytes) return false;
  }
  return true;
}

// Writes pages of `image` into the file, consecutive pages in one call.
bool WritePages(int handle, const uint8_t* image, int32_t pageSize, const PageList& pages) {
  int32_t i = 0;
  while (i < pages.Count()) {
    int32_t first = pages.At(i);
    int32_t last = first;
    while (i + 1 < pages.Count() && pages.At(i + 1) == last + 1 &&
           static_cast<int64_t>(last - first + 2) * pageSize < (1 << 30)) {
      i++;
      last++;
    }
    i++;
    int n = (last - first + 1) * pageSize;
    int64_t at = static_cast<int64_t>(first - 1) * pageSize;
    if (WriteFileAt(handle, image + at, n, at) != n) return false;
  }
  return true;
}

}  // namespace

bool SqlJournalRecords(const uint8_t* p, int64_t size, int64_t* origPages, int32_t* pageSize,
                       ZSqlJournalPageSink sink, void* context) {
  *origPages = -1;
  *pageSize = 0;
  if (p == nullptr || size < 0) return true;
  int64_t off = 0;
  while (off + 28 <= size && memcmp(p + off, kJournalMagic, 8) == 0) {
    uint32_t nRec = Get32(p + off + 8);
    uint32_t nonce = Get32(p + off + 12);
    uint32_t orig = Get32(p + off + 16);
    uint32_t sector = Get32(p + off + 20);
    uint32_t psize = Get32(p + off + 24);
    if (!PowerOfTwoIn(sector, 32, 65536) || !PowerOfTwoIn(psize, 512, 65536)) break;
    if (*origPages < 0) {
      *origPages = orig;
      *pageSize = static_cast<int32_t>(psize);
    } else if (static_cast<int32_t>(psize) != *pageSize) {
      break;
    }
    int64_t rec = off + sector;
    int64_t recordSize = static_cast<int64_t>(psize) + 8;
    // 0xFFFFFFFF: written without syncs, records run to the end.
    if (nRec == 0xFFFFFFFFu) nRec = static_cast<uint32_t>((size > rec ? size - rec : 0) / recordSize);
    for (uint32_t i = 0; i < nRec; i++, rec += recordSize) {
      if (rec + recordSize > size) return true;
      uint32_t pgno = Get32(p + rec);
      const uint8_t* page = p + rec + 4;
      // A torn or never-synced record ends the journal, as in sqlite3.
      if (pgno == 0 || Get32(p + rec + 4 + psize) != PageChecksum(nonce, page, static_cast<int32_t>(psize)))
        return true;
      if (static_cast<int64_t>(pgno) > *origPages) continue;
      if (!sink(static_cast<int32_t>(pgno), page, static_cast<int32_t>(psize), context)) return false;
    }
    off = JournalHeaderAt(rec, static_cast<int32_t>(sector));
  }
  return true;
}

bool SqlFilePaths(const char* path, ZSqlFilePaths* out) {
  if (path == nullptr || path[0] == 0) return false;
  char buf[4096];
  int n = ResolveLinkedPath(path, buf, static_cast<int>(sizeof buf));
  out->db = n > 0 ? ZString(buf, n) : ZString(path);
  out->journal = out->db;
  out->journal.AppendCStr("-journal");
  out->wal = out->db;
  out->wal.AppendCStr("-wal");
  out->shm = out->db;
  out->shm.AppendCStr("-shm");
  return true;
}

// ---- ZSqlFileLock

ZSqlFileLock::~ZSqlFileLock() {
  Release();
  CloseFileHandle(handle_);
}

bool ZSqlFileLock::Open(const char* path, bool create) {
  handle_ = OpenFilePath(path, kOpenReadWrite | (create ? kOpenCreate : 0));
  writable_ = handle_ != -1;
  if (handle_ == -1 && !create) handle_ = OpenFilePath(path, kOpenRead);
  return handle_ != -1;
}

bool ZSqlFileLock::Shared(int waitMs) {
  if (handle_ == -1) return false;
  if (level_ >= kSqlLockShared) return true;
  bool ok = WithWait(waitMs, [this] {
    // PENDING first: a writer waiting for readers to leave keeps new ones out.
    if (!SetFileRangeLock(handle_, kPendingByte, 1, kRangeRead)) return false;
    bool got = SetFileRangeLock(handle_, kSharedFirst, kSharedSize, kRangeRead);
    SetFileRangeLock(handle_, kPendingByte, 1, kRangeUnlock);
    return got;
  });
  if (ok) level_ = kSqlLockShared;
  return ok;
}

bool ZSqlFileLock::Reserved() {
  if (level_ >= kSqlLockReserved) return true;
  if (level_ != kSqlLockShared || !writable_) return false;
  if (!SetFileRangeLock(handle_, kReservedByte, 1, kRangeWrite)) return false;
  level_ = kSqlLockReserved;
  return true;
}

bool ZSqlFileLock::Exclusive(int waitMs) {
  if (level_ >= kSqlLockExclusive) return true;
  if (level_ != kSqlLockReserved) return false;
  if (!WithWait(waitMs, [this] { return SetFileRangeLock(handle_, kPendingByte, 1, kRangeWrite); })) return false;
  if (!WithWait(waitMs, [this] { return SetFileRangeLock(handle_, kSharedFirst, kSharedSize, kRangeWrite); })) {
    SetFileRangeLock(handle_, kPendingByte, 1, kRangeUnlock);
    return false;
  }
  level_ = kSqlLockExclusive;
  return true;
}

void ZSqlFileLock::DownToShared() {
  if (level_ <= kSqlLockShared) return;
  SetFileRangeLock(handle_, kSharedFirst, kSharedSize, kRangeRead);
  SetFileRangeLock(handle_, kPendingByte, 2, kRangeUnlock);
  level_ = kSqlLockShared;
}

void ZSqlFileLock::Release() {
  if (level_ == kSqlLockNone || handle_ == -1) return;
  SetFileRangeLock(handle_, kPendingByte, 2 + kSharedSize, kRangeUnlock);
  level_ = kSqlLockNone;
}

bool ZSqlFileLock::WriterElsewhere() const {
  return FileRangeLockConflicts(handle_, kReservedByte, 1, kRangeWrite);
}

// ---- hot journals

int SqlRollbackHotJournal(ZSqlFileLock& lock, const ZSqlFilePaths& paths, int waitMs, ZString* error) {
  if (!StorageHotJournal(paths.db.Data(), paths.journal.Data())) return 0;
  // A writer at work owns its journal; the file is still as it was.
  if (lock.WriterElsewhere()) return 0;
  if (!lock.Writable()) {
    *error = "a crashed writer's journal must be rolled back first, and the file is read-only";
    return -1;
  }
  if (!lock.Reserved() || !lock.Exclusive(waitMs)) {
    lock.DownToShared();
    *error = kSqlLockedText;
    return -1;
  }
  // Someone else may have rolled it back while we waited for the lock.
  if (StorageHotJournal(paths.db.Data(), paths.journal.Data())) {
    if (!PlayBack(lock.Handle(), paths.journal, error)) {
      lock.DownToShared();
      return -1;
    }
    StorageRemoveFile(paths.journal.Data());
  }
  lock.DownToShared();
  return 1;
}

// ---- the save

bool ZSqlJournaledSave::Run() {
  pagesWritten = 0;
  ZSqlFilePaths paths;
  bool paged = pageOf != nullptr;
  if (!SqlFilePaths(path, &paths) || pageSize < 512 ||
      (paged ? pageTotal < 1 || changedCount < 0 || (changedCount > 0 && changedPages == nullptr)
             : image == nullptr || image->Size() < pageSize || image->Size() % pageSize != 0)) {
    error = "nothing to save";
    return false;
  }
  const uint8_t* next = paged ? nullptr : image->Data();
  int32_t newPages = paged ? pageTotal : image->Size() / pageSize;
  const int32_t filePages = keepPages > newPages ? keepPages : newPages;
  const int64_t newSize = static_cast<int64_t>(filePages) * pageSize;
  ZSqlFileLock own;
  ZSqlFileLock& lock = held != nullptr ? *held : own;
  if ((held == nullptr && !lock.Open(paths.db.Data(), true)) || !lock.Writable()) {
    error = "the database file cannot be opened for writing";
    return false;
  }
  int fd = lock.Handle();
  if (!lock.Shared(busyWaitMs)) {
    error = kSqlLockedText;
    return false;
  }
  if (SqlRollbackHotJournal(lock, paths, busyWaitMs, &error) < 0) return false;
  // A live WAL connection holds the "-shm" dead-man byte; while we hold it
  // exclusive no connection can start one.
  int shm = OpenFilePath(paths.shm.Data(), kOpenReadWrite);
  struct ShmCloser {
    int h;
    ~ShmCloser() { CloseFileHandle(h); }
  } shmCloser{shm};
  if (shm != -1 && !SetFileRangeLock(shm, kShmDeadManByte, 1, kRangeWrite)) {
    error = kSqlLockedText;
    return false;
  }
  if (!lock.Reserved() || !lock.Exclusive(busyWaitMs)) {
    error = kSqlLockedText;
    return false;
  }
  // Under EXCLUSIVE nobody else writes: the file and its log must still be
  // what was read.
  int64_t fileSize = 0;
  uint32_t counter = 0;
  ReadHeaderStamp(fd, &fileSize, &counter);
  if (checkStamp && (fileSize != stampSize || counter != stampCounter)) {
    error = "another program changed the database file since it was read";
    return false;
  }
  ZByteArray wal = StorageReadFile(paths.wal.Data());
  if (wal.Size() != walSize || (wal.Size() > 0 && StorageHash(wal.Data(), wal.Size()) != walHash)) {
    error = "another program changed the database's write-ahead log since it was read";
    return false;
  }
  ZString folder = ParentFolder(paths.db);

  if (wal.Size() > 0 && paged) {
    error = "the write-ahead log cannot be checkpointed";
    return false;
  }
  if (wal.Size() > 0) {
    // First move the log's committed pages into the file, as a checkpoint
    // does. The log stays valid until the file holds them, and applying it
    // again over a file that does is harmless; only then is it removed.
    if (reference == nullptr || reference->Size() % pageSize != 0) {
      error = "the write-ahead log cannot be checkpointed";
      return false;
    }
    const uint8_t* ref = reference->Data();
    int32_t refPages = reference->Size() / pageSize;
    int32_t diskPages = static_cast<int32_t>(fileSize / pageSize);
    PageList moved;
    ZByteArray disk(pageSize);
    for (int32_t n = 1; n <= refPages; n++) {
      bool same = n <= diskPages &&
                  ReadFileAt(fd, disk.MutableData(), pageSize, static_cast<int64_t>(n - 1) * pageSize) == pageSize &&
                  memcmp(disk.Data(), ref + static_cast<int64_t>(n - 1) * pageSize, static_cast<size_t>(pageSize)) == 0;
      if (!same && !moved.Add(n)) {
        error = "out of memory";
        return false;
      }
    }
    const int32_t checkpointed = refPages > keepPages ? refPages : keepPages;
    if (!WritePages(fd, ref, pageSize, moved) ||
        !SetFileSizeOfHandle(fd, static_cast<int64_t>(checkpointed) * pageSize) || !SyncFileHandle(fd)) {
      error = "could not checkpoint the write-ahead log into the database file";
      return false;
    }
    StorageRemoveFile(paths.wal.Data());
    StorageRemoveFile(paths.shm.Data());
    SyncPath(folder.Data());
    fileSize = static_cast<int64_t>(checkpointed) * pageSize;
  }

  // Which pages change: compared with what was read, else with the file.
  int32_t origPages = static_cast<int32_t>(fileSize / pageSize);
  const uint8_t* ref = reference ? reference->Data() : nullptr;
  int32_t refPages = reference ? reference->Size() / pageSize : 0;
  PageList changed;
  ZByteArray disk(pageSize);
  for (int32_t i = 0; paged && i < changedCount; i++) {
    if (changedPages[i] < 1 || changedPages[i] > newPages || (i > 0 && changedPages[i] <= changedPages[i - 1])) {
      error = "nothing to save";
      return false;
    }
    if (!changed.Add(changedPages[i])) {
      error = "out of memory";
      return false;
    }
  }
  for (int32_t n = 1; !paged && n <= newPages; n++) {
    const uint8_t* page = next + static_cast<int64_t>(n - 1) * pageSize;
    bool same = false;
    if (n <= origPages) {
      if (ref && n <= refPages) {
        same = memcmp(page, ref + static_cast<int64_t>(n - 1) * pageSize, static_cast<size_t>(pageSize)) == 0;
      } else {
        same = ReadFileAt(fd, disk.MutableData(), pageSize, static_cast<int64_t>(n - 1) * pageSize) == pageSize &&
               memcmp(page, disk.Data(), static_cast<size_t>(pageSize)) == 0;
      }
    }
    if (!same && !changed.Add(n)) {
      error = "out of memory";
      return false;
    }
  }
  if (changed.Count() == 0 && fileSize == newSize) return true;

  // The journal: the original of every page written over or cut away.
  int jfd = CreateFileLike(paths.journal.Data(), fd);
  if (jfd == -1) {
    error = "the rollback journal cannot be created beside the database file";
    return false;
  }
  uint32_t nonce = 0;
  RandomBytes(&nonce, 4);
  int32_t records = 0;
  for (int32_t i = 0; i < changed.Count() && changed.At(i) <= origPages; i++) records++;
  if (origPages > filePages) records += origPages - filePages;
  uint8_t head[kJournalSector];
  memset(head, 0, sizeof head);  // magic zero until the records are on disk
  Put32(head + 8, static_cast<uint32_t>(records));
  Put32(head + 12, nonce);
  Put32(head + 16, static_cast<uint32_t>(origPages));
  Put32(head + 20, static_cast<uint32_t>(kJournalSector));
  Put32(head + 24, static_cast<uint32_t>(pageSize));
  bool ok = true;
  {
    JournalWriter out(jfd);
    ok = out.Ready() && out.Append(head, kJournalSector);
    uint8_t word[4];
    auto record = [&](int32_t n) {
      if (ReadFileAt(fd, disk.MutableData(), pageSize, static_cast<int64_t>(n - 1) * pageSize) != pageSize)
        return false;
      Put32(word, static_cast<uint32_t>(n));
      if (!out.Append(word, 4) || !out.Append(disk.Data(), pageSize)) return false;
      Put32(word, PageChecksum(nonce, disk.Data(), pageSize));
      return out.Append(word, 4);
    };
    for (int32_t i = 0; ok && i < changed.Count() && changed.At(i) <= origPages; i++) ok = record(changed.At(i));
    for (int32_t n = filePages + 1; ok && n <= origPages; n++) ok = record(n);
    ok = ok && out.Flush();
  }
  // Synced before the magic makes it hot, and the magic synced before the
  // file is touched: a journal is either not hot or complete.
  ok = ok && SyncFileHandle(jfd) && WriteFileAt(jfd, kJournalMagic, 8, 0) == 8 && SyncFileHandle(jfd);
  CloseFileHandle(jfd);
  if (!ok) {
    StorageRemoveFile(paths.journal.Data());
    error = "the rollback journal could not be written";
    return false;
  }
  SyncPath(folder.Data());

  ok = (paged ? WritePagesFrom(fd, pageOf, pageContext, pageSize, changed) : WritePages(fd, next, pageSize, changed)) &&
       (fileSize == newSize || SetFileSizeOfHandle(fd, newSize)) &&
       SyncFileHandle(fd);
  if (!ok) {
    // Put the file back now; should that fail too, the hot journal stays
    // and the next open (ours or sqlite3's) rolls it back.
    ZString ignored;
    if (PlayBack(fd, paths.journal, &ignored)) StorageRemoveFile(paths.journal.Data());
    error = "the database file could not be written (it was rolled back)";
    return false;
  }
  // The commit point.
  if (!StorageRemoveFile(paths.journal.Data())) {
    error = "the rollback journal could not be removed";
    return false;
  }
  pagesWritten = changed.Count();
  return true;
}

}  // namespace zulvar
