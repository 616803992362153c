// The SQL layer of the SQLite file engine.
//
// Execute runs statements that change the database (transactions, CREATE,
// DROP, ALTER, INSERT, UPDATE, DELETE); Query runs SELECT and WITH ... SELECT
// and hands rows to a callback. Both return success or failure; a failure
// leaves in the state's last error what was refused and why. The grammar is a subset
// of SQL; anything outside it fails the statement.
#pragma once

#include <cstdint>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/SQLite/Sql/ZSqlQuery.h"
#include "ZClasses/SQLite/Sql/ZSqlSelectRun.h"
#include "ZClasses/SQLite/Sql/ZSqlToken.h"
#include "ZClasses/SQLite/Storage/ZSqlValue.h"

namespace zulvar {

class ZSQLite;

class ZSQLiteSQL {
 public:
  // --- tokens
  // Tokenizes a NUL-terminated statement into tokens (capacity + 7 slots);
  // returns the count including the end token (1 for an empty text), or -1 on
  // a lexical error or when more than capacity - 1 tokens would be needed.
  static int Tokenize(const char* sql, ZSqlToken* tokens, int capacity);
  // Why a text Tokenize refused could not be read, for the user: `what`
  // ("statement", "query") and the operator it does not read when that is
  // what stopped it, else the general reasons.
  static ZString UnreadableText(const char* sql, const char* what);
  // True for an identifier token spelling keyword, ASCII case ignored.
  static bool TokenIs(const ZSqlToken* token, const char* keyword);
  // One of the 20 words that end a select item or a table reference.
  static bool IsReservedWord(const ZSqlToken* token);
  // Rebuilds SQL text from tokens start .. end - 1 (stopping at an end token).
  static void TokensToText(ZString* out, const ZSqlToken* tokens, int start, int end);

  // --- statements
  // Runs one non-query statement. affected (may be null) is set to 0 first,
  // then to the rows inserted, updated or deleted when the statement succeeds.
  static bool Execute(ZSQLite* db, const char* sql, uint64_t* affected);
  // The column names of a CREATE TABLE text; -1 when it has no "(" outside
  // quotes. rowidColumn (may be null) receives the INTEGER PRIMARY KEY column.
  // With db, a text of its schema is read from its parsed definitions.
  static int32_t ParseTableColumns(const char* create, ZString* names, int32_t max, int32_t* rowidColumn,
                                   const ZSQLite* db = nullptr);
  // One constant at the cursor: [-|+] integer or real, a string, or NULL.
  static bool ParseLiteral(const ZSqlToken* tokens, int32_t* cursor, ZSqlValue* out);

  // --- SELECT
  static bool ParseSelect(ZSqlQuery* query, const ZSqlToken* tokens, int tokenCount, ZSQLite* db);
  static bool ParseWindowSpec(ZSqlQuery* query, const ZSqlToken* tokens, ZSqlWindowSpec* window);
  static bool ParseColumnRef(const ZSqlToken* tokens, ZSqlQuery* query, ZSqlColumnRef* out);
  static int32_t ParseIndexKeyColumns(const char* createIndex, ZString* names, int32_t max);
  static bool ParseWhere(ZSqlQuery* query, const ZSqlToken* tokens, ZSQLite* db);
  // [COLLATE name] at the cursor: *collation receives its kCollate* value
  // (left alone without one). Only the built-in collations exist here; any
  // other fails with query->error "no such collation sequence: name".
  static bool ParseCollate(ZSqlQuery* query, const ZSqlToken* tokens, int8_t* collation);

  // --- queries
  // Runs a SELECT or WITH ... SELECT; rows go to callback. Rows already
  // delivered stay delivered when a later step fails.
  static bool Query(ZSQLite* db, const char* sql, ZSqlRowCallback callback, void* context);
  // Sets the state's last error to `what` followed by where the parser stopped:
  // ' near "token"' (the token as written in sql) or " at the end of the
  // statement".
  static void RefuseNear(ZSQLite* db, const char* sql, const ZSqlToken* tokens, int32_t at, const char* what);
  static int32_t DeriveCteColumns(ZSQLite* db, const ZSqlToken* tokens, int start, int end, ZString* names,
                                  int32_t max);
  // The names sqlite3 would give the result columns of a query: an alias, a
  // column's own name, or the item's text. Returns the count, -1 on failure.
  static int32_t ResultColumnNames(ZSQLite* db, const char* sql, ZString* names, int32_t max);

  // --- running a parsed SELECT
  static bool RunSelect(const ZSqlQuery& query, ZSQLite* db, ZSqlRowCallback callback, void* context);
  static int32_t ResolveColumn(const ZSqlSelectRun* run, const ZSqlColumnRef& name);
  static void ColumnValue(const ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count,
                          int32_t position, ZSqlValue* out);
  static bool ScanSources(ZSqlSelectRun* run);
  static bool OnRow(int64_t rowid, const ZSqlValue* values, int32_t count, void* run);

  // --- row tests
  static bool EvalCondition(const ZSqlSelectRun* run, int32_t index, int64_t rowid, const ZSqlValue* values,
                            int32_t count);
  static bool MatchWhere(const ZSqlSelectRun* run, int64_t rowid, const ZSqlValue* values, int32_t count);
  // Copies the WHERE clause of a query into a run, resolving each column with
  // resolve(run, name) -> position or -1. False when a column is not found.
  static bool ResolveWhere(ZSqlSelectRun* run, const ZSqlQuery& query,
                           int32_t (*resolve)(const ZSqlSelectRun*, const ZSqlColumnRef&));
  // The aggregate of one output column over rows perm[start] .. perm[end - 1];
  // MIN, MAX and DISTINCT compare texts under collation.
  static bool AggregateRange(ZSqlValue* out, const ZSqlValue* matrix, const int64_t* perm, int64_t start,
                             int64_t end, int32_t width, int32_t column, int32_t kind, bool countStar,
                             bool distinct, int8_t collation = 0);
};

// Numeric view of a value: REAL as is, INTEGER converted, anything else
// through ZSqlValue::ToInt64 (0 for TEXT, BLOB and NULL). Inline: the
// group hash reads every numeric key through it.
inline double SqlValueToDouble(const ZSqlValue* v) {
  if (!v) return 0;
  if (v->type == kSqlReal) return v->real;
  if (v->type == kSqlInteger) return static_cast<double>(v->integer);
  return static_cast<double>(v->ToInt64());
}

}  // namespace zulvar
