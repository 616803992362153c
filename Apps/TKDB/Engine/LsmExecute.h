// The "leveldb" branch of the execute engine and what the explore and test
// engines share with it: the options every local key-value store is opened
// with, and the statistics text.
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZClasses/LevelDB/ZLevelDB.h"
#include "ZClasses/LevelDB/ZLevelDBIterator.h"

// Write buffer 4 MiB, level-0 trigger 4, block cache 8 MiB, create when
// missing, no error when it exists, no sync, no compression.
zulvar::ZLevelDBOptions LocalStoreOptions();

// "leveldb.stats" (line-ended) and a line of table counts per level.
zulvar::ZString LsmStatsText(zulvar::ZLevelDB* store);

// A scan that stopped at a table it could not read: "LevelDB 扫描失败:
// 数据文件已损坏", with the table named in brackets when the iterator knows it;
// for a table that could not be opened for lack of file handles (no damage)
// "LevelDB 扫描失败: 打开的文件数已达上限" with "open-files limit reached:
// NNNNNN.sst" in brackets.
zulvar::ZString LsmDamagedScanText(const zulvar::ZLevelDBIterator& it);

// Before a walk over the keys that begin with prefix (all keys when it is
// empty): it ends after them, so a damaged table whose keys all lie past
// them does not fail it.
void LsmLimitToPrefix(zulvar::ZLevelDBIterator* it, const uint8_t* prefix, uint32_t len);

// "LevelDB 打开的文件数已达上限": the process had no file handle left for a
// table of the store; nothing is damaged.
extern const char kLsmHandlesLimit[];
// "LevelDB 打开的文件数已达上限 (open-files limit reached)": the store's
// folder or one of its own files could not be opened for that reason.
zulvar::ZString LsmOpenFilesLimitMessage();

// The store's last-error text, or the fallback when it has none; an open
// that lacked file handles: LsmOpenFilesLimitMessage().
zulvar::ZString LsmErrorText(const zulvar::ZLevelDB& store, const char* fallback);

// Requests on one store in this process take turns, as requests on one
// SQLite file do: the folder is held from before its open to after its close,
// and a second request waits for it (in slices, without end) rather than
// failing with "already open". At most 32 folders are held at once; a
// request beyond them waits like one whose folder is taken.
class LsmStoreTurn {
 public:
  explicit LsmStoreTurn(const zulvar::ZString& dir);
  ~LsmStoreTurn();
  LsmStoreTurn(const LsmStoreTurn&) = delete;
  LsmStoreTurn& operator=(const LsmStoreTurn&) = delete;

 private:
  int entry_;
};

// Why dir cannot be opened as an existing store without creating anything:
// missing, not a folder, or a folder holding no store; "" when it can.
// Test-connection and explore only read, so they never create a store.
zulvar::ZString LsmExistingStoreProblem(const zulvar::ZString& dir);
// Why dir cannot hold a store at all (something other than a folder is
// there); "" when it can, also when nothing is there yet.
zulvar::ZString LsmFolderProblem(const zulvar::ZString& dir);
