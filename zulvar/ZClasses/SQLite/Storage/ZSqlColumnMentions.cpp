// Mentions of a column in stored CREATE texts (see ZSqlColumnMentions.h).
// The texts are read with sqlite3's own tokens, so that a quoted name, a
// string and a word are told apart as sqlite3 tells them.
#include "ZClasses/SQLite/Storage/ZSqlColumnMentions.h"

#include <cstring>
#include <new>

#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

namespace zulvar {

namespace {

constexpr int32_t kMaxTokens = 1 << 16;  // a stored text longer than this is not read
constexpr int32_t kMaxDepth = 64;        // parentheses inside one expression

// The tokens of one text, comments left out, with an end token after the
// last so that a look one token ahead (or before the first) is safe.
class Tokens {
 public:
  Tokens() = default;
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;
  ~Tokens() { delete[] t_; }

  // False when sqlite3's tokens do not read the text, or it is too long.
  bool Read(const char* sql) {
    s_ = sql;
    const int32_t n = static_cast<int32_t>(strlen(sql));
    ZSqlLexToken t;
    int32_t count = 0;
    for (SqlLexNext(sql, n, 0, ZSqlLexMode::kGrammar, &t); t.kind != kSqlLexEnd;
         SqlLexNext(sql, n, t.end, ZSqlLexMode::kGrammar, &t)) {
      if (t.kind == kSqlLexBad || ++count > kMaxTokens) return false;
    }
    t_ = new (std::nothrow) ZSqlLexToken[count + 1];
    if (t_ == nullptr) return false;
    count_ = 0;
    for (SqlLexNext(sql, n, 0, ZSqlLexMode::kGrammar, &t); t.kind != kSqlLexEnd;
         SqlLexNext(sql, n, t.end, ZSqlLexMode::kGrammar, &t))
      t_[count_++] = t;
    t_[count_] = t;  // the end token
    return true;
  }

  int32_t Count() const { return count_; }
  const ZSqlLexToken& At(int32_t k) const { return t_[k < 0 || k > count_ ? count_ : k]; }
  bool Op(int32_t k, char c) const {
    const ZSqlLexToken& t = At(k);
    return t.kind == kSqlLexOp && t.end - t.start == 1 && s_[t.start] == c;
  }
  bool Word(int32_t k, const char* w) const {
    return At(k).kind == kSqlLexWord && SqlNameEqualsNoCase(Text(k).Data(), w);
  }
  // A bare or quoted name (a string is not one).
  bool IsName(int32_t k) const { return At(k).kind == kSqlLexWord || At(k).kind == kSqlLexName; }
  ZString Text(int32_t k) const { return SqlLexText(s_, At(k), ZSqlLexMode::kGrammar); }
  bool Is(int32_t k, const char* name) const { return SqlNameEqualsNoCase(Text(k).Data(), name); }
  // The ")" that closes the "(" at k, or Count() when none does.
  int32_t Close(int32_t k) const {
    int32_t depth = 0;
    for (int32_t i = k; i < count_; i++) {
      if (Op(i, '(')) depth++;
      else if (Op(i, ')') && --depth == 0) return i;
    }
    return count_;
  }
  // The end of the list item that starts at k inside a list closed at
  // `close`: its "," at the list's own depth, or `close`.
  int32_t ItemEnd(int32_t k, int32_t close) const {
    while (k < close && !Op(k, ',')) k = Op(k, '(') ? Close(k) + 1 : k + 1;
    return k < close ? k : close;
  }

 private:
  const char* s_ = "";
  ZSqlLexToken* t_ = nullptr;
  int32_t count_ = 0;
};

// Words that sqlite3 reads as a keyword inside an expression or a list
// even where they may also be a column's name: written bare, such a name
// cannot be told from the keyword without sqlite3's whole grammar.
bool IsExpressionKeyword(const char* name) {
  static const char* const kWords[] = {
      "and", "or", "not", "is", "in", "like", "glob", "regexp", "match", "between", "escape", "case", "when",
      "then", "else", "end", "cast", "collate", "null", "notnull", "isnull", "exists", "distinct", "all",
      "current_time", "current_date", "current_timestamp", "true", "false", "raise", "filter", "over", "asc",
      "desc", "nulls", "first", "last"};
  for (const char* w : kWords)
    if (SqlNameEqualsNoCase(name, w)) return true;
  return false;
}

bool Unsure(ZString* why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

bool Add(ZSqlMentions* out, const ZSqlLexToken& t, ZString* why) {
  if (out->count >= ZSqlMentions::kCapacity) return Unsure(why, "the column is named more often than this engine follows");
  out->start[out->count] = t.start;
  out->end[out->count] = t.end;
  out->count++;
  return true;
}

const char kKeywordName[] = "the column's name is a word the text also reads as a keyword";

// The mentions in the expression tokens [from, to) of a text whose only
// table is the column's (a CHECK, a generated column, an index's item or
// WHERE; none of them may hold a subquery). A name is the column unless a
// "(" follows (a function), a "." follows (a qualifier), COLLATE precedes
// (a collation) or it is a type word of CAST(... AS type).
bool ExpressionMentions(const Tokens& tk, int32_t from, int32_t to, const char* column, ZSqlMentions* out,
                        ZString* why) {
  const bool keyword = IsExpressionKeyword(column);
  bool castParen[kMaxDepth];
  bool typeWords[kMaxDepth];
  int32_t depth = 0;
  for (int32_t k = from; k < to; k++) {
    if (tk.Op(k, '(')) {
      if (depth == kMaxDepth) return Unsure(why, "an expression is nested too deeply to be read here");
      castParen[depth] = tk.Word(k - 1, "cast");
      typeWords[depth] = false;
      depth++;
      continue;
    }
    if (tk.Op(k, ')')) {
      if (depth > 0) depth--;
      continue;
    }
    if (depth > 0 && typeWords[depth - 1]) continue;
    if (depth > 0 && castParen[depth - 1] && tk.Word(k, "as")) {
      typeWords[depth - 1] = true;
      continue;
    }
    if (!tk.IsName(k) || !tk.Is(k, column)) continue;
    if (tk.Op(k + 1, '(') || tk.Op(k + 1, '.') || tk.Word(k - 1, "collate")) continue;
    if (keyword && tk.At(k).kind == kSqlLexWord) return Unsure(why, kKeywordName);
    if (!Add(out, tk.At(k), why)) return false;
  }
  return true;
}

// One item [from, to) of a PRIMARY KEY, UNIQUE, FOREIGN KEY, REFERENCES or
// index list: a name (sqlite3 takes a string there as a name too) with
// COLLATE, ASC or DESC after it, or else an expression.
bool ItemMentions(const Tokens& tk, int32_t from, int32_t to, const char* column, ZSqlMentions* out, ZString* why) {
  if (from >= to) return true;
  const ZSqlLexKind kind = tk.At(from).kind;
  const bool named = kind == kSqlLexWord || kind == kSqlLexName || kind == kSqlLexString;
  if (named && (from + 1 == to || tk.Word(from + 1, "collate") || tk.Word(from + 1, "asc") ||
                tk.Word(from + 1, "desc"))) {
    if (!tk.Is(from, column)) return true;
    if (kind == kSqlLexWord && IsExpressionKeyword(column)) return Unsure(why, kKeywordName);
    return Add(out, tk.At(from), why);
  }
  return ExpressionMentions(tk, from, to, column, out, why);
}

// The items of the list opened at `open` (a "(").
bool ListMentions(const Tokens& tk, int32_t open, const char* column, ZSqlMentions* out, ZString* why) {
  const int32_t close = tk.Close(open);
  if (close >= tk.Count()) return Unsure(why, "a list is not closed");
  for (int32_t k = open + 1; k < close;) {
    const int32_t end = tk.ItemEnd(k, close);
    if (!ItemMentions(tk, k, end, column, out, why)) return false;
    k = end + 1;
  }
  return true;
}

// One column definition or table constraint [a, b) of a CREATE TABLE list.
bool DefinitionMentions(const Tokens& tk, int32_t a, int32_t b, const char* table, const char* column,
                        ZSqlMentions* out, ZString* why) {
  if (a >= b) return true;
  const bool constraint = tk.Word(a, "constraint") || tk.Word(a, "primary") || tk.Word(a, "unique") ||
                          tk.Word(a, "check") || tk.Word(a, "foreign");
  int32_t k = a;
  if (!constraint) {
    // The column's own name (a word, a quoted name or a string).
    const bool named = tk.IsName(a) || tk.At(a).kind == kSqlLexString;
    if (named && tk.Is(a, column)) {
      if (!Add(out, tk.At(a), why)) return false;
      out->own = out->count - 1;
    }
    k = a + 1;
  }
  for (; k < b; k++) {
    if (tk.Word(k, "constraint") || tk.Word(k, "collate")) {
      k++;  // its name
    } else if (tk.Word(k, "default")) {
      // No column is read there: a bare word after DEFAULT is a text.
      if (tk.Op(k + 1, '(')) {
        k = tk.Close(k + 1);
      } else {
        k++;
        if (tk.Op(k, '-') || tk.Op(k, '+')) k++;
      }
    } else if ((tk.Word(k, "check") || tk.Word(k, "as")) && tk.Op(k + 1, '(')) {
      const int32_t close = tk.Close(k + 1);
      if (!ExpressionMentions(tk, k + 2, close, column, out, why)) return false;
      k = close;
    } else if (constraint && (tk.Word(k, "key") || tk.Word(k, "unique")) && tk.Op(k + 1, '(')) {
      // PRIMARY KEY (...), UNIQUE (...), FOREIGN KEY (...): the table's columns.
      if (!ListMentions(tk, k + 1, column, out, why)) return false;
      k = tk.Close(k + 1);
    } else if (tk.Word(k, "references")) {
      // The parent's columns: this table's own when it names itself.
      const bool self = tk.IsName(k + 1) && tk.Is(k + 1, table);
      if (tk.Op(k + 2, '(')) {
        if (self && !ListMentions(tk, k + 2, column, out, why)) return false;
        k = tk.Close(k + 2);
      } else {
        k++;
      }
    } else if (tk.Op(k, '(')) {
      k = tk.Close(k);  // a type's arguments, a conflict clause's nothing
    }
  }
  return true;
}

}  // namespace

bool SqlTableColumnMentions(const char* sql, const char* table, const char* column, ZSqlMentions* out,
                            ZString* why) {
  out->count = 0;
  out->own = -1;
  Tokens tk;
  if (sql == nullptr || !tk.Read(sql)) return Unsure(why, "the table's text is not read as sqlite3 reads it");
  int32_t open = 0;
  while (open < tk.Count() && !tk.Op(open, '(')) open++;
  const int32_t close = tk.Close(open);
  if (close >= tk.Count()) return Unsure(why, "the table's column list is not closed");
  for (int32_t a = open + 1; a < close;) {
    const int32_t b = tk.ItemEnd(a, close);
    if (!DefinitionMentions(tk, a, b, table, column, out, why)) return false;
    a = b + 1;
  }
  return true;
}

bool SqlIndexColumnMentions(const char* sql, const char* column, ZSqlMentions* out, ZString* why) {
  out->count = 0;
  out->own = -1;
  Tokens tk;
  if (sql == nullptr || !tk.Read(sql)) return Unsure(why, "the index's text is not read as sqlite3 reads it");
  int32_t on = 0;
  while (on < tk.Count() && !tk.Word(on, "on")) on++;
  const int32_t open = on + 2;  // CREATE INDEX name ON table (
  if (!tk.IsName(on + 1) || !tk.Op(open, '(')) return Unsure(why, "the index's column list is not found");
  if (!ListMentions(tk, open, column, out, why)) return false;
  const int32_t close = tk.Close(open);
  if (tk.Word(close + 1, "where")) return ExpressionMentions(tk, close + 2, tk.Count(), column, out, why);
  return close + 1 == tk.Count() || Unsure(why, "the index's text goes on after its list");
}

ZString SqlRenameMentions(const char* sql, const ZSqlMentions& mentions, const char* newName) {
  ZString text;
  int32_t copied = 0;
  for (int32_t i = 0; i < mentions.count; i++) {
    const int32_t at = mentions.start[i];
    text.Append(ZString(sql + copied, at - copied));
    const char q = sql[at];
    const bool quoted = q == '"' || q == '[' || q == '`' || q == '\'';
    if (quoted && i == mentions.own) {
      AppendIdentifier(text, newName);
    } else if (!quoted && IdentifierReadsBare(newName) && !IsExpressionKeyword(newName)) {
      text.AppendCStr(newName);
    } else {
      AppendQuotedIdentifier(text, newName);
    }
    copied = mentions.end[i];
  }
  text.AppendCStr(sql + copied);
  return text;
}

namespace {

bool IsCarrier(const ZString& name, const ZString* carriers, int32_t count) {
  for (int32_t i = 0; i < count; i++)
    if (SqlNameEqualsNoCase(name.Data(), carriers[i].Data())) return true;
  return false;
}

// The first token of a trigger's text after "ON table", with *ofFrom and
// *ofTo the span of its UPDATE OF list (empty when none); -1 when the
// header is not read.
int32_t TriggerHeaderEnd(const Tokens& tk, int32_t* ofFrom, int32_t* ofTo) {
  *ofFrom = *ofTo = 0;
  int32_t k = 0;
  while (k < tk.Count() && !tk.Word(k, "trigger")) k++;
  for (k++; k < tk.Count() && !tk.Word(k, "on"); k++) {
    if (tk.Word(k, "of") && tk.Word(k - 1, "update")) *ofFrom = k + 1;
  }
  if (*ofFrom > 0) *ofTo = k;
  if (!tk.IsName(k + 1)) return -1;
  return tk.Op(k + 2, '.') ? k + 4 : k + 2;
}

// What reading one statement of a view or trigger finds.
struct Reader {
  const Tokens& tk;
  const char* column;
  const ZString* carriers;
  int32_t carrierCount;
  bool trigger;
  bool onCarrier;  // a trigger on a carrier: NEW.x and OLD.x are the column

  bool Carrier(int32_t k) const { return tk.IsName(k) && IsCarrier(tk.Text(k), carriers, carrierCount); }
  bool Column(int32_t k) const { return tk.IsName(k) && tk.Is(k, column); }

  // The table an INSERT INTO or UPDATE at k writes (the token of its
  // name), or -1.
  int32_t Target(int32_t k) const {
    if (!tk.Word(k, "into") && !(trigger && tk.Word(k, "update"))) return -1;
    int32_t target = k + 1;
    if (tk.Word(target, "or")) target += 2;  // UPDATE OR IGNORE t
    if (tk.Op(target + 1, '.')) target += 2;  // main.t
    return tk.IsName(target) ? target : -1;
  }

  // One statement [from, to) (a view's SELECT; a trigger's WHEN clause, or
  // one statement of its body). Its plain names are a carrier's columns
  // only where it reads a carrier: the table an INSERT writes is not read,
  // and only its column list names that table's columns; a trigger body
  // reaches its own table only through NEW and OLD.
  void Statement(int32_t from, int32_t to, ZSqlColumnUse* use) const {
    bool reads = false;
    for (int32_t k = from; k < to && !reads; k++) {
      const int32_t target = Target(k);
      if (target >= 0 && tk.Word(k, "into")) {
        k = target;
        continue;
      }
      reads = Carrier(k);
    }
    bool setTargetIsCarrier = false, inSet = false;
    for (int32_t k = from; k < to && !use->mayName; k++) {
      const int32_t target = Target(k);
      if (target >= 0) {
        const bool carrier = Carrier(target);
        const bool update = tk.Word(k, "update");
        k = target;
        if (tk.Word(k + 1, "as") && tk.IsName(k + 2)) k += 2;
        if (update) {
          setTargetIsCarrier = carrier;
        } else if (tk.Op(k + 1, '(')) {
          // INSERT INTO t (names): the target's own columns.
          const int32_t close = tk.Close(k + 1);
          for (int32_t i = k + 2; i < close && carrier; i++) use->mayName = use->mayName || Column(i);
          k = close;
        }
        continue;
      }
      if (tk.Word(k, "set")) inSet = true;
      if (tk.Word(k, "where") || tk.Word(k, "from")) inSet = false;
      if (!Column(k)) continue;
      if (tk.Op(k + 1, '(') || tk.Op(k + 1, '.') || tk.Word(k - 1, "collate") || tk.Word(k - 1, "as") ||
          tk.Word(k - 1, "from") || tk.Word(k - 1, "join"))
        continue;
      if (trigger && tk.Op(k - 1, '.') && (tk.Word(k - 2, "new") || tk.Word(k - 2, "old"))) {
        use->mayName = onCarrier;
      } else if (inSet && tk.Op(k + 1, '=') && (tk.Word(k - 1, "set") || tk.Op(k - 1, ','))) {
        use->mayName = setTargetIsCarrier;  // SET x = ...: a column of the updated table
      } else {
        use->mayName = reads;
      }
    }
  }
};

}  // namespace

ZSqlColumnUse SqlObjectColumnUse(const char* sql, bool trigger, const char* triggerTable, const char* column,
                                 const ZString* carriers, int32_t carrierCount) {
  ZSqlColumnUse use;
  Tokens tk;
  if (sql == nullptr || !tk.Read(sql)) {
    // Not read: it may read anything.
    use.reads = use.mayName = true;
    return use;
  }
  const bool onCarrier = trigger && IsCarrier(ZString(triggerTable), carriers, carrierCount);
  const Reader reader{tk, column, carriers, carrierCount, trigger, onCarrier};
  bool named = onCarrier;
  for (int32_t k = 0; k < tk.Count() && !named; k++) named = reader.Carrier(k);
  if (!named) return use;
  use.reads = true;
  if (!trigger) {
    int32_t from = 0;
    bool columnList = false;
    for (; from < tk.Count() && !tk.Word(from, "as"); from++) columnList = columnList || tk.Op(from, '(');
    reader.Statement(from + 1, tk.Count(), &use);
    // SELECT *, SELECT t.*: the columns go on under their own names,
    // unless the view names its columns itself.
    for (int32_t k = from + 1; k < tk.Count() && use.reads && !columnList && !use.passesOn; k++)
      use.passesOn = tk.Op(k, '*') && (tk.Word(k - 1, "select") || tk.Word(k - 1, "distinct") ||
                                      tk.Word(k - 1, "all") || tk.Op(k - 1, ',') || tk.Op(k - 1, '.'));
    return use;
  }
  int32_t ofFrom = 0, ofTo = 0;
  int32_t k = TriggerHeaderEnd(tk, &ofFrom, &ofTo);
  if (k < 0) {
    use.reads = use.mayName = true;
    return use;
  }
  // UPDATE OF names the trigger's table's columns.
  for (int32_t i = ofFrom; i < ofTo && onCarrier; i++) use.mayName = use.mayName || reader.Column(i);
  int32_t begin = k;
  while (begin < tk.Count() && !tk.Word(begin, "begin")) begin++;
  reader.Statement(k, begin, &use);  // FOR EACH ROW, WHEN ...
  for (k = begin + 1; k < tk.Count() && !use.mayName;) {
    int32_t end = k;
    for (int32_t depth = 0; end < tk.Count() && !(depth == 0 && tk.Op(end, ';')); end++) {
      if (tk.Op(end, '(')) depth++;
      else if (tk.Op(end, ')')) depth--;
    }
    reader.Statement(k, end, &use);
    k = end + 1;
  }
  return use;
}

}  // namespace zulvar
