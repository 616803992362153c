// Views judged by running their SELECT up to its first row; triggers by
// their NEW and OLD names, and by running what of their body is a query.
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

// A keyword: a bare word, not a name in quotes.
bool Word(const char* sql, const ZSqlToken& t, const char* keyword) {
  return ZSQLiteSQL::TokenIs(&t, keyword) && sql[t.start] != '"' && sql[t.start] != '[' && sql[t.start] != '`';
}

// NEW or OLD, the trigger's rows (quoted or not, as sqlite3 takes them).
bool IsPseudo(const ZSqlToken& t) {
  return t.kind == kSqlTokIdent &&
         (SqlNameEqualsNoCase(t.text.Data(), "new") || SqlNameEqualsNoCase(t.text.Data(), "old"));
}

// The column names of the table `table` of the schema; -1 when it is none
// (a view, or a table this schema lacks).
int32_t TableColumns(ZSQLite* db, const ZString& table, ZString* columns) {
  for (int32_t i = 0; i < db->SchemaCount(); i++) {
    const ZSqlSchemaEntry* e = db->GetSchemaEntry(i);
    if (e != nullptr && strcmp(e->type.Data(), "table") == 0 && SqlNameEqualsNoCase(e->name.Data(), table.Data()))
      return ZSQLiteSQL::ParseTableColumns(e->sql.Data(), columns, kSqlMaxColumns, nullptr, db);
  }
  return -1;
}

// One trigger's text, cut at the places its check reads.
struct TriggerShape {
  char event = 0;  // 'd', 'i' or 'u'
  int32_t on = -1;
  int32_t when = -1;  // the WHEN keyword, or -1
  int32_t begin = -1;
  int32_t end = -1;  // the END that closes the body
};

// False when the text is not read with confidence (then it is not judged).
bool ShapeOf(const char* sql, const ZSqlToken* tk, int32_t n, TriggerShape* s) {
  int32_t k = 0;
  while (k < n && !Word(sql, tk[k], "trigger")) k++;
  k++;
  if (Word(sql, tk[k], "if")) k += 3;
  k++;  // the name
  if (tk[k].IsOp(".")) k += 2;
  for (; k < n && s->begin < 0; k++) {
    if (s->event == 0 && Word(sql, tk[k], "delete")) s->event = 'd';
    else if (s->event == 0 && Word(sql, tk[k], "insert")) s->event = 'i';
    else if (s->event == 0 && Word(sql, tk[k], "update")) s->event = 'u';
    else if (s->event != 0 && s->on < 0 && Word(sql, tk[k], "on")) s->on = k;
    else if (s->on >= 0 && s->when < 0 && Word(sql, tk[k], "when")) s->when = k;
    else if (s->on >= 0 && tk[k].IsOp("(")) {
      for (int depth = 0; k < n; k++) {
        if (tk[k].IsOp("(")) depth++;
        else if (tk[k].IsOp(")") && --depth == 0) break;
      }
    } else if (s->on >= 0 && Word(sql, tk[k], "begin")) s->begin = k;
  }
  int32_t last = n - 1;
  while (last > 0 && tk[last].IsOp(";")) last--;
  if (s->begin < 0 || last <= s->begin || !Word(sql, tk[last], "end")) return false;
  s->end = last;
  // NEW or OLD other than before a "." may be an alias: not judged.
  for (k = s->on + 1; k < s->end; k++)
    if (IsPseudo(tk[k]) && !tk[k + 1].IsOp(".")) return false;
  return true;
}

// The first NEW.x or OLD.x of [from, to) that sqlite3 cannot find, as
// sqlite3 names it ("NEW.x"), into *missing; false when there is none.
bool MissingPseudoColumn(const ZSqlToken* tk, int32_t from, int32_t to, char event, const ZString* columns,
                         int32_t columnCount, ZString* missing) {
  for (int32_t k = from; k + 2 < to; k++) {
    if (!IsPseudo(tk[k]) || !tk[k + 1].IsOp(".") || tk[k + 2].kind != kSqlTokIdent) continue;
    const char* column = tk[k + 2].text.Data();
    // A DELETE has no NEW row, an INSERT no OLD row.
    const bool isNew = SqlNameEqualsNoCase(tk[k].text.Data(), "new");
    const bool rowExists = isNew ? event != 'd' : event != 'i';
    bool found = SqlNameEqualsNoCase(column, "rowid") || SqlNameEqualsNoCase(column, "oid") ||
                 SqlNameEqualsNoCase(column, "_rowid_");
    for (int32_t c = 0; !found && c < columnCount; c++) found = SqlNameEqualsNoCase(columns[c].Data(), column);
    if (found && rowExists) continue;
    *missing = tk[k].text;
    missing->AppendCStr(".");
    missing->Append(tk[k + 2].text);
    return true;
  }
  return false;
}

// The query that resolves the names of [from, to) as the trigger's
// statement does: `prefix`, the text with each NEW.x and OLD.x a 0 (a
// value, which names nothing), and `suffix`.
ZString AsQuery(const char* sql, const ZSqlToken* tk, int32_t from, int32_t to, const char* prefix,
                const char* suffix) {
  ZString text(prefix);
  int32_t copied = tk[from].start;
  for (int32_t k = from; k + 2 < to; k++) {
    if (!IsPseudo(tk[k]) || !tk[k + 1].IsOp(".") || tk[k + 2].kind != kSqlTokIdent) continue;
    text.Append(ZString(sql + copied, tk[k].start - copied));
    text.AppendCStr("0");
    copied = tk[k + 2].end;
    k += 2;
  }
  text.Append(ZString(sql + copied, tk[to - 1].end - copied));
  text.AppendCStr(suffix);
  return text;
}

// The column the query of [from, to) names and sqlite3 surely cannot
// find, into *missing; false when it runs, fails for another reason, or
// names what sqlite3 may resolve (or read as a string, written in double
// quotes).
bool QueryNamesMissingColumn(ZSQLite* db, const char* sql, const ZSqlToken* tk, int32_t from, int32_t to,
                             const char* prefix, const char* suffix, ZString* scratch, ZString* missing) {
  static const char kNoColumn[] = "no such column: ";
  if (to <= from) return false;
  const ZString query = AsQuery(sql, tk, from, to, prefix, suffix);
  if (ZSQLiteSQL::Query(db, query.Data(), StopAtFirstRow, nullptr)) return false;
  const ZString why = db->LastError();
  if (why.Data() == nullptr || strncmp(why.Data(), kNoColumn, sizeof kNoColumn - 1) != 0) return false;
  const ZString name(why.Data() + sizeof kNoColumn - 1);
  if (!SurelyMissing(db, name, tk, scratch)) return false;
  const char* bare = name.Data();
  for (const char* p = name.Data(); *p != 0; p++)
    if (*p == '.') bare = p + 1;
  // The name must stand in the text as a plain name (not a keyword such as
  // NULL, TRUE or CURRENT_TIME, nor a function), and nowhere in double quotes.
  if (!IdentifierIsBare(bare) || SqlNameEqualsNoCase(bare, "true") || SqlNameEqualsNoCase(bare, "false"))
    return false;
  bool written = false;
  for (int32_t k = from; k < to; k++) {
    if (tk[k].kind != kSqlTokIdent || !SqlNameEqualsNoCase(tk[k].text.Data(), bare)) continue;
    if (sql[tk[k].start] == '"') return false;
    written = written || !tk[k + 1].IsOp("(");
  }
  if (!written) return false;
  *missing = name;
  return true;
}

// The first column of the trigger sqlite3 cannot find, into *missing (in
// text order: the WHEN clause, then each statement of the body).
bool TriggerMissingColumn(ZSQLite* db, const char* sql, const ZString& table, ZSqlToken* tk, ZString* columns,
                          ZString* scratch, ZString* missing) {
  // (Tokenize counts the end token too.)
  const int32_t n = ZSQLiteSQL::Tokenize(sql, tk, kSqlTokenCapacity) - 1;
  TriggerShape s;
  if (n <= 0 || !ShapeOf(sql, tk, n, &s)) return false;
  const int32_t columnCount = TableColumns(db, table, columns);
  if (columnCount < 0) return false;
  // The WHEN clause as the WHERE of a query on the trigger's table (whose
  // columns it then finds, where sqlite3 does not: never a refusal too many).
  ZString whenQuery("SELECT * FROM ");
  AppendIdentifier(whenQuery, table.Data());
  whenQuery.AppendCStr(" WHERE ");
  if (s.when >= 0 && (MissingPseudoColumn(tk, s.when + 1, s.begin, s.event, columns, columnCount, missing) ||
                      QueryNamesMissingColumn(db, sql, tk, s.when + 1, s.begin, whenQuery.Data(), " LIMIT 0",
                                              scratch, missing)))
    return true;
  for (int32_t from = s.begin + 1; from < s.end;) {
    int32_t to = from;
    for (int depth = 0; to < s.end && !(depth == 0 && tk[to].IsOp(";")); to++) {
      if (tk[to].IsOp("(")) depth++;
      else if (tk[to].IsOp(")")) depth--;
    }
    if (MissingPseudoColumn(tk, from, to, s.event, columns, columnCount, missing)) return true;
    // A SELECT runs as it stands, DELETE FROM t WHERE c as SELECT * FROM t
    // WHERE c LIMIT 0; INSERT and UPDATE are not judged.
    if (Word(sql, tk[from], "select") && QueryNamesMissingColumn(db, sql, tk, from, to, "", "", scratch, missing))
      return true;
    if (Word(sql, tk[from], "delete") && Word(sql, tk[from + 1], "from") &&
        QueryNamesMissingColumn(db, sql, tk, from + 1, to, "SELECT * ", " LIMIT 0", scratch, missing))
      return true;
    from = to + 1;
  }
  return false;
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

bool SqlTriggersResolve(ZSQLite* db) {
  ZSqlToken* tokens = new (std::nothrow) ZSqlToken[kSqlTokenSlots];
  ZString* columns = new (std::nothrow) ZString[kSqlMaxColumns];
  ZString* scratch = new (std::nothrow) ZString[kSqlMaxColumns];
  if (tokens == nullptr || columns == nullptr || scratch == nullptr) {
    delete[] tokens;
    delete[] columns;
    delete[] scratch;
    db->SetLastError("out of memory");
    return false;
  }
  bool ok = true;
  for (int32_t i = 0; ok && i < db->SchemaCount(); i++) {
    const ZSqlSchemaEntry* e = db->GetSchemaEntry(i);
    if (e == nullptr || strcmp(e->type.Data(), "trigger") != 0 || e->sql.IsEmpty()) continue;
    const ZString name = e->name;
    const ZString sql = e->sql;
    const ZString table = e->tbl_name;
    ZString missing;
    if (!TriggerMissingColumn(db, sql.Data(), table, tokens, columns, scratch, &missing)) continue;
    ZString text("error in trigger ");
    text.Append(name);
    text.AppendCStr(": no such column: ");
    text.Append(missing);
    db->SetLastError(text);
    ok = false;
  }
  delete[] tokens;
  delete[] columns;
  delete[] scratch;
  if (ok) db->SetLastError(ZString());
  return ok;
}

}  // namespace zulvar
