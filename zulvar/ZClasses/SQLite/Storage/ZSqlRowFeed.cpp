// Row changes read from arrays or from a spilling spool (see ZSqlRowFeed.h).
//
// A spooled row is one sorter entry: the rowid and the new rowid as 8 bytes
// each (little-endian), then the row's values as one record (the file's own
// record format: exact for every value a row holds), or nothing for a row
// without values.
#include "ZClasses/SQLite/Storage/ZSqlRowFeed.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"

namespace zulvar {

namespace {

// Hands row changes to a reader one at a time, straight from caller-held arrays or from byte
// entries kept in a sorter. On the spool path Add packs a row into one entry, Finish closes the
// adding phase, and Next unpacks entries into a value array the spool owns and reuses. Rows can be
// read only after Finish, and failed_, once set, is never cleared.
constexpr int32_t kSpoolRowHeader = 16;  // rowid, new rowid

void PutI64(uint8_t* p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  // Shifting rather than copying memory fixes the byte order on every machine: 258 is stored as 2,
  // 1 and six zeros, and GetI64 reads it back from the top byte down.
  for (int32_t i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

int64_t GetI64(const uint8_t* p) {
  uint64_t u = 0;
  for (int32_t i = 7; i >= 0; i--) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

}  // namespace

bool ZSqlArrayFeed::Next(ZSqlFedRow* row) {
  if (next_ >= rowCount_) return false;
  row->rowid = rowids_ ? rowids_[next_] : 0;
  row->newRowid = newRowids_ ? newRowids_[next_] : row->rowid;
  // The index is widened to 64 bits before the multiplication so that rows times values cannot
  // overflow 32 bits. With 4 values a row, row 3 starts at value 12.
  row->values = values_ ? values_ + static_cast<int64_t>(next_) * count_ : nullptr;
  row->count = values_ ? count_ : 0;
  next_++;
  return true;
}

ZSqlRowSpool::ZSqlRowSpool(int64_t boundBytes) : sorter_(boundBytes, nullptr, nullptr) {}

ZSqlRowSpool::~ZSqlRowSpool() { delete[] values_; }

bool ZSqlRowSpool::Add(int64_t rowid, int64_t newRowid, const ZSqlValue* values, int32_t count) {
  // A refused call fails the whole spool, not only this row, so a reader can never get a feed with
  // a row silently left out.
  if (finished_ || failed_ || count < 0 || count > kSqlMaxValues || (count > 0 && values == nullptr)) {
    failed_ = true;
    return false;
  }
  ZByteArray entry;
  if (count > 0) {
    ZByteArray record;
    if (!EncodeRecord(values, count, record)) return !(failed_ = true);
    entry = ZByteArray(nullptr, kSpoolRowHeader + record.Size());
    // The size is compared because the writes below need room for the header and the whole record.
    if (entry.Size() != kSpoolRowHeader + record.Size()) return !(failed_ = true);
    if (record.Size() > 0) memcpy(entry.MutableData() + kSpoolRowHeader, record.Data(), record.Size());
  } else {
    entry = ZByteArray(nullptr, kSpoolRowHeader);
    if (entry.Size() != kSpoolRowHeader) return !(failed_ = true);
  }
  PutI64(entry.MutableData(), rowid);
  PutI64(entry.MutableData() + 8, newRowid);
  if (!sorter_.Add(entry.Data(), entry.Size())) return !(failed_ = true);
  return true;
}

bool ZSqlRowSpool::Finish() {
  if (finished_ || failed_) return false;
  finished_ = true;
  if (!sorter_.Finish()) return !(failed_ = true);
  fresh_ = true;
  return true;
}

bool ZSqlRowSpool::Rewind() {
  if (!finished_ || Failed()) return false;
  // Right after Finish or a Rewind the sorter already stands at the first row, so it is not asked
  // to go back.
  if (fresh_) return true;
  if (!sorter_.Rewind()) return !(failed_ = true);
  fresh_ = true;
  return true;
}

bool ZSqlRowSpool::Next(ZSqlFedRow* row) {
  if (!finished_ || Failed()) return false;
  // Cleared before the read, so that even a read that ends or fails makes the next Rewind go to
  // the sorter.
  fresh_ = false;
  const uint8_t* p = nullptr;
  int32_t n = 0;
  if (!sorter_.Next(&p, &n)) return false;
  if (n < kSpoolRowHeader) return !(failed_ = true);
  row->rowid = GetI64(p);
  row->newRowid = GetI64(p + 8);
  row->values = nullptr;
  row->count = 0;
  // An entry of exactly 16 bytes is a row without values, which keeps the null pointer and zero
  // count set above.
  if (n == kSpoolRowHeader) return true;
  // Made at the first row that has values, so a spool of plain deletes never allocates it. Each
  // later row overwrites it.
  if (values_ == nullptr) values_ = new (std::nothrow) ZSqlValue[kSqlMaxValues];
  if (values_ == nullptr) return !(failed_ = true);
  int32_t count = DecodeRecord(p + kSpoolRowHeader, n - kSpoolRowHeader, values_, kSqlMaxValues);
  if (count < 0) return !(failed_ = true);
  row->values = values_;
  row->count = count;
  return true;
}

}  // namespace zulvar
