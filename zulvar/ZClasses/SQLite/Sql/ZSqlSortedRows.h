// Rows of a query sorted in bounded memory.
//
// ORDER BY, DISTINCT and GROUP BY hand every row they keep to a ZSqlSorter
// (Storage/ZSqlSorter.h): its buffer holds at most the sort bound and spills
// sorted runs to the 0600 unlinked temporary file, so a sort holds about the
// bound whatever the size of the table. An entry is the row's sort values
// (compared in order, each under its collation and DESC flag, NULL first),
// the order it was added in (ties keep it, or reverse it), its rowid and its
// payload values.
//
// Typical use:
//   ZSqlRowOrder order;  // count, collations, DESC flags
//   ZSqlSortedRows rows(order);
//   rows.Add(sortValues, rowid, payload, n);  // for each row
//   rows.Finish();
//   while (rows.Next(&rowid, payload, capacity, &n)) ...
#pragma once

#include <cstdint>

#include "ZClasses/SQLite/Sql/ZSqlQuery.h"
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

// Sort values an entry may lead with: an output row (DISTINCT) is the widest.
constexpr int32_t kSqlMaxSortValues = kSqlMaxItems;

struct ZSqlRowOrder {
  int32_t count = 0;  // sort values at the head of each entry
  int8_t collation[kSqlMaxSortValues] = {};
  uint8_t desc[kSqlMaxSortValues] = {};
  // Entries with equal sort values come out in the order they were added,
  // or in the reverse order when set.
  bool laterFirst = false;
};

class ZSqlSortedRows {
 public:
  // The order is copied; the bound is the engine's sort bound
  // (ZSqlSorter::DefaultBound).
  explicit ZSqlSortedRows(const ZSqlRowOrder& order);
  ~ZSqlSortedRows();
  ZSqlSortedRows(const ZSqlSortedRows&) = delete;
  ZSqlSortedRows& operator=(const ZSqlSortedRows&) = delete;

  // Copies one row in: order.count sort values, the rowid and `count`
  // payload values (at most kSqlMaxItems + kSqlMaxColumns). False when
  // memory or the temporary file fails.
  bool Add(const ZSqlValue* sortValues, int64_t rowid, const ZSqlValue* payload, int32_t count);
  // Ends adding; Next then gives the rows in order.
  bool Finish();
  // The next row: its rowid and payload (at most `capacity` values
  // decoded; *count is how many). False at the end or on a failure (Failed
  // tells them apart).
  bool Next(int64_t* rowid, ZSqlValue* payload, int32_t capacity, int32_t* count);
  // The row Next gave last has the same sort values (equal under their
  // collations) as the row it gave before; false for the first row.
  bool SameAsPrevious() const { return same_; }
  // The number of the row Next gave last, counted from 0 in the order the
  // rows were added.
  int64_t LastNumber() const { return static_cast<int64_t>(lastNumber_); }

  int64_t Count() const { return sorter_.Count(); }
  bool Failed() const { return failed_ || sorter_.Failed(); }

 private:
  ZSqlRowOrder order_;
  ZSqlSorter sorter_;
  uint8_t* entry_ = nullptr;  // the entry being encoded
  int64_t entryCap_ = 0;
  uint8_t* previous_ = nullptr;  // the entry Next gave before the last
  int64_t previousCap_ = 0;
  uint64_t lastNumber_ = 0;
  bool havePrevious_ = false;
  bool same_ = false;
  bool failed_ = false;
  uint64_t added_ = 0;
};

}  // namespace zulvar
