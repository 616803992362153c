/*
 * Stores the rows of a query answer and copies, moves and frees them. A row owns one heap block,
 * and a result owns its column arrays plus a row array that grows by doubling. SetColumns drops
 * the rows already held, so it has to come before the AppendRow calls of a set.
 */
#include "ZClasses/DB/Sql/ZMySQLResult.h"

#include <new>

#include "ZClasses/Platform/ZPlatformHeap.h"

namespace zulvar {

namespace {

// The row array is raw storage: a row is a count and two pointers, so it
// moves by its bytes when the array grows (no per-row move on each doubling).
void FreeRows(ZMySQLRow* rows, int32_t count) {
  if (!rows) return;
  // Only the first count slots hold constructed rows; spare capacity is raw memory and must not be
  // destroyed.
  for (int32_t i = 0; i < count; ++i) rows[i].~ZMySQLRow();
  ProcessHeapFree(rows);
}

}  // namespace

ZMySQLRow::ZMySQLRow(const ZMySQLRow& other) { *this = other; }

ZMySQLRow::ZMySQLRow(ZMySQLRow&& other) noexcept
    : count_(other.count_), cells_(other.cells_), nulls_(other.nulls_) {
  // The source is emptied so that its destructor does not free the block now owned here.
  other.count_ = 0;
  other.cells_ = nullptr;
  other.nulls_ = nullptr;
}

ZMySQLRow& ZMySQLRow::operator=(const ZMySQLRow& other) {
  if (this == &other) return *this;
  Clear();
  // When memory runs out the copy is left with no cells; a caller can tell only by comparing
  // CellCount().
  if (other.count_ == 0 || !Resize(other.count_)) return *this;
  for (int32_t i = 0; i < count_; ++i) {
    cells_[i] = other.cells_[i];
    nulls_[i] = other.nulls_[i];
  }
  return *this;
}

ZMySQLRow& ZMySQLRow::operator=(ZMySQLRow&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  count_ = other.count_;
  cells_ = other.cells_;
  nulls_ = other.nulls_;
  other.count_ = 0;
  other.cells_ = nullptr;
  other.nulls_ = nullptr;
  return *this;
}

bool ZMySQLRow::Resize(int32_t n) {
  if (n < 0 || n > kMaxCells) return false;
  if (n == count_) return true;
  Clear();
  if (n == 0) return true;
  // One block per row: the cells, then one NULL flag per cell.
  void* block = ProcessHeapAlloc(static_cast<size_t>(n) * (sizeof(ZString) + 1));
  if (!block) return false;
  cells_ = static_cast<ZString*>(block);
  for (int32_t i = 0; i < n; ++i) new (&cells_[i]) ZString();
  // The flags sit behind the cells because single bytes need no alignment.
  nulls_ = reinterpret_cast<uint8_t*>(cells_ + n);
  for (int32_t i = 0; i < n; ++i) nulls_[i] = 1;
  count_ = n;
  return true;
}

ZString ZMySQLRow::Cell(int32_t i) const {
  if (i < 0 || i >= count_ || nulls_[i]) return ZString();
  return cells_[i];
}

bool ZMySQLRow::IsNull(int32_t i) const { return i < 0 || i >= count_ || nulls_[i] != 0; }

void ZMySQLRow::SetCell(int32_t i, const char* bytes, int32_t n) {
  if (i < 0 || i >= count_) return;
  // Empty text is stored with its flag cleared, which keeps it distinct from NULL.
  cells_[i] = n > 0 ? ZString(bytes, n) : ZString("");
  nulls_[i] = 0;
}

void ZMySQLRow::Clear() {
  for (int32_t i = 0; i < count_; ++i) cells_[i].~ZString();
  // This frees the flags too, as nulls_ points into the same block.
  ProcessHeapFree(cells_);
  cells_ = nullptr;
  nulls_ = nullptr;
  count_ = 0;
}

void ZMySQLResult::Clear() {
  delete[] columnNames;
  delete[] columnTypes;
  FreeRows(rows, rowCount);
  columnNames = nullptr;
  columnTypes = nullptr;
  rows = nullptr;
  columnCount = 0;
  rowCount = 0;
  rowCapacity = 0;
  truncated = false;
  isError = false;
  message = ZString();
  errorCode = 0;
  affectedRows = 0;
  lastInsertId = 0;
}

ZString ZMySQLResult::ColumnName(int32_t i) const {
  return i >= 0 && i < columnCount ? columnNames[i] : ZString();
}

ZMySQLRow ZMySQLResult::RowAt(int32_t i) const {
  if (i < 0 || i >= rowCount) return ZMySQLRow();
  return rows[i];
}

bool ZMySQLResult::SetColumns(const ZString* names, const uint8_t* types, int32_t count) {
  // Old columns and rows go before the arguments are checked, so a false return leaves neither.
  delete[] columnNames;
  delete[] columnTypes;
  FreeRows(rows, rowCount);
  columnNames = nullptr;
  columnTypes = nullptr;
  rows = nullptr;
  columnCount = 0;
  rowCount = 0;
  rowCapacity = 0;
  if (count < 1 || count > kMaxColumns || !names || !types) return false;
  columnNames = new (std::nothrow) ZString[count];
  columnTypes = new (std::nothrow) uint8_t[count];
  if (!columnNames || !columnTypes) {
    delete[] columnNames;
    delete[] columnTypes;
    columnNames = nullptr;
    columnTypes = nullptr;
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    columnNames[i] = names[i];
    columnTypes[i] = types[i];
  }
  columnCount = count;
  return true;
}

bool ZMySQLResult::AppendRow(ZMySQLRow&& row) {
  if (rowCount == rowCapacity) {
    if (rowCapacity >= kMaxRowCapacity) return false;
    // Capacity runs 16, 32, 64 and so on; at 536870912 another doubling would pass the limit by
    // one, so the limit itself is taken.
    int32_t grown = rowCapacity == 0 ? 16 : (rowCapacity > kMaxRowCapacity / 2 ? kMaxRowCapacity : rowCapacity * 2);
    void* moved = ProcessHeapRealloc(rows, static_cast<size_t>(grown) * sizeof(ZMySQLRow));
    // The held rows and the caller's row are untouched on this path.
    if (!moved) return false;
    rows = static_cast<ZMySQLRow*>(moved);
    rowCapacity = grown;
  }
  // Constructed in place because the slot is raw; an assignment would first free garbage pointers.
  new (&rows[rowCount++]) ZMySQLRow(static_cast<ZMySQLRow&&>(row));
  return true;
}

}  // namespace zulvar
