// ZLevelDB: an LSM key-value store that owns one directory while it is open.
// Keys and values are byte strings; keys are ordered by unsigned bytes, a
// shorter key that is a prefix of a longer one first. Writes go to a
// write-ahead log and an in-memory tree. A full tree is set aside (it becomes
// the immutable tree) and a fresh tree and log take the writes while a
// background thread turns the set-aside tree into a sorted table file; a second
// background thread merges tables; the manifest names the live tables; reads
// consult both memory trees, then the tables, newest first.
//
// Every public operation takes the store lock. The background threads take it
// to pick their work and to commit it, and write and merge files without it,
// so a write waits only for room: a full tree while the previous one is still
// being written out, or too many level-0 tables while a merge is under way.
// Iterators step without the lock and must be destroyed before the store is
// closed.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/LevelDB/ZBlockCache.h"
#include "ZClasses/LevelDB/ZMemEntry.h"
#include "ZClasses/LevelDB/ZRecordLog.h"
#include "ZClasses/LevelDB/ZSSTableList.h"
#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZMutex.h"

namespace zulvar {

class ZLevelDBIterator;
struct ZLevelDBEngine;

struct ZLevelDBOptions {
  int64_t writeBufferSize = 0x400000;  // memtable bytes that request a flush
  int32_t level0FileTrigger = 4;  // level-0 tables that trigger a compaction
  uint32_t blockCacheSize = 0;  // bytes; 0 = no cache
  uint8_t createIfMissing = 1;
  uint8_t errorIfExists = 0;
  uint8_t sync = 0;  // flush the log to disk after every write
  int32_t compression = 0;  // 0 none, 1 Snappy, 2 LZ4
};

class ZLevelDB {
 public:
  ZLevelDB();
  ~ZLevelDB();
  ZLevelDB(const ZLevelDB&) = delete;
  ZLevelDB& operator=(const ZLevelDB&) = delete;

  // Opens (creating when allowed) the store in dir, replaying its logs. A new
  // store (or one a crash left before its first manifest) gets its manifest
  // at once; then what a crash left behind (tables the manifest does not
  // name, logs it no longer needs, MANIFEST.tmp) is deleted, unless a table
  // the manifest names does not read back whole. A folder that
  // disagrees with its manifest (a named table missing, no manifest beside
  // tables, a damaged manifest) or holds files no store writes is refused
  // with every file left as it was. Logs of sessions whose flush was refused
  // are written into a table when there is room. An open object is closed
  // first. False with LastError() set; when what failed was opening one of
  // the store's files or its folder for lack of file handles, that is not
  // damage: "open-files limit reached", with LastReadLackedHandles() set.
  bool Open(const char* dir, const ZLevelDBOptions* options);
  // Stops the background threads (a merge under way is abandoned; a table
  // being written is finished), flushes the memtables, writes the manifest
  // and releases the directory. Idempotent; clears LastError().
  void Close();

  bool Put(ZByteArray key, ZByteArray value);
  bool PutString(ZString key, ZString value);
  bool Delete(ZByteArray key);
  bool DeleteString(ZString key);
  // True when found. snapshot (may be null) limits the versions seen. When a
  // table that may hold the key cannot be read, the answer is false and
  // LastReadFailed() is true, with LastError() naming the table, so a
  // damaged table never silently yields an older value. A damaged table is
  // passed by for a key outside what its readable parts show it may hold.
  // A table that could not be opened for lack of file handles fails the
  // same way, with LastReadLackedHandles() set: that is not damage.
  bool Get(ZByteArray key, ZByteArray* value, const uint64_t* snapshot);
  // Writes the memtable out and returns once it is in a table and any merge
  // that table triggered has ended. False when a background job failed.
  bool Flush();
  // Compacts the tables overlapping [begin, end]; a null pointer is an
  // unbounded side.
  bool CompactRange(const char* begin, int beginLen, const char* end, int endLen);
  // An iterator at the newest state (allocated with new; the caller deletes
  // it before closing the store), or null.
  ZLevelDBIterator* NewIterator();
  int NumFilesAtLevel(int level);
  uint32_t NumTables();
  // True for a known property name (see the engine's documentation).
  bool GetProperty(ZString name, ZString* out);

  // True when dir is a folder holding a store: one with its manifest, or one
  // holding nothing but what a young store holds (an empty folder, or a
  // store a crash left before its first manifest), which Open recovers. A
  // young store's tables beside no manifest count too, so that Open's
  // refusal names what is missing. False, with *lackedHandles set when
  // given, when the folder could not be listed for lack of file handles:
  // whether it holds a store is then unknown.
  static bool IsStoreFolder(const char* dir, bool* lackedHandles = nullptr);

  // Why the last merge of this session that could not read a table stopped
  // ("table unreadable: NNNNNN.sst"), or empty. The store goes on around
  // the table (later merges leave it and everything older in place), so
  // writes are still acknowledged; this is what the caller tells the user.
  ZString LastMergeError();
  // The first listed table whose header does not agree with its file (cut
  // short, its counts still 0 or damaged), or that a whole read found
  // damaged this session: "table unreadable: NNNNNN.sst"; empty when every
  // table opens. Opens each table: a few small reads apiece, no data block.
  // A table that could not be opened for lack of file handles is named as
  // "open-files limit reached: NNNNNN.sst", with LastReadLackedHandles() set.
  ZString UnreadableTable();

  const ZString& LastError() const { return lastError_; }
  bool LastReadFailed() const { return readFailed_ != 0; }
  bool LastReadLackedHandles() const { return readLackedHandles_ != 0; }
  bool IsOpen() const { return open_ != 0; }

 private:
  friend struct ZLevelDBEngine;
  friend class ZLevelDBIterator;

  // After the replay, when it found the logs of sessions whose flush did not
  // happen: writes them into a table, or leaves everything as it was.
  void FoldReplayedLogs();
  bool OpenStore(const char* dir, const ZLevelDBOptions* options);
  bool Write(ZByteArray& key, const uint8_t* value, uint32_t valueLen, uint8_t type);
  // Sets the last-error text and answers false.
  bool Fail(const char* text);
  // The refusal of a store that acknowledges nothing more: the background
  // failure's text when there was one.
  bool FailSticky();
  void AppendStats(ZString* out, const ZBlockCache::Stats& cs);
  uint64_t MemtableEntries() const;
  uint64_t MemtableBytes() const;

  // Effective options.
  int64_t writeBufferSize_;
  uint32_t level0FileTrigger_;
  uint8_t sync_;
  uint32_t compression_;
  ZBlockCache* cache_;
  // Counters.
  uint64_t flushes_, compactions_, bytesFlushed_, bytesCompacted_;
  uint64_t gets_, puts_, deletes_, writeBatches_, iteratorsCreated_;
  ZString dir_;
  uint8_t open_;
  uint8_t sticky_;  // a log or background failure: nothing more is acknowledged
  uint8_t readFailed_;
  uint8_t readLackedHandles_;
  ZString lastError_;
  // Two memtables: mem_ takes writes; imm_ (null, or the other one) is full
  // and is being written to table immTable_. Its log and every older one stay
  // on disk until that table is in the manifest.
  ZMemtable memA_;
  ZMemtable memB_;
  ZMemtable* mem_;
  ZMemtable* imm_;
  uint64_t immTable_;
  ZRecordLog wal_;
  uint64_t logNumber_;  // the oldest log whose writes may be in no table (the manifest's)
  uint64_t walNumber_;  // the log that wal_ appends to
  ZSSTableList* tables_;
  uint64_t nextFileNumber_;
  uint64_t lastSequence_;
  ZMutex lock_;
  ZCondVar changed_;  // background progress, and writers waiting for room
  int32_t lockHandle_;
  uint8_t registered_;
  uint64_t* snapshots_;  // held snapshot sequences; nothing adds to it
  uint32_t snapshotCount_;
  ZString bgError_;  // why the background stopped acknowledging writes
  uint8_t flushing_;
  uint8_t compacting_;
  uint8_t manifestBusy_;  // a commit is writing the manifest
  uint8_t compactionWanted_;
  uint32_t replayedLogs_;  // how many logs the open replayed
  // A table a merge could not read (0 = none): merges then take only the
  // level-0 tables newer than it, so the store goes on without reading it.
  uint64_t damagedTable_;
  std::atomic<int32_t> stopRequested_;
  uint32_t flushThread_;
  uint32_t compactThread_;
};

}  // namespace zulvar
