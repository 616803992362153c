// The PackStream skipper and readers, the RECORD and RUN-summary readers of
// the Bolt client on arbitrary bytes: every extent the skipper reports lies
// inside the input, and every cell it cuts reads back without overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZClasses/DB/Bolt/ZNeo4j.h"
#include "ZClasses/DB/Bolt/ZPackStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zulvar;
  if (size > (1u << 20)) return 0;
  uint32_t length = static_cast<uint32_t>(size);
  uint32_t end = PackStreamSkip(data, length, 0, 0);
  if (end != kPackSkipFailed && (end == 0 || end > length)) abort();
  uint32_t pos = 0;
  ZString text;
  PackStreamReadString(data, length, &pos, &text);
  if (pos > length) abort();
  PackStreamValueInt(data, length);
  PackStreamValueString(data, length);
  const char* error = nullptr;
  ZNeo4jRow* row = ZNeo4j::ParseRecord(data, length, &error);
  if (row) {
    for (uint32_t i = 0; i < row->CellCount(); i++) {
      ZNeo4jRow::GetInt(row, i);
      ZNeo4jRow::GetString(row, &text, i);
      ZNeo4jRow::IsNull(row, i);
    }
    delete row;
  }
  ZNeo4jResult result;
  ZNeo4jResult::ParseRunSuccess(data, length, &result);
  return 0;
}
