// Tree-local changes (see ZSqlTreeRebuild.h).
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"
#include "ZClasses/SQLite/Storage/ZSqlTreeRebuild.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlImageBuilder.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlSorter.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"

namespace zulvar {

namespace {

// The builder's pages are pages of the file, through the overlay.
class OverlayPages : public ZPageSource {
 public:
  explicit OverlayPages(ZSQLite& st) : st_(st) {}
  int32_t Alloc() override {
    // A tree built whole would keep all its new pages in memory: past the
    // cache's bound they spill like a row change's edits.
    if (!st_.SpillEditsIfLarge()) return 0;
    return SqlEditAllocPage(st_);
  }
  uint8_t* Writable(int32_t page) override { return SqlEditWritable(st_, page); }

 private:
  ZSQLite& st_;
};

void PrepareBuilder(ZPageBuilder& b, ZSQLite& st, OverlayPages& pages) {
  b.pageSize = st.PageSize();
  b.usableSize = st.UsableSize();
  b.source = &pages;
}

// The new root's bytes go onto the old root page, which keeps its number
// (the schema names it); the new root page goes to the freelist. Neither
// is page 1, so both have their B-tree header at 0.
bool MoveRoot(ZSQLite& st, int32_t built, int32_t oldRoot) {
  if (built == oldRoot) return true;
  const uint8_t* from = st.GetPage(built, nullptr);
  if (from == nullptr) return false;
  ZByteArray copy(from, st.PageSize());
  uint8_t* to = SqlEditWritable(st, oldRoot);
  if (to == nullptr || copy.Size() != st.PageSize()) return false;
  memcpy(to, copy.Data(), static_cast<size_t>(st.PageSize()));
  return SqlEditFreePage(st, built);
}

// The whole old tree but its root goes to the freelist: the root's cells
// (and their overflow chains) first, then the root is emptied in place.
bool FreeBelowRoot(ZSQLite& st, int32_t root) {
  const uint8_t* p = st.GetPage(root, nullptr);
  if (p == nullptr) return st.Malformed(root);
  uint8_t type = p[0];
  if (type != kPageInteriorIndex && type != kPageInteriorTable && type != kPageLeafIndex && type != kPageLeafTable)
    return st.Malformed(root);
  // Free it as a whole, then take the root back off the freelist: the
  // freelist is a stack, so the page freed last is the one Alloc hands out
  // first. Only when that holds is the root ours again.
  if (!SqlEditFreeTree(st, root)) return false;
  return SqlEditAllocPage(st) == root;
}

bool SameEntry(const ZSqlSchemaEntry& a, const ZSqlSchemaEntry& b) {
  return a.rootpage == b.rootpage && strcmp(a.type.Data(), b.type.Data()) == 0 &&
         strcmp(a.name.Data(), b.name.Data()) == 0 && strcmp(a.tbl_name.Data(), b.tbl_name.Data()) == 0 &&
         strcmp(a.sql.Data(), b.sql.Data()) == 0;
}

// The schema table's row of an entry: type, name, tbl_name, rootpage, sql
// (NULL for an automatic index, as sqlite3 keeps it).
void SchemaValues(const ZSqlSchemaEntry& e, ZSqlValue v[5]) {
  v[0] = ZSqlValue::Text(e.type.Data(), e.type.Length());
  v[1] = ZSqlValue::Text(e.name.Data(), e.name.Length());
  v[2] = ZSqlValue::Text(e.tbl_name.Data(), e.tbl_name.Length());
  v[3] = ZSqlValue::Integer(e.rootpage);
  if (e.sql.Length() > 0) v[4] = ZSqlValue::Text(e.sql.Data(), e.sql.Length());
}

bool SchemaRecord(const ZSqlSchemaEntry& e, ZByteArray& out) {
  ZSqlValue v[5];
  SchemaValues(e, v);
  return EncodeRecord(v, 5, out);
}

// One row's entry record into the sort.
bool SortRowEntry(const ZSqlStoredRow& row, void* context) {
  ZSqlIndexSort& sort = *static_cast<ZSqlIndexSort*>(context);
  ZSqlValue* entry = sort.entry;
  int32_t n = sort.order.keyCount;
  for (int32_t k = 0; k < n; k++) {
    int32_t col = sort.columns[k];
    if (col == sort.rowidColumn) entry[k] = ZSqlValue::Integer(row.rowid);
    else if (col < row.valueCount) entry[k] = row.values[col];
    else entry[k].Clear();
  }
  entry[n] = ZSqlValue::Integer(row.rowid);
  return EncodeRecord(entry, n + 1, sort.record) && sort.sorter->Add(sort.record.Data(), sort.record.Size());
}

}  // namespace

ZSqlIndexSort::ZSqlIndexSort() {
  for (int32_t k = 0; k < kSqlMaxColumns; k++) {
    columns[k] = -1;
    desc[k] = false;
    collation[k] = kCollateBinary;
  }
}

ZSqlIndexSort::~ZSqlIndexSort() {
  delete sorter;
  delete[] entry;
}

int32_t SqlSortIndexEntries(ZSQLite& st, const ZSqlSchemaEntry& e, const char* tableName, ZSqlIndexSort& sort) {
  const ZSqlSchemaEntry* te = st.FindSchemaEntry(tableName);
  if (te == nullptr) return -1;
  ZSqlTableRows* probe = new (std::nothrow) ZSqlTableRows;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  ZString* names = new (std::nothrow) ZString[kSqlMaxColumns];
  int32_t result = -1;
  int32_t count = 0;
  if (probe != nullptr && def != nullptr && names != nullptr) {
    probe->SetDefinition(te->name.Data(), te->sql.Data(), &st);
    // (A WITHOUT ROWID table's rows are never streamed: its index takes the
    // materialising way, which refuses it.)
    if (IndexFromRows(e, *probe, def, names, &count, &sort.unique, sort.desc, sort.collation) && count > 0 &&
        count <= kSqlMaxColumns && !def->withoutRowid) {
      result = 1;
      for (int32_t k = 0; k < count && result == 1; k++) {
        for (int32_t c = 0; c < probe->columnCount && sort.columns[k] < 0; c++)
          if (SqlNameEqualsNoCase(probe->columnNames[c].Data(), names[k].Data())) sort.columns[k] = c;
        if (sort.columns[k] < 0) result = -1;  // a column the table lacks: refused the usual way
      }
    }
  }
  if (result == 1) {
    sort.rowidColumn = probe->rowidColumn;
    sort.order.keyCount = count;
    sort.order.desc = sort.desc;
    sort.order.collation = sort.collation;
    sort.bound = ZSqlSorter::DefaultBound();
    sort.sorter = new (std::nothrow) ZSqlSorter(sort.bound, SqlCompareIndexEntries, &sort.order);
    sort.entry = new (std::nothrow) ZSqlValue[count + 1];
    if (sort.sorter == nullptr || sort.entry == nullptr) result = -1;
  }
  delete[] names;
  delete def;
  delete probe;
  if (result != 1) return result;
  ZSqlTableRows* tables = nullptr;
  int32_t loaded = 0;
  const char* only[1] = {tableName};
  bool ok = st.LoadTableRows(&tables, &loaded, only, 1, SortRowEntry, &sort);
  ZSQLite::FreeTableRows(tables, st.SchemaCount() + 1);
  if (!ok || loaded != 1) return 0;
  if (!sort.sorter->Finish()) {
    st.SetLastError(ZString("out of memory, or the temporary file could not be written"));
    return 0;
  }
  return 1;
}

bool SqlIndexFromTableRows(ZSQLite& st, const ZSqlSchemaEntry& e, const char* tableName) {
  const ZSqlSchemaEntry* te = st.FindSchemaEntry(tableName);
  if (te == nullptr) return false;
  ZSqlTableRows* probe = new (std::nothrow) ZSqlTableRows;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  ZString* names = new (std::nothrow) ZString[kSqlMaxColumns];
  bool* desc = new (std::nothrow) bool[kSqlMaxColumns];
  int8_t* collation = new (std::nothrow) int8_t[kSqlMaxColumns];
  bool derived = false;
  if (probe != nullptr && def != nullptr && names != nullptr && desc != nullptr && collation != nullptr) {
    probe->SetDefinition(te->name.Data(), te->sql.Data(), &st);
    int32_t count = 0;
    bool unique = false;
    derived = IndexFromRows(e, *probe, def, names, &count, &unique, desc, collation);
  }
  delete[] collation;
  delete[] desc;
  delete[] names;
  delete def;
  delete probe;
  return derived;
}

ZSqlTreeChange::ZSqlTreeChange(ZSQLite& st)
    : st_(st), edits_(ZSqlStateParts::Pager(st).Edits()), pageCount_(st.PageCount()), changeCounter_(st.ChangeCounter()),
      schemaCookie_(st.SchemaCookie()) {
  usable_ = edits_.Count() == ZSqlStateParts::Pager(st).Edits().Count();
  schemaCount_ = st.SchemaCount();
  schema_ = new (std::nothrow) ZSqlSchemaEntry[schemaCount_ > 0 ? schemaCount_ : 1];
  if (schema_ == nullptr) {
    usable_ = false;
    return;
  }
  for (int32_t i = 0; i < schemaCount_; i++) schema_[i] = ZSqlStateParts::Schema(st).schema[i];
}

ZSqlTreeChange::~ZSqlTreeChange() { delete[] schema_; }

bool ZSqlTreeChange::Begin() {
  fallback = true;
  if (!usable_ || !st_.IsOpen() || ZSqlStateParts::Schema(st_).schema == nullptr || ZSqlStateParts::Pager(st_).AutoVacuum() || st_.TextEncoding() != 1 ||
      ZSqlStateParts::Schema(st_).schemaTruncated || st_.DamagedPage() != 0 || st_.PageSize() < 512 || st_.UsableSize() < kSqlMinUsableSize ||
      st_.RefusedForUnknownTrees())
    return false;
  // The same checks the row editor runs before its first edit: a tree
  // rebuilt from what was read is only safe where every page is in exactly
  // one tree or on the freelist.
  if (!st_.EnsurePagesChecked()) return false;
  fallback = false;
  return true;
}

bool ZSqlTreeChange::RebuildTable(const ZSqlTableRows& t) {
  if (t.withoutRowid) return true;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  if (def == nullptr) return false;
  OverlayPages pages(st_);
  ZPageBuilder b;
  PrepareBuilder(b, st_, pages);
  bool ok = true, seen = false;
  for (int32_t i = 0; i < st_.SchemaCount() && ok; i++) {
    const ZSqlSchemaEntry& e = ZSqlStateParts::Schema(st_).schema[i];
    bool own = strcmp(e.type.Data(), "table") == 0 && strcmp(e.name.Data(), t.name.Data()) == 0;
    bool index = strcmp(e.type.Data(), "index") == 0 && strcmp(e.tbl_name.Data(), t.name.Data()) == 0;
    if (!own && !index) continue;
    if (e.rootpage < 2) {
      ok = false;
      break;
    }
    seen = seen || own;
    // Stored entries of an index the rows cannot give were loaded with
    // the table; the old pages may go before the new tree is built.
    ok = FreeBelowRoot(st_, e.rootpage);
    if (!ok) break;
    int32_t built = own ? BuildRowsTree(b, t, def) : BuildEntryIndexTree(b, e, t, def);
    ok = built != 0 && MoveRoot(st_, built, e.rootpage);
  }
  delete def;
  return ok && seen;
}

bool ZSqlTreeChange::BuildIndex(int32_t entry, const ZSqlTableRows& t) {
  if (entry < 0 || entry >= st_.SchemaCount()) return false;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  if (def == nullptr) return false;
  OverlayPages pages(st_);
  ZPageBuilder b;
  PrepareBuilder(b, st_, pages);
  int32_t root = BuildEntryIndexTree(b, ZSqlStateParts::Schema(st_).schema[entry], t, def);
  delete def;
  if (root == 0) return false;
  ZSqlStateParts::Schema(st_).schema[entry].rootpage = root;
  return true;
}

bool ZSqlTreeChange::BuildIndexSorted(int32_t entry, ZSqlIndexSort& sort) {
  if (entry < 0 || entry >= st_.SchemaCount() || sort.sorter == nullptr) return false;
  OverlayPages pages(st_);
  ZPageBuilder b;
  PrepareBuilder(b, st_, pages);
  int32_t root = BuildIndexTreeSorted(b, *sort.sorter, sort.order, sort.unique, sort.bound, nullptr);
  if (root == 0) return false;
  ZSqlStateParts::Schema(st_).schema[entry].rootpage = root;
  return true;
}

bool ZSqlTreeChange::NewEmptyTree(int32_t entry, bool index) {
  if (entry < 0 || entry >= st_.SchemaCount()) return false;
  int32_t pg = SqlEditAllocPage(st_);
  uint8_t* p = pg != 0 ? SqlEditWritable(st_, pg) : nullptr;
  if (p == nullptr) return false;
  // An empty leaf: type, no freeblock, no cells, content at the end.
  memset(p, 0, static_cast<size_t>(st_.PageSize()));
  p[0] = index ? kPageLeafIndex : kPageLeafTable;
  Put16(p + 5, st_.UsableSize() == 65536 ? 0 : static_cast<uint32_t>(st_.UsableSize()));
  ZSqlStateParts::Schema(st_).schema[entry].rootpage = pg;
  return true;
}

bool ZSqlTreeChange::RebuildSchemaTree() {
  int64_t bound = st_.RebuildBoundBytes();
  if (bound < 0 || static_cast<int64_t>(st_.PageCount()) * st_.PageSize() <= bound) return false;
  const uint8_t* p1 = st_.GetPage(1, nullptr);
  if (p1 == nullptr || p1[kSqlHeaderSize] != kPageLeafTable) return false;
  // Rows keep their rowids; new entries go after the largest, in order.
  ZSqlTableRows* rows = new (std::nothrow) ZSqlTableRows;
  if (rows == nullptr) return false;
  int64_t last = 0;
  for (int32_t k = 0; k < st_.SchemaCount(); k++)
    if (ZSqlStateParts::Schema(st_).schema[k].rowid > last) last = ZSqlStateParts::Schema(st_).schema[k].rowid;
  bool ok = true;
  for (int32_t k = 0; k < st_.SchemaCount() && ok; k++) {
    const ZSqlSchemaEntry& e = ZSqlStateParts::Schema(st_).schema[k];
    int64_t rowid = e.rowid >= 1 ? e.rowid : ++last;
    ZSqlValue v[5];
    SchemaValues(e, v);
    bool found = false;
    int32_t at = rows->FindRowid(rowid, &found);
    ok = !found && rows->InsertAt(at, rowid, v, 5);
  }
  // The old leaf's overflow pages go to the freelist; page 1 becomes the
  // root of the new tree (its first 100 bytes, the file header, stay).
  if (ok) ok = SqlEditFreeOverflowOf(st_, 1);
  if (ok) {
    OverlayPages pages(st_);
    ZPageBuilder b;
    PrepareBuilder(b, st_, pages);
    ok = BuildTableTree(b, rows->rows, rows->rowCount, true) == 1;
  }
  delete rows;
  return ok;
}

bool ZSqlTreeChange::Commit(bool schemaChanged) {
  // What the page edits of the schema rows start from, should page 1 have
  // to be rebuilt instead.
  ZSqlPageOverlay atCommit(ZSqlStateParts::Pager(st_).Edits());
  int32_t pagesAtCommit = st_.PageCount();
  bool copied = atCommit.Count() == ZSqlStateParts::Pager(st_).Edits().Count();
  bool ok = true;
  // Rows gone, then rows changed, in the order the cache had them.
  for (int32_t i = 0; i < schemaCount_ && ok; i++) {
    const ZSqlSchemaEntry* now = nullptr;
    for (int32_t k = 0; k < st_.SchemaCount() && now == nullptr; k++)
      if (ZSqlStateParts::Schema(st_).schema[k].rowid == schema_[i].rowid) now = &ZSqlStateParts::Schema(st_).schema[k];
    if (schema_[i].rowid < 1) {
      ok = false;
    } else if (now == nullptr) {
      ok = SqlEditTableRow(st_, 1, schema_[i].rowid, nullptr, false);
    } else if (!SameEntry(*now, schema_[i])) {
      ZByteArray record;
      ok = SchemaRecord(*now, record) && SqlEditTableRow(st_, 1, schema_[i].rowid, &record, false);
    }
  }
  // New entries after the last row, as sqlite3 numbers them.
  int64_t last = -1;
  for (int32_t k = 0; k < st_.SchemaCount() && ok; k++) {
    if (ZSqlStateParts::Schema(st_).schema[k].rowid != 0) continue;
    if (last < 0) last = SqlEditLastRowid(st_, 1);
    ZByteArray record;
    ok = last >= 0 && last < INT64_MAX && SchemaRecord(ZSqlStateParts::Schema(st_).schema[k], record) &&
         SqlEditTableRow(st_, 1, last + 1, &record, true);
    last++;
  }
  if (!ok && st_.DamagedPage() == 0 && copied) {
    // The first page of the schema table would have to split, which the
    // editor leaves to the whole-file rebuild; a file too large for that
    // gets its schema table's tree rebuilt here instead.
    ZSqlStateParts::Pager(st_).PutBackEdits(atCommit, pagesAtCommit);
    ok = RebuildSchemaTree();
  }
  if (!ok) {
    // Not damage (that names its page): the first page of the schema
    // table would have to split, which the editor leaves to the rebuild.
    if (st_.DamagedPage() == 0) fallback = true;
    return false;
  }
  // The header: a new change counter (other connections reread), a new
  // schema cookie (they reload the schema), the page count, this writer's
  // version.
  uint8_t* h = SqlEditWritable(st_, 1);
  if (h == nullptr) return false;
  uint32_t counter = static_cast<uint32_t>(changeCounter_) + 1;
  uint32_t cookie = static_cast<uint32_t>(schemaCookie_) + (schemaChanged ? 1 : 0);
  Put32(h + kSqlOffChangeCounter, counter);
  Put32(h + kSqlOffSchemaCookie, cookie);
  Put32(h + kSqlOffPageCount, static_cast<uint32_t>(st_.PageCount()));
  Put32(h + kSqlOffVersionValidFor, counter);
  Put32(h + kSqlOffSqliteVersion, static_cast<uint32_t>(kSqlWrittenVersion));
  ZSqlStateParts::Pager(st_).SetHeaderCounters(static_cast<int32_t>(counter), static_cast<int32_t>(cookie));
  if (!st_.LoadSchema()) return false;
  ZSqlStateParts::Pager(st_).NoteChange();
  return true;
}

int32_t ZSqlTreeChange::Finish(bool ok, bool schemaChanged) {
  if (ok && !fallback && Commit(schemaChanged)) return 1;
  Undo();
  return fallback ? -1 : 0;
}

void ZSqlTreeChange::Undo() {
  if (!usable_) return;
  ZSqlStateParts::Pager(st_).PutBackEdits(edits_, pageCount_);
  ZSqlStateParts::Pager(st_).SetHeaderCounters(changeCounter_, schemaCookie_);
  for (int32_t i = 0; i < st_.SchemaCount(); i++) ZSqlStateParts::Schema(st_).schema[i] = ZSqlSchemaEntry();
  for (int32_t i = 0; i < schemaCount_; i++) ZSqlStateParts::Schema(st_).schema[i] = schema_[i];
  ZSqlStateParts::Schema(st_).schemaCount = schemaCount_;
}

bool SqlInstallTrees(ZSQLite& st, ZSqlTableRows* tables, int32_t count, const ZSqlTableRows& changed,
                     const ZSqlTableRows* sequence) {
  ZSqlTreeChange change(st);
  if (change.Begin()) {
    int32_t done =
        change.Finish(change.RebuildTable(changed) && (sequence == nullptr || change.RebuildTable(*sequence)), false);
    if (done >= 0) return done == 1;
  }
  return st.RebuildAndInstall(tables, count);
}

}  // namespace zulvar
