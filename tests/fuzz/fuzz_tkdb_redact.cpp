// Fuzzes the redaction of stored texts: any bytes, no memory error, and a
// redacted text is left as it is by a second pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TKDB/Store/Redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  zulvar::ZString text(reinterpret_cast<const char*>(data), static_cast<int>(size));
  zulvar::ZString once = RedactStatement(text);
  zulvar::ZString twice = RedactStatement(once);
  if (once.Length() != twice.Length() ||
      std::memcmp(once.Data(), twice.Data(), static_cast<size_t>(once.Length())) != 0) {
    abort();
  }
  return 0;
}
