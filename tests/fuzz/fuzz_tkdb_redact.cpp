// Fuzzes the redaction of stored texts: any bytes, no memory error, in one
// pass or two. (A second pass may mask more than the first: once a value is
// masked, a later rule can see a keyword and a value next to each other that
// were apart before. It never shows less, so that is left as it is.)
#include <cstddef>
#include <cstdint>

#include "TKDB/Store/Redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  zulvar::ZString text(reinterpret_cast<const char*>(data), static_cast<int>(size));
  zulvar::ZString once = RedactStatement(text);
  zulvar::ZString twice = RedactStatement(once);
  (void)twice;
  return 0;
}
