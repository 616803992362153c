// libFuzzer target for the JSON parser and writer: any input must parse or
// fail cleanly; whatever parses must serialise, and the written text must
// parse again and serialise to the same bytes. A ZJsonParser kept across
// inputs (its arena reused) must answer as ZJson::Parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZClasses/Core/ZAlloc.h"
#include "ZClasses/Json/ZJson.h"

using zulvar::ZJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  ZJson tree;
  int rc = ZJson::Parse(&tree, text.c_str());
  if (rc < 0 || rc > ZJson::kErrNoMemory) abort();
  static zulvar::ZJsonParser* reused = new zulvar::ZJsonParser;
  ZJson shared;
  if (reused->Parse(&shared, text.c_str()) != rc) abort();
  if (rc != 0) {
    if (tree.type != ZJson::kNull || shared.type != ZJson::kNull) abort();
    return 0;
  }
  size_t n1 = 0;
  char* first = ZJson::Serialize(&tree, &n1);
  ZJson::Free(&tree);
  if (first == nullptr) abort();
  size_t n0 = 0;
  char* viaParser = ZJson::Serialize(&shared, &n0);
  ZJson::Free(&shared);
  if (viaParser == nullptr || n0 != n1 || std::memcmp(viaParser, first, n1) != 0) abort();
  zulvar::ZFree(viaParser);
  ZJson again;
  if (ZJson::Parse(&again, first) != 0) abort();
  size_t n2 = 0;
  char* second = ZJson::Serialize(&again, &n2);
  if (second == nullptr || n1 != n2 || std::memcmp(first, second, n1) != 0) abort();
  ZJson::Free(&again);
  zulvar::ZFree(first);
  zulvar::ZFree(second);
  return 0;
}
