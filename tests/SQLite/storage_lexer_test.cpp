// The one SQL lexer: its tokens in each mode, and its readings of stored
// texts checked against sqlite3's own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"
#include "storage_test_util.h"

using namespace zulvar;
using namespace storage_test;

namespace {

// Every token as kind:text ("W:a N:\"b\" !reason@offset"), comments shown.
std::string Render(ZSqlLexMode mode, const char* text) {
  // Offsets below are byte positions in text, so a two-byte UTF-8 letter counts as two.
  const int32_t n = static_cast<int32_t>(std::strlen(text));
  std::string out;
  ZSqlLexToken t;
  // Each call starts where the previous token ended, and the loop has no condition of its own: it
  // leaves through the End or Bad return. A token that ended where it began would therefore hang
  // the test.
  for (SqlLex(text, n, 0, mode, &t);; SqlLex(text, n, t.end, mode, &t)) {
    if (!out.empty()) out += ' ';
    if (t.kind == kSqlLexEnd) return out + "E";
    // A bad token ends the rendering, so an expected string stops at its "!" and nothing after the
    // failure is compared. A null reason is turned into an empty one because appending a null
    // pointer to a std::string is undefined.
    if (t.kind == kSqlLexBad) {
      return out + "!" + (t.error ? t.error : "") + "@" + std::to_string(t.start);
    }
    // The numeric value of the kind indexes this string, so its letters must stay in the order of
    // the enum. A kind inserted in the middle would mislabel those after it.
    static const char kKinds[] = "EWNSB#OC!";
    out += kKinds[t.kind];
    out += ':';
    // The token is copied raw, quotes included, so the tables check where tokens start and stop.
    // What the quotes stand for is checked by the next test.
    out.append(text + t.start, static_cast<size_t>(t.end - t.start));
  }
}

// Similar texts are repeated across modes to show where the readings part. "1e" is a number and
// then a word to the statement layer, but a malformed number at 0 to the grammar.
TEST(StorageLexer, TokensOfEachMode) {
  const auto S = ZSqlLexMode::kStatement;
  const auto L = ZSqlLexMode::kSchema;
  const auto G = ZSqlLexMode::kGrammar;
  // The number after "@" is worked out by hand. In the second case, tokens of 7, 6, 5, 6 and 5
  // bytes with four blanks between them make 33, which is the second "]": the bracketed name has
  // already ended at the first one.
  const struct {
    ZSqlLexMode mode;
    const char* text;
    const char* tokens;
  } cases[] = {
      // The statement layer: no comments, no hexadecimal, no blobs, few
      // operators; a doubled quote inside a name is one of its quotes, but
      // inside [..].
      {S, "SELECT a,b_1 FROM t;", "W:SELECT W:a O:, W:b_1 W:FROM W:t O:; E"},
      {S, "'it''s' \"a\"\"b\" [x y] `z``w` [a\"\"]]", "S:'it''s' N:\"a\"\"b\" N:[x y] N:`z``w` N:[a\"\"] !an unexpected character@33"},
      {S, "1e5 1e 1.e+3 .5 1. 0x10 9223372036854775808",
       "#:1e5 #:1 W:e #:1.e+3 #:.5 #:1. #:0 W:x10 #:9223372036854775808 E"},
      {S, "a<=b<>c>=d==e!=f<g>h=i%j", "W:a O:<= W:b O:<> W:c O:>= W:d O:== W:e O:!= W:f O:< W:g O:> W:h O:= W:i O:% W:j E"},
      {S, "x'0A' -- c /* d */", "W:x S:'0A' O:- O:- W:c O:/ O:* W:d O:* O:/ E"},
      {S, "a || b", "W:a !an unexpected character@2"},
      {S, "a ! b", "W:a !an unexpected character@2"},
      {S, "\xC3\xA9", "!an unexpected character@0"},
      {S, "$a", "!an unexpected character@0"},
      {S, "a\fb", "W:a !an unexpected character@1"},
      {S, "'open", "!an unclosed quote@0"},
      {S, "[open", "!an unclosed quote@0"},
      // Stored texts: never failing, comments read, doubled quotes kept in
      // one token, words of any bytes >= 0x80, digits may lead a word.
      {L, "a -- c, d\n b /* ( ' */ c /* open", "W:a C:-- c, d W:b C:/* ( ' */ W:c C:/* open E"},
      {L, "\"a\"\"b\" [a\"\"b] 'it''s' `x`", "N:\"a\"\"b\" N:[a\"\"b] S:'it''s' N:`x` E"},
      {L, "1.5e3 \xC3\xA9$x x'0a'", "W:1 O:. W:5e3 W:\xC3\xA9 O:$ W:x W:x S:'0a' E"},
      {L, "[a]] 'open \"x", "N:[a] O:] S:'open \"x E"},
      {L, "\"a\"\"", "N:\"a\"\" E"},
      // sqlite3's tokens.
      {G, "x'0aFF' X'' a$b \xC3\xA9t _1", "B:x'0aFF' B:X'' W:a$b W:\xC3\xA9t W:_1 E"},
      {G, "0x1F 1e+5 .5 1. 9223372036854775808", "#:0x1F #:1e+5 #:.5 #:1. #:9223372036854775808 E"},
      {G, "|| << >> -> <> != == <= >= ~ & |", "O:|| O:<< O:>> O:-> O:<> O:!= O:== O:<= O:>= O:~ O:& O:| E"},
      {G, "\"a\"\"b\" [a\"\"b] 'it''s'", "N:\"a\"\"b\" N:[a\"\"b] S:'it''s' E"},
      {G, "\fa -- x\n/* y", "W:a C:-- x C:/* y E"},
      {G, "a\v", "W:a !an unexpected character@1"},
      {G, "x'0'", "!a malformed blob literal@0"},
      {G, "x'zz'", "!a malformed blob literal@0"},
      {G, "0x", "!a malformed number@0"},
      {G, "1e", "!a malformed number@0"},
      {G, "12abc", "!a malformed number@0"},
      {G, "3$", "!a malformed number@0"},
      {G, "a ?1", "W:a !a parameter in a schema text@2"},
      {G, ":n", "!a parameter in a schema text@0"},
      {G, "@p", "!a parameter in a schema text@0"},
      {G, "#", "!a parameter in a schema text@0"},
      {G, "a ^ b", "W:a !an unexpected character@2"},
      {G, "'open", "!an unclosed quote@0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.mode, c.text), c.tokens) << c.text;
}

// Undoubling depends on the quote: "a""b" loses a quote mark while [a""b] keeps both. In the
// schema case "a"" the last two marks are read as a pair, so the name is a" and was never closed.
TEST(StorageLexer, TextUndoesQuotesAsEachModeReadsThem) {
  const struct {
    ZSqlLexMode mode;
    const char* token;
    const char* text;
  } cases[] = {
      {ZSqlLexMode::kStatement, "'it''s'", "it's"},
      {ZSqlLexMode::kStatement, "\"a b\"", "a b"},
      {ZSqlLexMode::kStatement, "\"a\"\"b\"", "a\"b"},
      {ZSqlLexMode::kStatement, "`a``b`", "a`b"},
      {ZSqlLexMode::kStatement, "[a\"\"b]", "a\"\"b"},
      {ZSqlLexMode::kGrammar, "\"a\"\"b\"", "a\"b"},
      {ZSqlLexMode::kGrammar, "`a``b`", "a`b"},
      {ZSqlLexMode::kGrammar, "[a\"\"b]", "a\"\"b"},
      {ZSqlLexMode::kSchema, "'s''t'", "s't"},
      {ZSqlLexMode::kSchema, "\"open", "open"},
      {ZSqlLexMode::kSchema, "\"a\"\"", "a\""},
      {ZSqlLexMode::kSchema, "\"\"", ""},
  };
  for (const auto& c : cases) {
    ZSqlLexToken t;
    // Each row is one whole token, so a single call from offset 0 is enough. The mode given here
    // must be given to SqlLexText as well.
    SqlLex(c.token, static_cast<int32_t>(std::strlen(c.token)), 0, c.mode, &t);
    ZString text = SqlLexText(c.token, t, c.mode);
    // The empty name "" must come back as an empty string and not as null, which this check tells
    // apart before the text is compared.
    ASSERT_FALSE(text.IsNull()) << c.token;
    EXPECT_STREQ(text.Data(), c.text) << c.token;
  }
}

TEST(StorageLexer, CommentsBecomeBlanksOfTheSameLength) {
  const struct {
    const char* text;
    const char* blanked;  // null: no comment
  } cases[] = {
      {"a -- b\nc", "a     \nc"},
      {"a /* b\n */c", "a         c"},
      {"'--' \"/*\" [--] x /* open", "'--' \"/*\" [--] x        "},
      {"'it''s -- no' b", nullptr},
      {"a - - b / * c", nullptr},
  };
  for (const auto& c : cases) {
    // The filler shows that a text without comments leaves the output untouched, besides returning
    // false. The rows with null expect it back.
    ZString out("unchanged");
    EXPECT_EQ(SqlBlankComments(c.text, &out), c.blanked != nullptr) << c.text;
    EXPECT_STREQ(out.Data(), c.blanked ? c.blanked : "unchanged") << c.text;
  }
}

// Texts whose fate turns on one token: the grammar check (through the
// lexer) accepts exactly what sqlite3 accepts.
TEST(StorageLexer, GrammarCheckAcceptsWhatSqlite3Accepts) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  const char* const texts[] = {
      "CREATE TABLE t(a DEFAULT x'0a')",
      "CREATE TABLE t(a DEFAULT x'0')",
      "CREATE TABLE t(a DEFAULT x'0g')",
      "CREATE TABLE t(a DEFAULT 0x1F)",
      "CREATE TABLE t(a DEFAULT 0x)",
      "CREATE TABLE t(a DEFAULT 1e)",
      "CREATE TABLE t(a DEFAULT 1e-3)",
      "CREATE TABLE t(a DEFAULT .5)",
      "CREATE TABLE t(a DEFAULT 12abc)",
      "CREATE TABLE t(a DEFAULT 'it''s')",
      "CREATE TABLE t(a DEFAULT 'open)",
      "CREATE TABLE t(a$b INT, \"c\"\"d\" TEXT, [e\"f] REAL, `g``h`, \xC3\xA9 INT)",
      "CREATE TABLE t(a INT CHECK (a || 'x' <> 'y'))",
      "CREATE TABLE t(a INT CHECK (a >> 1 < 4))",
      "CREATE TABLE t(a INT CHECK (a ^ 1))",
      "CREATE TABLE t(a INT CHECK (a = ?))",
      "CREATE TABLE t(a INT CHECK (a = :x))",
      "CREATE TABLE t(a INT, -- it's (a comment\n b) /* trailing",
      "CREATE TABLE t(a\f INT)",
      "CREATE TABLE t(a INT\v)",
      "CREATE TABLE t(a INT) -- done",
      "CREATE TABLE t(a INT /* open",
  };
  int n = 0;
  for (const char* text : texts) {
    // The texts all create a table named t, so each needs a database of its own. In a shared one
    // the second would be refused as a duplicate, whatever its tokens.
    std::string db = dir.File("g" + std::to_string(n++) + ".db");
    int status = 0;
    // Where a text ends in an open comment, such as "-- done", the added semicolon falls inside
    // the comment and the statement ends with the input instead.
    std::string out = Sqlite(db, std::string(text) + ";\n", &status);
    ZString why;
    // A successful CREATE TABLE prints nothing, so output counts as a refusal even with status 0.
    // The comparison works both ways: accepting too much fails as well as accepting too little.
    EXPECT_EQ(CheckTableText(text, &why), status == 0 && out.empty()) << text << "\nsqlite3: " << out
                                                                      << "\nours: " << why.Data();
  }
}

// Two digits make one byte, so "C3A9" gives the two bytes of one UTF-8 letter. A lone last digit
// is ignored, and std::stoi throws if a pair does not start with a hexadecimal digit.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A random CREATE TABLE text with comments, every way of quoting a name,
// literals of every kind and constraints.
std::string RandomTable(std::mt19937& rng, int index) {
  // Each call draws from the one shared generator, so adding a value to a list or a call to the
  // code can change the tables made after it.
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  // The plain blank is listed three times to make it likelier, 3 in 9. The comments hold quotes,
  // commas and open parentheses, which would mislead a reader that counted them. The "--" one ends
  // in a newline, or it would swallow what follows.
  auto blank = [&]() {
    return pick({" ", " ", " ", "\n  ", "\t", " /* a, b ( ' \" */ ", " -- it's, (\n", " /**/ ", "\r\n"});
  };
  // These names carry what a careless reader would split on: parentheses, a comma, comment
  // openers, a keyword and doubled quotes, besides the empty name.
  const std::vector<std::string> names = {
      "a", "b_1", "Col", "x$y", "\xC3\xA9t\xC3\xA9", "\"a b\"", "\"q\"\"r\"", "\"select\"", "\"x(y\"", "\",\"",
      "\"--z\"", "\"/*w*/\"", "[n m]", "[p\"q]", "[(p)]", "`t``u`", "`k`", "'s t'", "'s''q'", "\"\"", "_"};
  const std::vector<std::string> types = {"", "", "INTEGER", "INT", "TEXT", "REAL", "BLOB", "VARCHAR(10)",
                                          "DECIMAL(10, 2)", "unsigned big int", "NUMERIC", "int8"};
  const std::vector<std::string> literals = {
      "1", "-1", "+7", "0x1F", "1.5", ".5", "1.", "1e3", "-2.5E-2", "9223372036854775808", "'txt'", "'it''s'",
      "''", "x'00ff'", "X''", "NULL", "TRUE", "CURRENT_DATE", "(5)", "('p')", "'--'", "'/*'"};
  std::vector<std::string> used;
  std::string body;
  const int columns = 1 + static_cast<int>(rng() % 5);
  for (int c = 0; c < columns; c++) {
    std::string name;
    // With 21 names and at most four taken, 50 tries practically always find a free one. The limit
    // only bounds the loop.
    for (int tries = 0; tries < 50; tries++) {
      name = pick(names);
      bool dup = false;
      for (const std::string& u : used) dup = dup || u == name;
      if (!dup) break;
    }
    // The loop may also have run out with a taken name, so the name is tested again and the column
    // dropped if need be. The first column can't be dropped, since nothing is taken yet, so
    // used[0] exists below.
    bool dup = false;
    for (const std::string& u : used) dup = dup || u == name;
    if (dup) continue;
    used.push_back(name);
    // The comma is written before a column and not after it, so a dropped column leaves no stray
    // comma.
    if (!body.empty()) body += "," + blank();
    body += name;
    std::string type = pick(types);
    if (!type.empty()) body += blank() + type;
    const int constraints = static_cast<int>(rng() % 3);
    // Up to two constraints are added with no care for whether they agree. A combination sqlite3
    // refuses is simply not compared later. The CHECK holds a ")" inside a string, which must not
    // end it.
    for (int k = 0; k < constraints; k++) {
      body += blank() + pick({"NOT NULL", "UNIQUE", "DEFAULT " + pick(literals), "CHECK (" + name + " <> ')')",
                              "COLLATE NOCASE", "CONSTRAINT " + pick(names) + " NOT NULL", "NULL"});
    }
  }
  if (rng() % 4 == 0) body += "," + blank() + "UNIQUE (" + used[0] + ")";
  // The prefix carries the opening quote and the matching close is added after the index: "[t"
  // with index 7 gives [t7]. The index keeps the names distinct within one database.
  std::string table = pick({"t", "\"t", "[t", "`t"});
  const char close = table[0] == '"' ? '"' : table[0] == '[' ? ']' : table[0] == '`' ? '`' : 0;
  table = table + std::to_string(index) + (close ? std::string(1, close) : "");
  // The trailing "--" comment ends in a newline so that the semicolon the caller adds still ends
  // the statement.
  return "CREATE" + blank() + "TABLE" + blank() + table + blank() + "(" + blank() + body + blank() + ")" +
         pick({"", "", " -- end\n", " /* end */"});
}

// Seeded random tables, made by sqlite3: the stored text read by the
// schema text reader gives sqlite3's columns, names, types and NOT NULLs.
TEST(StorageLexer, RandomTableTextsReadAsSqlite3ReadsThem) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string db = dir.File("random.db");
  std::mt19937 rng(20261217);
  std::string script = "BEGIN;\n";  // a refused text fails alone; the rest commit
  for (int i = 0; i < 300; i++) script += RandomTable(rng, i) + ";\n";
  script += "COMMIT;\n";
  std::string made = Sqlite(db, script);  // texts sqlite3 refuses (say, WITHOUT ROWID without a key) are left out
  // One line is printed per column. Texts, names and types travel as hex because they may hold
  // newlines or "|", which would break the splitting below; table names are just t and digits and
  // need none.
  std::string out = Sqlite(db,
                           "SELECT 'R|' || m.name || '|' || hex(m.sql) || '|' || p.cid || '|' || hex(p.name) || '|' ||"
                           " hex(p.type) || '|' || p.\"notnull\" FROM sqlite_master m JOIN pragma_table_info(m.name) p"
                           " WHERE m.type = 'table' ORDER BY m.name, p.cid;\n");
  struct Column {
    std::string name, type;
    bool notNull;
  };
  struct Table {
    std::string name, sql;
    std::vector<Column> columns;
  };
  std::vector<Table> tables;
  size_t at = 0;
  while (at < out.size()) {
    size_t eol = out.find('\n', at);
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(at, eol - at);
    at = eol + 1;
    if (line.rfind("R|", 0) != 0) continue;
    std::vector<std::string> f;
    // Starting at 2 skips the "R|" mark. The last field has no bar after it, so it is stored
    // before the loop breaks, giving six fields: table, text, column number, name, type and NOT
    // NULL.
    size_t p = 2;
    for (;;) {
      size_t bar = line.find('|', p);
      f.push_back(line.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
      if (bar == std::string::npos) break;
      p = bar + 1;
    }
    ASSERT_EQ(f.size(), 6u) << line;
    // The query sorts by table name and then column number, so a table's lines are adjacent.
    // Comparing with the last table is enough to tell when a new one starts, and columns arrive in
    // their order.
    if (tables.empty() || tables.back().name != f[0]) tables.push_back({f[0], Unhex(f[1]), {}});
    tables.back().columns.push_back({Unhex(f[3]), Unhex(f[4]), f[5] == "1"});
  }
  // Since refused texts are left out, this floor of more than 200 out of 300 keeps the test from
  // passing with little or nothing compared. On failure it shows the start of what sqlite3 said.
  ASSERT_GT(tables.size(), 200u) << made.substr(0, 3000);
  for (const Table& t : tables) {
    auto def = std::make_unique<ZSqlTableDef>();
    ASSERT_TRUE(ParseTableDef(t.sql.c_str(), def.get())) << t.sql;
    // This must stop the test on a mismatch, because the loop below indexes sqlite3's columns by
    // the count our reader found.
    ASSERT_EQ(def->columnCount, static_cast<int32_t>(t.columns.size())) << t.sql;
    for (int32_t c = 0; c < def->columnCount; c++) {
      const ZSqlColumnDef& cd = def->columns[c];
      EXPECT_EQ(std::string(cd.name.Data()), t.columns[c].name) << t.sql;
      EXPECT_EQ(std::string(cd.type.Data()), t.columns[c].type) << t.sql;
      EXPECT_EQ(cd.notNull, t.columns[c].notNull) << t.sql;
    }
  }
}

}  // namespace

// Names the stored-text reader once misread: empty quoted names, doubled
// quotes inside a name, a "(" inside a quoted index name and an index list
// over several lines. Each change lands as sqlite3's does.
TEST(StorageLexer, QuotedNamesInStoredTextsWorkAsInSqlite3) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  ZTEST_REQUIRE_PROGRAM("sqldiff");
  TempDir dir;
  // The same changes go to ours through ZSQLite and to theirs through sqlite3, and the two files
  // are then compared.
  std::string ours = dir.File("ours.db"), theirs = dir.File("theirs.db"), base = dir.File("base.db");
  ASSERT_TRUE(MakeWithSqlite3(base,
                              "CREATE TABLE t('' INT, \"q\"\"r\" INT, 's''t' TEXT);\n"
                              "CREATE TABLE w(\"\" INT, b);\n"
                              "CREATE TABLE u(k, x);\n"
                              "CREATE INDEX \"x(y\" ON u(k\n, x);\n"
                              "CREATE UNIQUE INDEX j ON t(\"q\"\"r\");\n",
                              {ours, theirs}));
  // The quoted numbers also test the column types: '7' becomes the integer 7 only if the column
  // "q""r" is read as INT. In u the rows (1, 2) and (2, 3) end as the single row (1, 5), so the
  // index over two lines has to follow an insert, an update and a delete.
  const char* const changes[] = {
      "INSERT INTO t VALUES ('1', '7', 's')",
      "INSERT INTO w VALUES ('1', 2)",
      "INSERT INTO u VALUES (1, 2)",
      "INSERT INTO u VALUES (2, 3)",
      "UPDATE u SET x = 5 WHERE k = 1",
      "DELETE FROM u WHERE k = 2",
  };
  std::string sql;
  {
    ZSQLite db;
    ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
    for (const char* change : changes) {
      ASSERT_TRUE(ZSQLiteSQL::Execute(&db, change, nullptr)) << change << ": " << db.LastError().Data();
      // The script for sqlite3 is built from the statements as they succeed, so both sides run the
      // same ones in the same order.
      sql += std::string(change) + ";\n";
    }
    // The changes have to be in the file before the comparison, which reads it by path after this
    // database has gone out of scope.
    ASSERT_TRUE(db.SaveTo(ours.c_str())) << db.LastError().Data();
  }
  Sqlite(theirs, sql);
  EXPECT_TRUE(SameAsSqlite3(ours, theirs));
  // The doubled-quote column keeps its UNIQUE index.
  ZSQLite db;
  // Opening the saved file again makes the check below rest on the stored index text and not on
  // what the first connection had in memory.
  ASSERT_TRUE(db.Open(ours.c_str())) << db.LastError().Data();
  // The first insert put 7 in this column, so index j must refuse a second 7 although the other
  // values differ.
  EXPECT_FALSE(ZSQLiteSQL::Execute(&db, "INSERT INTO t VALUES (2, 7, 'dup')", nullptr));
}

// Other readers of stored texts that lex through the lexer: an index's
// column for a lookup, AUTOINCREMENT, the column list a RENAME keeps, the
// index texts RENAME COLUMN rewrites and the text CREATE stores.
TEST(StorageLexer, QuotesAndCommentsInStoredTextsDoNotMisleadTheEngine) {
  ZTEST_REQUIRE_PROGRAM("sqlite3");
  TempDir dir;
  std::string path = dir.File("m.db");
  // In t the rows are (1, 10, 5, 2) and (2, 20, 2, 6) for b, c, a and "a b". The values are chosen
  // so that using the wrong index gives a wrong answer: a = 2 is the second row, but looking 2 up
  // through k finds the first.
  ASSERT_TRUE(MakeWithSqlite3(path,
                              "CREATE TABLE t(b INT, c INT, a INT, \"a b\" INT);\n"
                              "INSERT INTO t VALUES (1, 10, 5, 2), (2, 20, 2, 6);\n"
                              "CREATE INDEX \"x(b\" ON t(c);\n"
                              "CREATE INDEX k ON t([a b]);\n"
                              "CREATE TABLE s(id INTEGER PRIMARY KEY /* AUTOINCREMENT */, v);\n"
                              "CREATE TABLE r /* ( */ (z);\n"
                              "INSERT INTO r VALUES (1);\n"
                              "CREATE TABLE u(k, x);\n"
                              "CREATE INDEX \"i(j\" ON u(k);\n"
                              "CREATE INDEX /* ( */ j ON u(k, x);\n",
                              {}));
  ZSQLite db;
  ASSERT_TRUE(db.Open(path.c_str())) << db.LastError().Data();
  const struct {
    const char* query;
    int64_t firstColumn;  // of the one row expected
  } lookups[] = {
      {"SELECT b FROM t WHERE b = 2", 2},  // not through "x(b", which is on c
      {"SELECT b FROM t WHERE a = 2", 2},  // not through k, which is on "a b"
      {"SELECT b FROM t WHERE \"a b\" = 2", 1},
  };
  for (const auto& l : lookups) {
    std::vector<int64_t> rows;
    // The rows vector reaches the callback through ctx. Just the first column is kept, which is b
    // in each query.
    ASSERT_TRUE(ZSQLiteSQL::Query(&db, l.query,
                                  [](int64_t, const ZSqlValue* v, int32_t, void* ctx) {
                                    static_cast<std::vector<int64_t>*>(ctx)->push_back(v[0].ToInt64());
                                    return true;
                                  },
                                  &rows))
        << l.query << ": " << db.LastError().Data();
    // Comparing the whole vector also fails on a missing or an extra row, for instance if b = 2
    // were looked up among the values 10 and 20 of c.
    EXPECT_EQ(rows, std::vector<int64_t>{l.firstColumn}) << l.query;
  }
  // AUTOINCREMENT stands inside a comment in the text of s, so this insert must pick id 1 without
  // creating sqlite_sequence. The count of 0 below checks that.
  EXPECT_TRUE(ZSQLiteSQL::Execute(&db, "INSERT INTO s(v) VALUES (1)", nullptr)) << db.LastError().Data();
  // The order matters: "a(b" must exist before its index and its row. The renames meet a "(" in a
  // comment before the column list of r, in the index name "i(j" and in a comment before the name
  // j.
  const char* const changes[] = {
      "ALTER TABLE r RENAME TO q",
      "ALTER TABLE u RENAME COLUMN k TO kk",
      "CREATE TABLE \"a(b\" (x)",
      "CREATE INDEX \"c(d\" ON \"a(b\" (x)",
      "INSERT INTO \"a(b\" VALUES (3)",
  };
  for (const char* change : changes)
    EXPECT_TRUE(ZSQLiteSQL::Execute(&db, change, nullptr)) << change << ": " << db.LastError().Data();
  ASSERT_TRUE(db.SaveTo(path.c_str())) << db.LastError().Data();
  EXPECT_EQ(IntegrityCheck(path), "ok\n");
  // The expected lines are, in order: no sqlite_sequence, the row of s, the row of r under its new
  // name q, the row of "a(b", the column of "i(j", and the two columns of j. Both indexes must
  // name kk, so the rename has to reach each index text.
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence';\n"
                         "SELECT * FROM s;\nSELECT * FROM q;\nSELECT * FROM \"a(b\";\n"
                         "SELECT name FROM pragma_index_info('i(j');\n"
                         "SELECT name FROM pragma_index_info('j');\n"),
            "0\n1|1\n1\n3\nkk\nkk\nx\n");
}
