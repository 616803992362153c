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

// A value a rule masks later, when the scan reaches it: the argument rules
// name it while the bytes before it still pass through the other rules (a
// URL among the arguments is masked on its own).
struct PendingMask {
  int start;
  int end;
  char quote;
};

// The text being built, the values masked so far and the spans still to mask.
struct Output {
  ZString text;
  RedactedValues* found = nullptr;
  static constexpr int kMaxPending = 8;
  PendingMask pending[kMaxPending];
  int pendingCount = 0;
};

// Records a masked value as written and, for a quoted one, as the server
// would read it (doubled quotes and backslash escapes undone).
void RecordValue(Output& out, const char* s, int start, int end, char quote) {
  if (!out.found || end <= start) return;
  out.found->Add(s + start, end - start);
  if (!quote) return;
  ZString plain;
  for (int i = start; i < end; i++) {
    if (s[i] == '\\' && i + 1 < end) i++;
    else if (s[i] == quote && i + 1 < end && s[i + 1] == quote) i++;
    plain.AppendChar(s[i]);
  }
  out.found->Add(plain);
  plain.Wipe();
}

// Appends "***" in place of s[start, end) and records what it hid.
void MaskSpan(Output& out, const char* s, int start, int end) {
  out.text.AppendCStr("***");
  RecordValue(out, s, start, end, 0);
}

// Appends the mask of a value token: "***" for a bare value, the same quote
// around "***" for a quoted one (closed even when the text had no closing quote).
void AppendMask(Output& out, const char* s, const RedactToken& t) {
  if (!t.quote) {
    MaskSpan(out, s, t.start, t.end);
    return;
  }
  const bool closed = t.end - t.start >= 2 && s[t.end - 1] == t.quote;
  out.text.AppendChar(t.quote);
  out.text.AppendCStr("***");
  out.text.AppendChar(t.quote);
  RecordValue(out, s, t.start + 1, closed ? t.end - 1 : t.end, t.quote);
}

// Copies s[pos, t.start), masks the token and continues after it.
int MaskToken(const char* s, int pos, const RedactToken& t, Output& out) {
  out.text.AppendN(s + pos, t.start - pos);
  AppendMask(out, s, t);
  return t.end;
}

// Names the token as a value to mask when the scan reaches it.
void MaskLater(Output& out, const RedactToken& t) {
  if (out.pendingCount == Output::kMaxPending) return;
  out.pending[out.pendingCount++] = {t.start, t.end, t.quote};
}

// After a masked value: MySQL's REPLACE 'current password' clause masked too.
int MaskReplaceClause(const char* s, int n, int pos, Output& out) {
  int p = SkipBlanks(s, n, pos);
  if (!KeywordAt(s, n, p, "replace")) return pos;
  RedactToken old = NextRedactToken(s, n, p + KeywordLen("replace"));
  if (!old.found) return pos;
  return MaskToken(s, pos, old, out);
}

bool PlausibleHostByte(char c) {
  return IsWordByte(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' ||
         c == '%';
}

// Credentials in a URL: "://" then user:password@host. The password may hold
// any byte but a blank or a quote ('/' and '@' included), so the password
// runs to the last '@' that a host name follows. A host:port before the
// first '/' is not a password.
int TryUrl(const char* s, int n, int pos, Output& out) {
  // "://" with at least one byte after it.
  if (pos + 3 >= n || s[pos] != ':' || s[pos + 1] != '/' || s[pos + 2] != '/') return -1;
  const int a = pos + 3;
  int e = a;
  while (e < n && !IsBlank(s[e]) && s[e] != '"' && s[e] != '\'' && s[e] != '`') e++;
  int colon = -1;
  for (int i = a; i < e && s[i] != '/' && s[i] != '@'; i++) {
    if (s[i] == ':') {
      colon = i;
      break;
    }
  }
  if (colon < 0) return -1;  // an empty user is fine (redis://:password@host)
  int slash = colon + 1;
  while (slash < e && s[slash] != '/') slash++;
  // host:port/path@...: digits up to the first '/' are a port.
  bool port = slash > colon + 1 && slash - colon - 1 <= 5;
  for (int i = colon + 1; i < slash && port; i++) port = s[i] >= '0' && s[i] <= '9';
  const int last = port ? slash : e;
  int at = -1;
  for (int i = last - 1; i > colon; i--) {
    if (s[i] != '@') continue;
    if (i + 1 < e && PlausibleHostByte(s[i + 1])) {
      at = i;
      break;
    }
  }
  if (at < 0) return -1;
  out.text.AppendN(s + pos, colon + 1 - pos);
  MaskSpan(out, s, colon + 1, at);
  return at;
}

// IDENTIFIED [WITH plugin] BY [PASSWORD] value [REPLACE value]
int TryIdentified(const char* s, int n, int pos, Output& out) {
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
  return MaskReplaceClause(s, n, MaskToken(s, pos, v, out), out);
}

// PASSWORD [FOR user [@ host]] (= | ( | TO) value [REPLACE value], and
// PASSWORD FROM old TO new; policy clauses excluded.
int TryPassword(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "password")) return -1;
  // "password" between quotes is a name (a JSON key, a column), not the clause.
  const int after = pos + KeywordLen("password");
  if (pos > 0 && (s[pos - 1] == '"' || s[pos - 1] == '\'' || s[pos - 1] == '`') && after < n && s[after] == s[pos - 1]) {
    return -1;
  }
  int p = SkipBlanks(s, n, after);
  if (KeywordAt(s, n, p, "from")) {
    RedactToken old = NextRedactToken(s, n, p + 4);
    if (!old.found) return -1;
    const int next = MaskToken(s, pos, old, out);
    p = SkipBlanks(s, n, next);
    if (!KeywordAt(s, n, p, "to")) return next;
    RedactToken fresh = NextRedactToken(s, n, p + 2);
    return fresh.found ? MaskToken(s, next, fresh, out) : next;
  }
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
  return MaskReplaceClause(s, n, MaskToken(s, pos, v, out), out);
}

const char* const kSecretNames[] = {
    "requirepass", "masterauth", "aws_secret_access_key", "secret_access_key",
    "secret_key",  "api_key",    "access_token",          "auth_token",
};

int TrySecretName(const char* s, int n, int pos, Output& out) {
  for (const char* name : kSecretNames) {
    if (!KeywordAt(s, n, pos, name, /*endCounts=*/false)) continue;
    int p = SkipBlanks(s, n, pos + KeywordLen(name));
    if (p < n && (s[p] == '=' || s[p] == ':')) {
      if (p + 1 >= n) return -1;
      p = SkipBlanks(s, n, p + 1);
    }
    RedactToken v = NextRedactToken(s, n, p);
    if (!v.found) return -1;
    return MaskToken(s, pos, v, out);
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

// AUTH [user] password, wherever it stands (a later line, after a HELLO
// protover, inside MIGRATE, quoted in an error text). With two tokens the
// second is the password unless it is the next clause of the command, as in
// MIGRATE ... AUTH pw KEYS k. auth( is a call (below), not the command.
int TryAuth(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "auth")) return -1;
  const int p = SkipBlanks(s, n, pos + 4);
  if (p < n && s[p] == '(') return -1;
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

// MongoDB's db.auth('user', 'password'): the second argument. The object
// form db.auth({user: ..., pwd: ...}) is the key = value rule's.
int TryAuthCall(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "auth")) return -1;
  int p = SkipBlanks(s, n, pos + 4);
  if (p >= n || s[p] != '(') return -1;
  RedactToken user = NextRedactToken(s, n, p + 1);
  if (!user.found || !user.quote) return -1;
  p = SkipBlanks(s, n, user.end);
  if (p >= n || s[p] != ',') return -1;
  RedactToken password = NextRedactToken(s, n, p + 1);
  if (!password.found) return -1;
  return MaskToken(s, pos, password, out);
}

// MIGRATE ... AUTH2 user password.
int TryAuth2(const char* s, int n, int pos, Output& out) {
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
int TryAclSetUser(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "setuser")) return -1;
  const int end = CommandEnd(s, n, pos);
  int p = pos + 7;
  bool masked = false;
  Output text;
  text.found = out.found;
  text.text.AppendN(s + pos, p - pos);
  for (;;) {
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

bool EndsWithNoCase(const char* s, int len, const char* suffix) {
  int k = KeywordLen(suffix);
  if (k > len) return false;
  for (int i = 0; i < k; i++) {
    if (Lower(s[len - k + i]) != suffix[i]) return false;
  }
  return true;
}

// A name ending in one of these is a secret's key: password=..., "pwd": "...",
// --db-password x, X-Api-Key: ..., client_secret=..., AccountKey=...,
// SharedAccessSignature=..., X-Amz-Signature=...
const char* const kSecretKeySuffixes[] = {"password", "passwd",     "pwd",     "passphrase", "secret",
                                          "token",    "apikey",     "api_key", "api-key",    "accountkey",
                                          "signature"};
// A name that is exactly one of these: redis-cli's --pass, pass=, pw= and
// a SAS URL's sig=.
const char* const kSecretKeyNames[] = {"pass", "pw", "sig"};

// key = value, key: value (JSON and YAML, the key quoted or not) and the shell
// forms --key=value and --key value.
int TryKeyValue(const char* s, int n, int pos, Output& out) {
  if (!IsWordByte(static_cast<unsigned char>(s[pos]))) return -1;
  if (pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1]))) return -1;
  int e = pos;
  while (e < n && IsNameByte(static_cast<unsigned char>(s[e]))) e++;
  if (e == pos) return -1;
  bool secretKey = false;
  for (const char* suffix : kSecretKeySuffixes) {
    if (EndsWithNoCase(s + pos, e - pos, suffix)) secretKey = true;
  }
  for (const char* name : kSecretKeyNames) {
    if (e - pos == KeywordLen(name) && EndsWithNoCase(s + pos, e - pos, name)) secretKey = true;
  }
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
  return MaskReplaceClause(s, n, MaskToken(s, pos, v, out), out);  // SET PASSWORD = 'new' REPLACE 'old'
}

// In "user:password" (quoted or not) the password after the first ':'.
int MaskAfterColon(const char* s, int pos, const RedactToken& t, Output& out) {
  const int first = t.quote ? t.start + 1 : t.start;
  const int last = (t.quote && t.end - 1 > first && s[t.end - 1] == t.quote) ? t.end - 1 : t.end;
  int colon = first;
  while (colon < last && s[colon] != ':') colon++;
  if (colon + 1 >= last || colon == first) return -1;
  out.text.AppendN(s + pos, colon + 1 - pos);
  MaskSpan(out, s, colon + 1, last);
  out.text.AppendN(s + last, t.end - last);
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
  return MaskAfterColon(s, pos, t, out);
}

// etcd's user add name:password.
int TryUserAdd(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "user")) return -1;
  int p = SkipBlanks(s, n, pos + 4);
  if (p == pos + 4 || !KeywordAt(s, n, p, "add")) return -1;
  RedactToken t = NextRedactToken(s, CommandEnd(s, n, p), p + 3);
  if (!t.found) return -1;
  return MaskAfterColon(s, pos, t, out);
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
  out.text.AppendN(s + pos, start - pos);
  MaskSpan(out, s, start, end);
  return end;
}

// Bearer <token> anywhere.
int TryBearer(const char* s, int n, int pos, Output& out) {
  if (!KeywordAt(s, n, pos, "bearer")) return -1;
  int p = pos + 6;
  if (p >= n || !IsBlank(s[p])) return -1;
  p = SkipBlanks(s, n, p);
  int e = p;
  while (e < n && !IsBlank(s[e]) && s[e] != '"' && s[e] != '\'' && s[e] != ',' && s[e] != ';') e++;
  if (e == p) return -1;
  out.text.AppendN(s + pos, p - pos);
  MaskSpan(out, s, p, e);
  return e;
}

// db.changeUserPassword(user, password): the second argument.
int TryChangeUserPassword(const char* s, int n, int pos, Output& out) {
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

// The arguments of a call whose name stands at pos: up to max tokens
// separated by commas after "name(". The count read.
int ReadCallArguments(const char* s, int n, int pos, const char* name, RedactToken* args, int max) {
  if (!KeywordAt(s, n, pos, name, /*endCounts=*/false)) return 0;
  int p = SkipBlanks(s, n, pos + KeywordLen(name));
  if (p >= n || s[p] != '(') return 0;
  p++;
  int count = 0;
  while (count < max) {
    RedactToken t = NextRedactToken(s, n, p);
    if (!t.found) break;
    args[count++] = t;
    p = SkipBlanks(s, n, t.end);
    if (p >= n || s[p] != ',') break;
    p++;
  }
  return count;
}

// ClickHouse's object-storage table functions: s3(url, access_key_id,
// secret_access_key, ...) and the same after the cluster name of s3Cluster;
// gcs, oss and cosn take the same arguments. The key id and the secret are
// masked; a call whose second argument is a format name carries none.
int TryStorageFunction(const char* s, int n, int pos, Output& out) {
  static const struct {
    const char* name;
    int urlArg;  // arguments before the URL
  } kFunctions[] = {{"s3", 0}, {"s3cluster", 1}, {"gcs", 0}, {"oss", 0}, {"cosn", 0}};
  for (const auto& f : kFunctions) {
    RedactToken args[4];
    const int want = f.urlArg + 3;
    if (ReadCallArguments(s, n, pos, f.name, args, want) < want) continue;
    const RedactToken& key = args[f.urlArg + 1];
    const RedactToken& secret = args[f.urlArg + 2];
    if (!key.quote || !secret.quote || TokenIsFormat(s, key)) return -1;
    out.text.AppendN(s + pos, key.start - pos);
    AppendMask(out, s, key);
    out.text.AppendN(s + key.end, secret.start - key.end);
    AppendMask(out, s, secret);
    return secret.end;
  }
  return -1;
}

// ClickHouse's table functions and engines that take a user and a password
// as plain arguments: remote and remoteSecure (addresses, db, table, user,
// password, or addresses, 'db.table', user, password), mysql, postgresql and
// mongodb (host, db, table, user, password, ...), azureBlobStorage (url,
// container, path, account name, account key, ...). The quoted password is
// masked when the scan reaches it; the arguments before it still pass
// through every other rule.
int TryCredentialArguments(const char* s, int n, int pos, Output& out) {
  static const struct {
    const char* name;
    int passwordArg;
  } kFunctions[] = {{"remote", 4}, {"remotesecure", 4}, {"mysql", 4}, {"postgresql", 4}, {"mongodb", 4},
                    {"azureblobstorage", 4}};
  for (const auto& f : kFunctions) {
    RedactToken args[6];
    const int count = ReadCallArguments(s, n, pos, f.name, args, 6);
    if (count == 0) continue;
    int index = f.passwordArg;
    if (f.name[0] == 'r' && count >= 2) {
      // remote('addr', 'db.table', user, password): one argument fewer.
      bool dotted = false;
      for (int i = args[1].start; i < args[1].end; i++) dotted = dotted || s[i] == '.';
      if (dotted) index = 3;
    }
    if (count > index && args[index].quote) MaskLater(out, args[index]);
    return -1;
  }
  return -1;
}

// The rules, tried in this order at every position; the first that applies
// writes its output and says where to go on. This table is the one list of
// the forms the redaction knows.
struct RedactRule {
  const char* form;  // what it masks, as it is written
  int (*apply)(const char* s, int n, int pos, Output& out);
};

const RedactRule kRules[] = {
    {"scheme://user:PASSWORD@host (the password may hold '/' and '@')", TryUrl},
    {"s3/s3Cluster/gcs/oss/cosn(url, 'KEY', 'SECRET', ...)", TryStorageFunction},
    {"remote/remoteSecure/mysql/postgresql/mongodb/azureBlobStorage(..., 'user', 'PASSWORD')",
     TryCredentialArguments},
    {"Authorization: [scheme] CREDENTIALS", TryAuthorization},
    {"password=, pwd:, pw=, --db-password, X-Api-Key:, AccountKey=, SharedAccessSignature=, sig=, ... VALUE",
     TryKeyValue},
    {"curl -u / --user user:PASSWORD", TryUserOption},
    {"etcd user add name:PASSWORD", TryUserAdd},
    {"MIGRATE ... AUTH2 user PASSWORD", TryAuth2},
    {"db.auth('user', 'PASSWORD')", TryAuthCall},
    {"AUTH [user] PASSWORD", TryAuth},
    {"ACL SETUSER ... >PASSWORD <PASSWORD #HASH !HASH", TryAclSetUser},
    {"IDENTIFIED [WITH plugin] BY [PASSWORD] 'PASSWORD' [REPLACE 'OLD']", TryIdentified},
    {"PASSWORD [FOR u@h] (=|(|TO) 'PASSWORD' [REPLACE 'OLD']; PASSWORD FROM 'OLD' TO 'NEW'", TryPassword},
    {"requirepass, masterauth, *_secret_access_key, secret_key, api_key, access_token, auth_token VALUE",
     TrySecretName},
    {"Bearer TOKEN", TryBearer},
    {"db.changeUserPassword('user', 'PASSWORD')", TryChangeUserPassword},
};

// A value an argument rule named for masking starts here: masks it.
int ApplyPending(const char* s, int pos, Output& out) {
  for (int i = 0; i < out.pendingCount; i++) {
    if (out.pending[i].start != pos) continue;
    RedactToken t;
    t.found = true;
    t.start = out.pending[i].start;
    t.end = out.pending[i].end;
    t.quote = out.pending[i].quote;
    out.pending[i] = out.pending[--out.pendingCount];
    AppendMask(out, s, t);
    return t.end;
  }
  return -1;
}

// Forgets spans the scan has passed (a rule consumed their start).
void DropPassedPending(int pos, Output& out) {
  for (int i = 0; i < out.pendingCount;) {
    if (out.pending[i].start < pos) out.pending[i] = out.pending[--out.pendingCount];
    else i++;
  }
}

// Case-insensitive search state for one secret (Knuth-Morris-Pratt: linear
// whatever the texts; a long secret of one repeated byte against a long
// error text of the same byte would make the plain search quadratic).
ZString MaskAll(const ZString& text, const char* w, int k) {
  const int n = text.Length();
  if (k == 0 || n < k) return text;
  const char* s = text.Data();
  // border[i]: the length of the longest proper border of w[0..i].
  int* border = new int[k];
  border[0] = 0;
  for (int i = 1, len = 0; i < k; i++) {
    while (len > 0 && Lower(w[i]) != Lower(w[len])) len = border[len - 1];
    if (Lower(w[i]) == Lower(w[len])) len++;
    border[i] = len;
  }
  ZString out;
  int copied = 0;  // text before this is in out
  for (int i = 0, matched = 0; i < n; i++) {
    while (matched > 0 && Lower(s[i]) != Lower(w[matched])) matched = border[matched - 1];
    if (Lower(s[i]) == Lower(w[matched])) matched++;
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

}  // namespace

void RedactedValues::Add(const char* text, int length) {
  if (length <= 0 || count_ == kMaxValues) return;
  for (int i = 0; i < count_; i++) {
    if (values_[i].Length() != length) continue;
    int k = 0;
    while (k < length && values_[i].Data()[k] == text[k]) k++;
    if (k == length) return;
  }
  values_[count_++] = ZString(text, length);
}

void RedactedValues::Clear() {
  for (int i = 0; i < count_; i++) {
    values_[i].Wipe();
    values_[i] = ZString();
  }
  count_ = 0;
}

ZString RedactedValues::MaskIn(const ZString& text) const {
  // Longest first: a value that holds a shorter one is masked whole.
  int order[kMaxValues];
  for (int i = 0; i < count_; i++) order[i] = i;
  for (int i = 1; i < count_; i++) {
    for (int j = i; j > 0 && values_[order[j]].Length() > values_[order[j - 1]].Length(); j--) {
      const int t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  }
  ZString out = text;
  for (int i = 0; i < count_; i++) out = MaskAll(out, values_[order[i]].Data(), values_[order[i]].Length());
  return out;
}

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

ZString RedactStatement(const ZString& statement, RedactedValues* found) {
  const char* s = statement.Data();
  const int n = statement.Length();
  if (n == 0) return statement;
  Output out;
  out.found = found;
  int pos = 0;
  while (pos < n) {
    int next = ApplyPending(s, pos, out);
    for (int r = 0; next < 0 && r < static_cast<int>(sizeof kRules / sizeof kRules[0]); r++) {
      next = kRules[r].apply(s, n, pos, out);
    }
    if (next > pos) {
      pos = next;
      DropPassedPending(pos, out);
      continue;
    }
    out.text.AppendChar(s[pos]);
    pos++;
  }
  return out.text;
}

void CollectRedactedValues(const ZString& text, RedactedValues* found) {
  ZString redacted = RedactStatement(text, found);
  redacted.Wipe();
}

ZString MaskSecretText(const ZString& text, const ZString& secret) {
  return MaskAll(text, secret.Data(), secret.Length());
}

ZString RedactStoredText(const ZString& text, const ZString& secret, const RedactedValues* statementValues) {
  ZString masked = MaskSecretText(text, secret);
  if (statementValues) masked = statementValues->MaskIn(masked);
  return RedactStatement(masked);
}

namespace {

// user:password@host written without a scheme: no blank, a user free of
// '/' and '@' before the first ':', and a host after the last '@'.
bool IsBareUserInfo(const ZString& text) {
  ZString t = text;
  t.Trim();
  const char* s = t.Data();
  const int n = t.Length();
  int colon = -1, at = -1;
  for (int i = 0; i < n; i++) {
    if (IsBlank(s[i])) return false;
    if (s[i] == ':' && colon < 0) colon = i;
    if (s[i] == '@') at = i;
  }
  if (colon <= 0 || at < colon + 2 || at == n - 1) return false;
  for (int i = 0; i < colon; i++) {
    if (s[i] == '/' || s[i] == '@') return false;
  }
  return true;
}

}  // namespace

bool HoldsCredentials(const ZString& text, bool hostField) {
  if (hostField && IsBareUserInfo(text)) return true;
  ZString redacted = RedactStatement(text);
  const bool differs = !StringEquals(redacted, text);
  redacted.Wipe();
  return differs;
}
