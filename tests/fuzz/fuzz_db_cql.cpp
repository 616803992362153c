// The CQL frame prefixes (tracing, warnings, custom payload), ERROR bodies
// and the Rows reader on arbitrary bytes; two pages in a row exercise the
// later-page rules. Nothing may be read outside the input.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/Cql/ZCassandra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size < 1 || size > (1u << 20)) return 0;
  uint8_t flags = data[0];
  const uint8_t* body = data + 1;
  uint32_t length = static_cast<uint32_t>(size - 1);
  uint32_t offset = 0;
  if (ZCassandra::StripPrefixes(flags, body, length, &offset) == nullptr) {
    body += offset;
    length -= offset;
  }
  ZCassandra::ErrorText(body, length);
  // A page without columns may announce up to a million empty rows, each an
  // allocation: within the reader's cap but too slow for a fuzzing loop.
  if (length >= 8 && body[4] == 0 && body[5] == 0 && body[6] == 0 && body[7] == 0) return 0;
  ZCqlResult result;
  ZByteArray state;
  bool more = false;
  if (CqlParseRows(body, length, &result, &state, &more)) {
    CqlParseRows(body, length, &result, &state, &more);
    for (uint32_t i = 0; i < result.ColumnCount(); i++) result.ColumnTypeName(i);
  }
  return 0;
}
