/*
 * Turns raw bytes into text fit to show or store, and holds small string helpers. SafeDisplayText
 * is the core of the display path: it asks IsValidUtf8 whether the bytes are text, cuts them at a
 * character boundary, or falls back to a hex dump. ValidUtf8Text instead keeps what is readable
 * and replaces the rest.
 */
#include "TKDB/Text/AppText.h"

#include <cstring>

#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Text/ZStdLib.h"

using zulvar::ZString;

namespace {

constexpr uint32_t kHexLimit = 4096;

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool IsValidUtf8(const char* bytes, uint32_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  uint32_t i = 0;
  while (i < length) {
    unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    // The second byte's range depends on the lead: E0 and F0 raise its floor to bar overlong
    // forms, ED lowers its ceiling to bar surrogates, and F4 to stay within U+10FFFF.
    uint32_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Subtracting from length cannot wrap, since i is below it. A three-byte lead with 2 bytes
    // left, itself included, fails as 2 <= 2.
    if (length - i <= need) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (uint32_t k = 2; k <= need; k++) {
      if (!IsCont(p[i + k])) return false;
    }
    i += need + 1;
  }
  return true;
}

void SafeDisplayText(ZString* out, const char* bytes, uint32_t length, uint32_t cap, bool* truncated) {
  if (truncated) *truncated = false;
  *out = "";
  if (!bytes || length == 0) return;
  if (IsValidUtf8(bytes, length)) {
    if (cap == 0 || length <= cap) {
      *out = ZString(bytes, static_cast<int>(length));
      return;
    }
    // Backs off continuation bytes so no character is split: with cap 4, "abc" and a three-byte
    // character are cut to 3 bytes.
    uint32_t n = cap;
    while (n > 0 && IsCont(static_cast<unsigned char>(bytes[n]))) n--;
    while (n > 0 && !IsValidUtf8(bytes, n)) n--;
    *out = ZString(bytes, static_cast<int>(n));
    if (truncated) *truncated = true;
    return;
  }
  // Each byte takes two digits after "0x": a cap of 256 allows 127 bytes, 256 characters before
  // the size note. Caps up to 4, zero included, use the fixed limit.
  uint32_t limit = cap <= 4 ? kHexLimit : ((cap - 2) / 2 < kHexLimit ? (cap - 2) / 2 : kHexLimit);
  uint32_t k = length < limit ? length : limit;
  static const char kHex[] = "0123456789abcdef";
  char* w = out->SetLength(static_cast<int>(2 + 2 * k));
  if (!w) return;
  w[0] = '0';
  w[1] = 'x';
  for (uint32_t i = 0; i < k; i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    w[2 + 2 * i] = kHex[c >> 4];
    w[3 + 2 * i] = kHex[c & 15];
  }
  if (k < length) {
    char buf[64];
    int n = zulvar::snprintf(buf, sizeof buf, "... (%u bytes)", length);
    out->AppendN(buf, n);
    if (truncated) *truncated = true;
  }
}

void StringDisplayText(ZString* out, const ZString& text, uint32_t cap, bool* truncated) {
  SafeDisplayText(out, text.Data(), static_cast<uint32_t>(text.Length()), cap, truncated);
}

// Cuts before escaping, so no escape sequence is split; the escaped result may be longer than cap.
void JsonDisplayText(ZString* out, const ZString& text, uint32_t cap, bool* truncated) {
  ZString shown;
  StringDisplayText(&shown, text, cap, truncated);
  *out = zulvar::JsonEscaped(shown);
}

// Returns already valid text as it is; otherwise copies the valid start and puts U+FFFD for each
// malformed piece. NUL bytes pass, unlike in IsValidUtf8.
ZString ValidUtf8Text(const ZString& text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.Data());
  const int n = text.Length();
  int i = 0;
  while (i < n && (p[i] < 0x80 || zulvar::Utf8SequenceLength(p + i, static_cast<unsigned>(n - i)) > 0)) {
    i += p[i] < 0x80 ? 1 : zulvar::Utf8SequenceLength(p + i, static_cast<unsigned>(n - i));
  }
  if (i == n) return text;
  ZString out(text.Data(), i);
  while (i < n) {
    int k = p[i] < 0x80 ? 1 : zulvar::Utf8SequenceLength(p + i, static_cast<unsigned>(n - i));
    if (k > 0) {
      out.AppendN(text.Data() + i, k);
      i += k;
      continue;
    }
    uint32_t cp = 0;
    i += zulvar::DecodeUtf8Lenient(p + i, static_cast<unsigned>(n - i), &cp);
    out.AppendN("\xEF\xBF\xBD", 3);
  }
  return out;
}

// Builds the result in a local string, so out may be the same object as a or b.
void ConcatStrings(ZString* out, const ZString& a, const ZString& b) {
  ZString r(a);
  r.Append(b);
  *out = r;
}

void ConcatStringText(ZString* out, const ZString& a, const char* b) {
  ZString r(a);
  r.AppendCStr(b);
  *out = r;
}

void ConcatTextString(ZString* out, const char* a, const ZString& b) {
  ZString r(a ? a : "");
  r.Append(b);
  *out = r;
}

ZString ConcatText(const char* a, const ZString& b, const char* c) {
  ZString out(a ? a : "");
  out.Append(b);
  out.AppendCStr(c);
  return out;
}

ZString IntToString(int32_t value) {
  ZString s;
  s.Format("%d", value);
  return s;
}

ZString Int64ToString(int64_t value) {
  ZString s;
  s.Format("%lld", static_cast<long long>(value));
  return s;
}

// Compares by length and bytes, so text after an embedded NUL counts too.
bool StringEquals(const ZString& a, const ZString& b) {
  return a.Length() == b.Length() && std::memcmp(a.Data(), b.Data(), static_cast<size_t>(a.Length())) == 0;
}

bool HoldsNulByte(const ZString& text) {
  const char* p = text.Data();
  for (int i = 0; i < text.Length(); i++) {
    if (p[i] == 0) return true;
  }
  return false;
}
