// The connection's locks and snapshot check.
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"

#include <cstring>

#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"

namespace zulvar {

namespace {

// Tells waiting that ran out from a real failure by the error text alone, so the match must be
// exact; a null text counts as not locked. Callers turn a match into kSqlLockBusy.
bool IsLocked(const ZString& error) { return error.Data() != nullptr && strcmp(error.Data(), kSqlLockedText) == 0; }

}  // namespace

bool ZSqlConnection::Open(const char* path) {
  Close();
  if (!SqlFilePaths(path, &paths_)) return false;
  return lock_.Open(paths_.db.Data(), false);
}

int64_t ZSqlConnection::FileSize() const { return FileSizeOfHandle(lock_.Handle()); }

int ZSqlConnection::Read(int waitMs, ZString* error) {
  if (lock_.Handle() == -1) {
    *error = "the file cannot be opened";
    return kSqlLockFailed;
  }
  if (Reading()) return kSqlLockTaken;
  ZString why;
  // End leaves this state behind in WAL mode, so the journal check and the choice of mode below
  // are skipped.
  if (walMode_ && wal_.IsOpen() && lock_.Level() >= kSqlLockShared) {
    // The connection stands: a new snapshot only.
    if (wal_.BeginRead(waitMs, &why)) return kSqlLockTaken;
    if (IsLocked(why)) return kSqlLockBusy;
    *error = why;
    return kSqlLockFailed;
  }
  if (!lock_.Shared(waitMs)) return kSqlLockBusy;
  // A hot journal means the file on disk is mid-transaction: it is rolled
  // back first, as sqlite3 would.
  if (SqlRollbackHotJournal(lock_, paths_, waitMs, &why) < 0) {
    // Gives up the SHARED lock taken above, whether the result is busy or failed, so the next Read
    // runs all the steps again.
    Close();
    if (IsLocked(why)) return kSqlLockBusy;
    *error = why;
    return kSqlLockFailed;
  }
  // WAL mode: the header says so, or a log lies beside the file (sqlite3
  // then reads through it whatever the header says).
  uint8_t head[kSqlHeaderSize];
  bool walHeader = ReadFileAt(lock_.Handle(), head, kSqlHeaderSize, 0) == kSqlHeaderSize &&
                   memcmp(head, kSqlMagic, 16) == 0 && head[kSqlOffWriteVersion] == 2;
  int64_t walSize = -1;
  int w = OpenFilePath(paths_.wal.Data(), kOpenRead);
  if (w != -1) walSize = FileSizeOfHandle(w);
  CloseFileHandle(w);
  // With write version 1 in the header, a 32-byte log still selects WAL mode, while a 31-byte one
  // does not; an absent log leaves walSize at -1.
  walMode_ = walHeader || walSize >= kWalHeaderSize;
  if (!walMode_) return kSqlLockTaken;
  if (!wal_.IsOpen() && !wal_.Open(paths_, lock_.Handle(), waitMs, &why)) {
    Close();
    if (IsLocked(why)) return kSqlLockBusy;
    *error = why;
    return kSqlLockFailed;
  }
  if (!wal_.BeginRead(waitMs, &why)) {
    Close();
    if (IsLocked(why)) return kSqlLockBusy;
    *error = why;
    return kSqlLockFailed;
  }
  return kSqlLockTaken;
}

int ZSqlConnection::Write(int waitMs, bool* stale, ZString* error) {
  *stale = false;
  if (!Reading()) {
    *error = "no read transaction";
    return kSqlLockFailed;
  }
  bool walStale = false;
  if (walMode_) {
    ZString why;
    if (!wal_.BeginWrite(waitMs, &walStale, &why)) {
      if (IsLocked(why)) return kSqlLockBusy;
      *error = why;
      return kSqlLockFailed;
    }
  } else {
    if (!lock_.Writable()) {
      *error = "the database file is read-only";
      return kSqlLockFailed;
    }
    // Only one connection can hold RESERVED, so a refusal is retried for up to waitMs before it
    // counts as busy.
    if (!SqlRetryFor(waitMs, [this] { return lock_.Reserved(); })) return kSqlLockBusy;
  }
  // In WAL mode the snapshot the read mark pins must be the newest too: a
  // commit is appended after that snapshot's last frame.
  *stale = Stale() || walStale;
  // Staleness is no failure: the write lock is held even when *stale is true, so the caller must
  // look at both.
  return kSqlLockTaken;
}

void ZSqlConnection::EndWrite() {
  if (walMode_) wal_.EndWrite();
  else lock_.DownToShared();
}

void ZSqlConnection::End() {
  if (walMode_ && wal_.IsOpen() && lock_.Level() >= kSqlLockShared) {
    // The write lock goes before the read mark, the reverse of how they were taken.
    wal_.EndWrite();
    wal_.EndRead();
    return;
  }
  Close();
}

void ZSqlConnection::Close() {
  // The chain takes locks as it goes, RESERVED and then EXCLUSIVE without waiting. The first
  // refusal skips the checkpoint, and Release below drops whatever level was reached.
  if (walMode_ && wal_.IsOpen() && lock_.Writable() && lock_.Level() >= kSqlLockShared && lock_.Reserved() &&
      lock_.Exclusive(0))
    wal_.CheckpointAndRemove();
  wal_.Close();
  lock_.Release();
}

void ZSqlConnection::Remember() {
  remembered_ = true;
  rememberedWal_ = walMode_;
  // Stays false in WAL mode, which makes UnwrittenSinceRemembered refuse.
  stampSeen_ = !walMode_ && FileChangeStampOfHandle(lock_.Handle(), &seenStamp_);
  if (walMode_) {
    memcpy(seenHeader_, wal_.Snapshot(), kWalIndexHeaderSize);
    return;
  }
  seenSize_ = FileSize();
  uint8_t head[28];
  // The 4-byte counter at offset 24 ends at byte 28. A shorter file counts as 0, and Stale falls
  // back the same way, so an unchanged empty file still compares equal.
  seenCounter_ = ReadFileAt(lock_.Handle(), head, 28, 0) == 28 ? Get32(head + kSqlOffChangeCounter) : 0;
}

bool ZSqlConnection::UnwrittenSinceRemembered(ZFileChangeStamp* stamp) const {
  ZFileChangeStamp now;
  if (walMode_ || !stampSeen_ || !FileChangeStampOfHandle(lock_.Handle(), &now) || !(now == seenStamp_)) return false;
  *stamp = now;
  return true;
}

bool ZSqlConnection::SnapshotBehind() {
  if (!walMode_) return false;
  uint8_t now[kWalIndexHeaderSize];
  // A header that cannot be read counts as behind.
  return !wal_.CurrentHeader(now) || memcmp(now, wal_.Snapshot(), kWalIndexHeaderSize) != 0;
}

bool ZSqlConnection::Stale() {
  // After a change of mode the remembered fields of the other mode may be old or unset, so nothing
  // is compared.
  if (!remembered_ || rememberedWal_ != walMode_) return true;
  if (walMode_) {
    uint8_t now[kWalIndexHeaderSize];
    return !wal_.CurrentHeader(now) || memcmp(now, seenHeader_, kWalIndexHeaderSize) != 0;
  }
  uint8_t head[28];
  uint32_t counter = ReadFileAt(lock_.Handle(), head, 28, 0) == 28 ? Get32(head + kSqlOffChangeCounter) : 0;
  // Either difference is enough: a counter going from 7 to 8 at the same size is stale.
  return FileSize() != seenSize_ || counter != seenCounter_;
}

}  // namespace zulvar
