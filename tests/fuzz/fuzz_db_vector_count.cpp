// Chroma's count reply scanner on arbitrary bodies: whatever the server
// sends, the result is -1 or a count whose decimal text the body holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/DB/Http/ZVectorServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > (1u << 16)) return 0;
  ZString body(reinterpret_cast<const char*>(data), static_cast<int>(size));
  int64_t count = ZChroma::ParseCount(body);
  if (count < -1) abort();
  if (count >= 0) {
    // The digits of the count appear in the body, so it never came from
    // anywhere else (no overflow, no sign).
    char text[24];
    int n = 0;
    int64_t v = count;
    do {
      text[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    bool found = false;
    for (size_t i = 0; i + n <= size && !found; i++) {
      found = true;
      for (int k = 0; k < n; k++) {
        if (data[i + k] != static_cast<uint8_t>(text[n - 1 - k])) {
          found = false;
          break;
        }
      }
    }
    if (!found) abort();
  }
  return 0;
}
