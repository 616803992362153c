// Whether the views of a schema still read, before a change that sqlite3
// makes only on a schema it can read whole (RENAME COLUMN).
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

}  // namespace zulvar
