// MySQL replies from a hostile server: the input is cut into packets by the
// wire framing; the first is read as an initial handshake and as an OK/ERR
// reply, the rest as a text result set.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZClasses/DB/Sql/ZMySQLWire.h"

using namespace zulvar;

namespace {

struct Packets : MySqlPacketSource {
  std::vector<ZByteArray> list;
  size_t next = 0;
  bool NextPacket(const uint8_t** data, int* size) override {
    if (next >= list.size()) return false;
    const ZByteArray& b = list[next++];
    *data = b.Data();
    *size = b.Size();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Packets packets;
  size_t pos = 0;
  while (size - pos >= 4 && packets.list.size() < 4096) {
    size_t length = data[pos] | (data[pos + 1] << 8) | (data[pos + 2] << 16);
    pos += 4;
    if (length > size - pos) length = size - pos;
    packets.list.push_back(ZByteArray(data + pos, static_cast<int>(length)));
    pos += length;
  }
  if (packets.list.empty()) return 0;
  ZByteArray first = packets.list[0];
  packets.next = 1;
  MySqlHandshake handshake;
  ZString error;
  int32_t code = 0;
  MySqlParseInitialHandshake(first.Data(), first.Size(), &handshake, &error, &code);
  ZMySQLResult result;
  if (MySqlParseOkErr(first.Data(), first.Size(), &result, &error, &code) == MySqlOkErr::kOther) {
    MySqlReadTextResultSet(first, &packets, &result, &error, &code);
    for (int32_t i = 0; i < result.rowCount; ++i) {
      ZMySQLRow row = result.RowAt(i);
      for (int32_t c = 0; c < row.CellCount(); ++c) row.Cell(c);
    }
  }
  return 0;
}
