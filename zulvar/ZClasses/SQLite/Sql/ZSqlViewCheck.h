// Whether the views and triggers of a schema still read, before a change
// that sqlite3 makes only on a schema it can read whole (RENAME COLUMN).
#pragma once

namespace zulvar {

class ZSQLite;

// False (the state's last error in sqlite3's words, "error in view NAME:
// no such column: X") when the SELECT of a view names a column that no
// table of the schema has (nor the view itself with AS). A view this engine
// cannot run for another reason (a form it does not take, a view over a
// view) is not judged, and neither is a name some table has: refusing
// only what is surely missing, the check never refuses a rename sqlite3
// makes.
bool SqlViewsResolve(ZSQLite* db);

// False (the state's last error in sqlite3's words, "error in trigger NAME:
// no such column: X") when a trigger on a table names a column sqlite3
// cannot find: NEW.x or OLD.x with no column x in the trigger's table (or
// NEW in a DELETE trigger, OLD in an INSERT trigger), or a name in its WHEN
// clause, a SELECT or the WHERE of a DELETE of its body that no table of
// the schema has (nor the trigger itself with AS). Triggers on views, the
// column lists and SET lists of INSERT and UPDATE (which sqlite3 does not
// judge here), their other expressions and names written in double quotes
// (sqlite3 may read them as strings) are not judged: as for views, the
// check never refuses a rename sqlite3 makes.
bool SqlTriggersResolve(ZSQLite* db);

}  // namespace zulvar
