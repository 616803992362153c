// Laying out a complete new database image from materialised tables.
//
// Every change rebuilds the whole file: one B-tree per table and per index,
// bulk-loaded bottom up, then the schema table on page 1 and the header.
// Pages are numbered in the order they are allocated; the new file has no
// freelist, no pointer map and no unreachable pages.
//
// A rebuild refuses (false) what it cannot write so that sqlite3 reads it
// back the same: text encodings other than UTF-8, indexes that are not a
// list of columns (expressions, partial indexes), collations other than
// BINARY, NOCASE and RTRIM, rows breaking NOT NULL, unique indexes over duplicate
// keys.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"

namespace zulvar {

class ZSQLite;  // the engine state (ZSQLite.h): a part does not include the facade

class ZSqlSorter;

// Where a builder takes its pages from when it builds trees into an
// existing file instead of a new image (ZSqlTreeRebuild.cpp): each page
// it allocates is a real page of that file, so the page numbers written
// into cells and interior pages are final.
struct ZPageSource {
  virtual ~ZPageSource() = default;
  // A zero-filled page and its number, 0 when none can be had.
  virtual int32_t Alloc() = 0;
  // The writable bytes of a page Alloc gave.
  virtual uint8_t* Writable(int32_t page) = 0;
};

// The growing new image: whole pages in one buffer, or the pages of a
// ZPageSource when one is given.
struct ZPageBuilder {
  uint8_t* data = nullptr;
  int32_t pageSize = 0;
  int32_t usableSize = 0;
  int32_t pageCount = 0;
  int32_t capacity = 0;  // pages
  ZPageSource* source = nullptr;

  ~ZPageBuilder();
  // A new zero-filled page and its number; 0 when the buffer cannot grow
  // (above 0x3FFFFFFF bytes or out of memory) or the source has none.
  int32_t AllocPage();
  uint8_t* Page(int32_t n) {
    return source != nullptr ? source->Writable(n) : data + static_cast<int64_t>(n - 1) * pageSize;
  }
};

// Header values a rebuild writes.
struct ZSqlBuildHeader {
  int32_t pageSize = 4096;
  int32_t usableSize = 4096;
  int32_t textEncoding = 1;
  int32_t changeCounter = 1;
  int32_t schemaCookie = 1;
  uint32_t userVersion = 0;
  uint32_t applicationId = 0;
};

// One cell as WriteCell builds it: payload size, rowid when asked, the
// local payload, the first overflow page when the payload spills (overflow
// pages are allocated in the builder at once).
bool WriteCell(ZPageBuilder& b, bool withRowid, int64_t rowid, const ZByteArray& payload,
               bool isIndex, ZByteArray& cell);

// The table's tree; returns its root page, 0 on failure. With rootOnPage1
// the root is page 1 (the schema table). The rows' values at `rowidColumn`
// (an INTEGER PRIMARY KEY, which holds the rowid; -1 for none) are stored
// as NULL, as sqlite3 stores them.
int32_t BuildTableTree(ZPageBuilder& b, const ZSqlStoredRow* rows, int32_t rowCount,
                       bool rootOnPage1, int32_t rowidColumn = -1);

// An index tree over `table`'s rows by the named columns (then rowid);
// as many interior levels as needed. `unique` refuses duplicate keys
// without NULLs. Returns the root page, 0 on failure.
// desc (may be null) marks the columns sorted in descending order;
// collation (may be null: all binary) gives each column's kCollate* value.
int32_t BuildIndexTree(ZPageBuilder& b, const ZSqlTableRows& table, const ZString* columns,
                       int32_t columnCount, bool unique, const bool* desc = nullptr,
                       const int8_t* collation = nullptr);

// The order of an index's entry records (its key values, then the rowid):
// each key column ascending or (desc[k]) descending under collation[k]
// (null: binary), then the rowid ascending.
struct ZSqlIndexOrder {
  int32_t keyCount = 0;
  const bool* desc = nullptr;
  const int8_t* collation = nullptr;
};
// A ZSqlSortCompare over entry records; `order` is a ZSqlIndexOrder.
int32_t SqlCompareIndexEntries(const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb, const void* order);
// The index tree of the entry records a finished sorter gives in order:
// the same pages, in the same order, as BuildIndexTree over the rows they
// came from, with a page's worth of cells held at a time (the rest goes
// through a sequence bounded by `boundBytes`). `unique` refuses duplicate
// keys without NULLs. *peakBytes (when given) rises to the sorters' peak.
int32_t BuildIndexTreeSorted(ZPageBuilder& b, ZSqlSorter& entries, const ZSqlIndexOrder& order, bool unique,
                             int64_t boundBytes, int64_t* peakBytes);

// The columns of an automatic index (sqlite_autoindex_<table>_<N>, the
// table's N-th UNIQUE or PRIMARY KEY group); 0 when the name does not fit
// the table or the group is not one the rebuild can write. desc[k] and
// collation[k] receive each column's DESC and the collation its COLLATE
// names (kSqlCollateColumns: none); a group with DESC columns, or with a
// COLLATE, gives 0 to a caller that passes no array for them.
int32_t AutoIndexColumns(const char* indexName, const char* tableName, const char* tableSql,
                         ZSqlTableDef* def, ZString* names, bool* desc = nullptr,
                         int8_t* collation = nullptr, const ZSQLite* st = nullptr);

// Whether an index can be derived from the table's rows, and how: its
// columns, UNIQUE, DESC flags and collations. False for an index on a
// WITHOUT ROWID table, on an expression, with a WHERE clause or an unknown
// collation: such an index is written back from its stored entries.
bool IndexFromRows(const ZSqlSchemaEntry& e, const ZSqlTableRows& t, ZSqlTableDef* def, ZString* names,
                   int32_t* count, bool* unique, bool* desc, int8_t* collation);
// NOT NULL and a STRICT table's column types on one row (values[k] is
// column k, the rowid column skipped): false when sqlite3 would report the
// row as damage.
bool RowKeepsColumnTypes(const ZSqlTableDef& def, int32_t rowidColumn, const ZSqlValue* row, int32_t count);
// An index tree of stored entries, in their order.
int32_t BuildStoredTree(ZPageBuilder& b, const ZSqlStoredTree& tree);

// A rowid table's tree from its materialised rows, refusing (0) a row
// that breaks NOT NULL or a STRICT column type. `def` is scratch.
int32_t BuildRowsTree(ZPageBuilder& b, const ZSqlTableRows& t, ZSqlTableDef* def);
// The tree of the index entry `e` over table `t`: from the rows when the
// index can be derived from them, else its stored entries (loaded with the
// table, and only while the rows are those loaded). 0 on failure,
// duplicate keys of a UNIQUE index included. `def` is scratch.
int32_t BuildEntryIndexTree(ZPageBuilder& b, const ZSqlSchemaEntry& e, const ZSqlTableRows& t, ZSqlTableDef* def);

// Builds the whole image from the schema entries and the materialised
// tables. `roots` (schemaCount slots) receives the new root pages, which
// the caller installs only on success.
bool BuildImage(const ZSqlBuildHeader& header, const ZSqlSchemaEntry* entries, int32_t entryCount,
                const ZSqlTableRows* tables, int32_t tableCount, ZByteArray& image,
                int32_t* pageCount, int32_t* roots);

}  // namespace zulvar
