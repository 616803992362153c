// ZMySQLRow and ZMySQLResult: the text answer of a MySQL query. A row is the
// raw bytes of each cell as the text protocol sent them (binary-safe, not
// validated as UTF-8) with one NULL flag per cell; the TDS client's rows
// (ZMssqlRow) are the same type.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

class ZMySQLRow {
 public:
  static constexpr int32_t kMaxCells = 1048576;

  ZMySQLRow() = default;
  ZMySQLRow(const ZMySQLRow& other);
  ZMySQLRow(ZMySQLRow&& other) noexcept;
  ZMySQLRow& operator=(const ZMySQLRow& other);
  ZMySQLRow& operator=(ZMySQLRow&& other) noexcept;
  ~ZMySQLRow() { Clear(); }

  // n empty cells all flagged NULL when 0 <= n <= kMaxCells and n differs
  // from the current count (0 empties the row); false when memory ran out
  // (row left empty) or n is out of range (row unchanged).
  bool Resize(int32_t n);
  // The cell text; empty for NULL or an index out of range.
  ZString Cell(int32_t i) const;
  // True for NULL and for an index out of range.
  bool IsNull(int32_t i) const;
  // Stores a cell (not NULL); nothing out of range.
  void SetCell(int32_t i, const char* bytes, int32_t n);
  int32_t CellCount() const { return count_; }
  void Clear();

 private:
  int32_t count_ = 0;
  ZString* cells_ = nullptr;
  uint8_t* nulls_ = nullptr;
};

using ZMssqlRow = ZMySQLRow;

class ZMySQLResult {
 public:
  static constexpr int32_t kMaxColumns = 4096;
  static constexpr int32_t kMaxRowCapacity = 0x3FFFFFFF;

  ZMySQLResult() = default;
  ~ZMySQLResult() { Clear(); }
  ZMySQLResult(const ZMySQLResult&) = delete;
  ZMySQLResult& operator=(const ZMySQLResult&) = delete;

  void Clear();
  ZString ColumnName(int32_t i) const;
  uint8_t ColumnType(int32_t i) const { return i >= 0 && i < columnCount ? columnTypes[i] : 0; }
  // A copy of row i; an empty row out of range.
  ZMySQLRow RowAt(int32_t i) const;
  const ZMySQLRow* RowPtr(int32_t i) const { return i >= 0 && i < rowCount ? &rows[i] : nullptr; }

  // Replaces the columns (rows dropped); false when out of memory.
  bool SetColumns(const ZString* names, const uint8_t* types, int32_t count);
  // Moves the row in; false when the array cannot grow.
  bool AppendRow(ZMySQLRow&& row);

  bool isError = false;
  ZString message;
  uint32_t errorCode = 0;
  uint64_t affectedRows = 0;
  uint64_t lastInsertId = 0;
  int32_t columnCount = 0;
  ZString* columnNames = nullptr;
  uint8_t* columnTypes = nullptr;
  ZMySQLRow* rows = nullptr;
  int32_t rowCount = 0;
  int32_t rowCapacity = 0;
  // The client stopped at its row caps (ZResultCaps.h): these are the first
  // rows the server sent, not all of them.
  bool truncated = false;
};

}  // namespace zulvar
