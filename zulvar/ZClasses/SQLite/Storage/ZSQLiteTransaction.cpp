// Transactions and savepoints: marks of the state (ZSqlStateMark), put back
// on ROLLBACK, ROLLBACK TO and a failed statement.
#include <cstring>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"

namespace zulvar {

ZSqlTransactions::ZSqlTransactions() { savepoints = new ZSqlSavepoint[kSqlMaxSavepoints]; }

ZSqlTransactions::~ZSqlTransactions() { delete[] savepoints; }

void ZSqlTransactions::EmptySlots(int32_t from) {
  for (int32_t i = from; i < savepointCount; i++) savepoints[i] = ZSqlSavepoint();
  if (from < savepointCount) savepointCount = from;
}

int32_t ZSqlTransactions::FindSavepoint(const char* name) const {
  for (int32_t i = savepointCount - 1; i >= 0; i--)
    if (SqlNameEqualsNoCase(savepoints[i].name.Data(), name)) return i;
  return -1;
}

namespace {

bool SavepointUsable(const ZSQLite& st, const char* name) {
  return st.IsOpen() && ZSqlStateParts::Transactions(st).savepoints != nullptr && name != nullptr && name[0] != 0;
}

}  // namespace

bool ZSQLite::RestoreState(const ZSqlStateMark& mark) {
  int r = RestorePages(mark);
  if (r == kSqlRestoreNone) return true;
  if (r == kSqlRestoreFailed) return false;
  // The schema as the marked page 1 holds it (none for a closed state).
  for (int32_t i = 0; i < schemaCount; i++) schema[i] = ZSqlSchemaEntry();
  schemaCount = 0;
  if (r != kSqlRestoreOpen) return r == kSqlRestoreClosed;
  if (!LoadSchema()) return false;
  MarkOpen();
  return true;
}

bool ZSQLite::HasSavepoint(const char* name) const { return name != nullptr && FindSavepoint(name) >= 0; }

bool ZSQLite::BeginTransaction(bool immediate) {
  if (!IsOpen() || inTransaction) return false;
  if (!immediate) {
    // Deferred: no lock yet; its first statement takes it, and marks the
    // state again if it read the file anew (StartDeferredTransaction).
    MarkState(&transactionMark_);
    if (!transactionMark_.usable) return false;
    if (savepoints) EmptySlots(0);
    inTransaction = true;
    beginDeferred_ = true;
    beginFileReads_ = FileReads();
    return true;
  }
  // IMMEDIATE: the write lock at once, as sqlite3 takes it.
  if (!TakeWriteLock(true)) return false;
  MarkState(&transactionMark_);
  if (!transactionMark_.usable) {
    EndLocksUnlessHeld();
    return false;
  }
  if (savepoints) EmptySlots(0);
  inTransaction = true;
  beginDeferred_ = false;
  return true;
}

bool ZSQLite::BeginExclusiveTransaction() {
  if (!BeginTransaction(true)) return false;
  if (conn_ == nullptr || conn_->WalMode() || conn_->FileLock().Exclusive(busyWaitMs)) return true;
  // Readers stayed past the busy wait: no transaction, no lock.
  inTransaction = false;
  transactionMark_ = ZSqlStateMark();
  EndLocksUnlessHeld();
  lastError = kSqlLockedText;
  return false;
}

bool ZSQLite::CommitTransaction() {
  if (!IsOpen()) return false;
  // Savepoints opened without BEGIN are a transaction to sqlite3, which
  // COMMIT ends with every change kept.
  if (!inTransaction && (savepointCount == 0 || !savepoints)) return false;
  if (!SaveForCommit()) return false;
  beginDeferred_ = false;
  transactionMark_ = ZSqlStateMark();
  if (savepoints) EmptySlots(0);
  inTransaction = false;
  EndLocksUnlessHeld();
  return true;
}

bool ZSQLite::RollbackTransaction() {
  if (!IsOpen()) return false;
  // ... and ROLLBACK ends with the state the first of them marked.
  if (!inTransaction && savepointCount > 0 && savepoints) {
    beginDeferred_ = false;
    bool clean = MatchesFile(savepoints[0].mark);
    bool ok = RestoreState(savepoints[0].mark);
    EmptySlots(0);
    if (ok && clean) NoteMatchesFile();
    EndLocksUnlessHeld();
    return ok;
  }
  if (!inTransaction) return false;
  if (savepoints) EmptySlots(0);
  inTransaction = false;
  beginDeferred_ = false;
  bool clean = MatchesFile(transactionMark_);
  bool ok = RestoreState(transactionMark_);
  transactionMark_ = ZSqlStateMark();
  // Back to the image as the file holds it: nothing to save, no lock to
  // keep.
  if (ok && clean) NoteMatchesFile();
  EndLocksUnlessHeld();
  return ok;
}

bool ZSQLite::Savepoint(const char* name) {
  if (!SavepointUsable(*this, name) || savepointCount >= kSqlMaxSavepoints) return false;
  // A savepoint outside a transaction opens one as a deferred BEGIN does,
  // as in sqlite3: no lock until its first statement, which marks the
  // state again if it read the file anew (StartDeferredTransaction).
  const bool starts = !inTransaction && savepointCount == 0;
  ZSqlSavepoint& slot = savepoints[savepointCount];
  MarkState(&slot.mark);
  if (!slot.mark.usable) {
    slot = ZSqlSavepoint();
    return false;
  }
  slot.name = ZString(name);
  savepointCount++;
  if (starts) {
    beginDeferred_ = true;
    beginFileReads_ = FileReads();
  }
  return true;
}

bool ZSQLite::RollbackToSavepoint(const char* name) {
  if (!SavepointUsable(*this, name)) return false;
  int32_t i = FindSavepoint(name);
  if (i < 0) return false;
  // The savepoint stays, and can be rolled back to again.
  if (!RestoreState(savepoints[i].mark)) return false;
  EmptySlots(i + 1);
  return true;
}

bool ZSQLite::ReleaseSavepoint(const char* name) {
  if (!SavepointUsable(*this, name)) return false;
  int32_t i = FindSavepoint(name);
  if (i < 0) return false;
  // Releasing the outermost savepoint of a transaction it opened is its
  // COMMIT: refused for a lock, every savepoint stays.
  if (i == 0 && !inTransaction) return CommitTransaction();
  EmptySlots(i);
  return true;
}

}  // namespace zulvar
