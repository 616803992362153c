// Handles of local SQLite files for the execute engine.
//
// The file engine loads a whole file into memory and writes it back whole,
// so a request normally opens its own handle and drops it at the end. A
// handle that still holds an open transaction or savepoint is kept in one of
// 8 process-wide slots instead, so that BEGIN, the statements after it and
// COMMIT or ROLLBACK, sent as separate requests, work on one in-memory state.
//
// Every acquired path is held exclusively until its release: a second
// request on the same file waits (in 5000 ms slices) rather than loading the
// file beside the first, so two requests never both load, change and save
// one file and lose each other's writes.
#pragma once

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"

constexpr int kSqliteHandleSlots = 8;
constexpr int kSqliteWaitSliceMs = 5000;

// A handle for one request, or null (empty path, or a file that cannot be
// opened and, with createIfMissing, cannot be created either). *fromCache
// tells whether it came from a slot. Blocks while another request holds the
// same path.
// *openError (may be null) receives why the file could not be opened.
zulvar::ZSQLite* AcquireSqliteHandle(const zulvar::ZString& path, bool createIfMissing, bool* fromCache,
                                     zulvar::ZString* openError = nullptr);

// Why a release did not end as the request asked.
enum SqliteReleaseOutcome {
  kSqliteReleased = 0,     // done (saved when asked and allowed)
  kSqliteSaveFailed = 1,   // the file could not be written
  kSqliteCacheFull = 2,    // a new transaction found all slots taken: it is dropped
};

// Ends every request that acquired a handle, exactly once. With save set the
// file is written, but only once the handle holds no transaction and no
// savepoint (a change inside a transaction reaches the file at its COMMIT).
// A handle still in a transaction stays cached; one that holds none is
// destroyed. Releases the path for waiting requests. *saveError (may be
// null) receives why a save failed.
SqliteReleaseOutcome ReleaseSqliteHandle(const zulvar::ZString& path, zulvar::ZSQLite* handle, bool fromCache,
                                         bool save, zulvar::ZString* saveError = nullptr);

// For tests: the number of slots holding a handle.
int SqliteCachedHandleCount();
// For tests: drops every cached handle (their transactions are lost).
void SqliteHandleCacheClear();
