// ZSqlTableRows: one table materialised for a change, rows in rowid order.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

// One row: its rowid and at least columnCount values (missing ones NULL;
// values beyond the columns kept). The rowid column holds INTEGER rowid.
struct ZSqlStoredRow {
  int64_t rowid = 0;
  int32_t valueCount = 0;
  ZSqlValue* values = nullptr;  // owned
};

// The entries of one tree as they are stored, in tree order, for a tree the
// rebuild cannot derive from the rows: a WITHOUT ROWID table, or an index
// the engine cannot sort itself (an expression, a WHERE clause, a
// collation it does not know). Written back as they are, which is right as
// long as the table's rows have not changed, or once a change has brought
// an index's entries up to date (ZSqlRowChanges.cpp).
struct ZSqlStoredTree {
  int32_t root = 0;  // the tree's root page when loaded: which entry it belongs to
  ZSqlStoredRow* entries = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  bool Append(const ZSqlValue* values, int32_t n);
  void Free();
};

struct ZSqlTableRows {
  ZString name;
  ZString sql;
  int32_t columnCount = 1;  // at least 1
  int32_t rowidColumn = -1;
  ZString columnNames[kSqlMaxColumns];
  ZSqlStoredRow* rows = nullptr;
  int32_t rowCount = 0;
  int32_t rowCapacity = 0;

  bool withoutRowid = false;  // rows are not loaded; a stored tree holds the table
  uint32_t loadedDigest = 0;  // RowsDigest of the rows as loaded
  ZSqlStoredTree* trees = nullptr;
  int32_t treeCount = 0;
  int32_t treeCapacity = 0;

  ~ZSqlTableRows() {
    FreeRows();
    FreeTrees();
  }

  // A new empty stored tree for the root page, or null.
  ZSqlStoredTree* AddTree(int32_t root);
  const ZSqlStoredTree* FindTree(int32_t root) const;
  void FreeTrees();
  // Takes everything from `other`, which is left empty.
  void MoveFrom(ZSqlTableRows& other);

  // Takes name, text, columns and rowid column from a CREATE TABLE text.
  void SetDefinition(const char* tableName, const char* createSql);
  // Binary search: the row's index when *found, else where it would go.
  int32_t FindRowid(int64_t rowid, bool* found) const;
  // Inserts a row at `position` (values copied, then NULLs up to the
  // columns, the rowid column set to the rowid); later rows move up.
  bool InsertAt(int32_t position, int64_t rowid, const ZSqlValue* values, int32_t count);
  // Replaces the values of the row at `position` in the same way.
  bool ReplaceAt(int32_t position, const ZSqlValue* values, int32_t count);
  void RemoveAt(int32_t position);
  void FreeRows();
};

// A fingerprint of the rows (rowids and values), to tell whether a change
// touched a table.
uint32_t RowsDigest(const ZSqlTableRows& table);

// AUTOINCREMENT: the largest rowid a table ever had lives in sqlite_sequence
// (name, seq), and new rowids go past it, so deleted ids are never reused.
bool SqlTextHasAutoincrement(const char* createSql);
struct ZSqlSequence {
  ZSqlTableRows* table = nullptr;  // sqlite_sequence among the materialised tables
  int32_t row = -1;                // the table's row in it, -1 when none yet
  int64_t seq = 0;
};
// Finds the sequence of tableName; false when there is no sqlite_sequence.
bool SqlSequenceFind(ZSqlTableRows* tables, int32_t count, const char* tableName, ZSqlSequence* out);
// A row with this rowid was inserted: the sequence follows when it is larger.
bool SqlSequenceRecord(ZSqlSequence* s, const char* tableName, int64_t rowid);

}  // namespace zulvar
