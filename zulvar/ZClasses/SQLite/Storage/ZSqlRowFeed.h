// The rows of one multi-row change, as the storage reads them.
//
// A statement's row changes are read in statement order, once by the page
// editor and, when the editor gives them back, once more by the rebuild.
// ZSqlArrayFeed reads them from arrays the caller holds; ZSqlRowSpool keeps
// them as records in a bounded buffer that spills to a temporary file
// (ZSqlSorter without an order), so an UPDATE or DELETE of many rows holds
// at most the bound in memory whatever the size of its table.
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Storage/ZSqlSorter.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

// One row change. `values` stay valid until the next call on the feed.
struct ZSqlFedRow {
  int64_t rowid = 0;     // the row changed (insert: < 1 asks for a rowid)
  int64_t newRowid = 0;  // update: the rowid the row ends with
  const ZSqlValue* values = nullptr;
  int32_t count = 0;
};

class ZSqlRowFeed {
 public:
  virtual ~ZSqlRowFeed() = default;
  virtual int64_t Count() const = 0;
  // Back to the first row; false when the rows cannot be read again.
  virtual bool Rewind() = 0;
  // The next row; false at the end or on a failure (Failed says which).
  virtual bool Next(ZSqlFedRow* row) = 0;
  virtual bool Failed() const = 0;
};

// Rows held by the caller: rowids (null: all 0), newRowids (null: the
// rowids) and `count` values a row (null when count is 0), row-major.
class ZSqlArrayFeed : public ZSqlRowFeed {
 public:
  ZSqlArrayFeed(const int64_t* rowids, const int64_t* newRowids, const ZSqlValue* values, int32_t rowCount,
                int32_t count)
      : rowids_(rowids), newRowids_(newRowids), values_(values), rowCount_(rowCount), count_(count) {}
  int64_t Count() const override { return rowCount_; }
  bool Rewind() override {
    next_ = 0;
    return true;
  }
  bool Next(ZSqlFedRow* row) override;
  bool Failed() const override { return false; }

 private:
  const int64_t* rowids_;
  const int64_t* newRowids_;
  const ZSqlValue* values_;
  int32_t rowCount_;
  int32_t count_;
  int32_t next_ = 0;
};

// Rows added one by one, then read (and read again) in the order added.
class ZSqlRowSpool : public ZSqlRowFeed {
 public:
  // `boundBytes`: the buffer held in memory before rows spill.
  explicit ZSqlRowSpool(int64_t boundBytes);
  ~ZSqlRowSpool() override;
  ZSqlRowSpool(const ZSqlRowSpool&) = delete;
  ZSqlRowSpool& operator=(const ZSqlRowSpool&) = delete;

  // Copies one row change in (`count` values, none for a DELETE); false
  // when memory or the temporary file fails.
  bool Add(int64_t rowid, int64_t newRowid, const ZSqlValue* values, int32_t count);
  // Ends adding; the rows can then be read.
  bool Finish();

  int64_t Count() const override { return sorter_.Count(); }
  bool Rewind() override;
  bool Next(ZSqlFedRow* row) override;
  bool Failed() const override { return failed_ || sorter_.Failed(); }
  // The most bytes the buffer held at once.
  int64_t PeakBytes() const { return sorter_.PeakBytes(); }

 private:
  ZSqlSorter sorter_;
  ZSqlValue* values_ = nullptr;  // the row given last
  bool finished_ = false;
  bool fresh_ = true;  // no row read since Finish or Rewind
  bool failed_ = false;
};

}  // namespace zulvar
