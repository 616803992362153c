#include "TKDB/Store/Redact.h"

#include "TKDB/Text/AppText.h"

using zulvar::ZString;

namespace {

bool IsWordByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int SkipBlanks(const char* s, int n, int pos) {
  while (pos < n && IsBlank(s[pos])) pos++;
  return pos;
}

// The keyword stands at pos: equal ignoring ASCII case, at a word start, and
// not followed by a word byte. endCounts: the end of the text counts as a
// non-word byte after the keyword.
bool KeywordAt(const char* s, int n, int pos, const char* kw, bool endCounts = true) {
  if (pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1]))) return false;
  int i = 0;
  for (; kw[i]; i++) {
    if (pos + i >= n || Lower(s[pos + i]) != kw[i]) return false;
  }
  if (pos + i == n) return endCounts;
  return !IsWordByte(static_cast<unsigned char>(s[pos + i]));
}

int KeywordLen(const char* kw) {
  int n = 0;
  while (kw[n]) n++;
  return n;
}

// Appends the mask of a value token: "***" for a bare value, the same quote
// around "***" for a quoted one (closed even when the text had no closing quote).
void AppendMask(ZString& out, const RedactToken& t) {
  if (t.quote) {
    out.AppendChar(t.quote);
    out.AppendCStr("***");
    out.AppendChar(t.quote);
  } else {
    out.AppendCStr("***");
  }
}

// Credentials in a URL: "://" then an authority with user:password@host.
// Returns the position to continue at, or -1 when the rule does not apply.
int TryUrl(const char* s, int n, int pos, ZString& out) {
  // "://" with at least one byte after it.
  if (pos + 3 >= n || s[pos] != ':' || s[pos + 1] != '/' || s[pos + 2] != '/') return -1;
  int a = pos + 3;
  int e = a;
  while (e < n && !IsBlank(s[e]) && s[e] != '"' && s[e] != '\'' && s[e] != '/') e++;
  int at = -1;
  for (int i = a + 1; i < e; i++) {
    if (s[i] == '@') { at = i; break; }
  }
  if (at < 0) return -1;
  int colon = -1;
  for (int i = a; i < at; i++) {
    if (s[i] == ':') { colon = i; break; }
  }
  if (colon < 0) return -1;
  out.AppendN(s + pos, colon + 1 - pos);
  out.AppendCStr("***");
  return at;
}

// IDENTIFIED [WITH plugin] BY [PASSWORD] value
int TryIdentified(const char* s, int n, int pos, ZString& out) {
  if (!KeywordAt(s, n, pos, "identified")) return -1;
  int p = SkipBlanks(s, n, pos + KeywordLen("identified"));
  if (KeywordAt(s, n, p, "with")) {
    p = SkipBlanks(s, n, p + 4);
    RedactToken plugin = NextRedactToken(s, n, p);
    if (!plugin.found) return -1;
    p = SkipBlanks(s, n, plugin.end);
  }
  if (!KeywordAt(s, n, p, "by")) return -1;
  p = SkipBlanks(s, n, p + 2);
  if (KeywordAt(s, n, p, "password")) p = SkipBlanks(s, n, p + KeywordLen("password"));
  RedactToken v = NextRedactToken(s, n, p);
  if (!v.found) return -1;
  out.AppendN(s + pos, v.start - pos);
  AppendMask(out, v);
  return v.end;
}

// PASSWORD [FOR user [@ host]] (= | ( | TO) value; policy clauses excluded.
int TryPassword(const char* s, int n, int pos, ZString& out) {
  if (!KeywordAt(s, n, pos, "password")) return -1;
  // "password" between quotes is a name (a JSON key, a column), not the clause.
  const int after = pos + KeywordLen("password");
  if (pos > 0 && (s[pos - 1] == '"' || s[pos - 1] == '\'' || s[pos - 1] == '`') && after < n && s[after] == s[pos - 1]) {
    return -1;
  }
  int p = SkipBlanks(s, n, pos + KeywordLen("password"));
  if (KeywordAt(s, n, p, "for")) {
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
  if (p < n && (s[p] == '=' || s[p] == '(')) {
    p = SkipBlanks(s, n, p + 1);
  } else if (KeywordAt(s, n, p, "to")) {
    p = SkipBlanks(s, n, p + 2);
  }
  static const char* const kPolicy[] = {"expire", "history", "reuse", "lock"};
  for (const char* w : kPolicy) {
    if (KeywordAt(s, n, p, w)) return -1;
  }
  RedactToken v = NextRedactToken(s, n, p);
  if (!v.found) return -1;
  out.AppendN(s + pos, v.start - pos);
  AppendMask(out, v);
  return v.end;
}

const char* const kSecretNames[] = {
    "requirepass", "masterauth", "aws_secret_access_key", "secret_access_key",
    "secret_key",  "api_key",    "access_token",          "auth_token",
};

int TrySecretName(const char* s, int n, int pos, ZString& out) {
  for (const char* name : kSecretNames) {
    if (!KeywordAt(s, n, pos, name, /*endCounts=*/false)) continue;
    int p = SkipBlanks(s, n, pos + KeywordLen(name));
    if (p < n && (s[p] == '=' || s[p] == ':')) {
      if (p + 1 >= n) return -1;
      p = SkipBlanks(s, n, p + 1);
    }
    RedactToken v = NextRedactToken(s, n, p);
    if (!v.found) return -1;
    out.AppendN(s + pos, v.start - pos);
    AppendMask(out, v);
    return v.end;
  }
  return -1;
}

// The end of the command that starts before pos: a line end or ';'.
int CommandEnd(const char* s, int n, int pos) {
  while (pos < n && s[pos] != '\n' && s[pos] != '\r' && s[pos] != ';') pos++;
  return pos;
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

// Masks one token and continues after it.
int MaskToken(const char* s, int pos, const RedactToken& t, ZString& out) {
  out.AppendN(s + pos, t.start - pos);
  AppendMask(out, t);
  return t.end;
}

// AUTH [user] password, wherever it stands (a later line, after a HELLO
// protover, inside MIGRATE, quoted in an error text). With two tokens the
// second is the password unless it is the next clause of the command, as in
// MIGRATE ... AUTH pw KEYS k.
int TryAuth(const char* s, int n, int pos, ZString& out) {
  if (!KeywordAt(s, n, pos, "auth")) return -1;
  int end = CommandEnd(s, n, pos);
  RedactToken t1 = NextRedactToken(s, end, pos + 4);
  if (!t1.found) return -1;
  RedactToken t2 = NextRedactToken(s, end, t1.end);
  static const char* const kNextClause[] = {"keys", "auth2", "setname", "copy", "replace"};
  bool secondIsPassword = t2.found;
  for (const char* w : kNextClause) {
    if (t2.found && TokenIs(s, t2, w)) secondIsPassword = false;
  }
  return MaskToken(s, pos, secondIsPassword ? t2 : t1, out);
}

// MIGRATE ... AUTH2 user password.
int TryAuth2(const char* s, int n, int pos, ZString& out) {
  if (!KeywordAt(s, n, pos, "auth2")) return -1;
  int end = CommandEnd(s, n, pos);
  RedactToken user = NextRedactToken(s, end, pos + 5);
  if (!user.found) return -1;
  RedactToken password = NextRedactToken(s, end, user.end);
  if (!password.found) return -1;
  return MaskToken(s, pos, password, out);
}

// ACL SETUSER name rule...: the rules >password, <password, #hash and !hash
// keep their first character and lose the rest, up to the end of the command.
int TryAclSetUser(const char* s, int n, int pos, ZString& out) {
  if (!KeywordAt(s, n, pos, "setuser")) return -1;
  const int end = CommandEnd(s, n, pos);
  int p = pos + 7;
  bool masked = false;
  ZString text;
  text.AppendN(s + pos, p - pos);
  for (;;) {
    RedactToken t = NextRedactToken(s, end, p);
    if (!t.found) break;
    const int first = t.quote ? t.start + 1 : t.start;
    text.AppendN(s + p, t.start - p);
    if (first < t.end && (s[first] == '>' || s[first] == '<' || s[first] == '#' || s[first] == '!')) {
      if (t.quote) text.AppendChar(t.quote);
      text.AppendChar(s[first]);
      text.AppendCStr("***");
      if (t.quote) text.AppendChar(t.quote);
      masked = true;
    } else {
      text.AppendN(s + t.start, t.end - t.start);
    }
    p = t.end;
  }
  if (!masked) return -1;
  out.Append(text);
  return p;
}

bool IsNameByte(unsigned char c) { return IsWordByte(c) || c == '-'; }

bool EndsWithNoCase(const char* s, int len, const char* suffix) {
  int k = KeywordLen(suffix);
  if (k > len) return false;
  for (int i = 0; i < k; i++) {
    if (Lower(s[len - k + i]) != suffix[i]) return false;
  }
  return true;
}

// A name ending in one of these is a secret's key: password=..., "pwd": "...",
// --db-password x, X-Api-Key: ..., client_secret=...
const char* const kSecretKeySuffixes[] = {"password", "passwd", "pwd",     "passphrase", "secret",
                                          "token",    "apikey", "api_key", "api-key"};

// key = value, key: value (JSON and YAML, the key quoted or not) and the shell
// forms --key=value and --key value.
int TryKeyValue(const char* s, int n, int pos, ZString& out) {
  if (!IsWordByte(static_cast<unsigned char>(s[pos]))) return -1;
  if (pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1]))) return -1;
  int e = pos;
  while (e < n && IsNameByte(static_cast<unsigned char>(s[e]))) e++;
  if (e == pos) return -1;
  bool secretKey = false;
  for (const char* suffix : kSecretKeySuffixes) {
    if (EndsWithNoCase(s + pos, e - pos, suffix)) secretKey = true;
  }
  // redis-cli's --pass, and pass=... in connection strings.
  if (e - pos == 4 && EndsWithNoCase(s + pos, 4, "pass")) secretKey = true;
  if (!secretKey) return -1;
  int p = e;
  const char before = pos > 0 ? s[pos - 1] : 0;
  if ((before == '"' || before == '\'') && p < n && s[p] == before) p++;  // a quoted key
  const bool option = pos >= 2 && s[pos - 1] == '-' && s[pos - 2] == '-';
  p = SkipBlanks(s, n, p);
  if (p < n && (s[p] == '=' || s[p] == ':')) {
    p = SkipBlanks(s, n, p + 1);
  } else if (!option || p == e) {
    return -1;
  }
  RedactToken v = NextRedactToken(s, n, p);
  if (!v.found) return -1;
  return MaskToken(s, pos, v, out);
}

// Authorization: [scheme] credentials, the header as written in a request,
// a curl option or a JSON map. The credentials run to the end of the line, or
// to the quote that opened the header text.
int TryAuthorization(const char* s, int n, int pos, ZString& out) {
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
  p = SkipBlanks(s, n, p + 1);
  if (!closer && p < n && (s[p] == '"' || s[p] == '\'')) closer = s[p++];
  int end = p;
  while (end < n && s[end] != '\n' && s[end] != '\r' && s[end] != closer) end++;
  // Keep a scheme word (Bearer, Basic, Digest, ...) when credentials follow it.
  int start = p;
  int w = p;
  while (w < end && IsWordByte(static_cast<unsigned char>(s[w]))) w++;
  if (w > p && w < end && IsBlank(s[w])) start = SkipBlanks(s, end, w);
  if (start >= end) return -1;
  out.AppendN(s + pos, start - pos);
  out.AppendCStr("***");
  return end;
}

// Bearer <token> anywhere.
int TryBearer(const char* s, int n, int pos, ZString& out) {
  if (!KeywordAt(s, n, pos, "bearer")) return -1;
  int p = pos + 6;
  if (p >= n || !IsBlank(s[p])) return -1;
  p = SkipBlanks(s, n, p);
  int e = p;
  while (e < n && !IsBlank(s[e]) && s[e] != '"' && s[e] != '\'' && s[e] != ',' && s[e] != ';') e++;
  if (e == p) return -1;
  out.AppendN(s + pos, p - pos);
  out.AppendCStr("***");
  return e;
}

// db.changeUserPassword(user, password): the second argument.
int TryChangeUserPassword(const char* s, int n, int pos, ZString& out) {
  if (!KeywordAt(s, n, pos, "changeuserpassword")) return -1;
  int p = SkipBlanks(s, n, pos + KeywordLen("changeuserpassword"));
  if (p >= n || s[p] != '(') return -1;
  RedactToken user = NextRedactToken(s, n, p + 1);
  if (!user.found) return -1;
  p = SkipBlanks(s, n, user.end);
  if (p >= n || s[p] != ',') return -1;
  RedactToken password = NextRedactToken(s, n, p + 1);
  if (!password.found) return -1;
  return MaskToken(s, pos, password, out);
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

// ClickHouse's object-storage table functions: s3(url, access_key_id,
// secret_access_key, ...) and the same after the cluster name of s3Cluster;
// gcs, oss and cosn take the same arguments. The key id and the secret are
// masked; a call whose second argument is a format name carries none.
int TryStorageFunction(const char* s, int n, int pos, ZString& out) {
  static const struct {
    const char* name;
    int urlArg;  // arguments before the URL
  } kFunctions[] = {{"s3", 0}, {"s3cluster", 1}, {"gcs", 0}, {"oss", 0}, {"cosn", 0}};
  for (const auto& f : kFunctions) {
    if (!KeywordAt(s, n, pos, f.name, /*endCounts=*/false)) continue;
    int p = SkipBlanks(s, n, pos + KeywordLen(f.name));
    if (p >= n || s[p] != '(') return -1;
    p++;
    RedactToken args[4];
    int count = 0;
    const int want = f.urlArg + 3;
    while (count < want) {
      RedactToken t = NextRedactToken(s, n, p);
      if (!t.found) break;
      args[count++] = t;
      p = SkipBlanks(s, n, t.end);
      if (p >= n || s[p] != ',') break;
      p++;
    }
    if (count < want) return -1;
    const RedactToken& key = args[f.urlArg + 1];
    const RedactToken& secret = args[f.urlArg + 2];
    if (!key.quote || !secret.quote || TokenIsFormat(s, key)) return -1;
    out.AppendN(s + pos, key.start - pos);
    AppendMask(out, key);
    out.AppendN(s + key.end, secret.start - key.end);
    AppendMask(out, secret);
    return secret.end;
  }
  return -1;
}

// The rules, tried in this order at every position; the first that applies
// writes its output and says where to go on.
struct RedactRule {
  const char* name;
  int (*apply)(const char* s, int n, int pos, ZString& out);
};

const RedactRule kRules[] = {
    {"credentials in a URL", TryUrl},
    {"object-storage table function", TryStorageFunction},
    {"Authorization header", TryAuthorization},
    {"key = value", TryKeyValue},
    {"AUTH2 user password", TryAuth2},
    {"AUTH [user] password", TryAuth},
    {"ACL SETUSER rules", TryAclSetUser},
    {"IDENTIFIED BY", TryIdentified},
    {"PASSWORD value", TryPassword},
    {"secret setting names", TrySecretName},
    {"Bearer token", TryBearer},
    {"changeUserPassword", TryChangeUserPassword},
};

}  // namespace

RedactToken NextRedactToken(const char* s, int end, int pos) {
  RedactToken t;
  pos = SkipBlanks(s, end, pos);
  if (pos >= end) return t;
  char c = s[pos];
  if (c == '\'' || c == '"') {
    int i = pos + 1;
    while (i < end) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == c) {
        if (i + 1 < end && s[i + 1] == c) {  // doubled quote stands for itself
          i += 2;
          continue;
        }
        i++;
        break;
      }
      i++;
    }
    if (i > end) i = end;
    t.found = true;
    t.start = pos;
    t.end = i;
    t.quote = c;
    return t;
  }
  int i = pos;
  while (i < end && !IsBlank(s[i]) && s[i] != ')' && s[i] != ',' && s[i] != ';' && s[i] != '}' && s[i] != ']' &&
         s[i] != '&') {
    i++;
  }
  if (i == pos) return t;
  t.found = true;
  t.start = pos;
  t.end = i;
  return t;
}

ZString RedactStatement(const ZString& statement) {
  const char* s = statement.Data();
  const int n = statement.Length();
  if (n == 0) return statement;
  ZString out;
  int pos = 0;
  while (pos < n) {
    int next = -1;
    for (const RedactRule& rule : kRules) {
      next = rule.apply(s, n, pos, out);
      if (next >= 0) break;
    }
    if (next > pos) {
      pos = next;
      continue;
    }
    out.AppendChar(s[pos]);
    pos++;
  }
  return out;
}

ZString MaskSecretText(const ZString& text, const ZString& secret) {
  const int n = text.Length();
  const int k = secret.Length();
  if (k == 0 || n < k) return text;
  const char* s = text.Data();
  const char* w = secret.Data();
  // Knuth-Morris-Pratt: a linear pass whatever the texts (a long secret of
  // one repeated byte against a server's long error text of the same byte
  // would make the plain search quadratic). border[i]: the length of the
  // longest proper border of w[0..i].
  int* border = new int[k];
  border[0] = 0;
  for (int i = 1, len = 0; i < k; i++) {
    while (len > 0 && w[i] != w[len]) len = border[len - 1];
    if (w[i] == w[len]) len++;
    border[i] = len;
  }
  ZString out;
  int copied = 0;  // text before this is in out
  for (int i = 0, matched = 0; i < n; i++) {
    while (matched > 0 && s[i] != w[matched]) matched = border[matched - 1];
    if (s[i] == w[matched]) matched++;
    if (matched == k) {
      const int start = i - k + 1;
      out.AppendN(s + copied, start - copied);
      out.AppendCStr("***");
      copied = i + 1;
      matched = 0;  // occurrences do not overlap: the next starts after this one
    }
  }
  out.AppendN(s + copied, n - copied);
  delete[] border;
  return out;
}

ZString RedactStoredText(const ZString& text, const ZString& secret) {
  return RedactStatement(MaskSecretText(text, secret));
}

bool HoldsCredentials(const ZString& text) {
  ZString redacted = RedactStatement(text);
  const bool differs = !StringEquals(redacted, text);
  redacted.Wipe();
  return differs;
}
