// The checks sqlite3 makes on a table definition before it stores it.
//
// A CREATE TABLE or ADD COLUMN text that parses may still be one sqlite3
// refuses (two columns of one name, two primary keys, a STRICT column
// without a known type, a CHECK naming no column, an unknown collation);
// stored anyway, it leaves a file sqlite3 reports as having a malformed
// schema. These checks run before anything is stored.
#pragma once

#include "ZClasses/SQLite/Sql/ZSqlToken.h"

namespace zulvar {

class ZSQLite;

// True when the CREATE TABLE statement `sql` (tokens `tk`) for table `name`
// passes; false with the last error in sqlite3's words (or saying what this
// engine does not build, for generated columns).
bool SqlTableRulesMet(ZSQLite* db, const ZString& name, const char* sql, const ZSqlToken* tk);

// The same for ALTER TABLE `table` ADD COLUMN, the column's tokens being
// tk[start] .. tk[end - 1].
bool SqlNewColumnRulesMet(ZSQLite* db, const char* table, const char* sql, const ZSqlToken* tk, int32_t start,
                          int32_t end);

// False (saying so in sqlite3's words) when a COLLATE in tk[start] ..
// tk[end - 1] names a collation that does not exist here.
bool SqlCollationsKnown(ZSQLite* db, const char* sql, const ZSqlToken* tk, int32_t start, int32_t end);

// The columns table `table`'s definition declares when they are more than
// this engine reads (kSqlMaxColumns, the first ones), else 0.
int32_t SqlColumnsPastRead(ZSQLite* db, const char* table);

// After a change to `table` failed for a UNIQUE or NOT NULL constraint:
// when the table declares ON CONFLICT REPLACE or IGNORE for that
// constraint, sqlite3 would have replaced or skipped the row, so the last
// error says that this engine does not apply the clause (it refuses the
// row, the file unchanged).
void SqlNoteUnappliedConflictClause(ZSQLite* db, const ZString& table);

}  // namespace zulvar
