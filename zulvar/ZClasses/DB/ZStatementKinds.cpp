/*
 * Judges from the text alone whether a query may change data. Lexer cuts the text into tokens
 * under a Language table of lexical rules, so words inside literals and comments do not reach the
 * word checks. AnyWord serves the languages where one listed word settles the answer. The InfluxQL
 * and Flux readers drive the lexer themselves because position matters there. The Gremlin request
 * reader unpacks JSON and hands its scripts to the plain Gremlin check, while the SQL reader scans
 * by hand and looks only at leading keywords. No state is kept between calls.
 */
#include "ZClasses/DB/ZStatementKinds.h"

#include "ZClasses/Json/ZJson.h"

namespace zulvar {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one token: "éset" is a single word
// and does not match SET.
bool IsWordStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsWordByte(char c) { return IsWordStart(c) || (c >= '0' && c <= '9'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether p[0..n) equals word (upper case) in any case.
bool SameWordNoCase(const char* p, int n, const char* word) {
  int i = 0;
  for (; i < n; i++) {
    // The end of word is tested first, so a longer text stops at the terminator instead of reading
    // past it: "SETS" against "SET" fails at i = 3.
    if (word[i] == 0 || Upper(p[i]) != word[i]) return false;
  }
  // A text that is only a prefix fails here: "SE" against "SET" leaves word[2] as 'T'.
  return word[i] == 0;
}

// Whether p[0..n) equals word exactly.
bool SameWord(const char* p, int n, const char* word) {
  int i = 0;
  for (; i < n; i++) {
    if (word[i] == 0 || p[i] != word[i]) return false;
  }
  return word[i] == 0;
}

// One token of a query language, as far as the readers here need it.
enum class Kind { kEnd, kWord, kOperand, kOpen, kClose, kSemicolon, kOther };

// Holds offsets, not a copy, so a token means something only beside the text it was cut from.
struct Token {
  Kind kind = Kind::kEnd;
  int start = 0;
  int length = 0;
};

// The lexical rules the two languages differ in.
struct Language {
  // The tables below fill these fields by position, so adding or moving a field means changing
  // each table in the same order.
  bool dashComments;              // -- to the end of the line
  bool blockComments;             // /* ... */
  bool slashComments;             // // to the end of the line
  bool hashComments;              // # to the end of the line
  bool singleQuotedStrings;       // '...' is a string
  bool backtickNames;             // `...` quotes a name
  bool regexLiterals;             // /.../ where an operand is expected
  const char* const* keywords;    // words after which an operand is expected
};

// A word that ends an operand: anything but a keyword of the language.
bool IsKeyword(const Language& lang, const char* p, int n) {
  for (int k = 0; lang.keywords[k]; k++) {
    if (SameWordNoCase(p, n, lang.keywords[k])) return true;
  }
  return false;
}

// Walks the text token by token; Next() skips spaces and comments and reads
// literals whole, with a backslash escaping the byte after it.
class Lexer {
 public:
  // Keeps a pointer into the text and a reference to the rules, so both must outlive the lexer.
  Lexer(const ZString& text, const Language& lang) : p_(text.Data()), n_(text.Length()), lang_(lang) {}

  Token Next() {
    SkipSpaceAndComments();
    Token t;
    t.start = i_;
    if (i_ >= n_) return Finish(t, Kind::kEnd);
    char c = p_[i_];
    if (c == '\'' && lang_.singleQuotedStrings) return Quoted(t, '\'');
    if (c == '"') return Quoted(t, '"');
    if (c == '`' && lang_.backtickNames) return Quoted(t, '`');
    if (IsWordStart(c)) {
      while (i_ < n_ && IsWordByte(p_[i_])) i_++;
      bool keyword = IsKeyword(lang_, p_ + t.start, i_ - t.start);
      Token word = Finish(t, Kind::kWord);
      // Set after Finish, which clears it. In InfluxQL the keyword in "FROM /cpu/" leaves it
      // false, so the slash opens a regular expression; the name in "usage / 2" leaves it true, so
      // the slash divides.
      afterOperand_ = !keyword;
      return word;
    }
    // A dot starts a number only when a digit follows: .5 is one operand, while the dot in
    // http.post stays a token of its own, which the Flux reader depends on.
    if (IsDigit(c) || c == '$' || (c == '.' && i_ + 1 < n_ && IsDigit(p_[i_ + 1]))) {
      // Numbers, durations (10m), dates and bound parameters ($x).
      i_++;
      while (i_ < n_ && (IsWordByte(p_[i_]) || p_[i_] == '.')) i_++;
      return Operand(t);
    }
    if (c == '/' && !afterOperand_ && lang_.regexLiterals) return Quoted(t, '/');  // a regular expression
    i_++;
    if (c == '(') return Finish(t, Kind::kOpen);
    // All three closers end an operand, so the slash in r["x"] / 2 divides. Only the parenthesis
    // has its own kind, because only parentheses are counted for depth.
    if (c == ')' || c == ']' || c == '}') {
      Token close = Finish(t, c == ')' ? Kind::kClose : Kind::kOther);
      afterOperand_ = true;
      return close;
    }
    if (c == ';') return Finish(t, Kind::kSemicolon);
    return Finish(t, Kind::kOther);
  }

  const char* Text() const { return p_; }

 private:
  Token Finish(Token t, Kind kind) {
    t.kind = kind;
    t.length = i_ - t.start;
    afterOperand_ = false;
    return t;
  }

  Token Operand(Token t) {
    Token done = Finish(t, Kind::kOperand);
    afterOperand_ = true;
    return done;
  }

  // A literal from its opening quote to the same quote unescaped, or to the
  // end of the text.
  Token Quoted(Token t, char quote) {
    i_++;
    while (i_ < n_ && p_[i_] != quote) i_ += p_[i_] == '\\' ? 2 : 1;
    if (i_ < n_) i_++;
    // A backslash as the last byte steps one past the end; pulling i_ back keeps the token's
    // length inside the text.
    if (i_ > n_) i_ = n_;
    return Operand(t);
  }

  void SkipSpaceAndComments() {
    for (;;) {
      while (i_ < n_ && IsSpace(p_[i_])) i_++;
      if (i_ >= n_) return;
      // Tested before the check that two bytes remain, so a '#' that is the very last byte still
      // counts as a comment.
      if (lang_.hashComments && p_[i_] == '#') {
        while (i_ < n_ && p_[i_] != '\n') i_++;
        continue;
      }
      if (i_ + 1 >= n_) return;
      bool toLineEnd = (lang_.dashComments && p_[i_] == '-' && p_[i_ + 1] == '-') ||
                       (lang_.slashComments && p_[i_] == '/' && p_[i_ + 1] == '/');
      if (toLineEnd) {
        while (i_ < n_ && p_[i_] != '\n') i_++;
      } else if (lang_.blockComments && p_[i_] == '/' && p_[i_ + 1] == '*') {
        i_ += 2;
        while (i_ + 1 < n_ && !(p_[i_] == '*' && p_[i_ + 1] == '/')) i_++;
        // An unclosed comment takes the rest of the text, and the next token is then kEnd.
        i_ = i_ + 1 < n_ ? i_ + 2 : n_;
      } else {
        return;
      }
    }
  }

  const char* p_;
  int n_;
  const Language& lang_;
  int i_ = 0;
  bool afterOperand_ = false;
};

const char* const kInfluxQlKeywords[] = {
    "ALL",        "ALTER",       "ANALYZE",     "AND",      "ANY",          "AS",            "ASC",
    "BEGIN",      "BY",          "CARDINALITY", "CREATE",   "CONTINUOUS",   "DATABASE",      "DATABASES",
    "DEFAULT",    "DELETE",      "DESC",        "DESTINATIONS", "DIAGNOSTICS", "DISTINCT",    "DROP",
    "DURATION",   "END",         "EVERY",       "EXACT",    "EXPLAIN",      "FIELD",         "FOR",
    "FROM",       "GRANT",       "GRANTS",      "GROUP",    "GROUPS",       "IN",            "INF",
    "INSERT",     "INTO",        "KEY",         "KEYS",     "KILL",         "LIMIT",         "MEASUREMENT",
    "MEASUREMENTS", "NAME",      "OFFSET",      "ON",       "OR",           "ORDER",         "PASSWORD",
    "POLICY",     "POLICIES",    "PRIVILEGES",  "QUERIES",  "QUERY",        "READ",          "REPLICATION",
    "RESAMPLE",   "RETENTION",   "REVOKE",      "SELECT",   "SERIES",       "SET",           "SHARD",
    "SHARDS",     "SLIMIT",      "SOFFSET",     "STATS",    "SUBSCRIPTION", "SUBSCRIPTIONS", "TAG",
    "TO",         "USER",        "USERS",       "VALUES",   "WHERE",        "WITH",          "WRITE",
    nullptr,
};

const char* const kFluxKeywords[] = {"AND",  "OR",   "NOT",  "IMPORT", "PACKAGE", "RETURN", "OPTION", "BUILTIN",
                                     "TESTCASE", "IF", "THEN", "ELSE", "EXISTS", "EMPTY", nullptr};

// Keywords only steer the choice between a regular expression and a division, so languages with
// regexLiterals off need none.
const char* const kNoKeywords[] = {nullptr};

//                            --    /**/   //     #      '...'  `...`  /re/
const Language kInfluxQl = {true, true, false, false, true, false, true, kInfluxQlKeywords};
const Language kFlux = {false, false, true, false, false, false, true, kFluxKeywords};
const Language kAql = {false, true, true, false, true, true, false, kNoKeywords};
const Language kSurrealQl = {true, true, true, true, true, true, false, kNoKeywords};
const Language kGraphQl = {false, false, false, true, false, false, false, kNoKeywords};
const Language kGremlin = {false, true, true, false, true, false, false, kNoKeywords};
const Language kCypher = {false, true, true, false, true, true, false, kNoKeywords};

// Whether a word of the list (upper case) stands outside every literal.
bool AnyWord(const ZString& text, const Language& lang, const char* const* words) {
  Lexer lexer(text, lang);
  for (;;) {
    Token t = lexer.Next();
    if (t.kind == Kind::kEnd) return false;
    if (t.kind != Kind::kWord) continue;
    for (int k = 0; words[k]; k++) {
      // Whole tokens are compared, in any case: "update" matches UPDATE, "updated" does not. An
      // unquoted name spelled like a listed word matches too, which errs towards "may write".
      if (SameWordNoCase(lexer.Text() + t.start, t.length, words[k])) return true;
    }
  }
}

bool WordIs(const Lexer& lexer, const Token& t, const char* upper) {
  return t.kind == Kind::kWord && SameWordNoCase(lexer.Text() + t.start, t.length, upper);
}

}  // namespace

bool ZInfluxQlMayWrite(const ZString& text) {
  Lexer lexer(text, kInfluxQl);
  for (;;) {
    Token first = lexer.Next();
    if (first.kind == Kind::kEnd) return false;
    if (first.kind == Kind::kSemicolon) continue;  // an empty statement
    // EXPLAIN shares the SELECT path, so an INTO behind it is looked for as well.
    bool select = WordIs(lexer, first, "SELECT") || WordIs(lexer, first, "EXPLAIN");
    if (!select && !WordIs(lexer, first, "SHOW")) return true;
    int depth = 0;
    for (;;) {
      Token t = lexer.Next();
      if (t.kind == Kind::kEnd) return false;
      // The outer loop then judges the next statement: "SHOW DATABASES; DROP DATABASE x" passes
      // SHOW, breaks here and returns true at DROP.
      if (t.kind == Kind::kSemicolon && depth == 0) break;
      if (t.kind == Kind::kOpen) depth++;
      // A stray ')' must not take depth below zero, or a later top-level INTO would no longer be
      // seen at depth 0.
      if (t.kind == Kind::kClose && depth > 0) depth--;
      if (select && depth == 0 && WordIs(lexer, t, "INTO")) return true;
    }
  }
}

bool ZFluxMayWrite(const ZString& text) {
  Lexer lexer(text, kFlux);
  // Both start as kEnd, so the tests below cannot match before real tokens have moved in.
  Token before, last;  // the two tokens before the current one
  for (;;) {
    Token t = lexer.Next();
    if (t.kind == Kind::kEnd) return false;
    if (t.kind == Kind::kOpen && last.kind == Kind::kWord) {
      const char* name = lexer.Text() + last.start;
      // In "http.post(" the '(' is current, last is post and before is the dot. The name ahead of
      // the dot is not examined, so a member called post or publish counts whatever it belongs to.
      bool member = before.kind == Kind::kOther && before.length == 1 && lexer.Text()[before.start] == '.';
      if (SameWord(name, last.length, "to") || SameWord(name, last.length, "wideTo")) return true;
      if (member && (SameWord(name, last.length, "post") || SameWord(name, last.length, "publish"))) return true;
    }
    before = last;
    last = t;
  }
}

bool ZAqlMayWrite(const ZString& text) {
  static const char* const kWrites[] = {"INSERT", "UPDATE", "REPLACE", "REMOVE", "UPSERT", nullptr};
  return AnyWord(text, kAql, kWrites);
}

bool ZSurrealQlMayWrite(const ZString& text) {
  static const char* const kWrites[] = {"CREATE", "INSERT", "UPDATE", "UPSERT", "DELETE", "RELATE",
                                        "DEFINE", "REMOVE", "KILL",   "ALTER",  "REBUILD", nullptr};
  return AnyWord(text, kSurrealQl, kWrites);
}

bool ZGraphQlMayWrite(const ZString& text) {
  // A field that happens to be named mutation also answers true.
  static const char* const kWrites[] = {"MUTATION", nullptr};
  return AnyWord(text, kGraphQl, kWrites);
}

bool ZGremlinMayWrite(const ZString& text) {
  // Matching is by whole word, so properties() is not taken for property().
  static const char* const kWrites[] = {"ADDV",   "ADDE",       "ADDVERTEX", "ADDEDGE", "PROPERTY", "DROP",
                                        "MERGEV", "MERGEE",     "REMOVE",    "COMMIT",  "IO",       "SIDEEFFECT",
                                        "MANAGEMENT", "OPENMANAGEMENT", "SYSTEM", "EVAL",  nullptr};
  return AnyWord(text, kGremlin, kWrites);
}

bool ZGremlinRequestMayWrite(const ZString& requestJson) {
  // The parser reads up to the first NUL: a text holding one is not what
  // the server reads.
  if (static_cast<int>(ZStrLen(requestJson.Data())) != requestJson.Length()) return true;
  ZJson root;
  if (ZJson::Parse(&root, requestJson.Data()) != 0) return true;
  // A root that is not an object starts as true, which skips the loop yet still reaches the Free
  // below.
  bool writes = ZJson::Type(&root) != ZJson::kObject;
  int scripts = 0;
  // A server may take any of duplicate keys: each is read.
  for (size_t i = 0; !writes && i < ZJson::ObjectSize(&root); i++) {
    // The length is compared first, so SameWord reads exactly the seven bytes the key has.
    if (ZJson::KeyLengthAt(&root, i) != 7 || !SameWord(ZJson::KeyAt(&root, i), 7, "gremlin")) continue;
    const ZJson* script = ZJson::ValueAt(&root, i);
    // The type is tested first, so String is asked only of a string value.
    writes = ZJson::Type(script) != ZJson::kString ||
             ZGremlinMayWrite(ZString(ZJson::String(script), static_cast<int>(ZJson::StringLength(script))));
    scripts++;
  }
  ZJson::Free(&root);
  // An object with no "gremlin" key, such as {}, leaves scripts at 0 and so may write.
  return writes || scripts == 0;
}

bool ZCypherMayWrite(const ZString& text) {
  static const char* const kWrites[] = {"CREATE", "MERGE", "DELETE", "DETACH", "SET",  "REMOVE", "DROP",
                                        "FOREACH", "ALTER", "GRANT", "DENY",  "REVOKE", "CALL", nullptr};
  return AnyWord(text, kCypher, kWrites);
}

bool ZSqlStatementMayWrite(const ZString& text) {
  const char* p = text.Data();
  int n = text.Length();
  int i = 0;
  // Carries a leading EXPLAIN over to the next word, with any comments between them skipped as
  // usual.
  bool explain = false;
  for (;;) {
    while (i < n && (IsSpace(p[i]) || p[i] == '(')) i++;
    if (i + 1 < n && p[i] == '-' && p[i + 1] == '-') {
      while (i < n && p[i] != '\n') i++;
      continue;
    }
    if ((i < n && p[i] == '#') || (i + 1 < n && p[i] == '/' && p[i + 1] == '/')) {
      while (i < n && p[i] != '\n') i++;
      continue;
    }
    if (i + 1 < n && p[i] == '/' && p[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(p[i] == '*' && p[i + 1] == '/')) i++;
      i = i + 1 < n ? i + 2 : n;
      continue;
    }
    int start = i;
    while (i < n && IsWordByte(p[i])) i++;
    const char* word = p + start;
    int length = i - start;
    // No word was found: a text opening with a symbol such as a quote may write, while one that is
    // empty or only comments does not. After EXPLAIN the answer is false either way.
    if (length == 0) return !explain && start < n;  // an empty text sends nothing
    if (explain) {
      // EXPLAIN ANALYZE [VERBOSE] runs the statement after it.
      if (SameWordNoCase(word, length, "ANALYZE")) {
        explain = false;
        while (i < n && IsSpace(p[i])) i++;
        int v = i;
        while (i < n && IsWordByte(p[i])) i++;
        // When VERBOSE is absent, i goes back so the word is judged as the statement's own
        // keyword: "EXPLAIN ANALYZE INSERT ..." rereads INSERT and returns true.
        if (!SameWordNoCase(p + v, i - v, "VERBOSE")) i = v;
        continue;
      }
      // Another word after EXPLAIN means the statement is only explained: "EXPLAIN DELETE ..."
      // reads.
      return false;
    }
    if (SameWordNoCase(word, length, "EXPLAIN")) {
      explain = true;
      continue;
    }
    static const char* const kReads[] = {"SELECT", "WITH",  "SHOW", "DESCRIBE", "DESC", "EXISTS",
                                         "VALUES", "TABLE", "USE",  "LIST",     nullptr};
    for (int k = 0; kReads[k]; k++) {
      if (SameWordNoCase(word, length, kReads[k])) return false;
    }
    // A keyword not on the list is taken as a write, so a new reading keyword has to be added
    // above.
    return true;
  }
}

}  // namespace zulvar
