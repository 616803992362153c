// The store's inner operations, kept apart from its public face. All of them
// run with the store lock held (the background thread body takes it itself).
#pragma once

#include <cstdint>

#include "ZClasses/LevelDB/ZLevelDB.h"

namespace zulvar {

// The manifest's table count limit; the writer enforces it so that a store
// always stays openable.
constexpr uint32_t kManifestMaxTables = 1024;

struct ZLevelDBEngine {
  // Manifest (ZManifest.cpp).
  static bool ManifestWrite(ZLevelDB* s);
  static bool ManifestLoad(ZLevelDB* s);

  // Write-ahead replay (ZLevelDBReplay.cpp).
  static bool ApplyReplayedWrite(ZLevelDB* s, const uint8_t* key, uint32_t keyLen, const uint8_t* value,
                                 uint32_t valueLen, uint8_t type, uint64_t seq);
  static void ReplayCallback(const uint8_t* payload, uint32_t length, void* context);
  // True when dir holds files of another store's layout (CURRENT, MANIFEST-*,
  // *.ldb), which must never be opened, replayed or truncated as ours.
  static bool HoldsForeignStore(const ZString& dir);

  // Flush, background thread, compaction (ZLevelDBFlush.cpp, ZLevelDBCompact.cpp).
  static bool WriteMemtableTable(ZLevelDB* s, uint64_t number);
  static bool FlushMemtable(ZLevelDB* s);
  static int64_t BackgroundThreadMain(void* store);
  static bool CompactTables(ZLevelDB* s, const uint8_t* begin, uint32_t beginLen, const uint8_t* end,
                            uint32_t endLen, bool ranged);
};

struct ZReplayContext {
  ZLevelDB* store;
  uint8_t failed;
};

}  // namespace zulvar
