/*
 * Turns bytes into base64 text and back. Encoding sizes the string first, lets the SSSE3 loop take
 * whole 12-byte groups when it can, and leaves the rest and the padding to the scalar loop.
 * Decoding validates and measures the text with Base64DecodedLength, allocates exactly that many
 * bytes, then walks the text again to fill them. The two walks must agree on whitespace and
 * padding, because the second checks its output against the length from the first.
 */
#include "ZClasses/Core/ZBase64.h"

#include <tmmintrin.h>

#include "ZClasses/Core/ZByteArray.h"
#include "ZClasses/Core/ZCpuFeatures.h"
#include "ZClasses/Core/ZString.h"

namespace zulvar {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline bool IsB64Space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Value of an alphabet character, -1 for anything else ("=" included).
inline int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The target attribute allows SSSE3 instructions in this function alone, so callers must check the
// processor first.
__attribute__((target("ssse3"))) int Base64EncodeSsse3(const uint8_t* in, int n, char* out) {
  int consumed = 0;
  // Byte order that puts each 3-byte group into a 32-bit lane as b1 b0 b2 b1.
  const __m128i shuffle = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a 6-bit index to its character, indexed by the saturating
  // difference index - 51, less one more when the index exceeds 25:
  // 0 'A'..'Z', 1 'a'..'z', 2..11 '0'..'9', 12 '+', 13 '/'.
  const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // Each round loads 16 bytes but uses 12, so at least 16 must remain to keep the load inside the
  // input. For n = 28 two rounds consume 24 and leave 4 for the scalar loop.
  while (n - consumed > 15) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + consumed));
    v = _mm_shuffle_epi8(v, shuffle);
    // The multiplications act as per-word shifts: the high half shifts right by 10 and 6, the low
    // half left by 4 and 8, leaving one 6-bit index in each byte. Bytes 4D 61 6E give 19, 22, 5,
    // 46, which is "TWFu".
    __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    __m128i idx = _mm_or_si128(hi, lo);
    __m128i reduced = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    __m128i above25 = _mm_cmpgt_epi8(idx, _mm_set1_epi8(25));
    // above25 is -1 where the index exceeds 25, so subtracting it adds one. Index 26 gets slot 1
    // and 26 + 71 = 'a'; index 52 gets slot 2 and 52 - 4 = '0'; index 62 gets slot 12 and 62 - 19
    // = '+'.
    reduced = _mm_sub_epi8(reduced, above25);
    __m128i chars = _mm_add_epi8(idx, _mm_shuffle_epi8(offsets, reduced));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chars);
    out += 16;
    consumed += 12;
  }
  return consumed;
}

int Base64EncodeScalar(const uint8_t* in, int n, char* out) {
  char* o = out;
  int i = 0;
  for (; n - i >= 3; i += 3) {
    uint8_t b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
    *o++ = kAlphabet[b0 >> 2];
    *o++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *o++ = kAlphabet[b2 & 63];
  }
  // Missing low bits are filled with zeros: the single byte 4D gives "TQ==", and the pair 4D 61
  // gives "TWE=".
  if (n - i == 1) {
    uint8_t b0 = in[i];
    *o++ = kAlphabet[b0 >> 2];
    *o++ = kAlphabet[(b0 & 3) << 4];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint8_t b0 = in[i], b1 = in[i + 1];
    *o++ = kAlphabet[b0 >> 2];
    *o++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *o++ = kAlphabet[(b1 & 15) << 2];
    *o++ = '=';
  }
  return static_cast<int>(o - out);
}

ZString Base64EncodeBytes(const uint8_t* p, int n) {
  ZString out;
  if (!p || n <= 0 || n > kBase64MaxInput) return out;
  // Rounds up to whole groups: 20 bytes give 4 * 7 = 28 characters. The largest accepted input
  // gives 0x7FFFFFFC, which still fits an int.
  int chars = static_cast<int>(4 * ((static_cast<int64_t>(n) + 2) / 3));
  char* d = out.SetLength(chars);
  if (!d) return ZString();
  int done = 0, written = 0;
  if (n > 15 && CpuHasFeature(kCpuQuerySsse3)) {
    done = Base64EncodeSsse3(p, n, d);
    // done is a multiple of 12, so the division is exact. For 20 bytes, 12 become 16 characters
    // here and the other 8 become 12 below.
    written = done / 3 * 4;
  }
  written += Base64EncodeScalar(p + done, n - done, d + written);
  out.SetLength(written);
  return out;
}

ZString Base64Encode(const ZByteArray& bytes) { return Base64EncodeBytes(bytes.Data(), bytes.Size()); }

int Base64DecodedLength(const char* text) {
  if (!text || !*text) return 0;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  // First pass: only whitespace, "=" and alphabet characters; count the rest.
  int64_t count = 0;
  for (const unsigned char* p = t; *p; ++p) {
    if (IsB64Space(*p)) continue;
    if (*p >= 0x80 || (*p != '=' && B64Value(*p) < 0)) return 0;
    ++count;
  }
  if (count == 0 || count % 4 != 0 || count / 4 * 3 > 0x7FFFFFFF) return 0;
  // Second pass: groups of four; padding only at the end of the last group.
  int64_t groups = count / 4, group = 0;
  const unsigned char* p = t;
  int trailingPad = 0;
  while (group < groups) {
    unsigned char c[4];
    for (int k = 0; k < 4; ++k) {
      while (IsB64Space(*p)) ++p;
      // No end-of-text test is needed, because the first pass proved that four significant
      // characters exist for every group.
      c[k] = *p++;
    }
    ++group;
    bool last = group == groups;
    if (c[0] == '=' || c[1] == '=') return 0;
    if (c[2] == '=' && (c[3] != '=' || !last)) return 0;
    if (c[3] == '=' && !last) return 0;
    if (last) trailingPad = (c[2] == '=') + (c[3] == '=');
  }
  // "TWE=" is one group with one pad, so 3 - 1 = 2 bytes.
  return static_cast<int>(groups * 3 - trailingPad);
}

bool Base64Decode(ZByteArray* out, const ZString& text) {
  // Validation comes before Allocate, so invalid text leaves the old contents of out alone.
  int n = Base64DecodedLength(text.Data());
  if (n == 0) return false;
  if (text.IsEmpty()) return false;
  if (!out->Allocate(n)) return false;
  uint8_t* d = out->MutableData();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.Data());
  int w = 0;
  for (;;) {
    while (IsB64Space(*p)) ++p;
    if (!*p) break;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      while (IsB64Space(*p)) ++p;
      unsigned char c = *p;
      if (!c) {
        out->Release();
        return false;
      }
      ++p;
      if (c == '=') {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) {  // a data character after padding
          out->Release();
          return false;
        }
        v[k] = B64Value(c);
        if (v[k] < 0) {
          out->Release();
          return false;
        }
      }
    }
    // Four 6-bit values form 24 bits, written from the top byte down. "TWE=" gives 0x4D6100, and
    // its one pad limits the output to 4D 61.
    uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                    (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    int bytes = 3 - pad;
    if (bytes < 1 || w + bytes > n) {
      out->Release();
      return false;
    }
    d[w++] = static_cast<uint8_t>(bits >> 16);
    if (bytes > 1) d[w++] = static_cast<uint8_t>(bits >> 8);
    if (bytes > 2) d[w++] = static_cast<uint8_t>(bits);
    if (pad) {
      // Padding ends the text: only whitespace may follow.
      while (IsB64Space(*p)) ++p;
      if (*p) {
        out->Release();
        return false;
      }
      break;
    }
  }
  if (w != n) {
    out->Release();
    return false;
  }
  return true;
}

bool Base64DecodeCStr(ZByteArray* out, const char* text) { return Base64Decode(out, ZString(text)); }

}  // namespace zulvar
