// Views judged by running their SELECT up to its first row.
#include "ZClasses/SQLite/Sql/ZSqlViewCheck.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"

namespace zulvar {

namespace {

// The first row is enough: the names were resolved before it came.
bool StopAtFirstRow(int64_t, const ZSqlValue*, int32_t, void*) { return false; }

// The SELECT of "CREATE [TEMP] VIEW [IF NOT EXISTS] name [(columns)] AS
// select": the text after the first AS outside parentheses; null when there
// is none (or the text is too long to cut into tokens).
const char* ViewSelect(const char* sql, ZSqlToken* tokens) {
  const int n = ZSQLiteSQL::Tokenize(sql, tokens, kSqlTokenCapacity);
  int depth = 0;
  for (int i = 0; i < n && tokens[i].kind != kSqlTokEnd; i++) {
    if (tokens[i].IsOp("(")) depth++;
    else if (tokens[i].IsOp(")")) depth--;
    else if (depth == 0 && ZSQLiteSQL::TokenIs(&tokens[i], "as")) return sql + tokens[i].end;
  }
  return nullptr;
}

}  // namespace

bool SqlViewsResolve(ZSQLite* db) {
  static const char kNoColumn[] = "no such column: ";
  ZSqlToken* tokens = new (std::nothrow) ZSqlToken[kSqlTokenSlots];
  if (tokens == nullptr) {
    db->SetLastError("out of memory");
    return false;
  }
  bool ok = true;
  for (int32_t i = 0; ok && i < db->SchemaCount(); i++) {
    const ZSqlSchemaEntry* e = db->GetSchemaEntry(i);
    if (e == nullptr || strcmp(e->type.Data(), "view") != 0 || e->sql.IsEmpty()) continue;
    const ZString name = e->name;
    const ZString sql = e->sql;
    const char* select = ViewSelect(sql.Data(), tokens);
    if (select == nullptr) continue;
    if (ZSQLiteSQL::Query(db, select, StopAtFirstRow, nullptr)) continue;
    const ZString why = db->LastError();
    if (why.Data() == nullptr || strncmp(why.Data(), kNoColumn, sizeof kNoColumn - 1) != 0) continue;
    ZString text("error in view ");
    text.Append(name);
    text.AppendCStr(": ");
    text.Append(why);
    db->SetLastError(text);
    ok = false;
  }
  delete[] tokens;
  if (ok) db->SetLastError(ZString());
  return ok;
}

}  // namespace zulvar
