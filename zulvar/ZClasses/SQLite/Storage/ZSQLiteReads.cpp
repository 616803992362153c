// Schema lookups and the reads of whole tables, rows and index ranges.
#include <cstring>
#include <new>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlImageBuilder.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

bool IsType(const ZSqlSchemaEntry* e, const char* type) {
  return e != nullptr && strcmp(e->type.Data(), type) == 0;
}

// Table entry for reads: type "table" with a tree.
ZSqlSchemaEntry* ReadableTable(ZSQLite& st, const char* name) {
  ZSqlSchemaEntry* e = st.FindSchemaEntry(name);
  if (!IsType(e, "table") || e->rootpage < 1) return nullptr;
  return e;
}

ZSqlSchemaEntry* ReadableIndex(ZSQLite& st, const char* name) {
  ZSqlSchemaEntry* e = st.FindSchemaEntry(name);
  if (!IsType(e, "index") || e->rootpage < 1 || e->tbl_name.Length() == 0) return nullptr;
  return e;
}

bool Contains(const char* text, const char* word) {
  for (const char* p = text; *p; p++) {
    int32_t k = 0;
    while (word[k] && p[k] && (p[k] | 0x20) == word[k]) k++;
    if (word[k] == 0) return true;
  }
  return false;
}

// A REAL column stores whole numbers as integers to save space, and
// sqlite3 turns them back into reals when it reads them. Reads that hand
// rows to callers do the same, so a value reads back as it was written.
//
// Likewise a row written before sqlite3 added a column holds fewer values;
// the column's DEFAULT stands in for the missing ones.
struct AffinityRelay {
  ZSqlRowCallback callback = nullptr;
  void* context = nullptr;
  bool real[kSqlMaxValues] = {};
  // The REAL columns in order, so a row is checked only where it may hold
  // an integer to convert.
  int32_t realColumns[kSqlMaxValues] = {};
  int32_t realCount = 0;
  bool any = false;
  ZSqlValue* scratch = nullptr;
  ZSqlValue* defaults = nullptr;  // per column when a column has a non-NULL DEFAULT
  int32_t columns = 0;
  // A VIRTUAL generated column has no value in the record, which holds the
  // other columns in declared order: slotOf maps each declared column to
  // its value in the record (-1 for a VIRTUAL one, handed over as NULL for
  // the statement layer to compute). `remap` while the records need it.
  bool remap = false;
  int32_t slotOf[kSqlMaxValues] = {};
  ~AffinityRelay() {
    delete[] scratch;
    delete[] defaults;
  }

  void Setup(const ZSQLite& st, const char* tableName, ZSqlRowCallback cb, void* ctx) {
    callback = cb;
    context = ctx;
    int32_t i = st.FindEntryIndex(tableName, false);
    if (i < 0) return;
    ZSqlTableDef* def = new ZSqlTableDef;
    if (st.TableDef(ZSqlStateParts::Schema(st).schema[i].sql.Data(), def)) {
      for (int32_t c = 0; c < def->columnCount && c < kSqlMaxValues; c++) {
        const char* t = def->columns[c].type.Data();
        // SQLite's affinity rules, in their order.
        if (Contains(t, "int") || Contains(t, "char") || Contains(t, "clob") || Contains(t, "text") ||
            Contains(t, "blob") || t[0] == 0)
          continue;
        if (Contains(t, "real") || Contains(t, "floa") || Contains(t, "doub")) {
          real[c] = any = true;
          realColumns[realCount++] = c;
        }
      }
      const ZString& sql = ZSqlStateParts::Schema(st).schema[i].sql;
      for (int32_t c = 0; c < def->columnCount && c < kSqlMaxValues; c++) {
        const ZSqlColumnDef& cd = def->columns[c];
        ZString text(sql.Data() + cd.start, cd.end - cd.start);
        ZSqlValue v;
        // An old row reads the default as a new row would store it: with
        // the column's affinity (TEXT DEFAULT 0 is '0'), a REAL literal read
        // as TEXT as it is spelled.
        if (!ColumnDefaultAsRead(text.Data(), cd.type.Data(), v) || v.type == kSqlNull) continue;
        if (defaults == nullptr) defaults = new ZSqlValue[kSqlMaxValues];
        defaults[c] = v;
        any = true;
      }
      columns = def->columnCount < kSqlMaxValues ? def->columnCount : kSqlMaxValues;
      if (def->hasVirtual) {
        int32_t slot = 0;
        for (int32_t c = 0; c < columns; c++)
          slotOf[c] = def->columns[c].generated == kSqlGeneratedVirtual ? -1 : slot++;
        remap = any = true;
      }
    }
    delete def;
    if (any) scratch = new ZSqlValue[kSqlMaxValues];
  }
};

bool AffinityRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  AffinityRelay* r = static_cast<AffinityRelay*>(ctx);
  if (r->remap) {
    for (int32_t c = 0; c < r->columns; c++) {
      const int32_t slot = r->slotOf[c];
      if (slot < 0) r->scratch[c].Clear();
      else if (slot < count) r->scratch[c] = values[slot];
      else if (r->defaults != nullptr) r->scratch[c] = r->defaults[c];
      else r->scratch[c].Clear();
      if (r->real[c] && r->scratch[c].type == kSqlInteger)
        r->scratch[c] = ZSqlValue::Real(static_cast<double>(r->scratch[c].integer));
    }
    return r->callback(rowid, r->scratch, r->columns, r->context);
  }
  bool convert = r->defaults != nullptr && count < r->columns;
  for (int32_t k = 0; k < r->realCount && !convert; k++) {
    const int32_t i = r->realColumns[k];
    convert = i < count && values[i].type == kSqlInteger;
  }
  if (!convert) return r->callback(rowid, values, count, r->context);
  int32_t n = count;
  for (int32_t i = 0; i < count; i++) {
    r->scratch[i] = values[i];
    if (r->real[i] && values[i].type == kSqlInteger)
      r->scratch[i] = ZSqlValue::Real(static_cast<double>(values[i].integer));
  }
  if (r->defaults != nullptr) {
    for (; n < r->columns; n++) {
      r->scratch[n] = r->defaults[n];
      if (r->real[n] && r->scratch[n].type == kSqlInteger)
        r->scratch[n] = ZSqlValue::Real(static_cast<double>(r->scratch[n].integer));
    }
  }
  return r->callback(rowid, r->scratch, n, r->context);
}

}  // namespace

ZSqlSchemaEntry* ZSQLite::FindSchemaEntry(const char* name) {
  int32_t i = FindEntryIndex(name, false);
  return i < 0 ? nullptr : &schema[i];
}

int32_t ZSQLite::FindEntryIndex(const char* name, bool noCase) const {
  if (name == nullptr || schema == nullptr) return -1;
  for (int32_t i = 0; i < schemaCount; i++) {
    if (noCase ? SqlNameEqualsNoCase(schema[i].name.Data(), name) : strcmp(schema[i].name.Data(), name) == 0)
      return i;
  }
  return -1;
}

const ZSqlSchemaEntry* ZSQLite::GetSchemaEntry(int32_t index) const {
  if (schema == nullptr || index < 0 || index >= schemaCount) return nullptr;
  return &schema[index];
}

namespace {

// A WITHOUT ROWID table keeps its rows in an index tree. The table's own
// text says which tree to expect, never the root page's type byte: a
// damaged root must not turn a rowid table into something else.
bool IsIndexTree(const ZSQLite& st, const ZSqlSchemaEntry& e) {
  ZSqlTableDef* def = new ZSqlTableDef;
  bool without = st.TableDef(e.sql.Data(), def) && def->withoutRowid;
  delete def;
  return without;
}

// A WITHOUT ROWID table's records hold the primary-key columns first, then
// the others in declared order; rows go out in declared order.
struct KeyOrderRelay {
  int32_t position[kSqlMaxValues];  // record position -> declared column
  int32_t columns = 0;   // values of a whole record
  int32_t declared = 0;  // columns of the table (VIRTUAL ones have no value in the record)
  ZSqlRowCallback callback = nullptr;
  void* context = nullptr;
  ZSqlValue* scratch = nullptr;
  ~KeyOrderRelay() { delete[] scratch; }

  bool Setup(const ZSQLite& st, const char* sql) {
    ZSqlTableDef* def = new ZSqlTableDef;
    bool ok = st.TableDef(sql, def) && def->withoutRowid && def->columnCount > 0;
    const ZSqlUniqueSet* pk = nullptr;
    for (int32_t i = 0; ok && i < def->uniqueCount; i++)
      if (def->unique[i].primaryKey) pk = &def->unique[i];
    if (pk == nullptr || def->uniqueOverflow) ok = false;
    if (ok) {
      bool used[kSqlMaxValues] = {};
      int32_t n = 0;
      for (int32_t k = 0; k < pk->count; k++) {
        if (used[pk->columns[k]]) continue;  // a column named twice is stored once
        used[pk->columns[k]] = true;
        position[n++] = pk->columns[k];
      }
      for (int32_t c = 0; c < def->columnCount; c++)
        if (!used[c] && def->columns[c].generated != kSqlGeneratedVirtual) position[n++] = c;
      columns = n;
      declared = def->columnCount;
      scratch = new ZSqlValue[kSqlMaxValues];
    }
    delete def;
    return ok;
  }
};

bool KeyOrderRow(int64_t, const ZSqlValue* values, int32_t count, void* ctx) {
  KeyOrderRelay* r = static_cast<KeyOrderRelay*>(ctx);
  for (int32_t c = 0; c < r->declared; c++) r->scratch[c].Clear();
  int32_t n = count < r->columns ? count : r->columns;
  for (int32_t i = 0; i < n; i++) r->scratch[r->position[i]] = values[i];
  if (n == r->columns) n = r->declared;
  // A record written before ADD COLUMN lacks the newest columns, which come
  // last in both orders: the short count lets the defaults fill them in.
  return r->callback(0, r->scratch, n, r->context);
}

// A public read's span under the file's read lock (ZSQLite::BeginRead);
// `ok` false: the lock did not come, the read must not run.
struct ReadSpan {
  ZSQLite& st;
  bool ok;
  explicit ReadSpan(ZSQLite& s) : st(s), ok(s.BeginRead()) {}
  ~ReadSpan() {
    if (ok) st.EndRead();
  }
  ReadSpan(const ReadSpan&) = delete;
  ReadSpan& operator=(const ReadSpan&) = delete;
};

}  // namespace

namespace {

// The cells of the first leaf under `root` (following first children),
// -1 when the way there is not a tree of the expected kind. A tree whose
// first leaf holds more cells holds more rows per leaf, so it has fewer
// leaves to read for the same rows.
int32_t FirstLeafCells(const ZSQLite& st, int32_t root, bool indexTree) {
  const uint8_t interior = indexTree ? kPageInteriorIndex : kPageInteriorTable;
  const uint8_t leaf = indexTree ? kPageLeafIndex : kPageLeafTable;
  int32_t page = root;
  for (int32_t depth = 0; depth <= kSqlMaxDepth; depth++) {
    ZByteArray hold;
    int32_t off = 0;
    const uint8_t* p = st.GetPageHeld(page, &off, &hold);
    if (p == nullptr || off + kSqlInteriorHeaderSize > st.PageSize()) return -1;
    const int32_t cells = static_cast<int32_t>(Get16(p + off + kSqlPageOffCellCount));
    if (p[off] == leaf) return cells;
    if (p[off] != interior) return -1;
    int32_t next = static_cast<int32_t>(Get32(p + off + kSqlPageOffRightChild));
    if (cells > 0) {
      int32_t at = off + SqlPageHeaderSize(interior);
      if (at + kSqlCellPointerSize > st.PageSize()) return -1;
      int32_t c = static_cast<int32_t>(Get16(p + at));
      if (c < 4 || c + kSqlChildPointerSize > st.PageSize()) return -1;
      next = static_cast<int32_t>(Get32(p + c));
    }
    page = next;
  }
  return -1;
}

}  // namespace

// Every index over a rowid table that is neither partial nor on an
// expression holds one entry per row (UNIQUE indexes too: rows with NULLs
// have entries), so its cells count the rows, as the table's cells do. The
// tree with the fullest first leaf is walked, which is usually the smaller:
// an index entry holds a few columns where a row holds them all. Only cells
// are counted; each walk still checks page kinds, pointers, depth, sizes and
// (in a table) rowid order.
int64_t ZSQLite::CountRows(const char* tableName) {
  ReadSpan span(*this);
  if (!span.ok) return -1;
  ZSqlSchemaEntry* e = ReadableTable(*this, tableName);
  if (e == nullptr) return -1;
  int64_t n = 0;
  ZSqlWalk walk;
  if (IsIndexTree(*this, *e)) {
    if (!WalkIndexEntries(walk, e->rootpage, nullptr, &n)) return -1;
    return n;
  }
  int32_t root = e->rootpage;
  bool indexTree = false;
  int32_t best = FirstLeafCells(*this, root, false);
  ZSqlIndexDef* def = nullptr;
  for (int32_t i = 0; best >= 0 && i < SchemaCount(); i++) {
    const ZSqlSchemaEntry* entry = GetSchemaEntry(i);
    if (!IsType(entry, "index") || entry->rootpage < 1 || entry->rootpage == root ||
        !SqlNameEqualsNoCase(entry->tbl_name.Data(), e->name.Data()))
      continue;
    const ZSqlSchemaEntry& x = *entry;
    if (x.sql.Length() > 0) {  // sqlite3's own indexes (UNIQUE, PRIMARY KEY) have no text and are whole
      if (def == nullptr) def = new (std::nothrow) ZSqlIndexDef;
      if (def == nullptr) break;
      IndexDef(x.sql.Data(), def);
      if (!def->buildable) continue;  // partial, on an expression, or not understood
    }
    int32_t cells = FirstLeafCells(*this, x.rootpage, true);
    if (cells > best) {
      best = cells;
      root = x.rootpage;
      indexTree = true;
    }
  }
  delete def;
  if (indexTree) return WalkIndexEntries(walk, root, nullptr, &n) ? n : -1;
  return WalkTable(walk, root, nullptr, &n) ? n : -1;
}

bool ZSQLite::ScanTable(const char* tableName, ZSqlRowCallback callback, void* context,
                        const ZSqlReadColumns* only) {
  ReadSpan span(*this);
  if (!span.ok) return false;
  if (callback == nullptr) return false;
  ZSqlSchemaEntry* e = ReadableTable(*this, tableName);
  if (e == nullptr) return false;
  if (IsIndexTree(*this, *e)) {
    // A WITHOUT ROWID table: read it rather than show it empty.
    KeyOrderRelay order;
    if (!order.Setup(*this, e->sql.Data())) return false;
    AffinityRelay relay;
    relay.Setup(*this, tableName, callback, context);
    relay.remap = false;  // the order relay puts values in declared order
    order.callback = relay.any ? AffinityRow : callback;
    order.context = relay.any ? static_cast<void*>(&relay) : context;
    ZSqlWalk walk;  // index entries are decoded whole
    return WalkIndexEntries(walk, e->rootpage, KeyOrderRow, &order);
  }
  AffinityRelay relay;
  relay.Setup(*this, tableName, callback, context);
  // A rowid table: its records are in column order (VIRTUAL columns left
  // out, so the flags, by declared column, would not match: all are read).
  ZSqlWalk walk;
  if (only != nullptr && !relay.remap) {
    walk.readColumns = only->flags;
    walk.readColumnCount = only->count;
  }
  if (!relay.any) return WalkTable(walk, e->rootpage, callback, context);
  return WalkTable(walk, e->rootpage, AffinityRow, &relay);
}

bool ZSQLite::LookupRowid(const char* tableName, int64_t rowid, ZSqlRowCallback callback, void* context,
                          const ZSqlReadColumns* only) {
  ReadSpan span(*this);
  if (!span.ok) return false;
  if (callback == nullptr) return false;
  ZSqlSchemaEntry* e = ReadableTable(*this, tableName);
  if (e == nullptr) return false;
  AffinityRelay relay;
  relay.Setup(*this, tableName, callback, context);
  ZSqlWalk walk;
  if (only != nullptr && !relay.remap) {
    walk.readColumns = only->flags;
    walk.readColumnCount = only->count;
  }
  if (!relay.any) return SeekRowid(walk, e->rootpage, rowid, callback, context);
  return SeekRowid(walk, e->rootpage, rowid, AffinityRow, &relay);
}

namespace {

// How an index can be searched. An index sorted the way the engine compares
// (ascending, binary collation, every row present) is searched in its tree.
// Any other index on a plain column (DESC, another collation, a partial
// index) would give wrong answers to a binary search: a lookup scans the
// table instead and picks rows by that column's value, and a range scan of
// the index's own entries walks its whole tree. An index on an expression
// cannot be answered at all.
enum IndexAccess { kIndexTree, kIndexScanColumn, kIndexNone };

// *collation receives the collation the index compares its first key
// under (kCollateUnknown when that is not known), *withoutRowid whether
// its table has no rowids (its entries then name no rowid).
IndexAccess IndexAccessFor(ZSQLite& st, const ZSqlSchemaEntry& e, int32_t* column, int32_t* rowidColumn,
                           int8_t* collation = nullptr, bool* withoutRowid = nullptr) {
  *column = -1;
  *rowidColumn = -1;
  int8_t named = kCollateUnknown;  // what the index text names for its first key
  if (collation) *collation = kCollateUnknown;
  if (withoutRowid) *withoutRowid = false;
  int32_t ti = st.FindEntryIndex(e.tbl_name.Data(), false);
  if (ti < 0) return kIndexNone;
  ZSqlTableDef* def = new ZSqlTableDef;
  ZString* names = new ZString[kSqlMaxColumns];
  IndexAccess access = kIndexNone;
  bool plain = false;
  int32_t n = 0;
  if (e.sql.Length() == 0) {
    n = AutoIndexColumns(e.name.Data(), e.tbl_name.Data(), ZSqlStateParts::Schema(st).schema[ti].sql.Data(), def, names,
                         nullptr, nullptr, &st);
    plain = n > 0;
    if (n == 0 && st.TableDef(ZSqlStateParts::Schema(st).schema[ti].sql.Data(), def)) {
      // A DESC or COLLATE constraint group: its first column is still known.
      // (AutoIndexColumns refuses those groups; find the group by number.)
      const char* digits = strrchr(e.name.Data(), '_');
      int32_t k = 0;
      for (const char* d = digits ? digits + 1 : ""; *d >= '0' && *d <= '9' && k < 100000; d++) k = k * 10 + (*d - '0');
      if (k >= 1 && k <= def->uniqueCount && def->unique[k - 1].count > 0) {
        names[0] = def->columns[def->unique[k - 1].columns[0]].name;
        n = 1;
        named = def->unique[k - 1].collation[0];
      }
    } else if (n > 0) {
      named = -2;  // a plain group: the column's own collation
    }
  } else {
    named = IndexFirstKeyCollation(e.sql.Data());
    ZSqlIndexDef* x = new (std::nothrow) ZSqlIndexDef;
    if (x != nullptr) {
      st.IndexDef(e.sql.Data(), x);
      plain = x->plain;
      n = x->columnCount;
      for (int32_t k = 0; k < n; k++) names[k] = x->columns[k];
      if (!x->firstItemIsColumn) n = 0;  // an expression
      delete x;
    }
  }
  if (n > 0 && st.TableDef(ZSqlStateParts::Schema(st).schema[ti].sql.Data(), def)) {
    for (int32_t c = 0; c < def->columnCount; c++)
      if (SqlNameEqualsNoCase(def->columns[c].name.Data(), names[0].Data())) {
        *column = c;
        if (def->columns[c].collateOther) plain = false;
        if (collation) *collation = named == -2 ? def->columns[c].collation : named;
        // A VIRTUAL column's value is not in the rows read here.
        if (def->columns[c].generated == kSqlGeneratedVirtual) *column = -1;
        break;
      }
    *rowidColumn = def->rowidColumn;
    if (withoutRowid) *withoutRowid = def->withoutRowid;
    if (*column >= 0) access = plain ? kIndexTree : kIndexScanColumn;
  }
  delete[] names;
  delete def;
  return access;
}

// Picks the table rows whose indexed column lies in the bounds.
struct ColumnFilter {
  int32_t column;
  int32_t rowidColumn;
  ZSqlIndexBounds bounds;
  ZSqlRowCallback callback;
  void* context;
  // A range scan's bounds are comparisons, which NULL never meets: a row
  // whose value is NULL passes by (the index orders NULL first, so a scan
  // bounded only from above reaches it).
  bool nullsPassBy = false;

  ZSqlValue ValueOf(int64_t rowid, const ZSqlValue* values, int32_t count) const {
    if (column == rowidColumn) return ZSqlValue::Integer(rowid);
    return column < count ? values[column] : ZSqlValue();
  }
  bool Holds(int64_t rowid, const ZSqlValue* values, int32_t count) const {
    return bounds.Contains(ValueOf(rowid, values, count));
  }
  bool PassesBy(int64_t rowid, const ZSqlValue* values, int32_t count) const {
    return nullsPassBy && (bounds.low != nullptr || bounds.high != nullptr) &&
           ValueOf(rowid, values, count).type == kSqlNull;
  }
};

bool FilterRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  ColumnFilter* f = static_cast<ColumnFilter*>(ctx);
  if (!f->Holds(rowid, values, count)) return true;
  return f->callback(rowid, values, count, f->context);
}

// Rows found through an index tree: each must hold a value the search asked
// for. One that does not means the index and the table disagree (a page of
// another tree swapped in, a damaged entry or row), and answering would
// differ from the table: the read fails, naming the index.
struct CheckedRows {
  ColumnFilter filter;
  bool mismatch = false;
};

bool CheckRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  CheckedRows* c = static_cast<CheckedRows*>(ctx);
  ColumnFilter& f = c->filter;
  if (f.PassesBy(rowid, values, count)) return true;
  if (!f.Holds(rowid, values, count)) {
    c->mismatch = true;
    return false;
  }
  return f.callback(rowid, values, count, f.context);
}

// The rows an index's own entries name, for an index its tree cannot be
// searched in: every entry in the tree's order (DESC as stored), its first
// value compared with the bounds under the index's collation; the row comes
// from the table by the entry's rowid. A partial index holds only the rows
// its WHERE admits, so only those are answered. An entry whose row the
// table lacks is damage of the index.
struct EntryRows {
  ZSQLite* st;
  int32_t tableRoot;
  ZSqlIndexBounds bounds;
  int8_t collation;
  ZSqlRowCallback callback;
  void* context;
  ZSqlWalk rowWalk;
  bool damaged = false;
  bool delivered = false;
  bool stopped = false;

  bool Within(const ZSqlValue& v) const {
    // A comparison with NULL is never true: a bounded scan passes NULLs by.
    if (v.type == kSqlNull) return bounds.low == nullptr && bounds.high == nullptr;
    if (bounds.low != nullptr) {
      int32_t c = CompareKeyNullsFirst(v, *bounds.low, collation);
      if (bounds.lowInclusive ? c < 0 : c <= 0) return false;
    }
    if (bounds.high != nullptr) {
      int32_t c = CompareKeyNullsFirst(v, *bounds.high, collation);
      if (bounds.highInclusive ? c > 0 : c >= 0) return false;
    }
    return true;
  }
};

bool EntryRowDelivered(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  EntryRows* r = static_cast<EntryRows*>(ctx);
  r->delivered = true;
  if (!r->callback(rowid, values, count, r->context)) r->stopped = true;
  return true;
}

bool EntryRow(int64_t, const ZSqlValue* values, int32_t count, void* ctx) {
  EntryRows* r = static_cast<EntryRows*>(ctx);
  if (count < 2 || values[count - 1].type != kSqlInteger) {
    r->damaged = true;  // no rowid at the entry's end
    return false;
  }
  if (!r->Within(values[0])) return true;
  r->delivered = false;
  if (!r->st->SeekRowid(r->rowWalk, r->tableRoot, values[count - 1].integer, EntryRowDelivered, r)) return false;
  if (!r->delivered) {
    r->damaged = true;
    return false;
  }
  return !r->stopped;
}

bool ReadIndexEntryRows(ZSQLite& st, const ZSqlSchemaEntry& e, const ZSqlIndexBounds& bounds, int8_t collation,
                        ZSqlRowCallback callback, void* context) {
  const ZSqlSchemaEntry* t = st.FindSchemaEntry(e.tbl_name.Data());
  if (t == nullptr || t->rootpage < 1) return false;
  AffinityRelay relay;
  relay.Setup(st, t->name.Data(), callback, context);
  EntryRows rows{&st, t->rootpage, bounds, collation, relay.any ? AffinityRow : callback,
                 relay.any ? static_cast<void*>(&relay) : context, ZSqlWalk()};
  ZSqlWalk walk;
  bool ok = st.WalkIndexEntries(walk, e.rootpage, EntryRow, &rows);
  if (rows.damaged) return st.Malformed(e.rootpage);
  return ok && !walk.truncated;
}

// The rows of an index's table whose indexed column lies within the bounds,
// in index order (or rowid order when the index cannot answer, see
// LookupIndex). `columns` flags the columns the caller reads (null: all).
// `ownEntries`: an index that cannot be searched answers its own entries
// (ReadIndexEntryRows) rather than the table's rows.
bool ReadIndexRows(ZSQLite& st, const char* indexName, const ZSqlIndexBounds& bounds,
                   const uint8_t* columns, int32_t columnCount, ZSqlRowCallback callback, void* context,
                   bool ownEntries = false) {
  ZSqlSchemaEntry* e = ReadableIndex(st, indexName);
  if (e == nullptr) {
    // A scan names its index itself: say it is not one, as a query would.
    if (ownEntries) {
      ZString why("no such index: ");
      why.AppendCStr(indexName);
      st.SetLastError(why);
    }
    return false;
  }
  // (Whether the bounds hold anything is the index's collation's question
  // for its own entries.)
  if (bounds.Empty() && !ownEntries) return true;
  ZString table = e->tbl_name;  // the walk must not depend on the entry staying put
  int32_t column = -1, rowidColumn = -1;
  int8_t collation = kCollateUnknown;
  bool withoutRowid = false;
  IndexAccess access = IndexAccessFor(st, *e, &column, &rowidColumn, &collation, &withoutRowid);
  if (access == kIndexNone) {
    if (ownEntries) {
      ZString why("index ");
      why.Append(e->name);
      why.AppendCStr(" keys an expression or a VIRTUAL column, whose entries this engine does not scan");
      st.SetLastError(why);
    }
    return false;
  }
  // A WITHOUT ROWID table's index entries end with its primary key, not a
  // rowid, so no row is found through them: a lookup reads the table (a
  // healthy file must not read as damaged).
  if (withoutRowid) access = kIndexScanColumn;
  if (access == kIndexScanColumn && ownEntries) {
    // Entries that name no rowid, or compare under a collation not known
    // here, cannot be answered.
    if (withoutRowid || collation == kCollateUnknown) {
      ZString why("index ");
      why.Append(e->name);
      why.AppendCStr(withoutRowid ? " belongs to a WITHOUT ROWID table, whose index entries this engine does not scan"
                                  : " compares under a collation this engine does not know");
      st.SetLastError(why);
      return false;
    }
    ZSqlSchemaEntry entry = *e;  // the walk must not depend on the entry staying put
    return ReadIndexEntryRows(st, entry, bounds, collation, callback, context);
  }
  if (bounds.Empty()) return true;
  if (access == kIndexScanColumn) {
    ColumnFilter f{column, rowidColumn, bounds, callback, context};
    return st.ScanTable(table.Data(), FilterRow, &f);
  }
  // Rows are checked as the caller gets them (a short row's DEFAULT in
  // place).
  CheckedRows checked{{column, rowidColumn, bounds, callback, context, ownEntries}};
  AffinityRelay relay;
  relay.Setup(st, table.Data(), CheckRow, &checked);
  if (relay.remap) columns = nullptr;
  // The rows come from the table tree (SeekRowid); index entries are always
  // decoded whole. The checked column is read whatever the caller reads.
  uint8_t* wanted = nullptr;
  if (columns != nullptr && column != rowidColumn && column < columnCount && !columns[column]) {
    wanted = new uint8_t[columnCount];
    memcpy(wanted, columns, static_cast<size_t>(columnCount));
    wanted[column] = 1;
    columns = wanted;
  }
  ZSqlWalk walk;
  walk.readColumns = columns;
  walk.readColumnCount = columnCount;
  bool ok = relay.any ? st.WalkIndexRange(walk, e->rootpage, bounds, table.Data(), AffinityRow, &relay)
                      : st.WalkIndexRange(walk, e->rootpage, bounds, table.Data(), CheckRow, &checked);
  delete[] wanted;
  if (checked.mismatch) return st.Malformed(e->rootpage);
  return ok;
}

}  // namespace

bool ZSQLite::LookupIndex(const char* indexName, const ZSqlValue* key, ZSqlRowCallback callback,
                          void* context, const ZSqlReadColumns* only) {
  ReadSpan span(*this);
  if (!span.ok) return false;
  const uint8_t* columns = only ? only->flags : nullptr;
  int32_t columnCount = only ? only->count : 0;
  if (callback == nullptr || key == nullptr) return false;
  return ReadIndexRows(*this, indexName, ZSqlIndexBounds(key), columns, columnCount, callback, context);
}

bool ZSQLite::ScanIndexRange(const char* indexName, const ZSqlValue* low, bool lowInclusive,
                             const ZSqlValue* high, bool highInclusive, ZSqlRowCallback callback,
                             void* context) {
  ReadSpan span(*this);
  if (!span.ok) return false;
  if (!IsOpen() || callback == nullptr) return false;
  return ReadIndexRows(*this, indexName, ZSqlIndexBounds(low, lowInclusive, high, highInclusive), nullptr, 0,
                       callback, context, true);
}

}  // namespace zulvar
