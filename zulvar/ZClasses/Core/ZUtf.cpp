/*
 * Converts text between UTF-8 and UTF-16 in one forward pass, writing into a buffer sized
 * beforehand for the worst case and then cutting its length to what was written. The UTF-8 reader
 * takes one sequence at a time through DecodeUtf8Lenient, which relies on Utf8SequenceLength and
 * the lead-byte ranges; the UTF-16 reader joins surrogate pairs itself and writes through
 * EncodeUtf8. Both converters construct their output in place first, so an early return leaves a
 * valid null string.
 */
#include "ZClasses/Core/ZUtf.h"

#include <new>

#include "ZClasses/Core/ZString.h"
#include "ZClasses/Core/ZWString.h"

namespace zulvar {
namespace {

// Second-byte range of each lead byte (the Unicode table of well-formed
// sequences); other bytes of a sequence are 0x80..0xBF.
bool LeadInfo(uint8_t lead, int* length, uint8_t* lo, uint8_t* hi) {
  *lo = 0x80;
  *hi = 0xBF;
  // The narrowed second-byte ranges shut out overlong forms (0xE0, 0xF0), surrogates (0xED) and
  // values above U+10FFFF (0xF4). 0xED must be tested before the general three-byte range, which
  // includes it.
  if (lead >= 0xC2 && lead <= 0xDF) *length = 2;
  else if (lead == 0xE0) { *length = 3; *lo = 0xA0; }
  else if (lead == 0xED) { *length = 3; *hi = 0x9F; }
  else if (lead >= 0xE1 && lead <= 0xEF) *length = 3;
  else if (lead == 0xF0) { *length = 4; *lo = 0x90; }
  else if (lead >= 0xF1 && lead <= 0xF3) *length = 4;
  else if (lead == 0xF4) { *length = 4; *hi = 0x8F; }
  else return false;
  return true;
}

inline bool IsCont(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

int Utf8SequenceLength(const uint8_t* p, unsigned len) {
  if (!p || len == 0) return 0;
  if (p[0] < 0x80) return 1;
  int n;
  uint8_t lo, hi;
  if (!LeadInfo(p[0], &n, &lo, &hi)) return 0;
  // Must precede the reads below, which go up to p[n - 1].
  if (len < static_cast<unsigned>(n)) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < n; ++i) {
    if (!IsCont(p[i])) return 0;
  }
  return n;
}

int DecodeUtf8Lenient(const uint8_t* p, unsigned len, uint32_t* cp) {
  int n = Utf8SequenceLength(p, len);
  if (n > 0) {
    static const uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    // The mask strips the length bits of the lead. E2 82 AC: 0x02, then 0x82, then 0x20AC.
    uint32_t v = p[0] & kLeadMask[n];
    for (int i = 1; i < n; ++i) v = (v << 6) | (p[i] & 0x3F);
    *cp = v;
    return n;
  }
  *cp = kReplacementChar;
  int seqLen;
  uint8_t lo, hi;
  if (len == 0 || !LeadInfo(p[0], &seqLen, &lo, &hi)) return 1;
  // Only the lead is consumed, so the next byte is decoded afresh: in E2 41 the letter A survives.
  if (len < 2 || p[1] < lo || p[1] > hi) return 1;
  // A valid start that breaks off is consumed as one stretch: E2 82 41 gives 2, hence a single
  // U+FFFD before the A.
  int used = 2;
  while (used < seqLen && static_cast<unsigned>(used) < len && IsCont(p[used])) ++used;
  return used;
}

// Unlike the lenient decoder, a rejected sequence costs one byte here, so E2 82 41 needs two calls
// to reach the A.
int DecodeUtf8(const uint8_t* p, int len, uint32_t* cp) {
  uint32_t dummy;
  if (!cp) cp = &dummy;
  if (!p || len <= 0) {
    *cp = 0;
    return 0;
  }
  uint8_t b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0 && len > 1 && IsCont(p[1])) {
    uint32_t v = (static_cast<uint32_t>(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    // Rejects overlong forms: C0 80 decodes to 0 and falls through to the replacement.
    if (v >= 0x80) {
      *cp = v;
      return 2;
    }
  } else if ((b0 & 0xF0) == 0xE0 && len > 2 && IsCont(p[1]) && IsCont(p[2])) {
    uint32_t v = (static_cast<uint32_t>(b0 & 0x0F) << 12) | (static_cast<uint32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if ((v >= 0x800 && v <= 0xD7FF) || v >= 0xE000) {
      *cp = v;
      return 3;
    }
  } else if ((b0 & 0xF8) == 0xF0 && len > 3 && IsCont(p[1]) && IsCont(p[2]) && IsCont(p[3])) {
    uint32_t v = (static_cast<uint32_t>(b0 & 0x07) << 18) | (static_cast<uint32_t>(p[1] & 0x3F) << 12) |
                 (static_cast<uint32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (v >= 0x10000 && v <= 0x10FFFF) {
      *cp = v;
      return 4;
    }
  }
  *cp = kReplacementChar;
  return 1;
}

int EncodeUtf8(uint32_t cp, char* out) {
  // Six bytes carry at most 31 bits, so bit 31 has no encoding.
  if (cp == 0 || (cp & 0x80000000u)) {
    out[0] = 0;
    return 0;
  }
  int n;
  uint8_t lead;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  } else if (cp < 0x800) {
    n = 2; lead = static_cast<uint8_t>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    n = 3; lead = static_cast<uint8_t>(0xE0 | (cp >> 12));
  } else if (cp < 0x200000) {
    n = 4; lead = static_cast<uint8_t>(0xF0 | (cp >> 18));
  } else if (cp < 0x4000000) {
    n = 5; lead = static_cast<uint8_t>(0xF8 | (cp >> 24));
  } else {
    n = 6; lead = static_cast<uint8_t>(0xFC | (cp >> 30));
  }
  out[0] = static_cast<char>(lead);
  // Each following byte takes six bits, highest first. U+20AC has lead E2, then shifts of 6 and 0
  // give 82 and AC. Surrogate values are not rejected here; Utf16ToUtf8 replaces them before
  // calling.
  for (int i = 1; i < n; ++i) out[i] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - i))) & 0x3F));
  return n;
}

ZString* Utf16ToUtf8(ZString* out, const char16_t* text, unsigned byteLength) {
  new (out) ZString();
  if (!text || byteLength < 2) return out;
  unsigned units = byteLength / 2;
  // Sizing pass: an upper bound of 3 bytes per unit above 0x7FF.
  uint64_t total = 0;
  unsigned end = 0;
  // Each half of a pair counts 3 although the pair writes only 4 bytes; a lone surrogate needs
  // exactly 3 for U+FFFD. One letter A and one pair reserve 7 bytes and use 5.
  for (; end < units && text[end]; ++end) total += text[end] < 0x80 ? 1 : (text[end] < 0x800 ? 2 : 3);
  if (total == 0 || total > static_cast<uint64_t>(ZString::kMaxLength)) return out;
  char* d = out->SetLength(static_cast<int>(total));
  if (!d) return out;
  int w = 0;
  for (unsigned i = 0; i < end;) {
    uint32_t u = text[i];
    if (u < 0x80) {
      d[w++] = static_cast<char>(u);
      ++i;
    } else if (u < 0xD800 || u >= 0xE000) {
      w += EncodeUtf8(u, d + w);
      ++i;
    } else if (u >= 0xDC00) {
      w += EncodeUtf8(kReplacementChar, d + w);  // lone low surrogate
      ++i;
    } else if (i + 1 < end && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00: 0x10000 + 0xF400 + 0x200 = U+1F600.
      uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      w += EncodeUtf8(cp, d + w);
      i += 2;
    } else {
      w += EncodeUtf8(kReplacementChar, d + w);  // high surrogate without a partner
      ++i;
    }
  }
  // Shortens the text within the same buffer; the spare bytes remain as capacity.
  out->Header()->length = w;
  d[w] = 0;
  return out;
}

ZWString* Utf8ToUtf16(ZWString* out, const uint8_t* p, unsigned len) {
  new (out) ZWString();
  if (!p || len == 0 || len > static_cast<unsigned>(ZString::kMaxLength)) return out;
  // A UTF-16 text never has more units than its UTF-8 form has bytes. The
  // wide type's own limit is lower than the narrow one's, so bound that too.
  if (len > static_cast<unsigned>(ZWString::kMaxLength)) return out;
  char16_t* d = out->SetLength(static_cast<int>(len));
  if (!d) return out;
  int w = 0;
  unsigned a = 0;
  while (a < len && p[a] != 0) {
    uint32_t cp;
    // At least one byte is consumed per call, so the loop ends.
    a += static_cast<unsigned>(DecodeUtf8Lenient(p + a, len - a, &cp));
    if (cp < 0x10000) {
      d[w++] = static_cast<char16_t>(cp);
    } else {
      // 0xD7C0 is 0xD800 less 0x40, the 0x10000 offset shifted down by ten. U+1F600: 0x7D + 0xD7C0
      // = D83D, and 0x200 | 0xDC00 = DE00.
      d[w++] = static_cast<char16_t>((cp >> 10) + 0xD7C0);
      d[w++] = static_cast<char16_t>((cp & 0x3FF) | 0xDC00);
    }
  }
  out->Header()->length = w;
  d[w] = 0;
  return out;
}

void ZString::ToUtf16(ZWString* out) const {
  Utf8ToUtf16(out, reinterpret_cast<const uint8_t*>(Data()), static_cast<unsigned>(Length()));
}

ZString ZWString::ToUtf8() const {
  ZString s;
  // Utf16ToUtf8 constructs its target without releasing anything, so s is destroyed first and
  // lives again once the call has built it.
  s.~ZString();
  Utf16ToUtf8(&s, Data(), static_cast<unsigned>(Length()) * 2u);
  return s;
}

}  // namespace zulvar
