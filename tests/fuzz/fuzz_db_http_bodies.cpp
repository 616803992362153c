// The reply scanners of the HTTP clients on arbitrary bodies: CouchDB's
// revision scanner and Consul's value extraction read server text directly,
// and each service's reading of a refusal inside a 2xx body gives the
// server's words within the cap.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Http/ZDocumentServices.h"
#include "ZClasses/DB/Http/ZGraphServices.h"
#include "ZClasses/DB/Http/ZKeyValueServices.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/DB/Http/ZStreamServices.h"
#include "ZClasses/DB/Http/ZVectorServices.h"

namespace {

// The most a reading may give: the server's words within their cap, after a
// short lead of our own.
constexpr int kMostText = 64 + zulvar::kServerTextCap;

// A failure always has words (the engine tells a refusal by them), within
// the cap; no failure leaves why untouched.
void Check(bool failed, const zulvar::ZString& why) {
  if (failed == why.IsEmpty()) __builtin_trap();
  if (why.Length() > kMostText) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > (1u << 20)) return 0;
  ZString body(reinterpret_cast<const char*>(data), static_cast<int>(size));
  ZCouchDB::ExtractRev(body);
  ZConsul::ExtractValue(body);
  ZString why;
  Check(ZDgraph::ReplyFailed(body, &why), why);
  why = ZString();
  Check(ZWeaviate::ReplyFailed(body, &why), why);
  why = ZString();
  Check(ZMilvus::ReplyFailed(body, &why), why);
  why = ZString();
  Check(ZQdrant::ReplyFailed(body, &why), why);
  why = ZString();
  Check(ZRocketMQ::ReplyFailed(body, &why), why);
  why = ZString();
  Check(ZCouchbase::ReplyFailed(body, &why), why);
  // The partial readings: never more refused than there were items.
  int64_t part = 0;
  int64_t total = 0;
  why = ZString();
  bool refused = ZArangoDB::InsertRefused(body, &part, &total, &why);
  Check(refused, why);
  if (refused && (part < 1 || part > total)) __builtin_trap();
  why = ZString();
  bool failed = ZSurrealDB::StatementsFailed(body, &part, &total, &why);
  Check(failed, why);
  if (failed && (part < 1 || part > total)) __builtin_trap();
  return 0;
}
