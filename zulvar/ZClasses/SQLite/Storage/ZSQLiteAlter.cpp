// ALTER TABLE: add a column, rename a table, rename a column. Names match
// ASCII case-insensitively here, unlike the other changes.
#include <cstring>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlColumnMentions.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlRecord.h"
#include "ZClasses/SQLite/Storage/ZSqlRowCheck.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlStateParts.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"
#include "ZClasses/SQLite/Storage/ZSqlTreeRebuild.h"

namespace zulvar {

namespace {

bool Given(const char* s) { return s != nullptr && s[0] != 0; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int32_t FindTableNoCase(const ZSQLite& st, const char* name) {
  for (int32_t i = 0; i < st.SchemaCount(); i++)
    if (strcmp(ZSqlStateParts::Schema(st).schema[i].type.Data(), "table") == 0 && SqlNameEqualsNoCase(ZSqlStateParts::Schema(st).schema[i].name.Data(), name))
      return i;
  return -1;
}

ZSqlTableRows* FindMaterialised(ZSqlTableRows* tables, int32_t count, const char* name) {
  for (int32_t i = 0; i < count; i++)
    if (strcmp(tables[i].name.Data(), name) == 0) return &tables[i];
  return nullptr;
}

// The first "(" outside quoted sections and comments, or -1 (a "(" in a
// comment before the list would cut the renamed text in the comment).
int32_t OpenParenOutsideQuotes(const char* s) {
  const int32_t n = static_cast<int32_t>(strlen(s));
  ZSqlLexToken t;
  for (SqlLexNext(s, n, 0, ZSqlLexMode::kSchema, &t); t.kind != kSqlLexEnd;
       SqlLexNext(s, n, t.end, ZSqlLexMode::kSchema, &t))
    if (t.kind == kSqlLexOp && s[t.start] == '(') return t.start;
  return -1;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The name appears in the text as a word (ASCII case-insensitive), or as a
// quoted name or string that reads as the name once its quotes are undone:
// a name holding a quote is written with the quote doubled ("a""b" for
// a"b), which the bytes of the name alone never match. A quoted name is one
// name: "a.b" and "a b" are no mention of b.
bool TextMentionsName(const char* text, const char* name) {
  const size_t n = strlen(name);
  if (n == 0) return false;
  const int32_t length = static_cast<int32_t>(strlen(text));
  ZSqlLexToken t;
  for (SqlLexNext(text, length, 0, ZSqlLexMode::kSchema, &t); t.kind != kSqlLexEnd;
       SqlLexNext(text, length, t.end, ZSqlLexMode::kSchema, &t)) {
    if (t.kind == kSqlLexWord) {
      // Compared from the word on: a bare name may go on past the word's
      // characters (a$b).
      const char* p = text + t.start;
      size_t k = 0;
      while (k < n && p[k] && Lower(p[k]) == Lower(name[k])) k++;
      if (k == n && !IsIdent(p[n])) return true;
    } else if ((t.kind == kSqlLexName || t.kind == kSqlLexString) &&
               SqlNameEqualsNoCase(SqlLexText(text, t, ZSqlLexMode::kSchema).Data(), name)) {
      return true;
    }
  }
  return false;
}

// A name in double quotes, inner ones doubled, as sqlite3 writes a renamed
// table's name.
ZString QuotedName(const char* name) {
  ZString quoted;
  AppendQuotedIdentifier(quoted, name);
  return quoted;
}

// The text with the name that follows the first word `word` (ASCII
// case-insensitive, outside quotes and comments) replaced by `newName` in
// double quotes. False when there is no such word followed by a name.
bool ReplaceNameAfter(const char* sql, const char* word, const char* newName, ZString* out) {
  const int32_t n = static_cast<int32_t>(strlen(sql));
  ZSqlLexToken t;
  for (SqlLexNext(sql, n, 0, ZSqlLexMode::kSchema, &t); t.kind != kSqlLexEnd;
       SqlLexNext(sql, n, t.end, ZSqlLexMode::kSchema, &t)) {
    if (t.kind != kSqlLexWord || !SqlNameEqualsNoCase(SqlLexText(sql, t, ZSqlLexMode::kSchema).Data(), word)) continue;
    ZSqlLexToken name;
    SqlLexNext(sql, n, t.end, ZSqlLexMode::kSchema, &name);
    if (name.kind != kSqlLexWord && name.kind != kSqlLexName && name.kind != kSqlLexString) return false;
    ZString text(sql, name.start);
    text.Append(QuotedName(newName));
    text.AppendCStr(sql + name.end);
    *out = text;
    return true;
  }
  return false;
}

// The next REFERENCES word of sql at or after byte from (*word) and the
// token after it (*after); false when there is none.
bool NextReferences(const char* sql, int32_t n, int32_t from, ZSqlLexToken* word, ZSqlLexToken* after) {
  for (SqlLexNext(sql, n, from, ZSqlLexMode::kSchema, word); word->kind != kSqlLexEnd;
       SqlLexNext(sql, n, word->end, ZSqlLexMode::kSchema, word)) {
    if (word->kind != kSqlLexWord ||
        !SqlNameEqualsNoCase(SqlLexText(sql, *word, ZSqlLexMode::kSchema).Data(), "references"))
      continue;
    SqlLexNext(sql, n, word->end, ZSqlLexMode::kSchema, after);
    return true;
  }
  return false;
}

// The REFERENCES clauses of a CREATE TABLE text that name table `parent`
// (ASCII case-insensitive) follow a rename, as sqlite3 rewrites them: the
// table name becomes `newParent` (when given) in double quotes, and in the
// column list after it `oldColumn` becomes `newColumn` (when given). Left
// as they were, they would name a table or column that no longer exists,
// and sqlite3 with foreign keys on fails on every change of the child.
// True when the text changed (*out the new text).
bool RewriteReferences(const char* sql, const char* parent, const char* newParent, const char* oldColumn,
                       const char* newColumn, ZString* out) {
  const int32_t n = static_cast<int32_t>(strlen(sql));
  ZString text;
  int32_t copied = 0;
  bool changed = false;
  auto replace = [&](const ZSqlLexToken& t, const ZString& with) {
    text.Append(ZString(sql + copied, t.start - copied));
    text.Append(with);
    copied = t.end;
    changed = true;
  };
  auto isName = [](const ZSqlLexToken& t) { return t.kind == kSqlLexWord || t.kind == kSqlLexName || t.kind == kSqlLexString; };
  ZSqlLexToken t, name;
  for (int32_t at = 0; NextReferences(sql, n, at, &t, &name); at = t.end) {
    if (!isName(name)) continue;
    t = name;
    if (!SqlNameEqualsNoCase(SqlLexText(sql, name, ZSqlLexMode::kSchema).Data(), parent)) continue;
    if (Given(newParent)) replace(name, QuotedName(newParent));
    ZSqlLexToken open;
    SqlLexNext(sql, n, name.end, ZSqlLexMode::kSchema, &open);
    if (open.kind != kSqlLexOp || sql[open.start] != '(') continue;
    ZSqlLexToken c;
    for (SqlLexNext(sql, n, open.end, ZSqlLexMode::kSchema, &c); c.kind != kSqlLexEnd;
         SqlLexNext(sql, n, c.end, ZSqlLexMode::kSchema, &c)) {
      t = c;
      if (c.kind == kSqlLexOp && sql[c.start] == ')') break;
      if (Given(oldColumn) && Given(newColumn) && isName(c) &&
          SqlNameEqualsNoCase(SqlLexText(sql, c, ZSqlLexMode::kSchema).Data(), oldColumn)) {
        ZString name2;
        AppendIdentifier(name2, newColumn);
        replace(c, name2);
      }
    }
  }
  if (!changed) return false;
  text.Append(ZString(sql + copied, n - copied));
  *out = text;
  return true;
}

// Every other table's REFERENCES clauses naming `parent` (see
// RewriteReferences); `except` is the entry whose text the caller writes.
// *saved receives the texts before (for a rebuild that fails).
void RewriteOtherReferences(ZSQLite& st, int32_t except, const char* parent, const char* newParent,
                            const char* oldColumn, const char* newColumn) {
  for (int32_t i = 0; i < st.SchemaCount(); i++) {
    ZSqlSchemaEntry& e = ZSqlStateParts::Schema(st).schema[i];
    if (i == except || strcmp(e.type.Data(), "table") != 0 || e.sql.Length() == 0) continue;
    ZString rewritten;
    if (RewriteReferences(e.sql.Data(), parent, newParent, oldColumn, newColumn, &rewritten)) e.sql = rewritten;
  }
}

// The materialised tables take their entries' texts (after the texts
// changed for a rebuild of the whole file).
void TakeEntryTexts(const ZSQLite& st, ZSqlTableRows* tables, int32_t count) {
  for (int32_t k = 0; k < count; k++) {
    int32_t i = st.FindEntryIndex(tables[k].name.Data(), false);
    if (i >= 0 && strcmp(tables[k].sql.Data(), ZSqlStateParts::Schema(st).schema[i].sql.Data()) != 0)
      tables[k].sql = ZSqlStateParts::Schema(st).schema[i].sql;
  }
}

// sqlite3 reads every view and trigger again after a rename and refuses
// the rename when one of them names a table that does not exist ("error in
// view v: no such table: main.m"). The tables a view or trigger text reads
// or writes are the names after FROM, JOIN, INTO and UPDATE (and the
// further names of a FROM list); WITH names, subqueries and table-valued
// functions are not tables. False (lastError set in sqlite3's words) when
// one names no table or view of the schema.
bool OtherObjectsRead(ZSQLite& st, ZString* lastError) {
  for (int32_t i = 0; i < st.SchemaCount(); i++) {
    const ZSqlSchemaEntry& e = ZSqlStateParts::Schema(st).schema[i];
    const bool view = strcmp(e.type.Data(), "view") == 0;
    if (!view && strcmp(e.type.Data(), "trigger") != 0) continue;
    const char* sql = e.sql.Data();
    const int32_t n = e.sql.Length();
    constexpr int32_t kMaxTokens = 4096;
    ZSqlLexToken* tk = new ZSqlLexToken[kMaxTokens + 1];
    int32_t count = 0;
    ZSqlLexToken t;
    for (SqlLexNext(sql, n, 0, ZSqlLexMode::kSchema, &t); t.kind != kSqlLexEnd && count < kMaxTokens;
         SqlLexNext(sql, n, t.end, ZSqlLexMode::kSchema, &t))
      tk[count++] = t;
    tk[count] = ZSqlLexToken();
    tk[count].kind = kSqlLexEnd;
    auto isName = [&](int32_t k) { return k < count && (tk[k].kind == kSqlLexWord || tk[k].kind == kSqlLexName); };
    auto text = [&](int32_t k) { return SqlLexText(sql, tk[k], ZSqlLexMode::kSchema); };
    auto is = [&](int32_t k, const char* w) {
      return k < count && tk[k].kind == kSqlLexWord && SqlNameEqualsNoCase(text(k).Data(), w);
    };
    auto op = [&](int32_t k, char c) { return k < count && tk[k].kind == kSqlLexOp && sql[tk[k].start] == c; };
    // WITH names: a name followed by AS ( or by a column list and AS (.
    auto isCte = [&](const ZString& name) {
      for (int32_t k = 0; k + 2 < count; k++) {
        if (!isName(k) || !SqlNameEqualsNoCase(text(k).Data(), name.Data())) continue;
        int32_t j = k + 1;
        if (op(j, '(')) {
          while (j < count && !op(j, ')')) j++;
          j++;
        }
        if (is(j, "as") && (op(j + 1, '(') || is(j + 1, "materialized") || is(j + 1, "not"))) return true;
      }
      return false;
    };
    bool ok = count < kMaxTokens;
    ZString missing;
    for (int32_t k = 0; ok && k < count; k++) {
      const bool from = is(k, "from") || is(k, "join") || is(k, "into") || (is(k, "update") && !view);
      if (!from) continue;
      int32_t j = k + 1;
      while (true) {
        if (!isName(j)) break;
        int32_t at = j;
        ZString name = text(j);
        if (op(j + 1, '.') && isName(j + 2)) {
          if (!SqlNameEqualsNoCase(name.Data(), "main")) break;  // temp or an attached database: not this file's
          at = j + 2;
          name = text(at);
        }
        if (op(at + 1, '(') && !is(k, "into")) break;  // a table-valued function (INTO t(a, b) is a table)
        // Trigger headers: UPDATE OF col ON t, UPDATE ON t.
        if (is(k, "update") && (SqlNameEqualsNoCase(name.Data(), "of") || SqlNameEqualsNoCase(name.Data(), "on") ||
                                SqlNameEqualsNoCase(name.Data(), "or")))
          break;
        const bool known = st.FindEntryIndex(name.Data(), true) >= 0 || isCte(name) ||
                           SqlNameEqualsNoCase(name.Data(), "sqlite_master") ||
                           SqlNameEqualsNoCase(name.Data(), "sqlite_schema");
        if (!known) {
          missing = name;
          ok = false;
          break;
        }
        // A FROM list goes on after the name, its alias and a comma.
        int32_t after = at + 1;
        if (is(after, "as")) after++;
        if (isName(after) && !is(after, "where") && !is(after, "join") && !is(after, "on") && !is(after, "group") &&
            !is(after, "order") && !is(after, "limit") && !is(after, "left") && !is(after, "inner") &&
            !is(after, "cross") && !is(after, "natural") && !is(after, "using") && !is(after, "set") &&
            !is(after, "values") && !is(after, "select") && !is(after, "default") && !is(after, "union") &&
            !is(after, "except") && !is(after, "intersect") && !is(after, "window") && !is(after, "having") &&
            !is(after, "for") && !is(after, "begin") && !is(after, "when") && !is(after, "indexed") &&
            !is(after, "not") && !is(after, "right") && !is(after, "full") && !is(after, "outer"))
          after++;
        if (!(is(k, "from") && op(after, ','))) break;
        j = after + 1;
      }
    }
    delete[] tk;
    if (!ok) {
      if (missing.IsEmpty()) {
        *lastError = "the text of ";
        lastError->Append(e.type);
        lastError->AppendCStr(" ");
        lastError->Append(e.name);
        lastError->AppendCStr(" is too long to be checked here");
      } else {
        *lastError = "error in ";
        lastError->Append(e.type);
        lastError->AppendCStr(" ");
        lastError->Append(e.name);
        lastError->AppendCStr(": no such table: main.");
        lastError->Append(missing);
      }
      return false;
    }
  }
  return true;
}

// Index entries of a table, for saving and restoring their texts.
// The schema entries and header counters before a whole-file ALTER, put
// back when its rebuild is refused: a failed ALTER changes nothing.
struct SavedEntries {
  ZSqlSchemaEntry* entries = nullptr;
  int32_t count = 0;
  int32_t changeCounter = 0;
  int32_t schemaCookie = 0;
  explicit SavedEntries(const ZSQLite& st) {
    count = st.SchemaCount();
    entries = new ZSqlSchemaEntry[count > 0 ? count : 1];
    for (int32_t i = 0; i < count; i++) entries[i] = ZSqlStateParts::Schema(st).schema[i];
    changeCounter = st.ChangeCounter();
    schemaCookie = st.SchemaCookie();
  }
  void Restore(ZSQLite& st) {
    for (int32_t i = 0; i < count; i++) ZSqlStateParts::Schema(st).schema[i] = entries[i];
    ZSqlStateParts::Pager(st).SetHeaderCounters(changeCounter, schemaCookie);
  }
  ~SavedEntries() { delete[] entries; }
};

struct Rows {
  ZSqlTableRows* tables = nullptr;
  int32_t count = 0;
  int32_t slots = 0;
  ~Rows() { ZSQLite::FreeTableRows(tables, slots); }
};

// Every table materialised, for the whole-file path; *table receives the
// one named (null when it is not among them).
bool LoadAllTables(ZSQLite& st, Rows& m, const char* name, ZSqlTableRows** table) {
  m.slots = st.SchemaCount() + 1;
  if (!st.LoadTableRows(&m.tables, &m.count)) return false;
  *table = FindMaterialised(m.tables, m.count, name);
  return true;
}

// The added column (position `at` of the new text) is NOT NULL.
bool NewColumnNotNull(const ZString& newSql, int32_t at) {
  ZSqlTableDef* td = new ZSqlTableDef;
  bool notNull = ParseTableDef(newSql.Data(), td) && td->columnCount > at && td->columns[at].notNull;
  delete td;
  return notNull;
}

}  // namespace

// Sets why an ALTER TABLE is refused, unless a step below already said;
// returns false.
static bool AlterRefused(ZString* lastError, const char* why, const char* name = nullptr) {
  if (!lastError->IsEmpty()) return false;
  *lastError = why;
  if (name) lastError->AppendCStr(name);
  return false;
}

// The rows of `t` take the added column (position `oldCount`, text span
// defStart..defEnd of newSql) with its default: each row gets the old
// columns' values, then the default. False, saying why in sqlite3's words,
// when a row breaks the column's NOT NULL or a CHECK it brings (sqlite3
// refuses the change and would report such rows as damage); a CHECK that
// cannot be evaluated here refuses it too. The caller's row check judges
// the CHECKs (none handed down: a CHECK the column brings refuses).
static bool NewColumnFitsRows(ZSQLite& st, ZSqlTableRows* t, const ZString& newSql, int32_t oldCount,
                              const ZSqlValue& dflt, int32_t defStart, int32_t defEnd, ZSqlRowCheck* check) {
  if (NewColumnNotNull(newSql, oldCount) && dflt.type == kSqlNull && t->rowCount > 0)
    return AlterRefused(&st.ErrorText(), "Cannot add a NOT NULL column with default value NULL");
  t->SetDefinition(t->name.Data(), newSql.Data());
  bool ok = true;
  ZSqlValue* vals = new ZSqlValue[kSqlMaxColumns];
  for (int32_t r = 0; r < t->rowCount && ok; r++) {
    for (int32_t c = 0; c < oldCount; c++)
      vals[c] = c < t->rows[r].valueCount ? t->rows[r].values[c] : ZSqlValue();
    vals[oldCount] = dflt;
    ok = t->ReplaceAt(r, vals, oldCount + 1);
  }
  delete[] vals;
  if (!ok) return false;
  ZSqlNoRowCheck none;
  ZSqlCheckedTable table;
  table.name = t->name.Data();
  table.sql = newSql.Data();
  table.spanStart = defStart;
  table.spanEnd = defEnd;
  for (int32_t r = 0; r < t->rowCount; r++)
    if (!SqlRowCheckOr(check, none).Allows(table, t->rows[r].values, t->rows[r].valueCount, &st.ErrorText()))
      return false;
  return true;
}

namespace {

// The same judgement as NewColumnFitsRows, one row at a time as the rows
// are read (nothing kept): the first row that breaks the new column's rules
// refuses, in the words the materialised check gives.
struct NewColumnScan {
  ZSQLite* st = nullptr;
  ZSqlCheckedTable table;
  int32_t oldCount = 0;
  const ZSqlValue* dflt = nullptr;
  bool notNullWithoutDefault = false;
  ZSqlRowCheck* check = nullptr;
  ZSqlValue* vals = nullptr;
  bool refused = false;
  ZString why;
};

bool NewColumnRowFits(const ZSqlStoredRow& row, void* context) {
  NewColumnScan& scan = *static_cast<NewColumnScan*>(context);
  ZString& error = scan.st->ErrorText();
  if (scan.notNullWithoutDefault) {
    AlterRefused(&error, "Cannot add a NOT NULL column with default value NULL");
  } else {
    for (int32_t c = 0; c < scan.oldCount; c++) scan.vals[c] = c < row.valueCount ? row.values[c] : ZSqlValue();
    scan.vals[scan.oldCount] = *scan.dflt;
    ZSqlNoRowCheck none;
    if (SqlRowCheckOr(scan.check, none).Allows(scan.table, scan.vals, scan.oldCount + 1, &error)) return true;
  }
  scan.refused = true;
  scan.why = error;
  return false;
}

}  // namespace

bool ZSQLite::AlterAddColumn(const char* tableName, const char* columnDef, ZSqlRowCheck* check) {
  lastError = ZString();
  if (!IsOpen() || !Given(tableName) || !Given(columnDef)) return false;
  // Trim blanks and trailing semicolons.
  const char* a = columnDef;
  while (*a && IsBlank(*a)) a++;
  int32_t len = static_cast<int32_t>(strlen(a));
  while (len > 0 && (IsBlank(a[len - 1]) || a[len - 1] == ';')) len--;
  if (len == 0) return AlterRefused(&lastError, "ADD COLUMN without a column definition");
  ZString def(a, len);
  if (!CheckColumnText(def.Data(), &lastError)) return false;
  int32_t ti = FindTableNoCase(*this, tableName);
  if (ti < 0) return AlterRefused(&lastError, "no such table: ", tableName);
  ZString oldSql = schema[ti].sql;
  // The new definition goes right after the last column's, before any table
  // constraint: sqlite3 reads no column definition after a constraint.
  // What follows (the constraints, then STRICT and the like after the list)
  // stays: dropping it would change the table's rules.
  int32_t close = -1;
  {
    ZSqlTableDef* td = new ZSqlTableDef;
    if (TableDef(oldSql.Data(), td) && td->columnCount >= 1 && td->columnsFound == td->columnCount &&
        td->listClose > 0)
      close = td->columns[td->columnCount - 1].end;
    delete td;
  }
  if (close < 0 || close > oldSql.Length()) {
    return AlterRefused(&lastError, "the definition of the table cannot be extended here: ", tableName);
  }
  ZString* oldCols = new ZString[kSqlMaxColumns];
  ZString* newCols = new ZString[kSqlMaxColumns];
  int32_t oldCount = SchemaColumnDefs(this, oldSql.Data(), oldCols, kSqlMaxColumns, nullptr);
  bool ok = oldCount >= 1 && oldCount <= kSqlMaxColumns - 1;
  ZString newSql(oldSql.Data(), close);
  newSql.AppendCStr(", ");
  int32_t defStart = newSql.Length();
  newSql.Append(def);
  int32_t defEnd = newSql.Length();
  newSql.AppendCStr(oldSql.Data() + close);
  int32_t newCount = ok ? SchemaColumnDefs(this, newSql.Data(), newCols, kSqlMaxColumns, nullptr) : -1;
  if (ok && newCount != oldCount + 1) ok = false;
  if (ok && newCols[oldCount].Length() == 0) ok = false;
  if (ok) {
    // As in sqlite3, a new column cannot bring a UNIQUE or PRIMARY KEY: that
    // would need an index the rows have never been checked against.
    ZSqlTableDef* td = new ZSqlTableDef;
    int32_t groupsBefore = TableDef(oldSql.Data(), td) ? td->uniqueCount : -1;
    int32_t rowidBefore = td->rowidColumn;
    int32_t groupsAfter = TableDef(newSql.Data(), td) ? td->uniqueCount : -2;
    if (groupsBefore != groupsAfter || rowidBefore != td->rowidColumn) ok = false;
    delete td;
  }
  bool duplicate = false;
  for (int32_t i = 0; ok && i < oldCount; i++)
    if (SqlNameEqualsNoCase(oldCols[i].Data(), newCols[oldCount].Data())) ok = false, duplicate = true;
  if (duplicate) AlterRefused(&lastError, "duplicate column name: ", newCols[oldCount].Data());
  delete[] oldCols;
  delete[] newCols;
  if (!ok) {
    return AlterRefused(&lastError,
                        "ADD COLUMN refused: a new column cannot be a PRIMARY KEY or UNIQUE, and a table has at most "
                        "256 columns here");
  }
  // The value every existing row gets. Only literals are read; an
  // expression (sqlite3 refuses the non-constant ones too) would otherwise
  // be stored as its text.
  ZSqlValue dflt;
  bool timeNow = false;
  if (!ColumnDefault(def.Data(), dflt, &timeNow) || timeNow) {
    lastError = "Cannot add a column with non-constant default";
    return false;
  }
  bool plainTable = false;
  {
    // What the whole-file path refuses in its own words: the tree path
    // leaves those to it.
    ZSqlTableDef* td = new ZSqlTableDef;
    plainTable = TableDef(oldSql.Data(), td) && !td->withoutRowid && !td->hasGenerated;
    delete td;
  }
  {
    // As sqlite3 does: only the table's text changes. Rows written before
    // keep their values, and every reader gives them the column's DEFAULT.
    // The rows are read only when the new column's rules must be tried on
    // them.
    ZSqlTreeChange change(*this);
    if (plainTable && change.Begin()) {
      Rows one;
      one.slots = schemaCount + 1;
      bool bringsCheck = true;  // a text that does not parse: try the rows
      ZSqlTableDef* td = new ZSqlTableDef;
      if (TableDef(newSql.Data(), td)) bringsCheck = SqlHasCheckIn(*td, defStart, defEnd);
      delete td;
      bool rules = bringsCheck || (NewColumnNotNull(newSql, oldCount) && dflt.type == kSqlNull);
      const char* only[1] = {schema[ti].name.Data()};
      if (rules) {
        // The rows are judged as they are read: only the table's text
        // changes, so none of them is kept.
        NewColumnScan scan;
        scan.st = this;
        scan.table.name = schema[ti].name.Data();
        scan.table.sql = newSql.Data();
        scan.table.spanStart = defStart;
        scan.table.spanEnd = defEnd;
        scan.oldCount = oldCount;
        scan.dflt = &dflt;
        scan.notNullWithoutDefault = NewColumnNotNull(newSql, oldCount) && dflt.type == kSqlNull;
        scan.check = check;
        scan.vals = new ZSqlValue[kSqlMaxColumns];
        bool read = LoadTableRows(&one.tables, &one.count, only, 1, NewColumnRowFits, &scan) && one.count == 1;
        delete[] scan.vals;
        if (scan.refused) lastError = scan.why;
        if (!read) return false;
      }
      schema[ti].sql = newSql;
      int32_t done = change.Finish(true, true);
      if (done >= 0) return done == 1;
    }
  }
  Rows m;
  ZSqlTableRows* t = nullptr;
  if (!LoadAllTables(*this, m, schema[ti].name.Data(), &t)) return false;
  if (t == nullptr || t->withoutRowid) return AlterRefused(&lastError, "a WITHOUT ROWID table cannot change here: ", tableName);
  if (!NewColumnFitsRows(*this, t, newSql, oldCount, dflt, defStart, defEnd, check)) return false;
  SavedEntries saved(*this);
  schema[ti].sql = newSql;
  AdvanceHeaderCounters(true);
  if (RebuildAndInstall(m.tables, m.count)) return true;
  saved.Restore(*this);
  return false;
}

// The schema entries of a renamed table: its own (name, tbl_name, text)
// and its indexes' (tbl_name; an automatic index's name, which carries the
// table's; the text of the others, rebuilt to name the new table).
static void RenameEntries(ZSQLite& st, int32_t ti, const ZString& tableOld, const char* newName, const ZString& newSql) {
  ZSqlSchemaEntry* schema = ZSqlStateParts::Schema(st).schema;
  int32_t schemaCount = st.SchemaCount();
  schema[ti].name = ZString(newName);
  schema[ti].tbl_name = ZString(newName);
  schema[ti].sql = newSql;
  for (int32_t i = 0; i < schemaCount; i++) {
    ZSqlSchemaEntry& e = schema[i];
    if (strcmp(e.type.Data(), "index") != 0 || !SqlNameEqualsNoCase(e.tbl_name.Data(), tableOld.Data())) continue;
    e.tbl_name = ZString(newName);
    // Automatic indexes are named after their table, as sqlite3 renames them.
    static const char kAuto[] = "sqlite_autoindex_";
    int32_t al = static_cast<int32_t>(sizeof(kAuto)) - 1;
    if (e.sql.Length() == 0 && strncmp(e.name.Data(), kAuto, static_cast<size_t>(al)) == 0 &&
        e.name.Length() > al + tableOld.Length()) {
      ZString renamed(kAuto);
      renamed.AppendCStr(newName);
      renamed.AppendCStr(e.name.Data() + al + tableOld.Length());
      e.name = renamed;
      continue;
    }
    // As sqlite3 rewrites it: the table name after ON becomes the new one
    // in double quotes, every other byte stays (UNIQUE, DESC, a WHERE).
    ZString text;
    if (ReplaceNameAfter(e.sql.Data(), "on", newName, &text)) e.sql = text;
  }
}

// The renamed table's counter row in sqlite_sequence follows the new name,
// as sqlite3 renames it: left under the old name, the counter would be
// lost and a later row could take a rowid the table had already used.
static bool RenameSequenceRow(ZSQLite& st, const ZString& tableOld, const char* newName) {
  ZSqlSchemaEntry* seq = st.FindSchemaEntry("sqlite_sequence");
  if (seq == nullptr || seq->rootpage < 2) return true;
  struct Found {
    const ZString* name;
    int64_t rowid = 0;
    ZSqlValue seq;
  } found{&tableOld, 0, ZSqlValue()};
  auto visit = [](int64_t rowid, const ZSqlValue* values, int32_t count, void* ctx) {
    Found* f = static_cast<Found*>(ctx);
    if (count < 1 || values[0].type != kSqlText || values[0].bytes.Size() != f->name->Length() ||
        memcmp(values[0].bytes.Data(), f->name->Data(), static_cast<size_t>(f->name->Length())) != 0)
      return true;
    f->rowid = rowid;
    if (count >= 2) f->seq = values[1];
    return false;
  };
  ZSqlWalk walk;
  if (!st.WalkTable(walk, seq->rootpage, visit, &found)) return false;
  if (found.rowid == 0) return true;
  ZSqlValue row[2] = {ZSqlValue::Text(newName), found.seq};
  ZByteArray record;
  return EncodeRecord(row, 2, record) && SqlEditTableRow(st, seq->rootpage, found.rowid, &record, false);
}

bool ZSQLite::AlterRenameTable(const char* oldName, const char* newName) {
  lastError = ZString();
  if (!IsOpen() || !Given(oldName) || !Given(newName)) return false;
  int32_t ti = FindTableNoCase(*this, oldName);
  if (ti < 0) return AlterRefused(&lastError, "no such table: ", oldName);
  if (!OtherObjectsRead(*this, &lastError)) return false;
  for (int32_t i = 0; i < schemaCount; i++)
    if (i != ti && SqlNameEqualsNoCase(schema[i].name.Data(), newName))
      return AlterRefused(&lastError, "there is already another table or index with this name: ", newName);
  // A trigger on the table names it in its text, which sqlite3 parses when
  // it opens the file: left naming the old table, it makes the whole
  // schema unreadable. Rewriting trigger bodies is beyond this engine.
  // Views and trigger bodies that name the table would break the same way
  // (sqlite3 rewrites them; this engine refuses instead).
  for (int32_t i = 0; i < schemaCount; i++) {
    bool trigger = strcmp(schema[i].type.Data(), "trigger") == 0;
    bool view = strcmp(schema[i].type.Data(), "view") == 0;
    if ((trigger && SqlNameEqualsNoCase(schema[i].tbl_name.Data(), schema[ti].name.Data())) ||
        ((trigger || view) && TextMentionsName(schema[i].sql.Data(), schema[ti].name.Data()))) {
      AlterRefused(&lastError, "RENAME refused: this engine does not rewrite the text of ", schema[i].type.Data());
      lastError.AppendCStr(" ");
      lastError.Append(schema[i].name);
      lastError.AppendCStr(", which names the table");
      return false;
    }
  }
  ZString oldSql = schema[ti].sql;
  int32_t listOpen = OpenParenOutsideQuotes(oldSql.Data());
  if (listOpen < 0) return AlterRefused(&lastError, "the definition of the table cannot be read: ", oldName);
  // As sqlite3 writes it: "CREATE TABLE ", the new name in double quotes,
  // and the old text from the end of the old name on.
  int32_t nameEnd = -1;
  {
    const int32_t n = oldSql.Length();
    ZSqlLexToken t;
    for (SqlLexNext(oldSql.Data(), n, 0, ZSqlLexMode::kSchema, &t); t.kind != kSqlLexEnd && t.start < listOpen;
         SqlLexNext(oldSql.Data(), n, t.end, ZSqlLexMode::kSchema, &t))
      nameEnd = t.end;
  }
  if (nameEnd < 0) return AlterRefused(&lastError, "the definition of the table cannot be read: ", oldName);
  ZString newSql("CREATE TABLE ");
  newSql.Append(QuotedName(newName));
  newSql.AppendCStr(oldSql.Data() + nameEnd);
  ZString tableOld = schema[ti].name;
  {
    // A reference of the table to itself follows the new name too.
    ZString self;
    if (RewriteReferences(newSql.Data(), tableOld.Data(), newName, nullptr, nullptr, &self)) newSql = self;
  }
  {
    // As sqlite3 does: only texts change (the table's, its indexes', its
    // counter's name in sqlite_sequence); no tree is touched.
    ZSqlTreeChange change(*this);
    if (change.Begin()) {
      RenameEntries(*this, ti, tableOld, newName, newSql);
      RewriteOtherReferences(*this, ti, tableOld.Data(), newName, nullptr, nullptr);
      int32_t done = change.Finish(RenameSequenceRow(*this, tableOld, newName), true);
      if (done >= 0) return done == 1;
    }
  }
  Rows m;
  ZSqlTableRows* t = nullptr;
  if (!LoadAllTables(*this, m, tableOld.Data(), &t)) return false;
  if (t == nullptr) return false;
  t->name = ZString(newName);
  t->sql = newSql;
  ZSqlSequence sequence;
  if (SqlSequenceFind(m.tables, m.count, tableOld.Data(), &sequence) && sequence.row >= 0 &&
      sequence.table->rows[sequence.row].valueCount >= 1)
    sequence.table->rows[sequence.row].values[0] = ZSqlValue::Text(newName);
  SavedEntries saved(*this);
  RenameEntries(*this, ti, tableOld, newName, newSql);
  RewriteOtherReferences(*this, ti, tableOld.Data(), newName, nullptr, nullptr);
  TakeEntryTexts(*this, m.tables, m.count);
  AdvanceHeaderCounters(true);
  if (RebuildAndInstall(m.tables, m.count)) return true;
  saved.Restore(*this);
  return false;
}
namespace {

// sqlite3 rewrites the views and triggers that read a renamed column; this
// engine does not, and refuses a rename that one of them may see instead.
// They see the column through its table, and through every view whose "*"
// hands the table's columns on under their own names (a view reading b of
// v1, where v1 is SELECT * FROM t, reads t's b); a trigger on any of them
// sees it as NEW.b and OLD.b. Left as they were, they would name a column
// that is gone. False, *lastError naming one, when one may read it.
bool ViewsAndTriggersSpare(const ZSQLite& st, int32_t ti, const char* column, ZString* lastError) {
  const ZSqlSchemaEntry* schema = ZSqlStateParts::Schema(st).schema;
  const int32_t count = st.SchemaCount();
  ZString* carriers = new ZString[count + 1];
  bool* carrying = new bool[count + 1]();
  int32_t carrierCount = 0;
  carriers[carrierCount++] = schema[ti].name;
  for (bool grew = true; grew;) {
    grew = false;
    for (int32_t i = 0; i < count; i++) {
      if (carrying[i] || strcmp(schema[i].type.Data(), "view") != 0) continue;
      const ZSqlColumnUse use = SqlObjectColumnUse(schema[i].sql.Data(), false, "", column, carriers, carrierCount);
      if (!use.reads || !use.passesOn) continue;
      carrying[i] = true;
      carriers[carrierCount++] = schema[i].name;
      grew = true;
    }
  }
  bool spared = true;
  for (int32_t i = 0; i < count && spared; i++) {
    const bool trigger = strcmp(schema[i].type.Data(), "trigger") == 0;
    if (!trigger && strcmp(schema[i].type.Data(), "view") != 0) continue;
    const ZSqlColumnUse use =
        SqlObjectColumnUse(schema[i].sql.Data(), trigger, schema[i].tbl_name.Data(), column, carriers, carrierCount);
    if (!use.reads || !use.mayName) continue;
    *lastError = "RENAME COLUMN refused: this engine does not rewrite the text of ";
    lastError->Append(schema[i].name);
    spared = false;
  }
  delete[] carriers;
  delete[] carrying;
  return spared;
}

// Why a text the rename would rewrite is not rewritten.
bool TextRefused(ZString* lastError, const ZSqlSchemaEntry& e, const ZString& why) {
  *lastError = "RENAME COLUMN refused: ";
  lastError->Append(why);
  lastError->AppendCStr(" (in the text of ");
  lastError->Append(e.type);
  lastError->AppendCStr(" ");
  lastError->Append(e.name);
  lastError->AppendCStr(")");
  return false;
}

// The texts a column rename writes, as sqlite3 rewrites them: every
// mention of the column in the table's text (*tableSql) and in the texts of
// its indexes (texts[i] for schema entry i, left empty where nothing
// changes) takes the new name; every other byte stays. False, *lastError
// saying which text and why, when one cannot be read with certainty, or
// would not read as sqlite3 reads a schema once rewritten.
bool RenamedColumnTexts(const ZSQLite& st, int32_t ti, const char* oldColumn, const char* newColumn,
                        ZString* tableSql, ZString* texts, ZString* lastError) {
  const ZSqlSchemaEntry* schema = ZSqlStateParts::Schema(st).schema;
  ZSqlMentions* m = new ZSqlMentions;
  ZString why;
  bool ok = SqlTableColumnMentions(schema[ti].sql.Data(), schema[ti].name.Data(), oldColumn, m, &why);
  if (ok) {
    *tableSql = SqlRenameMentions(schema[ti].sql.Data(), *m, newColumn);
    ok = CheckTableText(tableSql->Data(), &why);
  }
  if (!ok) TextRefused(lastError, schema[ti], why);
  for (int32_t i = 0; i < st.SchemaCount() && ok; i++) {
    const ZSqlSchemaEntry& e = schema[i];
    if (strcmp(e.type.Data(), "index") != 0 || e.sql.IsEmpty() ||
        !SqlNameEqualsNoCase(e.tbl_name.Data(), schema[ti].name.Data()))
      continue;
    ok = SqlIndexColumnMentions(e.sql.Data(), oldColumn, m, &why);
    if (ok && m->count > 0) {
      texts[i] = SqlRenameMentions(e.sql.Data(), *m, newColumn);
      ok = CheckIndexText(texts[i].Data(), &why);
    }
    if (!ok) TextRefused(lastError, e, why);
  }
  delete m;
  return ok;
}

// The schema entries of a table whose column is renamed take the texts
// RenamedColumnTexts wrote.
void RenameColumnEntries(ZSQLite& st, int32_t ti, const ZString& tableSql, const ZString* texts, int32_t count) {
  ZSqlSchemaEntry* schema = ZSqlStateParts::Schema(st).schema;
  schema[ti].sql = tableSql;
  for (int32_t i = 0; i < count; i++)
    if (!texts[i].IsEmpty()) schema[i].sql = texts[i];
}

// The rewritten index texts of one rename, one slot per schema entry.
struct IndexTexts {
  ZString* texts;
  int32_t count;
  explicit IndexTexts(int32_t n) : texts(new ZString[n > 0 ? n : 1]), count(n) {}
  ~IndexTexts() { delete[] texts; }
  IndexTexts(const IndexTexts&) = delete;
  IndexTexts& operator=(const IndexTexts&) = delete;
};

}  // namespace

bool ZSQLite::AlterRenameColumn(const char* tableName, const char* oldColumn, const char* newColumn) {
  lastError = ZString();
  if (!IsOpen() || !Given(tableName) || !Given(oldColumn) || !Given(newColumn)) return false;
  int32_t ti = FindTableNoCase(*this, tableName);
  if (ti < 0) return AlterRefused(&lastError, "no such table: ", tableName);
  if (!OtherObjectsRead(*this, &lastError)) return false;
  if (!ViewsAndTriggersSpare(*this, ti, oldColumn, &lastError)) return false;
  ZString oldSql = schema[ti].sql;
  ZSqlTableDef* def = new ZSqlTableDef;
  bool ok = TableDef(oldSql.Data(), def) && def->columnCount >= 1 && def->listClose > 0;
  const bool withoutRowid = ok && def->withoutRowid;
  int32_t target = -1;
  for (int32_t c = 0; ok && c < def->columnCount; c++)
    if (SqlNameEqualsNoCase(def->columns[c].name.Data(), oldColumn)) target = c;
  if (ok && target < 0) ok = AlterRefused(&lastError, "no such column: ", oldColumn);
  for (int32_t c = 0; ok && c < def->columnCount; c++)
    if (c != target && SqlNameEqualsNoCase(def->columns[c].name.Data(), newColumn))
      ok = AlterRefused(&lastError, "duplicate column name: ", newColumn);
  IndexTexts index(schemaCount);
  ZString newSql;
  ok = ok && RenamedColumnTexts(*this, ti, oldColumn, newColumn, &newSql, index.texts, &lastError);
  // The column itself must be what took the new name (its definition read
  // as the table's text is read everywhere else).
  if (ok) {
    ok = TableDef(newSql.Data(), def) && def->columnCount > target &&
         strcmp(def->columns[target].name.Data(), newColumn) == 0;
    if (!ok) AlterRefused(&lastError, "RENAME COLUMN refused: the column's definition cannot be rewritten here");
  }
  delete def;
  if (!ok) return AlterRefused(&lastError, "the definition of the table cannot be read: ", tableName);
  {
    // As sqlite3 does: only the texts of the table and its indexes change.
    ZSqlTreeChange change(*this);
    if (!withoutRowid && change.Begin()) {
      RenameColumnEntries(*this, ti, newSql, index.texts, index.count);
      RewriteOtherReferences(*this, ti, schema[ti].name.Data(), nullptr, oldColumn, newColumn);
      int32_t done = change.Finish(true, true);
      if (done >= 0) return done == 1;
    }
  }
  Rows m;
  ZSqlTableRows* t = nullptr;
  if (!LoadAllTables(*this, m, schema[ti].name.Data(), &t)) return false;
  if (t == nullptr || t->withoutRowid) return false;
  t->sql = newSql;
  t->columnNames[target] = ZString(newColumn);
  SavedEntries saved(*this);
  RenameColumnEntries(*this, ti, newSql, index.texts, index.count);
  RewriteOtherReferences(*this, ti, schema[ti].name.Data(), nullptr, oldColumn, newColumn);
  TakeEntryTexts(*this, m.tables, m.count);
  AdvanceHeaderCounters(true);
  if (RebuildAndInstall(m.tables, m.count)) return true;
  saved.Restore(*this);
  return false;
}

}  // namespace zulvar
