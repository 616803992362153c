// Fuzzes the reading of a bridge request's argument object: any bytes, no
// memory error; of the texts the strict JSON parser accepts, exactly those
// whose tree holds a NUL in a string or a key count as unreadable (the parser
// refuses raw control bytes and lone surrogate escapes itself, and decodes
// \u0000 to a NUL that the store and the engines would cut the text at); a
// whole number read is one in the range asked for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "TKDB/Bridge/RequestArgs.h"
#include "ZClasses/Json/ZJson.h"

namespace {
// The tree read independently of the argument scanner: whether any string
// or key below the cell has a NUL byte among its counted bytes.
bool HoldsNul(const zulvar::ZJson* cell) {
  using zulvar::ZJson;
  switch (ZJson::Type(cell)) {
    case ZJson::kString:
      return std::memchr(ZJson::String(cell), 0, ZJson::StringLength(cell)) != nullptr;
    case ZJson::kArray:
      for (size_t i = 0; i < ZJson::ArraySize(cell); i++) {
        if (HoldsNul(ZJson::ArrayAt(cell, i))) return true;
      }
      return false;
    case ZJson::kObject:
      for (size_t i = 0; i < ZJson::ObjectSize(cell); i++) {
        if (std::memchr(ZJson::KeyAt(cell, i), 0, ZJson::KeyLengthAt(cell, i)) != nullptr) return true;
        if (HoldsNul(ZJson::ValueAt(cell, i))) return true;
      }
      return false;
    default:
      return false;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as the bridge's text is
  zulvar::ZString name;
  const bool unreadable = FindUnreadableArgument(text.c_str(), &name);
  if (unreadable && name.IsEmpty()) __builtin_trap();
  zulvar::ZJson tree;
  if (zulvar::ZJson::Parse(&tree, text.c_str()) == 0) {
    if (unreadable != HoldsNul(&tree)) __builtin_trap();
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
