// ZSqlWalkContext: what one walk of a B-tree carries from page to page.
//
// A read (a scan, a lookup, a count, the checks before a change) sets it up
// at its start; the walk's steps (ZSQLiteBtree.cpp) read and update it as
// they go. Nothing in it outlives the walk except what the caller asks of it
// afterwards (walkTruncated).
#pragma once

#include <cstdint>

namespace zulvar {

struct ZSqlWalkContext {
  int32_t scanBudget = 0;         // pages the current walk may still visit
  bool stop = false;              // a row callback asked the current walk to stop
  bool walkTruncated = false;     // the last walk met a record of more than 256 values
  // The column flags of the ScanTable, LookupRowid or LookupIndex call
  // running now (table rows only, never index entries; null: all).
  const uint8_t* readColumns = nullptr;
  int32_t readColumnCount = 0;
};

}  // namespace zulvar
