// ZSQLite: the SQLite file engine's state for one database file.
//
// ZSQLite is the facade the statement layer and the application call. Its
// state has four owners, each a class of its own that ZSQLite is built on:
// the pager (ZSqlPager.h: the file and its stamps, the image and page cache,
// the edit, saved and WAL overlays, the header fields, the locks and the
// save, and the marks that picture it; its page reads, marks and the page
// side of a save are its own members, private state behind them), the
// schema read from page 1 with its parsed definitions (ZSqlSchemaCache.h:
// ZSqlSchema), and the open BEGIN and savepoints (ZSqlTransactions.h).
// Each walk of a B-tree carries its own cursor (ZSqlWalk.h). ZSQLite's
// members implement what needs more than one part; the helpers in the
// storage files reach a part through its accessor (Pager(), Schema(),
// Transactions()), which only they may call. Only the failure text and
// the page it names are ZSQLite's own.
//
// The database is one image: the file's bytes, page after page, in memory
// for a small file; a large file's pages are read when needed into a page
// cache of bounded size (ZSqlLazyFile.h), so memory does not follow the
// file's size. Reads
// walk the B-trees of the image in place. Row changes edit the pages that
// hold the rows (ZSqlPageEdit.cpp) into an overlay of edited pages; schema
// changes, and row changes the editor does not take, rebuild only the trees
// they touch into that overlay (ZSqlTreeRebuild.h). What that cannot do
// faithfully materialises all tables, applies the change to the rows and
// rebuilds a complete new image (ZSqlImageBuilder), which then replaces the
// old one. Transactions and savepoints are marks (ZSqlStateMark): the image
// they began on, shared, and the overlay as it was, its pages shared until
// edited, so they cost what is changed after them. Nothing is written to
// disk until the owner calls SaveTo, which writes the changed pages in place
// behind a rollback journal, or appends them to the write-ahead log of a
// file in WAL mode (docs/formats/sqlite-wal.md: the locks held meanwhile).
//
// The on-disk formats are the published SQLite 3 database file and its
// write-ahead log; docs/formats/sqlite-image.md lists what is read and what
// is written.
//
// This folder is the lower of the engine's two layers: the file, its pages,
// B-trees, records, the value order and the schema texts, and nothing of
// SQL. The statement layer above (../Sql: tokens, queries, WHERE, CHECK)
// calls down into it and never the other way: where a change must judge a
// row by an SQL expression (a CHECK constraint), the caller hands down the
// judge (ZSqlRowCheck.h). Keeping the file engine free of the SQL layer
// keeps it small enough to reason about for what matters most here, that a
// saved file is one sqlite3 reads as sound.
//
// A state has no lock: one thread at a time. No operation reports a message;
// failures are false, null or -1 and the callers word them.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlPageOverlay.h"
#include "ZClasses/SQLite/Storage/ZSqlPager.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlTransactions.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"
#include "ZClasses/SQLite/Storage/ZSqlWalIndex.h"
#include "ZClasses/SQLite/Storage/ZSqlWalk.h"

namespace zulvar {

// Limits of the engine state (the WAL overlay's: ZSqlPager.h; the
// schema's: ZSqlSchemaCache.h; savepoints: ZSqlTransactions.h).
constexpr int32_t kSqlMaxValues = 256;        // values decoded per row
constexpr int32_t kSqlMaxDepth = 64;          // B-tree levels a walk follows
constexpr int32_t kSqlDefaultPageSize = 4096; // page size of a new database

// The bounds of an index walk on its entries' first values, as
// CompareKeyValues orders them: either side may be absent (null), each
// inclusive or exclusive. The one-key form is equality: [key, key].
struct ZSqlIndexBounds {
  const ZSqlValue* low = nullptr;
  bool lowInclusive = true;
  const ZSqlValue* high = nullptr;
  bool highInclusive = true;

  ZSqlIndexBounds() = default;
  explicit ZSqlIndexBounds(const ZSqlValue* key) : low(key), high(key) {}
  ZSqlIndexBounds(const ZSqlValue* lowValue, bool lowIsInclusive, const ZSqlValue* highValue,
                  bool highIsInclusive)
      : low(lowValue), lowInclusive(lowIsInclusive), high(highValue), highInclusive(highIsInclusive) {}

  bool AboveLow(const ZSqlValue& x) const;   // not below the low bound
  bool BelowHigh(const ZSqlValue& x) const;  // not above the high bound
  bool Contains(const ZSqlValue& x) const { return AboveLow(x) && BelowHigh(x); }
  // No value lies within: low above high, or equal with either side
  // exclusive.
  bool Empty() const;
};

struct ZSqlTableRows;  // one materialised table (ZSqlTableRows.h)
struct ZSqlStoredRow;  // one of its rows
// Takes one row of a table as it is read.
typedef bool (*ZSqlStoredRowSink)(const ZSqlStoredRow& row, void* context);
class ZSqlRowCheck;    // the caller's verdict on rows before they are stored (ZSqlRowCheck.h)
class ZSqlLazyFile;    // pages read when first needed (ZSqlLazyFile.h)
class ZSqlConnection;  // the file's descriptor and sqlite3 locks (ZSqlConnection.h)
class ZSqlSchemaCache; // the parsed table definitions (ZSqlSchemaCache.h)
struct ZSqlTableDef;   // one parsed CREATE TABLE text (ZSqlSchemaText.h)
struct ZSqlIndexDef;   // one parsed CREATE INDEX text (ZSqlSchemaCache.h)
class ZSqlRowFeed;     // the rows of one multi-row change (ZSqlRowFeed.h)

// The columns a read hands over whole: flags by column position, `count`
// of them (ZSQLite::ScanTable and the lookups).
struct ZSqlReadColumns {
  const uint8_t* flags = nullptr;
  int32_t count = 0;
};

// Row changes the page editor applies (ZSQLite::EditRows).
enum : int32_t { kSqlEditInsert = 1, kSqlEditUpdate = 2, kSqlEditDelete = 3 };

// The state's parts are its private bases: each owns its fields (see its
// header), ZSQLite's members use them as their own, and the storage files'
// helpers reach each through ZSqlStateParts (ZSqlStateParts.h), which alone
// may call the private accessors Pager(), Schema() and Transactions(). None
// of it is ZSQLite's interface.
class ZSQLite : private ZSqlPager,
                private ZSqlSchema,
                private ZSqlTransactions {
 private:
  // Tests look at the raw image through this (tests/SQLite).
  friend struct ZSQLiteTestAccess;

 public:
  ZSQLite();
  ~ZSQLite();
  ZSQLite(const ZSQLite&) = delete;
  ZSQLite& operator=(const ZSQLite&) = delete;

  // ---- what the rest of the system reads of the state ----

  // The header and the image as they stand (ZSqlPager.h): an image is
  // loaded and checked, its page size, usable size (the page size minus
  // the reserved bytes at the end of each page), page count, text encoding
  // (1 UTF-8, 2 UTF-16le, 3 UTF-16be), the header's file change counter and
  // schema cookie.
  using ZSqlPager::IsOpen;
  using ZSqlPager::PageSize;
  using ZSqlPager::UsableSize;
  using ZSqlPager::PageCount;
  using ZSqlPager::TextEncoding;
  using ZSqlPager::ChangeCounter;
  using ZSqlPager::SchemaCookie;
  // Entries of the schema cache (GetSchemaEntry reads them).
  int32_t SchemaCount() const { return schemaCount; }
  // The schema table holds more rows than the cache (kSqlMaxSchema): only
  // its first SchemaCount() are held, and changes are refused.
  bool SchemaTruncated() const { return schemaTruncated; }
  // ParseTableDef's answer for a CREATE TABLE text (ZSqlSchemaText.h),
  // copied into *def from the parsed definitions kept for the schema as it
  // stands: a text is parsed once while the schema cookie stays the same.
  bool TableDef(const char* createSql, ZSqlTableDef* def) const;
  // The same for a CREATE INDEX text (ZSqlSchemaCache.h: ZSqlIndexDef).
  void IndexDef(const char* createSql, ZSqlIndexDef* def) const;
  // Texts TableDef and IndexDef had to parse since the state was made
  // (tests).
  int64_t TableDefParseCount() const;
  // Advances with every install of a new image and every page edit: equal
  // before and after, nothing changed in between.
  using ZSqlPager::ChangeSerial;
  // Pages the WAL overlay holds (0 when the log was merged or absent).
  using ZSqlPager::WalPageCount;
  // A BEGIN is open; savepoints open (each may stand without a BEGIN).
  bool InTransaction() const { return inTransaction; }
  int32_t SavepointCount() const { return savepointCount; }
  // A savepoint of that name (ASCII case-insensitive) is open.
  bool HasSavepoint(const char* name) const;
  // Why the last Open, SaveTo, statement or walk failed, in words for the
  // user; the statement layer words its own failures with SetLastError
  // (an empty text clears it).
  const ZString& LastError() const { return lastError; }
  void SetLastError(const ZString& text) { lastError = text; }
  // The damaged page the last failure named (0 when none), and the first
  // damaged page any read of this image met (0 while none did: while set,
  // every change is refused).
  int32_t FaultPage() const { return faultPage; }
  using ZSqlPager::DamagedPage;
  // The freelist and page-use checks passed on this image.
  using ZSqlPager::PagesChecked;
  // How long every lock the engine waits for is waited for (sqlite3's busy
  // timeout; 5000 ms unless set). Past it: "database is locked".
  using ZSqlPager::SetBusyWait;
  using ZSqlPager::BusyWait;
  // The busy wait new states start with (process-wide; 5000 ms unless set).
  static void SetDefaultBusyWait(int32_t ms);
  static int32_t DefaultBusyWait();
  // The bound of the page cache of a large file read as needed, in bytes
  // (0: 2000 pages or 8 MiB, whichever is larger); applies from the next
  // Open. New states start with 0.
  using ZSqlPager::SetCacheBound;
  using ZSqlPager::CacheBound;
  static int64_t DefaultCacheBound();
  // The least a rebuild of a file read as needed may hold in memory, in
  // bytes (128 MiB unless set; the cache bound when that is larger). A
  // rebuild is the one operation that holds a table's rows; below this a
  // large table with an expression index stays changeable, past it the
  // change is refused rather than let memory follow the file. Applies
  // from now; new states start with 128 MiB.
  using ZSqlPager::SetRebuildBound;
  static int64_t DefaultRebuildBound();
  // Bytes the page cache holds now and held at most (0 for a file read
  // whole).
  using ZSqlPager::CachedBytes;
  using ZSqlPager::CachePeakBytes;
  // Edited pages held in memory (bytes) and spilled to the temporary file.
  using ZSqlPager::EditedBytesInMemory;
  using ZSqlPager::SpilledPages;
  // Before a statement that changes the database (the statement layer
  // calls it, as sqlite3 takes RESERVED at a statement's first write):
  // takes the write lock of the file the state was opened from (RESERVED,
  // or in WAL mode the WRITE lock, behind a read lock), waiting up to the
  // busy wait. Outside a transaction and with nothing unsaved, a file that
  // another program changed since it was read is read again first, so the
  // change applies to the current contents. False (lastError says why, the
  // state unchanged): the lock did not come, or the file moved on under a
  // transaction or unsaved changes. True at once for a state with no file.
  bool BeginWrite();
  // A statement's read, as sqlite3 reads: BeginRead takes the file's read
  // lock (SHARED, or a WAL read mark) before the statement's first page,
  // waiting up to the busy wait, and EndRead drops it after its last row,
  // so another program's commit waits for the statement or lands before it.
  // When another program committed since the image was read and nothing of
  // ours is unsaved, the image is read again first (the page cache and the
  // schema with it), so each statement sees the file as it is. Pairs nest:
  // only the outermost takes and drops the lock; a lock a transaction holds
  // stays. False (lastError says why: "database is locked" when the wait
  // ran out; no lock taken, no EndRead due): the statement must not run.
  // The public reads below (CountRows, ScanTable, the lookups) take one
  // themselves; the statement layer takes one around a whole query.
  bool BeginRead();
  void EndRead();
  // Some lock on the file is held now (tests, and callers that must not
  // hold a handle idle with one).
  using ZSqlPager::HoldsFileLock;

  // ---- image, header and WAL overlay ----

  // Back to the new, closed state; the tables stay allocated.
  void Reset();
  // A new empty database in memory (page 1 = header + empty schema leaf).
  // The size must be a power of two in 512..65536, else false and no change.
  bool CreateEmpty(uint32_t pageSize);
  // Takes a whole database image (copied), checks the header and loads the
  // schema. Also restores snapshots. Clears any WAL overlay.
  bool LoadImage(const uint8_t* bytes, int32_t length);
  // Reads the file under sqlite3's SHARED lock and applies its committed
  // "-wal" frames. A hot rollback journal beside it (a writer crashed) is
  // rolled back first, as sqlite3 does. Called on a fresh state; a state
  // whose Open failed is destroyed by the caller.
  bool Open(const char* path);
  // The pager's page reads and cache (ZSqlPager.h): a page's bytes (edits
  // first), held or not, the image read as needed or not and its pages,
  // pins over many page pointers, and edits spilled past the cache's bound.
  using ZSqlPager::GetPage;
  using ZSqlPager::GetPageHeld;
  using ZSqlPager::ImageIsLazy;
  using ZSqlPager::ImagePages;
  using ZSqlPager::PinPages;
  using ZSqlPager::UnpinPages;
  using ZSqlPager::SpillEditsIfLarge;
  // Open's case of an existing file of 0 bytes: an empty database in
  // memory, written whole at the first save. False when it is not that case.
  bool OpenEmptyFile(const char* path, const char* dbPath, const char* walPath);
  // The pager's CompleteLazy (ZSqlPager.h), lastError saying why it failed.
  bool CompleteLazy();
  // SaveToWal for a file read that way: only the edited pages that differ
  // from the snapshot go into the log.
  bool SaveWalEdits();

  // ---- records and B-tree reading ----
  // Each walk takes the caller's cursor (ZSqlWalk.h): the columns to read
  // in, and what the walk leaves behind (stop, truncated).

  // Joins a cell's payload of P bytes (local part plus overflow chain).
  // `available` = bytes from `start` to the end of the page.
  bool ReadPayload(const uint8_t* start, int32_t available, int64_t payloadSize, bool isIndex,
                   ZByteArray& out);
  // Every row of a table tree in rowid order. A false callback return stops
  // the walk, which then succeeds. Any page that is not a table page (an
  // index page as the root included), rowids out of order and every bad
  // pointer, size or record fail the walk, naming the page. A null callback
  // counts the rows into *(int64_t*)context, checking every cell but
  // reading no record.
  bool WalkTable(ZSqlWalk& walk, int32_t root, ZSqlRowCallback callback, void* context);
  // One row by rowid; a missing rowid is true with no callback; the
  // callback's return value is ignored. The leaf reached must hold keys
  // within its parent's bounds. Like every walk below, a failure on damage
  // names the page (lastError, faultPage) and marks the image damaged.
  bool SeekRowid(const ZSqlWalk& walk, int32_t root, int64_t rowid, ZSqlRowCallback callback, void* context);
  // Every row whose index entry's first value lies within the bounds, in
  // index order; rows are fetched from `tableName`. Only the pages that can
  // hold such entries are read. Entries out of order, a page outside its
  // parent's separators and an entry naming a missing row are damage.
  bool WalkIndexRange(ZSqlWalk& walk, int32_t root, const ZSqlIndexBounds& bounds, const char* tableName,
                      ZSqlRowCallback callback, void* context);
  // Every entry of an index tree in order, its record values as stored
  // (rowid argument 0), whatever columns the cursor names. Bounded like
  // WalkTable; a null callback counts. walk.truncated: a record had more
  // than 256 values.
  bool WalkIndexEntries(ZSqlWalk& walk, int32_t root, ZSqlRowCallback callback, void* context);
  // Reloads the schema cache from the schema table on page 1.
  bool LoadSchema();
  // Follows the freelist from the header: every trunk and leaf page inside
  // the file, leaf counts within a trunk's room, no loop, and as many pages
  // as the header counts. False names the page at fault, as a walk does.
  bool CheckFreelist();
  // Every page of the file belongs to exactly one B-tree (schema entries'
  // roots, their children and overflow chains) or to the freelist. A page
  // reached twice, or never, means a pointer was redirected: pages swapped
  // or a child aimed elsewhere, which a read may not notice but a rewrite
  // from what was read would turn into lost rows. False names the page.
  // Reads each page once, in file order, keeping a few bytes of each
  // (ZSqlPageUse.h); pages of a lazily read file are read aside, not kept.
  bool CheckPageUse();
  // The freelist and page-use checks once for this image, before its first
  // change: passed already (pagesChecked), or passed by an earlier state
  // on this file as it stands, unwritten since (ZSqlCheckedFiles.h), or run
  // now. False as the checks fail.
  bool EnsurePagesChecked();
  // Whole-file page-use checks run in this process (tests).
  static int64_t PageUseChecksRun();
  // Notes damage at `page` (faultPage, damagedPage, lastError) and returns
  // false.
  bool Malformed(int32_t page);

  // ---- image rebuild and atomic save ----

  // The flat file bytes (ZSqlPager.h).
  using ZSqlPager::SerializeImage;
  // Writes the image over the file in place under sqlite3's locks, behind a
  // rollback journal (ZSqlJournal.h), or for a file in WAL mode as a commit
  // appended to its log (SaveToWal): only pages that differ from the file
  // are written, and nothing at all when none does. Refuses (false,
  // lastError set, file untouched) when a lock does not come within the
  // busy wait, or when the file changed since it was read (another program
  // wrote to it: saving would throw its changes away). Outside a
  // transaction the locks are dropped afterwards.
  // A failed save outside a transaction and savepoints, to the file the
  // state was read from or last saved to, also drops the changes made since
  // then, as sqlite3 rolls back a statement whose commit fails: the state
  // is the file's again, and the next statement sees the file (read anew
  // when another program changed it). Nothing would keep them: the locks
  // are gone, and a later save would carry them in with other changes.
  // (Unsaved() stays true only when they could not be dropped: a state
  // never saved has no file to go back to; out of memory.)
  bool SaveTo(const char* path);
  // Something is in the state that the file it was read from or saved to
  // does not hold.
  using ZSqlPager::Unsaved;
  // SaveTo's way for edits over the image as read: only edited pages are
  // compared with what the file holds and written.
  bool SaveEdits(const char* path);
  // SaveTo's way for a file in WAL mode (SaveWalEdits for one read as
  // needed): the pages that differ from the snapshot read are appended to
  // the log as one commit (ZSqlWalIndex.h); the database file is written
  // only by the checkpoints the protocol allows (after a long log, and as
  // the last connection).
  bool SaveToWal();
  // SaveTo's rollback-journal way (ZSqlJournal.h), under the connection's
  // locks when the file is the one read.
  bool SaveImage(const char* path, bool samePath);
  // SaveTo's way for the file this state was read from, its locks kept
  // whatever the outcome (SaveTo drops them outside a transaction).
  bool SaveOwnFile();
  // After SaveTo failed outside a transaction: back to the state as the
  // file holds it (FileMark), when one is known.
  void DropUnsavedAfterFailedSave();
  // The end of a transaction (COMMIT, or the release of the outermost
  // savepoint without BEGIN): its changes saved to the file it was read
  // from while it is still open. False (lastError says why, and that the
  // transaction is still open) leaves it open with its changes, marks and
  // locks, as sqlite3 leaves a COMMIT refused for a lock.
  bool SaveForCommit();
  // ---- the file's locks (ZSQLiteLocks.cpp) ----
  // Reads the file into the state; the connection holds a read lock.
  bool ReadLocked();
  // The write lock (see BeginWrite); `mayReload` allows reading the file
  // again when it moved on.
  bool TakeWriteLock(bool mayReload);
  // What a write whose snapshot went stale is refused with: in WAL mode
  // sqlite3's busy answer with the reason after it.
  const char* ChangedText() const;
  // Drops every lock once no transaction or savepoint needs them.
  void EndLocksUnlessHeld();
  // A deferred BEGIN's start, once its first statement holds its lock: the
  // transaction's mark (and those of savepoints opened since BEGIN, all of
  // the same state) taken now. False (the transaction ended) when the mark
  // could not be taken.
  bool StartDeferredTransaction();

  // ---- schema and reads (byte-for-byte names) ----

  // The first entry with that exact name; null for null or no match.
  ZSqlSchemaEntry* FindSchemaEntry(const char* name);
  // The entry at `index`, null outside 0..schemaCount-1.
  const ZSqlSchemaEntry* GetSchemaEntry(int32_t index) const;
  // The reads below hand rows over as sqlite3 reads them: whole numbers of
  // REAL columns as reals, and a DEFAULT for each column a row was written
  // without. (The walks above deliver the records as stored.)

  // Rows of a table, -1 when the table is missing or the walk fails.
  int64_t CountRows(const char* tableName);
  // ScanTable, LookupRowid and LookupIndex take the columns the caller
  // reads (`only`, null: all): table rows then leave the TEXT and BLOB
  // values of the other columns empty (type kept), so a scan does not copy
  // text it never looks at.

  // Every row in rowid order. A WITHOUT ROWID table (stored as an index
  // tree) delivers its rows in primary-key order with rowid 0, values in
  // declared column order.
  bool ScanTable(const char* tableName, ZSqlRowCallback callback, void* context,
                 const ZSqlReadColumns* only = nullptr);
  // One row by rowid (none: true, no callback). Requires a callback.
  bool LookupRowid(const char* tableName, int64_t rowid, ZSqlRowCallback callback, void* context,
                   const ZSqlReadColumns* only = nullptr);
  // Rows whose first indexed value equals the key (CompareKeyValues), in
  // index order. An index not sorted as the engine compares (DESC, another
  // collation) or missing rows (partial) answers from a table scan, in rowid
  // order; an index on an expression fails. Requires a callback.
  bool LookupIndex(const char* indexName, const ZSqlValue* key, ZSqlRowCallback callback,
                   void* context, const ZSqlReadColumns* only = nullptr);
  // Rows whose first indexed value lies within the bounds; an empty range
  // (low above high, or equal with either side exclusive) is true, no rows.
  // An index whose tree cannot be searched (DESC, NOCASE or RTRIM, partial)
  // answers its own entries in its own order, the bounds compared under its
  // collation and never met by NULL; an index whose entries cannot be read
  // so (an expression, another collation, a WITHOUT ROWID table's) is false.
  bool ScanIndexRange(const char* indexName, const ZSqlValue* low, bool lowInclusive,
                      const ZSqlValue* high, bool highInclusive, ZSqlRowCallback callback,
                      void* context);

  // ---- changes (true when the rebuilt image is installed) ----
  // A failed change leaves image, page count, overlay and schema cache as
  // they were; only the header counters keep their advance. A change is
  // refused when the rebuild could not represent the database faithfully
  // (see ZSqlImageBuilder.h), or when it would break NOT NULL or UNIQUE.
  // Every row a change stores is put to `check` first (ZSqlRowCheck.h: the
  // SQL layer's judges the table's CHECK constraints); with none, rows of a
  // table that has a CHECK constraint are refused.

  // A closed state first becomes an empty 4096-byte-page database.
  bool CreateTable(const char* name, const char* createSql);
  bool CreateIndex(const char* indexName, const char* tableName, const char* createSql);
  // rowid < 1 asks for an automatic one (the INTEGER PRIMARY KEY value when
  // given and >= 1, else largest + 1, else 1). An existing rowid fails.
  bool Insert(const char* tableName, int64_t rowid, const ZSqlValue* values, int32_t count,
              ZSqlRowCheck* check = nullptr);
  // Replaces the whole row; the rowid never changes.
  bool Update(const char* tableName, int64_t rowid, const ZSqlValue* values, int32_t count,
              ZSqlRowCheck* check = nullptr);
  bool Delete(const char* tableName, int64_t rowid);
  // Removes the table and its indexes.
  bool DropTable(const char* tableName);

  // Materialises every table with all its rows, in schema order (virtual
  // tables, which have no rows of their own, are left out). `*tables`
  // receives an array of schemaCount + 1 slots (the extra one for a new
  // table), to be released with FreeTableRows. WITHOUT ROWID tables and
  // indexes the rebuild cannot derive from rows come as stored entries
  // (ZSqlTableRows::trees). Fails on any damaged table and on data a
  // rebuild could not keep (rows of more than 256 values, generated
  // columns, a schema larger than the cache, short rows whose DEFAULT is an
  // expression).
  // `only` (onlyCount names, exact) limits it to those tables, for a
  // change that rebuilds only their trees. With `sink`, each row of a
  // rowid table goes to it as it is read (its values as materialised)
  // instead of being kept, and stored index entries are not loaded: a
  // false return from the sink refuses the load. Without a sink, rows and
  // entries past RebuildBoundBytes refuse it ("too large to rebuild in
  // memory"), and so does a load of every table of a file past it.
  bool LoadTableRows(ZSqlTableRows** tables, int32_t* count, const char* const* only = nullptr,
                     int32_t onlyCount = 0, ZSqlStoredRowSink sink = nullptr, void* sinkContext = nullptr);
  static void FreeTableRows(ZSqlTableRows* tables, int32_t slots);

  // ---- ALTER TABLE (names matched ASCII case-insensitively) ----
  // The CHECKs the new column brings must hold on every row (`check`, as
  // for the row changes above).
  bool AlterAddColumn(const char* tableName, const char* columnDef, ZSqlRowCheck* check = nullptr);
  bool AlterRenameTable(const char* oldName, const char* newName);
  bool AlterRenameColumn(const char* tableName, const char* oldColumn, const char* newColumn);

  // The state before a statement (or at BEGIN or a savepoint), and putting
  // it back: image, edits, the log's overlay, page count, the header
  // counters and schema cache as its page 1 holds them. False when the mark
  // could not be taken (out of memory) or its schema cannot be read back.
  using ZSqlPager::MarkState;
  bool RestoreState(const ZSqlStateMark& mark);

  // ---- transactions and savepoints (marks, see ZSqlStateMark) ----
  // A deferred BEGIN takes no lock and no mark: the transaction starts at
  // its first statement that reads (BeginRead) or writes (BeginWrite), as
  // in sqlite3, on the file as it is then; from there it holds the read
  // lock (SHARED, or a WAL read mark), with the write lock the first change
  // adds, to COMMIT (through the save after it) or ROLLBACK. So an open,
  // still empty transaction blocks no other program, and another program's
  // commit before the first statement is seen by it. `immediate` (BEGIN
  // IMMEDIATE or EXCLUSIVE) takes the write lock and the mark at once
  // (the image read again first when the file moved on and nothing is
  // unsaved). False (lastError says why) when a lock does not come within
  // the busy wait.
  bool BeginTransaction(bool immediate);
  bool BeginTransaction() { return BeginTransaction(false); }
  // BEGIN EXCLUSIVE: as IMMEDIATE, and in rollback-journal mode the
  // EXCLUSIVE lock too (waiting within the busy wait), which keeps other
  // programs' readers out until the transaction ends. In WAL mode sqlite3
  // makes it IMMEDIATE, and so does this.
  bool BeginExclusiveTransaction();
  // COMMIT saves the changes to the file the state was read from (when it
  // was read from one) before the transaction ends: see SaveForCommit.
  bool CommitTransaction();
  bool RollbackTransaction();
  // Names match ASCII case-insensitively, newest slot first. A SAVEPOINT
  // outside a transaction starts one as a deferred BEGIN does (no lock until
  // its first statement); releasing it commits as COMMIT does.
  bool Savepoint(const char* name);
  bool RollbackToSavepoint(const char* name);
  bool ReleaseSavepoint(const char* name);

  // ---- internal: shared by the storage files ----
  // The failure text and damaged page being worded (LastError, FaultPage).
  ZString& ErrorText() { return lastError; }
  void SetFaultPage(int32_t page) { faultPage = page; }
  // Rebuilds from `tables` and the current schema cache and installs the
  // result. On failure nothing but the counters changes.
  bool RebuildAndInstall(ZSqlTableRows* tables, int32_t tableCount);
  // What a rebuild may hold in memory (ZSqlPager.h). A load of rows past
  // it, and a new image of a file larger than it, are refused ("... too
  // large to rebuild in memory") rather than grow with the file.
  using ZSqlPager::RebuildBoundBytes;
  // False (lastError says so) when a new image of the whole file would pass
  // that bound.
  bool RebuildFits();
  // The first entry named `name` (ASCII case-insensitive when asked).
  int32_t FindEntryIndex(const char* name, bool noCase) const;
  // True (and lastError set) when a trigger is on the table: the engine does
  // not run triggers, so changing its rows would skip what they do (an
  // R*Tree index or an audit table left stale). Reads stay allowed.
  bool RefusedForTriggers(const char* tableName);
  // True (and lastError set) when a schema row of a kind the engine does
  // not know (other than "table" and "index") has pages of its own: a
  // rebuild would neither keep them nor know they are taken.
  bool RefusedForUnknownTrees();

  // SQL layer
  // (members added by the SQL statement layer go below this line)

  // Row changes of one statement, applied to the materialised table in order
  // with one materialisation and one rebuild for the whole statement. The
  // rows before the first one that cannot be applied stay applied (and are
  // installed); that row and the rest are not, and the result is false. A
  // refused rebuild installs nothing. *done (may be null) receives the rows
  // installed. Each row is `columnCount` values of `values`, row-major.
  // rowids[i] < 1 asks for an automatic rowid, as Insert does. Rows are
  // judged by `check` as for Insert; a refused row refuses the statement
  // and lastError says why.
  bool InsertRows(const char* tableName, const int64_t* rowids, const ZSqlValue* values, int32_t rowCount,
                  int32_t columnCount, int32_t* done, ZSqlRowCheck* check = nullptr);
  // Replaces whole rows. newRowids[i] != rowids[i] moves the row to that
  // rowid, which must be free at that point.
  bool UpdateRows(const char* tableName, const int64_t* rowids, const int64_t* newRowids,
                  const ZSqlValue* values, int32_t rowCount, int32_t columnCount, int32_t* done,
                  ZSqlRowCheck* check = nullptr);
  bool DeleteRows(const char* tableName, const int64_t* rowids, int32_t rowCount, int32_t* done);
  // The same two, the rows read from a feed (ZSqlRowFeed.h) in its order:
  // a spool keeps a statement of many rows within its bound, the rows read
  // once by the page editor and once more by the rebuild when it must.
  bool UpdateRows(const char* tableName, ZSqlRowFeed& rows, int32_t* done, ZSqlRowCheck* check = nullptr);
  bool DeleteRows(const char* tableName, ZSqlRowFeed& rows, int32_t* done);
  // The same row changes (kind kSqlEdit*) as edits of the pages involved
  // (ZSqlPageEdit.cpp), every other page kept as it is. True when every
  // row was applied; false when the editor cannot take them (an index it
  // cannot order, a row a rebuild would refuse, a page it does not expect):
  // then nothing has changed and the caller rebuilds the table the old way,
  // which applies or refuses. `refused` (when given) is set when the rows
  // themselves break a UNIQUE index: lastError says so in sqlite3's words
  // and no rebuild can take them either. A row `check` refuses (null: as
  // for Insert) is left to the rebuild, which says why.
  bool EditRows(int32_t kind, const char* tableName, ZSqlRowFeed& rows, ZSqlRowCheck* check,
                bool* refused = nullptr);

 private:
  // The state's parts (see above), for the helpers of the storage files
  // through ZSqlStateParts.
  friend struct ZSqlStateParts;
  ZSqlPager& Pager() { return *this; }
  const ZSqlPager& Pager() const { return *this; }
  ZSqlSchema& Schema() { return *this; }
  const ZSqlSchema& Schema() const { return *this; }
  ZSqlTransactions& Transactions() { return *this; }
  const ZSqlTransactions& Transactions() const { return *this; }

  // Why the last Open, SaveTo, statement or walk failed, in words for the
  // user (a damaged page is named: faultPage, 0 when none).
  ZString lastError;
  int32_t faultPage = 0;
};

// ---- free functions of the storage layer ----

// The overlay step of ZSQLite::Open: enters the frames up to the last valid
// commit frame of the log. Frames of an older generation left after a
// restart (other salts, broken checksum chain) end the log rather than
// refuse it.
bool ApplyWal(ZSQLite& state, const uint8_t* bytes, int32_t length);
// WalChecksum, the published WAL checksum: ZSqlWalIndex.h.

}  // namespace zulvar
