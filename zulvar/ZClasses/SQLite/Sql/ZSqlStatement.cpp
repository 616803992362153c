// Statements that change the database: transactions and savepoints, CREATE
// TABLE and INDEX, DROP TABLE, ALTER TABLE, INSERT, UPDATE and DELETE.
#include <cstring>
#include <new>
#include <utility>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlRowFeed.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaCache.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Sql/ZSqlArithmetic.h"
#include "ZClasses/SQLite/Sql/ZSqlTableRules.h"
#include "ZClasses/SQLite/Sql/ZSqlCheckSet.h"
#include "ZClasses/SQLite/Sql/ZSqlCompare.h"
#include "ZClasses/SQLite/Sql/ZSqlGenerated.h"
#include "ZClasses/SQLite/Sql/ZSqlViewCheck.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlTableRows.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

constexpr int32_t kSqlMaxAssignments = 64;

int32_t ZSQLiteSQL::ParseTableColumns(const char* create, ZString* names, int32_t max, int32_t* rowidColumn,
                                      const ZSQLite* db) {
  // One column parser serves the storage and the SQL layer, so both agree on
  // the columns and on which one holds the rowid.
  int32_t rowid = -1;
  int32_t n = SchemaColumnDefs(db, create, names, max, &rowid);
  if (rowidColumn) *rowidColumn = n < 0 ? -1 : rowid;
  return n;
}

namespace {

constexpr int64_t kSqlLongestValue = 1000000000;  // sqlite3's length limit for a text or blob
constexpr int32_t kSqlDeepestCall = 32;

bool LiteralAt(const ZSqlToken* tokens, int32_t* cursor, ZSqlValue* out, int32_t depth);

// hex(x) and zeroblob(n) of constants, as sqlite3 computes them; what they
// would make beyond sqlite3's length limit is refused, as sqlite3 does.
bool ConstantCall(const ZSqlToken* tokens, int32_t* cursor, ZSqlValue* out, int32_t depth) {
  int32_t c = *cursor;
  const bool hex = ZSQLiteSQL::TokenIs(&tokens[c], "hex"), zero = ZSQLiteSQL::TokenIs(&tokens[c], "zeroblob");
  if ((!hex && !zero) || tokens[c].kind != kSqlTokIdent || !tokens[c + 1].IsOp("(") || depth >= kSqlDeepestCall) {
    return false;
  }
  c += 2;
  ZSqlValue arg;
  if (!LiteralAt(tokens, &c, &arg, depth + 1) || !tokens[c].IsOp(")")) return false;
  if (zero) {
    // sqlite3 reads the argument as an integer; a text one is not taken here.
    if (arg.type == kSqlText || arg.type == kSqlBlob) return false;
    int64_t n = arg.ToInt64();
    if (n < 0) n = 0;
    if (n > kSqlLongestValue) return false;
    ZByteArray zeros(static_cast<int>(n));
    if (zeros.Size() != n) return false;
    *out = ZSqlValue::Blob(zeros.Data(), static_cast<int32_t>(n));
  } else {
    ZString text;
    if (arg.type == kSqlText || arg.type == kSqlBlob) text = ZString(reinterpret_cast<const char*>(arg.bytes.Data()), arg.bytes.Size());
    else if (arg.type != kSqlNull) SqlValueText(arg, &text);
    const int64_t n = static_cast<int64_t>(text.Length()) * 2;
    if (n > kSqlLongestValue) return false;
    ZByteArray digits(static_cast<int>(n));
    if (digits.Size() != n) return false;
    static const char kHex[] = "0123456789ABCDEF";
    const uint8_t* from = reinterpret_cast<const uint8_t*>(text.Data());
    uint8_t* to = digits.MutableData();
    for (int64_t i = 0; i < n / 2; ++i) {
      to[2 * i] = static_cast<uint8_t>(kHex[from[i] >> 4]);
      to[2 * i + 1] = static_cast<uint8_t>(kHex[from[i] & 15]);
    }
    *out = ZSqlValue::Text(reinterpret_cast<const char*>(digits.Data()), static_cast<int32_t>(n));
  }
  *cursor = c + 1;
  return true;
}

bool LiteralAt(const ZSqlToken* tokens, int32_t* cursor, ZSqlValue* out, int32_t depth) {
  int32_t c = *cursor;
  out->Clear();
  bool negative = false;
  if (tokens[c].IsOp("-")) {
    negative = true;
    ++c;
  } else if (tokens[c].IsOp("+")) {
    ++c;
  }
  const ZSqlToken& t = tokens[c];
  if (t.kind == kSqlTokInteger) {
    *out = ZSqlValue::Integer(negative ? -t.integer : t.integer);
  } else if (t.kind == kSqlTokReal && negative && t.integer == INT64_MIN) {
    *out = ZSqlValue::Integer(INT64_MIN);
  } else if (t.kind == kSqlTokReal) {
    *out = ZSqlValue::Real(negative ? -t.real : t.real);
  } else if (negative) {
    return false;
  } else if (t.kind == kSqlTokString) {
    *out = ZSqlValue::Text(t.text.Data(), t.text.Length());
  } else if (ZSQLiteSQL::TokenIs(&t, "null")) {
    out->Clear();
  } else {
    if (!ConstantCall(tokens, &c, out, depth)) return false;
    *cursor = c;
    return true;
  }
  *cursor = c + 1;
  return true;
}

}  // namespace

bool ZSQLiteSQL::ParseLiteral(const ZSqlToken* tokens, int32_t* cursor, ZSqlValue* out) {
  return LiteralAt(tokens, cursor, out, 0);
}

namespace {

// [;] then the end token.
bool AtEnd(const ZSqlToken* tokens, int32_t c) {
  if (tokens[c].IsOp(";")) ++c;
  return tokens[c].kind == kSqlTokEnd;
}

bool Kw(const ZSqlToken* tokens, int32_t c, const char* word) { return ZSQLiteSQL::TokenIs(&tokens[c], word); }

// The last error becomes a + b + c; returns false, so a refusal reads as
// one line.
bool Refuse(ZSQLite* db, const char* a, const ZString& b = ZString(), const char* c = "") {
  ZString why(a);
  why.Append(b);
  why.AppendCStr(c);
  db->SetLastError(why);
  return false;
}

// Resolves a WHERE column of UPDATE or DELETE against the one table: its
// name, bare or after the table's own name ("t.b" in quotes is the column
// t.b, never b).
int32_t ResolveTableColumn(const ZSqlSelectRun* run, const ZSqlColumnRef& name) {
  if (name.Qualified() && !SqlEqualsNoCase(name.table.Data(), run->query->sources[0].table.Data())) return -1;
  for (int32_t k = 0; k < run->columnCount[0]; ++k) {
    if (SqlEquals(run->columnNames[0][k].Data(), name.name.Data())) return k;
  }
  return -1;
}

// What a streamed statement does with each row it selects (the row as the
// grid would hold it); false stops the statement, lastError saying why.
typedef bool (*MatchSink)(int64_t rowid, const ZSqlValue* row, void* context);

// The rows an UPDATE or DELETE selects, each handed to the sink as it is
// read (never held together) and counted.
struct MatchSet {
  const ZSqlSelectRun* run = nullptr;
  int32_t columnCount = 0;
  int32_t rowidColumn = -1;
  int32_t count = 0;
  bool failed = false;
  MatchSink sink = nullptr;
  void* sinkContext = nullptr;
  ZSqlValue* scratch = nullptr;  // the sink's row

  ~MatchSet() { FreeValues(scratch, columnCount); }
};

bool CollectMatchesCallback(int64_t rowid, const ZSqlValue* values, int32_t count, void* context) {
  MatchSet* set = static_cast<MatchSet*>(context);
  if (!ZSQLiteSQL::MatchWhere(set->run, rowid, values, count)) return true;
  if (set->count == INT32_MAX || !set->sink) {
    set->failed = true;
    return false;
  }
  if (!set->scratch) set->scratch = NewValues(set->columnCount);
  if (!set->scratch) {
    set->failed = true;
    return false;
  }
  // The row as the statement sees it: the rowid in the rowid column, NULL
  // for columns the stored row lacks.
  ZSqlValue* row = set->scratch;
  for (int32_t j = 0; j < set->columnCount; ++j) {
    if (j == set->rowidColumn) row[j] = ZSqlValue::Integer(rowid);
    else if (j < count) row[j] = values[j];
    else row[j].Clear();
  }
  if (!set->sink(rowid, row, set->sinkContext)) {
    set->failed = true;
    return false;
  }
  set->count++;
  return true;
}

// Collects the rows of table that the WHERE clause starting at cursor
// selects. The clause must run to the end of the statement.
bool CollectMatches(ZSQLite* db, const char* sql, const ZSqlToken* tokens, int32_t cursor, const char* table,
                    ZString* names, int32_t columnCount, int32_t rowidColumn, MatchSet* set) {
  ZSqlQuery* q = ZSqlQuery::New();
  ZSqlSelectRun* run = nullptr;
  ZSqlSelectRun::Create(&run);
  bool ok = q && run;
  if (ok) {
    q->cursor = cursor;
    ok = ZSQLiteSQL::ParseWhere(q, tokens, db) && AtEnd(tokens, q->cursor);
    if (!ok && db->LastError().IsEmpty()) {
      ZSQLiteSQL::RefuseNear(db, sql, tokens, q->cursor, "WHERE clause not supported by this engine");
    }
  }
  if (ok) {
    q->sources[0].table = ZString(table);
    run->db = db;
    run->query = q;
    run->sourceCount = 1;
    run->columnCount[0] = columnCount;
    for (int32_t k = 0; k < columnCount; ++k) run->columnNames[0][k] = names[k];
    run->rowidColumn = rowidColumn;
    run->totalColumns = columnCount;
    ZSqlSchemaEntry* e = db->FindSchemaEntry(table);
    if (e) SqlSetAffinity(run, 0, e->sql.Data());
    ok = ZSQLiteSQL::ResolveWhere(run, *q, ResolveTableColumn);
    for (int32_t i = 0; !ok && i < q->conditionCount && db->LastError().IsEmpty(); ++i) {
      const ZSqlCondition& c = q->conditions[i];
      if (ResolveTableColumn(run, c.column) < 0) Refuse(db, "no such column: ", c.column.Text());
      else if (c.kind == kSqlValColumn && ResolveTableColumn(run, c.rightColumn) < 0) {
        Refuse(db, "no such column: ", c.rightColumn.Text());
      }
    }
  }
  if (ok) {
    set->run = run;
    set->columnCount = columnCount;
    set->rowidColumn = rowidColumn;
    // A rowid equality in the only AND-group reads that one row (the whole
    // clause is still tested on it).
    const int32_t byRowid = ZSqlSelectRun::RowidEquality(run);
    // VIRTUAL generated columns are computed from each row before the test.
    ZSqlGeneratedColumns generated;
    ZSqlRowCallback onRow = CollectMatchesCallback;
    void* onRowContext = set;
    if (generated.Prepare(db, table)) {
      generated.next = CollectMatchesCallback;
      generated.nextContext = set;
      onRow = ZSqlGeneratedColumns::Relay;
      onRowContext = &generated;
      ok = generated.ReadsComputable(db, nullptr, columnCount);
    }
    if (!ok) {
    } else if (byRowid >= 0) {
      ok = db->LookupRowid(table, run->conditions[byRowid].constant.integer, onRow, onRowContext) && !set->failed;
    } else {
      ok = db->ScanTable(table, onRow, onRowContext) && !set->failed;
    }
    if (!ok && set->failed && db->LastError().IsEmpty()) {
      db->SetLastError("the statement selects more rows than this engine changes at once");
    }
  }
  ZSqlSelectRun::Destroy(run);
  ZSqlQuery::Free(q);
  return ok;
}

// True (saying why) when a trigger is on the table. The engine runs no
// trigger, and sqlite3 prepares a table's triggers before any row is
// looked at (and refuses the statement, rows or none, when one no longer
// fits the schema): so the change is refused before its rows are sought.
bool TriggersRefused(ZSQLite* db, const char* table) {
  for (int32_t i = 0; i < db->SchemaCount(); ++i) {
    const ZSqlSchemaEntry* e = db->GetSchemaEntry(i);
    if (e == nullptr || std::strcmp(e->type.Data(), "trigger") != 0 ||
        !SqlNameEqualsNoCase(e->tbl_name.Data(), table))
      continue;
    ZString why("table ");
    why.AppendCStr(table);
    why.AppendCStr(" has triggers (");
    why.Append(e->name);
    why.AppendCStr("), which this engine does not run: its rows cannot be changed here");
    db->SetLastError(why);
    return true;
  }
  return false;
}

// True (saying why) for a WITHOUT ROWID table: the engine places rows by
// rowid, so it changes none of its rows rather than store them wrongly.
bool WithoutRowid(ZSQLite* db, const char* table) {
  ZSqlSchemaEntry* e = db->FindSchemaEntry(table);
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef();
  const bool without = !def || !e || !db->TableDef(e->sql.Data(), def) || def->withoutRowid;
  delete def;
  if (without) Refuse(db, "table ", ZString(table), " is a WITHOUT ROWID table, whose rows this engine does not change");
  return without;
}

// Columns of a table named by the statement; false when it is no table.
bool TableColumns(ZSQLite* db, const char* table, ZString* names, int32_t* count, int32_t* rowidColumn) {
  ZSqlSchemaEntry* e = db->FindSchemaEntry(table);
  // sqlite3's words for a view (this engine runs no INSTEAD OF trigger).
  if (e && SqlEquals(e->type.Data(), "view")) return Refuse(db, "cannot modify ", ZString(table), " because it is a view");
  if (!e || !SqlEquals(e->type.Data(), "table")) return Refuse(db, "no such table: ", ZString(table));
  // Its columns past the first ones would be lost: no row is changed.
  if (SqlColumnsPastRead(db, table) > 0) {
    ZString why;
    why.Format(" has %d columns, more than the %d this engine reads: its rows are not changed here",
               static_cast<int>(SqlColumnsPastRead(db, table)), static_cast<int>(kSqlMaxColumns));
    return Refuse(db, "table ", ZString(table), why.Data());
  }
  *count = ZSQLiteSQL::ParseTableColumns(e->sql.Data(), names, kSqlMaxColumns, rowidColumn, db);
  if (*count < 1) return Refuse(db, "the definition of table ", ZString(table), " cannot be read");
  return true;
}

int32_t FindColumn(const ZString* names, int32_t count, const ZString& name) {
  for (int32_t k = 0; k < count; ++k) {
    if (SqlEquals(names[k].Data(), name.Data())) return k;
  }
  return -1;
}

bool ExecInsert(ZSQLite* db, const char* sql, ZSqlScratch* s, ZSqlCheckSet* checks, uint64_t* affected) {
  const ZSqlToken* tk = s->tokens;
  int32_t c = 2;
  if (tk[c].kind != kSqlTokIdent) return false;
  const ZString table = tk[c].text;
  ++c;
  int32_t columnCount = 0, rowidColumn = -1;
  if (!TableColumns(db, table.Data(), s->names, &columnCount, &rowidColumn)) return false;
  if (WithoutRowid(db, table.Data()) || TriggersRefused(db, table.Data())) return false;
  int32_t listed = 0;
  if (tk[c].IsOp("(")) {
    ++c;
    for (;;) {
      if (tk[c].kind != kSqlTokIdent || listed >= kSqlMaxColumns) {
        ZSQLiteSQL::RefuseNear(db, sql, tk, c, "INSERT column list not supported by this engine");
        return false;
      }
      int32_t col = FindColumn(s->names, columnCount, tk[c].text);
      if (col < 0) {
        ZString what(table);
        what.AppendCStr(" has no column named ");
        what.Append(tk[c].text);
        return Refuse(db, "table ", what);
      }
      for (int32_t m = 0; m < listed; ++m) {
        // sqlite3 keeps the first of two values for one column; refused
        // here rather than guessed.
        if (s->columnMap[m] == col) return Refuse(db, "column ", tk[c].text, " is named twice in the INSERT column list");
      }
      s->columnMap[listed++] = col;
      ++c;
      if (tk[c].IsOp(",")) {
        ++c;
        continue;
      }
      if (!tk[c].IsOp(")")) {
        ZSQLiteSQL::RefuseNear(db, sql, tk, c, "INSERT column list not supported by this engine");
        return false;
      }
      ++c;
      break;
    }
  } else {
    listed = columnCount;
    for (int32_t k = 0; k < columnCount; ++k) s->columnMap[k] = k;
  }
  if (!Kw(tk, c, "values")) {
    ZSQLiteSQL::RefuseNear(db, sql, tk, c, "INSERT takes only a VALUES list here; refused");
    return false;
  }
  ++c;
  // Columns the list leaves out take their DEFAULT, and every value the
  // column's affinity, as in sqlite3.
  ZSqlValue* defaults = nullptr;
  ZSqlAffinity affinity[kSqlMaxColumns] = {};
  {
    ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef();
    ZSqlSchemaEntry* e = db->FindSchemaEntry(table.Data());
    if (!def || !e || !db->TableDef(e->sql.Data(), def)) {
      delete def;
      return false;
    }
    if (listed < columnCount) {
      defaults = NewValues(columnCount);
      if (!defaults) {
        delete def;
        return false;
      }
    }
    for (int32_t k = 0; k < columnCount && k < def->columnCount; ++k) {
      const ZSqlColumnDef& d = def->columns[k];
      affinity[k] = SqlTypeAffinity(d.type.Data());
      if (!defaults || d.end <= d.start) continue;
      ZString text(e->sql.Data() + d.start, d.end - d.start);
      if (ColumnDefault(text.Data(), defaults[k])) continue;
      // An expression default: only an insert that leaves the column out
      // needs it, and that one is refused.
      bool left = true;
      for (int32_t m = 0; m < listed && left; ++m) left = s->columnMap[m] != k;
      if (left) {
        Refuse(db, "the DEFAULT of column ", d.name, " is an expression, which this engine does not evaluate");
        delete def;
        FreeValues(defaults, columnCount);
        return false;
      }
    }
    delete def;
  }
  // Read every tuple first, then insert them as one batch. A malformed tuple
  // ends the statement after the tuples before it.
  int32_t rows = 0, capacity = 0;
  ZSqlValue* grid = nullptr;
  bool ok = true;
  for (;;) {
    if (!tk[c].IsOp("(")) {
      ZSQLiteSQL::RefuseNear(db, sql, tk, c, "INSERT VALUES list not supported by this engine");
      ok = false;
      break;
    }
    ++c;
    if (rows == capacity) {
      int32_t cap = capacity ? capacity * 2 : 8;
      ZSqlValue* g = NewValues(static_cast<int64_t>(cap) * columnCount);
      if (!g) {
        ok = false;
        break;
      }
      for (int64_t i = 0; i < static_cast<int64_t>(rows) * columnCount; ++i) g[i].MoveAssign(grid[i]);
      FreeValues(grid, static_cast<int64_t>(capacity) * columnCount);
      grid = g;
      capacity = cap;
    }
    ZSqlValue* row = grid + static_cast<int64_t>(rows) * columnCount;
    for (int32_t k = 0; defaults && k < columnCount; ++k) row[k] = defaults[k];
    int32_t n = 0;
    bool tupleOk = true, tooMany = false;
    for (;;) {
      if (n >= listed) {
        tupleOk = false;
        tooMany = true;
        break;
      }
      if (!ZSQLiteSQL::ParseLiteral(tk, &c, &row[s->columnMap[n]])) {
        tupleOk = false;
        break;
      }
      ++n;
      if (tk[c].IsOp(",")) {
        ++c;
        continue;
      }
      break;
    }
    if (!tupleOk || n != listed || !tk[c].IsOp(")")) {
      for (int32_t k = 0; k < columnCount; ++k) row[k].Clear();
      if (tooMany || (n != listed && tk[c].IsOp(")"))) {
        // sqlite3's words for the same refusal.
        ZString what(table);
        what.AppendCStr(" has ");
        SqlAppendInt64(&what, listed);
        what.AppendCStr(listed == columnCount ? " columns but " : " columns listed but ");
        SqlAppendInt64(&what, tooMany ? n + 1 : n);
        Refuse(db, "table ", what, " values were supplied");
      } else {
        ZSQLiteSQL::RefuseNear(db, sql, tk, c,
                               "INSERT values must be literals (numbers, strings, NULL) here; refused");
      }
      ok = false;
      break;
    }
    ++c;
    for (int32_t k = 0; k < columnCount; ++k) SqlApplyAffinity(affinity[k], &row[k]);
    ++rows;
    if (rowidColumn >= 0 && row[rowidColumn].type != kSqlNull && row[rowidColumn].type != kSqlInteger) {
      // What the INTEGER PRIMARY KEY's affinity leaves as no integer is no
      // rowid: sqlite3 refuses the row.
      ok = Refuse(db, "datatype mismatch");
      break;
    }
    if (tk[c].IsOp(",")) {
      ++c;
      continue;
    }
    if (!AtEnd(tk, c)) {
      ZSQLiteSQL::RefuseNear(db, sql, tk, c, "INSERT not supported by this engine");
      ok = false;
    }
    break;
  }
  int64_t* rowids = rows > 0 ? static_cast<int64_t*>(ZAlloc(static_cast<size_t>(rows) * sizeof(int64_t))) : nullptr;
  int32_t done = 0;
  if (rows > 0 && rowids) {
    for (int32_t r = 0; r < rows; ++r) {
      const ZSqlValue* row = grid + static_cast<int64_t>(r) * columnCount;
      // 0 asks the storage for the rowid: the INTEGER PRIMARY KEY's value
      // (any integer) when the row has one, else the next free one.
      (void)row;
      rowids[r] = 0;
    }
    ok = db->InsertRows(table.Data(), rowids, grid, rows, columnCount, &done, checks) && ok;
  } else if (rows > 0) {
    ok = false;
  }
  if (rowids) ZFree(rowids);
  FreeValues(grid, static_cast<int64_t>(capacity) * columnCount);
  FreeValues(defaults, columnCount);
  if (ok && affected) *affected = static_cast<uint64_t>(done);
  return ok;
}

struct Assignment {
  int32_t target = -1;
  int32_t source = -1;  // -1 for a constant
  char op = 0;          // '+', '-', '*' or 0
  ZSqlValue constant;
};

void ApplyAssignment(const Assignment& a, const ZSqlValue* before, ZSqlValue* out) {
  if (a.source < 0) {
    *out = a.constant;
    return;
  }
  const ZSqlValue& src = before[a.source];
  if (!a.op) {
    *out = src;
    return;
  }
  SqlArithmetic(a.op, src, a.constant, out);
}

// The rowid a new rowid-column value asks for; false when it cannot be one.
// As sqlite3: the value under INTEGER affinity must be an INTEGER ('7' and
// 7.0 are 7; 2.5, 'abc', NULL and the REAL -2^63 are refused).
bool RowidFromValue(const ZSqlValue& v, int64_t* rowid) {
  ZSqlValue asInteger = v;
  SqlApplyAffinity(kSqlAffInteger, &asInteger);
  if (asInteger.type != kSqlInteger) return false;
  *rowid = asInteger.integer;
  return true;
}

bool SpoolFailed(ZSQLite* db) {
  db->SetLastError("out of memory, or the temporary file could not be written");
  return false;
}

bool SpoolDeletedRow(int64_t rowid, const ZSqlValue*, void* context) {
  return static_cast<ZSqlRowSpool*>(context)->Add(rowid, rowid, nullptr, 0);
}

// One UPDATE's assignments, applied to each matched row as it is read.
struct UpdateSink {
  ZSQLite* db = nullptr;
  const Assignment* assign = nullptr;
  int32_t count = 0;
  const ZSqlAffinity* affinity = nullptr;
  int32_t columnCount = 0;
  int32_t rowidColumn = -1;
  ZSqlRowSpool* spool = nullptr;
  ZSqlValue* row = nullptr;  // the new row
  bool mismatch = false;     // a new rowid that cannot be one
};

bool SpoolUpdatedRow(int64_t rowid, const ZSqlValue* before, void* context) {
  UpdateSink* u = static_cast<UpdateSink*>(context);
  // Refused already: the rest is only read (a read that fails still says so).
  if (u->mismatch) return true;
  ZSqlValue* row = u->row;
  for (int32_t j = 0; j < u->columnCount; ++j) row[j] = before[j];
  // Sources read the row as it was before the statement: SET a = b, b = a swaps.
  for (int32_t k = 0; k < u->count; ++k) {
    ApplyAssignment(u->assign[k], before, &row[u->assign[k].target]);
    SqlApplyAffinity(u->affinity[u->assign[k].target], &row[u->assign[k].target]);
  }
  int64_t newRowid = rowid;
  if (u->rowidColumn >= 0) {
    // A new value in the rowid column moves the row; a value that cannot
    // be a rowid fails the statement instead of being dropped silently.
    if (!RowidFromValue(row[u->rowidColumn], &newRowid)) {
      u->mismatch = true;
      return true;
    }
    row[u->rowidColumn] = ZSqlValue::Integer(newRowid);
  }
  if (u->spool->Add(rowid, newRowid, row, u->columnCount)) return true;
  return SpoolFailed(u->db);
}

bool ExecUpdate(ZSQLite* db, const char* sql, ZSqlScratch* s, ZSqlCheckSet* checks, uint64_t* affected) {
  const ZSqlToken* tk = s->tokens;
  if (tk[1].kind != kSqlTokIdent || !Kw(tk, 2, "set")) return false;
  const ZString table = tk[1].text;
  int32_t columnCount = 0, rowidColumn = -1;
  if (!TableColumns(db, table.Data(), s->names, &columnCount, &rowidColumn)) return false;
  if (WithoutRowid(db, table.Data()) || TriggersRefused(db, table.Data())) return false;
  Assignment* assign = new (std::nothrow) Assignment[kSqlMaxAssignments];
  if (!assign) return false;
  int32_t count = 0;
  int32_t c = 3;
  bool ok = true;
  for (;;) {
    if (count >= kSqlMaxAssignments || tk[c].kind != kSqlTokIdent || !tk[c + 1].IsOp("=")) {
      ZSQLiteSQL::RefuseNear(db, sql, tk, c, "UPDATE SET list not supported by this engine");
      ok = false;
      break;
    }
    Assignment& a = assign[count];
    a.target = FindColumn(s->names, columnCount, tk[c].text);
    if (a.target < 0) {
      ok = Refuse(db, "no such column: ", tk[c].text);
      break;
    }
    c += 2;
    if (tk[c].kind == kSqlTokIdent && !Kw(tk, c, "null") && !tk[c + 1].IsOp("(")) {
      // The source may be qualified with the table's own name (t."t.b").
      ZSqlColumnRef source;
      source.name = tk[c].text;
      if (tk[c + 1].IsOp(".") && tk[c + 2].kind == kSqlTokIdent) {
        source.table = tk[c].text;
        source.name = tk[c + 2].text;
        source.qualified = true;
        c += 2;
      }
      const bool ours = !source.Qualified() || SqlEqualsNoCase(source.table.Data(), table.Data());
      a.source = ours ? FindColumn(s->names, columnCount, source.name) : -1;
      if (a.source < 0) {
        ok = Refuse(db, "no such column: ", source.Text());
        break;
      }
      ++c;
      if (tk[c].IsOp("+") || tk[c].IsOp("-") || tk[c].IsOp("*")) {
        a.op = tk[c].text.Data()[0];
        ++c;
        if (!ZSQLiteSQL::ParseLiteral(tk, &c, &a.constant)) {
          ZSQLiteSQL::RefuseNear(db, sql, tk, c, "UPDATE takes column + - * literal here; refused");
          ok = false;
          break;
        }
      }
    } else if (!ZSQLiteSQL::ParseLiteral(tk, &c, &a.constant)) {
      ZSQLiteSQL::RefuseNear(db, sql, tk, c,
                             "UPDATE values must be literals, a column, or a column + - * a literal here; refused");
      ok = false;
      break;
    }
    ++count;
    if (!tk[c].IsOp(",")) break;
    ++c;
  }
  ZSqlAffinity affinity[kSqlMaxColumns] = {};
  if (ok) {
    ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef();
    ZSqlSchemaEntry* e = db->FindSchemaEntry(table.Data());
    ok = def && e && db->TableDef(e->sql.Data(), def);
    for (int32_t k = 0; ok && k < columnCount && k < def->columnCount; ++k) {
      affinity[k] = SqlTypeAffinity(def->columns[k].type.Data());
    }
    delete def;
  }
  // The matched rows are changed as they are read and spooled (bounded
  // memory, spilling to a temporary file), then applied in that order.
  ZSqlRowSpool spool(ZSqlSorter::DefaultBound());
  UpdateSink sink;
  sink.db = db;
  sink.assign = assign;
  sink.count = count;
  sink.affinity = affinity;
  sink.columnCount = columnCount;
  sink.rowidColumn = rowidColumn;
  sink.spool = &spool;
  sink.row = ok ? NewValues(columnCount) : nullptr;
  if (ok && !sink.row) ok = false;
  MatchSet set;
  set.sink = SpoolUpdatedRow;
  set.sinkContext = &sink;
  if (ok) ok = CollectMatches(db, sql, tk, c, table.Data(), s->names, columnCount, rowidColumn, &set);
  // A row whose new rowid cannot be one refuses the statement before any
  // row changes.
  if (ok && sink.mismatch) ok = Refuse(db, "datatype mismatch");
  if (ok && !spool.Finish()) ok = SpoolFailed(db);
  int32_t done = 0;
  if (ok && set.count > 0) ok = db->UpdateRows(table.Data(), spool, &done, checks);
  FreeValues(sink.row, columnCount);
  delete[] assign;
  if (ok && affected) *affected = static_cast<uint64_t>(set.count);
  return ok;
}

bool ExecDelete(ZSQLite* db, const char* sql, ZSqlScratch* s, uint64_t* affected) {
  const ZSqlToken* tk = s->tokens;
  if (!Kw(tk, 1, "from") || tk[2].kind != kSqlTokIdent) return false;
  const ZString table = tk[2].text;
  int32_t columnCount = 0, rowidColumn = -1;
  if (!TableColumns(db, table.Data(), s->names, &columnCount, &rowidColumn)) return false;
  if (WithoutRowid(db, table.Data()) || TriggersRefused(db, table.Data())) return false;
  ZSqlRowSpool spool(ZSqlSorter::DefaultBound());
  MatchSet set;
  set.sink = SpoolDeletedRow;
  set.sinkContext = &spool;
  if (!CollectMatches(db, sql, tk, 3, table.Data(), s->names, columnCount, rowidColumn, &set)) {
    return spool.Failed() ? SpoolFailed(db) : false;
  }
  if (!spool.Finish()) return SpoolFailed(db);
  int32_t done = 0;
  if (set.count > 0 && !db->DeleteRows(table.Data(), spool, &done)) return false;
  if (affected) *affected = static_cast<uint64_t>(set.count);
  return true;
}

// The text from the first "(" to the end of the raw statement (blanks and
// ";" cut), with the blanks that stood before that "(" (so "t(a)" stays
// "t(a)", as sqlite3 stores it). What follows the list (WITHOUT ROWID,
// STRICT, an index's WHERE) is part of the definition and stays.
bool ParenthesisedTail(const char* sql, ZString* out) {
  // The first "(" outside quotes: a quoted name may hold one.
  const int32_t n = static_cast<int32_t>(std::strlen(sql));
  ZSqlLexToken t;
  SqlLex(sql, n, 0, ZSqlLexMode::kSchema, &t);
  while (t.kind != kSqlLexEnd && !(t.kind == kSqlLexOp && sql[t.start] == '('))
    SqlLex(sql, n, t.end, ZSqlLexMode::kSchema, &t);
  if (t.kind == kSqlLexEnd) return false;
  const char* open = sql + t.start;
  const char* end = sql + n;
  while (end > open && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r' || end[-1] == ';'))
    --end;
  const char* from = open;
  while (from > sql && (from[-1] == ' ' || from[-1] == '\t' || from[-1] == '\n' || from[-1] == '\r')) --from;
  *out = ZString(from, static_cast<int>(end - from));
  return !out->IsNull();
}

constexpr char kSequenceTable[] = "sqlite_sequence";

// AUTOINCREMENT only on the rowid column, as sqlite3 requires: it cannot
// read a schema that has it anywhere else.
bool AutoincrementAllowed(ZSQLite* db, const char* createSql) {
  if (!SqlTextHasAutoincrement(createSql)) return true;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef();
  bool ok = def && ParseTableDef(createSql, def) && def->rowidColumn >= 0 && !def->withoutRowid;
  delete def;
  return ok || Refuse(db, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
}

bool CollectSequenceRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* context) {
  auto* found = static_cast<std::pair<const ZString*, int64_t>*>(context);
  const ZString& name = *found->first;
  if (count >= 1 && values[0].type == kSqlText && values[0].bytes.Size() == name.Length() &&
      std::memcmp(values[0].bytes.Data(), name.Data(), static_cast<size_t>(name.Length())) == 0) {
    found->second = rowid;
    return false;
  }
  return true;
}

// DROP TABLE of an AUTOINCREMENT table takes its sqlite_sequence row with
// it, as sqlite3 does (a table of that name made later starts afresh).
bool DropSequenceRow(ZSQLite* db, const ZString& table, bool autoincrement) {
  if (!autoincrement || !db->FindSchemaEntry(kSequenceTable)) return true;
  std::pair<const ZString*, int64_t> found(&table, INT64_MIN);
  if (!db->ScanTable(kSequenceTable, CollectSequenceRow, &found)) return Refuse(db, "sqlite_sequence cannot be read");
  int32_t done = 0;
  return found.second == INT64_MIN || db->DeleteRows(kSequenceTable, &found.second, 1, &done);
}

bool ExecCreate(ZSQLite* db, const char* sql, const ZSqlToken* tk) {
  int32_t c = 1;
  bool isTable = Kw(tk, c, "table");
  bool isIndex = false;
  bool unique = false;
  if (!isTable) {
    // UNIQUE stays in the stored text: the engine enforces it, and sqlite3
    // reads the file as the statement asked.
    if (Kw(tk, c, "unique")) {
      unique = true;
      ++c;
    }
    isIndex = Kw(tk, c, "index");
  }
  if (!isTable && !isIndex) {
    ZSQLiteSQL::RefuseNear(db, sql, tk, c, "only CREATE TABLE and CREATE INDEX are run by this engine; refused");
    return false;
  }
  ++c;
  bool ifNotExists = false;
  if (Kw(tk, c, "if") && Kw(tk, c + 1, "not") && Kw(tk, c + 2, "exists")) {
    ifNotExists = true;
    c += 3;
  }
  if (tk[c].kind != kSqlTokIdent) return false;
  const ZString name = tk[c].text;
  ++c;
  ZString table;
  if (isIndex) {
    if (!Kw(tk, c, "on") || tk[c + 1].kind != kSqlTokIdent) return false;
    table = tk[c + 1].text;
    c += 2;
  }
  if (!tk[c].IsOp("(")) return false;
  // The statement as typed must parse whole; the stored text is rebuilt
  // from it below and checked again where it is stored.
  ZString why;
  const bool wellFormed = isTable ? CheckTableText(sql, &why) : CheckIndexText(sql, &why);
  db->SetLastError(why);
  if (!wellFormed) return false;
  if (isTable && !SqlTableRulesMet(db, name, sql, tk)) return false;
  if (isIndex && !SqlCollationsKnown(db, sql, tk, 0, kSqlTokenCapacity)) return false;
  // sqlite3 keeps these names for itself (sqlite_sequence, sqlite_stat1...).
  if (SqlNameEqualsNoCase(ZString(name.Data(), name.Length() < 7 ? name.Length() : 7).Data(), "sqlite_")) {
    return Refuse(db, "object name reserved for internal use: ", name);
  }
  if (isTable && !AutoincrementAllowed(db, sql)) return false;
  if (db->FindSchemaEntry(name.Data())) {
    return ifNotExists || Refuse(db, isTable ? "table " : "index ", name, " already exists");
  }
  // sqlite3 compares names case-insensitively: "T" beside "t" is refused.
  if (db->FindEntryIndex(name.Data(), true) >= 0) {
    return ifNotExists || Refuse(db, "there is already another table or index with this name: ", name);
  }
  if (isIndex && !db->FindSchemaEntry(table.Data())) return Refuse(db, "no such table: ", table);
  ZString tail;
  if (!ParenthesisedTail(sql, &tail)) return false;
  // Names are stored bare when they can be, and quoted when sqlite3 would
  // otherwise read them differently.
  ZString text(isTable ? "CREATE TABLE " : (unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX "));
  AppendIdentifier(text, name.Data());
  if (isIndex) {
    text.AppendCStr(" ON ");
    AppendIdentifier(text, table.Data());
  }
  text.Append(tail);
  if (!isTable) return db->CreateIndex(name.Data(), table.Data(), text.Data());
  if (!db->CreateTable(name.Data(), text.Data())) return false;
  // The first AUTOINCREMENT table brings sqlite_sequence, right after its
  // own entries, with the text sqlite3 gives it.
  if (!SqlTextHasAutoincrement(text.Data()) || db->FindSchemaEntry(kSequenceTable)) return true;
  return db->CreateTable(kSequenceTable, "CREATE TABLE sqlite_sequence(name,seq)");
}

bool ExecAlter(ZSQLite* db, const char* sql, const ZSqlToken* tk, int tokenCount, ZSqlCheckSet* checks) {
  if (!Kw(tk, 1, "table") || tk[2].kind != kSqlTokIdent) return false;
  const ZString table = tk[2].text;
  if (Kw(tk, 3, "add")) {
    int32_t c = 4;
    if (Kw(tk, c, "column")) ++c;
    int32_t end = tokenCount - 1;  // the end token
    while (end > c && tk[end - 1].IsOp(";")) --end;
    if (end <= c) return false;
    if (!SqlNewColumnRulesMet(db, table.Data(), sql, tk, c, end)) return false;
    // The column text as typed, as sqlite3 stores it ("DEFAULT -1", not a
    // text rebuilt from tokens).
    ZString def(sql + tk[c].start, tk[end - 1].end - tk[c].start);
    return db->AlterAddColumn(table.Data(), def.Data(), checks);
  }
  if (!Kw(tk, 3, "rename")) return false;
  if (Kw(tk, 4, "to")) {
    if (tk[5].kind != kSqlTokIdent || !AtEnd(tk, 6)) return false;
    const ZString& to = tk[5].text;
    // sqlite3's refusals: its own prefix, and a name any table or index
    // has in any case (the table's own included).
    if (SqlNameEqualsNoCase(ZString(to.Data(), to.Length() < 7 ? to.Length() : 7).Data(), "sqlite_")) {
      return Refuse(db, "object name reserved for internal use: ", to);
    }
    if (db->FindEntryIndex(to.Data(), true) >= 0) {
      return Refuse(db, "there is already another table or index with this name: ", to);
    }
    return db->AlterRenameTable(table.Data(), to.Data());
  }
  int32_t c = 4;
  if (Kw(tk, c, "column")) ++c;
  if (tk[c].kind != kSqlTokIdent || !Kw(tk, c + 1, "to") || tk[c + 2].kind != kSqlTokIdent || !AtEnd(tk, c + 3)) {
    return false;
  }
  // sqlite3 renames only in a schema whose views and triggers all read.
  return SqlViewsResolve(db) && SqlTriggersResolve(db) && db->AlterRenameColumn(table.Data(), tk[c].text.Data(), tk[c + 2].text.Data());
}

// Transaction statements refused for the state they find, in sqlite3's
// words; false when the state allows the statement.
bool TransactionRefused(ZSQLite* db, const ZSqlToken* tk) {
  // (Open savepoints without BEGIN are a transaction to sqlite3.)
  const bool idle = !db->InTransaction() && db->SavepointCount() == 0;
  if (Kw(tk, 0, "begin") && !idle) return !Refuse(db, "cannot start a transaction within a transaction");
  if ((Kw(tk, 0, "commit") || Kw(tk, 0, "end")) && idle) return !Refuse(db, "cannot commit - no transaction is active");
  if (Kw(tk, 0, "rollback") && !Kw(tk, 1, "to") && !Kw(tk, 2, "to") && idle) {
    return !Refuse(db, "cannot rollback - no transaction is active");
  }
  const bool release = Kw(tk, 0, "release");
  const bool rollbackTo = Kw(tk, 0, "rollback") && (Kw(tk, 1, "to") || Kw(tk, 2, "to"));
  if (release || rollbackTo) {
    int32_t c = 1;
    while (Kw(tk, c, "transaction") || Kw(tk, c, "to") || Kw(tk, c, "savepoint")) ++c;
    if (tk[c].kind == kSqlTokIdent && !db->HasSavepoint(tk[c].text.Data())) return !Refuse(db, "no such savepoint: ", tk[c].text);
  }
  if (Kw(tk, 0, "savepoint") && db->SavepointCount() >= kSqlMaxSavepoints) {
    return !Refuse(db, "too many nested savepoints (this engine keeps 32)");
  }
  return false;
}

bool ExecTransaction(ZSQLite* db, const ZSqlToken* tk, bool* handled) {
  *handled = true;
  if (TransactionRefused(db, tk)) return false;
  if (Kw(tk, 0, "begin")) {
    int32_t c = 1;
    const bool exclusive = Kw(tk, c, "exclusive");
    const bool immediate = Kw(tk, c, "immediate");
    if (Kw(tk, c, "deferred") || immediate || exclusive) ++c;
    if (Kw(tk, c, "transaction")) ++c;
    if (!AtEnd(tk, c)) return false;
    return exclusive ? db->BeginExclusiveTransaction() : db->BeginTransaction(immediate);
  }
  if (Kw(tk, 0, "commit") || Kw(tk, 0, "end")) {
    int32_t c = 1;
    if (Kw(tk, c, "transaction")) ++c;
    return AtEnd(tk, c) && db->CommitTransaction();
  }
  if (Kw(tk, 0, "rollback")) {
    int32_t c = 1;
    if (Kw(tk, c, "transaction")) ++c;
    if (Kw(tk, c, "to")) {
      ++c;
      if (Kw(tk, c, "savepoint")) ++c;
      if (tk[c].kind != kSqlTokIdent || !AtEnd(tk, c + 1)) return false;
      return db->RollbackToSavepoint(tk[c].text.Data());
    }
    return AtEnd(tk, c) && db->RollbackTransaction();
  }
  if (Kw(tk, 0, "savepoint")) {
    return tk[1].kind == kSqlTokIdent && AtEnd(tk, 2) && db->Savepoint(tk[1].text.Data());
  }
  if (Kw(tk, 0, "release")) {
    int32_t c = 1;
    if (Kw(tk, c, "savepoint")) ++c;
    return tk[c].kind == kSqlTokIdent && AtEnd(tk, c + 1) && db->ReleaseSavepoint(tk[c].text.Data());
  }
  *handled = false;
  return false;
}

}  // namespace

bool ZSQLiteSQL::Execute(ZSQLite* db, const char* sql, uint64_t* affected) {
  if (affected) *affected = 0;
  if (!db || !sql) return false;
  db->SetLastError(ZString());
  ZSqlScratch* s = nullptr;
  ZSqlScratch::Create(&s);
  if (!s) return false;
  bool ok = false;
  int n = Tokenize(sql, s->tokens, kSqlTokenCapacity);
  if (n >= 2) {
    const ZSqlToken* tk = s->tokens;
    bool handled = false;
    ok = ExecTransaction(db, tk, &handled);
    if (!handled) {
      // A statement that fails changes nothing, as in sqlite3: rows a
      // multi-row change installed before its failing row are taken back.
      // (The image is never written in place and edited pages are shared
      // until written, so keeping them is cheap.)
      // A change takes the file's write lock before it reads anything, as
      // sqlite3 does at a statement's first write.
      if ((Kw(tk, 0, "alter") || Kw(tk, 0, "create") || Kw(tk, 0, "drop") || Kw(tk, 0, "insert") ||
           Kw(tk, 0, "update") || Kw(tk, 0, "delete") || Kw(tk, 0, "replace")) &&
          !db->BeginWrite()) {
        ZSqlScratch::Destroy(&s);
        if (affected) *affected = 0;
        return false;
      }
      ZSqlStateMark before;
      db->MarkState(&before);
      // The statement's CHECK constraints, read once per table it changes
      // and handed down with every change of its rows.
      ZSqlCheckSet checks(db);
      if (Kw(tk, 0, "alter")) {
        ok = ExecAlter(db, sql, tk, n, &checks);
      } else if (Kw(tk, 0, "create")) {
        ok = ExecCreate(db, sql, tk);
      } else if (Kw(tk, 0, "drop")) {
        int32_t c = 2;
        bool ifExists = false;
        if (Kw(tk, c, "if") && Kw(tk, c + 1, "exists")) {
          ifExists = true;
          c += 2;
        }
        if (Kw(tk, 1, "table") && tk[c].kind == kSqlTokIdent && AtEnd(tk, c + 1)) {
          const ZSqlSchemaEntry* e = db->FindSchemaEntry(tk[c].text.Data());
          const bool autoincrement = e && SqlTextHasAutoincrement(e->sql.Data());
          const ZString dropped = e ? e->name : tk[c].text;
          ok = e ? db->DropTable(tk[c].text.Data()) && DropSequenceRow(db, dropped, autoincrement)
                 : (ifExists || Refuse(db, "no such table: ", tk[c].text));
        }
      } else if (Kw(tk, 0, "insert") && Kw(tk, 1, "into")) {
        ok = ExecInsert(db, sql, s, &checks, affected);
      } else if (Kw(tk, 0, "update")) {
        ok = ExecUpdate(db, sql, s, &checks, affected);
      } else if (Kw(tk, 0, "delete")) {
        ok = ExecDelete(db, sql, s, affected);
      }
      if (!ok) db->RestoreState(before);
      if (!ok && Kw(tk, 0, "insert") && Kw(tk, 1, "into")) SqlNoteUnappliedConflictClause(db, tk[2].text);
      if (!ok && Kw(tk, 0, "update")) SqlNoteUnappliedConflictClause(db, tk[1].text);
    }
    if (!ok && affected) *affected = 0;
    if (!ok && db->LastError().IsEmpty()) {
      // The steps above that know why have said so; here the statement's
      // form is outside what the engine runs.
      ZSQLiteSQL::RefuseNear(db, sql, tk, 0, "statement not supported by this engine");
    }
  } else if (n < 0) {
    db->SetLastError(ZSQLiteSQL::UnreadableText(sql, "statement"));
  } else {
    db->SetLastError("empty statement");
  }
  ZSqlScratch::Destroy(&s);
  return ok;
}

}  // namespace zulvar
