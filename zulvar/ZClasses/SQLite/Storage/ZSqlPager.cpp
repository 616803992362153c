// The pager's own lifetime; what it does is ZSQLite's members
// (ZSQLiteImage.cpp, ZSQLiteLocks.cpp, ZSQLiteSave.cpp).
#include "ZClasses/SQLite/Storage/ZSqlPager.h"

#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSqlConnection.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"

namespace zulvar {

ZSqlPager::ZSqlPager() {
  walPages = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * kSqlMaxWalPages));
  walOffsets = static_cast<int32_t*>(ZAlloc(sizeof(int32_t) * kSqlMaxWalPages));
  if (walPages) memset(walPages, 0, sizeof(int32_t) * kSqlMaxWalPages);
  if (walOffsets) memset(walOffsets, 0, sizeof(int32_t) * kSqlMaxWalPages);
}

ZSqlPager::~ZSqlPager() {
  delete conn_;
  delete lazy;
  ZFree(walOffsets);
  ZFree(walPages);
}

void ZSqlPager::SyncLazyLock() const {
  if (lazy == nullptr) return;
  if (lazy->WalMode()) {
    // The read mark is what lets the file and its log be read at all; on
    // READ 0 every frame is in the database file already.
    bool reading = conn_ != nullptr && conn_->WalMode() && conn_->Reading();
    lazy->SetOwnerHoldsShared(reading);
    lazy->SetLogUsable(reading && conn_->Wal().UsesLog());
    return;
  }
  lazy->SetOwnerHoldsShared(conn_ != nullptr && !conn_->WalMode() && conn_->Reading());
}

}  // namespace zulvar
