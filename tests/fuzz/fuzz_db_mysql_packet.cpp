// MySQL replies from a hostile server: the input is cut into packets by the
// wire framing; the first is read as an initial handshake and as an OK/ERR
// reply with the status and warning count at its end, the rest as a text
// result set and its rows as warning lines; the whole as rows counted past
// the caps, and as the answer to the identity question with rows after it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZClasses/DB/SqlServers/ZMySQL.h"
#include "ZClasses/DB/SqlServers/ZMySQLWire.h"
#include "ZClasses/DB/Http/ZRestReply.h"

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

// The input as the byte stream of a socket, in uneven pieces.
struct Stream {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReceiveFromStream(void* source, uint8_t* buf, int size) {
  Stream* s = static_cast<Stream*>(source);
  size_t left = s->size - s->pos;
  size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
  if (n > 1 + s->pos % 97) n = 1 + s->pos % 97;
  for (size_t i = 0; i < n; ++i) buf[i] = s->data[s->pos + i];
  s->pos += n;
  return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client's own framing over the stream: packets read in place until
  // the stream ends or breaks the rules.
  {
    // One client for all runs: its receive buffer, once grown, is reused
    // (a declared length makes the reader reserve room before data comes).
    static ZMySQL* client = new ZMySQL();
    Stream stream{data, size, 0};
    client->AttachSourceForTest(&stream, ReceiveFromStream);
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
    uint8_t sequence = 0;
    for (int i = 0; i < 4096 && client->ReadPacketView(&payload, &length, &sequence); ++i) {
      if (length > 0 && payload[length - 1] == 0xFF) sequence = 0;
    }
    client->Close();
    // The same stream as the rest of a result set past the caps: rows
    // skipped and counted up to an EOF or ERR packet.
    Stream rest{data, size, 0};
    client->AttachSourceForTest(&rest, ReceiveFromStream);
    ZMySQLResult counted;
    client->CountRowsToEnd(&counted, size > 0 && (data[0] & 1));
    client->Close();
    // The same stream as the answer to the identity question ahead of a
    // statement, and the statement's answer after it.
    Stream identity{data, size, 0};
    client->AttachSourceForTest(&identity, ReceiveFromStream);
    if (client->ReadServerIdentity()) {
      ZMySQLResult after;
      client->CountRowsToEnd(&after, false);
    }
    client->Close();
  }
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
  MySqlEndStatus end;
  if (MySqlParseOkErr(first.Data(), first.Size(), &result, &error, &code, &end) == MySqlOkErr::kOther) {
    MySqlReadTextResultSet(first, &packets, &result, &error, &code, &end);
    for (uint32_t i = 0; i < result.RowCount(); ++i) {
      const ZSqlRow* row = result.RowAt(i);
      for (uint32_t c = 0; row && c < row->CellCount(); ++c) row->Cell(c);
      // Every line is one line of valid UTF-8 within the cap.
      ZString line = row ? MySqlWarningLine(*row) : ZString();
      if (line.Length() > kServerTextCap) __builtin_trap();
      for (int k = 0; k < line.Length(); ++k) {
        if (static_cast<uint8_t>(line.Data()[k]) < 0x20) __builtin_trap();
      }
    }
  }
  if (end.TransactionOpen() && !end.known) __builtin_trap();
  // Each packet as an OK that may carry the tracked transaction state.
  for (size_t i = 0; i < packets.list.size(); ++i) {
    char state[kMySqlTransactionStateLength] = {};
    MySqlReadTransactionState(packets.list[i].Data(), packets.list[i].Size(), state);
  }
  return 0;
}
