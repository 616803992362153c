// ZSqlRow and ZSqlResult: the one table result of the SQL-like clients
// (MySQL, the PostgreSQL family, TDS, CQL). A row holds one ZValue per cell:
// nil for NULL, the cell's text as the server sent it (MySQL, TDS,
// PostgreSQL text), or its bytes (PostgreSQL bytea, CQL). The result holds
// the columns (name, the protocol's type code, and for CQL a type name), the
// rows, and what the server said beside them: an error (code and message),
// affected rows and last insert id (MySQL), the DONE row count (TDS) and the
// command tag (PostgreSQL). ZMySQLResult, ZMssqlResult and ZCqlResult are
// this type.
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
  // when memory runs out) 0 cells. True when the row has count cells.
  bool Resize(uint32_t count);
  // Stores the value in cell i when i < CellCount(); the value is consumed
  // either way.
  void SetCell(uint32_t i, ZValue&& value);
  // Stores n bytes of cell text (binary-safe; n 0 is the empty text, not
  // NULL) when i < CellCount().
  void SetText(uint32_t i, const char* bytes, int32_t n);
  // A copy of cell i, nil out of range.
  void CellAt(ZValue* out, uint32_t i) const;
  // True for a nil cell and out of range.
  bool IsNull(uint32_t i) const;
  // The text of a text or bytes cell; empty for NULL and out of range.
  ZString Cell(uint32_t i) const;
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

  // Frees columns and every row (the row list keeps its storage), empties
  // the command tag and forgets the error, counts and truncated flag.
  void Clear();
  // Drops columns, rows, type names, the command tag, the truncated flag and
  // the row total (the error and counts stay), then copies 1..kMaxColumns
  // names and type codes; any other count, or a failed copy, leaves no
  // columns (the caller compares ColumnCount()).
  void SetColumns(const ZString* names, const uint32_t* typeCodes, uint32_t count);
  // The type name of each column (CQL); count must equal ColumnCount(), else
  // nothing is kept.
  void SetColumnTypeNames(const ZString* names, uint32_t count);
  // Takes ownership of the row; when it cannot be held it is deleted and the
  // answer is false (RowCount() unchanged).
  bool AppendRow(ZSqlRow* row);

  uint32_t ColumnCount() const { return columnCount_; }
  void ColumnName(ZString* out, uint32_t i) const;
  ZString ColumnName(uint32_t i) const;
  // Replaces the name of column i (a client that read it in another
  // encoding); nothing out of range.
  void SetColumnName(uint32_t i, const ZString& name) {
    if (i < columnCount_) names_[i] = name;
  }
  // The protocol's code for the column type (PostgreSQL OID, MySQL or TDS
  // type byte, CQL type id); 0 out of range.
  uint32_t ColumnTypeOid(uint32_t i) const { return i < columnCount_ ? typeOids_[i] : 0; }
  // The empty text when none was set or out of range.
  ZString ColumnTypeName(uint32_t i) const;
  uint32_t RowCount() const { return rows_ ? rows_->Count() : 0; }
  // Owned by the result; null out of range.
  ZSqlRow* RowAt(uint32_t i) const;

  const ZString& CommandTag() const { return commandTag_; }
  void SetCommandTag(const ZString& tag) { commandTag_ = tag; }

  // The server refused the statement: its code and message.
  bool IsError() const { return isError_; }
  int32_t ErrorCode() const { return errorCode_; }
  const ZString& Message() const { return message_; }
  void SetError(int32_t code, const ZString& message);
  // Forgets the error (a row set the deadline's stop ended keeps its rows).
  void ClearError() {
    isError_ = false;
    errorCode_ = 0;
    message_ = ZString();
  }
  // MySQL's OK packet.
  uint64_t AffectedRows() const { return affectedRows_; }
  uint64_t LastInsertId() const { return lastInsertId_; }
  void SetAffected(uint64_t rows, uint64_t lastInsertId);
  // TDS: the count of the last DONE token that carried one; -1 when none.
  int64_t DoneRowCount() const { return doneRowCount_; }
  void SetDoneRowCount(int64_t n) { doneRowCount_ = n; }

  // True when the client stopped reading at its row caps: the rows held are
  // the first ones the server sent, not all of them.
  bool Truncated() const { return truncated_; }
  void SetTruncated(bool on) { truncated_ = on; }

  // How many rows the server sent for the set held: RowCount() plus the rows
  // a client counted and dropped past its caps. Exact when the client read
  // the set to its end (or kept every row); otherwise, as after a cut that
  // was not read on (the deadline passed, the connection broke, or the
  // client does not count), a lower bound.
  uint64_t RowTotal() const { return rowTotal_ > RowCount() ? rowTotal_ : RowCount(); }
  bool RowTotalExact() const { return rowTotalSet_ ? rowTotalExact_ : !truncated_; }
  void SetRowTotal(uint64_t rows, bool exact) {
    rowTotal_ = rows;
    rowTotalExact_ = exact;
    rowTotalSet_ = true;
  }

  // Test hook: a result whose row list could not be created.
  void DropRowListForTest();

 private:
  void DropColumnsAndRows();

  ZString* names_ = nullptr;
  uint32_t* typeOids_ = nullptr;
  ZString* typeNames_ = nullptr;
  uint32_t columnCount_ = 0;
  // Each element is an 8-byte array holding the address of a ZSqlRow owned
  // by the result.
  ZVariantList* rows_ = nullptr;
  ZString commandTag_;
  bool truncated_ = false;
  uint64_t rowTotal_ = 0;
  bool rowTotalSet_ = false;
  bool rowTotalExact_ = false;
  bool isError_ = false;
  int32_t errorCode_ = 0;
  ZString message_;
  uint64_t affectedRows_ = 0;
  uint64_t lastInsertId_ = 0;
  int64_t doneRowCount_ = -1;
};

// The clients' names for it.
using ZMySQLRow = ZSqlRow;
using ZMssqlRow = ZSqlRow;
using ZMySQLResult = ZSqlResult;
using ZMssqlResult = ZSqlResult;
using ZCqlResult = ZSqlResult;

}  // namespace zulvar
