// Reading CREATE TABLE and CREATE INDEX texts (see ZSqlSchemaText.h).
#include "ZClasses/SQLite/Storage/ZSqlSchemaText.h"

#include <climits>
#include <cstring>
#include <new>

#include "ZClasses/Platform/ZPlatformTime.h"
#include "ZClasses/SQLite/Storage/ZSqlTextUtil.h"

namespace zulvar {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The closing character of a quoted section opened by c, or 0.
char CloseQuote(char c) {
  switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '`': return '`';
    case '[': return ']';
    default: return 0;
  }
}

// Offset after the quoted section that starts at i (to the end when
// unclosed).
int32_t SkipQuoted(const char* s, int32_t n, int32_t i) {
  char close = CloseQuote(s[i]);
  int32_t j = i + 1;
  while (j < n && s[j] != close) j++;
  return j < n ? j + 1 : n;
}

// The first "(" outside quoted sections, or -1.
int32_t FindOpenParen(const char* s, int32_t n) {
  for (int32_t i = 0; i < n;) {
    if (CloseQuote(s[i])) {
      i = SkipQuoted(s, n, i);
      continue;
    }
    if (s[i] == '(') return i;
    i++;
  }
  return -1;
}

// Comments read as blanks, as sqlite3 reads them: *out becomes a copy of
// the text with each "--" to the end of its line and each "/* */" (to the
// end when unclosed) outside quoted sections turned into spaces, so offsets
// into the copy are offsets into the text as stored. False, *out untouched,
// when the text has no comment (or the copy cannot be made).
bool BlankComments(const char* s, ZString* out) {
  const int32_t n = static_cast<int32_t>(strlen(s));
  ZString copy;
  int32_t from = 0;
  for (int32_t i = 0; i < n;) {
    if (CloseQuote(s[i])) {
      i = SkipQuoted(s, n, i);
      continue;
    }
    int32_t end = -1;
    if (s[i] == '-' && i + 1 < n && s[i + 1] == '-') {
      end = i + 2;
      while (end < n && s[end] != '\n') end++;
    } else if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
      end = i + 2;
      while (end < n && !(s[end] == '*' && end + 1 < n && s[end + 1] == '/')) end++;
      end = end < n ? end + 2 : n;
    }
    if (end < 0) {
      i++;
      continue;
    }
    copy.AppendN(s + from, i - from);
    for (int32_t k = i; k < end; k++) copy.AppendChar(' ');
    from = i = end;
  }
  if (from == 0) return false;
  copy.AppendN(s + from, n - from);
  if (copy.Length() != n) return false;
  *out = copy;
  return true;
}

bool SpanEqualsNoCase(const char* s, int32_t n, const char* word) {
  int32_t k = static_cast<int32_t>(strlen(word));
  if (k != n) return false;
  for (int32_t i = 0; i < n; i++)
    if (Lower(s[i]) != Lower(word[i])) return false;
  return true;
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

// The next token at or after i within [i, n); false at the end.
bool NextToken(const char* s, int32_t n, int32_t& i, Token& t) {
  while (i < n && IsBlank(s[i])) i++;
  if (i >= n) return false;
  t.start = i;
  t.word = t.group = t.quoted = false;
  if (CloseQuote(s[i])) {
    i = SkipQuoted(s, n, i);
    t.quoted = true;
  } else if (s[i] == '(') {
    int32_t depth = 0;
    while (i < n) {
      if (CloseQuote(s[i])) {
        i = SkipQuoted(s, n, i);
        continue;
      }
      if (s[i] == '(') depth++;
      if (s[i] == ')' && --depth == 0) {
        i++;
        break;
      }
      i++;
    }
    t.group = true;
  } else if (IsWordChar(s[i])) {
    while (i < n && IsWordChar(s[i])) i++;
    t.word = true;
  } else {
    i++;
  }
  t.end = i;
  return true;
}

bool TokenIs(const char* s, const Token& t, const char* word) {
  return t.word && SpanEqualsNoCase(s + t.start, t.end - t.start, word);
}

// The name in a token: quotes removed.
ZString TokenName(const char* s, const Token& t) {
  if (t.quoted) {
    int32_t a = t.start + 1;
    int32_t b = t.end;
    if (b > a && s[b - 1] == CloseQuote(s[t.start])) b--;
    return ZString(s + a, b - a);
  }
  return ZString(s + t.start, t.end - t.start);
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
      if (TokenIs(s, t, "collate")) set->collate = true;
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
  // A group with the same columns in the same order as an earlier one gets
  // no index of its own.
  for (int32_t i = 0; i < def->uniqueCount; i++) {
    const ZSqlUniqueSet& o = def->unique[i];
    if (o.count != set.count) continue;
    bool same = true;
    for (int32_t k = 0; k < set.count && same; k++) same = o.columns[k] == set.columns[k];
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

bool IsVirtualTableText(const char* sql) {
  if (sql == nullptr) return false;
  ZString plain;  // the text with its comments as blanks
  if (BlankComments(sql, &plain)) sql = plain.Data();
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
  def->uniqueCount = 0;
  def->uniqueOverflow = false;
  def->listOpen = def->listClose = -1;
  if (sql == nullptr) return false;
  ZString plain;  // the text with its comments as blanks
  if (BlankComments(sql, &plain)) sql = plain.Data();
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
  int32_t i = open + 1;
  int32_t depth = 1;
  int32_t defStart = i;
  while (true) {
    bool atEnd = i >= n;
    char c = atEnd ? 0 : sql[i];
    if (!atEnd && CloseQuote(c)) {
      i = SkipQuoted(sql, n, i);
      continue;
    }
    if (!atEnd && c == '(') {
      depth++;
      i++;
      continue;
    }
    if (!atEnd && c == ')' && depth > 1) {
      depth--;
      i++;
      continue;
    }
    if (atEnd || (depth == 1 && (c == ',' || c == ')'))) {
      Span sp{defStart, i};
      // One definition: a column or a table constraint.
      int32_t p = sp.start;
      while (p < sp.end && IsBlank(sql[p])) p++;
      if (p < sp.end) {
        // The name: a quoted section or a word up to a blank or "(".
        int32_t nameStart = p, nameEnd;
        ZString name;
        char close = (sql[p] == '"' || sql[p] == '[' || sql[p] == '`') ? CloseQuote(sql[p]) : 0;
        if (close) {
          int32_t q = p + 1;
          while (q < sp.end && sql[q] != close) q++;
          name = ZString(sql + p + 1, q - p - 1);
          nameEnd = q < sp.end ? q + 1 : sp.end;
        } else {
          int32_t q = p;
          while (q < sp.end && !IsBlank(sql[q]) && sql[q] != '(') q++;
          name = ZString(sql + p, q - p);
          nameEnd = q;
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
                if (set.count > 0) AddUniqueSet(def, set);
              } else {
                def->uniqueOverflow = true;  // a list we could not read
              }
            }
            break;
          }
        } else if (name.Length() > 0) {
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
              if (TokenIs(sql, t, "generated") || TokenIs(sql, t, "as")) def->hasGenerated = true;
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
              AddUniqueSet(def, set);
            }
            if (cd.unique) {
              ZSqlUniqueSet set;
              set.count = 1;
              set.columns[0] = col;
              AddUniqueSet(def, set);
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
    // The rowid needs no index: drop the primary key's group (unless a
    // UNIQUE on the same column had claimed it first).
    for (int32_t i = 0; i < def->uniqueCount; i++) {
      const ZSqlUniqueSet& u = def->unique[i];
      if (u.primaryKey && u.count == 1 && u.columns[0] == pkColumn) {
        if (!def->columns[pkColumn].unique) {
          for (int32_t k = i + 1; k < def->uniqueCount; k++) def->unique[k - 1] = def->unique[k];
          def->uniqueCount--;
        }
        break;
      }
    }
  } else if (pkSetDesc) {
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
  int32_t count = 0;
  for (int32_t c = 0; c < def->columnCount && count < capacity; c++) names[count++] = def->columns[c].name;
  if (rowidColumn && def->rowidColumn < count) *rowidColumn = def->rowidColumn;
  delete def;
  return count;
}

int32_t ParseIndexColumns(const char* sql, ZString* names, int32_t capacity) {
  if (sql == nullptr) return 0;
  ZString plain;  // the text with its comments as blanks
  if (BlankComments(sql, &plain)) sql = plain.Data();
  const char* open = strchr(sql, '(');
  if (open == nullptr) return 0;
  const char* p = open + 1;
  int32_t count = 0;
  while (*p) {
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ',') p++;
    if (*p == 0 || *p == ')') break;
    ZString name;
    char close = (*p == '"' || *p == '[' || *p == '`') ? CloseQuote(*p) : 0;
    if (close) {
      const char* q = p + 1;
      while (*q && *q != close) q++;
      name = ZString(p + 1, static_cast<int>(q - p - 1));
      p = *q ? q + 1 : q;
    } else {
      const char* q = p;
      while (*q && *q != '\t' && *q != ' ' && *q != ')' && *q != ',') q++;
      name = ZString(p, static_cast<int>(q - p));
      p = q;
    }
    // The rest of the item (ordering words, collations) is skipped.
    while (*p && *p != ',' && *p != ')') p++;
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
  if (BlankComments(sql, &plain)) sql = plain.Data();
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
  while (i < n) {
    if (!IsBlank(sql[i]) && sql[i] != ';') return false;
    i++;
  }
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
  if (BlankComments(def, &plain)) def = plain.Data();
  int32_t n = static_cast<int32_t>(strlen(def));
  int32_t at = -1;
  for (int32_t i = 0; i < n;) {
    if (CloseQuote(def[i])) {
      i = SkipQuoted(def, n, i);
      continue;
    }
    if (i + 7 <= n && SpanEqualsNoCase(def + i, 7, "default") && (i == 0 || !IsIdentChar(def[i - 1])) &&
        (i + 7 == n || !IsIdentChar(def[i + 7]))) {
      // Of two DEFAULT clauses sqlite3 keeps the last.
      at = i + 7;
    }
    i++;
  }
  if (at < 0) return true;  // no DEFAULT: NULL
  // Opening parentheses around the value.
  int32_t i = at, depth = 0;
  while (i < n && (IsBlank(def[i]) || def[i] == '(')) {
    if (def[i] == '(') depth++;
    i++;
  }
  if (i >= n) return false;
  bool negative = false, signed_ = false;
  if (def[i] == '-' || def[i] == '+') {
    negative = def[i] == '-';
    signed_ = true;
    i++;
    while (i < n && IsBlank(def[i])) i++;
  }
  int32_t end = i;  // where the value ends
  char c = i < n ? def[i] : 0;
  if (c == '\'' || (c == '"' && depth == 0)) {
    // A string; a double-quoted word outside parentheses is one too, as
    // sqlite3 reads it where no column can be meant.
    if (signed_) return false;
    ZString text("");
    end = i + 1;
    while (true) {
      if (end >= n) return false;
      if (def[end] == c) {
        if (end + 1 < n && def[end + 1] == c) {
          text.AppendChar(c);
          end += 2;
          continue;
        }
        break;
      }
      text.AppendChar(def[end++]);
    }
    end++;
    out = ZSqlValue::Text(text.Data(), text.Length());
  } else if ((c == 'x' || c == 'X') && i + 1 < n && def[i + 1] == '\'') {
    if (signed_) return false;
    end = i + 2;
    while (end < n && def[end] != '\'') end++;
    if (end >= n) return false;
    int32_t hexLen = end - (i + 2);
    if (hexLen % 2 != 0) return false;
    ZByteArray bytes(hexLen / 2);
    uint8_t* b = hexLen > 0 ? bytes.MutableData() : nullptr;
    for (int32_t h = 0; h < hexLen; h++) {
      int v = HexValue(def[i + 2 + h]);
      if (v < 0) return false;
      if (h % 2 == 0) b[h / 2] = static_cast<uint8_t>(v << 4);
      else b[h / 2] |= static_cast<uint8_t>(v);
    }
    end++;
    out.type = kSqlBlob;
    out.bytes = bytes;
  } else if (c == '0' && i + 1 < n && (def[i + 1] == 'x' || def[i + 1] == 'X')) {
    // A hexadecimal integer: up to 16 digits, two's complement.
    end = i + 2;
    uint64_t v = 0;
    while (end < n && HexValue(def[end]) >= 0) {
      if (end - (i + 2) >= 16) return false;  // "hex literal too big"
      v = (v << 4) | static_cast<uint64_t>(HexValue(def[end]));
      end++;
    }
    if (end == i + 2 || (end < n && IsIdentChar(def[end]))) return false;
    int64_t s = static_cast<int64_t>(v);
    out = ZSqlValue::Integer(negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(s)) : s);
  } else if ((c >= '0' && c <= '9') || c == '.') {
    // sqlite3's numeric literal: digits, an optional fraction, an optional
    // exponent. Without fraction and exponent it is an integer while it
    // fits in 64 bits, else a real.
    int32_t digits = 0;
    bool isReal = false;
    while (end < n && def[end] >= '0' && def[end] <= '9') end++, digits++;
    if (end < n && def[end] == '.') {
      isReal = true;
      end++;
      while (end < n && def[end] >= '0' && def[end] <= '9') end++, digits++;
    }
    if (digits == 0) return false;
    if (end < n && (def[end] == 'e' || def[end] == 'E')) {
      int32_t e = end + 1;
      if (e < n && (def[e] == '+' || def[e] == '-')) e++;
      if (e >= n || def[e] < '0' || def[e] > '9') return false;
      while (e < n && def[e] >= '0' && def[e] <= '9') e++;
      end = e;
      isReal = true;
    }
    if (end < n && IsIdentChar(def[end])) return false;
    bool fits = !isReal;
    uint64_t v = 0;
    for (int32_t k = i; fits && k < end; k++) {
      uint64_t d = static_cast<uint64_t>(def[k] - '0');
      if (v > (UINT64_MAX - d) / 10) fits = false;
      else v = v * 10 + d;
    }
    if (fits && (negative ? v <= static_cast<uint64_t>INT64_MAX + 1 : v <= static_cast<uint64_t>INT64_MAX)) {
      out = ZSqlValue::Integer(negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
    } else {
      double d = SqlTextToDouble(def + i, end - i);
      out = ZSqlValue::Real(negative ? -d : d);
    }
  } else if (IsIdentChar(c)) {
    while (end < n && IsIdentChar(def[end])) end++;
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
    return false;
  }
  // The parentheses must close right after the value.
  for (int32_t k = 0; k < depth; k++) {
    while (end < n && IsBlank(def[end])) end++;
    if (end >= n || def[end] != ')') return false;
    end++;
  }
  return true;
}

bool IndexFirstItemIsColumn(const char* sql) {
  if (sql == nullptr) return false;
  ZString plain;  // the text with its comments as blanks
  if (BlankComments(sql, &plain)) sql = plain.Data();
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
      continue;
    }
    return false;
  }
  return false;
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

void AppendIdentifier(ZString& out, const char* name) {
  if (IdentifierIsBare(name)) {
    out.AppendCStr(name);
    return;
  }
  out.AppendChar('"');
  for (const char* p = name ? name : ""; *p; p++) {
    if (*p == '"') out.AppendChar('"');
    out.AppendChar(*p);
  }
  out.AppendChar('"');
}

}  // namespace zulvar
