// The engine's connection to a database file as other programs see it: the
// descriptor, sqlite3's lock levels on the file, and in WAL mode the
// wal-index connection with its read mark and WRITE lock.
//
// A read transaction (Read) is what sqlite3 holds while it reads: SHARED on
// the file (a hot journal rolled back first), and in WAL mode also a read
// mark pinning the snapshot. A write transaction (Write) adds RESERVED, or
// in WAL mode the WRITE lock. End drops everything. The connection also
// remembers the snapshot the engine's image was read at (Remember) and
// tells whether the file has moved on since (Stale): in rollback-journal
// mode by the file's size and header change counter, in WAL mode by the
// wal-index header.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/SQLite/Storage/ZSqlJournal.h"
#include "ZClasses/SQLite/Storage/ZSqlWalIndex.h"

namespace zulvar {

// Results of the lock steps.
enum : int { kSqlLockBusy = 0, kSqlLockTaken = 1, kSqlLockFailed = -1 };

class ZSqlConnection {
 public:
  ZSqlConnection() = default;
  ~ZSqlConnection() { Close(); }
  ZSqlConnection(const ZSqlConnection&) = delete;
  ZSqlConnection& operator=(const ZSqlConnection&) = delete;
  // Opens the file (read-write, else read-only). False: it cannot be opened.
  bool Open(const char* path);
  const ZSqlFilePaths& Paths() const { return paths_; }
  ZSqlFileLock& FileLock() { return lock_; }
  int64_t FileSize() const;

  // SHARED (and a WAL read mark), waiting up to waitMs. kSqlLockFailed
  // with *error for what waiting cannot mend.
  int Read(int waitMs, ZString* error);
  bool Reading() const { return walMode_ ? wal_.Reading() : lock_.Level() >= kSqlLockShared; }
  // RESERVED or the WAL WRITE lock, read transaction first. *stale: the
  // file moved on since Remember.
  int Write(int waitMs, bool* stale, ZString* error);
  bool Writing() const { return wal_.IsOpen() ? wal_.Writing() : lock_.Level() >= kSqlLockReserved; }
  // Back to the read transaction alone.
  void EndWrite();
  // Ends the transaction. In WAL mode the connection itself stays, as a
  // sqlite3 connection's does while it is open: SHARED on the file and the
  // index joined. Without it a last connection closing elsewhere could
  // checkpoint, delete and re-create log and index meanwhile, and a new
  // index could repeat the header we remember while the file under it
  // changed.
  void End();
  // Drops everything. In WAL mode, when EXCLUSIVE on the file comes at once
  // (no other connection), the log is first checkpointed into the file and
  // removed with its index, as sqlite3's last connection does.
  void Close();

  // The file is read and written through its log (decided by Read).
  bool WalMode() const { return walMode_; }
  ZSqlWal& Wal() { return wal_; }
  // Notes the snapshot now held as the one the image was read at.
  void Remember();
  bool Stale();
  // WAL mode: whether another program has committed since this read
  // transaction's snapshot was taken (false in rollback mode).
  bool SnapshotBehind();
  // A rollback-journal file not written by anyone since Remember: *stamp
  // becomes its change stamp then (ZPlatformFile.h). False in WAL mode.
  bool UnwrittenSinceRemembered(ZFileChangeStamp* stamp) const;

 private:
  ZSqlFilePaths paths_;
  ZSqlFileLock lock_;
  ZSqlWal wal_;
  bool walMode_ = false;
  bool remembered_ = false;
  bool rememberedWal_ = false;
  int64_t seenSize_ = -1;
  uint32_t seenCounter_ = 0;
  ZFileChangeStamp seenStamp_;
  bool stampSeen_ = false;
  uint8_t seenHeader_[kWalIndexHeaderSize] = {};
};

}  // namespace zulvar
