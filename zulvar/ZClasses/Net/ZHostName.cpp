/*
 * Converts host names to the ASCII form used in DNS. HostToAscii hands the text to IdnaToAscii,
 * which splits it at dots and decodes each label with Utf8DecodeOne; ASCII labels are copied
 * unchanged, the others go through PunycodeEncode and get the xn-- prefix. One label that cannot
 * be converted makes the whole result empty, so an empty result for a non-empty host means
 * failure.
 */
#include "ZClasses/Net/ZHostName.h"

namespace zulvar {

namespace {

// RFC 3492 parameters for Punycode.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr uint32_t kMaxUint = 0xFFFFFFFFu;

constexpr int kMaxLabelCodePoints = 256;
constexpr int kMaxLabelBytes = 63;

char EncodeDigit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  uint32_t k = 0;
  // The limit is 35 * 26 / 2 = 455. A first delta of 745 is damped to 745 / 700 = 1, skips the
  // loop and gives a bias of 36 * 1 / 39 = 0.
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

int Utf8DecodeOne(const uint8_t* p, int len, uint32_t* codePoint) {
  if (!p || len <= 0) return -1;
  uint8_t b = p[0];
  int need;
  uint32_t cp;
  uint32_t min;
  if (b < 0x80) {
    if (codePoint) *codePoint = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    need = 1;
    cp = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2;
    cp = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3;
    cp = b & 0x07;
    min = 0x10000;
  } else {
    return -1;
  }
  if (len < need + 1) return -1;
  for (int i = 1; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and
  // values past 10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  if (codePoint) *codePoint = cp;
  return need + 1;
}

ZString PunycodeEncode(const uint32_t* input, int count) {
  if (!input || count <= 0) return ZString();
  for (int i = 0; i < count; ++i) {
    if (input[i] > 0x10FFFF || (input[i] >= 0xD800 && input[i] <= 0xDFFF)) return ZString();
  }
  ZString out;
  uint32_t basic = 0;
  for (int i = 0; i < count; ++i) {
    if (input[i] < 0x80) {
      out.AppendChar(static_cast<char>(input[i]));
      ++basic;
    }
  }
  uint32_t h = basic;
  // An all-ASCII input would end in a bare hyphen, as in abc-, but IdnaToAscii does not send such
  // labels here.
  if (basic > 0) out.AppendChar('-');
  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  const uint32_t total = static_cast<uint32_t>(count);
  while (h < total) {
    uint32_t m = kMaxUint;
    for (int i = 0; i < count; ++i) {
      if (input[i] >= n && input[i] < m) m = input[i];
    }
    // Tested by division, because the product on the next line could wrap.
    if (m - n > (kMaxUint - delta) / (h + 1)) return ZString();
    delta += (m - n) * (h + 1);
    n = m;
    for (int i = 0; i < count; ++i) {
      if (input[i] < n) {
        if (delta == kMaxUint) return ZString();
        ++delta;
      }
      if (input[i] == n) {
        uint32_t q = delta;
        // For bücher, delta is 124 * 6 + 1 = 745: the digits are 10, 21 and a final 0, written
        // kva, so the result is bcher-kva.
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (q < t) break;
          out.AppendChar(EncodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.AppendChar(EncodeDigit(q));
        bias = Adapt(delta, h + 1, h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

ZString IdnaToAscii(const char* text) {
  if (!text || !*text) return ZString();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  ZString out;
  uint32_t cps[kMaxLabelCodePoints];
  for (;;) {
    // Searching byte by byte is enough, since no byte of a multi-byte UTF-8 character equals a
    // dot.
    const uint8_t* e = p;
    while (*e && *e != '.') ++e;
    int count = 0;
    bool ascii = true;
    for (const uint8_t* q = p; q < e;) {
      uint32_t cp;
      int used = Utf8DecodeOne(q, static_cast<int>(e - q), &cp);
      if (used < 0 || count == kMaxLabelCodePoints) return ZString();
      cps[count++] = cp;
      if (cp >= 0x80) ascii = false;
      q += used;
    }
    if (ascii) {
      out.AppendN(reinterpret_cast<const char*>(p), static_cast<int>(e - p));
    } else {
      ZString code = PunycodeEncode(cps, count);
      // The prefix counts towards the 63 bytes, which leaves 59 for the code.
      if (code.IsEmpty() || 4 + code.Length() > kMaxLabelBytes) return ZString();
      out.AppendCStr("xn--");
      out.Append(code);
    }
    if (!*e) break;
    out.AppendChar('.');
    p = e + 1;
  }
  return out;
}

ZString HostToAscii(const ZString& host) {
  if (host.IsEmpty()) return host;
  return IdnaToAscii(host.Data());
}

}  // namespace zulvar
