// The SQL lexer (see ZSqlLexer.h). Every mode's rules are spelled out here
// so that the three readers cannot drift apart again; where a mode differs
// from sqlite3 it is because its caller's answers depend on it.
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"

#include <cstring>

namespace zulvar {

namespace {

using Mode = ZSqlLexMode;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsBlank(unsigned char c, Mode m) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  return m == Mode::kGrammar && c == '\f';  // sqlite3 reads FF as a blank, not VT
}

bool WordStart(unsigned char c, Mode m) {
  switch (m) {
    case Mode::kStatement: return IsLetter(c) || c == '_';
    case Mode::kSchema: return IsLetter(c) || IsDigit(c) || c == '_' || c >= 0x80;
    case Mode::kGrammar: return IsLetter(c) || c == '_' || c >= 0x80;
  }
  return false;
}

bool WordChar(unsigned char c, Mode m) {
  switch (m) {
    case Mode::kStatement: return IsLetter(c) || IsDigit(c) || c == '_';
    case Mode::kSchema: return WordStart(c, m);
    case Mode::kGrammar: return WordStart(c, m) || IsDigit(c) || c == '$';
  }
  return false;
}

// The closing character of a quote opened by c, or 0.
char CloseOf(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '`': return '`';
    case '[': return ']';
    default: return 0;
  }
}

// Doubled closing quotes stand for one inside this token, as in every SQL:
// "a""b" is the name a"b (never the name a and then b). [..] has no escape.
bool UndoesDoubled(char close, ZSqlLexKind, Mode) { return close != ']'; }

void Set(ZSqlLexToken* t, ZSqlLexKind kind, int32_t end) {
  t->kind = kind;
  t->end = end;
}

void Bad(ZSqlLexToken* t, const char* why) {
  t->kind = kSqlLexBad;
  t->end = t->start;
  t->error = why;
}

// A quoted token at i (s[i] opens it).
void LexQuoted(const char* s, int32_t n, int32_t i, Mode m, ZSqlLexToken* t) {
  const char close = CloseOf(static_cast<unsigned char>(s[i]));
  const ZSqlLexKind kind = s[i] == '\'' ? kSqlLexString : kSqlLexName;
  const bool doubled = UndoesDoubled(close, kind, m);
  int32_t j = i + 1;
  for (;;) {
    while (j < n && s[j] != close) j++;
    if (j >= n) {
      // Reading stored texts never fails: the section runs to the end.
      if (m == Mode::kSchema) return Set(t, kind, n);
      return Bad(t, "an unclosed quote");
    }
    if (doubled && j + 1 < n && s[j + 1] == close) {
      j += 2;
      continue;
    }
    return Set(t, kind, j + 1);
  }
}

// A number at i: digits, an optional fraction, an optional exponent (and,
// in kGrammar, 0x followed by hexadecimal digits).
void LexNumber(const char* s, int32_t n, int32_t i, Mode m, ZSqlLexToken* t) {
  auto at = [&](int32_t k) { return k < n ? static_cast<unsigned char>(s[k]) : 0; };
  int32_t j = i;
  if (m == Mode::kGrammar && at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
    j = i + 2;
    while (IsHex(at(j))) j++;
    if (j == i + 2) return Bad(t, "a malformed number");
  } else {
    while (IsDigit(at(j))) j++;
    if (at(j) == '.') {
      t->fraction = true;
      j++;
      while (IsDigit(at(j))) j++;
    }
    if (at(j) == 'e' || at(j) == 'E') {
      int32_t k = j + 1;
      if (at(k) == '+' || at(k) == '-') k++;
      if (IsDigit(at(k))) {
        t->fraction = true;
        while (IsDigit(at(k))) k++;
        j = k;
      } else if (m == Mode::kGrammar) {
        return Bad(t, "a malformed number");
      }
      // In kStatement an "e" before no digit ends the number; the word
      // that follows is the next token.
    }
  }
  if (m == Mode::kGrammar && WordChar(at(j), m)) return Bad(t, "a malformed number");
  Set(t, kSqlLexNumber, j);
}

void LexOperator(const char* s, int32_t n, int32_t i, Mode m, ZSqlLexToken* t) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const unsigned char d = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
  if (m == Mode::kSchema) return Set(t, kSqlLexOp, i + 1);
  if (m == Mode::kStatement) {
    if (c == '<' && (d == '=' || d == '>')) return Set(t, kSqlLexOp, i + 2);
    if ((c == '>' || c == '=' || c == '!') && d == '=') return Set(t, kSqlLexOp, i + 2);
    if (c == '!') return Bad(t, "an unexpected character");  // a lone "!" is no operator
    if (c != 0 && std::strchr("()*+,-./;%<>=", c)) return Set(t, kSqlLexOp, i + 1);
    return Bad(t, "an unexpected character");
  }
  if (c == 0 || !std::strchr("(),;+-*/%<>=!|&~.?:@$#", c)) return Bad(t, "an unexpected character");
  if (c == '#' || c == '$' || c == '@' || c == ':' || c == '?') return Bad(t, "a parameter in a schema text");
  const bool pair = (c == '|' && d == '|') || (c == '<' && (d == '=' || d == '>' || d == '<')) ||
                    (c == '>' && (d == '=' || d == '>')) || (c == '=' && d == '=') || (c == '!' && d == '=') ||
                    (c == '-' && d == '>');
  Set(t, kSqlLexOp, i + (pair ? 2 : 1));
}

}  // namespace

void SqlLex(const char* s, int32_t n, int32_t at, ZSqlLexMode m, ZSqlLexToken* t) {
  int32_t i = at;
  while (i < n && IsBlank(static_cast<unsigned char>(s[i]), m)) i++;
  t->start = i;
  t->fraction = false;
  t->error = nullptr;
  if (i >= n) return Set(t, kSqlLexEnd, n);
  const unsigned char c = static_cast<unsigned char>(s[i]);
  const unsigned char d = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
  if (m != Mode::kStatement && c == '-' && d == '-') {
    int32_t j = i + 2;
    while (j < n && s[j] != '\n') j++;
    return Set(t, kSqlLexComment, j);
  }
  if (m != Mode::kStatement && c == '/' && d == '*') {
    int32_t j = i + 2;
    while (j < n && !(s[j] == '*' && j + 1 < n && s[j + 1] == '/')) j++;
    return Set(t, kSqlLexComment, j < n ? j + 2 : n);
  }
  if (m == Mode::kGrammar && (c == 'x' || c == 'X') && d == '\'') {
    int32_t j = i + 2;
    while (j < n && IsHex(static_cast<unsigned char>(s[j]))) j++;
    if (j >= n || s[j] != '\'' || (j - i - 2) % 2 != 0) return Bad(t, "a malformed blob literal");
    return Set(t, kSqlLexBlob, j + 1);
  }
  if (WordStart(c, m)) {
    int32_t j = i + 1;
    while (j < n && WordChar(static_cast<unsigned char>(s[j]), m)) j++;
    return Set(t, kSqlLexWord, j);
  }
  if (CloseOf(c)) return LexQuoted(s, n, i, m, t);
  if (m != Mode::kSchema && (IsDigit(c) || (c == '.' && IsDigit(d)))) return LexNumber(s, n, i, m, t);
  LexOperator(s, n, i, m, t);
}

void SqlLexNext(const char* s, int32_t n, int32_t at, ZSqlLexMode m, ZSqlLexToken* t) {
  SqlLex(s, n, at, m, t);
  while (t->kind == kSqlLexComment) SqlLex(s, n, t->end, m, t);
}

ZString SqlLexText(const char* s, const ZSqlLexToken& t, ZSqlLexMode m) {
  if (t.kind != kSqlLexName && t.kind != kSqlLexString) return ZString(s + t.start, t.end - t.start);
  const char close = CloseOf(static_cast<unsigned char>(s[t.start]));
  int32_t a = t.start + 1;
  int32_t b = t.end;
  if (b > a && s[b - 1] == close) b--;
  if (!UndoesDoubled(close, t.kind, m)) return ZString(s + a, b - a);
  ZString out("");
  int32_t from = a;
  for (int32_t k = a; k < b; k++) {
    if (s[k] == close && k + 1 < b && s[k + 1] == close) {  // a doubled pair: keep one
      out.AppendN(s + from, k + 1 - from);
      from = ++k + 1;
    }
  }
  out.AppendN(s + from, b - from);
  return out;
}

bool SqlBlankComments(const char* s, ZString* out) {
  const int32_t n = static_cast<int32_t>(strlen(s));
  ZString copy;
  int32_t from = 0;
  ZSqlLexToken t;
  for (SqlLex(s, n, 0, Mode::kSchema, &t); t.kind != kSqlLexEnd; SqlLex(s, n, t.end, Mode::kSchema, &t)) {
    if (t.kind != kSqlLexComment) continue;
    copy.AppendN(s + from, t.start - from);
    for (int32_t k = t.start; k < t.end; k++) copy.AppendChar(' ');
    from = t.end;
  }
  if (from == 0) return false;
  copy.AppendN(s + from, n - from);
  if (copy.Length() != n) return false;
  *out = copy;
  return true;
}

}  // namespace zulvar
