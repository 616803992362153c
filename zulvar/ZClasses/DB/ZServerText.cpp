#include "ZClasses/DB/ZServerText.h"

#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

ZString ServerText(const char* bytes, size_t length) {
  if (!bytes || length == 0) return ZString();
  if (length <= static_cast<size_t>(kServerTextCap)) return ZString(bytes, static_cast<int>(length));
  int n = kServerTextCap;
  // bytes[n] is the first byte left out: when it continues a sequence, the
  // sequence's lead and the bytes after it go too (at most three steps for
  // UTF-8; text that is not UTF-8 stops stepping there).
  for (int steps = 0; n > 0 && steps < 3 && IsContinuation(bytes[n]); steps++) n--;
  if (IsContinuation(bytes[n])) n = kServerTextCap;
  return ZString(bytes, n);
}

ZString WithServerCode(const ZString& text, int64_t code) {
  char tail[40];
  snprintf(tail, sizeof tail, " (code %lld)", static_cast<long long>(code));
  ZString out = text;
  out.AppendCStr(tail);
  return out;
}

}  // namespace zulvar
