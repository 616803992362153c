// Fuzzes the redaction of stored texts: any bytes, no memory error, in one
// pass or two; the values a pass found masked wherever they stand in another
// text; and the masking of a connection's own secret (the first byte
// says how many of the following bytes are the secret), after which the
// secret never stands in the text. (A second pass may mask more than the first: once a value is
// masked, a later rule can see a keyword and a value next to each other that
// were apart before. It never shows less, so that is left as it is.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TKDB/Store/Redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  zulvar::ZString text(reinterpret_cast<const char*>(data), static_cast<int>(size));
  zulvar::ZString once = RedactStatement(text);
  zulvar::ZString twice = RedactStatement(once);
  (void)twice;
  (void)HoldsCredentials(text);
  if (size > 1) {
    const size_t k = data[0] % size;
    zulvar::ZString secret(reinterpret_cast<const char*>(data + 1), static_cast<int>(k));
    zulvar::ZString rest(reinterpret_cast<const char*>(data + 1 + k), static_cast<int>(size - 1 - k));
    zulvar::ZString masked = MaskSecretText(rest, secret);
    // The mask is "***": a secret holding '*' may form again next to it, any
    // other secret is gone from the result.
    const std::string_view sv(secret.Data(), static_cast<size_t>(secret.Length()));
    const std::string_view out(masked.Data(), static_cast<size_t>(masked.Length()));
    if (k > 0 && sv.find('*') == std::string_view::npos && out.find(sv) != std::string_view::npos) __builtin_trap();
    // Every value the rules masked in the text is masked wherever it stands
    // in another text too (a server's echo), in any case.
    RedactedValues found;
    CollectRedactedValues(text, &found);
    zulvar::ZString echoed = RedactStoredText(rest, secret, &found);
    const std::string_view e(echoed.Data(), static_cast<size_t>(echoed.Length()));
    for (int i = 0; i < found.Count(); i++) {
      const std::string_view v(found.At(i).Data(), static_cast<size_t>(found.At(i).Length()));
      if (v.find('*') == std::string_view::npos && e.find(v) != std::string_view::npos) __builtin_trap();
    }
  }
  return 0;
}
