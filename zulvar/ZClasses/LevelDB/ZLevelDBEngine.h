// The store's inner operations, kept apart from its public face. All of them
// run with the store lock held (the background thread bodies take it
// themselves).
#pragma once

#include <cstdint>

#include "ZClasses/LevelDB/ZLevelDB.h"

namespace zulvar {

// The manifest's table count limit; the writer enforces it so that a store
// always stays openable.
constexpr uint32_t kManifestMaxTables = 1024;

struct ZLevelDBEngine {
  // Manifest (ZManifest.cpp).
  // The manifest of the store's state as it is (when nothing else runs).
  static bool ManifestWrite(ZLevelDB* s);
  // A flush or merge commits in its manifest turn (one at a time, so the
  // table list it builds from stays current): it writes the manifest of the
  // new list and log number with the store lock dropped and, on success,
  // installs them before the turn ends.
  static void BeginManifestTurn(ZLevelDB* s);
  static void EndManifestTurn(ZLevelDB* s);
  static bool ManifestCommit(ZLevelDB* s, const ZSSTableList* list, uint64_t logNumber);
  static bool ManifestLoad(ZLevelDB* s);

  // Write-ahead replay (ZLevelDBReplay.cpp).
  static bool ApplyReplayedWrite(ZLevelDB* s, const uint8_t* key, uint32_t keyLen, const uint8_t* value,
                                 uint32_t valueLen, uint8_t type, uint64_t seq);
  static void ReplayCallback(const uint8_t* payload, uint32_t length, void* context);
  // Replays, oldest first, every log from the manifest's log number on into
  // the memtable and leaves wal_ appending to the newest (created when there
  // is none). A crash while a memtable was being written out leaves two.
  static bool ReplayLogs(ZLevelDB* s, const char** why);
  // Deletes the logs numbered below number: their writes are all in tables.
  static void DeleteLogsBefore(ZLevelDB* s, uint64_t number);
  // True when dir holds files of another store's layout (CURRENT, MANIFEST-*,
  // *.ldb), which must never be opened, replayed or truncated as ours.
  static bool HoldsForeignStore(const ZString& dir);

  // Flushes and the background threads (ZLevelDBFlush.cpp). Each job is
  // entered with the store lock held once, drops it while it writes files and
  // holds it again when it returns.
  static bool WriteMemtableTable(ZLevelDB* s, const ZMemtable* mem, uint64_t number, ZString* error);
  // Sets the full memtable aside behind a fresh log. False (the store then
  // acknowledges nothing more) when the new log cannot be created.
  static bool SwitchMemtable(ZLevelDB* s);
  // Writes the set-aside memtable to its table and commits it; a failure is
  // sticky, with its text in bgError_.
  static bool RunFlush(ZLevelDB* s);
  // Waits until the memtable may take a write, setting it aside when full.
  static bool MakeRoomForWrite(ZLevelDB* s);
  // Sets the memtable aside (when it holds anything) and waits until it is in
  // a table; then, when settle is set, until the merges it triggered ended.
  static bool FlushAndWait(ZLevelDB* s, bool settle);
  static uint32_t Level0Count(const ZLevelDB* s);
  static int64_t FlushThreadMain(void* store);
  static int64_t CompactThreadMain(void* store);
  // Merges tables (ZLevelDBCompact.cpp). The caller makes sure no other merge
  // runs; the tables are picked and the result committed under the lock, the
  // merge itself runs without it and is abandoned when the store closes.
  // False with *error set (or left empty when abandoned or unreadable).
  enum : int {
    kCompactLevel0 = 0,  // the automatic merge: level 0 and what it overlaps
    kCompactAll = 1,  // levels 0 and 1 into one table
    kCompactRange = 2,  // the tables overlapping [begin, end]
  };
  static bool CompactTables(ZLevelDB* s, const uint8_t* begin, uint32_t beginLen, const uint8_t* end,
                            uint32_t endLen, int kind, ZString* error);
  static bool SelectLevel0Merge(ZLevelDB* s, uint8_t* selected, uint32_t* picked, bool* move);
  static bool MoveToLevel1(ZLevelDB* s, const uint8_t* selected, ZString* error);
};

struct ZReplayContext {
  ZLevelDB* store;
  uint8_t failed;
};

}  // namespace zulvar
