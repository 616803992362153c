// Where the stored CREATE texts name one column, for RENAME COLUMN.
//
// A mention is read from the statement's structure, never from its words:
// in a CREATE TABLE text the column's own name, the names in a CHECK or a
// generated column's expression, the lists of PRIMARY KEY, UNIQUE and
// FOREIGN KEY and of a REFERENCES clause naming the table itself; in a
// CREATE INDEX text its list and its WHERE. A type name, the KEY of
// PRIMARY KEY, a DEFAULT (sqlite3 takes no column there: DEFAULT key is
// the text 'key'), a collation, a function's name, a string and the
// table's own name are no mention, whatever their spelling.
//
// Views and triggers are not rewritten here: SqlObjectColumnUse tells
// whether one may read the column, so that the rename can be refused.
//
// Every reader says false rather than guess: a text sqlite3's tokens do
// not read, more mentions than recorded, or the column's name written bare
// where it could be read as a keyword (a column "end" in CASE ... END).
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"

namespace zulvar {

// The byte spans [start, end) of the mentions, in text order.
struct ZSqlMentions {
  static constexpr int32_t kCapacity = 256;
  int32_t count = 0;
  int32_t own = -1;  // the mention that is the column's own definition, or -1
  int32_t start[kCapacity] = {};
  int32_t end[kCapacity] = {};
};

// The mentions of column `column` in the CREATE TABLE text of table
// `table`. False, *why saying what could not be read, when unsure.
bool SqlTableColumnMentions(const char* sql, const char* table, const char* column, ZSqlMentions* out,
                            ZString* why);

// The mentions of column `column` of the indexed table in a CREATE INDEX
// text. False, *why set, when unsure.
bool SqlIndexColumnMentions(const char* sql, const char* column, ZSqlMentions* out, ZString* why);

// The text with every mention replaced by `newName`; every other byte
// stays. As sqlite3 writes a name the ALTER gave bare: a bare mention takes
// it bare where sqlite3 reads it so there (not a reserved word, nor one an
// expression reads as a keyword), a quoted one in double quotes; the
// column's own definition, quoted, takes it bare where it needs no quotes.
ZString SqlRenameMentions(const char* sql, const ZSqlMentions& mentions, const char* newName);

// What a view's or a trigger's text does with column `column` of the
// tables and views named in `carriers` (those whose column of that name
// the rename changes).
struct ZSqlColumnUse {
  bool reads = false;     // it names one of the carriers (or is a trigger on one)
  bool mayName = false;   // a name in it may be the column (or it is unsure)
  bool passesOn = false;  // a view whose "*" hands the carriers' columns on under their names
};

// `trigger`: the text is a CREATE TRIGGER (else a CREATE VIEW);
// `triggerTable`: the trigger's table (its NEW and OLD rows).
ZSqlColumnUse SqlObjectColumnUse(const char* sql, bool trigger, const char* triggerTable, const char* column,
                                 const ZString* carriers, int32_t carrierCount);

}  // namespace zulvar
