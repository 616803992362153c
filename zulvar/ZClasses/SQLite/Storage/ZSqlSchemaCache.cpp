// The parsed forms of the schema's CREATE TABLE and CREATE INDEX texts.
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Storage/ZSQLite.h"

namespace zulvar {

namespace {

// FNV-1a over the text: a cheap first test before the text comparison.
uint32_t TextHash(const char* s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and change the upper bits of the hash.
    h ^= static_cast<uint8_t>(s[i]);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

void CopyTableDef(const ZSqlTableDef& from, ZSqlTableDef* to) {
  if (&from == to) return;
  to->columnCount = from.columnCount;
  to->columnsFound = from.columnsFound;
  for (int32_t i = 0; i < from.columnCount; ++i) to->columns[i] = from.columns[i];
  to->listOpen = from.listOpen;
  to->listClose = from.listClose;
  to->rowidColumn = from.rowidColumn;
  to->withoutRowid = from.withoutRowid;
  to->strict = from.strict;
  to->hasCheck = from.hasCheck;
  to->checkCount = from.checkCount;
  to->checkOverflow = from.checkOverflow;
  // The CHECK spans and the unique sets are copied at full array size, not up to their counts, so
  // nothing of an earlier definition stays in them.
  for (int32_t i = 0; i < kSqlMaxChecks; ++i) {
    to->checkStart[i] = from.checkStart[i];
    to->checkEnd[i] = from.checkEnd[i];
  }
  to->hasGenerated = from.hasGenerated;
  to->hasVirtual = from.hasVirtual;
  to->uniqueCount = from.uniqueCount;
  to->uniqueOverflow = from.uniqueOverflow;
  for (int32_t i = 0; i < kSqlMaxUniqueSets; ++i) to->unique[i] = from.unique[i];
}

bool SchemaTableDef(const ZSQLite* st, const char* createSql, ZSqlTableDef* def) {
  return st != nullptr ? st->TableDef(createSql, def) : ParseTableDef(createSql, def);
}

int32_t SchemaColumnDefs(const ZSQLite* st, const char* createSql, ZString* names, int32_t capacity,
                         int32_t* rowidColumn) {
  if (st == nullptr) return ParseColumnDefs(createSql, names, capacity, rowidColumn);
  // Set before anything can fail, so a return of -1 never leaves the caller with a stale rowid
  // column.
  if (rowidColumn) *rowidColumn = -1;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  if (def == nullptr) return -1;
  if (!st->TableDef(createSql, def)) {
    delete def;
    return -1;
  }
  int32_t count = TableDefColumnNames(*def, names, capacity, rowidColumn);
  delete def;
  return count;
}

void ParseIndexDef(const char* createSql, ZSqlIndexDef* def) {
  def->columnCount = ParseIndexColumns(createSql, def->columns, kSqlMaxColumns);
  def->plain = IndexTextIsPlain(createSql, &def->unique);
  // Both text tests are given the same unique flag, so whatever this later one writes is what the
  // definition keeps.
  def->buildable = IndexTextIsBuildable(createSql, &def->unique, def->desc, def->collation, kSqlMaxColumns);
  def->firstItemIsColumn = IndexFirstItemIsColumn(createSql);
}

void CopyIndexDef(const ZSqlIndexDef& from, ZSqlIndexDef* to) {
  if (&from == to) return;
  to->columnCount = from.columnCount;
  for (int32_t i = 0; i < from.columnCount; ++i) to->columns[i] = from.columns[i];
  to->unique = from.unique;
  to->plain = from.plain;
  to->buildable = from.buildable;
  // desc and collation are plain arrays and can be copied as bytes, while the names are ZString
  // objects and are assigned one at a time.
  memcpy(to->desc, from.desc, sizeof(from.desc));
  memcpy(to->collation, from.collation, sizeof(from.collation));
  to->firstItemIsColumn = from.firstItemIsColumn;
}

void SchemaIndexDef(const ZSQLite* st, const char* createSql, ZSqlIndexDef* def) {
  if (st != nullptr) st->IndexDef(createSql, def);
  else ParseIndexDef(createSql, def);
}

ZSqlSchema::ZSqlSchema() {
  schema = new ZSqlSchemaEntry[kSqlMaxSchema];
  // Unlike the entry array, this allocation may yield null, so code that uses schemaDefs_ has to
  // test it first.
  schemaDefs_ = new (std::nothrow) ZSqlSchemaCache;
}

ZSqlSchema::~ZSqlSchema() {
  delete[] schema;
  delete schemaDefs_;
}

ZSqlSchemaCache::~ZSqlSchemaCache() {
  // Slot has no destructor that frees its definitions, so they must be deleted here before the
  // slot array goes.
  Clear();
  delete[] slots_;
}

void ZSqlSchemaCache::Clear() {
  if (!slots_) return;
  for (int32_t i = 0; i < count_; ++i) {
    delete slots_[i].def;
    slots_[i].def = nullptr;
    delete slots_[i].index;
    slots_[i].index = nullptr;
    slots_[i].text.Release();
  }
  count_ = 0;
}

int32_t ZSqlSchemaCache::Find(int32_t schemaCookie, const char* createSql, size_t n, uint32_t hash, bool index) {
  // The move of the cookie is noticed only at a lookup. Every slot index or pointer taken before
  // this call may be stale after it.
  if (schemaCookie != cookie_) {
    Clear();
    cookie_ = schemaCookie;
  }
  for (int32_t i = 0; i < count_; ++i) {
    const Slot& s = slots_[i];
    // Cheap tests come first, and the equal length keeps memcmp within both texts. A counted slot
    // holds either a table or an index definition, so a non-null index tells its kind.
    if (s.hash == hash && (s.index != nullptr) == index && static_cast<size_t>(s.text.Length()) == n &&
        memcmp(s.text.Data(), createSql, n) == 0)
      return i;
  }
  return -1;
}

ZSqlSchemaCache::Slot* ZSqlSchemaCache::Take(const char* createSql, size_t n, uint32_t hash) {
  if (!slots_) slots_ = new (std::nothrow) Slot[kSlots];
  if (!slots_) return nullptr;
  // With all 64 slots in use, the next new text empties the cache and takes slot 0.
  if (count_ == kSlots) Clear();
  ZString text(createSql, static_cast<int>(n));
  if (text.IsNull()) return nullptr;
  // The slot is filled but not yet counted. The caller raises count_ only once a definition is
  // attached, so when that allocation fails the slot stays invisible to Find and the next Take
  // reuses it.
  Slot& s = slots_[count_];
  s.text = text;
  s.hash = hash;
  return &s;
}

bool ZSqlSchemaCache::TableDef(int32_t schemaCookie, const char* createSql, ZSqlTableDef* def) {
  // A null text has no length to hash, so it goes to the parser uncached. A null def gives false.
  if (createSql == nullptr || def == nullptr) return def != nullptr && ParseTableDef(createSql, def);
  const size_t n = strlen(createSql);
  const uint32_t hash = TextHash(createSql, n);
  const int32_t at = Find(schemaCookie, createSql, n, hash, false);
  if (at >= 0) {
    CopyTableDef(*slots_[at].def, def);
    // The verdict is kept along with the fields, so a text that failed to parse answers false
    // again without another parse.
    return slots_[at].parsed;
  }
  parses_++;
  // The parse fills the caller's definition first and the cache keeps its own copy. The answer
  // therefore does not depend on the allocations below, and the caller may change its copy freely.
  const bool parsed = ParseTableDef(createSql, def);
  Slot* s = Take(createSql, n, hash);
  ZSqlTableDef* kept = s ? new (std::nothrow) ZSqlTableDef : nullptr;
  if (kept == nullptr) return parsed;
  CopyTableDef(*def, kept);
  s->parsed = parsed;
  s->def = kept;
  count_++;
  return parsed;
}

void ZSqlSchemaCache::IndexDef(int32_t schemaCookie, const char* createSql, ZSqlIndexDef* def) {
  if (def == nullptr) return;
  if (createSql == nullptr) return ParseIndexDef(createSql, def);
  const size_t n = strlen(createSql);
  const uint32_t hash = TextHash(createSql, n);
  const int32_t at = Find(schemaCookie, createSql, n, hash, true);
  if (at >= 0) return CopyIndexDef(*slots_[at].index, def);
  parses_++;
  ParseIndexDef(createSql, def);
  Slot* s = Take(createSql, n, hash);
  ZSqlIndexDef* kept = s ? new (std::nothrow) ZSqlIndexDef : nullptr;
  // The caller already has its answer here; the text is just not remembered and will be parsed
  // again next time.
  if (kept == nullptr) return;
  CopyIndexDef(*def, kept);
  // A non-null index is what marks the slot as an index text for Find, so it is set before the
  // slot is counted.
  s->index = kept;
  count_++;
}

}  // namespace zulvar
