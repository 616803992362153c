// Presto's nextUri resolver on arbitrary text: the URI comes from a server
// reply (through the page), so every byte of it is outside input. Whatever
// it accepts must be a path on the origin: it starts with "/" and holds no
// CR, LF or NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/DB/Http/ZOlapServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > (1u << 16)) return 0;
  ZString uri(reinterpret_cast<const char*>(data), static_cast<int>(size));
  ZString path;
  if (ZPresto::ResolveSameOrigin(uri, ZString("h"), 8080, &path)) {
    if (path.IsEmpty() || path.Data()[0] != '/') abort();
    for (int i = 0; i < path.Length(); i++) {
      char c = path.Data()[i];
      if (c == '\r' || c == '\n' || c == 0) abort();
    }
    if (ZPresto::HasDotSegment(path)) abort();
  }
  ZPresto::ResolveSameOrigin(uri, ZString(""), 0, &path);
  return 0;
}
