#include "ZClasses/Http/ZHttpHostText.h"

#include "ZClasses/Core/ZIPv4.h"
#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Punycode parameters (RFC 3492 section 5).
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;

constexpr int kMaxLabel = 63;
constexpr int kMaxName = 253;
constexpr int kMaxLabelCodePoints = 64;

// Lower case for the scripts host names mostly use (ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic), so that "Ü" and "ü" give one name. Other
// code points pass unchanged; the full IDNA mapping tables are not carried.
uint32_t LowerCodePoint(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if (cp >= 0x100 && cp <= 0x137 && (cp & 1) == 0) return cp + 1;
  if (cp >= 0x139 && cp <= 0x148 && (cp & 1) == 1) return cp + 1;
  if (cp >= 0x14A && cp <= 0x177 && (cp & 1) == 0) return cp + 1;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E && (cp & 1) == 1) return cp + 1;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  return cp;
}

char DigitChar(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Appends the punycode of cps[0..count) to out; false on overflow.
bool Punycode(const uint32_t* cps, int count, ZString* out) {
  uint32_t basic = 0;
  for (int i = 0; i < count; i++) {
    if (cps[i] < 0x80) {
      out->AppendChar(static_cast<char>(cps[i]));
      basic++;
    }
  }
  if (basic > 0) out->AppendChar('-');
  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  uint32_t handled = basic;
  while (handled < static_cast<uint32_t>(count)) {
    uint32_t m = 0xFFFFFFFFu;
    for (int i = 0; i < count; i++) {
      if (cps[i] >= n && cps[i] < m) m = cps[i];
    }
    // Label code points are few (at most 64) and below 0x110000, so these
    // products stay far below 2^32; the check keeps that true if limits move.
    uint64_t grown = delta + static_cast<uint64_t>(m - n) * (handled + 1);
    if (grown > 0xFFFFFFFFu) return false;
    delta = static_cast<uint32_t>(grown);
    n = m;
    for (int i = 0; i < count; i++) {
      if (cps[i] < n) delta++;
      if (cps[i] != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out->AppendChar(DigitChar(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out->AppendChar(DigitChar(q));
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      handled++;
    }
    delta++;
    n++;
  }
  return true;
}

bool AppendLabel(const char* p, int len, ZString* out) {
  if (len <= 0) return false;
  bool ascii = true;
  for (int i = 0; i < len; i++) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) ascii = false;
  }
  if (ascii) {
    if (len > kMaxLabel) return false;
    out->AppendN(p, len);  // pure-ASCII labels keep their case (DNS ignores it)
    return true;
  }
  uint32_t cps[kMaxLabelCodePoints];
  int count = 0;
  for (int i = 0; i < len;) {
    if (count == kMaxLabelCodePoints) return false;
    uint32_t cp = 0;
    int used = DecodeUtf8(reinterpret_cast<const uint8_t*>(p + i), len - i, &cp);
    if (used <= 0 || (cp == kReplacementChar && used == 1 && static_cast<unsigned char>(p[i]) >= 0x80)) return false;
    cps[count++] = LowerCodePoint(cp);
    i += used;
  }
  ZString label("xn--");
  if (!Punycode(cps, count, &label) || label.Length() > kMaxLabel) return false;
  out->Append(label);
  return true;
}

int HexGroupLength(const char* p) {
  int n = 0;
  while (n < 5 && IsAsciiHexDigit(static_cast<unsigned char>(p[n]))) n++;
  return n;
}

}  // namespace

ZString HttpHostToAscii(const char* host) {
  if (host == nullptr || *host == 0) return ZString();
  bool ascii = true;
  for (const char* p = host; *p; p++) {
    if (static_cast<unsigned char>(*p) >= 0x80) ascii = false;
  }
  if (ascii) return ZString(host);
  ZString out;
  const char* p = host;
  for (;;) {
    const char* dot = strchr(p, '.');
    int len = dot ? static_cast<int>(dot - p) : strlen(p);
    if (!AppendLabel(p, len, &out)) return ZString();
    if (dot == nullptr) break;
    out.AppendChar('.');
    p = dot + 1;
    if (*p == 0) break;  // one trailing dot names the root; keep it
  }
  if (out.Length() > kMaxName + 1) return ZString();
  return out;
}

bool HttpIsIPv6Literal(const char* text) {
  if (text == nullptr || *text == 0) return false;
  // The zone ends the address; it must not be empty.
  int n = strlen(text);
  const char* percent = strchr(text, '%');
  if (percent != nullptr) {
    if (percent[1] == 0) return false;
    n = static_cast<int>(percent - text);
  }
  if (n < 2) return false;
  int groups = 0;
  bool gap = false;
  int i = 0;
  if (text[0] == ':') {
    if (text[1] != ':') return false;
    gap = true;
    i = 2;
  }
  while (i < n) {
    int len = HexGroupLength(text + i);
    if (len > 0 && i + len < n && text[i + len] == '.') {
      // Dotted IPv4 tail: two groups, and nothing may follow it.
      char quad[16];
      int qlen = n - i;
      if (qlen > 15) return false;
      for (int k = 0; k < qlen; k++) quad[k] = text[i + k];
      quad[qlen] = 0;
      if (!IsIPv4Literal(quad)) return false;
      groups += 2;
      i = n;
      break;
    }
    if (len == 0 || len > 4) return false;
    groups++;
    i += len;
    if (i == n) break;
    if (text[i] != ':') return false;
    i++;
    if (i < n && text[i] == ':') {
      if (gap) return false;
      gap = true;
      i++;
      if (i == n) break;
    } else if (i == n) {
      return false;  // a single trailing ':'
    }
  }
  return gap ? groups <= 7 : groups == 8;
}

}  // namespace zulvar
