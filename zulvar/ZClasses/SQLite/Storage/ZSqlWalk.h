// ZSqlWalk: one walk of a B-tree, from its first page to its last row.
//
// Each read makes its own (a scan, a lookup, a count, the load before a
// rebuild) and hands it to the walk (ZSQLite::WalkTable and its kin,
// ZSQLiteBtree.cpp), which carries it from page to page. A walk started
// inside another's row callback (a subquery reading another table, the
// table row an index entry names) has a cursor of its own, so it neither
// sees nor changes the outer walk's columns, budget or stop.
#pragma once

#include <cstdint>

namespace zulvar {

struct ZSqlWalk {
  // Set by the caller: the column flags of the table rows this walk hands
  // over whole (null: all; index entries are always decoded whole). The
  // other columns' TEXT and BLOB values come empty, type kept.
  const uint8_t* readColumns = nullptr;
  int32_t readColumnCount = 0;
  // Kept by the walk:
  int32_t scanBudget = 0;  // pages it may still visit (more visits than pages: a cycle)
  bool stop = false;       // a row callback asked it to stop
  bool truncated = false;  // it met a record of more than 256 values
};

}  // namespace zulvar
