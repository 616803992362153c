// ZSqlRow and ZSqlResult: the result set of the clients whose cells are typed
// values (PostgreSQL here; the CQL client builds the same rows, and its result
// begins with the same four fields so the read accessors serve both).
//
// A result holds at most one row set: setting the columns again empties it,
// so a multi-statement query keeps the set that followed the last column
// description. Failures never carry a text: a count that did not change is
// the signal, which the building client turns into its own error.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZValue.h"
#include "ZClasses/Core/ZVariantList.h"

namespace zulvar {

class ZSqlRow {
 public:
  static constexpr uint32_t kMaxCells = 1048576;

  ZSqlRow() = default;
  ~ZSqlRow() { Clear(); }
  ZSqlRow(const ZSqlRow&) = delete;
  ZSqlRow& operator=(const ZSqlRow&) = delete;

  // Clears, then count nil cells when 1 <= count <= kMaxCells; otherwise (or
  // when memory runs out) 0 cells.
  void Resize(uint32_t count);
  // Stores the value in cell i when i < CellCount(); the value is consumed
  // either way.
  void SetCell(uint32_t i, ZValue&& value);
  // A copy of cell i, nil out of range.
  void CellAt(ZValue* out, uint32_t i) const;
  uint32_t CellCount() const { return count_; }
  void Clear();

 private:
  ZValue* cells_ = nullptr;
  uint32_t count_ = 0;
};

class ZSqlResult {
 public:
  static constexpr uint32_t kMaxColumns = 4096;

  ZSqlResult();
  ~ZSqlResult();
  ZSqlResult(const ZSqlResult&) = delete;
  ZSqlResult& operator=(const ZSqlResult&) = delete;

  // Frees columns and every row; the row list keeps its storage; the command
  // tag is emptied.
  void Clear();
  // Clear, then copies 1..kMaxColumns names and OIDs; any other count, or a
  // failed copy, leaves no columns (the caller compares ColumnCount()).
  void SetColumns(const ZString* names, const uint32_t* typeOids, uint32_t count);
  // Takes ownership of the row; when it cannot be held it is deleted (the
  // caller compares RowCount() before and after).
  void AppendRow(ZSqlRow* row);

  uint32_t ColumnCount() const { return columnCount_; }
  void ColumnName(ZString* out, uint32_t i) const;
  uint32_t ColumnTypeOid(uint32_t i) const { return i < columnCount_ ? typeOids_[i] : 0; }
  uint32_t RowCount() const { return rows_ ? rows_->Count() : 0; }
  // Owned by the result; null out of range.
  ZSqlRow* RowAt(uint32_t i) const;

  const ZString& CommandTag() const { return commandTag_; }
  void SetCommandTag(const ZString& tag) { commandTag_ = tag; }

  // True when the client stopped reading at its row caps: the rows held are
  // the first ones the server sent, not all of them.
  bool Truncated() const { return truncated_; }
  void SetTruncated(bool on) { truncated_ = on; }

  // Test hook: a result whose row list could not be created.
  void DropRowListForTest();

 private:
  ZString* names_ = nullptr;
  uint32_t* typeOids_ = nullptr;
  uint32_t columnCount_ = 0;
  // Each element is an 8-byte array holding the address of a ZSqlRow owned
  // by the result.
  ZVariantList* rows_ = nullptr;
  ZString commandTag_;
  bool truncated_ = false;
};

}  // namespace zulvar
