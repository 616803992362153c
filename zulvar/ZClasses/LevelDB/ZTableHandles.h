// The open file handles of table files, one process-wide bounded set.
//
// A store may hold more tables than the process may hold open files (a
// thousand small tables under a desktop limit of 1024, or a hundred under a
// limit of 64), so a table's handle is not kept for the table's whole life:
// the set keeps at most half the process's open-files limit (its soft
// limit, read at every open) of them open, closes the least recently used
// one that nobody is reading through when it needs room, and reopens a
// closed table when it is read again. An open that the system refuses for
// lack of handles (EMFILE, ENFILE: the process's other files count too)
// closes further unused handles and tries again; only when none is left to
// close is the table reported as not opened for lack of handles, which is
// never damage.
//
// Every read of a table's file happens through a pin: while a ZTablePin
// lives, the table's handle stays open and stays the same. Pins are held
// only for the reads themselves (a lookup, a block, a merge window), never
// across a walk, so iterators and merges over any number of tables need no
// more than a handle or two each at a time.
//
// Lock order: the store lock, then the set's lock (a leaf; nothing is
// locked inside it).
#pragma once

#include <cstdint>

namespace zulvar {

struct ZSSTable;

struct ZTableHandles {
  // The most handles the set keeps open now: half the soft open-files
  // limit, within [kMinOpen, kMaxOpen] (kMaxOpen without a limit).
  static constexpr uint32_t kMinOpen = 8;
  static constexpr uint32_t kMaxOpen = 4096;
  static uint32_t Capacity();
  // The handle of t's file, opened (through t->path) when it is closed, and
  // pinned: it stays open until the matching Unpin. -1 when it cannot be
  // opened; *lacked then tells whether that was for lack of handles.
  static int32_t Pin(ZSSTable* t, bool* lacked);
  static void Unpin(ZSSTable* t);
  // Closes t's handle, when open, and forgets t (its record is going away,
  // or its file is to be deleted). No pin may be held.
  static void Forget(ZSSTable* t);
  // How many handles the set holds open.
  static uint32_t OpenCount();
  // An open of one of the store's own other files (a new table, a log, the
  // manifest, LOCK) or of its folder's listing, as OpenFilePath and
  // OpenDirListing, that makes room as a table's open does: the idle table
  // handles the set keeps are the process's to use, so when the system
  // lacks handles the least recently used unpinned one is closed and the
  // open tried again until none is left to close. LastOpenLackedHandles()
  // then tells about the last try.
  static int32_t OpenFile(const char* path, int flags);
  static void* OpenListing(const char* dir);
  // Test hook: a capacity of its own instead of the limit's half (0 = the
  // limit's).
  static void SetCapacityForTest(uint32_t capacity);
};

// Keeps a table's handle open for its scope.
class ZTablePin {
 public:
  explicit ZTablePin(ZSSTable* t);
  ~ZTablePin();
  ZTablePin(const ZTablePin&) = delete;
  ZTablePin& operator=(const ZTablePin&) = delete;

  // -1 when the file could not be opened.
  int32_t Handle() const { return handle_; }
  bool LackedHandles() const { return lacked_; }

 private:
  ZSSTable* table_;
  // Set by the pin itself, so it is assigned in the constructor's body:
  // a default initialiser here would run after the pin and wipe what it
  // told.
  bool lacked_;
  int32_t handle_;
};

}  // namespace zulvar
