// ZLevelDB: an LSM key-value store that owns one directory while it is open.
// Keys and values are byte strings; keys are ordered by unsigned bytes, a
// shorter key that is a prefix of a longer one first. Writes go to a
// write-ahead log and an in-memory tree; a background thread turns a full tree
// into a sorted table file; compaction merges tables; the manifest names the
// live tables; reads consult the memory tree, then the tables, newest first.
//
// Every public operation takes the store lock; the background thread is the
// only other thread that enters the object. Iterators step without the lock
// and must be destroyed before the store is closed.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/LevelDB/ZBlockCache.h"
#include "ZClasses/LevelDB/ZMemEntry.h"
#include "ZClasses/LevelDB/ZRecordLog.h"
#include "ZClasses/LevelDB/ZSSTableList.h"
#include "ZClasses/System/ZEvent.h"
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

  // Opens (creating when allowed) the store in dir, replaying its log. An open
  // object is closed first. False with LastError() set.
  bool Open(const char* dir, const ZLevelDBOptions* options);
  // Flushes the memtable, writes the manifest, stops the background thread
  // and releases the directory. Idempotent; clears LastError().
  void Close();

  bool Put(ZByteArray key, ZByteArray value);
  bool PutString(ZString key, ZString value);
  bool Delete(ZByteArray key);
  bool DeleteString(ZString key);
  // True when found. snapshot (may be null) limits the versions seen. When a
  // table cannot be read, the answer is false and LastReadFailed() is true,
  // with LastError() naming the table, so a damaged table never silently
  // yields an older value.
  bool Get(ZByteArray key, ZByteArray* value, const uint64_t* snapshot);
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

  const ZString& LastError() const { return lastError_; }
  bool LastReadFailed() const { return readFailed_ != 0; }
  bool IsOpen() const { return open_ != 0; }

 private:
  friend struct ZLevelDBEngine;
  friend class ZLevelDBIterator;

  bool Write(ZByteArray& key, const uint8_t* value, uint32_t valueLen, uint8_t type);
  // Sets the last-error text and answers false.
  bool Fail(const char* text);
  void AppendStats(ZString* out, const ZBlockCache::Stats& cs);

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
  ZString lastError_;
  ZMemtable mem_;
  ZRecordLog wal_;
  uint64_t logNumber_;
  ZSSTableList* tables_;
  uint64_t nextFileNumber_;
  uint64_t lastSequence_;
  ZMutex lock_;
  int32_t lockHandle_;
  uint8_t registered_;
  uint64_t* snapshots_;  // held snapshot sequences; nothing adds to it
  uint32_t snapshotCount_;
  std::atomic<int32_t> flushRequested_;
  std::atomic<int32_t> stopRequested_;
  std::atomic<int32_t> running_;
  ZEvent wake_;
  uint32_t threadId_;
};

}  // namespace zulvar
