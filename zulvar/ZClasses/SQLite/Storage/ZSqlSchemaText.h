// Reading the CREATE TABLE and CREATE INDEX texts the schema table holds.
//
// One parser of column definitions serves every part of the engine (the
// rowid column, NOT NULL and UNIQUE, the materialised tables, ALTER TABLE),
// so they cannot disagree about what a table looks like.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"
#include "ZClasses/SQLite/Storage/ZSqlValueOrder.h"

namespace zulvar {

constexpr int32_t kSqlMaxColumns = 256;

// The collation of a name (ASCII case-insensitive), a kCollate* value
// (ZSqlValueOrder.h).
int8_t CollationByName(const char* name);
constexpr int32_t kSqlMaxUniqueSets = 32;   // UNIQUE / PRIMARY KEY groups per table
constexpr int32_t kSqlMaxSetColumns = 16;   // columns per such group
constexpr int32_t kSqlMaxChecks = 16;       // CHECK constraints recorded per table

// One column definition as the table text declares it.
struct ZSqlColumnDef {
  ZString name;        // without its quotes
  ZString type;        // the declared type words, as written ("" when none)
  int32_t start = 0;   // offset of the definition (after leading blanks)
  int32_t nameEnd = 0; // offset just after the name (and its closing quote)
  int32_t end = 0;     // offset of the comma or ")" that ends it
  bool notNull = false;
  bool primaryKey = false;     // column-level PRIMARY KEY
  bool primaryKeyDesc = false; // ... PRIMARY KEY DESC
  bool unique = false;         // column-level UNIQUE
  bool collateOther = false;   // a COLLATE other than BINARY
  int8_t collation = 0;        // kCollateBinary, kCollateNoCase, kCollateRtrim or kCollateUnknown
  // A generated column (AS (expression)): kSqlGenerated*, with the span of
  // its expression inside the parentheses (both 0 when it was not read).
  // A VIRTUAL column has no value in the stored records: the records hold
  // the other columns in declared order.
  int8_t generated = 0;
  int32_t expressionStart = 0;
  int32_t expressionEnd = 0;
};

constexpr int8_t kSqlGeneratedNone = 0, kSqlGeneratedVirtual = 1, kSqlGeneratedStored = 2;

// An index item that names no collation: its column's declared one applies.
constexpr int8_t kSqlCollateColumns = -2;

// A group of columns that must be unique together (a UNIQUE or a non-rowid
// PRIMARY KEY, column- or table-level). sqlite3 keeps one automatic index
// per group, named sqlite_autoindex_<table>_<N>, N counting the groups in
// the order the text declares them (from 1); `unique` below is that order.
struct ZSqlUniqueSet {
  ZSqlUniqueSet() {
    for (int32_t k = 0; k < kSqlMaxSetColumns; k++) collation[k] = kSqlCollateColumns;
  }
  int32_t count = 0;
  int32_t columns[kSqlMaxSetColumns] = {};
  bool primaryKey = false;
  uint32_t descMask = 0; // bit k: columns[k] sorted DESC
  // What a COLLATE after columns[k] in the list names (a kCollate* value),
  // kSqlCollateColumns where it names none: the column's own then applies.
  int8_t collation[kSqlMaxSetColumns];
};

// Everything the engine needs to know of a CREATE TABLE text.
struct ZSqlTableDef {
  int32_t columnCount = 0;    // stored columns (at most kSqlMaxColumns)
  int32_t columnsFound = 0;   // columns in the text, stored or not
  ZSqlColumnDef columns[kSqlMaxColumns];
  int32_t listOpen = -1;      // offset of the "(" that opens the list
  int32_t listClose = -1;     // offset of the ")" that closes it (-1 unclosed)
  // The column that holds the rowid (an INTEGER PRIMARY KEY by SQLite's
  // rule), -1 when none.
  int32_t rowidColumn = -1;
  bool withoutRowid = false;
  bool strict = false;        // STRICT: every value must match its column's type
  bool hasCheck = false;
  // The CHECK expressions, column- and table-level in text order: each the
  // span [checkStart, checkEnd) inside its parentheses. checkOverflow is set
  // when one could not be recorded (more than kSqlMaxChecks, or a CHECK not
  // followed by a closed "(...)"), so a caller never mistakes a partial list
  // for the whole.
  int32_t checkCount = 0;
  bool checkOverflow = false;
  int32_t checkStart[kSqlMaxChecks] = {};
  int32_t checkEnd[kSqlMaxChecks] = {};
  bool hasGenerated = false;  // a generated column (not stored in the records as declared)
  bool hasVirtual = false;    // a VIRTUAL generated column (no slot in the records)
  int32_t uniqueCount = 0;    // groups in `unique`
  bool uniqueOverflow = false;// more groups or columns than recorded
  ZSqlUniqueSet unique[kSqlMaxUniqueSets];
};

// The collation key k of group `set` compares under: the one its COLLATE
// names, else its column's (kCollateUnknown for a name the engine lacks).
int8_t UniqueSetCollation(const ZSqlTableDef& def, const ZSqlUniqueSet& set, int32_t k);

// Parses a CREATE TABLE text. False when it has no column list ("(" outside
// quotes). Quotes: "..", '..', `..`, [..].
bool ParseTableDef(const char* createSql, ZSqlTableDef* def);

// The column names of a CREATE TABLE text; -1 without a column list.
// *rowidColumn (when given) receives the rowid column or -1.
int32_t ParseColumnDefs(const char* createSql, ZString* names, int32_t capacity,
                        int32_t* rowidColumn);
// The same from a parsed definition: at most `capacity` names.
int32_t TableDefColumnNames(const ZSqlTableDef& def, ZString* names, int32_t capacity, int32_t* rowidColumn);

// The column names of a CREATE INDEX text (after the first "("); ordering
// words and collations after a name are skipped. 0 without "(".
int32_t ParseIndexColumns(const char* createSql, ZString* names, int32_t capacity);

// True when an index text is one the rebuild writes exactly as sqlite3
// would read it: plain column names, no DESC, no COLLATE, no expression, no
// WHERE clause. `*unique` receives whether it is a UNIQUE index.
bool IndexTextIsPlain(const char* createSql, bool* unique);
// Like IndexTextIsPlain, but columns may be sorted DESC and name a built-in
// collation: desc[k] and collation[k] (up to `capacity`) receive them, the
// collation -2 when the item names none (the column's own applies).
bool IndexTextIsBuildable(const char* createSql, bool* unique, bool* desc, int8_t* collation,
                          int32_t capacity);

// True when the first item of a CREATE INDEX list is a column name
// (possibly with ASC, DESC or COLLATE), not an expression.
bool IndexFirstItemIsColumn(const char* createSql);
// The collation a CREATE INDEX text names for its first item when that is
// a column: kCollateBinary, kCollateNoCase or kCollateRtrim; -2 when it
// names none (the column's own applies); kCollateUnknown for an expression,
// another collation, or a text that does not read.
int8_t IndexFirstKeyCollation(const char* createSql);

// The DEFAULT of a column definition, by sqlite3's literal rules: signed
// integers (a real when they do not fit in 64 bits), reals with fraction
// and exponent, hexadecimal integers, texts, X'' blobs, NULL, TRUE, FALSE,
// a bare word as its own text, possibly in parentheses; CURRENT_TIME,
// CURRENT_DATE and CURRENT_TIMESTAMP as the UTC time now. NULL without a
// DEFAULT. False when the default is an expression the engine cannot
// evaluate (`out` is then NULL). *timeNow (may be null) tells whether the
// value is the time now (sqlite3 allows no such default in ADD COLUMN).
bool ColumnDefault(const char* columnDef, ZSqlValue& out, bool* timeNow = nullptr);
// The spelling of the number after DEFAULT ("+" and parentheses left out, a
// "-" kept): what sqlite3 reads for a row written before the column was
// added when the default is a REAL literal and the column has TEXT affinity
// (DEFAULT 1.50 reads '1.50', 1e999 '1e999'). False when none is found.
bool RealDefaultSpelling(const char* columnDef, ZString* out);
// A column's DEFAULT as such a row reads it: ColumnDefault's value with the
// column's affinity (declared type `type`), a REAL literal read as TEXT
// spelled as written. False as ColumnDefault.
bool ColumnDefaultAsRead(const char* columnDef, const char* type, ZSqlValue& out);

// True when `name` can stand in SQL text without quotes (a letter or "_"
// first, then letters, digits, "_" and "$", and not a keyword that would be
// read otherwise).
bool IdentifierIsBare(const char* name);
// Appends `name`, in double quotes (doubling inner ones) when it needs them.
void AppendIdentifier(ZString& out, const char* name);
// True when sqlite3 reads `name` written bare as a name: a word of its
// tokens that is not a keyword it never takes as one (KEY, END and the
// like it does take).
bool IdentifierReadsBare(const char* name);
// Appends `name` in double quotes, doubling inner ones.
void AppendQuotedIdentifier(ZString& out, const char* name);

// True for a CREATE VIRTUAL TABLE text: such a table has no tree of its own
// (its module keeps its data in ordinary "shadow" tables).
bool IsVirtualTableText(const char* createSql);

// The complete grammar of the texts the engine stores (sqlite3 cannot read
// a file whose schema holds a text it does not parse). False with *why (may
// be null) saying what is wrong. A column text is what ALTER TABLE ... ADD
// COLUMN takes (an optional COLUMN, a name, a type, constraints).
bool CheckTableText(const char* createSql, ZString* why);
bool CheckIndexText(const char* createSql, ZString* why);
bool CheckColumnText(const char* columnDef, ZString* why);

// ASCII case-insensitive equality (A-Z = a-z, other bytes exact).
bool SqlNameEqualsNoCase(const char* a, const char* b);

}  // namespace zulvar
