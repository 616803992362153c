// ZSqlPager: the database file's pages as one engine state holds them.
//
// It owns the file (the path read, the connection with sqlite3's locks, and
// the stamps that tell whether another program changed it since), the image
// (the file's bytes in memory, or the token of a file read as needed into a
// bounded page cache, ZSqlLazyFile.h), the overlay of edited pages and the
// one saved with the file, the WAL overlay, the header fields the engine
// reads, and what a save needs. The marks of transactions and savepoints
// (ZSqlStateMark) are pictures of this state.
//
// Its operations (below, each with its contract) are installing an image
// (a new one, a file's bytes, a file read as needed, a log's overlay:
// ZSqlPagerOpen.cpp), page reads and the cache, edited pages, the change
// stamps, the marks, and the page side of a save (which pages differ from
// the file, the flat image: ZSqlPager.cpp). Its fields are private. What
// needs the schema, the transactions or a failure text as well (Open and
// ReadLocked, the locks, the journaled and WAL saves) is still ZSQLite's
// (ZSQLite.h), built on this class and the one friend that sees its fields.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlPageOverlay.h"

namespace zulvar {

constexpr int32_t kSqlMaxWalPages = 1024;     // entries of the WAL overlay map
constexpr int32_t kSqlDefaultBusyWaitMs = 5000; // wait for other connections' locks

// RestorePages' answers.
enum : int {
  kSqlRestoreFailed = -1,   // the mark is unusable: nothing or part put back
  kSqlRestoreNone = 0,      // the mark is the state as it stands: nothing to do
  kSqlRestoreClosed = 1,    // put back; the marked state had no image open
  kSqlRestoreOpen = 2,      // put back; the header counters read from page 1
  kSqlRestoreNoHeader = 3,  // put back, but its page 1 cannot be read
};

class ZSqlLazyFile;    // pages read when first needed (ZSqlLazyFile.h)
class ZSqlConnection;  // the file's descriptor and sqlite3 locks (ZSqlConnection.h)

// The state as it was at a point (before a statement, at BEGIN, at a
// savepoint), to put back. Nothing here is a copy of page bytes: the image
// is never written in place, so the mark shares it, and the overlay's pages
// are shared until the editor writes one (it copies a shared page first).
// A mark therefore costs the pages changed after it, plus a few bytes for
// each page the overlay held when it was taken.
struct ZSqlStateMark {
  ZByteArray image;
  ZSqlPageOverlay edits;
  ZByteArray walData;      // the log's overlay, shared
  ZByteArray walMap;       // its page numbers and offsets, walPageCount pairs
  int32_t walPageCount = 0;
  int32_t pageCount = 0;
  uint32_t serial = 0;
  int32_t damagedPage = 0;
  bool pagesChecked = false;
  bool open = false;
  bool usable = false;
};

class ZSqlPager {
 public:
  ZSqlPager();
  ~ZSqlPager();
  ZSqlPager(const ZSqlPager&) = delete;
  ZSqlPager& operator=(const ZSqlPager&) = delete;

  // ---- the header and the image as they stand ----
  // An image is loaded and checked.
  bool IsOpen() const { return open; }
  int32_t PageSize() const { return pageSize; }
  // The page size minus the reserved bytes at the end of each page.
  int32_t UsableSize() const { return usableSize; }
  int32_t PageCount() const { return pageCount; }
  // The pages the file holds after a save of this state (in WAL mode: the
  // size a commit records). A file read with pages past the database's end
  // (grown in chunks by another program) keeps them as they are, as sqlite3
  // does; else the file ends with the database.
  int32_t StoredPagesAfterSave() const { return storedPastEnd_ > pageCount ? storedPastEnd_ : pageCount; }
  // 1 UTF-8, 2 UTF-16le, 3 UTF-16be.
  uint8_t TextEncoding() const { return textEncoding; }
  // The header's file change counter and schema cookie as they stand.
  int32_t ChangeCounter() const { return changeCounter; }
  int32_t SchemaCookie() const { return schemaCookie; }
  // The file uses auto-vacuum (header bytes 52..55 non-zero).
  bool AutoVacuum() const { return autoVacuum; }
  // Header bytes 60..63 and 68..71, which every rebuild writes back.
  uint32_t UserVersion() const { return userVersion; }
  uint32_t ApplicationId() const { return applicationId; }
  // Pages the WAL overlay holds (0 when the log was merged or absent).
  int32_t WalPageCount() const { return walPageCount; }
  // The first damaged page any read of this image met (0 while none did).
  int32_t DamagedPage() const { return damagedPage; }
  // The freelist and page-use checks passed on this image.
  bool PagesChecked() const { return pagesChecked; }

  // ---- the image ----
  // Back to no image: the connection and its locks, the cache, the edits,
  // the log's overlay, the stamps and the header fields dropped (the
  // bounds and the busy wait kept).
  void Reset();
  // A new empty database of `size`-byte pages (a power of two in
  // 512..65536, else false, no change): page 1 holds the header and the
  // empty schema table. IsOpen() true.
  bool InstallEmpty(uint32_t size);
  // Takes a whole database image (copied, unless it is the image or the
  // token of the file read as needed this pager holds) and reads the header
  // fields from its page 1; the edits and the log's overlay are dropped.
  // False: not a database file, a bad page size or reserved space, no whole
  // page. IsOpen() stays false: the caller reads the schema, then opens.
  bool InstallImage(const uint8_t* bytes, int32_t length);
  // Open's way for a large rollback-journal file without a log: the image
  // becomes the token of a file read as needed (ZSqlLazyFile.h), its page 1
  // read. False (nothing changed): read it whole.
  bool OpenLazily(const char* dbPath, const char* journalPath, const char* walPath);
  // The same for a WAL-mode file of 1 MiB or more with its log, under the
  // read mark the connection holds: 1 when done, 0 when the file is read
  // whole instead, -1 on failure (*why says so).
  int OpenLazilyWal(ZString* why);
  // Reads the whole of a file read as needed into memory where the image or
  // the saved image is its token, before their bytes are used directly (a
  // save of a whole rebuilt image); false (*why says so) when the file
  // changed since.
  bool CompleteLazy(ZString* why);
  // The connection and its locks, taken out while the image is replaced
  // (Reset would end them with it) and handed back; null for none.
  ZSqlConnection* ReleaseConnection();
  void AdoptConnection(ZSqlConnection* conn);
  // After a new empty image for an existing file of 0 bytes at `path`: the
  // file holds nothing yet, so what is saved is compared with nothing (the
  // first change writes the whole image, a read writes nothing).
  void NoteEmptyFile(const char* path);
  // The image's bytes as held: the file's pages back to back, or the token
  // of a file read as needed (ReadsAsNeeded) (tests compare it with a file).
  const ZByteArray& Image() const;
  bool ReadsAsNeeded() const;

  // ---- page reads and the cache ----
  // The page's bytes (edits first, then the log's overlay, then the image),
  // or null outside 1..PageCount() or when it cannot be read; *dataOffset
  // (when asked) receives where its B-tree header starts: 100 on page 1, 0
  // elsewhere. A page of a file read as needed stays valid until a few more
  // pages were asked for; GetPageHeld's `hold` keeps it while it lives.
  const uint8_t* GetPage(int32_t page, int32_t* dataOffset) const;
  const uint8_t* GetPageHeld(int32_t page, int32_t* dataOffset, ZByteArray* hold) const;
  // The image is the token of the file read as needed.
  bool ImageIsLazy() const;
  // Pages of the image itself (the file's whole pages for a file read as
  // needed), the overlay not counted.
  int64_t ImagePages() const;
  // While a pin is held (nested), no cached page is dropped: for code that
  // keeps plain page pointers over many reads (a row edit).
  void PinPages() const;
  void UnpinPages() const;
  // Pages of a file read as needed, `count` from `first`, read into `out`
  // beside the cache, which keeps what it holds (the page-use check reads
  // every page once). False when the file is not read that way or the read
  // fails.
  bool ReadPagesAside(int32_t first, int32_t count, ZByteArray& out) const;
  // The page is in the cache of a file read as needed.
  bool PageCached(int32_t page) const;
  // Bytes the page cache holds now and held at most (0 for a file read
  // whole).
  int64_t CachedBytes() const;
  int64_t CachePeakBytes() const;
  // The cache's bound in bytes, applied from the next open (0: 2000 pages
  // or 8 MiB, whichever is larger).
  void SetCacheBound(int64_t bytes) { cacheBytes_ = bytes < 0 ? 0 : bytes; }
  int64_t CacheBound() const { return cacheBytes_; }
  // The least a rebuild may hold in memory, in bytes (ZSQLite.h).
  void SetRebuildBound(int64_t bytes) { rebuildBytes_ = bytes < 0 ? 0 : bytes; }
  // How long every lock is waited for, in milliseconds.
  void SetBusyWait(int32_t ms) { busyWaitMs = ms; }
  int32_t BusyWait() const { return busyWaitMs; }
  // Some lock on the file is held now.
  bool HoldsFileLock() const;

  // ---- edited pages ----
  // Edited pages held in memory (bytes) and spilled to the temporary file.
  int64_t EditedBytesInMemory() const { return edits.MemoryBytes(); }
  int32_t SpilledPages() const { return edits.SpilledCount(); }
  // The edits as they stand (a change takes a copy to put back).
  const ZSqlPageOverlay& Edits() const { return edits; }
  // The page as an edit of its own, copied from what GetPage reads the first
  // time: the bytes to change, valid until the next edit call; null when
  // the page cannot be read or copied.
  uint8_t* WritablePage(int32_t page);
  // The file grows by page PageCount() + 1, zero-filled; false (no change)
  // when it cannot be stored.
  bool AppendZeroPage();
  // Puts back the edits and page count a change took (ZSqlTreeChange), or
  // the header's counters it started from.
  void PutBackEdits(const ZSqlPageOverlay& kept, int32_t pages);
  void SetHeaderCounters(int32_t counter, int32_t cookie);
  // A change's new header counters: the change counter advances (other
  // connections read again), and the schema cookie with it for a schema
  // change (they reload the schema); both wrap as the file's 32 bits do.
  void AdvanceHeaderCounters(bool schemaChanged);
  // Installs a rebuilt image of `pages` pages in place of the image and its
  // edits, and drops the log's overlay (its pages are in the rebuild).
  void InstallRebuilt(const ZByteArray& built, int32_t pages);
  // The caller read the schema the installed page 1 holds: the image is
  // open (InstallImage, RestorePages leave it closed until then).
  void MarkOpen() { open = true; }
  // What a rebuild may hold in memory: the larger of the rebuild bound and
  // the cache bound of a file read as needed; -1 when the file is in memory
  // whole.
  int64_t RebuildBoundBytes() const;
  // Where no page pointer is held (between the rows of an edit): edited
  // pages past the cache's bound go to a temporary file (ZSqlPageOverlay.h).
  // False only when that file cannot be written (the pages stay in memory).
  bool SpillEditsIfLarge();

  // ---- change stamps ----
  // Advances with every install and every edit: equal before and after,
  // nothing changed in between.
  uint32_t ChangeSerial() const { return changeSerial; }
  void NoteChange() { changeSerial++; }
  // Something is in the image that the file does not hold.
  bool Unsaved() const { return changeSerial != readSerial_; }
  // The mark pictures the state as the file held it (read or saved then).
  bool MatchesFile(const ZSqlStateMark& mark) const { return mark.serial == readSerial_; }
  // The state is the file's as it stands (read, saved, or put back to such
  // a mark): marked as such, so that unsaved changes can be dropped again
  // (FileMark).
  void NoteMatchesFile() {
    readSerial_ = changeSerial;
    MarkState(&fileMark_);
  }
  // The state as the file held it when last read or saved; unusable while
  // none is known (nothing read yet, the file rewritten whole, out of
  // memory).
  const ZSqlStateMark& FileMark() const { return fileMark_; }
  void ForgetFileMark() { fileMark_ = ZSqlStateMark(); }
  // Advances each time the file is read into the image.
  uint32_t FileReads() const { return fileReads_; }

  // ---- marks ----
  // The pages as they stand (image, edits, the log's overlay, page count,
  // the checks' verdicts), sharing their bytes; mark->usable is false when
  // it could not be taken (out of memory).
  void MarkState(ZSqlStateMark* mark) const;
  // Puts the pages of `mark` back (kSqlRestore*): after Closed, Open and
  // NoHeader IsOpen() is false until the caller has read the schema the
  // marked page 1 holds.
  int RestorePages(const ZSqlStateMark& mark);

  // ---- the log's overlay at open ----
  // Enters the frames of a "-wal" file's bytes up to its last valid commit
  // frame over the image (a log of more pages than the overlay's map is
  // merged into the image instead). Frames of an older generation (other
  // salts, a broken checksum chain) end the log rather than refuse it.
  // False: not a log of this file, or out of memory. The caller reads the
  // schema again.
  bool ApplyLog(const uint8_t* bytes, int32_t length);

  // ---- the save's pages ----
  // The flat file bytes: every page 1..PageCount() (edits first), with the
  // page count written into the header. False when not open, past 2 GiB or
  // out of memory.
  bool SerializeImage(ZByteArray& out) const;
  // The page as the file held it when last read or saved, null when the
  // file had no such page (or it cannot be read: ReadFailed()).
  const uint8_t* SavedPage(int32_t page) const;
  // A page of the file read as needed could not be read; why, in words.
  bool ReadFailed() const;
  const ZString& ReadError() const;
  // After a save of the edits: the cache forgets the pages written
  // (`written`, `count`), the edits become the saved ones, and the stamps
  // are the file's as it now stands.
  void NoteEditsSaved(const int32_t* written, int32_t count);

  // Tells the lazily read file whether the connection holds SHARED now, so
  // its reads take no lock of their own under the statement's (ZSqlLazyFile.h).
  // Called before each of its reads.
  void SyncLazyLock() const;

 private:
  // The facade's members that still keep pager rules next to the schema's,
  // the transactions' and the failure text (Open, ReadLocked, the locks,
  // the saves).
  friend class ZSQLite;

  // ApplyLog's way for a log of more pages than the overlay's map: an image
  // of `commitSize` pages, the file's then every frame up to the last
  // commit in log order, so the newest copy wins.
  bool MergeLog(const uint8_t* w, int64_t frameSize, int64_t lastCommit, uint32_t commitSize);
  // With `stored` whole pages of the file (or of a log's snapshot) in
  // place: pageCount becomes the database's pages as its page 1 counts
  // them, and storedPastEnd_ the stored pages when some lie past that.
  void CountDatabasePages(int64_t stored);

  // The database file's bytes (pages back to back). Never written in place:
  // a change installs a new array, so snapshots may share it.
  ZByteArray image;
  // Pages row changes edited since the image was installed; GetPage reads
  // them first. A rebuild or a reload of the image drops them.
  ZSqlPageOverlay edits;
  // The edits the file held when it was last saved (over savedImage).
  ZSqlPageOverlay savedEdits;
  // A large file (rollback-journal, or WAL mode with its log) is not read
  // whole at Open: its image is this file's token, its pages read when
  // needed into a bounded cache (null otherwise).
  ZSqlLazyFile* lazy = nullptr;
  // The page cache's bound in bytes for files read that way (0: the
  // default, 2000 pages or 8 MiB, whichever is larger).
  int64_t cacheBytes_ = 0;
  // What a rebuild may hold in memory at least, in bytes (RebuildBoundBytes).
  int64_t rebuildBytes_ = 0;
  // Advances with every install and every edit: a statement tells from it
  // whether it changed anything.
  uint32_t changeSerial = 0;
  ZByteArray walData;      // copy of the "-wal" file while its overlay is active
  int32_t walPageCount = 0;
  int32_t* walPages = nullptr;    // [kSqlMaxWalPages] page numbers of the overlay
  int32_t* walOffsets = nullptr;  // [kSqlMaxWalPages] offset of each page's newest committed copy in walData
  int32_t changeCounter = 1;      // header: file change counter
  int32_t schemaCookie = 1;       // header: schema cookie
  bool open = false;              // an image is loaded and checked
  int32_t pageSize = 0;           // 512..65536, a power of two
  int32_t usableSize = 0;         // page size minus reserved bytes, >= 480
  int32_t pageCount = 0;
  // The file's (or its log snapshot's) whole pages when it holds more than
  // the database's pageCount, else 0: saves keep the file that long.
  int32_t storedPastEnd_ = 0;
  uint8_t textEncoding = 1;       // 1 UTF-8, 2 UTF-16le, 3 UTF-16be

  // Kept so that a rebuild does not lose what the file holds and a save does
  // not overwrite what it must not.
  uint32_t userVersion = 0;       // header bytes 60..63, written back by every rebuild
  uint32_t applicationId = 0;     // header bytes 68..71, written back by every rebuild
  ZString openedPath;             // the path Open read ("" for an image built in memory)
  bool walSeen = false;           // a "-wal" file of 32 bytes or more was there at Open
  int64_t walSeenSize = 0;        // its size then
  uint32_t walSeenHash = 0;       // and a checksum of its bytes then
  int64_t fileSeenSize = -1;      // size of the file at openedPath when read or last saved
  uint32_t fileSeenCounter = 0;   // and its header change counter then
  // The file's contents as read or last saved, a log's committed frames
  // merged in: a save writes only the pages that differ from it.
  ZByteArray savedImage;
  uint8_t savedJournalMode = 1;
  // The file uses auto-vacuum (header bytes 52..55 non-zero). The rebuild
  // writes no pointer-map pages, so it would turn auto-vacuum off: every
  // change of such a file is refused instead.
  bool autoVacuum = false;   // header byte 18 of the file: 1 rollback journal, 2 WAL
  // How long the engine waits for another connection's lock to go, every
  // lock alike (sqlite3's busy timeout).
  int32_t busyWaitMs = kSqlDefaultBusyWaitMs;
  // The file as other programs see it (ZSqlConnection.h): its descriptor
  // and sqlite3's locks, held from a change's start (or BEGIN) to the save
  // (or ROLLBACK); null for an image built in memory.
  ZSqlConnection* conn_ = nullptr;
  // changeSerial when the image last matched the file (read or saved).
  uint32_t readSerial_ = 0;
  // The state at that point. It shares the image and the edited pages as
  // any mark does, so it costs only the pages changed since, and only until
  // the next save marks the state anew.
  ZSqlStateMark fileMark_;
  // Statement reads open now (ZSQLite::BeginRead nests).
  int32_t readDepth_ = 0;
  // Advances each time the file is read into the image (ReadLocked).
  uint32_t fileReads_ = 0;
  // The first page a read of this image found damaged, 0 while none did.
  // An image read with a fault is never saved: every change is refused
  // while it is set. Loading another image clears it.
  int32_t damagedPage = 0;
  // The freelist and page-use checks passed on this image (EditRows runs
  // them once, before its first edit). Loading another image clears it.
  bool pagesChecked = false;
  // changeSerial when the page-use checks last passed: a mark taken at that
  // serial is the state they checked, and putting it back keeps them.
  uint32_t checkedSerial_ = 0;
};

}  // namespace zulvar
