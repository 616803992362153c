// The tables a virtual table's module keeps, for DROP TABLE.
//
// A virtual table has no tree of its own. The modules sqlite3 ships keep
// its data in ordinary "shadow" tables named after it, and sqlite3 drops
// them with it; which ones, each module's destroy decides from the module
// and the arguments of the CREATE VIRTUAL TABLE text:
// - fts5: <name>_data, _idx and _config; _docsize unless columnsize=0;
//   _content unless a content= option names an outside table or none
//   (content=''). Those missing are passed over.
// - fts4: _segments, _segdir, _docsize and _stat; _content unless a
//   content= option is given. fts3: the same (it reads no options, so
//   content=x is a column there). Those missing are passed over.
// - rtree, rtree_i32 and geopoly: _node, _rowid and _parent, each of which
//   must be there (sqlite3's DROP fails on the first one missing).
// - dbstat, fts5vocab and fts4aux keep none.
// A user's table that merely has such a name (notes_content beside an fts5
// table notes with content='') is not the module's, and stays.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

struct ZSqlShadowTables {
  static constexpr int32_t kCapacity = 5;
  int32_t count = 0;
  ZString names[kCapacity];
  // Every one must exist; otherwise a missing one is passed over.
  bool required = false;
};

// The shadow tables of virtual table `name` whose CREATE VIRTUAL TABLE
// text is `createSql`. False, *why saying so, for a module this engine does
// not know, or arguments it does not read as the module reads them (an
// option of fts5 other than prefix, tokenize, content, content_rowid,
// columnsize and detail).
bool SqlVirtualTableShadows(const char* createSql, const char* name, ZSqlShadowTables* out, ZString* why);

}  // namespace zulvar
