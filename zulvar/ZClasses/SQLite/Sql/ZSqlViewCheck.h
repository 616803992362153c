// Whether the views of a schema still read, before a change that sqlite3
// makes only on a schema it can read whole (RENAME COLUMN).
#pragma once

namespace zulvar {

class ZSQLite;

// False (the state's last error in sqlite3's words, "error in view NAME:
// no such column: X") when the SELECT of a view names a column its tables
// do not have. A view this engine cannot run for another reason (a form it
// does not take, a view over a view) is not judged.
bool SqlViewsResolve(ZSQLite* db);

}  // namespace zulvar
