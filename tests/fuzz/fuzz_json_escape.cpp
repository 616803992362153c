// Fuzzes the JSON string escaper: every option set gives a body that parses
// back as a JSON string; with repairUtf8 the result is valid UTF-8, and a
// valid input comes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/Json/JsonEscaped.h"
#include "ZClasses/Json/ZJson.h"

namespace {

bool ValidUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    int k = zulvar::Utf8SequenceLength(p + i, static_cast<unsigned>(n - i));
    if (k <= 0) return false;
    i += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const bool valid = ValidUtf8(data, size);
  for (int mode = 0; mode < 4; mode++) {
    zulvar::JsonEscapeOptions options;
    options.upperHex = (mode & 1) != 0;
    options.repairUtf8 = (mode & 2) != 0;
    zulvar::ZString body("\"");
    if (!zulvar::AppendJsonEscaped(&body, text, static_cast<int>(size), options)) abort();
    body.AppendChar('"');
    if (options.repairUtf8 && !ValidUtf8(reinterpret_cast<const uint8_t*>(body.Data()), body.Length())) abort();
    if (!options.repairUtf8 && !valid) continue;  // the parser may refuse raw ill-formed bytes
    zulvar::ZJson root;
    if (zulvar::ZJson::Parse(&root, body.Data()) != 0 || root.type != zulvar::ZJson::kString) abort();
    if (valid && (zulvar::ZJson::StringLength(&root) != size ||
                  std::memcmp(zulvar::ZJson::String(&root), text, size) != 0)) {
      abort();
    }
    zulvar::ZJson::Free(&root);
  }
  return 0;
}
