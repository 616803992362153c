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
// ZSQLite (ZSQLite.h) is built on it: its members keep the pager's rules
// (GetPage, Open, SaveTo, MarkState...), and the storage files' helpers
// reach the fields through ZSQLite::Pager(). Nothing above the storage
// folder sees them.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlPageOverlay.h"

namespace zulvar {

constexpr int32_t kSqlMaxWalPages = 1024;     // entries of the WAL overlay map
constexpr int32_t kSqlDefaultBusyWaitMs = 5000; // wait for other connections' locks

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

  // Tells the lazily read file whether the connection holds SHARED now, so
  // its reads take no lock of their own under the statement's (ZSqlLazyFile.h).
  // Called before each of its reads.
  void SyncLazyLock() const;

  // ---- state (the storage files read and set it; see above) ----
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
