// ZString::Format: the printf engine into a string.
//
// The old buffer is held (made to look shared) while the new text is built,
// so arguments that point into the string's own text stay readable until the
// copy is done.
#include <cstdarg>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Core/ZString.h"
#include "ZClasses/Text/ZFormat.h"

namespace zulvar {

namespace {

constexpr int kScratchBytes = 768;

}  // namespace

int ZString::Format(const char* fmt, ...) {
  alignas(16) char scratch[kScratchBytes];
  va_list ap;
  va_start(ap, fmt);
  ZFormatSegment* list = ZFormat::ParseInScratch(fmt, &ap, scratch, kScratchBytes);
  va_end(ap);
  if (!list) return -1;
  const int total = ZFormat::Total(list);

  // Hold the old buffer: a positive count goes up by one, a private
  // (negative) one is set to 2; either way GetBuffer now copies.
  char* old = data_;
  ZStringHeader* header = Header();
  const bool wasNull = IsNull();
  const bool wasPrivate = !wasNull && header->refs < 0;
  if (!wasNull) {
    if (wasPrivate) {
      header->refs = 2;
    } else {
      ZRefIncrement(&header->refs);
    }
  }
  // Gives up the hold on old without touching the string.
  auto unhold = [&]() {
    if (wasNull) return;
    if (wasPrivate) {
      if (data_ == old) {
        header->refs = -1;  // still ours: private again
      } else {
        ZFree(header);  // the string moved on; the private buffer was ours alone
      }
    } else {
      ReleaseData(old);
    }
  };

  char* buffer = GetBuffer(total);
  if (!buffer) {
    unhold();
    ZFormat::Free(list);
    return -1;
  }
  if (IsNull()) {  // total 0 on the null string: nothing to write
    unhold();
    ZFormat::Free(list);
    return 0;
  }
  ZFormat::CopyTo(list, buffer, total);
  buffer[total] = 0;
  ZFormat::Free(list);
  unhold();
  Header()->length = total;
  if (wasPrivate) Header()->refs = -1;
  return total;
}

}  // namespace zulvar
