// The readers of failed answers on arbitrary bodies: the server's error text
// of a refusal, and each service's decoder of a 2xx body that says the
// operation failed, and ClickHouse's reader of an exception after streamed
// rows. Whatever the body, every text they give is one line of well-formed
// UTF-8 within the quoting cap, and the counts add up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZClasses/Core/ZUtf.h"
#include "ZClasses/DB/Http/ZOlapServices.h"
#include "ZClasses/DB/Http/ZRestReply.h"
#include "ZClasses/DB/Http/ZSearchServices.h"
#include "ZClasses/DB/Http/ZTimeSeriesServices.h"

namespace {

using zulvar::ZString;

void CheckQuoted(const ZString& text) {
  if (text.Length() > zulvar::kServerTextCap) abort();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.Data());
  unsigned n = static_cast<unsigned>(text.Length());
  for (unsigned i = 0; i < n;) {
    if (p[i] < 0x20 || p[i] == 0x7F) abort();
    int k = zulvar::Utf8SequenceLength(p + i, n - i);
    if (k == 0) abort();
    i += static_cast<unsigned>(k);
  }
  if (n > 0 && (p[0] == ' ' || p[n - 1] == ' ')) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > (1u << 20)) return 0;
  ZString body(reinterpret_cast<const char*>(data), static_cast<int>(size));
  CheckQuoted(ServerText(body.Data(), size));
  CheckQuoted(ServerErrorText(body));
  ZString status = StatusWithServerText("Search", 409, ZByteArray(data, static_cast<int>(size)));
  if (status.Length() > 96 + 2 + kServerTextCap) abort();

  ZString why;
  if (ZInfluxDB::ReplyFailed(body, &why)) {
    CheckQuoted(why);
    if (why.IsEmpty()) abort();
  }
  why = ZString();
  if (ZTDengine::ReplyFailed(body, &why)) {
    CheckQuoted(why);
    if (why.IsEmpty()) abort();
  }
  why = ZString();
  if (ZPresto::ReplyFailed(body, &why)) {
    CheckQuoted(why);
    if (why.IsEmpty()) abort();
  }
  int64_t refused = -1;
  int64_t total = -1;
  why = ZString();
  if (ZElasticsearch::BulkRefused(body, &refused, &total, &why)) {
    CheckQuoted(why);
    if (refused < 0 || refused > total || static_cast<uint64_t>(total) > size) abort();
  }
  ZSearchEngine::Unacknowledged(body);

  // ClickHouse: a body the server could still have refused with its status
  // is never a late failure; past that, the input is the body's tail behind
  // a megabyte of complete rows, and a failure read there is the exception
  // itself, from its code on.
  if (ZClickHouse::LateFailure(body, &why)) abort();
  static const ZString rows = [] {
    ZString r;
    while (r.Length() <= ZClickHouse::kServerFirstSend) r.AppendCStr("0\t4096\n");
    return r;
  }();
  ZString late(rows);
  late.Append(body);
  why = ZString();
  if (ZClickHouse::LateFailure(late, &why)) {
    CheckQuoted(why);
    if (why.Length() < 8 || std::memcmp(why.Data(), "Code: ", 6) != 0) abort();
  }
  return 0;
}
