#include "ZClasses/Json/JsonEscaped.h"

#include <cstdint>

namespace zulvar {

namespace {

// Bytes each input byte takes in the output.
inline int EscapedSize(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') return 2;
  if (c < 0x20) return 6;
  return 1;
}

}  // namespace

ZString JsonEscaped(const ZString& text) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text.Data());
  int length = text.Length();
  int64_t total = 0;  // may pass 2^31 for long texts full of control bytes
  for (int i = 0; i < length; i++) total += EscapedSize(in[i]);
  ZString out;
  if (total == 0 || total > 0x7FFFFFFE) return out;
  char* p = out.SetLength(static_cast<int>(total));
  if (p == nullptr) return ZString();
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < length; i++) {
    unsigned char c = in[i];
    switch (c) {
      case '"': *p++ = '\\'; *p++ = '"'; break;
      case '\\': *p++ = '\\'; *p++ = '\\'; break;
      case '\n': *p++ = '\\'; *p++ = 'n'; break;
      case '\r': *p++ = '\\'; *p++ = 'r'; break;
      case '\t': *p++ = '\\'; *p++ = 't'; break;
      default:
        if (c < 0x20) {
          *p++ = '\\';
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 15];
        } else {
          *p++ = static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace zulvar
