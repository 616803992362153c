// Opening a file, and the locks the state holds on it, as sqlite3 holds
// them: a read lock while the file is read, the write lock from a change's
// start to its save, both from BEGIN to COMMIT's save or ROLLBACK.
#include <atomic>
#include <cstring>
#include <new>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"
#include "ZClasses/SQLite/Storage/ZSqlStorageIo.h"

namespace zulvar {

namespace {

// The largest file the engine holds in memory whole (its buffers are
// indexed by a signed 32-bit size); a larger one is read through the page
// cache, which a rollback-journal file with a log beside it cannot be.
constexpr int64_t kSqlMaxFileBytes = 0x7FFFFFFE;

const char* const kSqlChangedText = "another program changed the database file since it was read";
// sqlite3 answers a WAL write on a stale snapshot as busy.
const char* const kSqlStaleSnapshotText =
    "database is locked: another program changed the database file since it was read";

void LockFailure(ZString* lastError, int result, const ZString& why) {
  *lastError = result == kSqlLockBusy ? ZString(kSqlLockedText) : why;
}

std::atomic<int32_t> gDefaultBusyWaitMs{kSqlDefaultBusyWaitMs};

}  // namespace

void ZSQLite::SetDefaultBusyWait(int32_t ms) { gDefaultBusyWaitMs.store(ms < 0 ? 0 : ms); }
int32_t ZSQLite::DefaultBusyWait() { return gDefaultBusyWaitMs.load(); }

namespace {
// 0: the pager's own bound (2000 pages or 8 MiB, whichever is larger).
constexpr int64_t kDefaultCacheBytes = 0;
constexpr int64_t kDefaultRebuildBytes = int64_t{128} << 20;
}  // namespace

int64_t ZSQLite::DefaultCacheBound() { return kDefaultCacheBytes; }
int64_t ZSQLite::DefaultRebuildBound() { return kDefaultRebuildBytes; }

bool ZSQLite::Open(const char* path) {
  lastError = ZString();
  if (path == nullptr || path[0] == 0) return false;
  delete conn_;
  conn_ = new (std::nothrow) ZSqlConnection;
  if (conn_ == nullptr) {
    lastError = "out of memory";
    return false;
  }
  if (!conn_->Open(path)) {
    lastError = "the file cannot be opened";
    return false;
  }
  openedPath = ZString(path);
  ZString why;
  int r = conn_->Read(busyWaitMs, &why);
  if (r != kSqlLockTaken) {
    LockFailure(&lastError, r, why);
    conn_->End();
    return false;
  }
  bool ok = ReadLocked();
  EndLocksUnlessHeld();
  return ok;
}

bool ZSQLite::ReadLocked() {
  fileReads_++;
  // The old image's mark must not be put back over the file read now.
  ForgetFileMark();
  const ZSqlFilePaths& paths = conn_->Paths();
  ZString path = openedPath;
  delete lazy;
  lazy = nullptr;
  edits.Clear();
  savedEdits.Clear();
  image = ZByteArray();
  // Another image: what the checks found on the old one says nothing of it
  // (LoadImage, handed the image read here, does not clear them itself).
  pagesChecked = false;
  damagedPage = 0;
  walData = ZByteArray();
  walPageCount = 0;
  walSeen = false;
  walSeenSize = 0;
  walSeenHash = 0;
  bool loaded = false;
  // A file read as needed (rollback mode, or WAL mode with its log mapped)
  // starts from its first pages in `image`.
  auto loadLazy = [&]() {
    if (!LoadImage(image.Data(), image.Size())) {
      if (lazy != nullptr && lazy->failed) lastError = lazy->error;
      else lastError = "not an SQLite 3 database file, or its schema is damaged";
      return false;
    }
    savedImage = image;
    loaded = true;
    return true;
  };
  if (!conn_->WalMode() && OpenLazily(paths.db.Data(), paths.journal.Data(), paths.wal.Data()) && !loadLazy()) {
    return false;
  }
  int walLazy = loaded || !conn_->WalMode() ? 0 : OpenLazilyWal(&lastError);
  if (walLazy < 0) return false;  // the log does not match its index, or its pages cannot be read
  if (walLazy > 0 && !loadLazy()) return false;
  if (!loaded) {
    int64_t size = conn_->FileSize();
    if (size > kSqlMaxFileBytes) {
      lastError.Format("the file is %lld bytes; this engine reads a database of 2 GiB or more only in "
                       "rollback-journal mode, without a log beside it",
                       static_cast<long long>(size));
      return false;
    }
    ZByteArray bytes = StorageReadFile(paths.db.Data());
    if (bytes.Size() == 0 && !conn_->WalMode() &&
        OpenEmptyFile(path.Data(), paths.db.Data(), paths.wal.Data())) {
      conn_->Remember();
      NoteMatchesFile();
      return true;
    }
    if (bytes.Size() < kSqlHeaderSize) {
      lastError = "not an SQLite 3 database file";
      return false;
    }
    fileSeenSize = bytes.Size();
    fileSeenCounter = Get32(bytes.Data() + kSqlOffChangeCounter);
    savedJournalMode = bytes.Data()[kSqlOffWriteVersion] == 2 ? 2 : 1;
    image = static_cast<ZByteArray&&>(bytes);
    if (!LoadImage(image.Data(), image.Size())) {
      lastError = "not an SQLite 3 database file, or its schema is damaged";
      return false;
    }
    savedImage = image;
    ZByteArray wal;
    if (conn_->WalMode()) {
      // Exactly the frames of the snapshot the read mark pins.
      if (!conn_->Wal().ReadLog(&wal, &lastError)) return false;
    } else {
      wal = StorageReadFile(paths.wal.Data());
      walSeen = wal.Size() > 0;
      walSeenSize = wal.Size();
      walSeenHash = StorageHash(wal.Data(), wal.Size());
    }
    if (wal.Size() >= kWalHeaderSize) {
      if (!ApplyWal(*this, wal.Data(), wal.Size())) {
        lastError = "the write-ahead log is damaged";
        return false;
      }
      // What the file will hold once the log is checkpointed into it.
      if (walPageCount > 0 || image.Data() != savedImage.Data()) {
        ZByteArray merged;
        if (!SerializeImage(merged)) return false;
        savedImage = merged;
      }
    }
  }
  openedPath = path;
  if (textEncoding != 1) {
    // Names and texts would be compared and shown as UTF-8 bytes: tables
    // that exist would not be found. Refused rather than misread.
    lastError = textEncoding == 2 ? "the database stores its text as UTF-16le; this engine reads UTF-8 databases only"
                                  : "the database stores its text as UTF-16be; this engine reads UTF-8 databases only";
    open = false;
    return false;
  }
  conn_->Remember();
  NoteMatchesFile();
  return true;
}

void ZSQLite::EndLocksUnlessHeld() {
  if (conn_ != nullptr && !inTransaction && savepointCount == 0) conn_->End();
}

bool ZSQLite::BeginWrite() { return TakeWriteLock(true) && StartDeferredTransaction(); }

bool ZSQLite::StartDeferredTransaction() {
  if (!beginDeferred_) return true;
  beginDeferred_ = false;
  // BEGIN marked the state as it was; unless the file was read again since
  // (another program's commit, seen by this first statement), that mark
  // stands.
  if (fileReads_ == beginFileReads_) return true;
  MarkState(&transactionMark_);
  bool usable = transactionMark_.usable;
  // The image was read again only because nothing was unsaved: savepoints
  // opened since BEGIN stand for the same state, as read now.
  for (int32_t i = 0; usable && i < savepointCount; i++) {
    MarkState(&savepoints[i].mark);
    usable = savepoints[i].mark.usable;
  }
  if (usable) return true;
  inTransaction = false;
  transactionMark_ = ZSqlStateMark();
  EmptySlots(0);
  EndLocksUnlessHeld();
  lastError = "out of memory";
  return false;
}

bool ZSQLite::BeginRead() {
  if (readDepth_ > 0) {
    readDepth_++;
    return true;
  }
  if (conn_ != nullptr && !openedPath.IsEmpty() && !conn_->Reading()) {
    ZString why;
    int r = conn_->Read(busyWaitMs, &why);
    if (r != kSqlLockTaken) {
      LockFailure(&lastError, r, why);
      EndLocksUnlessHeld();
      return false;
    }
    if (conn_->Stale()) {
      // Another program committed since the image was read. With nothing
      // of ours unsaved the statement reads the file as it is now; an
      // unsaved image in memory is read as it stands, but pages still to
      // be read from the file would mix two versions of it.
      bool failed = false;
      if (changeSerial == readSerial_) failed = !ReadLocked();
      else if (lazy != nullptr) failed = true, lastError = ChangedText();
      if (failed) {
        ZString reason = lastError;
        EndLocksUnlessHeld();
        lastError = reason;
        return false;
      }
    }
  }
  if (!StartDeferredTransaction()) return false;
  readDepth_ = 1;
  return true;
}

void ZSQLite::EndRead() {
  if (readDepth_ == 0 || --readDepth_ > 0) return;
  // A transaction or savepoint keeps its lock; so does a change in
  // progress, which drops it with its save.
  if (conn_ != nullptr && !conn_->Writing()) EndLocksUnlessHeld();
}

bool ZSQLite::TakeWriteLock(bool mayReload) {
  if (conn_ == nullptr || openedPath.IsEmpty()) return true;
  if (conn_->Writing()) return true;
  // A deferred BEGIN (or first SAVEPOINT) not started yet holds nothing:
  // its first change reads the file again like any statement outside a
  // transaction.
  bool held = (inTransaction || savepointCount > 0) && !beginDeferred_;
  bool pending = changeSerial != readSerial_;
  bool stale = false;
  ZString why;
  int r = kSqlLockBusy;
  if (conn_->Reading()) {
    // Inside a read transaction. A rollback-journal writer waiting for
    // EXCLUSIVE waits for our SHARED to go: waiting for its RESERVED here
    // would only let both time out, so sqlite3 gives up at once and so do
    // we. A WAL writer waits for nobody's reads: waiting is safe there.
    r = conn_->Write(conn_->WalMode() ? busyWaitMs : 0, &stale, &why);
  } else {
    // No lock yet: read and write locks together, starting over while
    // another connection holds them, as sqlite3 retries a statement's
    // first write under its busy timeout.
    SqlRetryFor(busyWaitMs, [&] {
      r = conn_->Read(0, &why);
      if (r == kSqlLockTaken) {
        r = conn_->Write(0, &stale, &why);
        if (r == kSqlLockTaken) return true;
        conn_->End();
      }
      return r == kSqlLockFailed;
    });
  }
  if (r != kSqlLockTaken) {
    LockFailure(&lastError, r, why);
    if (!held) conn_->End();
    return false;
  }
  if (!stale) return true;
  if (mayReload && !held && !pending) {
    // Nothing of ours is unsaved: the change runs on the file as it is now.
    if (conn_->WalMode()) {
      // The read mark pins the snapshot the image was read at. Reading again
      // under it would give the same old pages, and the commit would append
      // after frames it never saw, over another program's commit: the read
      // transaction starts over on the newest snapshot first. A commit of
      // another program between the new read mark and the write lock makes
      // that snapshot old again: it starts over once more.
      conn_->End();
      r = kSqlLockBusy;
      SqlRetryFor(busyWaitMs, [&] {
        r = conn_->Read(0, &why);
        if (r == kSqlLockTaken) {
          r = conn_->Write(0, &stale, &why);
          if (r == kSqlLockTaken && !conn_->SnapshotBehind()) return true;
          if (r == kSqlLockTaken) r = kSqlLockBusy;
          conn_->End();
        }
        return r == kSqlLockFailed;
      });
      if (r != kSqlLockTaken) {
        LockFailure(&lastError, r, why);
        conn_->End();
        return false;
      }
    }
    if (ReadLocked()) return true;
    ZString reason = lastError;
    conn_->End();
    lastError = reason;
    return false;
  }
  lastError = ChangedText();
  if (held) conn_->EndWrite();
  else conn_->End();
  return false;
}

const char* ZSQLite::ChangedText() const {
  return conn_ != nullptr && conn_->WalMode() ? kSqlStaleSnapshotText : kSqlChangedText;
}

}  // namespace zulvar
