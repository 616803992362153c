// Views judged by running their SELECT up to its first row.
#include "ZClasses/SQLite/Sql/ZSqlViewCheck.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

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

// Whether `name` (a column as the engine's refusal names it, perhaps
// qualified) is surely no column sqlite3 could find: not a rowid alias, no
// column of any table of the schema, no name the view text gives with AS.
// The engine refuses some names sqlite3 resolves (an outer column in a
// correlated subquery, a rowid); those must not refuse the rename.
bool SurelyMissing(ZSQLite* db, const ZString& name, const ZSqlToken* viewTokens, ZString* columns) {
  const char* bare = name.Data();
  for (const char* p = name.Data(); *p != 0; p++)
    if (*p == '.') bare = p + 1;
  if (SqlNameEqualsNoCase(bare, "rowid") || SqlNameEqualsNoCase(bare, "oid") || SqlNameEqualsNoCase(bare, "_rowid_"))
    return false;
  for (int i = 1; viewTokens[i].kind != kSqlTokEnd; i++)
    if (ZSQLiteSQL::TokenIs(&viewTokens[i - 1], "as") && viewTokens[i].kind == kSqlTokIdent &&
        SqlNameEqualsNoCase(viewTokens[i].text.Data(), bare))
      return false;
  for (int32_t i = 0; i < db->SchemaCount(); i++) {
    const ZSqlSchemaEntry* e = db->GetSchemaEntry(i);
    if (e == nullptr || strcmp(e->type.Data(), "table") != 0) continue;
    const int32_t n = ZSQLiteSQL::ParseTableColumns(e->sql.Data(), columns, kSqlMaxColumns, nullptr, db);
    for (int32_t c = 0; c < n; c++)
      if (SqlNameEqualsNoCase(columns[c].Data(), bare)) return false;
  }
  return true;
}

}  // namespace

bool SqlViewsResolve(ZSQLite* db) {
  static const char kNoColumn[] = "no such column: ";
  ZSqlToken* tokens = new (std::nothrow) ZSqlToken[kSqlTokenSlots];
  ZString* columns = new (std::nothrow) ZString[kSqlMaxColumns];
  if (tokens == nullptr || columns == nullptr) {
    delete[] tokens;
    delete[] columns;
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
    if (why.Data() == nullptr || strncmp(why.Data(), kNoColumn, sizeof kNoColumn - 1) != 0 ||
        !SurelyMissing(db, ZString(why.Data() + sizeof kNoColumn - 1), tokens, columns))
      continue;
    ZString text("error in view ");
    text.Append(name);
    text.AppendCStr(": ");
    text.Append(why);
    db->SetLastError(text);
    ok = false;
  }
  delete[] tokens;
  delete[] columns;
  if (ok) db->SetLastError(ZString());
  return ok;
}

}  // namespace zulvar
