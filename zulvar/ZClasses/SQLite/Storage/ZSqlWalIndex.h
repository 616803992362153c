// sqlite3's WAL protocol: the wal-index in the "-shm" file, its locks and
// read marks, and the appending of a commit to the "-wal" file, so that the
// engine reads and writes a WAL database while other programs use it.
//
// The "-shm" file (docs/formats/sqlite-wal.md has it byte by byte) starts
// with two copies of a 48-byte index header (the last committed frame
// `mxFrame`, the database size, the salts and running checksum of the log)
// and the checkpoint record (frames already copied into the database file,
// five read marks). Then come 32 KiB regions, each a table of the page
// number of every frame and a hash table over those numbers. Its bytes are
// in the host's byte order; sqlite3 maps the file into memory, we read and
// write it with positional I/O, which the kernel keeps coherent with the
// mapping.
//
// Locks are byte-range locks on the "-shm" file: bytes 120 (WRITE), 121
// (CHECKPOINT), 122 (RECOVER), 123..127 (READ 0..4) and 128 (the "dead-man
// switch": every connection holds it shared; the one that gets it exclusive
// knows it is alone and sets the index up from the log). A reader holds one
// READ lock shared for as long as it reads; the read mark under it says how
// far into the log its snapshot goes, so no checkpoint copies past it and
// nobody restarts the log under it. A writer holds WRITE.
//
// A ZSqlWal is one connection's view; it is opened while the caller holds
// SHARED on the database file (so no closing connection deletes the log
// and index meanwhile) and closed before that lock goes.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

struct ZSqlFilePaths;

constexpr int32_t kWalIndexHeaderSize = 48;

// The published WAL checksum over whole 8-byte steps (a shorter tail is
// ignored), words read big-endian or little-endian as the log's magic says;
// s0/s1 in and out.
void WalChecksum(bool bigEndian, const uint8_t* bytes, int32_t length, uint32_t* s0, uint32_t* s1);

class ZSqlWal {
 public:
  ZSqlWal() = default;
  ~ZSqlWal();
  ZSqlWal(const ZSqlWal&) = delete;
  ZSqlWal& operator=(const ZSqlWal&) = delete;

  // Opens (or creates beside the database, with its mode) the "-shm" file
  // and joins the connections using it. `dbHandle` is the database file's
  // descriptor (for the mode of new files). False with *error set: the
  // index cannot be opened for writing, or the lock wait ran out.
  bool Open(const ZSqlFilePaths& paths, int dbHandle, int waitMs, ZString* error);
  void Close();
  bool IsOpen() const { return shm_ != -1; }

  // Pins a snapshot: a valid index header (setting the index up from the
  // log first when nobody has), and a read mark held shared. False with
  // *error ("database is locked" when the wait ran out).
  bool BeginRead(int waitMs, ZString* error);
  void EndRead();
  bool Reading() const { return readLock_ >= 0; }
  // The snapshot's index header (48 bytes) and its fields.
  const uint8_t* Snapshot() const { return snap_; }
  uint32_t MaxFrame() const;
  uint32_t SnapshotPages() const;
  // The snapshot reads the log (false: every page is in the database file).
  bool UsesLog() const { return readLock_ > 0; }
  // The log's header and frames 1..MaxFrame, as the snapshot sees them;
  // empty when the snapshot uses no log. False when the log is shorter than
  // the index says or its header does not match the index.
  bool ReadLog(ZByteArray* out, ZString* error);
  // The page number of each frame 1..MaxFrame (u32 each, host order), as
  // the index lists them; empty when the snapshot uses no log. Checks what
  // can be checked without reading every frame: the log is long enough,
  // of the index's generation (salts), and its last frame is the commit
  // whose running checksum the index holds. False with *error otherwise.
  bool FramePages(ZByteArray* out, ZString* error);
  // The log's path.
  const ZString& LogPath() const { return walPath_; }

  // Takes the WRITE lock (waiting up to waitMs). *stale: the index moved on
  // since the snapshot (another connection committed), so a change made on
  // the snapshot would lose that commit.
  bool BeginWrite(int waitMs, bool* stale, ZString* error);
  void EndWrite();
  // The index header as it stands now (false: none valid).
  bool CurrentHeader(uint8_t* out) { return shm_ != -1 && ReadHeader(out); }
  bool Writing() const { return writing_; }

  // Appends one transaction to the log: each listed page (ascending, from
  // pageOf) as a frame, the last one marked as the commit with the
  // database's new size in pages; syncs the log; then enters the frames in
  // the index and publishes the new header. Needs the WRITE lock and a
  // current snapshot; the snapshot becomes the new header. False with
  // *error: nothing the other connections see has changed, and none of the
  // commit's frames is left in the log (synced), so no later open, crash or
  // not, recovers a commit that was refused. Should even that fail, *error
  // says so.
  bool Commit(const uint8_t* (*pageOf)(void* context, int32_t page), void* context, const int32_t* pages,
              int32_t count, uint32_t dbPages, int32_t pageSize, ZString* error);
  // After a commit (WRITE still held), once the log holds 1000 frames or
  // more: copies its frames into the database file as far as every other
  // reader's mark allows, without waiting for any lock (a passive
  // checkpoint). Ends this connection's own read transaction first. The
  // next commit that finds every frame copied starts the log over.
  // Best effort: whatever stops it leaves the frames in the log.
  void Checkpoint(int32_t pageSize);
  // What sqlite3's last connection does when it closes: with EXCLUSIVE on
  // the database file held by the caller (so no other connection exists),
  // every committed frame is copied into the file, the file cut to the
  // database size and synced, then the log and the index are deleted.
  // Best effort: whatever stops it leaves the log for the next connection.
  void CheckpointAndRemove();
  // Both checkpoints and the recovery that sets the index up from the log
  // read it a bounded window of frames at a time, never whole. The most
  // bytes of log one of them held at once since the last reset
  // (process-wide).
  static int64_t LogWindowHighestBytes();
  static void ResetLogWindowHighest();
  // Tests: while set, every write of the index's page tables fails, as on
  // a disk too full for the index to grow (process-wide).
  static void FailIndexWritesForTest(bool fail);

 private:
  bool ReadHeader(uint8_t* out);  // a valid, consistent header copy
  bool Recover(int waitMs, ZString* error);
  bool WriteHeader(const uint8_t* header);
  // Takes a failed commit's frames out of the log: cut back to `keep`
  // bytes and synced. False when that could not be made durable.
  bool WithdrawFrames(int64_t keep);

  ZString walPath_;
  ZString shmPath_;
  int shm_ = -1;
  int log_ = -1;
  int dbHandle_ = -1;
  int readLock_ = -1;
  bool writing_ = false;
  uint8_t snap_[kWalIndexHeaderSize] = {};
};

}  // namespace zulvar
