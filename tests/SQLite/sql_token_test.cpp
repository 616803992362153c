// The SQL tokenizer and the rebuilding of SQL text from tokens.
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"

using namespace zulvar;

namespace {

struct Tokens {
  ZSqlScratch* s = nullptr;
  int n = 0;
  explicit Tokens(const char* sql) {
    ZSqlScratch::Create(&s);
    n = ZSQLiteSQL::Tokenize(sql, s->tokens, kSqlTokenCapacity);
  }
  ~Tokens() { ZSqlScratch::Destroy(&s); }
  const ZSqlToken& operator[](int i) const { return s->tokens[i]; }
};

std::string Describe(const Tokens& t) {
  std::string out;
  for (int i = 0; i + 1 < t.n; ++i) {
    const ZSqlToken& k = t[i];
    if (i) out += " ";
    switch (k.kind) {
      case kSqlTokIdent: out += "id:" + std::string(k.text.Data()); break;
      case kSqlTokInteger: out += "int:" + std::to_string(k.integer); break;
      case kSqlTokReal: out += "real"; break;
      case kSqlTokString: out += "str:" + std::string(k.text.Data()); break;
      case kSqlTokOp: out += "op:" + std::string(k.text.Data()); break;
    }
  }
  return out;
}

TEST(SqlTokenTest, TokensOfStatements) {
  struct Case {
    const char* sql;
    int count;  // -1: lexical error
    const char* tokens;
  } cases[] = {
      {"", 1, ""},
      {" \t\r\n ", 1, ""},
      {"'it''s'", 2, "str:it's"},
      {"'abc", -1, ""},
      {"\"a b\" [c d] `e f`", 4, "id:a b id:c d id:e f"},
      {"\"unclosed", -1, ""},
      {"9223372036854775807", 2, "int:9223372036854775807"},
      {"9223372036854775808", 2, "real"},  // too large for an INTEGER: a REAL, as in sqlite3
      {"18446744073709551616", 2, "real"},
      {"a!=b", 4, "id:a op:!= id:b"},
      {"a!b", -1, ""},
      {"a<>b a<=b a>=b a==b a<b", 16, "id:a op:<> id:b id:a op:<= id:b id:a op:>= id:b id:a op:== id:b id:a op:< id:b"},
      {"1e5", 2, "real"},
      {"1E+5 2e-3", 3, "real real"},
      {"1e", 3, "int:1 id:e"},
      {".5", 2, "real"},
      {"1.", 2, "real"},
      {"-- x", 4, "op:- op:- id:x"},
      {"a % b", 4, "id:a op:% id:b"},
      {"caf\xc3\xa9", -1, ""},
      {"'caf\xc3\xa9'", 2, "str:caf\xc3\xa9"},
      {"x;", 3, "id:x op:;"},
  };
  for (const Case& c : cases) {
    Tokens t(c.sql);
    EXPECT_EQ(t.n, c.count) << c.sql;
    if (c.count > 0) {
      EXPECT_EQ(Describe(t), c.tokens) << c.sql;
    }
  }
}

TEST(SqlTokenTest, RealLiteralsAreCorrectlyRounded) {
  // The nearest double, as sqlite3 and every correct strtod read it; adding
  // 0.1 three times would give 0.30000000000000004.
  const struct {
    const char* text;
    double value;
  } cases[] = {{"0.3", 0.3}, {"1.5", 1.5}, {"2.675", 2.675}, {"123456789.123456789", 123456789.123456789},
               {"0.1", 0.1}, {"9007199254740993.0", 9007199254740992.0}};
  for (const auto& c : cases) {
    Tokens t(c.text);
    ASSERT_EQ(t.n, 2) << c.text;
    EXPECT_EQ(t[0].kind, kSqlTokReal);
    EXPECT_EQ(t[0].real, c.value) << c.text;
  }
}

TEST(SqlTokenTest, TokenLimit) {
  std::string ok, over;
  for (int i = 0; i < 511; ++i) ok += "a ";
  Tokens a(ok.c_str());
  EXPECT_EQ(a.n, 512);
  // The end tokens after the last one let parsers look ahead.
  for (int i = 511; i < 519; ++i) EXPECT_EQ(a[i].kind, kSqlTokEnd);
  over = ok + "a";
  Tokens b(over.c_str());
  EXPECT_EQ(b.n, -1);
}

TEST(SqlTokenTest, KeywordTests) {
  Tokens t("\"select\" SeLeCt 'select' FROM");
  EXPECT_TRUE(ZSQLiteSQL::TokenIs(&t[0], "select"));
  EXPECT_TRUE(ZSQLiteSQL::TokenIs(&t[1], "select"));
  EXPECT_FALSE(ZSQLiteSQL::TokenIs(&t[2], "select"));
  EXPECT_TRUE(ZSQLiteSQL::IsReservedWord(&t[3]));
  EXPECT_FALSE(ZSQLiteSQL::IsReservedWord(&t[1]));
}

TEST(SqlTokenTest, RebuildText) {
  const struct {
    const char* sql;
    const char* text;
  } cases[] = {
      {"SELECT count ( * ) FROM t WHERE x = 'it''s'", "SELECT count(*) FROM t WHERE x = 'it''s'"},
      {"SELECT t . a , b FROM t ;", "SELECT t.a, b FROM t;"},
      // A "." beside a number keeps its space ("1." and ".5" are reals);
      // a quoted name holding a dot comes back quoted.
      {"SELECT 1 . a, b . 5, \"t.b\" . c FROM t", "SELECT 1 .a, b. 5, \"t.b\".c FROM t"},
      // A name that is no bare word comes back quoted, its quotes doubled.
      {"SELECT \"a\"\"b\", [x y], `9`, \"plain\" FROM t", "SELECT \"a\"\"b\", \"x y\", \"9\", plain FROM t"},
      // Reals come back as reals: never an exponent, always a point; the
      // last one is the double nearest 1e23, 1.0000000000000001e23.
      {"SELECT a FROM t WHERE b = 3.0 OR c = 0.0000001 OR d = 100000000000000000000000.5",
       "SELECT a FROM t WHERE b = 3.0 OR c = 0.0000001 OR d = 100000000000000010000000.0"},
  };
  for (const auto& c : cases) {
    Tokens t(c.sql);
    ZString out;
    ZSQLiteSQL::TokensToText(&out, t.s->tokens, 0, t.n);
    EXPECT_STREQ(out.Data(), c.text);
    // What is rebuilt reads back as the same tokens.
    Tokens again(out.Data());
    EXPECT_EQ(Describe(again), Describe(t));
  }
}

}  // namespace
