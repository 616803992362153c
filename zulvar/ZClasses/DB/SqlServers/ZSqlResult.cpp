/*
 * Stores a query's columns, rows and status, with the rows as separate heap objects whose
 * addresses are packed into byte elements of a variant list. The list sees only bytes, so the
 * result itself must delete the rows before the list is cleared or released. AppendRow packs an
 * address and RowFromElement unpacks it for RowAt and for the cleanup. SetColumns starts a new row
 * set through the same cleanup that Clear uses, so it has to come before the rows and type names
 * of that set.
 */
#include "ZClasses/DB/SqlServers/ZSqlResult.h"

#include <new>

namespace zulvar {

bool ZSqlRow::Resize(uint32_t count) {
  Clear();
  // A count of 0 succeeds with no cells, while one above kMaxCells fails, and the old cells are
  // gone in both cases.
  if (count < 1 || count > kMaxCells) return count == 0;
  cells_ = new (std::nothrow) ZValue[count];
  if (cells_) count_ = count;
  return count_ == count;
}

void ZSqlRow::SetCell(uint32_t i, ZValue&& value) {
  // Moving the value out before the range check is what consumes it even when i is out of range.
  ZValue taken(static_cast<ZValue&&>(value));
  if (i < count_) cells_[i] = static_cast<ZValue&&>(taken);
}

void ZSqlRow::SetText(uint32_t i, const char* bytes, int32_t n) {
  if (i >= count_) return;
  cells_[i] = ZValue(n > 0 ? ZString(bytes, n) : ZString(""));
}

void ZSqlRow::CellAt(ZValue* out, uint32_t i) const {
  if (i < count_) {
    *out = cells_[i];
  } else {
    out->Clear();
  }
}

bool ZSqlRow::IsNull(uint32_t i) const { return i >= count_ || cells_[i].tag == ZValue::kNil; }

ZString ZSqlRow::Cell(uint32_t i) const {
  if (i >= count_) return ZString();
  const ZValue& v = cells_[i];
  if (v.tag == ZValue::kText) return v.text;
  if (v.tag == ZValue::kBytes) {
    // An empty byte cell takes the literal, so its data pointer is never used.
    return v.bytes.Size() ? ZString(reinterpret_cast<const char*>(v.bytes.Data()), v.bytes.Size()) : ZString("");
  }
  return ZString();
}

void ZSqlRow::Clear() {
  delete[] cells_;
  cells_ = nullptr;
  count_ = 0;
}

ZSqlResult::ZSqlResult() : rows_(ZVariantList::Create(20)) {}

ZSqlResult::~ZSqlResult() {
  // Rows go first, because releasing the list would drop their addresses without deleting them.
  Clear();
  if (rows_) rows_->Release();
  rows_ = nullptr;
}

namespace {

// Rebuilds the address from the least significant byte up, the order AppendRow writes: bytes 34 12
// followed by six zeros give 0x1234. An element of another size gives null, which the cleanup can
// delete harmlessly.
ZSqlRow* RowFromElement(const ZByteArray& element) {
  if (element.Size() != 8) return nullptr;
  ZSqlRow* row = nullptr;
  const uint8_t* p = element.Data();
  uintptr_t address = 0;
  for (int i = 0; i < 8; ++i) address |= static_cast<uintptr_t>(p[i]) << (8 * i);
  row = reinterpret_cast<ZSqlRow*>(address);
  return row;
}

}  // namespace

void ZSqlResult::DropColumnsAndRows() {
  delete[] names_;
  delete[] typeOids_;
  delete[] typeNames_;
  names_ = nullptr;
  typeOids_ = nullptr;
  typeNames_ = nullptr;
  columnCount_ = 0;
  if (rows_) {
    for (uint32_t i = 0; i < rows_->Count(); ++i) {
      if (rows_->TagAt(i) != kTagBytes) continue;
      delete RowFromElement(rows_->BytesAt(i));
    }
    rows_->Clear();
  }
  commandTag_.Clear();
  commandTag_ = ZString();
  truncated_ = false;
  rowTotal_ = 0;
  rowTotalSet_ = false;
  rowTotalExact_ = false;
}

void ZSqlResult::Clear() {
  DropColumnsAndRows();
  isError_ = false;
  errorCode_ = 0;
  message_ = ZString();
  affectedRows_ = 0;
  lastInsertId_ = 0;
  doneRowCount_ = -1;
}

void ZSqlResult::SetColumns(const ZString* names, const uint32_t* typeOids, uint32_t count) {
  DropColumnsAndRows();
  if (!names || !typeOids || count < 1 || count > kMaxColumns) return;
  names_ = new (std::nothrow) ZString[count];
  typeOids_ = new (std::nothrow) uint32_t[count];
  // If just one array was allocated, the cleanup frees it, and columnCount_ is still 0.
  if (!names_ || !typeOids_) {
    DropColumnsAndRows();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    names_[i] = names[i];
    typeOids_[i] = typeOids[i];
  }
  // Set last, so a nonzero count means both arrays exist and are filled; the accessors check only
  // the count.
  columnCount_ = count;
}

void ZSqlResult::SetColumnTypeNames(const ZString* names, uint32_t count) {
  delete[] typeNames_;
  typeNames_ = nullptr;
  if (!names || count != columnCount_ || count == 0) return;
  typeNames_ = new (std::nothrow) ZString[count];
  if (!typeNames_) return;
  for (uint32_t i = 0; i < count; ++i) typeNames_[i] = names[i];
}

ZString ZSqlResult::ColumnTypeName(uint32_t i) const {
  return typeNames_ && i < columnCount_ ? typeNames_[i] : ZString("");
}

void ZSqlResult::SetError(int32_t code, const ZString& message) {
  isError_ = true;
  errorCode_ = code;
  message_ = message;
}

void ZSqlResult::SetAffected(uint64_t rows, uint64_t lastInsertId) {
  isError_ = false;
  affectedRows_ = rows;
  lastInsertId_ = lastInsertId;
}

bool ZSqlResult::AppendRow(ZSqlRow* row) {
  if (!row) return false;
  uint32_t before = RowCount();
  if (rows_) {
    uint8_t address[8];
    uintptr_t value = reinterpret_cast<uintptr_t>(row);
    for (int i = 0; i < 8; ++i) address[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    ZByteArray element(address, 8);
    if (element.Size() == 8) rows_->AppendBytes(element);
  }
  // The row count is the only sign of success, covering a missing list, a short element and a
  // failed append alike. After false the caller's pointer dangles.
  if (RowCount() != before) return true;
  delete row;
  return false;
}

void ZSqlResult::ColumnName(ZString* out, uint32_t i) const {
  *out = i < columnCount_ ? names_[i] : ZString();
}

ZString ZSqlResult::ColumnName(uint32_t i) const { return i < columnCount_ ? names_[i] : ZString(); }

ZSqlRow* ZSqlResult::RowAt(uint32_t i) const {
  if (!rows_ || i >= rows_->Count() || rows_->TagAt(i) != kTagBytes) return nullptr;
  // The pointer is valid only until Clear, SetColumns or destruction deletes the row.
  return RowFromElement(rows_->BytesAt(i));
}

void ZSqlResult::DropRowListForTest() {
  Clear();
  if (rows_) rows_->Release();
  // With a null list, RowCount() stays 0 and AppendRow deletes each row it is given.
  rows_ = nullptr;
}

}  // namespace zulvar
