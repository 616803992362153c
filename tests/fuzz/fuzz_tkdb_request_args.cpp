// Fuzzes the reading of a bridge request's argument object: any bytes, no
// memory error; a text the strict JSON parser accepts never counts as
// unreadable (it cannot hold a raw control byte in a string or a lone
// surrogate escape); a whole number read is one in the range asked for.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TKDB/Bridge/RequestArgs.h"
#include "ZClasses/Json/ZJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as the bridge's text is
  zulvar::ZString name;
  const bool unreadable = FindUnreadableArgument(text.c_str(), &name);
  if (unreadable && name.IsEmpty()) __builtin_trap();
  zulvar::ZJson tree;
  if (zulvar::ZJson::Parse(&tree, text.c_str()) == 0) {
    if (unreadable) __builtin_trap();
    zulvar::ZJson::Free(&tree);
  }
  RequestArgs args(text.c_str());
  int64_t port = -1;
  if (args.WholeNumber("port", 0, 65535, &port) == RequestArgs::Whole::kValid && (port < 0 || port > 65535)) {
    __builtin_trap();
  }
  (void)args.String("name");
  return 0;
}
