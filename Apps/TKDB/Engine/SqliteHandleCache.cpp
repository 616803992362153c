#include "TKDB/Engine/SqliteHandleCache.h"

#include <new>

#include "TKDB/Text/AppText.h"
#include "ZClasses/System/ZCondVar.h"
#include "ZClasses/System/ZMutex.h"

using zulvar::ZCondVar;
using zulvar::ZMutex;
using zulvar::ZMutexLock;
using zulvar::ZSQLite;
using zulvar::ZString;

namespace {

// Paths held by requests at one moment: two pool workers, the thread of a
// self-test and inline runs. A request that finds the table full waits like
// one whose path is taken.
constexpr int kHeldPathLimit = 32;

struct Slot {
  ZString path;
  ZSQLite* handle = nullptr;
  bool inUse = false;
};

struct Cache {
  ZMutex lock;
  ZCondVar changed;
  bool ready = false;
  Slot slots[kSqliteHandleSlots];
  ZString held[kHeldPathLimit];  // empty entries are free
};

Cache& TheCache() {
  static Cache cache;
  // Function-local statics are initialised once under the language's guard;
  // the flag below only binds the condition variable on first use.
  static bool bound = [] {
    cache.changed.Init(&cache.lock);
    cache.ready = true;
    return true;
  }();
  (void)bound;
  return cache;
}

// With the lock held.
int FindHeld(Cache& c, const ZString& path) {
  for (int i = 0; i < kHeldPathLimit; i++) {
    if (!c.held[i].IsEmpty() && StringEquals(c.held[i], path)) return i;
  }
  return -1;
}

int FreeHeldEntry(Cache& c) {
  for (int i = 0; i < kHeldPathLimit; i++) {
    if (c.held[i].IsEmpty()) return i;
  }
  return -1;
}

int FindSlot(Cache& c, const ZString& path) {
  for (int i = 0; i < kSqliteHandleSlots; i++) {
    if (c.slots[i].handle && StringEquals(c.slots[i].path, path)) return i;
  }
  return -1;
}

bool HoldsTransaction(const ZSQLite* h) { return h->InTransaction() || h->SavepointCount() >= 1; }

ZSQLite* OpenNew(const ZString& path, bool createIfMissing, ZString* openError) {
  ZSQLite* h = new (std::nothrow) ZSQLite();
  if (!h) return nullptr;
  if (h->Open(path.Data())) return h;
  if (openError) *openError = h->LastError();
  delete h;
  if (!createIfMissing) return nullptr;
  h = new (std::nothrow) ZSQLite();
  if (!h) return nullptr;
  if (h->CreateEmpty(4096) && h->SaveTo(path.Data())) return h;
  delete h;
  return nullptr;
}

}  // namespace

ZSQLite* AcquireSqliteHandle(const ZString& path, bool createIfMissing, bool* fromCache, ZString* openError) {
  if (fromCache) *fromCache = false;
  if (path.IsEmpty()) return nullptr;
  Cache& c = TheCache();
  ZSQLite* cached = nullptr;
  {
    ZMutexLock guard(c.lock);
    int entry = -1;
    // Invariant: a path is in `held` from its acquisition to its release, so
    // at most one request works on a file's contents at a time.
    while (FindHeld(c, path) >= 0 || (entry = FreeHeldEntry(c)) < 0) c.changed.Wait(kSqliteWaitSliceMs);
    c.held[entry] = path;
    int slot = FindSlot(c, path);
    if (slot >= 0) {
      c.slots[slot].inUse = true;
      cached = c.slots[slot].handle;
    }
  }
  if (cached) {
    if (fromCache) *fromCache = true;
    return cached;
  }
  ZSQLite* h = OpenNew(path, createIfMissing, openError);
  if (!h) {
    ZMutexLock guard(c.lock);
    int entry = FindHeld(c, path);
    if (entry >= 0) c.held[entry] = ZString();
    c.changed.WakeAll();
  }
  return h;
}

SqliteReleaseOutcome ReleaseSqliteHandle(const ZString& path, ZSQLite* handle, bool fromCache, bool save,
                                         ZString* saveError) {
  if (!handle) return kSqliteReleased;
  Cache& c = TheCache();
  SqliteReleaseOutcome outcome = kSqliteReleased;
  bool keep = HoldsTransaction(handle);
  // The path is still held here, so nobody else reads or writes the file
  // while it is saved. Changes made inside a transaction stay in memory
  // until it ends; a ROLLBACK then writes back the image as it was.
  if (save && !keep && !path.IsEmpty() && !handle->SaveTo(path.Data())) {
    outcome = kSqliteSaveFailed;
    if (saveError) *saveError = handle->LastError();
  }

  ZSQLite* destroy = nullptr;
  {
    ZMutexLock guard(c.lock);
    if (!keep) {
      if (fromCache) {
        int slot = FindSlot(c, path);
        if (slot >= 0 && c.slots[slot].handle == handle) {
          c.slots[slot].handle = nullptr;
          c.slots[slot].path = ZString();
          c.slots[slot].inUse = false;
        }
      }
      destroy = handle;
    } else if (fromCache) {
      int slot = FindSlot(c, path);
      if (slot >= 0) c.slots[slot].inUse = false;
    } else {
      // A new transaction takes an empty slot; it never evicts another
      // request's open transaction. With every slot taken it is refused.
      int free = -1;
      for (int i = 0; i < kSqliteHandleSlots && free < 0; i++) {
        if (!c.slots[i].handle) free = i;
      }
      if (free >= 0) {
        c.slots[free].path = path;
        c.slots[free].handle = handle;
        c.slots[free].inUse = false;
      } else {
        destroy = handle;
        outcome = kSqliteCacheFull;
      }
    }
    int entry = FindHeld(c, path);
    if (entry >= 0) c.held[entry] = ZString();
    c.changed.WakeAll();
  }
  delete destroy;
  return outcome;
}

int SqliteCachedHandleCount() {
  Cache& c = TheCache();
  ZMutexLock guard(c.lock);
  int n = 0;
  for (const Slot& s : c.slots) n += s.handle ? 1 : 0;
  return n;
}

void SqliteHandleCacheClear() {
  Cache& c = TheCache();
  ZMutexLock guard(c.lock);
  for (Slot& s : c.slots) {
    if (s.inUse) continue;
    delete s.handle;
    s.handle = nullptr;
    s.path = ZString();
  }
}
