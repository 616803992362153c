// Changes that rebuild only the trees they touch.
//
// A schema change, or a row change the page editor hands back, used to
// materialise every table and rebuild the whole file. Here only the trees
// involved change: a table's rows (and its indexes) are rebuilt with the
// image builder's bulk loader into pages taken from the freelist first,
// then from the file's end; the old trees' pages go to the freelist; the
// schema table's rows change by page edits. Every other page keeps its
// number and its bytes, and all of it lands in the state's page overlay,
// so a save journals and writes only the pages that changed.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlImageBuilder.h"
#include "ZClasses/SQLite/Storage/ZSqlPageOverlay.h"

namespace zulvar {

class ZSQLite;  // the engine state (ZSQLite.h): a part does not include the facade

struct ZSqlTableRows;
class ZSqlSorter;

// ---- page edits the row editor lends (ZSqlPageEdit.cpp); each works on
// the state's overlay and reads through it.

// The page's bytes in the overlay, writable (copied there first); null on
// failure.
uint8_t* SqlEditWritable(ZSQLite& st, int32_t page);
// A zero-filled page from the freelist, else past the file's end; 0 when
// none can be had (the file would pass 2^30 bytes).
int32_t SqlEditAllocPage(ZSQLite& st);
// Puts a page on the freelist (header counts kept).
bool SqlEditFreePage(ZSQLite& st, int32_t page);
// Frees every page of the tree at `root` (root included), children and
// overflow chains first. Damage met names the page.
bool SqlEditFreeTree(ZSQLite& st, int32_t root);
// Frees the overflow chains of every cell of a page (the page stays).
bool SqlEditFreeOverflowOf(ZSQLite& st, int32_t page);
// Inserts (insert: a new rowid), replaces (record given) or removes
// (record null) one row of the table tree at `root`.
bool SqlEditTableRow(ZSQLite& st, int32_t root, int64_t rowid, const ZByteArray* record, bool insert);
// The largest rowid of the table tree (0 when empty), -1 on damage.
int64_t SqlEditLastRowid(ZSQLite& st, int32_t root);

// ---- the entries of a new index, sorted in bounded memory

// What SqlSortIndexEntries leaves for the build: the index's order and its
// entry records (key values, then the rowid), sorted.
struct ZSqlIndexSort {
  ZSqlIndexSort();
  ~ZSqlIndexSort();
  ZSqlIndexSort(const ZSqlIndexSort&) = delete;
  ZSqlIndexSort& operator=(const ZSqlIndexSort&) = delete;

  ZSqlSorter* sorter = nullptr;
  ZSqlIndexOrder order;
  bool unique = false;
  int32_t columns[kSqlMaxColumns];  // table column of each key
  bool desc[kSqlMaxColumns];
  int8_t collation[kSqlMaxColumns];
  int32_t rowidColumn = -1;
  int64_t bound = 0;
  ZSqlValue* entry = nullptr;  // scratch: one entry's values
  ZByteArray record;           // scratch: one entry's record
};

// Reads the rows of table `tableName` one at a time into a sort of the
// entries of index `e` (not in the schema yet), with the checks a load of
// the table makes. 1 sorted; 0 refused (lastError says why, as the load
// says it); -1 when the index is not one made from the table's columns
// (the caller takes the materialising way).
int32_t SqlSortIndexEntries(ZSQLite& st, const ZSqlSchemaEntry& e, const char* tableName, ZSqlIndexSort& sort);

// Whether index `e` (its entries not stored yet) can be built from the
// rows of table `tableName`: false for an index on an expression, with a
// WHERE clause or an unknown collation, or on a WITHOUT ROWID table, which
// no rebuild from rows can give.
bool SqlIndexFromTableRows(ZSQLite& st, const ZSqlSchemaEntry& e, const char* tableName);

// ---- one tree-local change of a state

// Holds what to put back when the change fails: the overlay, the page
// count, the header counters and the schema cache as they were.
class ZSqlTreeChange {
 public:
  explicit ZSqlTreeChange(ZSQLite& st);
  ~ZSqlTreeChange();
  ZSqlTreeChange(const ZSqlTreeChange&) = delete;
  ZSqlTreeChange& operator=(const ZSqlTreeChange&) = delete;

  // Whether the change can be made tree by tree. False (with `fallback`
  // set) for what only the whole-file path decides in its own words: a
  // closed state, auto-vacuum, text other than UTF-8, a schema larger than
  // the cache, an image read with a fault, a freelist or page use that
  // does not check out (run once per image, as the row editor does).
  bool Begin();
  // Rebuilds the trees of one materialised table and of its indexes. The
  // old trees' pages go to the freelist (roots kept: the new root's bytes
  // move onto the old root page), so the schema stays as it is. A WITHOUT
  // ROWID table (never changed as rows) is left alone.
  bool RebuildTable(const ZSqlTableRows& table);
  // Builds the index tree of schema entry `entry` (its rootpage still 0)
  // from the table's rows; the entry receives the new root.
  bool BuildIndex(int32_t entry, const ZSqlTableRows& table);
  // The same from the entries a finished sort holds (SqlSortIndexEntries).
  bool BuildIndexSorted(int32_t entry, ZSqlIndexSort& sort);
  // A new empty tree (table or index leaf) for schema entry `entry`.
  bool NewEmptyTree(int32_t entry, bool index);
  // Writes the schema cache back to the schema table as page edits against
  // the cache as it was at construction (rows keep their rowids; new
  // entries, rowid 0, go after the last row), advances the change counter
  // (and the schema cookie when asked, as sqlite3 does for every schema
  // change), and reloads the cache from the edited pages. False with
  // `fallback` set when the schema table's first page would have to split,
  // which only the whole-file rebuild does.
  bool Commit(bool schemaChanged);
  // Where the whole-file path could not hold the file (larger than the
  // cache bound) and page 1 is the schema table's only leaf: the schema
  // table's tree is built anew from the entries, page 1 its interior root.
  bool RebuildSchemaTree();
  // Puts everything back as it was at construction.
  void Undo();
  // The end of a change whose steps gave `ok`: 1 committed; else put back,
  // and 0 when the change is refused (lastError says why), -1 when the
  // whole-file path must decide (`fallback`).
  int32_t Finish(bool ok, bool schemaChanged);

  // Schema entries before the change; entries added after them are new.
  int32_t EntriesBefore() const { return schemaCount_; }

  bool fallback = false;

 private:
  ZSQLite& st_;
  ZSqlPageOverlay edits_;
  int32_t pageCount_;
  int32_t changeCounter_;
  int32_t schemaCookie_;
  ZSqlSchemaEntry* schema_ = nullptr;
  int32_t schemaCount_ = 0;
  bool usable_ = true;
};

// A row change's way to the file: the changed table's trees (and
// sqlite_sequence's, when given) rebuilt in place. Where only the
// whole-file path may decide (see Begin), it gets the tables loaded: it
// refuses in its own words, and never builds a file from some of its
// tables (it needs every table's rows).
bool SqlInstallTrees(ZSQLite& st, ZSqlTableRows* tables, int32_t count, const ZSqlTableRows& changed,
                     const ZSqlTableRows* sequence);

}  // namespace zulvar
