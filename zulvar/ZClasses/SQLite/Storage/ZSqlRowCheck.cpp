// The storage side of the row check: what a change function does when its
// caller handed down none (see ZSqlRowCheck.h).
#include "ZClasses/SQLite/Storage/ZSqlRowCheck.h"

#include <new>

#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

namespace zulvar {

bool ZSqlCheckedTableCopy::Matches(const ZSqlCheckedTable& table) const {
  return taken && spanStart == table.spanStart && spanEnd == table.spanEnd && name.Compare(table.name) == 0 &&
         sql.Compare(table.sql) == 0;
}

void ZSqlCheckedTableCopy::Take(const ZSqlCheckedTable& table) {
  taken = true;
  name = ZString(table.name != nullptr ? table.name : "");
  sql = ZString(table.sql != nullptr ? table.sql : "");
  spanStart = table.spanStart;
  spanEnd = table.spanEnd;
}

bool SqlHasCheckIn(const ZSqlTableDef& def, int32_t spanStart, int32_t spanEnd) {
  if (!def.hasCheck) return false;
  if (def.checkOverflow) return true;  // an unrecorded CHECK may be anywhere
  for (int32_t i = 0; i < def.checkCount; i++)
    if (def.checkStart[i] >= spanStart && def.checkStart[i] < spanEnd) return true;
  return false;
}

bool ZSqlRowCheck::IndexEntry(const ZSqlCheckedTable& table, const char*, const ZSqlValue*, int32_t,
                              ZSqlIndexEntry*, ZString* why) {
  if (why != nullptr) {
    *why = "table ";
    why->AppendCStr(table.name != nullptr ? table.name : "");
    why->AppendCStr(" has an index on an expression or with a WHERE clause, and no evaluator of it came with the "
                    "change: the change is refused");
  }
  return false;
}

bool ZSqlNoRowCheck::Allows(const ZSqlCheckedTable& table, const ZSqlValue*, int32_t, ZString* why) {
  if (!last_.Matches(table)) {
    last_.Take(table);
    // A text that does not parse is refused by the change itself, with its
    // own reason; it is not this check's to judge.
    ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
    refuses_ = def == nullptr ||
               (table.sql != nullptr && ParseTableDef(table.sql, def) && SqlHasCheckIn(*def, table.spanStart, table.spanEnd));
    delete def;
  }
  if (!refuses_) return true;
  if (why != nullptr) {
    *why = "table ";
    why->Append(last_.name);
    why->AppendCStr(" has a CHECK constraint, and no check of its rows came with the change: its rows cannot be "
                    "written, since a row that broke it would read as damage to sqlite3");
  }
  return false;
}

}  // namespace zulvar
