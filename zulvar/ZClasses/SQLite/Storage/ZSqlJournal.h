// sqlite3's locking protocol and rollback journal, so that the engine can
// read and write a database file that other programs use at the same time.
//
// Locks: the byte-range locks sqlite3 takes on the lock-byte page of the
// database file (PENDING at 0x40000000, RESERVED at +1, the SHARED range of
// 510 bytes at +2). A reader holds SHARED; a writer adds RESERVED, then
// PENDING (no new readers), then turns the SHARED range exclusive once the
// last reader has gone. The locks are open-file locks (ZPlatformFileLock.h):
// they meet sqlite3's per-process locks in other programs, and two states of
// this process on one file lock each other out as two programs would.
//
// Save: ZSqlJournaledSave writes a new image over the file in place. The
// original bytes of every page it will overwrite (or cut away) go to the
// "-journal" file first, in sqlite3's format, synced; then the pages are
// written, the file cut to its new size and synced, and the journal deleted
// (the commit point). A crash before that leaves a hot journal that sqlite3,
// or the engine's next open, rolls back. The file keeps its inode, links,
// mode and owner.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The file names one database uses. sqlite3 follows symbolic links before
// it names its journal, so a linked database's journal lies beside the file
// the link points to; these names do the same.
struct ZSqlFilePaths {
  ZString db;
  ZString journal;
  ZString wal;
  ZString shm;
};
// False for an empty path. A path that does not exist (yet) is used as given.
bool SqlFilePaths(const char* path, ZSqlFilePaths* out);

enum : int {
  kSqlLockNone = 0,
  kSqlLockShared = 1,
  kSqlLockReserved = 2,
  kSqlLockExclusive = 4,
};

// One open descriptor of a database file and the sqlite3 lock held through
// it. The destructor drops the lock and closes the file.
class ZSqlFileLock {
 public:
  ZSqlFileLock() = default;
  ~ZSqlFileLock();
  ZSqlFileLock(const ZSqlFileLock&) = delete;
  ZSqlFileLock& operator=(const ZSqlFileLock&) = delete;

  // Opens the file for reading and writing, or only for reading when
  // writing is not allowed (such a descriptor takes no RESERVED lock). With
  // `create` a missing file is created (empty).
  bool Open(const char* path, bool create);
  int Handle() const { return handle_; }
  bool Writable() const { return writable_; }
  int Level() const { return level_; }
  // Each waits up to waitMs (0: not at all) for other holders to let go.
  bool Shared(int waitMs);
  bool Reserved();
  // PENDING, then the SHARED range exclusive; false (back at RESERVED) when
  // readers stay longer than waitMs.
  bool Exclusive(int waitMs);
  // Back to SHARED from a writer's level.
  void DownToShared();
  void Release();
  // Another connection holds RESERVED or more: it is writing, so a journal
  // beside the file is its own and not hot.
  bool WriterElsewhere() const;

 private:
  int handle_ = -1;
  bool writable_ = false;
  int level_ = kSqlLockNone;
};

// The text of the lock refusal.
extern const char* const kSqlLockedText;

// Calls attempt(context) until it returns true or waitMs have passed on
// the monotonic clock (0: one try), sleeping a few milliseconds between
// tries as sqlite3's busy handler does.
bool SqlRetryForRaw(int waitMs, bool (*attempt)(void*), void* context);
template <typename F>
bool SqlRetryFor(int waitMs, F attempt) {
  return SqlRetryForRaw(waitMs, [](void* c) { return (*static_cast<F*>(c))(); }, &attempt);
}

// Rolls a hot journal back into the file, as sqlite3 does before it reads:
// with SHARED held, a journal that starts with the magic while no other
// connection holds RESERVED is taken to EXCLUSIVE, played back (pages whose
// checksum fails end it), the file cut to its original size and synced, and
// the journal deleted; the lock is back at SHARED afterwards.
// 0: no hot journal; 1: rolled back; -1: failed (*error says why; the file
// is as it was and the journal stays for the next attempt).
int SqlRollbackHotJournal(ZSqlFileLock& lock, const ZSqlFilePaths& paths, int waitMs, ZString* error);

// The records of a rollback journal's bytes, as sqlite3 plays them back:
// each header in turn (the next at the sector boundary after the records
// it counts), each record handed to `sink` (page number, its bytes) until a
// record is cut short, numbers page 0 or fails its checksum. Pages beyond
// the original size are skipped. *origPages (-1 without a valid header) and
// *pageSize come from the first header. False only when the sink refused.
typedef bool (*ZSqlJournalPageSink)(int32_t page, const uint8_t* bytes, int32_t pageSize, void* context);
bool SqlJournalRecords(const uint8_t* journal, int64_t size, int64_t* origPages, int32_t* pageSize,
                       ZSqlJournalPageSink sink, void* context);

// Writes one new database image over the file in place, under sqlite3's
// locks and behind a rollback journal.
class ZSqlJournaledSave {
 public:
  // ---- inputs
  const char* path = nullptr;
  // The caller's descriptor of the file and the lock it already holds
  // (SHARED or RESERVED, kept from its read); null: Run opens its own.
  // Run leaves it at whatever level it reached.
  ZSqlFileLock* held = nullptr;
  const ZByteArray* image = nullptr;  // the new file bytes, whole pages
  int32_t pageSize = 0;
  // The file is not cut below this many pages: past the new image's pages
  // it keeps what it holds up to there (pages past the database's end, as
  // a file grown in chunks has them), none of them compared or written.
  int32_t keepPages = 0;
  // The file's contents as last read (a WAL's committed frames merged in);
  // pages equal to it are not written. Null: every page is compared with
  // the file itself.
  const ZByteArray* reference = nullptr;
  // When set, the file must still have this size and header change counter
  // (no other program wrote it since it was read).
  bool checkStamp = false;
  int64_t stampSize = -1;
  uint32_t stampCounter = 0;
  // The "-wal" file as it was read (size 0: there was none); a log that
  // changed since holds commits the image lacks.
  int64_t walSize = 0;
  uint32_t walHash = 0;
  int busyWaitMs = 0;
  // Instead of `image` (and the comparison with `reference`): the new file
  // page by page, pageOf(pageContext, n) for n in 1..pageTotal, and the
  // pages that differ from the file as read, ascending; no other page is
  // read, compared or written. Only without a "-wal" file.
  const uint8_t* (*pageOf)(void* context, int32_t page) = nullptr;
  void* pageContext = nullptr;
  int32_t pageTotal = 0;
  const int32_t* changedPages = nullptr;
  int32_t changedCount = 0;

  // ---- results
  ZString error;           // why Run failed
  int32_t pagesWritten = 0;

  // True when the file holds the image (or already did: nothing written).
  bool Run();
};

}  // namespace zulvar
