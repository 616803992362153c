#include "TKDB/Store/Redact.h"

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
  while (i < end && !IsBlank(s[i]) && s[i] != ')' && s[i] != ',' && s[i] != ';') i++;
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
  // Command form: AUTH [user] password, up to the end of that command.
  int p = SkipBlanks(s, n, 0);
  if (KeywordAt(s, n, p, "auth")) {
    int cmdEnd = p;
    while (cmdEnd < n && s[cmdEnd] != '\n' && s[cmdEnd] != '\r' && s[cmdEnd] != ';') cmdEnd++;
    RedactToken t1 = NextRedactToken(s, cmdEnd, p + 4);
    if (t1.found) {
      RedactToken t2 = NextRedactToken(s, cmdEnd, t1.end);
      const RedactToken& last = t2.found ? t2 : t1;
      out.AppendN(s, last.start);
      AppendMask(out, last);
      out.AppendN(s + cmdEnd, n - cmdEnd);
      return out;
    }
  }

  int pos = 0;
  while (pos < n) {
    int next = TryUrl(s, n, pos, out);
    if (next < 0) next = TryIdentified(s, n, pos, out);
    if (next < 0) next = TryPassword(s, n, pos, out);
    if (next < 0) next = TrySecretName(s, n, pos, out);
    if (next >= 0) {
      pos = next;
      continue;
    }
    out.AppendChar(s[pos]);
    pos++;
  }
  return out;
}
