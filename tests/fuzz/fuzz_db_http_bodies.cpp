// The reply scanners of the HTTP clients on arbitrary bodies: CouchDB's
// revision scanner and Consul's value extraction read server text directly,
// and each service's reading of a refusal inside a 2xx body gives the
// server's words within the cap.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Http/ZDocumentServices.h"
#include "ZClasses/DB/Http/ZGraphServices.h"
#include "ZClasses/DB/Http/ZKeyValueServices.h"
#include "ZClasses/DB/Http/ZStreamServices.h"
#include "ZClasses/DB/Http/ZVectorServices.h"
#include "ZClasses/DB/ZServerText.h"

namespace {

// The longest text a reading may give: a statement list names each failed
// statement until the cap is reached, then the whole is cut to it.
constexpr int kMostText = 2 * zulvar::kServerTextCap;

void Check(const zulvar::ZString& text) {
  if (text.Length() > kMostText) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > (1u << 20)) return 0;
  ZString body(reinterpret_cast<const char*>(data), static_cast<int>(size));
  ZCouchDB::ExtractRev(body);
  ZConsul::ExtractValue(body);
  Check(ZDgraph::ReplyFailure(body));
  Check(ZWeaviate::ReplyFailure(body));
  Check(ZMilvus::ReplyFailure(body));
  Check(ZQdrant::ReplyFailure(body));
  Check(ZRocketMQ::ReplyFailure(body));
  Check(ZCouchbase::ReplyFailure(body));
  Check(ZArangoDB::ReplyFailure(body));
  Check(ZSurrealDB::ReplyFailure(body));
  return 0;
}
