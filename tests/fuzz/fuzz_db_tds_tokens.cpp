// A TDS reply token stream from a hostile server, and the same bytes as a
// PRELOGIN reply.
#include <cstddef>
#include <cstdint>

#include "ZClasses/DB/SqlServers/ZMssqlWire.h"

using namespace zulvar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x400000) return 0;
  TdsPreloginRequiresTls(data, static_cast<uint32_t>(size));
  uint16_t status = 0;
  TdsFinalDone(data, static_cast<uint32_t>(size), &status);
  ZMssqlResult result;
  TdsParseTokenStream(data, static_cast<uint32_t>(size), &result);
  for (uint32_t i = 0; i < result.RowCount(); ++i) {
    const ZSqlRow* row = result.RowAt(i);
    for (uint32_t c = 0; row && c < row->CellCount(); ++c) row->Cell(c);
  }
  return 0;
}
