// Query entry: SELECT and WITH ... SELECT, common table expressions, the row
// collectors, subqueries and the names of result columns.
#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlCollectors.h"
#include "ZClasses/SQLite/Sql/ZSqlCteScope.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

// Runs SELECT statements from text to row callback, and works out the names of their result
// columns without running them. Query takes the read lock, tokenizes into scratch memory, fills
// one in-memory table per WITH entry in written order, then parses and runs the main statement.
// WITH bodies and subqueries are turned back into text and go through Query again with one of the
// collectors here as callback, so Query must stay re-entrant. Failure is a false return plus the
// last-error text on the database object; Query clears that text on entry, and general messages
// are set just when nothing more specific is there.
constexpr int32_t kSqlGridFirstRows = 32;

// ---- collectors

void ZSqlRowGrid::Free() {
  // The block was allocated for capacity rows, not rowCount, so the size passed here must be built
  // from capacity. columnCount is kept, so the grid can collect rows of the same width again.
  FreeValues(values, static_cast<int64_t>(capacity) * columnCount);
  values = nullptr;
  rowCount = capacity = 0;
}

// Appends one row to a row-major block: value j of row r sits at r * columnCount + j. The caller
// sets columnCount beforehand. Returning false stops the scan, and ok = 0 tells the caller that
// the rows held so far are incomplete.
bool CollectRowsCallback(int64_t, const ZSqlValue* values, int32_t count, void* context) {
  ZSqlRowGrid* g = static_cast<ZSqlRowGrid*>(context);
  if (count != g->columnCount || count < 1) {
    g->ok = 0;
    return false;
  }
  if (g->rowCount == g->capacity) {
    int64_t cap = g->capacity ? static_cast<int64_t>(g->capacity) * 2 : kSqlGridFirstRows;
    // The products are computed in 64 bits, so the limit is tested before anything can wrap. With
    // one column the capacity doubles from 32 up to 16777216 rows; the next step, 33554432, is
    // over the limit and fails the collection.
    if (cap > INT32_MAX || cap * g->columnCount > 33554431) {
      g->ok = 0;
      return false;
    }
    ZSqlValue* grown = NewValues(cap * g->columnCount);
    if (!grown) {
      g->ok = 0;
      return false;
    }
    // Existing values are moved into the new block, and the old block is released only afterwards.
    // An allocation failure above therefore leaves the grid intact for Free.
    for (int64_t i = 0; i < static_cast<int64_t>(g->rowCount) * g->columnCount; ++i) grown[i].MoveAssign(g->values[i]);
    FreeValues(g->values, static_cast<int64_t>(g->capacity) * g->columnCount);
    g->values = grown;
    g->capacity = static_cast<int32_t>(cap);
  }
  ZSqlValue* row = g->values + static_cast<int64_t>(g->rowCount) * g->columnCount;
  for (int32_t j = 0; j < count; ++j) row[j] = values[j];
  ++g->rowCount;
  return true;
}

// Gathers the single column of a subquery into a list of fixed capacity. A wrong width and a row
// too many set separate flags, and a surplus row is an error instead of being dropped, since a
// shortened list would change the result of the comparison using it.
bool CollectSingleValueCallback(int64_t, const ZSqlValue* values, int32_t count, void* context) {
  ZSqlSingleValues* list = static_cast<ZSqlSingleValues*>(context);
  if (count != 1) {
    list->widthError = 1;
    return false;
  }
  if (list->count >= list->capacity) {
    list->overflow = 1;
    return false;
  }
  list->values[list->count++] = values[0];
  return true;
}

// Expects open to be the index of a "(" and the token array to finish with an end token, which is
// what stops the loop. For ( a ( b ) ) starting at 0 the depth goes 1, 2, 1, 0 and the result is
// 5. An unclosed parenthesis gives -1.
int32_t FindMatchingParen(const ZSqlToken* tokens, int32_t open) {
  int32_t depth = 0;
  for (int32_t i = open; tokens[i].kind != kSqlTokEnd; ++i) {
    if (tokens[i].IsOp("(")) {
      ++depth;
    } else if (tokens[i].IsOp(")")) {
      if (--depth == 0) return i;
    }
  }
  return -1;
}

// Runs the tokens between the parenthesis at open and its partner as a statement of their own.
// *close receives the index of the closing parenthesis on success and is left untouched on
// failure, when out may still hold some of the values.
bool RunSubquery(ZSQLite* db, const ZSqlToken* tokens, int32_t open, int32_t* close, ZSqlSingleValues* out) {
  if (!db) return false;
  int32_t end = FindMatchingParen(tokens, open);
  if (end < 0) return false;
  ZString text;
  ZSQLiteSQL::TokensToText(&text, tokens, open + 1, end);
  if (!ZSQLiteSQL::Query(db, text.Data(), CollectSingleValueCallback, out)) return false;
  if (out->widthError || out->overflow) return false;
  *close = end;
  return true;
}

// ---- CTE column names

int32_t ZSQLiteSQL::DeriveCteColumns(ZSQLite* db, const ZSqlToken* tokens, int start, int end, ZString* names,
                                     int32_t max) {
  // Names the columns of a WITH body that has no explicit list. 0 means they cannot be named,
  // which FillCte reports as an error; entries of names may already be written by then.
  int32_t c = start;
  if (c >= end || !TokenIs(&tokens[c], "select")) return 0;
  ++c;
  if (c < end && (TokenIs(&tokens[c], "distinct") || TokenIs(&tokens[c], "all"))) ++c;
  const int32_t listStart = c;
  int32_t depth = 0, from = -1;
  // Only a FROM at depth 0 ends the select list; one inside a parenthesized subquery belongs to
  // that subquery.
  for (int32_t i = listStart; i < end; ++i) {
    if (tokens[i].IsOp("(")) ++depth;
    else if (tokens[i].IsOp(")")) --depth;
    else if (depth == 0 && TokenIs(&tokens[i], "from")) {
      from = i;
      break;
    }
  }
  if (from < 0 || from == listStart) return 0;
  if (from == listStart + 1 && tokens[listStart].IsOp("*")) {
    if (from + 1 >= end || tokens[from + 1].kind != kSqlTokIdent) return 0;
    // WITH tables are looked up before the schema, so "select * from" an earlier WITH table takes
    // that table's columns.
    if (const ZSqlCteTable* cte = SqlFindCte(db, tokens[from + 1].text.Data())) {
      int32_t n = 0;
      for (; n < cte->columnCount && n < max; ++n) names[n] = cte->columns[n];
      return n;
    }
    ZSqlSchemaEntry* e = db ? db->FindSchemaEntry(tokens[from + 1].text.Data()) : nullptr;
    if (!e || !SqlEquals(e->type.Data(), "table")) return 0;
    int32_t n = ParseTableColumns(e->sql.Data(), names, max, nullptr, db);
    return n > 0 ? n : 0;
  }
  int32_t count = 0;
  int32_t itemStart = listStart;
  depth = 0;
  for (int32_t i = listStart; i <= from; ++i) {
    // A comma inside parentheses, as between function arguments, does not end an item. FROM itself
    // closes the last item, which is why the loop runs up to and including it.
    bool split = i == from || (depth == 0 && tokens[i].IsOp(","));
    if (!split) {
      if (tokens[i].IsOp("(")) ++depth;
      else if (tokens[i].IsOp(")")) --depth;
      continue;
    }
    int32_t len = i - itemStart;
    // An empty item, such as the one left by a trailing comma, or more items than max makes the
    // whole list unnameable instead of giving a partial one.
    if (len <= 0 || count >= max) return 0;
    ZString name;
    if (len >= 3 && TokenIs(&tokens[i - 2], "as") && tokens[i - 1].kind == kSqlTokIdent) {
      name = tokens[i - 1].text;
    } else if (len == 1 && tokens[itemStart].kind == kSqlTokIdent) {
      name = tokens[itemStart].text;
    } else if (len == 3 && tokens[itemStart].kind == kSqlTokIdent && tokens[itemStart + 1].IsOp(".") &&
               tokens[itemStart + 2].kind == kSqlTokIdent) {
      name = tokens[itemStart + 2].text;
    } else {
      // Any other expression is named by its position from 1: "select a, t.b, count(*) from t"
      // gives a, b and col3.
      name = "col";
      SqlAppendInt64(&name, count + 1);
    }
    names[count++] = name;
    itemStart = i + 1;
  }
  return count;
}

// ---- what a select list's columns carry

void SqlSelectListAffinity(ZSQLite* db, const ZSqlToken* tk, int32_t start, int32_t end, ZSqlAffinity* affinity,
                           int8_t* collation, uint8_t* isColumn, int32_t max) {
  // Each slot starts as "no affinity, binary collation, not a column", so any early return below,
  // or a failed allocation, leaves a valid answer for an item whose origin is unknown.
  for (int32_t k = 0; k < max; ++k) {
    affinity[k] = kSqlAffNone;
    collation[k] = kCollateBinary;
    isColumn[k] = 0;
  }
  int32_t c = start;
  if (c >= end || !ZSQLiteSQL::TokenIs(&tk[c], "select")) return;
  ++c;
  if (ZSQLiteSQL::TokenIs(&tk[c], "distinct") || ZSQLiteSQL::TokenIs(&tk[c], "all")) ++c;
  const int32_t listStart = c;
  int32_t depth = 0, from = -1;
  for (int32_t i = listStart; i < end; ++i) {
    if (tk[i].IsOp("(")) ++depth;
    else if (tk[i].IsOp(")")) --depth;
    else if (depth == 0 && ZSQLiteSQL::TokenIs(&tk[i], "from")) {
      from = i;
      break;
    }
  }
  if (from < 0 || from + 1 >= end || tk[from + 1].kind != kSqlTokIdent) return;
  // One source only: [AS] alias, then the end, WHERE, GROUP, ORDER or LIMIT.
  const ZString& table = tk[from + 1].text;
  int32_t after = from + 2;
  ZString alias;
  if (ZSQLiteSQL::TokenIs(&tk[after], "as") && tk[after + 1].kind == kSqlTokIdent) {
    alias = tk[after + 1].text;
    // A bare identifier after the table is taken as its alias unless it is a keyword that starts
    // the next clause; otherwise "from t where" would make "where" the alias.
    after += 2;
  } else if (tk[after].kind == kSqlTokIdent && !ZSQLiteSQL::IsReservedWord(&tk[after]) &&
             !ZSQLiteSQL::TokenIs(&tk[after], "where") && !ZSQLiteSQL::TokenIs(&tk[after], "group") &&
             !ZSQLiteSQL::TokenIs(&tk[after], "order") && !ZSQLiteSQL::TokenIs(&tk[after], "limit")) {
    alias = tk[after].text;
    after += 1;
  }
  // With a second source a bare column name could belong to either table, so nothing is claimed
  // and the defaults stand.
  if (after < end && (tk[after].IsOp(",") || ZSQLiteSQL::TokenIs(&tk[after], "join") ||
                      ZSQLiteSQL::TokenIs(&tk[after], "left") || ZSQLiteSQL::TokenIs(&tk[after], "inner") ||
                      ZSQLiteSQL::TokenIs(&tk[after], "cross") || ZSQLiteSQL::TokenIs(&tk[after], "natural"))) {
    return;
  }
  // The source's columns and what they carry.
  ZString* names = new (std::nothrow) ZString[kSqlMaxColumns];
  ZSqlAffinity* aff = new (std::nothrow) ZSqlAffinity[kSqlMaxColumns];
  int8_t* coll = new (std::nothrow) int8_t[kSqlMaxColumns];
  int32_t n = 0;
  // If one of the three allocations failed, n stays 0, the item loop below does not run, and
  // deleting the null pointers does nothing.
  if (names && aff && coll) {
    if (const ZSqlCteTable* cte = SqlFindCte(db, table.Data())) {
      for (; n < cte->columnCount && n < kSqlMaxColumns; ++n) {
        names[n] = cte->columns[n];
        aff[n] = cte->affinity[n];
        coll[n] = cte->collation[n];
      }
    } else if (ZSqlSchemaEntry* e = db->FindSchemaEntry(table.Data())) {
      ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef();
      if (def && SqlEquals(e->type.Data(), "table") && db->TableDef(e->sql.Data(), def)) {
        for (; n < def->columnCount; ++n) {
          names[n] = def->columns[n].name;
          aff[n] = SqlTypeAffinity(def->columns[n].type.Data());
          coll[n] = def->columns[n].collation;
        }
      }
      delete def;
    }
  }
  int32_t count = 0, itemStart = listStart;
  depth = 0;
  for (int32_t i = listStart; n > 0 && i <= from && count < max; ++i) {
    if (i < from && !(depth == 0 && tk[i].IsOp(","))) {
      if (tk[i].IsOp("(")) ++depth;
      else if (tk[i].IsOp(")")) --depth;
      continue;
    }
    int32_t itemEnd = i;
    // The alias is cut off first, so "a as x" is reduced to the single token a and still carries
    // that column's affinity and collation.
    if (itemEnd - itemStart >= 3 && ZSQLiteSQL::TokenIs(&tk[itemEnd - 2], "as")) itemEnd -= 2;
    if (itemEnd - itemStart == 1 && tk[itemStart].IsOp("*")) {
      // A star fills one slot per source column, so the items after it shift accordingly: with
      // three columns in t, "select *, a from t" puts a in slot 3.
      for (int32_t k = 0; k < n && count < max; ++k, ++count) {
        affinity[count] = aff[k];
        collation[count] = coll[k];
        isColumn[count] = 1;
      }
    } else {
      const ZString* column = nullptr;
      if (itemEnd - itemStart == 1 && tk[itemStart].kind == kSqlTokIdent) {
        // Once the table has an alias, only the alias is accepted as qualifier: for "from t as u",
        // u.a is matched and t.a is not.
        column = &tk[itemStart].text;
      } else if (itemEnd - itemStart == 3 && tk[itemStart].kind == kSqlTokIdent && tk[itemStart + 1].IsOp(".") &&
                 tk[itemStart + 2].kind == kSqlTokIdent &&
                 SqlEquals(tk[itemStart].text.Data(), alias.IsEmpty() ? table.Data() : alias.Data())) {
        column = &tk[itemStart + 2].text;
      }
      for (int32_t k = 0; column && k < n; ++k) {
        if (SqlEqualsNoCase(names[k].Data(), column->Data())) {
          affinity[count] = aff[k];
          collation[count] = coll[k];
          isColumn[count] = 1;
          break;
        }
      }
      // The slot is counted even when no column matched, which keeps the arrays aligned with the
      // result columns: in "select count(*), b from t", b lands in slot 1.
      ++count;
    }
    itemStart = i + 1;
  }
  delete[] names;
  delete[] aff;
  delete[] coll;
}

// ---- the entry

namespace {

// Reads the WITH list at *c into ctes (names, column lists, bodies) without
// running anything. Leaves *c on the main statement.
struct CteDef {
  ZString name;
  // -1 marks a table without an explicit list; FillCte and ResultColumnNames then derive the names
  // from the body. Names and commas alternate in the range, so readers step by 2.
  int32_t listStart = -1, listEnd = -1;  // explicit column names [start, end)
  int32_t bodyStart = 0, bodyEnd = 0;    // body tokens [start, end)
};

// Advances *cursor only on success. After a failure it still points at WITH, and that is the token
// Query's error message quotes.
bool ReadWithList(const ZSqlToken* tk, int32_t* cursor, CteDef* ctes, int32_t* count) {
  int32_t c = *cursor;
  if (!ZSQLiteSQL::TokenIs(&tk[c], "with")) return false;
  ++c;
  if (ZSQLiteSQL::TokenIs(&tk[c], "recursive")) ++c;  // read, no recursion
  *count = 0;
  for (;;) {
    if (*count >= kSqlMaxCtes || tk[c].kind != kSqlTokIdent) return false;
    CteDef& d = ctes[(*count)++];
    d.name = tk[c].text;
    ++c;
    if (tk[c].IsOp("(")) {
      ++c;
      d.listStart = c;
      for (;;) {
        if (tk[c].kind != kSqlTokIdent) return false;
        ++c;
        if (tk[c].IsOp(",")) {
          ++c;
          continue;
        }
        if (!tk[c].IsOp(")")) return false;
        break;
      }
      d.listEnd = c;
      ++c;
      // n names take 2n - 1 tokens with their commas: "a, b, c" is 5 tokens and (5 + 1) / 2 = 3.
      // The check protects the arrays of kSqlMaxColumns names that the list is copied into later.
      if ((d.listEnd - d.listStart + 1) / 2 > kSqlMaxColumns) return false;
    }
    if (!ZSQLiteSQL::TokenIs(&tk[c], "as") || !tk[c + 1].IsOp("(")) return false;
    int32_t close = FindMatchingParen(tk, c + 1);
    if (close < 0) return false;
    // c is at AS and c + 1 at the parenthesis, so the body starts at c + 2 and ends before the
    // closing one.
    d.bodyStart = c + 2;
    d.bodyEnd = close;
    c = close + 1;
    if (tk[c].IsOp(",")) {
      ++c;
      continue;
    }
    break;
  }
  *cursor = c;
  return true;
}

bool ParseAndRun(ZSQLite* db, const char* sql, const ZSqlToken* tk, int n, int32_t start, ZSqlRowCallback callback,
                 void* context) {
  // The query object holds all its arrays at full capacity, so it is allocated with New instead of
  // placed on the stack, which nested queries would use up.
  ZSqlQuery* q = ZSqlQuery::New();
  if (!q) {
    db->SetLastError("out of memory");
    return false;
  }
  q->cursor = start;
  bool ok = ZSQLiteSQL::ParseSelect(q, tk, n, db);
  // A subquery that failed has said why already.
  if (!ok && db->LastError().IsEmpty()) {
    // Next in line is the parser's own reason, then a message quoting the token where it stopped.
    // The index is held at n - 1 at most, so a cursor past the last token still names a valid one.
    if (!q->error.IsEmpty()) db->SetLastError(q->error);
    else ZSQLiteSQL::RefuseNear(db, sql, tk, q->cursor < n ? q->cursor : n - 1, "query not supported by this engine");
  }
  if (ok) ok = ZSQLiteSQL::RunSelect(*q, db, callback, context);
  ZSqlQuery::Free(q);
  return ok;
}

// Reads one CTE body into the scope's next table. The table is visible (and
// empty) while its own body runs, so a body that reads itself sees no rows.
bool FillCte(ZSQLite* db, ZSqlScratch* s, ZSqlCteScope* scope, const CteDef& d) {
  const ZSqlToken* tk = s->tokens;
  bool taken = db->FindSchemaEntry(d.name.Data()) != nullptr;
  for (int32_t i = 0; i < scope->count; ++i) taken = taken || SqlEquals(scope->tables[i].name.Data(), d.name.Data());
  if (taken) {
    // A WITH name that hides a table (or another WITH name) is not read
    // here, so a query never reads the wrong one.
    ZString why("the WITH name ");
    why.Append(d.name);
    why.AppendCStr(" is already the name of a table or of an earlier WITH table");
    db->SetLastError(why);
    return false;
  }
  int32_t columns = 0;
  if (d.listStart >= 0) {
    for (int32_t i = d.listStart; i < d.listEnd; i += 2) s->names[columns++] = tk[i].text;
  } else {
    // This table is not in the scope's count yet, so while its columns are being worked out, a
    // lookup can find earlier WITH tables but not this one.
    columns = ZSQLiteSQL::DeriveCteColumns(db, tk, d.bodyStart, d.bodyEnd, s->names, kSqlMaxColumns);
  }
  if (columns < 1) {
    ZString why("the columns of WITH table ");
    why.Append(d.name);
    why.AppendCStr(" cannot be named: give them a list, or select named columns");
    db->SetLastError(why);
    return false;
  }
  ZSqlCteTable& t = scope->tables[scope->count];
  t.name = d.name;
  {
    uint8_t* isColumn = new (std::nothrow) uint8_t[kSqlMaxColumns];
    if (!isColumn) return false;
    // Affinity and collation come from the body's select list by position, even when an explicit
    // list renames the columns.
    SqlSelectListAffinity(db, tk, d.bodyStart, d.bodyEnd, t.affinity, t.collation, isColumn, kSqlMaxColumns);
    delete[] isColumn;
  }
  t.columns = new (std::nothrow) ZString[columns];
  if (!t.columns) return false;
  t.columnCount = columns;
  for (int32_t k = 0; k < columns; ++k) t.columns[k] = s->names[k];
  // From here on the table can be found by name, so its name, columns and column count must be
  // complete before this line.
  scope->count++;
  ZString body;
  ZSQLiteSQL::TokensToText(&body, tk, d.bodyStart, d.bodyEnd);
  ZSqlRowGrid grid;
  // Fixing the width beforehand makes the collector refuse a row of another width: a list of two
  // names over a body selecting three columns fails at its first row.
  grid.columnCount = columns;
  bool ok = ZSQLiteSQL::Query(db, body.Data(), CollectRowsCallback, &grid) && grid.ok;
  if (ok) {
    // The table takes the grid's block as it is.
    t.rows = grid.values;
    t.rowCount = grid.rowCount;
    t.rowCapacity = grid.capacity;
    // Ownership has passed to the table. Without clearing these fields, Free below would release
    // the values the table now uses; on failure they are still set, and Free releases the partial
    // rows.
    grid.values = nullptr;
    grid.capacity = grid.rowCount = 0;
  }
  grid.Free();
  return ok;
}

}  // namespace

bool ZSQLiteSQL::Query(ZSQLite* db, const char* sql, ZSqlRowCallback callback, void* context) {
  if (!db || !sql || !callback) return false;
  // An old message must go first, because the steps below take a non-empty last error to mean that
  // this statement's failure is already explained.
  db->SetLastError(ZString());
  // The file's read lock from before the statement's first page to after
  // its last row (the schema read again first when another program changed
  // the file since the last statement).
  if (!db->BeginRead()) return false;
  ZSqlScratch* s = nullptr;
  ZSqlScratch::Create(&s);
  if (!s) {
    db->EndRead();
    return false;
  }
  bool ok = false;
  int n = Tokenize(sql, s->tokens, kSqlTokenCapacity);
  // The end token is counted in n, so n is 1 for a statement without any tokens and at least 2
  // when there is something to parse.
  if (n >= 2 && !TokenIs(&s->tokens[0], "with")) {
    ok = ParseAndRun(db, sql, s->tokens, n, 0, callback, context);
  } else if (n >= 2) {
    // The CTE rows live in memory in a scope on the state for the length of
    // the statement: the image, its counters and any open transaction are
    // left exactly as they were.
    CteDef* ctes = new (std::nothrow) CteDef[kSqlMaxCtes];
    ZSqlCteScope* scope = new (std::nothrow) ZSqlCteScope();
    int32_t count = 0, main = 0;
    if (ctes && scope && !ReadWithList(s->tokens, &main, ctes, &count)) {
      RefuseNear(db, sql, s->tokens, main, "WITH clause not supported by this engine");
    } else if (ctes && scope) {
      SqlOpenCteScope(db, scope);
      ok = true;
      // Tables are filled in written order, so a body can read those before it. The first failure
      // stops the loop and skips the main statement, but the scope is still closed.
      for (int32_t i = 0; ok && i < count; ++i) ok = FillCte(db, s, scope, ctes[i]);
      if (ok) ok = ParseAndRun(db, sql, s->tokens, n, main, callback, context);
      // The scope is attached to the database object, so it has to be closed before it is deleted.
      SqlCloseCteScope(scope);
    }
    delete scope;
    delete[] ctes;
  }
  if (n < 0) {
    db->SetLastError(ZSQLiteSQL::UnreadableText(sql, "query"));
  } else if (n < 2 && !ok) {
    db->SetLastError("empty query");
  } else if (!ok && db->LastError().IsEmpty()) {
    db->SetLastError("the query could not be run");
  }
  ZSqlScratch::Destroy(&s);
  db->EndRead();
  return ok;
}

// Token positions are offsets into sql, so sql must be the very text the tokens were read from.
// For a token foo the message ends in near "foo"; the end token has no text to quote and is
// described in words.
void ZSQLiteSQL::RefuseNear(ZSQLite* db, const char* sql, const ZSqlToken* tokens, int32_t at, const char* what) {
  ZString text(what);
  const ZSqlToken& t = tokens[at];
  if (t.kind == kSqlTokEnd || !sql || t.end <= t.start) {
    text.AppendCStr(" at the end of the statement");
  } else {
    // The token as written, cut to a readable length.
    int32_t length = t.end - t.start < 40 ? t.end - t.start : 40;
    text.AppendCStr(" near \"");
    text.Append(ZString(sql + t.start, length));
    text.AppendCStr("\"");
  }
  db->SetLastError(text);
}

// ---- result column names

int32_t ZSQLiteSQL::ResultColumnNames(ZSQLite* db, const char* sql, ZString* names, int32_t max) {
  if (!db || !sql || !names || max < 1) return -1;
  ZSqlScratch* s = nullptr;
  ZSqlScratch::Create(&s);
  if (!s) return -1;
  int32_t result = -1;
  int n = Tokenize(sql, s->tokens, kSqlTokenCapacity);
  CteDef* ctes = new (std::nothrow) CteDef[kSqlMaxCtes];
  ZSqlQuery* q = ZSqlQuery::New();
  int32_t count = 0, main = 0;
  bool ok = n >= 2 && ctes && q;
  if (ok && TokenIs(&s->tokens[0], "with")) ok = ReadWithList(s->tokens, &main, ctes, &count);
  if (ok) {
    q->cursor = main;
    q->shapeOnly = 1;  // names need no subquery run
    ok = ParseSelect(q, s->tokens, n, nullptr);
  }
  if (ok && q->selectStar) {
    result = 0;
    for (int32_t src = 0; src < q->sourceCount && result >= 0; ++src) {
      ZString cols[kSqlMaxColumns];
      int32_t k = -1;
      // A source is looked for among the WITH tables first and in the schema only if none matched,
      // which leaves k at -1.
      for (int32_t i = 0; i < count; ++i) {
        if (!SqlEquals(ctes[i].name.Data(), q->sources[src].table.Data())) continue;
        k = 0;
        if (ctes[i].listStart >= 0) {
          for (int32_t t = ctes[i].listStart; t < ctes[i].listEnd; t += 2) cols[k++] = s->tokens[t].text;
        } else {
          k = DeriveCteColumns(db, s->tokens, ctes[i].bodyStart, ctes[i].bodyEnd, cols, kSqlMaxColumns);
        }
      }
      if (k < 0) {
        ZSqlSchemaEntry* e = db->FindSchemaEntry(q->sources[src].table.Data());
        k = e ? ParseTableColumns(e->sql.Data(), cols, kSqlMaxColumns, nullptr, db) : -1;
      }
      // One source that cannot be resolved fails the whole call, because the names after it would
      // otherwise stand at wrong positions.
      if (k < 0) result = -1;
      for (int32_t j = 0; j < k && result >= 0 && result < max; ++j) names[result++] = cols[j];
    }
  } else if (ok) {
    result = 0;
    for (int32_t i = 0; i < q->resultCount && result < max; ++i) {
      const ZSqlResultColumn& r = q->results[i];
      ZString name;
      int32_t span = r.tokenEnd - r.tokenStart;
      const ZSqlToken* t = &s->tokens[r.tokenStart];
      // The order matters: a written alias wins, then a plain column gives its own name without
      // the table, so t.b becomes b, and anything else falls back to its source text.
      if (!r.name.IsNull()) {
        name = r.name;
      } else if (span == 1 && t[0].kind == kSqlTokIdent) {
        name = t[0].text;
      } else if (span == 3 && t[0].kind == kSqlTokIdent && t[1].IsOp(".") && t[2].kind == kSqlTokIdent) {
        name = t[2].text;
      } else if (span > 0) {
        // The item's text as written, as sqlite3 names it.
        int32_t from = t[0].start, to = s->tokens[r.tokenEnd - 1].end;
        name = ZString(sql + from, to - from);
      }
      names[result++] = name;
    }
  }
  ZSqlQuery::Free(q);
  delete[] ctes;
  ZSqlScratch::Destroy(&s);
  return result;
}

}  // namespace zulvar
