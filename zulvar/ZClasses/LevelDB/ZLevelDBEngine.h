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
  // Fills the counters and the table list from the manifest; *found tells
  // whether there was one (without, the store is fresh or a crash left it
  // before its first manifest). False for a manifest that cannot be read,
  // with *why naming it when its damage is known.
  static bool ManifestLoad(ZLevelDB* s, bool* found, ZString* why);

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
  // Deletes the empty logs numbered above number (the manifest's log, which
  // stays whatever it holds). Only at close, when no log is being written.
  static void DeleteEmptyLogsAfter(ZLevelDB* s, uint64_t number);
  // Before anything is written into dir: without a manifest, dir is a store
  // only when it holds nothing but what a store writes before its first
  // manifest (LOCK, MANIFEST.tmp, young logs and their torn tails). Tables
  // beside no manifest, or any other file, are refused with *why, and the
  // folder is left exactly as it is.
  static bool CheckYoungFolder(const ZString& dir, ZString* why);
  // After the manifest loaded: raises the file counter past every numbered
  // file of the folder, so no new file takes the number of a leftover, and
  // checks that the folder agrees with the manifest (every named table is
  // there; the log it names, or a newer one, is there whenever an older one
  // is). A disagreement is damage or a partial copy: refused (*why), and the
  // open then deletes nothing.
  static bool CheckFolder(ZLevelDB* s, bool manifestFound, ZString* why);
  // After the manifest loaded, the folder agreed with it and the logs were
  // replayed: deletes the tables the manifest does not name, the logs below
  // its log number and a stale MANIFEST.tmp, all left by a crash. Nothing
  // else is touched, and nothing at all while a named table does not read
  // back whole (its header, footer and index).
  static void RemoveObsoleteFiles(ZLevelDB* s);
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
    kCompactAll = 1,  // levels 0 and 1 merged whole
    kCompactRange = 2,  // the tables overlapping [begin, end]
  };
  static bool CompactTables(ZLevelDB* s, const uint8_t* begin, uint32_t beginLen, const uint8_t* end,
                            uint32_t endLen, int kind, ZString* error);
  // CompactTables over the whole store (kind kCompactLevel0 or kCompactAll);
  // when it finds a table it cannot read, merges around that table instead.
  static bool CompactAroundDamage(ZLevelDB* s, int kind, ZString* error);
  static bool SelectLevel0Merge(ZLevelDB* s, uint8_t* selected, uint32_t* picked, bool* move);
  static bool MoveToLevel1(ZLevelDB* s, const uint8_t* selected, ZString* error);
  // The size past which a merge ends its output table at the next key and
  // starts another, so that every table stays within the format's offsets.
  static uint64_t MergeTableBytes();

  // Calls the test crash hook, when one is set.
  static void CrashPoint(const char* point);
};

// Test hooks. The crash hook (null in use) is called at named points of an
// open, a flush and a merge, so that a test's child process can stop itself
// exactly there. The merge-table size (0 = the default) makes a merge start a
// new output table sooner, so that splitting is seen without gigabytes.
struct ZLevelDBTestHooks {
  static void SetCrashHook(void (*hook)(const char* point));
  static void SetMergeTableBytes(uint64_t bytes);
};

struct ZReplayContext {
  ZLevelDB* store;
  uint8_t failed;
};

}  // namespace zulvar
