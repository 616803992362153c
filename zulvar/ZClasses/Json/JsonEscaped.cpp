/*
 * Turns text into the body of a JSON string by running one routine twice: first without a buffer,
 * to measure, then again to write. In between, the size is checked against the limits and the
 * target string is grown once, to its exact final length. The two convenience forms return an
 * empty string on refusal, so their callers cannot tell that from empty input.
 */
#include "ZClasses/Json/JsonEscaped.h"

#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// The UTF-8 form of U+FFFD.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Bytes each plain input byte takes in the output.
inline int EscapedSize(unsigned char c, bool shortControls) {
  // These sizes must agree with what the switch in Escape writes, because the output is sized from
  // them. The bytes 'a', line feed, 0x01 count 1 + 2 + 6 = 9.
  if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') return 2;
  if (shortControls && (c == '\b' || c == '\f')) return 2;
  if (c < 0x20) return 6;
  return 1;
}

// Walks the text once; with a null out it only counts. Returns the bytes
// written (or that would be written).
int64_t Escape(char* out, const unsigned char* in, int length, const JsonEscapeOptions& options) {
  const char* hex = options.upperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  int64_t n = 0;
  int i = 0;
  while (i < length) {
    unsigned char c = in[i];
    // Without repairUtf8, bytes from 0x80 up take the plain path below and are copied one by one.
    if (c >= 0x80 && options.repairUtf8) {
      int seq = Utf8SequenceLength(in + i, static_cast<unsigned>(length - i));
      if (seq > 0) {
        if (out) for (int k = 0; k < seq; k++) out[n + k] = static_cast<char>(in[i + k]);
        n += seq;
        i += seq;
      } else {
        uint32_t cp = 0;
        // Only the number of bytes consumed matters here; cp is discarded.
        i += DecodeUtf8Lenient(in + i, static_cast<unsigned>(length - i), &cp);
        if (out) for (int k = 0; k < 3; k++) out[n + k] = kReplacement[k];
        n += 3;
      }
      continue;
    }
    i++;
    if (!out) {
      n += EscapedSize(c, options.shortControls);
      continue;
    }
    char* p = out + n;
    switch (c) {
      case '"': p[0] = '\\'; p[1] = '"'; n += 2; break;
      case '\\': p[0] = '\\'; p[1] = '\\'; n += 2; break;
      case '\n': p[0] = '\\'; p[1] = 'n'; n += 2; break;
      case '\r': p[0] = '\\'; p[1] = 'r'; n += 2; break;
      case '\t': p[0] = '\\'; p[1] = 't'; n += 2; break;
      default:
        if (options.shortControls && (c == '\b' || c == '\f')) {
          p[0] = '\\';
          p[1] = c == '\b' ? 'b' : 'f';
          n += 2;
        } else if (c < 0x20) {
          p[0] = '\\';
          p[1] = 'u';
          p[2] = '0';
          p[3] = '0';
          // c is below 0x20, so this digit is 0 or 1: 0x1F gives 1 and then f.
          p[4] = hex[c >> 4];
          p[5] = hex[c & 15];
          n += 6;
        } else {
          p[0] = static_cast<char>(c);
          n += 1;
        }
    }
  }
  return n;
}

}  // namespace

bool AppendJsonEscaped(ZString* out, const char* text, int length, const JsonEscapeOptions& options) {
  if (!out) return false;
  if (!text || length <= 0) return true;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  int64_t total = Escape(nullptr, in, length, options);  // may pass 2^31 for long texts full of control bytes
  const int64_t base = out->Length();
  // maxLength limits only the newly added bytes, not what *out already holds. The second test
  // keeps the cast to int below in range.
  if (total > options.maxLength || base + total > 0x7FFFFFFE) return false;
  if (total == 0) return true;
  char* p = out->SetLength(static_cast<int>(base + total));
  if (!p) return false;
  // Same input and options as the measuring pass, so exactly total bytes land after the old
  // contents.
  Escape(p + base, in, length, options);
  return true;
}

ZString JsonEscaped(const ZString& text, const JsonEscapeOptions& options) {
  ZString out;
  if (!AppendJsonEscaped(&out, text.Data(), text.Length(), options)) return ZString();
  return out;
}

ZString JsonEscapedCStr(const char* text, const JsonEscapeOptions& options) {
  ZString out;
  if (!text) return out;
  if (!AppendJsonEscaped(&out, text, static_cast<int>(ZStrLen(text)), options)) return ZString();
  return out;
}

}  // namespace zulvar
