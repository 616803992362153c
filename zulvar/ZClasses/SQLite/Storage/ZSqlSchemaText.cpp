// Reading CREATE TABLE and CREATE INDEX texts (see ZSqlSchemaText.h).
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

#include <climits>
#include <cstring>
#include <new>

#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/SQLite/Storage/ZSqlLexer.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

constexpr ZSqlLexMode kScan = ZSqlLexMode::kSchema;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SpanEqualsNoCase(const char* s, int32_t n, const char* word) {
  int32_t k = static_cast<int32_t>(strlen(word));
  if (k != n) return false;
  for (int32_t i = 0; i < n; i++)
    if (Lower(s[i]) != Lower(word[i])) return false;
  return true;
}

// The lexer's token at or after i within [i, n) (the texts here have their
// comments blanked already).
ZSqlLexToken Lex(const char* s, int32_t n, int32_t i) {
  ZSqlLexToken t;
  SqlLexNext(s, n, i, kScan, &t);
  return t;
}

bool IsOp(const char* s, const ZSqlLexToken& t, char c) { return t.kind == kSqlLexOp && s[t.start] == c; }

// The first "(" outside quoted sections, or -1.
int32_t FindOpenParen(const char* s, int32_t n) {
  for (ZSqlLexToken t = Lex(s, n, 0); t.kind != kSqlLexEnd; t = Lex(s, n, t.end))
    if (IsOp(s, t, '(')) return t.start;
  return -1;
}

// A token of a column definition: a word, a quoted section, a parenthesised
// group, or one other character.
struct Token {
  int32_t start = 0;
  int32_t end = 0;
  bool word = false;
  bool group = false;   // "(...)"
  bool quoted = false;
};

// The next token at or after i within [i, n); false at the end. A group
// runs to its matching ")", or to n when unclosed.
bool NextToken(const char* s, int32_t n, int32_t& i, Token& t) {
  ZSqlLexToken x = Lex(s, n, i);
  if (x.kind == kSqlLexEnd) {
    i = n;
    return false;
  }
  t.start = x.start;
  t.word = x.kind == kSqlLexWord;
  t.quoted = x.kind == kSqlLexName || x.kind == kSqlLexString;
  t.group = IsOp(s, x, '(');
  i = x.end;
  for (int32_t depth = 1; t.group && depth > 0;) {
    x = Lex(s, n, i);
    if (x.kind == kSqlLexEnd) {
      i = n;
      break;
    }
    if (IsOp(s, x, '(')) depth++;
    if (IsOp(s, x, ')')) depth--;
    i = x.end;
  }
  t.end = i;
  return true;
}

bool TokenIs(const char* s, const Token& t, const char* word) {
  return t.word && SpanEqualsNoCase(s + t.start, t.end - t.start, word);
}

// The name in a token: quotes removed.
ZString TokenName(const char* s, const Token& t) {
  ZSqlLexToken x;
  x.kind = t.quoted ? (s[t.start] == '\'' ? kSqlLexString : kSqlLexName) : kSqlLexWord;
  x.start = t.start;
  x.end = t.end;
  return SqlLexText(s, x, kScan);
}

// Words that end a column's type and start its constraints.
bool IsConstraintWord(const char* s, const Token& t) {
  static const char* const kWords[] = {"constraint", "primary", "not", "null", "unique", "check",
                                       "default", "collate", "references", "generated", "as"};
  for (const char* w : kWords)
    if (TokenIs(s, t, w)) return true;
  return false;
}

// Column indexes of the names in a "(a, b DESC, ...)" group of a table
// constraint; false when a name is not a column.
bool ReadColumnList(const char* s, const Token& group, const ZSqlTableDef* def, ZSqlUniqueSet* set,
                    bool* overflow) {
  set->count = 0;
  int32_t i = group.start + 1;
  int32_t n = group.end - 1;
  bool expectName = true;
  Token t;
  while (NextToken(s, n, i, t)) {
    if (s[t.start] == ',') {
      expectName = true;
      continue;
    }
    if (!expectName) {
      if (TokenIs(s, t, "desc") && set->count > 0) set->descMask |= 1u << (set->count - 1);
      if (TokenIs(s, t, "collate") && set->count > 0) {
        // The collation decides which keys are equal: the group's index
        // orders and compares by it.
        Token name;
        bool named = NextToken(s, n, i, name) && (name.word || name.quoted);
        set->collation[set->count - 1] =
            named ? CollationByName(TokenName(s, name).Data()) : kCollateUnknown;
      }
      continue;
    }
    expectName = false;
    if (!t.word && !t.quoted) return false;
    ZString name = TokenName(s, t);
    int32_t col = -1;
    for (int32_t c = 0; c < def->columnCount; c++)
      if (SqlNameEqualsNoCase(def->columns[c].name.Data(), name.Data())) {
        col = c;
        break;
      }
    if (col < 0) return false;
    if (set->count >= kSqlMaxSetColumns) {
      *overflow = true;
      return true;
    }
    set->columns[set->count++] = col;
  }
  return true;
}

void AddUniqueSet(ZSqlTableDef* def, const ZSqlUniqueSet& set) {
  // A group with the same columns in the same order, each under the same
  // collation, as an earlier one gets no index of its own (DESC does not
  // count). Two collations the engine does not know cannot be told apart,
  // so neither can the groups' numbers after them.
  for (int32_t i = 0; i < def->uniqueCount; i++) {
    const ZSqlUniqueSet& o = def->unique[i];
    if (o.count != set.count) continue;
    bool same = true, unknown = false;
    for (int32_t k = 0; k < set.count && same; k++) {
      const int8_t a = UniqueSetCollation(*def, o, k), b = UniqueSetCollation(*def, set, k);
      same = o.columns[k] == set.columns[k] && a == b;
      unknown = unknown || a == kCollateUnknown || b == kCollateUnknown;
    }
    if (same && unknown) {
      def->uniqueOverflow = true;
      return;
    }
    if (same) {
      if (set.primaryKey) def->unique[i].primaryKey = true;
      return;
    }
  }
  if (def->uniqueCount >= kSqlMaxUniqueSets) {
    def->uniqueOverflow = true;
    return;
  }
  def->unique[def->uniqueCount++] = set;
}

// The UNIQUE and PRIMARY KEY groups in the order the text declares them,
// before they become the table's groups: whether the primary key needs an
// index of its own is known only at the end of the text (the rowid needs
// none, and a UNIQUE on the rowid column then gets its index where the
// UNIQUE stands).
struct DeclaredGroups {
  static constexpr int32_t kCapacity = 2 * kSqlMaxUniqueSets;
  int32_t count = 0;
  ZSqlUniqueSet sets[kCapacity];
  void Add(ZSqlTableDef* def, const ZSqlUniqueSet& set) {
    if (count >= kCapacity) {
      def->uniqueOverflow = true;
      return;
    }
    sets[count++] = set;
  }
};

// Records the CHECK expression in the group token after the word CHECK
// (null when the definition ended there).
void AddCheck(ZSqlTableDef* def, const char* s, const Token* group) {
  def->hasCheck = true;
  if (group == nullptr || !group->group || group->end - group->start < 2 || s[group->end - 1] != ')' ||
      def->checkCount >= kSqlMaxChecks) {
    def->checkOverflow = true;
    return;
  }
  def->checkStart[def->checkCount] = group->start + 1;
  def->checkEnd[def->checkCount] = group->end - 1;
  def->checkCount++;
}

}  // namespace

int8_t UniqueSetCollation(const ZSqlTableDef& def, const ZSqlUniqueSet& set, int32_t k) {
  if (set.collation[k] != kSqlCollateColumns) return set.collation[k];
  const int32_t c = set.columns[k];
  return c >= 0 && c < def.columnCount ? def.columns[c].collation : kCollateBinary;
}

bool IsVirtualTableText(const char* sql) {
  if (sql == nullptr) return false;
  ZString plain;  // the text with its comments as blanks
  if (SqlBlankComments(sql, &plain)) sql = plain.Data();
  int32_t n = static_cast<int32_t>(strlen(sql));
  int32_t i = 0;
  Token t;
  const char* words[3] = {"create", "virtual", "table"};
  for (const char* w : words)
    if (!NextToken(sql, n, i, t) || !TokenIs(sql, t, w)) return false;
  return true;
}

bool SqlNameEqualsNoCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a && *b) {
    if (Lower(*a) != Lower(*b)) return false;
    a++;
    b++;
  }
  return *a == *b;
}

bool ParseTableDef(const char* sql, ZSqlTableDef* def) {
  def->columnCount = 0;
  def->columnsFound = 0;
  def->rowidColumn = -1;
  def->withoutRowid = false;
  def->strict = false;
  def->hasCheck = false;
  def->checkCount = 0;
  def->checkOverflow = false;
  def->hasGenerated = false;
  def->hasVirtual = false;
  def->uniqueCount = 0;
  def->uniqueOverflow = false;
  def->listOpen = def->listClose = -1;
  if (sql == nullptr) return false;
  ZString plain;  // the text with its comments as blanks
  if (SqlBlankComments(sql, &plain)) sql = plain.Data();
  int32_t n = static_cast<int32_t>(strlen(sql));
  int32_t open = FindOpenParen(sql, n);
  if (open < 0) return false;
  def->listOpen = open;

  // Cut the list into definitions at depth-1 commas and the closing ")".
  struct Span { int32_t start, end; };
  int32_t pkColumn = -1;       // the single column of the primary key
  int32_t pkTerms = 0;         // columns the primary key names
  bool pkDesc = false;         // column-level PRIMARY KEY DESC
  bool pkFromTable = false;
  ZSqlUniqueSet pkSet;
  uint32_t pkSetDesc = 0;    // DESC columns of the table-level list
  DeclaredGroups groups;
  int32_t i = open + 1;
  int32_t depth = 1;
  int32_t defStart = i;
  while (true) {
    ZSqlLexToken x = Lex(sql, n, i);
    bool atEnd = x.kind == kSqlLexEnd;
    char c = atEnd ? 0 : sql[x.start];
    if (!atEnd && x.kind != kSqlLexOp) {
      i = x.end;
      continue;
    }
    if (!atEnd && c == '(') {
      depth++;
      i = x.end;
      continue;
    }
    if (!atEnd && c == ')' && depth > 1) {
      depth--;
      i = x.end;
      continue;
    }
    i = x.start;  // a one-byte operator, or the end
    if (atEnd || (depth == 1 && (c == ',' || c == ')'))) {
      Span sp{defStart, i};
      // One definition: a column or a table constraint.
      ZSqlLexToken first = Lex(sql, sp.end, sp.start);
      if (first.kind != kSqlLexEnd) {
        // The name: a quoted section, or the word and what is glued to it
        // up to a blank, "(" or a quote.
        int32_t nameStart = first.start, nameEnd;
        ZString name;
        const bool close = first.kind == kSqlLexName || first.kind == kSqlLexString;
        if (close) {
          name = SqlLexText(sql, first, kScan);
          nameEnd = first.end;
        } else if (IsOp(sql, first, '(')) {
          nameEnd = nameStart;  // no name: not a column
        } else {
          nameEnd = first.end;
          for (ZSqlLexToken g = Lex(sql, sp.end, nameEnd);
               g.start == nameEnd && (g.kind == kSqlLexWord || (g.kind == kSqlLexOp && !IsOp(sql, g, '(')));
               g = Lex(sql, sp.end, nameEnd))
            nameEnd = g.end;
          name = ZString(sql + nameStart, nameEnd - nameStart);
        }
        bool isConstraint = !close && (SqlNameEqualsNoCase(name.Data(), "primary") ||
                                       SqlNameEqualsNoCase(name.Data(), "foreign") ||
                                       SqlNameEqualsNoCase(name.Data(), "unique") ||
                                       SqlNameEqualsNoCase(name.Data(), "check") ||
                                       SqlNameEqualsNoCase(name.Data(), "constraint"));
        if (isConstraint) {
          // Table constraint: [CONSTRAINT name] PRIMARY KEY (..) | UNIQUE (..)
          // | CHECK (..) | FOREIGN KEY ...
          int32_t q = nameStart;
          Token t;
          while (NextToken(sql, sp.end, q, t)) {
            if (TokenIs(sql, t, "constraint")) {
              NextToken(sql, sp.end, q, t);  // its name
              continue;
            }
            if (TokenIs(sql, t, "check")) {
              Token g;
              bool have = NextToken(sql, sp.end, q, g);
              AddCheck(def, sql, have ? &g : nullptr);
              break;
            }
            bool pk = TokenIs(sql, t, "primary");
            bool uq = TokenIs(sql, t, "unique");
            if (pk || uq) {
              Token g;
              while (NextToken(sql, sp.end, q, g) && !g.group) {}
              // An unclosed group runs to the end of the definition.
              if (g.group && (g.end - g.start < 2 || sql[g.end - 1] != ')')) g.group = false;
              ZSqlUniqueSet set;
              bool overflow = false;
              if (g.group && ReadColumnList(sql, g, def, &set, &overflow)) {
                if (overflow) def->uniqueOverflow = true;
                if (pk) {
                  pkFromTable = true;
                  pkTerms += set.count;
                  pkSet = set;
                  if (set.count == 1) pkColumn = set.columns[0];
                  set.primaryKey = true;
                  set.descMask = 0;  // a table-level DESC still names the rowid
                  pkSetDesc = pkSet.descMask;
                }
                if (set.count > 0) groups.Add(def, set);
              } else {
                def->uniqueOverflow = true;  // a list we could not read
              }
            }
            break;
          }
        } else if (close || name.Length() > 0) {  // "" and '' name a column too
          def->columnsFound++;
          if (def->columnCount < kSqlMaxColumns) {
            int32_t col = def->columnCount++;
            ZSqlColumnDef& cd = def->columns[col];
            cd = ZSqlColumnDef();
            cd.name = name;
            cd.start = nameStart;
            cd.nameEnd = nameEnd;
            cd.end = sp.end;
            // Type words up to the first constraint word.
            int32_t q = nameEnd;
            Token t;
            int32_t typeStart = -1, typeEnd = -1;
            bool have = NextToken(sql, sp.end, q, t);
            while (have && !IsConstraintWord(sql, t)) {
              if (typeStart < 0) typeStart = t.start;
              typeEnd = t.end;
              have = NextToken(sql, sp.end, q, t);
            }
            if (typeStart >= 0) cd.type = ZString(sql + typeStart, typeEnd - typeStart);
            else cd.type = ZString("");
            // Constraints.
            while (have) {
              if (TokenIs(sql, t, "not")) {
                have = NextToken(sql, sp.end, q, t);
                if (have && TokenIs(sql, t, "null")) cd.notNull = true;
                continue;
              }
              if (TokenIs(sql, t, "primary")) {
                cd.primaryKey = true;
                have = NextToken(sql, sp.end, q, t);  // KEY
                if (have && TokenIs(sql, t, "key")) have = NextToken(sql, sp.end, q, t);
                if (have && TokenIs(sql, t, "desc")) {
                  cd.primaryKeyDesc = true;
                  have = NextToken(sql, sp.end, q, t);
                } else if (have && TokenIs(sql, t, "asc")) {
                  have = NextToken(sql, sp.end, q, t);
                }
                continue;
              }
              if (TokenIs(sql, t, "unique")) cd.unique = true;
              if (TokenIs(sql, t, "check")) {
                have = NextToken(sql, sp.end, q, t);
                AddCheck(def, sql, have ? &t : nullptr);
                if (have) have = NextToken(sql, sp.end, q, t);
                continue;
              }
              if (TokenIs(sql, t, "generated")) def->hasGenerated = true;
              if (TokenIs(sql, t, "as")) {
                // AS (expression) [STORED | VIRTUAL]: VIRTUAL unless said.
                def->hasGenerated = true;
                cd.generated = kSqlGeneratedVirtual;
                have = NextToken(sql, sp.end, q, t);
                if (have && t.group && t.end - t.start >= 2 && sql[t.end - 1] == ')') {
                  cd.expressionStart = t.start + 1;
                  cd.expressionEnd = t.end - 1;
                  have = NextToken(sql, sp.end, q, t);
                }
                if (have && TokenIs(sql, t, "stored")) cd.generated = kSqlGeneratedStored;
                if (cd.generated == kSqlGeneratedVirtual) def->hasVirtual = true;
                continue;
              }
              if (TokenIs(sql, t, "collate")) {
                have = NextToken(sql, sp.end, q, t);
                if (have) {
                  ZString coll = TokenName(sql, t);
                  cd.collation = CollationByName(coll.Data());
                  if (cd.collation != kCollateBinary) cd.collateOther = true;
                }
              }
              have = NextToken(sql, sp.end, q, t);
            }
            if (cd.primaryKey) {
              pkTerms++;
              pkColumn = col;
              pkDesc = cd.primaryKeyDesc;
              ZSqlUniqueSet set;
              set.count = 1;
              set.columns[0] = col;
              set.primaryKey = true;
              set.descMask = cd.primaryKeyDesc ? 1u : 0u;
              groups.Add(def, set);
            }
            if (cd.unique) {
              ZSqlUniqueSet set;
              set.count = 1;
              set.columns[0] = col;
              groups.Add(def, set);
            }
          }
        }
      }
      if (atEnd) break;
      if (c == ')') {
        def->listClose = i;
        break;
      }
      i++;
      defStart = i;
      continue;
    }
    i++;
  }

  // WITHOUT ROWID after the list.
  if (def->listClose >= 0) {
    int32_t q = def->listClose + 1;
    Token t;
    while (NextToken(sql, n, q, t)) {
      if (TokenIs(sql, t, "strict")) def->strict = true;
      if (TokenIs(sql, t, "without")) {
        Token r;
        if (NextToken(sql, n, q, r) && TokenIs(sql, r, "rowid")) def->withoutRowid = true;
      }
    }
  }

  // SQLite's rule: a primary key of exactly one column whose declared type
  // is exactly INTEGER holds the rowid, unless it was declared on the column
  // with DESC. Table-level PRIMARY KEY(a) counts; a repeat of the same
  // column at both levels names one column.
  bool sameColumnTwice = pkFromTable && pkTerms == 2 && pkSet.count == 1 && pkSet.columns[0] == pkColumn;
  int32_t terms = sameColumnTwice ? 1 : pkTerms;
  if (!def->withoutRowid && terms == 1 && pkColumn >= 0 && !pkDesc &&
      SqlNameEqualsNoCase(def->columns[pkColumn].type.Data(), "integer")) {
    def->rowidColumn = pkColumn;
  }
  // The rowid needs no index: its primary key adds no group (a UNIQUE on
  // the same column still does).
  for (int32_t g = 0; g < groups.count; g++)
    if (def->rowidColumn < 0 || !groups.sets[g].primaryKey) AddUniqueSet(def, groups.sets[g]);
  if (def->rowidColumn < 0 && pkSetDesc) {
    for (int32_t i = 0; i < def->uniqueCount; i++)
      if (def->unique[i].primaryKey) def->unique[i].descMask = pkSetDesc;
  }
  return true;
}

int32_t ParseColumnDefs(const char* sql, ZString* names, int32_t capacity, int32_t* rowidColumn) {
  if (rowidColumn) *rowidColumn = -1;
  ZSqlTableDef* def = new (std::nothrow) ZSqlTableDef;
  if (def == nullptr) return -1;
  if (!ParseTableDef(sql, def)) {
    delete def;
    return -1;
  }
  int32_t count = TableDefColumnNames(*def, names, capacity, rowidColumn);
  delete def;
  return count;
}

int32_t TableDefColumnNames(const ZSqlTableDef& def, ZString* names, int32_t capacity, int32_t* rowidColumn) {
  int32_t count = 0;
  for (int32_t c = 0; c < def.columnCount && count < capacity; c++) names[count++] = def.columns[c].name;
  if (rowidColumn) *rowidColumn = def.rowidColumn < count ? def.rowidColumn : -1;
  return count;
}

int32_t ParseIndexColumns(const char* sql, ZString* names, int32_t capacity) {
  if (sql == nullptr) return 0;
  ZString plain;  // the text with its comments as blanks
  if (SqlBlankComments(sql, &plain)) sql = plain.Data();
  const int32_t n = static_cast<int32_t>(strlen(sql));
  const int32_t open = FindOpenParen(sql, n);
  if (open < 0) return 0;
  int32_t count = 0;
  ZSqlLexToken t = Lex(sql, n, open + 1);
  while (t.kind != kSqlLexEnd) {
    if (IsOp(sql, t, ',')) {
      t = Lex(sql, n, t.end);
      continue;
    }
    if (IsOp(sql, t, ')')) break;
    // The item's name: a quoted name, or the first token and what is glued
    // to it up to a blank, "," or ")" (an expression such as lower(a) gives
    // no column's name).
    ZString name;
    if (t.kind == kSqlLexName) {
      name = SqlLexText(sql, t, kScan);
    } else {
      int32_t end = t.end;
      for (ZSqlLexToken g = Lex(sql, n, end); g.start == end && g.kind != kSqlLexEnd && !IsOp(sql, g, ',') &&
                                              !IsOp(sql, g, ')');
           g = Lex(sql, n, end))
        end = g.end;
      name = ZString(sql + t.start, end - t.start);
    }
    // The rest of the item (ordering words, collations) is skipped.
    while (t.kind != kSqlLexEnd && !IsOp(sql, t, ',') && !IsOp(sql, t, ')')) t = Lex(sql, n, t.end);
    if (name.Length() > 0 && count < capacity) names[count++] = name;
  }
  return count;
}

namespace {

bool IndexTextCheck(const char* sql, bool* unique, bool allowDesc, bool* desc, int8_t* collation,
                    int32_t capacity) {
  if (unique) *unique = false;
  if (sql == nullptr) return false;
  ZString plain;  // the text with its comments as blanks
  if (SqlBlankComments(sql, &plain)) sql = plain.Data();
  int32_t n = static_cast<int32_t>(strlen(sql));
  int32_t open = FindOpenParen(sql, n);
  if (open < 0) return false;
  // Words before the list: CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON table.
  int32_t q = 0;
  Token t;
  while (q < open && NextToken(sql, open, q, t))
    if (TokenIs(sql, t, "unique") && unique) *unique = true;
  // Each item: one name, optionally ASC (or DESC when allowed).
  int32_t i = open + 1;
  int32_t state = 0;  // 0 expecting a name, 1 after a name, 2 after ASC/DESC
  int32_t item = 0;
  bool closed = false;
  while (NextToken(sql, n, i, t)) {
    char c = sql[t.start];
    if (!t.word && !t.quoted && c == ')') {
      if (state == 0) return false;
      closed = true;
      break;
    }
    if (!t.word && !t.quoted && c == ',') {
      if (state == 0) return false;
      state = 0;
      item++;
      continue;
    }
    if (state == 0 && (t.word || (t.quoted && c != '\''))) {
      state = 1;
      if (desc && item < capacity) desc[item] = false;
      if (collation && item < capacity) collation[item] = -2;
      continue;
    }
    if (state == 1 && allowDesc && collation && TokenIs(sql, t, "collate")) {
      Token name;
      if (!NextToken(sql, n, i, name) || !(name.word || name.quoted)) return false;
      int8_t k = CollationByName(TokenName(sql, name).Data());
      if (k == kCollateUnknown) return false;
      if (item < capacity) collation[item] = k;
      continue;  // ASC or DESC may follow
    }
    if (state == 1 && TokenIs(sql, t, "asc")) {
      state = 2;
      continue;
    }
    if (state == 1 && allowDesc && TokenIs(sql, t, "desc")) {
      if (desc && item < capacity) desc[item] = true;
      state = 2;
      continue;
    }
    return false;  // COLLATE, an expression, ...
  }
  if (!closed) return false;
  // Nothing but blanks and ";" may follow (a WHERE makes a partial index).
  for (ZSqlLexToken x = Lex(sql, n, i); x.kind != kSqlLexEnd; x = Lex(sql, n, x.end))
    if (!IsOp(sql, x, ';')) return false;
  return true;
}

}  // namespace

bool IndexTextIsPlain(const char* sql, bool* unique) {
  return IndexTextCheck(sql, unique, false, nullptr, nullptr, 0);
}

bool IndexTextIsBuildable(const char* sql, bool* unique, bool* desc, int8_t* collation, int32_t capacity) {
  return IndexTextCheck(sql, unique, true, desc, collation, capacity);
}

int8_t CollationByName(const char* name) {
  if (SqlNameEqualsNoCase(name, "binary")) return kCollateBinary;
  if (SqlNameEqualsNoCase(name, "nocase")) return kCollateNoCase;
  if (SqlNameEqualsNoCase(name, "rtrim")) return kCollateRtrim;
  return kCollateUnknown;
}

namespace {

int HexValue(char d) {
  if (d >= '0' && d <= '9') return d - '0';
  if (d >= 'a' && d <= 'f') return d - 'a' + 10;
  if (d >= 'A' && d <= 'F') return d - 'A' + 10;
  return -1;
}

// CURRENT_TIME, CURRENT_DATE and CURRENT_TIMESTAMP as sqlite3 writes them:
// UTC, "HH:MM:SS", "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS".
bool CurrentTimeText(const ZString& word, ZSqlValue& out) {
  bool time = SqlNameEqualsNoCase(word.Data(), "current_time");
  bool date = SqlNameEqualsNoCase(word.Data(), "current_date");
  bool stamp = SqlNameEqualsNoCase(word.Data(), "current_timestamp");
  if (!time && !date && !stamp) return false;
  int64_t now = SystemUnixSeconds();
  ZCivilTime t;
  UnixToCivil(static_cast<uint64_t>(now > 0 ? now : 0), &t);
  ZString text;
  if (time)
    text.Format("%02d:%02d:%02d", static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second));
  else if (date)
    text.Format("%04d-%02d-%02d", static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day));
  else
    text.Format("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(t.year), static_cast<int>(t.month),
                static_cast<int>(t.day), static_cast<int>(t.hour), static_cast<int>(t.minute),
                static_cast<int>(t.second));
  out = ZSqlValue::Text(text.Data(), text.Length());
  return true;
}

}  // namespace

bool ColumnDefault(const char* def, ZSqlValue& out, bool* timeNow) {
  out.Clear();
  if (timeNow) *timeNow = false;
  if (def == nullptr) return true;
  ZString plain;  // the text with its comments as blanks
  if (SqlBlankComments(def, &plain)) def = plain.Data();
  int32_t n = static_cast<int32_t>(strlen(def));
  int32_t at = -1;
  for (ZSqlLexToken t = Lex(def, n, 0); t.kind != kSqlLexEnd; t = Lex(def, n, t.end)) {
    // Of two DEFAULT clauses sqlite3 keeps the last.
    if (t.kind == kSqlLexWord && SpanEqualsNoCase(def + t.start, t.end - t.start, "default")) at = t.end;
  }
  if (at < 0) return true;  // no DEFAULT: NULL
  // Opening parentheses around the value.
  int32_t depth = 0;
  ZSqlLexToken t = Lex(def, n, at);
  for (; IsOp(def, t, '('); t = Lex(def, n, t.end)) depth++;
  if (t.kind == kSqlLexEnd) return false;
  bool negative = false, signed_ = false;
  if (IsOp(def, t, '-') || IsOp(def, t, '+')) {
    negative = def[t.start] == '-';
    signed_ = true;
    t = Lex(def, n, t.end);
  }
  // The value itself, by sqlite3's token rules (FF is a blank there).
  ZSqlLexToken v;
  SqlLexNext(def, n, t.start, ZSqlLexMode::kGrammar, &v);
  const int32_t i = v.start;
  const int32_t end = v.end;  // where the value ends
  const char c = i < n ? def[i] : 0;
  if (v.kind == kSqlLexString || (v.kind == kSqlLexName && c == '"' && depth == 0)) {
    // A string; a double-quoted word outside parentheses is one too, as
    // sqlite3 reads it where no column can be meant.
    if (signed_) return false;
    ZString text = SqlLexText(def, v, ZSqlLexMode::kGrammar);
    out = ZSqlValue::Text(text.Data(), text.Length());
  } else if (v.kind == kSqlLexBlob) {
    if (signed_) return false;
    int32_t hexLen = v.end - 1 - (i + 2);
    ZByteArray bytes(hexLen / 2);
    uint8_t* b = hexLen > 0 ? bytes.MutableData() : nullptr;
    for (int32_t h = 0; h < hexLen; h++) {
      int x = HexValue(def[i + 2 + h]);
      if (h % 2 == 0) b[h / 2] = static_cast<uint8_t>(x << 4);
      else b[h / 2] |= static_cast<uint8_t>(x);
    }
    out.type = kSqlBlob;
    out.bytes = bytes;
  } else if (v.kind == kSqlLexNumber && c == '0' && (def[i + 1] == 'x' || def[i + 1] == 'X')) {
    // A hexadecimal integer: up to 16 digits, two's complement.
    if (v.end - (i + 2) > 16) return false;  // "hex literal too big"
    uint64_t x = 0;
    for (int32_t k = i + 2; k < v.end; k++) x = (x << 4) | static_cast<uint64_t>(HexValue(def[k]));
    int64_t s = static_cast<int64_t>(x);
    out = ZSqlValue::Integer(negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(s)) : s);
  } else if (v.kind == kSqlLexNumber) {
    // Without fraction and exponent it is an integer while it fits in 64
    // bits, else a real.
    bool fits = !v.fraction;
    uint64_t x = 0;
    for (int32_t k = i; fits && k < end; k++) {
      uint64_t d = static_cast<uint64_t>(def[k] - '0');
      if (x > (UINT64_MAX - d) / 10) fits = false;
      else x = x * 10 + d;
    }
    if (fits && (negative ? x <= static_cast<uint64_t>INT64_MAX + 1 : x <= static_cast<uint64_t>INT64_MAX)) {
      out = ZSqlValue::Integer(negative ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x));
    } else {
      double d = SqlTextToDouble(def + i, end - i);
      out = ZSqlValue::Real(negative ? -d : d);
    }
  } else if (v.kind == kSqlLexWord) {
    ZString word(def + i, end - i);
    if (signed_) return false;
    if (SqlNameEqualsNoCase(word.Data(), "true")) out = ZSqlValue::Integer(1);
    else if (SqlNameEqualsNoCase(word.Data(), "false")) out = ZSqlValue::Integer(0);
    else if (SqlNameEqualsNoCase(word.Data(), "null")) out.Clear();
    else if (CurrentTimeText(word, out)) {
      if (timeNow) *timeNow = true;
    } else if (depth == 0) {
      // A bare word stands for its own text, as in sqlite3.
      out = ZSqlValue::Text(word.Data(), word.Length());
    } else {
      return false;  // a column or function: an expression
    }
  } else {
    return false;  // an expression, or text sqlite3 cannot read
  }
  // The parentheses must close right after the value.
  int32_t k = end;
  for (int32_t d = 0; d < depth; d++) {
    ZSqlLexToken close = Lex(def, n, k);
    if (!IsOp(def, close, ')')) return false;
    k = close.end;
  }
  return true;
}

namespace {

// The first item of a CREATE INDEX list: whether it is a column (possibly
// with ASC, DESC or COLLATE) rather than an expression; *collation gets
// what its COLLATE names (kCollateUnknown for another collation), -2 for
// none.
bool FirstIndexItem(const char* sql, int8_t* collation) {
  *collation = -2;
  if (sql == nullptr) return false;
  ZString plain;  // the text with its comments as blanks
  if (SqlBlankComments(sql, &plain)) sql = plain.Data();
  int32_t n = static_cast<int32_t>(strlen(sql));
  int32_t open = FindOpenParen(sql, n);
  if (open < 0) return false;
  int32_t i = open + 1;
  Token t;
  if (!NextToken(sql, n, i, t) || !(t.word || (t.quoted && sql[t.start] != '\''))) return false;
  // Then only ordering and collation words up to the item's end.
  while (NextToken(sql, n, i, t)) {
    char c = sql[t.start];
    if (!t.word && !t.quoted && (c == ',' || c == ')')) return true;
    if (TokenIs(sql, t, "asc") || TokenIs(sql, t, "desc")) continue;
    if (TokenIs(sql, t, "collate")) {
      if (!NextToken(sql, n, i, t)) return false;
      *collation = t.word || t.quoted ? CollationByName(TokenName(sql, t).Data()) : kCollateUnknown;
      continue;
    }
    return false;
  }
  return false;
}

}  // namespace

bool IndexFirstItemIsColumn(const char* sql) {
  int8_t collation = -2;
  return FirstIndexItem(sql, &collation);
}

int8_t IndexFirstKeyCollation(const char* sql) {
  int8_t collation = -2;
  return FirstIndexItem(sql, &collation) ? collation : kCollateUnknown;
}

namespace {

// SQLite's keywords: a name equal to one of them is quoted when written.
const char* const kKeywords[] = {
    "abort", "action", "add", "after", "all", "alter", "always", "analyze", "and", "as", "asc",
    "attach", "autoincrement", "before", "begin", "between", "by", "cascade", "case", "cast",
    "check", "collate", "column", "commit", "conflict", "constraint", "create", "cross", "current",
    "current_date", "current_time", "current_timestamp", "database", "default", "deferrable",
    "deferred", "delete", "desc", "detach", "distinct", "do", "drop", "each", "else", "end",
    "escape", "except", "exclude", "exclusive", "exists", "explain", "fail", "filter", "first",
    "following", "for", "foreign", "from", "full", "generated", "glob", "group", "groups", "having",
    "if", "ignore", "immediate", "in", "index", "indexed", "initially", "inner", "insert",
    "instead", "intersect", "into", "is", "isnull", "join", "key", "last", "left", "like", "limit",
    "match", "materialized", "natural", "no", "not", "nothing", "notnull", "null", "nulls", "of",
    "offset", "on", "or", "order", "others", "outer", "over", "partition", "plan", "pragma",
    "preceding", "primary", "query", "raise", "range", "recursive", "references", "regexp",
    "reindex", "release", "rename", "replace", "restrict", "returning", "right", "rollback", "row",
    "rows", "savepoint", "select", "set", "table", "temp", "temporary", "then", "ties", "to",
    "transaction", "trigger", "unbounded", "union", "unique", "update", "using", "vacuum", "values",
    "view", "virtual", "when", "where", "window", "with", "without"};

}  // namespace

bool IdentifierIsBare(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  char c0 = name[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_')) return false;
  for (const char* p = name; *p; p++) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '$'))
      return false;
  }
  for (const char* k : kKeywords)
    if (SqlNameEqualsNoCase(name, k)) return false;
  return true;
}

void AppendQuotedIdentifier(ZString& out, const char* name) {
  out.AppendChar('"');
  for (const char* p = name ? name : ""; *p; p++) {
    if (*p == '"') out.AppendChar('"');
    out.AppendChar(*p);
  }
  out.AppendChar('"');
}

void AppendIdentifier(ZString& out, const char* name) {
  if (IdentifierIsBare(name)) {
    out.AppendCStr(name);
    return;
  }
  AppendQuotedIdentifier(out, name);
}

// The spelling of the number after DEFAULT in a column definition: a "+"
// and parentheses left out, a "-" kept. False when none is found.
bool RealDefaultSpelling(const char* def, ZString* out) {
  const int32_t n = static_cast<int32_t>(strlen(def));
  ZSqlLexToken t;
  for (SqlLexNext(def, n, 0, ZSqlLexMode::kSchema, &t); t.kind != kSqlLexEnd;
       SqlLexNext(def, n, t.end, ZSqlLexMode::kSchema, &t)) {
    if (t.kind != kSqlLexWord || !SqlNameEqualsNoCase(SqlLexText(def, t, ZSqlLexMode::kSchema).Data(), "default"))
      continue;
    int32_t i = t.end;
    while (i < n && (def[i] == ' ' || def[i] == '\t' || def[i] == '\n' || def[i] == '\r' || def[i] == '(')) i++;
    ZString text;
    if (i < n && def[i] == '+') i++;
    else if (i < n && def[i] == '-') text.AppendChar(def[i++]);
    const int32_t from = i;
    while (i < n && ((def[i] >= '0' && def[i] <= '9') || def[i] == '.' || def[i] == 'e' || def[i] == 'E' ||
                     ((def[i] == '+' || def[i] == '-') && i > from && (def[i - 1] == 'e' || def[i - 1] == 'E'))))
      i++;
    if (i == from) return false;
    text.Append(ZString(def + from, i - from));
    *out = text;
    return true;
  }
  return false;
}

bool ColumnDefaultAsRead(const char* columnDef, const char* type, ZSqlValue& out) {
  if (!ColumnDefault(columnDef, out)) return false;
  if (out.type == kSqlNull) return true;
  const ZSqlAffinity affinity = DefaultAffinity(type, out);
  ZString spelled;
  if (affinity == kSqlAffText && out.type == kSqlReal && RealDefaultSpelling(columnDef, &spelled))
    out = ZSqlValue::Text(spelled.Data(), spelled.Length());
  else
    SqlApplyAffinity(affinity, &out);
  return true;
}

}  // namespace zulvar
