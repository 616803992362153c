// The parsed forms of the schema's CREATE TABLE texts.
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
  for (int32_t i = 0; i < kSqlMaxChecks; ++i) {
    to->checkStart[i] = from.checkStart[i];
    to->checkEnd[i] = from.checkEnd[i];
  }
  to->hasGenerated = from.hasGenerated;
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
  if (rowidColumn) *rowidColumn = -1;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  if (def == nullptr) return -1;
  if (!st->TableDef(createSql, def)) {
    delete def;
    return -1;
  }
  int32_t count = 0;
  for (int32_t c = 0; c < def->columnCount && count < capacity; c++) names[count++] = def->columns[c].name;
  if (rowidColumn && def->rowidColumn < count) *rowidColumn = def->rowidColumn;
  delete def;
  return count;
}

ZSqlSchemaCache::~ZSqlSchemaCache() {
  Clear();
  delete[] slots_;
}

void ZSqlSchemaCache::Clear() {
  if (!slots_) return;
  for (int32_t i = 0; i < count_; ++i) {
    delete slots_[i].def;
    slots_[i].def = nullptr;
    slots_[i].text.Release();
  }
  count_ = 0;
}

bool ZSqlSchemaCache::TableDef(int32_t schemaCookie, const char* createSql, ZSqlTableDef* def) {
  if (createSql == nullptr || def == nullptr) return def != nullptr && ParseTableDef(createSql, def);
  if (schemaCookie != cookie_) {
    Clear();
    cookie_ = schemaCookie;
  }
  const size_t n = strlen(createSql);
  const uint32_t hash = TextHash(createSql, n);
  for (int32_t i = 0; i < count_; ++i) {
    const Slot& s = slots_[i];
    if (s.hash == hash && static_cast<size_t>(s.text.Length()) == n && memcmp(s.text.Data(), createSql, n) == 0) {
      CopyTableDef(*s.def, def);
      return s.parsed;
    }
  }
  parses_++;
  const bool parsed = ParseTableDef(createSql, def);
  if (!slots_) slots_ = new (std::nothrow) Slot[kSlots];
  if (!slots_) return parsed;
  if (count_ == kSlots) Clear();
  ZSqlTableDef* kept = new (std::nothrow) ZSqlTableDef;
  ZString text(createSql, static_cast<int>(n));
  if (!kept || text.IsNull()) {
    delete kept;
    return parsed;
  }
  CopyTableDef(*def, kept);
  Slot& s = slots_[count_++];
  s.text = text;
  s.hash = hash;
  s.parsed = parsed;
  s.def = kept;
  return parsed;
}

}  // namespace zulvar
