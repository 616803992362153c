// The parsed forms of the schema's CREATE TABLE and CREATE INDEX texts.
//
// A statement reads its table's definition many times over (the columns of
// a change, NOT NULL and UNIQUE, the rowid column, CHECK spans, the indexes'
// columns), and parsing a text is far dearer than copying its result. The
// cache parses each text once and hands copies of the result after that.
// It is keyed by the text itself, so an entry whose text changed (a change
// of ours, another program's change read back, a mark put back) can never
// be answered with another text's definition; and it is emptied whenever
// the schema cookie moves, so definitions of texts no longer in the schema
// do not pile up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

namespace zulvar {

// Everything the engine reads of a CREATE INDEX text, from one reading:
// the answers of ParseIndexColumns, IndexTextIsPlain, IndexTextIsBuildable
// and IndexFirstItemIsColumn (ZSqlSchemaText.h).
struct ZSqlIndexDef {
  int32_t columnCount = 0;  // ParseIndexColumns, up to kSqlMaxColumns names
  ZString columns[kSqlMaxColumns];
  bool unique = false;      // a UNIQUE index
  bool plain = false;       // IndexTextIsPlain
  bool buildable = false;   // IndexTextIsBuildable; desc and collation hold when set
  bool desc[kSqlMaxColumns] = {};
  int8_t collation[kSqlMaxColumns] = {};
  bool firstItemIsColumn = false;
};

// Reads an index text into *def.
void ParseIndexDef(const char* createSql, ZSqlIndexDef* def);
// Copies one (the columns it names, and the rest).
void CopyIndexDef(const ZSqlIndexDef& from, ZSqlIndexDef* to);

class ZSqlSchemaCache {
 public:
  ZSqlSchemaCache() = default;
  ~ZSqlSchemaCache();
  ZSqlSchemaCache(const ZSqlSchemaCache&) = delete;
  ZSqlSchemaCache& operator=(const ZSqlSchemaCache&) = delete;

  // ParseTableDef's answer for createSql, copied into *def, parsed only
  // when this text was not parsed since the cookie last moved. A cache that
  // cannot keep the result (out of memory) still answers, by parsing.
  bool TableDef(int32_t schemaCookie, const char* createSql, ZSqlTableDef* def);
  // ParseIndexDef's answer the same way.
  void IndexDef(int32_t schemaCookie, const char* createSql, ZSqlIndexDef* def);
  // Forgets every parsed definition.
  void Clear();
  // Texts parsed since the cache was made (tests read it).
  int64_t ParseCount() const { return parses_; }

 private:
  struct Slot {
    ZString text;
    uint32_t hash = 0;
    bool parsed = false;  // ParseTableDef's verdict
    ZSqlTableDef* def = nullptr;   // a table text's, or
    ZSqlIndexDef* index = nullptr; // an index text's
  };
  // The slot holding the text's definition of that kind, or -1; empties
  // the cache first when the cookie moved.
  int32_t Find(int32_t schemaCookie, const char* createSql, size_t n, uint32_t hash, bool index);
  // A free slot for a new text (the cache emptied when full), or null.
  Slot* Take(const char* createSql, size_t n, uint32_t hash);
  // Enough for the tables a statement touches; when full, the cache starts
  // afresh rather than grow with the schema.
  static constexpr int32_t kSlots = 64;
  Slot* slots_ = nullptr;
  int32_t count_ = 0;
  int32_t cookie_ = 0;
  int64_t parses_ = 0;
};

// Limits of the schema held.
constexpr int32_t kSqlMaxSchema = 1024;       // schema cache entries

// One row of the schema table sqlite_master, in rowid order.
struct ZSqlSchemaEntry {
  ZString type;      // "table", "index", or whatever other kind the file holds
  ZString name;
  ZString tbl_name;
  int32_t rootpage = 0;  // root page of the object's B-tree, 0 when none
  ZString sql;           // the CREATE statement (empty when the file has none)
  int64_t rowid = 0;     // its row in the schema table; 0 for an entry not stored yet
};

// The schema of one engine state as read from page 1 (ZSQLite::LoadSchema):
// its entries, and the parsed definitions of their texts. ZSQLite is built
// on it; the storage files' helpers reach it through ZSqlStateParts::Schema.
class ZSqlSchema {
 public:
  ZSqlSchema();
  ~ZSqlSchema();
  ZSqlSchema(const ZSqlSchema&) = delete;
  ZSqlSchema& operator=(const ZSqlSchema&) = delete;

  ZSqlSchemaEntry* schema = nullptr;  // [kSqlMaxSchema]
  int32_t schemaCount = 0;
  bool schemaTruncated = false;   // the schema table had more rows than the cache holds
  // The schema texts' parsed definitions, each parsed once per schema
  // cookie (ZSQLite::TableDef).
  ZSqlSchemaCache* schemaDefs_ = nullptr;
};

class ZSQLite;

// A table text's definition through the parsed definitions of `st`, or by
// parsing when st is null (a table built in memory with no state behind it).
bool SchemaTableDef(const ZSQLite* st, const char* createSql, ZSqlTableDef* def);
// ParseColumnDefs (ZSqlSchemaText.h) the same way.
int32_t SchemaColumnDefs(const ZSQLite* st, const char* createSql, ZString* names, int32_t capacity,
                         int32_t* rowidColumn);
// An index text's definition likewise.
void SchemaIndexDef(const ZSQLite* st, const char* createSql, ZSqlIndexDef* def);

// Copies a definition as ParseTableDef would have left it (the columns it
// declares and every other field; columns past columnCount are left alone).
void CopyTableDef(const ZSqlTableDef& from, ZSqlTableDef* to);

}  // namespace zulvar
