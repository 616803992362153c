// The reply scanners of the HTTP clients on arbitrary bodies: CouchDB's
// revision scanner and Consul's value extraction read server text directly.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Http/ZDocumentServices.h"
#include "ZClasses/DB/Http/ZKeyValueServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > (1u << 20)) return 0;
  ZString body(reinterpret_cast<const char*>(data), static_cast<int>(size));
  ZCouchDB::ExtractRev(body);
  ZConsul::ExtractValue(body);
  return 0;
}
