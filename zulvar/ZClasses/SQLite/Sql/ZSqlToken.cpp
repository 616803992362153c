// The SQL layer's token array (cut by the shared lexer's statement mode)
// and the rebuilding of SQL text from tokens.
#include "ZClasses/SQLite/Sql/ZSqlToken.h"

#include <cstring>
#include <new>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/SQLite/Sql/ZSQLiteSQL.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The words that end a select item or table reference instead of naming an
// alias.
// RIGHT, FULL, NATURAL and USING are here so that no table takes them for
// its alias: "FROM p RIGHT JOIN q" read as "FROM p AS right JOIN q" would
// answer an inner join.
const char* const kReservedWords[] = {"from", "where", "group",   "having", "order", "limit", "offset",
                                      "join", "inner", "left",    "cross",  "outer", "on",    "as",
                                      "set",  "values", "right",  "full",   "natural", "using"};

void ResetToken(ZSqlToken* t) {
  t->kind = kSqlTokEnd;
  t->text.Release();
  t->integer = 0;
  t->real = 0;
  t->start = t->end = 0;
}

}  // namespace

bool ZSqlToken::IsOp(const char* op) const {
  return kind == kSqlTokOp && std::strcmp(text.Data(), op) == 0;
}

ZSqlOp SqlComparisonOp(const ZSqlToken& t) {
  if (t.kind != kSqlTokOp) return kSqlOpNone;
  static const struct {
    const char* text;
    ZSqlOp op;
  } kOps[] = {{"=", kSqlOpEq}, {"==", kSqlOpEq}, {"!=", kSqlOpNe}, {"<>", kSqlOpNe},
              {"<", kSqlOpLt}, {"<=", kSqlOpLe}, {">", kSqlOpGt},  {">=", kSqlOpGe}};
  for (const auto& k : kOps) {
    if (std::strcmp(t.text.Data(), k.text) == 0) return k.op;
  }
  return kSqlOpNone;
}

bool SqlParseConstant(const ZSqlToken* tokens, int32_t* c, bool allowText, ZSqlValue* out) {
  const bool negative = tokens[*c].IsOp("-");
  const ZSqlToken& t = tokens[*c + (negative ? 1 : 0)];
  if (t.kind == kSqlTokInteger) {
    *out = ZSqlValue::Integer(negative ? -t.integer : t.integer);
  } else if (t.kind == kSqlTokReal && negative && t.integer == INT64_MIN) {
    *out = ZSqlValue::Integer(INT64_MIN);
  } else if (t.kind == kSqlTokReal) {
    *out = ZSqlValue::Real(negative ? -t.real : t.real);
  } else if (t.kind == kSqlTokString && allowText && !negative) {
    *out = ZSqlValue::Text(t.text.Data(), t.text.Length());
  } else {
    return false;
  }
  *c += negative ? 2 : 1;
  return true;
}

void ZSqlScratch::Create(ZSqlScratch** out) {
  if (!out) return;
  void* block = ZAlloc(sizeof(ZSqlScratch));
  *out = block ? new (block) ZSqlScratch() : nullptr;
}

void ZSqlScratch::Destroy(ZSqlScratch** p) {
  if (!p || !*p) return;
  (*p)->~ZSqlScratch();
  ZFree(*p);
  *p = nullptr;
}

namespace {

// A name as the tokenizer reads it back: bare when it is a word, else in
// double quotes with each quote in it doubled (a name with a space or a
// quote inside survives being rebuilt).
void AppendName(ZString* out, const ZString& name) {
  const char* s = name.Data();
  const int len = name.Length();
  bool word = len > 0 && !IsDigit(s[0]);
  for (int k = 0; k < len && word; ++k) {
    const char c = s[k];
    word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_';
  }
  if (word) {
    out->Append(name);
    return;
  }
  out->AppendChar('"');
  for (int k = 0; k < len; ++k) {
    if (s[k] == '"') out->AppendChar('"');
    out->AppendChar(s[k]);
  }
  out->AppendChar('"');
}

}  // namespace

int ZSQLiteSQL::Tokenize(const char* sql, ZSqlToken* tokens, int capacity) {
  if (!sql || !tokens || capacity < 1) return -1;
  const size_t length = std::strlen(sql);
  if (length > static_cast<size_t>(INT32_MAX)) return -1;  // offsets are 32-bit
  const int32_t len = static_cast<int32_t>(length);
  int n = 0;
  ZSqlLexToken lx;
  for (SqlLexNext(sql, len, 0, ZSqlLexMode::kStatement, &lx); lx.kind != kSqlLexEnd;
       SqlLexNext(sql, len, lx.end, ZSqlLexMode::kStatement, &lx)) {
    if (n >= capacity - 1) return -1;
    if (lx.kind == kSqlLexBad) return -1;
    ZSqlToken* t = &tokens[n];
    ResetToken(t);
    if (lx.kind == kSqlLexWord || lx.kind == kSqlLexName) {
      t->kind = kSqlTokIdent;
      t->text = SqlLexText(sql, lx, ZSqlLexMode::kStatement);
    } else if (lx.kind == kSqlLexString) {
      t->kind = kSqlTokString;
      t->text = SqlLexText(sql, lx, ZSqlLexMode::kStatement);
    } else if (lx.kind == kSqlLexNumber) {
      const char* p = sql + lx.start;
      const char* end = sql + lx.end;
      uint64_t value = 0;
      bool overflow = false;
      for (; p < end && IsDigit(*p); ++p) {
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (value > (UINT64_MAX - d) / 10) overflow = true;
        else value = value * 10 + d;
      }
      // "1." and ".5" are reals, as "1.5" and "1e5" are.
      const bool real = lx.fraction;
      if (real || overflow || value > static_cast<uint64_t>(INT64_MAX)) {
        // An integer too large for 64 bits is a REAL to sqlite3 too. The
        // runtime's string-to-double rounds correctly: 0.3 is the double
        // nearest 0.3, as sqlite3 reads it.
        t->kind = kSqlTokReal;
        t->real = SqlTextToDouble(sql + lx.start, lx.end - lx.start);
        // 9223372036854775808 written out: after "-" it is the smallest
        // INTEGER, not a REAL.
        t->integer = !real && !overflow && value == 9223372036854775808ULL ? INT64_MIN : 0;
      } else {
        t->kind = kSqlTokInteger;
        t->integer = static_cast<int64_t>(value);
        t->real = static_cast<double>(t->integer);
      }
    } else {
      t->kind = kSqlTokOp;
      t->text = ZString(sql + lx.start, lx.end - lx.start);
    }
    if (t->kind != kSqlTokInteger && t->kind != kSqlTokReal && t->text.IsNull()) return -1;
    t->start = lx.start;
    t->end = lx.end;
    ++n;
  }
  // The end token and seven more let parsers look ahead without bounds tests.
  for (int i = 0; i < 8; ++i) ResetToken(&tokens[n + i]);
  return n + 1;
}

ZString ZSQLiteSQL::UnreadableText(const char* sql, const char* what) {
  ZString why("the ");
  why.AppendCStr(what);
  why.AppendCStr(" could not be read: ");
  const int32_t len = sql ? static_cast<int32_t>(std::strlen(sql)) : 0;
  ZSqlLexToken lx;
  for (SqlLex(sql, len, 0, ZSqlLexMode::kStatement, &lx); lx.kind != kSqlLexEnd && lx.kind != kSqlLexBad;
       SqlLex(sql, len, lx.end, ZSqlLexMode::kStatement, &lx)) {
  }
  // Operators sqlite3 reads that this engine's statements do not.
  static const char* const kOperators[] = {"||", "->>", "->", "<<", ">>", "&", "|", "~"};
  if (lx.kind == kSqlLexBad) {
    for (const char* op : kOperators) {
      const size_t k = std::strlen(op);
      if (static_cast<size_t>(len - lx.start) >= k && std::memcmp(sql + lx.start, op, k) == 0) {
        why.AppendCStr("the operator ");
        why.AppendCStr(op);
        why.AppendCStr(" is not supported by this engine");
        return why;
      }
    }
  }
  why.AppendCStr("an unclosed quote or comment, an unknown character, or more than 511 tokens");
  return why;
}

bool ZSQLiteSQL::TokenIs(const ZSqlToken* token, const char* keyword) {
  if (!token || !keyword || token->kind != kSqlTokIdent) return false;
  return SqlEqualsNoCase(token->text.Data(), keyword);
}

bool ZSQLiteSQL::IsReservedWord(const ZSqlToken* token) {
  if (!token || token->kind != kSqlTokIdent) return false;
  for (const char* w : kReservedWords) {
    if (SqlEqualsNoCase(token->text.Data(), w)) return true;
  }
  return false;
}

void ZSQLiteSQL::TokensToText(ZString* out, const ZSqlToken* tokens, int start, int end) {
  if (!out) return;
  *out = "";
  for (int i = start; i < end && tokens[i].kind != kSqlTokEnd; ++i) {
    const ZSqlToken& t = tokens[i];
    if (i > start) {
      const ZSqlToken& prev = tokens[i - 1];
      // (A number keeps its space beside a ".": ".5" and "1." would read as
      // one real.)
      const bool number = t.kind == kSqlTokInteger || t.kind == kSqlTokReal;
      const bool afterNumber = prev.kind == kSqlTokInteger || prev.kind == kSqlTokReal;
      bool glue = t.IsOp(",") || t.IsOp(")") || (t.IsOp(".") && !afterNumber) || t.IsOp(";") ||
                  (t.IsOp("(") && prev.kind == kSqlTokIdent) || prev.IsOp("(") || (prev.IsOp(".") && !number);
      if (!glue) out->AppendChar(' ');
    }
    switch (t.kind) {
      case kSqlTokString: {
        out->AppendChar('\'');
        const char* s = t.text.Data();
        int len = t.text.Length();
        for (int k = 0; k < len; ++k) {
          if (s[k] == '\'') out->AppendChar('\'');
          out->AppendChar(s[k]);
        }
        out->AppendChar('\'');
        break;
      }
      case kSqlTokInteger:
        SqlAppendInt64(out, t.integer);
        break;
      case kSqlTokReal:
        // Spelled exactly 9223372036854775808 it is, after "-", the smallest
        // INTEGER: written back as spelled, or the text read again would
        // make it a REAL.
        if (t.integer == INT64_MIN) out->AppendCStr("9223372036854775808");
        // A literal past the REAL range (1e999) reads as infinity; no
        // shortest form spells that, so it is written back as one that
        // reads the same (a sign is a token of its own).
        else if (t.real - t.real != 0) out->AppendCStr("1e999");
        else SqlAppendRealLiteral(out, t.real);
        break;
      case kSqlTokIdent:
        AppendName(out, t.text);
        break;
      default:
        out->Append(t.text);
        break;
    }
  }
}

}  // namespace zulvar
