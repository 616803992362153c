// printf and snprintf over the printf engine. Both parse with the list head
// on the stack, so a short format allocates nothing at all.
#include <cstring>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Platform/ZPlatformFile.h"
#include "ZClasses/Text/ZFormat.h"
#include "ZClasses/Text/ZStdLib.h"

namespace zulvar {

namespace {

// Stack room for the list head and its arena, and for printf's text.
constexpr int kScratchBytes = 768;
constexpr int kStackText = 1024;

}  // namespace

int vsnprintf(char* buffer, int size, const char* format, va_list args) {
  alignas(16) char scratch[kScratchBytes];
  va_list ap;
  va_copy(ap, args);
  ZFormatSegment* list = ZFormat::ParseInScratch(format, &ap, scratch, kScratchBytes);
  va_end(ap);
  if (!list) {
    if (buffer && size > 0) buffer[0] = 0;
    return -1;
  }
  const int total = ZFormat::Total(list);
  if (buffer && size > 0) {
    const int n = total < size - 1 ? total : size - 1;
    ZFormat::CopyToTruncating(list, buffer, n);
    buffer[n] = 0;
  }
  ZFormat::Free(list);
  return total;
}

int snprintf(char* buffer, int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return n;
}

int vprintf(const char* format, va_list args) {
  alignas(16) char scratch[kScratchBytes];
  va_list ap;
  va_copy(ap, args);
  ZFormatSegment* list = ZFormat::ParseInScratch(format, &ap, scratch, kScratchBytes);
  va_end(ap);
  if (!list) return -1;
  const int total = ZFormat::Total(list);
  char stackText[kStackText];
  char* text = stackText;
  if (total > kStackText) {
    text = static_cast<char*>(ZAlloc(static_cast<size_t>(total)));
    if (!text) {
      ZFormat::Free(list);
      return -1;
    }
  }
  ZFormat::CopyTo(list, text, total);
  ZFormat::Free(list);
  // One write, so lines of concurrent callers never interleave within a call.
  int written = total > 0 ? WriteFileHandle(StdOutHandle(), text, total) : 0;
  if (written < 0) written = 0;
  if (text != stackText) ZFree(text);
  return written;
}

int printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = vprintf(format, ap);
  va_end(ap);
  return n;
}

}  // namespace zulvar
