// Materialising the tables and the six changes, each a full rebuild.
#include <cstring>
#include <new>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlFormat.h"
#include "ZClasses/SQLite/Storage/ZSqlImageBuilder.h"
#include "ZClasses/SQLite/Storage/ZSqlLazyFile.h"
#include "ZClasses/SQLite/Storage/ZSqlRowCheck.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"
#include "ZClasses/SQLite/Storage/ZSqlTreeRebuild.h"
#include "ZClasses/SQLite/Storage/ZSqlVirtualTable.h"

namespace zulvar {

namespace {

bool IsType(const ZSqlSchemaEntry* e, const char* type) {
  return e != nullptr && strcmp(e->type.Data(), type) == 0;
}

bool Given(const char* s) { return s != nullptr && s[0] != 0; }

// Table entry for reads: type "table" with a tree.
ZSqlSchemaEntry* ReadableTable(ZSQLite& st, const char* name) {
  ZSqlSchemaEntry* e = st.FindSchemaEntry(name);
  if (!IsType(e, "table") || e->rootpage < 1) return nullptr;
  return e;
}

// What a materialised load holds, counted as the values' stored bytes
// against the bound of a file read as needed (-1: no bound, the file is
// in memory whole anyway). Past it the load stops: a rebuild from rows
// held in memory would otherwise grow with the file.
struct LoadBudget {
  int64_t limit = -1;
  int64_t bytes = 0;
  bool exceeded = false;
  bool Take(const ZSqlValue* values, int32_t count) {
    if (limit < 0) return true;
    for (int32_t k = 0; k < count; k++) {
      bytes += 8;
      if (values[k].type == kSqlText || values[k].type == kSqlBlob) bytes += values[k].bytes.Size();
    }
    exceeded = bytes > limit;
    return !exceeded;
  }
};

struct StoreContext {
  ZSqlStoredTree* tree;
  LoadBudget* budget;
};

bool StoreEntry(int64_t, const ZSqlValue* values, int32_t count, void* ctx) {
  StoreContext* c = static_cast<StoreContext*>(ctx);
  return c->budget->Take(values, count) && c->tree->Append(values, count);
}

struct CollectContext {
  ZSqlTableRows* table;
  const ZSqlValue* defaults;  // per column, for records shorter than the table
  const bool* known;          // the default is a literal the engine can write
  int32_t defaultCount;
  bool ordered;
  ZSqlStoredRowSink sink = nullptr;  // rows go here, one at a time, when set
  void* sinkContext = nullptr;
  LoadBudget* budget = nullptr;  // rows kept are counted here
  bool sinkFailed = false;
  bool haveLast = false;
  int64_t lastRowid = 0;
};

bool CollectRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
  CollectContext* c = static_cast<CollectContext*>(ctx);
  ZSqlTableRows* t = c->table;
  // Rows must come in strictly ascending rowid order; anything else is a
  // damaged tree.
  if ((t->rowCount > 0 && t->rows[t->rowCount - 1].rowid >= rowid) || (c->haveLast && c->lastRowid >= rowid)) {
    c->ordered = false;
    return false;
  }
  if (!t->InsertAt(t->rowCount, rowid, values, count)) {
    c->ordered = false;
    return false;
  }
  // A record written before a column was added holds fewer values; the
  // column's DEFAULT stands for the missing ones, as sqlite3 reads them.
  ZSqlStoredRow& r = t->rows[t->rowCount - 1];
  for (int32_t k = count; k < c->defaultCount && k < r.valueCount; k++) {
    if (k == t->rowidColumn) continue;
    if (!c->known[k]) {
      // An expression default: writing anything would change the row.
      c->ordered = false;
      return false;
    }
    r.values[k] = c->defaults[k];
  }
  if (c->sink == nullptr && c->budget != nullptr && !c->budget->Take(r.values, r.valueCount)) {
    c->ordered = false;
    return false;
  }
  if (c->sink != nullptr) {
    c->haveLast = true;
    c->lastRowid = rowid;
    bool taken = c->sink(r, c->sinkContext);
    t->RemoveAt(t->rowCount - 1);
    if (!taken) {
      c->sinkFailed = true;
      c->ordered = false;
      return false;
    }
  }
  return true;
}

// Scoped materialisation.
struct Materialised {
  ZSqlTableRows* tables = nullptr;
  int32_t count = 0;
  int32_t slots = 0;
  ~Materialised() { ZSQLite::FreeTableRows(tables, slots); }
};

bool Materialise(ZSQLite& st, Materialised& m) {
  m.slots = st.SchemaCount() + 1;
  return st.LoadTableRows(&m.tables, &m.count);
}

// Only the named table, for a change that rebuilds only its trees.
ZSqlTableRows* MaterialiseOne(ZSQLite& st, Materialised& m, const char* name) {
  m.slots = st.SchemaCount() + 1;
  const char* only[1] = {name};
  if (!st.LoadTableRows(&m.tables, &m.count, only, 1) || m.count != 1) return nullptr;
  return &m.tables[0];
}

// The schema entries of a new table: the table, then one automatic index
// per UNIQUE or PRIMARY KEY group (sqlite_autoindex_<table>_<N>), none of
// them stored yet.
void AddTableEntries(ZSQLite& st, const char* name, const char* createSql, int32_t autoIndexes) {
  ZSqlSchemaEntry& e = ZSqlStateParts::Schema(st).schema[ZSqlStateParts::Schema(st).schemaCount++];
  e = ZSqlSchemaEntry();
  e.type = ZString("table");
  e.name = ZString(name);
  e.tbl_name = ZString(name);
  e.sql = ZString(createSql);
  for (int32_t i = 1; i <= autoIndexes; i++) {
    ZSqlSchemaEntry& x = ZSqlStateParts::Schema(st).schema[ZSqlStateParts::Schema(st).schemaCount++];
    x = ZSqlSchemaEntry();
    x.type = ZString("index");
    ZString indexName("sqlite_autoindex_");
    indexName.AppendCStr(name);
    indexName.AppendChar('_');
    char digits[12];
    int32_t nd = 0;
    for (int32_t v = i; v > 0; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
    while (nd > 0) indexName.AppendChar(digits[--nd]);
    x.name = indexName;
    x.tbl_name = ZString(name);
    x.sql = ZString("");
  }
}

// The table's indexes and triggers go with it, as in sqlite3: a trigger
// on a missing table makes the schema unreadable.
bool DroppedWith(const ZSqlSchemaEntry& e, const char* tableName) {
  return strcmp(e.name.Data(), tableName) == 0 ||
         ((IsType(&e, "index") || IsType(&e, "trigger")) && SqlNameEqualsNoCase(e.tbl_name.Data(), tableName));
}

}  // namespace

// A rebuild whose rows would not fit the bound of a file read as needed.
static const char kTooLarge[] = "is too large to rebuild in memory";

// Why a rewrite of the file is refused, naming the table; a walk that failed
// on a damaged page has already said which page, and that text stays.
static void RefuseRewrite(ZString* lastError, const char* table, const char* why, bool keepWalkError) {
  if (keepWalkError && !lastError->IsEmpty()) return;
  ZString text("cannot rewrite the file: table \"");
  text.AppendCStr(table);
  text.AppendCStr("\" ");
  text.AppendCStr(why);
  *lastError = text;
}

void ZSQLite::FreeTableRows(ZSqlTableRows* tables, int32_t slots) { delete[] tables; }

bool ZSQLite::RefusedForUnknownTrees() {
  for (int32_t i = 0; i < schemaCount; i++) {
    const ZSqlSchemaEntry& e = schema[i];
    if (e.rootpage == 0 || IsType(&e, "table") || IsType(&e, "index")) continue;
    lastError = "cannot rewrite the file: its schema entry ";
    lastError.Append(e.name);
    lastError.AppendCStr(" is of an unknown kind and has pages of its own");
    return true;
  }
  return false;
}

bool ZSQLite::LoadTableRows(ZSqlTableRows** out, int32_t* count, const char* const* only, int32_t onlyCount,
                            ZSqlStoredRowSink sink, void* sinkContext) {
  *out = nullptr;
  *count = 0;
  if (!IsOpen() || schema == nullptr) return false;
  // A schema the cache could not hold whole would lose its tail.
  if (schemaTruncated) {
    lastError = "cannot rewrite the file: its schema has more entries than the engine holds";
    return false;
  }
  // Nor one whose freelist or page use is damaged: a rewrite would drop the
  // rows of pages no pointer leads to any more. (Checked against the schema
  // as read, before a change edits it. Auto-vacuum files, whose pointer-map
  // pages belong to no tree, are refused at the rebuild.)
  if (DamagedPage() == 0 && !AutoVacuum()) EnsurePagesChecked();
  if (DamagedPage() != 0) return Malformed(DamagedPage());
  if (RefusedForUnknownTrees()) return false;
  LoadBudget budget;
  if (sink == nullptr) budget.limit = RebuildBoundBytes();
  // Every table, for a new image of the whole file: the image is built in
  // memory whole, so a file past the bound is refused before a row is read.
  if (only == nullptr && !RebuildFits()) return false;
  ZSqlTableRows* tables = new (std::nothrow) ZSqlTableRows[schemaCount + 1];
  if (tables == nullptr) {
    lastError = "out of memory";
    return false;
  }
  ZSqlTableDef* def = new ZSqlTableDef;
  ZSqlValue* defaults = new ZSqlValue[kSqlMaxColumns];
  bool* known = new bool[kSqlMaxColumns];
  int32_t n = 0;
  bool ok = true;
  for (int32_t i = 0; i < schemaCount && ok; i++) {
    const ZSqlSchemaEntry& e = schema[i];
    if (strcmp(e.type.Data(), "table") != 0) continue;
    // A virtual table has no rows of its own; its shadow tables are
    // ordinary tables and are kept like any other.
    if (e.rootpage == 0 && IsVirtualTableText(e.sql.Data())) continue;
    if (only != nullptr) {
      bool wanted = false;
      for (int32_t k = 0; k < onlyCount && !wanted; k++) wanted = strcmp(only[k], e.name.Data()) == 0;
      if (!wanted) continue;
    }
    ZSqlTableRows& t = tables[n++];
    t.SetDefinition(e.name.Data(), e.sql.Data(), this);
    ZSqlSchemaEntry* found = ReadableTable(*this, e.name.Data());
    if (found == nullptr) {  // a table without a tree (virtual)
      RefuseRewrite(&lastError, e.name.Data(), "has no b-tree of its own", false);
      ok = false;
      break;
    }
    bool parsed = TableDef(e.sql.Data(), def);
    if (!parsed) {
      RefuseRewrite(&lastError, e.name.Data(), "has a definition the engine cannot read", false);
      ok = false;
      break;
    }
    int32_t off = 0;
    const uint8_t* root = GetPage(found->rootpage, &off);
    if (root == nullptr) {
      RefuseRewrite(&lastError, e.name.Data(), "has a root page that cannot be read", true);
      ok = false;
      break;
    }
    bool indexTree = root[off] == kPageInteriorIndex || root[off] == kPageLeafIndex;
    if (def->withoutRowid) {
      // Kept as stored entries, never as rows: the table cannot change.
      ZSqlStoredTree* tree = indexTree ? t.AddTree(found->rootpage) : nullptr;
      StoreContext store{tree, &budget};
      ZSqlWalk walk;
      if (tree == nullptr || !WalkIndexEntries(walk, found->rootpage, StoreEntry, &store) || walk.truncated) {
        if (budget.exceeded) RefuseRewrite(&lastError, e.name.Data(), kTooLarge, false);
        else RefuseRewrite(&lastError, e.name.Data(), "(WITHOUT ROWID) could not be read whole", true);
        ok = false;
        break;
      }
      t.withoutRowid = true;
      continue;
    }
    // Rowid tables whose records hold exactly their columns are written back
    // from their rows. (An index page where the rows should be is damage:
    // the walk names it.)
    if (def->hasGenerated || def->columnsFound > kSqlMaxColumns) {
      RefuseRewrite(&lastError, e.name.Data(),
                    def->hasGenerated ? "has generated columns, which the engine does not compute"
                                      : "has more columns than the engine handles",
                    false);
      ok = false;
      break;
    }
    for (int32_t c = 0; c < kSqlMaxColumns; c++) defaults[c].Clear();
    for (int32_t c = 0; c < def->columnCount; c++) {
      const ZSqlColumnDef& cd = def->columns[c];
      ZString text(e.sql.Data() + cd.start, cd.end - cd.start);
      // Stored as sqlite3 reads the short row (ZSqlSchemaText.h).
      known[c] = ColumnDefaultAsRead(text.Data(), cd.type.Data(), defaults[c]);
    }
    CollectContext ctx{&t, defaults, known, def->columnCount, true};
    ctx.sink = sink;
    ctx.sinkContext = sinkContext;
    ctx.budget = &budget;
    ZSqlWalk walk;
    bool walked = WalkTable(walk, found->rootpage, CollectRow, &ctx);
    if (budget.exceeded) {
      RefuseRewrite(&lastError, e.name.Data(), kTooLarge, false);
      ok = false;
    } else if (ctx.sinkFailed) {
      lastError = "out of memory, or the temporary file could not be written";
      ok = false;
    } else if (!walked || !ctx.ordered || walk.truncated) {
      RefuseRewrite(&lastError, e.name.Data(),
                    "could not be read whole (a damaged tree, or a row that needs an expression DEFAULT)", true);
      ok = false;
    }
  }
  // Indexes the rebuild cannot derive from rows keep their stored entries.
  ZString* names = new ZString[kSqlMaxColumns];
  bool* desc = new bool[kSqlMaxColumns];
  int8_t* collation = new int8_t[kSqlMaxColumns];
  for (int32_t i = 0; i < schemaCount && ok && sink == nullptr; i++) {
    const ZSqlSchemaEntry& e = schema[i];
    if (strcmp(e.type.Data(), "index") != 0 || e.rootpage < 1) continue;
    ZSqlTableRows* t = nullptr;
    for (int32_t k = 0; k < n; k++)
      if (strcmp(tables[k].name.Data(), e.tbl_name.Data()) == 0) t = &tables[k];
    if (t == nullptr) continue;  // the rebuild refuses it
    int32_t cols = 0;
    bool unique = false;
    if (IndexFromRows(e, *t, def, names, &cols, &unique, desc, collation)) continue;
    ZSqlStoredTree* tree = t->AddTree(e.rootpage);
    StoreContext store{tree, &budget};
    ZSqlWalk walk;
    if (tree == nullptr || !WalkIndexEntries(walk, e.rootpage, StoreEntry, &store) || walk.truncated) {
      if (budget.exceeded) RefuseRewrite(&lastError, e.tbl_name.Data(), kTooLarge, false);
      else RefuseRewrite(&lastError, e.tbl_name.Data(), "has an index that could not be read whole", true);
      ok = false;
    }
  }
  for (int32_t k = 0; k < n && ok; k++)
    if (tables[k].treeCount > 0) tables[k].loadedDigest = RowsDigest(tables[k]);
  delete[] collation;
  delete[] desc;
  delete[] names;
  delete[] known;
  delete[] defaults;
  delete def;
  if (!ok) {
    delete[] tables;
    return false;
  }
  *out = tables;
  *count = n;
  return true;
}

bool ZSQLite::RebuildFits() {
  int64_t limit = RebuildBoundBytes();
  if (limit < 0 || static_cast<int64_t>(PageCount()) * PageSize() <= limit) return true;
  lastError = "cannot rewrite the file: the database is too large to rebuild in memory";
  return false;
}

bool ZSQLite::RebuildAndInstall(ZSqlTableRows* tables, int32_t tableCount) {
  if (AutoVacuum()) {
    lastError = "the file uses auto-vacuum, which a rewrite here would switch off: changes are refused";
    return false;
  }
  // An image read with a fault is never saved.
  if (DamagedPage() != 0) return Malformed(DamagedPage());
  if (!RebuildFits()) return false;
  ZSqlBuildHeader h;
  h.pageSize = PageSize();
  h.usableSize = UsableSize();
  h.textEncoding = TextEncoding();
  h.changeCounter = ChangeCounter();
  h.schemaCookie = SchemaCookie();
  h.userVersion = UserVersion();
  h.applicationId = ApplicationId();
  int32_t* roots = new int32_t[schemaCount > 0 ? schemaCount : 1];
  ZByteArray built;
  int32_t pages = 0;
  bool ok = BuildImage(h, schema, schemaCount, tables, tableCount, built, &pages, roots);
  if (ok) {
    InstallRebuilt(built, pages);
    for (int32_t i = 0; i < schemaCount; i++) {
      schema[i].rootpage = roots[i];
      schema[i].rowid = i + 1;  // the rebuilt schema table numbers its rows afresh
    }
  }
  delete[] roots;
  return ok;
}

bool ZSQLite::CreateTable(const char* name, const char* createSql) {
  if (!Given(name) || createSql == nullptr) return false;
  // sqlite3 could not read a file whose schema holds a text it cannot parse.
  if (!CheckTableText(createSql, &lastError)) return false;
  if (!IsOpen() && !CreateEmpty(kSqlDefaultPageSize)) return false;
  // sqlite3 treats names case-insensitively: a second "T" beside "t" would
  // make the file unreadable to it.
  if (FindEntryIndex(name, true) >= 0) return false;
  ZSqlTableDef* def = new ZSqlTableDef;
  bool parsed = ParseTableDef(createSql, def);
  int32_t found = parsed ? def->columnCount : -1;
  // sqlite3 expects one automatic index per UNIQUE or PRIMARY KEY group.
  int32_t autoIndexes = parsed ? def->uniqueCount : 0;
  bool overflow = parsed && def->uniqueOverflow;
  bool withoutRowid = parsed && def->withoutRowid;
  delete def;
  if (withoutRowid) {
    // Its rows would live in an index tree, which the rebuild only ever
    // copies as loaded.
    lastError = "a WITHOUT ROWID table cannot be created here";
    return false;
  }
  if (found < 1 || overflow) return false;
  if (schemaCount + 1 + autoIndexes > kSqlMaxSchema) return false;
  {
    // A new empty root for the table and for each automatic index, and
    // their schema rows: nothing else of the file changes.
    ZSqlTreeChange change(*this);
    if (change.Begin()) {
      AddTableEntries(*this, name, createSql, autoIndexes);
      bool ok = true;
      for (int32_t i = change.EntriesBefore(); i < schemaCount && ok; i++)
        ok = change.NewEmptyTree(i, i > change.EntriesBefore());
      int32_t done = change.Finish(ok, true);
      if (done >= 0) return done == 1;
    }
  }
  Materialised m;
  if (!Materialise(*this, m)) return false;
  m.tables[m.count].SetDefinition(name, createSql);
  m.count++;
  int32_t before = schemaCount;
  AddTableEntries(*this, name, createSql, autoIndexes);
  AdvanceHeaderCounters(true);
  if (RebuildAndInstall(m.tables, m.count)) return true;
  while (schemaCount > before) schema[--schemaCount] = ZSqlSchemaEntry();
  return false;
}

bool ZSQLite::CreateIndex(const char* indexName, const char* tableName, const char* createSql) {
  if (!IsOpen() || !Given(indexName) || !Given(tableName) || createSql == nullptr) return false;
  if (!CheckIndexText(createSql, &lastError)) return false;
  if (FindEntryIndex(indexName, true) >= 0) return false;
  const ZSqlSchemaEntry* te = FindSchemaEntry(tableName);
  if (IsType(te, "view")) {
    lastError = "views may not be indexed";
    return false;
  }
  if (!IsType(te, "table")) return false;
  {
    // Its entries would hold the primary key's values, which the index
    // builders here do not write.
    ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
    const bool withoutRowid = def != nullptr && TableDef(te->sql.Data(), def) && def->withoutRowid;
    delete def;
    if (withoutRowid) {
      lastError = "table ";
      lastError.AppendCStr(tableName);
      lastError.AppendCStr(" is a WITHOUT ROWID table, on which this engine creates no index");
      return false;
    }
  }
  if (schemaCount >= kSqlMaxSchema) return false;
  ZString* cols = new ZString[kSqlMaxColumns];
  int32_t found = ParseIndexColumns(createSql, cols, kSqlMaxColumns);
  delete[] cols;
  if (found < 1) return false;
  {
    // Only the new index's tree, from the table's rows; the table and
    // every other tree stay as they are.
    ZSqlTreeChange change(*this);
    if (change.Begin()) {
      ZSqlSchemaEntry probe;
      probe.type = ZString("index");
      probe.name = ZString(indexName);
      probe.tbl_name = ZString(tableName);
      probe.sql = ZString(createSql);
      // The rows are read one at a time into a bounded sort of the
      // entries; an index that is not a list of columns takes the
      // materialising way (which refuses it in its own words).
      ZSqlIndexSort sort;
      int32_t sorted = SqlSortIndexEntries(*this, probe, tableName, sort);
      if (sorted == 0) return false;
      // Past the bound, an index the rows cannot give is refused as the
      // materialising way refuses it, without loading the table first.
      if (sorted < 0 && RebuildBoundBytes() >= 0 && !SqlIndexFromTableRows(*this, probe, tableName)) return false;
      Materialised one;
      const ZSqlTableRows* t = sorted > 0 ? nullptr : MaterialiseOne(*this, one, tableName);
      if (sorted < 0 && t == nullptr) return false;
      ZSqlSchemaEntry& e = schema[schemaCount++];
      e = probe;
      bool built = sorted > 0 ? change.BuildIndexSorted(schemaCount - 1, sort) : change.BuildIndex(schemaCount - 1, *t);
      int32_t done = change.Finish(built, true);
      if (done >= 0) return done == 1;
    }
  }
  Materialised m;
  if (!Materialise(*this, m)) return false;
  ZSqlSchemaEntry& e = schema[schemaCount++];
  e = ZSqlSchemaEntry();
  e.type = ZString("index");
  e.name = ZString(indexName);
  e.tbl_name = ZString(tableName);
  e.rootpage = 0;
  e.sql = ZString(createSql);
  AdvanceHeaderCounters(true);
  if (RebuildAndInstall(m.tables, m.count)) return true;
  schema[--schemaCount] = ZSqlSchemaEntry();
  return false;
}

bool ZSQLite::RefusedForTriggers(const char* tableName) {
  for (int32_t i = 0; i < schemaCount; i++) {
    if (strcmp(schema[i].type.Data(), "trigger") == 0 && SqlNameEqualsNoCase(schema[i].tbl_name.Data(), tableName)) {
      lastError = "table ";
      lastError.AppendCStr(tableName);
      lastError.AppendCStr(" has triggers (");
      lastError.Append(schema[i].name);
      lastError.AppendCStr("), which this engine does not run: its rows cannot be changed here");
      return true;
    }
  }
  return false;
}

// One row at a time, as a statement's batch of one: page edits first, the
// rebuild for what they leave (InsertRows and its siblings).
bool ZSQLite::Insert(const char* tableName, int64_t rowid, const ZSqlValue* values, int32_t count,
                     ZSqlRowCheck* check) {
  if (!IsOpen() || !Given(tableName) || count < 0 || count > kSqlMaxValues) return false;
  if (count > 0 && values == nullptr) return false;
  ZSqlSchemaEntry* e = FindSchemaEntry(tableName);
  if (!IsType(e, "table")) return false;
  // Rows of a WITHOUT ROWID table have no rowid to place them by.
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  bool withoutRowid = def == nullptr || (TableDef(e->sql.Data(), def) && def->withoutRowid);
  delete def;
  if (withoutRowid) return false;
  return InsertRows(tableName, &rowid, values, 1, count, nullptr, check);
}

bool ZSQLite::Update(const char* tableName, int64_t rowid, const ZSqlValue* values, int32_t count,
                     ZSqlRowCheck* check) {
  if (!IsOpen() || !Given(tableName) || values == nullptr || count < 1 || count > kSqlMaxValues) return false;
  if (!IsType(FindSchemaEntry(tableName), "table")) return false;
  return UpdateRows(tableName, &rowid, nullptr, values, 1, count, nullptr, check);
}

bool ZSQLite::Delete(const char* tableName, int64_t rowid) {
  if (!IsOpen() || !Given(tableName)) return false;
  if (!IsType(FindSchemaEntry(tableName), "table")) return false;
  return DeleteRows(tableName, &rowid, 1, nullptr);
}

// The shadow tables a virtual table's module keeps, by the names the
// schema gives them (*out); false, lastError saying why, when the DROP is
// refused: a module this engine does not know, or one whose tables must all
// be there and are not (sqlite3 refuses that DROP in these words too).
static bool ShadowsDroppedWith(const ZSQLite& st, const ZSqlSchemaEntry& table, ZSqlShadowTables* out,
                               ZString* lastError) {
  out->count = 0;
  if (table.rootpage != 0 || !IsVirtualTableText(table.sql.Data())) return true;
  ZString why;
  if (!SqlVirtualTableShadows(table.sql.Data(), table.name.Data(), out, &why)) {
    *lastError = "DROP TABLE refused: ";
    lastError->Append(why);
    return false;
  }
  int32_t kept = 0;
  for (int32_t k = 0; k < out->count; k++) {
    int32_t found = st.FindEntryIndex(out->names[k].Data(), true);
    const ZSqlSchemaEntry* e = found >= 0 ? st.GetSchemaEntry(found) : nullptr;
    if (e != nullptr && IsType(e, "table")) {
      out->names[kept++] = e->name;
    } else if (out->required) {
      *lastError = "no such table: main.";
      lastError->Append(out->names[k]);
      return false;
    }
  }
  out->count = kept;
  return true;
}

bool ZSQLite::DropTable(const char* tableName) {
  if (!IsOpen() || !Given(tableName)) return false;
  const ZSqlSchemaEntry* table = FindSchemaEntry(tableName);
  if (!IsType(table, "table")) return false;
  // A virtual table goes with the tables its module keeps, as in sqlite3:
  // left behind, they would stop the same table being created again.
  ZSqlShadowTables shadows;
  if (!ShadowsDroppedWith(*this, *table, &shadows, &lastError)) return false;
  const bool virtualTable = table->rootpage == 0 && IsVirtualTableText(table->sql.Data());
  // The names of the tables that go: the table's own and its shadows'.
  auto droppedName = [&](int32_t k) { return k == 0 ? tableName : shadows.names[k - 1].Data(); };
  auto dropped = [&](const ZSqlSchemaEntry& e) {
    bool gone = false;
    for (int32_t k = 0; k <= shadows.count && !gone; k++) gone = DroppedWith(e, droppedName(k));
    return gone;
  };
  {
    // The dropped trees' pages go to the freelist and their schema rows
    // are removed; every other page stays as it is.
    ZSqlTreeChange change(*this);
    if (change.Begin()) {
      bool ok = true;
      int32_t w = 0;
      for (int32_t i = 0; i < schemaCount; i++) {
        if (!dropped(schema[i])) {
          if (w != i) schema[w] = schema[i];
          w++;
          continue;
        }
        // A table with no tree of its own, but for the virtual table itself.
        const bool treeless = IsType(&schema[i], "table") && schema[i].rootpage < 2;
        if (treeless && !(virtualTable && strcmp(schema[i].name.Data(), tableName) == 0)) change.fallback = true;
        if (ok && !change.fallback && schema[i].rootpage >= 2) ok = SqlEditFreeTree(*this, schema[i].rootpage);
      }
      for (int32_t i = w; i < schemaCount; i++) schema[i] = ZSqlSchemaEntry();
      schemaCount = w;
      int32_t done = change.Finish(ok, true);
      if (done >= 0) return done == 1;
    }
  }
  Materialised m;
  if (!Materialise(*this, m)) return false;
  // Keep the old cache to put back on failure.
  ZSqlSchemaEntry* saved = new ZSqlSchemaEntry[schemaCount > 0 ? schemaCount : 1];
  int32_t savedCount = schemaCount;
  for (int32_t i = 0; i < schemaCount; i++) saved[i] = schema[i];
  int32_t w = 0;
  for (int32_t i = 0; i < schemaCount; i++) {
    if (!dropped(schema[i])) {
      if (w != i) schema[w] = schema[i];
      w++;
    }
  }
  for (int32_t i = w; i < schemaCount; i++) schema[i] = ZSqlSchemaEntry();
  schemaCount = w;
  int32_t k = 0;
  for (int32_t i = 0; i < m.count; i++) {
    bool gone = false;
    for (int32_t n = 0; n <= shadows.count && !gone; n++) gone = strcmp(m.tables[i].name.Data(), droppedName(n)) == 0;
    if (gone) continue;
    if (k != i) m.tables[k].MoveFrom(m.tables[i]);
    k++;
  }
  m.count = k;
  AdvanceHeaderCounters(true);
  bool ok = RebuildAndInstall(m.tables, m.count);
  if (!ok) {
    for (int32_t i = 0; i < savedCount; i++) schema[i] = saved[i];
    schemaCount = savedCount;
  }
  delete[] saved;
  return ok;
}

}  // namespace zulvar
