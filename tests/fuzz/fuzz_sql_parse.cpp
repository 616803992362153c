// Fuzz target: the SQL tokenizer, the readers of stored CREATE texts, the
// SELECT parser and the statement and query entries on a small in-memory
// database. Statements are bounded by the
// tokenizer's capacity, so every input runs in bounded time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ZClasses/SQLite/Storage/ZSQLite.h"
#include "ZClasses/SQLite/Storage/ZSqlColumnMentions.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "ZClasses/SQLite/Storage/ZSqlVirtualTable.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"

using namespace zulvar;

namespace {

bool Ignore(int64_t, const ZSqlValue*, int32_t, void*) { return true; }

// The mentions a rename reads in a valid text are in order inside it, and
// the text rewritten names the new name exactly where it named the old.
void CheckMentions(const char* sql, bool index) {
  static ZSqlMentions* m = new ZSqlMentions;
  static ZSqlMentions* again = new ZSqlMentions;
  ZString why;
  auto read = [&](const char* text, const char* column, ZSqlMentions* out) {
    return index ? SqlIndexColumnMentions(text, column, out, &why) : SqlTableColumnMentions(text, "t", column, out, &why);
  };
  if (!(index ? CheckIndexText(sql, &why) : CheckTableText(sql, &why))) return;
  if (!read(sql, "zz", again) || again->count != 0 || !read(sql, "a", m)) return;
  const int32_t n = static_cast<int32_t>(strlen(sql));
  for (int32_t i = 0; i < m->count; i++)
    if (m->start[i] >= m->end[i] || m->end[i] > n || (i > 0 && m->start[i] < m->end[i - 1])) __builtin_trap();
  const ZString renamed = SqlRenameMentions(sql, *m, "zz");
  if (!(index ? CheckIndexText(renamed.Data(), &why) : CheckTableText(renamed.Data(), &why))) return;
  if (read(renamed.Data(), "zz", again) && again->count != m->count) __builtin_trap();
}

ZSQLite* Fixture() {
  ZSQLite* db = new ZSQLite();
  uint64_t n = 0;
  ZSQLiteSQL::Execute(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL, g INT)", &n);
  ZSQLiteSQL::Execute(db, "CREATE TABLE u(k INT, v TEXT COLLATE NOCASE)", &n);
  ZSQLiteSQL::Execute(db, "CREATE INDEX ta ON t(a)", &n);
  ZSQLiteSQL::Execute(db,
                      "INSERT INTO t VALUES (1,'x',1.5,1),(2,'y',NULL,1),(3,NULL,2.5,2),(4,'it''s',-1.0,NULL)", &n);
  ZSQLiteSQL::Execute(db, "INSERT INTO u VALUES (1,'p'),(2,'q'),(NULL,'r')", &n);
  // Constraint groups whose COLLATE decides which keys are equal.
  ZSQLiteSQL::Execute(db, "CREATE TABLE c(a TEXT, b, UNIQUE(a COLLATE NOCASE), PRIMARY KEY(b COLLATE RTRIM DESC))", &n);
  ZSQLiteSQL::Execute(db, "INSERT INTO c VALUES ('x','p'),('Y','q ')", &n);
  // Names holding a dot, one of them spelling the table and a column.
  ZSQLiteSQL::Execute(db, "CREATE TABLE d(a TEXT, \"d.a\" TEXT, \"x.y\" INT)", &n);
  ZSQLiteSQL::Execute(db, "INSERT INTO d VALUES ('a','d.a',1),('b',NULL,2)", &n);
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string sql(reinterpret_cast<const char*>(data), size);
  sql = sql.c_str();  // stop at the first NUL, as the entries do

  ZSqlScratch* s = nullptr;
  ZSqlScratch::Create(&s);
  int n = ZSQLiteSQL::Tokenize(sql.c_str(), s->tokens, kSqlTokenCapacity);
  if (n >= 2) {
    ZString text;
    ZSQLiteSQL::TokensToText(&text, s->tokens, 0, n);
    // Rebuilt text (a subquery run as a statement of its own) reads back
    // as the same names, whatever quotes they needed.
    ZSqlScratch* again = nullptr;
    ZSqlScratch::Create(&again);
    if (again != nullptr && ZSQLiteSQL::Tokenize(text.Data(), again->tokens, kSqlTokenCapacity) == n) {
      for (int i = 0; i < n; i++) {
        const ZSqlToken& a = s->tokens[i];
        const ZSqlToken& b = again->tokens[i];
        if (a.kind == kSqlTokIdent && (b.kind != kSqlTokIdent || a.text.Length() != b.text.Length() || a.text.Compare(b.text.Data()) != 0)) __builtin_trap();
      }
    } else if (again != nullptr) {
      __builtin_trap();
    }
    ZSqlScratch::Destroy(&again);
    ZSqlQuery* q = ZSqlQuery::New();
    ZSQLiteSQL::ParseSelect(q, s->tokens, n, nullptr);
    ZSqlQuery::Free(q);
  }
  ZSqlScratch::Destroy(&s);

  // The input as a stored text: every reader of schema texts.
  static ZSqlTableDef* def = new ZSqlTableDef;
  ParseTableDef(sql.c_str(), def);
  ZString columns[8];
  ParseIndexColumns(sql.c_str(), columns, 8);
  bool unique = false, desc[8];
  int8_t collation[8];
  IndexTextIsBuildable(sql.c_str(), &unique, desc, collation, 8);
  IndexFirstItemIsColumn(sql.c_str());
  IndexFirstKeyCollation(sql.c_str());
  ZSqlValue value;
  ColumnDefault(sql.c_str(), value);
  ZString why;
  CheckTableText(sql.c_str(), &why);
  CheckIndexText(sql.c_str(), &why);
  CheckColumnText(sql.c_str(), &why);
  CheckMentions(sql.c_str(), false);
  CheckMentions(sql.c_str(), true);
  const ZString carriers[2] = {ZString("t"), ZString("v")};
  SqlObjectColumnUse(sql.c_str(), false, "", "a", carriers, 2);
  SqlObjectColumnUse(sql.c_str(), true, "t", "a", carriers, 2);
  static ZSqlShadowTables* shadows = new ZSqlShadowTables;
  SqlVirtualTableShadows(sql.c_str(), "t", shadows, &why);

  // The engine: queries on a fixed fixture, changes on a fresh copy.
  static ZSQLite* fixture = Fixture();
  ZSQLiteSQL::Query(fixture, sql.c_str(), Ignore, nullptr);
  ZString names[8];
  ZSQLiteSQL::ResultColumnNames(fixture, sql.c_str(), names, 8);
  ZSQLite* db = Fixture();
  uint64_t affected = 0;
  ZSQLiteSQL::Execute(db, sql.c_str(), &affected);
  delete db;
  return 0;
}
