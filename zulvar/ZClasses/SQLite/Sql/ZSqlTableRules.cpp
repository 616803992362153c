/*
 * Checks the tokens of a CREATE TABLE or ADD COLUMN statement before it is stored, and explains
 * constraint failures afterwards. The two entry points SqlTableRulesMet and SqlNewColumnRulesMet
 * share the collation, generated-column and CHECK-name scans. Those scans work on the token array
 * together with the SQL text it was cut from, because the text alone tells a quoted name from a
 * keyword. Broken rules end in Refuse, which leaves the reason as the connection's last error. The
 * later functions start from a stored schema entry instead and read its CREATE TABLE text again.
 */
#include "ZClasses/SQLite/Sql/ZSqlTableRules.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

// Joins the three pieces into the last error and returns false, so a caller can refuse and return
// in one statement.
bool Refuse(ZSQLite* db, const char* a, const ZString& b = ZString(), const char* c = "") {
  ZString why(a);
  why.Append(b);
  why.AppendCStr(c);
  db->SetLastError(why);
  return false;
}

// A word as written without quotes: only those can be keywords.
bool Bare(const char* sql, const ZSqlToken& t) {
  // The token's text has lost its quotes, so the first character in the source decides: check is a
  // word here, "check" in double quotes is not, though both are identifier tokens.
  const char c = sql[t.start];
  return t.kind == kSqlTokIdent && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_');
}

bool Word(const char* sql, const ZSqlToken& t, const char* word) {
  return Bare(sql, t) && ZSQLiteSQL::TokenIs(&t, word);
}

// Words of an expression that are no column names.
bool ExpressionKeyword(const ZSqlToken& t) {
  // The last three are not keywords but names for the row id, which a CHECK may use without the
  // table declaring such a column. The caller tests Bare first, so a quoted "end" never gets this
  // far.
  static const char* const kWords[] = {
      "and",     "or",       "not",    "null",         "is",           "in",
      "between", "like",     "glob",   "regexp",       "match",        "escape",
      "case",    "when",     "then",   "else",         "end",          "cast",
      "as",      "collate",  "exists", "true",         "false",        "isnull",
      "notnull", "distinct", "select", "current_time", "current_date", "current_timestamp",
      "rowid",   "oid",      "_rowid_"};
  for (const char* w : kWords) {
    if (ZSQLiteSQL::TokenIs(&t, w)) return true;
  }
  return false;
}

bool IsColumn(const ZString* names, int32_t count, const ZString& name) {
  for (int32_t k = 0; k < count; ++k) {
    if (SqlEqualsNoCase(names[k].Data(), name.Data())) return true;
  }
  return false;
}

// Every bare column name in the CHECK expressions among tk[start] ..
// tk[end - 1] must be one of the table's columns (qualified, with the
// table's own name); a subquery is refused, as sqlite3 does.
bool CheckNamesKnown(ZSQLite* db, const char* table, const char* sql, const ZSqlToken* tk, int32_t start, int32_t end,
                     const ZString* names, int32_t count) {
  for (int32_t i = start; i < end; ++i) {
    // Reading past i relies on the end tokens that Tokenize puts after the statement; the same
    // padding covers the j + 1 and j + 2 lookups below.
    if (!Word(sql, tk[i], "check") || !tk[i + 1].IsOp("(")) continue;
    int32_t depth = 0;
    // Starts on the opening parenthesis itself, so depth is 1 at once and the loop stops at the
    // parenthesis that closes this CHECK, not at one closing a call inside it.
    for (int32_t j = i + 1; j < end; ++j) {
      if (tk[j].IsOp("(")) ++depth;
      if (tk[j].IsOp(")") && --depth == 0) break;
      const ZSqlToken& t = tk[j];
      if (Word(sql, t, "select")) return Refuse(db, "subqueries prohibited in CHECK constraints");
      // Quoted names are passed over unchecked, and a word before "(" is taken for a function: in
      // CHECK(length(a) > 2) only a is looked up.
      if (!Bare(sql, t) || tk[j + 1].IsOp("(") || ExpressionKeyword(t)) continue;
      // The word after AS is the type of a CAST and the one after COLLATE is a collation; neither
      // is a column.
      if (j > 0 && (Word(sql, tk[j - 1], "as") || Word(sql, tk[j - 1], "collate"))) continue;
      if (tk[j + 1].IsOp(".") && tk[j + 2].kind == kSqlTokIdent) {
        if (!SqlEqualsNoCase(t.text.Data(), table) || !IsColumn(names, count, tk[j + 2].text)) {
          ZString both(t.text);
          both.AppendChar('.');
          both.Append(tk[j + 2].text);
          return Refuse(db, "no such column: ", both);
        }
        // Steps onto the column of table.column, which was just checked; the loop's own increment
        // then moves past it.
        j += 2;
        continue;
      }
      if (!IsColumn(names, count, t.text)) return Refuse(db, "no such column: ", t.text);
    }
  }
  return true;
}

// A type a STRICT table allows.
bool StrictType(const ZString& type) {
  // The whole type must match, so VARCHAR(10) or "INT UNSIGNED" is not accepted.
  static const char* const kTypes[] = {"int", "integer", "real", "text", "blob", "any"};
  for (const char* t : kTypes) {
    if (SqlEqualsNoCase(type.Data(), t)) return true;
  }
  return false;
}

// Serves both callers: in a whole CREATE TABLE the column definitions lie at depth 1, in an ADD
// COLUMN at depth 0. In "b INT AS (a + 1)" the AS counts; in CHECK (CAST(a AS INT) > 0) it lies
// deeper and no parenthesis follows it.
bool GeneratedColumn(const char* sql, const ZSqlToken* tk, int32_t start, int32_t end) {
  int32_t depth = 0;
  for (int32_t i = start; i < end; ++i) {
    if (tk[i].IsOp("(")) ++depth;
    if (tk[i].IsOp(")")) --depth;
    // AS at the top of a column definition makes it generated (inside
    // parentheses it is CAST's).
    if (depth <= 1 && (Word(sql, tk[i], "generated") || (Word(sql, tk[i], "as") && tk[i + 1].IsOp("(")))) return true;
  }
  return false;
}

}  // namespace

bool SqlCollationsKnown(ZSQLite* db, const char* sql, const ZSqlToken* tk, int32_t start, int32_t end) {
  // The bound i + 1 < end keeps the name after COLLATE inside the range. COLLATE is found wherever
  // it stands, in a column definition or within an expression.
  for (int32_t i = start; i + 1 < end && tk[i].kind != kSqlTokEnd; ++i) {
    if (!Word(sql, tk[i], "collate") || tk[i + 1].kind != kSqlTokIdent) continue;
    if (CollationByName(tk[i + 1].text.Data()) == kCollateUnknown) {
      return Refuse(db, "no such collation sequence: ", tk[i + 1].text);
    }
  }
  return true;
}

// The first broken rule decides the message: each later step runs only while ok is true, so it
// cannot overwrite the last error. tk must finish with an end token, which the count below looks
// for.
bool SqlTableRulesMet(ZSQLite* db, const ZString& name, const char* sql, const ZSqlToken* tk) {
  int32_t end = 0;
  while (tk[end].kind != kSqlTokEnd) ++end;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef();
  if (!def || !ParseTableDef(sql, def)) {
    delete def;
    return Refuse(db, "the table definition cannot be read");
  }
  bool ok = true;
  // Has to come first: columnsFound may be larger than the number of columns kept, and the later
  // checks see only the kept ones.
  if (def->columnsFound > kSqlMaxColumns) ok = Refuse(db, "too many columns on ", name);
  for (int32_t a = 0; ok && a < def->columnCount; ++a) {
    // Compares each column with those before it, so the later one is reported: for (a, b, A) the
    // message names A.
    for (int32_t b = 0; ok && b < a; ++b) {
      if (SqlEqualsNoCase(def->columns[a].name.Data(), def->columns[b].name.Data())) {
        ok = Refuse(db, "duplicate column name: ", def->columns[a].name);
      }
    }
  }
  int32_t keys = 0;
  // Counts the word pair in column and table constraints alike: "a INTEGER PRIMARY KEY, b, PRIMARY
  // KEY (b)" gives 2 and is refused.
  for (int32_t i = 0; ok && i < end; ++i) {
    if (Word(sql, tk[i], "primary") && Word(sql, tk[i + 1], "key")) ++keys;
  }
  if (ok && keys > 1) {
    ZString quoted("\"");
    quoted.Append(name);
    quoted.AppendChar('"');
    ok = Refuse(db, "table ", quoted, " has more than one primary key");
  }
  for (int32_t c = 0; ok && def->strict && c < def->columnCount; ++c) {
    const ZSqlColumnDef& d = def->columns[c];
    // Builds table.column for the message; a wrong type is added in quotes, as in: unknown
    // datatype for t.a: "VARCHAR". The closing quote is Refuse's last argument.
    ZString where(name);
    where.AppendChar('.');
    where.Append(d.name);
    if (d.type.IsEmpty()) {
      ok = Refuse(db, "missing datatype for ", where);
    } else if (!StrictType(d.type)) {
      where.AppendCStr(": \"");
      where.Append(d.type);
      ok = Refuse(db, "unknown datatype for ", where, "\"");
    }
  }
  if (ok && (def->hasGenerated || GeneratedColumn(sql, tk, 0, end))) {
    ok = Refuse(db, "generated columns are not built by this engine; refused");
  }
  if (ok) ok = SqlCollationsKnown(db, sql, tk, 0, end);
  if (ok) {
    ZString* names = new (std::nothrow) ZString[kSqlMaxColumns];
    ok = names != nullptr;
    for (int32_t c = 0; ok && c < def->columnCount; ++c) names[c] = def->columns[c].name;
    if (ok) ok = CheckNamesKnown(db, name.Data(), sql, tk, 0, end, names, def->columnCount);
    delete[] names;
  }
  delete def;
  return ok;
}

bool SqlNewColumnRulesMet(ZSQLite* db, const char* table, const char* sql, const ZSqlToken* tk, int32_t start,
                          int32_t end) {
  if (!SqlCollationsKnown(db, sql, tk, start, end)) return false;
  if (GeneratedColumn(sql, tk, start, end)) {
    return Refuse(db, "generated columns are not built by this engine; refused");
  }
  ZSqlSchemaEntry* e = db->FindSchemaEntry(table);
  if (!e) return true;  // the storage says "no such table"
  // One place more than a table can have columns, so the new column fits even when the table is
  // full.
  ZString* names = new (std::nothrow) ZString[kSqlMaxColumns + 1];
  if (!names) return false;
  int32_t rowid = -1;
  int32_t count = SchemaColumnDefs(db, e->sql.Data(), names, kSqlMaxColumns, &rowid);
  bool ok = true;
  // A negative count means there is no column list to compare with, so the name check is skipped.
  // Otherwise the new column's own name joins the list first, since its CHECK may refer to itself,
  // as in "c INT CHECK (c > 0)".
  if (count >= 0 && tk[start].kind == kSqlTokIdent) {
    names[count++] = tk[start].text;
    ok = CheckNamesKnown(db, e->name.Data(), sql, tk, start, end, names, count);
  }
  delete[] names;
  return ok;
}

namespace {

// The constraint an ON CONFLICT clause of a CREATE TABLE text follows.
enum ConflictOf { kConflictOfNone, kConflictOfUnique, kConflictOfNotNull };

// Whether `error` ("... constraint failed: t.a, t.b") names table.column.
bool ErrorNames(const ZString& error, const ZString& table, const ZString& column) {
  ZString key(table);
  key.AppendChar('.');
  key.Append(column);
  const char* e = error.Data();
  const int32_t k = key.Length();
  // A match must be a whole entry of the list. For key t.a, "t.ab" fails on the character after it
  // and "xt.a" on the one before; the search then resumes one character further on.
  for (const char* p = std::strstr(e, key.Data()); p != nullptr; p = std::strstr(p + 1, key.Data())) {
    const bool starts = p == e || p[-1] == ' ';
    if (starts && (p[k] == 0 || p[k] == ',')) return true;
  }
  return false;
}

// The resolution ("REPLACE" or "IGNORE") the table text declares for a
// constraint of kind `kind` that covers a column `error` names, or null.
const char* DeclaredResolution(const char* sql, ConflictOf kind, const ZString& table, const ZString& error) {
  const int32_t n = static_cast<int32_t>(std::strlen(sql));
  ZSqlLexToken t;
  SqlLexNext(sql, n, 0, ZSqlLexMode::kSchema, &t);
  while (t.kind != kSqlLexEnd && !(t.kind == kSqlLexOp && sql[t.start] == '(')) SqlLexNext(sql, n, t.end, ZSqlLexMode::kSchema, &t);
  int32_t depth = 0;
  bool itemStart = true, tableConstraint = false;
  ConflictOf last = kConflictOfNone;
  ZString column, previous;
  ZString listed[kSqlMaxColumns];
  int32_t listedCount = 0;
  // The first token seen is the opening parenthesis, which raises depth to 1. From there depth 1
  // is the list of columns and constraints, and the parenthesis that returns it to 0 ends the
  // walk.
  for (; t.kind != kSqlLexEnd; SqlLexNext(sql, n, t.end, ZSqlLexMode::kSchema, &t)) {
    const bool op = t.kind == kSqlLexOp;
    const char c = sql[t.start];
    if (op && c == '(') {
      depth++;
      continue;
    }
    if (op && c == ')') {
      if (--depth <= 0) break;
      continue;
    }
    if (op && c == ',' && depth == 1) {
      itemStart = true;
      continue;
    }
    // Drops deeper text such as the 10 in VARCHAR(10) or a column's CHECK expression. It leaves
    // previous untouched, so ON CONFLICT is still recognised after a bracketed list.
    if (depth != 1 && !(depth == 2 && tableConstraint)) continue;
    ZString word = SqlLexText(sql, t, ZSqlLexMode::kSchema);
    if (depth == 2) {  // a table constraint's column list
      if ((t.kind == kSqlLexWord || t.kind == kSqlLexName) && listedCount < kSqlMaxColumns) listed[listedCount++] = word;
      continue;
    }
    if (itemStart) {
      itemStart = false;
      last = kConflictOfNone;
      listedCount = 0;
      tableConstraint = t.kind == kSqlLexWord &&
                        (SqlEqualsNoCase(word.Data(), "constraint") || SqlEqualsNoCase(word.Data(), "primary") ||
                         SqlEqualsNoCase(word.Data(), "unique") || SqlEqualsNoCase(word.Data(), "check") ||
                         SqlEqualsNoCase(word.Data(), "foreign"));
      column = tableConstraint ? ZString() : word;
    }
    if (t.kind == kSqlLexWord) {
      // A PRIMARY KEY conflict is reported by SQLite as a UNIQUE failure too, so both words set
      // the same kind. In "a TEXT NOT NULL ON CONFLICT IGNORE UNIQUE ON CONFLICT REPLACE" a UNIQUE
      // error skips the first clause and returns REPLACE.
      if (SqlEqualsNoCase(word.Data(), "unique") || SqlEqualsNoCase(word.Data(), "primary")) last = kConflictOfUnique;
      else if (SqlEqualsNoCase(word.Data(), "null") && SqlEqualsNoCase(previous.Data(), "not")) last = kConflictOfNotNull;
      else if (SqlEqualsNoCase(word.Data(), "check") || SqlEqualsNoCase(word.Data(), "references") ||
               SqlEqualsNoCase(word.Data(), "default"))
        last = kConflictOfNone;
      if (SqlEqualsNoCase(word.Data(), "conflict") && SqlEqualsNoCase(previous.Data(), "on") && last == kind) {
        ZSqlLexToken r;
        // Looks one token ahead into r and leaves t in place, so the main loop still reads that
        // word itself.
        SqlLexNext(sql, n, t.end, ZSqlLexMode::kSchema, &r);
        ZString how = SqlLexText(sql, r, ZSqlLexMode::kSchema);
        // ABORT, FAIL and ROLLBACK give null and the search goes on, because with those the row is
        // refused anyway.
        const char* resolution = SqlEqualsNoCase(how.Data(), "replace")  ? "REPLACE"
                                 : SqlEqualsNoCase(how.Data(), "ignore") ? "IGNORE"
                                                                         : nullptr;
        bool covers = !tableConstraint && ErrorNames(error, table, column);
        for (int32_t k = 0; k < listedCount && !covers; k++) covers = ErrorNames(error, table, listed[k]);
        if (resolution != nullptr && covers) return resolution;
      }
    }
    previous = word;
  }
  return nullptr;
}

}  // namespace

int32_t SqlColumnsPastRead(ZSQLite* db, const char* table) {
  const ZSqlSchemaEntry* e = db->FindSchemaEntry(table);
  if (e == nullptr || !SqlEquals(e->type.Data(), "table")) return 0;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  // A missing definition, a failed read or a failed allocation all give 0, the same answer as a
  // table that fits.
  const int32_t found = def != nullptr && db->TableDef(e->sql.Data(), def) ? def->columnsFound : 0;
  delete def;
  return found > kSqlMaxColumns ? found : 0;
}

void SqlNoteUnappliedConflictClause(ZSQLite* db, const ZString& table) {
  const ZString error = db->LastError();
  ConflictOf kind = kConflictOfNone;
  // 26 and 28 are the lengths of the two prefixes, trailing space included; they must change
  // together with the texts. Any other error is left as it stands.
  if (std::strncmp(error.Data(), "UNIQUE constraint failed: ", 26) == 0) kind = kConflictOfUnique;
  else if (std::strncmp(error.Data(), "NOT NULL constraint failed: ", 28) == 0) kind = kConflictOfNotNull;
  if (kind == kConflictOfNone) return;
  const ZSqlSchemaEntry* e = db->FindSchemaEntry(table.Data());
  if (e == nullptr || !SqlEquals(e->type.Data(), "table")) return;
  // Passes the table name as the schema spells it, not as the statement did, because ErrorNames
  // compares with case.
  const char* resolution = DeclaredResolution(e->sql.Data(), kind, e->name, error);
  if (resolution == nullptr) return;
  ZString why(error);
  why.AppendCStr(" (the table declares ON CONFLICT ");
  why.AppendCStr(resolution);
  why.AppendCStr(" for it, which this engine does not apply: the row is refused)");
  db->SetLastError(why);
}

}  // namespace zulvar
