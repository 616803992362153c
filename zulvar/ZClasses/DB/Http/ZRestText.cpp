/*
 * Prepares the texts that go into URLs and JSON request bodies. The Encode functions only choose a
 * PercentEncodeRule, and PercentEncode first applies its refusals to the whole text and then
 * encodes byte by byte. A refusal and an empty input both come back as "", so a caller that needs
 * a name has to test the result. The JSON functions likewise only choose options for JsonEscaped.
 */
#include "ZClasses/DB/Http/ZRestText.h"

namespace zulvar {

namespace {

// Fixed ranges keep the locale out of it, and bytes from 0x80 up fail all of them.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsDots(const char* p, int n) { return (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'); }

bool HasDotSegment(const char* p, int n) {
  int start = 0;
  // The loop runs to n itself because the last segment has no closing slash: in "a/.." the segment
  // from 2 is tested at i = 4.
  for (int i = 0; i <= n; i++) {
    if (i == n || p[i] == '/') {
      if (IsDots(p + start, i - start)) return true;
      start = i + 1;
    }
  }
  return false;
}

}  // namespace

ZString PercentEncode(const ZString& text, const PercentEncodeRule& rule) {
  const char* p = text.Data();
  int n = text.Length();
  if (n == 0) return ZString("");
  // This has to precede the encoding, which would turn the NUL into "%00".
  if (rule.nulRefused) {
    for (int i = 0; i < n; i++) {
      if (p[i] == 0) return ZString("");
    }
  }
  switch (rule.dots) {
    case PercentEncodeRule::kDotsEncoded:
      // The loop below copies dots unchanged, so a text that is only "." or ".." has to be caught
      // here. "..." is an ordinary name.
      if (IsDots(p, n)) return ZString(n == 1 ? "%2E" : "%2E%2E");
      break;
    case PercentEncodeRule::kDotsRefused:
      if (IsDots(p, n)) return ZString("");
      break;
    case PercentEncodeRule::kDotSegmentsRefused:
      if (HasDotSegment(p, n)) return ZString("");
      break;
    case PercentEncodeRule::kDotsKept:
      break;
  }
  static const char kHex[] = "0123456789ABCDEF";
  ZString out;
  // The worst case, every byte becoming three.
  out.Reserve(n * 3);
  for (int i = 0; i < n; i++) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (IsUnreserved(c) || (c == '/' && rule.keepSlash)) {
      out.AppendChar(static_cast<char>(c));
    } else {
      out.AppendChar('%');
      // High half first: 0xE9 gives 14 and 9, so "%E9".
      out.AppendChar(kHex[c >> 4]);
      out.AppendChar(kHex[c & 15]);
    }
  }
  return out;
}

ZString EncodePathSegment(const ZString& name) { return PercentEncode(name, PercentEncodeRule()); }

ZString EncodeQueryValue(const ZString& value) {
  PercentEncodeRule rule;
  rule.dots = PercentEncodeRule::kDotsKept;
  return PercentEncode(value, rule);
}

ZString EncodeServiceName(const ZString& name) {
  PercentEncodeRule rule;
  rule.dots = PercentEncodeRule::kDotsRefused;
  return PercentEncode(name, rule);
}

ZString EncodeBucketName(const ZString& name) {
  PercentEncodeRule rule;
  rule.dots = PercentEncodeRule::kDotsRefused;
  rule.nulRefused = true;
  return PercentEncode(name, rule);
}

ZString EncodeKeyPath(const ZString& key, bool nulRefused) {
  PercentEncodeRule rule;
  rule.dots = PercentEncodeRule::kDotSegmentsRefused;
  // "a/b c" becomes "a/b%20c", while "a/../b" is refused as a whole.
  rule.keepSlash = true;
  rule.nulRefused = nulRefused;
  return PercentEncode(key, rule);
}

ZString JoinText(const char* a, const ZString& b, const char* c) {
  ZString out(a);
  out.Append(b);
  out.AppendCStr(c);
  return out;
}

bool IsSafePathSegment(const ZString& name) {
  int n = name.Length();
  if (n == 0 || IsDots(name.Data(), n)) return false;
  // Going by Length() finds a NUL inside the name, where a C string function would stop.
  for (int i = 0; i < n; i++) {
    if (name.Data()[i] == 0) return false;
  }
  return true;
}

ZString EscapeJsonString(const ZString& text) {
  JsonEscapeOptions o;
  o.shortControls = true;
  return JsonEscaped(text, o);
}

ZString EscapeJsonStringUpperHex(const ZString& text) {
  JsonEscapeOptions o;
  o.shortControls = true;
  o.upperHex = true;
  return JsonEscaped(text, o);
}

ZString EscapeJsonStringPlain(const ZString& text) { return JsonEscaped(text); }

}  // namespace zulvar
