// ZSqlStateParts: the storage files' way to the parts of an engine state.
//
// ZSQLite (ZSQLite.h) is built on three parts: the pager (ZSqlPager.h), the
// schema (ZSqlSchemaCache.h) and the open transactions (ZSqlTransactions.h).
// Its own accessors to them are private; the helpers of this folder that
// work on a part (the page editor, the tree rebuild, the schema cache, the
// walks' row readers) reach it through these, and nothing outside this
// folder includes this header (a layer test keeps it so). Defined beside
// ZSQLite's members (ZSQLiteImage.cpp): a part needs no sight of the facade.
#pragma once

#include "ZClasses/SQLite/Storage/ZSqlPager.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlTransactions.h"

namespace zulvar {

class ZSQLite;

struct ZSqlStateParts {
  static ZSqlPager& Pager(ZSQLite& st);
  static const ZSqlPager& Pager(const ZSQLite& st);
  static ZSqlSchema& Schema(ZSQLite& st);
  static const ZSqlSchema& Schema(const ZSQLite& st);
  static ZSqlTransactions& Transactions(ZSQLite& st);
  static const ZSqlTransactions& Transactions(const ZSQLite& st);
};

}  // namespace zulvar
