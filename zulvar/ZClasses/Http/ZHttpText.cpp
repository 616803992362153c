#include "ZClasses/Http/ZHttpText.h"

#include "ZClasses/Net/ZHostName.h"
#include "ZClasses/Http/ZUri.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

constexpr uint32_t kMaxPort = 65535;

bool IsTokenChar(char c) {
  if (IsAsciiDigit(c) || IsAsciiAlpha(static_cast<unsigned char>(c))) return true;
  // strchr also finds the terminating NUL, so without the c != 0 test a zero byte would count as a
  // token character.
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsAuthorityEnd(char c) { return c == 0 || c == '/' || c == '?' || c == '#'; }

}  // namespace

// *target and *portGiven are cleared at once, but *host and *port are written after the last
// check, so a false return leaves those two as the caller had them. "[::1]:8443/x?q#f" gives host
// "::1", port 8443 and target "/x?q".
bool SplitHttpAuthority(const char* text, ZString* host, bool* portGiven, uint16_t* port, ZString* target) {
  if (target) *target = ZString();
  if (portGiven) *portGiven = false;
  if (text == nullptr || host == nullptr || port == nullptr) return false;
  int end = 0;
  while (!IsAuthorityEnd(text[end])) {
    if (text[end] == '@') return false;
    end++;
  }
  int hostBegin = 0;
  int hostEnd = 0;
  int after = 0;  // first byte after the host (':' or the authority's end)
  if (text[0] == '[') {
    hostBegin = 1;
    hostEnd = 1;
    while (hostEnd < end && text[hostEnd] != ']') hostEnd++;
    if (hostEnd >= end) return false;
    after = hostEnd + 1;
    if (after != end && text[after] != ':') return false;
  } else {
    hostEnd = 0;
    while (hostEnd < end && text[hostEnd] != ':') hostEnd++;
    after = hostEnd;
  }
  int hostLength = hostEnd - hostBegin;
  if (hostLength <= 0 || hostLength > kMaxHttpHostLength) return false;
  ZString name(text + hostBegin, hostLength);
  for (int i = 0; i < hostLength; i++) {
    // One byte of 0x80 or above sends the whole name through HostToAscii, once; an empty result is
    // a refusal.
    if (static_cast<unsigned char>(name.At(i)) >= 0x80) {
      name = HostToAscii(name);
      if (name.IsEmpty()) return false;
      break;
    }
  }
  if (after < end) {
    // after points at ':'; only digits may follow, up to the authority's end.
    int i = after + 1;
    if (i == end) return false;
    uint32_t value = 0;
    for (; i < end; i++) {
      if (!IsAsciiDigit(text[i])) return false;
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
      // Checked at each digit: value is at most 65535 before the next one, so it reaches at most
      // 655359 and uint32_t cannot wrap, however many digits follow.
      if (value > kMaxPort) return false;
    }
    if (value == 0) return false;
    *port = static_cast<uint16_t>(value);
    if (portGiven) *portGiven = true;
  }
  host->Swap(name);
  if (target) {
    ZString t;
    // "a.example?x=1" has no path, so its target becomes "/?x=1".
    if (text[end] != '/') t.AppendChar('/');
    int stop = end;
    while (text[stop] != 0 && text[stop] != '#') stop++;
    t.AppendN(text + end, stop - end);
    target->Swap(t);
  }
  return true;
}

ZString ResolveRedirectTarget(const char* base, const char* location) {
  if (base == nullptr || location == nullptr) return ZString();
  ZString resolved = ResolveUriReference(base, location);
  ZUriParts parts;
  if (!ZUriParts::Split(resolved.Data(), &parts)) return ZString();
  if (parts.scheme.CompareNoCase("https") != 0 && parts.scheme.CompareNoCase("http") != 0) return ZString();
  parts.scheme.MakeLower();
  if (!parts.hasAuthority || parts.authority.IsEmpty()) return ZString();
  if (parts.path.IsEmpty()) parts.path = "/";
  parts.fragment = ZString();
  parts.hasFragment = false;
  return ZUriParts::Recompose(parts);
}

ZString UpgradeToHttpsUrl(const char* url) {
  if (url == nullptr) return ZString();
  const char* rest = url;
  if (strlen(url) >= 7 && TokenEqualsNoCase(url, 4, "http") && strncmp(url + 4, "://", 3) == 0) rest = url + 7;
  int end = 0;
  while (!IsAuthorityEnd(rest[end])) end++;
  int authority = end;
  if (authority > 3 && rest[end - 3] == ':' && rest[end - 2] == '8' && rest[end - 1] == '0') authority -= 3;
  ZString out("https://");
  out.AppendN(rest, authority);
  out.AppendCStr(rest + end);
  return out;
}

// A space in the method would shift the parts of the request line, and a CR or LF in the content
// type would end its header line early.
bool IsValidMethodAndContentType(const char* method, const char* contentType) {
  if (method == nullptr || *method == 0) return false;
  for (const char* p = method; *p; p++) {
    if (!IsTokenChar(*p)) return false;
  }
  if (contentType == nullptr) return true;
  for (const char* p = contentType; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool HeaderBlockHasLine(const ZString& block, const char* prefix) {
  if (block.IsEmpty()) return false;
  int plen = strlen(prefix);
  if (plen == 0) return true;
  const char* p = block.Data();
  const int n = block.Length();
  int lineStart = 0;
  // The prefix is tried at line starts alone, so "accept:" inside another header's value does not
  // count.
  while (lineStart < n) {
    int i = 0;
    while (i < plen && lineStart + i < n && AsciiLower(p[lineStart + i]) == prefix[i]) i++;
    if (i == plen) return true;
    while (lineStart < n && p[lineStart] != '\n') lineStart++;
    lineStart++;
  }
  return false;
}

bool HeaderValueHasToken(const char* value, int length, const char* token) {
  if (value == nullptr || token == nullptr || length <= 0) return false;
  int tlen = strlen(token);
  if (tlen == 0 || tlen > length) return false;
  for (int at = 0; at + tlen <= length; at++) {
    int i = 0;
    while (i < tlen && AsciiLower(value[at + i]) == AsciiLower(token[i])) i++;
    if (i < tlen) continue;
    // The ends of the value count as separators. "close, keep-alive" holds keep-alive, but
    // "x-keep-alive" does not, as '-' stands before the match; the search then goes on for a later
    // one.
    char before = at > 0 ? value[at - 1] : ',';
    char after = at + tlen < length ? value[at + tlen] : ',';
    bool startOk = before == '\t' || before == ' ' || before == ',';
    bool endOk = after == '\t' || after == '\r' || after == ' ' || after == ',';
    if (startOk && endOk) return true;
  }
  return false;
}

bool SameBytes(const ZString& a, const ZString& b) {
  return a.Length() == b.Length() && memcmp(a.Data(), b.Data(), static_cast<size_t>(a.Length())) == 0;
}

bool SameBytes(const ZString& a, const char* b) {
  int n = strlen(b);
  return a.Length() == n && memcmp(a.Data(), b, static_cast<size_t>(n)) == 0;
}

bool TokenEqualsNoCase(const char* text, int length, const char* word) {
  if (text == nullptr || word == nullptr || length < 0) return false;
  // Comparing lengths first keeps "http" from equalling "https" and keeps the loop inside word.
  if (strlen(word) != length) return false;
  for (int i = 0; i < length; i++) {
    if (AsciiLower(text[i]) != word[i]) return false;
  }
  return true;
}

}  // namespace zulvar
