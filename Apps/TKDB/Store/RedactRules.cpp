// The redaction's rules and their one table (kRedactRules, at the end): each
// rule looks at one position and either masks what it knows there or
// declines (-1). Rules never take a following identifier for a secret: a
// value is a literal, a token after a key's separator, or an argument in a
// known position of a known call or command; and never a token that SQL
// makes something else (an operator, NULL, a placeholder, or a column
// compared or assigned in a condition or SET list: IsNoValue). A bare token
// where a form puts its value (CONFIG SET requirepass pw) is one.
//
// Each rule's context keeps it from names and prose: its keyword stands
// where the form puts it (a command's start for AUTH, a clause followed by a
// blank, '=' or '(' for PASSWORD, a key followed by its separator), never
// joined to more of a name by '.', '-', '/' or ':' (ContinuesName); and in a
// comment or a literal a bare word after a keyword is prose (IsProseWord).
#include "TKDB/Store/RedactScan.h"

namespace redact {
namespace {

// A command's tokens are read this far at most, looking for the one that
// makes the command a form: a tool's password option, a rule of ACL
// SETUSER, a KEY clause. Real commands name it far sooner, and the bound
// keeps each probe cheap (a text of nothing but a tool's name repeated would
// otherwise cost a scan to the command's end at every word).
constexpr int kMaxCommandTokens = 64;

// After a masked value: MySQL's REPLACE 'current password' clause masked too.
int MaskReplaceClause(const char* s, int n, int pos, Output& out) {
  int p = SkipBlanks(s, n, pos);
  if (!KeywordAt(s, n, p, "replace")) return pos;
  RedactToken old = NextRedactToken(s, n, p + KeywordLen("replace"));
  if (!old.found) return pos;
  return MaskToken(s, pos, old, out);
}

bool TokenIs(const char* s, const RedactToken& t, const char* word) {
  if (t.quote) return false;
  int len = KeywordLen(word);
  if (t.end - t.start != len) return false;
  for (int i = 0; i < len; i++) {
    if (Lower(s[t.start + i]) != word[i]) return false;
  }
  return true;
}

// Exactly these bytes, case kept (a command-line option: -p is not -P).
bool TokenIsExactly(const char* s, const RedactToken& t, const char* word) {
  const int len = KeywordLen(word);
  if (t.quote || t.end - t.start != len) return false;
  for (int i = 0; i < len; i++) {
    if (s[t.start + i] != word[i]) return false;
  }
  return true;
}

// Words that follow a column or keyword named like a secret in plain SQL
// (SELECT password FROM t, password AS p, (password varchar(9))): never a
// value. The token's leading word is compared.
bool IsSqlWord(const char* s, const RedactToken& t) {
  if (t.quote) return false;
  RedactToken word = t;
  word.end = t.start;
  while (word.end < t.end && IsWordByte(static_cast<unsigned char>(s[word.end]))) word.end++;
  if (word.end < t.end && s[word.end] != '(') return false;
  static const char* const kWords[] = {
      "from",  "as",     "is",      "in",     "not",     "and",     "or",       "like",    "ilike",  "between",
      "where", "order",  "group",   "by",     "having",  "limit",   "union",    "asc",     "desc",   "into",
      "values", "on",    "then",    "else",   "end",     "when",    "null",     "collate", "set",    "join",
      "using", "offset", "fetch",   "with",   "text",    "varchar", "char",     "int",     "integer", "bigint",
      "bytea", "string", "blob",    "binary", "varbinary", "nvarchar", "character", "json", "jsonb",  "select"};
  for (const char* w : kWords) {
    if (TokenIs(s, word, w)) return true;
  }
  return false;
}

// A bare token that SQL or a driver's placeholder syntax makes something
// other than a value: an operator (password <> 'x'), NULL, or a parameter
// (?, ?1, $1, $name, ${name}, :name, %s, %(name)s).
bool IsOperatorNullOrPlaceholder(const char* s, const RedactToken& t) {
  if (t.quote) return false;
  const int len = t.end - t.start;
  const char* v = s + t.start;
  static const char kOperatorBytes[] = "<>!=|&+-*/%^~";
  bool operatorOnly = true;
  for (int i = 0; i < len && operatorOnly; i++) {
    bool isOperator = false;
    for (const char* o = kOperatorBytes; *o && !isOperator; o++) isOperator = v[i] == *o;
    operatorOnly = isOperator;
  }
  if (operatorOnly || TokenIs(s, t, "null")) return true;
  auto restIs = [&](int from, bool (*accept)(unsigned char)) {
    if (from >= len && v[0] != '?') return false;
    for (int i = from; i < len; i++) {
      if (!accept(static_cast<unsigned char>(v[i]))) return false;
    }
    return true;
  };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto word = [](unsigned char c) { return IsWordByte(c); };
  switch (v[0]) {
    case '?': return restIs(1, digit);
    case '$': return (len > 1 && v[1] == '{') || restIs(1, word);  // $1, $name, ${NAME}
    case ':': return restIs(1, word);
    case '%': return (len == 2 && v[1] == 's') || (len > 2 && v[1] == '(' && restIs(2, word));
    default: return false;
  }
}

// The opening quote of a quoted key that ends at keyStart's word, allowing a
// dotted prefix ("ssl.keystore.password", 'storage.password'); 0 when the
// key is not quoted. Looks back a bounded way (a key is short).
char QuoteBeforeKey(const char* s, int keyStart) {
  constexpr int kMaxKeyPrefix = 256;
  int p = keyStart - 1;
  while (p >= 0 && keyStart - p <= kMaxKeyPrefix &&
         (IsWordByte(static_cast<unsigned char>(s[p])) || s[p] == '.' || s[p] == '-')) {
    p--;
  }
  return p >= 0 && (s[p] == '"' || s[p] == '\'') ? s[p] : 0;
}

// Where a secret's key stands before its value (IsNoValue's sep): the
// position of its '=' or ':', or one of these.
enum : int {
  kNoSeparator = -1,  // the value follows a blank, TO or '('
  kCertainForm = -2,  // the statement can only be a password's (SET PASSWORD FOR u = ...)
};

// The key at keyStart names a column in an SQL expression: a condition, a
// select list, a SET list or a column clause. With sep an '=': after WHERE,
// AND, OR, NOT, ON, WHEN, HAVING, SET, SELECT, THEN or ELSE, or after '(' or
// ',' with the '=' set off by a blank (a shell's -o user=u,password=pw is no
// SQL). Without a separator (SELECT password pw, RENAME COLUMN password TO
// pwd): after those words but SET, after BY, COLUMN, CHANGE, MODIFY, RENAME
// or DISTINCT, or after '(' or ','. A table or alias prefix (u.password),
// a T-SQL variable's '@' and quotes around the name are passed over. A
// tool's option is no SQL word (helm's --set auth.password=pw), nor is a
// shell's set at a command's start with the '=' joined to both sides
// (cmd's set PGPASSWORD=pw).
bool NamesASqlColumn(const char* s, int n, int keyStart, int sep) {
  constexpr int kMaxKeyPrefix = 256;
  int p = keyStart - 1;
  while (p >= 0 && keyStart - p <= kMaxKeyPrefix &&
         (IsWordByte(static_cast<unsigned char>(s[p])) || s[p] == '.' || s[p] == '"' || s[p] == '`' ||
          s[p] == '@')) {
    p--;
  }
  const int blanksFrom = p;
  while (p >= 0 && blanksFrom - p < kMaxKeyPrefix && IsBlank(s[p])) p--;
  if (p < 0 || IsBlank(s[p])) return false;
  if (s[p] == '(' || s[p] == ',') {
    return sep < 0 || (sep > 0 && IsBlank(s[sep - 1])) || (sep + 1 < n && IsBlank(s[sep + 1]));
  }
  const int end = p + 1;
  while (p >= 0 && end - p <= 9 && IsWordByte(static_cast<unsigned char>(s[p]))) p--;
  RedactToken word;
  word.start = p + 1;
  word.end = end;
  if (p >= 0 && s[p] == '-') return false;  // --set: an option
  if (sep >= 0 && TokenIs(s, word, "set") && sep > 0 && !IsBlank(s[sep - 1]) && sep + 1 < n &&
      !IsBlank(s[sep + 1])) {
    int q = p;
    while (q >= 0 && (s[q] == ' ' || s[q] == '\t')) q--;
    if (q < 0 || s[q] == '\n' || s[q] == '\r' || s[q] == ';' || s[q] == '&' || s[q] == '|') return false;
  }
  static const char* const kExpression[] = {"where", "and",    "or",   "not",  "on",  "when",
                                            "having", "select", "then", "else"};
  static const char* const kAssignment[] = {"set"};
  static const char* const kColumnClause[] = {"by", "column", "change", "modify", "rename", "distinct"};
  for (const char* w : kExpression) {
    if (TokenIs(s, word, w)) return true;
  }
  for (const char* w : kAssignment) {
    if (sep >= 0 && TokenIs(s, word, w)) return true;
  }
  for (const char* w : kColumnClause) {
    if (sep < 0 && TokenIs(s, word, w)) return true;
  }
  return false;
}

// A column, alias or variable of SQL: letters, digits, '_', '.', '@'.
bool IsSqlName(const char* s, const RedactToken& t) {
  if (t.quote || (s[t.start] >= '0' && s[t.start] <= '9')) return false;
  for (int i = t.start; i < t.end; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!IsWordByte(c) && c != '.' && c != '@') return false;
  }
  return true;
}

// A literal: quoted, or dollar-quoted ($$...$$, $tag$...$tag$).
bool IsLiteral(const char* s, const RedactToken& v) {
  return v.quote || (s[v.start] == '$' && s[v.end - 1] == '$' && v.end - v.start >= 2);
}

// After a key's ':' (JSON, YAML, a MongoDB document), what is no value: a
// nested object or array ({password: {$exists: true}}, an index's or a
// mapping's {"type": "keyword"}), or a flag of a projection or an index
// ({password: 0}, {token: 1}, {token: -1}) or a boolean.
bool IsObjectOrFlag(const char* s, const RedactToken& v) {
  if (v.quote) {
    // A sort's direction: {"sort": [{"token": "asc"}]}.
    RedactToken inside = v;
    inside.start++;
    inside.end = v.end - v.start >= 2 && s[v.end - 1] == v.quote ? v.end - 1 : v.end;
    inside.quote = 0;
    return TokenIs(s, inside, "asc") || TokenIs(s, inside, "desc");
  }
  if (s[v.start] == '{' || s[v.start] == '[') return true;
  static const char* const kFlags[] = {"0", "1", "-1", "true", "false"};
  for (const char* f : kFlags) {
    if (TokenIs(s, v, f)) return true;
  }
  return false;
}

// A T-SQL or MySQL variable where a value goes (PASSWORD = @p): no value of
// its own; it is remembered, so that the value assigned to it after (as
// sp_executesql's parameters are) is masked. A bare value after a '='
// joined on both sides (password=@bc1 of a connection string) is one.
bool IsSqlVariable(const char* s, int sep, const RedactToken& v, Output& out) {
  if (v.quote || s[v.start] != '@' || v.end - v.start < 2) return false;
  int end = v.end;
  if (s[end - 1] == '\'' || s[end - 1] == '"') end--;  // the close of the literal it stands in
  for (int i = v.start + 1; i < end; i++) {
    if (!IsWordByte(static_cast<unsigned char>(s[i]))) return false;
  }
  if (end == v.start + 1 || (sep > 0 && !IsBlank(s[sep - 1]) && !IsBlank(s[sep + 1]))) return false;
  out.secretVarFrom = v.start;
  out.secretVarLength = end - v.start;
  return true;
}

// Whether the value v after a secret's key (at keyStart; sep as above) is
// something other than a value: an empty literal, an operator, NULL, a
// placeholder, a subquery, after ':' an object, a flag or a sort's
// direction, or a column where the key names a column of an SQL expression
// (password = name, pwd = password, SELECT password pw; SET "token" =
// "_token_tmp", both quoted as identifiers). Any other literal, and a
// braced value after '=', is a value; so is a bare one after ':' (JSON,
// YAML) or where the form is certain.
bool IsNoValue(const char* s, int n, int keyStart, int sep, const RedactToken& v) {
  if (sep >= 0 && s[sep] == ':' && IsObjectOrFlag(s, v)) return true;
  if (v.quote == '"' && sep >= 0 && s[sep] == '=' && keyStart > 0 && s[keyStart - 1] == '"' &&
      NamesASqlColumn(s, n, keyStart, sep)) {
    return true;  // SET "token" = "_token_tmp": a quoted identifier, as its key is
  }
  if (v.quote) return v.end - v.start == 2 && s[v.end - 1] == v.quote;  // an empty literal
  if (s[v.start] == '{' || IsLiteral(s, v)) return false;
  if (s[v.start] == '(' || IsOperatorNullOrPlaceholder(s, v)) return true;
  if (sep == kCertainForm || (sep >= 0 && s[sep] != '=')) return false;
  return IsSqlName(s, v) && NamesASqlColumn(s, n, keyStart, sep);
}

// In a comment or a literal a keyword and a bare word after a blank are
// prose ("password reset", "identified by badge"); a literal after it, or a
// value after a key's '=' or ':', is still one.
bool IsProseWord(const Output& out, const char* s, int sep, const RedactToken& v) {
  return InProse(out) && (sep == kNoSeparator || sep == kCertainForm) && !IsLiteral(s, v);
}

bool PlausibleHostByte(char c) {
  return IsWordByte(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' ||
         c == '%';
}

bool UrlRunByte(char c) { return !IsBlank(c) && c != '"' && c != '\'' && c != '`'; }

// Credentials in a URL: "://" then user:password@host. The password may hold
// any byte but a blank or a quote ('/' and '@' included), so the password
// runs to the last '@' that a host name follows. A host:port before the
// first '/' is not a password. The run's end and its last '@' are found once
// per run (a run of many "://" stays linear).
int TryUrl(const char* s, int n, int pos, Output& out) {
  if (pos + 3 >= n || s[pos] != ':' || s[pos + 1] != '/' || s[pos + 2] != '/') return -1;
  const int a = pos + 3;
  if (!(out.runFrom <= pos && pos < out.runEnd)) {
    int e = a;
    while (e < n && UrlRunByte(s[e])) e++;
    int lastAt = -1;
    for (int i = e - 1; i >= a; i--) {
      if (s[i] == '@' && i + 1 < e && PlausibleHostByte(s[i + 1])) {
        lastAt = i;
        break;
      }
    }
    out.runFrom = pos;
    out.runEnd = e;
    out.runLastAt = lastAt;
  }
  const int e = out.runEnd;
  int colon = -1;
  for (int i = a; i < e && s[i] != '/' && s[i] != '@'; i++) {
    if (s[i] == ':') {
      colon = i;
      break;
    }
  }
  if (colon < 0) return -1;  // an empty user is fine (redis://:password@host)
  int slash = colon + 1;
  while (slash < e && s[slash] != '/' && slash - colon <= 6) slash++;
  // host:port/path@...: digits up to the first '/' are a port.
  bool port = slash < e && s[slash] == '/' && slash > colon + 1;
  for (int i = colon + 1; i < slash && port; i++) port = s[i] >= '0' && s[i] <= '9';
  int at = -1;
  if (port) {
    return -1;
  } else if (out.runLastAt > colon) {
    at = out.runLastAt;
  }
  if (at < 0) return -1;
  out.text.AppendN(s + pos, colon + 1 - pos);
  MaskSpan(out, s, colon + 1, at);
  return at;
}

bool EndsWithNoCase(const char* s, int len, const char* suffix);
RedactToken CallArgumentAt(const char* s, int n, int p);
bool AfterWord(const char* s, int pos, const char* word);

// A plug-in whose authentication string is a password's hash
// (caching_sha2_password, mysql_native_password, MariaDB's ed25519 and
// parsec); others carry a user, a service or a DN there (auth_socket, pam,
// gssapi, authentication_ldap_sasl).
bool IsPasswordPlugin(const char* s, const RedactToken& plugin) {
  const int len = plugin.end - plugin.start;
  return !plugin.quote && (EndsWithNoCase(s + plugin.start, len, "password") || TokenIs(s, plugin, "ed25519") ||
                           TokenIs(s, plugin, "parsec"));
}

// An authentication string: a literal, or MySQL's hexadecimal 0x... form.
bool IsAuthString(const char* s, const RedactToken& t) {
  return t.quote || (t.end - t.start > 2 && s[t.start] == '0' && Lower(s[t.start + 1]) == 'x');
}

// A plug-in name at p, an identifier (a quoted one too): its token.
RedactToken PluginAt(const char* s, int n, int p) {
  RedactToken t = NextRedactToken(s, n, p);
  if (t.found && !t.quote && !IsWordByte(static_cast<unsigned char>(s[t.start]))) t.found = false;
  return t;
}

// ClickHouse's further methods after the first one's value:
// , [WITH] plugin BY 'value' ... (each masked when the scan reaches it).
void MaskFurtherMethods(const char* s, int n, int p, Output& out) {
  for (int i = 0; i < Output::kMaxPending; i++) {
    p = SkipBlanks(s, n, p);
    if (p >= n || s[p] != ',') return;
    p = SkipBlanks(s, n, p + 1);
    if (KeywordAt(s, n, p, "with")) p = SkipBlanks(s, n, p + 4);
    if (!KeywordAt(s, n, p, "by")) {
      RedactToken plugin = PluginAt(s, n, p);
      if (!plugin.found) return;
      p = SkipBlanks(s, n, plugin.end);
    }
    if (!KeywordAt(s, n, p, "by")) return;  // the next user of CREATE USER a ..., b ...
    RedactToken v = NextValueToken(s, n, p + 2);
    if (!v.found || !IsAuthString(s, v)) return;
    MaskLater(out, v);
    p = v.end;
  }
}

// MariaDB's IDENTIFIED VIA plugin [USING|AS 'hash'] [OR plugin ...]: the
// hashes of password plug-ins, masked when the scan reaches them (a
// PASSWORD('pw') call is the PASSWORD rule's).
int MaskViaChain(const char* s, int n, int p, Output& out) {
  for (int i = 0; i < Output::kMaxPending; i++) {
    RedactToken plugin = PluginAt(s, n, p);
    if (!plugin.found) break;
    p = SkipBlanks(s, n, plugin.end);
    const int clause = KeywordAt(s, n, p, "using") ? 5 : KeywordAt(s, n, p, "as") ? 2 : 0;
    if (clause) {
      RedactToken v = NextValueToken(s, n, p + clause);
      if (!v.found) break;
      p = v.end;
      if (CallArgumentAt(s, n, v.start).found) {
        p = CallArgumentAt(s, n, v.start).end;
      } else if (IsPasswordPlugin(s, plugin) && IsAuthString(s, v)) {
        MaskLater(out, v);
      }
      p = SkipBlanks(s, n, p);
      if (p < n && s[p] == ')') p = SkipBlanks(s, n, p + 1);
    }
    if (!KeywordAt(s, n, p, "or")) break;
    p = SkipBlanks(s, n, p + 2);
  }
  return -1;
}

// IDENTIFIED [WITH plugin] BY [PASSWORD] value [REPLACE value] [, [WITH]
// plugin BY value ...]; IDENTIFIED WITH plugin AS 'hash' of a password
// plug-in; IDENTIFIED VIA ... (above).
int TryIdentified(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "identified")) return -1;
  int p = SkipBlanks(s, n, pos + KeywordLen("identified"));
  if (KeywordAt(s, n, p, "via")) return MaskViaChain(s, n, SkipBlanks(s, n, p + 3), out);
  RedactToken plugin;
  if (KeywordAt(s, n, p, "with")) {
    p = SkipBlanks(s, n, p + 4);
    plugin = NextRedactToken(s, n, p);
    if (!plugin.found) return -1;
    p = SkipBlanks(s, n, plugin.end);
  }
  if (plugin.found && KeywordAt(s, n, p, "as")) {
    RedactToken hash = NextValueToken(s, n, p + 2);
    if (!hash.found || !IsPasswordPlugin(s, plugin) || !IsAuthString(s, hash)) return -1;
    return MaskToken(s, pos, hash, out);
  }
  if (!KeywordAt(s, n, p, "by")) return -1;
  p = SkipBlanks(s, n, p + 2);
  // BY RANDOM PASSWORD: the server makes one up and shows it once.
  if (KeywordAt(s, n, p, "random") && KeywordAt(s, n, SkipBlanks(s, n, p + 6), "password")) return -1;
  if (KeywordAt(s, n, p, "password")) p = SkipBlanks(s, n, p + KeywordLen("password"));
  RedactToken v = NextValueToken(s, n, p);
  if (!v.found || IsProseWord(out, s, kNoSeparator, v)) return -1;
  const int next = MaskReplaceClause(s, n, MaskToken(s, pos, v, out), out);
  MaskFurtherMethods(s, n, next, out);
  return next;
}

// At p a call such as PASSWORD('pw') or PASSWORD(pw): its argument.
RedactToken CallArgumentAt(const char* s, int n, int p) {
  RedactToken none;
  int e = p;
  while (e < n && IsWordByte(static_cast<unsigned char>(s[e]))) e++;
  if (e == p) return none;
  const int open = SkipBlanks(s, n, e);
  if (open >= n || s[open] != '(') return none;
  return NextValueToken(s, n, open + 1);
}

// The value at p, which may be a call: a call's first argument when it is
// a literal (crypt('pw', ...)) or any argument of PASSWORD() (PASSWORD(pw)).
// A call with neither holds no value (gen_random_uuid(), ANY(ARRAY[pwd]),
// NVARCHAR(64)): not found.
RedactToken ValueOrCallArgument(const char* s, int n, int p) {
  // T-SQL's N'...' is a literal: its quotes stay around the mask.
  if (p + 1 < n && (s[p] == 'N' || s[p] == 'n') && s[p + 1] == '\'') return NextValueToken(s, n, p + 1);
  RedactToken name;
  name.start = name.end = p;
  while (name.end < n && IsWordByte(static_cast<unsigned char>(s[name.end]))) name.end++;
  const int open = SkipBlanks(s, n, name.end);
  if (name.end == p || open >= n || s[open] != '(') return NextValueToken(s, n, p);
  RedactToken arg = CallArgumentAt(s, n, p);
  if (arg.found && (IsLiteral(s, arg) || TokenIs(s, name, "password"))) return arg;
  return RedactToken();
}

// PASSWORD [FOR user [@ host]] (= | ( | TO) value [REPLACE value], where
// the value may be a call (= PASSWORD('pw')); PASSWORD FROM 'old' TO 'new'
// with literals only; policy clauses and SQL words excluded.
int TryPassword(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "password")) return -1;
  // The clause's keyword is followed by a blank, '=' or '('. Followed by
  // anything else it is a name: between quotes (a JSON key, a column), or
  // joined to more of one (--password-file, password.t, password:a).
  const int after = pos + KeywordLen("password");
  if (after < n && !IsBlank(s[after]) && s[after] != '=' && s[after] != '(') return -1;
  // So is the tail of a name (username-password, db.password, @password,
  // a placeholder's $password).
  const char before = pos > 0 ? s[pos - 1] : ' ';
  const bool tailOfName =
      before == '-' || before == '.' || before == '/' || before == ':' || before == '@' || before == '$';
  // A table named password (CREATE TABLE password (a int), INSERT INTO
  // password (a) VALUES ...): its column list is no call.
  static const char* const kTableClauses[] = {"table", "into", "from", "join", "update", "exists", "references"};
  for (const char* w : kTableClauses) {
    if (AfterWord(s, pos, w)) return -1;
  }
  int p = SkipBlanks(s, n, after);
  if (KeywordAt(s, n, p, "from")) {
    RedactToken old = NextRedactToken(s, n, p + 4);
    if (!old.found || !old.quote) return -1;  // SELECT password FROM users
    const int next = MaskToken(s, pos, old, out);
    p = SkipBlanks(s, n, next);
    if (!KeywordAt(s, n, p, "to")) return next;
    RedactToken fresh = NextRedactToken(s, n, p + 2);
    return fresh.found ? MaskToken(s, next, fresh, out) : next;
  }
  const bool forUser = KeywordAt(s, n, p, "for");
  if (forUser) {
    p = SkipBlanks(s, n, p + 3);
    RedactToken user = NextRedactToken(s, n, p);
    if (user.found) {
      p = SkipBlanks(s, n, user.end);
      if (p < n && s[p] == '@') {
        p = SkipBlanks(s, n, p + 1);
        RedactToken host = NextRedactToken(s, n, p);
        if (host.found) p = SkipBlanks(s, n, host.end);
      }
    }
  }
  bool separated = true;
  int sep = forUser ? kCertainForm : kNoSeparator;
  if (p < n && (s[p] == '=' || s[p] == '(')) {
    if (s[p] == '=' && !forUser) sep = p;
    p = SkipBlanks(s, n, p + 1);
  } else if (KeywordAt(s, n, p, "to")) {
    p = SkipBlanks(s, n, p + 2);
  } else {
    separated = false;
  }
  // FOR user names whose password is set: '=' or TO must follow.
  if ((forUser || tailOfName) && !separated) return -1;
  static const char* const kPolicy[] = {"expire", "history", "reuse", "lock", "require"};
  for (const char* w : kPolicy) {
    if (KeywordAt(s, n, p, w)) return -1;
  }
  RedactToken v = ValueOrCallArgument(s, n, p);
  if (!v.found || (!separated && !v.quote && IsSqlWord(s, v))) return -1;
  if (IsSqlVariable(s, sep, v, out) || IsNoValue(s, n, pos, sep, v) || IsProseWord(out, s, sep, v)) return -1;
  return MaskReplaceClause(s, n, MaskToken(s, pos, v, out), out);
}

// At pos a key just read ends (keyEnd): for a quoted key, its closing quote
// and a required ':', '=', '=>' or ':=' (PostgreSQL's named arguments, a Perl
// or PHP hash, PL/pgSQL's assignment). Returns where the value starts, or -1.
// A quoted key may carry a dotted prefix inside its quotes. sep, when given,
// is set to the separator's position (kNoSeparator without one).
bool HasSmallLetter(const char* s, int from, int to) {
  for (int i = from; i < to; i++) {
    if (s[i] >= 'a' && s[i] <= 'z') return true;
  }
  return false;
}

// A T-SQL variable's declared type between its name and its initial value
// (DECLARE @password NVARCHAR(64) = 'pw'): the position after the type and
// its size, when a '=' follows them; else p as it was. The size holds digits,
// MAX and a comma at most, so a call is never passed over.
int PastDeclaredType(const char* s, int n, int p) {
  int q = p;
  while (q < n && (IsWordByte(static_cast<unsigned char>(s[q])))) q++;
  if (q == p) return p;
  q = SkipBlanks(s, n, q);
  if (q < n && s[q] == '(') {
    q++;
    while (q < n && (IsWordByte(static_cast<unsigned char>(s[q])) || s[q] == ',' || s[q] == ' ')) q++;
    if (q >= n || s[q] != ')') return p;
    q = SkipBlanks(s, n, q + 1);
  }
  return q < n && s[q] == '=' && !(q + 1 < n && s[q + 1] == '=') ? q : p;
}

int ValueAfterKey(const char* s, int n, int pos, int keyEnd, bool separatorRequired, int* sep = nullptr) {
  int p = keyEnd;
  const char opener = QuoteBeforeKey(s, pos);
  const bool quotedKey = opener && p < n && s[p] == opener;
  if (quotedKey) {
    // Inside a literal the key's quotes are doubled ({''password'':''pw''}):
    // past as many closing quotes as the opening run has.
    constexpr int kMaxKeyPrefix = 256, kMaxDepthQuotes = 8;
    int q = pos - 1;
    while (q >= 0 && pos - q <= kMaxKeyPrefix && (IsWordByte(static_cast<unsigned char>(s[q])) || s[q] == '.' || s[q] == '-')) {
      q--;
    }
    int run = 0;
    while (run < kMaxDepthQuotes && q - run >= 0 && s[q - run] == opener) run++;
    for (int k = 0; k < run && p < n && s[p] == opener; k++) p++;
  }
  // api_key.t, token:1, `access_token`: a name. An item of a property list
  // after '=' or ',' is a key:value pair (authMechanismProperties=
  // AWS_SESSION_TOKEN:tok); such lists name their keys in capitals, and a
  // key of small letters there is the start of a name (prefix=token:abc).
  else if (ContinuesName(s, n, p) &&
           !(s[p] == ':' && pos > 0 && (s[pos - 1] == '=' || s[pos - 1] == ',') && !HasSmallLetter(s, pos, p))) {
    return -1;
  }
  p = SkipBlanks(s, n, p);
  if (sep) *sep = kNoSeparator;
  if (pos > 0 && s[pos - 1] == '@') p = PastDeclaredType(s, n, p);
  if (p < n && (s[p] == '=' || s[p] == ':')) {
    const bool arrow = s[p] == '=' && p + 1 < n && s[p + 1] == '>';
    const bool assign = s[p] == ':' && p + 1 < n && s[p + 1] == '=';
    const int width = arrow || assign ? 2 : 1;
    if (p + width >= n) return -1;
    if (sep) *sep = assign ? p + 1 : p;  // := reads as =
    return SkipBlanks(s, n, p + width);
  }
  return (quotedKey || separatorRequired) ? -1 : p;
}

// The word before pos (past spaces and tabs) is this keyword.
bool AfterWord(const char* s, int pos, const char* word) {
  int p = pos - 1;
  while (p >= 0 && (s[p] == ' ' || s[p] == '\t')) p--;
  const int k = KeywordLen(word);
  if (p == pos - 1 || p + 1 < k) return false;
  for (int i = 0; i < k; i++) {
    if (Lower(s[p + 1 - k + i]) != word[i]) return false;
  }
  return p + 1 - k == 0 || !IsWordByte(static_cast<unsigned char>(s[p - k]));
}

const char* const kSecretNames[] = {
    "requirepass", "masterauth", "aws_secret_access_key", "secret_access_key", "secret_key",
    "api_key",     "access_token", "auth_token",          "tls-key-file-pass", "tls-client-key-file-pass",
};

int TrySecretName(const char* s, int n, int pos, Output& out) {
  for (const char* name : kSecretNames) {
    if (!KeywordAt(s, n, pos, name, /*endCounts=*/false)) continue;
    int sep = kNoSeparator;
    const int keyEnd = pos + KeywordLen(name);
    const int p = ValueAfterKey(s, n, pos, keyEnd, false, &sep);
    if (p < 0) return -1;
    // Without a separator the value follows a blank where a setting stands:
    // a configuration file's line (requirepass pw) or after SET (CONFIG SET
    // requirepass pw, aws configure set aws_secret_access_key k); elsewhere
    // the name is asked for (CONFIG GET masterauth requirepass) or named.
    // So does a server's option (redis-server --requirepass pw).
    const bool option = pos >= 2 && s[pos - 1] == '-' && s[pos - 2] == '-' && (pos == 2 || IsBlank(s[pos - 3]));
    if (sep == kNoSeparator &&
        (p == keyEnd || !(AtLineStart(s, pos, out) || AfterWord(s, pos, "set") || option) ||
         (option && p < n && s[p] == '-'))) {
      return -1;
    }
    RedactToken v = ValueOrCallArgument(s, n, p);
    if (!v.found || (!v.quote && IsSqlWord(s, v)) || IsNoValue(s, n, pos, sep, v)) return -1;
    return MaskToken(s, pos, v, out);
  }
  return -1;
}

// Redis commands that carry a password, where a command starts (a line, or
// after ';'): AUTH [user] password; HELLO protover AUTH user password;
// MIGRATE's AUTH password and AUTH2 user password, after its five
// positional arguments; CONFIG SET's values of the secret parameters, in
// any of its name-value pairs. Elsewhere auth is a name (auth:session:42,
// SCHEMA auth, /auth/config) and CONFIG GET names what it asks for.
int TryRedisCommand(const char* s, int n, int pos, Output& out) {
  static const char* const kCommands[] = {"auth", "hello", "migrate", "config"};
  const char first = Lower(s[pos]);
  bool known = false;
  for (const char* c : kCommands) known = known || (c[0] == first && KeywordAt(s, n, pos, c));
  if (!known || !AtCommandStart(s, pos, out)) return -1;
  const int end = CommandEnd(s, n, pos, out);
  if (KeywordAt(s, n, pos, "auth")) {
    if (pos + 4 >= n || !IsBlank(s[pos + 4])) return -1;  // auth-db, auth(...)
    RedactToken t1 = NextRedactToken(s, end, pos + 4);
    if (!t1.found || IsSqlWord(s, t1)) return -1;
    RedactToken t2 = NextRedactToken(s, end, t1.end);
    if (t2.found && IsSqlWord(s, t2)) return -1;
    // etcd's auth enable, auth disable and auth status: no password.
    if (!t2.found && (TokenIs(s, t1, "enable") || TokenIs(s, t1, "disable") || TokenIs(s, t1, "status"))) return -1;
    return MaskToken(s, pos, t2.found ? t2 : t1, out);
  }
  if (KeywordAt(s, n, pos, "hello")) {
    RedactToken version = NextRedactToken(s, end, pos + 5);
    RedactToken auth = version.found ? NextRedactToken(s, end, version.end) : RedactToken();
    if (!auth.found || !TokenIs(s, auth, "auth")) return -1;
    RedactToken user = NextRedactToken(s, end, auth.end);
    RedactToken password = user.found ? NextRedactToken(s, end, user.end) : RedactToken();
    return password.found ? MaskToken(s, pos, password, out) : -1;
  }
  if (KeywordAt(s, n, pos, "migrate")) {
    constexpr int kPositional = 5;  // host port key|"" destination-db timeout
    int p = pos + 7;
    for (int i = 0; i < kMaxCommandTokens; i++) {
      RedactToken t = NextRedactToken(s, end, p);
      if (!t.found) return -1;
      p = t.end;
      if (i < kPositional || !(TokenIs(s, t, "auth") || TokenIs(s, t, "auth2"))) continue;
      RedactToken password = NextRedactToken(s, end, t.end);
      if (password.found && TokenIs(s, t, "auth2")) password = NextRedactToken(s, end, password.end);
      if (password.found) MaskLater(out, password);
      return -1;
    }
    return -1;
  }
  if (KeywordAt(s, n, pos, "config")) {
    RedactToken set = NextRedactToken(s, end, pos + 6);
    if (!set.found || !TokenIs(s, set, "set")) return -1;
    for (int p = set.end, i = 0; i < kMaxCommandTokens; i += 2) {
      RedactToken name = NextRedactToken(s, end, p);
      RedactToken value = name.found ? NextRedactToken(s, end, name.end) : RedactToken();
      if (!value.found) break;
      p = value.end;
      bool secret = false;
      for (const char* w : kSecretNames) secret = secret || TokenIs(s, name, w);
      if (secret && !IsNoValue(s, n, name.start, kCertainForm, value)) MaskLater(out, value);
    }
    return -1;
  }
  return -1;
}

// MongoDB's db.auth('user', 'password'): the second argument. The object
// form db.auth({user: ..., pwd: ...}) is the key = value rule's.
// At p a call's argument list ('user', value, ...): its second argument,
// found only when the first is a quoted user name.
RedactToken ValueAfterQuotedUser(const char* s, int n, int p) {
  RedactToken none;
  if (p >= n || s[p] != '(') return none;
  const int first = SkipBlanks(s, n, p + 1);
  RedactToken user = NextRedactToken(s, n, first);
  if (!user.found || !user.quote) return none;
  // In a literal the quotes are doubled (''u''): past the closing pair.
  // (''''u'''' a level deeper: as many quotes as its opening run.)
  const int extra = user.start - first;
  p = SkipBlanks(s, n, user.end + extra <= n ? user.end + extra : n);
  if (p >= n || s[p] != ',') return none;
  return NextRedactToken(s, n, p + 1);
}

int TryAuthCall(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "auth")) return -1;
  RedactToken password = ValueAfterQuotedUser(s, n, SkipBlanks(s, n, pos + 4));
  if (!password.found) return -1;
  return MaskToken(s, pos, password, out);
}

// ACL SETUSER name rule...: the rules >password, <password, #hash and !hash
// keep their first character and lose the rest, up to the end of the command.
int TryAclSetUser(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "setuser")) return -1;
  const int end = CommandEnd(s, n, pos, out);
  int p = pos + 7;
  bool masked = false;
  Output text;
  text.found = out.found;
  text.text.AppendN(s + pos, p - pos);
  // Once a rule is masked the command is consumed to its end, so the bound
  // applies to the search for the first one only.
  for (int i = 0; masked || i < kMaxCommandTokens; i++) {
    RedactToken t = NextRedactToken(s, end, p);
    if (!t.found) break;
    const int first = t.quote ? t.start + 1 : t.start;
    text.text.AppendN(s + p, t.start - p);
    if (first < t.end && (s[first] == '>' || s[first] == '<' || s[first] == '#' || s[first] == '!')) {
      const int last = (t.quote && t.end - 1 > first && s[t.end - 1] == t.quote) ? t.end - 1 : t.end;
      if (t.quote) text.text.AppendChar(t.quote);
      text.text.AppendChar(s[first]);
      MaskSpan(text, s, first + 1, last);
      if (t.quote) text.text.AppendChar(t.quote);
      masked = true;
    } else {
      text.text.AppendN(s + t.start, t.end - t.start);
    }
    p = t.end;
  }
  if (!masked) return -1;
  out.text.Append(text.text);
  return p;
}

bool IsNameByte(unsigned char c) { return IsWordByte(c) || c == '-'; }

// A word of a table with its length (the tables are searched at every word).
struct Word {
  const char* text;
  int len;
};
#define REDACT_WORD(w) \
  { w, static_cast<int>(sizeof(w) - 1) }

bool EndsWithNoCase(const char* s, int len, const Word& suffix) {
  const int k = suffix.len;
  if (k > len || Lower(s[len - 1]) != suffix.text[k - 1]) return false;
  for (int i = 0; i < k - 1; i++) {
    if (Lower(s[len - k + i]) != suffix.text[i]) return false;
  }
  return true;
}

bool EndsWithNoCase(const char* s, int len, const char* suffix) {
  return EndsWithNoCase(s, len, Word{suffix, KeywordLen(suffix)});
}

// A name ending in one of these is a secret's key: password=..., "pwd": "...",
// --db-password x, X-Api-Key: ..., client_secret=..., AccountKey=...,
// SharedAccessSignature=..., X-Amz-Signature=..., "SecretAccessKey": ...,
// "private_key": ..., secretKey: ...
const Word kSecretKeySuffixes[] = {
    REDACT_WORD("password"),    REDACT_WORD("passwd"),     REDACT_WORD("pwd"),         REDACT_WORD("passphrase"),
    REDACT_WORD("secret"),      REDACT_WORD("token"),      REDACT_WORD("apikey"),      REDACT_WORD("api_key"),
    REDACT_WORD("api-key"),     REDACT_WORD("accountkey"), REDACT_WORD("signature"),   REDACT_WORD("secretkey"),
    REDACT_WORD("secret_key"),  REDACT_WORD("secretaccesskey"), REDACT_WORD("private_key"), REDACT_WORD("privatekey"),
    REDACT_WORD("private-key"),
    // --secret-key, gs_secret_access_key=, AZURE_ACCOUNT_KEY=, --account-key
    REDACT_WORD("secret-key"),  REDACT_WORD("secret_access_key"), REDACT_WORD("secret-access-key"),
    REDACT_WORD("account_key"), REDACT_WORD("account-key"),
    // "credentials": {...}, DB_PASS=, RABBITMQ_DEFAULT_PASS=
    REDACT_WORD("credentials"), REDACT_WORD("credential"), REDACT_WORD("_pass"),
    // a password's stored hash
    REDACT_WORD("password_hash"), REDACT_WORD("passwordhash"), REDACT_WORD("password_digest"), REDACT_WORD("passhash"),
    REDACT_WORD("password_sha256_hex"), REDACT_WORD("password_double_sha1_hex"),
    // keys that sign or encrypt: "signingKey", master_key, encryptionKey
    REDACT_WORD("signingkey"),  REDACT_WORD("signing_key"), REDACT_WORD("signing-key"), REDACT_WORD("encryptionkey"),
    REDACT_WORD("encryption_key"), REDACT_WORD("encryption-key"), REDACT_WORD("masterkey"), REDACT_WORD("master_key"),
    REDACT_WORD("master-key"),
    // headers: X-ClickHouse-Key, Ocp-Apim-Subscription-Key, x-functions-key
    REDACT_WORD("clickhouse-key"), REDACT_WORD("subscription-key"), REDACT_WORD("functions-key"),
    // a form's repeated password, Rails' SECRET_KEY_BASE, AZURE_STORAGE_KEY,
    // Bitnami's KAFKA_CLIENT_PASSWORDS
    REDACT_WORD("password_confirmation"), REDACT_WORD("passwordconfirmation"),
    REDACT_WORD("secret_key_base"), REDACT_WORD("azure_storage_key"), REDACT_WORD("passwords")};
// A name that is exactly one of these: redis-cli's --pass, pass=, pw= and
// a SAS URL's sig=.
const Word kSecretKeyNames[] = {REDACT_WORD("pass"), REDACT_WORD("pw"), REDACT_WORD("sig")};
// Names that end like a secret's and name where one is kept or a setting
// about passwords: GOOGLE_APPLICATION_CREDENTIALS holds a file's path,
// MySQL's old_passwords and disconnect_on_expired_password a mode.
const Word kSecretSourceSuffixes[] = {REDACT_WORD("application_credentials"), REDACT_WORD("old_passwords"),
                                      REDACT_WORD("expired_password")};

// The suffixes by their last byte: a name is compared with the few that
// end as it does (it is asked at nearly every word).
struct SuffixesByLastByte {
  static constexpr int kMax = 48;
  unsigned char count[256] = {};
  unsigned char shortest[256] = {};  // the shortest suffix's length
  unsigned char index[256][kMax] = {};
  SuffixesByLastByte() {
    for (int i = 0; i < static_cast<int>(sizeof kSecretKeySuffixes / sizeof kSecretKeySuffixes[0]); i++) {
      const Word& w = kSecretKeySuffixes[i];
      const unsigned char last = static_cast<unsigned char>(w.text[w.len - 1]);
      if (count[last] == kMax) continue;
      if (count[last] == 0 || w.len < shortest[last]) shortest[last] = static_cast<unsigned char>(w.len);
      index[last][count[last]++] = static_cast<unsigned char>(i);
    }
  }
};

// The name s[0, len) is a secret's key (the whole name of a key or option,
// a dotted prefix included).
bool IsSecretKeyName(const char* s, int len) {
  if (len == 0) return false;
  for (const Word& suffix : kSecretSourceSuffixes) {
    if (EndsWithNoCase(s, len, suffix)) return false;
  }
  static const SuffixesByLastByte byLast;
  const unsigned char last = static_cast<unsigned char>(Lower(s[len - 1]));
  for (int i = 0; len >= byLast.shortest[last] && i < byLast.count[last]; i++) {
    if (EndsWithNoCase(s, len, kSecretKeySuffixes[byLast.index[last][i]])) return true;
  }
  for (const Word& name : kSecretKeyNames) {
    if (len == name.len && EndsWithNoCase(s, len, name)) return true;
  }
  return false;
}

// A bare value that ends in a quote and holds no other ends the quoted text
// it stands in ("Credentials:gs_secret_access_key=k", -H 'X-Api-Key: k'):
// the quote stays.
RedactToken WithoutClosingQuote(const char* s, RedactToken v) {
  if (v.quote || v.end - v.start < 2) return v;
  const char last = s[v.end - 1];
  if (last != '"' && last != '\'' && last != '`') return v;
  for (int i = v.start; i < v.end - 1; i++) {
    if (s[i] == last) return v;
  }
  v.end--;
  return v;
}

// A bare value joined to an unquoted key by ':' alone that goes on with an
// assignment or another ':' is the rest of a name (gsutil's
// Credentials:gs_secret_access_key=k, a key auth:token:42), not the key's
// value; MongoDB's AWS_SESSION_TOKEN:tok is one.
bool JoinedByColon(const char* s, int sep, const RedactToken& v) {
  if (sep <= 0 || s[sep] != ':' || v.start != sep + 1 || v.quote || s[sep - 1] == '"' || s[sep - 1] == '\'') {
    return false;
  }
  for (int i = v.start; i < v.end; i++) {
    if (s[i] == '=' || s[i] == ':') return true;
  }
  return false;
}

// At p a JSON or JavaScript object: where its balanced braces close (quoted
// texts passed over), or n when they do not.
int ObjectEnd(const char* s, int n, int p) {
  int depth = 0;
  for (int i = p; i < n; i++) {
    if (s[i] == '"' || s[i] == '\'') {
      RedactToken t = NextRedactToken(s, n, i);
      i = t.end - 1;
    } else if (s[i] == '{') {
      depth++;
    } else if (s[i] == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return n;
}

// Where the option whose name holds key starts (key: where the rule found
// the secret's word): the dash of --name or -name, a dotted prefix included
// (--server.password), when it stands at a token's start; else -1.
int OptionStart(const char* s, int key) {
  constexpr int kMaxOptionPrefix = 64;
  int p = key;
  while (p > 0 && key - p < kMaxOptionPrefix &&
         (IsWordByte(static_cast<unsigned char>(s[p - 1])) || s[p - 1] == '.' || s[p - 1] == '-')) {
    p--;
  }
  if (s[p] != '-') return -1;
  int dash = p;
  while (s[dash] == '-') dash++;
  if (dash - p > 2 || !IsWordByte(static_cast<unsigned char>(s[dash]))) return -1;
  const char before = p > 0 ? s[p - 1] : ' ';
  return IsBlank(before) || before == '\'' || before == '"' ? p : -1;
}

// The options that carry a bearer token as token:VALUE (Pulsar's
// --auth-params, authParams and brokerClientAuthenticationParameters);
// their other values (a file: URL, tlsCertFile:...) are no secret.
const Word kTokenParamSuffixes[] = {REDACT_WORD("authparams"), REDACT_WORD("auth-params"), REDACT_WORD("auth_params"),
                                    REDACT_WORD("authenticationparameters"), REDACT_WORD("authparameters")};

// After such a key, a value token:SECRET: the secret masked, "token:" kept.
int MaskTokenParameter(const char* s, int n, int pos, int p, Output& out) {
  RedactToken v = NextRedactToken(s, n, p);
  if (!v.found) return -1;
  const int first = v.quote ? v.start + 1 : v.start;
  const int last = v.quote && v.end - 1 > first && s[v.end - 1] == v.quote ? v.end - 1 : v.end;
  static const char kPrefix[] = "token:";
  const int k = KeywordLen(kPrefix);
  if (last - first <= k) return -1;
  for (int i = 0; i < k; i++) {
    if (Lower(s[first + i]) != kPrefix[i]) return -1;
  }
  RedactToken secret;
  secret.found = true;
  secret.start = first + k;
  secret.end = v.quote ? last : BareValueEnd(out, s, secret.start, last);
  const int next = MaskToken(s, pos, secret, out);
  if (!v.quote) return next;
  out.text.AppendN(s + next, v.end - next);
  return v.end;
}

// A MongoDB filter on a field (an object whose first key is an operator:
// {credentials: {$exists: false}}) holds no value.
bool IsOperatorObject(const char* s, int n, int p) {
  if (p >= n || s[p] != '{') return false;
  int q = SkipBlanks(s, n, p + 1);
  if (q < n && (s[q] == '"' || s[q] == '\'')) q++;
  return q < n && s[q] == '$';
}

// Inside MongoDB's $rename: {old: 'new'} the values are field names. The
// object that holds pos is looked for a bounded way back.
bool InRenameObject(const char* s, int pos) {
  constexpr int kMaxBack = 256;
  int depth = 0;
  int p = pos - 1;
  for (; p >= 0 && pos - p <= kMaxBack; p--) {
    if (s[p] == '}') depth++;
    if (s[p] == '{' && depth-- == 0) break;
  }
  if (p < 0 || pos - p > kMaxBack) return false;
  p--;
  while (p >= 0 && IsBlank(s[p])) p--;
  if (p < 0 || s[p] != ':') return false;
  p--;
  while (p >= 0 && IsBlank(s[p])) p--;
  if (p >= 0 && (s[p] == '"' || s[p] == '\'')) p--;
  static const char kRename[] = "$rename";
  const int k = KeywordLen(kRename);
  if (p + 1 < k) return false;
  for (int i = 0; i < k; i++) {
    if (Lower(s[p + 1 - k + i]) != kRename[i]) return false;
  }
  return true;
}

// key = value, key: value (JSON and YAML, the key quoted or not) and the
// options --key=value, --key value and -key value (a dotted prefix
// included: --server.password pw); InfluxDB's p= among a URL's parameters;
// Pulsar's authParams=token:VALUE. An object is the value only of a key
// that names credentials as a whole ("credentials": {...}); after password,
// token and the like it is a filter or a mapping ({password: {$exists:
// true}}), read on its own. An option's value is no further option (psql
// --password -h h asks for it), and --no-password takes none.
int TryKeyValue(const char* s, int n, int pos, Output& out) {
  if (!IsWordByte(static_cast<unsigned char>(s[pos]))) return -1;
  if (pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1]))) return -1;
  const int e = out.nameRun.End(s, pos, n, IsNameByte);
  // The last bytes of the names below and of "p": most words end otherwise.
  static const char kLastBytes[] = "detnysgwphlx";
  const char last = Lower(s[e - 1]);
  bool possible = false;
  for (const char* c = kLastBytes; *c && !possible; c++) possible = *c == last;
  if (!possible) return -1;
  const bool secretKey = IsSecretKeyName(s + pos, e - pos);
  const bool queryParameter = pos > 0 && (s[pos - 1] == '?' || s[pos - 1] == '&') && e == pos + 1 &&
                              Lower(s[pos]) == 'p' && e < n && s[e] == '=';
  bool tokenParams = false;
  for (int i = 0; last == 's' && !secretKey && i < static_cast<int>(sizeof kTokenParamSuffixes / sizeof(Word)); i++) {
    tokenParams = EndsWithNoCase(s + pos, e - pos, kTokenParamSuffixes[i]);
    if (tokenParams) break;
  }
  if (!secretKey && !queryParameter && !tokenParams) return -1;
  // A rule already named part of the name as a value (the tool line's
  // -psecret, whose attached password is "secret"): the bytes are that
  // value, not a key whose value follows.
  for (int i = 0; i < out.pendingCount; i++) {
    if (pos < out.pending[i].start && out.pending[i].start < e) return -1;
  }
  const int optionStart = pos > 0 && (s[pos - 1] == '-' || s[pos - 1] == '.') ? OptionStart(s, pos) : -1;
  const bool option = optionStart >= 0;
  if (option) {
    int name = optionStart;
    while (s[name] == '-') name++;
    if (e - name > 3 && Lower(s[name]) == 'n' && Lower(s[name + 1]) == 'o' && s[name + 2] == '-') return -1;
  }
  int sep = kNoSeparator;
  const int p = ValueAfterKey(s, n, pos, e, /*separatorRequired=*/!option, &sep);
  if (p < 0 || (option && p == e)) return -1;
  if (option && sep == kNoSeparator && p < n && s[p] == '-') return -1;
  if (tokenParams) return MaskTokenParameter(s, n, pos, p, out);
  if (sep >= 0 && s[sep] == ':' && p < n && s[p] == '{' && !IsOperatorObject(s, n, p) &&
      (EndsWithNoCase(s + pos, e - pos, "credentials") || EndsWithNoCase(s + pos, e - pos, "credential"))) {
    RedactToken object;
    object.found = true;
    object.start = p;
    object.end = ObjectEnd(s, n, p);
    return MaskToken(s, pos, object, out);
  }
  RedactToken v = ValueOrCallArgument(s, n, p);
  if (!v.found || IsSqlVariable(s, sep, v, out) || IsNoValue(s, n, pos, sep, v) || JoinedByColon(s, sep, v)) {
    return -1;
  }
  if (option && sep == kNoSeparator && !v.quote && IsSqlWord(s, v)) return -1;
  if (sep >= 0 && s[sep] == ':' && v.quote && InRenameObject(s, pos)) return -1;
  v = WithoutClosingQuote(s, v);
  return MaskReplaceClause(s, n, MaskToken(s, pos, v, out), out);  // SET PASSWORD = 'new' REPLACE 'old'
}

// In "user:password" (quoted or not) the password after the first ':' (or
// after the separator given: neo4j/password), as a bare token; not found
// without a user or a password.
RedactToken PasswordAfterColon(const char* s, const RedactToken& t, char separator = ':') {
  RedactToken v;
  const int first = t.quote ? t.start + 1 : t.start;
  const int last = (t.quote && t.end - 1 > first && s[t.end - 1] == t.quote) ? t.end - 1 : t.end;
  int colon = first;
  while (colon < last && s[colon] != separator) colon++;
  if (colon + 1 >= last || colon == first) return v;
  v.found = true;
  v.start = colon + 1;
  v.end = last;
  return v;
}

// In user:password@host (no blank but in a quoted password) the password,
// from after the first ':' to the last '@' a host follows, as a bare token;
// the user holds no '/' or '@'. Not found for a URL (scheme://, the URL rule's),
// an option, or a token of another shape (root@h:3306, h:3306, h:3306/x@y).
RedactToken PasswordInUserInfo(const char* s, const RedactToken& t) {
  RedactToken v;
  const int first = t.quote ? t.start + 1 : t.start;
  const int last = (t.quote && t.end - 1 > first && s[t.end - 1] == t.quote) ? t.end - 1 : t.end;
  if (first >= last || s[first] == '-') return v;
  int colon = -1, at = -1;
  for (int i = first; i < last; i++) {
    if (IsBlank(s[i]) && (colon < 0 || !t.quote)) return v;  // a quoted password may hold blanks
    if (colon >= 0) {
      if (s[i] == '@' && i + 1 < last && PlausibleHostByte(s[i + 1])) at = i;
    } else if (s[i] == ':') {
      colon = i;
    } else if (s[i] == '/' || s[i] == '@') {
      return v;
    }
  }
  if (colon <= first || at <= colon + 1 || s[colon + 1] == '/') return v;
  // host:port/path@...: digits up to a '/' are a port.
  int digits = colon + 1;
  while (digits < at && s[digits] >= '0' && s[digits] <= '9') digits++;
  if (digits > colon + 1 && digits < at && s[digits] == '/') return v;
  v.found = true;
  v.start = colon + 1;
  v.end = at;
  return v;
}

// Masks that password (the user and the quotes stay) and returns where t
// ends; a bare t inside a literal ends at the literal's closing quote.
int MaskAfterColon(const char* s, int pos, const RedactToken& t, Output& out, char separator = ':') {
  RedactToken v = PasswordAfterColon(s, t, separator);
  if (!v.found) return -1;
  if (!t.quote) v.end = BareValueEnd(out, s, v.start, v.end);
  out.text.AppendN(s + pos, v.start - pos);
  MaskSpan(out, s, v.start, v.end);
  if (!t.quote) return v.end;
  out.text.AppendN(s + v.end, t.end - v.end);
  return t.end;
}

// curl's -u user:password and --user user:password (also --user=...), as a
// shell line or inside COPY ... TO PROGRAM '...'. Without ':' curl asks for
// the password: nothing to mask.
int TryUserOption(const char* s, int n, int pos, Output& out) {
  if (s[pos] != '-') return -1;
  if (pos > 0 && !IsBlank(s[pos - 1]) && s[pos - 1] != '\'' && s[pos - 1] != '"') return -1;
  int p;
  if (pos + 2 < n && s[pos + 1] == 'u' && IsBlank(s[pos + 2])) {
    p = pos + 2;
  } else if (pos + 6 < n && s[pos + 1] == '-' && s[pos + 2] == 'u' && s[pos + 3] == 's' && s[pos + 4] == 'e' &&
             s[pos + 5] == 'r' && (IsBlank(s[pos + 6]) || s[pos + 6] == '=')) {
    p = s[pos + 6] == '=' ? pos + 7 : pos + 6;
  } else {
    return -1;
  }
  RedactToken t = NextRedactToken(s, n, p);
  if (!t.found) return -1;
  // -u http://h:8086 (influx's and cbq's) names a server, not a user.
  const RedactToken password = PasswordAfterColon(s, t);
  if (password.found && s[password.start] == '/') return -1;
  return MaskAfterColon(s, pos, t, out);
}

// etcd's user add name:password.
int TryUserAdd(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "user")) return -1;
  int p = SkipBlanks(s, n, pos + 4);
  if (p == pos + 4 || !KeywordAt(s, n, p, "add")) return -1;
  RedactToken t = NextRedactToken(s, CommandEnd(s, n, p, out), p + 3);
  if (!t.found) return -1;
  return MaskAfterColon(s, pos, t, out);
}

// A scheme of the Authorization header.
bool IsAuthScheme(const char* s, int from, int to) {
  static const char* const kSchemes[] = {"basic", "bearer", "digest", "negotiate", "ntlm", "token", "apikey",
                                         "aws4-hmac-sha256", "sharedkey", "sso-key", "dpop", "hoba"};
  RedactToken t;
  t.start = from;
  t.end = to;
  for (const char* scheme : kSchemes) {
    if (TokenIs(s, t, scheme)) return true;
  }
  return false;
}

// The credentials are a shell's variable ($TOKEN, ${TOKEN}): a placeholder
// the shell fills in, no secret.
bool IsShellVariable(const char* s, int from, int to) {
  if (to - from < 2 || s[from] != '$') return false;
  int i = from + 1;
  const bool braced = s[i] == '{';
  if (braced) i++;
  const int name = i;
  while (i < to && IsWordByte(static_cast<unsigned char>(s[i]))) i++;
  if (i == name) return false;
  if (braced) return i + 1 == to && s[i] == '}';
  return i == to;
}

// Authorization: [scheme] credentials, the header as written in a request,
// a curl option or a JSON map. The credentials run to the end of the line, or
// to the quote that opened the header text.
int TryAuthorization(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "authorization")) return -1;
  int p = pos + KeywordLen("authorization");
  char closer = 0;
  const char before = pos > 0 ? s[pos - 1] : 0;
  if (before == '"' || before == '\'') {
    closer = before;
    if (p < n && s[p] == before) {
      p++;  // a quoted key: its value is quoted on its own
      closer = 0;
    }
  }
  p = SkipBlanks(s, n, p);
  if (p >= n || (s[p] != ':' && s[p] != '=')) return -1;
  // authorization:1 is a key's name; a header written without the blank
  // (Authorization:Basic dXM6cHc=) names its scheme first.
  const bool joined = ContinuesName(s, n, p);
  p = SkipBlanks(s, n, p + 1);
  if (!closer && p < n && (s[p] == '"' || s[p] == '\'')) closer = s[p++];
  int end = p;
  while (end < n && s[end] != '\n' && s[end] != '\r' && s[end] != closer) end++;
  // Keep a scheme word (Bearer, Basic, Digest, ...) when credentials follow it.
  int start = p;
  int w = p;
  while (w < end && (IsWordByte(static_cast<unsigned char>(s[w])) || s[w] == '-')) w++;
  if (w > p && w < end && IsBlank(s[w])) start = SkipBlanks(s, end, w);
  if (joined && (start == p || !IsAuthScheme(s, p, w))) return -1;
  if (start >= end || IsShellVariable(s, start, end)) return -1;
  out.text.AppendN(s + pos, start - pos);
  MaskSpan(out, s, start, end);
  return end;
}

// Bearer <token> in code and in literals (a header's value); in a comment
// it is prose ("Bearer tokens expire"), and before an SQL word or an
// operator, or after a clause that names a column, table or schema, a name
// (SELECT bearer FROM t, WHERE bearer = 'x', RENAME COLUMN bearer TO b).
// A token begins with a letter, a digit or one of "-._~+/"; a shell's
// $TOKEN is none.
int TryBearer(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "bearer") || InComment(out)) return -1;
  int p = pos + 6;
  if (p >= n || !IsBlank(s[p])) return -1;
  p = SkipBlanks(s, n, p);
  int e = p;
  while (e < n && !IsBlank(s[e]) && s[e] != '"' && s[e] != '\'' && s[e] != ',' && s[e] != ';' && s[e] != ')') e++;
  if (e == p) return -1;
  RedactToken token;
  token.start = p;
  token.end = e;
  const char c = s[p];
  const bool tokenByte = IsWordByte(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '~' || c == '+' ||
                         c == '/';
  if (!tokenByte || IsSqlWord(s, token) || TokenIs(s, token, "to") || IsShellVariable(s, p, e)) return -1;
  // A column, table or schema named bearer (RENAME COLUMN bearer TO x,
  // SCHEMA bearer AUTHORIZATION u).
  static const char* const kNameClauses[] = {"column", "schema", "table", "rename", "change", "modify",
                                             "drop",   "add",    "index", "database", "as", "exists"};
  for (const char* w : kNameClauses) {
    if (AfterWord(s, pos, w)) return -1;
  }
  // In a literal a word of small letters is prose ('bearer failed'); a
  // token holds other bytes (abc.def, a digit, capitals of base64).
  if (ProseAt(out) == Prose::kLiteral) {
    bool word = true;
    for (int i = p; i < e && word; i++) word = s[i] >= 'a' && s[i] <= 'z';
    if (word) return -1;
  }
  out.text.AppendN(s + pos, p - pos);
  MaskSpan(out, s, p, e);
  return e;
}

// Names of ClickHouse's data formats: the argument after an s3() URL is either
// an access key id or one of these (or NOSIGN, no credentials at all).
const char* const kTableFormats[] = {
    "auto",         "nosign",      "csv",        "csvwithnames",      "csvwithnamesandtypes", "tsv",
    "tabseparated", "tsvraw",      "tsvwithnames", "tsvwithnamesandtypes", "tabseparatedwithnames",
    "tabseparatedwithnamesandtypes", "tabseparatedraw", "json",   "jsoneachrow",  "jsoncompacteachrow",
    "jsonlines",    "ndjson",      "jsoncompact", "parquet",          "orc",                 "arrow",
    "arrowstream",  "avro",        "native",     "rowbinary",         "protobuf",            "capnproto",
    "msgpack",      "values",      "lineasstring", "rawblob",         "npy",                 "xml",
    "template",     "regexp",      "customseparated", "bsoneachrow",  "markdown",            "one",
};

bool TokenIsFormat(const char* s, const RedactToken& t) {
  if (!t.quote) return false;
  const int len = t.end - t.start - 2;  // between the quotes
  for (const char* f : kTableFormats) {
    if (KeywordLen(f) != len) continue;
    bool same = true;
    for (int i = 0; i < len && same; i++) same = Lower(s[t.start + 1 + i]) == f[i];
    if (same) return true;
  }
  return false;
}

// The arguments of a call whose name stands at pos: up to max tokens
// separated by commas after "name(" (after "name" alone too when
// parensOptional: T-SQL's EXEC proc 'a', 'b'). An N'...' literal is read as
// its quoted part. The count read.
int ReadCallArguments(const char* s, int n, int pos, const char* name, RedactToken* args, int max,
                      bool parensOptional = false) {
  if (Lower(s[pos]) != name[0] || !KeywordAt(s, n, pos, name, /*endCounts=*/false)) return 0;
  int p = SkipBlanks(s, n, pos + KeywordLen(name));
  if (p < n && s[p] == '(') {
    p++;
  } else if (!parensOptional || p == pos + KeywordLen(name)) {
    return 0;
  }
  int count = 0;
  while (count < max) {
    p = SkipBlanks(s, n, p);
    if (p + 1 < n && (s[p] == 'N' || s[p] == 'n') && s[p + 1] == '\'') p++;
    // Inside dynamic SQL an argument's quotes are doubled: ''pw''.
    RedactToken t = NextValueToken(s, n, p);
    const bool doubled = t.found && t.quote && t.start > p && s[p] == t.quote;
    if (!doubled) t = NextRedactToken(s, n, p);
    if (!t.found) break;
    args[count++] = t;
    // Past the closing run: as many quotes as the opening one.
    const int after = doubled ? t.end + (t.start - p) : t.end;
    p = SkipBlanks(s, n, after <= n ? after : n);
    if (p >= n || s[p] != ',') break;
    p++;
  }
  return count;
}

// ClickHouse's object-storage table functions: s3(url, access_key_id,
// secret_access_key[, session_token], ...) and the same after the cluster
// name of s3Cluster; gcs, oss, cosn, s3Queue, iceberg and deltaLake take the
// same arguments, as do hudi and the Cluster forms of deltaLake, hudi and
// icebergS3 after their cluster name (also as table engines: ENGINE =
// S3(...), Hudi(...)). The key id, the secret and a session token are
// masked; a call whose second argument is a format name carries none.
int TryStorageFunction(const char* s, int n, int pos, Output& out) {
  static const struct {
    const char* name;
    int urlArg;  // arguments before the URL
  } kFunctions[] = {{"s3", 0},          {"s3cluster", 1},        {"gcs", 0},
                    {"oss", 0},         {"cosn", 0},             {"s3queue", 0},
                    {"iceberg", 0},     {"deltalake", 0},        {"hudi", 0},
                    {"icebergs3", 0},   {"icebergcluster", 1},   {"icebergs3cluster", 1},
                    {"hudicluster", 1}, {"deltalakecluster", 1}};
  const char first = Lower(s[pos]);
  for (const auto& f : kFunctions) {
    if (f.name[0] != first) continue;
    RedactToken args[5];
    const int want = f.urlArg + 3;
    const int count = ReadCallArguments(s, n, pos, f.name, args, want + 1);
    if (count < want) continue;
    const RedactToken& key = args[f.urlArg + 1];
    const RedactToken& secret = args[f.urlArg + 2];
    if (!key.quote || !secret.quote || TokenIsFormat(s, key)) return -1;
    int last = f.urlArg + 2;
    if (count > want && args[want].quote && !TokenIsFormat(s, args[want])) last = want;  // a session token
    int p = pos;
    for (int i = f.urlArg + 1; i <= last; i++) p = MaskToken(s, p, args[i], out);
    return p;
  }
  return -1;
}

// ENGINE = stands right before pos (blanks allowed around '=').
bool AfterEngineClause(const char* s, int pos) {
  int p = pos - 1;
  while (p >= 0 && IsBlank(s[p])) p--;
  if (p < 0 || s[p] != '=') return false;
  p--;
  while (p >= 0 && IsBlank(s[p])) p--;
  static const char kEngine[] = "engine";
  const int k = KeywordLen(kEngine);
  if (p + 1 < k) return false;
  for (int i = 0; i < k; i++) {
    if (Lower(s[p + 1 - k + i]) != kEngine[i]) return false;
  }
  return p + 1 - k == 0 || !IsWordByte(static_cast<unsigned char>(s[p - k]));
}

// Calls and procedures that take credentials as plain arguments, with the
// positions of the secret ones: ClickHouse's remote and remoteSecure
// (addresses, db, table, user, password, or addresses, 'db.table', user,
// password), mysql, postgresql and mongodb (host, db, table, user, password,
// ...; ENGINE = MySQL and PostgreSQL of a database: host, db, user,
// password), azureBlobStorage (url, container, path, account name, account key,
// ...) and its Cluster form, MaterializedPostgreSQL (host, db, [table,]
// user, password), redis (host, key, structure, db, password, ...) and ENGINE =
// Redis (host, db, password, ...); Neo4j's dbms.security.createUser(user,
// password, ...), changePassword(new) and changeUserPassword(user, new);
// T-SQL's sp_addlogin login, password, sp_password old, new, login,
// sp_addlinkedsrvlogin server, useself, local, remote user, remote password,
// sp_setapprole, sp_addapprole and sp_approlepassword role, password,
// sp_change_users_login action, user, login, password and
// sp_control_dbmasterkey_password db, password; ClickHouse's
// MaterializedMySQL (host, db, user, password); Gremlin's
// .credentials(user, password); Dgraph's checkpwd(predicate, password);
// pgcrypto's crypt(password, salt), pgp_sym_encrypt|decrypt[_bytea](data,
// key) and hmac(data, key, type), MySQL's aes_encrypt|decrypt(data, key);
// encrypt|decrypt(data, key, type) and encrypt_iv|decrypt_iv(data, key, iv,
// type) of pgcrypto, ClickHouse's encrypt|decrypt|tryDecrypt|
// aes_encrypt_mysql|aes_decrypt_mysql(mode, text, key, ...); the RDS
// extension's aws_commons.create_aws_credentials(key id, secret, token).
// A quoted secret is masked when the scan reaches it; the arguments before
// it still pass through every other rule.
bool SameWord(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

int TryCredentialArguments(const char* s, int n, int pos, Output& out) {
  static const struct {
    const char* name;
    int first, last;  // the secret arguments
    bool procedure;   // T-SQL: the parentheses are optional
  } kCalls[] = {{"remote", 4, 4, false},           {"remotesecure", 4, 4, false},
                {"mysql", 4, 4, false},            {"postgresql", 4, 4, false},
                {"mongodb", 4, 4, false},          {"azureblobstorage", 4, 4, false},
                {"azureblobstoragecluster", 5, 5, false}, {"materializedpostgresql", 3, 3, false},
                {"redis", 4, 4, false},            {"createuser", 1, 1, false},
                {"changepassword", 0, 1, false},   {"changeuserpassword", 1, 1, false},
                {"sp_addlogin", 1, 1, true},       {"sp_password", 0, 1, true},
                {"sp_addlinkedsrvlogin", 4, 4, true}, {"sp_setapprole", 1, 1, true},
                {"sp_addapprole", 1, 1, true},     {"sp_approlepassword", 1, 1, true},
                {"sp_change_users_login", 3, 3, true}, {"sp_control_dbmasterkey_password", 1, 1, true},
                {"materializedmysql", 3, 3, false}, {"materializemysql", 3, 3, false},
                {"credentials", 1, 1, false},      {"checkpwd", 1, 1, false},
                {"crypt", 0, 0, false},            {"pgp_sym_encrypt", 1, 1, false},
                {"pgp_sym_decrypt", 1, 1, false},  {"pgp_sym_encrypt_bytea", 1, 1, false},
                {"pgp_sym_decrypt_bytea", 1, 1, false}, {"aes_encrypt", 1, 1, false},
                {"aes_decrypt", 1, 1, false},      {"hmac", 1, 1, false},
                {"create_aws_credentials", 0, 2, false},
                {"encrypt", 1, 1, false},          {"decrypt", 1, 1, false},
                {"encrypt_iv", 1, 1, false},       {"decrypt_iv", 1, 1, false},
                {"trydecrypt", 2, 2, false},       {"aes_encrypt_mysql", 2, 2, false},
                {"aes_decrypt_mysql", 2, 2, false}};
  // Every name stands at a word start; the calls are compared only with
  // those that begin as the word does (the rule is asked at nearly every
  // word, and at every byte while a value waits to be masked).
  if (pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1]))) return -1;
  constexpr int kCallCount = static_cast<int>(sizeof kCalls / sizeof kCalls[0]);
  static_assert(kCallCount < 256, "call indexes are bytes");
  static const struct CallsByFirst {
    unsigned char count[26] = {};
    unsigned char index[26][kCallCount] = {};
    CallsByFirst() {
      for (int i = 0; i < kCallCount; i++) {
        const int c = kCalls[i].name[0] - 'a';
        index[c][count[c]++] = static_cast<unsigned char>(i);
      }
    }
  } byFirst;
  const char first = Lower(s[pos]);
  if (first < 'a' || first > 'z') return -1;
  const char second = pos + 1 < n ? Lower(s[pos + 1]) : 0;
  for (int k = 0; k < byFirst.count[first - 'a']; k++) {
    const auto& f = kCalls[byFirst.index[first - 'a'][k]];
    if (f.name[1] != second) continue;
    RedactToken args[6];
    const int count = ReadCallArguments(s, n, pos, f.name, args, 6, f.procedure);
    if (count == 0) continue;
    int first = f.first, last = f.last;
    if (f.name[0] == 'r' && f.name[1] == 'e' && f.name[2] == 'm' && count >= 2) {
      // remote('addr', 'db.table', user, password): one argument fewer.
      bool dotted = false;
      for (int i = args[1].start; i < args[1].end; i++) dotted = dotted || s[i] == '.';
      if (dotted) first = last = 3;
    }
    if (f.name[0] == 'r' && f.name[1] == 'e' && f.name[2] == 'd' && AfterEngineClause(s, pos)) first = last = 2;
    // The table engine names its table before the user (host, db, table,
    // user, password); the database engine does not (host, db, user, password).
    if (f.name[0] == 'm' && f.name[1] == 'a' && count >= 5) first = last = 4;
    // So do the MySQL and PostgreSQL database engines, with four arguments.
    const bool mysqlOrPostgres = (f.name[0] == 'm' && f.name[1] == 'y') || (f.name[0] == 'p' && f.name[1] == 'o');
    if (mysqlOrPostgres && count == 4 && AfterEngineClause(s, pos)) first = last = 3;
    // encrypt and decrypt: ClickHouse's (mode, text, key, ...), its mode an
    // AES one, or pgcrypto's (data, key, type); MySQL's old ENCRYPT(text[,
    // salt]) hashes a password, its text.
    if (SameWord(f.name, "encrypt") || SameWord(f.name, "decrypt")) {
      const bool aesMode = args[0].quote && args[0].end - args[0].start > 5 && Lower(s[args[0].start + 1]) == 'a' &&
                           Lower(s[args[0].start + 2]) == 'e' && Lower(s[args[0].start + 3]) == 's' &&
                           s[args[0].start + 4] == '-';
      if (aesMode && count >= 3) first = last = 2;
      else if (!aesMode && count < 3) first = last = f.name[0] == 'e' ? 0 : -1;
    }
    for (int i = first; i >= 0 && i <= last && i < count; i++) {
      // An empty literal holds no secret ('' for no session token).
      if (args[i].quote && !(args[i].end - args[i].start == 2 && s[args[i].end - 1] == args[i].quote)) {
        MaskLater(out, args[i]);
      }
    }
    return -1;
  }
  return -1;
}

// TDengine's CREATE/ALTER USER name PASS 'password': a literal only.
int TryPass(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "pass")) return -1;
  RedactToken v = NextRedactToken(s, n, pos + 4);
  if (!v.found || !v.quote || v.start == pos + 4) return -1;
  return MaskToken(s, pos, v, out);
}

// SQLCipher's PRAGMA [schema.]key|rekey|hexkey|hexrekey = 'value' (or
// ('value')), the encryption extension's textkey and textrekey too, and
// ATTACH [DATABASE] 'file' AS name KEY 'value'.
int TryPragmaKey(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "pragma")) return -1;
  int p = SkipBlanks(s, n, pos + 6);
  int e = p;
  while (e < n && (IsWordByte(static_cast<unsigned char>(s[e])) || s[e] == '.')) e++;
  int name = e;
  while (name > p && s[name - 1] != '.') name--;
  static const char* const kKeys[] = {"key", "rekey", "hexkey", "hexrekey", "textkey", "textrekey"};
  bool keyed = false;
  for (const char* k : kKeys) keyed = keyed || (e - name == KeywordLen(k) && EndsWithNoCase(s + name, e - name, k));
  if (!keyed) return -1;
  p = SkipBlanks(s, n, e);
  if (p >= n || (s[p] != '=' && s[p] != '(')) return -1;
  RedactToken v = NextRedactToken(s, n, p + 1);
  if (!v.found) return -1;
  return MaskToken(s, pos, v, out);
}

int TryAttachKey(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "attach")) return -1;
  const int end = CommandEnd(s, n, pos, out);
  int p = pos + 6;
  for (int tokens = 0; tokens < 8; tokens++) {
    RedactToken t = NextRedactToken(s, end, p);
    if (!t.found) return -1;
    if (TokenIs(s, t, "key")) {
      RedactToken v = NextRedactToken(s, end, t.end);
      return v.found ? MaskToken(s, pos, v, out) : -1;
    }
    p = t.end;
  }
  return -1;
}

// rabbitmqctl add_user|change_password|authenticate_user name pw,
// hash_password pw, encode value passphrase and decode value passphrase.
int TryRabbitmqctl(const char* s, int n, int pos, Output& out) {
  static const struct {
    const char* command;
    int first, last;  // the secret arguments
  } kCommands[] = {{"add_user", 1, 1}, {"change_password", 1, 1}, {"authenticate_user", 1, 1},
                   {"hash_password", 0, 0}, {"encode", 0, 1}, {"decode", 1, 1}};
  const int end = CommandEnd(s, n, pos, out);
  for (int p = pos + KeywordLen("rabbitmqctl"), i = 0; i < kMaxCommandTokens; i++) {
    RedactToken a = NextRedactToken(s, end, p);
    if (!a.found) return -1;
    p = a.end;
    for (const auto& c : kCommands) {
      if (!TokenIs(s, a, c.command)) continue;
      RedactToken args[2];
      int count = 0;
      for (int q = a.end; count <= c.last; count++) {
        args[count] = NextRedactToken(s, end, q);
        if (!args[count].found) break;
        q = args[count].end;
      }
      if (count <= c.last) return -1;
      int next = pos;
      for (int k = c.first; k <= c.last; k++) next = MaskToken(s, next, args[k], out);
      return next;
    }
  }
  return -1;
}

// MinIO's client: mc alias set name url KEY SECRET, mc config host add name
// url KEY SECRET (its older form) and mc admin user add alias user SECRET.
int TryMinioClient(const char* s, int n, int pos, Output& out) {
  const int end = CommandEnd(s, n, pos, out);
  RedactToken a[7];
  int count = 0;
  for (int p = pos + 2; count < 7; count++) {
    a[count] = NextRedactToken(s, end, p);
    if (!a[count].found) break;
    p = a[count].end;
  }
  auto words = [&](const char* w0, const char* w1, const char* w2) {
    return TokenIs(s, a[0], w0) && TokenIs(s, a[1], w1) && (!w2 || TokenIs(s, a[2], w2));
  };
  if (count >= 6 && words("alias", "set", nullptr)) return MaskToken(s, MaskToken(s, pos, a[4], out), a[5], out);
  if (count >= 7 && words("config", "host", "add")) return MaskToken(s, MaskToken(s, pos, a[5], out), a[6], out);
  if (count >= 6 && words("admin", "user", "add")) return MaskToken(s, pos, a[5], out);
  return -1;
}

// aws configure set [profile.]aws_secret_access_key|aws_session_token value:
// the value of a secret's setting.
int TryAwsConfigure(const char* s, int n, int pos, Output& out) {
  const int end = CommandEnd(s, n, pos, out);
  RedactToken a[4];
  int p = pos + 3;
  for (RedactToken& t : a) {
    t = NextRedactToken(s, end, p);
    if (!t.found || (&t < a + 3 && t.quote)) return -1;
    p = t.end;
  }
  if (!TokenIs(s, a[0], "configure") || !TokenIs(s, a[1], "set")) return -1;
  int name = a[2].end;
  while (name > a[2].start && s[name - 1] != '.') name--;
  if (!IsSecretKeyName(s + name, a[2].end - name)) return -1;
  return MaskToken(s, pos, a[3], out);
}

// The next token before end, passing over a lone delimiter (')', ',', ...)
// that ends no token of its own; not found at end or at the ';' that ends
// the statement.
RedactToken NextCommandToken(const char* s, int end, int p) {
  for (;;) {
    p = SkipBlanks(s, end, p);
    if (p >= end || s[p] == ';') return RedactToken();
    RedactToken t = NextRedactToken(s, end, p);
    if (t.found) return t;
    p++;
  }
}

// htpasswd -b[flags] file user PASSWORD and htpasswd -nb[flags] user
// PASSWORD: in batch mode (b among the flags) the password is the last
// argument, the third or (with n, no file) the second.
int TryHtpasswd(const char* s, int n, int pos, Output& out) {
  const int end = CommandEnd(s, n, pos, out);
  bool batch = false, noFile = false;
  int positional = 0;
  for (int p = pos + KeywordLen("htpasswd"), i = 0; i < kMaxCommandTokens; i++) {
    RedactToken a = NextRedactToken(s, end, p);
    if (!a.found) break;
    p = a.end;
    if (!a.quote && s[a.start] == '-' && positional == 0) {
      for (int c = a.start + 1; c < a.end; c++) {
        batch = batch || s[c] == 'b';
        noFile = noFile || s[c] == 'n';
      }
      continue;
    }
    if (!batch) return -1;
    if (++positional == (noFile ? 2 : 3)) {
      MaskLater(out, a);
      break;
    }
  }
  return -1;
}

// rclone config create|update NAME [TYPE] key value ... and rclone config
// password NAME key value ...: the values of keys named like a secret's
// (secret_access_key, pass, client_secret, key of Azure's blob storage).
int TryRcloneConfig(const char* s, int n, int pos, Output& out) {
  // rclone named again among the tokens its last line read is an argument
  // of that line (the memo's row: -2, no row of the tool table).
  constexpr int kRcloneRow = -2;
  if (out.toolRow == kRcloneRow && out.toolFrom < pos && pos < out.toolTo) return -1;
  const int end = CommandEnd(s, n, pos, out);
  RedactToken a = NextRedactToken(s, end, pos + KeywordLen("rclone"));
  if (!a.found || !TokenIs(s, a, "config")) return -1;
  RedactToken verb = NextRedactToken(s, end, a.end);
  if (!verb.found || !(TokenIs(s, verb, "create") || TokenIs(s, verb, "update") || TokenIs(s, verb, "password"))) {
    return -1;
  }
  int p = verb.end;
  for (int skip = TokenIs(s, verb, "create") ? 2 : 1; skip > 0; skip--) {
    RedactToken t = NextRedactToken(s, end, p);
    if (!t.found) return -1;
    p = t.end;
  }
  out.toolRow = kRcloneRow;
  out.toolFrom = pos;
  for (int i = 0; i < kMaxCommandTokens; i++) {
    out.toolTo = p;
    RedactToken key = NextRedactToken(s, end, p);
    if (!key.found) break;
    p = key.end;
    if (key.quote || s[key.start] == '-') continue;  // --obscure, --non-interactive
    RedactToken value = NextRedactToken(s, end, key.end);
    if (!value.found) break;
    p = value.end;
    if (IsSecretKeyName(s + key.start, key.end - key.start) || TokenIs(s, key, "key")) MaskLater(out, value);
  }
  out.toolTo = p;
  return -1;
}

// OpenSSL's pass phrase arguments: -pass, -passin, -passout (and pkcs12's
// -password) followed by pass:PHRASE, whose phrase is masked and "pass:"
// kept; env:VAR, file:PATH, fd:N and stdin name where the phrase is read,
// and come back as typed.
int TryPassphraseOption(const char* s, int n, int pos, Output& out) {
  if (s[pos] != '-' || (pos > 0 && !IsBlank(s[pos - 1]) && s[pos - 1] != '\'' && s[pos - 1] != '"')) return -1;
  static const char* const kOptions[] = {"-pass", "-passin", "-passout", "-password"};
  int e = pos + 1;
  while (e < n && IsWordByte(static_cast<unsigned char>(s[e]))) e++;
  RedactToken option;
  option.start = pos;
  option.end = e;
  bool known = false;
  for (const char* o : kOptions) known = known || TokenIsExactly(s, option, o);
  if (!known || e >= n || !IsBlank(s[e])) return -1;
  RedactToken v = NextRedactToken(s, n, e);
  if (!v.found || v.quote) return -1;
  auto startsWith = [&](const char* prefix) {
    const int k = KeywordLen(prefix);
    if (v.end - v.start < k) return false;
    for (int i = 0; i < k; i++) {
      if (Lower(s[v.start + i]) != prefix[i]) return false;
    }
    return true;
  };
  if (startsWith("pass:")) {
    RedactToken phrase = v;
    phrase.start = v.start + 5;
    if (phrase.start >= phrase.end) return -1;
    return MaskToken(s, pos, phrase, out);
  }
  if (startsWith("env:") || startsWith("file:") || startsWith("fd:") || TokenIs(s, v, "stdin")) {
    out.text.AppendN(s + pos, v.end - pos);
    return v.end;
  }
  return -1;
}

// Command lines of tools that take a password as an argument:
// redis-cli -a pw; cqlsh, mongosh, cypher-shell, rabbitmqadmin and cbq
// -p pw; sqlcmd and bcp -P pw or -Ppw; mysql and mariadb -ppw (attached);
// TDengine's taos, taosdump and taosBenchmark -ppw; RocketMQ's mqadmin
// updateUser|createUser ... -p pw (elsewhere its -p is no password);
// Cassandra's nodetool and sstableloader -pw pw; influx setup|user|config
// -p pw (its write's -p is a precision) and influx -t token;
// elasticsearch-users useradd|passwd ... -p pw; dgraph acl ... -p pw;
// Couchbase's couchbase-cli, cbimport, cbexport and cbbackupmgr -p pw, and
// cbq -c user:pw; consul -secret, -token and -encrypt value, keyring
// -install|-use|-remove key, -http-auth user:pw; the MySQL client family
// (mysqldump, mysqladmin, ..., mariadb-dump, ..., mysqlsh) -ppw; the
// MongoDB shell and tools -p pw and -ppw; sshpass -p; the LDAP tools -w;
// docker, podman, az and oc login -p; keytool's -storepass and its
// relatives; redis-benchmark, valkey-cli, keydb-cli and memtier_benchmark
// -a; neo4j-admin set-initial-password pw and vault login token (the
// first argument after the subcommand); mysqlsh's user:pw@host, as its
// argument or after --uri; mycli -p pw and -ppw; HTTPie's http and https
// -a|--auth user:pw. A Go tool's option may carry its value after '='
// (-encrypt=key). Then the tools of their own below:
// rabbitmqctl, addauth, mc, aws, htpasswd and rclone.
static const struct ToolRow {
    const char* tool;
    const char* subcommand;  // lower case, when the option means a password only there
    const char* option;      // the option, exactly; the next token is the password
    bool attached;           // the password follows the option in the same token
    bool afterColon;         // the value is user:password
    // With no option: every argument of the shape user:password@host
    // (mysqlsh's URI without a scheme), --uri=...'s value too.
    bool userInfo = false;
  } kTools[] = {{"redis-cli", nullptr, "-a", false, false},    {"cqlsh", nullptr, "-p", false, false},
                {"mongosh", nullptr, "-p", false, false},      {"cypher-shell", nullptr, "-p", false, false},
                {"rabbitmqadmin", nullptr, "-p", false, false}, {"cbq", nullptr, "-p", false, false},
                {"cbq", nullptr, "-c", false, true},           {"sqlcmd", nullptr, "-P", false, false},
                {"sqlcmd", nullptr, "-P", true, false},        {"bcp", nullptr, "-P", false, false},
                {"bcp", nullptr, "-P", true, false},           {"mysql", nullptr, "-p", true, false},
                {"mariadb", nullptr, "-p", true, false},       {"taos", nullptr, "-p", true, false},
                {"taosdump", nullptr, "-p", true, false},      {"taosbenchmark", nullptr, "-p", true, false},
                {"mqadmin", "updateuser", "-p", false, false}, {"mqadmin", "createuser", "-p", false, false},
                {"nodetool", nullptr, "-pw", false, false},    {"sstableloader", nullptr, "-pw", false, false},
                {"influx", "setup", "-p", false, false},       {"influx", "user", "-p", false, false},
                {"influx", "config", "-p", false, false},      {"influx", nullptr, "-t", false, false},
                {"elasticsearch-users", "useradd", "-p", false, false},
                {"elasticsearch-users", "passwd", "-p", false, false},
                {"dgraph", "acl", "-p", false, false},         {"couchbase-cli", nullptr, "-p", false, false},
                {"cbimport", nullptr, "-p", false, false},     {"cbexport", nullptr, "-p", false, false},
                {"cbbackupmgr", nullptr, "-p", false, false},  {"consul", nullptr, "-secret", false, false},
                {"consul", nullptr, "-token", false, false},   {"consul", nullptr, "-encrypt", false, false},
                {"consul", "keyring", "-install", false, false}, {"consul", "keyring", "-use", false, false},
                {"consul", "keyring", "-remove", false, false}, {"consul", nullptr, "-http-auth", false, true},
                // the MySQL client family, -ppw attached as mysql's
                {"mysqldump", nullptr, "-p", true, false},     {"mysqladmin", nullptr, "-p", true, false},
                {"mysqlimport", nullptr, "-p", true, false},   {"mysqlcheck", nullptr, "-p", true, false},
                {"mysqlpump", nullptr, "-p", true, false},     {"mysqlbinlog", nullptr, "-p", true, false},
                {"mysqlshow", nullptr, "-p", true, false},     {"mysqlslap", nullptr, "-p", true, false},
                {"mariadb-dump", nullptr, "-p", true, false},  {"mariadb-admin", nullptr, "-p", true, false},
                {"mariadb-import", nullptr, "-p", true, false}, {"mariadb-check", nullptr, "-p", true, false},
                {"mariadb-binlog", nullptr, "-p", true, false}, {"mariadb-show", nullptr, "-p", true, false},
                {"mariadb-slap", nullptr, "-p", true, false},  {"mariadb-upgrade", nullptr, "-p", true, false},
                {"mysql_upgrade", nullptr, "-p", true, false}, {"mysqlsh", nullptr, "-p", true, false},
                // the MongoDB shell and tools: -p pw and -ppw
                {"mongosh", nullptr, "-p", true, false},       {"mongo", nullptr, "-p", false, false},
                {"mongo", nullptr, "-p", true, false},         {"mongoimport", nullptr, "-p", false, false},
                {"mongoimport", nullptr, "-p", true, false},   {"mongoexport", nullptr, "-p", false, false},
                {"mongoexport", nullptr, "-p", true, false},   {"mongodump", nullptr, "-p", false, false},
                {"mongodump", nullptr, "-p", true, false},     {"mongorestore", nullptr, "-p", false, false},
                {"mongorestore", nullptr, "-p", true, false},  {"mongostat", nullptr, "-p", false, false},
                {"mongostat", nullptr, "-p", true, false},     {"mongotop", nullptr, "-p", false, false},
                {"mongotop", nullptr, "-p", true, false},      {"mongofiles", nullptr, "-p", false, false},
                {"mongofiles", nullptr, "-p", true, false},
                // shells, LDAP, registries, key stores, Redis' relatives
                {"sshpass", nullptr, "-p", false, false},      {"sshpass", nullptr, "-p", true, false},
                {"ldapsearch", nullptr, "-w", false, false},   {"ldapadd", nullptr, "-w", false, false},
                {"ldapmodify", nullptr, "-w", false, false},   {"ldapdelete", nullptr, "-w", false, false},
                {"ldapmodrdn", nullptr, "-w", false, false},   {"ldapwhoami", nullptr, "-w", false, false},
                {"ldapcompare", nullptr, "-w", false, false},  {"ldappasswd", nullptr, "-w", false, false},
                {"ldappasswd", nullptr, "-s", false, false},   {"ldapexop", nullptr, "-w", false, false},
                {"docker", "login", "-p", false, false},       {"podman", "login", "-p", false, false},
                {"az", "login", "-p", false, false},           {"oc", "login", "-p", false, false},
                {"keytool", nullptr, "-storepass", false, false}, {"keytool", nullptr, "-keypass", false, false},
                {"keytool", nullptr, "-srcstorepass", false, false},
                {"keytool", nullptr, "-deststorepass", false, false},
                {"keytool", nullptr, "-srckeypass", false, false}, {"keytool", nullptr, "-destkeypass", false, false},
                {"keytool", nullptr, "-new", false, false},
                {"redis-benchmark", nullptr, "-a", false, false}, {"valkey-cli", nullptr, "-a", false, false},
                {"valkey-benchmark", nullptr, "-a", false, false}, {"keydb-cli", nullptr, "-a", false, false},
                {"memtier_benchmark", nullptr, "-a", false, false},
                // a positional secret after the subcommand (no option names it)
                {"neo4j-admin", "set-initial-password", nullptr, false, false},
                {"vault", "login", nullptr, false, false},
                // mysqlsh's URI, positional or after --uri; mycli -p pw and
                // -ppw; HTTPie's -a/--auth user:pw (http and https)
                {"mysqlsh", nullptr, nullptr, false, false, true},
                {"mycli", nullptr, "-p", false, false},        {"mycli", nullptr, "-p", true, false},
                {"http", nullptr, "-a", false, true},          {"http", nullptr, "--auth", false, true},
                {"https", nullptr, "-a", false, true},         {"https", nullptr, "--auth", false, true}};

// The tokens of a tool's line read for its rows' options, kMaxCommandTokens
// at a time: a line holding more goes on when the scan reaches where this
// read stopped (ResumeToolLine), so that an option given late or again is
// masked too while each token is still read once.
void ReadToolTokens(const char* s, int end, int p, int lineRow, int* rows, bool* inSubcommand, int rowCount,
                    Output& out) {
  // The tokens read are this line's while no other tool's line began since.
  const bool ownsRange = out.toolRow == lineRow;
  int i = 0;
  for (; rowCount > 0 && i < kMaxCommandTokens; i++) {
    RedactToken a = NextCommandToken(s, end, p);  // -D cn=admin,dc=x -w pw
    if (!a.found) break;
    p = a.end;
    if (ownsRange) out.toolTo = p;
    for (int r = 0; r < rowCount;) {
      const auto& t = kTools[rows[r]];
      // Whether this row is done with the command (its value found, or
      // none where one was to stand).
      bool done = false;
      if (!inSubcommand[r]) {
        inSubcommand[r] = TokenIs(s, a, t.subcommand);
      } else if (!t.option && t.userInfo) {
        // Each argument of the shape, wherever it stands; --uri=... too.
        RedactToken value = a;
        if (!a.quote && s[a.start] == '-') {
          while (value.start < a.end && s[value.start] != '=') value.start++;
          value.start++;
        }
        const RedactToken password = value.start < a.end ? PasswordInUserInfo(s, value) : RedactToken();
        if (password.found) MaskLater(out, password);
      } else if (!t.option) {
        // The first argument that is no option or setting (vault login
        // -method=userpass username=u holds none; its password= is a key's).
        bool setting = !a.quote && s[a.start] == '-';
        for (int c = a.start; c < a.end && !setting; c++) setting = s[c] == '=';
        // In a comment or a literal a word of letters is prose (-- vault
        // login first); a token holds other bytes (hvs.CAES..., a digit).
        const RedactToken bare = WithoutClosingQuote(s, a);
        bool word = !a.quote && InProse(out);
        for (int c = bare.start; c < bare.end && word; c++) {
          word = (s[c] >= 'a' && s[c] <= 'z') || (s[c] >= 'A' && s[c] <= 'Z');
        }
        if (!setting && !word) MaskLater(out, a);
        done = !setting;
      } else {
        const int k = KeywordLen(t.option);
        RedactToken v;
        bool matched = false;
        if (a.quote || a.end - a.start <= k) {
          if (!t.attached && TokenIsExactly(s, a, t.option)) {
            matched = true;
            v = NextRedactToken(s, end, a.end);
            // A next option is none (mongoimport -p --db d asks for it).
            if (v.found && !v.quote && s[v.start] == '-') v.found = false;
          }
        } else {
          RedactToken head = a;
          head.end = a.start + k;
          // -ppw, -P'pw' (attached) or -encrypt=key (a Go flag's '=').
          int from = a.start + k;
          if (TokenIsExactly(s, head, t.option) && (t.attached || s[from++] == '=')) {
            matched = true;
            v = NextRedactToken(s, end, from);
            // In a literal, -P''pw'': the inner literal begins a byte later.
            const bool inner = v.quote && v.start > from && s[from] == v.quote;
            if (v.start != from && !inner) v.found = false;
          }
        }
        // An option given again (-encrypt=k1 ... -encrypt=k2) is masked
        // each time: the row reads on.
        if (matched) {
          if (v.found && t.afterColon) v = PasswordAfterColon(s, v);
          if (v.found) MaskLater(out, v);
        }
      }
      if (done) {
        rows[r] = rows[--rowCount];
        inSubcommand[r] = inSubcommand[rowCount];
      } else {
        r++;
      }
    }
  }
  Output::ToolResume& r = out.toolResume;
  if (rowCount > 0 && i == kMaxCommandTokens && r.at < 0 && NextCommandToken(s, end, p).found) {
    r.at = p;
    r.end = end;
    r.lineRow = lineRow;
    r.rowCount = rowCount;
    for (int k = 0; k < rowCount; k++) {
      r.rows[k] = rows[k];
      r.inSubcommand[k] = inSubcommand[k];
    }
  }
}

}  // namespace

void ResumeToolLine(const char* s, Output& out) {
  Output::ToolResume r = out.toolResume;
  out.toolResume.at = -1;
  ReadToolTokens(s, r.end, r.at, r.lineRow, r.rows, r.inSubcommand, r.rowCount, out);
}

namespace {

int TryToolLine(const char* s, int n, int pos, Output& out) {
  const char first = Lower(s[pos]);
  const char second = pos + 1 < n ? Lower(s[pos + 1]) : 0;
  // Each option's values, masked when the scan reaches them (a line may
  // carry more than one: -encrypt=key -token t). The rows of the tool at
  // pos are read together over one pass of the command's tokens.
  constexpr int kMaxRows = Output::kMaxToolRows;
  // The rows by their tool's first two bytes (the table is asked at nearly
  // every word): a word is compared with the few that begin as it does.
  constexpr int kRowCount = static_cast<int>(sizeof kTools / sizeof kTools[0]);
  static_assert(kRowCount < 256, "row indexes are bytes");
  constexpr int kMaxPerHead = 32;  // the most now: 18 rows of mongo tools
  static const struct RowsByHead {
    static int Slot(char c) { return c >= 'a' && c <= 'z' ? c - 'a' : 26; }
    unsigned char count[27][27] = {};
    unsigned char index[27][27][kMaxPerHead] = {};
    bool overflow[27][27] = {};  // more rows than room: all rows are read
    RowsByHead() {
      for (int r = 0; r < kRowCount; r++) {
        const int a = Slot(kTools[r].tool[0]), b = Slot(kTools[r].tool[1]);
        if (count[a][b] == kMaxPerHead) overflow[a][b] = true;
        else index[a][b][count[a][b]++] = static_cast<unsigned char>(r);
      }
    }
  } byHead;
  int rows[kMaxRows];
  bool inSubcommand[kMaxRows];
  int rowCount = 0;
  int toolEnd = pos;
  const int headA = RowsByHead::Slot(first), headB = RowsByHead::Slot(second);
  const bool allRows = byHead.overflow[headA][headB];
  const int candidates = allRows ? kRowCount : byHead.count[headA][headB];
  for (int k = 0; k < candidates && rowCount < kMaxRows; k++) {
    const int r = allRows ? k : byHead.index[headA][headB][k];
    const auto& t = kTools[r];
    // mysql.user, taos-db: a name, not the tool
    if (first != t.tool[0] || second != t.tool[1] || !KeywordAt(s, n, pos, t.tool) ||
        ContinuesName(s, n, pos + KeywordLen(t.tool))) {
      continue;
    }
    const int end = CommandEnd(s, n, pos, out);
    const int after = pos + KeywordLen(t.tool);
    if ((t.option && !MayHold(out, s, after, end, t.option, false)) ||
        (t.userInfo && !MayHold(out, s, after, end, "@", false)) ||
        (t.subcommand && !MayHold(out, s, after, end, t.subcommand, true))) {
      continue;  // no token of the command can be the option or the subcommand
    }
    toolEnd = after;
    inSubcommand[rowCount] = t.subcommand == nullptr;
    rows[rowCount++] = r;
  }
  if (rowCount > 0 && out.toolRow == rows[0] && out.toolFrom < pos && pos < out.toolTo) rowCount = 0;
  const int end = rowCount > 0 ? CommandEnd(s, n, pos, out) : pos;
  if (rowCount > 0) {
    out.toolRow = rows[0];
    out.toolFrom = pos;
    out.toolTo = toolEnd;
  }
  if (rowCount > 0) ReadToolTokens(s, end, toolEnd, rows[0], rows, inSubcommand, rowCount, out);
  // The tools of their own, by their first byte (asked at nearly every word).
  if (first != 'r' && first != 'a' && first != 'm' && first != 'h') return -1;
  if (KeywordAt(s, n, pos, "rabbitmqctl")) return TryRabbitmqctl(s, n, pos, out);
  if (KeywordAt(s, n, pos, "addauth")) {
    RedactToken scheme = NextRedactToken(s, n, pos + 7);
    if (!scheme.found || !TokenIs(s, scheme, "digest")) return -1;
    RedactToken t = NextRedactToken(s, CommandEnd(s, n, pos, out), scheme.end);
    return t.found ? MaskAfterColon(s, pos, t, out) : -1;
  }
  if (KeywordAt(s, n, pos, "mc")) return TryMinioClient(s, n, pos, out);
  if (KeywordAt(s, n, pos, "aws")) return TryAwsConfigure(s, n, pos, out);
  if (KeywordAt(s, n, pos, "htpasswd")) return TryHtpasswd(s, n, pos, out);
  if (KeywordAt(s, n, pos, "rclone")) return TryRcloneConfig(s, n, pos, out);
  return -1;
}

bool TokenContains(const char* s, const RedactToken& t, const char* part) {
  const int k = KeywordLen(part);
  for (int i = t.start; i + k <= t.end; i++) {
    int j = 0;
    while (j < k && s[i + j] == part[j]) j++;
    if (j == k) return true;
  }
  return false;
}

// CouchDB's server admin set over HTTP: curl ... /_node/<node>/_config/admins/
// <name> -d '"password"', the password the request's whole body (a JSON
// string). The body is masked when the scan reaches it; the URL before it
// still passes through the other rules.
int TryCouchAdmin(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "curl")) return -1;
  const int end = CommandEnd(s, n, pos, out);
  if (!MayHold(out, s, pos + 4, end, "/_config/admins/", false)) return -1;
  bool admins = false;
  RedactToken body;
  int p = pos + 4;
  for (int i = 0; i < kMaxCommandTokens; i++) {
    RedactToken a = NextRedactToken(s, end, p);
    if (!a.found) break;
    p = a.end;
    admins = admins || TokenContains(s, a, "/_config/admins/");
    if (TokenIsExactly(s, a, "-d") || TokenIsExactly(s, a, "--data") || TokenIsExactly(s, a, "--data-raw") ||
        TokenIsExactly(s, a, "--data-binary")) {
      RedactToken v = NextRedactToken(s, end, a.end);
      if (v.found && s[v.start] != '@') body = v;  // @file names a file
    }
  }
  if (admins && body.found) MaskLater(out, body);
  return -1;
}

// ArangoDB's user module: require('@arangodb/users').save|replace|update(
// 'user', 'password', ...), also through a variable named users.
int TryArangoUsers(const char* s, int n, int pos, Output& out) {
  int p;
  if (KeywordAt(s, n, pos, "require")) {
    p = SkipBlanks(s, n, pos + 7);
    if (p >= n || s[p] != '(') return -1;
    const int first = SkipBlanks(s, n, p + 1);
    RedactToken module = NextRedactToken(s, n, first);
    if (!module.found || !module.quote || module.end - module.start != 17 ||
        !TokenContains(s, module, "@arangodb/users")) {
      return -1;
    }
    // In a literal the quotes are doubled (''@arangodb/users''): past the
    // closing run, as long as the opening one.
    const int extra = module.start - first;
    p = SkipBlanks(s, n, module.end + extra <= n ? module.end + extra : n);
    if (p >= n || s[p] != ')') return -1;
    p = SkipBlanks(s, n, p + 1);
  } else if (KeywordAt(s, n, pos, "users")) {
    p = pos + 5;
  } else {
    return -1;
  }
  if (p >= n || s[p] != '.') return -1;
  p++;
  static const char* const kMethods[] = {"save", "replace", "update"};
  int call = -1;
  for (const char* m : kMethods) {
    if (KeywordAt(s, n, p, m)) call = p + KeywordLen(m);
  }
  if (call < 0) return -1;
  RedactToken password = ValueAfterQuotedUser(s, n, SkipBlanks(s, n, call));
  if (!password.found || !password.quote) return -1;
  MaskLater(out, password);
  return -1;
}

// SurrealQL: DEFINE ACCESS ... [ALGORITHM alg] KEY 'key' (also WITH ISSUER
// KEY), DEFINE TOKEN ... VALUE 'key' and DEFINE USER ... PASSHASH 'hash', up
// to the statement's ';' (it may span lines). A public key (an RS/ES/PS
// algorithm's) is no secret and stays.
int TrySurrealDefine(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "define")) return -1;
  RedactToken kind = NextRedactToken(s, n, pos + 6);
  if (!kind.found) return -1;
  const char* keyword = TokenIs(s, kind, "access") ? "key"
                        : TokenIs(s, kind, "token") ? "value"
                        : TokenIs(s, kind, "user")  ? "passhash"
                                                    : nullptr;
  if (!keyword) return -1;
  int p = kind.end;
  for (int i = 0; i < kMaxCommandTokens; i++) {
    RedactToken a = NextCommandToken(s, n, p);
    if (!a.found) break;
    p = a.end;
    if (!TokenIs(s, a, keyword)) continue;
    RedactToken v = NextRedactToken(s, n, a.end);
    if (!v.found || !v.quote) continue;
    p = v.end;
    if (!TokenContains(s, v, "-----BEGIN PUBLIC KEY") && !TokenContains(s, v, "-----BEGIN CERTIFICATE")) {
      MaskLater(out, v);
    }
  }
  return -1;
}

// In a connection field, where no tool name stands: -a pw and -ppw.
int TryFieldOption(const char* s, int n, int pos, Output& out) {
  if (s[pos] != '-' || (pos > 0 && !IsBlank(s[pos - 1])) || pos + 2 >= n) return -1;
  if (s[pos + 1] == 'a' && IsBlank(s[pos + 2])) {
    RedactToken v = NextRedactToken(s, n, pos + 2);
    return v.found ? MaskToken(s, pos, v, out) : -1;
  }
  if (s[pos + 1] == 'p' && !IsBlank(s[pos + 2])) {
    RedactToken v = NextRedactToken(s, n, pos + 2);
    if (!v.found || v.start != pos + 2) return -1;
    // -password, -pass, -pw: an option's name, its value the key rule's.
    // After the -p the word is the password whatever word it is: -psecret,
    // -ppassword and -ptoken are -p with a password that is a secret's word.
    RedactToken name = v;
    name.start = pos + 1;
    const bool pass = name.end - name.start > 4 && Lower(s[pos + 2]) == 'a' && Lower(s[pos + 3]) == 's' &&
                      Lower(s[pos + 4]) == 's';
    const bool secretWord = IsSecretKeyName(s + v.start, v.end - v.start);
    if (!secretWord && (pass || IsSecretKeyName(s + name.start, name.end - name.start))) return -1;
    // A single-dash option of its own whose name begins with p (the
    // InfluxDB shell's -port 8086 -precision rfc3339, Go flags): no -p.
    static const char* const kOptionNames[] = {"port", "precision", "pretty", "path", "profile", "proxy",
                                               "protocol", "prompt", "pipe", "parallel", "pid", "plugin"};
    for (const char* o : kOptionNames) {
      if (TokenIs(s, name, o)) return -1;
    }
    return MaskToken(s, pos, v, out);
  }
  return -1;
}

// A PEM private key: the lines between -----BEGIN ...PRIVATE KEY----- and
// -----END (to the end of the text when there is none).
int TryPemKey(const char* s, int n, int pos, Output& out) {
  static const char kBegin[] = "-----BEGIN ";
  static const char kLabelEnd[] = "PRIVATE KEY-----";
  const int b = KeywordLen(kBegin), le = KeywordLen(kLabelEnd);
  if (s[pos] != '-' || pos + b > n) return -1;
  for (int i = 0; i < b; i++) {
    if (s[pos + i] != kBegin[i]) return -1;
  }
  // The label ("RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...) ends at the
  // first '-' of its line; it must end with "PRIVATE KEY".
  int dash = pos + b;
  while (dash < n && dash - pos < 80 && s[dash] != '-' && s[dash] != '\n') dash++;
  if (dash - le + 5 < pos + b || dash + 5 > n) return -1;
  for (int i = 0; i < le; i++) {
    if (s[dash - le + 5 + i] != kLabelEnd[i]) return -1;
  }
  const int bodyStart = dash + 5;
  int bodyEnd = bodyStart;
  while (bodyEnd < n && !(s[bodyEnd] == '-' && bodyEnd + 8 < n && s[bodyEnd + 4] == '-' && s[bodyEnd + 5] == 'E' &&
                          s[bodyEnd + 6] == 'N' && s[bodyEnd + 7] == 'D')) {
    bodyEnd++;
  }
  if (bodyEnd == bodyStart) return -1;
  out.text.AppendN(s + pos, bodyStart - pos);
  MaskSpan(out, s, bodyStart, bodyEnd);
  return bodyEnd;
}

// user:password@host or :password@host as a whole host field, without a
// scheme (elsewhere that shape may be a file name): no blank, a user free
// of '/' and '@' before the first ':', a host after the last '@'.
int TryHostUserInfo(const char* s, int n, int pos, Output& out) {
  const int first = FieldStart(out);
  if (pos != first) return -1;
  int last = n;
  while (last > first && IsBlank(s[last - 1])) last--;
  int colon = -1, at = -1;
  for (int i = first; i < last; i++) {
    if (IsBlank(s[i])) return -1;
    if (s[i] == ':' && colon < 0) colon = i;
    if (s[i] == '@') at = i;
  }
  if (colon < 0 || at < colon + 2 || at == last - 1) return -1;
  for (int i = first; i < colon; i++) {
    if (s[i] == '/' || s[i] == '@') return -1;
  }
  out.text.AppendN(s + pos, colon + 1 - pos);
  MaskSpan(out, s, colon + 1, at);
  return at;
}

// A user-name field that carries its password: user:password, or Oracle's
// user/password@service.
int TryUserField(const char* s, int n, int pos, Output& out) {
  const int first = FieldStart(out);
  if (pos != first) return -1;
  int last = n;
  while (last > first && IsBlank(s[last - 1])) last--;
  int colon = -1, slash = -1, at = -1;
  for (int i = first; i < last; i++) {
    if (IsBlank(s[i])) return -1;
    if (s[i] == ':' && colon < 0) colon = i;
    if (s[i] == '/' && slash < 0) slash = i;
    if (s[i] == '@') at = i;
  }
  int from = -1, to = last;
  if (colon > first && colon + 1 < last) {
    from = colon + 1;
    if (at > colon + 1) to = at;
  } else if (slash > first && at > slash + 1) {
    from = slash + 1;
    to = at;
  }
  if (from < 0) return -1;
  out.text.AppendN(s + pos, from - pos);
  MaskSpan(out, s, from, to);
  return to;
}


// Dgraph's RDF mutations: <dgraph.password> "pw", any predicate named like
// a secret's key (a dotted prefix included), its literal masked; and an XML
// element of that name (ClickHouse's users.xml: <password>pw</password>),
// its text masked up to the closing tag. The schema's <dgraph.password>:
// password, a query's predicate and a tag without its closing one stay.
int TryAngleKey(const char* s, int n, int pos, Output& out) {
  constexpr int kMaxName = 256;
  if (s[pos] != '<') return -1;
  int e = pos + 1;
  while (e < n && e - pos <= kMaxName && (IsNameByte(static_cast<unsigned char>(s[e])) || s[e] == '.')) e++;
  const int name = e - pos - 1;
  if (name == 0 || e >= n || s[e] != '>' || !IsSecretKeyName(s + pos + 1, name)) return -1;
  const int p = SkipBlanks(s, n, e + 1);
  if (p > e + 1 && p < n && s[p] == '"') return MaskToken(s, pos, NextRedactToken(s, n, p), out);
  int lt = e + 1;
  while (lt < n && s[lt] != '<') lt++;
  if (lt == e + 1 || lt + name + 3 > n || s[lt + 1] != '/' || s[lt + name + 2] != '>') return -1;
  for (int i = 0; i < name; i++) {
    if (s[lt + 2 + i] != s[pos + 1 + i]) return -1;
  }
  out.text.AppendN(s + pos, e + 1 - pos);
  MaskSpan(out, s, e + 1, lt);
  out.text.AppendN(s + lt, name + 3);  // the closing tag, whose name is no keyword
  return lt + name + 3;
}

// A key of a store named like a secret's: its whole name or its last part
// after ':', '.' or '/' (app:config:db_password, db/password, smtp_password).
bool NamesSecretKey(const char* s, const RedactToken& t) {
  if (t.quote || t.end <= t.start) return false;
  int from = t.end;
  while (from > t.start && s[from - 1] != ':' && s[from - 1] != '.' && s[from - 1] != '/') from--;
  return IsSecretKeyName(s + from, t.end - from);
}

// A value stored under a key (or a hash's field) named like a secret's,
// where a command starts: Redis' SET key value, SETNX, GETSET, SETEX and
// PSETEX key ttl value, MSET, HSET, HSETNX and HMSET key field value ...;
// consul kv put key value; etcdctl put key value (also put alone, etcd's
// own line); ZooKeeper's create /path value and set /path value. Reading one (GET, HGET user:1 password) holds none; a value
// that names where it is read (@file, - for standard input) is none, nor
// is SQL's SET password = ... (an operator or TO where the value stands).
int TryStorePut(const char* s, int n, int pos, Output& out) {
  static const struct {
    const char* command;
    int skip;     // arguments between the key and its value
    bool fields;  // key field value [field value ...] (a hash)
    bool pairs;   // key value [key value ...]
  } kCommands[] = {{"set", 0, false, false},   {"setnx", 0, false, false},  {"getset", 0, false, false},
                   {"setex", 1, false, false}, {"psetex", 1, false, false}, {"mset", 0, false, true},
                   {"msetnx", 0, false, true}, {"hset", 0, true, false},    {"hsetnx", 0, true, false},
                   {"hmset", 0, true, false},  {"put", 0, false, false},    {"consul", 0, false, false},
                   {"etcdctl", 0, false, false}, {"create", 0, false, false}};
  const char first = Lower(s[pos]);
  int which = -1;
  for (int i = 0; i < static_cast<int>(sizeof kCommands / sizeof kCommands[0]) && which < 0; i++) {
    if (kCommands[i].command[0] == first && KeywordAt(s, n, pos, kCommands[i].command) &&
        !ContinuesName(s, n, pos + KeywordLen(kCommands[i].command))) {
      which = i;
    }
  }
  if (which < 0) return -1;
  const auto& c = kCommands[which];
  // A store's command starts its line; consul and etcdctl are tools, named
  // anywhere in a shell line (cd /srv && consul kv put ...) as the other
  // tools' lines are.
  const bool tool = (c.command[0] == 'c' && c.command[1] == 'o') || c.command[0] == 'e';
  if (!tool && !AtCommandStart(s, pos, out)) return -1;
  const int end = CommandEnd(s, n, pos, out);
  int p = pos + KeywordLen(c.command);
  auto next = [&]() {
    RedactToken t = NextRedactToken(s, end, p);
    if (t.found) p = t.end;
    return t;
  };
  // consul kv put and etcdctl [flags] put: past the tool to its put, and
  // past the put's own flags to the key.
  if (tool) {
    bool found = false;
    for (int i = 0; i < 8 && !found; i++) {
      RedactToken t = next();
      if (!t.found) return -1;
      if (c.command[0] == 'c' && i == 0 && !TokenIs(s, t, "kv")) return -1;
      found = TokenIs(s, t, "put");
    }
    if (!found) return -1;
  }
  auto isValue = [&](const RedactToken& v) {
    if (!v.found) return false;
    if (v.quote) return v.end - v.start > 2;
    // etcd's put alone is also HTTP's PUT /path {body}: a body is no value.
    if (c.command[0] == 'p' && (s[v.start] == '{' || s[v.start] == '[')) return false;
    return !(TokenIs(s, v, "to") || s[v.start] == '@' || TokenIsExactly(s, v, "-") ||
             IsOperatorNullOrPlaceholder(s, v));
  };
  RedactToken key = next();
  const bool znode = c.command[0] == 'c' && c.command[1] == 'r';
  while (key.found && (c.command[0] == 'c' || c.command[0] == 'e' || c.command[0] == 'p') && !key.quote &&
         s[key.start] == '-') {
    key = next();  // -cas, -flags=1, --prev-kv, ZooKeeper's -s -e
  }
  // ZooKeeper's create names a znode's path (SQL's CREATE names no path).
  if (!key.found || (znode && s[key.start] != '/')) return -1;
  // A store's command is read to its end, however many pairs it names (it
  // is read at its start only); a tool's line as far as its other rules.
  const int from = p;
  const RedactToken firstKey = key;
  auto eachSecret = [&](auto&& use) {
    p = from;
    key = firstKey;
    for (int i = 0; !tool || i < kMaxCommandTokens; i += 2) {
      if (c.fields) {
        RedactToken field = next();
        RedactToken value = next();
        if (!value.found) break;
        if (NamesSecretKey(s, field) && isValue(value)) use(value);
        continue;
      }
      for (int k = 0; k < c.skip; k++) next();
      RedactToken value = next();
      if (!value.found) break;
      if (NamesSecretKey(s, key) && isValue(value)) use(value);
      if (!c.pairs) break;
      key = next();
      if (!key.found) break;
    }
  };
  int secrets = 0;
  eachSecret([&](const RedactToken&) { secrets++; });
  if (secrets <= Output::kMaxPending - out.pendingCount) {
    eachSecret([&](const RedactToken& v) { MaskLater(out, v); });
    return -1;
  }
  // More than the pending spans hold: the command is masked here, each
  // value in place.
  int copied = pos;
  eachSecret([&](const RedactToken& v) { copied = MaskToken(s, copied, v, out); });
  return copied;
}

// In an Oracle logon user/password[@connect] (userid= before it allowed):
// the password, found only after a user of identifier bytes and before the
// first '@' (a password holding '@' is quoted); a URL or a path is none.
RedactToken OracleLogonPassword(const char* s, const RedactToken& t) {
  RedactToken none;
  if (t.quote) return none;
  int u = t.start;
  static const char kUserId[] = "userid=";
  const int k = KeywordLen(kUserId);
  if (t.end - t.start > k) {
    int i = 0;
    while (i < k && Lower(s[t.start + i]) == kUserId[i]) i++;
    if (i == k) u += k;
  }
  int slash = u;
  while (slash < t.end && (IsWordByte(static_cast<unsigned char>(s[slash])) || s[slash] == '$' || s[slash] == '#')) {
    slash++;
  }
  if (slash == u || slash + 1 >= t.end || s[slash] != '/' || s[slash + 1] == '/' || s[slash + 1] == '@') return none;
  int at = slash + 1;
  while (at < t.end && s[at] != '@') at++;
  for (int i = slash + 1; i < at; i++) {
    if (s[i] == '/' || s[i] == ':' || s[i] == '=') return none;  // a path, not a password
  }
  none.found = true;
  none.start = slash + 1;
  none.end = at;
  return none;
}

// Oracle's logons: sqlplus, sqlldr, expdp, impdp, exp, imp, rman, dgmgrl
// user/PASSWORD@db (and userid=...), CONNECT or CONN user/PASSWORD where a
// command starts, and a thin or OCI JDBC URL jdbc:oracle:thin:user/PASSWORD@h.
// "/ as sysdba" and a logon without a password hold none.
int TryOracleLogon(const char* s, int n, int pos, Output& out) {
  if (Lower(s[pos]) == 'j') {
    static const char* const kUrls[] = {"jdbc:oracle:thin:", "jdbc:oracle:oci:"};
    for (const char* url : kUrls) {
      const int k = KeywordLen(url);
      int i = 0;
      while (i < k && pos + i < n && Lower(s[pos + i]) == url[i]) i++;
      if (i < k || (pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1])))) continue;
      RedactToken logon = NextRedactToken(s, n, pos + k);
      if (!logon.found || logon.start != pos + k) return -1;
      RedactToken pw = OracleLogonPassword(s, logon);
      if (!pw.found || pw.end >= logon.end) return -1;  // the '@' of the address must follow
      return MaskToken(s, pos, pw, out);
    }
    return -1;
  }
  static const char* const kTools[] = {"sqlplus", "sqlldr", "expdp", "impdp", "rman", "dgmgrl", "exp", "imp"};
  bool tool = false;
  for (const char* t : kTools) {
    tool = tool || (t[0] == Lower(s[pos]) && KeywordAt(s, n, pos, t) && !ContinuesName(s, n, pos + KeywordLen(t)) &&
                    // exp and imp are words of SQL too (exp(x) / y): only a command
                    (KeywordLen(t) > 3 || AtCommandStart(s, pos, out)));
  }
  const bool connect = Lower(s[pos]) == 'c' && (KeywordAt(s, n, pos, "conn") || KeywordAt(s, n, pos, "connect")) &&
                       AtShellCommandStart(s, pos, out);
  if (!tool && !connect) return -1;
  const int end = CommandEnd(s, n, pos, out);
  int p = pos;
  while (p < end && IsWordByte(static_cast<unsigned char>(s[p]))) p++;
  // rman names two logons (target and catalog); the others one, first.
  // The tool's options before a logon hold no other form: masked at once.
  const int logons = Lower(s[pos]) == 'r' ? 2 : 1;
  RedactToken found[2];
  int count = 0;
  for (int i = 0; i < (connect ? 1 : 8) && count < logons; i++) {
    RedactToken t = NextRedactToken(s, end, p);
    if (!t.found) break;
    p = t.end;
    if (!t.quote && s[t.start] == '-') continue;  // -s, -L
    RedactToken pw = OracleLogonPassword(s, t);
    if (pw.found) found[count++] = pw;
  }
  if (count == 0) return -1;
  int next = pos;
  for (int i = 0; i < count; i++) next = MaskToken(s, next, found[i], out);
  return next;
}

bool IsSentinelSecret(const char* s, const RedactToken& t) {
  return TokenIs(s, t, "auth-pass") || TokenIs(s, t, "sentinel-pass");
}

// Redis Sentinel's passwords, where a command starts: SENTINEL SET master
// option value ... and SENTINEL CONFIG SET option value ... with auth-pass
// or sentinel-pass among the options; sentinel.conf's sentinel auth-pass
// master value and sentinel sentinel-pass value.
int TrySentinel(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "sentinel") || !AtCommandStart(s, pos, out)) return -1;
  const int end = CommandEnd(s, n, pos, out);
  RedactToken a = NextRedactToken(s, end, pos + KeywordLen("sentinel"));
  if (!a.found) return -1;
  if (TokenIs(s, a, "set") || TokenIs(s, a, "config")) {
    RedactToken b = NextRedactToken(s, end, a.end);  // the master, or CONFIG's SET
    if (!b.found || (TokenIs(s, a, "config") && !TokenIs(s, b, "set"))) return -1;
    int next = pos;
    int p = b.end;
    for (int i = 0; i < kMaxCommandTokens; i++) {
      RedactToken option = NextRedactToken(s, end, p);
      RedactToken value = option.found ? NextRedactToken(s, end, option.end) : RedactToken();
      if (!value.found) break;
      if (IsSentinelSecret(s, option)) next = MaskToken(s, next, value, out);
      p = value.end;
    }
    return next > pos ? next : -1;
  }
  RedactToken value = NextRedactToken(s, end, a.end);
  if (value.found && TokenIs(s, a, "auth-pass")) value = NextRedactToken(s, end, value.end);  // after the master
  if (!value.found || !IsSentinelSecret(s, a)) return -1;
  return MaskToken(s, pos, value, out);
}

// The inside of a quoted token (to its end when unterminated).
bool QuotedSecretKey(const char* s, const RedactToken& t) {
  if (!t.quote) return false;
  const int last = t.end - t.start >= 2 && s[t.end - 1] == t.quote ? t.end - 1 : t.end;
  return IsSecretKeyName(s + t.start + 1, last - t.start - 1);
}

// A quoted setting whose last dotted part is key: 'pgcrypto.key'.
bool QuotedDottedKey(const char* s, const RedactToken& t) {
  if (!t.quote) return false;
  const int last = t.end - t.start >= 2 && s[t.end - 1] == t.quote ? t.end - 1 : t.end;
  return last - t.start - 1 > 4 && s[last - 4] == '.' && EndsWithNoCase(s + t.start + 1, last - t.start - 1, "key");
}

// A setting put by its name: map.put('storage.password', 'pw'),
// setProperty and addProperty of a configuration, Gremlin's
// .property('password', 'pw'), a map's set, setItem, Spark's
// .option('password', 'pw'), ConfigParser's set('section', 'password',
// 'pw') and PostgreSQL's set_config('app.password', 'pw', false) (also
// set_config('pgcrypto.key', 'pw', false)): a quoted
// value after a quoted key named like a secret's, masked when the scan
// reaches it. A variable is no value.
int TryKeyedCall(const char* s, int n, int pos, Output& out) {
  static const char* const kSetters[] = {"put",    "setproperty", "addproperty", "property",
                                         "set",    "setitem",     "option",      "set_config"};
  for (const char* name : kSetters) {
    if (name[0] != Lower(s[pos])) continue;
    RedactToken args[3];
    const int count = ReadCallArguments(s, n, pos, name, args, 3);
    // A custom setting named key (pgcrypto.key, app.key) holds the key a
    // session's pgcrypto calls use.
    const bool keySetting = count > 1 && SameWord(name, "set_config") && QuotedDottedKey(s, args[0]);
    for (int k = 0; k + 1 < count; k++) {
      if ((QuotedSecretKey(s, args[k]) || (k == 0 && keySetting)) && args[k + 1].quote) {
        MaskLater(out, args[k + 1]);
        return -1;
      }
    }
    if (count > 0) return -1;
  }
  return -1;
}

// A subscript named like a secret's key, assigned or compared with a
// literal (as a column is): os.environ['DB_PASSWORD'] = 'pw',
// $cfg["password"] == "pw", masked when the scan reaches it. A variable is
// no value.
int TrySubscriptAssignment(const char* s, int n, int pos, Output& out) {
  if (s[pos] != '[') return -1;
  RedactToken key = NextRedactToken(s, n, pos + 1);
  if (!key.found || key.start != pos + 1 || !QuotedSecretKey(s, key)) return -1;
  int p = SkipBlanks(s, n, key.end);
  if (p >= n || s[p] != ']') return -1;
  p = SkipBlanks(s, n, p + 1);
  if (p + 1 >= n || s[p] != '=') return -1;
  RedactToken v = NextRedactToken(s, n, s[p + 1] == '=' ? p + 2 : p + 1);
  if (!v.found || !v.quote) return -1;
  MaskLater(out, v);
  return -1;
}

// An SQLite URI filename's key parameters: file:e.db?cipher=sqlcipher&key=k,
// hexkey= and textkey= too, each masked when the scan reaches it (elsewhere
// a URL's key= names a row or a document). Each URI is read once.
int TrySqliteUriKey(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "file") || pos + 5 >= n || s[pos + 4] != ':') return -1;
  if (out.uriFrom <= pos && pos < out.uriEnd) return -1;
  int e = pos + 5;
  while (e < n && UrlRunByte(s[e])) e++;
  out.uriFrom = pos;
  out.uriEnd = e;
  int q = pos + 5;
  while (q < e && s[q] != '?' && s[q] != '#') q++;
  static const char* const kKeys[] = {"key", "hexkey", "textkey"};
  for (int p = q + 1; q < e && s[q] == '?' && p < e;) {
    int amp = p;
    while (amp < e && s[amp] != '&' && s[amp] != '#') amp++;
    int eq = p;
    while (eq < amp && s[eq] != '=') eq++;
    for (const char* k : kKeys) {
      if (eq - p == KeywordLen(k) && eq + 1 < amp && EndsWithNoCase(s + p, eq - p, k)) {
        RedactToken v;
        v.found = true;
        v.start = eq + 1;
        v.end = amp;
        MaskLater(out, v);
      }
    }
    if (amp >= e || s[amp] == '#') break;
    p = amp + 1;
  }
  return -1;
}

// A Go driver's DSN without a scheme: user:password@tcp(host:port)/db (also
// tcp4, tcp6, udp and unix). The password runs to the last '@' that such a
// protocol follows. Only a run's first ':' can start one (a user holds no
// ':', '@' or '/'), so a run is read once.
int TryGoDsn(const char* s, int n, int pos, Output& out) {
  constexpr int kMaxUser = 256;
  if (s[pos] != ':' || (pos + 2 < n && s[pos + 1] == '/' && s[pos + 2] == '/')) return -1;
  int u = pos;
  while (u > 0 && UrlRunByte(s[u - 1])) {
    const char c = s[u - 1];
    if (c == ':' || c == '@' || c == '/' || pos - u >= kMaxUser) return -1;
    u--;
  }
  if (u == pos) return -1;
  static const char* const kProtocols[] = {"tcp(", "tcp4(", "tcp6(", "udp(", "unix("};
  int at = -1;
  for (int i = pos + 1; i < n && UrlRunByte(s[i]); i++) {
    if (s[i] != '@') continue;
    for (const char* proto : kProtocols) {
      const int k = KeywordLen(proto);
      int j = 0;
      while (j < k && i + 1 + j < n && Lower(s[i + 1 + j]) == proto[j]) j++;
      if (j == k) at = i;
    }
  }
  if (at <= pos + 1) return -1;
  out.text.AppendChar(':');
  MaskSpan(out, s, pos + 1, at);
  return at;
}

// Environment settings that carry credentials under names of their own:
// REDISCLI_AUTH=pw, NEO4J_AUTH=neo4j/pw (none: no authentication),
// CONSUL_HTTP_AUTH, NOMAD_HTTP_AUTH and ETCDCTL_USER=user:pw,
// RABBITMQ_ERLANG_COOKIE=cookie: as an assignment (=) or a compose file's
// key (": "); Galera's wsrep_sst_auth=user:pw, a server setting, also with
// blanks around the '=' and its value quoted (SET GLOBAL wsrep_sst_auth =
// 'sst:pw'). The user before the separator stays.
int TryEnvCredentials(const char* s, int n, int pos, Output& out) {
  static const struct {
    const char* name;
    char separator;  // the user's end, 0 when the whole value is the secret
    bool setting;    // a server's setting: blanks may stand around its '='
  } kNames[] = {{"rediscli_auth", 0, false},    {"neo4j_auth", '/', false},  {"consul_http_auth", ':', false},
                {"nomad_http_auth", ':', false}, {"etcdctl_user", ':', false}, {"rabbitmq_erlang_cookie", 0, false},
                {"wsrep_sst_auth", ':', true},  {"wsrep-sst-auth", ':', true}};
  constexpr int kMaxUser = 256;
  const char first = Lower(s[pos]);
  for (const auto& v : kNames) {
    if (first != v.name[0] || !KeywordAt(s, n, pos, v.name, /*endCounts=*/false)) continue;
    int p = pos + KeywordLen(v.name);
    if (v.setting) p = SkipBlanks(s, n, p);
    if (p >= n) return -1;
    const bool assigned = s[p] == '=';
    if (!assigned && !(s[p] == ':' && p + 1 < n && IsBlank(s[p + 1]))) return -1;
    if (v.separator) {
      // The user ends near the start: a value without the separator there
      // is not read on (a run of such names stays linear).
      int u = SkipBlanks(s, n, p + 1);
      const int from = u;
      while (u < n && u - from < kMaxUser && s[u] != v.separator && !IsBlank(s[u])) u++;
      if (u >= n || s[u] != v.separator) return -1;
    }
    RedactToken t = NextRedactToken(s, CommandEnd(s, n, pos, out), p + 1);
    if (!t.found || (assigned && t.start != p + 1 && !v.setting) || TokenIs(s, t, "none")) return -1;
    return v.separator ? MaskAfterColon(s, pos, t, out, v.separator) : MaskToken(s, pos, t, out);
  }
  return -1;
}

// The value assigned to a variable that stood where a secret goes:
// sp_executesql N'... PASSWORD = @p', N'@p sysname', @p = N'pw'.
int TrySecretVariable(const char* s, int n, int pos, Output& out) {
  const int k = out.secretVarLength;
  if (k == 0 || pos == out.secretVarFrom || pos + k > n || s[pos] != '@') return -1;
  if (pos > 0 && (IsWordByte(static_cast<unsigned char>(s[pos - 1])) || s[pos - 1] == '@')) return -1;
  for (int i = 1; i < k; i++) {
    if (Lower(s[pos + i]) != Lower(s[out.secretVarFrom + i])) return -1;
  }
  if (pos + k < n && IsWordByte(static_cast<unsigned char>(s[pos + k]))) return -1;
  const int eq = SkipBlanks(s, n, pos + k);
  if (eq + 1 >= n || s[eq] != '=' || s[eq + 1] == '=') return -1;
  RedactToken v = ValueOrCallArgument(s, n, SkipBlanks(s, n, eq + 1));
  if (!v.found || !IsLiteral(s, v) || v.end - v.start <= 2) return -1;
  return MaskToken(s, pos, v, out);
}

}  // namespace

// The rules, tried in this order at every position; the first that applies
// writes its output and says where to go on. This table is the one list of
// the forms the redaction knows.
const RedactRule kRedactRules[] = {
    {"host field: [user]:PASSWORD@host", TryHostUserInfo, kInHost, nullptr},
    {"user field: user:PASSWORD, user/PASSWORD@service", TryUserField, kInUser, nullptr},
    {"scheme://user:PASSWORD@host (the password may hold '/' and '@')", TryUrl, kInTexts, ":"},
    {"-----BEGIN ... PRIVATE KEY----- KEY -----END", TryPemKey, kInTexts, "-"},
    {"s3/s3Cluster/gcs/oss/cosn/s3Queue/iceberg[S3][Cluster]/deltaLake[Cluster]/hudi[Cluster](url, 'KEY', 'SECRET'"
     "[, 'TOKEN'], ...)",
     TryStorageFunction, kInTexts, "sgocidh"},
    {"remote/mysql/postgresql/mongodb/azureBlobStorage[Cluster]/MaterializedPostgreSQL/redis/ENGINE = Redis, "
     "createUser/changePassword/changeUserPassword, sp_addlogin/sp_password/sp_addlinkedsrvlogin/sp_setapprole/"
     "sp_addapprole/sp_approlepassword/sp_change_users_login/sp_control_dbmasterkey_password, MaterializedMySQL, "
     ".credentials, checkpwd (..., 'PASSWORD'), crypt('PASSWORD', salt), pgp_sym_encrypt/pgp_sym_decrypt[_bytea]/"
     "aes_encrypt/aes_decrypt/hmac(data, 'KEY'), encrypt/decrypt[_iv](data, 'KEY', ...), ClickHouse's "
     "encrypt/decrypt/tryDecrypt/aes_encrypt_mysql/aes_decrypt_mysql('aes-...', text, 'KEY'), "
     "aws_commons.create_aws_credentials('KEY', 'SECRET', 'TOKEN')",
     TryCredentialArguments, kInTexts, "rmpacshedt"},
    {"Authorization: [scheme] CREDENTIALS", TryAuthorization, kInTexts, "a"},
    {"password=, pwd:, pw=, --db-password, -password, --server.password, X-Api-Key:, AccountKey=, "
     "\"SecretAccessKey\":, private_key, secretKey:, ?p=, \"quoted key\": ..., password => ... VALUE ($$...$$ and "
     "{...} whole); authParams=/--auth-params token:TOKEN",
     TryKeyValue, kInTexts, nullptr},
    {"curl -u / --user user:PASSWORD", TryUserOption, kInTexts, "-"},
    {"-pass/-passin/-passout/-password pass:PHRASE", TryPassphraseOption, kInTexts, "-"},
    {"etcd user add name:PASSWORD", TryUserAdd, kInTexts, "u"},
    {"redis-cli -a, cqlsh/mongosh/cypher-shell/rabbitmqadmin/cbq -p, sqlcmd/bcp -P PASSWORD, -PPASSWORD, "
     "mysql -pPASSWORD, rabbitmqctl add_user/change_password/authenticate_user u PASSWORD, hash_password PASSWORD, "
     "encode VALUE PASSPHRASE, decode v PASSPHRASE, addauth digest u:PASSWORD, mc alias set n url KEY SECRET, "
     "mc config host add n url KEY SECRET, mc admin user add a u SECRET, taos/taosdump/taosBenchmark -pPASSWORD, "
     "mqadmin updateUser/createUser -p PASSWORD, nodetool/sstableloader -pw PASSWORD, influx setup/user/config -p "
     "PASSWORD, influx -t TOKEN, elasticsearch-users useradd/passwd -p PASSWORD, dgraph acl -p PASSWORD, "
     "couchbase-cli/cbimport/cbexport/cbbackupmgr -p PASSWORD, cbq -c u:PASSWORD, consul -secret/-token/-encrypt "
     "[=]SECRET, consul keyring -install/-use/-remove KEY, consul -http-auth u:PASSWORD, "
     "aws configure set aws_secret_access_key/aws_session_token SECRET, mysqldump/mysqladmin/mysqlimport/mysqlcheck/"
     "mysqlpump/mysqlbinlog/mysqlshow/mysqlslap/mysql_upgrade/mysqlsh/mariadb-dump/-admin/-import/-check/-binlog/"
     "-show/-slap/-upgrade -pPASSWORD, mongo/mongosh/mongoimport/mongoexport/mongodump/mongorestore/mongostat/"
     "mongotop/mongofiles -p PASSWORD|-pPASSWORD, sshpass -p PASSWORD, ldapsearch/ldapadd/ldapmodify/... -w "
     "PASSWORD, ldappasswd -s PASSWORD, docker/podman/az/oc login -p PASSWORD, keytool -storepass/-keypass/"
     "-srcstorepass/-deststorepass/-srckeypass/-destkeypass/-new PASSWORD, redis-benchmark/valkey-cli/"
     "valkey-benchmark/keydb-cli/memtier_benchmark -a PASSWORD, neo4j-admin [dbms] set-initial-password PASSWORD, "
     "vault login TOKEN, mysqlsh [--uri] u:PASSWORD@h, mycli -p PASSWORD|-pPASSWORD, http/https -a/--auth "
     "u:PASSWORD, htpasswd -b[n] [file] u PASSWORD, rclone config create/update/password ... "
     "secret_access_key/pass/key/... SECRET",
     TryToolLine, kInTexts, "rcmsatbniedklpvho"},
    {"curl ... /_config/admins/NAME -d '\"PASSWORD\"'", TryCouchAdmin, kInTexts, "c"},
    {"require('@arangodb/users').save/replace/update('user', 'PASSWORD')", TryArangoUsers, kInTexts, "ru"},
    {"DEFINE ACCESS ... KEY 'KEY', DEFINE TOKEN ... VALUE 'KEY', DEFINE USER ... PASSHASH 'HASH'", TrySurrealDefine,
     kInTexts, "d"},
    {"field: -a PASSWORD, -pPASSWORD", TryFieldOption, kInFields, "-"},
    {"db.auth('user', 'PASSWORD')", TryAuthCall, kInTexts, "a"},
    {"where a command starts: AUTH [user] PASSWORD, HELLO v AUTH user PASSWORD, MIGRATE ... AUTH PASSWORD | "
     "AUTH2 user PASSWORD, CONFIG SET ... requirepass|masterauth|... PASSWORD",
     TryRedisCommand, kInTexts, "ahmc"},
    {"ACL SETUSER ... >PASSWORD <PASSWORD #HASH !HASH", TryAclSetUser, kInTexts, "s"},
    {"IDENTIFIED [WITH plugin] BY [PASSWORD] 'PASSWORD' [REPLACE 'OLD'] [, [WITH] plugin BY 'PASSWORD' ...], "
     "IDENTIFIED WITH password_plugin AS 'HASH', IDENTIFIED VIA plugin USING|AS 'HASH' [OR ...]",
     TryIdentified, kInTexts, "i"},
    {"PASSWORD [FOR u@h] (=|(|TO) 'PASSWORD'|PASSWORD('PASSWORD') [REPLACE 'OLD']; PASSWORD FROM 'OLD' TO 'NEW'",
     TryPassword, kInTexts, "p"},
    {"CREATE/ALTER USER u PASS 'PASSWORD'", TryPass, kInTexts, "p"},
    {"PRAGMA [s.]key/rekey/hexkey/hexrekey/textkey/textrekey = 'KEY'", TryPragmaKey, kInTexts, "p"},
    {"ATTACH ... KEY 'KEY'", TryAttachKey, kInTexts, "a"},
    {"requirepass, masterauth, *_secret_access_key, secret_key, api_key, access_token, auth_token, "
     "tls-key-file-pass, tls-client-key-file-pass VALUE (also as a server's --option)",
     TrySecretName, kInTexts, "rmsat"},
    {"Bearer TOKEN", TryBearer, kInTexts, "b"},
    {"<dgraph.password> \"PASSWORD\", <password>PASSWORD</password> (named like a secret's key)", TryAngleKey, kInTexts,
     "<"},
    {"where a command starts: SET/SETNX/GETSET/SETEX/PSETEX/MSET k PASSWORD, HSET/HSETNX/HMSET k field PASSWORD, "
     "consul kv put k PASSWORD, etcdctl put k PASSWORD, create /path PASSWORD (k or field named like a secret's)",
     TryStorePut, kInTexts, "sgphmce"},
    {"sqlplus/sqlldr/expdp/impdp/exp/imp/rman/dgmgrl user/PASSWORD@db, CONN[ECT] user/PASSWORD, "
     "jdbc:oracle:thin:user/PASSWORD@h",
     TryOracleLogon, kInTexts, "seirdcj"},
    {"SENTINEL SET m auth-pass PASSWORD, SENTINEL CONFIG SET sentinel-pass PASSWORD, sentinel auth-pass m PASSWORD",
     TrySentinel, kInTexts, "s"},
    {"put/setProperty/addProperty/property/set/setItem/option/set_config('storage.password', 'PASSWORD')", TryKeyedCall,
     kInTexts, "psao"},
    {"['password'] = 'PASSWORD' (a subscript named like a secret's key)", TrySubscriptAssignment, kInTexts, "["},
    {"file:e.db?key=KEY&hexkey=KEY&textkey=KEY", TrySqliteUriKey, kInTexts, "f"},
    {"user:PASSWORD@tcp(host:port)/db", TryGoDsn, kInTexts, ":"},
    {"... PASSWORD = @p ..., @p = N'PASSWORD' (sp_executesql's parameter)", TrySecretVariable, kInTexts, "@"},
    {"REDISCLI_AUTH=PASSWORD, NEO4J_AUTH=neo4j/PASSWORD, CONSUL_HTTP_AUTH/NOMAD_HTTP_AUTH/ETCDCTL_USER=u:PASSWORD, "
     "RABBITMQ_ERLANG_COOKIE=COOKIE, wsrep_sst_auth = 'u:PASSWORD'",
     TryEnvCredentials, kInTexts, "rncew"},
};
// The scan keeps the rules that may start on a byte as bits of 64.
static_assert(sizeof kRedactRules / sizeof kRedactRules[0] <= 64, "more rules than bits of the scan's masks");
const int kRedactRuleCount = static_cast<int>(sizeof kRedactRules / sizeof kRedactRules[0]);

}  // namespace redact
