// ZSqlLazyFile: the pages of a database file read when first needed, kept
// in a page cache of bounded size, so that opening a large file reads the
// header and the schema, a statement reads the pages it walks, and memory
// stays within the bound whatever the file's size.
//
// A statement reads under the SHARED lock its state holds from its first
// page to its last row (the owner says so with SetOwnerHoldsShared), so no
// other program commits meanwhile. A read outside one (a change's checks)
// takes SHARED itself for its span. Either way a read goes on only while
// the file is still the one that was opened: the same size and header
// change counter (sqlite3 advances the counter with every change of a
// rollback-journal database; that is how its own readers know their cache
// is stale) and no hot journal beside it. The state drops this file and
// opens it again when another program committed between two statements; a
// change seen inside one fails the read rather than mix new pages with old.
// A file in WAL mode is read this way too, under the connection's read
// mark: the pages its snapshot's log frames hold are read from the "-wal"
// file (SetLog), the rest from the database file. No stamp is checked
// there (the change counter says nothing in WAL mode); the read mark keeps
// every frame and page of the snapshot where it is.
//
// Cached pages are clean copies of the file's bytes; when the cache is full
// the least recently used page nobody holds is dropped (it can be read
// again). A page stays while anyone holds its buffer (a walk holds the
// pages on its path), while it is among the last few handed out (callers
// of a plain pointer use it before their next few reads), and while
// eviction is suspended (a row edit, whose pointers live for its whole
// run). Past those, the cache grows beyond the bound rather than free a
// page still in use, and shrinks back once they let go.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZSqlFileLock;

// The cache bound new states start with: 2000 pages or 8 MiB, whichever is
// larger (0 here), unless set otherwise.
constexpr int64_t kSqlDefaultCacheBytes = 0;
constexpr int64_t kSqlCacheMinBytes = 8 << 20;
constexpr int32_t kSqlCacheMinPages = 2000;

class ZSqlLazyFile {
 public:
  ZSqlLazyFile() = default;
  ~ZSqlLazyFile();
  ZSqlLazyFile(const ZSqlLazyFile&) = delete;
  ZSqlLazyFile& operator=(const ZSqlLazyFile&) = delete;

  // Opens its own descriptor of the file of `size` bytes (whole pages
  // count) with a cache of about `cacheBytes` (0: the default bound; at
  // least a few pages). False when it fails.
  bool Open(const char* dbPath, const char* journalPath, int64_t size, int32_t pageSize, int64_t cacheBytes);
  // A token standing for the image this file is (a state whose image is
  // this array reads its pages here); it holds no page.
  const ZByteArray& Buffer() const { return token_; }
  // Whole pages of the file.
  int32_t Pages() const { return pages_; }
  // Page n (1-based), read when not cached. `size` and `counter`: what the
  // file must still be. Null when the page lies outside the file or the
  // read fails. `hold` (when given) shares the page's buffer, keeping the
  // bytes valid for as long as it does; without it the pointer is valid
  // until a few more pages were asked for.
  const uint8_t* Page(int32_t page, int64_t size, uint32_t counter, int waitMs, ZByteArray* hold = nullptr);
  // The whole file into `out`, cached pages as they are (a rebuild needs
  // every page at once). False when it is too large or a read fails.
  bool ReadAll(ZByteArray& out, int64_t size, uint32_t counter, int waitMs);
  // Page n is in the cache.
  bool Holds(int32_t page) const;
  // Drops page n from the cache (the file's copy was rewritten).
  void Forget(int32_t page);
  // While suspended (nested), no page is dropped.
  void Suspend() { suspended_++; }
  void Resume();
  // Bytes of the pages cached now, and the most there were at once.
  int64_t CachedBytes() const { return static_cast<int64_t>(used_) * pageSize_; }
  int64_t PeakBytes() const { return peakBytes_; }
  // The bound in bytes.
  int64_t BoundBytes() const { return static_cast<int64_t>(bound_) * pageSize_; }
  // The file's pages [first, first + count) into `out`, which is resized to
  // hold them, without entering them in the cache: a check that reads every
  // page once must not fill the cache with them. Same conditions as
  // Page; false when the pages lie outside the file or the read fails.
  bool ReadAside(int32_t first, int32_t count, ZByteArray& out, int64_t size, uint32_t counter, int waitMs);
  // The owner holds SHARED on the file through its own descriptor: reads
  // take no lock of their own (asking for SHARED again would queue behind a
  // writer's PENDING that waits for the owner's SHARED to go).
  void SetOwnerHoldsShared(bool held) { ownerShared_ = held; }
  // WAL mode: `framePages[i]` is the page frame i + 1 of the log holds
  // (frames 1..frames of the pinned snapshot, the newest copy of a page
  // wins), and the snapshot has `snapshotPages` pages. False when the log
  // cannot be opened or the map not built.
  bool SetLog(const char* walPath, const uint32_t* framePages, uint32_t frames, int32_t snapshotPages);
  // After our own commit of `count` frames starting at `firstFrame` (1: the
  // log started over, every older frame is in the database file), the
  // snapshot has `snapshotPages` pages. The cache's copies of those pages
  // are dropped.
  bool NoteCommit(const int32_t* pages, int32_t count, uint32_t firstFrame, int32_t snapshotPages);
  // Whether the owner's read mark lets frames be read from the log (a
  // mark on READ 0 reads the database file alone: every frame is in it).
  void SetLogUsable(bool usable) { logUsable_ = usable; }
  bool WalMode() const { return walMode_; }
  // Set when a read found the file changed or unreadable: why.
  bool failed = false;
  ZString error;

 private:
  // Reads pages [first, first + count) not cached yet into the cache.
  bool ReadRun(int32_t first, int32_t count, int64_t size, uint32_t counter, int waitMs);
  // Takes the SHARED lock and checks that the file is still the one opened;
  // false (failed, error set, lock released) when not.
  bool Admit(int64_t size, uint32_t counter, int waitMs);
  bool Fail(const char* why);
  // The log offset of page n's newest frame, -1 when the page is read
  // from the database file.
  int64_t LogOffset(int32_t page) const;
  bool MapPut(int32_t page, uint32_t frame);
  // Pages [first, first + count) into `out`: the database file's part
  // (what it holds of them; the rest zero), then the log's frames over it.
  bool ReadMixed(uint8_t* out, int32_t first, int32_t count);
  // The slot of a page, -1 when not cached.
  int32_t Find(int32_t page) const;
  // A slot for a new page: a free one, a dropped page's, or a new one.
  int32_t TakeSlot();
  bool Evictable(int32_t slot) const;
  void Unlink(int32_t slot);  // out of the recency list
  void LinkFront(int32_t slot);
  void HashInsert(int32_t page, int32_t slot);
  void HashErase(int32_t page);
  bool Grow();
  void Trim();  // back down to the bound where pages let go

  ZSqlFileLock* lock_ = nullptr;
  ZString path_;
  ZString journal_;
  int32_t pageSize_ = 0;
  int32_t pages_ = 0;
  ZByteArray token_;
  int32_t bound_ = 0;        // pages the cache keeps when it may
  int32_t capacity_ = 0;     // slots allocated
  int32_t used_ = 0;         // slots holding a page
  int32_t freeHint_ = 0;     // where to look for a free slot first
  int32_t* slotPage_ = nullptr;  // page of each slot, 0 when free
  ZByteArray* slotData_ = nullptr;
  int32_t* prev_ = nullptr;  // recency list, most recent first
  int32_t* next_ = nullptr;
  int32_t head_ = -1, tail_ = -1;
  int32_t* table_ = nullptr;  // page -> slot + 1, open addressing
  int32_t tableSize_ = 0;     // a power of two above twice the capacity
  // The last kRecent pages handed out stay: each slot notes when its page
  // was last handed out (a count of hand-outs).
  static constexpr uint64_t kRecent = 16;
  uint64_t* handedAt_ = nullptr;
  uint64_t handouts_ = kRecent;
  int32_t suspended_ = 0;
  bool ownerShared_ = false;
  bool walMode_ = false;
  bool logUsable_ = false;
  int log_ = -1;              // the "-wal" file's descriptor
  ZString logPath_;
  ZByteArray mapPages_;       // ascending page numbers mapped to frames
  ZByteArray mapFrames_;      // and each one's newest frame
  int32_t mapCount_ = 0;
  int64_t peakBytes_ = 0;
  ZByteArray targets_;        // a read of several pages: their buffers
  ZByteArray slots_;          // and their slots
  int32_t last_ = -2;         // the page read last
  int32_t streak_ = 0;        // misses one page after another
};

}  // namespace zulvar
