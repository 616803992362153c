// The complete grammar of the CREATE TABLE, CREATE INDEX and column texts
// the engine stores. sqlite3 parses every schema text when it opens a file,
// and one it cannot parse makes the whole file unreadable to it; so a text
// is checked against the full grammar before it is ever stored.
#include <cstring>
#include <initializer_list>

#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

namespace zulvar {

namespace {

// Checks whether a CREATE TABLE, CREATE INDEX or single column text follows the grammar, and words
// a reason when it does not. The entry points go through RunChecker, which makes one Checker for
// one text. The Checker first cuts the whole text into an array of tokens, then its rules walk
// that array with the shared cursor pos_, each consuming what it accepts and returning false at
// the first mismatch. The check builds no definition: its results are the verdict and the message.
// IdentifierReadsBare shares the reserved word list, to tell whether a name can stand without
// quotes.
struct Tok {
  ZSqlLexKind kind = kSqlLexEnd;
  int32_t start = 0;
  int32_t end = 0;
};

// Keywords sqlite3 never takes as a bare name (they have no fallback to an
// identifier in its grammar).
const char* const kReserved[] = {
    "add",        "all",     "alter",    "and",       "as",        "autoincrement", "between",     "case",
    "check",      "collate", "commit",   "constraint", "create",   "default",       "deferrable",  "delete",
    "distinct",   "drop",    "else",     "escape",    "except",    "exists",        "filter",      "foreign",
    "from",       "group",   "having",   "in",        "index",     "indexed",       "insert",      "intersect",
    "into",       "is",      "isnull",   "join",      "limit",     "not",           "nothing",     "notnull",
    "null",       "on",      "or",       "order",     "over",      "primary",       "references",  "returning",
    "rollback",   "select",  "set",      "table",     "then",      "to",            "transaction", "union",
    "unique",     "update",  "using",    "values",    "when",      "where",         "window"};

// A recursive descent over toks_. A rule that succeeds leaves pos_ on the first token it did not
// take, and a rule that fails ends the whole check, so nothing restores pos_ afterwards. An object
// serves one text only, since count_ and pos_ are never reset.
class Checker {
 public:
  Checker(const char* text, ZString* why) : s_(text), why_(why) { n_ = static_cast<int32_t>(strlen(text)); }

  // Cuts the whole text with the lexer's sqlite3 rules, comments as blanks.
  bool Tokenize() {
    int32_t i = 0;
    while (true) {
      ZSqlLexToken lx;
      SqlLexNext(s_, n_, i, ZSqlLexMode::kGrammar, &lx);
      // Tested before the store so the array cannot overrun. The end token takes an entry too, so
      // 16383 real tokens are the most that fit.
      if (count_ >= kMaxTokens) return Lex("the text is too long to check");
      if (lx.kind == kSqlLexBad) return Lex(lx.error);
      Tok& t = toks_[count_++];
      t.kind = lx.kind;
      t.start = lx.start;
      t.end = lx.end;
      // The end token is stored before returning. It matches no word, operator or name, so the
      // rules never step past it and can read toks_[pos_] without a bounds check.
      if (lx.kind == kSqlLexEnd) return true;
      i = lx.end;
    }
  }

  // ---- token tests
  bool Is(int32_t k, const char* word) const {
    const Tok& t = toks_[k];
    // Only bare words can be keywords, so a quoted "check" is never taken for CHECK. The text is
    // folded to lower case but the argument is not, so callers must pass it in lower case.
    if (t.kind != kSqlLexWord) return false;
    int32_t len = t.end - t.start;
    if (static_cast<int32_t>(strlen(word)) != len) return false;
    for (int32_t i = 0; i < len; i++) {
      char c = s_[t.start + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  }
  bool Op(int32_t k, const char* op) const {
    const Tok& t = toks_[k];
    // The lengths must agree as well as the bytes, so a longer operator never matches by its first
    // character.
    return t.kind == kSqlLexOp && t.end - t.start == static_cast<int32_t>(strlen(op)) &&
           memcmp(s_ + t.start, op, strlen(op)) == 0;
  }
  bool Reserved(int32_t k) const {
    for (const char* w : kReserved)
      if (Is(k, w)) return true;
    return false;
  }
  // A name: a quoted name, a string, or a bare word that is not reserved.
  bool NameAt(int32_t k) const {
    return toks_[k].kind == kSqlLexName || toks_[k].kind == kSqlLexString || (toks_[k].kind == kSqlLexWord && !Reserved(k));
  }
  bool Expect(const char* word) {
    if (!Is(pos_, word)) return Fail(word);
    pos_++;
    return true;
  }
  bool ExpectOp(const char* op) {
    if (!Op(pos_, op)) return Fail(op);
    pos_++;
    return true;
  }
  bool Name() {
    if (!NameAt(pos_)) return Fail("a name");
    pos_++;
    return true;
  }
  bool Lex(const char* what) {
    if (why_ && why_->IsEmpty()) {
      *why_ = "unreadable text: ";
      why_->AppendCStr(what);
    }
    return false;
  }
  bool Fail(const char* what) {
    // Written only while *why is empty, so the first and innermost failure is the one reported.
    // For "create tabel t(a)" it reads: syntax error near "tabel" (expected table).
    if (why_ && why_->IsEmpty()) {
      ZString w;
      if (pos_ < count_ && toks_[pos_].kind != kSqlLexEnd) {
        w = "syntax error near \"";
        w.Append(ZString(s_ + toks_[pos_].start, toks_[pos_].end - toks_[pos_].start));
        w.AppendCStr("\" (expected ");
      } else if (pos_ < count_) {
        w = "incomplete text (expected ";
      } else {
        w = "unreadable text (";
      }
      w.AppendCStr(what);
      w.AppendCStr(")");
      *why_ = w;
    }
    return false;
  }

  // ---- grammar
  // [schema .] name
  bool QualifiedName() {
    if (!Name()) return false;
    if (Op(pos_, ".")) {
      pos_++;
      return Name();
    }
    return true;
  }
  // An expression inside parentheses already opened: tokens up to the
  // matching ")", balanced, not empty, no "," or ";" at its top level when
  // `single`.
  bool ParenExpr(bool single) {
    int32_t depth = 0;
    int32_t first = pos_;
    while (true) {
      const Tok& t = toks_[pos_];
      if (t.kind == kSqlLexEnd) return Fail("\")\"");
      if (Op(pos_, ";")) return Fail("\")\"");
      if (Op(pos_, "(")) depth++;
      if (Op(pos_, ")")) {
        // The caller has consumed the opening parenthesis, so depth counts inner pairs only. In
        // "(a > (1))" the inner pair takes it to 1 and back to 0, and the last ")" ends the loop.
        if (depth == 0) break;
        depth--;
      }
      // Only a comma outside inner parentheses is refused: "f(a, b)" passes and "a, b" does not.
      if (single && depth == 0 && Op(pos_, ",")) return Fail("\")\"");
      pos_++;
    }
    if (pos_ == first) return Fail("an expression");
    // An expression cannot end in a binary operator.
    const Tok& last = toks_[pos_ - 1];
    // A closing parenthesis is an operator token as well, so it is let through: "f(a)" passes
    // while "a +" is refused.
    if (last.kind == kSqlLexOp && !Op(pos_ - 1, ")")) return Fail("an operand");
    pos_++;  // ")"
    return true;
  }
  bool SignedNumber() {
    // The sign is a token of its own, so "-5" is read as two tokens.
    if (Op(pos_, "+") || Op(pos_, "-")) pos_++;
    if (toks_[pos_].kind != kSqlLexNumber) return Fail("a number");
    pos_++;
    return true;
  }
  bool Conflict() {
    // The clause is optional, so without ON this succeeds and consumes nothing. That lets callers
    // end a rule with it unconditionally.
    if (!Is(pos_, "on")) return true;
    pos_++;
    if (!Expect("conflict")) return false;
    for (const char* w : {"rollback", "abort", "fail", "ignore", "replace"})
      if (Is(pos_, w)) {
        pos_++;
        return true;
      }
    return Fail("ROLLBACK, ABORT, FAIL, IGNORE or REPLACE");
  }
  // Names in parentheses (the "(" at pos_).
  bool NameList() {
    if (!ExpectOp("(")) return false;
    while (true) {
      // A name is required after the opening parenthesis and after every comma, so "()" and "(a,
      // )" both fail here.
      if (!Name()) return false;
      if (Op(pos_, ",")) {
        pos_++;
        continue;
      }
      return ExpectOp(")");
    }
  }
  bool ForeignKeyClause() {  // after REFERENCES
    if (!Name()) return false;
    if (Op(pos_, "(") && !NameList()) return false;
    // ON and MATCH parts may come in any order and number; the first token that starts neither
    // ends the loop.
    while (true) {
      if (Is(pos_, "on")) {
        pos_++;
        if (!Is(pos_, "delete") && !Is(pos_, "update")) return Fail("DELETE or UPDATE");
        pos_++;
        // Looking one token ahead stays inside the array, because a token that matched a word
        // cannot be the end token.
        if (Is(pos_, "set") && (Is(pos_ + 1, "null") || Is(pos_ + 1, "default"))) {
          pos_ += 2;
        } else if (Is(pos_, "cascade") || Is(pos_, "restrict")) {
          pos_++;
        } else if (Is(pos_, "no") && Is(pos_ + 1, "action")) {
          pos_ += 2;
        } else {
          return Fail("a foreign key action");
        }
      } else if (Is(pos_, "match")) {
        pos_++;
        if (!Name()) return false;
      } else {
        break;
      }
    }
    // NOT is looked past with a separate index, because it may belong to the next constraint. In
    // "references p not null" no DEFERRABLE follows, so pos_ stays on "not" for ColumnConstraint
    // to read as NOT NULL.
    int32_t k = pos_;
    if (Is(k, "not")) k++;
    if (Is(k, "deferrable")) {
      pos_ = k + 1;
      if (Is(pos_, "initially")) {
        pos_++;
        if (!Is(pos_, "deferred") && !Is(pos_, "immediate")) return Fail("DEFERRED or IMMEDIATE");
        pos_++;
      }
    }
    return true;
  }
  bool ColumnConstraint() {
    if (Is(pos_, "constraint")) {
      pos_++;
      if (!Name()) return false;
    }
    if (Is(pos_, "primary")) {
      pos_++;
      if (!Expect("key")) return false;
      if (Is(pos_, "asc") || Is(pos_, "desc")) pos_++;
      if (!Conflict()) return false;
      // Looked for only after the sort order and the conflict clause, so AUTOINCREMENT has to be
      // the last word of the constraint.
      if (Is(pos_, "autoincrement")) pos_++;
      return true;
    }
    if (Is(pos_, "not")) {
      pos_++;
      return Expect("null") && Conflict();
    }
    if (Is(pos_, "null")) {
      pos_++;
      return Conflict();
    }
    if (Is(pos_, "unique")) {
      pos_++;
      return Conflict();
    }
    if (Is(pos_, "check")) {
      pos_++;
      return ExpectOp("(") && ParenExpr(true);
    }
    if (Is(pos_, "default")) {
      pos_++;
      if (Op(pos_, "(")) {
        pos_++;
        return ParenExpr(true);
      }
      // A sign commits the default to a number: "default -1" passes and "default -x" is refused.
      if (Op(pos_, "+") || Op(pos_, "-")) return SignedNumber();
      ZSqlLexKind k = toks_[pos_].kind;
      if (k == kSqlLexNumber || k == kSqlLexString || k == kSqlLexBlob || k == kSqlLexName) {
        pos_++;
        return true;
      }
      // NULL, TRUE, FALSE, CURRENT_TIME and the like, or a bare word.
      if (k == kSqlLexWord && (Is(pos_, "null") || !Reserved(pos_))) {
        pos_++;
        return true;
      }
      return Fail("a default value");
    }
    if (Is(pos_, "collate")) {
      pos_++;
      return Name();
    }
    if (Is(pos_, "references")) {
      pos_++;
      return ForeignKeyClause();
    }
    if (Is(pos_, "generated") || Is(pos_, "as")) {
      // GENERATED ALWAYS may be left out, so "as (a + 1)" is enough, but GENERATED without ALWAYS
      // is refused.
      if (Is(pos_, "generated")) {
        pos_++;
        if (!Expect("always")) return false;
      }
      if (!Expect("as") || !ExpectOp("(") || !ParenExpr(true)) return false;
      if (Is(pos_, "stored") || Is(pos_, "virtual")) pos_++;
      return true;
    }
    return Fail("a column constraint");
  }
  // The end token counts as an end because a column text checked by itself has no comma or
  // parenthesis after it.
  bool AtColumnEnd() const { return Op(pos_, ",") || Op(pos_, ")") || toks_[pos_].kind == kSqlLexEnd; }
  // name [type] {constraint}
  bool ColumnDef() {
    if (!Name()) return false;
    // The type: words (not constraint keywords), then maybe "(n[, m])".
    bool sized = false;
    while (!AtColumnEnd() && !sized) {
      // GENERATED is not in the reserved list, so it is excluded by name. Otherwise it would be
      // read as part of the type, and "b int generated as (a)" would pass without ALWAYS.
      if ((toks_[pos_].kind == kSqlLexWord && !Reserved(pos_) && !Is(pos_, "generated")) || toks_[pos_].kind == kSqlLexName ||
          toks_[pos_].kind == kSqlLexString) {
        pos_++;
      } else if (Op(pos_, "(") && pos_ > 0 && toks_[pos_ - 1].kind != kSqlLexOp) {
        pos_++;
        if (!SignedNumber()) return false;
        if (Op(pos_, ",")) {
          pos_++;
          if (!SignedNumber()) return false;
        }
        if (!ExpectOp(")")) return false;
        // The size closes the type. In "decimal(10, 2) not null" the loop stops after the
        // parenthesis, and whatever follows must be a constraint.
        sized = true;
      } else {
        break;
      }
    }
    // Every constraint that succeeds consumes at least one token, so this loop always ends.
    while (!AtColumnEnd())
      if (!ColumnConstraint()) return false;
    return true;
  }
  // name [COLLATE name] [ASC|DESC], or for an index any expression.
  bool IndexedColumn(bool expressions) {
    // The flag is true for CREATE INDEX and false for PRIMARY KEY and UNIQUE lists, which take
    // names only. An item starting with something that cannot be a name, such as a number or "(",
    // is skipped over as an expression.
    if (expressions && !NameAt(pos_)) {
      // An expression: tokens up to "," or ")" at depth 0.
      int32_t depth = 0, first = pos_;
      while (toks_[pos_].kind != kSqlLexEnd) {
        if (Op(pos_, "(")) depth++;
        if (Op(pos_, ")")) {
          // A ")" at depth 0 closes the list itself and is left for IndexedList.
          if (depth == 0) break;
          depth--;
        }
        if (depth == 0 && Op(pos_, ",")) break;
        if (Op(pos_, ";")) return Fail("\")\"");
        pos_++;
      }
      if (pos_ == first || depth != 0) return Fail("an indexed column");
      return true;
    }
    if (!Name()) return false;
    // A name followed by anything but these is the start of an expression. In "lower(a) desc" the
    // name takes "lower", the loop passes over "(a)" and stops at "desc", which is read below.
    if (expressions && !Op(pos_, ",") && !Op(pos_, ")") && !Is(pos_, "collate") && !Is(pos_, "asc") &&
        !Is(pos_, "desc")) {
      // A name that starts an expression (a function call, arithmetic).
      int32_t depth = 0;
      // Commas inside parentheses do not end the item, so "coalesce(a, b)" stays one indexed
      // expression.
      while (toks_[pos_].kind != kSqlLexEnd && !(depth == 0 && (Op(pos_, ",") || Op(pos_, ")")))) {
        if (Op(pos_, "(")) depth++;
        if (Op(pos_, ")")) depth--;
        if (Is(pos_, "collate") || Is(pos_, "asc") || Is(pos_, "desc")) break;
        pos_++;
      }
    }
    if (Is(pos_, "collate")) {
      pos_++;
      if (!Name()) return false;
    }
    if (Is(pos_, "asc") || Is(pos_, "desc")) pos_++;
    return true;
  }
  bool IndexedList(bool expressions) {
    if (!ExpectOp("(")) return false;
    while (true) {
      if (!IndexedColumn(expressions)) return false;
      if (Op(pos_, ",")) {
        pos_++;
        continue;
      }
      return ExpectOp(")");
    }
  }
  bool TableConstraint() {
    if (Is(pos_, "constraint")) {
      pos_++;
      if (!Name()) return false;
    }
    if (Is(pos_, "primary")) {
      pos_++;
      return Expect("key") && IndexedList(false) && Conflict();
    }
    if (Is(pos_, "unique")) {
      pos_++;
      return IndexedList(false) && Conflict();
    }
    if (Is(pos_, "check")) {
      pos_++;
      // Only the table form of CHECK reads a conflict clause; the column form returns right after
      // its parenthesis.
      return ExpectOp("(") && ParenExpr(true) && Conflict();
    }
    if (Is(pos_, "foreign")) {
      pos_++;
      return Expect("key") && NameList() && Expect("references") && ForeignKeyClause();
    }
    return Fail("a table constraint");
  }
  // All five words are reserved, so an unquoted column name can never be mistaken for the start of
  // a constraint. A new word added here must be in kReserved too, or columns of that name would be
  // refused.
  bool StartsTableConstraint() const {
    return Is(pos_, "constraint") || Is(pos_, "primary") || Is(pos_, "unique") || Is(pos_, "check") ||
           Is(pos_, "foreign");
  }
  // Any number of semicolons may close the text, but nothing may follow them, so a text holding a
  // second statement is refused.
  bool End() {
    while (Op(pos_, ";")) pos_++;
    if (toks_[pos_].kind != kSqlLexEnd) return Fail("the end of the statement");
    return true;
  }

  bool Table() {
    if (!Tokenize()) return false;
    if (!Expect("create")) return false;
    if (Is(pos_, "temp") || Is(pos_, "temporary")) pos_++;
    if (!Expect("table")) return false;
    if (Is(pos_, "if")) {
      pos_++;
      if (!Expect("not") || !Expect("exists")) return false;
    }
    if (!QualifiedName()) return false;
    // Caught before the "(" test only to give a clearer message; the text would be refused there
    // anyway.
    if (Is(pos_, "as")) return Fail("a column list (CREATE TABLE ... AS is not supported)");
    if (!ExpectOp("(")) return false;
    bool constraints = false;
    int32_t columns = 0;
    while (true) {
      // Once set, this stays set, so no column may follow a table constraint. In "(a, unique (a),
      // b)" the item "b" goes to TableConstraint and fails.
      if (!constraints && StartsTableConstraint()) constraints = true;
      if (constraints) {
        if (!TableConstraint()) return false;
      } else {
        if (!ColumnDef()) return false;
        columns++;
      }
      if (Op(pos_, ",")) {
        pos_++;
        continue;
      }
      // sqlite3 lets table constraints follow each other without a comma.
      if (constraints && StartsTableConstraint()) continue;
      break;
    }
    // A list made of constraints alone, such as "(check (1))", gets this far and is refused here.
    if (columns == 0) return Fail("a column definition");
    if (!ExpectOp(")")) return false;
    bool first = true;
    while (toks_[pos_].kind != kSqlLexEnd && !Op(pos_, ";")) {
      // Each option after the first needs a comma before it. "strict, without rowid" passes in
      // either order, while "strict," fails because no option follows the comma.
      if (!first && !ExpectOp(",")) return false;
      first = false;
      if (Is(pos_, "without")) {
        pos_++;
        if (!Expect("rowid")) return false;
      } else if (Is(pos_, "strict")) {
        pos_++;
      } else {
        return Fail("WITHOUT ROWID or STRICT");
      }
    }
    return End();
  }
  bool Index() {
    if (!Tokenize()) return false;
    if (!Expect("create")) return false;
    if (Is(pos_, "unique")) pos_++;
    if (!Expect("index")) return false;
    if (Is(pos_, "if")) {
      pos_++;
      if (!Expect("not") || !Expect("exists")) return false;
    }
    // The chain stops at the first part that fails, and each part relies on the one before it
    // having moved pos_.
    if (!QualifiedName() || !Expect("on") || !Name() || !IndexedList(true)) return false;
    if (Is(pos_, "where")) {
      pos_++;
      int32_t first = pos_, depth = 0;
      while (toks_[pos_].kind != kSqlLexEnd && !Op(pos_, ";")) {
        if (Op(pos_, "(")) depth++;
        // depth goes down only when the token is ")", as the second operand runs only then.
        // Testing at once for a negative value catches ")(", whose total would come out as zero.
        if (Op(pos_, ")") && --depth < 0) return Fail("balanced parentheses");
        pos_++;
      }
      if (pos_ == first || depth != 0) return Fail("a WHERE expression");
    }
    return End();
  }
  bool Column() {
    if (!Tokenize()) return false;
    // A bare leading COLUMN is always skipped, so "column int" is read as a column named int; a
    // column really named column has to be quoted.
    if (Is(pos_, "column")) pos_++;
    if (!ColumnDef()) return false;
    return End();
  }

 private:
  static constexpr int32_t kMaxTokens = 16384;
  const char* s_;
  int32_t n_ = 0;
  ZString* why_;
  // The tokens live inside the object, at least 128 KB of them, which is why RunChecker makes the
  // Checker on the heap and not on the stack.
  Tok toks_[kMaxTokens];
  int32_t count_ = 0;
  int32_t pos_ = 0;
};

template <typename F>
bool RunChecker(const char* text, ZString* why, F run) {
  // Emptied first because Fail and Lex write only into an empty string; a reason left from an
  // earlier call would hide the new one. For a null text the reason stays empty although the
  // result is false.
  if (why) *why = ZString();
  if (text == nullptr) return false;
  Checker* c = new Checker(text, why);
  bool ok = run(*c);
  delete c;
  return ok;
}

}  // namespace

bool CheckTableText(const char* createSql, ZString* why) {
  return RunChecker(createSql, why, [](Checker& c) { return c.Table(); });
}

bool IdentifierReadsBare(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  const unsigned char c0 = static_cast<unsigned char>(name[0]);
  // Digits and "$" are accepted only after the first character: "a1$" reads bare and "1a" does
  // not. Going through unsigned char lets bytes of 0x80 and up, such as those of UTF-8 letters,
  // count as letters.
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_' || c0 >= 0x80)) return false;
  for (const char* p = name; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80))
      return false;
  }
  // This is the list NameAt uses, compared without regard to case, so "Order" needs quotes just as
  // "order" does.
  for (const char* w : kReserved)
    if (SqlNameEqualsNoCase(name, w)) return false;
  return true;
}

bool CheckIndexText(const char* createSql, ZString* why) {
  return RunChecker(createSql, why, [](Checker& c) { return c.Index(); });
}

bool CheckColumnText(const char* columnDef, ZString* why) {
  return RunChecker(columnDef, why, [](Checker& c) { return c.Column(); });
}

}  // namespace zulvar
