/*
 * Keeps a fixed, process-wide table of passed checks, which noting, lookup and forgetting each
 * reach only under one mutex.
 */
#include "ZClasses/SQLite/Storage/ZSqlCheckedFiles.h"

#include "ZClasses/System/ZMutex.h"

namespace zulvar {

namespace {

constexpr int kKept = 32;

struct Checked {
  ZFileChangeStamp stamp;
  uint32_t counter = 0;
  uint64_t noted = 0;  // when it was noted, for replacing the oldest
  bool used = false;
};

ZMutex gLock;
Checked gFiles[kKept];
uint64_t gClock = 0;

}  // namespace

void SqlNoteCheckedFile(const ZFileChangeStamp& stamp, uint32_t counter) {
  ZMutexLock hold(gLock);
  Checked* slot = &gFiles[0];
  for (Checked& c : gFiles) {
    // Identity alone is compared, so a file whose size or times moved overwrites its old entry
    // instead of taking a second slot.
    if (c.used && c.stamp.device == stamp.device && c.stamp.inode == stamp.inode) {
      slot = &c;
      break;
    }
    // A free slot beats a used one; among used entries noted 5, 3 and 9, the 3 goes.
    if (!c.used || (slot->used && c.noted < slot->noted)) slot = &c;
  }
  slot->stamp = stamp;
  slot->counter = counter;
  slot->noted = ++gClock;
  slot->used = true;
}

bool SqlFileWasChecked(const ZFileChangeStamp& stamp, uint32_t counter) {
  ZMutexLock hold(gLock);
  for (const Checked& c : gFiles)
    if (c.used && c.stamp == stamp && c.counter == counter) return true;
  return false;
}

void SqlForgetCheckedFiles() {
  ZMutexLock hold(gLock);
  for (Checked& c : gFiles) c.used = false;
}

}  // namespace zulvar
