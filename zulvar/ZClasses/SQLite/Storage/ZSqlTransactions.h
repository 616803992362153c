// ZSqlTransactions: the open BEGIN and savepoints of one engine state.
//
// Each is a mark of the pager's state (ZSqlStateMark, ZSqlPager.h) taken
// when it began, put back on ROLLBACK and ROLLBACK TO
// (ZSQLiteTransaction.cpp); which locks they hold is the pager's.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlPager.h"

namespace zulvar {

constexpr int32_t kSqlMaxSavepoints = 32;     // savepoint slots

// A named mark.
struct ZSqlSavepoint {
  ZString name;
  ZSqlStateMark mark;
};

class ZSqlTransactions {
 public:
  ZSqlTransactions();
  ~ZSqlTransactions();
  ZSqlTransactions(const ZSqlTransactions&) = delete;
  ZSqlTransactions& operator=(const ZSqlTransactions&) = delete;

  // The newest open savepoint of that name (ASCII case-insensitive), or -1.
  int32_t FindSavepoint(const char* name) const;
  // Closes the savepoints from slot `from` on.
  void EmptySlots(int32_t from);

  bool inTransaction = false;
  // A deferred BEGIN whose first read or write has not come yet: no lock is
  // held for it, and transactionMark_ (taken at BEGIN) is taken again when
  // that statement reads the file anew; beginFileReads_ is the pager's
  // fileReads_ at BEGIN.
  bool beginDeferred_ = false;
  uint32_t beginFileReads_ = 0;
  ZSqlSavepoint* savepoints = nullptr;  // [kSqlMaxSavepoints], oldest first
  int32_t savepointCount = 0;
  ZSqlStateMark transactionMark_;  // the state at BEGIN
};

}  // namespace zulvar
