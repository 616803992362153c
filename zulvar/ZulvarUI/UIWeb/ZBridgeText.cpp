#include "ZulvarUI/UIWeb/ZBridgeText.h"

#include "ZClasses/Core/ZUtf.h"

namespace zulvar {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool StartsWithNoCase(const char* s, const char* prefix) {
  for (; *prefix; s++, prefix++) {
    if (!*s || LowerAscii(*s) != LowerAscii(*prefix)) return false;
  }
  return true;
}

// Both lengths must agree: for "local" with n = 5 against "localhost", word[5] is 'h' and the last
// check returns false.
bool EqualsNoCase(const char* s, int n, const char* word) {
  int i = 0;
  for (; i < n; i++) {
    if (!word[i] || LowerAscii(s[i]) != LowerAscii(word[i])) return false;
  }
  return word[i] == 0;
}

void AppendUtf8(ZString& out, uint32_t cp) {
  char b[6];
  out.AppendN(b, EncodeUtf8(cp, b));
}

}  // namespace

bool FindTopLevelJsonKey(const char* json, const char* key, int* afterColon) {
  if (!json || !key) return false;
  const int keyLen = ZStrLen(key);
  // Sees only bytes outside strings, so a brace or comma in a value cannot shift the depth. In
  // {"a":"id","id":7} the first "id" follows a colon, where keyExpected is false, and is passed
  // over.
  ZJsonTopLevelWalk walk;
  for (int i = 0; json[i]; i++) {
    char c = json[i];
    if (c == '"') {
      int start = i + 1;
      int j = start;
      while (json[j] && json[j] != '"') {
        // An escaped quote does not end the string; the look at json[j + 1] keeps a trailing
        // backslash from carrying j past the terminator.
        if (json[j] == '\\' && json[j + 1]) j++;
        j++;
      }
      // j is at the closing quote or the terminator.
      if (walk.depth == 1 && walk.keyExpected && json[j] == '"' && j - start == keyLen) {
        bool same = true;
        for (int k = 0; k < keyLen; k++) {
          if (json[start + k] != key[k]) { same = false; break; }
        }
        if (same) {
          int k = j + 1;
          while (IsJsonSpace(json[k])) k++;
          if (json[k] == ':') {
            if (afterColon) *afterColon = k + 1;
            return true;
          }
        }
      }
      if (!json[j]) return false;
      i = j;
      continue;
    }
    walk.Step(c);
  }
  return false;
}

// Stops at the first byte that is no hex digit, the terminator included, so a short string is not
// read past its end. "00e9" gives 14 * 16 + 9 = 233.
int ParseHex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

ZString GetTopLevelJsonString(const char* json, const char* key) {
  ZString out;
  int pos = 0;
  if (!FindTopLevelJsonKey(json, key, &pos)) return out;
  while (IsJsonSpace(json[pos])) pos++;
  if (json[pos] != '"') return out;
  out = "";
  const char* p = json + pos + 1;
  while (*p && *p != '"') {
    if (*p != '\\') {
      out.AppendChar(*p++);
      continue;
    }
    // Escape sequence.
    char e = p[1];
    if (!e) {  // a backslash at the very end stays
      out.AppendChar('\\');
      p++;
      break;
    }
    p += 2;
    switch (e) {
      case 'b': out.AppendChar('\b'); break;
      case 'f': out.AppendChar('\f'); break;
      case 'n': out.AppendChar('\n'); break;
      case 'r': out.AppendChar('\r'); break;
      case 't': out.AppendChar('\t'); break;
      case 'u': {
        int hi = ParseHex4(p);
        if (hi < 0) {  // not four hex digits: the letter u, go on after it
          out.AppendChar('u');
          break;
        }
        p += 4;
        uint32_t cp = static_cast<uint32_t>(hi);
        if (hi >= 0xD800 && hi <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
          int lo = ParseHex4(p + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<uint32_t>(hi - 0xD800) << 10) | static_cast<uint32_t>(lo - 0xDC00));
            p += 6;
          }
        }
        if (cp != 0) AppendUtf8(out, cp);  // the escape of code point 0 adds nothing
        break;
      }
      default: out.AppendChar(e); break;  // quote, backslash, slash and any other
    }
  }
  return out;
}

bool IsTrustedUrl(const char* url) {
  if (!url || !*url) return true;
  static const char* const kLocalSchemes[] = {"about:blank", "file:", "app:", "tarvik:", "zulvar:"};
  for (const char* s : kLocalSchemes) {
    if (StartsWithNoCase(url, s)) return true;
  }
  const char* a;
  if (StartsWithNoCase(url, "http://")) a = url + 7;
  else if (StartsWithNoCase(url, "https://")) a = url + 8;
  else return false;

  int n = 0;
  while (a[n] && a[n] != '/' && a[n] != '?' && a[n] != '#') n++;
  if (n == 0) return false;
  for (int i = 0; i < n; i++) {
    // Text before an '@' is user info, not the host, and browsers read a backslash in an http URL
    // as a slash; either could make the real host differ from the one compared below.
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (c == '@' || c == '\\' || c == 0x7F || c < 0x21) return false;
  }
  int hostEnd;
  // An IPv6 literal has colons of its own, so its end is the bracket, which stays part of the
  // compared host.
  if (a[0] == '[') {
    hostEnd = -1;
    for (int i = 0; i < n; i++) {
      if (a[i] == ']') { hostEnd = i + 1; break; }
    }
    if (hostEnd < 0) return false;
  } else {
    hostEnd = 0;
    while (hostEnd < n && a[hostEnd] != ':') hostEnd++;
  }
  if (!EqualsNoCase(a, hostEnd, "127.0.0.1") && !EqualsNoCase(a, hostEnd, "localhost") &&
      !EqualsNoCase(a, hostEnd, "[::1]")) {
    return false;
  }
  if (hostEnd == n) return true;
  if (a[hostEnd] != ':') return false;  // anything between ']' and the colon
  int digits = n - hostEnd - 1;
  // Five digits at most keep port within 99999, far from overflow, before the range check.
  // "localhost:8080" has n = 14 and hostEnd = 9, hence 4 digits.
  if (digits < 1 || digits > 5) return false;
  int port = 0;
  for (int i = hostEnd + 1; i < n; i++) {
    if (a[i] < '0' || a[i] > '9') return false;
    port = port * 10 + (a[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace zulvar
